// The real device agent program, driven by the agent's own ring code in this
// process (with the fixture's socket pair as the server for device events).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <set>
#include <sstream>

#include "unit/device/device_fixture.h"

namespace {

using namespace devtest;

const std::string kDagent = std::string(DZ_BIN_DIR) + "/dagent";
constexpr size_t E = kElementSize;

class DagentProgram : public nettest::NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    SHMModuleError = 0;
    api_LocalBackupMode = 0;
    dagent_g_shmid = -1;
    SetDeviceEventHandler(PAGProcessDeviceEvent);
  }
  void TearDown() override {
    int sem = semid_;
    DetachLocalSHM();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (shmid_ >= 0) {
      EXPECT_FALSE(IpcListed("shm", shmid_)) << "segment left behind";
    }
    if (sem >= 0) {
      EXPECT_FALSE(IpcListed("sem", sem)) << "semaphore set left behind";
      semctl(sem, 0, IPC_RMID);
    }
    SHMModuleError = 0;
    dagent_g_shmid = -1;
    SetDeviceEventHandler(nullptr);
    NetTest::TearDown();
  }

  // Starts dagent with these options, reading the segment id it prints. A
  // backup's media directory is the fixture's; a restore names its file in
  // the options.
  void Launch(std::vector<std::string> options, std::string jobType = "1") {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      std::vector<std::string> args{kDagent};
      if (jobType == "1") args.insert(args.end(), {"--media-dir", media_.path()});
      args.insert(args.end(), options.begin(), options.end());
      args.push_back(jobType);
      args.push_back("-");
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(kDagent.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    char line[32] = {};
    ssize_t n = read(out[0], line, sizeof line - 1);
    close(out[0]);
    ASSERT_GT(n, 0) << "dagent printed no segment id";
    shmid_ = atoi(line);
    dagent_g_shmid = shmid_;  // as ConnectToDeviceAgent finds it
    if (jobType == "1") {
      ASSERT_EQ(initializeLocalSHM(shmid_), 0);
    } else {
      ASSERT_EQ(initializeLocalSHM_restore(shmid_), 0);
    }
    semid_ = GetInt(ctl_, kSemId);
  }
  int Wait() {
    int st = nettest::ChildStatus(pid_);
    pid_ = -1;
    return st;
  }

  // One session the way a local backup ends it: the data, the rest of the
  // set, padding to 64 KiB, then CMD_EOS.
  // (Tar and cpio sessions send no CMD_BOS: their first element opens them.)
  int Session(const std::string& data, bool bos = true) {
    if (bos)
      if (int r = SendCommandToDeviceAgent(CMD_BOS)) return r;
    if (int r = SHMWrite(data.data(), data.size())) return r;
    std::string zeros(getRemainingSize(), '\0');
    if (int r = SHMWrite(zeros.data(), zeros.size())) return r;
    if (int r = SHMPadChunks(nullptr, getRemainingSizeForSessionEnd())) return r;
    return SendEOSToDeviceAgent();
  }
  std::string Media(int k) { return dztest::ReadFile(media_ / ("session-" + std::to_string(k) + ".media")); }
  std::vector<std::string> MediaFiles() {
    auto r = dztest::Run({"/bin/ls", media_.path()}, {});
    std::vector<std::string> names;
    size_t p = 0, q;
    while ((q = r.out.find('\n', p)) != std::string::npos) {
      names.push_back(r.out.substr(p, q - p));
      p = q + 1;
    }
    return names;
  }

  // The server's side of device events: answers each request with its own command.
  std::thread ServeEvents(int count) {
    requests_.clear();
    return std::thread([this, count] {
      for (int i = 0; i < count; ++i) {
        nettest::Packet p = ServerReads();
        while (p.h.command == TLI_TP_TAPE_DUMMY_WRITE) p = ServerReads();
        if (p.h.command == 0) return;
        requests_.push_back(p.h.command);
        ServerSends(p.h.command, 0, "");
      }
      char buf[4096];
      while (read(peer(), buf, sizeof buf) > 0) {
      }
    });
  }

  // A restore's reads: whole elements until the end of data (or a failure),
  // at most `most` bytes.
  int ReadAll(std::string* out, size_t most = SIZE_MAX) {
    std::string buf(4 * E, '\0');
    for (;;) {
      size_t got = 0;
      int r = LocalReadTapeDataBulk(buf.data(), buf.size(), &got);
      out->append(buf.data(), got);
      if (r != 0 || out->size() >= most) return r;
    }
  }
  int Locate(uint32_t chunk) {
    unsigned char pos[8] = {};
    dz::put_be32(pos, chunk);
    return SendQFALocateToDeviceAgent(CMD_QFA_LOCATE, pos, sizeof pos);
  }
  std::string WriteMedia(const std::string& bytes) {
    std::string path = media_ / "session.media";
    dztest::WriteFile(path, bytes);
    return path;
  }

  dztest::TempDir media_;
  std::vector<int> requests_;  // device-event requests the server saw
  pid_t pid_ = -1;
  int shmid_ = -1;
  int semid_ = -1;
};

