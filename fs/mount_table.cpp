/*
 * Keeps a picture of the mounted file systems in linked lists and answers questions from it.
 * GetMountFSInfo reads the types to ignore from fs.cntl, parses each line of the mount table,
 * drops unwanted mounts and probes the rest; those that answer go to mnt_fs_list, silent network
 * mounts to stale_nfs_list. Most queries walk these lists, so GetMountFSInfo has to run first, and
 * each run frees the old nodes together with any pointer into them. New nodes go to the front, so
 * a search meets the latest line of the table first.
 */
#include "fs/mount_table.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "fs/nfs.h"
#include "messages/agent_log.h"
#include "messages/mbstring.h"

MNT_FS_LIST* mnt_fs_list = nullptr;
MNT_FS_LIST* stale_nfs_list = nullptr;
FS_LIST* fs_list = nullptr;
const char* MountTablePath = "/proc/self/mountinfo";

namespace {

constexpr std::size_t FS_CNTL_LINE_MAX = 1023;
constexpr long NFS_SUPER_MAGIC_VALUE = 0x6969;

// Takes the head by reference, so the global list is null afterwards and can be freed again or
// refilled.
void FreeList(MNT_FS_LIST*& list) {
  while (list) {
    MNT_FS_LIST* next = list->next;
    delete list;
    list = next;
  }
}

// An empty prefix matches every string.
bool StartsWith(const char* s, const char* prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

// True when the string fits a field of `size` bytes with its terminator.
bool Fits(const std::string& s, std::size_t size) { return s.size() < size; }

template <std::size_t N>
void CopyField(char (&dst)[N], const std::string& src) {
  std::size_t n = src.size() < N ? src.size() : N - 1;
  memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

bool TypeIgnored(const char* type) {
  for (FS_LIST* p = fs_list; p; p = p->next)
    if (strcmp(p->fsname, type) == 0) return true;
  return false;
}

// Whether `mount` is `path` or one of its parent directories.
bool MountCovers(const char* mount, const char* path) {
  if (strcmp(mount, "/") == 0) return path[0] == '/';
  std::size_t n = strlen(mount);
  return strncmp(mount, path, n) == 0 && (path[n] == '\0' || path[n] == '/');
}

// Decodes the kernel's \ooo escapes (blank, tab, newline, backslash) of one
// field. False for a backslash not followed by three octal digits.
bool Unescape(std::string_view in, std::string* out) {
  out->clear();
  out->reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c != '\\') {
      out->push_back(c);
      continue;
    }
    // Needs the backslash and three more characters. \040 gives 0*64 + 4*8 + 0 = 32, a blank.
    if (in.size() - i < 4) return false;
    unsigned v = 0;
    for (std::size_t k = 1; k <= 3; ++k) {
      char d = in[i + k];
      if (d < '0' || d > '7') return false;
      v = v * 8 + unsigned(d - '0');
    }
    // Three octal digits reach 511, more than a byte holds, and a zero byte would end the C
    // strings made from the name.
    if (v > 0xFF || v == 0) return false;
    out->push_back(char(v));
    i += 3;
  }
  return true;
}

bool ParseDevice(std::string_view s, unsigned* major, unsigned* minor) {
  std::size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 >= s.size()) return false;
  auto number = [](std::string_view d, unsigned* v) {
    // At most nine digits, so the number stays below 1000000000 and cannot overflow 32 bits.
    if (d.empty() || d.size() > 9) return false;
    unsigned n = 0;
    for (char c : d) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + unsigned(c - '0');
    }
    *v = n;
    return true;
  };
  return number(s.substr(0, colon), major) && number(s.substr(colon + 1), minor);
}

// Compares whole items between commas: "ro" is found in "nosuid,ro" but not in
// "errors=remount-ro".
bool HasOption(std::string_view options, std::string_view opt) {
  while (!options.empty()) {
    std::size_t comma = options.find(',');
    if (options.substr(0, comma) == opt) return true;
    if (comma == std::string_view::npos) break;
    options.remove_prefix(comma + 1);
  }
  return false;
}

// Reads the ignored types of "<homedir>/fs.cntl" into fs_list, last line first.
void ReadFsCntl(const char* homedir) {
  // Emptied before the file is opened, so without fs.cntl no type is ignored.
  FS_freeup();
  std::string path = (homedir && *homedir) ? homedir : ".";
  if (path.back() != '/') path += '/';
  path += "fs.cntl";
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return;
  std::string text;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  fclose(f);
  for (const std::string& name : ParseFsCntl(text)) {
    // A type name too long for the field is skipped, as a shortened one could match another type.
    if (name.size() >= sizeof(FS_LIST::fsname)) continue;
    auto* node = new (std::nothrow) FS_LIST;
    if (!node) break;
    CopyField(node->fsname, name);
    node->next = fs_list;
    fs_list = node;
  }
}

