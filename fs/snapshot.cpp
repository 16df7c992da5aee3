/*
 * Finds the mounted stacking file systems and turns a live file's path into its path inside the
 * frozen view. GetAllStackFS fills the mount tables from the mount list, and until it has run
 * every lookup by device fails. BeginSnapShot and CloseSnapShot move CurrentIndex up and down like
 * a stack pointer, and GetSnapFileName joins mount point, still path, the view name of that top
 * handle and the process id. All state is in plain globals without locks, so the calls belong on
 * one thread.
 */
#include "fs/snapshot.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/settings.h"
#include "fs/mount_table.h"
#include "messages/agent_log.h"

char MountPt[MAX_STACKFS][SNAP_MOUNT_NAME];
dev_t MountDev[MAX_STACKFS];
char MountSnapTmp[MAX_STACKFS][SNAP_MOUNT_NAME];
int MountIndex = 0;
dev_t NonSnapMntDev[MAX_NONSNAP_DEVS];
int NonSnapIndex = 0;
int CurrentMntIndex = -1;
int CurrentIndex = 0;
// ".Ss08" is followed directly by ".Ss10"; entry 0 belongs to no handle.
const char* const snap_name[MAX_SNAP_HANDLE + 1] = {
    ".Ss00", ".Ss01", ".Ss02", ".Ss03", ".Ss04", ".Ss05", ".Ss06", ".Ss07", ".Ss08", ".Ss10", ".Ss11",
    ".Ss12", ".Ss13", ".Ss14", ".Ss15", ".Ss16", ".Ss17", ".Ss18", ".Ss19", ".Ss20", ".Ss21", ".Ss22",
    ".Ss23", ".Ss24", ".Ss25", ".Ss26", ".Ss27", ".Ss28", ".Ss29", ".Ss30", ".Ss31", ".Ss32"};
char SnapDirBase[1024];
char SnapFileName[2048];
char SnapMesg[512];
int STACKCTL_RET = 0;

namespace {

bool workDirNamed = false;  // ".<pid>" appended to TmpSnapshot

int MountOfDevice(dev_t dev) {
  for (int i = 0; i < MountIndex; ++i)
    if (MountDev[i] == dev) return i;
  return -1;
}

// Keeps GetSnapStillPath from taking another file system mounted directly below the mount point
// for the frozen view.
bool IsOrdinaryMountDevice(dev_t dev) {
  for (int i = 0; i < NonSnapIndex; ++i)
    if (NonSnapMntDev[i] == dev) return true;
  // The table keeps the first 64 devices only; the list has them all.
  for (MNT_FS_LIST* p = mnt_fs_list; p; p = p->next)
    if (!p->mf.isstackfs && p->mf.st_dev == dev) return true;
  return false;
}

void SetSnapMesg(const char* path, const char* reason) {
  snprintf(SnapMesg, sizeof SnapMesg, "SnapShot <%s> failed %s", path ? path : "", reason);
}

// Makes sure the work directory exists: 0, or -3 when it cannot be examined.
int PrepareWorkDir(int* err) {
  if (TmpSnapshot[0] == '\0') return 0;  // no work directory configured: nothing to make
  // The suffix is added once, in TmpSnapshot itself: "/tmp/snap" becomes "/tmp/snap.4711" for
  // process 4711, and later begins reuse that name.
  if (!workDirNamed) {
    std::size_t n = strlen(TmpSnapshot);
    int w = snprintf(TmpSnapshot + n, sizeof TmpSnapshot - n, ".%d", int(getpid()));
    if (w < 0 || std::size_t(w) >= sizeof TmpSnapshot - n) {
      // Cuts off the partly written suffix, so the configured name is intact for the next attempt.
      TmpSnapshot[n] = '\0';
      *err = ENAMETOOLONG;
      return -3;
    }
    workDirNamed = true;
  }
  struct stat st;
  if (stat(TmpSnapshot, &st) == 0) return 0;
  if (errno != ENOENT && errno != EFAULT) {
    *err = errno;
    return -3;
  }
  mkdir(TmpSnapshot, 0755);  // a failure shows when the directory is used
  return 0;
}

}  // namespace

// Setting the counters to zero is enough to empty the tables, because rows are read only below
// MountIndex and NonSnapIndex.
void ResetSnapShotState() {
  MountIndex = 0;
  NonSnapIndex = 0;
  CurrentMntIndex = -1;
  CurrentIndex = 0;
  STACKCTL_RET = 0;
  SnapMesg[0] = SnapFileName[0] = SnapDirBase[0] = '\0';
  workDirNamed = false;
}

// Recognises the view by its device number alone. lstat judges a symbolic link as itself, not by
// the device of its target. An entry that cannot be examined ends the search, and a matching name
// of 256 or more characters also leaves out empty.
void GetSnapStillPath(const char* mountPoint, dev_t mountDev, char* out) {
  out[0] = '\0';
  DIR* d = opendir(mountPoint);
  if (!d) {
    PAGLogMsg(1, 0, 280015, "(GetSnapStillPath) ", mountPoint, strerror(errno));
    return;
  }
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    std::string p = std::string(mountPoint) + "/" + e->d_name;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) break;
    if (st.st_dev != mountDev && !IsOrdinaryMountDevice(st.st_dev)) {
      if (strlen(e->d_name) < SNAP_MOUNT_NAME) strcpy(out, e->d_name);
      break;
    }
  }
  closedir(d);
}

