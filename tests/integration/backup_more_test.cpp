// Backups through kvnserver on the paths a plain walk does not reach:
// enciphered sessions, files the agent's user cannot read, jobs that end
// early (a server abort, a SIGTERM to the agent) and raw block devices.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "integration/kvn_fixture.h"
#include "support/test_support.h"
#include "tape/records.h"

namespace {

using dztest::TempDir;
using namespace kvntest;

// Runs real kvnserver jobs against a temporary tree and judges each from several sides: the exit
// status and messages, the agent's log, the row printed by `list`, and the exported session parsed
// into media objects. KvnJob builds the directories and the command lines; KvnEarlyEnd adds a
// larger tree and a wrapper that records the agent's pid and status. Each test has its own data
// directory, so its first backup is session 1. A job has to finish before its session, list row or
// IPC records are examined.
const MediaObject* Find(const std::vector<MediaObject>& objs, const std::string& path) {
  // The result points into objs, so the vector has to outlive it unchanged. The first match wins
  // and a missing path gives null.
  for (const MediaObject& o : objs)
    if (o.path == path) return &o;
  return nullptr;
}

// The first session's row in `kvnserver list`: SESSION STATUS DATE TIME FILES
// KBYTES MISSED ROOT.
struct ListedSession {
  std::string status;
  long files = -1, kbytes = -1, missed = -1;
};
// Skips the heading line and parses the row below it. With no row the numbers stay at -1, so a
// check for an exact count fails instead of matching a zero.
ListedSession FirstListed(const std::string& list) {
  ListedSession s;
  size_t line = list.find('\n');
  if (line == std::string::npos) return s;
  std::istringstream row(list.substr(line + 1));
  std::string number, date, time;
  // Columns are split at blanks; date and time are read only to step over them.
  row >> number >> s.status >> date >> time >> s.files >> s.kbytes >> s.missed;
  return s;
}

class KvnJob : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_ / "tree";
    home_ = tmp_ / "home";
    data_ = tmp_ / "data";
    // Only the tree and the agent home with its logs directory are made here; data_ is just a path
    // handed to kvnserver.
    ASSERT_EQ(dztest::Run({"/bin/mkdir", "-p", root_, home_ + "/logs"}, {}).status, 0);
    // The "/." copies the contents of the share directory into home_, not the directory itself as
    // a level below it.
    ASSERT_EQ(dztest::Run({"/bin/sh", "-c", std::string("cp -r '") + DZ_SHARE_DIR + "/.' '" + home_ + "'"}, {}).status, 0);
  }
  // kvnserver with the data directory and, for jobs, the agent and its home.
  std::vector<std::string> Argv(std::vector<std::string> args, const std::string& agent = kAgent) const {
    // Global options come before the command and the agent options after the caller's own. For a
    // backup root_ is the last argument, which the raw device test relies on when it pops it. args
    // must not be empty, since args[0] selects the extra options.
    std::vector<std::string> argv = {kKvn, "--quiet", "--data", data_};
    argv.insert(argv.end(), args.begin(), args.end());
    if (args[0] == "backup" || args[0] == "restore") {
      argv.insert(argv.end(), {"--agent", agent, "--agent-home", home_});
      if (args[0] == "backup") argv.push_back(root_);
    }
    return argv;
  }
  dztest::RunResult Kvn(std::vector<std::string> args) { return dztest::Run(Argv(std::move(args)), {}); }
  std::string P(const std::string& rel) const { return root_ + "/" + rel; }
  // The path a record holds for an entry of the tree: below the session's root.
  std::string R(const std::string& rel) const { return (BelowMount(root_) + "/" + rel).substr(1); }
  std::string AgentLog() const { return dztest::ReadFile(data_ + "/agent/logs/uag.log"); }
  std::string Media(int session) const {
    char name[64];
    // Session 1 becomes /media/session-000001.kvn.
    snprintf(name, sizeof name, "/media/session-%06d.kvn", session);
    return data_ + name;
  }
  // Exports the session through kvnserver and parses the bytes. It returns a value, so it cannot
  // use the ASSERT macros: a failure is recorded and whatever was parsed is still returned.
  // tapeFormat has to match the format the backup was made with.
  std::vector<MediaObject> Session(int session, int tapeFormat = TAPE_FORMAT_UFF) {
    auto media = Kvn({"export", std::to_string(session)});
    EXPECT_EQ(media.status, 0) << Describe(media);
    std::string error;
    std::vector<MediaObject> objs = ReadSession(media.out, &error, tapeFormat);
    EXPECT_EQ(error, "");
    return objs;
  }
  TempDir tmp_;
  std::string root_, home_, data_;
};

