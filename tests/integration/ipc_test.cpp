// Jobs that must end and leave nothing behind: agents that cannot register
// their ring or run as an ordinary user, agents that go silent or are killed
// outright, a store whose file system is full, and many backups at once into
// one new store. Every program runs bounded in time.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kvn_fixture.h"
#include "tree_fixture.h"

namespace {

using dztest::ReadFile;
using dztest::RunFor;
using dztest::RunResult;
using dztest::TempDir;
using dztest::WriteFile;
using kvntest::Describe;
using kvntest::kKvn;

// A kvnserver command on `store`, bounded in time.
RunResult Kvn(const TempDir& store, std::vector<std::string> args, int seconds = 60) {
  std::vector<std::string> argv = {kKvn, "--data", store.path(), "--quiet"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunFor(seconds, argv);
}

// A small tree anybody may read.
void MakeSource(const std::string& dir) {
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  WriteFile(dir + "/a.txt", "alpha\n");
  WriteFile(dir + "/b.bin", kvntest::Pattern(100000, 3));
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
  WriteFile(dir + "/sub/c.txt", "gamma\n");
  for (const char* f : {"/a.txt", "/b.bin", "/sub/c.txt"}) ASSERT_EQ(chmod((dir + f).c_str(), 0644), 0);
}

// ---- System V objects ------------------------------------------------------------------------

using IpcId = std::pair<char, int>;  // 'm' segment, 's' semaphore set

// Every object the kernel lists now.
std::set<IpcId> SystemIpc() {
  std::set<IpcId> out;
  for (auto [kind, file] : {std::pair{'m', "/proc/sysvipc/shm"}, std::pair{'s', "/proc/sysvipc/sem"}}) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      long long key;
      int id;
      if (fields >> key >> id) out.insert({kind, id});
    }
  }
  return out;
}

// What the agents of a store registered: all records, or the live ones only.
std::set<IpcId> Registered(const TempDir& store, bool liveOnly) {
  std::set<IpcId> out;
  std::istringstream in(ReadFile(store / "agent/logs/uag.ipc"));
  std::string line;
  while (std::getline(in, line)) {
    size_t at = line[0] == '#' ? 1 : 0;
    if (line.size() < at + 2 || (line[at] != 'm' && line[at] != 's') || (liveOnly && at)) continue;
    out.insert({line[at], atoi(line.c_str() + at + 1)});
  }
  return out;
}

bool Exists(IpcId o) {
  if (o.first == 'm') {
    struct shmid_ds ds;
    return shmctl(o.second, IPC_STAT, &ds) == 0;
  }
  struct semid_ds ds;
  return semctl(o.second, 0, IPC_STAT, &ds) == 0;
}

// Objects of the store's agents still in the system, but not those that were
// there before the test began (identifiers are unique for a long while, but
// the test must not blame others' objects).
std::vector<IpcId> LeftBehind(const TempDir& store, const std::set<IpcId>& before) {
  std::vector<IpcId> left;
  for (IpcId o : Registered(store, false))
    if (!before.count(o) && Exists(o)) left.push_back(o);
  return left;
}

std::string Names(const std::vector<IpcId>& v) {
  std::string s;
  for (auto [k, id] : v) s += std::string(1, k) + std::to_string(id) + " ";
  return s;
}

// ---- Processes --------------------------------------------------------------------------------

pid_t ParentOf(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  char state;
  int ppid = -1;
  return sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 ? ppid : -1;
}

// The state letter of /proc/PID/stat ('T' when stopped), or 0.
char StateOf(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  char state = 0;
  if (close != std::string::npos) sscanf(stat.c_str() + close + 1, " %c", &state);
  return state;
}

// Kills the processes so that none of them can clean up after another's
// death: all are stopped first (bounded wait), then killed together.
void KillWithoutCleanUp(const std::vector<pid_t>& victims) {
  for (pid_t p : victims) kill(p, SIGSTOP);
  for (int i = 0; i < 500; ++i) {
    bool all = true;
    for (pid_t p : victims) all = all && StateOf(p) == 'T';
    if (all) break;
    usleep(2000);
  }
  for (pid_t p : victims) kill(p, SIGKILL);
}

