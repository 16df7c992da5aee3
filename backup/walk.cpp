// The directory walk of a backup: one source tree, depth first. In each
// directory its own record goes first, then its non-directory entries in the
// order the directory yields them, then each subdirectory, walked whole before
// the next. The working directory follows the walk down and is never changed
// back, so the files of a directory are always sent before any of its
// subdirectories is entered; everything later in a parent uses fullpath.
//
// Nothing is kept per object but the stack of the directories entered.
#include "backup/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include "backup/job_state.h"
#include "backup/read_ahead.h"
#include "backup/session_driver.h"
#include "backup/source_path.h"
#include "common/settings.h"
#include "common/text.h"
#include "filter/filters.h"
#include "filter/pattern.h"
#include "fs/mount_table.h"
#include "fs/snapshot.h"
#include "messages/agent_log.h"
#include "messages/mbstring.h"
#include "net/jobscript.h"
#include "tape/db_records.h"
#include "tape/file_writer.h"
#include "tape/session_api.h"
#include "backup/job_report.h"

// The names listed for the source root, consulted only while curLevel is 1. flist_tbl itself is on
// the heap, since UseRawDeviceList frees it, but the names behind its entries are not freed there.
FILE_LIST flist{};
char** flist_tbl = nullptr;
// Device number a subdirectory must have to be walked when OneFileSystemFlag is set.
dev_t PreferFS = 0;
dir_list* bk_head = nullptr;
// 0 until the source root has been opened and recorded, 1 while the root's own entries are read,
// and one more for each directory below.
uint16_t curLevel = 0;
// The bottom node is an empty sentinel, not a directory; a node whose next is null therefore marks
// the end of the stack.
ino_stack* stack_top = nullptr;

