/*
 * Runs one backup session from a disk's or node's settings to the closed tape. push_ws_node_bk
 * resets the per-session globals, picks format, encryption and compression, and hands over to
 * RunSession, which fills the session header, starts the estimate and the tape, and calls
 * PreBackup, proc_ws and AfterBackup in that order. The steps talk through globals more than
 * through return values: sh carries the header, fullpath the walk's position, SessionStatus the
 * outcome and dbData the database record. Settings must therefore be final before the header is
 * prepared, and the header before the database fields are copied from it.
 */
#include "backup/session_driver.h"
#include "backup/read_ahead.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "backup/estimate.h"
#include "backup/identity.h"
#include "backup/job_report.h"
#include "backup/job_state.h"
#include "backup/source_path.h"
#include "backup/tarcpio.h"
#include "backup/walk.h"
#include "common/text.h"
#include "common/backoff.h"
#include "common/result.h"
#include "common/settings.h"
#include "device/device_agent.h"
#include "fs/attr_stream.h"
#include "fs/mount_table.h"
#include "fs/snapshot.h"
#include "messages/agent_log.h"
#include "messages/mbstring.h"
#include "net/packet.h"
#include "net/shm_ring.h"
#include "platform/perf_hooks.h"
#include "tape/file_writer.h"
#include "tape/record_time.h"
#include "tape/reports.h"
#include "tape/session_api.h"
#include "transform/cipher.h"
#include "transform/compress.h"

// Both pointers start at the same zeroed node, which push_ws_node_bk allocates when IsRetryAtEOS
// is set, after freeing the list of the session before.
RETRY_LIST* retry_filelist = nullptr;
RETRY_LIST* retry_pointer = nullptr;

// Shared working buffer: proc_ws puts the start of a walk here and WalkItem changes into it.
// WriteTarCpioHeaderFile borrows its tail for the header's name and must hand it back unchanged.
char fullpath[4096];
// Base path of the file system being saved, or the device path itself in a raw session.
// GetBaseFSPath writes 512 bytes into it, so the size must not shrink.
char SnapFSBase[512];
char IsTarCpio = 0;
// Set back to normal when a session starts; proc_ws and the closing steps change it, and
// AfterBackup stores the final value in the database record.
uint16_t SessionStatus = SESSION_STATUS_NORMAL;
double TotalBytes = 0, TotalKBytes = 0;
int missedFileCount = 0;
int nDirs = 0;
// Allocated and freed by push_ws_node_bk for one session and null between sessions, which is why
// helpers test it before use.
TAPEBACKUPDATA* dbData = nullptr;
uint32_t session_start_Time = 0;
KVDDISK* CurrentDisk = nullptr;
// Called with 0 just before proc_ws ends the process on an abort; may be null.
void (*BackupCleanupHook)(int) = nullptr;

namespace {

// Longest password kept. EnableEncryption writes a terminator at this index of encryptpasswd, so
// that buffer needs at least 24 bytes.
constexpr size_t kPasswordMax = 23;
// Raised in job.tp_status when proc_ws leaves out the Ingres directory. While it is set, the item
// loop does not treat a nonzero tp_status as a reason to stop.
constexpr uint32_t kStatusIngresSkipped = 0x20000;
constexpr uint32_t kStatusFlagged = 0x1000;

// The performance library's snapshot path and handle of the disk in hand,
// handed unchanged from the pre- to the post-operation.
char perf_path[512];
int perf_handle = 0;

// A local backup writes the session records into a device agent's ring.
bool LocalDeviceAgent() { return IsLocalBk && LocalBackupOption; }

const char* DiskNameOrRoot(const KVDDISK* disk) {
  return disk && disk->pszDiskName && disk->pszDiskName[0] ? disk->pszDiskName : "/";
}

// Copies at most max_chars, cuts to size - 1 and fills the rest with zeros, so no bytes of an
// earlier value stay in a fixed-width record field. With size 8 and a source of 10 characters, 7
// are copied and one zero follows. A null source gives an all-zero field. The source may lack a
// terminator if it has max_chars readable bytes.
void CopyText(char* dst, size_t size, const char* src, size_t max_chars) {
  if (!size) return;
  size_t n = src ? strnlen(src, max_chars) : 0;
  if (n >= size) n = size - 1;
  if (n) memcpy(dst, src, n);
  memset(dst + n, 0, size - n);
}

// Gives the first tape of the destination list, or null when the job, the list or its tapes are
// absent; callers use it just for the session password.
const KVDTAPE* DestinationTape() {
  if (!qzqj || !qzqj->pDestList || qzqj->nDestItems == 0) return nullptr;
  const KVDTAPE* tapes = KVNodeTapes(qzqj->pDestList);
  return tapes && qzqj->pDestList->nDeviceItems > 0 ? tapes : nullptr;
}

// An empty password counts as none, so callers can fall through to their next source with a single
// null test.
const char* DiskPassword(const KVDDISK* disk) {
  return disk && disk->pszDiskPW && disk->pszDiskPW[0] ? disk->pszDiskPW : nullptr;
}

// The running job's type wins; the statistics block serves when there is no job, and 0 when there
// is neither.
uint16_t JobType() { return qzqj ? qzqj->usJobType : uint16_t(KVN_s ? KVN_s->jobType : 0); }

void LogSnapFailure() { PAGLogMsg(3, 523, 0, "%s", SnapMesg); }

// The directory part of path ("/" for an entry of the root, "." without "/").
void DirectoryOf(const char* path, char* out, size_t size) {
  // The last slash decides: "/etc/hosts" gives "/etc", "/hosts" gives "/", and "hosts" gives ".".
  const char* slash = strrchr(path, '/');
  if (!slash)
    snprintf(out, size, ".");
  else if (slash == path)
    snprintf(out, size, "/");
  else
    snprintf(out, size, "%.*s", int(slash - path), path);
}

// The walk's name list: `count` names packed one after another, each ended by
// a zero byte. The table points into the caller's buffer.
int SetWalkList(char* names, uint32_t count) {
  // The old table goes first, so a call with no names is also the way to clear the list. The names
  // themselves are not owned here and are not freed.
  free(flist_tbl);
  flist_tbl = nullptr;
  flist.nFiles = 0;
  flist.size = 0;
  if (count == 0 || !names) return 0;
  flist_tbl = static_cast<char**>(calloc(count, sizeof(char*)));
  if (!flist_tbl) {
    PAGLogMsg(1, 0, 300029, "(proc_ws) ", strerror(errno));
    return -1;
  }
  char* p = names;
  // Steps from name to name by the terminators: for "a", "bc" the pointers are at offsets 0 and 2.
  // The buffer must hold at least count terminated names, since nothing else bounds the scan.
  for (uint32_t i = 0; i < count; ++i) {
    flist_tbl[i] = p;
    p += strlen(p) + 1;
  }
  flist.nFiles = count;
  flist.size = count;
  return 0;
}

void ClearWalkList() { SetWalkList(nullptr, 0); }

// What follows the walk of one item (or of the whole node).
void WalkSucceeded() {
  // Counts walks that returned 0, over the whole job rather than per session; proc_ws uses the
  // count to tell a total failure from a partial one.
  ++job.nsessions;
  if (IsRetryAtEOS) {
    // The flag is down while CallRetryFiles runs, so code reached from there does not see retrying
    // as enabled; it goes up again for the next item.
    IsRetryAtEOS = 0;
    CallRetryFiles();
    IsRetryAtEOS = 1;
  }
}

// One source item: the walk from fullpath. The caller has set fullpath and
// the walk's name list.
int WalkItem(const struct stat& st) {
  PreferFS = st.st_dev;
  // A directory that cannot be entered is reported through pbk_fail and yields 0, so the callers
  // go on with the next item instead of ending the session.
  if (chdir(fullpath) != 0) {
    pbk_fail(101, fullpath);
    return 0;
  }
  ParseItFlag = 1;
  // push_ws_backup takes a pointer it may write through, so it gets a copy and the caller's st
  // stays as it was.
  struct stat copy = st;
  const int r = push_ws_backup(&copy, stale_nfs_list != nullptr ? 1 : 0);
  // No thread outlives the walk: what follows may fork.
  StopReadAhead();
  return r;
}

}  // namespace

