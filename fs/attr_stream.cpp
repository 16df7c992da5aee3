/*
 * Packs file attributes into streams of header and data, and unpacks them again. On the way out
 * MakeAttrStreamHeader fills the header, which AppendAttrStream lays out with data and padding, or
 * which goes to the caller's writer functions. On the way in ReadAttrStream checks and splits off
 * one stream, and TakeAttrStream sorts its data by kind into an AttrStreamState and the global
 * buffers. An attribute's name has to arrive before its value, because the value decides whether
 * the pair is ready. The buffers are reused from stream to stream until FreeAttrBuffers.
 */
#include "fs/attr_stream.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/byteorder.h"
#include "common/settings.h"
#include "messages/agent_log.h"
#include "platform/file_flags.h"

int g_ea_backup_flag = 1;
int g_freebsd_attr_backup_flag = 1;
char* g_ea_name = nullptr;
std::size_t g_ea_name_size = 0;
char* g_ea_value = nullptr;
std::size_t g_ea_value_size = 0;

// Grows a buffer but does not shrink it, rounding up to a multiple of 512: a need of 513 gives
// (513 + 511) / 512 * 512 = 1024. Old contents are kept. On failure pointer and capacity stay as
// they were, so the old buffer remains usable and still has to be freed.
int CheckMem(char** buffer, std::size_t* capacity, std::size_t need) {
  if (*capacity >= need) return 0;
  std::size_t size = (need + 511) / 512 * 512;
  void* p = realloc(*buffer, size);
  if (!p) {
    if (debugLevel > 3) PAGLogMsg(1, 0, 0, "(%s) realloc failed: %s", "CheckMem", strerror(errno));
    return -1;
  }
  *buffer = static_cast<char*>(p);
  *capacity = size;
  return 0;
}

void FreeAttrBuffers() {
  free(g_ea_name);
  free(g_ea_value);
  g_ea_name = g_ea_value = nullptr;
  // The capacities must fall to zero with the pointers; otherwise CheckMem would report room in a
  // buffer that is gone.
  g_ea_name_size = g_ea_value_size = 0;
}

// ---- Layout ---------------------------------------------------------------------------------

void MakeAttrStreamHeader(STREAM_HEADER* sh, uint32_t kind, uint32_t size) {
  // Zeroing covers the fields not set below. The high half of the size therefore goes out as 0,
  // which ReadAttrStream insists on.
  memset(sh, 0, sizeof *sh);
  sh->dwSignature = STREAM_HEADER_SIGNATURE;
  sh->dwStreamID = STREAM_ID_ATTR;
  sh->dwStreamAttributes = kind;
  sh->dwStreamSizeLow = size;
}

// Each field goes out in little-endian order at its own offset, so the stream depends neither on
// the host's byte order nor on the layout of the struct. GetStreamHeaderBytes has to mirror every
// field written here.
void PutStreamHeaderBytes(const STREAM_HEADER& sh, uint8_t* out) {
  namespace L = stream_layout;
  dz::put_le32(out + L::dwSignature.offset, sh.dwSignature);
  dz::put_le32(out + L::dwStreamID.offset, sh.dwStreamID);
  dz::put_le32(out + L::dwStreamAttributes.offset, sh.dwStreamAttributes);
  dz::put_le32(out + L::dwStreamSizeLow.offset, sh.dwStreamSizeLow);
  dz::put_le32(out + L::dwStreamSizeHigh.offset, sh.dwStreamSizeHigh);
  dz::put_le32(out + L::dwStreamNameSize.offset, sh.dwStreamNameSize);
  dz::put_le32(out + L::dwStreamClass.offset, sh.dwStreamClass);
  dz::put_le32(out + L::dwStreamFlags.offset, sh.dwStreamFlags);
}

