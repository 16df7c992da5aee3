#include "backup/read_ahead.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <atomic>
#include <mutex>
#include <new>
#include <thread>

#include "backup/walk.h"
#include "common/settings.h"
#include "tape/session_api.h"
#include "platform/file_flags.h"
#include "transform/compress_pool.h"

int api_readAheadThreads = -1;

int ReadAheadThreads() {
  if (api_readAheadThreads >= 0) return std::min(api_readAheadThreads, kMaxReadAheadThreads);
  // The walk itself and the processes behind it need cores too.
  return std::clamp(UsableCores() / 2, 1, 4);
}

bool ReadAheadPossible() {
  // A file tested for a lock is tested on its descriptor before it is read.
  const bool uff = CurrentTapeFormat == TAPE_FORMAT_UFF || CurrentTapeFormat == TAPE_FORMAT_RAW;
  return uff && !api_LocalBackupMode && !SnapShotLevel && !UagFlagIsSet(CheckLockFlag);
}

bool ReadAheadWanted(const struct stat& st, int onNFS) {
  if (!S_ISREG(st.st_mode) || st.st_size > kReadAheadFileMax || !ReadAheadPossible()) return false;
  const bool mandatoryMark = !onNFS && (st.st_mode & 0x408) == 0x400;
  return !mandatoryMark;
}

namespace {

// How far ahead of the file being sent the threads may be.
constexpr size_t kFilesAhead = 64;
constexpr size_t kBytesAhead = 8u << 20;

bool SameTime(const statx_timestamp& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

void StatFromStatx(const struct statx& x, struct stat* st) {
  *st = {};
  st->st_dev = makedev(x.stx_dev_major, x.stx_dev_minor);
  st->st_ino = x.stx_ino;
  st->st_mode = x.stx_mode;
  st->st_nlink = x.stx_nlink;
  st->st_uid = x.stx_uid;
  st->st_gid = x.stx_gid;
  st->st_rdev = makedev(x.stx_rdev_major, x.stx_rdev_minor);
  st->st_size = off_t(x.stx_size);
  st->st_blksize = blksize_t(x.stx_blksize);
  st->st_blocks = blkcnt_t(x.stx_blocks);
  st->st_atim = {time_t(x.stx_atime.tv_sec), long(x.stx_atime.tv_nsec)};
  st->st_mtim = {time_t(x.stx_mtime.tv_sec), long(x.stx_mtime.tv_nsec)};
  st->st_ctim = {time_t(x.stx_ctime.tv_sec), long(x.stx_ctime.tv_nsec)};
}

namespace {

// The deflate stream of this thread.
struct DeflateState {
  void* state = nullptr;
  ~DeflateState() { CompressPool::FreeDeflateState(state); }
};

void DeflateData(AheadFile* f, int level) {
  thread_local DeflateState ds;
  CompressJob job;
  job.n = size_t(f->got);
  // The worker's deflate reads the job's input buffer: lend it the data.
  job.in.assign(reinterpret_cast<unsigned char*>(f->data.get()),
                reinterpret_cast<unsigned char*>(f->data.get()) + job.n);
  job.out.resize(compressBound(uLong(job.n)) + 4);
  CompressPool::Deflate(&job, level, &ds.state);
  f->deflated = true;
  f->deflateLevel = level;
  f->deflateRc = job.rc;
  f->csize = job.csize;
  f->deflateOut = std::move(job.out);
}

}  // namespace

void ReadAheadOne(int dirFd, AheadFile* f, bool wantFlags, bool wantEas, DeflateAhead deflate) {
  const int fd = openat(dirFd, f->name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (f->follow ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    if (f->look)
      f->lookFailed = true;
    else
      f->openErr = errno;
    return;
  }
  if (f->look) {
    struct statx before;
    if (statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &before) != 0 || !S_ISREG(before.stx_mode)) {
      close(fd);
      f->lookFailed = true;
      return;
    }
    StatFromStatx(before, &f->walked);
    if (!ReadAheadWanted(f->walked, f->onNFS)) {
      close(fd);
      return;
    }
    f->wasRead = true;
  }
  // One byte more than the walk saw tells a file that grew since.
  const size_t want = size_t(std::max<off_t>(f->walked.st_size, 0)) + 1;
  f->data.reset(new char[want + 4]);
  size_t got = 0;
  while (got < want) {
    const size_t ask = want - got;
    const ssize_t r = read(fd, f->data.get() + got, ask);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      f->readErr = errno;
      break;
    }
    got += size_t(r);
    if (size_t(r) < ask) break;  // a short read of a regular file is its end
  }
  f->got = long(got);
  f->eof = f->readErr != 0 || got < want;

  // One look after the read says both whether this is the file the walk saw
  // (a name swapped for another file, a link, a FIFO is not taken) and
  // whether it changed while it was read.
  struct statx now;
  if (statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &now) != 0 || !S_ISREG(now.stx_mode) ||
      (!f->follow &&
       (now.stx_ino != f->walked.st_ino || makedev(now.stx_dev_major, now.stx_dev_minor) != f->walked.st_dev))) {
    close(fd);
    f->data.reset();
    f->got = 0;
    f->openErr = ESTALE;
    return;
  }
  f->changed = off_t(now.stx_size) != f->walked.st_size || !SameTime(now.stx_ctime, f->walked.st_ctim) ||
               !SameTime(now.stx_mtime, f->walked.st_mtim);
  if (wantFlags) {
    f->flagsKnown = FlagsFromStatx(now.stx_attributes, now.stx_attributes_mask, &f->flags);
    if (!f->flagsKnown) {
      f->flagsFromIoctl = true;
      f->flagsKnown = GetOpenFileFlags(fd, &f->flags) == 0;
    }
  }
  if (wantEas) {
    f->easTaken = true;
    f->easResult = UAGCaptureEAQuietly(fd, &f->eas);
  }
  if (f->eof)
    close(fd);
  else
    f->fd = fd;  // the rest is read at the file's turn
  if (deflate.level > 0 && f->eof && !f->readErr && f->got > 0 && f->got == f->walked.st_size &&
      size_t(f->got) <= deflate.max)
    DeflateData(f, deflate.level);
}