// ---- Session header ----------------------------------------------------------------

uint16_t SpecialSessionType(const char* description) {
  // Matches the whole description exactly, case included. 0 means an ordinary session, whose type
  // then follows from the tape format.
  if (!description) return 0;
  if (strcmp(description, "INGRES_DB") == 0) return SESSION_TYPE_INGRES_DB;
  if (strcmp(description, "INGRES_DUMP") == 0) return SESSION_TYPE_INGRES_DUMP;
  if (strcmp(description, "Disaster Recovery Info") == 0) return SESSION_TYPE_DR_INFO;
  if (strcmp(description, "PXR_BACKUP") == 0) return SESSION_TYPE_PXR;
  return 0;
}

// Maps apFlag 2, 3, 4 and 7 to 2, 3, 4 and 5, and other nonzero values to 1; job types 1, 20 and
// 21 add SESSION_METHOD_JOB_TYPE. So apFlag 7 in a type 20 job gives SESSION_METHOD_JOB_TYPE + 5.
// A zero apFlag returns before the job type is looked at.
uint8_t SessionMethodFor(uint32_t apFlag, uint16_t jobType) {
  if (apFlag == 0) return SESSION_METHOD_NONE;
  uint8_t m = apFlag == 2 ? 2 : apFlag == 3 ? 3 : apFlag == 4 ? 4 : apFlag == 7 ? 5 : 1;
  return (jobType == 1 || jobType == 20 || jobType == 21) ? uint8_t(SESSION_METHOD_JOB_TYPE + m) : m;
}

// Fills the global header from settings that must already be final: SnapFSBase, CurrentTapeFormat,
// CRYPTFlag, ZipType and ZipLevel. It also counts on sh having been zeroed, because the
// compression fields are written just when compression is on.
void PrepareSessionHeader(const char* root, STATISTICS_BLOCK* stats, KVDDISK* disk, KVNODE* node) {
  sh.signature = SESSION_HEADER_SIGNATURE;
  const char* description = qzqj && qzqj->pszComments ? qzqj->pszComments : "";
  CopyText(sh.description, sizeof sh.description, description, 79);
  uint16_t special = SpecialSessionType(sh.description);
  bool rootIsSource = special != 0 || doing_db_backup != 0;

  // A raw session records the device path held in SnapFSBase. Special and database sessions keep
  // the source directory even then.
  CopyText(sh.rootDirectory, sizeof sh.rootDirectory, RawDevice && !rootIsSource ? SnapFSBase : root,
           sizeof sh.rootDirectory - 1);
  // Copies the full field width without looking for a terminator, so clientName must be at least
  // as long as ownerName.
  if (stats) memcpy(sh.ownerName, stats->clientName, sizeof sh.ownerName);

  const char* pw = DiskPassword(disk);
  // The disk's own password comes first, then that of the first destination tape; with neither,
  // the field is all zeros.
  if (!pw) {
    const KVDTAPE* tape = DestinationTape();
    pw = tape ? tape->pszSessionPW : nullptr;
  }
  CopyText(sh.password, sizeof sh.password, pw, kPasswordMax);

  // The order of the tests is the precedence: a special description beats a database backup, and
  // both beat the tape format.
  if (special)
    sh.sessionType = special;
  else if (doing_db_backup)
    sh.sessionType = SESSION_TYPE_DB;
  else if (CurrentTapeFormat == TAPE_FORMAT_TAR)
    sh.sessionType = SESSION_TYPE_TAR;
  else if (CurrentTapeFormat == TAPE_FORMAT_CPIO)
    sh.sessionType = SESSION_TYPE_CPIO;
  else if (CurrentTapeFormat == TAPE_FORMAT_IMAGE)
    sh.sessionType = SESSION_TYPE_IMAGE;
  else if (CurrentTapeFormat == TAPE_FORMAT_RAW)
    sh.sessionType = SESSION_TYPE_RAW;
  else
    sh.sessionType = SESSION_TYPE_FS;
  sh.sessionMethod = SessionMethodFor(job.apFlag, JobType());

  // A missing disk or one without listed items means the whole of it is saved, which the extra
  // flag records.
  bool hasItems = disk && disk->nDiskItems > 0;
  sh.sessionFlags = hasItems ? SH_FLAG_ALWAYS : uint8_t(SH_FLAG_ALWAYS | SH_FLAG_WHOLE_NODE);
  if ((node && node->nFilterItems > 0) || job.ap_filter) sh.sessionFlags |= SH_FLAG_FILTERED;
  sh.sessionFlags1 = 0;
  if (CRYPTFlag) sh.sessionFlags1 |= SH_FLAG1_ENCRYPTED;
  if (ZipType) {
    sh.sessionFlags1 |= SH_FLAG1_COMPRESSED;
    sh.compressionType = uint8_t(ZipType);
    sh.compressionLevel = uint8_t(ZipLevel);
  }
  // The header field is one byte wide, so the length is capped: a base path of 300 characters is
  // stored as 255.
  size_t nameLength = rootIsSource ? strlen(sh.rootDirectory) : strlen(SnapFSBase);
  sh.fsNameLength = uint8_t(nameLength > 255 ? 255 : nameLength);
  sh.sessionNum_1_to_255 = uint8_t(stats ? stats->sessionNumber & 0xFF : 0);
  sh.pointShoot = 0;
  sh.iswsbackup = SH_ISWSBACKUP;
  CopyText(sh.wsAddress, sizeof sh.wsAddress, node ? node->pszNodeName : nullptr, 63);
  sh.startTime = StampSvrDateTime();
}