// ---- The log ---------------------------------------------------------------------------

TEST_F(KvnJob, PerFileDebugLinesOnlyFromTheirDebugLevel) {
  for (int i = 0; i < 3; ++i) dztest::WriteFile(P("f" + std::to_string(i)), "x");
  auto b = Kvn({"backup"});
  ASSERT_EQ(b.status, 0) << Describe(b);
  std::string log = AgentLog();
  EXPECT_EQ(log.find("end UAGStoreACL"), std::string::npos) << "a debug line at the default level";
  EXPECT_EQ(log.find("(push_bkup_file) Sent"), std::string::npos);
  // The second job appends to the same log, so its lines are those past this length.
  const size_t before = log.size();
  // The option and its value are separate agent arguments, so each needs its own --agent-arg.
  b = Kvn({"backup", "--agent-arg", "-?DEBUG", "--agent-arg", "4"});
  ASSERT_EQ(b.status, 0) << Describe(b);
  log = AgentLog().substr(before);
  EXPECT_NE(log.find("end UAGStoreACL"), std::string::npos) << log;
  EXPECT_NE(log.find("(push_bkup_file) Sent " + P("f1")), std::string::npos) << log;
}

// A session keeps times as unsigned 32-bit seconds: a time outside that range
// is stored as its nearest end, and the backup says so for each such file.
TEST_F(KvnJob, TimesOutsideTheSessionsRangeAreWarnedOfAndKeptAtTheirNearestEnd) {
  struct Case {
    const char* name;
    const char* touch;   // the file's time
    bool warned;
    time_t restored;     // the time the restore gives it
  } const cases[] = {
      {"before1970", "1965-05-01 00:00:00 UTC", true, 0},
      {"after2106", "2200-01-01 00:00:00 UTC", true, time_t(0xFFFFFFFF)},
      {"in_range", "2001-09-09 01:46:40 UTC", false, 1000000000},
  };
  for (const Case& c : cases) {
    dztest::WriteFile(P(c.name), "x");
    ASSERT_EQ(dztest::Run({"/usr/bin/touch", "-d", c.touch, P(c.name)}, {}).status, 0) << c.name;
  }
  auto b = Kvn({"backup"});
  ASSERT_EQ(b.status, 0) << Describe(b);
  const std::string dest = tmp_ / "restored";
  auto r = Kvn({"restore", "1", "--to", dest});
  ASSERT_EQ(r.status, 0) << Describe(r);
  for (const Case& c : cases) {
    const bool warned = b.err.find(P(c.name) + ": its modification time is outside") != std::string::npos;
    EXPECT_EQ(warned, c.warned) << c.name << "\n" << b.err;
    struct stat st {};
    ASSERT_EQ(lstat((dest + "/" + R(c.name)).c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.st_mtime, c.restored) << c.name;
  }
}

// ---- Enciphered sessions ---------------------------------------------------------------

TEST_F(KvnJob, EncipheredSessionHidesDataAndPasswordAndRestores) {
  const std::string password = "Pw-e2e-7f3Kq9";
  const std::string pwFile = tmp_ / "password";
  dztest::WriteFile(pwFile, password + "\n");
  const std::string text = "plain text that must not reach the media as it is\n";
  const std::string big = Pattern(600000, 3);
  dztest::WriteFile(P("text"), text);
  dztest::WriteFile(P("big"), big);
  dztest::WriteFile(P("empty"), "");

  auto b = Kvn({"backup", "--encrypt", "--password-file", pwFile});
  ASSERT_EQ(b.status, 0) << Describe(b) << AgentLog();

  std::vector<MediaObject> objs = Session(1);
  for (const char* name : {"text", "big"}) {
    SCOPED_TRACE(name);
    const MediaObject* o = Find(objs, R(name));
    ASSERT_NE(o, nullptr);
    ASSERT_FALSE(o->blocks.empty());
    // Every block is checked, because a single one without the flag would hold file data in the
    // clear.
    for (const MediaBlock& blk : o->blocks) EXPECT_NE(blk.flags & STREAM_FLAG_ENCRYPTED, 0u) << std::hex << blk.flags;
  }
  const std::string media = dztest::ReadFile(Media(1));
  EXPECT_EQ(media.find("must not reach the media"), std::string::npos) << "the text is on media in the clear";
  EXPECT_EQ(media.find(big.substr(1000, 64)), std::string::npos) << "the big file is on media in the clear";
  // Session() was given no password, so the content it yields must differ from the file. The
  // pointer needs no check here: the loop above has already asserted that "big" is present.
  EXPECT_NE(Find(objs, R("big"))->Plain().substr(0, 4096), big.substr(0, 4096));

  // A restore to another directory rebuilds the path below the mount point under it, so the tree
  // is found at out plus that path.
  const std::string out = tmp_ / "out", to = out + BelowMount(root_);
  auto r = Kvn({"restore", "1", "--to", out, "--password-file", pwFile});
  ASSERT_EQ(r.status, 0) << Describe(r) << AgentLog();
  EXPECT_EQ(dztest::ReadFile(to + "/text"), text);
  // Comparing inside EXPECT_TRUE keeps 600000 bytes of content out of a failure message.
  EXPECT_TRUE(dztest::ReadFile(to + "/big") == big) << "the big file restored differently";
  EXPECT_TRUE(dztest::FileExists(to + "/empty"));

  // The password is in the session header's own field and nowhere else.
  SESSION_HEADER sh{};
  ASSERT_EQ(UnpackSessionHeader(Bytes(media, 0, 512), &sh), 0);
  // The header starts at byte 0 of the media file, so the field's offset in the struct is also its
  // offset on media.
  const size_t field = offsetof(SESSION_HEADER, password);
  // Each hit has to lie wholly inside the field. The search resumes one byte after the last hit,
  // so overlapping copies are seen too.
  for (size_t at = media.find(password); at != std::string::npos; at = media.find(password, at + 1))
    EXPECT_TRUE(at >= field && at + password.size() <= field + sizeof sh.password) << "password on media at " << at;
  struct Place {
    const char* what;
    std::string text;
  };
  // The files are read and the two list commands run at this point, after both jobs, so the log
  // and catalogue include what the restore added.
  const Place places[] = {
      {"agent log", AgentLog()},
      {"agent log directory", dztest::Run({"/bin/sh", "-c", "cat '" + data_ + "/agent/logs/'*"}, {}).out},
      {"backup output", b.out + b.err},
      {"restore output", r.out + r.err},
      {"catalogue", dztest::ReadFile(data_ + "/catalog.db")},
      {"list output", Kvn({"list", "--json", "1"}).out + Kvn({"list", "--json"}).out},
  };
  for (const Place& p : places) EXPECT_EQ(p.text.find(password), std::string::npos) << "the password is in the " << p.what;
}

// ---- Files the agent's user cannot read ----------------------------------------------

TEST_F(KvnJob, UnreadableFileIsMissedAsAnotherUser) {
  const uid_t kNobody = 65534;
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the job as another user";
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
  // Having root is not enough where the system refuses the change of user, so it is tried on a
  // harmless command first and a refusal skips the test.
  auto probe = dztest::Run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/true"}, {});
  if (probe.status != 0) GTEST_SKIP() << "cannot change to uid 65534: " << probe.err;

  dztest::WriteFile(P("readable"), "anyone may read this");
  dztest::WriteFile(P("closed"), "nobody may read this");
  ASSERT_EQ(mkdir(P("sub").c_str(), 0755), 0);
  dztest::WriteFile(P("sub/inner"), "inner");
  // The job runs wholly as uid 65534 and has to write its data directory as well as read the tree
  // and home, so everything under tmp_ changes owner, after the files are made.
  ASSERT_EQ(dztest::Run({"/bin/chown", "-R", "65534:65534", tmp_.path()}, {}).status, 0);
  ASSERT_EQ(chmod(P("closed").c_str(), 0), 0);
  // The job's user must really be unable to open it (no capability left).
  auto denied = dztest::Run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/cat", P("closed")}, {});
  ASSERT_NE(denied.status, 0) << "uid " << kNobody << " can still read a file of mode 000";

  // setpriv replaces itself with the command that follows, so the status and output below are
  // kvnserver's own.
  std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  for (std::string& a : Argv({"backup"})) argv.push_back(a);
  // Not quiet: the missed file's message is part of what the user sees.
  argv.erase(std::find(argv.begin(), argv.end(), "--quiet"));
  auto b = dztest::Run(argv, {});
  EXPECT_EQ(b.status, 1) << Describe(b);
  EXPECT_NE(b.err.find("missed"), std::string::npos) << Describe(b);
  EXPECT_NE((b.out + b.err).find(P("closed")), std::string::npos) << "the message names the file\n" << Describe(b);
  EXPECT_NE(AgentLog().find(P("closed")), std::string::npos) << AgentLog();

  auto list = Kvn({"list"});
  EXPECT_EQ(FirstListed(list.out).missed, 1) << list.out;
  EXPECT_NE(FirstListed(list.out).status, "ok") << list.out;

  std::vector<MediaObject> objs = Session(1);
  // A missed file leaves no object in the session, while the files around it are still stored with
  // their contents.
  EXPECT_EQ(Find(objs, R("closed")), nullptr);
  ASSERT_NE(Find(objs, R("readable")), nullptr);
  EXPECT_EQ(Find(objs, R("readable"))->Plain(), "anyone may read this");
  ASSERT_NE(Find(objs, R("sub/inner")), nullptr);
  EXPECT_EQ(Find(objs, R("sub/inner"))->Plain(), "inner");
}

// ---- Jobs that end early ---------------------------------------------------------------

struct IpcRecord {
  char kind;  // 'm' segment, 's' semaphore set, 'q' queue
  bool cleared;
  int id;
};

// Parses one record per line; a leading '#' marks it cleared and shifts the kind by one character.
// "m 57" gives kind 'm', id 57, and "#m 57" gives the same with cleared set, as atoi skips the
// blank. Lines shorter than four characters are ignored, and a missing file gives no records.
std::vector<IpcRecord> IpcRecords(const std::string& file) {
  std::vector<IpcRecord> out;
  std::istringstream in(dztest::FileExists(file) ? dztest::ReadFile(file) : "");
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() < 4) continue;
    IpcRecord r{};
    r.cleared = line[0] == '#';
    r.kind = r.cleared ? line[1] : line[0];
    r.id = atoi(line.c_str() + 2);
    out.push_back(r);
  }
  return out;
}

