#include "tools/kvnserver/session_walk.h"

#include <algorithm>
#include <cstring>

#include "common/byteorder.h"

namespace kvn {
namespace {

bool Fail(WalkedSession* out, uint64_t at, const std::string& what) {
  out->error = "at session offset " + std::to_string(at) + ": " + what;
  return false;
}

}  // namespace

bool WalkSession(std::span<const uint8_t> m, int tapeFormat, WalkedSession* out) {
  *out = WalkedSession{};
  if (m.size() < PACKED_SESSION_HEADER_SIZE) return Fail(out, 0, "shorter than a session header");
  if (dz::get_le32(m.data()) != SESSION_HEADER_SIGNATURE) return Fail(out, 0, "no session header signature");
  UnpackSessionHeader(m.subspan(0, PACKED_SESSION_HEADER_SIZE), &out->header);
  const size_t headerSize = tapeFormat == TAPE_FORMAT_OLD ? OLD_FILE_HEADER_SIZE : FileHeaderSize(tapeFormat);
  uint64_t off = PACKED_SESSION_HEADER_SIZE;
  while (off < m.size()) {
    if (IsSessionTrailer(m.subspan(off, std::min<size_t>(SESSION_TRAILER_PROBE, m.size() - off)))) {
      out->trailerOffset = off;
      return true;
    }
    if (off % RECORD_ALIGN) return Fail(out, off, "an object record that does not start on a 512-byte boundary");
    if (m.size() - off < headerSize) return Fail(out, off, "a cut-off file header");
    WalkedObject o;
    o.offset = off;
    const uint32_t want = tapeFormat == TAPE_FORMAT_OLD ? OLD_FILE_HEADER_SIGNATURE : UFF_FILE_HEADER_SIGNATURE;
    if (dz::get_le32(m.data() + off) != want) return Fail(out, off, "no file header signature");
    if (tapeFormat == TAPE_FORMAT_OLD) {
      UnpackOldFormatHeader(m.subspan(off, OLD_FILE_HEADER_SIZE), &o.header, &o.path);
    } else {
      swap_fh(&o.header, m.subspan(off, PACKED_FILE_HEADER_SIZE));
    }
    o.ustat = GetFileHeaderUStat(o.header);
    off += headerSize;
    if (tapeFormat == TAPE_FORMAT_OLD) {
      o.dataOffset = off;
      const uint64_t size = (o.header.attributes & FH_ATTR_DIRECTORY) ? 0 : GetFileHeaderSize(o.header);
      if (m.size() - off < size) return Fail(out, off, "cut-off object data");
      off += size;
    } else {
      for (;;) {
        if (m.size() - off < STREAM_HEADER_SIZE) return Fail(out, off, "a cut-off stream header");
        WalkedStream s;
        SwapStreamHeader(m.subspan(off, STREAM_HEADER_SIZE), &s.header);
        if (s.header.dwSignature != STREAM_HEADER_SIGNATURE) return Fail(out, off, "no stream header signature");
        off += STREAM_HEADER_SIZE;
        if (s.header.dwStreamID == STREAM_ID_END) break;
        const uint64_t size = uint64_t(s.header.dwStreamSizeHigh) << 32 | s.header.dwStreamSizeLow;
        const uint64_t padded = size + StreamPadding(size);
        if (m.size() - off < padded) return Fail(out, off, "cut-off stream data");
        s.dataOffset = off;
        if (s.header.dwStreamID == STREAM_ID_PATH)
          o.path.assign(reinterpret_cast<const char*>(m.data() + off), strnlen(reinterpret_cast<const char*>(m.data() + off), size_t(size)));
        o.streams.push_back(s);
        off += padded;
      }
    }
    off += RecordPadding(off);
    if (off > m.size() || m.size() - off < FILE_TRAILER_SIZE) return Fail(out, off, "a cut-off file trailer");
    UnpackFileTrailer(m.subspan(off, FILE_TRAILER_SIZE), &o.trailer);
    if (o.trailer.signature != FILE_TRAILER_SIGNATURE) return Fail(out, off, "no file trailer signature");
    o.trailerOffset = off;
    off += FILE_TRAILER_SIZE;
    out->objects.push_back(std::move(o));
  }
  return Fail(out, off, "the session ends without a session trailer");
}

std::string ObjectData(std::span<const uint8_t> m, const WalkedObject& o) {
  std::string data;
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
