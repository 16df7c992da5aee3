/*
 * Translates between BSD flag bits and the Linux inode flag word, and reads or writes that word by
 * ioctl. The path calls open the object through OpenForFlags, hold the descriptor in an Fd and
 * hand it to the descriptor calls, which check the type again with fstat. A set reads the current
 * word first, merges the three mapped bits into it and writes only a changed result. Failures
 * return -1 with errno set, and the getters then leave the output alone.
 */
#include "platform/file_flags.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

uint32_t LinuxToBsdFlags(unsigned linuxFlags) {
  uint32_t f = 0;
  if (linuxFlags & FS_NODUMP_FL) f |= UF_NODUMP;
  if (linuxFlags & FS_IMMUTABLE_FL) f |= SF_IMMUTABLE;
  if (linuxFlags & FS_APPEND_FL) f |= SF_APPEND;
  return f;
}

// Clearing the three bits first lets a flag be removed as well as added: current 0x80030 (extents,
// immutable, append) with UF_APPEND becomes 0x80000, then 0x80020.
unsigned BsdToLinuxFlags(uint32_t bsdFlags, unsigned current) {
  unsigned l = current & ~unsigned(FS_NODUMP_FL | FS_IMMUTABLE_FL | FS_APPEND_FL);
  if (bsdFlags & UF_NODUMP) l |= FS_NODUMP_FL;
  if (bsdFlags & (UF_IMMUTABLE | SF_IMMUTABLE)) l |= FS_IMMUTABLE_FL;
  if (bsdFlags & (UF_APPEND | SF_APPEND)) l |= FS_APPEND_FL;
  return l;
}

// Also true for the EOPNOTSUPP that the type checks here set for a FIFO or device.
bool FlagsUnsupported(int err) { return err == ENOTTY || err == EOPNOTSUPP || err == ENOSYS; }

namespace {

bool FlagCapable(mode_t mode) { return S_ISREG(mode) || S_ISDIR(mode); }

// The kernel reads and writes an int through the pointer, whatever the
// ioctl's declared type says.
int ReadLinuxFlags(int fd, unsigned* out) {
  int v = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &v) != 0) return -1;
  *out = unsigned(v);
  return 0;
}

// Opens a regular file or directory for the flag ioctls without side effects:
// the type is checked before the open (no driver is ever opened) and again on
// the descriptor (the name may have been replaced in between).
int OpenForFlags(const char* path) {
  struct stat before;
  if (!path || stat(path, &before) != 0) {
    if (!path) errno = EFAULT;
    return -1;
  }
  if (!FlagCapable(before.st_mode)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  // O_NONBLOCK keeps the open from waiting should a FIFO have taken the name since the stat.
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat after;
  if (fstat(fd, &after) != 0 || after.st_dev != before.st_dev || after.st_ino != before.st_ino) {
    close(fd);
    errno = ESTALE;
    return -1;
  }
  return fd;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) {
      // The destructor runs after the return value is computed, so close must not replace the
      // errno the caller will read.
      int saved = errno;
      close(fd_);
      errno = saved;
    }
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

int GetFileFlagsFd(int fd, uint32_t* flags) {
  struct stat st;
  if (!flags || fstat(fd, &st) != 0) {
    if (!flags) errno = EFAULT;
    return -1;
  }
  if (!FlagCapable(st.st_mode)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  unsigned l;
  if (ReadLinuxFlags(fd, &l) != 0) return -1;
  *flags = LinuxToBsdFlags(l);
  return 0;
}

int GetOpenFileFlags(int fd, uint32_t* flags) {
  unsigned l;
  if (ReadLinuxFlags(fd, &l) != 0) return -1;
  *flags = LinuxToBsdFlags(l);
  return 0;
}

bool FlagsFromStatx(uint64_t attributes, uint64_t attributesMask, uint32_t* flags) {
  // statx reports these three with the values of the inode flags.
  static_assert(STATX_ATTR_IMMUTABLE == FS_IMMUTABLE_FL && STATX_ATTR_APPEND == FS_APPEND_FL &&
                STATX_ATTR_NODUMP == FS_NODUMP_FL);
  constexpr uint64_t kMapped = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND | STATX_ATTR_NODUMP;
  // One unsupported bit is enough to refuse: a mask of 0x30 lacks no-dump (0x40), and a clear
  // attribute would then be ambiguous.
  if ((attributesMask & kMapped) != kMapped) return false;
  *flags = LinuxToBsdFlags(unsigned(attributes & kMapped));
  return true;
}

int SetFileFlagsFd(int fd, uint32_t flags) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  if (!FlagCapable(st.st_mode)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  unsigned current;
  if (ReadLinuxFlags(fd, &current) != 0) return -1;
  unsigned wanted = BsdToLinuxFlags(flags, current);
  // Skipping the write lets a caller without the privilege to change immutable or append succeed
  // when nothing differs.
  if (wanted == current) return 0;
  int v = int(wanted);
  return ioctl(fd, FS_IOC_SETFLAGS, &v) == 0 ? 0 : -1;
}

int GetFileFlags(const char* path, uint32_t* flags) {
  Fd fd(OpenForFlags(path));
  if (fd.get() < 0) return -1;
  return GetFileFlagsFd(fd.get(), flags);
}

int SetFileFlags(const char* path, uint32_t flags) {
  Fd fd(OpenForFlags(path));
  if (fd.get() < 0) return -1;
  return SetFileFlagsFd(fd.get(), flags);
}
