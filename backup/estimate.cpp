// The estimate: the backup's walk without sending, counting what the backup
// will send so that the server can show progress. It never opens a file and
// nothing in it stops the backup.
//
// It runs on a thread of its own while the backup walks, so that its stat of
// every entry is off the walk's path. The thread shares nothing with the walk
// but read-only job settings (filters, mount lists, options): it keeps its own
// path, inode stack and totals, never changes the working directory, holds one
// directory open at a time, and its log lines are queued rather than written.
// The walk's thread sends what the thread found from the cancel watch between
// objects: running totals every two minutes, the final figure once the count
// ends, and the queued log lines.
#include "backup/estimate.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "backup/job_state.h"
#include "backup/session_driver.h"
#include "backup/source_path.h"
#include "backup/walk.h"
#include "common/settings.h"
#include "filter/pattern.h"
#include "fs/mount_table.h"
#include "messages/agent_log.h"
#include "messages/catalog.h"
#include "messages/mbstring.h"
#include "net/jobscript.h"
#include "net/packet.h"
#include "tape/db_records.h"
#include "tape/session_api.h"

namespace {

constexpr const char* kEstName = "(estimate1) ";
constexpr size_t kPathMax = 4095;
constexpr auto kReportEvery = std::chrono::seconds(120);
constexpr size_t kMaxQueuedLines = 256;  // log lines waiting for the walk's thread
constexpr int kStopWaitSeconds = 3;      // the common exit waits this long for the count

bool FollowOrRaw() { return UagFlagIsSet(FollowLinkFlag) || RawDevice; }
bool LocalDeviceAgent() { return IsLocalBk && LocalBackupOption; }
bool DotOrDotDot(const char* n) { return n[0] == '.' && (!n[1] || (n[1] == '.' && !n[2])); }

// Whether the process may read every file whatever its mode says (root with
// the capability to override read permissions): then the estimate need not
// ask the kernel file by file.
bool ReadsEveryFile() {
  if (geteuid() != 0) return false;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  auto effective = [&](int cap) { return (data[cap / 32].effective & (1u << (cap % 32))) != 0; };
  return effective(CAP_DAC_OVERRIDE) || effective(CAP_DAC_READ_SEARCH);
}

// One source item as the job script gives it, copied: the thread never reads
// the script's own buffers.
struct Item {
  std::string path;
  std::string names;  // the file list, packed one name after another
  uint32_t nNames = 0;
};

// What the count found so far, as the estimate record carries it.
struct Tally {
  uint32_t files = 0;
  uint64_t bytes = 0;       // files and links
  uint32_t rawKBytes = 0;   // raw devices, in KiB
  uint32_t fileSize = 0, hbFileSize = 0;
  char srcPath[80] = {};
  char fileName[33] = {};
  uint32_t KBytes() const { return uint32_t(double(bytes) / 1024) + rawKBytes; }
};

struct QueuedLine {
  unsigned char flags;
  unsigned code;
  int msgid, sev;
  std::string text;
};

// ---- State shared between the count and the walk's thread -----------------------------

std::mutex shared;                 // guards published, finished, lines, dropped
Tally published;                   // the count's figures at its last directory
bool finished = false;             // the count has ended (published is final)
std::deque<QueuedLine> lines;      // log lines of the count
size_t dropped = 0;                // lines left out when the queue was full
std::atomic<bool> stopRequested{false};
std::atomic<bool> countDone{false};  // the count touches no job state any more

// Owned by the walk's thread.
bool active = false;               // a count belongs to the running session
bool threadRunning = false;        // ... and runs on its thread (to be joined)
pthread_t countThread;
bool finalSent = false;
std::chrono::steady_clock::time_point nextReport;
std::vector<Item> items;
bool singleFile = false;  // the session backs up one file (IsCmdSingleBk) ...
std::string singleName;   // ... this one (CmsSingleFile), copied for the count

void QueueLine(unsigned char flags, unsigned code, int msgid, int sev, const char* text) {
  std::lock_guard<std::mutex> g(shared);
  if (lines.size() >= kMaxQueuedLines) {
    ++dropped;
    return;
  }
  lines.push_back(QueuedLine{flags, code, msgid, sev, text});
}

// ---- The count ------------------------------------------------------------------------

class Count {
 public:
  explicit Count(bool inThread) : inThread_(inThread), readsEveryFile_(ReadsEveryFile()) {}

