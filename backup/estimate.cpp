// The estimate: the backup's walk without sending, counting what the backup
// will send so that the server can show progress. It never opens a file and
// nothing in it stops the backup; totals go to the server every two minutes
// and once at the end.
#include "backup/estimate.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "backup/job_state.h"
#include "backup/session_driver.h"
#include "backup/source_path.h"
#include "backup/walk.h"
#include "common/settings.h"
#include "filter/pattern.h"
#include "fs/mount_table.h"
#include "messages/agent_log.h"
#include "messages/mbstring.h"
#include "net/jobscript.h"
#include "tape/db_records.h"

uint16_t curLevel1 = 0;
size_t SrcDirLen = 0;
volatile sig_atomic_t UpdateEstimationFlag = 0;

namespace {

constexpr const char* kEstName = "(estimate1) ";
constexpr size_t kPathMax = 4095;
constexpr unsigned kReportSeconds = 120;

bool FollowOrRaw() { return UagFlagIsSet(FollowLinkFlag) || RawDevice; }

int StatPath(const char* path, struct stat* st, const char* who) {
  const bool follow = FollowOrRaw();
  if ((follow ? stat(path, st) : lstat(path, st)) == 0) return 0;
  PAGLogMsg(1, 0, follow ? 300186 : 280016, who, path, strerror(errno));
  return -1;
}

// The same for an entry of the directory being read (fullpath names it in
// messages): the lookup starts at the directory instead of the root.
int StatEntryAt(DIR* d, const char* name, struct stat* st) {
  const bool follow = FollowOrRaw();
  if (fstatat(dirfd(d), name, st, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0) return 0;
  PAGLogMsg(1, 0, follow ? 300186 : 280016, kEstName, fullpath, strerror(errno));
  return -1;
}

// Whether the process may read every file whatever its mode says (root with
// the capability to override read permissions): then the estimate need not
// ask the kernel file by file.
bool ReadsEveryFile() {
  if (geteuid() != 0) return false;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  auto effective = [&](int cap) { return (data[cap / 32].effective & (1u << (cap % 32))) != 0; };
  return effective(CAP_DAC_OVERRIDE) || effective(CAP_DAC_READ_SEARCH);
}
bool readsEveryFile = false;

bool DotOrDotDot(const char* n) { return n[0] == '.' && (!n[1] || (n[1] == '.' && !n[2])); }

bool InFileList(const char* name) {
  return flist.nFiles > 0 && flist_tbl && fileInList1(name, int(flist.nFiles), flist_tbl[0]);
}

bool LocalDeviceAgent() { return IsLocalBk && LocalBackupOption; }

// The name table DoEstimate builds for an item's file list (names packed one
// after another, as the job script keeps them).
int SetNameList(char* names, uint32_t count) {
  free(flist_tbl);
  flist_tbl = nullptr;
  flist.nFiles = flist.size = 0;
  if (!names || count == 0) return 0;
  flist_tbl = static_cast<char**>(calloc(count, sizeof(char*)));
  if (!flist_tbl) return -1;
  char* p = names;
  for (uint32_t i = 0; i < count; ++i) {
    flist_tbl[i] = p;
    p += strlen(p) + 1;
  }
  flist.nFiles = flist.size = count;
  return 0;
}

void CountObject(const char* path, const struct stat& st) {
  if (!KVN_s) return;
  ++KVN_s->estimateFiles;
  const char* rel = strlen(path) > SrcDirLen ? path + SrcDirLen : "";
  snprintf(KVN_s->fileName, sizeof KVN_s->fileName, "%.32s", rel);
  if (RawDevice && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))) {
    uint64_t blocks = 0;
    uint32_t bsize = 0;
    if (GetDevSize(path, &blocks, &bsize) != 0) {
      PAGLogMsg(3, 523, 0, "%s: failed to get raw device size(%s)", path, TmpMesg);
      return;
    }
    const uint64_t bytes = blocks * bsize;
    KVN_s->fileSize = uint32_t(bytes);
    KVN_s->estimateKBytes += uint32_t(bytes / 1024);
    return;
  }
  if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
    const uint64_t size = uint64_t(st.st_size);
    TotalBytes += double(size);
    TotalKBytes = TotalBytes / 1024;
    KVN_s->fileSize = uint32_t(size);
    KVN_s->HBfileSize = uint32_t(size >> 32);
    KVN_s->estimateKBytes = uint32_t(TotalKBytes);
  }
}

