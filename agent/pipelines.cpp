#include "agent/pipelines.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "agent/dispatcher.h"
#include "agent/startup.h"
#include "backup/job_state.h"
#include "backup/session_driver.h"
#include "backup/source_path.h"
#include "common/text.h"
#include "common/backoff.h"
#include "common/byteorder.h"
#include "common/settings.h"
#include "filter/filters.h"
#include "fs/attr_stream.h"
#include "fs/groom.h"
#include "fs/mount_table.h"
#include "fs/snapshot.h"
#include "messages/agent_log.h"
#include "net/jobscript.h"
#include "net/packet.h"
#include "net/shm_ring.h"
#include "net/socket.h"
#include "tape/reports.h"
#include "tape/session_api.h"

namespace {

constexpr char kWhatModulePipeline = 28;

// The check-point file is named by the text stored right behind the end of
// the node's OS version string.
int SetUpCheckPoint(const KVNODE* node) {
  const char* name = "";
  // Steps over the version string and its terminator, so the sender must have put a second string
  // there. For "5.4" followed by "/snap/vol1", the offset is 3 + 1 and name is /snap/vol1.
  if (node && node->pszNodeOSVer) name = node->pszNodeOSVer + strlen(node->pszNodeOSVer) + 1;
  if (!name[0] || !strchr(name, '/')) {
    PAGLogMsg(3, 523, 280235, name);
    return -1;
  }
  dz::CopyCString(CheckPointFile, sizeof CheckPointFile, name);
  PAGLogMsg(3, 11, 280145, CheckPointFile);
  struct stat st;
  if (stat(CheckPointFile, &st) != 0) {
    PAGLogMsg(3, 523, 280016, CheckPointFile, strerror(errno));
    return -1;
  }
  // CheckPointPath becomes the directory to work in: a directory is kept as it is, and a file
  // gives its parent. /snap/a.img gives /snap, while /a.img gives / because the leading slash is
  // kept.
  dz::CopyCString(CheckPointPath, sizeof CheckPointPath, CheckPointFile);
  if (!S_ISDIR(st.st_mode)) {
    char* slash = strrchr(CheckPointPath, '/');
    if (slash == CheckPointPath)
      slash[1] = '\0';
    else if (slash)
      *slash = '\0';
  }
  return 0;
}

// An unknown type counts as capable. getDiskItemFilesysType returns null for any path that is not
// itself a mount point, so such disks keep extended attributes on.
bool ExtendedAttributeFs(const char* type) {
  if (!type) return true;
  for (const char* t : {"ext2", "ext3", "ext4", "nssvol", "xfs"})
    if (strcmp(type, t) == 0) return true;
  return false;
}

bool BackedUpFileSystem(uint16_t fs) { return fs == 0 || fs == 15 || fs == 17 || fs == 18 || fs == 23; }

// The disks of the node in order; a node without disks is backed up once as
// a whole.
int BackUpDisks(KVNODE* node) {
  int result = 0;
  KVDDISK* disks = KVNodeDisks(node);
  const uint32_t n = disks ? node->nDeviceItems : 0;
  PAGLogMsg(1, 0, 0, "Backup items =%d", int(node ? node->nDeviceItems : 0));
  const bool keepAtime = UagFlagIsSet(RestoreAtimeFlag);
  for (uint32_t i = 0; i < (n ? n : 1); ++i) {
    KVDDISK* disk = n ? &disks[i] : nullptr;
    IsCmdSingleBk = 0;
    CmsSingleFile[0] = '\0';
    if (disk && UagFlagIsSet(OneFileSystemFlag) && disk->usFileSystem != DISK_FS_RAW &&
        bypassFS(disk->pszDiskName)) {
      PAGLogMsg(3, 11, 280070, disk->pszDiskName);
      PAGLogMsg(3, 0, 0, "<%s> is bypassed", disk->pszDiskName);
      continue;
    }
    if (GetCommonPath(CommonSrcDir, node, int(i)) == -1) {
      PAGAgentAbort();
      return result;
    }
    InitNodeFilter(node, CommonSrcDir, 1);
    if (!disk || !disk->pszDiskName || !disk->pszDiskName[0]) {
      result = push_ws_node_bk(node, nullptr);
      break;
    }
    if (UagFlagIsSet(OneFileSystemFlag)) {
      const char* type = getDiskItemFilesysType(disk->pszDiskName);
      g_ea_backup_flag = !g_ea_no_capture && ExtendedAttributeFs(type) ? 1 : 0;
      // Not silent: the attributes of such a disk are not in its session.
      if (!g_ea_no_capture && !g_ea_backup_flag) PAGLogMsg(3, 11, 280338, disk->pszDiskName, type ? type : "");
    }
    if (isVolumeReadOnly(disk->pszDiskName)) UagFlagClear(RestoreAtimeFlag);
    if (BackedUpFileSystem(disk->usFileSystem)) {
      InitDiskFilter(disk, CommonSrcDir, 1);
      int r = push_ws_node_bk(node, disk);
      DeInitFilter(1);
      if (r != 0) result = r;
    } else {
      PAGLogMsg(3, 11, 280146, CommonSrcDir);
    }
    if (keepAtime)
      UagFlagSet(RestoreAtimeFlag);
    else
      UagFlagClear(RestoreAtimeFlag);
  }
  return result;
}

// After the end of the job: the ring drains, then the server closes.
void WaitForServerClose(bool madeNonBlocking) {
  if (debugLevel > 0) PAGLogMsg(1, 0, 280147, int(getpid()), int(nMsecs));
  PAGLogMsg(1, 0, 280011);
  // Polled at once, then less and less often: the ring is usually empty
  // within a moment.
  SHMWakeConsumer();
  for (dz::Backoff wait; shmbuff && shmbuff->count > 0 && !shmbuff->e.childpause;) wait.Pause();
  if (madeNonBlocking) {
    int flags = fcntl(tcpfd2, F_GETFL);
    if (flags < 0 || fcntl(tcpfd2, F_SETFL, flags & ~O_NONBLOCK) != 0) PAGLogMsg(1, 0, 280009);
  }
  char buf[8];
  ssize_t r;
  do {
    r = read(tcpfd2, buf, sizeof buf);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    if (errno == ECONNRESET) {
      if (debugLevel > 2) PAGLogMsg(1, 0, 280149);
      connrelease(0);
    } else if (debugLevel > 2) {
      PAGLogMsg(1, 0, 280148);
    }
  }
}

}  // namespace

