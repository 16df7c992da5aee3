#include "tools/tlslink/tls_link.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <functional>
#include <thread>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tlslink {
namespace {

using Clock = std::chrono::steady_clock;

// TLS_AES_128_GCM_SHA256: the suite the pre-shared key is bound to (kernel
// TLS carries it too).
const unsigned char kPskSuite[2] = {0x13, 0x01};

int g_identityIndex = -1;  // ex-data slot of the identity a listener's peer used

int IdentityIndex() {
  if (g_identityIndex < 0) g_identityIndex = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return g_identityIndex;
}

SSL_SESSION* PskSession(SSL* ssl, const PskKey& k) {
  const SSL_CIPHER* cipher = SSL_CIPHER_find(ssl, kPskSuite);
  if (!cipher) return nullptr;
  SSL_SESSION* s = SSL_SESSION_new();
  if (!s) return nullptr;
  if (!SSL_SESSION_set1_master_key(s, k.key.data(), k.key.size()) || !SSL_SESSION_set_cipher(s, cipher) ||
      !SSL_SESSION_set_protocol_version(s, TLS1_3_VERSION)) {
    SSL_SESSION_free(s);
    return nullptr;
  }
  return s;
}

// Listener: the identity names the server; an unknown one gets no session,
// and without a certificate the handshake then fails as TLS fails it.
int FindSession(SSL* ssl, const unsigned char* identity, size_t len, SSL_SESSION** sess) {
  *sess = nullptr;
  auto* keys = static_cast<const std::vector<PskKey>*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (!keys) return 1;
  std::string id(reinterpret_cast<const char*>(identity), len);
  for (const PskKey& k : *keys) {
    if (k.identity != id) continue;
    *sess = PskSession(ssl, k);
    if (!*sess) return 0;
    auto* copy = new std::string(id);
    delete static_cast<std::string*>(SSL_get_ex_data(ssl, IdentityIndex()));
    SSL_set_ex_data(ssl, IdentityIndex(), copy);
    return 1;
  }
  return 1;
}

// Server: offer our key under our name (not after a retry that picked
// another hash).
int UseSession(SSL* ssl, const EVP_MD* md, const unsigned char** id, size_t* idlen, SSL_SESSION** sess) {
  *sess = nullptr;
  auto* key = static_cast<const PskKey*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (!key) return 1;
  SSL_SESSION* s = PskSession(ssl, *key);
  if (!s) return 0;
  if (md && md != SSL_CIPHER_get_handshake_digest(SSL_SESSION_get0_cipher(s))) {
    SSL_SESSION_free(s);
    return 1;
  }
  *id = reinterpret_cast<const unsigned char*>(key->identity.data());
  *idlen = key->identity.size();
  *sess = s;
  return 1;
}

void FreeIdentity(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(ptr); }

bool Common(SSL_CTX* ctx, std::string* error) {
  if (!SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) || !SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION)) {
    *error = "cannot restrict the link to TLS 1.3: " + SslErrors();
    return false;
  }
  // No tickets: nothing arrives after the handshake that kernel TLS would
  // have to hand back, and no resumption to keep keys for.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_ENABLE_KTLS | SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_num_tickets(ctx, 0);
  // The keys are bound to a SHA-256 suite: it must come first on both sides,
  // or a SHA-384 suite is picked and the key cannot be used.
  if (!SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256")) {
    *error = "cannot set the TLS 1.3 suites: " + SslErrors();
    return false;
  }
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Records are read from the socket many at a time, not header and body
  // in two calls each.
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, 64 * 1024);
  return true;
}

bool LoadCert(SSL_CTX* ctx, const CertConfig& c, bool server, std::string* error) {
  if (!c.enabled()) return true;
  if (c.key.empty() || c.ca.empty()) {
    *error = "a certificate needs its key and the CA that signs the peer's certificate";
    return false;
  }
  if (SSL_CTX_use_certificate_chain_file(ctx, c.cert.c_str()) != 1) {
    *error = "cannot load the certificate " + c.cert + ": " + SslErrors();
    return false;
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, c.key.c_str(), SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    *error = "cannot load the certificate's key " + c.key + ": " + SslErrors();
    return false;
  }
  if (SSL_CTX_load_verify_locations(ctx, c.ca.c_str(), nullptr) != 1) {
    *error = "cannot load the CA certificate " + c.ca + ": " + SslErrors();
    return false;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | (server ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0), nullptr);
  return true;
}

