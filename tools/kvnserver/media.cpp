/*
 * Stores session byte streams in files and reads them back. In MediaWriter, Append fills cur_,
 * Hand moves it into queue_ under mutex_, and Run, on the writer's own thread, writes the queue in
 * order and returns emptied buffers through spare_. The first failure stays in error_, after which
 * Hand drops new data and Close returns false. Open has to come first and Close last, since Close
 * hands over the partly filled buffer, joins the thread and syncs.
 */
#include "tools/kvnserver/media.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kvn {
namespace {

constexpr size_t kWriteBuffer = 1 << 20;
constexpr size_t kQueuedBuffers = 8;   // buffers waiting for the thread at most
constexpr uint64_t kWriteBehind = 8 << 20;

// EEXIST is also what a plain file of that name gives, so stat decides. An existing directory
// keeps its mode; 0700 applies to a new one only.
bool MakeDir(const std::string& path, std::string* error) {
  if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    if (error) *error = path + ": not a directory";
    return false;
  }
  if (error) *error = "cannot create " + path + ": " + strerror(errno);
  return false;
}

}  // namespace

std::string MediaName(int64_t session) {
  char name[64];
  snprintf(name, sizeof name, "media/session-%06lld.kvn", static_cast<long long>(session));
  return name;
}

bool EnsureDataDir(const std::string& dir, std::string* error) {
  // Create every missing parent (like mkdir -p), then the store itself.
  for (size_t pos = 1; (pos = dir.find('/', pos)) != std::string::npos; ++pos) {
    // The search starts at index 1 to skip a leading slash: for "/srv/kvn" this loop makes "/srv",
    // and MakeDir below makes "/srv/kvn" and "/srv/kvn/media".
    std::string parent = dir.substr(0, pos);
    if (mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) {
      if (error) *error = "cannot create " + parent + ": " + strerror(errno);
      return false;
    }
  }
  return MakeDir(dir, error) && MakeDir(dir + "/media", error);
}

bool StoreFreeBytes(const std::string& dir, uint64_t* bytes) {
  struct statvfs vfs;
  if (statvfs(dir.c_str(), &vfs) != 0) return false;
  *bytes = uint64_t(vfs.f_bavail) * vfs.f_frsize;
  return true;
}

std::string StoreFullMessage(const std::string& dir) {
  uint64_t free = 0;
  // Empty also when the free space cannot be read, so an unknown amount does not count as full.
  if (!StoreFreeBytes(dir, &free) || free >= kStoreMinFreeBytes) return "";
  return "store full: " + std::to_string(free) + " bytes free on " + dir;
}

MediaWriter::~MediaWriter() {
  if (fd_ >= 0) Close();
}

bool MediaWriter::Open(const std::string& path) {
  if (fd_ >= 0) Close();  // a writer is used for one file at a time
  path_ = path;
  error_.clear();
  offset_ = 0;
  written_ = syncStart_ = 0;
  closing_ = false;
  cur_.clear();
  cur_.reserve(kWriteBuffer);
  // O_EXCL turns an existing file into an error instead of overwriting an earlier session.
  fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    error_ = "cannot create media file " + path + ": " + strerror(errno);
    return false;
  }
  // Started last, because Run uses fd_, path_ and the counters without taking the lock.
  thread_ = std::thread([this] { Run(); });
  return true;
}

void MediaWriter::SetError(const std::string& why) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (error_.empty()) error_ = why;
}

bool MediaWriter::failed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return !error_.empty();
}

