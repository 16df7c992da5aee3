#include "tools/kvnserver/connection.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <algorithm>
#include <cstring>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "common/byteorder.h"
#include "tools/tlslink/tls_link.h"

namespace kvn {

// Decrypting the agent's bytes costs as much as handling them: the records
// are read and decrypted here, on a thread of its own, and the job's thread
// takes the plain bytes in large chunks. The TLS connection is shared with
// the job's thread, which writes to it (under `sslMu`).
//
// The kernel's work for a TCP receive is as large as the decryption, so a
// second thread takes the raw records off the socket and the decrypting
// thread reads them from memory (a read BIO of its own). With kernel TLS
// on the receiving side the decrypting thread reads the socket itself.
struct Connection::TlsReader {
  static constexpr size_t kChunk = 256 * 1024;
  static constexpr size_t kAhead = 8;  // chunks decrypted ahead at most
  static constexpr size_t kRaw = 256 * 1024;
  // Raw buffers received ahead at most: few, so that they are still in the
  // cache when TLS reads them. A full queue lets the receiving thread wait
  // until half of it is taken: a wake-up per buffer costs more than the
  // buffer's decryption.
  static constexpr size_t kRawAhead = 8, kRawLow = kRawAhead / 2;

  // A buffer that is not cleared each time it is reused.
  struct Bytes {
    std::unique_ptr<uint8_t[]> p;
    size_t len = 0;
    explicit Bytes(size_t cap = 0) : p(cap ? new uint8_t[cap] : nullptr) {}
    uint8_t* data() { return p.get(); }
    size_t size() const { return len; }
  };
  // A spare buffer, or a new one of cap bytes.
  static Bytes Reuse(std::deque<Bytes>* spares, size_t cap) {
    if (spares->empty()) return Bytes(cap);
    Bytes b = std::move(spares->back());
    spares->pop_back();
    b.len = 0;
    return b;
  }

  std::mutex sslMu;  // SSL_read, SSL_write, SSL_shutdown and the record buffer
  std::mutex mu;     // what follows
  std::condition_variable cv;
  std::deque<Bytes> queue, spare;  // chunks of kChunk bytes at most
  bool end = false;
  int endErrno = 0;  // why the stream ended when it is not the peer's end
  std::string endWhy;  // or what TLS said
  int wake = -1;     // readable when a chunk or the end arrived
  std::thread thread;
  std::atomic<bool> stop{false};

  // The raw records, from the receiving thread to the read BIO.
  std::mutex rawMu;  // what follows
  std::condition_variable rawCv;
  std::deque<Bytes> raw, rawSpare;  // of kRaw bytes at most
  size_t rawPos = 0;  // bytes of raw.front() that TLS has read
  bool rawEnd = false;
  int rawErrno = 0;  // why the socket ended when it failed
  std::thread receiver;
  BIO* rawBio = nullptr;  // TLS's read BIO while the receiving thread runs

  void Wake() {
    uint64_t one = 1;
    ssize_t ignored = write(wake, &one, sizeof one);
    (void)ignored;
  }
  void ClearWake() {
    uint64_t v;
    while (read(wake, &v, sizeof v) > 0) {
    }
  }
  bool ready() {
    std::lock_guard<std::mutex> lock(mu);
    return !queue.empty() || end;
  }

