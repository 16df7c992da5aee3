// kvnlistener: accepts the servers' TLS connections on a host and starts one
// agent per authenticated job.
//
// The main process only accepts and counts: every connection is served by a
// process of its own, which does the handshake under a time limit, reads the
// job request, starts didaziv and then either leaves the socket to it (kernel
// TLS) or relays between the TLS connection and the agent's socket pair.
// Nothing is started for a connection that does not authenticate, and such a
// peer learns nothing beyond what the TLS handshake itself says.
#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <openssl/err.h>

#include "platform/program_files.h"
#include "tools/kvnserver/listener.h"
#include "tools/kvnserver/output.h"
#include "tools/tlslink/job_request.h"
#include "tools/tlslink/tls_link.h"

namespace {

// Turns incoming TLS connections into agent jobs, with one poll loop and a process per job.
// ListenerMain checks the settings, binds the listeners and keeps each accepted socket as a
// Pending entry, which Advance moves through the handshake and the request line without blocking.
// A complete request is forked into Serve, which starts the agent, answers the server and stays
// until the agent has ended. Children and pending entries together count against maxJobs. g_stop
// ends the main loop and, in a child, the wait or relay; g_logFd is set before any fork, so the
// processes log to one place.
struct Options {
  std::vector<std::string> listen;
  std::string keysFile;
  tlslink::CertConfig cert;
  std::string agent, agentHome, objectHome = "/var/lib/didaziv";
  std::string logFile;
  int maxJobs = 8;
  int handshakeSeconds = 10;
};

const char kUsage[] =
    "usage: kvnlistener --listen ADDRESS:PORT --keys FILE [options]\n"
    "\n"
    "Accepts backup servers' connections, authenticates each with TLS 1.3 and starts one\n"
    "didaziv per job. Runs in the foreground until SIGTERM or SIGINT.\n"
    "\n"
    "  --listen ADDRESS[:PORT]   address to accept connections on (repeatable; IPv4, or IPv6\n"
    "                            in brackets such as [::]:7461; default port 7461;\n"
    "                            default [::]:7461, which takes IPv4 too; port 0 takes a\n"
    "                            free port, named in the log)\n"
    "  --keys FILE               the servers' pre-shared keys, one 'SERVER-NAME KEY' a line\n"
    "                            as kvnserver host add writes it (mode 0600)\n"
    "  --cert FILE               this host's certificate (PEM), to authenticate servers by\n"
    "                            their certificates instead of, or besides, keys\n"
    "  --cert-key FILE           the certificate's private key (PEM)\n"
    "  --ca FILE                 the CA certificate that signs the servers' certificates\n"
    "  --agent PATH              the agent program (default: didaziv beside kvnlistener,\n"
    "                            else in ../libexec/didaziv)\n"
    "  --agent-home DIR          the agent's message directory, QZAGENT_HOME (default:\n"
    "                            ../share/didaziv from kvnlistener's directory)\n"
    "  --object-home DIR         the agent's object home, QZ_ENV_OBJECT_HOME: its log,\n"
    "                            uag.cfg and job commands (default /var/lib/didaziv)\n"
    "  --max-jobs N              connections served at once, handshakes included; more are\n"
    "                            closed at once (default 8)\n"
    "  --handshake-timeout SECONDS  time a connection has to authenticate and ask for its\n"
    "                            job (default 10)\n"
    "  --log FILE                append the connection log to FILE (default: standard error)\n"
    "  --help                    this text\n"
    "\n"
    "Every connection leaves a log line: when, the peer's address, the server's name and the\n"
    "outcome. Exit status: 0 after SIGTERM, 1 when it cannot start, 2 usage error.\n";

int g_logFd = 2;

// Builds the whole line first and hands it to one write call, because the main process and its
// children log to the same descriptor and separate writes could interleave.
void Log(const std::string& text) {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char stamp[64];
  strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  // What a peer sent (a refused argument, a certificate's name) is logged
  // with its control characters escaped: one line, nothing for a terminal.
  std::string line = std::string(stamp) + " kvnlistener[" + std::to_string(getpid()) + "] " + kvn::TextName(text) + "\n";
  (void)!write(g_logFd, line.data(), line.size());
}

std::string PeerText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = "?";
  unsigned port = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  // Anything but AF_INET is read as IPv6. An IPv4 peer that arrives on a dual-stack listener is
  // shown in the mapped form, starting with ::ffff:.
  auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
  port = ntohs(a->sin6_port);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

// Accepts a decimal number only if the entire text is used and lies in lo..hi, ends included; *out
// is left alone on failure. With 1..1000, "12x" fails on the leftover x, an empty string on the *s
// test, and "1001" on the range.
bool ParseInt(const char* s, int lo, int hi, int* out) {
  char* end = nullptr;
  errno = 0;
  long v = strtol(s, &end, 10);
  if (!*s || *end || errno || v < lo || v > hi) return false;
  *out = int(v);
  return true;
}

int UsageError(const std::string& why) {
  fprintf(stderr, "kvnlistener: %s\n%s", why.c_str(), kUsage);
  return 2;
}

// 0 parsed, 2 usage error, 3 help.
int ParseOptions(int argc, char** argv, Options* o) {
  enum { kListen = 1, kKeys, kCert, kCertKey, kCa, kAgent, kAgentHome, kObjectHome, kMaxJobs, kHandshake, kLog, kHelp };
  static const option kLong[] = {{"listen", required_argument, nullptr, kListen},
                                 {"keys", required_argument, nullptr, kKeys},
                                 {"cert", required_argument, nullptr, kCert},
                                 {"cert-key", required_argument, nullptr, kCertKey},
                                 {"ca", required_argument, nullptr, kCa},
                                 {"agent", required_argument, nullptr, kAgent},
                                 {"agent-home", required_argument, nullptr, kAgentHome},
                                 {"object-home", required_argument, nullptr, kObjectHome},
                                 {"max-jobs", required_argument, nullptr, kMaxJobs},
                                 {"handshake-timeout", required_argument, nullptr, kHandshake},
                                 {"log", required_argument, nullptr, kLog},
                                 {"help", no_argument, nullptr, kHelp},
                                 {nullptr, 0, nullptr, 0}};
  // With opterr 0 and the leading ':' in the option string, getopt_long prints nothing and tells a
  // missing value from an unknown option, so the messages come from UsageError.
  opterr = 0;
  optind = 1;
  int c;
  while ((c = getopt_long(argc, argv, ":", kLong, nullptr)) != -1) {
    switch (c) {
      case kListen: o->listen.push_back(optarg); break;
      case kKeys: o->keysFile = optarg; break;
      case kCert: o->cert.cert = optarg; break;
      case kCertKey: o->cert.key = optarg; break;
      case kCa: o->cert.ca = optarg; break;
      case kAgent: o->agent = optarg; break;
      case kAgentHome: o->agentHome = optarg; break;
      case kObjectHome: o->objectHome = optarg; break;
      case kMaxJobs:
        if (!ParseInt(optarg, 1, 1000, &o->maxJobs)) return UsageError(std::string("--max-jobs: '") + optarg + "' is not 1..1000");
        break;
      case kHandshake:
        if (!ParseInt(optarg, 1, 3600, &o->handshakeSeconds))
          return UsageError(std::string("--handshake-timeout: '") + optarg + "' is not 1..3600 seconds");
        break;
      case kLog: o->logFile = optarg; break;
      case kHelp: return 3;
      case ':': return UsageError(std::string(argv[optind - 1]) + " needs a value");
      default: return UsageError(std::string("unknown option ") + argv[optind - 1]);
    }
  }
  if (optind < argc) return UsageError(std::string("unexpected argument '") + argv[optind] + "'");
  if (o->keysFile.empty() && !o->cert.enabled()) return UsageError("give --keys FILE (or --cert, --cert-key and --ca)");
  if ((!o->cert.key.empty() || !o->cert.ca.empty()) && o->cert.cert.empty())
    return UsageError("--cert-key and --ca go with --cert");
  if (o->listen.empty()) o->listen.push_back("[::]:" + std::string(tlslink::kDefaultPort));
  // The agent works from other directories: its places are absolute.
  for (std::string* p : {&o->agent, &o->agentHome, &o->objectHome}) {
    std::error_code ec;
    // An empty agent or agentHome stays empty, which is how ListenerMain knows to look for the
    // default. The normalized path can end in a slash, so the loop below strips it but keeps a
    // lone "/".
    if (!p->empty()) *p = std::filesystem::absolute(*p, ec).lexically_normal().string();
    while (p->size() > 1 && p->back() == '/') p->pop_back();
  }
  return 0;
}

std::vector<int> BindAll(const Options& o, std::string* error) {
  std::vector<int> fds;
  for (const std::string& l : o.listen) {
    std::string host, port;
    // Port 0 (a free port, for tests) is allowed here.
    const bool anyPort = l.size() > 2 && l.compare(l.size() - 2, 2, ":0") == 0;
    // The ":0" is cut off before the split and the port put back afterwards: "[::]:0" is split as
    // "[::]" with the default port, which the next line replaces by "0".
    if (!tlslink::SplitHostPort(anyPort ? l.substr(0, l.size() - 2) : l, &host, &port, tlslink::kDefaultPort, error))
      return {};
    if (anyPort) port = "0";
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    // A null host together with AI_PASSIVE yields the wildcard address, so "*" listens on every
    // interface. Only the first address returned is used below.
    if (int rc = getaddrinfo(host == "*" ? nullptr : host.c_str(), port.c_str(), &hints, &res); rc != 0) {
      *error = "cannot resolve " + l + ": " + gai_strerror(rc);
      return {};
    }
    int fd = socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
    // A single listener on the IPv6 wildcard takes IPv4 connections too. With several listeners
    // the IPv6 ones are limited to IPv6, because otherwise [::] and an IPv4 wildcard on the same
    // port would collide in bind.
    int one = 1, v6only = o.listen.size() > 1 ? 1 : 0;
    if (fd >= 0) {
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      // Accepted connections inherit room for a few ring slots in flight.
      const int room = 4 << 20;
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
      if (res->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    }
    if (fd < 0 || bind(fd, res->ai_addr, res->ai_addrlen) != 0 || listen(fd, 64) != 0) {
      *error = "cannot listen on " + l + ": " + strerror(errno);
      freeaddrinfo(res);
      if (fd >= 0) close(fd);
      for (int f : fds) close(f);
      return {};
    }
    freeaddrinfo(res);
    // poll can report a connection that is gone by the time accept4 runs; on a blocking socket
    // that call would then stall all the other connections.
    tlslink::SetNonBlocking(fd);
    fds.push_back(fd);
  }
  return fds;
}

// Set by the signal handler and read by the main loop, by Serve and, through its address, by
// Relay. A forked child has its own copy, so stopping it takes a signal of its own.
std::atomic<bool> g_stop{false};
void OnStop(int) { g_stop = true; }

// One connection, in a process of its own. Returns the exit status.
// A connection on its way to a job: the handshake, then the request line,
// both in the main process under one deadline, so that nothing is started
// for a peer that does not authenticate.
struct Pending {
  // Closed by hand wherever an entry is dropped: freeing ssl does not close it, since SSL_set_fd
  // leaves the descriptor with the caller.
  int fd = -1;
  std::string peer;
  tlslink::Ssl ssl;
  // Set once on accept and not extended later, so handshake and request line share
  // handshakeSeconds.
  std::chrono::steady_clock::time_point deadline;
  bool authenticated = false;
  bool ready = false;  // the request line is complete
  std::string line;
  short events = POLLIN;
};

// From Advance, Waiting asks for another call once poll reports the entry's events, Ready ends the
// reading, and Dropped means the reason is logged and the caller must free the TLS state and close
// the socket.
enum class Step { Waiting, Ready, Dropped };

// Moves one pending connection on as far as it goes without waiting.
Step Advance(Pending& p, const Options& o) {
  if (!p.authenticated) {
    // SSL_get_error also looks at the thread's error queue, so an entry left by another connection
    // could make a plain wait look like a failure. errno is zeroed so that, with an empty queue, a
    // nonzero value means a system error and zero a closed connection.
    ERR_clear_error();
    errno = 0;
    int rc = SSL_accept(p.ssl.get());
    if (rc != 1) {
      int e = SSL_get_error(p.ssl.get(), rc);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        p.events = e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
        return Step::Waiting;
      }
      std::string why = tlslink::SslErrors();
      if (why.empty()) why = errno ? strerror(errno) : "the peer closed the connection";
      Log(p.peer + ": refused, not authenticated: TLS handshake failed: " + why);
      return Step::Dropped;
    }
    p.authenticated = true;
  }
  // The request line, a byte at a time: what follows it is the agent's.
  while (p.line.size() < tlslink::kMaxRequest) {
    // Reading goes on until the library asks to wait, because bytes it has already decrypted are
    // held in the SSL object and poll on the socket would not report them.
    char c;
    ERR_clear_error();
    int rc = SSL_read(p.ssl.get(), &c, 1);
    if (rc == 1) {
      if (c == '\n') return Step::Ready;
      p.line.push_back(c);
      continue;
    }
    int e = SSL_get_error(p.ssl.get(), rc);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      p.events = e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
      return Step::Waiting;
    }
    Log(p.peer + ": authenticated, but the connection ended before a job request");
    return Step::Dropped;
  }
  return Step::Ready;  // too long: Serve says so
}

