/*
 * Walks a session from its header to its trailer with one running offset, checking the room left
 * and the signature before it accepts a record. Reads go through SessionBytes, so the same walk
 * serves bytes in memory and a window over a reader. It succeeds at a session trailer alone; after
 * a failure the result still holds the objects completed before it, with the error. ObjectData
 * later uses the offsets recorded here on the same bytes.
 */
#include "tools/kvnserver/session_walk.h"

#include <algorithm>
#include <cstring>

#include "common/byteorder.h"

namespace kvn {
namespace {

// A path stream longer than any path is read no further.
constexpr size_t kMaxPathStream = 64 << 10;

bool Fail(WalkedSession* out, uint64_t at, const std::string& what) {
  out->error = "at session offset " + std::to_string(at) + ": " + what;
  return false;
}

}  // namespace

bool WalkSession(std::span<const uint8_t> m, int tapeFormat, WalkedSession* out) {
  SpanBytes bytes(m);
  return WalkSession(bytes, tapeFormat, out);
}

bool WalkSession(SessionBytes& m, int tapeFormat, WalkedSession* out) {
  *out = WalkedSession{};
  const uint64_t total = m.size();
  const uint8_t* p = nullptr;
  // The n bytes at `at`, or a failure naming why they could not be read.
  auto at = [&](uint64_t off, size_t n) {
    // The next call may invalidate p, so what it points to is unpacked or copied before another
    // read.
    p = m.At(off, n);
    if (!p) Fail(out, off, m.error());
    return p != nullptr;
  };
  if (total < PACKED_SESSION_HEADER_SIZE) return Fail(out, 0, "shorter than a session header");
  if (!at(0, PACKED_SESSION_HEADER_SIZE)) return false;
  if (dz::get_le32(p) != SESSION_HEADER_SIGNATURE) return Fail(out, 0, "no session header signature");
  UnpackSessionHeader({p, PACKED_SESSION_HEADER_SIZE}, &out->header);
  const size_t headerSize = tapeFormat == TAPE_FORMAT_OLD ? OLD_FILE_HEADER_SIZE : FileHeaderSize(tapeFormat);
  uint64_t off = PACKED_SESSION_HEADER_SIZE;
  while (off < total) {
    const size_t probe = size_t(std::min<uint64_t>(SESSION_TRAILER_PROBE, total - off));
    if (!at(off, probe)) return false;
    // The trailer is looked for before the alignment test, so it may begin at an offset where an
    // object may not.
    if (IsSessionTrailer({p, probe})) {
      out->trailerOffset = off;
      return true;
    }
    if (off % RECORD_ALIGN) return Fail(out, off, "an object record that does not start on a 512-byte boundary");
    if (total - off < headerSize) return Fail(out, off, "a cut-off file header");
    WalkedObject o;
    o.offset = off;
    const uint32_t want = tapeFormat == TAPE_FORMAT_OLD ? OLD_FILE_HEADER_SIGNATURE : UFF_FILE_HEADER_SIGNATURE;
    if (!at(off, headerSize)) return false;
    if (dz::get_le32(p) != want) return Fail(out, off, "no file header signature");
    if (tapeFormat == TAPE_FORMAT_OLD) {
      UnpackOldFormatHeader({p, OLD_FILE_HEADER_SIZE}, &o.header, &o.path);
    } else {
      // The packed part alone is unpacked, while off moves on by headerSize, which depends on the
      // tape format.
      swap_fh(&o.header, {p, PACKED_FILE_HEADER_SIZE});
    }
    o.ustat = GetFileHeaderUStat(o.header);
    off += headerSize;
    if (tapeFormat == TAPE_FORMAT_OLD) {
      o.dataOffset = off;
      // An old-format directory has no data, whatever size its header gives.
      const uint64_t size = (o.header.attributes & FH_ATTR_DIRECTORY) ? 0 : GetFileHeaderSize(o.header);
      if (total - off < size) return Fail(out, off, "cut-off object data");
      off += size;
    } else {
      for (;;) {
        if (total - off < STREAM_HEADER_SIZE) return Fail(out, off, "a cut-off stream header");
        WalkedStream s;
        if (!at(off, STREAM_HEADER_SIZE)) return false;
        SwapStreamHeader({p, STREAM_HEADER_SIZE}, &s.header);
        if (s.header.dwSignature != STREAM_HEADER_SIGNATURE) return Fail(out, off, "no stream header signature");
        off += STREAM_HEADER_SIZE;
        if (s.header.dwStreamID == STREAM_ID_END) break;
        // High 1 and low 0 make 4294967296 bytes.
        const uint64_t size = uint64_t(s.header.dwStreamSizeHigh) << 32 | s.header.dwStreamSizeLow;
        // A size near 2^64 would wrap with its padding: compare the parts.
        if (size > total - off || StreamPadding(size) > total - off - size)
          return Fail(out, off, "cut-off stream data");
        const uint64_t padded = size + StreamPadding(size);
        s.dataOffset = off;
        if (s.header.dwStreamID == STREAM_ID_PATH) {
          // The cap limits what is read for the path; off still moves past the whole stream and
          // its padding.
          const size_t n = size_t(std::min<uint64_t>(size, kMaxPathStream));
          if (!at(off, n)) return false;
          o.path.assign(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), n));
        }
        o.streams.push_back(s);
        off += padded;
      }
    }
    off += RecordPadding(off);
    // The padding was added unchecked, so off may be past the end: with total 1000, offset 990
    // pads to 1024, and total - off would wrap to a huge number.
    if (off > total || total - off < FILE_TRAILER_SIZE) return Fail(out, off, "a cut-off file trailer");
    if (!at(off, FILE_TRAILER_SIZE)) return false;
    UnpackFileTrailer({p, FILE_TRAILER_SIZE}, &o.trailer);
    if (o.trailer.signature != FILE_TRAILER_SIGNATURE) return Fail(out, off, "no file trailer signature");
    o.trailerOffset = off;
    off += FILE_TRAILER_SIZE;
    // An object is stored once its trailer has passed, so a failed walk does not list the one it
    // broke off in.
    out->objects.push_back(std::move(o));
  }
  // Reached when the last file trailer, or a lone session header, ends exactly at the end of the
  // bytes.
  return Fail(out, off, "the session ends without a session trailer");
}

bool IsCatalogueRecord(const WalkedObject& o) {
  return o.header.fileFlags == FH_FLAGS_CATALOG && RecordString(o.header.relativePathName) == "CatalogFile";
}

std::string ObjectData(std::span<const uint8_t> m, const WalkedObject& o) {
  std::string data;
  // Only the old format sets dataOffset, and it is past the session header, so 0 means an object
  // made of streams.
  if (o.streams.empty() && o.dataOffset) {
    data.assign(reinterpret_cast<const char*>(m.data() + o.dataOffset), size_t(GetFileHeaderSize(o.header)));
    return data;
  }
  for (const WalkedStream& s : o.streams)
    if (s.header.dwStreamID == STREAM_ID_DATA || s.header.dwStreamID == STREAM_ID_SPARSE)
      data.append(reinterpret_cast<const char*>(m.data() + s.dataOffset), s.header.dwStreamSizeLow);
  return data;
}

}  // namespace kvn
