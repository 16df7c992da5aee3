// Jobs on another host through kvnlistener, on loopback: the whole round
// trip, what an unauthenticated peer gets (nothing started), hosts that are
// down or drop the link, several jobs at once, and the wrong uses of the
// hosts commands.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/xattr.h>

#include <algorithm>
#include <future>
#include <iostream>
#include <set>
#include <sstream>

#include "integration/listener_fixture.h"
#include "integration/tree_fixture.h"

namespace kvntest {
namespace {

// A plain TCP connection to the loopback port; -1 on failure.
int Dial(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Everything the peer sends until it closes (bounded), as the client saw it.
std::string DrainUntilClosed(int fd, int seconds) {
  std::string got;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, size_t(n));
  }
  return got + "<still open>";
}

class ListenerTest : public FixtureTreeTest {
 protected:
  // A host "h" for the store, its listener's keys, and the listener.
  void StartHost(std::vector<std::string> extra = {}, const std::string& agentExtra = "") {
    auto r = kvn_.Run({"host", "add", "h", "127.0.0.1:1", "--server-name", "srv1", "--key-out", home_ / "keys"});
    ASSERT_EQ(r.status, 0) << Describe(r);
    // Keys other servers (or other host entries) made for this listener.
    if (dztest::FileExists(home_ / "more-keys"))
      dztest::WriteFile(home_ / "keys", dztest::ReadFile(home_ / "keys") + dztest::ReadFile(home_ / "more-keys"));
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--keys", home_ / "keys", "--object-home",
                                      home_ / "oh", "--agent", MarkingAgent(home_, agentExtra)};
    args.insert(args.end(), extra.begin(), extra.end());
    listener_ = std::make_unique<ListenerProcess>(home_ / "listener.log", args);
    port_ = listener_->WaitPort();
    ASSERT_GT(port_, 0) << listener_->Log();
    // The store's entry gets the port the listener took.
    Repoint("h", port_);
  }
  void Repoint(const std::string& name, int port) {
    std::string hosts = dztest::ReadFile(kvn_.data / "hosts"), out, line;
    std::istringstream in(hosts);
    while (std::getline(in, line)) {
      std::istringstream w(line);
      std::string n, addr, p, rest;
      w >> n >> addr >> p;
      std::getline(w, rest);
      out += n == name ? n + " " + addr + " " + std::to_string(port) + rest + "\n" : line + "\n";
    }
    dztest::WriteFile(kvn_.data / "hosts", out);
    chmod((kvn_.data / "hosts").c_str(), 0600);
  }
  dztest::RunResult Job(std::vector<std::string> args) { return kvn_.Run(args); }

  dztest::TempDir home_;  // the host's side: keys, object home, log
  std::unique_ptr<ListenerProcess> listener_;
  int port_ = 0;
};