  // The read BIO's method: TLS takes what the receiving thread has queued.
  static BIO_METHOD* RawMethod() {
    static BIO_METHOD* method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "received records");
      if (!m) return m;
      BIO_meth_set_read(m, [](BIO* b, char* p, int n) -> int {
        BIO_clear_retry_flags(b);
        auto* r = static_cast<TlsReader*>(BIO_get_data(b));
        return r ? r->TakeRaw(b, p, n) : 0;
      });
      // TLS tells the peer's end of the stream from a failure by BIO_eof.
      BIO_meth_set_ctrl(m, [](BIO* b, int cmd, long, void*) -> long {
        if (cmd == BIO_CTRL_FLUSH) return 1;
        if (cmd != BIO_CTRL_EOF) return 0;
        auto* r = static_cast<TlsReader*>(BIO_get_data(b));
        return r ? r->RawEof() : 1;
      });
      BIO_meth_set_create(m, [](BIO* b) {
        BIO_set_init(b, 1);
        return 1;
      });
      return m;
    }();
    return method;
  }

  bool RawEof() {
    std::lock_guard<std::mutex> lock(rawMu);
    return rawEnd && !rawErrno && raw.empty();
  }

  int TakeRaw(BIO* b, char* p, int n) {
    std::lock_guard<std::mutex> lock(rawMu);
    size_t got = 0;
    while (got < size_t(n) && !raw.empty()) {
      Bytes& front = raw.front();
      const size_t k = std::min(size_t(n) - got, front.size() - rawPos);
      memcpy(p + got, front.data() + rawPos, k);
      got += k;
      rawPos += k;
      if (rawPos == front.size()) {
        if (rawSpare.size() < 4) rawSpare.push_back(std::move(front));
        raw.pop_front();
        rawPos = 0;
        if (raw.size() == kRawLow) rawCv.notify_all();
      }
    }
    if (got > 0) return int(got);
    if (!rawEnd) {
      BIO_set_retry_read(b);
      return -1;
    }
    if (rawErrno) {
      errno = rawErrno;
      return -1;
    }
    return 0;
  }

  // Starts the receiving thread and puts the read BIO in place of the
  // socket for TLS reads; false when either cannot be made (then TLS reads
  // the socket as before).
  bool UseRawBio(SSL* ssl, int fd) {
    BIO_METHOD* m = RawMethod();
    BIO* b = m ? BIO_new(m) : nullptr;
    if (!b) return false;
    try {
      receiver = std::thread([this, fd] { Receive(fd); });
    } catch (const std::system_error&) {
      BIO_free(b);
      return false;
    }
    BIO_set_data(b, this);
    SSL_set0_rbio(ssl, b);
    rawBio = b;
    return true;
  }

  void Receive(int fd) {
    while (true) {
      Bytes buf;
      {
        std::unique_lock<std::mutex> lock(rawMu);
        if (raw.size() >= kRawAhead) rawCv.wait(lock, [&] { return stop || raw.size() <= kRawLow; });
        if (stop) return;
        buf = Reuse(&rawSpare, kRaw);
      }
      ssize_t n;
      while (true) {
        n = recv(fd, buf.data(), kRaw, 0);
        if (n >= 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) break;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          pollfd p{fd, POLLIN, 0};
          poll(&p, 1, 100);
          if (stop) return;
        }
      }
      const int why = n < 0 ? errno : 0;
      {
        std::lock_guard<std::mutex> lock(rawMu);
        if (n > 0) {
          buf.len = size_t(n);
          raw.push_back(std::move(buf));
        } else {
          rawEnd = true;
          rawErrno = why;
        }
        // The decrypting thread waits only on an empty queue.
        if (raw.size() <= 1 || n <= 0) rawCv.notify_all();
      }
      if (n <= 0) return;
    }
  }

  // Waits (a while at most) until the receiving thread has queued more.
  void WaitRaw() {
    std::unique_lock<std::mutex> lock(rawMu);
    rawCv.wait_for(lock, std::chrono::milliseconds(100), [&] { return stop || !raw.empty() || rawEnd; });
  }

  // noteOut runs under sslMu after each round of reads: a read may write
  // records too (an alert, say).
  void Run(SSL* ssl, int fd, bool fromRaw, const std::function<void()>& noteOut) {
    while (true) {
      Bytes chunk;
      {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return stop || queue.size() < kAhead; });
        if (stop) return;
        chunk = Reuse(&spare, kChunk);
      }
      size_t len = 0;
      int state = 0;  // 0: the chunk is full, 1: wait for the socket, 2: the end
      int why = 0;
      std::string whyTls;
      {
        std::lock_guard<std::mutex> lock(sslMu);
        // Reads that succeed leave the error queue as it is: one clearing
        // does for the round.
        ERR_clear_error();
        while (len < kChunk) {
          errno = 0;
          int r = SSL_read(ssl, chunk.data() + len, int(kChunk - len));
          if (r > 0) {
            len += size_t(r);
            continue;
          }
          int e = SSL_get_error(ssl, r);
          if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            state = 1;
          } else {
            state = 2;
            // A TLS failure: the stream cannot go on.
            if (e == SSL_ERROR_SSL) whyTls = tlslink::SslErrors();
            if (e != SSL_ERROR_ZERO_RETURN && whyTls.empty()) why = errno ? errno : ECONNRESET;
          }
          break;
        }
        noteOut();
      }
      chunk.len = len;
      bool wasEmpty;
      {
        std::lock_guard<std::mutex> lock(mu);
        wasEmpty = queue.empty();
        if (len > 0) queue.push_back(std::move(chunk));
        if (state == 2) end = true, endErrno = why, endWhy = whyTls;
      }
      // The job's thread looks at the queue before it waits: it needs the
      // wake-up only for a queue that was empty.
      if ((len > 0 && wasEmpty) || state == 2) Wake();
      if (state == 2) return;
      if (state == 1) {
        if (fromRaw) {
          WaitRaw();
        } else {
          pollfd p{fd, POLLIN, 0};
          poll(&p, 1, 100);
        }
        if (stop) return;
      }
    }
  }

  void Stop() {
    stop = true;
    {
      std::lock_guard<std::mutex> lock(mu);
      cv.notify_all();
    }
    {
      std::lock_guard<std::mutex> lock(rawMu);
      rawCv.notify_all();
    }
    if (thread.joinable()) thread.join();
    if (receiver.joinable()) receiver.join();
    // The read BIO outlives us (TLS owns it): it reads nothing more.
    if (rawBio) BIO_set_data(rawBio, nullptr);
    if (wake >= 0) close(wake);
    wake = -1;
  }
};

