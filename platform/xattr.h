// Extended attributes of an object, read and set without following a
// symbolic link at the object's place.
//
// Linux keeps them in namespaces by name prefix: user.* (owner-managed data),
// system.posix_acl_access / system.posix_acl_default (POSIX ACLs, in the
// kernel's binary form), security.* (file capabilities, security labels) and
// trusted.* (listed and readable by a privileged process only). The kernel
// decides what the caller may see and set; these calls only carry it out.
//
// Limits of the kernel: a name is at most 255 bytes, a value at most 64 KiB,
// the list of an object's names at most 64 KiB.
#pragma once
#include <cstddef>
#include <string>

constexpr std::size_t XATTR_NAME_LIMIT = 255;
constexpr std::size_t XATTR_VALUE_LIMIT = 65536;
constexpr std::size_t XATTR_LIST_LIMIT = 65536;

// The names of the object's attributes as the kernel lists them: names each
// ended by a zero byte, into buf. From the open descriptor fd when fd >= 0,
// else from path (a symbolic link itself, not its target). The bytes of the
// list, or -1 with errno (ENOTSUP: the file system keeps none).
long XattrList(int fd, const char* path, char* buf, std::size_t size);
// One attribute's value into buf: its length, or -1 with errno.
long XattrGet(int fd, const char* path, const char* name, void* buf, std::size_t size);
// Sets one attribute (created or replaced). Through fd when fd >= 0; else on
// the object named leaf in the directory dirfd (AT_FDCWD: leaf is a path), a
// symbolic link itself when it is one (with a directory descriptor the leaf
// must not contain '/'). 0, or -1 with errno.
int XattrSet(int fd, int dirfd, const char* leaf, const char* name, const void* value, std::size_t size);

// True for an errno that means the file system (or the kind of object) keeps
// no attribute of that kind, rather than a failure of this one object.
bool XattrUnsupported(int err);