TEST_F(ListenerTest, BackupRestoreAndCompareRunOnTheHost) {
  ASSERT_NO_FATAL_FAILURE(StartHost());
  SetTreeTimes(src_.path());
  // (The host's agent takes the number of compression threads the job asks for.)
  auto b = Job({"backup", "--host", "h", "--keep-atime", "--crc", "--compress", "--compress-workers", "2", tree()});
  ASSERT_EQ(b.status, 0) << Describe(b) << listener_->Log();
  EXPECT_NE(b.out.find("session 1: ok"), std::string::npos) << b.out;

  dztest::TempDir dest;
  auto r = Job({"restore", "1", "--host", "h", "--to", dest.path(), "--compress-workers", "3"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  // A host's session has / as its root: the whole path comes back below --to.
  ExpectSameTree(original_, dest.path() + tree());

  auto c = Job({"compare", "1", "--host", "h", "--dir", dest.path() + "/", "--compress-workers", "1"});
  EXPECT_EQ(c.status, 0) << Describe(c);
  dztest::WriteFile(dest.path() + tree() + "/small.txt", "changed\n");
  c = Job({"compare", "1", "--host", "h", "--dir", dest.path()});
  EXPECT_EQ(c.status, 1) << Describe(c);
  EXPECT_NE(c.out.find("1 differences"), std::string::npos) << c.out;

  EXPECT_EQ(AgentStarts(home_), 4);
  // Each connection's line comes once its agent has been reaped.
  listener_->WaitFor("job ended", 30, 4);
  EXPECT_EQ(listener_->Count("server srv1: job ended, agent exit status 1"), 4) << listener_->Log();
  EXPECT_EQ(listener_->Stop(), 0);
  EXPECT_NE(listener_->Log().find("stopped"), std::string::npos);
  // Nothing secret in the log.
  std::string key = dztest::ReadFile(home_ / "keys").substr(5, 64);
  EXPECT_EQ(listener_->Log().find(key), std::string::npos);
  EXPECT_EQ(b.err.find(key), std::string::npos);
}

// The backup options that shape what the host's agent reads reach it and
// have their effect there; a name that cannot be one is refused before any
// connection.
TEST_F(ListenerTest, BackupOptionsReachTheHostsAgent) {
  ASSERT_NO_FATAL_FAILURE(StartHost());
  const std::string t = tree();
  const std::string tag = "Signature: 8a477f597d28d172789f06886806bc55\n";
  for (const char* d : {"/cache", "/marked"}) ASSERT_EQ(mkdir((t + d).c_str(), 0755), 0) << d;
  dztest::WriteFile(t + "/cache/CACHEDIR.TAG", tag);
  dztest::WriteFile(t + "/cache/blob", "cached");
  dztest::WriteFile(t + "/marked/.nobackup", "");
  dztest::WriteFile(t + "/marked/data", "d");
  // A user attribute where the file system takes one (as root, below /tmp).
  const bool attribute = geteuid() == 0 && setxattr((t + "/small.txt").c_str(), "user.note", "v", 1, 0) == 0;
  SetTreeTimes(src_.path());
  for (const char* f : {"/cache/CACHEDIR.TAG", "/cache/blob", "/marked/.nobackup", "/marked/data"})
    SetTimes(t + f, kAtime, kMtime);
  auto expected = Tree(t);
  for (auto it = expected.begin(); it != expected.end();)
    it = it->first.rfind("cache", 0) == 0 || it->first.rfind("marked", 0) == 0 ? expected.erase(it) : std::next(it);
  SetTreeTimes(src_.path());

  auto b = Job({"backup", "--host", "h", "--keep-atime", "--no-xattrs", "--exclude-caches", "--exclude-if-present",
                ".nobackup", "--read-threads", "2", t});
  ASSERT_EQ(b.status, 0) << Describe(b) << listener_->Log();
  EXPECT_NE(b.out.find("session 1: ok"), std::string::npos) << b.out;
  dztest::TempDir dest;
  auto r = Job({"restore", "1", "--host", "h", "--to", dest.path()});
  ASSERT_EQ(r.status, 0) << Describe(r);
  ExpectSameTree(expected, dest.path() + t);
  if (attribute) {
    char v[8];
    EXPECT_LT(getxattr((dest.path() + t + "/small.txt").c_str(), "user.note", v, sizeof v), 0);
  } else {
    std::cout << "(no user attribute here: --no-xattrs not checked)\n";
  }

  // Names the host's agent could not take as one file name.
  struct Case {
    std::string name;
    const char* says;
  } cases[] = {{"a b", "cannot be asked of another host"}, {std::string(256, 'n'), "cannot be asked of another host"},
               {"a/b", "a file name"}, {"..", "a file name"}, {"", "a file name"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.size());
    auto bad = Job({"backup", "--host", "h", "--exclude-if-present", c.name, t});
    EXPECT_EQ(bad.status, 2) << Describe(bad);
    EXPECT_NE(bad.err.find(c.says), std::string::npos) << bad.err;
  }
  auto bad = Job({"backup", "--host", "h", "--read-threads", "17", t});
  EXPECT_EQ(bad.status, 2) << Describe(bad);
  // An argument the host's agent could not take is named on one line, escaped.
  auto odd = Job({"backup", "--host", "h", "--agent-arg", "-x\x1b]0;t\a\r\\", t});
  EXPECT_EQ(odd.status, 2) << Describe(odd);
  EXPECT_NE(odd.err.find("the agent option '-x\\033]0;t\\007\\r\\\\' cannot be asked"), std::string::npos)
      << odd.err;
  EXPECT_EQ(odd.err.find_first_of("\x1b\a\r"), std::string::npos) << odd.err;
  EXPECT_EQ(AgentStarts(home_), 2);
}

TEST_F(ListenerTest, PeersThatDoNotAuthenticateStartNothing) {
  ASSERT_NO_FATAL_FAILURE(StartHost({"--handshake-timeout", "3", "--max-jobs", "2"}));
  // Another store whose key for server srv1 is not the listener's, and one
  // that calls itself by a name the listener does not know.
  KvnStore wrongKey, unknownName;
  ASSERT_EQ(wrongKey.Run({"host", "add", "h", "127.0.0.1:" + std::to_string(port_), "--server-name", "srv1"}).status, 0);
  ASSERT_EQ(unknownName.Run({"host", "add", "h", "127.0.0.1:" + std::to_string(port_), "--server-name", "srv2"}).status,
            0);
  for (KvnStore* s : {&wrongKey, &unknownName}) {
    auto r = s->Run({"backup", "--host", "h", tree()});
    EXPECT_EQ(r.status, 3) << Describe(r);
    EXPECT_NE(r.err.find("TLS handshake failed"), std::string::npos) << r.err;
    auto l = s->Run({"list"});
    EXPECT_NE(l.out.find("failed"), std::string::npos) << l.out;
  }
  // A plain client that sends a job request (and would send the job
  // script) without TLS, and one that sends garbage: both get at most a TLS
  // alert and the connection ends.
  for (const std::string& bytes : {std::string("job 1 1:0:6.6.1\n") + Pattern(3000, 7), Pattern(5000, 9)}) {
    int fd = Dial(port_);
    ASSERT_GE(fd, 0);
    (void)!send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string answer = DrainUntilClosed(fd, 10);
    close(fd);
    EXPECT_EQ(answer.find("ok"), std::string::npos);
    EXPECT_LE(answer.size(), 7u) << "more than a TLS alert came back";
  }
  // Handshakes that never finish hold both places until their time is up,
  // so a third connection meanwhile is closed at once. The processes that
  // refused the peers above must have ended first, or they would still hold
  // a place.
  for (int i = 0; i < 1000 && listener_->Children() > 0; ++i) usleep(10 * 1000);
  ASSERT_EQ(listener_->Children(), 0) << listener_->Log();
  int idle1 = Dial(port_), idle2 = Dial(port_);
  int extra = Dial(port_);
  EXPECT_EQ(DrainUntilClosed(extra, 10), "");
  close(extra);
  // Connections that have not authenticated are the listener's own work:
  // not a process has been started for them.
  EXPECT_EQ(listener_->Children(), 0);
  EXPECT_EQ(listener_->Count("refused: already 2 connections (--max-jobs 2)"), 1) << listener_->Log();
  EXPECT_EQ(DrainUntilClosed(idle1, 10), "");
  EXPECT_EQ(DrainUntilClosed(idle2, 10), "");
  close(idle1);
  close(idle2);
  EXPECT_GE(listener_->Count("the TLS handshake did not end within 3 s"), 2) << listener_->Log();
  EXPECT_GE(listener_->Count("refused, not authenticated"), 6) << listener_->Log();

  EXPECT_EQ(AgentStarts(home_), 0) << "an agent was started for a peer that did not authenticate";
  ASSERT_TRUE(listener_->Running());
  auto ok = Job({"backup", "--host", "h", tree()});
  EXPECT_EQ(ok.status, 0) << Describe(ok) << listener_->Log();
  EXPECT_EQ(AgentStarts(home_), 1);
}

TEST_F(ListenerTest, HostDownOrDroppingGivesAFailedSessionAndTheNextJobWorks) {
  // Down: nobody listens on the port.
  ASSERT_EQ(kvn_.Run({"host", "add", "down", "127.0.0.1:1"}).status, 0);
  auto r = Job({"backup", "--host", "down", tree()});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("host down (127.0.0.1:1): cannot connect: Connection refused"), std::string::npos) << r.err;

  // Drops the link mid-job: the agent's wrapper kills the listener's
  // connection process while the pre-backup command holds the job.
  dztest::WriteFile(home_ / "drop", "");
  const std::string extra = "if [ -e '" + home_ / "drop" + "' ]; then rm -f '" + home_ / "drop" +
                            "'; ( sleep 1; kill -9 $PPID ) & fi\n";
  ASSERT_NO_FATAL_FAILURE(StartHost({}, extra));
  ASSERT_EQ(mkdir((home_ / "oh").c_str(), 0700) == 0 || errno == EEXIST, true);
  dztest::WriteFile(home_ / "oh/hold", "#!/bin/sh\nsleep 3\n");
  chmod((home_ / "oh/hold").c_str(), 0755);
  r = Job({"backup", "--host", "h", "--pre", "hold", tree()});
  EXPECT_EQ(r.status, 3) << Describe(r);
  EXPECT_NE(r.err.find("host h (127.0.0.1:" + std::to_string(port_) + ") closed the connection before the end of the job"),
            std::string::npos)
      << r.err;

  auto list = kvn_.Run({"list"});
  std::istringstream lines(list.out);
  std::string line;
  int failed = 0;
  while (std::getline(lines, line)) failed += line.find("failed") != std::string::npos;
  EXPECT_EQ(failed, 2) << list.out;
  EXPECT_NE(list.out.find("Connection refused"), std::string::npos) << list.out;

  // The listener is still there and the next job works.
  auto ok = Job({"backup", "--host", "h", tree()});
  EXPECT_EQ(ok.status, 0) << Describe(ok) << listener_->Log();
  EXPECT_NE(ok.out.find("session 3: ok"), std::string::npos) << ok.out;
  // The dropped job's agent ends by itself once its command has.
  EXPECT_TRUE(AgentsGone(home_, 60));
}

// Whether `ss -K` can reset a TCP connection here (the kernel must allow
// sockets to be destroyed from outside).
bool CanResetConnections() {
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (l < 0 || bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 1) != 0 ||
      getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (l >= 0) close(l);
    return false;
  }
  const int port = ntohs(a.sin_port);
  int c = Dial(port);
  int s = c >= 0 ? accept4(l, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  close(l);
  bool reset = false;
  if (s >= 0 && system(("ss -K -t src 127.0.0.1 sport = :" + std::to_string(port) + " >/dev/null 2>&1").c_str()) == 0) {
    pollfd p{c, POLLIN, 0};
    char b;
    reset = poll(&p, 1, 2000) > 0 && recv(c, &b, 1, MSG_DONTWAIT) < 0 && errno == ECONNRESET;
  }
  if (s >= 0) close(s);
  if (c >= 0) close(c);
  return reset;
}

// Each kind of job, its host's link dropped while the job waits on the
// host: the listener's connection process killed (the host's kernel
// closes the connection) or the connection reset. The job fails with the
// reason and the same job then works.
class ListenerDropTest : public ListenerTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ListenerDropTest, ADroppedJobFailsWithTheReasonAndTheNextOneWorks) {
  const std::string kind = GetParam();
  // Armed by the file "drop" (the command that drops the link, half a
  // second after the agent starts); "hold" keeps the agent from starting for a
  // while (a compare runs no job command that could hold it).
  const std::string extra = "if [ -e '" + home_ / "drop" + "' ]; then cmd=$(cat '" + home_ / "drop" + "'); rm -f '" +
                            home_ / "drop" + "'; ( sleep 0.5; eval \"$cmd\" ) & [ -e '" + home_ / "hold" +
                            "' ] && sleep 2; fi\n";
  ASSERT_NO_FATAL_FAILURE(StartHost({}, extra));
  dztest::WriteFile(home_ / "oh/hold", "#!/bin/sh\nsleep 2\n");
  chmod((home_ / "oh/hold").c_str(), 0755);
  SetTreeTimes(src_.path());
  auto b = Job({"backup", "--host", "h", "--keep-atime", tree()});
  ASSERT_EQ(b.status, 0) << Describe(b) << listener_->Log();
  dztest::TempDir dest;
  // A job to drop is held on the host (by its pre-job command, or before its
  // agent starts) until the link has gone.
  auto job = [&](bool held) {
    std::vector<std::string> pre;
    if (held) pre = {"--pre", "hold"};
    if (kind == "backup") pre.push_back(tree());
    if (kind == "restore") pre.insert(pre.end(), {"--to", dest.path()});
    if (kind == "compare") {
      pre.clear();
      if (held) dztest::WriteFile(home_ / "hold", "");
    }
    std::vector<std::string> args = {kind};
    if (kind != "backup") args.push_back("1");
    args.insert(args.end(), {"--host", "h"});
    args.insert(args.end(), pre.begin(), pre.end());
    auto r = Job(args);
    unlink((home_ / "hold").c_str());
    return r;
  };
  const std::string host = "host h (127.0.0.1:" + std::to_string(port_) + ")";
  struct Drop {
    const char* how;
    std::string command;
    std::vector<std::string> reasons;  // one of them is given
  } drops[] = {
      {"killed", "kill -9 $PPID", {host + " closed the connection before the end of the job",
                                   "the connection to " + host + " was lost: "}},
      {"reset", "ss -K -t src 127.0.0.1 sport = :" + std::to_string(port_) + " >/dev/null",
       {"the connection to " + host + " was lost: cannot read from the agent: Connection reset by peer",
        "the connection to " + host + " was lost: cannot send to the agent: Connection reset by peer"}},
  };
  const bool canReset = CanResetConnections();
  int dropped = 0;
  for (const Drop& d : drops) {
    SCOPED_TRACE(kind + ", the connection " + d.how);
    if (std::string(d.how) == "reset" && !canReset) continue;
    dztest::WriteFile(home_ / "drop", d.command);
    auto r = job(true);
    EXPECT_EQ(r.status, 3) << Describe(r) << listener_->Log();
    EXPECT_TRUE(std::any_of(d.reasons.begin(), d.reasons.end(),
                            [&](const std::string& why) { return r.err.find(why) != std::string::npos; }))
        << r.err;
    ++dropped;
    // The dropped job's agent ends by itself once its command has (a
    // restore's may first write what reached it before the drop).
    EXPECT_TRUE(AgentsGone(home_, 60));
    // The same job again, nothing dropped.
    auto ok = job(false);
    ASSERT_EQ(ok.status, 0) << Describe(ok) << listener_->Log();
    if (kind == "restore") ExpectSameTree(original_, dest.path() + tree());
  }
  if (kind == "backup") {
    // A failed session for each drop, then a good one.
    auto list = kvn_.Run({"list"});
    int failed = 0;
    for (size_t at = list.out.find("failed"); at != std::string::npos; at = list.out.find("failed", at + 1)) ++failed;
    EXPECT_EQ(failed, dropped) << list.out;
    EXPECT_NE(list.out.find(host), std::string::npos) << list.out;
  }
  EXPECT_TRUE(listener_->Running());
  if (!canReset) GTEST_SKIP() << "connections cannot be reset here (ss -K): only the killed link was tried";
}