// Copies from sh, so it must run after PrepareSessionHeader. Without a record it does nothing.
void InitDBfield() {
  if (!dbData) return;
  KVDB_SESSION_DATA& s = dbData->sessRec;
  s.tapeID = uint16_t(KVN_s ? KVN_s->tapeID : 0);
  s.sessionNo = uint16_t(KVN_s ? KVN_s->sessionNumber : 0);
  s.qfaBlockNo = job.block_num;
  s.sessType = sh.sessionType;
  s.sessFlags = SessionFlagsWord(sh);
  s.sessMethod = sh.sessionMethod;
  s.sessStatus = SESSION_STATUS_FAILED;  // until the session ends
  CopyText(s.srcDirectory, sizeof s.srcDirectory, sh.rootDirectory, sizeof sh.rootDirectory);
  CopyText(s.hostName, sizeof s.hostName, job.a ? job.a->pszNodeName : nullptr, sizeof s.hostName - 1);
  // The set name is stored for job types 3 and 5, and just when the job has one.
  uint16_t type = JobType();
  if ((type == 3 || type == 5) && qzqj && qzqj->APInfo.pszSetName)
    CopyText(dbData->jobRec.SetName, sizeof dbData->jobRec.SetName, qzqj->APInfo.pszSetName,
             sizeof dbData->jobRec.SetName - 1);
}

// Finds the mount point that holds path. On failure it returns -1 and leaves out untouched, so
// each caller then writes its own fallback; out must have room for 512 bytes.
int GetBaseFSPath(char* out, const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) {
    PAGLogMsg(1, 0, 300186, "(GetBaseFSPath) ", path, strerror(errno));
    return -1;
  }
  char mnt[1024] = "";
  GetMountPointMatchingSrc(st.st_dev, mnt, path);
  if (!mnt[0]) return -1;
  CopyText(out, 512, mnt, 511);
  return 0;
}

// ---- The asynchronous cancel -----------------------------------------------------

void abort_handler(int sig) {
  // Further SIGUSR2 signals are ignored from here on. PreBackup installs the handler again for the
  // next session when AsyncAbortFlag is set.
  signal(SIGUSR2, SIG_IGN);
  job.abortjob = 1;
  PAGLogMsg(1, 0, 300024);
  UAG_DEBUG("G_FRONTEND_ABORT received (%s)", "abort_handler");
}

// ---- Header and root entry ----------------------------------------------------------

namespace {

// The header pseudo-file of a tar or cpio session, its data the packed session
// header.
int WriteTarCpioHeaderFile() {
  // The caller has made sure that the format is tar or cpio, so not tar means cpio throughout.
  const bool tar = CurrentTapeFormat == TAPE_FORMAT_TAR;
  if (tar ? InitialTar() != 0 : InitialCpio() != 0) {
    PAGLogMsg(1, 523, tar ? 280215 : 280221, TmpMesg);
    return -1;
  }
  const char* name = tar ? "KVN_TAR.shd" : "KVN_CPIO.shd";
  sh.sessionType = tar ? SESSION_TYPE_TAR : SESSION_TYPE_CPIO;

  struct stat pseudo {};
  // Borrows the times and other attributes of the source directory; if the call fails they stay
  // zero. The fields set below override what a directory would have.
  stat(CommonSrcDir, &pseudo);
  // In octal this is 0100600: a regular file, readable and writable by its owner.
  pseudo.st_mode = 0x8180;
  pseudo.st_nlink = 1;
  pseudo.st_uid = pwe_found ? pwe.uid : 0;
  pseudo.st_gid = pwe_found ? pwe.gid : 0;
  pseudo.st_size = 512;

  // The name goes after what the buffer holds; its old end is restored below.
  size_t oldLength = strlen(fullpath);
  // Must be taken before the name is appended, since afterwards the buffer no longer tells whether
  // it was the root.
  bool wasRoot = strcmp(fullpath, "/") == 0;
  snprintf(fullpath + oldLength, sizeof fullpath - oldLength, "%s%s",
           oldLength && fullpath[oldLength - 1] == '/' ? "" : "/", name);
  const char* entry = fullpath;
  // Pads the data so that name, 76 further bytes and data together fill whole 512-byte blocks. For
  // "home/KVN_CPIO.shd" the 17 characters and terminator round up to 20; 20 + 512 + 76 is 608,
  // whose padding is 416, so the size is 928 and the total 1024. Adding 512 before the second
  // remainder is needed because C++ gives a negative remainder for a negative number.
  if (!tar) {
    if (fullpath[0] == '/' && !wasRoot) entry = fullpath + 1;
    size_t n = (strlen(entry) + 1 + 3) / 4 * 4;
    long long rest = -static_cast<long long>(n + 512 + 76);
    pseudo.st_size = 512 + ((rest % 512) + 512) % 512;
  }

  int rc = 0;
  if (LocalDeviceAgent()) {
    int id = 0;
    if (PAGGetSHM(&id) != 0) {
      PAGLogMsg(3, 0, 300299);
    } else if (initializeLocalSHM(id) == 0) {
      // The raw start record goes out after the ring is attached and before the switch to local
      // mode; if it fails, the header entry below is not written.
      rc = cmd_and_data(TLI_BOF_RAW, nullptr, 0, TLI_DEV_DATA);
      if (rc != 0) PAGLogMsg(3, 523, 280137);
      SetPAGLocalBackupMode();
    }
  }
  if (rc == 0) {
    int r = push_send_stat(&pseudo, entry, 0, &raw_pad);
    if (r < 0 || r > 16) PAGLogMsg(1, 0, 280013, "", entry);
    // The packed header sits at the front and the zeros behind it are the padding, so the bytes
    // sent match the st_size announced in the entry.
    std::vector<unsigned char> data(size_t(pseudo.st_size), 0);
    CopySessionHeader(0, data.data(), &sh);
    rc = cmd_and_data(TLI_MOF, data.data(), data.size(), TLI_DEV_DATA);
    if (rc != 0) PAGLogMsg(3, 523, 280137);
  }
  // Cuts the name off again before rc is tested, so a failed write also leaves fullpath as it was
  // found.
  fullpath[oldLength] = '\0';
  if (rc != 0) return rc;

  if (shmbuff) shmbuff->e.BKStartAccumulate = 1;
  if (LocalDeviceAgent() && PAGSendIPC() != 0) PAGLogMsg(3, 0, 0, "Error Sending IPC Info for local backup");
  SetShareMemoryMode(1);
  return 0;
}

}  // namespace