// Asks the kernel about the id. EACCES still means the object exists, only that this user may not
// read it; other errors count as gone. Kinds other than 'm' and 's' are not looked up and give
// false.
bool IpcExists(const IpcRecord& r) {
  if (r.kind == 'm') {
    shmid_ds ds{};
    return shmctl(r.id, IPC_STAT, &ds) == 0 || errno == EACCES;
  }
  if (r.kind == 's') {
    semid_ds ds{};
    return semctl(r.id, 0, IPC_STAT, &ds) == 0 || errno == EACCES;
  }
  return false;
}

// Every segment and semaphore set the job registered is gone and marked so.
void ExpectIpcReleased(const std::string& objectHome) {
  std::vector<IpcRecord> recs = IpcRecords(objectHome + "/logs/uag.ipc");
  EXPECT_FALSE(recs.empty()) << "the job registered no IPC objects";
  // Both kinds have to turn up, or a job that registered only one would pass the loop unnoticed.
  bool shm = false, sem = false;
  for (const IpcRecord& r : recs) {
    shm |= r.kind == 'm';
    sem |= r.kind == 's';
    EXPECT_TRUE(r.cleared) << r.kind << " " << r.id << " is still registered";
    EXPECT_FALSE(IpcExists(r)) << r.kind << " " << r.id << " still exists";
  }
  EXPECT_TRUE(shm && sem) << dztest::ReadFile(objectHome + "/logs/uag.ipc");
}