// Builds the entry of one parsed mount; false when it is to be left out.
bool MakeEntry(const MountInfoEntry& e, int lineNo, MNT_FS* mf) {
  if (!Fits(e.mountPoint, sizeof mf->mountPoint) || !Fits(e.source, sizeof mf->BlkDevName) ||
      !Fits(e.fsType, sizeof mf->filesysType)) {
    PAGLogMsg(1, 0, 0, "(GetMountFSInfo) line %d of %s: name too long, mount %.200s left out", lineNo,
              MountTablePath, e.mountPoint.c_str());
    return false;
  }
  // Leaves st_dev and ChrDevName zero until GetMountFSInfo fills them in.
  memset(mf, 0, sizeof *mf);
  CopyField(mf->BlkDevName, e.source);
  CopyField(mf->mountPoint, e.mountPoint);
  CopyField(mf->filesysType, e.fsType);
  mf->isReadOnly = e.readOnly ? 1 : 0;
  // Decided before the caller probes the mount, so an ignored file system is not touched at all.
  if (TypeIgnored(mf->filesysType)) return false;
  // Memory disks hold nothing worth keeping.
  if (StartsWith(mf->BlkDevName, "/dev/ram") || StartsWith(mf->BlkDevName, "/dev/zram")) return false;
  const char* t = mf->filesysType;
  // Selects how GetMountFSInfo probes the mount. The test is on the beginning of the type, so nfs4
  // counts too.
  mf->isnfsstatic = (StartsWith(t, "nfs") || StartsWith(t, "NFS") || StartsWith(t, "afp") ||
                     StartsWith(t, "AFP"))
                        ? 1
                        : 0;
  mf->isstackfs = StartsWith(t, "stackfs") ? 1 : 0;
  return true;
}

}  // namespace

// ---- Parsers ------------------------------------------------------------------------------

int ParseMountInfoLine(std::string_view line, MountInfoEntry* out) {
  if (!out) return -1;
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  // The kernel never writes a zero byte; names holding one would be cut short.
  if (line.find('\0') != std::string_view::npos) return -1;
  std::vector<std::string_view> f;
  while (!line.empty()) {
    std::size_t sp = line.find(' ');
    std::string_view field = line.substr(0, sp);
    if (!field.empty()) f.push_back(field);
    if (sp == std::string_view::npos) break;
    line.remove_prefix(sp + 1);
  }
  // id parent major:minor root mount-point options [optional...] - type source super-options
  std::size_t sep = 0;
  // The optional fields vary in number, so the lone "-" has to be searched for. In "25 1 8:2 /
  // /home rw shared:3 - ext4 /dev/sda2 rw" it is field 7, and type and source are fields 8 and 9.
  for (std::size_t i = 6; i < f.size(); ++i)
    if (f[i] == "-") {
      sep = i;
      break;
    }
  // sep stays 0 when no separator was found; type and source must follow it, while the
  // super-options may be absent.
  if (sep == 0 || f.size() < sep + 3) return -1;
  for (std::size_t i = 0; i < 2; ++i)
    for (char c : f[i])
      if (c < '0' || c > '9') return -1;
  MountInfoEntry e;
  if (!ParseDevice(f[2], &e.major, &e.minor)) return -1;
  if (!Unescape(f[3], &e.root) || !Unescape(f[4], &e.mountPoint) || !Unescape(f[sep + 1], &e.fsType) ||
      !Unescape(f[sep + 2], &e.source))
    return -1;
  if (e.mountPoint.empty() || e.mountPoint[0] != '/' || e.fsType.empty()) return -1;
  // Either the mount itself or the file system beneath it can be read-only, so both option fields
  // are looked at.
  e.readOnly = HasOption(f[5], "ro") || (f.size() > sep + 3 && HasOption(f[sep + 3], "ro"));
  *out = std::move(e);
  return 0;
}

