/*
 * Packs extended attributes and file flags into attribute streams for a backup and unpacks them
 * for a restore. On backup, UAGCaptureEA fills an EaList and UAGWriteEAStreams hands each pair to
 * the writer callbacks; the Append functions build such streams in memory. On restore,
 * ReadAttrStream cuts one stream off a buffer, TakeAttrStream gathers names, values and flags in
 * an AttrStreamState, and EndAttrStreams must follow the object's last stream to catch a name left
 * over. UAGRestoreEAList then sets the gathered pairs. The name waiting for its value lies in
 * g_ea_name, which is shared by the process, so the streams of two objects must not be
 * interleaved.
 */
#include "fs/attr_stream.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#include "common/byteorder.h"
#include "common/settings.h"
#include "messages/agent_log.h"
#include "platform/file_flags.h"
#include "platform/xattr.h"

int g_ea_backup_flag = 1;
int g_ea_no_capture = 0;
int g_freebsd_attr_backup_flag = 1;
// These two buffers and their capacities change together, through CheckMem and FreeAttrBuffers; a
// null pointer goes with capacity 0.
char* g_ea_name = nullptr;
std::size_t g_ea_name_size = 0;
char* g_ea_value = nullptr;
std::size_t g_ea_value_size = 0;

// Grows a buffer to the next multiple of 512 and never shrinks it: a need of 512 gives 512, 513
// gives 1024. The old bytes survive growth, and on failure the old buffer and capacity stay valid.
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
  // Clearing pointer and capacity together lets the next CheckMem allocate afresh.
  g_ea_name = g_ea_value = nullptr;
  g_ea_name_size = g_ea_value_size = 0;
}

// ---- Layout ---------------------------------------------------------------------------------

void MakeAttrStreamHeader(STREAM_HEADER* sh, uint32_t kind, uint32_t size) {
  // The fields not set below must be zero; ReadAttrStream refuses a header whose high size word is
  // not.
  memset(sh, 0, sizeof *sh);
  sh->dwSignature = STREAM_HEADER_SIGNATURE;
  sh->dwStreamID = STREAM_ID_ATTR;
  sh->dwStreamAttributes = kind;
  sh->dwStreamSizeLow = size;
}

// Writes field by field in little-endian order, so the bytes depend neither on the host's byte
// order nor on the padding of the struct. GetStreamHeaderBytes is the exact reverse, and a field
// added to one must be added to the other.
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
  MakeAttrStreamHeader(&sh, kind, uint32_t(data.size()));
  // Kept as an offset, because the resize may move the vector's storage.
  std::size_t at = out.size();
  out.resize(at + STREAM_HEADER_SIZE);
  PutStreamHeaderBytes(sh, out.data() + at);
  out.insert(out.end(), data.begin(), data.end());
  // The zero padding follows the data but is not counted in the header's size; ReadAttrStream
  // works it out again from that size.
  out.resize(out.size() + StreamPadding(data.size()), 0);
}

void AppendFileFlagsStream(std::vector<uint8_t>& out, uint32_t flags) {
  uint8_t word[FILE_FLAGS_DATA_SIZE];
  dz::put_le32(word, flags);
  AppendAttrStream(out, STREAM_ATTR_FILE_FLAGS, word);
}

void AppendEAStreams(std::vector<uint8_t>& out, const char* name, std::span<const uint8_t> value) {
  const auto* n = reinterpret_cast<const uint8_t*>(name);
  // The terminating zero byte belongs to the name's data and is counted: "user.a" is stored as 7
  // bytes. TakeAttrStream refuses a name without it.
  AppendAttrStream(out, STREAM_ATTR_EA_NAME, std::span<const uint8_t>(n, strlen(name) + 1));
  AppendAttrStream(out, STREAM_ATTR_EA_VALUE, value);
}

// Returns the length of the whole stream, padding included, so that a caller can step to the next
// one. On failure it returns -1 and leaves out untouched. The data it hands back is a view into
// the input, which must outlive it.
long ReadAttrStream(std::span<const uint8_t> in, AttrStreamView* out) {
  if (in.size() < STREAM_HEADER_SIZE) return -1;
  STREAM_HEADER sh;
  GetStreamHeaderBytes(in.data(), &sh);
  if (sh.dwSignature != STREAM_HEADER_SIGNATURE || sh.dwStreamID != STREAM_ID_ATTR || sh.dwStreamSizeHigh != 0)
    return -1;
  uint64_t size = sh.dwStreamSizeLow;
  // The sum is made in 64 bits, so a size near 4 GiB cannot wrap and slip past the length check.
  uint64_t total = STREAM_HEADER_SIZE + size + StreamPadding(size);
  if (total > in.size()) return -1;
  out->sh = sh;
  out->data = in.subspan(STREAM_HEADER_SIZE, std::size_t(size));
  return long(total);
}

