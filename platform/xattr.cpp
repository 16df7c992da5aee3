#include "platform/xattr.h"

#include <fcntl.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

long XattrList(int fd, const char* path, char* buf, std::size_t size) {
  for (;;) {
    ssize_t n = fd >= 0 ? flistxattr(fd, buf, size) : llistxattr(path, buf, size);
    if (n >= 0 || errno != EINTR) return long(n);
  }
}

long XattrGet(int fd, const char* path, const char* name, void* buf, std::size_t size) {
  for (;;) {
    ssize_t n = fd >= 0 ? fgetxattr(fd, name, buf, size) : lgetxattr(path, name, buf, size);
    if (n >= 0 || errno != EINTR) return long(n);
  }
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