int WaitFd(int fd, short events, Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  pollfd p{fd, events, 0};
  int r;
  while ((r = poll(&p, 1, int(left))) < 0 && errno == EINTR) {
  }
  return r;
}

// Waits for what the last call wanted; false once the deadline has passed.
bool WaitFor(SSL* ssl, int err, Clock::time_point deadline) {
  short ev = err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
  return WaitFd(SSL_get_fd(ssl), ev, deadline) > 0;
}

std::string CallError(SSL* ssl, int rc, const char* what) {
  int e = SSL_get_error(ssl, rc);
  std::string ssl_errors = SslErrors();
  if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && errno == 0 && ssl_errors.empty()) ||
      ssl_errors.find("unexpected eof") != std::string::npos)
    return std::string("the peer closed the connection during the ") + what;
  if (e == SSL_ERROR_SYSCALL && errno) return std::string(what) + " failed: " + strerror(errno);
  return std::string(what) + " failed: " + (ssl_errors.empty() ? "TLS error " + std::to_string(e) : ssl_errors);
}

// A write BIO that appends the records OpenSSL writes to the relay's own
// output buffer (BIO data: a std::vector<char>), so that they reach the
// socket in large writes without another copy.
BIO_METHOD* SinkMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "relay records");
    if (!m) return m;
    BIO_meth_set_write(m, [](BIO* b, const char* p, int n) {
      auto* out = static_cast<std::vector<char>*>(BIO_get_data(b));
      out->insert(out->end(), p, p + n);
      return n;
    });
    BIO_meth_set_ctrl(m, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
    BIO_meth_set_create(m, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

}  // namespace

std::string ToHex(const uint8_t* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}

bool FromHex(const std::string& hex, uint8_t* out, size_t n) {
  if (hex.size() != 2 * n) return false;
  auto val = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < n; ++i) {
    int hi = val(hex[2 * i]), lo = val(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = uint8_t(hi << 4 | lo);
  }
  return true;
}

bool NewKey(std::array<uint8_t, kKeyBytes>* key, std::string* error) {
  if (RAND_bytes(key->data(), int(key->size())) != 1) {
    *error = "cannot make a random key: " + SslErrors();
    return false;
  }
  return true;
}

bool ValidName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') return false;
  return true;
}

std::string KeyLine(const PskKey& k) { return k.identity + " " + ToHex(k.key.data(), k.key.size()) + "\n"; }

bool LoadKeys(const std::string& path, std::vector<PskKey>* keys, std::string* error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open the keys file " + path + ": " + strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    *error = "the keys file " + path + " is not a regular file";
    return false;
  }
  if (st.st_mode & 077) {
    close(fd);
    *error = "the keys file " + path + " may be read or written by others than its owner (mode " +
             std::to_string((st.st_mode >> 6) & 7) + std::to_string((st.st_mode >> 3) & 7) +
             std::to_string(st.st_mode & 7) + "); make it 0600";
    return false;
  }
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
  close(fd);
  std::istringstream in(text);
  std::string line;
  int lineNo = 0;
  keys->clear();
  while (std::getline(in, line)) {
    ++lineNo;
    if (size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::string id, hex, extra;
    if (!(words >> id)) continue;
    PskKey k;
    k.identity = id;
    if (!(words >> hex) || (words >> extra) || !ValidName(id) || !FromHex(hex, k.key.data(), k.key.size())) {
      *error = path + ":" + std::to_string(lineNo) + ": not an entry 'SERVER-NAME KEY' (a key is 64 hex digits)";
      return false;
    }
    for (const PskKey& o : *keys)
      if (o.identity == id) {
        *error = path + ":" + std::to_string(lineNo) + ": a second key for " + id;
        return false;
      }
    keys->push_back(k);
  }
  return true;
}