namespace {

// Slots the sender takes under one send lock at most: the parent's own
// packets (ring mode off) wait no longer than that many slots' sends.
constexpr unsigned SEND_BATCH_SLOTS = 16;

// Checks and logs one slot; its fill count, or -1 when it claims too much.
long CheckedSlotFill(const unsigned char* slot) {
  uint32_t fill = SHMGetSlotFill(slot);
  if (fill > SHMSlotCapacity()) {
    PAGLogMsg(1, 523, 0, "(paraSendDaemon): slot claims %u bytes, more than its %u", unsigned(fill),
              unsigned(SHMSlotCapacity()));
    return -1;
  }
  if (debugLevel > 6) PAGLogMsg(1, 0, 0, "(paraSendDaemon): Sending %d", int(fill));
  if (GetLogDebugLevel() > 112) {
    const unsigned char* data = slot + SHM_SLOT_HEADER_SIZE;
    for (uint32_t at = 0; at + TLI_HEADER_SIZE <= fill;) {
      TLI_HEADER h = UnpackTliHeader(data + at);
      uint32_t length = uint32_t(h.status) << 16 | h.blkOffset;
      PAGLogMsg(1, 0, 0, "     (paraSendDaemon): cmd %d: seq %d: offset %d size %d status %d", int(h.command),
                int(h.sequenceNo), int(at), int(length), int(h.status));
      at += uint32_t(TLI_HEADER_SIZE) + length;
    }
  }
  return fill;
}

}  // namespace