void ArmReport() {
  signal(SIGALRM, TimeToUpdateEstimate);
  alarm(kReportSeconds);
}

}  // namespace

void TimeToUpdateEstimate(int) { UpdateEstimationFlag = 1; }

void estimate1(struct stat* dir, int staleFlag) {
  size_t end = strlen(fullpath);
  size_t slash = end;
  if (end == 1 && fullpath[0] == '/') {
    slash = 0;
  } else {
    if (end + 1 > kPathMax) return;
    fullpath[end] = '/';
    fullpath[end + 1] = '\0';
  }
  auto cut = [&] { fullpath[end] = '\0'; };
  auto append = [&](const char* name) {
    size_t n = strlen(name);
    if (slash + 1 + n > kPathMax) {
      fullpath[slash + 1] = '\0';
      PAGLogMsg(1, 0, 280067, kEstName, ".../", name, 4096);
      return false;
    }
    memcpy(fullpath + slash + 1, name, n + 1);
    return true;
  };

  // The directory's own checks see its path without the "/".
  cut();
  if (staleFlag) staleFlag = IsPartStaleNFS(fullpath);
  if (stale_nfs_list && staleFlag && IsStaleNFS(fullpath)) {
    PAGLogMsg(1, 0, 0, "%s %s is stale skipping", kEstName, fullpath);
    return;
  }
  const int verdict = DirectoryVerdict(fullpath);
  if (verdict == 0) return;
  if (UagFlagIsSet(SkipNfsFlag) && IsPathNFS(fullpath) == 1) return;

  DIR* d = opendir(fullpath[0] ? fullpath : "/");
  if (!d) {
    PAGLogMsg(1, 0, 280015, kEstName, fullpath, strerror(errno));
    return;
  }
  if (int p = push_ino(dir->st_dev, dir->st_ino); p != 0) {
    if (p == -2) PAGLogMsg(1, 0, 280017, kEstName, fullpath);
    closedir(d);
    return;
  }
  if (slash == end) {
    fullpath[end] = '/';
    fullpath[end + 1] = '\0';
  }
  ++curLevel1;
  const bool listed = curLevel1 == 1 && flist.nFiles > 0;

  if (VerdictBelongs(verdict)) {
    while (dirent* e = readdir(d)) {
      const char* name = e->d_name;
      if (DotOrDotDot(name)) continue;
      if (listed && !InFileList(name)) continue;
      if (e->d_type == DT_DIR) continue;
      if (!append(name)) continue;
      if (stale_nfs_list && staleFlag && IsStaleNFS(fullpath)) {
        PAGLogMsg(1, 0, 0, "%s  %s is stale skipping", kEstName, fullpath);
        continue;
      }
      struct stat st;
      if (StatEntryAt(d, name, &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) continue;
      if (!FileSelected(fullpath, &st)) continue;
      if (S_ISREG(st.st_mode) && !readsEveryFile && access(fullpath, R_OK) != 0 && errno == EACCES) continue;
      CountObject(fullpath, st);
    }
    rewinddir(d);
  }

  if (UpdateEstimationFlag) {
    PAGUpdateEstimate(0);
    UpdateEstimationFlag = 0;
    alarm(kReportSeconds);
  }

  if (!RawDevice) {
    while (dirent* e = readdir(d)) {
      const char* name = e->d_name;
      if (DotOrDotDot(name)) continue;
      if (listed && !InFileList(name)) continue;
      if (e->d_type != DT_UNKNOWN && e->d_type != DT_DIR && !(e->d_type == DT_LNK && FollowOrRaw())) continue;
      if (!append(name)) continue;
      int childStale = staleFlag;
      if (staleFlag == 1) {
        childStale = IsPartStaleNFS(fullpath) ? 1 : 0;
        if (childStale == 1 && IsStaleNFS(fullpath)) {
          PAGLogMsg(1, 0, 0, "%s %s Stale so skipping", kEstName, fullpath);
          continue;
        }
      }
      struct stat st;
      if (StatPath(fullpath, &st, kEstName) != 0) continue;
      if (!S_ISDIR(st.st_mode)) continue;
      if (LocalDeviceAgent() && (strcmp(fullpath, GdbPath1) == 0 || strcmp(fullpath, IngPath) == 0))
        continue;
      if (UagFlagIsSet(OneFileSystemFlag) && st.st_dev != PreferFS) continue;
      if (bk_head && dir_cmp(fullpath, bk_head)) continue;
      if (ExclusionMark(fullpath)) continue;
      if (chdir(fullpath) != 0) continue;
      estimate1(&st, childStale);
    }
  }

  cut();
  --curLevel1;
  if (UagFlagIsSet(RestoreAtimeFlag) && fullpath[0] && set_time(fullpath, dir->st_atime, dir->st_mtime) != 0)
    PAGLogMsg(1, 0, 280014, kEstName, fullpath, strerror(errno));
  pop_ino(nullptr, nullptr);
  closedir(d);
}

void estimate(const char* source) {
  struct stat st;
  if (StatPath(source, &st, "(estimate) ") != 0) return;
  readsEveryFile = ReadsEveryFile();
  init_stack();
  snprintf(fullpath, sizeof fullpath, "%s", source);
  if (KVN_s) snprintf(KVN_s->srcPath, sizeof KVN_s->srcPath, "%.79s", source);

  bool walk = true;
  if (IsCmdSingleBk) {
    if (!RawDevice) {
      char whole[4096 + 1024];
      snprintf(whole, sizeof whole, "%s/%s", source, CmsSingleFile);
      PAGLogMsg(3, 523, 280227, "(estimate) ", whole);
    }
    if (SetNameList(CmsSingleFile, 1) != 0) {
      PAGLogMsg(1, 0, 300029, "(estimate) ", strerror(errno));
      walk = false;
    } else if (stat(fullpath, &st) != 0) {
      PAGLogMsg(1, 0, 300186, "(estimate) ", fullpath, strerror(errno));
      walk = false;
    }
  }
  if (walk) {
    if (chdir(fullpath) != 0) {
      PAGLogMsg(1, 0, 300098, "(estimate) ", fullpath, strerror(errno));
    } else {
      SrcDirLen = strlen(source);
      size_t n = strlen(fullpath);
      if (n > 1 && fullpath[n - 1] == '/') fullpath[n - 1] = '\0';
      PreferFS = st.st_dev;
      estimate1(&st, stale_nfs_list != nullptr ? 1 : 0);
    }
  }
  if (chdir("/") != 0) PAGLogMsg(1, 0, 300098, "(estimate) ", "/", strerror(errno));
  free_stack();
}

int DoEstimate(KVDDISK* disk, const char* path) {
  UpdateEstimationFlag = 0;
  ArmReport();
  PAGLogMsg(0x21, 0, 0, "DoEstimate:- Estimation started");
  // The walk's name list belongs to the caller; the estimate builds its own
  // and leaves an empty one behind.
  if (disk && disk->nDiskItems > 0 && disk->pKVDiskItemList) {
    for (uint32_t i = 0; i < disk->nDiskItems; ++i) {
      KVDISKITEM& item = disk->pKVDiskItemList[i];
      if (SetNameList(item.pszFileList, item.pszFileList ? item.nFiles : 0) != 0) {
        PAGLogMsg(1, 0, 300029, "(DoEstimate) ", strerror(errno));
        return -1;
      }
      estimate(item.pszPath ? item.pszPath : "");
    }
  } else {
    estimate(path ? path : "");
  }
  alarm(0);
  signal(SIGALRM, SIG_DFL);
  PAGUpdateEstimate(1);
  SetNameList(nullptr, 0);
  return 0;
}