  void RunItem(const Item& item);
  void Publish(bool last) {
    std::lock_guard<std::mutex> g(shared);
    published = tally_;
    if (last) finished = true;
  }

 private:
  bool Stopped() const { return inThread_ && stopRequested.load(std::memory_order_relaxed); }
  int StatPath(const char* p, struct stat* st, const char* who) const;
  bool Listed(const char* name) const {
    return item_ && item_->nNames > 0 && fileInList1(name, int(item_->nNames), item_->names.c_str());
  }
  void Directory(const struct stat& dir, int staleFlag, bool root);
  void CountObject(const char* p, const struct stat& st);

  const bool inThread_;
  const bool readsEveryFile_;
  const Item* item_ = nullptr;
  std::string path_;  // the directory being counted ("/" for the root)
  size_t srcLen_ = 0;
  dev_t preferFS_ = 0;
  int level_ = 0;
  std::vector<std::pair<dev_t, ino_t>> inodes_;  // directories entered (loop detection)
  Tally tally_;
};

int Count::StatPath(const char* p, struct stat* st, const char* who) const {
  const bool follow = FollowOrRaw();
  if ((follow ? stat(p, st) : lstat(p, st)) == 0) return 0;
  PAGLogMsg(1, 0, follow ? 300186 : 280016, who, p, strerror(errno));
  return -1;
}

void Count::CountObject(const char* p, const struct stat& st) {
  ++tally_.files;
  const char* rel = strlen(p) > srcLen_ ? p + srcLen_ : "";
  snprintf(tally_.fileName, sizeof tally_.fileName, "%.32s", rel);
  if (RawDevice && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))) {
    uint64_t blocks = 0;
    uint32_t bsize = 0;
    if (GetDevSize(p, &blocks, &bsize) != 0) {
      PAGLogMsg(3, 523, 0, "%s: failed to get raw device size(%s)", p, TmpMesg);
      return;
    }
    const uint64_t bytes = blocks * bsize;
    tally_.fileSize = uint32_t(bytes);
    tally_.rawKBytes += uint32_t(bytes / 1024);
    return;
  }
  if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
    const uint64_t size = uint64_t(st.st_size);
    tally_.bytes += size;
    tally_.fileSize = uint32_t(size);
    tally_.hbFileSize = uint32_t(size >> 32);
  }
}

