/*
 * Keeps a growable array of directories whose attributes wait to be set, sets one directory's
 * attributes through a descriptor, and creates the restore destination, directly or in a forked
 * child. Entries are pushed, amended by index while they are on the stack, and popped into the
 * caller's buffers; popping applies nothing, so the caller hands the popped values to
 * UagSetDirAttributes. The array and its two counters are plain globals without locking, and
 * growth may move the array, so no pointer to an entry may be kept across a push.
 */
#include "restore/restore_paths.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "common/settings.h"
#include "fs/attr_stream.h"
#include "messages/agent_log.h"
#include "net/jobscript.h"
#include "platform/file_flags.h"
#include "restore/dest_walk.h"
#include "restore/object_restore.h"

URDIR_STACK* URDirStack = nullptr;
int URDirIndex = 0;
int gCurrentStackSize = 0;

// ---- Directory stack --------------------------------------------------------------------------

int Push_UR(const struct stat* status, const char* name) {
  // The array grows by 128 entries: the first push allocates 128, the push made with 128 in use
  // extends it to 256. The globals change after realloc succeeds, so a failed growth leaves the
  // old stack usable.
  if (URDirStack == nullptr || URDirIndex >= gCurrentStackSize) {
    const bool first = URDirStack == nullptr;
    const int want = gCurrentStackSize + UR_STACK_GROWTH;
    auto grown = static_cast<URDIR_STACK*>(realloc(URDirStack, sizeof(URDIR_STACK) * std::size_t(want)));
    if (grown == nullptr) {
      PAGLogMsg(1, 0, 300029, first ? "Push_UR" : "Push_UR: realloc", strerror(errno));
      return -1;
    }
    // New entries must be zero because the push below deletes eas and frees pAcl of the slot it
    // fills.
    memset(grown + gCurrentStackSize, 0, sizeof(URDIR_STACK) * UR_STACK_GROWTH);
    URDirStack = grown;
    gCurrentStackSize = want;
  }
  // The name is copied before the entry is touched, so running out of memory here leaves the stack
  // as it was.
  char* copy = strdup(name ? name : "");
  if (copy == nullptr) {
    PAGLogMsg(1, 0, 0, "Push_UR: failed in malloc <%s>\n", name ? name : "");
    return -1;
  }
  URDIR_STACK& e = URDirStack[URDirIndex];
  e.ss = status ? *status : (struct stat){};
  e.ss_flags = 0;
  e.dname = copy;
  delete e.eas;
  e.eas = nullptr;
  free(e.pAcl);
  e.pAcl = nullptr;
  e.iAclCount = 0;
  ++URDirIndex;
  return 0;
}

int Pop_UR(struct stat* status, char* name, std::size_t nameSize, uint32_t* flags) {
  return Pop_UR(status, name, nameSize, flags, nullptr);
}

int Pop_UR(struct stat* status, char* name, std::size_t nameSize, uint32_t* flags, EaList* eas) {
  if (eas) eas->clear();
  if (URDirIndex <= 0) {
    PAGLogMsg(1, 0, 0, "Pop_UR: Stack Underflow");
    return -1;
  }
  URDIR_STACK& e = URDirStack[--URDirIndex];
  if (status) *status = e.ss;
  // strncpy writes no terminator when the name fills the buffer, hence the explicit zero in the
  // last byte.
  if (name && nameSize) {
    strncpy(name, e.dname ? e.dname : "", nameSize - 1);
    name[nameSize - 1] = '\0';
  }
  if (flags) *flags = e.ss_flags;
  if (eas && e.eas) *eas = std::move(*e.eas);
  delete e.eas;
  e.eas = nullptr;
  free(e.dname);
  e.dname = nullptr;
  e.ss_flags = 0;
  return 0;
}

void PopAll_UR() {
  // Walks the whole allocation for eas, but frees names only below URDirIndex, the part in use.
  // With no array the size is 0 and the loop does nothing.
  for (int i = 0; i < gCurrentStackSize; ++i) {
    if (i < URDirIndex) free(URDirStack[i].dname);
    delete URDirStack[i].eas;
  }
  free(URDirStack);
  URDirStack = nullptr;
  URDirIndex = 0;
  gCurrentStackSize = 0;
}

void Modify_UR(int index, uint32_t flags) {
  if (index >= 0 && index < URDirIndex) URDirStack[index].ss_flags = flags;
}

void Modify_UR(int index, EaList&& eas) {
  if (index < 0 || index >= URDirIndex) return;
  URDIR_STACK& e = URDirStack[index];
  // An empty list removes what an earlier call attached, so a non-null eas always holds something
  // to apply.
  if (eas.empty()) {
    delete e.eas;
    e.eas = nullptr;
    return;
  }
  if (!e.eas) e.eas = new EaList;
  *e.eas = std::move(eas);
  eas.clear();
}

