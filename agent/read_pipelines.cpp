/*
 * Runs a restore or a compare as two processes joined by the shared-memory ring: the parent reads
 * the session into slots and a forked child takes them out. Both entry points first turn the
 * session header and the job's options into process-wide settings (tape format, decryption key,
 * compression, raw-device flag), then change into the destination directory, and only then set up
 * the ring and fork, so that the child inherits all of it. After the reading the parent waits for
 * the child to drain the ring, copies the child's statistics out of the ring's environment block
 * and leaves through ClientExit. A failure before the fork goes through PAGAgentAbort and returns
 * -1.
 */
#include "agent/read_pipelines.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "agent/dispatcher.h"
#include "agent/startup.h"
#include "backup/identity.h"
#include "backup/job_report.h"
#include "common/text.h"
#include "common/backoff.h"
#include "common/result.h"
#include "common/settings.h"
#include "filter/make_path.h"
#include "messages/agent_log.h"
#include "messages/mbstring.h"
#include "net/jobscript.h"
#include "net/shm_ring.h"
#include "net/socket.h"
#include "platform/perf_hooks.h"
#include "restore/compare.h"
#include "restore/object_restore.h"
#include "restore/restore_job.h"
#include "restore/restore_paths.h"
#include "restore/stream_parser.h"
#include "tape/reports.h"
#include "tape/session_api.h"
#include "tape/session_state.h"
#include "tape/tape_read.h"
#include "transform/cipher.h"
#include "transform/password_codec.h"