std::vector<std::string> ParseFsCntl(std::string_view text) {
  std::vector<std::string> names;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Moves on before the line is judged, so a skipped line cannot stall the loop; a last line
    // without newline ends it.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // Tested before the blanks are trimmed, so only a '#' in the first column marks a comment.
    if (line.size() > FS_CNTL_LINE_MAX || line.empty() || line[0] == '#') continue;
    // A line read as a C string stops at a zero byte.
    line = line.substr(0, line.find('\0'));
    while (!line.empty() && static_cast<unsigned char>(line.front()) <= 32) line.remove_prefix(1);
    while (!line.empty() && static_cast<unsigned char>(line.back()) <= 32) line.remove_suffix(1);
    if (!line.empty()) names.emplace_back(line);
  }
  return names;
}

// ---- Building the lists -----------------------------------------------------------------

int AddToStaleNFS(const MNT_FS* entry) {
  PAGLogMsg(1, 0, 0, "(AddToStaleFS) %s is stale", entry->mountPoint);
  auto* node = new (std::nothrow) MNT_FS_LIST;
  if (!node) return -1;
  node->mf = *entry;
  node->next = stale_nfs_list;
  stale_nfs_list = node;
  return 0;
}

// out must have room for 512 bytes. It first receives the device name itself, which remains the
// answer when no raw device is found.
void rawDiskPath(const char* deviceName, char* out) {
  std::size_t n = strlen(deviceName);
  if (n >= 512) n = 511;
  memcpy(out, deviceName, n);
  out[n] = '\0';
  const char* at = strstr(deviceName, "/dsk");
  if (!at) at = strrchr(deviceName, '/');
  if (!at) return;
  // Puts an 'r' after the slash: /dev/dsk/c0 becomes /dev/rdsk/c0, and /dev/sda1 becomes
  // /dev/rsda1. The result counts only if it exists as a character device.
  std::size_t cut = std::size_t(at - deviceName) + 1;
  std::string raw(deviceName, cut);
  raw += 'r';
  raw += deviceName + cut;
  struct stat st;
  if (raw.size() < 512 && stat(raw.c_str(), &st) == 0 && S_ISCHR(st.st_mode))
    memcpy(out, raw.c_str(), raw.size() + 1);
}

// Returns -1 when the table cannot be opened, with both mount lists already empty. A bad line or a
// mount left out does not stop the scan.
int GetMountFSInfo(const char* homedir) {
  // A new picture: a mount that answers now is no longer stale.
  FreeMntFSList();
  FreeStaleNFSList();
  ReadFsCntl(homedir);

  FILE* f = fopen(MountTablePath, "re");
  if (!f) return -1;
  char* line = nullptr;
  std::size_t cap = 0;
  int lineNo = 0;
  ssize_t len;
  while ((len = getline(&line, &cap, f)) >= 0) {
    ++lineNo;
    MountInfoEntry e;
    if (ParseMountInfoLine(std::string_view(line, std::size_t(len)), &e) != 0) {
      PAGLogMsg(1, 0, 0, "(GetMountFSInfo) line %d of %s is not a mount entry; skipped", lineNo,
                MountTablePath);
      continue;
    }
    MNT_FS mf;
    if (!MakeEntry(e, lineNo, &mf)) continue;
    struct stat st;
    if (!mf.isnfsstatic) {
      // A local mount that cannot be examined stays in the list with device 0.
      mf.st_dev = stat(mf.mountPoint, &st) == 0 ? st.st_dev : 0;
    } else if (nfsStat(mf.mountPoint, &st) != 0) {
      if (AddToStaleNFS(&mf) != 0) PAGLogMsg(1, 0, 0, "Unable to add to stale List");
      continue;
    } else {
      mf.st_dev = st.st_dev;
    }
    rawDiskPath(mf.BlkDevName, mf.ChrDevName);
    auto* node = new (std::nothrow) MNT_FS_LIST;
    if (!node) break;  // out of memory: the scan ends with what it has
    node->mf = mf;
    PAGLogMsg(0x41, 0, 0, "Getting mnt point: %s", mf.mountPoint);
    node->next = mnt_fs_list;
    mnt_fs_list = node;
  }
  // getline reuses and enlarges one buffer for all lines, so it is freed once, after the loop.
  free(line);
  fclose(f);
  return 0;
}

// ---- Questions ----------------------------------------------------------------------------

int IsPathNFS(const char* dirPath) {
  struct statfs sf;
  if (!dirPath || statfs(dirPath, &sf) != 0) {
    PAGLogMsg(1, 0, 280054, "(IsPathNFS) ", dirPath ? dirPath : "", strerror(errno));
    return -1;
  }
  return sf.f_type == NFS_SUPER_MAGIC_VALUE ? 1 : 0;
}