// Every slot that is already published when the sender looks goes out under
// one send lock and is released in one step, so that a sender that falls
// behind catches up with fewer hand-offs.
int paraSendDaemon(int fd) {
  for (;;) {
    if (CheckAnyInShm() != 0) return -1;
    const unsigned ready = std::min(SHMPublishedSlots(), SEND_BATCH_SLOTS);
    bool locked = false;
    int rc = 0;
    for (unsigned i = 0; i < ready && rc == 0; ++i) {
      unsigned char* slot = SHMHeadSlotAt(i);
      long fill = slot ? CheckedSlotFill(slot) : -1;
      if (fill < 0) {
        rc = -1;
        break;
      }
      if (fill == 0) continue;
      if (!locked) {
        ScanMergeSendLock();
        locked = true;
      }
      if (Send(fd, slot + SHM_SLOT_HEADER_SIZE, size_t(fill)) != 0) rc = -1;
    }
    if (locked) ScanMergeSendUnLock();
    if (rc != 0) return -1;
    if (countdownSlots(ready) != 0) return -1;
    if (shmbuff->e.eoj) {
      for (;;) pause();
    }
  }
}

int node_backup(KVNODE* node) {
  SetShareMemoryMode(0);
  SetCurMode(CUR_MODE_BACKUP);
  if (doing_db_backup)
    PAGLogMsg(3, 11, 280068, ICA.os.nodename);
  else
    PAGLogMsg(3, 11, 280005, IAS.KVServerName, IAS.IPaddr,
              node && node->pszUserName ? node->pszUserName : "");

  if (IsCheckPointBK && SetUpCheckPoint(node) != 0) {
    PAGAgentAbort();
    return -1;
  }
  if (GetAllStackFS() != 0) {
    PAGAgentAbort();
    return -1;
  }
  SetShareMemorySlotSize(SHMSlotSize);
  SetConfiguredSockBufSize(tcpfd2, SO_SNDBUF);
  log_parameters(0);

  int rc = SetupShareMemory(PKGDIR);
  if (rc == -2) {
    if (debugLevel >= 1) PAGLogMsg(1, 0, 300183, "(node_backup) ");
    SetShareMemoryMode(0);
    PAGAgentAbort();
    return -1;
  }
  if (rc != 0) return -1;
  shmbuff->e.WhatModule = kWhatModulePipeline;

  bool madeNonBlocking = false;
  if (!UagFlagIsSet(BlockingSocketFlag)) {
    int flags = fcntl(tcpfd2, F_GETFL);
    if (flags < 0 || fcntl(tcpfd2, F_SETFL, flags | O_NONBLOCK) != 0)
      PAGLogMsg(1, 0, 280008);
    else
      madeNonBlocking = true;
  }

  // A SIGTERM that reaches the child before it has dropped the parent's
  // handler would run the parent's exit in the child: hold it until then.
  sigset_t term, saved;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_BLOCK, &term, &saved);
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    PAGLogMsg(1, 0, 300010, strerror(errno));
    PAGAgentAbort();
    return -1;
  }
  if (pid == 0) {
    RingChildEndsWithParent(parent);
    signal(SIGTERM, SIG_DFL);
    signal(SIGCHLD, SIG_DFL);
    signal(SIGPIPE, connrelease);
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    didno = -1;
    if (paraSendDaemon(tcpfd2) != 0) _exit(EXIT_CHILD_FAILED);
    _exit(EXIT_AGENT_DONE);
  }
  didno = pid;
  sigprocmask(SIG_SETMASK, &saved, nullptr);
  PAGLogMsg(0x21, 0, 0, "<node_backup> Forked child %d", int(pid));
  signal(SIGCHLD, cleanup);
  InstallStallNoticeHandler();

  if (!isWithCompare(node) && InitGroom(node) != 0) {
    PAGAgentAbort();
    return -1;
  }

  int result = BackUpDisks(node);
  if (ClientExit() != 0) {
    result = 3;
  } else {
    WaitForServerClose(madeNonBlocking);
  }
  return result;
}
