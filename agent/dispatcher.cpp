#include "agent/dispatcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agent/job_commands.h"
#include "agent/pipelines.h"
#include "agent/startup.h"
#include "backup/identity.h"
#include "backup/session_driver.h"
#include "backup/job_state.h"
#include "backup/source_path.h"
#include "backup/tarcpio.h"
#include "backup/walk.h"
#include "common/text.h"
#include "common/settings.h"
#include "device/device_agent.h"
#include "fs/groom.h"
#include "fs/mount_table.h"
#include "messages/agent_log.h"
#include "messages/catalog.h"
#include "net/shm_ring.h"
#include "agent/read_pipelines.h"
#include "tape/reports.h"
#include "tape/session_api.h"

unsigned char RawSessionHeader[RAW_SESSION_HEADER_BUFFER];
char UserLogTmpPath[1024];

namespace {

constexpr uint32_t EXT_OPT_LOCAL_SHM = 0x4000000;  // KVQJDTEX.fOptionsEx
constexpr uint32_t JOB_OPT_NO_DB = 0x1;            // KVQJDATATRANSFER.fOptions
constexpr uint32_t CONFIG_FLAG_NO_DB = 0x100;      // KVN_CONFIG.flags
// Tested both in the job's fOptions and in a disk's fOptions; the bit after it is tested in the
// disk's word alone.
constexpr uint32_t OPT_WITH_COMPARE = 0x20000;
constexpr uint32_t DISK_OPT_NO_COMPARE = 0x40000;
constexpr int DB_BACKUP_REFUSED = 53;

void SetFlag(UagFlagBit f, bool on) {
  if (on)
    UagFlagSet(f);
  else
    UagFlagClear(f);
}

// Gives null both for a missing disk array and for an item count of zero, so callers have one case
// to test.
KVDDISK* FirstDisk(const KVNODE* node) {
  KVDDISK* disks = KVNodeDisks(node);
  return disks && node->nDeviceItems > 0 ? disks : nullptr;
}

// Matches the mount point itself, not the mount that contains the path: with a mount at /data, the
// path /data/x finds nothing.
const MNT_FS* MountAt(const char* path) {
  if (!path) return nullptr;
  for (MNT_FS_LIST* m = mnt_fs_list; m; m = m->next)
    if (strcmp(m->mf.mountPoint, path) == 0) return &m->mf;
  return nullptr;
}

// The configuration word that tells the agent to keep no catalogue records.
// It arrives as sent (big-endian bytes read in host order).
bool ConfigSaysNoDatabase() {
  return config && (AsSentValue32(config->flags) & CONFIG_FLAG_NO_DB) != 0;
}

// The job report is gathered in a private temporary file and sent at the end.
void OpenUserLog() {
  if (!KVN_s) return;
  // Set before the early returns: -1 means no report is open, and RemoveUserLogTmp closes any
  // descriptor from 0 up.
  KVN_s->userLogFd = -1;
  UserLogTmpPath[0] = '\0';
  if (!qzqj || !qzqj->pszReportFile || !qzqj->pszReportFile[0]) return;
  const char* dir = getenv("TMPDIR");
  char path[sizeof UserLogTmpPath];
  snprintf(path, sizeof path, "%s/didaziv-report.XXXXXX", dir && *dir ? dir : "/tmp");
  // mkstemp writes the chosen name over the X characters, so the path is copied to UserLogTmpPath
  // only after it has succeeded.
  int fd = mkstemp(path);
  if (fd < 0) {
    PAGLogMsg(1, 0, 300130, qzqj->pszReportFile, strerror(errno));
    return;
  }
  // Reads and appends, like every writer of the report expects.
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_APPEND);
  dz::CopyCString(UserLogTmpPath, sizeof UserLogTmpPath, path);
  KVN_s->userLogFd = fd;
}

