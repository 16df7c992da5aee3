// What one object becomes in the session: its entry, its header records in the
// session's tape format, its data, its attribute streams, its trailer, and the
// catalogue detail record beside them. Objects that cannot be read are
// reported and counted here (pbk_fail) and the walk goes on.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "backup/job_report.h"
#include "backup/job_state.h"
#include "backup/read_ahead.h"
#include "backup/session_driver.h"
#include "backup/source_path.h"
#include "backup/walk.h"
#include "common/result.h"
#include "common/settings.h"
#include "device/chunk_ring.h"
#include "common/text.h"
#include "filter/filters.h"
#include "filter/pattern.h"
#include "fs/attr_stream.h"
#include "fs/groom.h"
#include "fs/mount_table.h"
#include "fs/snapshot.h"
#include "messages/agent_log.h"
#include "net/jobscript.h"
#include "net/packet.h"
#include "net/shm_ring.h"
#include "platform/file_flags.h"
#include "platform/perf_hooks.h"
#include "tape/db_records.h"
#include "tape/file_writer.h"
#include "tape/record_time.h"
#include "tape/reports.h"
#include "tape/session_api.h"
#include "tape/tar_cpio.h"
#include "transform/compress.h"

unixDIR dirInfo{};
int ParseItFlag = 0;
int raw_pad = 0;
int CurrentFd = -1;
uint64_t RawTotalBlks = 0;
uint32_t BlkSize = 0;
double TotalCompressedKBytes = 0;

namespace {

constexpr const char* kBkupName = "(push_bkup_file) ";
constexpr size_t kLinkBuffer = 2048;
constexpr uint32_t kJobOptionReport = 0x10;
constexpr uint32_t kRawDbAttr = 0x4000;

FILE_HEADER file_header{};
time_t dbtimeDT = 0;  // modification time of the entry, for its detail record

bool IsUffLike() { return CurrentTapeFormat == TAPE_FORMAT_UFF || CurrentTapeFormat == TAPE_FORMAT_RAW; }

// push_send_stat's result for an object left out and already counted as
// missed: its caller sends nothing more for it and the walk goes on.
constexpr int kObjectLeftOut = 23;

// The old format's header holds at most OLD_PATH_FIELD_SIZE bytes of the
// relative path: a longer one would come back under a cut name, so such an
// object is left out and counted as missed instead.
bool OldPathTooLong(const char* rel) {
  if (CurrentTapeFormat != TAPE_FORMAT_OLD || strlen(rel) <= OLD_PATH_FIELD_SIZE) return false;
  PAGLogMsg(1, 523, 0, "%s: the path is too long for the old format (%zu bytes below the source, at most %zu)",
            fullpath, strlen(rel), OLD_PATH_FIELD_SIZE);
  PAGLogMsg(3, 523, 280292, "old-format", fullpath);
  return true;
}
bool IsTarOrCpio() { return CurrentTapeFormat == TAPE_FORMAT_TAR || CurrentTapeFormat == TAPE_FORMAT_CPIO; }
bool DatabaseRecords() { return !NOqzdb && dbData != nullptr; }
bool ReportListing() {
  return qzqj && (qzqj->fOptions & kJobOptionReport) && KVN_s && KVN_s->userLogFd != -1;
}
// On this platform a raw-device session reads a block device where other
// systems have a character device.
bool RawDeviceObject(const struct stat& st) {
  return RawDevice && CurrentTapeFormat == TAPE_FORMAT_RAW && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode));
}
void CountMissed() {
  if (KVN_s) ++KVN_s->nFilesMissed;
  ++missedFileCount;
}

// The object's path below the node's source: fullpath after its first b + 1
// characters, b being the source's length (0 for "/").
const char* RelativePath() {
  size_t b = NodeSrcLen == 1 ? 0 : size_t(NodeSrcLen > 0 ? NodeSrcLen : 0);
  size_t n = strlen(fullpath);
  return n > b + 1 ? fullpath + b + 1 : "";
}

int WriteUnixInfo(const u_stat& us) {
  uint8_t packed[U_STAT_SIZE];
  PackUStat(us, packed);
  STREAM_HEADER sh;
  MyPackStreamHeader(&sh, STREAM_ID_UNIX_INFO, 0, U_STAT_SIZE, 0, 0, STREAM_CLASS_NONE, 0);
  return PAGWriteStreamBlock(&sh, packed, U_STAT_SIZE);
}

// The path stream; `padded` rounds the terminated path up to 4 in its size.
int WritePathStream(const char* rel, bool padded) {
  size_t n = strlen(rel);
  uint32_t size = rel[0] || padded ? uint32_t(n + 1) : 0;
  if (padded) size = (size + 3) & ~3u;
  char buf[4096 + 4] = {};
  memcpy(buf, rel, n < 4096 ? n : 4095);
  STREAM_HEADER sh;
  MyPackStreamHeader(&sh, STREAM_ID_PATH, STREAM_ATTR_PATH, size, 0, 0, STREAM_CLASS_PATH, 0);
  return PAGWriteStreamBlock(&sh, size ? buf : nullptr, size);
}

