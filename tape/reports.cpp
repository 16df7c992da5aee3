// Reports and opaque data: packing, decoding and sending.
#include "tape/reports.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/byteorder.h"
#include "common/settings.h"
#include "messages/agent_log.h"
#include "messages/mbstring.h"
#include "net/packet.h"
#include "tape/session_api.h"

namespace {

// At most `limit` characters of s into dst (already zero).
void PutText(uint8_t* dst, std::size_t limit, const char* s) {
  // strnlen stops at limit, so s needs no terminator within that range, and a null s counts as
  // empty text. No terminator is written here: the callers clear the whole record first and pass
  // the field size minus one, which leaves at least one zero byte behind the text.
  const std::size_t n = s ? strnlen(s, limit) : 0;
  if (n) memcpy(dst, s, n);
}

// A text field of `width` bytes into out (at least width + 1 bytes, or exactly
// width when the field always carries its terminator: the text is then cut).
void GetText(const uint8_t* src, std::size_t width, char* out, std::size_t out_size) {
  // The search is bounded by width, so a field filled to its last byte, with no zero in it, is
  // taken whole instead of being read past its end.
  const auto* end = static_cast<const uint8_t*>(memchr(src, 0, width));
  std::size_t n = end ? std::size_t(end - src) : width;
  // Leaves room for the terminator. With width 4 and the bytes "abcd", an out_size of 5 gives
  // "abcd" and an out_size of 4 gives "abc". out_size must be at least 1, as the subtraction is
  // unsigned.
  n = std::min(n, out_size - 1);
  memcpy(out, src, n);
  out[n] = '\0';
}

// Copies len bytes, or as many as fit, and always terminates dst. src is taken by length, so it
// may be a piece from the middle of a longer string, such as the directory part of a path. size
// must not be 0, because size - 1 would wrap.
void CopyCut(char* dst, std::size_t size, const char* src, std::size_t len) {
  const std::size_t n = std::min(len, size - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

}  // namespace

// ---- Agent information ---------------------------------------------------------------

AGENTINFO MakeAgentInfo() {
  // Value initialization zeroes the members not set below, so PackAgentInfo sends them as 0.
  AGENTINFO a{};
  a.versionMajor_ = static_cast<uint8_t>(ICA.VER_MAJ);
  a.versionMinor_ = static_cast<uint8_t>(ICA.VER_MIN);
  // The record has 16 bits for the build number, so only the low 16 bits survive: 70000 would
  // become 4464.
  a.buildNumber_ = static_cast<uint16_t>(ICA.BuildNum);
  a.maxTLIdataSize_ = AGENTINFO_MAX_TLI_DATA;
  const char* vm = getenv(AGENT_VIRTUAL_HOST_ENV);
  // Only a positive number switches the option on. "1" does; "0", "-1" and "yes" do not, since
  // strtol yields 0 for text without leading digits.
  if (vm && strtol(vm, nullptr, 10) > 0) a.dwAgentOptions = AGENT_OPTION_VIRTUAL_HOST;
  return a;
}

// The fixed span extent makes the compiler reject an array of another size. UnpackAgentInfo
// mirrors this field by field, so a change of offset or byte order has to be made in both.
void PackAgentInfo(const AGENTINFO& a, std::span<uint8_t, AGENTINFO_SIZE> out) {
  namespace L = agentinfo_layout;
  uint8_t* b = out.data();
  // Clears any bytes between the fields too, so that no stack contents from the caller's buffer
  // are sent.
  memset(b, 0, out.size());
  b[L::versionMajor_.offset] = a.versionMajor_;
  b[L::versionMinor_.offset] = a.versionMinor_;
  dz::put_be16(b + L::buildNumber_.offset, a.buildNumber_);
  // This field is little-endian, while the other multi-byte fields are big-endian. The value
  // 0x1000 is stored as 00 10 00 00 here; put_be32 would store 00 00 10 00.
  dz::put_le32(b + L::maxTLIdataSize_.offset, a.maxTLIdataSize_);
  dz::put_be32(b + L::dwAgentOptions.offset, a.dwAgentOptions);
  b[L::versionRevision.offset] = a.versionRevision;
  b[L::servicepack.offset] = a.servicepack;
  dz::put_be16(b + L::usAgentUSB.offset, a.usAgentUSB);
  dz::put_be32(b + L::encAlgo.offset, a.encAlgo);
  dz::put_be32(b + L::flag.offset, a.flag);
}

int UnpackAgentInfo(std::span<const uint8_t> in, AGENTINFO* a) {
  namespace L = agentinfo_layout;
  // Checked before anything is written, so *a is unchanged on failure. A longer input is accepted
  // and its extra bytes are ignored.
  if (!a || in.size() < AGENTINFO_SIZE) return -1;
  const uint8_t* b = in.data();
  a->versionMajor_ = b[L::versionMajor_.offset];
  a->versionMinor_ = b[L::versionMinor_.offset];
  a->buildNumber_ = dz::get_be16(b + L::buildNumber_.offset);
  a->maxTLIdataSize_ = dz::get_le32(b + L::maxTLIdataSize_.offset);
  a->dwAgentOptions = dz::get_be32(b + L::dwAgentOptions.offset);
  a->versionRevision = b[L::versionRevision.offset];
  a->servicepack = b[L::servicepack.offset];
  a->usAgentUSB = dz::get_be16(b + L::usAgentUSB.offset);
  a->encAlgo = dz::get_be32(b + L::encAlgo.offset);
  a->flag = dz::get_be32(b + L::flag.offset);
  return 0;
}

int PAGSendAgentInfo() {
  uint8_t buf[AGENTINFO_SIZE];
  PackAgentInfo(MakeAgentInfo(), buf);
  return cmd_and_data(TLI_AGENT_INFO, buf, sizeof buf, TLI_DEV_NONE);
}

// ---- Object summary ---------------------------------------------------------------------

void FillRawRsd(int kind, int xferFlag, uint32_t sizeLow, uint32_t sizeHigh, const char* path,
                uint32_t mtime, const STATISTICS_BLOCK* stats, RAW_RSD* r) {
  *r = RAW_RSD{};
  r->fileSize = sizeLow;
  r->h_fileSize = sizeHigh;
  // The record's "ToTarget" fields are filled from the "FromTarget" counters, and only when
  // xferFlag is 0. Otherwise, or without statistics, they keep the zero from the reset above.
  if (!xferFlag && stats) {
    r->kBytesToTarget = stats->kBytesFromTarget;
    r->filesToTarget = stats->filesFromTarget;
  }
  r->nameSpace = RSD_NAMESPACE_UNIX;
  r->type = kind == RSD_KIND_DIRECTORY ? RSD_TYPE_DIRECTORY : static_cast<uint8_t>(kind);
  r->mtime = mtime;
  // Without a path, or with a path that has no slash, both name fields stay empty while the rest
  // of the record is still valid.
  if (!path) return;
  const char* slash = UAG_strrchr(path, '/');
  if (!slash) return;
  // A directory goes whole into destPath and leaves fileName empty; other kinds are split at the
  // last slash. "/data/a.txt" gives destPath "/data" and fileName "a.txt".
  if (kind == RSD_KIND_DIRECTORY) {
    CopyCut(r->destPath, sizeof r->destPath, path, strlen(path));
    return;
  }
  CopyCut(r->fileName, sizeof r->fileName, slash + 1, strlen(slash + 1));
  // For a file directly under the root, such as "/a", the part before the slash has length 0, so
  // "/" is stored explicitly.
  if (slash == path)
    CopyCut(r->destPath, sizeof r->destPath, "/", 1);
  else
    CopyCut(r->destPath, sizeof r->destPath, path, std::size_t(slash - path));
}

void PackRawRsd(const RAW_RSD& r, std::span<uint8_t, RAW_RSD_SIZE> out) {
  namespace L = rawrsd_layout;
  uint8_t* b = out.data();
  // PutText relies on this: the zeros terminate and pad both names.
  memset(b, 0, out.size());
  dz::put_be32(b + L::fileSize.offset, r.fileSize);
  dz::put_be32(b + L::xferSize.offset, r.xferSize);
  dz::put_be32(b + L::kBytesToTarget.offset, r.kBytesToTarget);
  dz::put_be32(b + L::filesToTarget.offset, r.filesToTarget);
  b[L::nameSpace.offset] = r.nameSpace;
  b[L::type.offset] = r.type;
  dz::put_be32(b + L::h_fileSize.offset, r.h_fileSize);
  dz::put_be32(b + L::h_xferSize.offset, r.h_xferSize);
  PutText(b + L::fileName.offset, L::fileName.size - 1, r.fileName);
  PutText(b + L::destPath.offset, L::destPath.size - 1, r.destPath);
  dz::put_be32(b + L::mtime.offset, r.mtime);
}

int UnpackRawRsd(std::span<const uint8_t> in, RAW_RSD* r) {
  namespace L = rawrsd_layout;
  if (!r || in.size() < RAW_RSD_SIZE) return -1;
  const uint8_t* b = in.data();
  r->fileSize = dz::get_be32(b + L::fileSize.offset);
  r->xferSize = dz::get_be32(b + L::xferSize.offset);
  r->kBytesToTarget = dz::get_be32(b + L::kBytesToTarget.offset);
  r->filesToTarget = dz::get_be32(b + L::filesToTarget.offset);
  r->nameSpace = b[L::nameSpace.offset];
  r->type = b[L::type.offset];
  r->h_fileSize = dz::get_be32(b + L::h_fileSize.offset);
  r->h_xferSize = dz::get_be32(b + L::h_xferSize.offset);
  // The full field width is passed, not width minus one, so a name that fills its field without a
  // terminator is still read; GetText cuts it if the member is too small.
  GetText(b + L::fileName.offset, L::fileName.size, r->fileName, sizeof r->fileName);
  GetText(b + L::destPath.offset, L::destPath.size, r->destPath, sizeof r->destPath);
  r->mtime = dz::get_be32(b + L::mtime.offset);
  return 0;
}

namespace {

int SendRawRsd(int kind, int xferFlag, uint32_t sizeLow, uint32_t sizeHigh, const char* path, uint32_t mtime) {
  RAW_RSD rsd;
  // api_s may be null here; the two counters are then sent as 0. FillRawRsd resets the record
  // first, so rsd needs no initializer.
  FillRawRsd(kind, xferFlag, sizeLow, sizeHigh, path, mtime, api_s, &rsd);
  uint8_t buf[RAW_RSD_SIZE];
  PackRawRsd(rsd, buf);
  return cmd_and_data(TLI_RSD_RAW, buf, sizeof buf, TLI_DEV_NONE);
}

}  // namespace

// Sends the summary with a modification time of 0; PAGRsdRaw_e passes the caller's value.
int PAGRsdRaw(int kind, int xferFlag, uint32_t sizeLow, uint32_t sizeHigh, const char* path) {
  return SendRawRsd(kind, xferFlag, sizeLow, sizeHigh, path, 0);
}

int PAGRsdRaw_e(int kind, int xferFlag, uint32_t sizeLow, uint32_t sizeHigh, const char* path, uint32_t mtime) {
  return SendRawRsd(kind, xferFlag, sizeLow, sizeHigh, path, mtime);
}

// ---- Restore statistics -------------------------------------------------------------------

void PackRestoreStats(const STATISTICS_BLOCK& s, std::span<uint8_t, RESTORE_STATICTICS_SIZE> out) {
  namespace L = reststat_layout;
  uint8_t* b = out.data();
  memset(b, 0, out.size());
  dz::put_be32(b + L::fileSize.offset, s.fileSize);
  dz::put_be32(b + L::xferSize.offset, s.xferSize);
  // Unlike FillRawRsd, this takes the "ToTarget" counters, and does so unconditionally.
  dz::put_be32(b + L::kBytesToTarget.offset, s.kBytesToTarget);
  dz::put_be32(b + L::filesToTarget.offset, s.filesToTarget);
  PutText(b + L::destPath.offset, L::destPath.size - 1, s.destPath);
  PutText(b + L::fileName.offset, L::fileName.size - 1, s.fileName);
  b[L::nameSpace.offset] = static_cast<uint8_t>(s.nameSpace);
  dz::put_be16(b + L::nFilesMissed.offset, static_cast<uint16_t>(s.nFilesMissed));
}

int UnpackRestoreStats(std::span<const uint8_t> in, RESTORE_STATICTICS* st) {
  namespace L = reststat_layout;
  // A short input is refused before *st is touched, as in the other unpackers.
  if (!st || in.size() < RESTORE_STATICTICS_SIZE) return -1;
  const uint8_t* b = in.data();
  st->fileSize = dz::get_be32(b + L::fileSize.offset);
  st->xferSize = dz::get_be32(b + L::xferSize.offset);
  st->kBytesToTarget = dz::get_be32(b + L::kBytesToTarget.offset);
  st->filesToTarget = dz::get_be32(b + L::filesToTarget.offset);
  GetText(b + L::destPath.offset, L::destPath.size, st->destPath, sizeof st->destPath);
  GetText(b + L::fileName.offset, L::fileName.size, st->fileName, sizeof st->fileName);
  st->nameSpace = b[L::nameSpace.offset];
  st->nFilesMissed = dz::get_be16(b + L::nFilesMissed.offset);
  return 0;
}

int PAGLogRsd() {
  // The whole record comes from the session statistics, so without them nothing is sent, whereas
  // SendRawRsd can go on.
  if (!api_s) return -1;
  uint8_t buf[RESTORE_STATICTICS_SIZE];
  PackRestoreStats(*api_s, buf);
  return cmd_and_data(TLI_LOG_RSD, buf, sizeof buf, TLI_DEV_NONE);
}

// ---- Report files -----------------------------------------------------------------------------

namespace {

// Reads exactly n bytes; false on an error or an early end of file (errno 0).
bool ReadFully(int fd, uint8_t* buf, std::size_t n) {
  while (n > 0) {
    const ssize_t r = read(fd, buf, n);
    // A signal that interrupts read before any data arrived is not an error; the same read is
    // repeated.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      // read leaves errno alone at end of file, so it is cleared to let the caller tell a short
      // file from a real read error.
      if (r == 0) errno = 0;
      return false;
    }
    buf += r;
    n -= std::size_t(r);
  }
  return true;
}

int SendReportFile(const char* path, unsigned char command, bool remove_after) {
  if (!path) return -1;
  struct stat st{};
  if (stat(path, &st) != 0) {
    PAGLogMsg(1, 0, 300186, "", path, strerror(errno));
    return -1;
  }
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    PAGLogMsg(1, 0, 300008, "", path, strerror(errno));
    return -1;
  }

  int result = 0;
  uint8_t buf[REPORT_PACKET_MAX];
  // The size taken by stat fixes how much is sent: bytes appended later are left out, and a file
  // that shrinks ends in the read error below. A size of two full packets plus 10 bytes gives
  // three packets, the last of 10 bytes. An empty file skips the loop and sends only the end
  // packet.
  for (off_t left = st.st_size; left > 0;) {
    const std::size_t n = std::min<off_t>(left, off_t(REPORT_PACKET_MAX));
    if (!ReadFully(fd, buf, n)) {
      PAGLogMsg(1, 0, 0, "Cannot read the report %s (%s)", path,
                errno ? strerror(errno) : "the file is shorter than its size");
      result = -1;
      // Leaves the loop instead of returning, so that the end packet, the close and the optional
      // removal below still run.
      break;
    }
    const int r = cmd_and_data(command, buf, n, TLI_DEV_NONE);
    if (r != 0) {
      PAGLogMsg(1, 0, 0, "Cannot send the report %s to the server [%d]", path, r);
      result = -1;
      break;
    }
    left -= off_t(n);
  }
  // The server closes its copy of the report on this packet, also after a failure.
  if (cmd_and_data(TLI_END_OF_REPORT, nullptr, 0, TLI_DEV_NONE) != 0) {
    PAGLogMsg(1, 0, 300205);
    result = -1;
  }
  close(fd);
  // A file that is already gone counts as removed. A failed removal is only logged and does not
  // change the result.
  if (remove_after && unlink(path) != 0 && errno != ENOENT)
    PAGLogMsg(1, 0, 0, "Cannot remove the report %s (%s)", path, strerror(errno));
  return result;
}

}  // namespace