namespace {

constexpr char kWhatModulePipeline = 28;
constexpr size_t kSessionPasswordChars = 23;
constexpr uint32_t TAPE_STATUS_SESSION_FAILED = 0x4000;

// The header's session password as text (decoded first when the server runs
// on NetWare), at most 23 characters.
void HeaderPassword(char out[kSessionPasswordChars + 1]) {
  // The decoding below changes its buffer in place, so it works on a copy; sh.password stays as it
  // came and a later call starts from the same bytes.
  unsigned char pw[sizeof sh.password + 8] = {};
  memcpy(pw, sh.password, sizeof sh.password);
  // DavodoInitVar sets SrvPlatform to 3 when SRV_PLATFORM is NETWARE. Other servers' passwords are
  // copied as they stand.
  if (SrvPlatform == 3) KVQRTEncDcrypt(KV_MODE_SIMPLE, KV_DECIPHER, pw, nullptr, int(sizeof sh.password));
  memcpy(out, pw, kSessionPasswordChars);
  // The memcpy brings no terminator when the password fills all 23 characters, so it is written
  // here in every case.
  out[kSessionPasswordChars] = '\0';
  memset(pw, 0, sizeof pw);
}

// No tape, no password pointer and an empty password all come back as null, so callers test one
// pointer. The result points into the job's own data and is not a copy.
const char* JobSessionPassword() {
  const KVDTAPE* tape = job.asdTape;
  return tape && tape->pszSessionPW && tape->pszSessionPW[0] ? tape->pszSessionPW : nullptr;
}

// HeaderPassword cuts at 23 characters, so the comparison stops there too: a job password of 30
// characters matches a header that holds its first 23.
bool SamePassword(const char* a, const char* b) { return strncmp(a, b, kSessionPasswordChars) == 0; }

// The key into the session layer and the cipher. 0, or -1 after message 280232.
int EnableDecryption(const char* key) {
  dz::CopyCString(encryptpasswd, sizeof encryptpasswd, key);
  // The key is cut to the length SamePassword compares, so two passwords that count as equal also
  // give the same key.
  encryptpasswd[kSessionPasswordChars] = '\0';
  SetEncryptVar(encryptpasswd);
  // The key table is set up only after the session layer has accepted the password. On failure
  // encryptpasswd stays filled in, and the callers abandon the job.
  if (PLX_EnableEncryption(encryptpasswd) != 0) {
    PAGLogMsg(3, 523, 280232);
    return -1;
  }
  PLX_SetupEncryptionKeyTable();
  return 0;
}

// Sets the global ZipType and ZipLevel and hands the same choice to the session layer. An old
// session is read with type 0 whatever its header says.
void SetUpCompression(bool oldSession) {
  // The header's two flag fields make one word with sessionFlags1 on top: a sessionFlags1 of 0x04
  // gives the 0x400 tested below, and 0x08 gives the 0x800 of the encryption checks.
  const uint16_t flags = uint16_t(sh.sessionFlags | sh.sessionFlags1 << 8);
  if ((flags & 0x400) || sh.compressionType) {
    ZipType = oldSession ? 0 : char(sh.compressionType);
    ZipLevel = char(sh.compressionLevel);
    if (ZipType)
      SetCompressionVar(ZipLevel, ZipType);
    else
      SetCompressionVar(0, 0);
  } else {
    // The -C option may have left a type in ZipType; it must not carry over to a session whose
    // header names no compression.
    ZipType = 0;
    SetCompressionVar(0, 0);
  }
}

// Null when the node has no disk entries, judged by the count as well as the pointer, so a caller
// that gets a pointer may read its fields.
KVDDISK* FirstDisk(const KVNODE* node) {
  KVDDISK* disks = KVNodeDisks(node);
  return disks && node->nDeviceItems > 0 ? disks : nullptr;
}

// A raw-device session restores into (or compares with) a device: the
// destination's last component names it, its directory becomes the
// destination. 0, or -1 after the message.
int SetUpRawDevice(char* dest, size_t size, const char* tag, int okMessage) {
  // For /dev/da1, RawDevName becomes da1, full keeps /dev/da1 for the checks, and dest is cut to
  // /dev. For /da1 the slash is the first character, so it is kept and dest becomes "/". A
  // destination without a slash is left alone.
  char* slash = strrchr(dest, '/');
  dz::CopyCString(RawDevName, sizeof RawDevName, slash ? slash + 1 : dest);
  char full[4096];
  dz::CopyCString(full, sizeof full, dest);
  if (slash == dest)
    dest[1] = '\0';
  else if (slash)
    *slash = '\0';
  struct stat st;
  // stat follows symbolic links, so a link to a device is accepted as well. It needs the full
  // path, because dest has been shortened by now.
  if (stat(full, &st) != 0) {
    PAGLogMsg(1, 0, 300186, tag, full, strerror(errno));
    return -1;
  }
  // A block device stands in for a raw character device on this platform.
  if (!S_ISCHR(st.st_mode) && !S_ISBLK(st.st_mode)) {
    PAGLogMsg(3, 523, 280244, full);
    return -1;
  }
  PAGLogMsg(3, 11, okMessage);
  (void)size;
  return 0;
}

// Waits for the child to drain the ring (or to stop taking slots), then
// unless the reading failed for its end of the job. The count is noted once a
// second; the polls are short naps growing to 1 ms, so that the end of the
// job follows the writer's end at once (the naps cost this otherwise idle
// process only).
void WaitForWriter(int result, int drainFlags, int drainLevel) {
  // The ring must be empty before the end of the job is awaited, and only the child empties it,
  // hence the wake-up before the first nap.
  dz::Backoff drain(1000);
  SHMWakeConsumer();
  for (long noted = -1; shmbuff && shmbuff->count > 0 && !shmbuff->e.childpause;) {
    // noted starts at -1, so second 0 is reported too; after that a line appears when the whole
    // second changes. The time is divided down from microseconds: 2300000 counts as second 2.
    if (drain.waited() / 1000000 != noted && debugLevel > drainLevel) {
      noted = drain.waited() / 1000000;
      PAGLogMsg(drainFlags, 0, 280184, int(shmbuff->count));
    }
    drain.Pause();
  }
  // A failed read sends no normal end, so no eoj is awaited. The result -2 is not in this test: a
  // restore that ends with it still waits for the writer.
  if (result == UAG_ABORT || result == -1) return;
  if (debugLevel > 0 && shmbuff && !shmbuff->e.eoj) PAGLogMsg(5, 0, 280185);
  // There is no time limit in this loop. It ends with eoj or when shmbuff is gone; if the child
  // ends first, the SIGCHLD handler set by ParentSignals comes into play.
  for (dz::Backoff end(1000); shmbuff && !shmbuff->e.eoj;) end.Pause();
}

// The writer's statistics, as its end of the job left them in the block.
void TakeWriterStatistics() {
  // The child counts in its own memory after the fork, so the shared block is the way its figures
  // reach this process. Call this after WaitForWriter, and before ClientExit.
  if (!KVN_s || !shmbuff) return;
  const ENV_VAR& e = shmbuff->e;
  KVN_s->kBytesToTarget = e.kBytesToTarget;
  KVN_s->kBytesFromTarget = e.kBytesFromTarget;
  KVN_s->filesToTarget = e.filesToTarget;
  KVN_s->filesFromTarget = e.filesFromTarget;
  KVN_s->nFilesMissed = e.howmanymissed;
  KVN_s->xferSize = e.xferSize;
  KVN_s->HBxferSize = e.h_xferSize;
}

// Fork with SIGTERM held until the child has dropped the parent's handler.
pid_t ForkChild() {
  sigset_t term, saved;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_BLOCK, &term, &saved);
  // Read before the fork: in the child, getppid() could already name another process if the parent
  // had ended in the meantime.
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    RingChildEndsWithParent(parent);
    // Signal handlers survive a fork. Without these resets the child could run the parent's
    // cleanup code on its own signals.
    signal(SIGTERM, SIG_DFL);
    signal(SIGCHLD, SIG_DFL);
    signal(SIGPIPE, connrelease);
    // The child has no child of its own. In the parent, the caller stores the returned pid in
    // didno.
    didno = -1;
  }
  // Runs in both processes, and after a failed fork too. A SIGTERM held back in the parent is
  // delivered here, to the parent's own handler.
  sigprocmask(SIG_SETMASK, &saved, nullptr);
  return pid;
}

