// The agent's picture of the mounted file systems, taken once per job before
// any disk is walked: the mounts that answer (`mnt_fs_list`), the NFS mounts
// that did not answer within the time-out (`stale_nfs_list`), and the
// file-system types that the control file "fs.cntl" tells the agent to ignore
// (`fs_list`). The walk, the estimate, the session driver, the pipelines and
// the snapshot layer ask these lists which mount a path belongs to and whether
// a path is or leads to a stale mount.
//
// The mount list comes from /proc/self/mountinfo (`MountTablePath`); failing to
// open it plays the part of an unreadable file-system table. Type names are
// the kernel's ("ext4", "nfs", "nfs4", "tmpfs", ...). Memory disks
// (/dev/ram*, /dev/zram*) are left out; /dev/md* is software RAID and kept.
//
// All lists are process globals, built and read by one thread, freed by the
// process clean-up (FreeMntFSList, FreeStaleNFSList, FS_freeup).
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One mount.
struct MNT_FS {
  char mountPoint[1024];  // where the file system is mounted
  char BlkDevName[512];   // what is mounted, as the kernel names it
  char ChrDevName[512];   // rawDiskPath(BlkDevName)
  char filesysType[32];   // type name as the kernel gives it
  dev_t st_dev;           // device of the mount point, 0 when stat failed
  int flags;              // not used
  uint64_t chrsize;       // not used; 0
  uint16_t baseblksize;   // not used; 0
  char isnfsstatic;       // type begins with "nfs", "NFS", "afp" or "AFP"
  char isstackfs;         // type begins with "stackfs"
  char isReadOnly;        // mounted read-only
};

// List node; the entry is held in the node.
struct MNT_FS_LIST {
  MNT_FS mf;
  MNT_FS_LIST* next;
};

// One ignored file-system type from "fs.cntl".
struct FS_LIST {
  char fsname[1024];
  FS_LIST* next;
};

extern MNT_FS_LIST* mnt_fs_list;     // mounts that answered, newest first (reverse of the kernel's order)
extern MNT_FS_LIST* stale_nfs_list;  // NFS mounts that did not answer, newest first
extern FS_LIST* fs_list;             // ignored types, last line of the file first

// Where the mount list is read from; tests point it at fixture text.
extern const char* MountTablePath;   // "/proc/self/mountinfo"

// ---- Operations ------------------------------------------------------------------------

// Rebuilds the lists (both mount lists start empty): reads "fs.cntl" from
// homedir ("." when empty), then the kernel's mount list. 0, or -1 when the mount list cannot be opened (the list
// then stays empty).
int GetMountFSInfo(const char* homedir);

// 1 on NFS, 0 otherwise, -1 (message 280054) when the path cannot be examined.
int IsPathNFS(const char* dirPath);
// 1 when the path is a stale mount point or lies below one; "/" is never stale.
int IsStaleNFS(const char* path);
// 1 when some stale mount point begins with the path's characters.
int IsPartStaleNFS(const char* path);
// 1 when the path exists but lies on no listed mount, else 0.
int bypassFS(const char* diskName);
// mntpt (1024 bytes): the first listed mount of device instdev whose mount
// point is src or a parent directory of src; "" when none.
void GetMountPointMatchingSrc(dev_t instdev, char* mntpt, const char* src);
// 0 and DevName (512 bytes) = the mount's BlkDevName when inpath is a listed
// mount point, else -1.
int IsPathMountPt(const char* inpath, char* DevName);
// BlkDevName of the first listed mount whose ChrDevName begins with diskName,
// or null.
const char* matchRawDevice(const char* diskName);
// Size of a raw partition (on Linux a block device) in 512-byte blocks. 0, or
// -1 with the reason in TmpMesg.
int GetDevSize(const char* RDevName, uint64_t* TNBSize, uint32_t* BlkSize);

void FreeMntFSList();
void FreeStaleNFSList();
void FS_freeup();

// ---- Pieces, exposed for their tests ----------------------------------------------------

// The raw-device name of a block device: "r" inserted after "/dsk" or after the
// last "/", used only when that name exists and is a character device; else
// the name itself. out holds 512 bytes.
void rawDiskPath(const char* deviceName, char* out);

// One line of /proc/self/mountinfo, with its octal escapes decoded.
struct MountInfoEntry {
  unsigned major = 0, minor = 0;
  std::string root;        // root of the mount inside its file system (bind mounts)
  std::string mountPoint;
  std::string fsType;
  std::string source;      // the mounted-from name
  bool readOnly = false;   // "ro" in the mount's or the super block's options
};
// 0, or -1 for a malformed line (too few fields, no " - " separator, a bad
// device number or escape).
int ParseMountInfoLine(std::string_view line, MountInfoEntry* out);

// The type names of "fs.cntl" text, in file order: "#" in the first column is a
// comment; bytes up to 32 are trimmed at both ends; empty lines and lines over
// 1023 characters are ignored.
std::vector<std::string> ParseFsCntl(std::string_view text);

// Adds a copy of the entry at the head of stale_nfs_list ("(AddToStaleFS) %s
// is stale"); -1 when out of memory.
int AddToStaleNFS(const MNT_FS* entry);