std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = atoi(name.c_str());
    if (ParentOf(pid) == parent) out.push_back(pid);
  }
  return out;
}

// Waits (bounded) until the store's agent has its ring and has forked its
// helper: a live segment record whose segment both processes attach.
bool WaitForRing(const TempDir& store, const std::set<IpcId>& known, IpcId* segment, pid_t* creator) {
  for (int i = 0; i < 2000; ++i) {
    for (IpcId o : Registered(store, true)) {
      struct shmid_ds ds;
      if (o.first != 'm' || known.count(o) || shmctl(o.second, IPC_STAT, &ds) != 0 || ds.shm_nattch < 2) continue;
      *segment = o;
      *creator = ds.shm_cpid;
      return true;
    }
    usleep(10000);
  }
  return false;
}

// A backup kept busy for a while: the agent tests file locks (-l) and one
// file stays locked, so it retries every 5 seconds with the ring in place.
struct StalledBackup {
  TempDir src;
  std::unique_ptr<dztest::LockHolder> lock;
  RunResult result;
  std::thread runner;

  StalledBackup(const TempDir& store, std::vector<std::string> extra) {
    MakeSource(src.path());
    WriteFile(src / "held", "held\n");
    lock = std::make_unique<dztest::LockHolder>(src / "held");
    std::vector<std::string> args = {"backup", "--agent-arg", "-l"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(src.path());
    runner = std::thread([this, &store, args] { result = Kvn(store, args, 90); });
  }
  ~StalledBackup() {
    lock.reset();
    if (runner.joinable()) runner.join();
  }
  RunResult& Wait() {
    if (runner.joinable()) runner.join();
    return result;
  }
};

// ---- An agent that runs as another user ------------------------------------------------------

// The job's user may not open the object home's registration file; the ring
// is registered all the same (the file is opened before the switch), so a
// killed job of that user is reclaimable like any other, and no message says
// the file could not be opened.
TEST(JobEnds, AsAnOrdinaryUserTheRingIsRegisteredAndRemoved) {
  if (geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
  TempDir store, src;
  MakeSource(src.path());
  const auto before = SystemIpc();
  RunResult r = Kvn(store, {"backup", "--job-option", "node.pszUserName=nobody", src.path()}, 60);
  ASSERT_FALSE(r.timedOut) << "the job hung\n" << Describe(r);
  EXPECT_EQ(r.status, 0) << Describe(r);
  EXPECT_EQ(r.err.find("AW300008"), std::string::npos) << Describe(r);
  RunResult l = Kvn(store, {"list"});
  EXPECT_NE(l.out.find(" ok "), std::string::npos) << Describe(l);
  EXPECT_EQ(Registered(store, false).size(), 2u) << "one segment and one semaphore set were registered";
  EXPECT_TRUE(Registered(store, true).empty()) << "their records are cleared";
  EXPECT_TRUE(LeftBehind(store, before).empty()) << Names(LeftBehind(store, before));
}

// ---- An agent that goes silent ----------------------------------------------------------------------

TEST(JobEnds, SilentAgentIsStoppedAndItsSessionFails) {
  TempDir store;
  const auto before = SystemIpc();
  RunResult r;
  {
    StalledBackup b(store, {"--agent-timeout", "2"});
    r = b.Wait();
  }
  ASSERT_FALSE(r.timedOut) << Describe(r);
  EXPECT_EQ(r.status, 3) << Describe(r);
  EXPECT_NE(r.err.find("the agent was silent for 2 s"), std::string::npos) << Describe(r);
  RunResult l = Kvn(store, {"list"});
  EXPECT_NE(l.out.find("failed"), std::string::npos) << l.out;
  EXPECT_NE(l.out.find("the agent was silent for 2 s and was stopped"), std::string::npos) << l.out;
  EXPECT_TRUE(LeftBehind(store, before).empty()) << Names(LeftBehind(store, before));
}

TEST(JobEnds, AgentTimeoutOnTheCommandLine) {
  TempDir store;
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"backup", "--agent-timeout", "x", "/tmp"}, 2},
      {{"backup", "--agent-timeout", "-1", "/tmp"}, 2},
      {{"backup", "--agent-timeout", "5K", "/tmp"}, 2},
      {{"backup", "--agent-timeout"}, 2},
  };
  for (const Case& c : cases) {
    RunResult r = Kvn(store, c.args, 30);
    EXPECT_EQ(r.status, c.status) << c.args[2] << "\n" << Describe(r);
    EXPECT_NE(r.err.find("--agent-timeout"), std::string::npos) << Describe(r);
  }
  RunResult h = RunFor(30, {kKvn, "backup", "--help"});
  EXPECT_NE(h.out.find("--agent-timeout SECONDS"), std::string::npos);
}