// Equal media, reported by size and first difference (never the bytes).
::testing::AssertionResult SameMedia(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return ::testing::AssertionFailure() << "media of " << got.size() << " bytes, want " << want.size()
                                       << "; first difference at " << i;
}

// The session's bytes, then zeros to the end of the current 64 KiB set: a
// whole set of them when the data end exactly at a set's end.
std::string Padded(const std::string& data) {
  std::string s = data;
  s.resize((s.size() / (4 * E) + 1) * (4 * E), '\0');
  return s;
}

TEST_F(DagentProgram, SessionsGoToMediaFilesWithTheir64KPadding) {
  Launch({"--buffers", "8"});
  auto server = ServeEvents(0);
  std::string one = Pattern(300 * 1024 + 5), two = Pattern(4 * E, 3);
  std::string three = Pattern(E + 9, 5);
  ASSERT_EQ(Session(one), 0);
  ASSERT_EQ(Session(two), 0);
  ASSERT_EQ(Session(three, /*bos=*/false), 0);
  ASSERT_EQ(SendCommandToDeviceAgent(CMD_EOJ), 0);
  DetachLocalSHM();
  EXPECT_EQ(Wait(), 0);
  shutdown(peer(), SHUT_RDWR);
  server.join();
  EXPECT_TRUE(SameMedia(Media(1), Padded(one)));
  EXPECT_TRUE(SameMedia(Media(2), Padded(two)));
  EXPECT_TRUE(SameMedia(Media(3), Padded(three)));
  EXPECT_EQ(MediaFiles(), (std::vector<std::string>{"session-1.media", "session-2.media", "session-3.media"}));
}

TEST_F(DagentProgram, DeviceEventsMidSession) {
  struct Case {
    const char* kind;
    int request;       // what the agent asks of the server
    int writeResult;   // of the session's writes
    bool kept;         // the session is on media at the end
    const char* says;  // in the agent's log
  } cases[] = {
      {"span", 37, 0, true, "TAPE SPAN required"},
      {"purge", 155, 0, true, "FSD threshold hits"},
      {"clean", 154, 0, true, "Tape Drive Clean Requested"},
      {"eom", 0, 2, false, "MSG300292"},
      {"error", 0, 100, false, "MSG300292"},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.kind);
    SHMModuleError = 0;
    Launch({"--buffers", "8", "--event", c.kind, "5"});
    auto server = ServeEvents(c.request ? 1 : 0);
    ClearLog();
    std::string data = Pattern(40 * E + 100);
    int r = Session(data);
    EXPECT_EQ(r, c.writeResult);
    if (r != 0) {
      EXPECT_EQ(SHMModuleError, SHM_ERR_DEVICE_STATUS);
      if (c.writeResult == 100) {
        EXPECT_TRUE(Logged(300292));
      }
    }
    // The end of the job without the session's end: the session is not kept.
    EXPECT_EQ(SendCommandToDeviceAgent(CMD_EOJ), 0);
    DetachLocalSHM();
    EXPECT_EQ(Wait(), r == 0 ? 0 : 1);
    shutdown(peer(), SHUT_RDWR);
    server.join();
    EXPECT_EQ(requests_, c.request ? std::vector<int>{c.request} : std::vector<int>{});
    if (c.says) {
      EXPECT_NE(Log().find(c.says), std::string::npos) << c.says;
    }
    if (c.kept) {
      EXPECT_TRUE(SameMedia(Media(1), Padded(data)));
    }
    EXPECT_EQ(MediaFiles(), c.kept ? std::vector<std::string>{"session-1.media"} : std::vector<std::string>{});
    for (auto& f : MediaFiles()) unlink((media_ / f).c_str());
    // a fresh server connection for the next case
    TearDown();
    SetUp();
  }
}