// A compare reads the session as a restore does, from the local device agent
// when the job has one: 0, or the failure to connect.
int ConnectForCompare() {
  if (!IsLocalBk || !LocalBackupOption) return 0;
  int rc = ConnectToDeviceAgent(2);
  if (rc != 0) UAG_DEBUG("Failed to connect to Device Agent, ret = [%d]", rc);
  return rc;
}

// Backup kinds: pre-backup command, checks, the pipeline, post-backup command.
int RunBackup(KVNODE* node, uint16_t jobType, bool* stale) {
  int result = 0;
  PrR = PoR = 0;
  if (doing_db_backup == DB_BACKUP_REFUSED) {
    if (jobType != JOB_TYPE_DB_LOCAL) {
      PAGLogMsg(3, 523, 280240);
      return -2;
    }
    doing_db_backup = 1;
    IsLocalBk = node && (node->fOptions & NODE_OPT_LOCAL) ? 1 : 0;
  } else {
    doing_db_backup = 0;
  }

  if (job.mode == 1) {
    if (int rc = ConnectForCompare()) return rc;
    KVN_s->phase = 5;
    if (job.sh) LoadSessionHeader(job.sh->bytes, &sh);
    result = node_compare(node, jobType);
  } else if (job.mode == 0) {
    PAGLogMsg(1, 0, 0, "push didaziv IsLocalBk=%d,LocalBackupOption=%d", IsLocalBk, int(LocalBackupOption));
    if (IsLocalBk && LocalBackupOption) {
      int rc = ConnectToDeviceAgent(1);
      if (rc != 0) {
        UAG_DEBUG("Failed to connect to Device Agent, ret = [%d]", rc);
        return rc;
      }
    }
    if (PrB) {
      result = DoPrePostProcess(1, PrescriptTimeOut);
      PAGLogMsg(1, 0, 0, "DoPrePostProcess ret=%d\n", result);
    }
    NOqzdb = ((qzqj->fOptions & JOB_OPT_NO_DB) || ConfigSaysNoDatabase()) ? 1 : 0;
    KVN_s->phase = 3;
    dir_cntl(PKGDIR, &bk_head);
    KVDDISK* first = FirstDisk(node);
    if (stale_nfs_list && first && first->pszDiskName && IsStaleNFS(first->pszDiskName)) {
      PAGLogMsg(3, 523, 280266, first->pszDiskName);
      *stale = true;
      return result;
    }
    PAGLogMsg(1, 0, 0, "before node_backup ret=%d\n", result);
    if (result == 0) result = node_backup(node);
  } else {
    PAGLogMsg(3, 523, 280186, "(pushAgent) ", int(job.mode));
  }
  if (PoB) result = DoPrePostProcess(3, 0);
  return result;
}

int RunRestore(KVNODE* node) {
  int result = 0;
  PrB = PoB = 0;
  if (IsLocalBk && LocalBackupOption) {
    int rc = ConnectToDeviceAgent(2);
    if (rc != 0) {
      UAG_DEBUG("Failed to connect to Device Agent, ret = [%d]", rc);
      return rc;
    }
  }
  if (PrR) DoPrePostProcess(2, PrescriptTimeOut);
  // Phase 4 stands for a restore, beside 3 for a backup and 5 for a compare.
  KVN_s->phase = 4;
  result = node_restore(node);
  if (PoR) result = DoPrePostProcess(4, PrescriptTimeOut);
  return result;
}

// The end of every job: what the job held, and the abandon message.
int EndJob(int result) {
  // Only -2 aborts here. Other failures pass through unchanged, such as the 3 that node_backup
  // returns when ClientExit fails.
  if (result == -2) PAGAgentAbort();
  FreeDirCntlList(&bk_head);
  // rmdir removes the directory only when it is empty; one that is already gone (ENOENT) is not
  // worth a message.
  if (SnapShotLevel && TmpSnapshot[0] && rmdir(TmpSnapshot) != 0 && errno != ENOENT)
    PAGLogMsg(1, 0, 280187, TmpSnapshot, strerror(errno));
  RemoveUserLogTmp();
  FreeJobScript();
  return result;
}

}  // namespace

