// Serving a session's plain bytes to a local device agent without a clear
// copy on disk. A sealed store's media, or a session whose header needs its
// password back, are read here through the store's own reader and handed to
// the device agent over one end of a socket pair, which it inherits.
//
// The exchange on the socket (numbers little-endian):
//   on start, the server sends the session's size (8 bytes);
//   the device agent asks for bytes: offset (8 bytes) and count (4 bytes, at
//   most kMediaServeMaxRead);
//   the server answers with a count (4 bytes, signed) and that many bytes,
//   fewer only at the session's end; a negative count is an error, followed
//   by the length of its message (4 bytes) and the message.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "tools/kvnserver/media.h"
#include "tools/kvnserver/seal.h"

namespace kvn {

constexpr uint32_t kMediaServeMaxRead = 1 << 20;
constexpr uint32_t kMediaServeMaxMessage = 4096;

class MediaServer {
 public:
  MediaServer() = default;
  ~MediaServer();
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  // Opens the session's media (sealed with `seal`) and starts serving it;
  // with `head`, its 512 bytes stand in for the session's first 512. False
  // with the reason.
  bool Start(const std::string& media, const SealKey* seal, int64_t session, const uint8_t* head,
             std::string* error);
  // The device agent's end of the socket (close-on-exec: the launcher hands
  // it on explicitly).
  int peerFd() const { return peer_; }
  // Stops serving and forgets the header.
  void Stop();
  // The first read that failed (a sealed chunk that fails its check), empty
  // while none did.
  std::string error();

 private:
  void Serve();

  MediaReader reader_;
  int fd_ = -1, peer_ = -1;
  std::thread thread_;
  uint8_t* head_ = nullptr;  // locked, wiped on Stop
  int64_t session_ = 0;
  std::string error_;
  bool errorSet_ = false;
  std::mutex mutex_;
};

// The device agent's side: reads the session from the server's socket.
class MediaClient {
 public:
  // Takes the session's size from the socket: false with the reason.
  bool Open(int fd, std::string* error);
  uint64_t size() const { return size_; }
  // Up to n bytes from offset, fewer only at the end; -1 with the reason.
  long Read(uint64_t offset, void* out, size_t n, std::string* error);

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
};

}  // namespace kvn