// Counts the directory in path_ (its stat in dir): its files first, then its
// subdirectories depth first. The directory is read once and closed before
// the subdirectories are entered, so that the count holds one descriptor.
void Count::Directory(const struct stat& dir, int staleFlag, bool root) {
  if (Stopped()) return;
  if (staleFlag) staleFlag = IsPartStaleNFS(path_.c_str());
  if (stale_nfs_list && staleFlag && IsStaleNFS(path_.c_str())) {
    PAGLogMsg(1, 0, 0, "%s %s is stale skipping", kEstName, path_.c_str());
    return;
  }
  const int verdict = DirectoryVerdict(path_.c_str());
  if (verdict == 0) return;
  if (UagFlagIsSet(SkipNfsFlag) && IsPathNFS(path_.c_str()) == 1) return;

  // Reading a directory must not change its access time when the job keeps
  // them; where the kernel refuses that, the times are put back afterwards.
  // A count beside a backup never moves them where it can help it either:
  // the walk may look at the directory after it, and would otherwise record
  // the count's read instead of the access time the directory had.
  const bool keepAtime = UagFlagIsSet(RestoreAtimeFlag);
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (FollowOrRaw() || root ? 0 : O_NOFOLLOW);
  bool noatime = keepAtime || inThread_;
  int fd = open(path_.c_str(), flags | (noatime ? O_NOATIME : 0));
  if (fd < 0 && noatime && errno == EPERM) {
    noatime = false;
    fd = open(path_.c_str(), flags);
  }
  if (fd < 0) {
    if (root)
      PAGLogMsg(1, 0, 300098, "(estimate) ", path_.c_str(), strerror(errno));
    else
      PAGLogMsg(1, 0, 280015, kEstName, path_.c_str(), strerror(errno));
    return;
  }
  struct stat own;
  if (fstat(fd, &own) != 0) own = dir;
  for (const auto& [dev, ino] : inodes_)
    if (dev == own.st_dev && ino == own.st_ino) {
      PAGLogMsg(1, 0, 280017, kEstName, path_.c_str());
      close(fd);
      return;
    }
  DIR* d = fdopendir(fd);
  if (!d) {
    PAGLogMsg(1, 0, 280015, kEstName, path_.c_str(), strerror(errno));
    close(fd);
    return;
  }
  inodes_.emplace_back(own.st_dev, own.st_ino);
  ++level_;
  const bool listed = level_ == 1 && item_ && item_->nNames > 0;
  const bool files = VerdictBelongs(verdict);
  const bool follow = FollowOrRaw();
  const size_t dirLength = path_.size();
  const size_t base = path_ == "/" ? 1 : dirLength + 1;  // where entry names go
  if (base != 1) path_ += '/';
  std::string subdirs;  // names of the entries that may be directories, packed

  while (dirent* e = readdir(d)) {
    if (Stopped()) break;
    const char* name = e->d_name;
    if (DotOrDotDot(name)) continue;
    if (listed && !Listed(name)) continue;
    const unsigned char type = e->d_type;
    const bool maybeDir = type == DT_DIR || type == DT_UNKNOWN || (type == DT_LNK && follow);
    if (maybeDir && !RawDevice) subdirs.append(name, strlen(name) + 1);
    if (!files || type == DT_DIR) continue;
    const size_t n = strlen(name);
    if (base + n > kPathMax) {
      PAGLogMsg(1, 0, 280067, kEstName, ".../", name, 4096);
      continue;
    }
    path_.resize(base);
    path_ += name;
    if (stale_nfs_list && staleFlag && IsStaleNFS(path_.c_str())) {
      PAGLogMsg(1, 0, 0, "%s  %s is stale skipping", kEstName, path_.c_str());
      continue;
    }
    struct stat st;
    if (fstatat(dirfd(d), name, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
      PAGLogMsg(1, 0, follow ? 300186 : 280016, kEstName, path_.c_str(), strerror(errno));
      continue;
    }
    if (S_ISDIR(st.st_mode)) continue;
    if (!FileSelected(path_.c_str(), &st)) continue;
    if (S_ISREG(st.st_mode) && !readsEveryFile_ && faccessat(dirfd(d), name, R_OK, 0) != 0 && errno == EACCES)
      continue;
    CountObject(path_.c_str(), st);
  }
  closedir(d);
  path_.resize(dirLength);
  if (keepAtime && !noatime && dirLength > 0 && set_time(path_.c_str(), dir.st_atime, dir.st_mtime) != 0)
    PAGLogMsg(1, 0, 280014, kEstName, path_.c_str(), strerror(errno));
  if (inThread_) Publish(false);

  if (base != 1) path_ += '/';
  for (size_t at = 0; at < subdirs.size() && !Stopped();) {
    const char* name = subdirs.c_str() + at;
    const size_t n = strlen(name);
    at += n + 1;
    if (base + n > kPathMax) {
      PAGLogMsg(1, 0, 280067, kEstName, ".../", name, 4096);
      continue;
    }
    path_.resize(base);
    path_ += name;
    int childStale = staleFlag;
    if (staleFlag == 1) {
      childStale = IsPartStaleNFS(path_.c_str()) ? 1 : 0;
      if (childStale == 1 && IsStaleNFS(path_.c_str())) {
        PAGLogMsg(1, 0, 0, "%s %s Stale so skipping", kEstName, path_.c_str());
        continue;
      }
    }
    struct stat st;
    if (StatPath(path_.c_str(), &st, kEstName) != 0) continue;
    if (!S_ISDIR(st.st_mode)) continue;
    if (LocalDeviceAgent() && (path_ == GdbPath1 || path_ == IngPath)) continue;
    if (UagFlagIsSet(OneFileSystemFlag) && st.st_dev != preferFS_) continue;
    if (bk_head && dir_cmp(path_.c_str(), bk_head)) continue;
    if (ExclusionMark(path_.c_str())) continue;
    Directory(st, childStale, false);
  }
  path_.resize(dirLength);
  --level_;
  inodes_.pop_back();
}

void Count::RunItem(const Item& item) {
  item_ = &item;
  const char* source = item.path.c_str();
  snprintf(tally_.srcPath, sizeof tally_.srcPath, "%.79s", source);
  struct stat st;
  if (StatPath(source, &st, "(estimate) ") != 0) return;
  Item single;
  if (singleFile) {
    if (!RawDevice) {
      char whole[4096 + 1024];
      snprintf(whole, sizeof whole, "%s/%s", source, singleName.c_str());
      PAGLogMsg(3, 523, 280227, "(estimate) ", whole);
    }
    single.path = item.path;
    single.names.assign(singleName.c_str(), singleName.size() + 1);
    single.nNames = 1;
    item_ = &single;
    if (stat(source, &st) != 0) {
      PAGLogMsg(1, 0, 300186, "(estimate) ", source, strerror(errno));
      return;
    }
  }
  srcLen_ = item.path.size();
  path_ = item.path;
  if (path_.size() > 1 && path_.back() == '/') path_.resize(path_.size() - 1);
  if (path_.empty()) path_ = "/";
  preferFS_ = st.st_dev;
  level_ = 0;
  inodes_.clear();
  Directory(st, stale_nfs_list != nullptr ? 1 : 0, true);
  item_ = nullptr;
}

void* CountThread(void*) {
  SetThreadLogDivert(QueueLine);
  Count count(true);
  for (const Item& item : items) {
    if (stopRequested.load()) break;
    count.RunItem(item);
  }
  count.Publish(true);
  SetThreadLogDivert(nullptr);
  countDone = true;
  return nullptr;
}

// ---- The walk's side -----------------------------------------------------------------------

void FlushLines() {
  std::deque<QueuedLine> taken;
  size_t lost = 0;
  {
    std::lock_guard<std::mutex> g(shared);
    taken.swap(lines);
    std::swap(lost, dropped);
  }
  for (const QueuedLine& l : taken) PAGLogText(l.flags, l.code, l.msgid, l.sev, l.text.c_str());
  if (lost) PAGLogMsg(1, 0, 0, "%s%zu more messages of the estimate were left out", kEstName, lost);
}

// The estimate record of t, sent to the server; the statistics block keeps
// the totals.
void Send(const Tally& t) {
  if (!KVN_s) return;
  KVN_s->estimateFiles = t.files;
  KVN_s->estimateKBytes = t.KBytes();
  STATISTICS_BLOCK s = *KVN_s;
  s.fileSize = t.fileSize;
  s.HBfileSize = t.hbFileSize;
  memcpy(s.srcPath, t.srcPath, std::min(sizeof s.srcPath, sizeof t.srcPath));
  s.srcPath[sizeof s.srcPath - 1] = '\0';
  snprintf(s.fileName, sizeof s.fileName, "%s", t.fileName);
  uint8_t buf[ESTIMATE_STATICTICS_SIZE];
  PackEstimate(s, buf);
  // Straight to the server (under the send lock the ring's sender takes too),
  // not through the ring: a packet there would move where the session's
  // blocks are cut, and so change the media bytes.
  normal_send(TLI_UPDATE_ESTIMATE, buf, sizeof buf, TLI_DEV_NONE);
}

Tally Snapshot(bool* last) {
  std::lock_guard<std::mutex> g(shared);
  *last = finished;
  return published;
}

// Between two objects of the walk: the count's lines, and its figures when a
// report is due or the count has ended.
void BetweenObjects() {
  if (!active) return;
  FlushLines();
  if (finalSent) return;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> g(shared);
    if (!finished && now < nextReport) return;
  }
  bool last = false;
  Send(Snapshot(&last));
  if (last)
    finalSent = true;
  else
    nextReport = now + kReportEvery;
}

