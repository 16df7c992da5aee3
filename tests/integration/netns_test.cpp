// Three hosts and a server as network namespaces of this machine, joined by
// a bridge in a namespace of its own (nothing is added to the machine's own
// network): a listener on each host, all hosts backed up at once, one host's
// session restored onto another host and compared there; hosts whose links
// are cut mid-job (a backup, a restore, a compare).
#include <future>
#include <set>

#include "integration/listener_fixture.h"
#include "integration/tree_fixture.h"

namespace kvntest {
namespace {

// One ip command; its exit status.
int Ip(const std::string& args) {
  int st = system(("'" + IpTool() + "' " + args + " >/dev/null 2>&1").c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The namespaces of one run, named after the test's pid so that parallel
// runs keep apart; all removed on destruction (their links go with them).
class Network {
 public:
  Network() : tag_("dz" + std::to_string(getpid())) {}
  ~Network() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) Ip("netns del " + *it);
  }
  std::string Ns(const std::string& role) const { return tag_ + role; }
  bool AddNs(const std::string& role) {
    if (Ip("netns add " + Ns(role)) != 0) return false;
    made_.push_back(Ns(role));
    return Ip("-n " + Ns(role) + " link set lo up") == 0;
  }
  // The bridge, in a namespace of its own.
  bool Make() { return AddNs("n") && Ip("-n " + Ns("n") + " link add br0 type bridge") == 0 &&
                       Ip("-n " + Ns("n") + " link set br0 up") == 0; }
  // A namespace on the bridge with these addresses (IPv6 without duplicate
  // address detection, usable at once).
  bool Attach(const std::string& role, const std::string& v4, const std::string& v6) {
    const std::string port = "v" + tag_.substr(2) + role;  // at most 15 characters
    return AddNs(role) &&
           Ip("link add " + port + " netns " + Ns("n") + " type veth peer name eth0 netns " + Ns(role)) == 0 &&
           Ip("-n " + Ns("n") + " link set " + port + " master br0 up") == 0 &&
           Ip("-n " + Ns(role) + " addr add " + v4 + "/24 dev eth0") == 0 &&
           Ip("-n " + Ns(role) + " addr add " + v6 + "/64 dev eth0 nodad") == 0 &&
           Ip("-n " + Ns(role) + " link set eth0 up") == 0;
  }

 private:
  std::string tag_;
  std::vector<std::string> made_;
};

class NamespaceHostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || IpTool().empty()) GTEST_SKIP() << "needs root and ip";
    if (!net_.Make() || !net_.Attach("s", "10.77.0.1", "fd77::1"))
      GTEST_SKIP() << "network namespaces and veth links cannot be made here";
  }
  // The server's store command, run inside the server's namespace.
  dztest::RunResult Kvn(std::vector<std::string> args) {
    std::vector<std::string> argv = {IpTool(), "netns", "exec", net_.Ns("s"), kKvn, "--data", store_.path(),
                                     "--quiet"};
    argv.insert(argv.end(), args.begin(), args.end());
    return dztest::RunFor(120, argv);
  }

  Network net_;  // first made, last removed: after every listener has stopped
  dztest::TempDir store_, hostDirs_;
};