namespace {

constexpr const char* kWalkName = "(push_ws_backup) ";
constexpr size_t kPathMax = 4095;             // longest path walked
constexpr size_t kCntlLineMax = 4096;
constexpr uint32_t kStatusIngresSkipped = 0x20000;
constexpr uint32_t kJobOptionReport = 0x10;
constexpr int kAbortWatchMs = 1;                // how often the walk tests the socket for a cancel
constexpr size_t kFoundAhead = 128;             // files found by the walk and not yet sent, at most

char cntl_path[1024 + 16];
// Modification time of the control file last read completely; 0 makes the next dir_cntl read it
// again.
time_t cntl_mtime = 0;

bool Following() { return UagFlagIsSet(FollowLinkFlag); }

// stat or lstat of an entry of the open directory, as the walk's settings say.
int StatEntry(DIR* d, const char* name, struct stat* st, const char* who) {
  // A raw device is often named through a link, so RawDevice also makes the stat follow links. The
  // failure is reported here, and callers just go on to the next entry.
  const bool follow = Following() || RawDevice;
  if (fstatat(dirfd(d), name, st, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0) return 0;
  PAGLogMsg(1, 0, follow ? 300186 : 280016, who, fullpath, strerror(errno));
  return -1;
}

bool InIngresHome(const char* path) {
  // A length of zero has to switch the test off, because comparing zero bytes would match any
  // path.
  return SkipIngBk && dblen3 > 0 && strncmp(path, IngPath, size_t(dblen3)) == 0;
}

bool ReportListing() {
  return qzqj && (qzqj->fOptions & kJobOptionReport) && KVN_s && KVN_s->userLogFd != -1;
}

// The name list of the source root (names packed one after another).
bool InFileList(const char* name) {
  return flist.nFiles > 0 && flist_tbl && fileInList1(name, int(flist.nFiles), flist_tbl[0]);
}

// What the readdir entry says of its kind without a stat: true when it surely
// is (or surely is not) a directory; DT_UNKNOWN and links being followed need
// the stat.
bool KnownKind(const dirent* e, bool* isDir) {
  // When the answer is false, isDir keeps the caller's value, so each caller presets it to the
  // value that leads on to the stat.
  if (e->d_type == DT_UNKNOWN) return false;
  if (e->d_type == DT_LNK && (Following() || RawDevice)) return false;
  *isDir = e->d_type == DT_DIR;
  return true;
}

unsigned JobTypeOf() { return qzqj ? qzqj->usJobType : KVN_s ? KVN_s->jobType : 0; }

// A raw-device session walks the device's directory with the device as the
// one listed name. 0, or -1 when the table cannot be allocated.
int UseRawDeviceList() {
  // This runs for each raw-device directory, so a list already installed is kept. The new table is
  // allocated before the old one is freed, and a failure leaves the old list usable.
  if (flist.nFiles == 1 && flist_tbl && flist_tbl[0] == CmsSingleFile) return 0;
  char** t = static_cast<char**>(malloc(sizeof(char*)));
  if (!t) {
    PAGLogMsg(1, 0, 300029, kWalkName, strerror(errno));
    return -1;
  }
  free(flist_tbl);
  t[0] = CmsSingleFile;
  flist_tbl = t;
  flist.nFiles = flist.size = 1;
  return 0;
}

bool DotOrDotDot(const char* n) { return n[0] == '.' && (!n[1] || (n[1] == '.' && !n[2])); }

// The walk of one directory's contents; the caller has set up fullpath with
// a "/" at `slash` and opened d.
struct DirWalk {
  struct stat* dir;
  DIR* d;
  size_t slash;          // index of the "/" after which entry names go
  int staleFlag;
  int verdict;
  int onNFS;

  // Writes the entry name after the "/"; false (message given) when the path
  // would be longer than kPathMax. Such an entry is not in the session: it
  // counts as missed, so that the job does not end as if it had been taken.
  bool Append(const char* name) {
    size_t n = strlen(name);
    if (slash + 1 + n > kPathMax) {
      fullpath[slash + 1] = '\0';
      PAGLogMsg(3, 523, 280067, "", ".../", name, 4096);
      if (KVN_s) ++KVN_s->nFilesMissed;
      ++missedFileCount;
      return false;
    }
    memcpy(fullpath + slash + 1, name, n + 1);
    return true;
  }

  // The walk's look at one entry of the files pass: false when it is not
  // sent (left out, gone, a directory). fullpath names it afterwards.
  // The checks of an entry by its name alone.
  bool LookAtName(const char* name) {
    if (!Append(name)) return false;
    if (stale_nfs_list && staleFlag && IsStaleNFS(fullpath)) {
      PAGLogMsg(3, 523, 280266, fullpath);
      return false;
    }
    if (InIngresHome(fullpath)) {
      job.tp_status |= int32_t(kStatusIngresSkipped);
      return false;
    }
    return true;
  }

  bool LookAtFile(const dirent* e, struct stat* st) {
    const char* name = e->d_name;
    bool isDir = false;
    if (KnownKind(e, &isDir) && isDir) return false;
    if (!LookAtName(name)) return false;
    if (StatEntry(d, name, st, kWalkName) != 0) return false;
    if (S_ISDIR(st->st_mode)) return false;
    return FileSelected(fullpath, st);
  }

  // One object of the files pass, fullpath naming it.
  int SendFile(const char* name, struct stat* st, AheadFile* ahead) {
    int h = 0;
    if (BeginSnapShot(3, &h, fullpath) != 0) PAGLogMsg(3, 523, 0, "%s", SnapMesg);
    int r = push_bkup_file(name, st, onNFS, ahead);
    if (CloseSnapShot(h, fullpath) != 0) PAGLogMsg(3, 523, 0, "%s", SnapMesg);
    if (r == 0 && PAGWatchAbortEvery(kAbortWatchMs) != 0) r = -1;
    return r;
  }

  // The files pass with small files read ahead: the walk looks at up to
  // kFoundAhead entries beyond the one it sends, and the read-ahead threads
  // read the small regular files among them in the meantime. Where the
  // directory says an entry is a regular file and neither links nor status
  // filters are in play, the threads also make the walk's look at it (the
  // status of the file they open); where that fails, the walk looks again at
  // the entry's turn, as it does for the others.
  int FilesPassAhead() {
    struct Found {
      std::string name;
      struct stat st;
      bool ahead;  // in the queue
    };
    const bool threadsLook = !Following() && !RawDevice && !FileFiltersUseStatus();
    DeflateAhead deflate;
    deflate.max = PAGPreDeflateMax();
    deflate.level = deflate.max ? api_ziplevel : 0;
    ReadAheadQueue queue(dirfd(d), g_freebsd_attr_backup_flag != 0, g_ea_backup_flag != 0, deflate);
    std::deque<Found> found;
    bool end = false;
    int r = 0;
    errno = 0;
    while (r == 0) {
      while (!end && found.size() < kFoundAhead) {
        dirent* e = readdir(d);
        if (!e) {
          end = true;
          break;
        }
        if (DotOrDotDot(e->d_name)) continue;
        if (threadsLook && e->d_type == DT_REG) {
          if (!LookAtName(e->d_name)) continue;
          const struct stat none {};
          if (!FileSelected(fullpath, &none)) continue;
          auto a = std::make_unique<AheadFile>();
          a->name = e->d_name;
          a->look = true;
          a->onNFS = onNFS;
          queue.Add(std::move(a));
          found.push_back({e->d_name, none, true});
          continue;
        }
        struct stat st;
        if (!LookAtFile(e, &st)) continue;
        Found f{e->d_name, st, ReadAheadWanted(st, onNFS)};
        if (f.ahead) {
          auto a = std::make_unique<AheadFile>();
          a->name = f.name;
          a->walked = st;
          a->follow = Following();
          a->wasRead = true;
          queue.Add(std::move(a));
        }
        found.push_back(std::move(f));
      }
      if (found.empty()) break;
      Found f = std::move(found.front());
      found.pop_front();
      std::unique_ptr<AheadFile> a = f.ahead ? queue.Take() : nullptr;
      Append(f.name.c_str());  // fits: it did when the walk looked at it
      if (a && a->look) {
        if (a->lookFailed) {
          // Gone, not readable or no longer a regular file: what the walk
          // makes of it, as if it had looked itself.
          a.reset();
          if (StatEntry(d, f.name.c_str(), &f.st, kWalkName) != 0 || S_ISDIR(f.st.st_mode)) continue;
        } else {
          f.st = a->walked;
          if (!a->wasRead) a.reset();  // read at its turn (large, lock-tested)
        }
      }
      r = SendFile(f.name.c_str(), &f.st, a.get());
      if (a && a->fd >= 0) close(a->fd);
    }
    fflush(stdout);
    rewinddir(d);
    return r;
  }

  int FilesPass() {
    const bool listed = curLevel == 1 && flist.nFiles > 0;
    // Listed names and check points are found in order, one at a time.
    if (!listed && !IsCheckPointBK && ReadAheadPossible() && ReadAheadThreads() > 0) return FilesPassAhead();
    uint32_t pending = 0;
    if (listed) {
      if (KVN_s) KVN_s->nFilesMissed += flist.nFiles;
      missedFileCount += int(flist.nFiles);
      pending = flist.nFiles;
    }
    int r = 0;
    errno = 0;
    while (dirent* e = readdir(d)) {
      const char* name = e->d_name;
      if (DotOrDotDot(name)) continue;
      if (listed) {
        if (!InFileList(name)) continue;
        fullpath[slash + 1] = '\0';
        if (isDirectory(fullpath, name, int(flist.nFiles), 0)) continue;
      }
      if (pending > 0 && KVN_s && KVN_s->nFilesMissed > 0 && missedFileCount > 0) {
        --pending;
        --KVN_s->nFilesMissed;
        --missedFileCount;
      }
      bool isDir = false;
      if (!listed && KnownKind(e, &isDir) && isDir) continue;
      if (!Append(name)) continue;
      if (stale_nfs_list && staleFlag && IsStaleNFS(fullpath)) {
        PAGLogMsg(3, 523, 280266, fullpath);
        continue;
      }
      if (InIngresHome(fullpath)) {
        job.tp_status |= int32_t(kStatusIngresSkipped);
        continue;
      }
      struct stat st;
      if (StatEntry(d, name, &st, kWalkName) != 0) continue;
      if (S_ISDIR(st.st_mode)) continue;
      if (IsCheckPointBK) {
        if (IsCheckPointPath(fullpath, CheckPointFile)) {
          IsCheckPointBK = 0;
          printf("===== start check point [%s]\n", fullpath);
        } else {
          printf("---- not yet check point [%s]\n", fullpath);
          continue;
        }
      }
      if (!FileSelected(fullpath, &st)) continue;

      int h = 0;
      if (BeginSnapShot(3, &h, fullpath) != 0) PAGLogMsg(3, 523, 0, "%s", SnapMesg);
      r = push_bkup_file(name, &st, onNFS);
      if (CloseSnapShot(h, fullpath) != 0) PAGLogMsg(3, 523, 0, "%s", SnapMesg);
      if (r != 0) break;
      if (PAGWatchAbortEvery(kAbortWatchMs) != 0) {
        r = -1;
        break;
      }
    }
    fflush(stdout);
    rewinddir(d);
    return r;
  }

  // A subdirectory on another file system: its record, not its contents.
  void MountPoint(const char* name, const struct stat& st) {
    PAGLogMsg(1, 0, 280070, fullpath);
    struct stat lst;
    if (lstat(fullpath, &lst) != 0) {
      PAGLogMsg(1, 0, 280016, kWalkName, fullpath, strerror(errno));
      return;
    }
    if (S_ISLNK(lst.st_mode)) PAGLogMsg(3, 11, 280269, fullpath);
    if (DirectoryVerdict(fullpath) == 0) return;
    // If the entry is a link to a directory, the record is built from the target's stat, so it
    // still describes a directory.
    struct stat rec = S_ISDIR(lst.st_mode) ? lst : st;
    int pad = 0;
    int rc = push_send_stat(&rec, name, 16, &pad);
    raw_pad = pad;
    // A result from 0 to 16 counts as sent. A failure here is only logged, and the walk continues
    // with the next entry.
    if (rc < 0 || rc > 16) PAGLogMsg(1, 0, 280013, kWalkName, fullpath);
  }

  int DirsPass() {
    if (RawDevice) return 0;
    const bool listed = curLevel == 1 && flist.nFiles > 0;
    int r = 0;
    errno = 0;
    for (;;) {
      dirent* e = readdir(d);
      if (!e) {
        if (errno != 0 && debugLevel >= 2) PAGLogMsg(1, 0, 300033, kWalkName, strerror(errno));
        break;
      }
      const char* name = e->d_name;
      if (DotOrDotDot(name)) continue;
      if (listed) {
        if (!InFileList(name)) continue;
        fullpath[slash + 1] = '\0';
        if (isDirectory(fullpath, name, int(flist.nFiles), 1)) continue;
      }
      bool isDir = true;
      if (KnownKind(e, &isDir) && !isDir) continue;
      if (!Append(name)) continue;
      // Once the flag is 0 it is passed down as 0, so the stale-mount tests are not repeated
      // anywhere in that subtree.
      int childStale = staleFlag;
      if (staleFlag == 1) {
        childStale = IsPartStaleNFS(fullpath) ? 1 : 0;
        if (childStale == 1 && IsStaleNFS(fullpath)) {
          PAGLogMsg(3, 523, 280266, fullpath);
          continue;
        }
      }
      if (InIngresHome(fullpath)) {
        job.tp_status |= int32_t(kStatusIngresSkipped);
        PAGLogMsg(3, 11, 280239, IngPath);
        continue;
      }
      struct stat st;
      if (StatEntry(d, name, &st, kWalkName) != 0) continue;
      if (!S_ISDIR(st.st_mode)) continue;
      if (UagFlagIsSet(OneFileSystemFlag) && st.st_dev != PreferFS) {
        MountPoint(name, st);
        continue;
      }
      // The call below opens ".", so the directory must be current first. The full path is needed
      // because the previous subdirectory may have left the working directory deep inside its own
      // tree.
      if (chdir(fullpath) != 0) {
        pbk_fail(101, fullpath);
        continue;
      }
      r = push_ws_backup(&st, childStale);
      if (r != 0) break;
      // readdir returns null both at the end and on an error, and the child's walk may have left
      // errno set. Clearing it keeps a normal end from being logged as an error.
      errno = 0;
    }
    return r;
  }
};

}  // namespace

// ---- Filters -----------------------------------------------------------------------

int DirectoryVerdict(const char* path) {
  // 0 leaves the directory out, and 100 means that no directory filter is set. A node verdict of 0
  // is final; otherwise the disk's verdict, if it has filters, replaces the node's.
  const bool node = NDirAbsInc || NDirRelInc || NDirAbsExc || NDirRelExc;
  const bool disk = DDirAbsInc || DDirRelInc || DDirAbsExc || DDirRelExc;
  if (!node && !disk) return 100;
  int v = 100;
  if (node) {
    v = SelectUnixDirectory(FILTER_NODE, path);
    if (v == 0) return 0;
  }
  if (disk) v = SelectUnixDirectory(FILTER_DISK, path);
  return v;
}

// A source root that the filters leave out leaves its whole item out: say
// which filter did it, since patterns also match the components above the
// root (an exclusion "tmp" leaves out everything below /tmp).
void RootLeftOut(const char* path) {
  char root[kPathMax + 1];
  dz::CopyCString(root, sizeof root, path);
  // Trailing slashes would spoil the comparison with the patterns: "/tmp//" becomes "/tmp", while
  // a lone "/" is kept.
  for (size_t n = strlen(root); n > 1 && root[n - 1] == '/';) root[--n] = '\0';
  const char* pattern = nullptr;
  if (NDirAbsExc || NDirRelExc) pattern = DirExcPattern(FILTER_NODE, root);
  if (!pattern && (DDirAbsExc || DDirRelExc)) pattern = DirExcPattern(FILTER_DISK, root);
  if (pattern)
    PAGLogMsg(3, 11, 280321, root, pattern);
  else
    PAGLogMsg(3, 11, 280322, root);
}

namespace {

// A cache directory tag: a regular file that begins with the signature.
bool ValidCacheTag(const std::string& path) {
  static const char kSignature[] = "Signature: 8a477f597d28d172789f06886806bc55";
  const size_t n = sizeof kSignature - 1;
  // Neither a link nor a FIFO of that name is followed or waited on, and
  // the tag keeps its access time as the files the backup reads do.
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  bool noatime = true;
  int fd = open(path.c_str(), flags | O_NOATIME);
  if (fd < 0 && errno == EPERM) {
    noatime = false;
    fd = open(path.c_str(), flags);
  }
  if (fd < 0) return false;
  struct stat st;
  char buf[sizeof kSignature];
  size_t got = 0;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    while (got < n) {
      const ssize_t r = read(fd, buf + got, n - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += size_t(r);
    }
    if (!noatime && UagFlagIsSet(RestoreAtimeFlag)) {
      const timespec times[2] = {st.st_atim, {0, UTIME_OMIT}};
      futimens(fd, times);
    }
  }
  close(fd);
  return got == n && memcmp(buf, kSignature, n) == 0;
}

}  // namespace

const char* ExclusionMark(const char* dir, bool* cacheTag) {
  if (cacheTag) *cacheTag = false;
  if (!ExcludeCaches && ExcludeIfPresent.empty()) return nullptr;
  std::string base = dir;
  if (base.empty() || base.back() != '/') base += '/';
  if (ExcludeCaches && ValidCacheTag(base + "CACHEDIR.TAG")) {
    if (cacheTag) *cacheTag = true;
    return "CACHEDIR.TAG";
  }
  for (const std::string& name : ExcludeIfPresent) {
    struct stat st;
    if (lstat((base + name).c_str(), &st) == 0) return name.c_str();
  }
  return nullptr;
}

bool FileSelected(const char* path, const struct stat* st) {
  // Both 0 and 3 reject the file. The disk filter is asked only about files the node filter lets
  // through, so a file needs the consent of both.
  int a = SelectUnixFile(FILTER_NODE, path, st);
  if (a == 0 || a == 3) return false;
  int b = SelectUnixFile(FILTER_DISK, path, st);
  return b != 0 && b != 3;
}

// ---- The walk ------------------------------------------------------------------------

int push_ws_backup(struct stat* dir, int staleFlag) {
  size_t end = strlen(fullpath);
  const char* slashAt = strrchr(fullpath, '/');
  // The own name stays in place: entry names are only ever written after it.
  const char* own = slashAt ? slashAt + 1 : fullpath;
  if (!*own) own = "";
  int r = 0;

  if (staleFlag) staleFlag = IsPartStaleNFS(fullpath);
  if (stale_nfs_list && staleFlag && IsStaleNFS(fullpath)) {
    PAGLogMsg(3, 523, 280266, fullpath);
    return 0;
  }
  if (bk_head && dir_cmp(fullpath, bk_head)) {
    PAGLogMsg(3, 11, 280066, fullpath, GetUagDirCntlFileName());
    return 0;
  }
  const int verdict = DirectoryVerdict(fullpath);
  if (verdict == 0) {
    if (curLevel == 0) RootLeftOut(fullpath);
    return 0;
  }
  // A source root is taken as named; below it, marked directories are left out.
  if (curLevel > 0) {
    bool cacheTag = false;
    if (const char* mark = ExclusionMark(fullpath, &cacheTag)) {
      if (cacheTag) PAGLogMsg(3, 11, 280324, fullpath);
      else PAGLogMsg(3, 11, 280325, fullpath, mark);
      return 0;
    }
  }

  const bool cpPending = IsCheckPointBK != 0;
  const bool cp = cpPending && IsCheckPointPath(fullpath, CheckPointPath);
  const bool ownRecord = !cpPending || cp;

  int onNFS = 0;
  if (UagFlagIsSet(SkipNfsFlag)) {
    onNFS = IsPathNFS(fullpath) == 1 ? 1 : 0;
    if (onNFS) {
      if (ownRecord) {
        int pad = 0;
        int rc = push_send_stat(dir, own, 16, &pad);
        raw_pad = pad;
        if (rc < 0 || rc > 16) PAGLogMsg(1, 0, 280013, kWalkName, fullpath);
      }
      pbk_fail(13, fullpath);
      return 0;
    }
  }
  if (InIngresHome(fullpath)) {
    job.tp_status |= int32_t(kStatusIngresSkipped);
    PAGLogMsg(3, 11, 280239, IngPath);
    return 0;
  }
  if (IsLocalBk && LocalBackupOption && JobTypeOf() != 9 && dblen1 > 0 &&
      strncmp(fullpath, GdbPath1, size_t(dblen1)) == 0) {
    PAGLogMsg(3, 11, 300296, GdbPath1);
    return 0;
  }
  if (PointAndTimeFlag && !TimeFilter(dir, NodeTimeExcPat, 0) &&
      (!NodeTimeIncPat || TimeFilter(dir, NodeTimeIncPat, 1)))
    PAGSendPTFileList(fullpath);

  if (RawDevice && UseRawDeviceList() != 0) return r;

  if (curLevel == 0) {
    PAGLogMsg(2, 11, 280193, fullpath);
    if (debugLevel >= 2) PAGLogMsg(1, 0, 280193, fullpath);
  }

  DIR* d = opendir(".");
  if (!d) {
    pbk_fail(101, fullpath);
    return 0;
  }
  int p = push_ino(dir->st_dev, dir->st_ino);
  if (p != 0) {
    if (p == -2) PAGLogMsg(3, 523, 280017, kWalkName, fullpath);
    closedir(d);
    return 0;
  }

  bool walked = false;
  bool contents = true;
  if (ownRecord && !RawDevice && VerdictBelongs(verdict)) {
    int pad = 0;
    int rc = push_send_stat(dir, own, 16, &pad);
    raw_pad = pad;
    if (rc < 0 || rc > 16) {
      PAGLogMsg(1, 0, 280013, kWalkName, fullpath);
      if (CurrentTapeFormat == TAPE_FORMAT_TAR || CurrentTapeFormat == TAPE_FORMAT_CPIO) {
        pbk_fail(CurrentTapeFormat == TAPE_FORMAT_TAR ? 230 : 231, fullpath);
      } else {
        r = rc;
      }
      contents = false;
    }
  }
  if (contents && PAGWatchAbortEvery(kAbortWatchMs) != 0) {
    r = -1;
    contents = false;
  }
  if (contents) {
    if (ReportListing())
      report(RawDevice ? SnapFSBase : fullpath, dirInfo.d_size, dirInfo.d_date, dirInfo.d_time,
             dirInfo.st_mode, 1);
    ++curLevel;
    walked = true;
    size_t slash = end;
    if (end > 0 && fullpath[end - 1] == '/') {
      slash = end - 1;
    } else {
      fullpath[end] = '/';
      fullpath[end + 1] = '\0';
    }
    DirWalk w{dir, d, slash, staleFlag, verdict, onNFS};
    if (VerdictBelongs(verdict)) r = w.FilesPass();
    if (r == 0) r = w.DirsPass();
  }

  if (walked) --curLevel;
  pop_ino(nullptr, nullptr);
  closedir(d);
  fullpath[end] = '\0';
  if (walked && end > 0 && fullpath[end - 1] == '/') fullpath[end - 1] = '\0';
  if (UagFlagIsSet(RestoreAtimeFlag) && !RawDevice && fullpath[0] &&
      set_time(fullpath, dir->st_atime, dir->st_mtime) != 0)
    PAGLogMsg(1, 0, 280014, kWalkName, fullpath, strerror(errno));
  return r;
}

// ---- Protected directories -----------------------------------------------------------------

const char* GetUagDirCntlFileName() { return cntl_path; }

void FreeDirCntlList(dir_list** list) {
  if (!list) return;
  for (dir_list* e = *list; e;) {
    dir_list* next = e->next;
    free(e->name);
    free(e);
    e = next;
  }
  *list = nullptr;
  // With the time forgotten, the next dir_cntl loads the file even if it has not changed.
  cntl_mtime = 0;
}

int dir_cntl(const char* home, dir_list** list) {
  snprintf(cntl_path, sizeof cntl_path, "%s/%s", home ? home : ".", "uag.cntl");
  struct stat st;
  const bool exists = stat(cntl_path, &st) == 0;
  // An unchanged or older file keeps the list already in memory. A missing file does not return
  // here, so its list is emptied below.
  if (exists && st.st_mtime <= cntl_mtime && cntl_mtime != 0) return 0;
  // Emptying the list also forgets the last load time; keep what was read.
  for (dir_list* e = *list; e;) {
    dir_list* next = e->next;
    free(e->name);
    free(e);
    e = next;
  }
  *list = nullptr;
  if (!exists) return 0;
  FILE* f = fopen(cntl_path, "r");
  if (!f) {
    PAGLogMsg(1, 0, 300008, "(dir_cntl) ", cntl_path, strerror(errno));
    return -1;
  }
  char line[kCntlLineMax + 1];
  while (fgets(line, sizeof line, f)) {
    size_t len = strlen(line);
    // fgets also stops when the buffer is full; without a newline or the end of the file, the rest
    // of the line is still unread.
    const bool whole = len == 0 || line[len - 1] == '\n' || feof(f);
    if (line[0] == '/') {
      // The path ends at the first white space, so "/opt/db keep" protects "/opt/db". Lines that
      // do not begin with "/" are ignored.
      line[strcspn(line, " \t\r\n\v\f")] = '\0';
      dir_list* e = static_cast<dir_list*>(malloc(sizeof(dir_list)));
      if (!e) {
        PAGLogMsg(1, 0, 280038, "(new_element) ", strerror(errno));
        fclose(f);
        // Entries read so far stay in the list, but cntl_mtime is not updated, so the next call
        // reads the file again.
        return -1;
      }
      e->name = strdup(line);
      if (!e->name) {
        PAGLogMsg(1, 0, 280039, "(new_element) ", strerror(errno));
        free(e);
        fclose(f);
        return -1;
      }
      e->next = *list;
      *list = e;
    }
    // The rest of an over-long line is not a line of its own.
    if (!whole) {
      int c;
      while ((c = fgetc(f)) != EOF && c != '\n') {
      }
    }
  }
  fclose(f);
  cntl_mtime = st.st_mtime;
  return 0;
}

int dir_cmp(const char* path, dir_list* list) {
  char copy[4096];
  snprintf(copy, sizeof copy, "%s", path ? path : "");
  size_t n = strlen(copy);
  // The comparison is for the exact directory, so a trailing slash on the walked path must go.
  // Directories below a protected one need no entry, because the walk never enters it.
  if (n > 0 && copy[n - 1] == '/') copy[n - 1] = '\0';
  for (dir_list* e = list; e; e = e->next) {
    if (strcmp(copy, e->name) == 0) {
      if (debugLevel >= 1) PAGLogMsg(1, 0, 0, "%s Skipping Protected directory :%s", "(dir_cmp)", path);
      return 104;
    }
  }
  return 0;
}

// ---- Inode stack ------------------------------------------------------------------------------

int init_stack() {
  free_stack();
  // calloc supplies the zeroed sentinel. free_stack removes it too, and push_ino creates a new one
  // when it finds no stack.
  stack_top = static_cast<ino_stack*>(calloc(1, sizeof(ino_stack)));
  return stack_top ? 0 : -1;
}

int free_stack() {
  while (stack_top) {
    ino_stack* next = stack_top->next;
    free(stack_top);
    stack_top = next;
  }
  return 0;
}

int push_ino(dev_t dev, ino_t ino) {
  if (!stack_top && init_stack() != 0) {
    PAGLogMsg(1, 0, 280035, "(push_ino) ", strerror(errno));
    return -1;
  }
  // Only followed links can lead back to a directory above, so the search is skipped otherwise. It
  // stops before the sentinel, whose zero device and inode must not be compared.
  if (Following()) {
    for (ino_stack* s = stack_top; s && s->next; s = s->next) {
      if (s->dev == dev && s->ino == ino) {
        if (debugLevel >= 3) PAGLogMsg(1, 0, 280208, "(push_ino) ");
        return -2;
      }
    }
  }
  ino_stack* n = static_cast<ino_stack*>(malloc(sizeof(ino_stack)));
  if (!n) {
    PAGLogMsg(1, 0, 280035, "(push_ino) ", strerror(errno));
    return -1;
  }
  n->dev = dev;
  n->ino = ino;
  n->next = stack_top;
  stack_top = n;
  return 0;
}

void pop_ino(dev_t* dev, ino_t* ino) {
  // The sentinel is never popped; a pop without a matching push is logged and gives zeros to the
  // caller.
  if (!stack_top || !stack_top->next) {
    PAGLogMsg(1, 0, 280036, "(pop_ino) ");
    if (dev) *dev = 0;
    if (ino) *ino = 0;
    return;
  }
  ino_stack* top = stack_top;
  if (dev) *dev = top->dev;
  if (ino) *ino = top->ino;
  stack_top = top->next;
  free(top);
}

// ---- Check point and listed names -------------------------------------------------------------

int IsCheckPointPath(const char* path, const char* cpPath) {
  if (!cpPath || !cpPath[0]) return 1;
  if (!path) return 0;
  size_t n = strlen(cpPath);
  if (strncmp(path, cpPath, n) != 0) return 0;
  // The match must end at a component: "/a/b" accepts "/a/b" and "/a/b/c" but not "/a/bc". A check
  // point path that itself ends in "/" has already ended its component.
  return path[n] == '\0' || path[n] == '/' || cpPath[n - 1] == '/' ? 1 : 0;
}

int isDirectory(const char* dirpath, const char* name, int count, int report) {
  if (!dirpath || !name || count < 1) return 0;
  size_t dl = strlen(dirpath), nl = strlen(name);
  if (dl + nl > 40960) return 0;
  const char* slash = UAG_strrchr(dirpath, '/');
  // The name replaces whatever follows the last slash: "/a/" and "c" give "/a/c", and so would
  // "/a/b" and "c". The walk therefore cuts fullpath just behind its slash before calling.
  size_t keep = slash ? size_t(slash - dirpath) + 1 : 0;
  char path[4096 + 256];
  if (keep + nl + 1 > sizeof path) return 0;
  memcpy(path, dirpath, keep);
  memcpy(path + keep, name, nl + 1);
  struct stat st;
  // lstat makes a link to a directory count as no directory. A failure also gives 0, which leaves
  // the entry to the walk's own stat and its message.
  if (lstat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
  if (report) PAGLogMsg(3, 523, 280284, name, dirpath);
  return 1;
}