// The walk's thread sees the fullpath the estimate leaves behind: the last
// source item, without one trailing "/" (a tar or cpio session names its
// header pseudo-file after it).
void LeavePathAsCounted() {
  for (const Item& item : items) {
    struct stat st;
    const bool follow = FollowOrRaw();
    if ((follow ? stat(item.path.c_str(), &st) : lstat(item.path.c_str(), &st)) != 0) continue;
    std::string p = item.path;
    if (p.size() > 1 && p.back() == '/') p.resize(p.size() - 1);
    snprintf(fullpath, sizeof fullpath, "%s", p.c_str());
  }
}

// The count formats its messages on its own thread: the catalogue's texts of
// every message it may log are loaded here first, so that it only reads them.
void LoadMessageTexts() {
  for (int n : {280014, 280015, 280016, 280017, 280067, 280227, 300098, 300186}) (void)SGetStr(n);
}

int CopyItems(KVDDISK* disk, const char* path) {
  try {
    items.clear();
    singleFile = IsCmdSingleBk != 0;
    singleName = CmsSingleFile;
    if (disk && disk->nDiskItems > 0 && disk->pKVDiskItemList) {
      for (uint32_t i = 0; i < disk->nDiskItems; ++i) {
        const KVDISKITEM& it = disk->pKVDiskItemList[i];
        Item item;
        item.path = it.pszPath ? it.pszPath : "";
        if (it.pszFileList && it.nFiles > 0) {
          const char* p = it.pszFileList;
          for (uint32_t k = 0; k < it.nFiles; ++k) p += strlen(p) + 1;
          item.names.assign(it.pszFileList, size_t(p - it.pszFileList));
          item.nNames = it.nFiles;
        }
        items.push_back(std::move(item));
      }
    } else {
      items.push_back(Item{path ? path : "", "", 0});
    }
    return 0;
  } catch (const std::bad_alloc&) {
    items.clear();
    return -1;
  }
}