class KvnEarlyEnd : public KvnJob {
 protected:
  void SetUp() override {
    KvnJob::SetUp();
    if (HasFatalFailure()) return;
    for (int d = 0; d < 10; ++d) {
      ASSERT_EQ(mkdir(P("d" + std::to_string(d)).c_str(), 0755), 0);
      for (int f = 0; f < 100; ++f) dztest::WriteFile(P("d" + std::to_string(d) + "/f" + std::to_string(f)), Pattern(300, d * 100 + f));
    }
    // Runs the agent as a child and keeps its pid and exit status.
    wrapper_ = tmp_ / "agent.sh";
    dztest::WriteFile(wrapper_, "#!/bin/sh\n'" + kAgent + "' \"$@\" &\necho $! > '" + (tmp_ / "agent.pid") +
                                    "'\nwait $!\nrc=$?\necho $rc > '" + (tmp_ / "agent.status") + "'\nexit $rc\n");
    ASSERT_EQ(chmod(wrapper_.c_str(), 0755), 0);
  }
  std::string AgentStatus() const {
    std::string s = dztest::FileExists(tmp_ / "agent.status") ? dztest::ReadFile(tmp_ / "agent.status") : "";
    return s.substr(0, s.find('\n'));
  }
  void ExpectEndedEarly(const dztest::RunResult& b) {
    EXPECT_EQ(b.status, 3) << Describe(b);
    EXPECT_EQ(AgentStatus(), "1") << "the agent's exit status";
    const std::string status = FirstListed(Kvn({"list"}).out).status;
    EXPECT_TRUE(status == "failed" || status == "aborted") << status;
    ExpectIpcReleased(data_ + "/agent");
  }
  std::string wrapper_;
};