int WriteEndOfStreams() {
  STREAM_HEADER sh;
  MyPackStreamHeader(&sh, STREAM_ID_END, 0, 0, 0, 0, STREAM_CLASS_NONE, 0);
  return PAGWriteStreamBlock(&sh, nullptr, 0);
}

// No ACL is captured on this platform.
int UAGStoreACL(const char* path) {
  if (debugLevel >= 4)
    PAGLogMsg(1, 0, 0, "%s failed to get acl [%s], [%s], [%d]", "(UAGStoreACL)", path, strerror(ENOTSUP), ENOTSUP);
  return 0;
}

// The header records of the uff and raw formats.
int WriteUffHeader(const u_stat& us, const char* rel, bool padPath) {
  file_header.signature = UFF_FILE_HEADER_SIGNATURE;
  if (PAGWriteFileHeader(&file_header) != 0) return -1;
  if (WriteUnixInfo(us) != 0) return -1;
  if (WritePathStream(rel, padPath) != 0) return -1;
  return 0;
}

bool InProductFolder(const char* path) {
  static char folder[PRODUCT_FOLDER_NAME_MAX];
  if (getProductFolderName(folder) != 0 || !folder[0]) return false;
  return strstr(path, folder) != nullptr;
}

// The file flags of the file OpenRegular opened last, when its file system
// reports them with its status (then no ioctl is needed for them).
bool openedFlagsKnown = false;
uint32_t openedFlags = 0;
// The descriptor OpenRegular opened last is the inode the walk looked at (not
// a snapshot's copy), so its status can be held against the walk's.
bool openedWalkedInode = false;

// A file written to, truncated or touched while it was read: its status
// change time, modification time or size moved since the walk looked at it.
bool ChangedWhileRead(int fd, const struct stat& walked) {
  struct stat now;
  if (fstat(fd, &now) != 0) return false;
  return now.st_size != walked.st_size || now.st_ctim.tv_sec != walked.st_ctim.tv_sec ||
         now.st_ctim.tv_nsec != walked.st_ctim.tv_nsec || now.st_mtim.tv_sec != walked.st_mtim.tv_sec ||
         now.st_mtim.tv_nsec != walked.st_mtim.tv_nsec;
}

// Opens a regular file found by the walk. Unless links are followed the
// object must still be the regular file the walk saw: a name swapped for a
// link, a FIFO or another file in the meantime is not read. A snapshot path
// names another inode of the same file (sameObject false).
constexpr off_t kSequentialHintBytes = 1 << 20;

int OpenRegular(const char* name, const struct stat& st, bool sameObject) {
  openedFlagsKnown = false;
  openedWalkedInode = sameObject;
  const bool follow = UagFlagIsSet(FollowLinkFlag) || !sameObject;
  int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) return -1;
  struct statx now;
  if (statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_INO, &now) != 0 || !S_ISREG(now.stx_mode) ||
      (!follow && (now.stx_ino != st.st_ino || makedev(now.stx_dev_major, now.stx_dev_minor) != st.st_dev))) {
    close(fd);
    errno = ESTALE;
    return -1;
  }
  openedFlagsKnown = FlagsFromStatx(now.stx_attributes, now.stx_attributes_mask, &openedFlags);
  // A large file is read from start to end: a wider read-ahead keeps the
  // disk ahead of the reads (one call, only where it can pay off).
  if (st.st_size >= kSequentialHintBytes) (void)posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // O_NONBLOCK stays: it only kept the open from waiting on a FIFO swapped in
  // for the file, and it changes nothing for reads of a regular file.
  return fd;
}

// ---- tar and cpio members ----------------------------------------------------------------------

// Whether the member just announced carries data: a tar header of type "0",
// a cpio entry of a regular file.
bool memberHasData = false;
int cpiotype = 0;  // kind of the last cpio entry built

// The member name of the object in fullpath, without the leading "/" (only
// "/" itself keeps it), as tar and cpio programs expect: they refuse or strip
// absolute names. The restore puts the "/" back before it places a name.
const char* MemberName(bool) { return strcmp(fullpath, "/") == 0 ? fullpath : fullpath + 1; }

int SendMemberSummary(int kind, const struct stat& st, const char* what) {
  int rc = PAGRsdRaw(kind, 0, uint32_t(uint64_t(st.st_size)), 0, fullpath);
  if (rc != 0) {
    printf("%s: send %s file info error <%d>\n", fullpath, what, rc);
    return -1;
  }
  return 0;
}

