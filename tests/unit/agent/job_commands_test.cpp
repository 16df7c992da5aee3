// Job commands: which file runs, with what environment and under whom, how
// long the agent waits and what it tells the server meanwhile; and the local
// database configuration.
#include "agent/job_commands.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>

#include "backup/identity.h"
#include "common/settings.h"
#include "common/text.h"
#include "net/jobscript.h"
#include "support/test_support.h"
#include "unit/net/net_fixture.h"

namespace {

// Runs job commands out of a temporary object home with a "minute" cut to one second, so the tests
// can measure a wait by counting keep-alive packets at the server's end.
class JobCommandTest : public nettest::NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    dz::CopyCString(PKGDIR, sizeof PKGDIR, home_.path().c_str());
    // An emptied setting makes the agent take the default file name. A name left over from another
    // test would change which file runs.
    PreBackUp[0] = PostBackUp[0] = PreRestore[0] = PostRestore[0] = 0;
    pWaitForever = pIrrCompletTime = 0;
    // A timeout of 3 now lasts about three seconds. TearDown puts the 60 back, because the setting
    // is global to the process.
    PrePostMinuteSeconds = 1;
    ClearPwe();
  }
  void TearDown() override {
    // Signal dispositions outlive a test, so SIGCHLD returns to its default before another test
    // forks and waits.
    signal(SIGCHLD, SIG_DFL);
    PrePostMinuteSeconds = 60;
    pWaitForever = 0;
    ClearPwe();
    NetTest::TearDown();
  }
  // A command file that writes what it sees into `out`, then runs `tail`.
  std::string Script(const std::string& name, const std::string& out, const std::string& tail = "") {
    std::string path = name[0] == '/' ? name : home_ / name;
    // The output goes to a .tmp file that is renamed at the end. Await tests only for existence,
    // so without the rename it could read a half-written file. The user id is written after the
    // environment, so it is the last line.
    dztest::WriteFile(path, "#!/bin/sh\nenv | sort > '" + out + ".tmp'\nid -u >> '" + out + ".tmp'\nmv '" + out +
                                ".tmp' '" + out + "'\n" + tail);
    // The file is started as a program and so needs its execute bit.
    chmod(path.c_str(), 0755);
    return path;
  }
  // Waits (at most 10 s) for a file the command writes.
  std::string Await(const std::string& path) {
    for (int i = 0; i < 1000; ++i) {
      if (access(path.c_str(), F_OK) == 0) return dztest::ReadFile(path);
      usleep(10000);
    }
    // A fixed text instead of an empty string keeps "no file" apart from "an empty file".
    return "<never written>";
  }
  // Reads away everything the server has received and counts the watchdog packets; other commands
  // are dropped uncounted. Each call therefore reports only what arrived since the call before.
  int KeepAlives() {
    int n = 0;
    while (!ServerHasNothing()) n += ServerReads().h.command == TLI_WATCH_DOG;
    return n;
  }
  dztest::TempDir out_;
};

TEST_F(JobCommandTest, TheKindChoosesTheFileAndTheDefaultNameLiesInTheObjectHome) {
  struct Case {
    int kind;
    char* setting;
    const char* value;  // what the setting holds
    const char* runs;   // the file that must run, relative to the object home unless absolute
  };
  // If the name went through a shell, the blank and the semicolon would split it and the
  // substitution would create a file x, which the end of the test looks for.
  const std::string absolute = out_ / "abs cmd;$(touch x)";
  const Case cases[] = {
      {1, PreBackUp, "", "uag_pre_backup"},
      {2, PreRestore, "", "uag_pre_restore"},
      {3, PostBackUp, "", "uag_post_backup"},
      {4, PostRestore, "", "uag_post_restore"},
      {1, PreBackUp, "mine", "mine"},
      // Shell characters in a name are part of the name.
      {4, PostRestore, absolute.c_str(), absolute.c_str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.runs));
    const std::string marker = out_ / ("ran-" + std::to_string(c.kind));
    // Kinds 1 and 4 each occur twice and share a marker name, so a marker from the earlier row
    // would let the later one pass without running anything.
    unlink(marker.c_str());
    Script(c.runs, marker);
    // The size is given as a number because the table holds plain pointers, whose sizeof is not
    // that of the buffer. It must not exceed the size of any of the four settings.
    dz::CopyCString(c.setting, 64, c.value);
    // With a timeout of 0 the call may return while the command is still running, so the marker is
    // awaited, not just checked.
    ASSERT_EQ(DoPrePostProcess(c.kind, 0), 0);
    EXPECT_NE(Await(marker), "<never written>");
    c.setting[0] = 0;
  }
  // A shell could have created x in the object home or in the current directory, so both are
  // checked.
  EXPECT_NE(access((home_ / "x").c_str(), F_OK), 0);
  EXPECT_NE(access("x", F_OK), 0);
  EXPECT_EQ(DoPrePostProcess(5, 0), -1) << "unknown kind";
}

