// File flags (immutable, append-only, no-dump) in the BSD bit values that the
// attribute stream carries, over the Linux inode flags.
//
// Linux keeps these flags in the inode flag word of FS_IOC_GETFLAGS and
// FS_IOC_SETFLAGS. The stream keeps the BSD values so that sessions mean the
// same on every platform:
//
//   FS_NODUMP_FL     <-> UF_NODUMP
//   FS_IMMUTABLE_FL  <-> SF_IMMUTABLE  (UF_IMMUTABLE also sets it)
//   FS_APPEND_FL     <-> SF_APPEND     (UF_APPEND also sets it)
//
// The other BSD bits have no Linux counterpart and are dropped on set; the
// other Linux bits (extents, compression, no-atime...) are kept untouched on
// set and not reported on get.
//
// Only regular files and directories are asked: an ioctl on a device node or a
// FIFO would reach the driver, not the file system. A file system without
// inode flags fails with errno ENOTTY or EOPNOTSUPP (FlagsUnsupported).
#pragma once
#include <cstdint>

// BSD file-flag bits (the values of the BSD st_flags word).
constexpr uint32_t UF_NODUMP = 0x00000001;
constexpr uint32_t UF_IMMUTABLE = 0x00000002;
constexpr uint32_t UF_APPEND = 0x00000004;
constexpr uint32_t UF_OPAQUE = 0x00000008;
constexpr uint32_t UF_NOUNLINK = 0x00000010;
constexpr uint32_t SF_ARCHIVED = 0x00010000;
constexpr uint32_t SF_IMMUTABLE = 0x00020000;
constexpr uint32_t SF_APPEND = 0x00040000;
constexpr uint32_t SF_NOUNLINK = 0x00100000;

// The BSD bits that Linux can hold.
constexpr uint32_t BSD_FLAGS_MAPPED =
    UF_NODUMP | UF_IMMUTABLE | UF_APPEND | SF_IMMUTABLE | SF_APPEND;

// Pure conversions between the Linux inode flag word and BSD bits.
uint32_t LinuxToBsdFlags(unsigned linuxFlags);
// `current` supplies the Linux bits that have no BSD meaning; the three mapped
// bits come from `bsdFlags` alone.
unsigned BsdToLinuxFlags(uint32_t bsdFlags, unsigned current);

// The flags of the object at path (symbolic links followed, as stat does).
// 0, or -1 with errno set (EOPNOTSUPP also for objects that are neither
// regular files nor directories).
int GetFileFlags(const char* path, uint32_t* flags);
// Sets the object's flags to `flags`, as chflags does (links followed).
// Writes nothing when the mapped bits already match. 0, or -1 with errno.
int SetFileFlags(const char* path, uint32_t flags);

// The same on an open descriptor of a regular file or directory.
int GetFileFlagsFd(int fd, uint32_t* flags);
// The same on a descriptor the caller already knows to be a regular file or a
// directory (one ioctl, no fstat).
int GetOpenFileFlags(int fd, uint32_t* flags);
// The flags from what statx reported (its attributes and attribute mask):
// true when the file system reports all three mapped flags that way, so that
// no ioctl is needed.
bool FlagsFromStatx(uint64_t attributes, uint64_t attributesMask, uint32_t* flags);
int SetFileFlagsFd(int fd, uint32_t flags);

// True when errno from the calls above means the file system keeps no flags.
bool FlagsUnsupported(int err);