INSTANTIATE_TEST_SUITE_P(EachKindOfJob, ListenerDropTest, ::testing::Values("backup", "restore", "compare"));

TEST_F(ListenerTest, StoppingTheListenerEndsItsRunningJobs) {
  ASSERT_NO_FATAL_FAILURE(StartHost());
  dztest::WriteFile(home_ / "oh/hold", "#!/bin/sh\nsleep 5\n");
  chmod((home_ / "oh/hold").c_str(), 0755);
  auto job = std::async(std::launch::async, [this] { return Job({"backup", "--host", "h", "--pre", "hold", tree()}); });
  ASSERT_NE(listener_->WaitFor("job started", 30), "") << listener_->Log();
  EXPECT_EQ(listener_->Stop(), 0);
  auto r = job.get();
  EXPECT_EQ(r.status, 3) << Describe(r);
  EXPECT_NE(listener_->Log().find("connection ended: stopped"), std::string::npos) << listener_->Log();
  EXPECT_TRUE(AgentsGone(home_, 30));
  EXPECT_NE(kvn_.Run({"list"}).out.find("failed"), std::string::npos);
}

TEST_F(ListenerTest, SeveralJobsAtOnceKeepTheStoreConsistent) {
  // A second host entry (its own key, its own name for this server) that
  // leads to the same listener.
  ASSERT_EQ(kvn_.Run({"host", "add", "h2", "127.0.0.1:1", "--server-name", "srv2", "--key-out", home_ / "more-keys"})
                .status,
            0);
  ASSERT_NO_FATAL_FAILURE(StartHost());
  Repoint("h2", port_);
  SetTreeTimes(src_.path());
  std::vector<std::future<dztest::RunResult>> jobs;
  for (const char* h : {"h", "h2", "h", "h2"})
    jobs.push_back(std::async(std::launch::async, [this, h] { return Job({"backup", "--host", h, tree()}); }));
  std::set<std::string> numbers;
  for (auto& j : jobs) {
    auto r = j.get();
    EXPECT_EQ(r.status, 0) << Describe(r);
    numbers.insert(r.out.substr(0, r.out.find(':')));
  }
  EXPECT_EQ(numbers.size(), 4u) << "two jobs got the same session";
  for (int s = 1; s <= 4; ++s) {
    auto c = Job({"compare", std::to_string(s), "--host", "h"});
    EXPECT_EQ(c.status, 0) << "session " << s << ": " << Describe(c);
  }
}