// May be called repeatedly, from ClientExit, EndJob and the exit hooks: the descriptor goes back
// to -1 and the path to empty, so a later call finds nothing to do.
void RemoveUserLogTmp() {
  if (KVN_s && KVN_s->userLogFd >= 0) {
    close(KVN_s->userLogFd);
    KVN_s->userLogFd = -1;
  }
  if (UserLogTmpPath[0]) {
    unlink(UserLogTmpPath);
    UserLogTmpPath[0] = '\0';
  }
}

void show_buildinfo() { PAGLogMsg(3, 11, 0, "%s %s", ICA.AGName, ICA.StrBuildNum); }

int isVolumeReadOnly(const char* path) {
  const MNT_FS* m = MountAt(path);
  return m ? m->isReadOnly : 0;
}

const char* getDiskItemFilesysType(const char* path) {
  const MNT_FS* m = MountAt(path);
  return m ? m->filesysType : nullptr;
}

// The first disk's compare bit wins over everything. Failing that, the job's bit counts unless the
// disk opts out. With the job at 0x20000, a disk at 0x40000 gives 0, but a disk at 0x60000 gives
// 1.
int isWithCompare(const KVNODE* node) {
  const uint32_t jobOptions = qzqj ? qzqj->fOptions : 0;
  if (const KVDDISK* d = FirstDisk(node)) {
    if (d->fOptions & OPT_WITH_COMPARE) return 1;
    return (jobOptions & OPT_WITH_COMPARE) && !(d->fOptions & DISK_OPT_NO_COMPARE) ? 1 : 0;
  }
  return (jobOptions & OPT_WITH_COMPARE) ? 1 : 0;
}

// A null node counts as no options, which still sets SkipNfsFlag because that bit is read
// inverted. Options 0x110 (keep NFS, one file system) clear SkipNfsFlag and set OneFileSystemFlag.
void ProcNodeOpt() {
  KVNODE* node = job.a;
  const uint32_t opt = node ? node->fOptions : 0;
  const uint16_t jobType = qzqj ? qzqj->usJobType : 0;
  SetFlag(FollowLinkFlag, opt & NODE_OPT_FOLLOW_LINKS);
  SetFlag(SkipNfsFlag, !(opt & NODE_OPT_KEEP_NFS));
  SetFlag(RestoreAtimeFlag, opt & NODE_OPT_RESTORE_ATIME);
  SetFlag(OneFileSystemFlag, opt & NODE_OPT_ONE_FS);
  if (opt & NODE_OPT_POINT_IN_TIME) PointAndTimeFlag = 1;
  IsCheckPointBK = (opt & NODE_OPT_CHECK_POINT) ? 1 : 0;

  if ((opt & NODE_OPT_LOCAL) && jobType != JOB_TYPE_DB_LOCAL) {
    IsLocalBk = 1;
    GetDBDir(GbasePath, node);
    // IngPath goes in as the base directory, where ParseKVDBDCFG looks for its configuration, and
    // comes back as the database home. A failure empties it, which makes SkipIngBk and dblen3 zero
    // below.
    dz::CopyCString(IngPath, sizeof IngPath, GbasePath);
    if (ParseKVDBDCFG(IngPath) != 0) IngPath[0] = '\0';
    if (debugLevel > 3) {
      if (IngPath[0])
        PAGLogMsg(1, 0, 0, "(ProcNodeOpt) INGRES_HOME [%s]", IngPath);
      else
        PAGLogMsg(1, 0, 0, "(ProcNodeOpt) INGRES_HOME is not set");
    }
    SkipIngBk = IngPath[0] ? 1 : 0;
    dblen3 = int(strlen(IngPath));
    // Each length must be refreshed with its path. A base of /opt/db gives /opt/db/dbase/tmpcat
    // and a dblen1 of 20.
    snprintf(GdbPath1, sizeof GdbPath1, "%s/dbase/tmpcat", GbasePath);
    dblen1 = int(strlen(GdbPath1));
  } else {
    IsLocalBk = 0;
    GbasePath[0] = '\0';
  }

  vOpt = KVOPTION{};
  IsRetryAtEOS = 0;
  const uint32_t actions = qzqj ? qzqj->OpenFileInfo.fActions : 0;
  // Actions 1 to 3 take the retry numbers from the job, and 2 and 3 also set IsRetryAtEOS. Any
  // other value, or no job script, means 5 and 5 without it.
  if (actions >= 1 && actions <= 3) {
    vOpt.nRetryCount = qzqj->OpenFileInfo.nRetryCount;
    vOpt.nRetryInterval = qzqj->OpenFileInfo.nRetryInterval;
    if (actions != 1) IsRetryAtEOS = 1;
  } else {
    vOpt.nRetryCount = 5;
    vOpt.nRetryInterval = 5;
  }
  OpenUserLog();
}