// Everything between the tape being ready and the first walked object. A nonzero result makes
// RunSession skip the walk, while the session is still closed.
int PreBackup(KVDDISK* disk) {
  int rc = PAGSendAgentInfo();
  if (rc != 0) {
    PAGLogMsg(3, 523, 280137);
    return rc;
  }
  const bool tarCpio = CurrentTapeFormat == TAPE_FORMAT_TAR || CurrentTapeFormat == TAPE_FORMAT_CPIO;
  if (!tarCpio) {
    if (CurrentTapeFormat == TAPE_FORMAT_RAW) sh.sessionType = SESSION_TYPE_RAW;
    if (CurrentTapeFormat == TAPE_FORMAT_IMAGE) sh.sessionType = SESSION_TYPE_IMAGE;
    // A local backup writes its header further down, after the ring is attached; a remote one can
    // send it now.
    if (!LocalDeviceAgent()) {
      rc = PAGWriteSessionHeader(0, &sh);
      if (rc != 0) {
        PAGLogMsg(3, 523, 280137);
        return rc;
      }
    }
  }
  if (UagFlagIsSet(AsyncAbortFlag)) signal(SIGUSR2, abort_handler);

  if (KVN_s) {
    // The transfer figures start from zero here, after the header, so they cover this session's
    // data alone.
    KVN_s->dataXferStartTime = uint32_t(time(nullptr));
    KVN_s->filesFromTarget = 0;
    KVN_s->kBytesToTape = 0;
    KVN_s->kBytesFromTarget = 0;
  }
  if (dbData) dbData->dtlRec.nameSpace = 2;
  TotalKBytes = TotalBytes = 0;
  ReportBeginBackup();

  if (tarCpio) return WriteTarCpioHeaderFile();

  if (LocalDeviceAgent()) {
    // Failure to attach the ring is logged and the header is written all the same; the result of
    // that write decides whether the session goes on.
    int id = 0;
    if (PAGGetSHM(&id) != 0) {
      PAGLogMsg(3, 0, 300299);
    } else if (initializeLocalSHM(id) != 0) {
      PAGLogMsg(3, 0, 300300);
    } else {
      SetPAGLocalBackupMode();
    }
    rc = PAGWriteSessionHeader(0, &sh);
    if (rc != 0) {
      PAGLogMsg(3, 523, 280137);
      return rc;
    }
  }
  if (shmbuff) shmbuff->e.BKStartAccumulate = 1;
  if (LocalDeviceAgent() && PAGSendIPC() != 0) PAGLogMsg(3, 0, 300303);
  SetShareMemoryMode(1);

  // The session's root entry: an empty directory record (none in an image
  // session, which holds its header only).
  if (CurrentTapeFormat == TAPE_FORMAT_IMAGE) return 0;
  // The record on tape carries just the directory attribute and an empty name. The real mode,
  // owner and time are filled in afterwards and reach the database detail alone.
  unixDIR root{};
  root.d_attr = FH_ATTR_DIRECTORY;
  u_stat us{};
  if (Unix_SendDir(&root, &us, "") != 0) return 3;
  // The root record is not to count among the session's directories.
  --nDirs;

  if (!NOqzdb && IAS.IsKVNOpen) {
    struct stat st;
    if (lstat(CommonSrcDir, &st) == 0) {
      root.st_mode = st.st_mode;
      root.d_uid = st.st_uid;
      struct tm t;
      time_t m = st.st_mtime;
      // The time is stored in DOS form as local time; if the conversion fails, date and time stay
      // zero.
      if (localtime_r(&m, &t)) {
        root.d_time = DosTime(t);
        root.d_date = DosDate(t);
      }
    }
    if (!RawDevice) UagSendDBDetail(&root, CommonSrcDir);
  }
  return 0;
}

// ---- The walk of the disk's items ------------------------------------------------------

