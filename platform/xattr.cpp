#include "platform/xattr.h"

#include <fcntl.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The kernel allocates (and for values zeroes) a buffer of the size it is
// given on every call, so asking with 64 KiB for the few bytes most lists and
// values hold costs more than the lookup. Ask with a small size first; past
// it, ask the exact size and read again (the object may change in between).
constexpr std::size_t kFirstTry = 4096;

template <typename Call>
long Bounded(Call call, char* buf, std::size_t size) {
  for (int attempt = 0;; ++attempt) {
    const std::size_t first = std::min(size, kFirstTry);
    ssize_t n = call(buf, first);
    if (n >= 0 || errno != ERANGE || first == size) return long(n);
    n = call(nullptr, 0);
    if (n < 0) return -1;
    if (std::size_t(n) > size || attempt >= 3) n = ssize_t(size);
    n = call(buf, std::size_t(n));
    if (n >= 0 || errno != ERANGE) return long(n);
    if (attempt >= 3) return -1;
  }
}

template <typename Call>
long Retrying(Call call, char* buf, std::size_t size) {
  for (;;) {
    const long n = Bounded(call, buf, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace

long XattrList(int fd, const char* path, char* buf, std::size_t size) {
  return Retrying(
      [&](char* b, std::size_t n) { return fd >= 0 ? flistxattr(fd, b, n) : llistxattr(path, b, n); }, buf, size);
}

long XattrGet(int fd, const char* path, const char* name, void* buf, std::size_t size) {
  return Retrying(
      [&](char* b, std::size_t n) { return fd >= 0 ? fgetxattr(fd, name, b, n) : lgetxattr(path, name, b, n); },
      static_cast<char*>(buf), size);
}

int XattrSet(int fd, int dirfd, const char* leaf, const char* name, const void* value, std::size_t size) {
  if (fd >= 0) return fsetxattr(fd, name, value, size, 0);
  if (!leaf || !*leaf) {
    errno = EINVAL;
    return -1;
  }
  if (dirfd == AT_FDCWD) return lsetxattr(leaf, name, value, size, 0);
  if (strchr(leaf, '/') || strlen(leaf) > 255) {
    errno = EINVAL;
    return -1;
  }
  // There is no *at() form of lsetxattr: reach the directory through its
  // descriptor in /proc, so that nothing on the way is looked up by name
  // again, and the last component (a link, a node) is not followed.
  char where[64 + 256];
  snprintf(where, sizeof where, "/proc/self/fd/%d/%s", dirfd, leaf);
  return lsetxattr(where, name, value, size, 0);
}

bool XattrUnsupported(int err) { return err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS; }
