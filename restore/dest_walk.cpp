#include "restore/dest_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "filter/make_path.h"
#include "platform/file_flags.h"

namespace {

// Flags that make a directory refuse new entries; cleared on the way when
// directories are made, as make_path does.
constexpr uint32_t kBlockingFlags = UF_NOUNLINK | SF_NOUNLINK | UF_IMMUTABLE | SF_IMMUTABLE | UF_APPEND | SF_APPEND;
// Open descriptors kept for one chain; deeper paths close the shallow ones
// and walk again from the destination when they are needed.
constexpr std::size_t kMaxOpenLevels = 256;

struct Level {
  std::size_t end;  // the directory is chain[0, end)
  int fd;           // -1 once closed for the limit
  bool known = false;  // facts asked
  DestDirFacts facts;
};

int root_fd = -1;
bool root_known = false;
DestDirFacts root_facts;
bool follow = false;
std::string chain;  // key of the deepest directory in hand
std::vector<Level> levels;
std::size_t blocked_end = 0;
std::unordered_set<std::string> made_dirs;
mode_t open_up_mode = 0755;
mode_t walk_umask = 0777;

void CloseFrom(std::size_t keep) {
  for (std::size_t i = keep; i < levels.size(); ++i)
    if (levels[i].fd >= 0) close(levels[i].fd);
  levels.resize(keep);
  chain.resize(keep ? levels[keep - 1].end : 0);
}

int OpenComponent(int dirFd, const char* name) {
  return openat(dirFd, name, O_PATH | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
}

void ClearBlockingFlags(int pathFd) {
  int fd = openat(pathFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  uint32_t flags = 0;
  if (GetOpenFileFlags(fd, &flags) == 0 && (flags & kBlockingFlags)) SetFileFlagsFd(fd, flags & ~kBlockingFlags);
  close(fd);
}

// Opens component `name` below dirFd; makes it first when asked and missing.
// -1 with errno as DestParent says.
int Step(int dirFd, const std::string& prefix, const char* name, bool make) {
  int fd = OpenComponent(dirFd, name);
  if (fd < 0 && errno == ENOENT && make) {
    if (mkdirat(dirFd, name, 0700) == 0) {
      uid_t uid;
      gid_t gid;
      if (GetMakePathOwner(&uid, &gid)) fchownat(dirFd, name, uid, gid, AT_SYMLINK_NOFOLLOW);
      made_dirs.insert(prefix);
    } else if (errno != EEXIST) {
      return -1;
    }
    fd = OpenComponent(dirFd, name);
  }
  if (fd < 0 && errno != ENOENT) {
    // Tell a link from another object in the way.
    const int err = errno;
    struct stat st {};
    if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
      errno = S_ISLNK(st.st_mode) ? ELOOP : S_ISDIR(st.st_mode) ? err : ENOTDIR;
    else
      errno = err;
    return -1;
  }
  if (fd >= 0 && make) ClearBlockingFlags(fd);
  return fd;
}

}  // namespace

void DestWalkBegin(bool followLinks) {
  DestWalkEnd();
  follow = followLinks;
  root_fd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  root_known = false;
  const mode_t mask = umask(0);
  umask(mask);
  open_up_mode = 0755 & ~mask;
  walk_umask = mask;
}

void DestWalkEnd() {
  CloseFrom(0);
  if (root_fd >= 0) close(root_fd);
  root_fd = -1;
  made_dirs.clear();
}

bool DestWalkFollowsLinks() { return follow; }

int DestRootFd() { return root_fd; }

int DestParent(std::string_view key, std::string_view* leaf, bool make) {
  const std::size_t slash = key.rfind('/');
  const std::string_view dir = slash == std::string_view::npos ? std::string_view() : key.substr(0, slash);
  *leaf = slash == std::string_view::npos ? key : key.substr(slash + 1);
  if (root_fd < 0) {
    errno = EBADF;
    return -1;
  }
  // An entry of the destination itself leaves the chain in hand for the
  // entries that follow it.
  if (dir.empty() && !make) return root_fd;
  // The directories of the chain that are also directories of key.
  std::size_t keep = 0;
  while (keep < levels.size()) {
    const std::size_t e = levels[keep].end;
    if (e > dir.size() || (e < dir.size() && dir[e] != '/') || memcmp(chain.data(), dir.data(), e) != 0) break;
    ++keep;
  }
  if (keep > 0 && levels[keep - 1].fd < 0) keep = 0;  // closed for the limit: walk again
  CloseFrom(keep);
  int fd = keep ? levels[keep - 1].fd : root_fd;
  if (make) {
    ClearBlockingFlags(root_fd);
    for (const Level& l : levels) ClearBlockingFlags(l.fd);
  }
  std::size_t pos = keep ? levels[keep - 1].end + 1 : 0;
  std::string name;
  while (pos <= dir.size() && !dir.empty()) {
    std::size_t end = dir.find('/', pos);
    if (end == std::string_view::npos) end = dir.size();
    name.assign(dir.data() + pos, end - pos);
    int next = Step(fd, std::string(dir.substr(0, end)), name.c_str(), make);
    if (next < 0) {
      blocked_end = end;
      return -1;
    }
    if (levels.size() >= kMaxOpenLevels) {
      Level& old = levels[levels.size() - kMaxOpenLevels];
      if (old.fd >= 0) close(old.fd);
      old.fd = -1;
    }
    chain.assign(dir.data(), end);
    levels.push_back({end, next});
    fd = next;
    pos = end + 1;
  }
  return fd;
}

// What a file made in the directory starts with. Whatever cannot be told
// is taken as the case that asks for more work later (flags passed on, a
// default ACL, an owner nobody gets).
static DestDirFacts AskDirFacts(int fd) {
  DestDirFacts f;
  struct statx sx {};
  uint32_t flags = 0;
  if (statx(fd, "", AT_EMPTY_PATH, STATX_MODE | STATX_GID, &sx) != 0) return f;
  // Some file systems pass no-dump and the like on to new entries.
  f.passesFlags = !FlagsFromStatx(sx.stx_attributes, sx.stx_attributes_mask, &flags) || flags != 0;
  if ((sx.stx_mask & (STATX_MODE | STATX_GID)) != (STATX_MODE | STATX_GID)) return f;
  // A default ACL, not the umask, shapes the mode of a new file.
  char proc[40];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  if (getxattr(proc, "system.posix_acl_default", nullptr, 0) >= 0 || (errno != ENODATA && errno != ENOTSUP))
    return f;
  f.umask = walk_umask;
  f.plainMode = true;
  f.uid = geteuid();
  f.gid = (sx.stx_mode & S_ISGID) ? gid_t(sx.stx_gid) : getegid();
  f.ownerKnown = true;
  return f;
}

const DestDirFacts& DestParentFacts(int dirFd) {
  static DestDirFacts unknown;
  static DestDirFacts asked;
  if (dirFd < 0) return unknown;
  bool* known = nullptr;
  DestDirFacts* facts = nullptr;
  if (dirFd == root_fd) {
    known = &root_known;
    facts = &root_facts;
  }
  for (std::size_t i = levels.size(); !known && i-- > 0;)
    if (levels[i].fd == dirFd) {
      known = &levels[i].known;
      facts = &levels[i].facts;
    }
  if (!known) return asked = AskDirFacts(dirFd);
  if (!*known) {
    *facts = AskDirFacts(dirFd);
    *known = true;
  }
  return *facts;
}

int DestOpenDirectory(std::string_view key) {
  if (root_fd < 0) {
    errno = EBADF;
    return -1;
  }
  int fd = openat(root_fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  std::size_t pos = 0;
  std::string name;
  while (fd >= 0 && pos < key.size()) {
    std::size_t end = key.find('/', pos);
    if (end == std::string_view::npos) end = key.size();
    name.assign(key.data() + pos, end - pos);
    int next = Step(fd, std::string(), name.c_str(), false);
    const int err = errno;
    close(fd);
    if (next < 0) {
      blocked_end = end;
      errno = err;
      return -1;
    }
    fd = next;
    pos = end + 1;
  }
  return fd;
}

std::string_view DestBlockedAt(std::string_view key) { return key.substr(0, std::min(blocked_end, key.size())); }

void DestAttributesSet(std::string_view key) {
  if (!made_dirs.empty()) made_dirs.erase(std::string(key));
  // The directory's flags, mode or ACL may have changed: ask again.
  root_known = false;
  for (Level& l : levels) l.known = false;
}

void DestOpenUpMadeDirectories() {
  for (const std::string& key : made_dirs) {
    std::string_view leaf;
    int dir = DestParent(key, &leaf, false);
    if (dir < 0) continue;
    int fd = openat(dir, std::string(leaf).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    fchmod(fd, open_up_mode);
    close(fd);
  }
  made_dirs.clear();
}