void GetStreamHeaderBytes(const uint8_t* in, STREAM_HEADER* sh) {
  namespace L = stream_layout;
  sh->dwSignature = dz::get_le32(in + L::dwSignature.offset);
  sh->dwStreamID = dz::get_le32(in + L::dwStreamID.offset);
  sh->dwStreamAttributes = dz::get_le32(in + L::dwStreamAttributes.offset);
  sh->dwStreamSizeLow = dz::get_le32(in + L::dwStreamSizeLow.offset);
  sh->dwStreamSizeHigh = dz::get_le32(in + L::dwStreamSizeHigh.offset);
  sh->dwStreamNameSize = dz::get_le32(in + L::dwStreamNameSize.offset);
  sh->dwStreamClass = dz::get_le32(in + L::dwStreamClass.offset);
  sh->dwStreamFlags = dz::get_le32(in + L::dwStreamFlags.offset);
}

void AppendAttrStream(std::vector<uint8_t>& out, uint32_t kind, std::span<const uint8_t> data) {
  STREAM_HEADER sh;
  // The size field counts the data without its padding; ReadAttrStream works the padding out again
  // from that size.
  MakeAttrStreamHeader(&sh, kind, uint32_t(data.size()));
  // The position is kept as an index because resize may move the storage; the pointer is formed
  // only afterwards.
  std::size_t at = out.size();
  out.resize(at + STREAM_HEADER_SIZE);
  PutStreamHeaderBytes(sh, out.data() + at);
  out.insert(out.end(), data.begin(), data.end());
  out.resize(out.size() + StreamPadding(data.size()), 0);
}

void AppendFileFlagsStream(std::vector<uint8_t>& out, uint32_t flags) {
  uint8_t word[FILE_FLAGS_DATA_SIZE];
  dz::put_le32(word, flags);
  AppendAttrStream(out, STREAM_ATTR_FILE_FLAGS, word);
}

void AppendEAStreams(std::vector<uint8_t>& out, const char* name, std::span<const uint8_t> value) {
  const auto* n = reinterpret_cast<const uint8_t*>(name);
  // The terminating zero is part of the data, so a name of three letters is stored as 4 bytes.
  AppendAttrStream(out, STREAM_ATTR_EA_NAME, std::span<const uint8_t>(n, strlen(name) + 1));
  AppendAttrStream(out, STREAM_ATTR_EA_VALUE, value);
}

// Returns the bytes the stream occupies, padding included, so a caller can advance by that much to
// reach the next one. On -1 *out is untouched. The data is a view into in, not a copy, and is
// valid only as long as that memory is.
long ReadAttrStream(std::span<const uint8_t> in, AttrStreamView* out) {
  if (in.size() < STREAM_HEADER_SIZE) return -1;
  STREAM_HEADER sh;
  GetStreamHeaderBytes(in.data(), &sh);
  if (sh.dwSignature != STREAM_HEADER_SIGNATURE || sh.dwStreamID != STREAM_ID_ATTR || sh.dwStreamSizeHigh != 0)
    return -1;
  uint64_t size = sh.dwStreamSizeLow;
  // Summed in 64 bits, so a size near the 32-bit limit cannot wrap around and pass the length test
  // below. Missing padding at the end of the input also counts as too short.
  uint64_t total = STREAM_HEADER_SIZE + size + StreamPadding(size);
  if (total > in.size()) return -1;
  out->sh = sh;
  out->data = in.subspan(STREAM_HEADER_SIZE, std::size_t(size));
  return long(total);
}

// ---- Restore side ---------------------------------------------------------------------------------

AttrKind AttrKindOf(uint32_t a) {
  // The known kinds are small numbers, so a value above 0xFFFF is taken to be in the other byte
  // order: 0x04000000 turns into 4, the file flags.
  if (a > 0xFFFF) a = ReverseBytes32(a);
  switch (a) {
    case 1: return AttrKind::EaName;
    case 2: return AttrKind::EaValue;
    case 3: return AttrKind::Ignored;
    case 4: return AttrKind::FileFlags;
    // Any remaining number lands here, and TakeAttrStream accepts such a stream without using its
    // data.
    default: return AttrKind::AccessControl;
  }
}