int proc_ws(KVDDISK* disk, KVNODE* node, ROOT* root) {
  // The same name must reach both the pre- and the post-operation, so it is worked out once here.
  const char* perfName = DiskNameOrRoot(disk);
  // Path and handle may still hold the values of the disk before, and the pre-operation is to
  // start from empty ones.
  memset(perf_path, 0, sizeof perf_path);
  perf_handle = 0;
  if (agp_doPreOperations(perfName, 1, perf_path, &perf_handle) == 11) {
    UagFlagClear(RestoreAtimeFlag);
    PAGLogMsg(1, 0, 0, "Snapshot is success and it's newpath is =%s", perf_path);
  }
  ClearWalkList();

  int handle = 0;
  // Without listed items the source directory itself is the one thing to save. An image session
  // then walks nothing and just checks that the directory is a mount point.
  const bool noItems = !disk || disk->nDiskItems == 0 || !disk->pKVDiskItemList;
  if (noItems) {
    CopyText(root->Directory, sizeof root->Directory, CommonSrcDir, sizeof root->Directory - 1);
    CopyText(fullpath, sizeof fullpath, CommonSrcDir, sizeof fullpath - 1);
    if (CurrentTapeFormat == TAPE_FORMAT_IMAGE) {
      char dev[512];
      if (IsPathMountPt(CommonSrcDir, dev) != 0) {
        SessionStatus = SESSION_STATUS_FAILED;
        if (SnapShotLevel && CloseSnapShot(handle, fullpath) != 0) LogSnapFailure();
        return -1;
      }
    } else {
      struct stat st;
      if (stat(fullpath, &st) != 0) {
        PAGLogMsg(1, 0, 300186, "(proc_ws) ", fullpath, strerror(errno));
        pbk_fail(101, fullpath);
      } else {
        // The snapshot code gets the path with links resolved; if that fails, the path as given
        // has to do.
        if (!realpath(fullpath, SnapDirBase)) CopyText(SnapDirBase, sizeof SnapDirBase, fullpath, 1023);
        if (BeginSnapShot(2, &handle, SnapDirBase) != 0) LogSnapFailure();
        if (IsCmdSingleBk) {
          // The disk names one file: walk its directory with a one-name list.
          if (SetWalkList(CmsSingleFile, 1) != 0) return -1;
        }
        int r = WalkItem(st);
        if (CloseSnapShot(handle, fullpath) != 0) LogSnapFailure();
        // Zeroed after closing, so the check near the end of the method does not close the same
        // snapshot twice.
        handle = 0;
        if (r == 0) {
          WalkSucceeded();
        } else {
          if (dbData) ++dbData->jobRec.TotalMissedNodes;
          // If nothing in the job has been saved yet, the session failed. Otherwise an abort marks
          // it cancelled, and other failures leave the status as it stands.
          if (job.nsessions == 0)
            SessionStatus = SESSION_STATUS_FAILED;
          else if (r == UAG_ABORT)
            SessionStatus = SESSION_STATUS_CANCELLED;
          ClearWalkList();
          return -1;
        }
      }
    }
  } else {
    for (uint32_t i = 0; i < disk->nDiskItems; ++i) {
      KVDISKITEM& item = disk->pKVDiskItemList[i];
      const char* path = item.pszPath ? item.pszPath : "";
      // Overlong paths are reported and left out; the loop goes on with the next item.
      if (strlen(path) >= 1024) {
        PAGLogMsg(3, 523, 280138, path);
        continue;
      }
      CopyText(root->Directory, sizeof root->Directory, path, sizeof root->Directory - 1);
      if (disk->nDiskItems > 1) PAGLogMsg(3, 11, 280139, int(i + 1), path);
      // A nonzero job status ends the loop before the next item is touched. If earlier items were
      // handled, the session still counts as normal.
      if (job.tp_status != 0 && !(uint32_t(job.tp_status) & kStatusIngresSkipped)) {
        if (i > 0) SessionStatus = SESSION_STATUS_NORMAL;
        break;
      }
      CopyText(fullpath, sizeof fullpath, path, sizeof fullpath - 1);
      struct stat st;
      if (stat(fullpath, &st) != 0) {
        PAGLogMsg(1, 0, 300186, "(proc_ws) ", fullpath, strerror(errno));
        pbk_fail(101, fullpath);
        continue;
      }
      // Lives outside the branch because the walk's table points into it; it must last until
      // ClearWalkList has run for this item.
      std::vector<char> single;
      if (S_ISDIR(st.st_mode)) {
        size_t n = strlen(fullpath);
        if (n == 0 || fullpath[n - 1] != '/') snprintf(fullpath + n, sizeof fullpath - n, "/");
        if (!realpath(fullpath, SnapDirBase)) CopyText(SnapDirBase, sizeof SnapDirBase, fullpath, 1023);
        if (IsCmdSingleBk) {
          if (!RawDevice && !doing_db_backup && SkipIngBk && dblen3 > 0 &&
              strncmp(fullpath, IngPath, size_t(dblen3)) == 0) {
            job.tp_status |= int32_t(kStatusIngresSkipped);
            PAGLogMsg(3, 11, 280239, IngPath);
            return -1;
          }
          // Uses the item's path as given, because lstat on a path with a trailing slash follows
          // the link. With OneFileSystemFlag set, a link to a directory on another device is
          // refused rather than walked.
          struct stat lst, target;
          char bare[4096];
          CopyText(bare, sizeof bare, path, sizeof bare - 1);
          if (UagFlagIsSet(OneFileSystemFlag) && lstat(bare, &lst) == 0 && S_ISLNK(lst.st_mode) &&
              stat(bare, &target) == 0 && lst.st_dev != target.st_dev) {
            PAGLogMsg(1, 0, 280070, SnapDirBase);
            return -1;
          }
        }
        if (BeginSnapShot(2, &handle, SnapDirBase) != 0) LogSnapFailure();
        if (SetWalkList(item.pszFileList, item.pszFileList ? item.nFiles : 0) != 0) return -1;
      } else {
        // One file: its directory is walked with its name as the only entry.
        PAGLogMsg(3, 523, 280227, "(proc_ws) ", path);
        const char* slash = strrchr(path, '/');
        const char* base = slash ? slash + 1 : path;
        // The terminator is copied along with the name, since SetWalkList steps by it.
        single.assign(base, base + strlen(base) + 1);
        char dir[4096];
        DirectoryOf(path, dir, sizeof dir);
        item.nFiles = 1;
        // Moves fullpath from the file to its directory: "/etc/hosts" becomes "/etc/", while
        // "/hosts" becomes "/" without a second slash. st is read anew because WalkItem takes the
        // preferred device from it and the walk starts at the directory.
        if (!dz::FormatFits(fullpath, sizeof fullpath, "%s%s", dir, strcmp(dir, "/") == 0 ? "" : "/") ||
            stat(fullpath, &st) != 0) {
          pbk_fail(101, path);
          continue;
        }
        if (SetWalkList(single.data(), 1) != 0) return -1;
      }

      int r = WalkItem(st);
      if (r == 0) {
        WalkSucceeded();
      } else if (i == 0 && KVN_s && KVN_s->kBytesFromTarget == 0) {
        SessionStatus = SESSION_STATUS_FAILED;
      } else {
        SessionStatus = r == UAG_ABORT ? SESSION_STATUS_CANCELLED : SESSION_STATUS_NORMAL;
        if (job.nsessions < 1) job.nsessions = 1;
      }
      if (CloseSnapShot(handle, fullpath) != 0) LogSnapFailure();
      handle = 0;
      ClearWalkList();
      if (r != 0) return -1;
    }
    if (job.nsessions == 0 && SessionStatus != SESSION_STATUS_NORMAL && dbData)
      ++dbData->jobRec.TotalMissedNodes;
  }
  ClearWalkList();

  if (SnapShotLevel && handle > 0 && CloseSnapShot(handle, fullpath) != 0) LogSnapFailure();
  agp_doPostOperations(perfName, 1, perf_path, &perf_handle);
  // Leaves the source tree, because a current directory inside a file system keeps it busy.
  if (chdir("/") != 0) PAGLogMsg(3, 523, 300098, "(proc_ws) ", "/", strerror(errno));

  int w = PAGWatchAbort();
  // Any abort marks the session cancelled; -1 goes further and ends the process here, after the
  // hook, without returning to AfterBackup.
  if (w != 0) {
    SessionStatus = SESSION_STATUS_CANCELLED;
    if (w == -1) {
      if (BackupCleanupHook) BackupCleanupHook(0);
      exit(1);
    }
  }
  // Tested last, so it overrides the cancelled status set just above.
  if (uint32_t(job.tp_status) & kStatusFlagged) SessionStatus = SESSION_STATUS_JOB_FLAGGED;
  return 0;
}

// ---- Closing the session ----------------------------------------------------------------