TEST_F(NamespaceHostsTest, AServerBacksUpThreeHostsAtOnceAndRestoresOneOntoAnother) {
  struct Host {
    std::string name, v4, v6, endpoint;
    std::unique_ptr<dztest::TempDir> dir;  // its tree, keys, object home
    std::unique_ptr<ListenerProcess> listener;
  };
  std::vector<Host> hosts(3);
  hosts[0].name = "ha", hosts[0].v4 = "10.77.0.2", hosts[0].v6 = "fd77::2", hosts[0].endpoint = "10.77.0.2:7461";
  hosts[1].name = "hb", hosts[1].v4 = "10.77.0.3", hosts[1].v6 = "fd77::3", hosts[1].endpoint = "10.77.0.3:7461";
  // One host is reached over IPv6.
  hosts[2].name = "hc", hosts[2].v4 = "10.77.0.4", hosts[2].v6 = "fd77::4", hosts[2].endpoint = "[fd77::4]:7461";
  for (Host& h : hosts) {
    ASSERT_TRUE(net_.Attach(h.name, h.v4, h.v6));
    h.dir = std::make_unique<dztest::TempDir>();
    MakeTree(h.dir->path());
    dztest::WriteFile(h.dir->path() + "/tree/whose", h.name + "\n");
    SetTreeTimes(h.dir->path());
    auto r = Kvn({"host", "add", h.name, h.endpoint, "--server-name", "backup-server", "--key-out",
                  h.dir->path() + "/keys"});
    ASSERT_EQ(r.status, 0) << Describe(r);
    h.listener = std::make_unique<ListenerProcess>(
        h.dir->path() + "/listener.log",
        std::vector<std::string>{"--listen", h.endpoint, "--keys", h.dir->path() + "/keys", "--object-home",
                                 h.dir->path() + "/oh"},
        net_.Ns(h.name));
    ASSERT_EQ(h.listener->WaitPort(), 7461) << h.listener->Log();
  }
  // Only the bridge joins them: the server cannot reach a host's loopback.
  auto local = Kvn({"host", "add", "loop", "127.0.0.1:7461"});
  ASSERT_EQ(local.status, 0);
  auto unreachable = Kvn({"backup", "--host", "loop", "/tmp"});
  EXPECT_EQ(unreachable.status, 3);
  EXPECT_NE(unreachable.err.find("Connection refused"), std::string::npos) << unreachable.err;

  std::vector<std::future<dztest::RunResult>> jobs;
  for (Host& h : hosts) {
    const std::string tree = h.dir->path() + "/tree";
    jobs.push_back(std::async(std::launch::async, [this, &h, tree] {
      return Kvn({"backup", "--host", h.name, "--keep-atime", tree});
    }));
  }
  std::map<std::string, int> sessionOf;
  for (size_t i = 0; i < hosts.size(); ++i) {
    auto r = jobs[i].get();
    ASSERT_EQ(r.status, 0) << hosts[i].name << ": " << Describe(r) << hosts[i].listener->Log();
    sessionOf[hosts[i].name] = std::stoi(r.out.substr(r.out.find("session ") + 8));
  }
  std::set<int> numbers;
  for (auto& [n, s] : sessionOf) numbers.insert(s);
  EXPECT_EQ(numbers, (std::set<int>{2, 3, 4}));  // 1 is the failed job to "loop"
  for (Host& h : hosts) {
    // The agent's log on each host says which server asked, by its address.
    EXPECT_NE(h.listener->WaitFor("server backup-server: job ended", 30), "") << h.listener->Log();
    EXPECT_NE(h.listener->Log().find(h.name == "hc" ? "[fd77::1]" : "10.77.0.1:"), std::string::npos)
        << h.listener->Log();
  }

  // ha's session onto hb, then compared there.
  const std::string haTree = hosts[0].dir->path() + "/tree";
  auto original = Tree(haTree);
  dztest::TempDir dest;
  auto r = Kvn({"restore", std::to_string(sessionOf["ha"]), "--host", "hb", "--to", dest.path()});
  ASSERT_EQ(r.status, 0) << Describe(r);
  ExpectSameTree(original, dest.path() + haTree);
  EXPECT_EQ(dztest::ReadFile(dest.path() + haTree + "/whose"), "ha\n");
  auto c = Kvn({"compare", std::to_string(sessionOf["ha"]), "--host", "hb", "--dir", dest.path()});
  EXPECT_EQ(c.status, 0) << Describe(c);
  EXPECT_NE(hosts[1].listener->WaitFor("server backup-server: job ended", 30, 3), "") << hosts[1].listener->Log();
  for (Host& h : hosts) EXPECT_EQ(h.listener->Stop(), 0) << h.listener->Log();
}