// ---- Agents killed outright --------------------------------------------------------------------------

TEST(JobEnds, RingOfKilledAgentsIsReclaimedButALiveOneIsNot) {
  TempDir store, other;
  MakeSource(other.path());
  const auto before = SystemIpc();
  IpcId segment{};
  pid_t agent = -1;
  std::set<IpcId> stalledObjects;
  {
    StalledBackup stalled(store, {});
    ASSERT_TRUE(WaitForRing(store, {}, &segment, &agent)) << "the stalled agent never made its ring";
    stalledObjects = Registered(store, true);
    ASSERT_EQ(stalledObjects.size(), 2u) << "one segment and one semaphore set";

    // Another job while the first one lives: its ring stays.
    RunResult r = Kvn(store, {"backup", other.path()});
    ASSERT_FALSE(r.timedOut) << Describe(r);
    EXPECT_EQ(r.status, 0) << Describe(r);
    for (IpcId o : stalledObjects) EXPECT_TRUE(Exists(o)) << "a live agent's object was removed: " << o.first << o.second;

    // Both agent processes die without any clean-up.
    std::vector<pid_t> victims = ChildrenOf(agent);
    victims.push_back(agent);
    ASSERT_EQ(victims.size(), 2u);
    KillWithoutCleanUp(victims);
    RunResult killed = stalled.Wait();
    EXPECT_FALSE(killed.timedOut) << Describe(killed);
    EXPECT_EQ(killed.status, 3) << Describe(killed);
  }
  for (IpcId o : stalledObjects) EXPECT_TRUE(Exists(o)) << "nothing removes them before the next agent";

  RunResult next = Kvn(store, {"backup", other.path()});
  ASSERT_FALSE(next.timedOut) << Describe(next);
  EXPECT_EQ(next.status, 0) << Describe(next);
  for (IpcId o : stalledObjects) {
    EXPECT_FALSE(Exists(o)) << "left behind: " << o.first << o.second;
    EXPECT_FALSE(Registered(store, true).count(o)) << "its record is still live";
  }
  EXPECT_TRUE(LeftBehind(store, before).empty()) << Names(LeftBehind(store, before));
  // Whatever the outcome, nothing of this test stays in the system.
  for (IpcId o : stalledObjects)
    if (Exists(o)) o.first == 'm' ? shmctl(o.second, IPC_RMID, nullptr) : semctl(o.second, 0, IPC_RMID);
}

// ---- A full store ----------------------------------------------------------------------------------

// A small file system of the test's own, unmounted however the test ends.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const std::string& size) {
    mounted_ = mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) umount2(dir_.path().c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  bool mounted_ = false;
};

// Writes until the file system takes no more.
void Fill(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  std::string block(65536, 'x');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  for (;;)
    if (write(fd, "x", 1) != 1) break;
  close(fd);
}

int CountLines(const std::string& text, const std::string& what) {
  int n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) n += line.find(what) != std::string::npos;
  return n;
}