int GetAllStackFS() {
  MountIndex = 0;
  NonSnapIndex = 0;
  if (!mnt_fs_list) GetMountFSInfo("/");
  for (MNT_FS_LIST* p = mnt_fs_list; p; p = p->next) {
    if (!p->mf.isstackfs) {
      if (NonSnapIndex < MAX_NONSNAP_DEVS) NonSnapMntDev[NonSnapIndex++] = p->mf.st_dev;
      continue;
    }
    // A 33rd mount stops the scan before any still path is looked up, so the 32 stored rows keep
    // an empty one and GetSnapFileName refuses them.
    if (MountIndex == MAX_STACKFS) {
      PAGLogMsg(3, 523, 280205);
      return -1;
    }
    // The list allows 1023 characters but a table row holds 255 plus the terminator; this check is
    // what lets the strcpy below fit.
    if (strlen(p->mf.mountPoint) >= SNAP_MOUNT_NAME) {
      PAGLogMsg(1, 0, 0, "(GetAllStackFS) mount point %s is too long for a snapshot; live files are read",
                p->mf.mountPoint);
      continue;
    }
    strcpy(MountPt[MountIndex], p->mf.mountPoint);
    MountDev[MountIndex] = p->mf.st_dev;
    MountSnapTmp[MountIndex][0] = '\0';
    ++MountIndex;
  }
  for (int i = 0; i < MountIndex; ++i) GetSnapStillPath(MountPt[i], MountDev[i], MountSnapTmp[i]);
  return 0;
}

int GetHowManyStackFS() { return MountIndex; }

int GetSnapFSBase(char* out, const char* path) {
  out[0] = '\0';
  CurrentMntIndex = -1;
  struct stat st;
  if (!path || stat(path, &st) != 0) return -1;
  int i = MountOfDevice(st.st_dev);
  if (i < 0) return -1;
  strcpy(out, MountPt[i]);
  CurrentMntIndex = i;
  return 0;
}

int BeginSnapShot(int level, int* handle, const char* path) {
  // At another level neither *handle nor STACKCTL_RET is written, so the caller must set the
  // handle below 1 beforehand for the matching CloseSnapShot to do nothing.
  if (level != SnapShotLevel) return 0;
  int ret = 0;
  char reason[400];
  struct stat st;
  if (!path || stat(path, &st) != 0) {
    snprintf(reason, sizeof reason, "(%s)\n", strerror(path ? errno : EFAULT));
    SetSnapMesg(path, reason);
    *handle = -1;
    return STACKCTL_RET = -1;
  }
  if (level == 1) CurrentMntIndex = MountOfDevice(st.st_dev);
  if (debugLevel > 0) PAGLogMsg(1, 0, 280206, path, level);

  int h = ++CurrentIndex;  // not given back when the begin fails
  if (h > MAX_SNAP_HANDLE) {
    ret = -1;
  } else {
    *handle = h;
    int err = 0;
    ret = PrepareWorkDir(&err);
    if (ret == -3) snprintf(reason, sizeof reason, "(access tmp dir failed <%s>)\n", strerror(err));
  }
  if (ret == -1) {
    SetSnapMesg(path, "(exceed max snapshot number)\n");
    *handle = -1;
  } else if (ret == -3) {
    // Unlike the other failures, *handle keeps the reserved number here, so CloseSnapShot can
    // still release it.
    SetSnapMesg(path, reason);
  }
  return STACKCTL_RET = ret;
}

int CloseSnapShot(int handle, const char* path) {
  if (handle < 1) return 0;
  if (debugLevel > 0) PAGLogMsg(5, 0, 280207, path ? path : "");
  if (handle > MAX_SNAP_HANDLE) {
    SetSnapMesg(path, "(exceed max snapshot number)\n");
    return -1;
  }
  // Only the top handle is released, so nested units must close in reverse order: with
  // CurrentIndex 2, closing 2 gives 1.
  if (handle == CurrentIndex) --CurrentIndex;
  return 0;
}

// Example at level 1: mount "/data", still path "still", handle 1 and process 4711 turn
// "/data/a/b" into "/data/still/.Ss01.4711/a/b". SnapFileName may hold a partial path after -1, so
// use it only after 0.
int GetSnapFileName(const char* path, dev_t device) {
  int i = MountOfDevice(device);
  CurrentMntIndex = i;
  // Without a view (no still path, no active handle) there is nothing to read.
  if (i < 0 || !path || MountSnapTmp[i][0] == '\0' || CurrentIndex < 0 || CurrentIndex > MAX_SNAP_HANDLE)
    return -1;
  int n = snprintf(SnapFileName, sizeof SnapFileName, "%s/%s/%s.%d", MountPt[i], MountSnapTmp[i],
                   snap_name[CurrentIndex], int(getpid()));
  if (n < 0 || std::size_t(n) >= sizeof SnapFileName) return -1;
  // At level 3 the view name stands for the single file, so nothing is appended.
  if (SnapShotLevel == 3) return 0;

  const char* base;
  if (SnapShotLevel == 1)
    base = MountPt[i];
  else if (SnapShotLevel == 2)
    base = SnapDirBase;
  else
    return -1;
  std::size_t bl = strlen(base);
  if (strncmp(base, path, bl) != 0) return -1;
  const char* rest = path + bl;
  // Base "/data" leaves "/a/b", whose slash is dropped since the format adds one; base "/" leaves
  // "a/b" with none to drop.
  if (*rest == '/') ++rest;
  int m = snprintf(SnapFileName + n, sizeof SnapFileName - std::size_t(n), "/%s", rest);
  if (m < 0 || std::size_t(m) >= sizeof SnapFileName - std::size_t(n)) return -1;
  return 0;
}