int AfterBackup(uint32_t startTime) {
  // Runs after a failed PreBackup too. Most failures here set the result to 3 and let the later
  // steps go on, so that the tape and the session still get closed.
  int result = 0;
  if (SessionStatus != SESSION_STATUS_NORMAL && KVN_s) ++KVN_s->nNodesMissed;

  if (CurrentTapeFormat == TAPE_FORMAT_TAR || CurrentTapeFormat == TAPE_FORMAT_CPIO) {
    if (CurrentTapeFormat == TAPE_FORMAT_CPIO) {
      int rc = WCpioSessTrailer();
      if (rc != 0) {
        PAGLogMsg(3, 523, 280224, "");
        return rc;
      }
    }
    // 2048 zero bytes end the archive, more than the two 512-byte zero blocks that mark the end of
    // a tar file.
    static const unsigned char zeros[4 * 512] = {};
    cmd_and_data(TLI_MOF, zeros, sizeof zeros, TLI_DEV_DATA);
    if (LocalDeviceAgent()) {
      PAGWriteFileTrailer();
    } else {
      unsigned char zero = 0;
      cmd_and_data(TLI_ENDF, &zero, 1, TLI_DEV_DATA);
    }
  }
  // The remote trailer is sent before the ring is drained; the local one follows below, after the
  // drain, and is left out when a span was cancelled.
  if (!LocalDeviceAgent() && PAGWriteSessionTrailer() != 0) result = 3;

  if (shmbuff) {
    if (countup() != 0) return 3;
    // The sender drains the ring; look again at once, then less and less
    // often (up to every 20 ms), rather than every second, so that a small
    // session does not wait here.
    dz::Backoff wait;
    // Waits until the count falls to zero. The debug message appears on polls 0, 200, 400 and so
    // on, not on each look.
    for (int polls = 0; shmbuff->count > 0; ++polls) {
      if (debugLevel >= 5 && polls % 200 == 0)
        PAGLogMsg(1, 0, 0, "flush shm slot(%d)", int(shmbuff->count));
      wait.Pause();
    }
  }
  SetShareMemoryMode(0);
  if (shmbuff) {
    shmbuff->e.BKStartAccumulate = 0;
    // Clears just the header part of the slot; the data behind it is left alone.
    if (unsigned char* tail = SHMTailSlot()) memset(tail, 0, SHM_SLOT_HEADER_SIZE);
  }
  if (LocalDeviceAgent() && shmbuff) countup();
  if (UagFlagIsSet(AsyncAbortFlag)) signal(SIGUSR2, SIG_IGN);
  if (LocalDeviceAgent() && !dagent_g_span_cancel_flag && PAGWriteSessionTrailer() != 0) result = 3;

  int rc = PAGCloseTape(CommonSrcDir, startTime);
  if (rc != 0) {
    PAGLogMsg(1, 523, 280133, rc);
    SessionStatus = SESSION_STATUS_FAILED;
    result = 3;
  }
  rc = PAGClientEndSession();
  if (rc != 0) {
    PAGLogMsg(3, 523, 280134, rc);
    SessionStatus = SESSION_STATUS_FAILED;
    result = 3;
  }

  // The division keeps fractions and the casts below drop them: 1536 bytes are 1.5 KB here and 1
  // in the statistics.
  TotalKBytes = TotalBytes / 1024;
  if (KVN_s) {
    KVN_s->kBytesFromTarget = uint32_t(TotalKBytes);
    KVN_s->kBytesToTape = KVN_s->kBytesFromTarget;
  }
  if (dbData) {
    // Type, method and flags are copied again because PreBackup may have changed the session type
    // since InitDBfield ran. The status replaces the failed mark set there.
    KVDB_SESSION_DATA& s = dbData->sessRec;
    s.sessStatus = SessionStatus;
    s.sessType = sh.sessionType;
    s.sessMethod = sh.sessionMethod;
    s.sessFlags = SessionFlagsWord(sh);
    s.totalFiles = KVN_s ? KVN_s->filesFromTarget : 0;
    s.totalKb = KVN_s ? KVN_s->kBytesFromTarget : 0;
    s.totalMissed = KVN_s ? KVN_s->nFilesMissed : 0;
    dbData->jobRec.TotalMissedFiles = s.totalMissed;
    if (!NOqzdb) {
      rc = PAGKVDBEndSession(dbData);
      if (rc != 0) {
        PAGLogMsg(3, 523, 280135, rc);
        result = 3;
      }
    }
  }
  return result;
}

// ---- One session ---------------------------------------------------------------------------