// For the parent only, after the fork; the child must keep the default actions that ForkChild gave
// it.
void ParentSignals() {
  signal(SIGCHLD, cleanup);
  InstallStallNoticeHandler();
}

// The hooks are plain globals, so they must be set before the fork for the writer child to have
// them as well.
void InstallReportHooks() {
  RestoreBeginReportHook = ReportBeginRestore;
  RestoreItemReportHook = report;
  RestoreEndReportHook = PushReportEndRestore;
}

// The ring of a restore or compare. 0, or -1 after the abort.
int SetUpReadRing() {
  // SHMSlotSize holds the ring's slot size just for this call. It goes back to the data size
  // straight after, also on failure, because the rest of the pipeline works with
  // RESTORE_SLOT_BYTES.
  SHMSlotSize = RESTORE_RING_SLOT_SIZE;
  int rc = SetupShareMemory(PKGDIR);
  SHMSlotSize = RESTORE_SLOT_BYTES;
  if (rc != 0) {
    if (rc == -2) PAGLogMsg(1, 0, 0, "Failed in GetIPC");
    PAGAgentAbort();
    return -1;
  }
  shmbuff->e.WhatModule = kWhatModulePipeline;
  return 0;
}

}  // namespace

// Where the codes run in step they are computed: type 22 gives 13 + 2 = 15, type 27 gives 18, type
// 42 gives 29. Types 10 to 12 are refused for a restore but keep their own number for a compare;
// type 75 is refused for a compare only. Unlisted types give 255, which is not negative, so the
// callers go on with it.
int ReadTapeFormatFor(uint16_t type, int compare) {
  switch (type) {
    case 10: case 11: case 12: return compare ? type : -1;
    case 20: case 21: case 22: case 23: return 13 + (type - 20);
    // Old-format and uff sessions share type 24: both readers take the format
    // from the first header.
    case 24: return 255;
    case 26: case 27: case 28: return 17 + (type - 26);
    case 30: return 20;
    case 31: return 21;
    case 32: return 22;
    case 33: return 24;
    case 35: return 25;
    case 36: return TAPE_FORMAT_TAR;
    case 37: return TAPE_FORMAT_CPIO;
    case 38: return TAPE_FORMAT_IMAGE;
    case 39: return 26;
    case 40: case 54: return 27;
    case 41: case 42: case 43: return 28 + (type - 41);
    case 44: return 32;
    case 45: return 33;
    case 50: return 34;
    case 61: return TAPE_FORMAT_RAW;
    case 75: return compare ? -1 : 255;
    case 77: return TAPE_FORMAT_UFF;
    case 82: return 37;
    default: return 255;
  }
}

