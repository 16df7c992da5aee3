// Compare: the session's entries against the disk, one state machine per
// entry (see restore/compare.h).
#include "restore/compare.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>

#include "common/text.h"
#include "common/result.h"
#include "common/settings.h"
#include "filter/make_path.h"
#include "fs/attr_stream.h"
#include "fs/groom.h"
#include "messages/agent_log.h"
#include "net/jobscript.h"
#include "net/shm_ring.h"
#include "platform/xattr.h"
#include "restore/dmn_env.h"
#include "restore/object_restore.h"
#include "restore/restore_job.h"
#include "restore/stream_parser.h"
#include "restore/tarcpio_read.h"
#include "restore/summary_batch.h"
#include "tape/file_writer.h"
#include "tape/session_state.h"
#include "transform/checksum.h"
#include "transform/compress.h"

uint8_t cmp_err_code = 0;
void (*CompareEndReportHook)(int status, uint32_t missed) = nullptr;
void (*CompareItemReportHook)(const char* path, uint32_t size, uint32_t date, uint32_t time, uint32_t mode,
                              int isDir) = nullptr;

namespace {

constexpr const char* kTagDir = "(Compare[MKDIR]) ";
constexpr const char* kTagOpen = "(Compare[OPENFILE]) ";
constexpr const char* kTagData = "(Compare[MOF]) ";
constexpr const char* kTagEnd = "(Compare[ENDF]) ";

// ---- State of the entry in hand ------------------------------------------------------------
int cmpFd = -1;            // the open disk file, -1 when none
u_stat unixStat;           // status from tape
struct stat Xstatb;        // status from disk
bool haveDiskStat = false;
uint64_t tapeSize = 0;
uint64_t tapeDataEnd = 0;  // how far the tape's data pieces of the entry reach, holes included
int changed = 0;           // first difference found at open time
bool missedCounted = false;
bool finished = true;      // the entry in hand was finished (or there is none)
char RelativePath[UNAME_PATH_SIZE];
char AbsPath[8192];
unsigned char aCompareBuffer[CMP_BUFFER_SIZE];
std::unique_ptr<unsigned char[]> pTmpCmpCacheBuffer;
std::size_t TmpCmpCacheLen = 0;
// Target of a tape symbolic link, gathered from its data pieces.
char tapeLink[4096];
std::size_t tapeLinkLen = 0;
double totalComparedBytes = 0;
// Parent directory last found free of symbolic links.
std::string cleanParent;

// ---- Daemon state --------------------------------------------------------------------------------
char srcPrefix[P16_PATH_BUFFER + 2];
char reportPrefix[P16_PATH_BUFFER + 2];
char EntryName[P16_PATH_BUFFER];
char MemberName[P16_PATH_BUFFER];

bool TarOrCpio() { return CurrentTapeFormat == TAPE_FORMAT_TAR || CurrentTapeFormat == TAPE_FORMAT_CPIO; }
bool IsDamage(int rc) { return rc == P16_DAMAGED || rc == P16_TRUNCATED; }
bool InRawSession() { return RawDevice != 0 || CurrentTapeFormat == TAPE_FORMAT_RAW; }
bool AbortSet() { return shmbuff ? shmbuff->e.abortjob == 1 : job.abortjob != 0; }
uint32_t Options() { return qzqj ? qzqj->fOptions : 0; }

void ProgressRecord();

void CountMissed() {
  if (missedCounted) return;
  missedCounted = true;
  if (KVN_s) ++KVN_s->nFilesMissed;
  // Found after the entry's last progress record (a trailer, damage): the
  // server hears of it now, not only with the next entry.
  if (finished) ProgressRecord();
}

void CloseDisk() {
  if (cmpFd >= 0) close(cmpFd);
  cmpFd = -1;
}

const char* TimeText(time_t t, char* out, std::size_t n) {
  struct tm tm {};
  localtime_r(&t, &tm);
  // Years beyond four digits are cut rather than overrun the buffer.
  dz::FormatFits(out, n, "%4d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                 tm.tm_min, tm.tm_sec);
  return out;
}

// The attribute comparison shared by directories and files, in the order of
// precedence; the first difference is logged and its kind returned (0: none).
int AttributesDiffer(const char* tag, bool withDevice) {
  if (unixStat.mode != uint32_t(Xstatb.st_mode)) {
    PAGLogMsg(1, 0, 280044, tag, AbsPath, unsigned(unixStat.mode), unsigned(Xstatb.st_mode));
    return 1;
  }
  if (CurrentTapeFormat != TAPE_FORMAT_TAR && unixStat.nlink != uint32_t(Xstatb.st_nlink)) {
    PAGLogMsg(1, 0, 280045, tag, AbsPath, unsigned(unixStat.nlink), unsigned(Xstatb.st_nlink));
    return 2;
  }
  if (unixStat.uid != uint32_t(Xstatb.st_uid)) {
    PAGLogMsg(1, 0, 280046, tag, AbsPath, unsigned(unixStat.uid), unsigned(Xstatb.st_uid));
    return 3;
  }
  if (unixStat.gid != uint32_t(Xstatb.st_gid)) {
    PAGLogMsg(1, 0, 280047, tag, AbsPath, unsigned(unixStat.gid), unsigned(Xstatb.st_gid));
    return 4;
  }
  if (withDevice && (S_ISBLK(Xstatb.st_mode) || S_ISCHR(Xstatb.st_mode)) &&
      unixStat.rdev != uint32_t(Xstatb.st_rdev)) {
    PAGLogMsg(1, 0, 280048, tag, AbsPath, unsigned(unixStat.rdev), unsigned(Xstatb.st_rdev));
    return 5;
  }
  if (time_t(unixStat.mtime) != Xstatb.st_mtime) {
    char a[32], b[32];
    PAGLogMsg(1, 0, 280049, tag, AbsPath, TimeText(time_t(unixStat.mtime), a, sizeof a),
              TimeText(Xstatb.st_mtime, b, sizeof b));
    return 6;
  }
  return 0;
}

void BuildAbsPath(const char* rel) {
  const char* root = shmbuff ? shmbuff->e.rootPath : "";
  const std::size_t n = strlen(root);
  snprintf(AbsPath, sizeof AbsPath, "%s%s%s", root, n && root[n - 1] == '/' ? "" : "/", rel);
}

// 1 when a parent directory of path is a symbolic link on the disk.
bool ParentIsLink(const char* path) {
  const char* slash = strrchr(path, '/');
  if (!slash) return false;
  std::string parent(path, std::size_t(slash - path));
  if (parent.empty() || parent == cleanParent) return false;
  for (std::size_t i = 1; i <= parent.size(); ++i) {
    if (i != parent.size() && parent[i] != '/') continue;
    std::string prefix = parent.substr(0, i);
    struct stat st;
    if (lstat(prefix.c_str(), &st) != 0) return false;  // missing: the entry's own status call reports it
    if (S_ISLNK(st.st_mode)) return true;
  }
  cleanParent = parent;
  return false;
}

// The piece buffer for n bytes: the static one, or the heap one grown to n.
unsigned char* PieceBuffer(std::size_t n) {
  if (n <= CMP_STATIC_PIECE_MAX) return aCompareBuffer;
  if (TmpCmpCacheLen < n) {
    pTmpCmpCacheBuffer.reset(new (std::nothrow) unsigned char[n]);
    TmpCmpCacheLen = pTmpCmpCacheBuffer ? n : 0;
  }
  return pTmpCmpCacheBuffer.get();
}

// Reads up to n bytes at the disk file's position. The count read, or -1.
ssize_t ReadFully(int fd, unsigned char* p, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, p + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += std::size_t(r);
  }
  return ssize_t(got);
}

// One data piece against the disk file. Sets cmp_err_code on a difference.
void ComparePiece(const char* tag, const unsigned char* p, uint32_t size, uint64_t offset, int flags, bool last) {
  if (cmpFd < 0) {
    // Nothing on the disk to hold data (a node, a FIFO): data on tape differ.
    if (size > 0) cmp_err_code = CMP_DATA;
    return;
  }
  if (offset != 0) {
    off_t r = (flags & RS_OFFSET_RELATIVE) ? lseek(cmpFd, off_t(offset), SEEK_CUR)
                                           : lseek(cmpFd, off_t(offset), SEEK_SET);
    if (r < 0) {
      cmp_err_code = CMP_SHORT;
      return;
    }
  }
  if (size == 0) return;
  unsigned char* buf = PieceBuffer(size);
  if (!buf) {
    PAGLogMsg(3, 523, 0, "%sNo memory to compare %u bytes of %s", tag, unsigned(size), AbsPath);
    cmp_err_code = CMP_SHORT;
    return;
  }
  ssize_t got = ReadFully(cmpFd, buf, size);
  if (got != ssize_t(size)) {
    if (last) PAGLogMsg(1, 0, 300031, got < 0 ? strerror(errno) : AbsPath);
    cmp_err_code = CMP_SHORT;
    return;
  }
  if (p == nullptr || memcmp(buf, p, size) != 0) cmp_err_code = CMP_DATA;
}

void AppendTapeLink(const unsigned char* p, uint32_t size) {
  if (!p) return;
  std::size_t n = size;
  if (n > sizeof tapeLink - 1 - tapeLinkLen) n = sizeof tapeLink - 1 - tapeLinkLen;
  memcpy(tapeLink + tapeLinkLen, p, n);
  tapeLinkLen += n;
  tapeLink[tapeLinkLen] = '\0';
}

// The disk link's target against the tape's. Sets cmp_err_code.
void CompareTargets() {
  if (TarOrCpio()) {
    snprintf(tapeLink, sizeof tapeLink, "%s", lnkname);
    tapeLinkLen = strlen(tapeLink);
  }
  // Some writers keep the terminating NUL with the target.
  while (tapeLinkLen > 0 && tapeLink[tapeLinkLen - 1] == '\0') --tapeLinkLen;
  ssize_t n = readlink(RelativePath, reinterpret_cast<char*>(aCompareBuffer), CMP_LINK_READ_MAX);
  if (n < 0) {
    cmp_err_code = CMP_NO_LINK;
    PAGLogMsg(1, 0, 280012, kTagData, AbsPath, strerror(errno));
    return;
  }
  // Both the length and the bytes: a target that is a prefix of the other differs.
  if (std::size_t(n) != tapeLinkLen || memcmp(aCompareBuffer, tapeLink, tapeLinkLen) != 0) cmp_err_code = CMP_DATA;
}

// The session's extended attributes of the entry against the disk object's
// (fd when open, else RelativePath itself): each one missing or different is
// logged. True when one was.
bool AttributesOfEntryDiffer(const EaList& eas, int fd) {
  static char value[XATTR_VALUE_LIMIT];
  bool differ = false;
  for (const EaEntry& e : eas.items) {
    const long n = XattrGet(fd, RelativePath, e.name.c_str(), value, sizeof value);
    if (n < 0) {
      PAGLogMsg(1, 0, 280335, AbsPath, e.name.c_str());
      differ = true;
    } else if (std::size_t(n) != e.value.size() || memcmp(value, e.value.data(), e.value.size()) != 0) {
      PAGLogMsg(1, 0, 280334, AbsPath, e.name.c_str());
      differ = true;
    }
  }
  return differ;
}

// An attribute stream the checks refused: the entry cannot be compared whole.
void AttrStreamRefused(bool, const char* what) {
  PAGLogMsg(3, 11, 280332, AbsPath, what ? what : "");
  CountMissed();
}

void ProgressRecord() {
  if (shmbuff) mylog_rsd(shmbuff->e.rootPath, RelativePath);
}

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Closes the disk file and puts back the access and modification times that
// reading it (or its link) moved. Times that did not move are left alone, so
// that not even the change time of an untouched file moves.
void FinishEntry(bool linkCompared) {
  if (finished) return;
  finished = true;
  struct stat now {};
  bool looked = false;
  if (cmpFd >= 0)
    looked = fstat(cmpFd, &now) == 0;
  else if (linkCompared)
    looked = lstat(RelativePath, &now) == 0 && S_ISLNK(now.st_mode);
  CloseDisk();
  if (looked && haveDiskStat && (!SameTime(now.st_atim, Xstatb.st_atim) || !SameTime(now.st_mtim, Xstatb.st_mtim))) {
    const struct timespec times[2] = {Xstatb.st_atim, Xstatb.st_mtim};
    if (utimensat(AT_FDCWD, RelativePath, times, AT_SYMLINK_NOFOLLOW) != 0)
      PAGLogMsg(1, 0, 280014, kTagEnd, AbsPath, strerror(errno));
  }
  ProgressRecord();
}

// ---- Commands ----------------------------------------------------------------------------------------

void Directory(const _uname* u) {
  FinishEntry(false);  // a file entry that never saw its end of file
  missedCounted = false;
  errno = 0;
  changed = 0;
  cmp_err_code = 0;
  unixStat = u->f.file_info;
  snprintf(RelativePath, sizeof RelativePath, "%s", u->shortpath[0] ? u->shortpath : ".");
  BuildAbsPath(RelativePath);
  if (debugLevel > 1) PAGLogMsg(1, 0, 280195);
  if (stat(RelativePath, &Xstatb) != 0) {
    PAGLogMsg(1, 0, 300186, kTagDir, AbsPath, strerror(errno));
    CountMissed();
    cmp_fail(CMP_MISSING_DIR);
    return;
  }
  if (AttributesDiffer(kTagDir, false) != 0) {
    CountMissed();
    cmp_fail(CMP_DIR_ATTR);
    return;
  }
  cmp_err_code = 0;
}

void OpenFile(const _uname* u) {
  if (AbortSet()) {
    cmp_err_code = UAG_ABORT;
    return;
  }
  FinishEntry(false);  // an entry that never saw its end of file
  cmp_err_code = 0;
  changed = 0;
  missedCounted = false;
  haveDiskStat = false;
  finished = false;
  tapeLinkLen = 0;
  tapeLink[0] = '\0';
  RestAttrState = AttrStreamState{};
  unixStat = u->f.file_info;
  tapeSize = uint64_t(u->f.h_size) << 32 | u->f.size;
  tapeDataEnd = 0;
  snprintf(RelativePath, sizeof RelativePath, "%s", u->shortpath);
  if (KVN_s) {
    ++KVN_s->filesToTarget;
    KVN_s->filesFromTarget = KVN_s->filesToTarget;
    KVN_s->fileSize = u->f.size;
    KVN_s->HBfileSize = u->f.h_size;
  }
  BuildAbsPath(RelativePath);
  if (debugLevel > 1) PAGLogMsg(1, 0, 280196, (unsigned long long)tapeSize);
  if (KVN_s) snprintf(KVN_s->fileName, sizeof KVN_s->fileName, "%.32s", RelativePath);
  if (shmbuff) snprintf(shmbuff->e.fileName, 512, "%.511s", RelativePath);
  totalComparedBytes += double(tapeSize);
  if (KVN_s) {
    KVN_s->kBytesToTarget = uint32_t(totalComparedBytes / 1024);
    KVN_s->kBytesFromTarget = KVN_s->kBytesToTarget;
    const uint64_t total = uint64_t(totalComparedBytes);
    KVN_s->xferSize = uint32_t(total);
    KVN_s->HBxferSize = uint32_t(total >> 32);
  }
  ProgressRecord();

  const bool follow = UagFlagIsSet(FollowLinkFlag) || InRawSession();
  if ((follow ? stat(RelativePath, &Xstatb) : lstat(RelativePath, &Xstatb)) != 0) {
    if (follow)
      PAGLogMsg(1, 0, 300186, kTagOpen, AbsPath, strerror(errno));
    else
      PAGLogMsg(1, 0, 280016, kTagOpen, AbsPath, strerror(errno));
    CountMissed();
    cmp_fail(CMP_MISSING_FILE);
    return;
  }
  haveDiskStat = true;
  if (S_ISLNK(Xstatb.st_mode)) {
    // A link is compared by its target, with the data.
    return;
  }
  if (AttributesDiffer(kTagOpen, true) != 0) changed = CMP_ATTR;
  if (S_ISREG(Xstatb.st_mode) || InRawSession()) {
    const uint64_t diskSize = uint64_t(Xstatb.st_size);
    const bool tarHardLink = CurrentTapeFormat == TAPE_FORMAT_TAR && unixStat.nlink >= 2 && Xstatb.st_nlink >= 2 &&
                             tapeSize == 0;
    if (!InRawSession() && tapeSize != diskSize && !tarHardLink) {
      PAGLogMsg(1, 0, 280043, kTagOpen, AbsPath, (unsigned long long)tapeSize, unsigned(diskSize & 0xFFFFFFFFu),
                unsigned(diskSize >> 32));
      cmp_err_code = CMP_SIZE;
      changed = CMP_SIZE;
    }
    if (cmp_err_code == 0 && changed == 0) {
      // Only a file whose data will be compared is opened.
      cmpFd = open(RelativePath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOATIME);
      if (cmpFd < 0 && errno == EPERM) cmpFd = open(RelativePath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (cmpFd < 0) {
        PAGLogMsg(1, 0, 300017, kTagOpen, AbsPath, strerror(errno));
        cmp_fail(CMP_NO_OPEN);
        return;
      }
      const bool mandatory = !InRawSession() && (UagFlagIsSet(CheckLockFlag) ||
                                                 ((Xstatb.st_mode & S_ISGID) && !(Xstatb.st_mode & S_IXGRP)));
      if (mandatory) {
        const int retries = qzqj ? qzqj->OpenFileInfo.nRetryCount : 0;
        const int interval = qzqj ? qzqj->OpenFileInfo.nRetryInterval : 0;
        const int r = check_lock(cmpFd, F_RDLCK, retries, interval);
        if (r == -2) {
          cmp_fail(CMP_LOCKED);
          PAGLogMsg(1, 0, 280029);
        } else if (r == -1) {
          cmp_fail(CMP_LOCK_CHECK);
          PAGLogMsg(1, 0, 300018, kTagOpen, AbsPath);
        }
        if (r != 0) {
          CloseDisk();
          return;
        }
      }
    }
  } else if (S_ISCHR(unixStat.mode) && tapeSize != 0) {
    cmp_err_code = CMP_NO_OPEN;
    if (!changed) changed = CMP_NO_OPEN;
  }
  if (cmp_err_code == CMP_SIZE)
    cmp_fail(CMP_SIZE);
  else if (changed)
    cmp_fail(CMP_ATTR);
  else
    cmp_err_code = 0;
}

void DataPiece(const unsigned char* p, uint32_t size, uint64_t offset, int flags) {
  if (cmp_err_code != 0 || finished) return;
  if (haveDiskStat && S_ISLNK(Xstatb.st_mode)) {
    AppendTapeLink(p, size);
    return;
  }
  ComparePiece(kTagData, p, size, offset, flags, false);
}

// Data pieces move along the file as the disk file is positioned for them.
void TrackTapeData(uint32_t size, uint64_t offset, int flags) {
  if (offset != 0) tapeDataEnd = (flags & RS_OFFSET_RELATIVE) ? tapeDataEnd + offset : offset;
  tapeDataEnd += size;
}

// A file whose data on tape stop short of its recorded size (a backup cut off
// in the middle of it) differs from any disk file, even one that begins with
// the same bytes.
void ReportShortData() {
  if (!(S_ISREG(unixStat.mode) || InRawSession()) || tapeDataEnd >= tapeSize) return;
  PAGLogMsg(3, 11, 280323, RelativePath, (unsigned long long)tapeDataEnd, (unsigned long long)tapeSize,
            (unsigned long long)(tapeSize - tapeDataEnd));
  CountMissed();
}

void EndOfFile(const unsigned char* p, uint32_t size) {
  if (finished) return;
  const bool aborted = cmp_err_code == UAG_ABORT;
  bool linkCompared = false;
  const bool compared = cmp_err_code == 0;
  if (cmp_err_code == 0) {
    if (haveDiskStat && S_ISLNK(Xstatb.st_mode)) {
      AppendTapeLink(p, size);
      CompareTargets();
      linkCompared = true;
    } else {
      ComparePiece(kTagEnd, p, size, 0, 0, true);
    }
    if (cmp_err_code == 0 && haveDiskStat && AttributesOfEntryDiffer(RestAttrState.eas, linkCompared ? -1 : cmpFd))
      cmp_err_code = CMP_ATTR;
    if (cmp_err_code != 0) {
      cmp_fail(cmp_err_code);
      CountMissed();
    }
  } else if (cmp_err_code != UAG_ABORT) {
    if (cmp_err_code == CMP_SHORT || cmp_err_code == CMP_DATA) cmp_fail(cmp_err_code);
    CountMissed();
  }
  const uint32_t missedBefore = KVN_s ? KVN_s->nFilesMissed : 0;
  if (!aborted && !linkCompared) ReportShortData();
  // Found identical: a candidate for migration.
  if (vGroom && !aborted && cmp_err_code == 0 && haveDiskStat && (!KVN_s || KVN_s->nFilesMissed == missedBefore) &&
      compared)
    RecordGroomEntry(AbsPath, &Xstatb);
  cmp_err_code = 0;
  changed = 0;
  FinishEntry(linkCompared);
}

void EndOfJob(const void* buffer, uint32_t size) {
  int32_t status = 0;
  if (buffer && size >= sizeof status) memcpy(&status, buffer, sizeof status);
  if (debugLevel > 0) PAGLogMsg(1, 0, 280162, int(nMsecs), int(getpid()));
  if (shmbuff) shmbuff->e.eoj = 1;
  if (CompareEndReportHook) CompareEndReportHook(status, KVN_s ? KVN_s->nFilesMissed : 0);
}

// ---- Reading the session -------------------------------------------------------------------------------

void Checksum(const unsigned char* p, std::size_t n) {
  if (!FTCRCFlag || n == 0) return;
  VRSCheckSum(p, n, &file_crc);
  const uint32_t m = unixStat.mode;
  if (S_ISREG(m) || (InRawSession() && (S_ISCHR(m) || S_ISBLK(m)))) P16CrcArmed = 1;
}

// Moves the window to the next slot. 0 or the ring's status (162 inside an
// entry's data means the session is truncated).
int NextSlot() {
  int r = ResetP16ShmIndex();
  if (r == 0 && InbufSize < 0) r = P16SkipTapeData(0);
  if (r == UAG_END_SESS || r == P16_TRUNCATED) return P16Damage(P16_TRUNCATED, "the session ends inside a file's data");
  return r;
}

// The rest of the record after the entry's data: padding and trailer. 0,
// -1 after message 300132, or a negative result of the directory walker.
int SkipRest(int isDir) {
  uint64_t pad = 0;
  switch (CurrentTapeFormat) {
    case TAPE_FORMAT_OLD: {
      const uint64_t h = 1371 + (isDir ? 0 : (uint64_t(fh.rSize) << 32 | fh.fSize));
      pad = (512 - h % 512) % 512;
      break;
    }
    case TAPE_FORMAT_UFF:
    case TAPE_FORMAT_RAW:
      if (isDir) {
        int d = P16UFFProcessDir(P16_MODE_COMPARE);
        if (d < 0) {
          if (debugLevel > 3) PAGLogMsg(1, 0, 0, "(unix_CompareToWS) P16UFFProcessDir failed");
          return d;
        }
        if (IsDamage(d)) return d;
        if (d) {
          PAGLogMsg(3, 523, 300132);
          return -1;
        }
        // The directory's attribute streams came after its command: compared
        // now, when nothing else differed.
        if (cmp_err_code == 0 && !missedCounted && AttributesOfEntryDiffer(DirAttrState.eas, -1)) {
          CountMissed();
          cmp_fail(CMP_DIR_ATTR);
          cmp_err_code = 0;
        }
      }
      pad = (512 - BytesRead % 512) % 512;
      break;
    case TAPE_FORMAT_TAR:
      pad = uint64_t(tarpad > 0 ? tarpad : 0);
      break;
    case TAPE_FORMAT_CPIO:
      break;
    default:
      // Other agents' records: whatever is left of them.
      if (int s = P16SkipEntry(&fh); IsDamage(s)) return s;
      else if (s != 0) {
        PAGLogMsg(3, 523, 300132);
        return -1;
      }
      return 0;
  }
  int r = pad ? P16SkipTapeData(pad) : 0;
  if (r == 0 && (CurrentTapeFormat == TAPE_FORMAT_OLD || CurrentTapeFormat == TAPE_FORMAT_UFF ||
                 CurrentTapeFormat == TAPE_FORMAT_RAW)) {
    r = P16GetFileTrailer(&ft);
    if (r == -100 || r == -200) {
      // Reported here, counted once with whatever else the entry met.
      PAGLogMsg(3, 523, r == -100 ? 300193 : 300194, AbsPath);
      CountMissed();
      r = 0;
    }
  }
  if (IsDamage(r)) return r;
  if (r != 0) {
    PAGLogMsg(3, 523, 300132);
    return -1;
  }
  return 0;
}

// The next header: its path below the compare directory into EntryName.
int NextHeader() {
  if (TarOrCpio()) {
    int rc = P16GetUnixInfo(&fh, MemberName);
    if (rc) return rc;
    return CompSrcAndInput(EntryName, MemberName) == 0 ? 0 : -1;
  }
  return P16GetUnixInfo(&fh, EntryName);
}

bool IsDirectoryEntry() { return (fh.attributes & FH_ATTR_DIRECTORY) != 0 || S_ISDIR(P16UnixInfo(fh).mode); }

// A damaged or cut-off record: reported as a difference of the entry (or of
// an unnamed record when its header was the damaged part), counted once; after
// damage the parser moves on to the next record header. 0 to go on.
int AfterDamage(int rc, const char* name, bool entrySent) {
  if (name)
    PAGLogMsg(3, 11, 300309, name, P16DamageReason);
  else
    PAGLogMsg(3, 11, 300310, P16DamageReason);
  if (entrySent) {
    FinishEntry(false);
    CountMissed();
  } else if (KVN_s) {
    ++KVN_s->nFilesMissed;
    ProgressRecord();
  }
  if (rc == P16_TRUNCATED) {
    PAGLogMsg(3, 523, 300311, P16DamageReason);
    return rc;
  }
  rc = P16Resync();
  if (rc != 0) PAGLogMsg(3, 523, 300311, P16DamageReason);
  return rc;
}

// The entry loop. 0 at the end of the session, 2 after an abort, else the failure.
int CompareEntries() {
  bool first = true;
  while (!AbortSet()) {
    int rc = NextHeader();
    if (rc == UAG_END_SESS) return CMP_STATUS_OK;
    if (IsDamage(rc)) {
      if (AfterDamage(rc, nullptr, false) != 0) return CMP_STATUS_FAILED;
      continue;
    }
    if (rc) {
      PAGLogMsg(3, 523, 300133);
      return CMP_STATUS_FAILED;
    }
    if (first) {
      first = false;
      if (P16IsFirstDummy(&fh)) {
        rc = SkipFirstDummy();
        if (IsDamage(rc) && AfterDamage(rc, "the session's root record", false) == 0) continue;
        if (rc != 0) return CMP_STATUS_FAILED;
        continue;
      }
    }
    NormPath(EntryName);
    const char* name = EntryName;
    while (*name == '/') ++name;
    const int isDir = IsDirectoryEntry() ? 0x10 : 0;
    char src[2 * P16_PATH_BUFFER + 4];
    char rep[2 * P16_PATH_BUFFER + 4];
    snprintf(src, sizeof src, "%s%s", srcPrefix, name);
    snprintf(rep, sizeof rep, "%s%s", reportPrefix, name);
    const char* why = nullptr;
    if (CmpPathRefused(name, &why)) {
      PAGLogMsg(3, 11, 0, "%s: not compared: %s", src, why);
      if (KVN_s) ++KVN_s->nFilesMissed;
      rc = P16SkipEntry(&fh);
      if (IsDamage(rc)) {
        PAGLogMsg(3, 11, 300309, src, P16DamageReason);
        if (rc == P16_TRUNCATED || P16Resync() != 0) return CMP_STATUS_FAILED;
        continue;
      }
      if (rc != 0) {
        PAGLogMsg(3, 523, 300132);
        return CMP_STATUS_FAILED;
      }
      continue;
    }
    rc = unix_CompareToWS(name, isDir, src, rep);
    if (IsDamage(rc)) {
      if (AfterDamage(rc, src, true) != 0) return CMP_STATUS_FAILED;
      continue;
    }
    if (rc) {
      PAGLogMsg(3, 523, 280116, isDir ? "Dir" : "File", src);
      return rc;
    }
  }
  return CMP_STATUS_ABORTED;
}

}  // namespace

// ---- Reports -----------------------------------------------------------------------------------------------

void cmp_fail(int code) {
  cmp_err_code = uint8_t(code);
  int msg = 0;
  switch (code) {
    case CMP_MISSING_FILE: msg = 280115; break;
    case CMP_MISSING_DIR: msg = 280080; break;
    case CMP_NO_OPEN: msg = 300131; break;
    case CMP_SIZE: msg = 280112; break;
    case CMP_ATTR: msg = 280113; break;
    case CMP_DIR_ATTR: msg = 280114; break;
    case CMP_SHORT: msg = 300032; break;
    case CMP_NO_LINK: msg = 280077; break;
    case CMP_DATA: msg = 280111; break;
    case CMP_LOCK_CHECK: msg = 280078; break;
    case CMP_LOCKED: msg = 280079; break;
    default: return;
  }
  PAGLogMsg(3, 11, msg, RelativePath);
  if ((code == CMP_LOCK_CHECK || code == CMP_LOCKED) && KVN_s && KVN_s->filesToTarget > 0) {
    --KVN_s->filesToTarget;
    KVN_s->filesFromTarget = KVN_s->filesToTarget;
  }
}

int CmpPathRefused(const char* path, const char** why) {
  const char* reason = nullptr;
  if (path[0] == '/') {
    reason = "the path is absolute";
  } else {
    for (const char* p = path; *p;) {
      const char* e = strchr(p, '/');
      const std::size_t n = e ? std::size_t(e - p) : strlen(p);
      if (n == 2 && p[0] == '.' && p[1] == '.') {
        reason = "the path leaves the compare directory";
        break;
      }
      if (!e) break;
      p = e + 1;
    }
  }
  if (!reason && !UagFlagIsSet(FollowLinkFlag) && ParentIsLink(path)) reason = "the path runs through a symbolic link";
  if (why) *why = reason;
  return reason ? 1 : 0;
}

int CompSrcAndInput(char* dst, const char* name) {
  dst[0] = '\0';
  return GetFull(dst, name, P16_PATH_BUFFER);
}

// ---- The state machine ----------------------------------------------------------------------------------

int tli_SendWS(int command, const void* buffer, uint32_t size) {
  return tli_Sparse_SendWS(command, buffer, size, 0, 0);
}

int tli_Sparse_SendWS(int command, const void* buffer, uint32_t size, uint64_t offset, int flags) {
  SetENVShm(cmp_err_code);
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  switch (command) {
    case RS_MKDIR:
      if (buffer) Directory(static_cast<const _uname*>(buffer));
      break;
    case RS_OPENFILE:
      if (buffer) OpenFile(static_cast<const _uname*>(buffer));
      break;
    case RS_MOF:
      TrackTapeData(bytes ? size : 0, offset, flags);
      DataPiece(bytes, bytes ? size : 0, offset, flags);
      break;
    case RS_ENDF:
      TrackTapeData(bytes ? size : 0, 0, 0);
      EndOfFile(bytes, bytes ? size : 0);
      break;
    case RS_ABORT:
      PAGLogMsg(1, 0, 300024);
      if (shmbuff) shmbuff->e.abortjob = 1;
      job.abortjob = 1;
      break;
    case RS_EOJ:
      EndOfJob(buffer, size);
      break;
    case RS_DAMAGED:
      if (bytes) PAGLogMsg(3, 11, 300309, RelativePath, reinterpret_cast<const char*>(bytes));
      CountMissed();
      break;
    default:
      PAGLogMsg(1, 0, 280024, "(Compare) ", command);
      break;
  }
  return 0;
}

// ---- One entry ---------------------------------------------------------------------------------------------

int P16CompareFileData(uint32_t sizeLow, uint32_t sizeHigh) {
  switch (static_cast<uint8_t>(CurrentTapeFormat)) {
    case TAPE_FORMAT_OLD:
    case TAPE_FORMAT_TAR:
    case TAPE_FORMAT_CPIO:
      break;
    case TAPE_FORMAT_UFF:
    case TAPE_FORMAT_RAW:
      return P16UFFProcessData(P16_MODE_COMPARE);
    default:
      return AbortSet() ? UAG_ABORT : 0;
  }
  if (CurrentTapeFormat == TAPE_FORMAT_CPIO && cpiotype == 5) {
    // The header carried the target; no data follow.
    return tli_SendWS(RS_ENDF, lnkname, uint32_t(strlen(lnkname)));
  }
  uint64_t left = uint64_t(sizeHigh) << 32 | sizeLow;
  int r = P16SkipTapeData(0);  // the head slot's status
  if (r != 0) return r;
  for (;;) {
    const int rest = (InbufSize > 0 ? InbufSize : 0) - InbufOffset;
    if (rest >= 0 && left <= uint64_t(rest)) break;
    if (rest > 0) {
      unsigned char* p = Inbuf + InbufOffset;
      Checksum(p, std::size_t(rest));
      tli_SendWS(RS_MOF, p, uint32_t(rest));
      left -= uint64_t(rest);
      InbufOffset += rest;
    }
    if ((r = NextSlot()) != 0) return r;
  }
  unsigned char* p = Inbuf + InbufOffset;
  Checksum(p, std::size_t(left));
  InbufOffset += int(left);
  return tli_SendWS(RS_ENDF, p, uint32_t(left));
}

int unix_CompareToWS(const char* name, int isDir, const char* srcPath, const char* reportPath) {
  _uname u{};
  if (init_stat(&u, &fh, name) != 0) {
    PAGLogMsg(3, 11, 0, "%s: the path is too long to compare", srcPath);
    if (KVN_s) ++KVN_s->nFilesMissed;
    return P16SkipEntry(&fh) == 0 ? 0 : -1;
  }
  P16CrcArmed = 0;
  tli_SendWS(isDir ? RS_MKDIR : RS_OPENFILE, &u, uint32_t(strlen(name) + 57));
  if ((Options() & RESTORE_OPT_DETAIL_REPORT) && CompareItemReportHook && KVN_s && KVN_s->userLogFd >= 0)
    CompareItemReportHook(reportPath, fh.fSize, fh.time >> 16, fh.time & 0xFFFF, P16UnixInfo(fh).mode,
                          isDir ? 1 : 0);
  if (AbortSet()) return CMP_STATUS_ABORTED;
  if (!isDir) {
    int rc = P16CompareFileData(fh.fSize, fh.rSize);
    if (rc) return rc;
  }
  return SkipRest(isDir);
}

// ---- The compare child ----------------------------------------------------------------------------------------

int paraCompareDaemon(int connfd, const char* compareDirIn) {
  (void)connfd;
  if (!shmbuff) return UAG_RING_FAIL;
  char compareDir[1024];
  snprintf(compareDir, sizeof compareDir, "%s", compareDirIn ? compareDirIn : "/");
  const uint32_t options = Options();
  int status = CMP_STATUS_OK;
  if (InitGroom(job.a) != 0) status = CMP_STATUS_FAILED;
  const bool grooming = status == CMP_STATUS_OK && IsGroomSetUp() != 0;
  if ((options & RESTORE_OPT_DETAIL_REPORT) && CompareItemReportHook && KVN_s && KVN_s->userLogFd >= 0)
    CompareItemReportHook(compareDir, 0, 0, 0, S_IFDIR | 0755, 1);
  InitDmnEnv(compareDir);
  shmbuff->e.childpause = 0;
  BeginSummaryBatch();

  // Prefixes of the source and report paths.
  const char* root = sh.rootDirectory[0] ? sh.rootDirectory : "/";
  snprintf(srcPrefix, sizeof srcPrefix, "%.4095s%s", root, strcmp(root, "/") == 0 ? "" : "/");
  snprintf(reportPrefix, sizeof reportPrefix, "%.4095s%s", compareDir, strcmp(compareDir, "/") == 0 ? "" : "/");
  totalComparedBytes = 0;
  cmp_err_code = 0;
  finished = true;
  cleanParent.clear();
  P16CompareSend = tli_Sparse_SendWS;
  P16AttrRefusedHook = AttrStreamRefused;

  bool tables = false;
  if (ZipType) {
    if (SetCompHashTable(CompHashNum) != 0) {
      PAGLogMsg(3, 523, 280252);
      status = CMP_STATUS_FAILED;
    } else {
      tables = true;
    }
  }
  if (status == CMP_STATUS_OK) {
    if (CheckAnyInShm() != 0 || P16InitWindow(0) != 0) {
      status = CMP_STATUS_FAILED;
    } else {
      InbufOffset += TarOrCpio() ? 1024 : 512;
      // A compare reads the whole session (its slots after the first carry
      // the session read's status word when the reader streams).
      IsSessionRestore = 1;
      if (TarOrCpio()) pscpio = 0;
      if (CurrentTapeFormat == TAPE_FORMAT_CPIO && InitialCpio() != 0) {
        PAGLogMsg(1, 523, 280221, TmpMesg);
        status = CMP_STATUS_FAILED;
      } else {
        status = CompareEntries();
      }
    }
  }
  FinishEntry(false);

  if (status != CMP_STATUS_OK && status != CMP_STATUS_ABORTED) {
    status = CMP_STATUS_FAILED;
    shmbuff->e.abortjob = 1;
  }
  // The reader owns the connection: a compare that did not finish ends the
  // job with the abort instead of a normal end.
  if (status != CMP_STATUS_OK) shmbuff->e.pa_err = 1;
  if (shmbuff->count > 0) countdown();
  if (grooming) DeInitGroom();
  SetENVShm(status);
  // Every summary reaches the server before the reader ends the job.
  EndSummaryBatch();
  int32_t word = status;
  tli_SendWS(RS_EOJ, &word, sizeof word);
  if (tables) RemoveCompHashTable();
  P16CompareSend = nullptr;
  pTmpCmpCacheBuffer.reset();
  TmpCmpCacheLen = 0;
  shmbuff->e.childpause = 1;
  while (shmbuff->count > 0) {
    if (debugLevel > 3) PAGLogMsg(1, 0, 0, "Waiting for shmcount to zero - current %d", int(shmbuff->count));
    if (countdown() != 0) break;
  }
  for (;;) pause();
}