bool SplitHostPort(const std::string& text, std::string* host, std::string* port, const std::string& defaultPort,
                   std::string* error) {
  std::string h = text, p = defaultPort;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos) {
      *error = "'" + text + "': an IPv6 address in brackets lacks its ']'";
      return false;
    }
    h = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') {
        *error = "'" + text + "' is not ADDRESS[:PORT]";
        return false;
      }
      p = text.substr(close + 2);
    }
  } else if (size_t colon = text.rfind(':'); colon != std::string::npos) {
    if (text.find(':') != colon) {
      h = text;  // a bare IPv6 address
    } else {
      h = text.substr(0, colon);
      p = text.substr(colon + 1);
    }
  }
  char* end = nullptr;
  long v = strtol(p.c_str(), &end, 10);
  if (h.empty() || p.empty() || *end || v < 1 || v > 65535) {
    *error = "'" + text + "' is not ADDRESS[:PORT] (a port is 1..65535)";
    return false;
  }
  *host = h;
  *port = p;
  return true;
}

std::string SslErrors() {
  std::string out;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    // "error:0A000410:SSL routines::sslv3 alert handshake failure": the
    // reason is the part after the last colon.
    std::string s(buf);
    size_t c = s.rfind(':');
    if (c != std::string::npos) s = s.substr(c + 1);
    if (!out.empty()) out += "; ";
    out += s;
  }
  return out;
}

Ctx ServerContext(const std::vector<PskKey>* keys, const CertConfig& cert, std::string* error) {
  Ctx ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) {
    *error = "cannot make a TLS context: " + SslErrors();
    return nullptr;
  }
  if (!Common(ctx.get(), error) || !LoadCert(ctx.get(), cert, true, error)) return nullptr;
  if ((!keys || keys->empty()) && !cert.enabled()) {
    *error = "neither keys nor a certificate to authenticate servers with";
    return nullptr;
  }
  static bool freeSet = false;
  if (!freeSet) {
    g_identityIndex = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeIdentity);
    freeSet = true;
  }
  SSL_CTX_set_app_data(ctx.get(), const_cast<std::vector<PskKey>*>(keys));
  if (keys && !keys->empty()) SSL_CTX_set_psk_find_session_callback(ctx.get(), FindSession);
  return ctx;
}

Ctx ClientContext(const PskKey* key, const CertConfig& cert, std::string* error) {
  Ctx ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) {
    *error = "cannot make a TLS context: " + SslErrors();
    return nullptr;
  }
  if (!Common(ctx.get(), error) || !LoadCert(ctx.get(), cert, false, error)) return nullptr;
  if (!key && !cert.enabled()) {
    *error = "neither a key nor a certificate to authenticate with";
    return nullptr;
  }
  SSL_CTX_set_app_data(ctx.get(), const_cast<PskKey*>(key));
  if (key) SSL_CTX_set_psk_use_session_callback(ctx.get(), UseSession);
  return ctx;
}

std::string PeerIdentity(SSL* ssl) {
  auto* s = static_cast<std::string*>(SSL_get_ex_data(ssl, IdentityIndex()));
  return s ? *s : std::string();
}

std::string PeerSubject(SSL* ssl) {
  X509* peer = SSL_get1_peer_certificate(ssl);
  if (!peer) return {};
  std::string out;
  if (SSL_get_verify_result(ssl) == X509_V_OK) {
    char buf[256];
    X509_NAME_oneline(X509_get_subject_name(peer), buf, sizeof buf);
    out = buf;
  }
  X509_free(peer);
  return out;
}

bool Handshake(SSL* ssl, bool server, int timeout_ms, std::string* error) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  ERR_clear_error();
  while (true) {
    errno = 0;
    int rc = server ? SSL_accept(ssl) : SSL_connect(ssl);
    if (rc == 1) return true;
    int e = SSL_get_error(ssl, rc);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (!WaitFor(ssl, e, deadline)) {
        *error = "the TLS handshake did not end within " + std::to_string(timeout_ms / 1000) + " s";
        return false;
      }
      continue;
    }
    *error = CallError(ssl, rc, "TLS handshake");
    return false;
  }
}

