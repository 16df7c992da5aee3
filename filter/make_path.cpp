/*
 * Builds the directory chain of a path and squeezes repeated slashes out of path names. make_path
 * cuts a private copy at one slash after another, so that parents exist before their children, and
 * treats each prefix by what mkdir reports: a new one gets the job owner, an existing one loses
 * the flags that block changes. The owner is process-wide and has to be set before the calls it is
 * meant to affect. NormPath stands apart and rewrites its argument in place.
 */
#include "filter/make_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/settings.h"
#include "messages/agent_log.h"
#include "messages/mbstring.h"
#include "platform/file_flags.h"

namespace {

constexpr const char* kTag = "(make_path) ";
// Flags that would make the directory refuse new entries: the user and system
// pairs of no-unlink, immutable and append-only.
constexpr uint32_t kBlockingFlags =
    UF_NOUNLINK | SF_NOUNLINK | UF_IMMUTABLE | SF_IMMUTABLE | UF_APPEND | SF_APPEND;

// The two ids below count only while this is true; a separate flag is needed because uid 0 is
// itself a possible owner.
bool have_owner = false;
uid_t owner_uid = 0;
gid_t owner_gid = 0;

// Clears the blocking flags of an existing, accessible object. 0 or -1.
int ClearBlockingFlags(const char* path) {
  if (access(path, F_OK) != 0) return 0;
  uint32_t flags = 0;
  if (GetFileFlags(path, &flags) != 0) return 0;  // no flags kept here: nothing to clear
  if ((flags & kBlockingFlags) == 0) return 0;
  if (SetFileFlags(path, flags & ~kBlockingFlags) != 0) {
    if (debugLevel > 3) PAGLogMsg(1, 0, 0, "(%s) chflags file %s failed (FreeBSD)", "make_path", path);
    return -1;
  }
  return 0;
}

}  // namespace

void SetMakePathOwner(uid_t uid, gid_t gid) {
  have_owner = true;
  owner_uid = uid;
  owner_gid = gid;
}

void ClearMakePathOwner() { have_owner = false; }

bool GetMakePathOwner(uid_t* uid, gid_t* gid) {
  if (!have_owner) return false;
  *uid = owner_uid;
  *gid = owner_gid;
  return true;
}

int make_path(const char* path, int make_last) {
  if (path == nullptr || strcmp(path, "/") == 0) return 0;
  std::string work(path);
  // The added slash lets the loop treat the last component like the others: /a/b becomes /a/b/ and
  // is cut at /a and at /a/b.
  if (make_last) work += '/';
  char* buf = work.data();
  char* p = buf[0] == '/' ? buf + 1 : buf;
  for (char* slash = UAG_strchr(p, '/'); slash != nullptr; slash = UAG_strchr(slash + 1, '/')) {
    if (slash == buf || slash[-1] == '/') continue;  // "a//b" names the same prefix twice
    *slash = '\0';
    if (mkdir(buf, 0755) == 0) {
      if (have_owner && chown(buf, owner_uid, owner_gid) != 0) {
        PAGLogMsg(1, 0, 280019, kTag, buf, strerror(errno));
        return -1;
      }
    } else if (errno == EEXIST) {
      if (ClearBlockingFlags(buf) != 0) return -1;
    } else {
      PAGLogMsg(1, 0, 300020, kTag, buf, strerror(errno));
      return -1;
    }
    *slash = '/';
  }
  if (!make_last && ClearBlockingFlags(buf) != 0) return -1;
  return 0;
}

void NormPath(char* path) {
  if (!path) return;
  if (UseSingleBye()) {
    char* w = path;
    for (const char* r = path; *r; ++r) {
      // The write position never passes the read position, so working in place cannot overwrite
      // unread input.
      if (*r == '/' && w > path && w[-1] == '/') continue;
      *w++ = *r;
    }
    *w = '\0';
    return;
  }
  std::string in(path);
  size_t w = 0;
  bool last_slash = false;
  // Resets the shift state that mblen keeps between calls, so that earlier text cannot affect this
  // one.
  mblen(nullptr, 0);
  for (size_t r = 0; r < in.size();) {
    int n = mblen(in.data() + r, in.size() - r < 5 ? in.size() - r : 5);
    if (n <= 0) n = 1;  // an invalid sequence is copied as one byte
    // A slash counts only as a character of its own; the same byte inside a longer character is
    // copied along with it.
    if (n == 1 && in[r] == '/') {
      if (!last_slash) path[w++] = '/';
      last_slash = true;
    } else {
      memcpy(path + w, in.data() + r, size_t(n));
      w += size_t(n);
      last_slash = false;
    }
    r += size_t(n);
  }
  path[w] = '\0';
}