// ---- The threads ---------------------------------------------------------------------------------
//
// One ring of files serves every pass (one pass is active at a time, on the
// walk's thread): the walk publishes files at its end, the threads claim them
// in order with a compare-and-swap, and the walk takes them from the front.
// The threads spin briefly before they sleep, and the walk wakes them only
// when one sleeps, so that a stream of small files costs no system call for
// the hand-over.

namespace {

constexpr size_t kRing = kFilesAhead;  // published and not yet taken, at most
constexpr int kSpins = 256;            // a few microseconds

enum SlotState : int { kFree, kClaimed, kDone };

struct Slot {
  std::atomic<int> state{kFree};
  AheadFile* f = nullptr;
  int dirFd = -1;
  bool wantFlags = false, wantEas = false;
  DeflateAhead deflate;
};

void Pause() { __builtin_ia32_pause(); }

struct Ring {
  Slot slots[kRing];
  std::atomic<uint64_t> published{0};  // slots below are ready to be read (or taken)
  std::atomic<uint64_t> claimNext{0};  // the next slot a thread may claim
  uint64_t taken = 0;                  // the walk's: slots below are taken
  size_t bytesAhead = 0;               // the walk's: bytes of the published, not taken

  std::atomic<uint32_t> wakeSeq{0};
  std::atomic<int> sleepers{0};
  std::atomic<bool> stopping{false};
  std::vector<std::thread> threads;
  std::mutex startStop;  // Start and Stop only

  Slot& At(uint64_t i) { return slots[i % kRing]; }

  // Claims slot i for the caller when no thread has: false when one has.
  // Every slot below the walk's next one was claimed, so claimNext >= i.
  bool Claim(uint64_t i) {
    uint64_t c = claimNext.load();
    while (c == i)
      if (claimNext.compare_exchange_weak(c, i + 1)) return true;
    return false;
  }

  void Read(Slot& s) {
    ReadAheadOne(s.dirFd, s.f, s.wantFlags, s.wantEas, s.deflate);
    s.state.store(kDone);
    s.state.notify_one();
  }

  // A thread's work: the next published slot, or false.
  bool Work() {
    uint64_t c = claimNext.load();
    while (c < published.load()) {
      if (claimNext.compare_exchange_weak(c, c + 1)) {
        Read(At(c));
        return true;
      }
    }
    return false;
  }

  void Run() {
    while (!stopping.load()) {
      if (Work()) continue;
      bool found = false;
      for (int i = 0; i < kSpins && !found; ++i) {
        Pause();
        found = claimNext.load() < published.load() || stopping.load();
      }
      if (found) continue;
      const uint32_t seq = wakeSeq.load();
      sleepers.fetch_add(1);
      if (claimNext.load() >= published.load() && !stopping.load()) wakeSeq.wait(seq);
      sleepers.fetch_sub(1);
    }
  }

  void Wake() {
    if (sleepers.load() == 0) return;
    wakeSeq.fetch_add(1);
    wakeSeq.notify_all();
  }

  // A child made by fork has none of the threads: it forgets them (without
  // joining what does not exist in it) and starts its own when it needs some.
  static void ForgetThreadsInChild();

  void Start(int n) {
    static const bool atFork = pthread_atfork(nullptr, nullptr, ForgetThreadsInChild) == 0;
    (void)atFork;
    std::lock_guard<std::mutex> lock(startStop);
    if (!threads.empty()) return;
    stopping.store(false);
    for (int i = 0; i < n; ++i) threads.emplace_back([this] { Run(); });
  }