// Both sides get a closing slash, so a stale /mnt/a matches /mnt/a and /mnt/a/x but not /mnt/ab.
int IsStaleNFS(const char* path) {
  if (!path || strcmp(path, "/") == 0) return 0;
  std::string p = std::string(path) + "/";
  for (MNT_FS_LIST* s = stale_nfs_list; s; s = s->next) {
    std::string m = std::string(s->mf.mountPoint) + "/";
    if (p.compare(0, m.size(), m) == 0) return 1;
  }
  return 0;
}

// Looks the other way from IsStaleNFS: 1 when the text of a stale mount point begins with path, as
// for a directory above it.
int IsPartStaleNFS(const char* path) {
  if (!path) return 0;
  std::size_t n = strlen(path);
  for (MNT_FS_LIST* s = stale_nfs_list; s; s = s->next)
    if (strncmp(s->mf.mountPoint, path, n) == 0) return 1;
  return 0;
}

// 1 when the object lies on no listed mount. A path that cannot be examined gives 0, so it is not
// bypassed.
int bypassFS(const char* diskName) {
  struct stat st;
  if (!diskName || stat(diskName, &st) != 0) return 0;
  bool device = S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode);
  // A device node is also compared by the device it stands for, so the disk of a listed mount is
  // not bypassed although the node itself lies elsewhere.
  for (MNT_FS_LIST* p = mnt_fs_list; p; p = p->next)
    if (p->mf.st_dev == st.st_dev || (device && p->mf.st_dev == st.st_rdev)) return 0;
  return 1;
}

// The device number alone is not enough, since bind mounts share it; the mount must also lie above
// src. Without a match mntpt is the empty string. Its buffer must be as large as the mountPoint
// field.
void GetMountPointMatchingSrc(dev_t instdev, char* mntpt, const char* src) {
  mntpt[0] = '\0';
  if (!src) return;
  for (MNT_FS_LIST* p = mnt_fs_list; p; p = p->next)
    if (p->mf.st_dev == instdev && MountCovers(p->mf.mountPoint, src)) {
      strcpy(mntpt, p->mf.mountPoint);
      return;
    }
}

// 0 means yes. The text must be equal, so a path with a trailing slash is not found.
int IsPathMountPt(const char* inpath, char* DevName) {
  if (!inpath) return -1;
  for (MNT_FS_LIST* p = mnt_fs_list; p; p = p->next)
    if (strcmp(p->mf.mountPoint, inpath) == 0) {
      if (DevName) strcpy(DevName, p->mf.BlkDevName);
      return 0;
    }
  return -1;
}

// diskName may be just the beginning of the raw name. The result points into the list and ends
// with FreeMntFSList.
const char* matchRawDevice(const char* diskName) {
  if (!diskName) return nullptr;
  std::size_t n = strlen(diskName);
  for (MNT_FS_LIST* p = mnt_fs_list; p; p = p->next)
    if (strncmp(p->mf.ChrDevName, diskName, n) == 0) return p->mf.BlkDevName;
  return nullptr;
}

// Gives the size in blocks of 512 bytes: 1073741824 bytes make 2097152 blocks. On failure it
// returns -1 and leaves the reason in TmpMesg.
int GetDevSize(const char* RDevName, uint64_t* TNBSize, uint32_t* BlkSize) {
  struct stat st;
  if (!RDevName || stat(RDevName, &st) != 0) {
    snprintf(TmpMesg, TMP_BUFFER2_SIZE, "stat error <%s>", strerror(RDevName ? errno : EFAULT));
    return -1;
  }
  // Linux has no raw character disks: a raw partition is its block device.
  if (!S_ISBLK(st.st_mode)) {
    snprintf(TmpMesg, TMP_BUFFER2_SIZE, " <%s> Not a block device", RDevName);
    return -1;
  }
  *BlkSize = 512;
  *TNBSize = 0;
  int fd = open(RDevName, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    snprintf(TmpMesg, TMP_BUFFER2_SIZE, "open <%s> failed <%s>", RDevName, strerror(errno));
    return -1;
  }
  uint64_t bytes = 0;
  if (ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
    // The message is built before close, which could change errno.
    snprintf(TmpMesg, TMP_BUFFER2_SIZE, "ioctl(BLKGETSIZE64), failed <%s>", strerror(errno));
    close(fd);
    return -1;
  }
  close(fd);
  *TNBSize = bytes / 512;
  return 0;
}

void FreeMntFSList() { FreeList(mnt_fs_list); }
void FreeStaleNFSList() { FreeList(stale_nfs_list); }

void FS_freeup() {
  while (fs_list) {
    FS_LIST* next = fs_list->next;
    delete fs_list;
    fs_list = next;
  }
}