// ---- Restore side ---------------------------------------------------------------------------------

AttrKind AttrKindOf(uint32_t a) {
  // A kind above 0xFFFF is taken as written in the other byte order: 0x01000000 becomes 1, a name.
  // Values matching no case count as access control data, which TakeAttrStream passes over.
  if (a > 0xFFFF) a = ReverseBytes32(a);
  switch (a) {
    case 1: return AttrKind::EaName;
    case 2: return AttrKind::EaValue;
    case 3: return AttrKind::Ignored;
    case 4: return AttrKind::FileFlags;
    default: return AttrKind::AccessControl;
  }
}

namespace {

// Copies the value into g_ea_value and the pair into the object's list.
int TakeValue(std::span<const uint8_t> data, AttrStreamState* st) {
  // An oversized value is refused with result 1 and a problem text, whereas -1 stands for a failed
  // allocation.
  if (data.size() > EA_VALUE_LIMIT) {
    st->problem = "an attribute value longer than 64 KiB";
    return 1;
  }
  // An empty value is valid but allocates nothing, so g_ea_value may still be null; the view below
  // then uses "" instead.
  if (!data.empty()) {
    if (CheckMem(&g_ea_value, &g_ea_value_size, data.size()) != 0) return -1;
    memcpy(g_ea_value, data.data(), data.size());
  }
  st->eaValueLength = data.size();
  const std::string_view value(data.empty() ? "" : g_ea_value, data.size());
  // The list copies both strings, which leaves the shared buffers free for the next pair.
  if (!st->eas.add(g_ea_name, value)) {
    st->problem = "more attribute bytes than an object may carry";
    return 1;
  }
  return 0;
}

}  // namespace

bool EaList::add(std::string_view name, std::string_view value) {
  const std::size_t n = name.size() + value.size();
  // Compares with the room left instead of adding to bytes, so the sum cannot overflow. This
  // relies on bytes never passing the limit, which this check keeps up. A refused pair changes
  // nothing.
  if (n > EA_OBJECT_LIMIT - bytes) return false;
  items.push_back({std::string(name), std::string(value)});
  bytes += n;
  return true;
}