TEST_F(NamespaceHostsTest, HostsWhoseLinkIsCutMidJobFailTheirJobsAndTheNextJobWorks) {
  // Nothing tells the server that a host has gone: its job fails once
  // nothing has come for the agent time-out. One host backs up whole
  // first; then a backup, a restore of that session and a compare run on
  // three other hosts at once, each cut off from the network while its job
  // waits for the agent (held on the host before it starts).
  struct Host {
    std::string name, v4, kind;  // kind: the job cut off there
    std::unique_ptr<dztest::TempDir> dir;
    std::unique_ptr<ListenerProcess> listener;
  };
  std::vector<Host> hosts(4);
  const char* kinds[] = {"", "backup", "restore", "compare"};
  for (size_t i = 0; i < hosts.size(); ++i) {
    Host& h = hosts[i];
    h.name = std::string("h") + char('a' + i);
    h.v4 = "10.77.0." + std::to_string(2 + i);
    h.kind = kinds[i];
    ASSERT_TRUE(net_.Attach(h.name, h.v4, "fd77::" + std::to_string(2 + i)));
    h.dir = std::make_unique<dztest::TempDir>();
    const std::string dir = h.dir->path();
    MakeTree(dir);
    ASSERT_EQ(Kvn({"host", "add", h.name, h.v4 + ":7461", "--key-out", dir + "/keys"}).status, 0);
    std::vector<std::string> args = {"--listen", h.v4 + ":7461", "--keys", dir + "/keys", "--object-home", dir + "/oh"};
    if (!h.kind.empty()) args.insert(args.end(), {"--agent", MarkingAgent(*h.dir, "sleep 2\n")});
    h.listener = std::make_unique<ListenerProcess>(dir + "/listener.log", args, net_.Ns(h.name));
    ASSERT_EQ(h.listener->WaitPort(), 7461) << h.listener->Log();
  }
  const std::string source = hosts[0].dir->path() + "/tree";
  auto first = Kvn({"backup", "--host", "ha", source});
  ASSERT_EQ(first.status, 0) << Describe(first) << hosts[0].listener->Log();

  dztest::TempDir dest;
  std::vector<std::future<dztest::RunResult>> jobs;
  for (size_t i = 1; i < hosts.size(); ++i) {
    const Host& h = hosts[i];
    std::vector<std::string> args = {h.kind};
    if (h.kind == "backup") args.push_back(h.dir->path() + "/tree");
    else args.push_back("1");
    if (h.kind == "restore") args.insert(args.end(), {"--to", dest.path()});
    if (h.kind == "compare") args.insert(args.end(), {"--dir", source});
    args.insert(args.end(), {"--host", h.name, "--agent-timeout", "3"});
    jobs.push_back(std::async(std::launch::async, [this, args] { return Kvn(args); }));
  }
  for (size_t i = 1; i < hosts.size(); ++i) {
    ASSERT_NE(hosts[i].listener->WaitFor("job started", 30), "") << hosts[i].listener->Log();
    ASSERT_EQ(Ip("-n " + net_.Ns(hosts[i].name) + " link del eth0"), 0);
  }
  for (size_t i = 1; i < hosts.size(); ++i) {
    const Host& h = hosts[i];
    auto r = jobs[i - 1].get();
    SCOPED_TRACE(h.kind + " on " + h.name);
    EXPECT_EQ(r.status, 3) << Describe(r);
    EXPECT_NE(r.err.find("the connection to host " + h.name + " (" + h.v4 +
                         ":7461) was lost: the agent was silent for 3 s"),
              std::string::npos)
        << r.err;
  }
  // The next job works and gets the next session; the failed backup's
  // session says why.
  auto ok = Kvn({"backup", "--host", "ha", source});
  EXPECT_EQ(ok.status, 0) << Describe(ok) << hosts[0].listener->Log();
  EXPECT_NE(ok.out.find("session 3: ok"), std::string::npos) << ok.out;
  auto list = Kvn({"list"});
  EXPECT_NE(list.out.find("the agent was silent for 3 s"), std::string::npos) << list.out;
  // A cut-off host's listener still stops, ending the job it still holds.
  for (Host& h : hosts) EXPECT_EQ(h.listener->Stop(), 0) << h.listener->Log();
}

}  // namespace
}  // namespace kvntest
