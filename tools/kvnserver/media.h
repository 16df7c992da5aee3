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

#include "tools/kvnserver/seal.h"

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

  // Creates the file (it must not exist yet; mode 0600). With `seal`, the
  // file is sealed chunk by chunk for session `session` (see seal.h).
  bool Open(const std::string& path, const SealKey* seal = nullptr, int64_t session = 0);
  bool is_open() const { return fd_ >= 0; }
  void Append(const void* data, size_t n);
  void AppendZeros(uint64_t n);
  // Zero bytes up to the next multiple of `unit` from the session start.
  void PadTo(uint64_t unit);
  // Session offset of the next byte written.
  uint64_t offset() const { return offset_; }
  // Bytes of the session that reached the file (all of them after a Close
  // that succeeded).
  uint64_t written();
  // Writes what is buffered, syncs and closes. False when any write failed.
  bool Close();
  bool failed();
  std::string error();
  const std::string& path() const { return path_; }

 private:
  struct Piece {
    std::vector<uint8_t> bytes;
    bool last = false;  // the session's last bytes
    uint64_t plain = 0;  // session bytes it holds (sealed: before sealing)
  };
  void Hand(bool last = false);  // queue the current buffer for the thread
  bool WriteOut(const uint8_t* p, size_t n, std::string* why);
  void Run();        // the thread: write queued buffers in order
  void Seal();       // sealed files: the thread that seals them first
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
  std::deque<Piece> queue_;
  std::deque<Piece> sealedQueue_;    // sealed, waiting to be written
  std::thread sealer_;
  bool sealerDone_ = false;
  bool sealed_ = false;
  SealKey seal_;
  int64_t session_ = 0;
  uint64_t chunkIndex_ = 0;          // next sealed chunk
  uint64_t fileBytes_ = 0;           // bytes in the file (the thread's)
  std::vector<uint8_t> sealedBuf_;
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

  // With `seal`, the file is a sealed one of session `session`: its last
  // chunk is checked at once (a file cut short is refused), every other one
  // as it is read.
  bool Open(const std::string& path, std::string* error, const SealKey* seal = nullptr, int64_t session = 0);
  // Bytes of the session (of its plain stream, for a sealed file).
  uint64_t size() const { return size_; }
  // Up to n bytes from offset; fewer at the end of the session. -1 on error,
  // with error() saying why (a sealed chunk that fails its check is named).
  long Read(uint64_t offset, void* out, size_t n);
  const std::string& error() const { return error_; }
  bool sealed() const { return sealed_; }
  uint64_t fileSize() const { return fileSize_; }

 private:
  bool LoadChunk(uint64_t index);
  // Opens the chunks from `index` on, a window of them at a time (in
  // parallel), into window_; false when one fails its check. The window
  // behind it is opened meanwhile by a thread of its own.
  bool LoadWindow(uint64_t index);
  struct Window {
    uint64_t first = 0, count = 0;  // chunks it holds, whole
    std::vector<uint8_t> plain, sealed;
    std::string error;              // the chunk at first + count failed
  };
  void OpenWindow(uint64_t index, Window* w) const;
  void WaitAhead();

  int fd_ = -1;
  uint64_t size_ = 0;
  uint64_t fileSize_ = 0;
  std::string path_, error_;
  bool sealed_ = false;
  SealKey seal_;
  int64_t session_ = 0;
  uint64_t chunks_ = 0;
  int64_t cached_ = -1;  // index of the chunk in plain_
  std::vector<uint8_t> plain_, sealedBuf_;
  Window window_, ahead_;
  std::thread aheadThread_;
};

}  // namespace kvn
