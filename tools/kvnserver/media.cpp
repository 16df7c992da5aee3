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

// A quarter of a MiB a write keeps the disk as busy as larger ones do, and the
// few buffers in flight (the one filling, the queued ones, the one being
// written) are the same memory whether a session is short or long.
constexpr size_t kWriteBuffer = 256 << 10;
// Buffers waiting for the writing thread at most. Two keep the disk busy
// while the next one fills (the file system takes a buffer in far less time
// than the agent needs to send one); more only held memory in long sessions.
constexpr size_t kQueuedBuffers = 2;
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

bool MediaWriter::Open(const std::string& path, const SealKey* seal, int64_t session) {
  if (fd_ >= 0) Close();  // a writer is used for one file at a time
  path_ = path;
  error_.clear();
  offset_ = 0;
  written_ = syncStart_ = 0;
  sealed_ = seal != nullptr;
  if (seal) seal_ = *seal;
  session_ = session;
  chunkIndex_ = fileBytes_ = 0;
  closing_ = false;
  cur_.clear();
  cur_.reserve(kWriteBuffer);
  fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    error_ = "cannot create media file " + path + ": " + strerror(errno);
    return false;
  }
  if (sealed_) {
    uint8_t h[kSealFileHeader];
    SealFileHeader(h);
    std::string why;
    if (!WriteOut(h, sizeof h, &why)) {
      error_ = why;
      close(fd_);
      fd_ = -1;
      return false;
    }
  }
  sealerDone_ = false;
  if (sealed_) sealer_ = std::thread([this] { Seal(); });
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

uint64_t MediaWriter::written() {
  std::lock_guard<std::mutex> lock(mutex_);
  return written_;
}

bool MediaWriter::WriteOut(const uint8_t* p, size_t n, std::string* why) {
  size_t done = 0;
  while (done < n) {
    ssize_t w = write(fd_, p + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      *why = "cannot write media file " + path_ + ": " + strerror(w < 0 ? errno : ENOSPC);
      fileBytes_ += done;
      return false;
    }
    done += size_t(w);
  }
  fileBytes_ += done;
  return true;
}

void MediaWriter::Hand(bool last) {
  if (cur_.empty() && !last) return;
  std::vector<uint8_t> next;
  const uint64_t plain = cur_.size();
  {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [this] { return queue_.size() < kQueuedBuffers || !error_.empty(); });
    if (!error_.empty()) {
      cur_.clear();  // the file is lost already: what follows is dropped
      return;
    }
    queue_.push_back(Piece{std::move(cur_), last, plain});
    if (!spare_.empty()) {
      next = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  wake_.notify_all();
  cur_ = std::move(next);
  cur_.clear();
  cur_.reserve(kWriteBuffer);
}

// Sealed files: this thread seals the buffers Append hands over (the chunks
// of one buffer in parallel) while the writing thread writes the ones before.
void MediaWriter::Seal() {
  for (;;) {
    Piece piece;
    std::vector<uint8_t> out;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) {
        sealerDone_ = true;
        wake_.notify_all();
        return;
      }
      piece = std::move(queue_.front());
      queue_.pop_front();
      if (!spare_.empty()) {
        out = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    room_.notify_all();
    // Every buffer but the last is a whole number of chunks; the session's
    // last chunk is sealed as such (empty when the session filled the one
    // before).
    const std::vector<uint8_t>& b = piece.bytes;
    const size_t chunks = std::max<size_t>(1, (b.size() + kSealChunk - 1) / kSealChunk);
    out.resize(b.size() + chunks * kSealOverhead);
    const uint64_t first = chunkIndex_;
    SealParallel(chunks, [&](size_t i) {
      const size_t at = i * kSealChunk, n = std::min(kSealChunk, b.size() - std::min(at, b.size()));
      SealChunkAt(seal_, session_, first + i, piece.last && i + 1 == chunks, b.data() + at, n,
                  out.data() + i * (kSealChunk + kSealOverhead));
    });
    chunkIndex_ += chunks;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      room_.wait(lock, [this] { return sealedQueue_.size() < kQueuedBuffers || !error_.empty(); });
      if (error_.empty()) sealedQueue_.push_back(Piece{std::move(out), piece.last, piece.plain});
      if (spare_.size() < kQueuedBuffers) spare_.push_back(std::move(piece.bytes));
    }
    wake_.notify_all();
  }
}