// The checks come before any change to the destination: its directory is made only after the
// format was accepted, the passwords matched, the key was taken and, for a raw session, the device
// was found. The parent then reads through unix_ws_restore while paraWriteDaemon writes in the
// child.
int node_restore(KVNODE* node) {
  UagFlagClear(AsyncAbortFlag);
  // DavodoInitVar may have taken a value for this from QZ_ENV_OBJECT_OP. The loop that follows
  // holds the process while BreakPoint is non-zero; the volatile read lets a debugger clear it
  // from outside.
  doing_db_backup = 0;
  while (*static_cast<volatile char*>(&BreakPoint)) sleep(1);
  SHMSlotSize = RESTORE_SLOT_BYTES;
  SetShareMemorySlotSize(RESTORE_RING_SLOT_SIZE);
  if (KVN_s) {
    KVN_s->phase = 4;
    KVN_s->nFilesMissed = 0;
  }
  KVRestoreOpt = qzqj ? qzqj->OnConflictMethod : 0;
  InstallReportHooks();

  dz::CopyCString(CommonSrcDir, sizeof CommonSrcDir, sh.rootDirectory);
  NormPath(CommonSrcDir);
  const int format = ReadTapeFormatFor(sh.sessionType, 0);
  if (format < 0) {
    PAGLogMsg(3, 523, 280283, "NetWare");
    PAGAgentAbort();
    return -1;
  }
  CurrentTapeFormat = char(format);
  SetTapeFormat(format);
  // Set but not cleared: the -d option may have turned raw mode on already.
  if (sh.sessionType == SESSION_TYPE_RAW) RawDevice = 1;
  const uint16_t flags = uint16_t(sh.sessionFlags | sh.sessionFlags1 << 8);
  // Only a whole-session restore reads with the streamed session read, and
  // only from the server: a local device agent's session comes off its ring.
  cRestorePerformance = IsKVNOpen() && IsWholeSessionJob(job.asdTape) && !JobReadsFromLocalDeviceAgent() ? 1 : 0;

  // The session password.
  char headerPw[kSessionPasswordChars + 1];
  HeaderPassword(headerPw);
  const char* jobPw = JobSessionPassword();
  bool oldSession = false;
  // A password in the header must be matched by the job's, and a job without one counts as a
  // mismatch. Only when the header has none can the -?O option mark the session as old, which
  // turns off header-flagged decryption and compression below.
  if (headerPw[0]) {
    if (!jobPw || !SamePassword(headerPw, jobPw)) {
      memset(headerPw, 0, sizeof headerPw);
      PAGLogMsg(3, 523, 280243);
      PAGAgentAbort();
      return -1;
    }
  } else if (Old3xVersionTape) {
    oldSession = true;
  }

  // Encryption.
  if (flags & 0x800) {
    // The header marks the data as encrypted, but an old session or one without a header password
    // is still read as plain. Otherwise the session password is the key.
    CRYPTFlag = 1;
    if (oldSession) {
      CRYPTFlag = 0;
    } else if (headerPw[0]) {
      // Both passwords agree in their first 23 characters by now, and EnableDecryption uses no
      // more than that, so either choice gives the same key.
      const char* key = jobPw;
      if (AC5F0012) key = headerPw;
      if (!key || !SamePassword(headerPw, key)) {
        memset(headerPw, 0, sizeof headerPw);
        PAGLogMsg(3, 523, 280236);
        PAGAgentAbort();
        return -1;
      }
      if (EnableDecryption(key) != 0) {
        memset(headerPw, 0, sizeof headerPw);
        PAGAgentAbort();
        return -1;
      }
    } else {
      CRYPTFlag = 0;
    }
  } else if (CRYPTFlag != 2) {
    // With no encryption flag in the header, only the value 2 set by the -E option keeps
    // decryption on, with the password given there.
    CRYPTFlag = 0;
  } else if (EnableDecryption(encryptpasswd) != 0) {
    PAGAgentAbort();
    return -1;
  }
  // key may point into headerPw, so the buffer can be wiped only after EnableDecryption has copied
  // it.
  memset(headerPw, 0, sizeof headerPw);
  SetUpCompression(oldSession);

  // The destination.
  char dest[1024] = "/";
  // The path of the first disk's first item is the destination; without one, the disk name serves
  // if it begins with a slash. Otherwise "/" stays. Further disks and items are not looked at
  // here.
  KVDDISK* disk = FirstDisk(node);
  if (disk) {
    if (disk->nDiskItems > 0 && disk->pKVDiskItemList && disk->pKVDiskItemList[0].pszPath)
      dz::CopyCString(dest, sizeof dest, disk->pKVDiskItemList[0].pszPath);
    else if (disk->pszDiskName && disk->pszDiskName[0] == '/')
      dz::CopyCString(dest, sizeof dest, disk->pszDiskName);
  }
  ROOT root{};
  dz::CopyCString(root.ServerName, sizeof root.ServerName, node && node->pszNodeName ? node->pszNodeName : "");
  dz::CopyCString(root.LoginName, sizeof root.LoginName, node && node->pszUserName ? node->pszUserName : "");
  dz::CopyCString(root.Password, sizeof root.Password, node && node->pszUserPW ? node->pszUserPW : "");
  if (root.LoginName[0]) getpwe(root.LoginName);
  memset(root.Password, 0, sizeof root.Password);  // nothing below needs it

  PAGLogMsg(3, 11, 280004, IAS.KVServerName[0] ? IAS.KVServerName : IAS.IPaddr,
            node && node->pszUserName ? node->pszUserName : "", dest);
  const std::string volume = job.vh ? GetVolumeName(job.vh->bytes) : std::string();
  const unsigned sessionNo = KVN_s ? KVN_s->sessionNumber : 0;
  // A tape sequence of 0 is replaced by the session number for the message: sequence 0 in session
  // 12 shows 12.
  const int sequence = KVN_s && KVN_s->tapeSequence ? KVN_s->tapeSequence : int(sessionNo);
  PAGLogMsg(3, 3, 280130, volume.c_str(), unsigned(KVN_s ? KVN_s->tapeID : 0), sequence, sessionNo,
            node && node->pszNodeName ? node->pszNodeName : "");
  SetConfiguredSockBufSize(tcpfd2, SO_RCVBUF);
  log_parameters(1);
  DisplayRestoreParameters();

  agp_doCleanupOperations();
  char perfPath[AGP_PATH_BUFFER_SIZE] = {};
  int perfHandle = 0;
  const char* perfDisk = disk && disk->pszDiskName && disk->pszDiskName[0] ? disk->pszDiskName : "/";
  agp_doPreOperations(perfDisk, 2, perfPath, &perfHandle);

  if (RawDevice && SetUpRawDevice(dest, sizeof dest, "(node_restore) ", 280245) != 0) {
    PAGAgentAbort();
    return -1;
  }

  const uint32_t options = qzqj ? qzqj->fOptions : 0;
  size_t n = strlen(dest);
  // A destination that does not fit is refused, not cut, because a shortened path would name
  // another directory.
  if (!dz::FormatFits(root.Directory, sizeof root.Directory, "%s%s", dest, n && dest[n - 1] == '/' ? "/" : "")) {
    PAGLogMsg(3, 523, 0, "(node_restore) the destination %s is longer than %d bytes", dest,
              int(sizeof root.Directory - 1));
    PAGAgentAbort();
    return -1;
  }
  NormPath(root.Directory);
  // Directories made on the way to the destination belong to the job's user.
  if (pwe_found) SetMakePathOwner(pwe.uid, pwe.gid);
  // For a restore to the original place no directory is made here, so the chdir below fails if the
  // destination is missing.
  if (!(options & RESTORE_OPT_ORIGINAL_PLACE) && make_restore_dir(root.Directory) != 0) {
    PAGLogMsg(3, 523, 280076, "(Client Agent)");
    PAGAgentAbort();
    return -1;
  }
  // The working directory is inherited through fork, so this must come before ForkChild for the
  // writer to start there.
  if (chdir(root.Directory) != 0) {
    PAGLogMsg(3, 523, 280007, "(node_restore) ", root.Directory, strerror(errno));
    PAGLogMsg(3, 523, 280076, "Client Agent");
    PAGAgentAbort();
    return -1;
  }

  if (SetUpReadRing() != 0) return -1;

  pid_t pid = ForkChild();
  if (pid < 0) {
    PAGLogMsg(1, 0, 300010, strerror(errno));
    PAGAgentAbort();
    return -1;
  }
  if (pid == 0) {
    // The child leaves by _exit, so the exit handlers and buffered output it copied from the
    // parent do not run a second time.
    if (paraWriteDaemon(tcpfd2, root.Directory) != 0) _exit(EXIT_CHILD_FAILED);
    _exit(EXIT_AGENT_DONE);
  }
  // Stored before ParentSignals installs cleanup(), which tells the expected child from others by
  // its pid.
  didno = pid;
  PAGLogMsg(0x21, 0, 0, "<node_restore> Forked child %d", int(pid));
  ParentSignals();

  // Both 0 and -2 count the session, but -2 also marks it failed. Other results leave the job's
  // counters as they are.
  int result = unix_ws_restore(&root, options);
  if (result == 0) {
    ++job.nsessions;
  } else if (result == -2) {
    ++job.nsessions;
    job.tp_status |= TAPE_STATUS_SESSION_FAILED;
  }
  WaitForWriter(result, 1, 1);
  TakeWriterStatistics();
  // The final counts, misses included, for the server's job record.
  PAGLogRsd();
  // The reader's own result has served its purpose above; the caller gets the code from
  // ClientExit.
  result = ClientExit();
  agp_doPostOperations(perfDisk, 2, perfPath, &perfHandle);
  return result;
}