namespace {

// Encryption and compression of the session (steps that a disk or the job
// asks for). Returns -1 when compression tables cannot be built.
void SetupEncryption(KVDDISK* disk) {
  // Looks for a password in three places: the disk, the job's stored session header, then the
  // destination tape. An empty one from the first two leads on to the tape.
  const char* pw = DiskPassword(disk);
  if (pw) {
    CopyText(encryptpasswd, sizeof encryptpasswd, pw, kPasswordMax);
  } else if (job.sh) {
    SESSION_HEADER jsh{};
    LoadSessionHeader(job.sh->bytes, &jsh);
    CopyText(encryptpasswd, sizeof encryptpasswd, jsh.password, kPasswordMax);
    // The unpacked header holds the password in plain form, so the copy is wiped once it has been
    // used.
    memset(&jsh, 0, sizeof jsh);
  } else {
    encryptpasswd[0] = '\0';
  }
  const KVDTAPE* tape = DestinationTape();
  if (!encryptpasswd[0] && tape) {
    PAGLogMsg(1, 0, 0, "Setting Tape Password");
    CopyText(encryptpasswd, sizeof encryptpasswd, tape->pszSessionPW, kPasswordMax);
  }
}

// CRYPTFlag comes in as a request and leaves as the outcome: 1 when encryption is up, 0 when it
// could not be enabled. PrepareSessionHeader reads it later, so the header's encrypted bit follows
// the outcome. Tar and cpio sessions return at once.
void EnableEncryption() {
  if (!CRYPTFlag || IsTarCpio) return;
  encryptpasswd[kPasswordMax] = '\0';
  SetEncryptVar(encryptpasswd);
  if (PLX_EnableEncryption(encryptpasswd) != 0) {
    PAGLogMsg(3, 523, 280228);
    CRYPTFlag = 0;
    SetEncryptVar("");
    return;
  }
  CRYPTFlag = 1;
  PLX_SetupEncryptionKeyTable();
  PAGLogMsg(3, 11, 280230);
}

// Counts on ZipType having been zeroed for this session, since a false argument does not clear it.
// A failure to build the tables returns -1 and the session is not started.
int EnableCompression(bool on) {
  if (on) {
    ZipType = 2;
    ZipLevel = 1;
  }
  if (ZipType && !IsTarCpio) {
    SetCompressionVar(1, 2);
    if (SetCompHashTable(CompHashNum) != 0) {
      PAGLogMsg(3, 523, 280252);
      return -1;
    }
    PAGLogMsg(3, 11, 280231, CompHashNum);
  } else {
    SetCompressionVar(0, 0);
  }
  return 0;
}

// Refines the default level that push_ws_node_bk took from BKSnapShotLevel. The option bits 0x400,
// 0x800 and 0xC00 choose 1, 2 and 3; with none of them the default stays. Level 0 means no
// snapshot and cannot be raised by the bits.
void ChooseSnapshotLevel(KVDDISK* disk) {
  if (!disk || disk->usFileSystem != DISK_FS_SNAPSHOT) return;
  if ((disk->fOptions & DISK_OPT_NO_SNAPSHOT) || SnapShotLevel == 0) {
    SnapShotLevel = 0;
    PAGLogMsg(3, 11, 280150);
  } else {
    switch (disk->fOptions & DISK_OPT_SNAP_MASK) {
      case 0x400:
        SnapShotLevel = 1;
        PAGLogMsg(3, 11, 280151, "(File System)");
        break;
      case 0x800:
        SnapShotLevel = 2;
        PAGLogMsg(3, 11, 280151, "(Directory)");
        break;
      case 0xC00:
        SnapShotLevel = 3;
        PAGLogMsg(3, 11, 280151, "(File)");
        break;
      default:
        break;
    }
  }
  if (GetHowManyStackFS() == 0) PAGLogMsg(3, 11, 280152);
}

// Compares the text exactly, so a name with a trailing slash does not match an entry without one.
bool IsListedMountPoint(const char* name) {
  for (MNT_FS_LIST* m = mnt_fs_list; m; m = m->next)
    if (strcmp(m->mf.mountPoint, name) == 0) return true;
  return false;
}

// The session proper, once its settings are decided: steps from the base path
// to the session's close. dbData is allocated.
int RunSession(KVNODE* node, KVDDISK* disk, ROOT* root) {
  // With snapshots the base comes from the snapshot code, then from the mount table, and last from
  // the source directory itself; without them the last resort is "/".
  if (SnapShotLevel) {
    if (GetSnapFSBase(SnapFSBase, CommonSrcDir) != 0) {
      if (GetBaseFSPath(SnapFSBase, CommonSrcDir) != 0) {
        PAGLogMsg(1, 0, 280214, CommonSrcDir);
        CopyText(SnapFSBase, sizeof SnapFSBase, CommonSrcDir, sizeof SnapFSBase - 1);
      }
    }
  } else if (GetBaseFSPath(SnapFSBase, CommonSrcDir) != 0) {
    PAGLogMsg(1, 0, 280214, CommonSrcDir);
    CopyText(SnapFSBase, sizeof SnapFSBase, "/", 2);
  }

  if (RawDevice) {
    char raw[4096];
    // A single-file command names the device inside the source directory: "/dev" and "sda1" give
    // "/dev/sda1". The result replaces SnapFSBase, which PrepareSessionHeader then records as the
    // root directory.
    const bool fits = IsCmdSingleBk ? dz::FormatFits(raw, sizeof raw, "%s/%s", CommonSrcDir, CmsSingleFile)
                                    : dz::FormatFits(raw, sizeof raw, "%s", CommonSrcDir);
    if (!fits) {
      PAGLogMsg(1, 0, 300186, "(push_ws_node_bk) ", raw, strerror(ENAMETOOLONG));
      return -1;
    }
    NormPath(raw);
    CopyText(SnapFSBase, sizeof SnapFSBase, raw, sizeof SnapFSBase - 1);
    struct stat st;
    if (stat(SnapFSBase, &st) != 0) {
      PAGLogMsg(1, 0, 300186, "(push_ws_node_bk) ", SnapFSBase, strerror(errno));
      return -1;
    }
    // There are no raw character disk devices here: a block device serves.
    if (!S_ISCHR(st.st_mode) && !S_ISBLK(st.st_mode)) {
      PAGLogMsg(3, 523, 280244, SnapFSBase);
      return -1;
    }
    PAGLogMsg(3, 11, 280249, SnapFSBase);
  }

  PrepareSessionHeader(CommonSrcDir, KVN_s, disk, node);
  uint16_t special = SpecialSessionType(sh.description);
  if (special || doing_db_backup)
    CopyText(sh.rootDirectory, sizeof sh.rootDirectory, CommonSrcDir, sizeof sh.rootDirectory - 1);

  // A suspended disk gets its header and database fields filled in but returns before a database
  // session, an estimate or a tape is started, so there is nothing to close.
  const bool suspended = disk && (disk->fOptions & DISK_OPT_SUSPENDED);
  if (suspended) {
    PAGLogMsg(3, 11, 280140, DiskNameOrRoot(disk));
    ++job.nsuspended;
  }
  InitDBfield();
  if (suspended) return 0;

  if (special) dbData->sessRec.sessType = special;
  PAGWatchAbort();
  if (!NOqzdb) {
    int rc = PAGKVDBBeginSession(dbData);
    if (rc != 0) {
      // The backup goes on without the database. The flag also keeps the later calls that test it,
      // such as the one that ends the database session, from being made.
      NOqzdb = 1;
      PAGLogMsg(3, 523, 280141, rc);
    }
  }

  // Either the node or the job can turn the estimate off.
  const bool noEstimate = (node && (node->fOptions & NODE_OPT_NO_ESTIMATE)) ||
                          (qzqj && (qzqj->fOptions & JOB_OPT_NO_ESTIMATE));
  if (!noEstimate) {
    if (KVN_s) KVN_s->estimateFiles = 0;
    // The count runs beside the backup; its figures go out between objects.
    if (BeginEstimate(disk, CommonSrcDir) != 0) return -1;
  } else {
    PAGLogMsg(3, 11, 280286);
  }

  if (PAGInitTape() != 0) {
    // The estimate and the database session are already running at this point, so both have to be
    // ended before giving up.
    EndEstimate(false);
    if (!NOqzdb) {
      int rc = PAGKVDBEndSession(dbData);
      if (rc != 0) PAGLogMsg(3, 523, 280135, rc);
    }
    ++dbData->jobRec.TotalMissedNodes;
    return 3;
  }

  int handle = 0;
  // Opened on the base file system before anything is written and closed after the walk; proc_ws
  // opens and closes its own for the items in between.
  if (BeginSnapShot(1, &handle, SnapFSBase) != 0) LogSnapFailure();
  if (disk && disk->pszDiskName && !IsListedMountPoint(disk->pszDiskName) &&
      (sh.sessionType == SESSION_TYPE_FS || sh.sessionType == SESSION_TYPE_TAR ||
       sh.sessionType == SESSION_TYPE_CPIO))
    PAGLogMsg(3, 0, 280285, disk->pszDiskName);

  if (PreBackup(disk) != 0) {
    SessionStatus = SESSION_STATUS_FAILED;
    ++dbData->jobRec.TotalMissedNodes;
    dagent_g_pre_backup_ok = 0;
  } else {
    dagent_g_pre_backup_ok = 1;
    init_stack();
    session_start_Time = StampSvrDateTime();
    // The return value is not needed: proc_ws leaves its outcome in SessionStatus, which
    // AfterBackup reads.
    proc_ws(disk, node, root);
    free_stack();
  }
  // Ended before the session is closed; the argument tells whether the walk was reached.
  EndEstimate(dagent_g_pre_backup_ok != 0);
  if (CloseSnapShot(handle, CommonSrcDir) != 0) LogSnapFailure();
  int result = AfterBackup(session_start_Time);
  ReportEndBackUp();
  if (KVN_s) KVN_s->estimateFiles = 0;
  return result;
}

}  // namespace