// A CA, and certificates it signs: the listener's for 127.0.0.1 and the
// server's. False when the openssl tool is missing.
bool MakeCertificates(const std::string& dir, const std::string& ca) {
  const std::string o = "openssl";
  auto sh = [](const std::string& c) { return system((c + " >/dev/null 2>&1").c_str()) == 0; };
  if (!sh(o + " version")) return false;
  const std::string d = "'" + dir + "'";
  return sh(o + " req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=" + ca + " -keyout " +
            d + "/" + ca + ".key -out " + d + "/" + ca + ".pem") &&
         [&] {
           for (const char* who : {"listener", "server"}) {
             const std::string base = d + "/" + ca + "-" + who;
             const std::string ext = std::string(who) == "listener" ? "subjectAltName=IP:127.0.0.1" : "extendedKeyUsage=clientAuth";
             dztest::WriteFile(dir + "/ext", ext + "\n");
             if (!sh(o + " req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=" + who + " -keyout " + base +
                     ".key -out " + base + ".csr") ||
                 !sh(o + " x509 -req -in " + base + ".csr -CA " + d + "/" + ca + ".pem -CAkey " + d + "/" + ca +
                     ".key -CAcreateserial -days 2 -extfile " + d + "/ext -out " + base + ".pem"))
               return false;
           }
           return true;
         }();
}