TEST(FullStore, BackupSaysSoAndEarlierSessionsStayReadable) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
  SmallFileSystem fs("4m");
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
  const std::string data = fs.path() + "/store";
  auto kvn = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {kKvn, "--data", data, "--quiet"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunFor(60, argv);
  };
  TempDir src, big, dest;
  MakeSource(src.path());
  WriteFile(big / "large", kvntest::Pattern(6 << 20, 9));

  RunResult first = kvn({"backup", src.path()});
  ASSERT_EQ(first.status, 0) << Describe(first);

  // The store fills while a backup runs, then is filled to the last byte.
  RunResult filling = kvn({"backup", big.path()});
  EXPECT_EQ(filling.status, 3) << Describe(filling);
  EXPECT_EQ(CountLines(filling.err, "store full: "), 1) << Describe(filling);
  Fill(fs.path() + "/filler");

  RunResult full = kvn({"backup", src.path()});
  EXPECT_EQ(full.status, 3) << Describe(full);
  EXPECT_EQ(CountLines(full.err, "kvnserver: store full: "), 1) << Describe(full);
  EXPECT_NE(full.err.find(" bytes free on " + data), std::string::npos) << Describe(full);
  EXPECT_EQ(CountLines(full.err, "kvnserver:"), 1) << "one line\n" << Describe(full);

  struct Case {
    std::vector<std::string> args;
    std::string shows;
  } readers[] = {
      {{"list"}, "      1  ok  "},
      {{"list", "1"}, "sub/c.txt"},
      {{"restore", "1", "--to", dest.path()}, "restore: "},
      {{"compare", "1"}, "0 differences"},
  };
  for (const Case& c : readers) {
    RunResult r = kvn(c.args);
    EXPECT_FALSE(r.timedOut) << c.args[0];
    EXPECT_EQ(r.status, 0) << c.args[0] << "\n" << Describe(r);
    EXPECT_NE(r.out.find(c.shows), std::string::npos) << c.args[0] << "\n" << Describe(r);
  }
  const std::string restored = dest.path() + kvntest::BelowMount(src.path());
  EXPECT_EQ(ReadFile(restored + "/sub/c.txt"), "gamma\n");
  EXPECT_TRUE(ReadFile(restored + "/b.bin") == ReadFile(src / "b.bin")) << "b.bin differs";
  // The session cut off by the full store is not taken for a good one.
  RunResult l = kvn({"list", "--json"});
  EXPECT_EQ(CountLines(l.out, "\"failed\""), 1) << l.out;
  EXPECT_EQ(CountLines(l.out, "store full: "), 1) << l.out;
}

// ---- Many backups at once into one new store ---------------------------------------------------------

// Processes that keep processors busy while they live.
class Load {
 public:
  explicit Load(int n) {
    for (int i = 0; i < n; ++i) {
      pid_t p = fork();
      if (p == 0) {
        for (unsigned long x = 0;; ++x) asm volatile("" : "+r"(x));
      }
      if (p > 0) pids_.push_back(p);
    }
  }
  ~Load() {
    for (pid_t p : pids_) kill(p, SIGKILL);
    for (pid_t p : pids_) waitpid(p, nullptr, 0);
  }

 private:
  std::vector<pid_t> pids_;
};

TEST(Concurrency, EightBackupsAtOnceIntoOneNewStore) {
  constexpr int kRounds = 30, kJobs = 8;
  TempDir src;
  MakeSource(src.path());
  const auto before = SystemIpc();
  Load load(3);
  const auto t0 = std::chrono::steady_clock::now();
  for (int round = 0; round < kRounds && !HasFailure(); ++round) {
    TempDir store;
    std::vector<RunResult> results(kJobs);
    std::vector<std::thread> jobs;
    for (int j = 0; j < kJobs; ++j)
      jobs.emplace_back([&, j] { results[size_t(j)] = Kvn(store, {"backup", src.path()}, 60); });
    for (auto& t : jobs) t.join();
    for (const RunResult& r : results) {
      EXPECT_FALSE(r.timedOut) << "round " << round << ": a job hung\n" << Describe(r);
      EXPECT_EQ(r.status, 0) << "round " << round << "\n" << Describe(r);
      EXPECT_EQ(r.out.find("locked"), std::string::npos) << Describe(r);
      EXPECT_EQ(r.err.find("locked"), std::string::npos) << Describe(r);
    }
    RunResult l = Kvn(store, {"list"});
    EXPECT_EQ(CountLines(l.out, " ok "), kJobs) << l.out;
    EXPECT_TRUE(Registered(store, true).empty()) << "live records after every job has ended";
    EXPECT_TRUE(LeftBehind(store, before).empty()) << Names(LeftBehind(store, before));
  }
  RecordProperty("seconds", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                               std::chrono::steady_clock::now() - t0).count()));
}

}  // namespace