// The session's bytes as a restore reads them: whole elements, the last one
// made up with zeros.
std::string Elements(const std::string& data) {
  std::string s = data;
  s.resize((s.size() + E - 1) / E * E, '\0');
  return s;
}

TEST_F(DagentProgram, RestoreReadsTheMediaFileFromWhereTheAgentLocates) {
  const std::string data = Pattern(10 * E + 100, 7);
  Launch({"--media", WriteMedia(data), "--buffers", "4"}, "2");
  auto server = ServeEvents(0);
  std::string whole;
  EXPECT_EQ(ReadAll(&whole), 162);
  EXPECT_TRUE(SameMedia(whole, Elements(data)));

  // Forward, backward, and to the last element, each after reading a little
  // (the ring still holds elements before the new position).
  for (uint32_t chunk : {3u, 1u, 10u, 0u}) {
    SCOPED_TRACE(chunk);
    ASSERT_EQ(Locate(chunk), 0);
    std::string got;
    int r = ReadAll(&got, 2 * E);
    const std::string want = Elements(data).substr(chunk * E, 2 * E);
    EXPECT_EQ(r, chunk == 10 ? 162 : 0);
    EXPECT_TRUE(SameMedia(got.substr(0, want.size()), want));
  }
  // A position past the session's end is refused and says why.
  ClearLog();
  EXPECT_EQ(Locate(11), CMD_STATUS_ERROR);
  EXPECT_NE(Log().find("lies beyond the session's end (11 chunks)"), std::string::npos);

  ASSERT_EQ(SendCommandToDeviceAgent(CMD_EOJ), 0);
  DetachLocalSHM();
  EXPECT_EQ(Wait(), 0);
  shutdown(peer(), SHUT_RDWR);
  server.join();
}

TEST_F(DagentProgram, DeviceEventsMidRestore) {
  struct Case {
    const char* kind;
    int request;       // what the agent asks of the server
    int readResult;    // of the reads to the end
    size_t elements;   // delivered
    const char* says;  // in the agent's log
  } cases[] = {
      {"span", 37, 162, 12, "TAPE SPAN required"},
      {"purge", 155, 162, 12, "FSD threshold hits"},
      {"clean", 154, 162, 12, "Tape Drive Clean Requested"},
      {"eom", 0, 162, 5, nullptr},  // the media end there: the data stop short
      {"error", 0, 100, 5, "MSG300292"},
  };
  const std::string data = Pattern(12 * E, 5);
  for (auto c : cases) {
    SCOPED_TRACE(c.kind);
    SHMModuleError = 0;
    Launch({"--media", WriteMedia(data), "--buffers", "4", "--event", c.kind, "5"}, "2");
    auto server = ServeEvents(c.request ? 1 : 0);
    ClearLog();
    std::string got;
    EXPECT_EQ(ReadAll(&got), c.readResult);
    // Whatever arrived is the session's start, in order.
    ASSERT_LE(got.size(), data.size());
    EXPECT_TRUE(SameMedia(got, data.substr(0, got.size())));
    if (c.readResult == 162) {
      EXPECT_EQ(got.size(), c.elements * E);
    } else {
      EXPECT_TRUE(Logged(300292));
    }
    EXPECT_EQ(SendCommandToDeviceAgent(CMD_EOJ), 0);
    DetachLocalSHM();
    EXPECT_EQ(Wait(), 0);
    shutdown(peer(), SHUT_RDWR);
    server.join();
    EXPECT_EQ(requests_, c.request ? std::vector<int>{c.request} : std::vector<int>{});
    if (c.says) {
      EXPECT_NE(Log().find(c.says), std::string::npos) << c.says;
    }
    TearDown();
    SetUp();
  }
}