namespace {

// Only the universal formats carry attribute streams: a job whose sessions
// are of another format says once that extended attributes stay behind.
void NoteFormatWithoutAttributes() {
  static bool said = false;
  if (said || !g_ea_backup_flag) return;
  const char* name = CurrentTapeFormat == TAPE_FORMAT_TAR    ? "tar"
                     : CurrentTapeFormat == TAPE_FORMAT_CPIO ? "cpio"
                     : CurrentTapeFormat == TAPE_FORMAT_OLD  ? "old-format"
                                                             : nullptr;
  if (!name) return;
  said = true;
  PAGLogMsg(3, 11, 280333, name);
}

}  // namespace

int push_ws_node_bk(KVNODE* node, KVDDISK* disk) {
  SessionStatus = SESSION_STATUS_NORMAL;
  if (KVN_s) {
    job.currentSequenceNumber = int32_t(KVN_s->tapeSequence);
    KVN_s->nFilesMissed = 0;
  }
  missedFileCount = 0;
  nDirs = 0;
  if (disk)
    PAGLogMsg(1, 0, 0, "Backing up %s", DiskNameOrRoot(disk));
  else
    PAGLogMsg(1, 0, 0, "Backing up node: %s", node && node->pszNodeName ? node->pszNodeName : "");

  TotalBytes = TotalKBytes = 0;
  memset(&sh, 0, sizeof sh);
  CurrentDisk = disk;
  SnapShotLevel = 0;
  IsTarCpio = 0;
  RawDevice = 0;

  // One zeroed node serves as the list's start. If it cannot be allocated, retrying is switched
  // off and the backup runs without it.
  if (IsRetryAtEOS) {
    FreeRetryFileList();
    retry_filelist = static_cast<RETRY_LIST*>(calloc(1, sizeof(RETRY_LIST)));
    retry_pointer = retry_filelist;
    if (!retry_filelist) {
      IsRetryAtEOS = 0;
      PAGLogMsg(3, 523, 280234);
    }
  }

  // These are globals that may still describe the disk before, so encryption and compression are
  // taken down before this session's options are read.
  CRYPTFlag = 0;
  SetEncryptVar("");
  ZipType = ZipLevel = 0;

  const uint32_t jobOptions = qzqj ? qzqj->fOptions : 0;
  bool compress = false;
  // 3 marks a wish of the job as a whole; for a disk it is turned into 1 below, as if the disk had
  // asked itself.
  if (jobOptions & JOB_OPT_ENCRYPT) CRYPTFlag = 3;
  if (!disk) {
    if (CRYPTFlag) SetupEncryption(nullptr);
    if (CRYPTFlag) EnableEncryption();
    compress = (jobOptions & JOB_OPT_COMPRESS) != 0;
    if (!CRYPTFlag && !compress) agp_doCleanupOperations();
  } else {
    agp_doCleanupOperations();
    switch (disk->usFileSystem) {
      case DISK_FS_SNAPSHOT:
        SnapShotLevel = BKSnapShotLevel;
        break;
      case DISK_FS_IMAGE:
        CurrentTapeFormat = TAPE_FORMAT_IMAGE;
        break;
      case DISK_FS_RAW:
        CurrentTapeFormat = TAPE_FORMAT_RAW;
        RawDevice = 1;
        break;
      default:
        CurrentTapeFormat = TAPE_FORMAT_UFF;
        break;
    }
    // A raw device cannot be written as tar or cpio, so those options are reported and ignored. If
    // a disk sets both, tar wins.
    if (CurrentTapeFormat == TAPE_FORMAT_RAW && (disk->fOptions & (DISK_OPT_TAR | DISK_OPT_CPIO))) {
      PAGLogMsg(3, 11, 280256);
    } else if (disk->fOptions & DISK_OPT_TAR) {
      CurrentTapeFormat = TAPE_FORMAT_TAR;
      IsTarCpio = 1;
      PAGLogMsg(3, 11, 280237);
    } else if (disk->fOptions & DISK_OPT_CPIO) {
      CurrentTapeFormat = TAPE_FORMAT_CPIO;
      IsTarCpio = 1;
      PAGLogMsg(3, 11, 280238);
    }
    if ((disk->fOptions & DISK_OPT_ENCRYPT) || CRYPTFlag == 3) {
      CRYPTFlag = 1;
      SetupEncryption(disk);
    }
    // Must follow the choice of format, because EnableEncryption does nothing once IsTarCpio is
    // set.
    EnableEncryption();
    compress = (disk->fOptions & DISK_OPT_COMPRESS) || (jobOptions & JOB_OPT_COMPRESS);
  }
  int result = EnableCompression(compress);
  // Remembers that the hash table was really built, so that the end of the method removes it just
  // in that case.
  bool tablesUp = result == 0 && ZipType && !IsTarCpio;
  if (result == 0) {
    SetTapeFormat(CurrentTapeFormat);
    // Cleared before the header is prepared, so a tar or cpio session is not marked encrypted and
    // nothing is disabled at the end.
    if (IsTarCpio) CRYPTFlag = 0;
    NoteFormatWithoutAttributes();
    ChooseSnapshotLevel(disk);
    if (NOqzdb) PAGLogMsg(3, 11, 280241);

    ROOT root{};
    CopyText(root.ServerName, sizeof root.ServerName, node ? node->pszNodeName : nullptr, sizeof root.ServerName - 1);
    CopyText(root.LoginName, sizeof root.LoginName, node ? node->pszUserName : nullptr, sizeof root.LoginName - 1);
    CopyText(root.Password, sizeof root.Password, node ? node->pszUserPW : nullptr, sizeof root.Password - 1);

    dbData = static_cast<TAPEBACKUPDATA*>(calloc(1, sizeof(TAPEBACKUPDATA)));
    if (!dbData) {
      PAGLogMsg(1, 0, 300029, "(push_ws_node_bk) ", strerror(errno));
      result = -1;
    } else {
      result = RunSession(node, disk, &root);
    }
    // Wipes the login password from the stack once the session no longer needs it.
    memset(root.Password, 0, sizeof root.Password);
  }

  // Reached on all paths, also when nothing was allocated, as free accepts null. Setting the
  // pointer to null keeps later tests of dbData truthful.
  free(dbData);
  dbData = nullptr;
  if (CRYPTFlag) PLX_DisableEncryption();
  if (tablesUp) RemoveCompHashTable();
  CurrentDisk = nullptr;
  return result;
}