void MediaWriter::Run() {
  std::deque<Piece>& from = sealed_ ? sealedQueue_ : queue_;
  for (;;) {
    Piece piece;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return !from.empty() || (sealed_ ? sealerDone_ : closing_); });
      if (from.empty()) return;  // closing, and everything is written
      piece = std::move(from.front());
      from.pop_front();
    }
    std::vector<uint8_t>& b = piece.bytes;
    std::string why = RoomFor(b.size());
    uint64_t done = 0;
    if (why.empty()) {
      const uint64_t before = fileBytes_;
      const bool whole = WriteOut(b.data(), b.size(), &why);
      // A sealed buffer counts once all of it is in the file.
      done = sealed_ ? (whole ? piece.plain : 0) : fileBytes_ - before;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      written_ += done;
    }
    // Start the disk writes as the session grows, so that the sync at its
    // end only waits for the last part.
    if (fileBytes_ - syncStart_ >= kWriteBehind) {
      sync_file_range(fd_, off_t(syncStart_), off_t(fileBytes_ - syncStart_), SYNC_FILE_RANGE_WRITE);
      syncStart_ = fileBytes_;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!why.empty() && error_.empty()) error_ = why;
      if (spare_.size() < kQueuedBuffers) spare_.push_back(std::move(piece.bytes));
    }
    room_.notify_all();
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
  Hand(/*last=*/true);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
  }
  wake_.notify_all();
  if (sealer_.joinable()) sealer_.join();
  if (thread_.joinable()) thread_.join();
  seal_ = SealKey{};  // the file is sealed: forget the key
  if (error_.empty() && fsync(fd_) != 0)
    error_ = "cannot sync media file " + path_ + ": " + strerror(errno);
  if (close(fd_) != 0 && error_.empty())
    error_ = "cannot close media file " + path_ + ": " + strerror(errno);
  fd_ = -1;
  queue_.clear();
  sealedQueue_.clear();
  spare_.clear();
  return error_.empty();
}

MediaReader::~MediaReader() {
  WaitAhead();
  if (fd_ >= 0) close(fd_);
}

bool MediaReader::Open(const std::string& path, std::string* error, const SealKey* seal, int64_t session) {
  path_ = path;
  fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd_ < 0 || fstat(fd_, &st) != 0) {
    if (error) *error = "cannot open media file " + path + ": " + strerror(errno);
    return false;
  }
  fileSize_ = size_ = uint64_t(st.st_size);
  sealed_ = seal != nullptr;
  if (!sealed_) return true;
  seal_ = *seal;
  session_ = session;
  uint8_t h[kSealFileHeader] = {};
  const std::string who = "session " + std::to_string(session) + " (" + path + ")";
  if (pread(fd_, h, sizeof h, 0) != ssize_t(sizeof h) || !IsSealFileHeader(h, sizeof h) ||
      !SealedLayout(fileSize_, &size_, &chunks_)) {
    if (error) *error = "the media of " + who + " are not a sealed media file, or are cut short";
    return false;
  }
  // The last chunk says it is the last: media that lost their end are found
  // here, before anything is read.
  if (!LoadChunk(chunks_ - 1)) {
    if (error) *error = error_;
    return false;
  }
  return true;
}