TEST_F(DagentProgram, LocateWaitsForTheDeviceEventItNeeds) {
  const std::string data = Pattern(6 * E, 9);
  Launch({"--media", WriteMedia(data), "--buffers", "4", "--event", "purge", "0"}, "2");
  auto server = ServeEvents(1);
  unsigned char pos[8] = {};
  dz::put_be32(pos, 4);
  ASSERT_EQ(SendQFALocateToDeviceAgent(CMD_QFA_LOCATE, pos, sizeof pos), 0);
  EXPECT_EQ(dz::get_be32(pos), 4u) << "the answer's position comes back over the data";
  std::string got;
  EXPECT_EQ(ReadAll(&got), 162);
  EXPECT_TRUE(SameMedia(got, data.substr(4 * E)));
  ASSERT_EQ(SendCommandToDeviceAgent(CMD_EOJ), 0);
  DetachLocalSHM();
  EXPECT_EQ(Wait(), 0);
  shutdown(peer(), SHUT_RDWR);
  server.join();
  EXPECT_EQ(requests_, std::vector<int>{155});
}

TEST_F(DagentProgram, KilledDeviceAgentEndsTheWaitAndLeavesNoIpc) {
  Launch({"--buffers", "4"});
  int sem = semid_;
  auto server = ServeEvents(0);
  ASSERT_EQ(SendCommandToDeviceAgent(CMD_BOS), 0);
  // A child of the agent that holds the segment too (as the agent's own
  // processes may) must not keep the dead device agent looking alive.
  pid_t holder = fork();
  if (holder == 0) {
    sleep(30);
    _exit(0);
  }
  // A device agent that stops consuming, then dies: the ring stays full.
  kill(pid_, SIGSTOP);
  std::thread killer([this] {
    usleep(200000);
    kill(pid_, SIGKILL);
  });
  std::string data = Pattern(64 * E);
  int r = 0;
  for (size_t off = 0; off < data.size() && r == 0; off += E) r = SHMWrite(data.data() + off, E);
  killer.join();
  EXPECT_EQ(waitpid(holder, nullptr, WNOHANG), 0) << "the wait ended only when the holder went";
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  EXPECT_EQ(r, 100);
  EXPECT_FALSE(IpcListed("sem", sem)) << "the agent removes a dead device agent's semaphores";
  DetachLocalSHM();
  EXPECT_FALSE(IpcListed("shm", shmid_));
  shutdown(peer(), SHUT_RDWR);
  server.join();
}

TEST_F(DagentProgram, DeviceAgentKilledMidRestoreEndsTheReadAndLeavesNoIpc) {
  Launch({"--media", WriteMedia(Pattern(64 * E)), "--buffers", "4"}, "2");
  int sem = semid_;
  auto server = ServeEvents(0);
  std::string got;
  ASSERT_EQ(ReadAll(&got, 4 * E), 0);
  // A device agent that stops producing, then dies: the ring runs dry.
  kill(pid_, SIGSTOP);
  std::thread killer([this] {
    usleep(200000);
    kill(pid_, SIGKILL);
  });
  int r = ReadAll(&got);
  killer.join();
  EXPECT_EQ(r, 100);
  EXPECT_LT(got.size(), 64 * E);
  EXPECT_FALSE(IpcListed("sem", sem)) << "the agent removes a dead device agent's semaphores";
  DetachLocalSHM();
  EXPECT_FALSE(IpcListed("shm", shmid_));
  shutdown(peer(), SHUT_RDWR);
  server.join();
}

TEST_F(DagentProgram, KilledAgentEndsTheDeviceAgent) {
  for (const std::string type : {"1", "2"}) {
    SCOPED_TRACE("job type " + type);
    if (type == "1") {
      Launch({"--buffers", "8"});
    } else {
      Launch({"--media", WriteMedia(Pattern(40 * E)), "--buffers", "8"}, "2");
    }
    DetachLocalSHM();
    pid_t agent = fork();
    if (agent == 0) {
      if (type == "1") {
        if (initializeLocalSHM(shmid_) != 0 || SendCommandToDeviceAgent(CMD_BOS) != 0) _exit(1);
        std::string data = Pattern(3 * E);
        SHMWrite(data.data(), data.size());
      } else {
        std::string got;
        if (initializeLocalSHM_restore(shmid_) != 0 || ReadAll(&got, E) != 0) _exit(1);
      }
      raise(SIGKILL);
    }
    EXPECT_EQ(nettest::ChildStatus(agent), 128 + SIGKILL);
    EXPECT_EQ(Wait(), 2);
    EXPECT_FALSE(IpcListed("shm", shmid_));
    if (type == "1") {
      EXPECT_TRUE(MediaFiles().empty()) << "the unfinished session is not kept";
    }
  }
}