int SendTarMember(struct stat* st, int kind, int* tarPad) {
  constexpr const char* tag = "(push_send_stat) ";
  const char* member = MemberName(false);
  unsigned char header[1024] = {};
  int pad = 0;
  const int rc = UagBuildTarHeader(header, st, member, &pad);
  switch (rc) {
    case 0:
    case 1: break;
    case 17: PAGLogMsg(1, 523, 280216, tag, member); return rc;
    case 18: PAGLogMsg(1, 523, 280012, tag, member, strerror(errno)); return rc;
    case 19: PAGLogMsg(1, 523, 280217, tag, member); return rc;
    case 20: PAGLogMsg(1, 523, 280218, tag, member); return rc;
    case 21: PAGLogMsg(1, 523, 280219, tag, member); return rc;
    case 22: PAGLogMsg(1, 523, 280220, tag); return rc;
    default: PAGLogMsg(1, 523, 300228); return rc;
  }
  if (tarPad) *tarPad = pad;
  memberHasData = rc == 0;
  int w = cmd_and_data(TLI_BOF_RAW, header, TAR_BLOCK, TLI_DEV_DATA);
  if (w != 0) {
    printf("%s: write tar header error <%d>\n", fullpath, w);
    return -1;
  }
  if (SendMemberSummary(kind, *st, "tar") != 0) return -1;
  return rc;
}

int SendCpioMember(struct stat* st, int kind) {
  constexpr const char* tag = "(push_send_stat) ";
  const char* member = MemberName(true);
  const size_t nameSize = (strlen(member) + 1 + 3) / 4 * 4;
  // What a restore reads back: longer names are refused there, so they are
  // not written.
  if (nameSize > CPIO_NAME_LIMIT) {
    PAGLogMsg(1, 523, 0, "%sName %s is too long for cpio (%zu bytes, at most %zu)", tag, member, strlen(member),
              CPIO_NAME_LIMIT - 1);
    return 20;
  }
  unsigned char header[CPIO_HDR];
  char link[TARCPIO_TEXT_MAX + 2];
  const struct stat before = *st;
  const int rc = UagBuildCpioHeader(header, st, member, link, &cpiotype);
  switch (rc) {
    case 0: break;
    case 17: PAGLogMsg(1, 523, 280012, tag, member, strerror(errno)); return rc;
    case 18: PAGLogMsg(1, 523, 280219, tag, member); return rc;
    case -1: PAGLogMsg(1, 523, 280222, tag); return rc;
    case 19: PAGLogMsg(1, 523, 280223, tag); break;
    default: {
      struct Bit { int bit; const char* text; unsigned long long value; };
      const Bit bits[] = {{0x1, "[%s] dev(0x%llx) too large for cpio format", (unsigned long long)before.st_dev},
                          {0x10, "[%s] inode(0x%llx) too large for cpio format", (unsigned long long)before.st_ino},
                          {0x100, "[%s] mode(0x%llx) too large for cpio format", (unsigned long long)before.st_mode},
                          {0x1000, "[%s] uid(0x%llx) too large for cpio format", (unsigned long long)before.st_uid},
                          {0x10000, "[%s] gid(0x%llx) too large for cpio format", (unsigned long long)before.st_gid},
                          {0x100000, "[%s] rdev(0x%llx) too large for cpio format", (unsigned long long)before.st_rdev},
                          {0x1000000, "[%s] last modified time(0x%llx) too large for cpio format",
                           (unsigned long long)before.st_mtime}};
      for (const Bit& b : bits)
        if (rc & b.bit) PAGLogMsg(1, 523, 0, b.text, member, b.value);
    }
  }
  std::vector<unsigned char> entry(CPIO_HDR + nameSize, 0);
  memcpy(entry.data(), header, CPIO_HDR);
  memcpy(entry.data() + CPIO_HDR, member, strlen(member));
  if (cpiotype == 5) {
    const size_t n = strlen(link), padded = (n + 1 + 3) / 4 * 4;
    entry.resize(entry.size() + padded, 0);
    memcpy(entry.data() + CPIO_HDR + nameSize, link, n);
  }
  memberHasData = cpiotype == 4 || cpiotype == 9 || cpiotype == 10;
  int w = cmd_and_data(TLI_BOF_RAW, entry.data(), entry.size(), TLI_DEV_DATA);
  if (w != 0) {
    printf("%s: write cpio header error <%d>\n", fullpath, w);
    return -1;
  }
  if (SendMemberSummary(kind, *st, "cpio") != 0) return -1;
  return memberHasData ? 0 : 1;
}

// The zero bytes that end a tar member's data on a block boundary.
int SendTarPad(int pad) {
  static const unsigned char zeros[2048] = {};
  while (pad > 0) {
    const int n = pad < int(sizeof zeros) ? pad : int(sizeof zeros);
    int rc = cmd_and_data(TLI_MOF, zeros, size_t(n), TLI_DEV_DATA);
    if (rc != 0) return rc;
    pad -= n;
  }
  return 0;
}

}  // namespace

// ---- Missed objects ------------------------------------------------------------------