bool StartThread() {
  sigset_t all, old;
  sigfillset(&all);
  // Signals stay with the walk's thread: the count takes none of them.
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const int rc = pthread_create(&countThread, nullptr, CountThread, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (rc != 0) {
    PAGLogMsg(1, 0, 0, "%sthe estimate runs before the backup: no thread (%s)", kEstName, strerror(rc));
    return false;
  }
  return true;
}

}  // namespace

int BeginEstimate(KVDDISK* disk, const char* path) {
  if (active) EndEstimate(false);
  PAGLogMsg(0x21, 0, 0, "DoEstimate:- Estimation started");
  if (CopyItems(disk, path) != 0) {
    PAGLogMsg(1, 0, 300029, "(DoEstimate) ", strerror(ENOMEM));
    return -1;
  }
  {
    std::lock_guard<std::mutex> g(shared);
    published = Tally{};
    finished = false;
    lines.clear();
    dropped = 0;
  }
  stopRequested = false;
  countDone = false;
  finalSent = false;
  nextReport = std::chrono::steady_clock::now() + kReportEvery;
  LeavePathAsCounted();
  active = true;
  // A raw-device session measures one device: no thread for that.
  if (!RawDevice) {
    LoadMessageTexts();
    threadRunning = StartThread();
  }
  if (!threadRunning) {
    Count count(false);
    for (const Item& item : items) count.RunItem(item);
    count.Publish(true);
    BetweenObjects();
  }
  PAGSetBetweenObjects(BetweenObjects);
  return 0;
}

void EndEstimate(bool finish) {
  if (!active) return;
  if (!finish) stopRequested = true;
  if (threadRunning) {
    pthread_join(countThread, nullptr);
    threadRunning = false;
  }
  PAGSetBetweenObjects(nullptr);
  FlushLines();
  bool last = false;
  const Tally t = Snapshot(&last);
  if (finish && !finalSent && job.abortjob == 0) {
    Send(t);
    finalSent = true;
  } else if (KVN_s) {
    KVN_s->estimateFiles = t.files;
    KVN_s->estimateKBytes = t.KBytes();
  }
  active = false;
  items.clear();
}

void StopEstimate() {
  if (!threadRunning) return;
  stopRequested = true;
  // The common exit may run from a signal that came in while the walk's
  // thread waited in EndEstimate: it does not join, it waits (a little: a
  // stat on a server that does not answer may never end) until the count
  // leaves the job's state alone, and the process ends with the thread.
  for (int i = 0; i < kStopWaitSeconds * 100 && !countDone; ++i) {
    timespec pause{0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  PAGSetBetweenObjects(nullptr);
}

int DoEstimate(KVDDISK* disk, const char* path) {
  if (BeginEstimate(disk, path) != 0) return -1;
  EndEstimate(true);
  return 0;
}