bool WriteAll(SSL* ssl, const void* p, size_t n, int timeout_ms, std::string* error) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  auto* b = static_cast<const char*>(p);
  while (n > 0) {
    errno = 0;
    int rc = SSL_write(ssl, b, int(n));
    if (rc > 0) {
      b += rc;
      n -= size_t(rc);
      continue;
    }
    int e = SSL_get_error(ssl, rc);
    if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) && WaitFor(ssl, e, deadline)) continue;
    *error = e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? "the peer took nothing for too long"
                                                                   : CallError(ssl, rc, "write");
    return false;
  }
  return true;
}

bool ReadLine(SSL* ssl, std::string* line, size_t max, int timeout_ms, std::string* error) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  line->clear();
  // One byte at a time: whatever follows the line stays unread for the
  // agent (records are decrypted once and kept by OpenSSL meanwhile).
  while (line->size() < max) {
    char c;
    errno = 0;
    int rc = SSL_read(ssl, &c, 1);
    if (rc == 1) {
      if (c == '\n') return true;
      line->push_back(c);
      continue;
    }
    int e = SSL_get_error(ssl, rc);
    if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)) {
      if (WaitFor(ssl, e, deadline)) continue;
      *error = "nothing arrived for " + std::to_string(timeout_ms / 1000) + " s";
      return false;
    }
    *error = CallError(ssl, rc, "read");
    return false;
  }
  *error = "a line longer than " + std::to_string(max) + " bytes";
  return false;
}

bool KernelTls(SSL* ssl) {
  return BIO_get_ktls_send(SSL_get_wbio(ssl)) && BIO_get_ktls_recv(SSL_get_rbio(ssl)) && !SSL_has_pending(ssl);
}

BIO* RecordSink(std::vector<char>* out) {
  BIO_METHOD* m = SinkMethod();
  BIO* b = m ? BIO_new(m) : nullptr;
  if (b) BIO_set_data(b, out);
  return b;
}

bool SetNonBlocking(int fd) {
  int fl = fcntl(fd, F_GETFL);
  return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

namespace {

// A thread of the relay with the descriptor that wakes the relay's poll
// (readable when the thread made room, has data, failed or finished) and the
// lock, signal and stop flag its work shares with the relay.
class RelayThread {
 public:
  ~RelayThread() { Stop(); }
  int wakeFd() const { return wake_; }
  void ClearWake() {
    uint64_t v;
    while (read(wake_, &v, sizeof v) > 0) {
    }
  }
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
      cv_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
    if (wake_ >= 0) close(wake_);
    wake_ = -1;
  }

 protected:
  // Makes the wake-up descriptor, then starts `run`; false with *error naming
  // what could not be made (`what`: the thread's job).
  bool StartThread(std::function<void()> run, const char* what, std::string* error) {
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0) {
      *error = std::string("cannot make the relay's wake-up descriptor: ") + strerror(errno);
      return false;
    }
    try {
      thread_ = std::thread(std::move(run));
    } catch (const std::system_error& e) {
      *error = std::string("cannot start the relay's ") + what + " thread: " + e.what();
      return false;
    }
    return true;
  }
  void Wake() {
    uint64_t one = 1;
    ssize_t ignored = write(wake_, &one, sizeof one);
    (void)ignored;
  }

  int wake_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
};

// Sends the relay's records on the TLS socket from a thread of its own: the
// kernel's work for a TCP send is as large as the encryption, and this way
// it overlaps the reading and encrypting of the next records instead of
// following them.
class RecordSender : public RelayThread {
 public:
  explicit RecordSender(int fd) : fd_(fd) {}
  ~RecordSender() { Stop(); }

  bool Start(std::string* error) {
    return StartThread([this] { Run(); }, "sending", error);
  }

