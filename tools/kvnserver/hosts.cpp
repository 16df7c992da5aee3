/*
 * Keeps the list of remote hosts in a text file, sealed when a store key is given, and opens the
 * TLS link over which a host starts the agent for one job. Add and Remove take the lock file, load
 * the list, change it and hand it to Save, which writes a new file and renames it over the old
 * one. Load takes no lock itself: because of the rename a reader sees the old list or the new one,
 * whole. RemoteAgent::Connect takes one entry through TCP connect, handshake, job request and
 * answer, and gives the descriptor away only at the very end.
 */
#include "tools/kvnserver/hosts.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "tools/kvnserver/cli.h"
#include "tools/kvnserver/media.h"
#include "tools/kvnserver/seal.h"

namespace kvn {
namespace {

// Counts for each address tried, not for the whole connect: a name with three silent addresses can
// take 30 s.
constexpr int kConnectMs = 10000;
constexpr int kHandshakeMs = 15000;
constexpr int kAnswerMs = 30000;  // the listener starts the agent before it answers

std::string ReadAll(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
  return text;
}

// Load splits a line at white space, so an empty field or one with a blank in it would shift the
// fields behind it.
bool SafeWord(const std::string& s) { return !s.empty() && s.find_first_of(" \t\n\r") == std::string::npos; }

// The inverse of the parsing in Load, so the field order must stay the same in both. The "-" keeps
// the place of a missing key; without it "cert=..." would be read as the key.
std::string Line(const HostEntry& h) {
  std::string s = h.name + " " + h.address + " " + h.port + " " + h.serverName + " " +
                  (h.key ? tlslink::ToHex(h.key->key.data(), h.key->key.size()) : "-");
  if (h.cert.enabled()) s += " cert=" + h.cert.cert + " cert-key=" + h.cert.key + " ca=" + h.cert.ca;
  return s + "\n";
}

// A connected TCP socket to one of the host's addresses within the time
// limit, or -1 with the reason.
int ConnectTcp(const HostEntry& h, std::string* error) {
  // The zeroed hints leave the address family open, so IPv4 and IPv6 addresses are both tried, in
  // the resolver's order.
  addrinfo hints{}, *res = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  if (int rc = getaddrinfo(h.address.c_str(), h.port.c_str(), &hints, &res); rc != 0) {
    *error = "cannot resolve " + h.address + ": " + gai_strerror(rc);
    return -1;
  }
  std::string last = "no address";
  int fd = -1;
  // Ends at the first address that connects. Each failure overwrites the reason, so the error
  // tells about the last address tried.
  for (addrinfo* a = res; a && fd < 0; a = a->ai_next) {
    int s = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (s < 0) {
      last = strerror(errno);
      continue;
    }
    // Room for a few ring slots in flight each way (set before connecting,
    // so that the window can use it).
    const int room = 4 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    // On a non-blocking socket EINPROGRESS is the usual result; whether the connection came about
    // shows only after the poll below.
    if (connect(s, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last = strerror(errno);
      close(s);
      continue;
    }
    pollfd p{s, POLLOUT, 0};
    int r;
    while ((r = poll(&p, 1, kConnectMs)) < 0 && errno == EINTR) {
    }
    // The socket polls ready after a refused connection as well as after a good one; SO_ERROR
    // tells them apart.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (r == 0) {
      last = "no answer within " + std::to_string(kConnectMs / 1000) + " s";
    } else if (getsockopt(s, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0 || soerr != 0) {
      last = strerror(soerr ? soerr : errno);
    } else {
      fd = s;
      break;
    }
    close(s);
  }
  freeaddrinfo(res);
  if (fd < 0) *error = "cannot connect: " + last;
  return fd;
}

}  // namespace

std::string HostEntry::Endpoint() const {
  // The port is kept apart, so a colon in the address means IPv6: "::1" with port 7000 gives
  // "[::1]:7000".
  return (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" + port;
}

HostsFile::HostsFile(std::string dataDir, const SealKey* seal)
    : dir_(std::move(dataDir)), path_(dir_ + "/hosts"), seal_(seal) {}

bool HostsFile::Load(std::vector<HostEntry>* hosts, std::string* error) const {
  // After a bad line the entries read before it stay in the list, so callers must go by the return
  // value.
  hosts->clear();
  int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    *error = "cannot open the hosts file " + path_ + ": " + strerror(errno);
    return false;
  }
  struct stat st;
  // Looks at the open descriptor, so the mode is that of the very file read below. Any group or
  // other bit refuses it: 0640 & 077 is 040.
  if (fstat(fd, &st) != 0 || (st.st_mode & 077)) {
    close(fd);
    *error = "the hosts file " + path_ + " holds keys but may be read or written by others; make it 0600";
    return false;
  }
  std::string text = ReadAll(fd);
  close(fd);
  // The file's own header decides, not whether a key was given: a plain file still loads when
  // there is a key, and the next Save seals it.
  if (IsSealFileHeader(reinterpret_cast<const uint8_t*>(text.data()), text.size())) {
    if (!seal_) {
      *error = "the hosts file " + path_ + " is sealed: give the store's key (--key-file or --passphrase-file)";
      return false;
    }
    // n is the sealed chunk without the file header. The length test has to come before OpenChunk,
    // since n - kSealOverhead would wrap around for a shorter chunk.
    const size_t n = text.size() - kSealFileHeader;
    std::string plain(n >= kSealOverhead ? n - kSealOverhead : 0, '\0');
    if (n < kSealOverhead || !OpenChunk(*seal_, 0, 0, true, reinterpret_cast<const uint8_t*>(text.data()) + kSealFileHeader,
                                        n, reinterpret_cast<uint8_t*>(plain.data()))) {
      *error = "the hosts file " + path_ + " does not open with the store's key (damaged or replaced)";
      return false;
    }
    text.swap(plain);
  }
  std::istringstream in(text);
  std::string line;
  int no = 0;
  while (std::getline(in, line)) {
    ++no;
    std::istringstream w(line);
    HostEntry h;
    std::string hex, extra;
    // Blank lines are skipped but counted, so that the number in the error is the line's number in
    // the file.
    if (!(w >> h.name)) continue;
    bool ok = bool(w >> h.address >> h.port >> h.serverName >> hex);
    // The optional fields may come in any order. An unknown word fails the line; were it ignored,
    // the next Save would drop it, because the file is rewritten from the parsed entries.
    while (ok && w >> extra) {
      if (extra.rfind("cert=", 0) == 0) h.cert.cert = extra.substr(5);
      else if (extra.rfind("cert-key=", 0) == 0) h.cert.key = extra.substr(9);
      else if (extra.rfind("ca=", 0) == 0) h.cert.ca = extra.substr(3);
      else ok = false;
    }
    if (ok && hex != "-") {
      tlslink::PskKey k;
      // The identity has no field of its own in the file: it is the server name.
      k.identity = h.serverName;
      ok = tlslink::FromHex(hex, k.key.data(), k.key.size());
      h.key = k;
    }
    // An entry needs at least one way to authenticate, so "-" as the key without the certificate
    // fields is an error.
    if (!ok || (!h.key && !h.cert.enabled())) {
      *error = path_ + ":" + std::to_string(no) + ": not a host entry";
      return false;
    }
    hosts->push_back(h);
  }
  return true;
}

// With duplicate names, which only an edit by hand can bring in, the first entry wins here, while
// Remove drops them all.
std::optional<HostEntry> HostsFile::Find(const std::string& name, std::string* error) const {
  std::vector<HostEntry> hosts;
  if (!Load(&hosts, error)) return std::nullopt;
  for (const HostEntry& h : hosts)
    if (h.name == name) return h;
  *error = "no host '" + name + "' in " + path_ + " (add it with: kvnserver host add " + name + " ADDRESS[:PORT])";
  return std::nullopt;
}

// Callers hold HostsLock: the temporary name is fixed, so two writers at once would write into the
// same file.
bool HostsFile::Save(const std::vector<HostEntry>& hosts, std::string* error) {
  const std::string tmp = path_ + ".new";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *error = "cannot write " + tmp + ": " + strerror(errno);
    return false;
  }
  std::string text;
  for (const HostEntry& h : hosts) text += Line(h);
  if (seal_) {
    // The header goes in front of the chunk in the clear, where Load looks for it. The arguments
    // 0, 0, true must match those Load gives to OpenChunk, or the file would not open again.
    uint8_t head[kSealFileHeader];
    SealFileHeader(head);
    std::vector<uint8_t> sealed(head, head + kSealFileHeader);
    SealChunk(*seal_, 0, 0, true, reinterpret_cast<const uint8_t*>(text.data()), text.size(), &sealed);
    std::fill(text.begin(), text.end(), '\0');
    text.assign(sealed.begin(), sealed.end());
  }
  // The mode given to open counts only for a newly created file, so fchmod covers one left over
  // from an interrupted run. The fsync comes before the rename, so that the name does not come to
  // stand for unwritten data after a crash.
  bool ok = fchmod(fd, 0600) == 0 && write(fd, text.data(), text.size()) == ssize_t(text.size()) && fsync(fd) == 0;
  int e = errno;
  // close comes first in the expression so that the descriptor is released even when the write
  // failed.
  ok = close(fd) == 0 && ok;
  if (ok && rename(tmp.c_str(), path_.c_str()) == 0) return true;
  *error = "cannot write " + path_ + ": " + strerror(ok ? errno : e);
  unlink(tmp.c_str());
  return false;
}

namespace {

// The store's hosts lock, held while the file is read and replaced.
class HostsLock {
 public:
  // The lock sits on a file of its own because Save replaces the hosts file: a lock on that one
  // would stay with the old file. flock waits until the other holder is done.
  explicit HostsLock(const std::string& dir) {
    fd_ = open((dir + "/hosts.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) flock(fd_, LOCK_EX);
  }
  // Closing the descriptor drops the lock; the lock file itself stays for the next user.
  ~HostsLock() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace

// The duplicate check and the write happen under one lock, so two commands adding the same name
// cannot both succeed.
bool HostsFile::Add(const HostEntry& h, std::string* error) {
  HostsLock lock(dir_);
  if (!lock.ok()) {
    *error = "cannot lock the hosts file in " + dir_ + ": " + strerror(errno);
    return false;
  }
  std::vector<HostEntry> hosts;
  if (!Load(&hosts, error)) return false;
  for (const HostEntry& o : hosts)
    if (o.name == h.name) {
      *error = "host '" + h.name + "' is already in " + path_ + " (remove it first)";
      return false;
    }
  hosts.push_back(h);
  return Save(hosts, error);
}

bool HostsFile::Remove(const std::string& name, std::string* error) {
  HostsLock lock(dir_);
  if (!lock.ok()) {
    *error = "cannot lock the hosts file in " + dir_ + ": " + strerror(errno);
    return false;
  }
  std::vector<HostEntry> hosts;
  if (!Load(&hosts, error)) return false;
  size_t before = hosts.size();
  std::erase_if(hosts, [&](const HostEntry& h) { return h.name == name; });
  // An unknown name is an error, and the file is left as it was.
  if (hosts.size() == before) {
    *error = "no host '" + name + "' in " + path_;
    return false;
  }
  return Save(hosts, error);
}

// ---- the link ----------------------------------------------------------------------------

RemoteAgent::~RemoteAgent() { Close(); }

// *fd and *ssl are set only on success; every failure goes through fail, which leaves no TLS
// object and no open descriptor behind.
bool RemoteAgent::Connect(const HostEntry& host, const tlslink::JobRequest& request, int* fd, SSL** ssl,
                          std::string* error) {
  hostText_ = "host " + host.name + " (" + host.Endpoint() + ")";
  auto fail = [&](const std::string& why) {
    *error = hostText_ + ": " + why;
    ssl_.reset();
    if (tcpFd_ >= 0) close(tcpFd_);
    tcpFd_ = -1;
    return false;
  };
  // The context is given a pointer to this copy, not to the caller's entry, which need not outlive
  // the call.
  key_ = host.key;
  std::string err;
  ctx_ = tlslink::ClientContext(key_ ? &*key_ : nullptr, host.cert, &err);
  if (!ctx_) return fail(err);
  tcpFd_ = ConnectTcp(host, &err);
  if (tcpFd_ < 0) return fail(err);
  // Small packets go out at once instead of waiting for the acknowledgement of earlier ones.
  int one = 1;
  setsockopt(tcpFd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ssl_.reset(SSL_new(ctx_.get()));
  if (!ssl_ || SSL_set_fd(ssl_.get(), tcpFd_) != 1) return fail("cannot set up TLS: " + tlslink::SslErrors());
  if (host.cert.enabled()) {
    // The listener's certificate must name the host as we address it.
    in6_addr a6;
    in_addr a4;
    X509_VERIFY_PARAM* vp = SSL_get0_param(ssl_.get());
    // An IP address is checked against the certificate's IP entries, a name against its DNS names.
    // This has to be set before the handshake, which does the checking.
    bool ip = inet_pton(AF_INET, host.address.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.address.c_str(), &a6) == 1;
    if (!(ip ? X509_VERIFY_PARAM_set1_ip_asc(vp, host.address.c_str()) : SSL_set1_host(ssl_.get(), host.address.c_str())))
      return fail("cannot set the name the host's certificate must carry");
  }
  if (!tlslink::Handshake(ssl_.get(), false, kHandshakeMs, &err)) {
    // Depends on the wording of the handshake's error text; if that changes, the hint is lost.
    if (err.find("closed the connection") != std::string::npos)
      err += " (the listener closes connections when it serves as many as it may, or when it knows no key for "
             "server '" + host.serverName + "')";
    return fail(err);
  }
  const std::string req = tlslink::EncodeRequest(request);
  std::string answer;
  if (!tlslink::WriteAll(ssl_.get(), req.data(), req.size(), kHandshakeMs, &err) ||
      !tlslink::ReadLine(ssl_.get(), &answer, tlslink::kMaxRequest, kAnswerMs, &err))
    return fail("the job request failed: " + err);
  // "refused " is 8 characters, so "refused no slot" is reported as "no slot".
  if (answer != "ok") return fail(answer.rfind("refused ", 0) == 0 ? "the listener refused the job: " + answer.substr(8)
                                                                   : "unexpected answer from the listener");
  kernelTls_ = tlslink::KernelTls(ssl_.get());
  *fd = tcpFd_;
  // From here on Close and the destructor leave the descriptor alone; otherwise it would be closed
  // twice, the second time perhaps as somebody else's file.
  tcpFd_ = -1;
  *ssl = kernelTls_ ? nullptr : ssl_.get();
  return true;
}

// Uses the text set at the start of Connect. An empty error means that the peer closed the
// connection in the ordinary way.
std::string RemoteAgent::LostReason(const std::string& connectionError) const {
  if (!connectionError.empty()) return "the connection to " + hostText_ + " was lost: " + connectionError;
  return hostText_ + " closed the connection before the end of the job";
}

// The TLS object goes before the descriptor it works on. A second call finds nothing to do, so the
// destructor can follow an explicit Close.
void RemoteAgent::Close() {
  ssl_.reset();
  if (tcpFd_ >= 0) close(tcpFd_);
  tcpFd_ = -1;
}

// ---- kvnserver host ... ------------------------------------------------------------------

int RunHostCommand(const CommandLine& cl, const std::string& dataDir, const SealKey* seal) {
  // A wrong command line prints the syntax and returns kExitUsage; work that fails prints only its
  // reason and returns kExitFailed.
  auto usage = [](const std::string& why) {
    fprintf(stderr, "kvnserver: %s\nusage: kvnserver host add NAME ADDRESS[:PORT] [--key-out FILE] [--server-name NAME]\n"
                    "                       [--cert FILE --cert-key FILE --ca FILE]\n"
                    "       kvnserver host list\n       kvnserver host remove NAME\n",
            why.c_str());
    return kExitUsage;
  };
  auto failed = [](const std::string& why) {
    fprintf(stderr, "kvnserver: %s\n", why.c_str());
    return kExitFailed;
  };
  const std::vector<std::string>& a = cl.positional;
  if (a.empty()) return usage("host needs add, list or remove");
  HostsFile file(dataDir, seal);
  std::string err;
  if (a[0] == "list") {
    if (a.size() != 1) return usage("host list takes no argument");
    std::vector<HostEntry> hosts;
    if (!file.Load(&hosts, &err)) return failed(err);
    for (const HostEntry& h : hosts)
      printf("%s %s server-name %s %s\n", h.name.c_str(), h.Endpoint().c_str(), h.serverName.c_str(),
             h.key && h.cert.enabled() ? "key, certificate" : h.key ? "key" : "certificate");
    return 0;
  }
  if (a[0] == "remove") {
    if (a.size() != 2) return usage("host remove takes one NAME");
    if (!file.Remove(a[1], &err)) return failed(err);
    printf("host %s removed\n", a[1].c_str());
    return 0;
  }
  if (a[0] != "add") return usage("unknown host command '" + a[0] + "'");
  if (a.size() != 3) return usage("host add takes NAME and ADDRESS[:PORT]");
  HostEntry h;
  h.name = a[1];
  if (!tlslink::ValidName(h.name)) return usage("'" + h.name + "' is not a host name (letters, digits, '.', '-', '_')");
  if (!tlslink::SplitHostPort(a[2], &h.address, &h.port, tlslink::kDefaultPort, &err)) return usage(err);
  if (!SafeWord(h.address)) return usage("'" + a[2] + "' is not an address");
  // The preset name stays if gethostname fails. One byte is held back because a truncated name
  // need not be terminated.
  char self[256] = "kvnserver";
  gethostname(self, sizeof self - 1);
  h.serverName = cl.serverName.empty() ? self : cl.serverName;
  if (!tlslink::ValidName(h.serverName))
    return usage("'" + h.serverName + "' cannot name this server on the link: give --server-name NAME");
  if (!cl.certFile.empty() || !cl.certKey.empty() || !cl.caFile.empty()) {
    if (cl.certFile.empty() || cl.certKey.empty() || cl.caFile.empty())
      return usage("--cert, --cert-key and --ca go together");
    std::error_code ec;
    // Stored as absolute paths, since later commands may run in another directory. A failed
    // conversion gives an empty path, which SafeWord refuses below.
    h.cert.cert = std::filesystem::absolute(cl.certFile, ec).string();
    h.cert.key = std::filesystem::absolute(cl.certKey, ec).string();
    h.cert.ca = std::filesystem::absolute(cl.caFile, ec).string();
    for (const std::string* p : {&h.cert.cert, &h.cert.key, &h.cert.ca})
      if (!SafeWord(*p) || access(p->c_str(), R_OK) != 0) return usage("cannot read " + *p);
    if (!cl.keyOut.empty()) return usage("--key-out writes a key; a host reached by certificate has none");
  } else {
    tlslink::PskKey k;
    k.identity = h.serverName;
    if (!tlslink::NewKey(&k.key, &err)) return failed(err);
    h.key = k;
  }
  if (!EnsureDataDir(dataDir, &err)) return failed(err);
  // Add checks again under the lock. This early look keeps a name already taken from truncating an
  // existing --key-out file.
  std::vector<HostEntry> known;
  if (!file.Load(&known, &err)) return failed(err);
  for (const HostEntry& o : known)
    if (o.name == h.name) return failed("host '" + h.name + "' is already in " + file.path() + " (remove it first)");
  // The listener's entry first: a host in the file whose key went nowhere
  // would only have to be removed again.
  int out = -1;
  if (!cl.keyOut.empty()) {
    out = open(cl.keyOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) return failed("cannot write " + cl.keyOut + ": " + strerror(errno));
    // The key is set here: --key-out together with certificates was refused above.
    const std::string line = tlslink::KeyLine(*h.key);
    bool ok = fchmod(out, 0600) == 0 && write(out, line.data(), line.size()) == ssize_t(line.size());
    ok = close(out) == 0 && ok;
    if (!ok) {
      unlink(cl.keyOut.c_str());
      return failed("cannot write " + cl.keyOut + ": " + strerror(errno));
    }
  }
  // Without its host entry the key just written is of no use, so its file goes too.
  if (!file.Add(h, &err)) {
    if (!cl.keyOut.empty()) unlink(cl.keyOut.c_str());
    return failed(err);
  }
  if (!h.key) {
    printf("host %s added (%s), reached by certificate\n", h.name.c_str(), h.Endpoint().c_str());
  } else if (!cl.keyOut.empty()) {
    printf("host %s added (%s); its listener's key entry for server %s is in %s\n", h.name.c_str(),
           h.Endpoint().c_str(), h.serverName.c_str(), cl.keyOut.c_str());
  } else {
    // The entry is the output: it goes to the host, into the keys file of
    // its listener.
    fputs(tlslink::KeyLine(*h.key).c_str(), stdout);
    // Goes to stderr so that stdout carries the key line alone and can be redirected into a file.
    fprintf(stderr, "kvnserver: host %s added (%s); put the line above in its listener's keys file (mode 0600)\n",
            h.name.c_str(), h.Endpoint().c_str());
  }
  return 0;
}

}  // namespace kvn