TEST(ListenerCertificateTest, CertificatesSignedByTheCaAuthenticateAndOthersStartNothing) {
  dztest::TempDir certs, home, src;
  if (!MakeCertificates(certs.path(), "ca") || !MakeCertificates(certs.path(), "other"))
    GTEST_SKIP() << "no openssl tool to make certificates with";
  const std::string c = certs.path() + "/";
  ListenerProcess listener(home / "listener.log",
                           {"--listen", "127.0.0.1:0", "--cert", c + "ca-listener.pem", "--cert-key",
                            c + "ca-listener.key", "--ca", c + "ca.pem", "--object-home", home / "oh", "--agent",
                            MarkingAgent(home)});
  const int port = listener.WaitPort();
  ASSERT_GT(port, 0) << listener.Log();
  const std::string at = "127.0.0.1:" + std::to_string(port);
  dztest::WriteFile(src / "f", Pattern(100000, 4));

  KvnStore good, stranger;
  ASSERT_EQ(good.Run({"host", "add", "h", at, "--cert", c + "ca-server.pem", "--cert-key", c + "ca-server.key", "--ca",
                      c + "ca.pem"})
                .status,
            0);
  auto r = good.Run({"backup", "--host", "h", src.path()});
  ASSERT_EQ(r.status, 0) << Describe(r) << listener.Log();
  EXPECT_NE(listener.WaitFor("server certificate /CN=server: job ended", 30), "") << listener.Log();
  EXPECT_EQ(good.Run({"compare", "1", "--host", "h"}).status, 0);

  // A server certificate of another CA: refused, nothing started.
  ASSERT_EQ(stranger.Run({"host", "add", "h", at, "--cert", c + "other-server.pem", "--cert-key",
                          c + "other-server.key", "--ca", c + "ca.pem"})
                .status,
            0);
  const int before = AgentStarts(home);
  r = stranger.Run({"backup", "--host", "h", src.path()});
  EXPECT_EQ(r.status, 3) << Describe(r);
  // TLS 1.3 ends the client's handshake before the listener has checked
  // its certificate: the refusal comes as the answer to the job request.
  EXPECT_NE(r.err.find("alert unknown ca"), std::string::npos) << r.err;
  EXPECT_EQ(AgentStarts(home), before);
  EXPECT_EQ(listener.Count("refused, not authenticated"), 1) << listener.Log();

  // And a listener whose certificate the server's CA did not sign is not
  // trusted with the job.
  KvnStore wary;
  ASSERT_EQ(wary.Run({"host", "add", "h", at, "--cert", c + "ca-server.pem", "--cert-key", c + "ca-server.key", "--ca",
                      c + "other.pem"})
                .status,
            0);
  r = wary.Run({"backup", "--host", "h", src.path()});
  EXPECT_EQ(r.status, 3) << Describe(r);
  EXPECT_NE(r.err.find("certificate verify failed"), std::string::npos) << r.err;
  EXPECT_EQ(AgentStarts(home), before);
}

