// What the end-to-end tests share: running kvnserver on a store of the test's
// own, reading a session back from its media bytes with the tape records, and
// a few helpers for fixture trees.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "support/test_support.h"
#include "tape/records.h"

namespace kvntest {

inline const std::string kKvn = DZ_BIN_DIR "/kvnserver";
inline const std::string kAgent = DZ_BIN_DIR "/didaziv";

inline std::string Describe(const dztest::RunResult& r) {
  return "status " + std::to_string(r.status) + "\n" + r.out + r.err;
}

// Deterministic bytes of every value.
inline std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = char(x >> 16);
  }
  return s;
}

inline void SetTimes(const std::string& path, time_t atime, time_t mtime) {
  struct timeval tv[2] = {{atime, 0}, {mtime, 0}};
  ASSERT_EQ(lutimes(path.c_str(), tv), 0) << path;
}

using dztest::LockHolder;

// A backup names the file system that holds its paths, so the session's root
// is that file system's mount point and a restore --to D puts a backed-up
// directory at D followed by its path below the mount point. This is that
// path, with its leading "/" ("" for a mount point itself); the mount points
// are read from /proc/self/mountinfo (field 5, octal escapes decoded).
inline std::string BelowMount(const std::string& dir) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line, best = "/";
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string field, mount;
    for (int i = 0; i < 5 && f >> field; ++i) mount = field;
    std::string m;
    for (size_t i = 0; i < mount.size(); ++i) {
      if (mount[i] == '\\' && i + 3 < mount.size()) {
        m += char(std::stoi(mount.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        m += mount[i];
      }
    }
    const bool covers = m == "/" || dir == m || dir.compare(0, m.size() + 1, m + "/") == 0;
    if (covers && m.size() > best.size()) best = m;
  }
  return best == "/" ? (dir == "/" ? "" : dir) : dir.substr(best.size());
}

// A store of its own and kvnserver commands on it.
struct KvnStore {
  dztest::TempDir data;
  dztest::RunResult Run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    std::vector<std::string> argv = {kKvn, "--data", data.path(), "--quiet"};
    argv.insert(argv.end(), args.begin(), args.end());
    return dztest::Run(argv, env);
  }
  std::string Media(int session) const {
    char name[64];
    snprintf(name, sizeof name, "/media/session-%06d.kvn", session);
    return data.path() + name;
  }
  uint64_t MediaSize(int session) const {
    struct stat st {};
    return stat(Media(session).c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
  }
  std::string AgentLog() const { return dztest::ReadFile(data / "agent/logs/uag.log"); }
};

// ---- Sessions read back from media -------------------------------------------------------

inline std::span<const uint8_t> Bytes(const std::string& s, size_t at, size_t n) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()) + at, n);
}

// A compressed block: the original length (4 bytes, least significant first)
// and raw deflate bytes.
inline std::string Inflate(const std::string& block) {
  if (block.size() < 4) return "";
  const uint32_t n = uint32_t(uint8_t(block[0])) | uint32_t(uint8_t(block[1])) << 8 |
                     uint32_t(uint8_t(block[2])) << 16 | uint32_t(uint8_t(block[3])) << 24;
  if (n == 0 && block.size() == 4) return "";  // an empty block: no deflate bytes at all
  std::string out(n, '\0');
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return "";
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.data() + 4));
  z.avail_in = uInt(block.size() - 4);
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(n);
  int rc = inflate(&z, Z_FINISH);
  inflateEnd(&z);
  return rc == Z_STREAM_END && z.total_out == n ? out : "<bad deflate block>";
}

// One data stream block of an object as it lies on media.
struct MediaBlock {
  uint32_t flags = 0;
  std::string bytes;
};

struct MediaObject {
  FILE_HEADER fh{};
  std::string path;
  std::vector<MediaBlock> blocks;  // the data stream, block by block, as stored
  FILE_TRAILER ft{};
  // The stored bytes of the data stream.
  std::string Plain() const {
    std::string s;
    for (const MediaBlock& b : blocks) s += b.bytes;
    return s;
  }
  // The data, compressed blocks inflated.
  std::string Data() const {
    std::string s;
    for (const MediaBlock& b : blocks) s += (b.flags & STREAM_FLAG_COMPRESSED) ? Inflate(b.bytes) : b.bytes;
    return s;
  }
};

// The objects of a session in stream records: header, streams (each one's
// data padded to 4) up to the end-of-streams marker, padding to 512 from the
// session start, trailer. Raw-device sessions (format 5) have a wider file
// header.
inline std::vector<MediaObject> ReadSession(const std::string& media, std::string* error,
                                            int tapeFormat = TAPE_FORMAT_UFF) {
  std::vector<MediaObject> out;
  SESSION_HEADER sh{};
  if (media.size() < PACKED_SESSION_HEADER_SIZE || UnpackSessionHeader(Bytes(media, 0, 512), &sh) != 0 ||
      sh.signature != SESSION_HEADER_SIGNATURE) {
    *error = "no session header";
    return out;
  }
  size_t at = PACKED_SESSION_HEADER_SIZE;
  while (at + PACKED_FILE_HEADER_SIZE <= media.size()) {
    if (IsSessionTrailer(Bytes(media, at, SESSION_TRAILER_PROBE))) return out;
    MediaObject o;
    swap_fh(&o.fh, Bytes(media, at, PACKED_FILE_HEADER_SIZE));
    if (o.fh.signature != UFF_FILE_HEADER_SIGNATURE) {
      *error = "bad file header at " + std::to_string(at);
      return out;
    }
    at += FileHeaderSize(tapeFormat);  // the first stream follows at once
    for (;;) {
      if (at + STREAM_HEADER_SIZE > media.size()) {
        *error = "truncated stream at " + std::to_string(at);
        return out;
      }
      STREAM_HEADER s{};
      SwapStreamHeader(Bytes(media, at, STREAM_HEADER_SIZE), &s);
      at += STREAM_HEADER_SIZE;
      if (s.dwSignature != STREAM_HEADER_SIGNATURE) {
        *error = "bad stream header at " + std::to_string(at);
        return out;
      }
      if (s.dwStreamID == STREAM_ID_END) break;
      const size_t n = s.dwStreamSizeLow;
      if (at + n > media.size()) {
        *error = "truncated stream data";
        return out;
      }
      std::string d = media.substr(at, n);
      if (s.dwStreamID == STREAM_ID_PATH) o.path = d.substr(0, d.find('\0'));
      if (s.dwStreamID == STREAM_ID_DATA) o.blocks.push_back({s.dwStreamFlags, std::move(d)});
      at += n + StreamPadding(n);
    }
    at += RecordPadding(at);
    if (at + FILE_TRAILER_SIZE > media.size() || UnpackFileTrailer(Bytes(media, at, FILE_TRAILER_SIZE), &o.ft) != 0 ||
        o.ft.signature != FILE_TRAILER_SIGNATURE) {
      *error = "no trailer at " + std::to_string(at);
      return out;
    }
    at += FILE_TRAILER_SIZE;
    out.push_back(std::move(o));
  }
  *error = "no session trailer";
  return out;
}

}  // namespace kvntest