TEST_F(DagentProgram, LauncherReceivesTheSegmentIdOverItsQueue) {
  // Message queues that exist now and did not before.
  auto lines = [] {
    std::set<std::string> out;
    std::string all = dztest::ReadFile("/proc/sysvipc/msg");
    size_t p = all.find('\n');
    while (p != std::string::npos && p + 1 < all.size()) {
      size_t q = all.find('\n', p + 1);
      std::string line = all.substr(p + 1, q - p - 1);
      std::istringstream in(line);
      std::string key, id;
      in >> key >> id;
      out.insert(id);
      p = q;
    }
    return out;
  };
  const auto before = lines();
  auto queues = [&] {
    std::set<std::string> added;
    for (auto& id : lines())
      if (!before.count(id)) added.insert(id);
    return added;
  };
  setenv("DAGENT_MEDIA_DIR", media_.path().c_str(), 1);
  pid_ = forkDagent(1, kDagent.c_str());
  unsetenv("DAGENT_MEDIA_DIR");
  ASSERT_GT(pid_, 0);
  EXPECT_TRUE(queues().empty()) << "the start-up queue is removed";
  shmid_ = dagent_g_shmid;
  ASSERT_EQ(initializeLocalSHM(shmid_), 0);
  semid_ = GetInt(ctl_, kSemId);
  ASSERT_EQ(SendCommandToDeviceAgent(CMD_EOJ), 0);
  DetachLocalSHM();
  EXPECT_EQ(Wait(), 0);

  // A device agent that cannot start: no id, no child, no queue left.
  dagent_g_shmid = -1;
  EXPECT_EQ(forkDagent(1, "/nonexistent/dagent"), 0);
  EXPECT_EQ(dagent_g_shmid, -1);
  EXPECT_TRUE(queues().empty());
}

TEST(DagentCommandLine, WrongUsesAreRefused) {
  dztest::TempDir dir;
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"1", "-"}, "--media-dir"},
      {{"--media-dir", dir.path(), "2", "-"}, "--media (or DAGENT_MEDIA_FILE) is required for a restore"},
      {{"--media-dir", dir.path(), "3", "-"}, "1 (backup) or 2 (restore)"},
      {{"--media-dir", dir.path(), "1"}, "expected JOBTYPE and MSQID"},
      {{"--media-dir", dir.path(), "--event", "flood", "3", "1", "-"}, "unknown event flood"},
      {{"--media-dir", dir.path(), "--event", "span", "x", "1", "-"}, "not an element count"},
      {{"--media-dir", dir.path(), "--buffers", "2", "1", "-"}, "--buffers"},
      {{"--media-dir", dir.path(), "--bogus", "1", "-"}, "unknown option --bogus"},
      {{"--media-dir", dir.path(), "1", "q"}, "not a message queue id"},
      {{"--media-fd", "2", "2", "-"}, "--media-fd: not a descriptor above 2"},
      {{"--media", dir / "x", "--media-fd", "5", "2", "-"}, "name the session twice"},
  };
  for (auto& c : cases) {
    std::vector<std::string> argv{kDagent};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = dztest::RunFor(20, argv, {"DAGENT_MEDIA_DIR=", "DAGENT_MEDIA_FILE="});
    EXPECT_EQ(r.status, 2) << c.says;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  // A descriptor that is not the launcher's socket.
  {
    auto r = dztest::RunFor(20, {kDagent, "--media-fd", "7", "2", "-"}, {});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("--media-fd 7 is not the launcher's media socket"), std::string::npos) << r.err;
  }
  // A restore's media file that cannot be read: refused before any ring is made.
  for (const std::string& bad : {dir / "missing.media", dir.path()}) {
    auto r = dztest::RunFor(20, {kDagent, "--media", bad, "2", "-"}, {});
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_NE(r.err.find(bad), std::string::npos) << r.err;
  }
}

}  // namespace