// Returns 0 when the stream was taken or passed over, 1 when something was dropped and problem
// says why, and -1 on a failed allocation or flags data that is too short. Problem is cleared on
// entry, so a caller must read it before the next stream.
int TakeAttrStream(const STREAM_HEADER& sh, std::span<const uint8_t> data, AttrStreamState* st) {
  st->problem.clear();
  switch (AttrKindOf(sh.dwStreamAttributes)) {
    case AttrKind::EaName: {
      // The name must be what it says: bytes, then one zero byte that the
      // size counts, and no more than the kernel takes.
      int result = 0;
      // Two names in a row: the earlier one is lost and reported with result 1, yet the new name
      // is still checked and kept for its own value.
      if (st->namePending) {
        st->problem = "an attribute name without its value";
        result = 1;
      }
      // Cleared before the checks, so that after a bad name its value is refused too instead of
      // joining an older name.
      st->namePending = false;
      const auto* zero = static_cast<const uint8_t*>(data.empty() ? nullptr : memchr(data.data(), 0, data.size()));
      const char* bad = nullptr;
      // The first zero byte must be the last byte: 7 bytes of data need it at index 6. The order
      // of the tests matters, since the later ones use the position found here.
      if (zero == nullptr)
        bad = "an attribute name without its terminating zero byte";
      else if (std::size_t(zero - data.data()) + 1 != data.size())
        bad = "an attribute name with bytes after its zero byte";
      else if (zero == data.data())
        bad = "an empty attribute name";
      else if (data.size() - 1 > EA_NAME_LIMIT)
        bad = "an attribute name longer than 255 bytes";
      if (bad) {
        // A lost earlier name may already be noted, so the second reason is appended to the first.
        if (!st->problem.empty()) st->problem += "; ";
        st->problem += bad;
        return 1;
      }
      if (CheckMem(&g_ea_name, &g_ea_name_size, data.size()) != 0) return -1;
      memcpy(g_ea_name, data.data(), data.size());
      st->namePending = true;
      return result;
    }
    case AttrKind::EaValue:
      if (!st->namePending) {
        st->problem = "an attribute value without its name";
        return 1;
      }
      // The name is used up even when the value is refused, so a later value cannot attach to it.
      st->namePending = false;
      return TakeValue(data, st);
    case AttrKind::FileFlags:
      // Longer data is accepted, but only the first four bytes are read.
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

// Reports a name still waiting when the object ends, and resets the mark so that it cannot pair
// with the next object's first value.
int EndAttrStreams(AttrStreamState* st) {
  if (!st->namePending) return 0;
  st->namePending = false;
  st->problem = "an attribute name without its value";
  return 1;
}

// ---- Operations -----------------------------------------------------------------------------------

// ---- Extended attributes: capture -----------------------------------------------------------

namespace {

// Reads the attributes; the warnings go to out->problems.
int CaptureEA(int fd, const char* path, EaList* out) {
  // Per thread: the read-ahead threads capture at the same time as the walk.
  thread_local std::unique_ptr<char[]> names(new char[XATTR_LIST_LIMIT]);
  thread_local std::unique_ptr<char[]> value(new char[XATTR_VALUE_LIMIT]);
  out->clear();
  const long n = XattrList(fd, path, names.get(), XATTR_LIST_LIMIT);
  if (n < 0) {
    // Saved at once, because later calls may change errno.
    const int err = errno;
    // A file system without attributes counts as an object with none, so the capture succeeds with
    // an empty list.
    if (XattrUnsupported(err)) return 0;
    // An object that has vanished fails without a warning; other errors are noted as well.
    if (err != ENOENT) out->problems.push_back({280336, "", strerror(err)});
    return -1;
  }
  for (long i = 0; i < n;) {
    const char* name = names.get() + i;
    // The list holds names ended by zero bytes: "user.a" and "user.b" fill 14 bytes and start at 0
    // and 7. The bound keeps the scan inside the list.
    const std::size_t len = strnlen(name, std::size_t(n - i));
    // Advanced before the checks, so that each "continue" below moves on to the next name.
    i += long(len) + 1;
    if (len == 0) continue;
    const std::string shownName(name, len);
    if (len > EA_NAME_LIMIT) {
      out->problems.push_back({280337, shownName, "its name is longer than 255 bytes"});
      continue;
    }
    const long v = XattrGet(fd, path, shownName.c_str(), value.get(), XATTR_VALUE_LIMIT);
    if (v < 0) {
      // Removed since it was listed: nothing to keep.
      if (errno != ENODATA) out->problems.push_back({280337, shownName, strerror(errno)});
      continue;
    }
    // Only this attribute is left out; a smaller one later in the list may still fit, and the
    // capture still returns 0.
    if (!out->add(shownName, std::string_view(value.get(), std::size_t(v)))) {
      out->problems.push_back({280337, shownName, "the object carries more attribute bytes than a backup keeps"});
      continue;
    }
  }
  return 0;
}

}  // namespace

void UAGReportEAProblems(const EaList& eas, const char* path) {
  const char* shown = path ? path : "";
  for (const EaProblem& p : eas.problems) {
    // A problem with the whole list has no attribute name, so its message takes one argument
    // fewer.
    if (p.id == 280336)
      PAGLogMsg(3, 11, 280336, shown, p.reason.c_str());
    else
      PAGLogMsg(3, 11, 280337, shown, p.name.c_str(), p.reason.c_str());
  }
}

int UAGCaptureEA(int fd, const char* path, EaList* out) {
  const int r = CaptureEA(fd, path, out);
  UAGReportEAProblems(*out, path);
  // Cleared once logged, so that passing the same list to UAGReportEAProblems again does not
  // repeat the warnings.
  out->problems.clear();
  return r;
}

// Leaves the problems in the list, so the caller can log them later through UAGReportEAProblems
// with the path, which is not known here.
int UAGCaptureEAQuietly(int fd, EaList* out) { return fd < 0 ? -1 : CaptureEA(fd, nullptr, out); }

// Each name goes out directly before its value, the order TakeAttrStream needs to pair them. The
// first failed write ends the loop with -1; what was written before it stays written.
int UAGWriteEAStreams(const EaList& eas, StreamHeaderWriter writeHeader, StreamBufferWriter writeBuffer) {
  static const char fn[] = "UAGBackupEA";
  for (const EaEntry& e : eas.items) {
    STREAM_HEADER sh;
    MakeAttrStreamHeader(&sh, STREAM_ATTR_EA_NAME, uint32_t(e.name.size() + 1));
    if (writeHeader(&sh) != 0 || writeBuffer(e.name.c_str(), uint32_t(e.name.size() + 1)) != 0) {
      if (debugLevel > 3) PAGLogMsg(1, 0, 0, "(%s) cannot write the name stream of %s", fn, e.name.c_str());
      return -1;
    }
    MakeAttrStreamHeader(&sh, STREAM_ATTR_EA_VALUE, uint32_t(e.value.size()));
    if (writeHeader(&sh) != 0 || writeBuffer(e.value.data(), uint32_t(e.value.size())) != 0) {
      if (debugLevel > 3) PAGLogMsg(1, 0, 0, "(%s) cannot write the value stream of %s", fn, e.name.c_str());
      return -1;
    }
  }
  return 0;
}

int UAGBackupEATo(const char* path, StreamHeaderWriter writeHeader, StreamBufferWriter writeBuffer) {
  // Reused by every call and not per thread, so calls must not overlap.
  static EaList eas;
  if (UAGCaptureEA(-1, path, &eas) == 0) UAGWriteEAStreams(eas, writeHeader, writeBuffer);
  // Attribute trouble is logged but does not fail the file's backup.
  return 0;
}

// ---- Extended attributes: restore ------------------------------------------------------------

namespace {

// File systems already reported as keeping no attributes of a kind asked for.
std::set<dev_t> refusingFileSystems;

int SetOne(const EaEntry& e, int fd, int dirfd, const char* leaf, const char* path) {
  if (XattrSet(fd, dirfd, leaf, e.name.c_str(), e.value.data(), e.value.size()) == 0) return 0;
  const int err = errno;
  const char* shown = path ? path : "";
  if (XattrUnsupported(err)) {
    struct stat st {};
    // Finds the device of the object itself; a symbolic link is not followed.
    const int r = fd >= 0 ? fstat(fd, &st) : fstatat(dirfd, leaf, &st, AT_SYMLINK_NOFOLLOW);
    // Warns once per device, as insert succeeds only the first time. When the device cannot be
    // found, it warns each time.
    if (r != 0 || refusingFileSystems.insert(st.st_dev).second) PAGLogMsg(3, 11, 280330, shown, e.name.c_str());
    // Missing support counts as success, so the restore of the object goes on.
    return 0;
  }
  PAGLogMsg(3, 523, 280331, e.name.c_str(), shown, strerror(err));
  return -1;
}

}  // namespace

// After this, each file system that refuses attributes is reported once more.
void ResetEARefusals() { refusingFileSystems.clear(); }

int UAGRestoreEAList(const EaList& eas, int fd, int dirfd, const char* leaf, const char* path) {
  int result = 0;
  for (const EaEntry& e : eas.items)
    if (SetOne(e, fd, dirfd, leaf, path) != 0) result = -1;
  return result;
}

int UAGRestoreEA(const char* path, const char* name, const void* value, std::size_t size, int) {
  if (!path || !name) return -1;
  // A null value is stored as an empty one, whatever size says.
  EaEntry e{name, std::string(static_cast<const char*>(value ? value : ""), value ? size : 0)};
  return SetOne(e, -1, AT_FDCWD, path, path);
}

int UAGRestoreSpecificAttr(const char* path, uint32_t flags) {
  // A failure leaves only a debug line; the result stays 0, so flags never fail a restore.
  if (SetFileFlags(path, flags) != 0 && debugLevel > 3)
    PAGLogMsg(1, 0, 0, "(%s) chflags file %s failed", "UAGRestoreSpecificAttr", path ? path : "");
  return 0;
}

int UAGBackupSpecificAttrTo(const char* path, StreamHeaderWriter writeHeader, StreamBufferWriter writeBuffer) {
  static const char fn[] = "UAGBackupSpecificAttr";
  uint32_t flags = 0;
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
  // Without its header the data must not be written, so the stream is skipped, still with result
  // 0.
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
