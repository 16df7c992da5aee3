// Finding file systems for the file-flag tests: one that keeps inode flags and
// one that keeps none. Either may be missing on a machine; the tests then skip
// with the reason this helper gives.
#pragma once
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace flagfs {

// Raw Linux inode flags of path, or -1 with errno.
inline int RawFlags(const std::string& path, unsigned* out) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return -1;
  int v = 0;
  int r = ioctl(fd, FS_IOC_GETFLAGS, &v);
  int saved = errno;
  close(fd);
  errno = saved;
  if (r == 0) *out = unsigned(v);
  return r;
}

// Whether the file system holding dir lets us read and set the no-dump flag.
inline bool KeepsFlags(const std::string& dir) {
  std::string probe = dir + "/.flag-probe";
  dztest::WriteFile(probe, "x");
  unsigned f = 0;
  bool ok = false;
  int fd = open(probe.c_str(), O_RDONLY);
  if (fd >= 0) {
    int v = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &v) == 0) {
      int w = v | FS_NODUMP_FL;
      ok = ioctl(fd, FS_IOC_SETFLAGS, &w) == 0 && ioctl(fd, FS_IOC_GETFLAGS, &v) == 0 && (v & FS_NODUMP_FL);
      f = unsigned(v) & ~unsigned(FS_NODUMP_FL);
      int back = int(f);
      ioctl(fd, FS_IOC_SETFLAGS, &back);
    }
    close(fd);
  }
  unlink(probe.c_str());
  return ok;
}

// A scratch directory on a file system without inode flags: a directory on
// tmpfs when this kernel's tmpfs keeps none, else (as root) a private ramfs
// mount, removed on destruction.
class FlaglessDir {
 public:
  FlaglessDir() {
    if (TryBase("/dev/shm")) return;
    if (geteuid() != 0) {
      reason_ = "tmpfs keeps inode flags on this kernel and mounting ramfs needs root";
      return;
    }
    std::string m = scratch_.path() + "/ramfs";
    mkdir(m.c_str(), 0700);
    if (mount("none", m.c_str(), "ramfs", 0, nullptr) != 0) {
      reason_ = std::string("cannot mount ramfs: ") + strerror(errno);
      return;
    }
    mounted_ = m;
    if (KeepsFlags(m)) {
      reason_ = "ramfs keeps inode flags on this kernel";
      return;
    }
    path_ = m;
  }
  ~FlaglessDir() {
    if (!mounted_.empty()) umount2(mounted_.c_str(), MNT_DETACH);
    if (!shm_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(shm_, ec);
    }
  }
  FlaglessDir(const FlaglessDir&) = delete;
  FlaglessDir& operator=(const FlaglessDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  const std::string& reason() const { return reason_; }

 private:
  bool TryBase(const char* base) {
    std::string tmpl = std::string(base) + "/dzflags.XXXXXX";
    if (!mkdtemp(tmpl.data())) return false;
    shm_ = tmpl;
    if (!KeepsFlags(tmpl)) {
      path_ = tmpl;
      return true;
    }
    return false;
  }

  dztest::TempDir scratch_;
  std::string path_, mounted_, shm_, reason_;
};

}  // namespace flagfs