namespace {
// Reads take up to a chunk at a time and stop once kInEnough bytes and the
// whole next packet are in: the input buffer's usual size holds that for any
// packet of a ring slot (a packed slot of up to 1 MiB is one packet), so it is
// never reallocated in a normal job. Only a longer packet grows it, and the
// buffer goes back to this size once that packet has been taken.
constexpr size_t kInChunk = 256 * 1024;
constexpr size_t kInEnough = 1u << 20;
constexpr size_t kInBase = kInEnough + kInChunk + (64u << 10);
}  // namespace

Connection::Connection(int fd) : fd_(fd) {
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  in_.resize(kInBase);
}

void Connection::MakeRoom(size_t n) {
  if (in_.size() - inEnd_ >= n) return;
  if (inPos_ > 0) {  // room at the front first
    memmove(in_.data(), in_.data() + inPos_, inEnd_ - inPos_);
    inEnd_ -= inPos_;
    inPos_ = 0;
  }
  // Grown by what is needed, not doubled.
  if (in_.size() - inEnd_ < n) in_.resize(inEnd_ + n);
}

void Connection::ShrinkAfterBurst() {
  const size_t avail = inEnd_ - inPos_;
  if (in_.size() <= kInBase || avail + kInChunk > kInBase) return;
  std::vector<uint8_t> usual(kInBase);
  memcpy(usual.data(), in_.data() + inPos_, avail);
  in_.swap(usual);
  inPos_ = 0;
  inEnd_ = avail;
}

Connection::~Connection() {
  if (reader_) reader_->Stop();
  if (fd_ >= 0) close(fd_);
}

void Connection::SendRaw(const std::vector<uint8_t>& bytes) {
  if (bytes.empty() || writeShut_) return;
  out_.push_back(bytes);
  outBytes_ += bytes.size();
}

void Connection::Send(uint8_t command, const void* payload, size_t n, uint8_t device) {
  if (writeShut_) return;
  // Large packets (session reads) reuse the buffers of packets already
  // sent: a fresh allocation per packet costs a page fault per page.
  std::vector<uint8_t> pkt;
  if (n >= kSpareMin && !spare_.empty()) {
    pkt = std::move(spare_.back());
    spare_.pop_back();
  }
  uint8_t head[TLI_HEADER_SIZE];
  TLI_HEADER h{};
  h.command = command;
  h.device = device;
  h.status = uint16_t(n >> 16);
  h.blkOffset = uint16_t(n);
  PackTliHeader(h, head);
  pkt.clear();
  pkt.reserve(TLI_HEADER_SIZE + n);
  pkt.insert(pkt.end(), head, head + TLI_HEADER_SIZE);
  if (n) pkt.insert(pkt.end(), static_cast<const uint8_t*>(payload), static_cast<const uint8_t*>(payload) + n);
  outBytes_ += pkt.size();
  out_.push_back(std::move(pkt));
}