TEST(HostCommandsTest, ASealedStoreKeepsItsHostsSealed) {
  KvnStore kvn;
  dztest::TempDir keys, src, home;
  const std::string storeKey = keys / "store.key";
  ASSERT_EQ(kvn.Run({"--key-file", storeKey, "init", "--encrypt"}).status, 0);
  auto add = kvn.Run({"--key-file", storeKey, "host", "add", "h", "127.0.0.1:1", "--server-name", "srv1",
                      "--key-out", home / "keys"});
  ASSERT_EQ(add.status, 0) << Describe(add);
  const std::string hostKey = dztest::ReadFile(home / "keys").substr(5, 64);
  const std::string hosts = dztest::ReadFile(kvn.data / "hosts");
  EXPECT_EQ(hosts.compare(0, 7, "KVNSEAL"), 0);
  EXPECT_EQ(hosts.find(hostKey), std::string::npos);
  EXPECT_EQ(hosts.find("127.0.0.1"), std::string::npos);
  auto noKey = kvn.Run({"host", "list"});
  EXPECT_EQ(noKey.status, 3) << Describe(noKey);
  auto list = kvn.Run({"--key-file", storeKey, "host", "list"});
  EXPECT_EQ(list.status, 0) << Describe(list);
  EXPECT_NE(list.out.find("h 127.0.0.1:1 server-name srv1 key"), std::string::npos) << list.out;

  // Jobs read it with the store's key.
  ListenerProcess listener(home / "listener.log", {"--listen", "127.0.0.1:0", "--keys", home / "keys",
                                                   "--object-home", home / "oh", "--agent", MarkingAgent(home)});
  const int port = listener.WaitPort();
  ASSERT_GT(port, 0) << listener.Log();
  ASSERT_EQ(kvn.Run({"--key-file", storeKey, "host", "remove", "h"}).status, 0);
  ASSERT_EQ(kvn.Run({"--key-file", storeKey, "host", "add", "h", "127.0.0.1:" + std::to_string(port), "--server-name",
                     "srv1", "--key-out", home / "keys2"})
                .status,
            0);
  // The listener was started with the first key: give it the new one.
  listener.Stop();
  ListenerProcess again(home / "listener2.log", {"--listen", "127.0.0.1:" + std::to_string(port), "--keys",
                                                 home / "keys2", "--object-home", home / "oh"});
  ASSERT_EQ(again.WaitPort(), port) << again.Log();
  dztest::WriteFile(src / "f", "sealed store, other host\n");
  auto b = kvn.Run({"--key-file", storeKey, "backup", "--host", "h", src.path()});
  EXPECT_EQ(b.status, 0) << Describe(b) << again.Log();
  // Damage: one changed byte and the file no longer opens.
  std::string damaged = dztest::ReadFile(kvn.data / "hosts");
  damaged[damaged.size() - 3] ^= 1;
  dztest::WriteFile(kvn.data / "hosts", damaged);
  chmod((kvn.data / "hosts").c_str(), 0600);
  auto bad = kvn.Run({"--key-file", storeKey, "host", "list"});
  EXPECT_EQ(bad.status, 3);
  EXPECT_NE(bad.err.find("does not open with the store's key"), std::string::npos) << bad.err;
}