bool MediaReader::LoadChunk(uint64_t index) {
  if (int64_t(index) == cached_) return true;
  const uint64_t whole = kSealChunk + kSealOverhead;
  const uint64_t at = kSealFileHeader + index * whole;
  const size_t n = size_t(std::min<uint64_t>(whole, fileSize_ - at));
  sealedBuf_.resize(n);
  plain_.resize(n);
  size_t done = 0;
  while (done < n) {
    ssize_t r = pread(fd_, sealedBuf_.data() + done, n - done, off_t(at + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      error_ = "cannot read media file " + path_ + ": " + (r < 0 ? strerror(errno) : "cut short");
      return false;
    }
    done += size_t(r);
  }
  const bool last = index + 1 == chunks_;
  if (!OpenChunk(seal_, session_, index, last, sealedBuf_.data(), n, plain_.data())) {
    cached_ = -1;
    if (last && OpenChunk(seal_, session_, index, false, sealedBuf_.data(), n, plain_.data()))
      error_ = "the sealed media of session " + std::to_string(session_) + " (" + path_ +
               ") are cut short: chunk " + std::to_string(index) + " is not the last one";
    else
      error_ = "sealed chunk " + std::to_string(index) + " of session " + std::to_string(session_) + " (" + path_ +
               ") fails its check: the media were altered or damaged";
    return false;
  }
  plain_.resize(n - kSealOverhead);
  cached_ = int64_t(index);
  return true;
}

namespace {
constexpr uint64_t kReadWindow = 16;  // chunks opened at a time by a sealed reader
}

void MediaReader::OpenWindow(uint64_t index, Window* w) const {
  // The session's last chunk is opened alone (it is checked as the last).
  const uint64_t count = std::min<uint64_t>(kReadWindow, chunks_ - 1 - std::min(index, chunks_ - 1));
  const uint64_t whole = kSealChunk + kSealOverhead;
  const size_t bytes = size_t(count * whole);
  w->first = index;
  w->count = 0;
  w->error.clear();
  w->sealed.resize(bytes);
  w->plain.resize(size_t(count * kSealChunk));
  size_t done = 0;
  while (done < bytes) {
    ssize_t r = pread(fd_, w->sealed.data() + done, bytes - done, off_t(kSealFileHeader + index * whole + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      w->error = "cannot read media file " + path_ + ": " + (r < 0 ? strerror(errno) : "cut short");
      return;
    }
    done += size_t(r);
  }
  std::vector<uint8_t> ok(size_t(count), 0);
  SealParallel(size_t(count), [&](size_t i) {
    ok[i] = OpenChunk(seal_, session_, index + i, false, w->sealed.data() + i * whole, size_t(whole),
                      w->plain.data() + i * kSealChunk);
  });
  for (uint64_t i = 0; i < count; ++i)
    if (!ok[size_t(i)]) {
      // The chunks before it are good and stay readable.
      w->count = i;
      w->error = "sealed chunk " + std::to_string(index + i) + " of session " + std::to_string(session_) + " (" +
                 path_ + ") fails its check: the media were altered or damaged";
      return;
    }
  w->count = count;
}

void MediaReader::WaitAhead() {
  if (aheadThread_.joinable()) aheadThread_.join();
}

bool MediaReader::LoadWindow(uint64_t index) {
  if (index >= window_.first && index < window_.first + window_.count) return true;
  WaitAhead();
  if (ahead_.first == index && (ahead_.count > 0 || !ahead_.error.empty())) {
    std::swap(window_, ahead_);
  } else {
    OpenWindow(index, &window_);
  }
  ahead_ = Window{};
  // A chunk that fails is said when it is read; those before it are good.
  if (!window_.error.empty()) return window_.count > 0;
  // Reading goes on forward: open the next window while this one is used.
  const uint64_t next = index + window_.count;
  if (window_.count > 0 && next + 1 < chunks_) {
    ahead_.first = next;
    aheadThread_ = std::thread([this, next] { OpenWindow(next, &ahead_); });
  }
  return window_.count > 0;
}

long MediaReader::Read(uint64_t offset, void* out, size_t n) {
  if (offset >= size_) return 0;
  n = size_t(std::min<uint64_t>(n, size_ - offset));
  size_t done = 0;
  if (sealed_) {
    while (done < n) {
      const uint64_t pos = offset + done, index = pos / kSealChunk, in = pos % kSealChunk;
      const uint8_t* chunk = nullptr;
      size_t length = 0;
      if (index + 1 < chunks_) {
        if (!LoadWindow(index) || index >= window_.first + window_.count) {
          if (error_.empty()) error_ = window_.error;
          return -1;
        }
        chunk = window_.plain.data() + (index - window_.first) * kSealChunk;
        length = kSealChunk;
      } else {
        if (!LoadChunk(index)) return -1;
        chunk = plain_.data();
        length = plain_.size();
      }
      const size_t take = std::min<size_t>(n - done, length - size_t(in));
      if (take == 0) break;
      memcpy(static_cast<uint8_t*>(out) + done, chunk + in, take);
      done += take;
    }
    return long(done);
  }
  while (done < n) {
    ssize_t r = pread(fd_, static_cast<uint8_t*>(out) + done, n - done, off_t(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      error_ = "cannot read media file " + path_ + ": " + strerror(errno);
      return -1;
    }
    if (r == 0) break;
    done += size_t(r);
  }
  return long(done);
}

}  // namespace kvn