// Deletes the file after sending. PAGUpdateUserLog goes through here, while PAGUpdateGroomLog
// calls SendReportFile directly to keep its file.
int SendRpt(const char* path, unsigned char command) { return SendReportFile(path, command, true); }

int PAGUpdateUserLog(const char* path) { return SendRpt(path, TLI_UPDATE_USER_LOG); }

int PAGUpdateGroomLog(const char* path) { return SendReportFile(path, TLI_UPDATE_GROOM_LOG, false); }

// ---- Opaque data --------------------------------------------------------------------------------

int PAGGetOpaqueData(unsigned char* buffer) {
  UAG_DEBUG("PAGGetOpaqueData() enter ... %s", "");
  // buffer must hold OPAQUE_DATA_SIZE bytes; its size cannot be checked here.
  if (!buffer) return -1;
  int r = cmd_and_data(TLI_OPAQUE_DATA, nullptr, 0, TLI_DEV_NONE);
  if (r != 0) {
    UAG_DEBUG("Send command (%d) for get opaque data failed [%d]", int(TLI_OPAQUE_DATA), r);
    // Returns before the clearing below, so buffer keeps its old contents when the command fails.
    return r;
  }
  memset(buffer, 0, OPAQUE_DATA_SIZE);  // a short block leaves no stale bytes behind
  r = rec_data(buffer, OPAQUE_DATA_SIZE);
  // The dummy job code gets its own debug line but is still returned unchanged, so a caller that
  // treats every nonzero result as a failure has to test for it first.
  if (r == OPAQUE_DUMMY_JOB) {
    UAG_DEBUG("%s() Oracle Agent dummy job...", "PAGGetOpaqueData");
  } else if (r != 0) {
    UAG_DEBUG("Receive opaque data failed [%d]", r);
  }
  return r;
}