TEST_F(JobCommandTest, AMissingFileIsLoggedAndNothingRuns) {
  ClearLog();
  dz::CopyCString(PreBackUp, sizeof PreBackUp, "absent");
  // An absent command returns 0, unlike an unknown kind, which returns -1. The timeout of 3 would
  // show up as keep-alives if it were served.
  EXPECT_EQ(DoPrePostProcess(1, 3), 0);
  EXPECT_TRUE(Logged(300008));
  EXPECT_EQ(KeepAlives(), 0) << "nothing to wait for";
}

TEST_F(JobCommandTest, ACommandThatCannotStartFailsWithItsReason) {
  const std::string path = home_ / "not-executable";
  dztest::WriteFile(path, "#!/bin/sh\ntrue\n");
  // With no execute bit at all the start fails even for root, so the test gives the same result
  // under either identity.
  chmod(path.c_str(), 0644);
  ClearLog();
  EXPECT_EQ(ExecutePrePostProcess(path.c_str(), 2), -1);
  EXPECT_TRUE(Logged(300226));
  EXPECT_EQ(KeepAlives(), 0) << "no wait after a failed start";
}

// The environment must be built from the job and not inherited, so the test plants a variable in
// the agent's own environment and fails on any entry it does not expect.
TEST_F(JobCommandTest, TheCommandSeesOnlyThePathAndTheJobsEntries) {
  STATISTICS_BLOCK stats{};
  stats.sessionNumber = 42;
  dz::CopyCString(stats.nodeName, sizeof stats.nodeName, "host1");
  dz::CopyCString(stats.srcPath, sizeof stats.srcPath, "/src");
  dz::CopyCString(stats.destPath, sizeof stats.destPath, "/dst");
  KVQJDATATRANSFER rec{};
  rec.ulJobID = 7;
  char comment[] = "nightly run";
  rec.pszComments = comment;
  JOB_VOLUME_HEADER vh{};
  // Six bytes are copied without a terminator; the zeroed header supplies the end of the name.
  memcpy(vh.bytes + VH_VOLUMENAME_OFFSET, "TAPE-A", 6);
  // The job's values reach the command through globals that here point at local variables, so all
  // three are put back before the test returns.
  KVN_s = &stats;
  KVQJDATATRANSFER* savedRec = qzqj;
  JOB_VOLUME_HEADER* savedVh = job.vh;
  qzqj = &rec;
  job.vh = &vh;
  setenv("SECRET_OF_THE_AGENT", "x", 1);
  const std::string marker = out_ / "env";
  const std::string path = Script("envcmd", marker);
  EXPECT_EQ(ExecutePrePostProcess(path.c_str(), 0), 0);
  std::string env = Await(marker);
  unsetenv("SECRET_OF_THE_AGENT");
  qzqj = savedRec;
  job.vh = savedVh;
  KVN_s = nullptr;
  // sh adds PWD (and may add SHLVL, _) of its own; nothing else of the agent's.
  std::string expected =
      "PATH=/usr/bin:/bin\n"
      "QZ_ENV_B_DESCRIPTION=nightly run\n"
      "QZ_ENV_B_DESTPATH=/dst\n"
      "QZ_ENV_B_JOBID=7\n"
      "QZ_ENV_B_NODENAME=host1\n"
      "QZ_ENV_B_SESSION=42\n"
      "QZ_ENV_B_SOURCEPATH=/src\n"
      "QZ_ENV_B_TAPENAME=TAPE-A\n";
  std::string seen;
  for (size_t at = 0; at < env.size();) {
    size_t nl = env.find('\n', at);
    std::string line = env.substr(at, nl - at + 1);
    at = nl + 1;
    // The script sorts its environment, so the kept lines arrive in the fixed order of the
    // expected text. The user id line has no equals sign and is passed over by the last condition
    // below.
    if (line.rfind("PATH=", 0) == 0 || line.rfind("QZ_ENV_B_", 0) == 0) seen += line;
    else if (line.rfind("PWD=", 0) != 0 && line.rfind("SHLVL=", 0) != 0 && line.rfind("_=", 0) != 0 &&
             line.find('=') != std::string::npos)
      ADD_FAILURE() << "unexpected entry " << line;
  }
  EXPECT_EQ(seen, expected);
}

