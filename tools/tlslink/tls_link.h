// The TLS 1.3 link between a server and a host's listener.
//
// By default both sides hold one pre-shared key per server: the server
// offers it under its own name (the PSK identity), the listener looks the
// name up in its keys file. Certificates are the alternative: the listener
// presents its own and asks for the server's, both checked against a CA.
//
// Once the handshake is done the agent wants plain bytes on a descriptor:
// with kernel TLS on both directions the TCP socket itself is that
// descriptor; otherwise Relay() copies between the TLS connection and a
// socket pair.
#pragma once
#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tlslink {

constexpr size_t kKeyBytes = 32;
constexpr const char* kDefaultPort = "7461";

struct PskKey {
  std::string identity;  // the server's name
  std::array<uint8_t, kKeyBytes> key{};
};

// Certificate set-up of one side: its own certificate and key, and the CA
// that signs the peer's.
struct CertConfig {
  std::string cert, key, ca;
  bool enabled() const { return !cert.empty(); }
};

std::string ToHex(const uint8_t* p, size_t n);
bool FromHex(const std::string& hex, uint8_t* out, size_t n);
// A fresh random key.
bool NewKey(std::array<uint8_t, kKeyBytes>* key, std::string* error);

// A server's name as a PSK identity and hosts-file word: letters, digits and
// ".-_", 1..64 characters.
bool ValidName(const std::string& name);

// One entry of a listener's keys file: "IDENTITY HEXKEY".
std::string KeyLine(const PskKey& k);
// Reads a keys file: one entry a line, '#' comments and blank lines allowed.
// Refuses a file that others than its owner may read or write.
bool LoadKeys(const std::string& path, std::vector<PskKey>* keys, std::string* error);

// "host:port", "[v6]:port", or a host alone (then port = default).
bool SplitHostPort(const std::string& text, std::string* host, std::string* port, const std::string& defaultPort,
                   std::string* error);

// The last OpenSSL errors, as one line (the queue is cleared).
std::string SslErrors();

struct CtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslDeleter {
  void operator()(SSL* s) const { SSL_free(s); }
};
using Ctx = std::unique_ptr<SSL_CTX, CtxDeleter>;
using Ssl = std::unique_ptr<SSL, SslDeleter>;

// The listener's context. Keys and certificates may both be given; at least
// one of them must be. `keys` must outlive the context.
Ctx ServerContext(const std::vector<PskKey>* keys, const CertConfig& cert, std::string* error);
// The server's context for one host: its key, or its certificate set-up.
// `key` must outlive every connection made with the context.
Ctx ClientContext(const PskKey* key, const CertConfig& cert, std::string* error);

// The PSK identity the peer authenticated with (listener side), empty for a
// certificate.
std::string PeerIdentity(SSL* ssl);
// The subject of the peer's verified certificate, empty when none.
std::string PeerSubject(SSL* ssl);

// Runs the handshake on a non-blocking socket until it ends or timeout_ms
// passes. False with the reason.
bool Handshake(SSL* ssl, bool server, int timeout_ms, std::string* error);

// Whole-buffer read and write over the TLS connection, with a deadline.
bool WriteAll(SSL* ssl, const void* p, size_t n, int timeout_ms, std::string* error);
// Reads one line ending in '\n' (at most max bytes) without reading past it.
bool ReadLine(SSL* ssl, std::string* line, size_t max, int timeout_ms, std::string* error);

// Kernel TLS carries both directions and nothing is left in OpenSSL's
// buffers: the socket itself speaks plain bytes.
bool KernelTls(SSL* ssl);

struct RelayResult {
  uint64_t toPlain = 0;  // bytes from the TLS side to the plain side
  uint64_t toTls = 0;
  std::string error;     // empty when both directions ended cleanly
  uint64_t waits = 0;    // times the relay waited for its descriptors
};

// Copies both ways between the TLS connection (socket tlsFd, non-blocking)
// and plainFd (non-blocking) until both directions have ended: the end of
// one side's data is passed on as a TLS close_notify or a write shutdown.
// Returns early when *stop becomes true.
RelayResult Relay(SSL* ssl, int tlsFd, int plainFd, const std::atomic<bool>* stop);

bool SetNonBlocking(int fd);

// A write BIO that appends what OpenSSL writes (the TLS records) to *out, so
// that the caller sends them in large writes; null when it cannot be made.
BIO* RecordSink(std::vector<char>* out);

}  // namespace tlslink
