/*
 * Moves a session's bytes over a Unix stream socket by request and answer, with both ends of the
 * exchange here. MediaServer opens the media, makes the socket pair, sends the size and then runs
 * Serve on its own thread, which answers until the stream ends or a send fails. MediaClient has to
 * take the size in Open before Read sends its first request. The thread uses the reader, the
 * socket and the header without a lock, so Stop joins it before it closes or frees them; the mutex
 * covers the error text alone.
 */
#include "tools/kvnserver/media_serve.h"

#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace kvn {
namespace {

bool SendAll(int fd, const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  while (n > 0) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE,
    // which would by default end the process.
    ssize_t w = send(fd, b, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    b += w;
    n -= size_t(w);
  }
  return true;
}

// False at the end of the stream or on an error (errno 0 at the end).
bool RecvAll(int fd, void* p, size_t n) {
  auto* b = static_cast<uint8_t*>(p);
  while (n > 0) {
    ssize_t r = recv(fd, b, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) errno = 0;
    if (r <= 0) return false;
    b += r;
    n -= size_t(r);
  }
  return true;
}

void Put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
void Put32(uint8_t* p, uint32_t v) {
  // Low byte first on any host: 256 is stored as 00 01 00 00.
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint64_t Get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}
uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

}  // namespace

MediaServer::~MediaServer() { Stop(); }

bool MediaServer::Start(const std::string& media, const SealKey* seal, int64_t session, const uint8_t* head,
                        std::string* error) {
  if (!reader_.Open(media, error, seal, session)) return false;
  session_ = session;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    *error = std::string("cannot make the device agent's media socket: ") + strerror(errno);
    return false;
  }
  fd_ = sv[0];
  peer_ = sv[1];
  if (head) {
    head_ = static_cast<uint8_t*>(sodium_malloc(512));  // guarded, kept out of swap
    if (!head_) {
      *error = "cannot keep the session header: out of memory";
      Stop();
      return false;
    }
    memcpy(head_, head, 512);
  }
  uint8_t size[8];
  Put64(size, reader_.size());
  // Sent before the thread starts, so that no answer can come ahead of the size on the stream.
  if (!SendAll(fd_, size, sizeof size)) {
    *error = std::string("cannot write to the device agent's media socket: ") + strerror(errno);
    Stop();
    return false;
  }
  thread_ = std::thread([this] { Serve(); });
  return true;
}

void MediaServer::Serve() {
  std::vector<uint8_t> buf(4 + kMediaServeMaxRead);
  uint8_t req[12];
  while (RecvAll(fd_, req, sizeof req)) {
    const uint64_t at = Get64(req);
    // buf has room for no more than this. MediaClient keeps its requests within the limit, as it
    // takes a short answer for the session's end.
    const uint32_t want = std::min(Get32(req + 8), kMediaServeMaxRead);
    long n = reader_.Read(at, buf.data() + 4, want);
    if (n < 0) {
      std::string why = reader_.error();
      if (why.empty()) why = "cannot read session " + std::to_string(session_);
      if (why.size() > kMediaServeMaxMessage) why.resize(kMediaServeMaxMessage);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!errorSet_) error_ = why, errorSet_ = true;
      }
      uint8_t h[8];
      Put32(h, uint32_t(-1));
      Put32(h + 4, uint32_t(why.size()));
      if (!SendAll(fd_, h, sizeof h) || !SendAll(fd_, why.data(), why.size())) break;
      continue;
    }
    // Only the overlap with the first 512 bytes is replaced: a read of 100 bytes at 500 takes
    // bytes 500 to 511 from head_ and keeps the other 88 from the media.
    if (head_ && at < 512) {
      const size_t from = size_t(at), upto = std::min<uint64_t>(512, at + uint64_t(n));
      if (upto > from) memcpy(buf.data() + 4, head_ + from, upto - from);
    }
    Put32(buf.data(), uint32_t(n));
    const bool sent = SendAll(fd_, buf.data(), 4 + size_t(n));
    sodium_memzero(buf.data(), 4 + size_t(n));  // the session's clear bytes go no further
    if (!sent) break;
  }
}

void MediaServer::Stop() {
  // The order matters: the shutdown ends a blocked recv or send, the join waits for Serve to
  // finish, and only then may the descriptors and head_ go. A second call finds them reset and
  // does nothing.
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);  // wakes the thread
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
  if (peer_ >= 0) close(peer_);
  fd_ = peer_ = -1;
  if (head_) sodium_free(head_);  // wipes it
  head_ = nullptr;
}

std::string MediaServer::error() {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

bool MediaClient::Open(int fd, std::string* error) {
  fd_ = fd;
  uint8_t size[8];
  if (!RecvAll(fd_, size, sizeof size)) {
    *error = std::string("the media socket gave no session size: ") + (errno ? strerror(errno) : "it was closed");
    return false;
  }
  size_ = Get64(size);
  return true;
}

long MediaClient::Read(uint64_t offset, void* out, size_t n, std::string* error) {
  auto* o = static_cast<uint8_t*>(out);
  size_t got = 0;
  while (got < n) {
    const uint32_t want = uint32_t(std::min<size_t>(n - got, kMediaServeMaxRead));
    uint8_t req[12];
    Put64(req, offset + got);
    Put32(req + 8, want);
    uint8_t h[4];
    if (!SendAll(fd_, req, sizeof req) || !RecvAll(fd_, h, sizeof h)) {
      *error = std::string("the media socket failed: ") + (errno ? strerror(errno) : "it was closed");
      return -1;
    }
    const int32_t r = int32_t(Get32(h));
    if (r < 0) {
      uint8_t l[4];
      std::string why;
      if (RecvAll(fd_, l, sizeof l) && Get32(l) <= kMediaServeMaxMessage) {
        why.resize(Get32(l));
        if (!RecvAll(fd_, why.data(), why.size())) why.clear();
      }
      *error = why.empty() ? "the media could not be read" : why;
      return -1;
    }
    // A count above what was asked would write past the caller's buffer.
    if (uint32_t(r) > want || !RecvAll(fd_, o + got, size_t(r))) {
      *error = "the media socket sent a broken answer";
      return -1;
    }
    got += size_t(r);
    // A full answer may still end exactly at the session's end; the next request then brings a
    // count of 0 and stops here.
    if (uint32_t(r) < want) break;  // the session's end
  }
  return long(got);
}

}  // namespace kvn