std::string ServerName(SSL* ssl) {
  std::string server = tlslink::PeerIdentity(ssl);
  return server.empty() ? "certificate " + tlslink::PeerSubject(ssl) : server;
}

// One authenticated connection, in a process of its own. Returns the exit
// status.
int Serve(int fd, SSL* sslRaw, const std::string& peer, const std::string& line, const Options& o) {
  tlslink::Ssl ssl(sslRaw);
  std::string err;
  const int limitMs = o.handshakeSeconds * 1000;
  const std::string id = peer + " server " + ServerName(ssl.get());
  tlslink::JobRequest req;
  // Advance stops at kMaxRequest bytes without having seen a newline, so that length marks an
  // overlong line. A line one byte shorter, followed by its newline, still passes this test.
  if (line.size() >= tlslink::kMaxRequest) err = "a job request longer than " + std::to_string(tlslink::kMaxRequest) + " bytes";
  if (!err.empty() || !tlslink::ParseRequest(line, &req, &err)) {
    // An authenticated server may be told why.
    std::string answer = "refused " + err + "\n";
    std::string ignored;
    tlslink::WriteAll(ssl.get(), answer.data(), answer.size(), 2000, &ignored);
    Log(id + ": refused, bad job request: " + err);
    return 1;
  }

  kvn::AgentLaunch launch;
  launch.program = o.agent;
  launch.agentHome = o.agentHome;
  launch.objectHome = o.objectHome;
  launch.serverInfo = req.serverInfo;
  launch.args = req.args;
  // Decides who handles the encryption: with kernel TLS the agent can use the connection's own
  // socket, otherwise it gets one end of a socket pair and this process relays.
  const bool kernelTls = tlslink::KernelTls(ssl.get());
  kvn::AgentProcess agent;
  int plainFd = -1;
  bool started;
  if (kernelTls) {
    // The agent wants a blocking socket, and the flag belongs to the
    // connection, which it now shares: our answer is written blocking too.
    int fl = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    started = agent.StartOnSocket(launch, fd, &err);
  } else {
    // The agent's socket pair, with room for many ring slots in flight: the
    // relay then takes them in large reads instead of one wake-up per slot.
    int sv[2];
    started = socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0;
    if (!started) {
      err = std::string("cannot make the agent's socket pair: ") + strerror(errno);
    } else {
      const int room = 4 << 20;
      for (int s : {sv[0], sv[1]}) {
        setsockopt(s, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
      }
      started = agent.StartOnSocket(launch, sv[1], &err);
      // Only the agent may keep sv[1]. A copy left open here would stop sv[0] from reading end of
      // file after the agent has gone.
      close(sv[1]);
      plainFd = sv[0];
      if (!started) close(sv[0]);
    }
  }
  const std::string answer = started ? std::string("ok\n") : "refused " + err + "\n";
  std::string writeErr;
  // The answer is sent after the start attempt so that it tells the real outcome. If the server
  // cannot be told "ok", the running agent has no job and is ended; a failed start falls through
  // to its own log line.
  if (!tlslink::WriteAll(ssl.get(), answer.data(), answer.size(), limitMs, &writeErr) && started) {
    Log(id + ": the server went away before its job began: " + writeErr);
    agent.Terminate(3000);
    return 1;
  }
  if (!started) {
    Log(id + ": failed: " + err);
    return 1;
  }
  Log(id + ": job started, agent pid " + std::to_string(agent.pid()) + (kernelTls ? ", kernel TLS" : ", relayed"));

  // From here SIGTERM sets g_stop, so that the agent is taken down and the outcome logged. Until
  // this point the child has the default action, which ends it at once.
  struct sigaction sa {};
  sa.sa_handler = OnStop;
  sigaction(SIGTERM, &sa, nullptr);
  std::string outcome;
  if (kernelTls) {
    // Our copy of the socket must not keep the connection open.
    close(fd);
    ssl.reset();
    while (!g_stop && !agent.Reap(false)) usleep(100 * 1000);
    if (g_stop) {
      agent.TerminateWithHelpers(3000);
      outcome = "stopped with the listener";
    }
  } else {
    tlslink::SetNonBlocking(plainFd);
    tlslink::RelayResult r = tlslink::Relay(ssl.get(), fd, plainFd, &g_stop);
    close(plainFd);
    close(fd);
    struct rusage ru {};
    // Counts this process since its fork, so the handshake done in the main process is not in it.
    // User and system time are added: 1 s 250000 us and 0 s 500000 us give 1.75.
    getrusage(RUSAGE_SELF, &ru);
    char cpu[64];
    snprintf(cpu, sizeof cpu, ", relay cpu %.2f s",
             double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6);
    outcome = std::to_string(r.toTls) + " bytes to the server, " + std::to_string(r.toPlain) + " from it" + cpu;
    if (!r.error.empty()) outcome += "; connection ended: " + r.error;
    // The agent ends once its connection has; one that does not is stopped.
    for (int i = 0; i < 300 && !g_stop && !agent.Reap(false); ++i) usleep(100 * 1000);
    // The wait above lasts up to 300 times 100 ms, about 30 s, and is cut short by SIGTERM; an
    // agent still running after it is ended here.
    if (!agent.Reap(false)) agent.TerminateWithHelpers(3000);
  }
  agent.Reap(true);
  Log(id + ": job ended, agent " + agent.DescribeExit() + (outcome.empty() ? "" : ", " + outcome));
  return 0;
}

}  // namespace