  void Stop() {
    std::lock_guard<std::mutex> lock(startStop);
    stopping.store(true);
    wakeSeq.fetch_add(1);
    wakeSeq.notify_all();
    for (std::thread& t : threads) t.join();
    threads.clear();
  }
};

// Never destroyed: at exit the threads end with the process.
Ring& TheRing() {
  static Ring* r = new Ring;
  return *r;
}

void Ring::ForgetThreadsInChild() {
  Ring& r = TheRing();
  // The parent's thread objects are left alone, never joined or destroyed.
  new std::vector<std::thread>(std::move(r.threads));
  r.threads.clear();
  new (&r.startStop) std::mutex;
  r.sleepers.store(0);
  r.stopping.store(false);
}

}  // namespace

struct ReadAheadQueue::State {
  int dirFd;
  bool wantFlags, wantEas;
  DeflateAhead deflate;
  std::deque<std::unique_ptr<AheadFile>> waiting;  // added, not yet published (bounds)
  std::deque<std::unique_ptr<AheadFile>> owned;    // published, not yet taken
};

namespace {

// Publishes what the bounds allow.
void Fill(ReadAheadQueue::State& q) {
  Ring& r = TheRing();
  bool any = false;
  while (!q.waiting.empty()) {
    const uint64_t ahead = r.published.load() - r.taken;
    const size_t bytes = size_t(q.waiting.front()->walked.st_size) + 1;
    if (ahead >= kRing || (ahead > 0 && r.bytesAhead + bytes > kBytesAhead)) break;
    const uint64_t i = r.published.load();
    Slot& s = r.At(i);
    s.f = q.waiting.front().get();
    s.dirFd = q.dirFd;
    s.wantFlags = q.wantFlags;
    s.wantEas = q.wantEas;
    s.deflate = q.deflate;
    s.state.store(kClaimed);
    q.owned.push_back(std::move(q.waiting.front()));
    q.waiting.pop_front();
    r.bytesAhead += bytes;
    r.published.store(i + 1);
    any = true;
  }
  if (any) r.Wake();
}

// Waits until a thread has read slot s.
void WaitDone(Slot& s) {
  for (int i = 0; i < kSpins; ++i) {
    if (s.state.load() == kDone) return;
    Pause();
  }
  for (int v = s.state.load(); v != kDone; v = s.state.load()) s.state.wait(v);
}

}  // namespace

ReadAheadQueue::ReadAheadQueue(int dirFd, bool wantFlags, bool wantEas, DeflateAhead deflate)
    : st_(std::make_shared<State>()) {
  st_->dirFd = dirFd;
  st_->deflate = deflate;
  st_->wantFlags = wantFlags;
  st_->wantEas = wantEas;
  Ring& r = TheRing();
  r.Start(ReadAheadThreads());
  // Waking takes a while: the threads are up by the time the walk has
  // listed the first files.
  r.Wake();
}

ReadAheadQueue::~ReadAheadQueue() {
  Ring& r = TheRing();
  // No thread claims anything more; what they have claimed is waited for.
  const uint64_t end = r.published.load();
  uint64_t c = r.claimNext.load();
  while (c < end && !r.claimNext.compare_exchange_weak(c, end)) {
  }
  for (uint64_t i = r.taken; i < end; ++i) {
    Slot& s = r.At(i);
    if (i < c) WaitDone(s);
    s.f = nullptr;
    s.state.store(kFree);
  }
  for (const std::unique_ptr<AheadFile>& f : st_->owned)
    if (f->fd >= 0) close(f->fd);
  st_->owned.clear();
  st_->waiting.clear();
  r.taken = end;
  r.bytesAhead = 0;
}

void ReadAheadQueue::Add(std::unique_ptr<AheadFile> f) {
  st_->waiting.push_back(std::move(f));
  Fill(*st_);
}

size_t ReadAheadQueue::Pending() const { return st_->waiting.size() + st_->owned.size(); }

std::unique_ptr<AheadFile> ReadAheadQueue::Take() {
  Ring& r = TheRing();
  if (st_->owned.empty()) Fill(*st_);
  if (st_->owned.empty()) return nullptr;
  const uint64_t i = r.taken;
  Slot& s = r.At(i);
  // Not started yet: reading it here is quicker than waiting for a thread.
  if (r.Claim(i))
    r.Read(s);
  else
    WaitDone(s);
  std::unique_ptr<AheadFile> f = std::move(st_->owned.front());
  st_->owned.pop_front();
  s.f = nullptr;
  s.state.store(kFree);
  r.bytesAhead -= std::min(r.bytesAhead, size_t(f->walked.st_size) + 1);
  r.taken = i + 1;
  Fill(*st_);
  return f;
}

void StopReadAhead() { TheRing().Stop(); }