void Connection::Recycle() {
  if (out_.front().capacity() >= kSpareMin && spare_.size() < kSpareMax) spare_.push_back(std::move(out_.front()));
  out_.pop_front();
}

void Connection::SendWord(uint8_t command, uint32_t value) {
  uint8_t b[4];
  dz::put_be32(b, value);
  Send(command, b, sizeof b);
}

ssize_t Connection::SendSome(const uint8_t* p, size_t n) {
  if (!ssl_) return send(fd_, p, n, MSG_NOSIGNAL);
  std::unique_lock<std::mutex> lock;
  if (reader_ && !batched_) lock = std::unique_lock<std::mutex>(reader_->sslMu);  // batched: WriteTls holds it
  ERR_clear_error();
  errno = 0;
  int r = SSL_write(ssl_, p, int(std::min<size_t>(n, 1 << 30)));
  if (r > 0) return r;
  int e = SSL_get_error(ssl_, r);
  if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) errno = EAGAIN;
  else if (errno == 0) errno = EPIPE;
  return -1;
}

ssize_t Connection::RecvSome(uint8_t* p, size_t n) {
  if (!ssl_) return recv(fd_, p, n, 0);
  ERR_clear_error();
  errno = 0;
  int r = SSL_read(ssl_, p, int(std::min<size_t>(n, 1 << 30)));
  NoteTlsOut();
  if (r > 0) return r;
  int e = SSL_get_error(ssl_, r);
  if (e == SSL_ERROR_ZERO_RETURN) return 0;
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) errno = EAGAIN;
  else if (errno == 0) errno = ECONNRESET;  // a TLS failure: the stream cannot go on
  return -1;
}

void Connection::UseTls(SSL* ssl) {
  ssl_ = ssl;
  // Kernel TLS on the sending side writes large records itself.
  if (!ssl_ || BIO_get_ktls_send(SSL_get_wbio(ssl_))) return;
  tlsOut_.reserve(1 << 20);
  if (BIO* sink = tlslink::RecordSink(&tlsOut_)) {
    SSL_set0_wbio(ssl_, sink);
    batched_ = true;
  }
  auto reader = std::make_unique<TlsReader>();
  reader->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (reader->wake < 0) return;  // then this thread reads the records itself
  // Without a receiving thread the decrypting one reads the socket.
  const bool fromRaw = !BIO_get_ktls_recv(SSL_get_rbio(ssl_)) && reader->UseRawBio(ssl_, fd_);
  try {
    reader->thread = std::thread(
        [r = reader.get(), ssl, fd = fd_, fromRaw, this] { r->Run(ssl, fd, fromRaw, [this] { NoteTlsOut(); }); });
  } catch (const std::system_error&) {
    if (!fromRaw) return;
    // The receiving thread has taken bytes off the socket: nobody else can
    // read the stream now.
    reader->Stop();
    error_ = "cannot start the thread that decrypts the agent's bytes";
    closed_ = true;
    return;
  }
  reader_ = std::move(reader);
}

bool Connection::ReadFromTls() {
  // One chunk of what the reader has decrypted; false when none is there.
  std::unique_lock<std::mutex> lock(reader_->mu);
  if (reader_->queue.empty()) {
    if (reader_->end) {
      if (!reader_->endWhy.empty() && error_.empty())
        error_ = "cannot read from the agent: the TLS connection failed: " + reader_->endWhy;
      if (reader_->endErrno && error_.empty())
        error_ = std::string("cannot read from the agent: ") + strerror(reader_->endErrno);
      closed_ = true;
    }
    return false;
  }
  TlsReader::Bytes chunk = std::move(reader_->queue.front());
  reader_->queue.pop_front();
  reader_->cv.notify_one();
  lock.unlock();
  MakeRoom(chunk.size());
  memcpy(in_.data() + inEnd_, chunk.data(), chunk.size());
  inEnd_ += chunk.size();
  received_ += chunk.size();
  lock.lock();
  if (reader_->spare.size() < 4) reader_->spare.push_back(std::move(chunk));
  return true;
}