// Unlike the restore, the reading loop is written out here. Each turn claims the tail slot, fills
// it, writes its header and publishes it with countup(). The end travels through the ring as well:
// a slot with UAG_END_SESS for a normal end or 100 for a failure, both with length -1.
// paraCompareDaemon takes the slots in the child.
int node_compare(KVNODE* node, int jobType) {
  doing_db_backup = 0;
  SHMSlotSize = RESTORE_SLOT_BYTES;
  SetShareMemorySlotSize(RESTORE_RING_SLOT_SIZE);
  UagFlagClear(AsyncAbortFlag);
  // A compare reads the whole session: from a server of the open kind it
  // streams with the session read, as a whole-session restore does.
  cRestorePerformance = IsKVNOpen() && !JobReadsFromLocalDeviceAgent() ? 1 : 0;
  CompareEndReportHook = ReportEndCompare;
  CompareItemReportHook = report;

  const int format = ReadTapeFormatFor(sh.sessionType, 1);
  if (format < 0) {
    PAGLogMsg(3, 11, 280279);
    PAGAgentAbort();
    return -1;
  }
  const bool tarCpio = sh.sessionType == SESSION_TYPE_TAR || sh.sessionType == SESSION_TYPE_CPIO;
  // The size of the leading block that came with the job script: 1024 bytes for tar and cpio
  // sessions, 512 for others. The first read from the server goes in behind it.
  const int gap = tarCpio ? 1024 : 512;

  // The compare directory.
  char dir[4096] = "/";
  // currentDevNo picks the disk. A negative number, or one past the end such as 3 with two disks,
  // falls back to the first.
  KVDDISK* disks = KVNodeDisks(node);
  KVDDISK* disk = disks && node->nDeviceItems > 0
                      ? &disks[currentDevNo >= 0 && uint32_t(currentDevNo) < node->nDeviceItems ? currentDevNo : 0]
                      : nullptr;
  // After a backup, and for tar and cpio, the session's own root is compared. Otherwise a disk
  // with fewer than two items gives the item's path, or its own name when cHostType is 1 or there
  // is no path. With two or more items no single path fits, so the session's root is used again.
  if (jobType == 1 || tarCpio) {
    dz::CopyCString(dir, sizeof dir, sh.rootDirectory);
  } else if (disk) {
    const char* diskName = disk->pszDiskName && disk->pszDiskName[0] ? disk->pszDiskName : "/";
    if (disk->nDiskItems < 2) {
      if (qzqj && qzqj->cHostType == 1)
        dz::CopyCString(dir, sizeof dir, diskName);
      else if (disk->nDiskItems == 1 && disk->pKVDiskItemList && disk->pKVDiskItemList[0].pszPath)
        dz::CopyCString(dir, sizeof dir, disk->pKVDiskItemList[0].pszPath);
      else
        dz::CopyCString(dir, sizeof dir, diskName);
    } else {
      dz::CopyCString(dir, sizeof dir, sh.rootDirectory);
    }
  }
  // An empty path would make the chdir below fail, so it stands for the root.
  if (!dir[0]) dz::CopyCString(dir, sizeof dir, "/");
  dz::CopyCString(CommonSrcDir, sizeof CommonSrcDir, sh.rootDirectory);
  NormPath(CommonSrcDir);
  CurrentTapeFormat = char(format);
  SetTapeFormat(format);
  if (sh.sessionType == SESSION_TYPE_RAW) RawDevice = 1;

  const uint16_t flags = uint16_t(sh.sessionFlags | sh.sessionFlags1 << 8);
  if (flags & 0x800) {
    CRYPTFlag = 1;
    char key[kSessionPasswordChars + 1];
    // Here the key comes straight from the header; the job's password plays no part in a compare.
    HeaderPassword(key);
    int rc = EnableDecryption(key);
    memset(key, 0, sizeof key);
    if (rc != 0) {
      PAGAgentAbort();
      return -1;
    }
  } else if (CRYPTFlag != 2) {
    CRYPTFlag = 0;
  } else if (EnableDecryption(encryptpasswd) != 0) {
    PAGAgentAbort();
    return -1;
  }
  SetUpCompression(false);

  if (RawDevice && SetUpRawDevice(dir, sizeof dir, "(node_compare) ", 280247) != 0) {
    PAGAgentAbort();
    return -1;
  }
  NormPath(dir);

  const std::string volume = job.vh ? GetVolumeName(job.vh->bytes) : std::string();
  const unsigned sessionNo = KVN_s ? KVN_s->sessionNumber : 0;
  PAGLogMsg(3, 11, 280002, IAS.KVServerName[0] ? IAS.KVServerName : IAS.IPaddr,
            node && node->pszUserName ? node->pszUserName : "", dir);
  if (KVN_s && (KVN_s->estimateFiles || KVN_s->estimateKBytes)) {
    char files[UAG_LONG_TEXT_MAX], kbytes[UAG_LONG_TEXT_MAX];
    PAGLogMsg(3, 11, 280126, dir, volume.c_str(), sessionNo, UAGLongToString(KVN_s->estimateFiles, files),
              UAGLongToString(KVN_s->estimateKBytes, kbytes));
  } else {
    PAGLogMsg(3, 11, 280127, dir, volume.c_str(), sessionNo);
  }
  SetConfiguredSockBufSize(tcpfd2, SO_RCVBUF);
  log_parameters(2);

  if (chdir(dir) != 0) {
    PAGLogMsg(3, 523, 280007, "(node_compare) ", dir, strerror(errno));
    PAGLogMsg(3, 523, 280076, "Client Agent");
    PAGAgentAbort();
    return -1;
  }
  if (SetUpReadRing() != 0) return -1;
  if (KVN_s) {
    KVN_s->phase = 5;
    KVN_s->kBytesFromTarget = KVN_s->filesFromTarget = 0;
    // The precision stops the reading of wsAddress at 47 characters, so the field needs no
    // terminator within them.
    snprintf(KVN_s->nodeName, sizeof KVN_s->nodeName, "%.47s", sh.wsAddress);
  }

  pid_t pid = ForkChild();
  if (pid < 0) {
    PAGLogMsg(1, 0, 300010, strerror(errno));
    ReleaseIPC();
    PAGAgentAbort();
    return -1;
  }
  if (pid == 0) {
    if (paraCompareDaemon(tcpfd2, dir) != 0) _exit(EXIT_CHILD_FAILED);
    _exit(EXIT_AGENT_DONE);
  }
  didno = pid;
  PAGLogMsg(0x21, 0, 0, "<node_compare> Forked child %d", int(pid));
  ParentSignals();
  ReportBeginCompare();

  // The reader: the session from its start into the ring.
  int result = 0;
  if (AttachLocalReadRing() != 0) {
    // The compare process waits for slots: tell it the reading failed.
    result = UAG_ABORT;
    if (getshmbuf() == 0) {
      SetRestoreSlotHeader(SHMTailSlot(), 100, -1, 0);
      shmbuff->e.abortjob = 1;
      SetJobAborted();
      countup();
    }
  }
  const bool local = ReadsFromLocalDeviceAgent();
  bool first = true, firstSession = true;
  int32_t chunk = 0;
  while (result == 0) {
    // The child has stopped taking slots, so waiting for room could go on without end. result is
    // still 0 here, and the session is counted.
    if (shmbuff->e.childpause) break;
    WaitForRingRoom();
    if (getshmbuf() != 0) {
      PAGLogMsg(1, 0, 300012, "(node_compare) ", strerror(errno));
      result = UAG_ABORT;
      break;
    }
    unsigned char* data = SHMTailSlotData();
    size_t got = 0;
    long long counted;
    bool sessionRead = false;
    if (first) {
      // A local device agent starts at the session's first byte; the server
      // after the leading block, which came with the job script.
      if (local) {
        result = PAGReadTapeDataBulk(data, RESTORE_CHUNK, &got);
        counted = (long long)got;
      } else {
        // The front of the slot is left free for the leading block and the read is shortened by
        // the same amount. With a gap of 512 and 15872 bytes read, counted is 16384.
        result = PAGReadTapeDataBulk(data + gap, size_t(RESTORE_CHUNK - gap), &got);
        counted = gap + (long long)got;
      }
      first = false;
    } else if (cRestorePerformance) {
      // The last argument is 1 for the first of these reads and 0 afterwards.
      result = PAGReadTapeDataSession(data, RESTORE_SLOT_BYTES, &got, firstSession ? 1 : 0);
      firstSession = false;
      sessionRead = true;
      counted = (long long)got;
    } else {
      result = PAGReadTapeDataBulk(data, RESTORE_SLOT_BYTES, &got);
      counted = (long long)got;
    }
    const int16_t numchk = int16_t(ToMod16K(counted));
    // Session-read slots carry the status word before the data.
    ClearSlotTail(sessionRead ? data + 4 : data, counted);
    // The abort is known to this process alone; the shared flag carries it to the child.
    if (IsJobAborted()) shmbuff->e.abortjob = 1;
    if (result != 0) {
      if (result == UAG_END_SESS) {
        // Data that arrived together with the end goes out first as an ordinary slot. The end mark
        // needs a slot of its own, so another one is claimed.
        if (got > 0) {
          SetRestoreSlotHeader(SHMTailSlot(), 0, numchk, chunk);
          countup();
          if (getshmbuf() != 0) {
            PAGLogMsg(1, 0, 300012, "(node_compare) ", strerror(errno));
            return -1;
          }
        }
        SetRestoreSlotHeader(SHMTailSlot(), UAG_END_SESS, -1, 0);
        // A normal end is turned into 0, so that the code after the loop counts the session as
        // read.
        result = 0;
      } else {
        SetRestoreSlotHeader(SHMTailSlot(), 100, -1, 0);
        shmbuff->e.abortjob = 1;
        SetJobAborted();
      }
      countup();
      break;
    }
    // chunk is the sum of the lengths sent before this slot: slots of length 2, 2 and 1 carry 0, 2
    // and 4.
    SetRestoreSlotHeader(SHMTailSlot(), 0, numchk, chunk);
    chunk += numchk;
    countup();
  }

  // A failed read leaves no session counted. Only -2 and UAG_ABORT also set the failed bit in the
  // job's status.
  if (result != 0) {
    job.nsessions = 0;
    if (result == -2 || result == UAG_ABORT) job.tp_status |= TAPE_STATUS_SESSION_FAILED;
  } else {
    ++job.nsessions;
  }
  WaitForWriter(result, 5, 2);
  TakeWriterStatistics();
  return ClientExit();
}