  // Hands the records in *batch over; *batch comes back empty (with room).
  void Push(std::vector<char>* batch) {
    if (batch->empty()) return;
    std::lock_guard<std::mutex> lock(mu_);
    queued_ += batch->size();
    queue_.push_back(std::move(*batch));
    if (!spare_.empty()) {
      *batch = std::move(spare_.back());
      spare_.pop_back();
    } else {
      *batch = std::vector<char>();
      batch->reserve(kBatch + 64 * 1024);
    }
    batch->clear();
    cv_.notify_one();
  }
  // No more records: the socket's writing side is shut once they are sent.
  void Finish() {
    std::lock_guard<std::mutex> lock(mu_);
    finish_ = true;
    cv_.notify_one();
  }
  size_t queued() {
    std::lock_guard<std::mutex> lock(mu_);
    return queued_;
  }
  // True once everything is sent and the writing side shut.
  bool done() {
    std::lock_guard<std::mutex> lock(mu_);
    return done_;
  }
  // Empty while nothing went wrong.
  std::string error() {
    std::lock_guard<std::mutex> lock(mu_);
    return error_;
  }
  // Readable when the sender made room, failed or finished.

  static constexpr size_t kBatch = 256 * 1024;  // records gathered per hand-over
  static constexpr size_t kSpares = 12;

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return stop_ || finish_ || !queue_.empty(); });
      if (stop_) return;
      if (queue_.empty()) {  // finished, all sent
        shutdown(fd_, SHUT_WR);
        done_ = true;
        Wake();
        return;
      }
      std::vector<char> batch = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      std::string why = SendAll(batch);
      lock.lock();
      queued_ -= batch.size();
      // Spares for every batch the queue may hold: new ones cost a page
      // fault a page.
      if (spare_.size() < kSpares) spare_.push_back(std::move(batch));
      if (!why.empty()) {
        error_ = why;
        Wake();
        return;
      }
      Wake();
    }
  }

  // The whole batch on the (non-blocking) socket; the reason when it fails.
  std::string SendAll(const std::vector<char>& batch) {
    size_t off = 0;
    while (off < batch.size()) {
      ssize_t n = send(fd_, batch.data() + off, batch.size() - off, MSG_NOSIGNAL);
      if (n > 0) {
        off += size_t(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{fd_, POLLOUT, 0};
        int r = poll(&p, 1, 500);
        if (r < 0 && errno != EINTR) return std::string("poll failed: ") + strerror(errno);
        if (p.revents & POLLNVAL) return "a descriptor of the relay was closed";
        std::lock_guard<std::mutex> lock(mu_);
        if (stop_) return "stopped";
        continue;
      }
      return std::string("write to the TLS connection failed: ") + strerror(n < 0 ? errno : EPIPE);
    }
    return {};
  }

  const int fd_;
  std::deque<std::vector<char>> queue_, spare_;
  size_t queued_ = 0;
  bool finish_ = false, done_ = false;
  std::string error_;
};

// Reads the agent's bytes from a thread of its own, so that the copy out of
// the socket overlaps the encryption of what came before.
class PlainReader : public RelayThread {
 public:
  explicit PlainReader(int fd) : fd_(fd) {}
  ~PlainReader() { Stop(); }

  bool Start(std::string* error) {
    return StartThread([this] { Run(); }, "reading", error);
  }

  // Swaps the next filled buffer into *buf (its old contents go back for
  // reuse). False when none is ready; *eof then tells whether none will come.
  bool Take(std::vector<char>* buf, bool* eof) {
    std::lock_guard<std::mutex> lock(mu_);
    if (queue_.empty()) {
      *eof = eof_;
      return false;
    }
    if (buf->capacity() >= kBuf) spare_.push_back(std::move(*buf));
    *buf = std::move(queue_.front());
    queue_.pop_front();
    cv_.notify_one();
    return true;
  }

 private:
  static constexpr size_t kBuf = 1024 * 1024;
  static constexpr size_t kAhead = 8;  // buffers read ahead at most

  void Run() {
    while (true) {
      std::vector<char> buf;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return stop_ || queue_.size() < kAhead; });
        if (stop_) return;
        if (!spare_.empty()) {
          buf = std::move(spare_.back());
          spare_.pop_back();
        }
      }
      buf.resize(kBuf);
      size_t len = 0;
      bool end = false;
      // Fill the buffer with what is there; wait only while it is empty.
      while (len < buf.size()) {
        ssize_t n = recv(fd_, buf.data() + len, buf.size() - len, 0);
        if (n > 0) {
          len += size_t(n);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          if (len > 0) break;
          pollfd p{fd_, POLLIN, 0};
          if (poll(&p, 1, 500) < 0 && errno != EINTR) {
            end = true;
            break;
          }
          std::lock_guard<std::mutex> lock(mu_);
          if (stop_) return;
          continue;
        }
        end = true;  // the end of the agent's bytes, or its socket failed
        break;
      }
      buf.resize(len);
      std::lock_guard<std::mutex> lock(mu_);
      if (len > 0) queue_.push_back(std::move(buf));
      if (end) eof_ = true;
      Wake();
      if (end) return;
    }
  }

  const int fd_;
  std::deque<std::vector<char>> queue_, spare_;
  bool eof_ = false;
};

}  // namespace

