// The media store: one file per session under <data>/media, holding the
// session's byte stream exactly as it would lie on tape in network mode (the
// packet payloads in the order received, each object record padded with zero
// bytes to a multiple of 512 from the session start before its trailer).
#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kvn {

// The media file name of a session, relative to the data directory.
std::string MediaName(int64_t session);

// Creates the data directory and its media subdirectory (mode 0700) when
// missing. False with a message naming the path and the reason.
bool EnsureDataDir(const std::string& dir, std::string* error);

// Below this much free space the store counts as full: a backup is refused
// before it starts (the catalogue's log needs room too).
constexpr uint64_t kStoreMinFreeBytes = 1 << 20;
// Bytes free for us on the file system that holds `dir`; false when unknown.
bool StoreFreeBytes(const std::string& dir, uint64_t* bytes);
// "store full: N bytes free on DIR" when the store is below the limit above,
// else empty.
std::string StoreFullMessage(const std::string& dir);

// Writes a session's media file. Appended bytes are gathered into 1 MiB
// buffers that a thread of the writer's own writes out (and starts to the
// disk as the file grows), so that receiving the session and writing it
// overlap; at most a few buffers wait, after which Append waits too.
class MediaWriter {
 public:
  MediaWriter() = default;
  ~MediaWriter();
  MediaWriter(const MediaWriter&) = delete;
  MediaWriter& operator=(const MediaWriter&) = delete;

  // Creates the file (it must not exist yet; mode 0600).
  bool Open(const std::string& path);
  bool is_open() const { return fd_ >= 0; }
  void Append(const void* data, size_t n);
  void AppendZeros(uint64_t n);
  // Zero bytes up to the next multiple of `unit` from the session start.
  void PadTo(uint64_t unit);
  // Session offset of the next byte written.
  uint64_t offset() const { return offset_; }
  // Writes what is buffered, syncs and closes. False when any write failed.
  bool Close();
  bool failed();
  std::string error();
  const std::string& path() const { return path_; }

 private:
  void Hand();       // queue the current buffer for the thread
  void Run();        // the thread: write queued buffers in order
  void SetError(const std::string& why);
  // Empty when n more bytes leave the store its reserve, else the message.
  std::string RoomFor(size_t n);

  int fd_ = -1;
  std::string path_;
  uint64_t offset_ = 0;
  std::vector<uint8_t> cur_;  // being filled by Append

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;   // the thread: work or the end
  std::condition_variable room_;   // Append: a buffer came back
  std::deque<std::vector<uint8_t>> queue_;
  std::vector<std::vector<uint8_t>> spare_;
  bool closing_ = false;
  std::string error_;
  uint64_t written_ = 0;    // bytes handed to the file (the thread's)
  uint64_t syncStart_ = 0;  // first byte whose write-back has not been started
};

class MediaReader {
 public:
  MediaReader() = default;
  ~MediaReader();
  MediaReader(const MediaReader&) = delete;
  MediaReader& operator=(const MediaReader&) = delete;

  bool Open(const std::string& path, std::string* error);
  uint64_t size() const { return size_; }
  // Up to n bytes from offset; fewer at the end of the session. -1 on error.
  long Read(uint64_t offset, void* out, size_t n);

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
};

}  // namespace kvn