std::string MediaWriter::error() {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

void MediaWriter::Hand() {
  if (cur_.empty()) return;
  std::vector<uint8_t> next;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // With 8 buffers queued the caller blocks here until Run takes one. An error ends the wait
    // too, whatever the queue holds.
    room_.wait(lock, [this] { return queue_.size() < kQueuedBuffers || !error_.empty(); });
    if (!error_.empty()) {
      cur_.clear();  // the file is lost already: what follows is dropped
      return;
    }
    queue_.push_back(std::move(cur_));
    // A spare buffer keeps its capacity, so the reserve below allocates only when none has come
    // back yet.
    if (!spare_.empty()) {
      next = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  wake_.notify_one();
  cur_ = std::move(next);
  cur_.clear();
  cur_.reserve(kWriteBuffer);
}

void MediaWriter::Run() {
  for (;;) {
    std::vector<uint8_t> b;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return closing_ || !queue_.empty(); });
      // Tested on the queue and not on closing_, so buffers queued before Close are still written.
      if (queue_.empty()) return;  // closing, and everything is written
      b = std::move(queue_.front());
      queue_.pop_front();
    }
    size_t done = 0;
    // Without room the loop below is skipped and nothing of this buffer is written.
    std::string why = RoomFor(b.size());
    while (done < b.size() && why.empty()) {
      ssize_t w = write(fd_, b.data() + done, b.size() - done);
      if (w < 0 && errno == EINTR) continue;
      // A result of 0 sets no errno, so it is reported as a full disk.
      if (w <= 0) why = "cannot write media file " + path_ + ": " + strerror(w < 0 ? errno : ENOSPC);
      else done += size_t(w);
    }
    written_ += done;
    // Start the disk writes as the session grows, so that the sync at its
    // end only waits for the last part.
    if (written_ - syncStart_ >= kWriteBehind) {
      // Starts the write-back without waiting for it. With full 1 MiB buffers the first call comes
      // after the eighth, for bytes 0 to 8388607. Durability still rests on the fsync in Close.
      sync_file_range(fd_, off_t(syncStart_), off_t(written_ - syncStart_), SYNC_FILE_RANGE_WRITE);
      syncStart_ = written_;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!why.empty() && error_.empty()) error_ = why;
      if (spare_.size() < kQueuedBuffers) spare_.push_back(std::move(b));
    }
    room_.notify_one();
  }
}

std::string MediaWriter::RoomFor(size_t n) {
  // The session stops while the store still has room for the catalogue to
  // record why; a file system filled to the last byte leaves no room even
  // for that.
  struct statvfs vfs;
  // An unknown amount counts as room; write then reports a disk that is really full.
  if (fstatvfs(fd_, &vfs) != 0) return "";
  const uint64_t free = uint64_t(vfs.f_bavail) * vfs.f_frsize;
  // A full 1 MiB buffer thus needs 2 MiB free.
  if (free >= n + kStoreMinFreeBytes) return "";
  std::string dir = path_.substr(0, path_.find_last_of('/'));
  dir = dir.substr(0, dir.find_last_of('/'));  // the store, above media/
  return "store full: " + std::to_string(free) + " bytes free on " + dir;
}

void MediaWriter::Append(const void* data, size_t n) {
  // Counted before any data can be dropped, so offset() is the position in the session and not the
  // number of bytes on disk.
  offset_ += n;
  if (fd_ < 0) return;
  auto p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    // Never takes more than the buffer lacks, so its size meets kWriteBuffer exactly and the test
    // below cannot miss it.
    size_t take = std::min(n, kWriteBuffer - cur_.size());
    cur_.insert(cur_.end(), p, p + take);
    p += take;
    n -= take;
    if (cur_.size() == kWriteBuffer) Hand();
  }
}

void MediaWriter::AppendZeros(uint64_t n) {
  static const uint8_t zeros[4096] = {};
  while (n > 0) {
    size_t take = size_t(std::min<uint64_t>(n, sizeof zeros));
    Append(zeros, take);
    n -= take;
  }
}

// At offset 1000 with unit 512 this adds 512 - 488 = 24 bytes, up to 1024. The outer remainder
// makes it 0 at an exact multiple. unit must not be 0.
void MediaWriter::PadTo(uint64_t unit) { AppendZeros((unit - offset_ % unit) % unit); }

bool MediaWriter::Close() {
  if (fd_ < 0) return error().empty();
  Hand();
  {
    // closing_ is set after Hand, so the last buffer is in the queue before the thread may end.
    // From the join on, error_ and the queues belong to this thread alone and need no lock.
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
  if (error_.empty() && fsync(fd_) != 0)
    error_ = "cannot sync media file " + path_ + ": " + strerror(errno);
  if (close(fd_) != 0 && error_.empty())
    error_ = "cannot close media file " + path_ + ": " + strerror(errno);
  fd_ = -1;
  queue_.clear();
  spare_.clear();
  return error_.empty();
}

MediaReader::~MediaReader() {
  if (fd_ >= 0) close(fd_);
}

bool MediaReader::Open(const std::string& path, std::string* error) {
  fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd_ < 0 || fstat(fd_, &st) != 0) {
    if (error) *error = "cannot open media file " + path + ": " + strerror(errno);
    return false;
  }
  size_ = uint64_t(st.st_size);
  return true;
}

long MediaReader::Read(uint64_t offset, void* out, size_t n) {
  if (offset >= size_) return 0;
  n = size_t(std::min<uint64_t>(n, size_ - offset));
  size_t done = 0;
  while (done < n) {
    ssize_t r = pread(fd_, static_cast<uint8_t*>(out) + done, n - done, off_t(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    // The file has become shorter than it was at Open; the bytes read so far are returned.
    if (r == 0) break;
    done += size_t(r);
  }
  return long(done);
}

}  // namespace kvn