int pbk_fail(int reason, const char* path) {
  const int err = errno;  // why the object could not be opened, when it could not
  if (!path) path = "";
  std::string withReason;
  if (reason == 102 && err != 0) {
    withReason = std::string(path) + " (" + strerror(err) + ")";
    path = withReason.c_str();
  }
  switch (reason) {
    case 9: return 0;
    case 13: PAGLogMsg(3, 11, 280081, path); return 0;
    case 101: PAGLogMsg(3, 523, 280080, path); break;
    case 102: PAGLogMsg(3, 523, 300131, path); break;
    case 103: PAGLogMsg(3, 523, 300032, path); break;
    case 200: PAGLogMsg(3, 523, 280077, path); break;
    case 201: PAGLogMsg(3, 523, 280079, path); break;
    case 202: PAGLogMsg(3, 523, 280078, path); break;
    case 203: PAGLogMsg(3, 11, 280066, path, GetUagDirCntlFileName()); return 0;
    case 230: PAGLogMsg(3, 523, 280292, "tar", path); break;
    case 231: PAGLogMsg(3, 523, 280292, "cpio", path); break;
    default: PAGLogMsg(3, 523, 280188, "(pbk_fail) ", reason, path); return 0;
  }
  CountMissed();
  return 0;
}

void CheckCompressFileName(const char* name) {
  if (!name || !shmbuff) return;
  size_t n = strlen(name);
  if (n < 2) return;
  shmbuff->e.IsCompressFile = 0;
  for (const char* ext : {".zip", ".gz", ".tgz", ".Z"}) {
    size_t e = strlen(ext);
    if (n >= e && memcmp(name + n - e, ext, e) == 0) {
      shmbuff->e.IsCompressFile = 1;
      return;
    }
  }
}

// ---- The entry and its header ------------------------------------------------------------

void Unix_PrepareFileHeader(unixDIR* entry, u_stat* us) {
  memset(&file_header, 0, sizeof file_header);
  file_header.signature = OLD_FILE_HEADER_SIGNATURE;
  if (us) SetFileHeaderUStat(&file_header, *us);
  const bool dir = entry->d_attr == FH_ATTR_DIRECTORY;
  file_header.time = us ? uint32_t(entry->d_date) << 16 | entry->d_time : 0;
  file_header.fSize = dir ? 0 : entry->d_size;
  file_header.rSize = entry->d_h_size;
  file_header.attributes = entry->d_attr;
  file_header.ownerID = entry->d_uid;
  file_header.mask = FH_MASK_ALL;
  file_header.trusteeLength = 0;
  if (KVN_s) {
    dz::CopyCString(KVN_s->fileName, sizeof KVN_s->fileName, entry->d_name, 32);
    KVN_s->fileSize = dir ? 0 : entry->d_size;
    KVN_s->HBfileSize = dir ? 0 : entry->d_h_size;
    KVN_s->xferSize = KVN_s->HBxferSize = 0;
  }
}

int Unix_SendDir(unixDIR* entry, u_stat* us, const char* relativePath) {
  const char* rel = relativePath ? relativePath : "";
  switch (CurrentTapeFormat) {
    case TAPE_FORMAT_OLD:
      Unix_PrepareFileHeader(entry, us);
      if (PAGWriteUNIXFileHeader(&file_header, rel) != 0) return -1;
      if (PAGWriteFileTrailer() != 0) return -1;
      break;
    case TAPE_FORMAT_UFF:
    case TAPE_FORMAT_RAW: {
      Unix_PrepareFileHeader(entry, us);
      u_stat none{};
      if (WriteUffHeader(us ? *us : none, rel, false) != 0) return -1;
      if (rel[0]) {
        if (UAGStoreACL(fullpath) < 0) return -1;
        if (g_ea_backup_flag) UAGBackupEA(fullpath);
        if (g_freebsd_attr_backup_flag) UAGBackupSpecificAttr(fullpath);
      }
      if (WriteEndOfStreams() != 0) return -1;
      RAW_RSD rsd{};
      rsd.nameSpace = RSD_NAMESPACE_UNIX;
      rsd.type = uint8_t(FH_ATTR_DIRECTORY);
      dz::CopyCString(rsd.fileName, sizeof rsd.fileName, rel);
      uint8_t bytes[RAW_RSD_SIZE];
      PackRawRsd(rsd, bytes);
      int rc = cmd_and_data(TLI_RSD_RAW, bytes, sizeof bytes, TLI_DEV_NONE);
      if (rc != 0) {
        PAGLogMsg(1, 0, 0, "%s: send info err<%d>", "Unix_SendDir", rc);
        return -1;
      }
      if (PAGWriteFileTrailer() != 0) return -1;
      break;
    }
    case TAPE_FORMAT_TAR:
    case TAPE_FORMAT_CPIO:
      break;
    case TAPE_FORMAT_IMAGE:
      return 0;
    default:
      PAGLogMsg(1, 0, 280213);
      return -1;
  }
  ++nDirs;
  return 0;
}