TEST_F(KvnEarlyEnd, ServerAbortMidWalk) {
  // A ring of two small slots and a small socket buffer keep the agent close
  // behind what the server has seen, so how far the walk got says whether it
  // stopped at the abort, however loaded the machine is.
  auto b = dztest::Run(Argv({"backup", "--abort-after", "50", "--slot-size", "16384", "--agent-arg", "-m2",
                             "--agent-arg", "-s4096"},
                            wrapper_),
                       {});
  ExpectEndedEarly(b);
  EXPECT_NE(b.err.find("abort"), std::string::npos) << Describe(b);
  // The session stopped well short of the 1000 files.
  auto list = Kvn({"list"});
  // At least 50 files shows that the abort did not come early; the limit of 500 leaves room for
  // files already under way when it came.
  EXPECT_GE(FirstListed(list.out).files, 50) << list.out;
  EXPECT_LT(FirstListed(list.out).files, 500) << "the walk went on after the abort\n" << list.out;
}

// An abort while the estimate still counts a wide tree beside the walk: the
// count stops with the job, which ends as any aborted one does.
TEST_F(KvnEarlyEnd, ServerAbortWhileTheEstimateCounts) {
  for (int d = 0; d < 40; ++d) {
    const std::string dir = P("wide" + std::to_string(d));
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    for (int f = 0; f < 250; ++f) dztest::WriteFile(dir + "/e" + std::to_string(f), "");
  }
  auto b = dztest::Run(Argv({"backup", "--abort-after", "5", "--slot-size", "16384", "--agent-arg", "-m2",
                             "--agent-arg", "-s4096"},
                            wrapper_),
                       {});
  ExpectEndedEarly(b);
  EXPECT_NE(b.err.find("abort"), std::string::npos) << Describe(b);
  EXPECT_LT(FirstListed(Kvn({"list"}).out).files, 5000) << "the walk went on after the abort";
}

