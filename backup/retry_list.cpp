// Files that were locked when the walk reached them, tried once more after
// the walk of their source item. The list always ends with an empty node that
// the next entry fills.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "backup/job_state.h"
#include "backup/session_driver.h"
#include "backup/walk.h"
#include "common/settings.h"
#include "fs/snapshot.h"
#include "messages/agent_log.h"
#include "net/jobscript.h"

// Fills the empty tail node and hangs a new empty one behind it. A path without a slash is
// refused, because the retry needs a directory to change to.
int AddRetryFileList(const char* name, const char* path) {
  (void)name;
  if (!path) return -1;
  const char* slash = strrchr(path, '/');
  if (!slash) return -1;
  if (!retry_filelist) {
    retry_filelist = static_cast<RETRY_LIST*>(calloc(1, sizeof(RETRY_LIST)));
    if (!retry_filelist) {
      IsRetryAtEOS = 0;
      PAGLogMsg(3, 523, 280234);
      return -1;
    }
    retry_pointer = retry_filelist;
  }
  // Both allocations come before the tail is touched, so a failure leaves a list that still ends
  // in an empty node.
  RETRY_LIST* next = static_cast<RETRY_LIST*>(calloc(1, sizeof(RETRY_LIST)));
  if (!next) return -1;
  char* copy = strdup(path);
  if (!copy) {
    free(next);
    return -1;
  }
  retry_pointer->wholepath = copy;
  // For "/var/log/a" the last slash is at 8, so namestart is 9 and the name is "a".
  retry_pointer->namestart = int(slash - path) + 1;
  retry_pointer->next = next;
  retry_pointer = next;
  return 0;
}

void CallRetryFiles() {
  bool announced = false;
  for (RETRY_LIST* n = retry_filelist; n && n->wholepath; n = n->next) {
    snprintf(fullpath, sizeof fullpath, "%s", n->wholepath);
    const char* name = n->wholepath + n->namestart;
    char dir[4096];
    // Drops the slash before the name: namestart 9 gives the 8 characters "/var/log". For "/a"
    // namestart is 1, and the one character kept is "/".
    size_t dl = size_t(n->namestart) > 1 ? size_t(n->namestart) - 1 : 1;
    snprintf(dir, sizeof dir, "%.*s", int(dl), n->wholepath);
    if (chdir(dir) != 0) {
      pbk_fail(101, dir);
      continue;
    }
    struct stat st;
    // Links are followed on request and for raw devices; otherwise the link itself is examined.
    const bool follow = UagFlagIsSet(FollowLinkFlag) || RawDevice;
    if ((follow ? stat(name, &st) : lstat(name, &st)) != 0) {
      PAGLogMsg(1, 0, follow ? 300186 : 280016, "(CallRetryFiles) ", fullpath, strerror(errno));
      continue;
    }
    if (!announced) {
      PAGLogMsg(3, 11, 280282);
      announced = true;
    }
    int h = 0;
    if (BeginSnapShot(3, &h, fullpath) != 0) PAGLogMsg(3, 523, 0, "%s", SnapMesg);
    push_bkup_file(name, &st, 0);
    if (CloseSnapShot(h, fullpath) != 0) PAGLogMsg(3, 523, 0, "%s", SnapMesg);
    // The first attempt counted the file as missed.
    if (KVN_s && KVN_s->nFilesMissed > 0) --KVN_s->nFilesMissed;
    if (missedFileCount > 0) --missedFileCount;
  }
  FreeRetryFileList();
}

int FreeRetryFileList() {
  for (RETRY_LIST* n = retry_filelist; n;) {
    RETRY_LIST* next = n->next;
    free(n->wholepath);
    free(n);
    n = next;
  }
  // Clearing both pointers lets AddRetryFileList build a new head when the next locked file
  // arrives.
  retry_filelist = retry_pointer = nullptr;
  return 0;
}