int push_send_stat(struct stat* st, const char* name, int kind, int* tarPad) {
  const char* rel = RelativePath();
  int entryValue = 0;
  if (tarPad) *tarPad = 0;
  // Through a local device agent the record's position is ours to report:
  // where its first byte goes into the ring.
  if (api_LocalBackupMode && ctl_) {
    MyChunkNum = getQFAChunk();
    MyChunkOffset = getQFAChunkOffset();
  }
  if (CurrentTapeFormat == TAPE_FORMAT_TAR) {
    int rc = SendTarMember(st, kind, tarPad);
    if (rc < 0 || rc > 16) return rc;
    entryValue = rc;
  } else if (CurrentTapeFormat == TAPE_FORMAT_CPIO) {
    int rc = SendCpioMember(st, kind);
    if (rc < 0 || rc > 16) return rc;
    entryValue = rc;
  }

  memset(&dirInfo, 0, sizeof dirInfo);
  dirInfo.st_mode = st->st_mode;
  struct tm t;
  time_t m = st->st_mtime;
  if (LocalTime(m, &t)) {
    dirInfo.d_time = DosTime(t);
    dirInfo.d_date = DosDate(t);
  }
  dz::CopyCString(dirInfo.d_name, sizeof dirInfo.d_name, name);
  dbtimeDT = st->st_mtime;
  u_stat us{};
  // The session keeps times as unsigned 32-bit seconds: say so where one
  // does not fit rather than restore another date without a word.
  if ((FillUStat(*st, &us) & USTAT_MTIME_RANGE) && !IsTarOrCpio())
    PAGLogMsg(3, 523, 280339, fullpath, us.mtime == 0 ? "1970-01-01" : "2106-02-07");

  if (OldPathTooLong(rel)) {
    CountMissed();
    // A directory is still walked: what lies below it is reported the same way.
    return kind == 16 ? 0 : kObjectLeftOut;
  }
  if (kind == 16) {
    dirInfo.d_attr = FH_ATTR_DIRECTORY;
    if (IsTarOrCpio())
      ++nDirs;
    else if (Unix_SendDir(&dirInfo, &us, rel) != 0)
      return -1;
    if (DatabaseRecords()) {
      int rc = UagSendDBDetail(&dirInfo, fullpath);
      if (rc != 0) {
        PAGLogMsg(3, 523, 280082, rc);
        return -1;
      }
    }
    return 0;
  }

  uint64_t size;
  if (kind == 1) {
    if (RawDeviceObject(*st)) {
      size = RawTotalBlks * BlkSize;
    } else {
      size = 0;
      st->st_size = 0;
    }
    dirInfo.d_attr = FH_ATTR_SPECIAL;
  } else {
    size = uint64_t(st->st_size);
    dirInfo.d_attr = 0;
  }
  dirInfo.d_size = uint32_t(size);
  dirInfo.d_h_size = uint32_t(size >> 32);
  Unix_PrepareFileHeader(&dirInfo, &us);

  if (IsTarOrCpio()) return entryValue;
  // An image session holds its header only: no object goes on the media.
  if (CurrentTapeFormat == TAPE_FORMAT_IMAGE) return 0;
  if (CurrentTapeFormat == TAPE_FORMAT_OLD) {
    if (PAGWriteUNIXFileHeader(&file_header, rel) != 0) return -1;
    return 0;
  }
  if (WriteUffHeader(us, rel, true) != 0) return -1;
  int rc = PAGRsdRaw(kind, 0, dirInfo.d_size, dirInfo.d_h_size, fullpath);
  if (rc != 0) {
    printf("%s: send info err<%d>\n", fullpath, rc);
    return -1;
  }
  return 0;
}

// ---- Data, attributes, trailer ---------------------------------------------------------------

namespace {
// The regular file push_bkup_file is sending, when it was read ahead.
AheadFile* sendingAhead = nullptr;
}  // namespace