bool Connection::FlushTls() {
  while (tlsOutPos_ < tlsOut_.size()) {
    ssize_t n = send(fd_, tlsOut_.data() + tlsOutPos_, tlsOut_.size() - tlsOutPos_, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      if (error_.empty()) error_ = std::string("cannot send to the agent: ") + strerror(errno);
      tlsOut_.clear();
      tlsOutPos_ = 0;
      out_.clear();
      outBytes_ = outPos_ = 0;
      return false;
    }
    tlsOutPos_ += size_t(n);
  }
  tlsOut_.clear();
  tlsOutPos_ = 0;
  return true;
}

void Connection::WriteTls() {
  std::unique_lock<std::mutex> lock;
  if (reader_) lock = std::unique_lock<std::mutex>(reader_->sslMu);
  WriteTlsLocked();
  NoteTlsOut();
}

void Connection::WriteTlsLocked() {
  constexpr size_t kBatch = 256 * 1024;
  for (;;) {
    // Encrypt up to a batch of what is queued, then send it in one go.
    if (tlsOutPos_ == tlsOut_.size()) tlsOut_.clear(), tlsOutPos_ = 0;
    while (!out_.empty() && tlsOut_.size() - tlsOutPos_ < kBatch) {
      auto& front = out_.front();
      ssize_t n = SendSome(front.data() + outPos_, front.size() - outPos_);
      if (n <= 0) {
        if (error_.empty()) error_ = "cannot send to the agent: the TLS connection failed";
        out_.clear();
        outBytes_ = outPos_ = 0;
        return;
      }
      outPos_ += size_t(n);
      outBytes_ -= size_t(n);
      sent_ += uint64_t(n);
      if (outPos_ == front.size()) {
        Recycle();
        outPos_ = 0;
      }
    }
    if (!FlushTls() || out_.empty()) return;
  }
}

void Connection::WriteSome() {
  if (batched_) return WriteTls();
  while (!out_.empty()) {
    auto& front = out_.front();
    ssize_t n = SendSome(front.data() + outPos_, front.size() - outPos_);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      // The agent is gone; what it did not take is lost with it.
      if (error_.empty()) error_ = std::string("cannot send to the agent: ") + strerror(errno);
      out_.clear();
      outBytes_ = 0;
      outPos_ = 0;
      return;
    }
    outPos_ += size_t(n);
    outBytes_ -= size_t(n);
    sent_ += uint64_t(n);
    if (outPos_ == front.size()) {
      Recycle();
      outPos_ = 0;
    }
  }
}

void Connection::ReadSome() {
  // Drop what was handed out; move a partial packet to the front only when
  // the room behind it runs short.
  constexpr size_t kChunk = kInChunk;
  const bool fromReader = reader_ != nullptr;
  inPos_ += consumed_;
  consumed_ = 0;
  if (inPos_ == inEnd_) {
    inPos_ = inEnd_ = 0;
  } else if (inPos_ > 0 && in_.size() - inEnd_ < kChunk) {
    memmove(in_.data(), in_.data() + inPos_, inEnd_ - inPos_);
    inEnd_ -= inPos_;
    inPos_ = 0;
  }
  ShrinkAfterBurst();
  // Enough is buffered once 1 MiB and the whole next packet are in: the rest
  // stays in the socket (the agent waits), so the buffer does not grow with
  // an agent that sends faster than the job takes its packets.
  constexpr size_t kEnough = kInEnough;
  auto enough = [&] {
    const size_t avail = inEnd_ - inPos_;
    if (avail < kEnough) return false;
    TLI_HEADER h = UnpackTliHeader(in_.data() + inPos_);
    const size_t len = size_t(uint32_t(h.status) << 16 | h.blkOffset);
    return len > kMaxAgentPacket || avail >= TLI_HEADER_SIZE + len;
  };
  if (fromReader) {
    for (int rounds = 0; rounds < 16 && !enough(); ++rounds)
      if (!ReadFromTls()) break;
    return;
  }
  for (int rounds = 0; rounds < 16 && !enough(); ++rounds) {
    MakeRoom(kChunk);
    const size_t room = in_.size() - inEnd_;
    ssize_t n = RecvSome(in_.data() + inEnd_, room);
    if (n > 0) {
      inEnd_ += size_t(n);
      received_ += size_t(n);
      // A socket that gave less than the room had no more: asking again
      // would only say so. (TLS gives a record at a time: ask again.)
      if (!ssl_ && size_t(n) < room) return;
      continue;
    }
    if (n == 0) {
      closed_ = true;
      return;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (error_.empty()) error_ = std::string("cannot read from the agent: ") + strerror(errno);
      closed_ = true;
    }
    return;
  }
}