int ClientExit() {
  if (KVN_s && KVN_s->userLogFd >= 0 && qzqj && qzqj->pszReportFile && qzqj->pszReportFile[0] &&
      UserLogTmpPath[0]) {
    // The report is closed before it is sent by path. Setting the descriptor to -1 keeps
    // RemoveUserLogTmp from closing it a second time.
    close(KVN_s->userLogFd);
    KVN_s->userLogFd = -1;
    PAGUpdateUserLog(UserLogTmpPath);
    RemoveUserLogTmp();
  }
  const uint16_t jobType = qzqj ? qzqj->usJobType : 0;
  // node_backup skips InitGroom for jobs with compare, so the job type alone does not show that
  // there is grooming to end.
  if ((jobType == 1 || jobType == 3 || jobType == 5) && IsGroomSetUp()) DeInitGroom();
  // An error marked in the ring turns the normal end of job into an abort. Without a ring the test
  // is passed over.
  if (shmbuff && shmbuff->e.pa_err) return PAGAgentAbort();
  return PAGSendEOJ();
}

void DisplayRestoreParameters() {
  const uint32_t o = qzqj ? qzqj->fOptions : 0;
  // These three options are reported only when the first destination has node type 0.
  if (qzqj && qzqj->pDestList && qzqj->nDestItems > 0 && qzqj->pDestList[0].usNodeType == 0) {
    if (o & 0x1000000) PAGLogMsg(3, 11, 300213);
    if (o & 0x2000000) PAGLogMsg(3, 11, 300214);
    if (o & 0x4000000) PAGLogMsg(3, 11, 300215);
  }
  if (o & 0x200000) PAGLogMsg(3, 11, 300216);
  // Exactly one of three messages is logged, and 0x400000 wins when both bits are set. Options
  // 0x600000 log 300216 and then 300217.
  if (o & 0x400000)
    PAGLogMsg(3, 11, 300217);
  else if (o & 0x800000)
    PAGLogMsg(3, 11, 300218);
  else
    PAGLogMsg(3, 11, 300219);
  switch (qzqj ? qzqj->OnConflictMethod : 0) {
    case 1: PAGLogMsg(3, 11, 300225, SGetStr(300220)); break;
    case 2: PAGLogMsg(3, 11, 300225, SGetStr(300221)); break;
    case 3: PAGLogMsg(3, 11, 300225, SGetStr(300222)); break;
    case 4: PAGLogMsg(3, 11, 300225, SGetStr(300223)); break;
    default: PAGLogMsg(3, 11, 300224); break;
  }
}