TEST_F(KvnEarlyEnd, SigtermToTheAgentMidJob) {
  // A locked file the agent keeps retrying holds the job in the middle of the walk.
  dztest::WriteFile(P("d0/locked"), "busy");
  // Set-group-ID without group execute is the mark for mandatory locking. The holder below keeps
  // its lock until the test ends, so the agent cannot get past this file.
  ASSERT_EQ(chmod(P("d0/locked").c_str(), 02644), 0);
  LockHolder holder(P("d0/locked"));
  ASSERT_TRUE(holder.locked());

  // Written by the job thread and therefore read only after the join.
  dztest::RunResult b;
  std::thread job([&] {
    // Sixty retries one second apart hold the agent for about a minute, longer than the 30 seconds
    // or so that the polling below lasts.
    b = dztest::Run(Argv({"backup", "--job-option", "job.OpenFileInfo.fActions=1", "--job-option",
                          "job.OpenFileInfo.nRetryCount=60", "--job-option", "job.OpenFileInfo.nRetryInterval=1"},
                         wrapper_),
                    {});
  });
  // Wait until the agent is retrying the locked file, then stop it.
  pid_t agent = -1;
  // Both signs are needed: the pid file says whom to signal, and message 280281 in the log says
  // that the agent is already waiting on the locked file.
  for (int i = 0; i < 300 && agent <= 0; ++i) {
    if (dztest::FileExists(tmp_ / "agent.pid") && AgentLog().find("280281") != std::string::npos)
      agent = atoi(dztest::ReadFile(tmp_ / "agent.pid").c_str());
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The guard matters: kill with -1 would signal every process this user may reach.
  if (agent > 0) kill(agent, SIGTERM);
  // The join comes before the assertion, since leaving the test with a joinable thread would
  // terminate the whole test program.
  job.join();
  ASSERT_GT(agent, 0) << "the agent never reached the locked file\n" << Describe(b) << AgentLog();
  ExpectEndedEarly(b);
  EXPECT_NE(b.err.find("agent"), std::string::npos) << Describe(b);
}

// ---- Raw block devices -----------------------------------------------------------------

// A loop device over a file, detached however the test ends.
class LoopDevice {
 public:
  explicit LoopDevice(const std::string& image) {
    // losetup picks a free device and prints its name with a newline, which is cut off below. On
    // failure device_ stays empty and why_ holds the error, so the caller can skip the test.
    auto r = dztest::Run({"/sbin/losetup", "-f", "--show", image}, {});
    if (r.status == 0) device_ = r.out.substr(0, r.out.find('\n'));
    else why_ = r.err;
  }
  ~LoopDevice() {
    if (!device_.empty()) dztest::Run({"/sbin/losetup", "-d", device_}, {});
  }
  // A copy would detach the same device a second time.
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  const std::string& device() const { return device_; }
  const std::string& why() const { return why_; }

 private:
  std::string device_, why_;
};

TEST_F(KvnJob, RawLoopDeviceSessionHoldsTheDeviceBytes) {
  if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  if (access("/sbin/losetup", X_OK) != 0) GTEST_SKIP() << "losetup is not installed";
  // The size is 3149824 bytes, a whole number of 512-byte sectors, so the device shows the image
  // in full, yet not a whole number of megabytes, so the last piece is a short one.
  const std::string contents = Pattern(3 * 1024 * 1024 + 4096, 11);
  const std::string image = tmp_ / "disk.img";
  dztest::WriteFile(image, contents);
  // Destroyed before the fixture's tmp_, so the device is detached before its image file is
  // deleted.
  LoopDevice loop(image);
  if (loop.device().empty()) GTEST_SKIP() << "no loop device available: " << loop.why();

  std::vector<std::string> argv = Argv({"backup", "--format", "raw", loop.device()});
  argv.pop_back();  // the device instead of the tree
  auto b = dztest::Run(argv, {});
  ASSERT_EQ(b.status, 0) << Describe(b) << AgentLog();

  std::vector<MediaObject> objs = Session(1, TAPE_FORMAT_RAW);
  // Objects without blocks are passed over; if several hold data, the last one is taken.
  const MediaObject* dev = nullptr;
  for (const MediaObject& o : objs)
    if (!o.blocks.empty()) dev = &o;
  ASSERT_NE(dev, nullptr) << "no object with data in the session";
  const std::string got = dev->Plain();
  EXPECT_EQ(got.size(), contents.size());
  EXPECT_TRUE(got == contents) << "the session differs from the device";
  // The job counts the device's bytes, not its stat size of 0.
  auto list = Kvn({"list"});
  // 3149824 / 1024 gives exactly 3076.
  EXPECT_EQ(FirstListed(list.out).kbytes, long(contents.size() / 1024)) << list.out;
}

}  // namespace