int push_send_file(int fd, struct stat* st, const char* text, const char* name) {
  const uint64_t size = uint64_t(st->st_size);
  const uint32_t low = uint32_t(size), high = uint32_t(size >> 32);
  const bool uff = IsUffLike();
  const bool special = S_ISCHR(st->st_mode) || S_ISBLK(st->st_mode) || S_ISFIFO(st->st_mode);
  int data = 0;
  bool flagsFromData = false, haveDataFlags = false;
  uint32_t dataFlags = 0;
  // Extended attributes of a regular file, read from the descriptor its data
  // came from; kept between calls so that their buffers are reused.
  static EaList dataEas;
  bool easFromData = false;

  if (S_ISLNK(st->st_mode)) {
    const uint32_t len = uint32_t(fd > 0 ? fd : 0);
    if (uff) {
      STREAM_HEADER sh;
      MyPackStreamHeader(&sh, STREAM_ID_DATA, 0, len, 0, 0, STREAM_CLASS_DATA, 0);
      data = PAGWriteStreamBlock(&sh, text, len);
    } else if (CurrentTapeFormat == TAPE_FORMAT_OLD) {
      data = cmd_and_data(TLI_MOF, text, len, TLI_DEV_DATA);
    }
  } else if (RawDeviceObject(*st)) {
    const uint64_t bytes = RawTotalBlks * BlkSize;
    if (debugLevel >= 1) {
      char sizeText[64];
      snprintf(sizeText, sizeof sizeText, "%0.0f", double(bytes));
      PAGLogMsg(1, 0, 280189, "(push_send_file) ", fullpath, sizeText);
    }
    int dev = open(name, O_RDONLY | O_CLOEXEC);
    if (dev < 0) {
      const char* blk = matchRawDevice(fullpath);
      if (blk) dev = open(blk, O_RDONLY | O_CLOEXEC);
    }
    if (dev < 0) return pbk_fail(102, name);
    CurrentFd = dev;
    data = PAGWriteRawStreamData(uint32_t(bytes), uint32_t(bytes >> 32), fullpath, PutDataToBuffer);
    close(dev);
    CurrentFd = -1;
  } else if (S_ISREG(st->st_mode)) {
    const bool sparse = size > uint64_t(st->st_blocks) * 512 + 512 && (SpN || (name && strstr(name, "quota")));
    AheadFile* ahead = sendingAhead;
    CurrentFd = fd;
    if (api_LocalBackupMode) SetPAGCurrentFd(fd);
    if (uff) {
      if (ahead)
        PreloadReadCache(ahead->data.get(), ahead->got, ahead->eof, ahead->readErr);
      else
        ResetReadCache();
      if (sparse) {
        PAGLogMsg(1, 0, 0, "Sparse file: %s ", fullpath);
        data = PAGWriteSparseFileStreamData(size, fullpath, PutCacheToBuffer);
      } else {
        PreDeflatedBlock block;
        if (ahead && ahead->deflated) {
          block.in = reinterpret_cast<unsigned char*>(ahead->data.get());
          block.n = size_t(ahead->got);
          block.out = ahead->deflateOut.data();
          block.csize = ahead->csize;
          block.rc = ahead->deflateRc;
          block.level = ahead->deflateLevel;
          PAGOfferPreDeflated(&block);
        }
        data = PAGWriteFileStreamData(low, high, fullpath, PutCacheToBuffer);
        PAGOfferPreDeflated(nullptr);
      }
    } else if (CurrentTapeFormat == TAPE_FORMAT_OLD) {
      data = PAGWriteFileData(low, high, fullpath, PutDataToBuffer);
    } else if (IsTarOrCpio() && memberHasData) {
      data = PAGWriteFileData(low, high, fullpath, PutDataToBuffer);
      if (data == 0 && CurrentTapeFormat == TAPE_FORMAT_TAR) data = SendTarPad(raw_pad);
    }
    // What was read may mix old and new contents: the object is stored, but
    // its trailer says it is incomplete.
    if (data == 0 && (ahead ? ahead->changed
                            : fd >= 0 && openedWalkedInode &&
                                  (uff || CurrentTapeFormat == TAPE_FORMAT_OLD || IsTarOrCpio()) &&
                                  ChangedWhileRead(fd, *st))) {
      PAGLogMsg(3, 11, 280320, fullpath);
      PAGSetFileStatus(FT_STATUS_INCOMPLETE);
    }
    // The flags come from the descriptor the data was read from: the same
    // object, without opening it again by name.
    if (g_freebsd_attr_backup_flag && ahead) {
      // Taken with the data, from the same descriptor.
      flagsFromData = true;
      dataFlags = ahead->flags;
      haveDataFlags = ahead->flagsKnown;
    } else if (g_freebsd_attr_backup_flag && fd >= 0) {
      flagsFromData = true;
      if (openedFlagsKnown) {
        dataFlags = openedFlags;
        haveDataFlags = true;
      } else {
        haveDataFlags = GetOpenFileFlags(fd, &dataFlags) == 0;
      }
    }
    if (uff && g_ea_backup_flag && ahead && ahead->easTaken) {
      easFromData = true;
      UAGReportEAProblems(ahead->eas, fullpath);
      if (ahead->easResult == 0)
        std::swap(dataEas, ahead->eas);
      else
        dataEas.clear();
    } else if (uff && g_ea_backup_flag && fd >= 0) {
      easFromData = true;
      if (UAGCaptureEA(fd, fullpath, &dataEas) != 0) dataEas.clear();
    }
    if (fd >= 0) close(fd);
    CurrentFd = -1;
  }
  (void)special;

  if (data != 0 && dagent_g_span_cancel_flag == 1) return UAG_ABORT;

  if (uff) {
    const bool plain = S_ISREG(st->st_mode) || S_ISDIR(st->st_mode);
    if (!plain) {
      if (debugLevel >= 4) PAGLogMsg(1, 0, 0, "Is not regular file [%s] Skip acl", fullpath);
    } else {
      int acl = UAGStoreACL(fullpath);
      if (acl < 0) {
        if (debugLevel >= 4) PAGLogMsg(1, 0, 0, "(%s) return -1", "push_send_file");
        return -1;
      }
      if (debugLevel >= 4) PAGLogMsg(1, 0, 0, "%s end UAGStoreACL, ret [%d]", "(push_send_file)", acl);
    }
    if (g_ea_backup_flag) {
      if (easFromData)
        UAGBackupEAList(dataEas);
      else
        UAGBackupEA(fullpath);
      if (debugLevel >= 4) PAGLogMsg(1, 0, 0, "%s end UAGBackupEA", "(push_send_file)");
    }
    if (g_freebsd_attr_backup_flag && !special && !S_ISSOCK(st->st_mode)) {
      struct stat target;
      if (flagsFromData) {
        if (haveDataFlags) UAGBackupSpecificAttrFlags(dataFlags);
        if (debugLevel >= 4) PAGLogMsg(1, 0, 0, "%s end UAGBackupSpecificAttr", "(push_send_file)");
      } else if (!S_ISLNK(st->st_mode) || stat(fullpath, &target) == 0) {
        UAGBackupSpecificAttr(fullpath);
        if (debugLevel >= 4) PAGLogMsg(1, 0, 0, "%s end UAGBackupSpecificAttr", "(push_send_file)");
      }
    }
    int rc = WriteEndOfStreams();
    if (rc != 0) return rc;
  }
  if (uff || CurrentTapeFormat == TAPE_FORMAT_OLD) {
    int rc = PAGWriteFileTrailer();
    if (rc != 0) return rc;
  }

  // A device's stat size is 0: a raw-device object counts the bytes read from it.
  TotalBytes += double(RawDeviceObject(*st) ? RawTotalBlks * BlkSize : size);
  if (KVN_s) ++KVN_s->filesFromTarget;
  if (DatabaseRecords()) {
    const bool raw = RawDeviceObject(*st);
    if (raw) dirInfo.d_attr = FH_ATTR_DIRECTORY;
    int rc = UagSendDBDetail(&dirInfo, fullpath);
    if (raw) dirInfo.d_attr = FH_ATTR_SPECIAL;
    if (rc != 0) PAGLogMsg(3, 523, 280082, rc);
  }
  return data != 0 ? UAG_ABORT : 0;
}