int pushAgent() {
  // A debugger attaches here and clears BreakPoint to let the job go on.
  while (*static_cast<volatile char*>(&BreakPoint)) sleep(1);
  PAGEnvSetup(tcpfd2, SHMSlotSize, PKGDIR);
  BackupCleanupHook = cleanup;
  memset(RawSessionHeader, 0, sizeof RawSessionHeader);

  STATISTICS_BLOCK* stats = nullptr;
  if (PAGGetSTBlock(&stats, RawSessionHeader) != 0) {
    PAGLogMsg(1, 0, 0, "PAGGetSTBlock ret=%d", -2);
    return EndJob(-2);
  }
  if (!qzqj || !qzqj->pKVQJDTEx) {
    PAGLogMsg(1, 0, 0, "Incorrect job script contents, NULL pKVQJDTEx.");
    return EndJob(0);
  }
  UAG_DEBUG("qzqj->pKVQJDTEx->fOptionsEx = [0X%08X]", unsigned(qzqj->pKVQJDTEx->fOptionsEx));
  LocalBackupOption = (qzqj->pKVQJDTEx->fOptionsEx & EXT_OPT_LOCAL_SHM) ? 1 : 0;
  UAG_DEBUG("LocalBackupOption = [%d]", int(LocalBackupOption));
  if (LocalBackupOption) {
    SetPAGLocalBackupMode();
    if (job.a) job.a->fOptions |= NODE_OPT_LOCAL;
  }

  KVN_s->nameSpace = 2;
  KVN_s->tapeID = job.vh ? GetVolumeRandomID(job.vh->bytes) : 0;
  dz::CopyCString(KVN_s->nodeName, sizeof KVN_s->nodeName, ICA.os.nodename);
  SetIASNodeType(FrontEndType);
  GetMountFSInfo(PKGDIR);

  const uint16_t jobType = qzqj->usJobType;
  // A compare after a backup (mode 1) reads its session too.
  if ((!IsBackupJobType(jobType) || job.mode == 1) && job.sh &&
      !SameInEitherOrder(uint32_t(job.sh->bytes[0]) | uint32_t(job.sh->bytes[1]) << 8 |
                             uint32_t(job.sh->bytes[2]) << 16 | uint32_t(job.sh->bytes[3]) << 24,
                         SESSION_HEADER_SIGNATURE)) {
    int rc = ParseTarCpioSH(RawSessionHeader);
    if (rc != 0) {
      PAGLogMsg(1, 0, 0, "ParseTarCpioSH ret=%d", rc);
      return EndJob(rc);
    }
  }
  if ((jobType == JOB_TYPE_RESTORE || jobType == JOB_TYPE_COMPARE) && job.sh)
    LoadSessionHeader(job.sh->bytes, &sh);

  ProcNodeOpt();

  KVNODE* node = job.a;
  if (UagFlagIsSet(NoUserSwitchFlag) || ICA.SingleMode) {
    ClearPwe();
  } else if (node && node->pszUserName && node->pszUserName[0]) {
    getpwe(node->pszUserName);
    // The ring is registered in the object home's file, which the job's user
    // may not be allowed to open: it is opened while we still can.
    if (pwe_found && jobType != JOB_TYPE_DB_LOCAL) KeepIPCFileOpen(PKGDIR);
    if (pwe_found && jobType != JOB_TYPE_DB_LOCAL && chuid(pwe.name, pwe.uid, pwe.gid) != 0) {
      PAGLogMsg(3, 523, 280075);
      return EndJob(-2);
    }
  }

  show_buildinfo();
  PAGLogMsg(1, 0, 0, "push didaziv jobtype=%d,mode=%d", int(jobType), int(job.mode));

  int result = 0;
  if (IsBackupJobType(jobType)) {
    bool stale = false;
    result = RunBackup(node, jobType, &stale);
    // A stale NFS source ends the job at once; the process exit releases it.
    if (stale) return result;
  } else if (jobType == JOB_TYPE_RESTORE) {
    result = RunRestore(node);
  } else if (jobType == JOB_TYPE_COMPARE) {
    KVN_s->phase = 5;
    result = ConnectForCompare();
    if (result == 0) result = node_compare(node, JOB_TYPE_COMPARE);
  }
  return EndJob(result);
}
