// The server's end of the agent connection: a non-blocking socket with an
// input buffer cut into packets and an output queue, so that the server can go
// on reading while a large answer (a streamed session read) is on its way.
//
// Packets from the agent carry their payload length in 32 bits: the header's
// status word holds the high half (packets packed into ring slots can exceed
// 65,535 bytes; every other packet has status 0).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <sys/types.h>
#include <span>
#include <string>
#include <vector>

#include "net/packet.h"

typedef struct ssl_st SSL;

namespace kvn {

// Longest packet accepted from the agent: a ring slot holds at most 1 MiB, so
// anything much larger is a broken stream.
constexpr size_t kMaxAgentPacket = 8u << 20;

struct Packet {
  TLI_HEADER header{};
  uint32_t length = 0;            // status << 16 | blkOffset
  std::span<const uint8_t> payload;
};

class Connection {
 public:
  explicit Connection(int fd);  // takes the descriptor
  // The bytes go through this TLS connection on the descriptor (which the
  // caller keeps alive until the Connection is gone).
  void UseTls(SSL* ssl);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return fd_; }

  // Queues bytes as they are (the job script).
  void SendRaw(const std::vector<uint8_t>& bytes);
  // Queues one packet; a payload above 65,535 bytes puts its high half in
  // the status word (only the session read does that).
  void Send(uint8_t command, const void* payload, size_t n, uint8_t device = 0);
  // A packet whose payload is one big-endian 32-bit word.
  void SendWord(uint8_t command, uint32_t value);
  // Bytes not yet on the socket: packets queued and records written but
  // not sent (the TLS reader thread may add records, an alert say, so these
  // are counted under its lock and read here without it).
  size_t pending() const { return outBytes_ + tlsUnsent_.load(std::memory_order_acquire); }

  // Waits up to timeout_ms for the socket, writes what it can and reads what
  // is there. False once the peer has closed (or the socket failed) and
  // nothing more can come.
  bool Pump(int timeout_ms);
  // One more descriptor that ends Pump's wait when it polls readable (the
  // agent's process descriptor); -1 for none. alsoReady() says whether it did
  // at the last Pump.
  void WakeAlso(int fd) { alsoFd_ = fd; }
  bool alsoReady() const { return alsoReady_; }
  // The next complete packet, valid until the next Pump or Next call. False
  // when none is complete. A packet that is too long ends the connection.
  bool Next(Packet* p);
  // Tries to deliver everything queued within timeout_ms.
  bool Flush(int timeout_ms);
  // No more packets from us: the agent sees the end of the connection.
  void ShutdownWrite();

  bool closed() const { return closed_; }
  const std::string& error() const { return error_; }
  uint64_t received() const { return received_; }
  // Bytes the input buffer holds room for (its usual size, or more while a
  // packet longer than that is being read).
  size_t inputCapacity() const { return in_.size(); }
  // Bytes the agent has taken from us so far.
  uint64_t sent() const { return sent_; }

 private:
  void WriteSome();
  void ReadSome();
  void Recycle();  // drops the packet at the front of out_, keeping its buffer

  // One transfer on the socket, or through TLS: bytes moved, 0 at the end,
  // -1 with errno (EAGAIN when it would wait).
  ssize_t SendSome(const uint8_t* p, size_t n);
  ssize_t RecvSome(uint8_t* p, size_t n);

  // TLS: records are written into memory and sent in large writes.
  void WriteTls();
  bool FlushTls();  // false while the socket takes no more (or failed)
  // Counts the records not yet sent; called wherever they change, under
  // the reader's lock while there is a reader.
  void NoteTlsOut() { tlsUnsent_.store(tlsOut_.size() - tlsOutPos_, std::memory_order_release); }

  // TLS: the records are read and decrypted by a thread of its own, and
  // the plain bytes handed over (see connection.cpp).
  struct TlsReader;
  bool ReadFromTls();
  void WriteTlsLocked();

  int fd_;
  int alsoFd_ = -1;
  bool alsoReady_ = false;
  SSL* ssl_ = nullptr;
  std::unique_ptr<TlsReader> reader_;
  bool batched_ = false;          // records go to tlsOut_ first
  std::vector<char> tlsOut_;      // records not yet on the socket
  size_t tlsOutPos_ = 0;
  std::atomic<size_t> tlsUnsent_{0};  // tlsOut_.size() - tlsOutPos_, for pending()
  // The input: made once at its usual size, which the reads never pass; a
  // packet longer than that grows it until the packet has been taken.
  std::vector<uint8_t> in_;
  void MakeRoom(size_t n);  // n bytes free behind inEnd_
  void ShrinkAfterBurst();
  size_t inPos_ = 0;      // start of the unread input
  size_t inEnd_ = 0;      // end of the bytes received
  size_t consumed_ = 0;   // bytes of the packet handed out by Next
  std::deque<std::vector<uint8_t>> out_;
  static constexpr size_t kSpareMin = 64 * 1024, kSpareMax = 8;
  std::vector<std::vector<uint8_t>> spare_;  // buffers of sent packets, for the next large ones
  size_t outPos_ = 0;     // bytes of out_.front() already written
  size_t outBytes_ = 0;
  bool closed_ = false;
  bool writeShut_ = false;
  std::string error_;
  uint64_t received_ = 0;
  uint64_t sent_ = 0;
};

}  // namespace kvn
