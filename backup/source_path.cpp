/*
 * Finds the directory a backup starts from and copies out the string packed behind a node name.
 * GetCommonPath first normalises the item paths in place, reduces them to a shared prefix that
 * ends at a path component, and may then replace that prefix with the disk name. The result is
 * then checked on the disk, unless the climb ended at "/" or the result is relative. If it is a
 * single file, out receives its directory, and CmsSingleFile with IsCmdSingleBk carries the name
 * to the later steps.
 */
#include "backup/source_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "backup/session_driver.h"
#include "common/settings.h"
#include "messages/agent_log.h"
#include "messages/mbstring.h"

char CmsSingleFile[1024];
int IsCmdSingleBk = 0;

namespace {

constexpr size_t kOutSize = 4096;

void SetOut(char* out, const char* text) { snprintf(out, kOutSize, "%s", text ? text : ""); }

// True when every item continues after the first n characters of out with its
// end or a "/".
bool AllContinueAfter(const char* out, const KVDDISK& disk) {
  size_t n = strlen(out);
  for (uint32_t i = 0; i < disk.nDiskItems; ++i) {
    const char* p = disk.pKVDiskItemList[i].pszPath;
    if (!p || strncmp(p, out, n) != 0) return false;
    // The character after the prefix must end a component, so "/data/a" does not cover "/data/ab".
    // The root is exempt because its own slash is already the separator.
    if (p[n] != '\0' && p[n] != '/' && !(n == 1 && out[0] == '/')) return false;
  }
  return true;
}

// Cuts out at its last "/": "/" when that is its first character.
void CutAtLastSlash(char* out) {
  char* slash = strrchr(out, '/');
  if (!slash) return;
  if (slash == out)
    out[1] = '\0';
  else
    *slash = '\0';
}

}  // namespace

int GetDBDir(char* out, const KVNODE* node) {
  out[0] = '\0';
  // Received strings end in at least eight zero bytes, so the second string
  // (or its absence) is always inside the buffer.
  if (node && node->pszNodeName) {
    const char* second = node->pszNodeName + strlen(node->pszNodeName) + 1;
    snprintf(out, 1024, "%s", second);
  }
  return 0;
}

int GetCommonPath(char* out, const KVNODE* node, int index) {
  KVDDISK* disks = KVNodeDisks(node);
  // An index outside the node's list is not an error: with no disk record the name becomes "/" and
  // there are no items.
  KVDDISK* disk = disks && index >= 0 && uint32_t(index) < node->nDeviceItems ? &disks[index] : nullptr;
  const char* diskName = disk && disk->pszDiskName ? disk->pszDiskName : "/";
  uint32_t nItems = disk && disk->pKVDiskItemList ? disk->nDiskItems : 0;

  IsCmdSingleBk = 0;
  CmsSingleFile[0] = '\0';
  int notDirs = 0;
  for (uint32_t i = 0; i < nItems; ++i) {
    char* p = disk->pKVDiskItemList[i].pszPath;
    if (!p) continue;
    NormPath(p);
    struct stat st;
    // stat follows links, so a link to a directory counts as a directory. An item that cannot be
    // reached is not counted.
    if (stat(p, &st) == 0 && !S_ISDIR(st.st_mode)) ++notDirs;
  }

  SetOut(out, "/");
  if (nItems == 0) {
    SetOut(out, diskName);
  } else if (nItems == 1) {
    SetOut(out, disk->pKVDiskItemList[0].pszPath);
  } else {
    const char* first = disk->pKVDiskItemList[0].pszPath ? disk->pKVDiskItemList[0].pszPath : "/";
    // The added slash keeps the cut below from removing a whole component: "/a/b" and "/a/b/c"
    // share "/a/b/", which is cut to "/a/b".
    if (strcmp(first, "/") == 0)
      SetOut(out, "/");
    else
      snprintf(out, kOutSize, "%s/", first);
    for (uint32_t i = 1; i < nItems; ++i) {
      const char* p = disk->pKVDiskItemList[i].pszPath ? disk->pKVDiskItemList[i].pszPath : "";
      size_t k = 0;
      while (out[k] && out[k] == p[k]) ++k;
      out[k] = '\0';
    }
    CutAtLastSlash(out);
    while (strcmp(out, diskName) != 0 && !AllContinueAfter(out, *disk)) {
      char* slash = strrchr(out, '/');
      if (!slash || slash == out) {
        SetOut(out, "/");
        return 0;
      }
      *slash = '\0';
    }
  }
  // The computed prefix survives only for file system 18 or when exactly one item is not a
  // directory. Otherwise the disk name is the start.
  if (nItems > 0 && disk->usFileSystem != 18 && notDirs != 1) SetOut(out, diskName);

  uint16_t fs = disk ? disk->usFileSystem : 0;
  if (out[0] != '/') {
    if (fs == 0 || fs == 15) {
      PAGLogMsg(3, 523, 280006);
      return -1;
    }
    return 0;
  }

  bool unreadable = access(out, R_OK | X_OK) != 0;
  // Saved at once because the lstat below can overwrite errno before the message is written.
  int access_errno = errno;
  struct stat st;
  if (lstat(out, &st) != 0) {
    if (unreadable)
      PAGLogMsg(3, 523, 280050, "W9120 ", CommonSrcDir, strerror(access_errno));
    else
      PAGLogMsg(3, 523, 280016, "(GetCommonPath) ", out, strerror(errno));
    return -1;
  }
  size_t len = strlen(out);
  if (len > 1 && out[len - 1] == '/') out[len - 1] = '\0';
  if (S_ISDIR(st.st_mode)) {
    if (unreadable) PAGLogMsg(3, 523, 280050, "W9120 ", CommonSrcDir, strerror(access_errno));
    return 0;
  }
  if (fs == 18 || nItems > 0 || !S_ISLNK(st.st_mode)) {
    // One file: back up its directory with a one-name list.
    IsCmdSingleBk = 1;
    const char* slash = strrchr(out, '/');
    snprintf(CmsSingleFile, sizeof CmsSingleFile, "%s", slash ? slash + 1 : out);
    // "/data/x.db" becomes "/data" with the name "x.db"; a file directly below the root must leave
    // "/" rather than an empty path.
    if (slash == out)
      SetOut(out, "/");
    else if (slash)
      out[slash - out] = '\0';
    return 0;
  }
  // The disk names a symbolic link: follow it.
  UagFlagSet(FollowLinkFlag);
  return 0;
}