TEST_F(JobCommandTest, TheCommandRunsUnderTheJobsUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  struct passwd* nobody = getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user nobody";
  // The command runs as nobody, who must be able to create the marker in out_ and to reach the
  // script through home_.
  chmod(out_.path().c_str(), 0777);
  chmod(home_.path().c_str(), 0755);
  // The lookup leaves its result in global state, which ExecutePrePostProcess picks up; no user is
  // passed to it.
  getpwe("nobody");
  ASSERT_TRUE(pwe_found);
  const std::string marker = out_ / "id";
  const std::string path = Script("idcmd", marker);
  EXPECT_EQ(ExecutePrePostProcess(path.c_str(), 0), 0);
  std::string out = Await(marker);
  // The search starts before the final newline to find the one that precedes the last line. For
  // "A=1\n65534\n", 10 characters long, it starts at 8, finds 3 and yields "65534\n" from 4.
  EXPECT_EQ(out.substr(out.rfind('\n', out.size() - 2) + 1), std::to_string(nobody->pw_uid) + "\n");
  EXPECT_EQ(geteuid(), 0u) << "the agent itself keeps its identity";
}

TEST_F(JobCommandTest, TheWaitLastsTheTimeoutWithOneKeepAliveAMinute) {
  // Without wait-for-ever mode the full time passes even when the command ended at once.
  const std::string quick = Script("quick", out_ / "quick");
  ClearLog();
  EXPECT_EQ(ExecutePrePostProcess(quick.c_str(), 3), 0);
  EXPECT_TRUE(Logged(300275));
  EXPECT_EQ(KeepAlives(), 3);

  // Wait-for-ever mode outlasts the timeout until the command has ended...
  const std::string slowMarker = out_ / "slow-done";
  // The command takes three of the shortened minutes against a timeout of one. Its marker is
  // touched last, so finding it on return proves that the wait lasted to the end.
  const std::string slow = Script("slow", out_ / "slow", "sleep 3\ntouch '" + slowMarker + "'\n");
  pWaitForever = 1;
  EXPECT_EQ(ExecutePrePostProcess(slow.c_str(), 1), 0);
  EXPECT_EQ(access(slowMarker.c_str(), F_OK), 0) << "returned before the command ended";
  EXPECT_GE(KeepAlives(), 1);
  // ...and returns soon after it ends, long before a long timeout.
  EXPECT_EQ(ExecutePrePostProcess(quick.c_str(), 600), 0);
  EXPECT_LE(KeepAlives(), 2);
}

// ---- The local database configuration -------------------------------------------------------

TEST(DatabaseConfigTest, TheFirstHomeLineGivesTheTextAfterItsLastBlank) {
  struct Case {
    const char* name;
    const char* content;  // null: no file
    int result;
    const char* dir;      // afterwards; null: unchanged
    size_t length = 0;    // of the content when it holds a zero byte
  };
  // The key is compared only as the start of a line, so INGRES_HOME_PATH_X matches as well. An
  // empty file gives 0, but a file with lines and no usable home line gives -1. The last content
  // is 22 bytes: 16 for the key, then a blank, "/a", the zero byte, "b" and the newline.
  const Case cases[] = {
      {"no file", nullptr, -1, nullptr},
      {"empty file", "", 0, nullptr},
      {"plain", "# db\nINGRES_HOME_PATH /opt/db\n", 0, "/opt/db"},
      {"anything before the last blank", "INGRES_HOME_PATH_X = \"a b\"\t/srv/ing\n", 0, "/srv/ing"},
      {"first line wins, no final newline", "INGRES_HOME_PATH /one\nINGRES_HOME_PATH /two", 0, "/one"},
      {"key not at the line start", " INGRES_HOME_PATH /x\nOTHER /y\n", -1, nullptr},
      {"key without a value", "INGRES_HOME_PATH\n", -1, nullptr},
      {"a value with a zero byte", "INGRES_HOME_PATH /a\0b\n", -1, nullptr, 22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dztest::TempDir d;
    if (c.content) {
      mkdir((d / "config").c_str(), 0755);
      // Content with a zero byte needs its explicit length; built from the pointer alone, the
      // string would stop at that byte.
      dztest::WriteFile(d / "config/qzdbd.cfg", c.length ? std::string(c.content, c.length) : c.content);
    }
    // The buffer works both ways: it brings in the directory that holds config/qzdbd.cfg and takes
    // the path found. Without a path it must keep what it had.
    char dir[1024];
    dz::CopyCString(dir, sizeof dir, d.path().c_str());
    EXPECT_EQ(ParseKVDBDCFG(dir), c.result);
    EXPECT_STREQ(dir, c.dir ? c.dir : d.path().c_str());
  }
}

}  // namespace