TEST(HostCommandsTest, WrongUsesAreRefused) {
  KvnStore kvn;
  ASSERT_EQ(kvn.Run({"host", "add", "h", "127.0.0.1"}).status, 0);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  } cases[] = {
      {{"host"}, 2, "host needs add NAME ADDRESS[:PORT], list or remove NAME"},
      {{"host", "add", "x"}, 2, "host add takes NAME and ADDRESS[:PORT]"},
      {{"host", "add", "a b", "1.2.3.4"}, 2, "is not a host name"},
      {{"host", "add", "x", "1.2.3.4:99999"}, 2, "a port is 1..65535"},
      {{"host", "add", "x", "[::1"}, 2, "lacks its ']'"},
      {{"host", "add", "h", "1.2.3.4"}, 3, "host 'h' is already in"},
      {{"host", "remove", "nobody"}, 3, "no host 'nobody'"},
      {{"host", "frob"}, 2, "unknown host command 'frob'"},
      {{"host", "add", "x", "1.2.3.4", "--cert", "/nonexistent"}, 2, "--cert, --cert-key and --ca go together"},
      {{"backup", "--host", "nobody", "/tmp"}, 2, "no host 'nobody'"},
      {{"backup", "--host", "h", "relative/path"}, 2, "absolute"},
      {{"restore", "1", "--host", "h", "--to", "rel"}, 2, "names a directory of the host"},
      {{"backup", "--host", "h", "--agent", "/bin/true", "/tmp"}, 2, "with --host the host's listener starts the agent"},
      {{"backup", "--host", "h", "--local", "/tmp"}, 2, "--local and --host exclude each other"},
      {{"backup", "--host", "h", "--pre", "/etc/cmd", "/tmp"}, 2, "named by its file in the host's object home"},
      {{"backup", "--host", "h", "--agent-arg", "-Q/tmp", "/tmp"}, 2, "cannot be asked of another host's agent"},
      {{"list", "--host", "h"}, 2, "--host is an option of backup, restore and compare, not of list"},
      {{"list", "--key-out", "f"}, 2, "--key-out is an option of host, not of list"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    auto r = kvn.Run(c.args);
    EXPECT_EQ(r.status, c.status) << Describe(r);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  // The list names the hosts, never their keys; remove takes them out.
  auto l = kvn.Run({"host", "list"});
  EXPECT_EQ(l.status, 0);
  EXPECT_NE(l.out.find("h 127.0.0.1:7461 server-name"), std::string::npos) << l.out;
  EXPECT_EQ(l.out.size(), l.out.find('\n') + 1) << l.out;
  std::string hosts = dztest::ReadFile(kvn.data / "hosts");
  EXPECT_EQ(l.out.find(hosts.substr(hosts.rfind(' ') + 1, 64)), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat((kvn.data / "hosts").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(kvn.Run({"host", "remove", "h"}).status, 0);
  EXPECT_EQ(kvn.Run({"host", "list"}).out, "");
  // A hosts file others may read is refused rather than used.
  ASSERT_EQ(kvn.Run({"host", "add", "h", "127.0.0.1"}).status, 0);
  chmod((kvn.data / "hosts").c_str(), 0644);
  auto bad = kvn.Run({"host", "list"});
  EXPECT_EQ(bad.status, 3);
  EXPECT_NE(bad.err.find("make it 0600"), std::string::npos) << bad.err;
}

TEST(ListenerCommandLineTest, WrongUsesAreRefused) {
  dztest::TempDir d;
  dztest::WriteFile(d / "keys", "srv1 " + std::string(64, 'a') + "\n");
  chmod((d / "keys").c_str(), 0600);
  dztest::WriteFile(d / "open-keys", "srv1 " + std::string(64, 'a') + "\n");
  chmod((d / "open-keys").c_str(), 0644);
  dztest::WriteFile(d / "bad-keys", "srv1 abc\n");
  chmod((d / "bad-keys").c_str(), 0600);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  } cases[] = {
      {{}, 2, "give --keys FILE"},
      {{"--keys"}, 2, "--keys needs a value"},
      {{"--frob"}, 2, "unknown option --frob"},
      {{"--keys", d / "keys", "--max-jobs", "0"}, 2, "--max-jobs: '0' is not 1..1000"},
      {{"--keys", d / "keys", "--handshake-timeout", "x"}, 2, "--handshake-timeout"},
      {{"--keys", d / "keys", "--ca", "x"}, 2, "--cert-key and --ca go with --cert"},
      {{"--keys", d / "nothing"}, 1, "cannot open the keys file"},
      {{"--keys", d / "open-keys"}, 1, "make it 0600"},
      {{"--keys", d / "bad-keys"}, 1, "bad-keys:1: not an entry"},
      {{"--keys", d / "keys", "--listen", "127.0.0.1:70000"}, 1, "a port is 1..65535"},
      {{"--keys", d / "keys", "--listen", "192.0.2.1:7461"}, 1, "cannot listen on 192.0.2.1:7461"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {kListener, "--object-home", d / "oh"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = dztest::RunFor(20, argv);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    EXPECT_EQ(r.status, c.status) << Describe(r);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  // --help lists every option.
  auto h = dztest::RunFor(20, {kListener, "--help"});
  EXPECT_EQ(h.status, 0);
  for (const char* o : {"--listen", "--keys", "--cert", "--cert-key", "--ca", "--agent", "--agent-home",
                        "--object-home", "--max-jobs", "--handshake-timeout", "--log", "--help"})
    EXPECT_NE(h.out.find(o), std::string::npos) << o;
}

}  // namespace
}  // namespace kvntest