int TakeAttrStream(const STREAM_HEADER& sh, std::span<const uint8_t> data, AttrStreamState* st) {
  switch (AttrKindOf(sh.dwStreamAttributes)) {
    case AttrKind::EaName: {
      // Kept as a C string whatever the stream says: it stops at its first zero.
      if (CheckMem(&g_ea_name, &g_ea_name_size, data.size() + 1) != 0) return -1;
      memcpy(g_ea_name, data.data(), data.size());
      g_ea_name[data.size()] = '\0';
      // A new name cancels the pair before it, so that the previous value is not taken for this
      // name.
      st->eaReady = false;
      return 0;
    }
    case AttrKind::EaValue:
      if (!data.empty()) {
        if (CheckMem(&g_ea_value, &g_ea_value_size, data.size()) != 0) return -1;
        memcpy(g_ea_value, data.data(), data.size());
      }
      // An empty value still completes the pair. g_ea_value may then be null or hold bytes of an
      // earlier value, so the length has to be consulted first.
      st->eaValueLength = data.size();
      st->eaReady = g_ea_name && g_ea_name[0] != '\0';
      return 0;
    case AttrKind::FileFlags:
      // Too little data is refused before the word is read; in longer data only the first word
      // counts.
      if (data.size() < FILE_FLAGS_DATA_SIZE) return -1;
      st->flags = dz::get_le32(data.data());
      st->haveFlags = true;
      return 0;
    case AttrKind::Ignored:
    case AttrKind::AccessControl:
      return 0;
  }
  return 0;
}

// ---- Operations -----------------------------------------------------------------------------------

int UAGBackupEA(const char*) { return 0; }

int UAGRestoreEA(const char*, const char*, const void*, std::size_t, int) { return 0; }

int UAGRestoreSpecificAttr(const char* path, uint32_t flags) {
  // A failed change shows only as a debug line above level 3; the result is 0 either way, so
  // callers cannot tell from it whether the flags were set.
  if (SetFileFlags(path, flags) != 0 && debugLevel > 3)
    PAGLogMsg(1, 0, 0, "(%s) chflags file %s failed", "UAGRestoreSpecificAttr", path ? path : "");
  return 0;
}

int UAGBackupSpecificAttrTo(const char* path, StreamHeaderWriter writeHeader, StreamBufferWriter writeBuffer) {
  static const char fn[] = "UAGBackupSpecificAttr";
  uint32_t flags = 0;
  // When the flags cannot be read no stream is written at all, and the result is still 0.
  if (GetFileFlags(path, &flags) != 0) {
    if (debugLevel > 3) PAGLogMsg(1, 0, 0, "(%s) stat failed when get flag(FreeBSD).", fn);
    return 0;
  }
  return UAGWriteFileFlagsStream(flags, writeHeader, writeBuffer);
}

int UAGWriteFileFlagsStream(uint32_t flags, StreamHeaderWriter writeHeader, StreamBufferWriter writeBuffer) {
  static const char fn[] = "UAGBackupSpecificAttr";
  STREAM_HEADER sh;
  MakeAttrStreamHeader(&sh, STREAM_ATTR_FILE_FLAGS, FILE_FLAGS_DATA_SIZE);
  // Without an accepted header the data is held back too, since a flags word with no header before
  // it could not be read as a stream.
  if (writeHeader(&sh) != 0) {
    if (debugLevel > 3) PAGLogMsg(1, 0, 0, "(%s) MyPackStreamHeader failed", fn);
    return 0;
  }
  uint8_t word[FILE_FLAGS_DATA_SIZE];
  dz::put_le32(word, flags);
  if (writeBuffer(word, FILE_FLAGS_DATA_SIZE) != 0 && debugLevel > 3)
    PAGLogMsg(1, 0, 0, "(%s) PAGWriteSteamBuffer failed", fn);
  return 0;
}