// ---- One object ---------------------------------------------------------------------------------

int push_bkup_file(const char* name, struct stat* st, int onNFS, AheadFile* ahead) {
  int r = 0;
  int fd = -1;
  char link[kLinkBuffer];
  link[0] = '\0';
  const bool regular = S_ISREG(st->st_mode);
  const bool symlink = S_ISLNK(st->st_mode);
  bool special = false;
  const int missedBefore = missedFileCount;

  if (!regular && !symlink) {
    if (S_ISBLK(st->st_mode) || S_ISCHR(st->st_mode) || S_ISFIFO(st->st_mode)) {
      special = true;
    } else if (S_ISSOCK(st->st_mode) && CurrentTapeFormat == TAPE_FORMAT_TAR) {
      // tar has no type for a socket: its header builder reports it and the
      // object is counted as missed, where other formats pass over sockets.
    } else {
      if (debugLevel >= 2) PAGLogMsg(5, 0, 280192, kBkupName, fullpath);
      return 0;
    }
  }

  if (regular) {
    const char* openName = name;
    if (SnapShotLevel) {
      if (GetSnapFileName(fullpath, st->st_dev) == 0)
        openName = SnapFileName;
      else
        PAGLogMsg(1, 0, 280190, fullpath);
    }
    CheckCompressFileName(name);
    if (ahead) {
      // Opened, read and checked already: what went wrong is told now.
      if (ahead->openErr) {
        errno = ahead->openErr;
        pbk_fail(102, fullpath);
        goto done;
      }
      openedFlagsKnown = false;
      openedWalkedInode = true;
      fd = ahead->fd;
      ahead->fd = -1;
      CurrentFd = fd;
      goto send;
    }
    fd = OpenRegular(openName, *st, openName == name);
    if (fd < 0) {
      pbk_fail(102, fullpath);
      goto done;
    }
    CurrentFd = fd;
    const bool mandatoryMark = !onNFS && (st->st_mode & 0x408) == 0x400;
    if (UagFlagIsSet(CheckLockFlag) || mandatoryMark) {
      int lk = check_lock(fd, F_RDLCK, vOpt.nRetryCount, vOpt.nRetryInterval);
      if (lk < 0) {
        close(fd);
        CurrentFd = -1;
        fd = -1;
        if (lk == -2 && InProductFolder(fullpath)) goto done;
        pbk_fail(lk == -2 ? 201 : 202, fullpath);
        if (IsRetryAtEOS && AddRetryFileList(name, fullpath) != 0) PAGLogMsg(3, 523, 280233, fullpath);
        goto done;
      }
    }
  } else if (symlink) {
    ssize_t n = readlink(name, link, sizeof link);
    if (n < 0) {
      pbk_fail(200, fullpath);
      goto done;
    }
    if (size_t(n) >= sizeof link) {
      // The target does not fit: never store it cut short.
      PAGLogMsg(1, 0, 0, "%sThe target of %s is longer than %d bytes", kBkupName, fullpath, int(sizeof link - 1));
      pbk_fail(200, fullpath);
      goto done;
    }
    link[n] = '\0';
    fd = int(n);
  } else if (special) {
    const bool rawObject = RawDeviceObject(*st);
    if (geteuid() != 0) {
      PAGLogMsg(1, 523, 0, "Non-root backup of raw device OK");
      if (!rawObject) {
        errno = EPERM;  // only the super-user may back up a device
        pbk_fail(102, fullpath);
        goto done;
      }
    }
    if (rawObject && GetDevSize(fullpath, &RawTotalBlks, &BlkSize) != 0) {
      PAGLogMsg(3, 523, 0, "%s: get raw device size failed(%s)", fullpath, TmpMesg);
      CountMissed();
      goto done;
    }
  }

send:
  {
    int pad = 0;
    r = push_send_stat(st, name, special ? 1 : 0, &pad);
    raw_pad = pad;
    if (r == kObjectLeftOut) {
      if (regular && fd >= 0) close(fd);
      fd = -1;
      CurrentFd = -1;
      r = 0;
    } else if (r >= 0 && r <= 16) {
      if (debugLevel >= 2) PAGLogMsg(5, 0, 280191, kBkupName, fullpath);
      if (ReportListing()) report(fullpath, dirInfo.d_size, dirInfo.d_date, dirInfo.d_time, dirInfo.st_mode, 0);
      sendingAhead = ahead;
      r = push_send_file(fd, st, link, name);
      sendingAhead = nullptr;
      fd = -1;
      // Sent whole: a candidate for grooming.
      if (vGroom && r == 0 && missedFileCount == missedBefore && !doing_db_backup) RecordGroomEntry(fullpath, st);
      if (ZipType) {
        const int compressed = GetCompressedSize();
        if (debugLevel >= 2)
          PAGLogMsg(5, 0, 280248, fullpath, (unsigned long long)st->st_size, compressed);
        TotalCompressedKBytes += double(compressed) / 1024;
      }
    } else {
      if (regular && fd >= 0) close(fd);
      fd = -1;
      CurrentFd = -1;
      PAGLogMsg(1, 0, 280013, kBkupName, fullpath);
      if (IsTarOrCpio()) {
        pbk_fail(CurrentTapeFormat == TAPE_FORMAT_TAR ? 230 : 231, fullpath);
        r = 0;
      }
    }
  }

done:
  if (UagFlagIsSet(RestoreAtimeFlag) && !symlink && set_time(name, st->st_atime, st->st_mtime) != 0)
    PAGLogMsg(1, 0, 280014, kBkupName, fullpath, strerror(errno));
  return r;
}