bool Connection::Pump(int timeout_ms) {
  if (closed_) return false;
  // With the TLS reader the input comes from it (its wake-up descriptor) and
  // the socket is watched for writing only, and not at all while nothing is
  // to be sent: poll would report a hang-up at once, round after round,
  // until the reader has decrypted the rest and seen the end.
  pollfd ps[3];
  nfds_t n = 0;
  const short events = short((reader_ ? 0 : POLLIN) | (pending() > 0 ? POLLOUT : 0));
  ps[n++] = {events ? fd_ : -1, events, 0};
  if (reader_) ps[n++] = {reader_->wake, POLLIN, 0};
  const nfds_t also = n;
  if (alsoFd_ >= 0) ps[n++] = {alsoFd_, POLLIN, 0};
  // Input already there (decrypted by the reader, or read from the socket
  // by TLS) does not wake poll.
  const bool ready = reader_ ? reader_->ready() : ssl_ && SSL_has_pending(ssl_);
  int r = poll(ps, n, ready ? 0 : timeout_ms);
  alsoReady_ = alsoFd_ >= 0 && r > 0 && (ps[also].revents & (POLLIN | POLLHUP | POLLERR));
  if (r < 0 && errno != EINTR) {
    error_ = std::string("poll: ") + strerror(errno);
    closed_ = true;
    return false;
  }
  const short sock = r > 0 ? ps[0].revents : 0;
  if (reader_) {
    if (sock & (POLLOUT | POLLERR | POLLHUP) && pending() > 0) WriteSome();
    reader_->ClearWake();
    ReadSome();
  } else {
    if (sock & POLLOUT) WriteSome();
    if (ready || sock & (POLLIN | POLLHUP | POLLERR)) ReadSome();
  }
  return !closed_ || inPos_ + consumed_ < inEnd_;
}

bool Connection::Next(Packet* p) {
  inPos_ += consumed_;
  consumed_ = 0;
  size_t avail = inEnd_ - inPos_;
  if (avail < TLI_HEADER_SIZE) return false;
  const uint8_t* b = in_.data() + inPos_;
  TLI_HEADER h = UnpackTliHeader(b);
  uint32_t len = uint32_t(h.status) << 16 | h.blkOffset;
  if (len > kMaxAgentPacket) {
    error_ = "the agent sent a packet of " + std::to_string(len) + " bytes (command " +
             std::to_string(h.command) + "): the stream is broken";
    closed_ = true;
    // After an impossible length the next header cannot be found, so the buffered bytes are
    // dropped.
    inPos_ = inEnd_ = 0;
    return false;
  }
  if (avail < TLI_HEADER_SIZE + len) return false;
  p->header = h;
  p->length = len;
  p->payload = {b + TLI_HEADER_SIZE, len};
  consumed_ = TLI_HEADER_SIZE + len;
  return true;
}

bool Connection::Flush(int timeout_ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (pending() > 0 && !closed_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLOUT, 0};
    if (poll(&p, 1, int(left.count())) > 0) WriteSome();
    if (!error_.empty()) return false;
  }
  return pending() == 0;
}

void Connection::ShutdownWrite() {
  if (writeShut_) return;
  Flush(5000);
  writeShut_ = true;
  if (ssl_) {
    {
      std::unique_lock<std::mutex> lock;
      if (reader_) lock = std::unique_lock<std::mutex>(reader_->sslMu);
      if (tlsOutPos_ == tlsOut_.size()) tlsOut_.clear(), tlsOutPos_ = 0;
      SSL_shutdown(ssl_);  // close_notify: the end of our bytes, authenticated
      NoteTlsOut();
    }
    Flush(5000);
  }
  shutdown(fd_, SHUT_WR);
}

}  // namespace kvn