int ListenerMain(int argc, char** argv) {
  Options o;
  int rc = ParseOptions(argc, argv, &o);
  if (rc == 3) {
    fputs(kUsage, stdout);
    return 0;
  }
  if (rc != 0) return rc;
  // The agent and its messages are looked for once, so that a listener that
  // cannot start jobs says so at once instead of at each connection.
  if (o.agent.empty()) o.agent = kvn::DefaultAgentProgram();
  if (o.agentHome.empty()) o.agentHome = kvn::DefaultAgentHome();
  if (o.agent.empty()) {
    fprintf(stderr, "kvnlistener: cannot find the agent didaziv near %s (give --agent PATH)\n",
            dz::ProgramDir().c_str());
    return 1;
  }
  if (o.agentHome.empty()) {
    fprintf(stderr, "kvnlistener: cannot find the agent's message directory near %s (give --agent-home DIR)\n",
            dz::ProgramDir().c_str());
    return 1;
  }
  if (!o.logFile.empty()) {
    g_logFd = open(o.logFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (g_logFd < 0) {
      fprintf(stderr, "kvnlistener: cannot open the log %s: %s\n", o.logFile.c_str(), strerror(errno));
      return 1;
    }
  }
  std::vector<tlslink::PskKey> keys;
  std::string err;
  if (!o.keysFile.empty() && !tlslink::LoadKeys(o.keysFile, &keys, &err)) {
    fprintf(stderr, "kvnlistener: %s\n", err.c_str());
    return 1;
  }
  if (!o.keysFile.empty() && keys.empty() && !o.cert.enabled()) {
    fprintf(stderr, "kvnlistener: the keys file %s holds no key\n", o.keysFile.c_str());
    return 1;
  }
  tlslink::Ctx ctx = tlslink::ServerContext(&keys, o.cert, &err);
  if (!ctx) {
    fprintf(stderr, "kvnlistener: %s\n", err.c_str());
    return 1;
  }
  if (mkdir(o.objectHome.c_str(), 0700) != 0 && errno != EEXIST) {
    fprintf(stderr, "kvnlistener: cannot create the object home %s: %s\n", o.objectHome.c_str(), strerror(errno));
    return 1;
  }
  std::vector<int> socks = BindAll(o, &err);
  if (socks.empty()) {
    fprintf(stderr, "kvnlistener: %s\n", err.c_str());
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = OnStop;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // The addresses as bound: port 0 in --listen takes a free port.
  std::string where;
  for (int fd : socks) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    where += (where.empty() ? "" : ", ") + PeerText(ss);
  }
  Log("listening on " + where + " (" + std::to_string(keys.size()) + (keys.size() == 1 ? " key" : " keys") +
      (o.cert.enabled() ? ", certificates" : "") + ", at most " + std::to_string(o.maxJobs) + " jobs at once)");

  // Pids forked and not yet reaped. Each pid that waitpid returns is erased, so the size is the
  // number of jobs that still count against maxJobs.
  std::set<pid_t> children;
  std::vector<std::unique_ptr<Pending>> pending;
  using Clock = std::chrono::steady_clock;
  while (!g_stop) {
    pid_t p;
    while ((p = waitpid(-1, nullptr, WNOHANG)) > 0) children.erase(p);
    std::vector<pollfd> pf;
    // Listeners come first, so pending[i] is at pf[socks.size() + i]; the loops below depend on
    // that order.
    for (int s : socks) pf.push_back({s, POLLIN, 0});
    for (auto& c : pending) pf.push_back({c->fd, c->events, 0});
    // The upper bound for one poll, so that finished children are reaped and g_stop is seen about
    // every half second even when nothing arrives. A nearer deadline shortens it, and the added 1
    // ms makes up for truncation: 250.7 ms left gives 251.
    int wait = 500;
    for (auto& c : pending)
      wait = std::min<int>(wait, int(std::max<int64_t>(
                                     0, std::chrono::duration_cast<std::chrono::milliseconds>(c->deadline - Clock::now())
                                            .count() + 1)));
    if (poll(pf.data(), pf.size(), wait) < 0 && errno != EINTR) continue;
    // Connections on their way: on, off, or to a job of their own.
    for (size_t i = 0; i < pending.size();) {
      Pending& c = *pending[i];
      const short rev = pf[socks.size() + i].revents;
      // An entry whose request was already complete when it was accepted goes straight to the
      // fork, without another Advance and without the deadline test.
      Step st = c.ready ? Step::Ready : Step::Waiting;
      if (rev && !c.ready) st = Advance(c, o);
      if (st == Step::Waiting && Clock::now() >= c.deadline) {
        Log(c.peer + (c.authenticated ? " server " + ServerName(c.ssl.get()) + ": refused: no job request within "
                                      : ": refused, not authenticated: the TLS handshake did not end within ") +
            std::to_string(o.handshakeSeconds) + " s");
        st = Step::Dropped;
      }
      if (st == Step::Ready) {
        pid_t child = fork();
        if (child == 0) {
          // The child closes the listeners and the other pending sockets, or its copies would keep
          // those connections open after the main process has closed them.
          for (int s : socks) close(s);
          for (auto& other : pending)
            if (other.get() != &c) close(other->fd);
          signal(SIGTERM, SIG_DFL);
          // An interrupt from the terminal reaches the whole foreground group; children ignore it
          // and wait for the SIGTERM that the main process sends when it stops.
          signal(SIGINT, SIG_IGN);
          // release leaves the entry without the pointer, so Serve is its only owner in the child.
          // _exit skips exit handlers and the stdio buffers copied from the parent.
          _exit(Serve(c.fd, c.ssl.release(), c.peer, c.line, o));
        }
        if (child < 0) Log(c.peer + ": refused: cannot fork: " + strerror(errno));
        else children.insert(child);
        st = Step::Dropped;  // the child has it now
      }
      if (st == Step::Dropped) {
        c.ssl.reset();  // frees the TLS state without a word to the peer
        close(c.fd);
        // Both vectors lose the same position to stay aligned. With two listeners, dropping
        // pending[0] removes pf[2], and the next connection moves from pf[3] to pf[2], where index
        // 0 looks for it. The reference c must not be used after this.
        pf.erase(pf.begin() + long(socks.size() + i));
        pending.erase(pending.begin() + long(i));
        continue;
      }
      ++i;
    }
    for (size_t i = 0; i < socks.size(); ++i) {
      if (!(pf[i].revents & POLLIN)) continue;
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      // Takes one connection per listener and turn; poll reports the rest again. The socket is
      // non-blocking because Advance runs in this loop, where one slow peer would hold up the
      // others.
      int fd = accept4(socks[i], reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) continue;
      const std::string peer = PeerText(ss);
      while ((p = waitpid(-1, nullptr, WNOHANG)) > 0) children.erase(p);
      // The cap counts the connections still authenticating too.
      const size_t open = children.size() + pending.size();
      // With maxJobs 8, five children and two pending entries let one more in, and the next is
      // refused until one ends.
      if (int(open) >= o.maxJobs) {
        Log(peer + ": refused: already " + std::to_string(open) + " connections (--max-jobs " +
            std::to_string(o.maxJobs) + ")");
        close(fd);
        continue;
      }
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto c = std::make_unique<Pending>();
      c->fd = fd;
      c->peer = peer;
      c->ssl.reset(SSL_new(ctx.get()));
      c->deadline = Clock::now() + std::chrono::seconds(o.handshakeSeconds);
      if (!c->ssl || SSL_set_fd(c->ssl.get(), fd) != 1) {
        Log(peer + ": refused: " + tlslink::SslErrors());
        close(fd);
        continue;
      }
      // It may have sent its hello already.
      Step st = Advance(*c, o);
      if (st == Step::Dropped) {
        c->ssl.reset();
        close(fd);
        continue;
      }
      c->ready = st == Step::Ready;  // forked on the next turn
      // Its input may already be read, so waiting for POLLIN could last until the deadline; a
      // connected socket is normally writable, which makes the next poll return at once.
      if (c->ready) c->events = POLLOUT;
      pending.push_back(std::move(c));
    }
  }
  for (auto& c : pending) {
    c->ssl.reset();
    close(c->fd);
  }
  pending.clear();
  for (int s : socks) close(s);
  for (pid_t p; (p = waitpid(-1, nullptr, WNOHANG)) > 0;) children.erase(p);
  Log("stopping: " + std::to_string(children.size()) + " connections still open");
  // In Serve the handler turns this into stopping the agent and logging the outcome. The loop
  // below gives the children up to 100 times 100 ms, about 10 s.
  for (pid_t c : children) kill(c, SIGTERM);
  for (int i = 0; i < 100 && !children.empty(); ++i) {
    pid_t p;
    while ((p = waitpid(-1, nullptr, WNOHANG)) > 0) children.erase(p);
    if (!children.empty()) usleep(100 * 1000);
  }
  // Children that outlast the wait are killed, so the blocking waitpid below comes to an end: it
  // returns -1 once no child is left.
  for (pid_t c : children) kill(c, SIGKILL);
  while (waitpid(-1, nullptr, 0) > 0) {
  }
  Log("stopped");
  return 0;
}