int GetURIndex() { return URDirIndex; }

int UagSetDirAttributes(const char* tag, const struct stat* ss, uint32_t flags, const char* path, const EaList* eas) {
  const char* why = nullptr;
  std::string key;
  if (UagRestoreKey(path, &key, &why) != 0 || UagIsRestoredLink(path)) {
    PAGLogMsg(3, 523, 0, "Not setting the attributes of %s: %s", path,
              why ? why : "it is a symbolic link restored earlier");
    if (KVN_s) ++KVN_s->nFilesMissed;
    return -1;
  }
  // The directory itself is never followed; the way to it only at the
  // original place.
  std::string_view leaf;
  // An empty key stands for the destination root itself, which is then opened as "." relative to
  // its own descriptor.
  const int dir = key.empty() ? DestRootFd() : DestParent(key, &leaf, false);
  const std::string name(key.empty() ? std::string_view(".") : leaf);
  int fd = dir < 0 ? -1 : openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    PAGLogMsg(1, 0, 300009, path, strerror(errno));
    return -1;
  }
  // A failed step does not stop the later ones; result remembers it, and the directory counts as
  // missed once, however many steps failed.
  int result = 0;
  const mode_t mode = ss->st_mode & 07777;
  if (fchmod(fd, mode) != 0) {
    PAGLogMsg(1, 0, 300009, path, strerror(errno));
    result = -1;
  }
  // A change of owner can clear the set-id bits, so a mode such as 06755 is set a second time
  // after it.
  if (fchown(fd, ss->st_uid, ss->st_gid) != 0) {
    PAGLogMsg(1, 0, 280019, tag, path, strerror(errno));
    result = -1;
  } else if ((mode & (S_ISUID | S_ISGID)) && fchmod(fd, mode) != 0) {
    PAGLogMsg(1, 0, 300009, path, strerror(errno));
    result = -1;
  }
  // After the owner (a change of owner drops security attributes), before
  // the times and flags.
  if (eas && !eas->empty() && UAGRestoreEAList(*eas, fd, -1, nullptr, path) != 0) result = -1;
  const struct timespec times[2] = {{ss->st_atime, 0}, {ss->st_mtime, 0}};
  if (futimens(fd, times) != 0) {
    PAGLogMsg(1, 0, 280014, tag, path, strerror(errno));
    result = -1;
  }
  // Flags last: immutable or append-only would refuse the settings above.
  if (flags && SetFileFlagsFd(fd, flags) != 0 && debugLevel > 3)
    PAGLogMsg(1, 0, 0, "(%s) chflags file %s failed", "UAGRestoreSpecificAttr", path);
  close(fd);
  DestAttributesSet(key);
  if (result != 0 && KVN_s) ++KVN_s->nFilesMissed;
  return result;
}

// ---- Destination ---------------------------------------------------------------------------------

int make_dir(const char* root) {
  struct stat st {};
  if (stat(root, &st) == 0) {
    if (access(root, W_OK | X_OK) != 0) PAGLogMsg(1, 0, 280050, "W9120 ", root, strerror(errno));
    return 0;
  }
  if (errno == ENOENT) {
    if (make_path(root, 1) != 0) {
      PAGLogMsg(1, 0, 280037, "(make_dir) ", root);
      return -1;
    }
    return 0;
  }
  PAGLogMsg(1, 0, 300186, "(make_dir) ", root, strerror(errno));
  return -1;
}

int make_restore_dir(const char* root) {
  const char* tag = "(make_restore_path) ";
  // While SIGCHLD is ignored the kernel discards exit statuses and wait fails, so the default
  // action must be in force before the fork.
  signal(SIGCHLD, SIG_DFL);
  pid_t pid = fork();
  if (pid < 0) {
    PAGLogMsg(1, 0, 300010, strerror(errno));
    return -1;
  }
  // _exit keeps the child from running the parent's exit handlers and from flushing its copy of
  // buffered output.
  if (pid == 0) _exit(make_dir(root) == 0 ? 0 : 2);
  PAGLogMsg(0x21, 0, 0, "<make_restore_dir> Forked child %d.", int(pid));
  for (;;) {
    int status = 0;
    pid_t w = wait(&status);
    if (w < 0) {
      if (errno == EINTR) continue;
      PAGLogMsg(1, 0, 300025, tag, int(pid), strerror(errno));
      return -1;
    }
    if (w != pid) continue;  // another child of the agent: not ours to report
    if (WIFEXITED(status)) {
      signal(SIGCHLD, SIG_IGN);
      return WEXITSTATUS(status);
    }
    return -1;
  }
}