// ---- Catalogue detail record ------------------------------------------------------------------

namespace {

// Hour, minute and second of the time for the catalogue: standard time, so
// an hour comes off while daylight saving time is in force.
void CalTimeToBTRTime(time_t t, uint8_t out[4]) {
  struct tm tm {};
  LocalTime(t, &tm);
  if (tm.tm_isdst > 0) {
    t -= 3600;
    LocalTime(t, &tm);
  }
  out[0] = uint8_t(tm.tm_hour);
  out[1] = uint8_t(tm.tm_min);
  out[2] = uint8_t(tm.tm_sec);
  out[3] = 0;
}

}  // namespace

int UagSendDBDetail(unixDIR* entry, const char* path) {
  if (!path || strlen(path) >= 4160 || !dbData) return 0;
  KVDB_DETAIL_DATA& d = dbData->dtlRec;
  const bool dir = entry->d_attr == FH_ATTR_DIRECTORY;
  d.shortName[0] = '\0';
  d.fdattr = RawDevice ? kRawDbAttr : entry->st_mode;
  d.dataSize = dir ? 0 : entry->d_size;
  d.h_dataSize = dir ? 0 : entry->d_h_size;
  dz::CopyCString(d.fullName, sizeof d.fullName, path[0] ? path : "/", 1305);

  char copy[4160 + 2];
  dz::CopyCString(copy, sizeof copy, path);
  size_t n = strlen(copy);
  if (n > 1 && copy[n - 1] == '/') copy[--n] = '\0';
  const char* parent = "";
  const char* longName = copy;
  char* slash = strrchr(copy, '/');
  if (slash) {
    *slash = '\0';
    parent = slash == copy ? "/" : copy;
    longName = slash + 1;
  }
  if (RawDevice) longName = copy + n;

  PAG_TAPEBACKUPDATA rec{};
  rec.pszParentPath = parent;
  rec.pszShortName = "";
  rec.pszLongName = longName;
  rec.ParseIt = ParseItFlag ? 1 : 0;
  ParseItFlag = 0;
  rec.DataType = dir ? DETAIL_TYPE_DIRECTORY : DETAIL_TYPE_OTHER;
  rec.DataAttrib = d.fdattr;
  rec.DataFileSize = d.dataSize;
  rec.h_DataFileSize = d.h_dataSize;
  rec.NameSpace = d.nameSpace;
  CalTimeToBTRTime(dbtimeDT, rec.DataTime);
  DosDateTimeFromTime(dbtimeDT, &rec.DataDate, true);
  return PAGKVDBDetail_extend(&rec);
}