RelayResult Relay(SSL* ssl, int tlsFd, int plainFd, const std::atomic<bool>* stop) {
  RelayResult r;
  constexpr size_t kBuf = 1024 * 1024;
  // Records beyond this wait in memory for the socket: the relay stops
  // reading from the agent until the sender has made room.
  constexpr size_t kQueueLimit = 8 * RecordSender::kBatch;
  std::vector<char> a(kBuf), b;  // a: TLS -> plain, b: plain -> TLS (from the reader)
  // Records are written into memory (`out`) and go out in large writes
  // from the sender's thread: a write per 16 KiB record costs more than
  // the encryption. (Kernel TLS on the sending side writes large records
  // itself, and then the socket is written here directly.)
  std::vector<char> out;
  out.reserve(RecordSender::kBatch + 64 * 1024);
  std::unique_ptr<RecordSender> sender;
  if (!BIO_get_ktls_send(SSL_get_wbio(ssl))) {
    BIO* sink = RecordSink(&out);
    if (!sink) {
      r.error = "cannot make the relay's record buffer: " + SslErrors();
      return r;
    }
    SSL_set0_wbio(ssl, sink);
    // The sink takes every record at once: a call encrypts all it is
    // given, not one record.
    SSL_clear_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE);
    sender = std::make_unique<RecordSender>(tlsFd);
    if (!sender->Start(&r.error)) return r;
  }
  PlainReader reader(plainFd);
  if (!reader.Start(&r.error)) return r;
  size_t aLen = 0, aOff = 0, bLen = 0, bOff = 0;
  bool tlsEof = false, plainEof = false, plainShut = false, notifySent = false, tlsShut = false, plainGone = false;
  auto fail = [&](const std::string& why) {
    r.error = why;
    if (sender) sender->Stop();
    shutdown(plainFd, SHUT_RDWR);
    reader.Stop();
    return r;
  };
  // A wake-up descriptor is emptied only after a poll that watched it: a
  // read per record would cost as much as the record's own syscalls.
  bool polledSender = false, polledReader = false;
  while (!(plainShut && tlsShut)) {
    if (stop && stop->load()) return fail("stopped");
    bool progress = false, waitSender = false, waitReader = false;
    short tlsEv = 0, plainEv = 0;
    if (polledSender) sender->ClearWake();
    if (polledReader) reader.ClearWake();
    polledSender = polledReader = false;
    if (sender) {
      if (std::string why = sender->error(); !why.empty()) return fail(why);
    }
    // TLS -> plain.
    // Records are decrypted until the buffer is full or none is left, so
    // that the agent gets them in large writes, not one per record.
    if (!tlsEof && aLen == 0) {
      aOff = 0;
      while (aLen < a.size()) {
        ERR_clear_error();
        errno = 0;
        int rc = SSL_read(ssl, a.data() + aLen, int(a.size() - aLen));
        if (rc > 0) {
          aLen += size_t(rc);
          progress = true;
          continue;
        }
        if (aLen > 0) break;  // what ended the reading is seen again next time
        int e = SSL_get_error(ssl, rc);
        if (e == SSL_ERROR_ZERO_RETURN) tlsEof = progress = true;
        else if (e == SSL_ERROR_WANT_READ) tlsEv |= POLLIN;
        else if (e == SSL_ERROR_WANT_WRITE) tlsEv |= POLLOUT;  // kernel TLS: the socket's buffer is full
        else return fail(CallError(ssl, rc, "read from the TLS connection"));
        break;
      }
    }
    if (aOff < aLen) {
      ssize_t n = plainGone ? ssize_t(aLen - aOff) : send(plainFd, a.data() + aOff, aLen - aOff, MSG_NOSIGNAL);
      if (n > 0) {
        aOff += size_t(n);
        r.toPlain += uint64_t(n);
        progress = true;
        if (aOff == aLen) aLen = aOff = 0;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        plainEv |= POLLOUT;
      } else if (n < 0 && errno != EINTR) {
        plainGone = true;  // the plain side is gone: what still comes is dropped
        progress = true;
      }
    }
    if (tlsEof && aLen == 0 && !plainShut) {
      shutdown(plainFd, SHUT_WR);
      plainShut = progress = true;
    }
    // plain -> TLS.
    if (!plainEof && bLen == 0) {
      if (reader.Take(&b, &plainEof)) {
        bLen = b.size();
        bOff = 0;
        progress = true;
      } else if (plainEof) {
        progress = true;
      } else {
        waitReader = true;
      }
    }
    // With the sink a call encrypts a batch's worth of records, handed to
    // the sender at once (kernel TLS takes what the socket takes).
    while (bOff < bLen) {
      if (sender && sender->queued() >= kQueueLimit) {
        waitSender = true;
        break;
      }
      ERR_clear_error();
      errno = 0;
      const size_t piece = sender ? std::min(bLen - bOff, RecordSender::kBatch) : bLen - bOff;
      int rc = SSL_write(ssl, b.data() + bOff, int(piece));
      if (rc > 0) {
        bOff += size_t(rc);
        r.toTls += uint64_t(rc);
        progress = true;
        if (bOff == bLen) bLen = bOff = 0;
        if (sender && out.size() >= RecordSender::kBatch) sender->Push(&out);
      } else if (SSL_get_error(ssl, rc) == SSL_ERROR_WANT_WRITE) {
        tlsEv |= POLLOUT;
        break;
      } else {
        return fail(CallError(ssl, rc, "write to the TLS connection"));
      }
    }
    if (plainEof && bLen == 0 && !notifySent) {
      ERR_clear_error();
      SSL_shutdown(ssl);  // close_notify: the end of the agent's bytes
      notifySent = progress = true;
    }
    if (sender) {
      // A batch goes once it is large, or when nothing else is to be done.
      if (out.size() >= RecordSender::kBatch || (!progress && !out.empty()) || notifySent) sender->Push(&out);
      if (notifySent && !tlsShut) {
        if (!out.empty()) sender->Push(&out);
        sender->Finish();
        if (sender->done()) tlsShut = progress = true;
        else waitSender = true;
      }
    } else if (!out.empty()) {
      ssize_t n = send(tlsFd, out.data(), out.size(), MSG_NOSIGNAL);
      if (n > 0) {
        out.erase(out.begin(), out.begin() + n);
        progress = true;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        tlsEv |= POLLOUT;
      } else if (n < 0 && errno != EINTR) {
        return fail(std::string("write to the TLS connection failed: ") + strerror(errno));
      }
    } else if (notifySent && !tlsShut) {
      shutdown(tlsFd, SHUT_WR);
      tlsShut = progress = true;
    }
    if (progress) continue;
    // A descriptor is watched only for what is wanted of it: poll reports a
    // hang-up even on one watched for nothing, and the relay would wake at
    // once, round after round, while the other side takes its time (the
    // agent gone and the server not yet answering its end, say).
    pollfd p[4] = {{tlsEv ? tlsFd : -1, tlsEv, 0},
                   {plainEv ? plainFd : -1, plainEv, 0},
                   {waitSender ? sender->wakeFd() : -1, POLLIN, 0},
                   {waitReader ? reader.wakeFd() : -1, POLLIN, 0}};
    polledSender = waitSender;
    polledReader = waitReader;
    ++r.waits;
    int n = poll(p, 4, 500);
    if (n < 0 && errno != EINTR) return fail(std::string("poll failed: ") + strerror(errno));
    for (const pollfd& x : p)
      if (x.revents & POLLNVAL) return fail("a descriptor of the relay was closed");
  }
  if (sender) sender->Stop();
  reader.Stop();
  return r;
}

}  // namespace tlslink
