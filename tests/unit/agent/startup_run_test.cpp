// The agent program as the listener starts it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/utsname.h>

#include <regex>
#include <string>

#include "support/test_support.h"

namespace {

const std::string kAgent = DZ_BIN_DIR "/didaziv";
const std::string kShare = DZ_SHARE_DIR;

TEST(StartupRun, VersionBanner) {
  dztest::TempDir home;  // the agent makes its log directory there
  auto r = dztest::Run({kAgent, "-?v"}, {"QZAGENT_HOME=" + kShare, "DAVODO_HOME=" + home.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  struct utsname u;
  uname(&u);
  std::string expect = std::string("Korvane Backup Agent for UNIX/Linux r17.5 (Build 8021.0)(Running on ") +
                       u.sysname + " " + u.release + " " + u.version + " " + u.machine + ")(Build 8021) \n";
  EXPECT_EQ(r.out, expect);
}

// The version answers as the README shows it, with no environment at all, in
// both spellings of the option; a wrong option keeps its status there too.
TEST(StartupRun, VersionAndWrongOptionsNeedNoEnvironment) {
  struct utsname u;
  uname(&u);
  const std::string banner = std::string("Korvane Backup Agent for UNIX/Linux r17.5 (Build 8021.0)(Running on ") +
                             u.sysname + " " + u.release + " " + u.version + " " + u.machine + ")(Build 8021) \n";
  for (std::vector<std::string> args : {std::vector<std::string>{"-?v"}, {"-?", "version"}, {"-t", "-?v"}}) {
    args.insert(args.begin(), kAgent);
    auto r = dztest::Run(args, {}, true);
    EXPECT_EQ(r.status, 0) << args[1] << "\n" << r.out << r.err;
    EXPECT_EQ(r.out, banner) << args[1];
    EXPECT_EQ(r.err, "") << args[1];
  }
  auto bad = dztest::Run({kAgent, "-Y", "-?v"}, {}, true);
  EXPECT_EQ(bad.status, 9) << bad.out << bad.err;
}

// Started without its environment, the agent says what is missing in one line
// and nothing else, and ends with status 1.
TEST(StartupRun, MissingEnvironmentIsOneReadableLine) {
  dztest::TempDir home;
  struct Case {
    std::vector<std::string> env;
    std::string line;
  };
  const Case cases[] = {
      {{}, "Environment variable [QZAGENT_HOME] is not defined\n"},
      {{"QZAGENT_HOME=" + kShare}, "Environment variable [DAVODO_HOME] is not defined\n"},
      {{"QZAGENT_HOME=" + kShare, "QZ_ENV_SOCKET_FD=9"}, "Environment variable: [QZ_ENV_OBJECT_HOME] not defined\n"},
      {{"QZAGENT_HOME=" + home.path(), "DAVODO_HOME=" + home.path()},
       "catopen failed : " + home.path() + "/nls/C/agent.cat, No such file or directory(2)\n"},
      {{"QZAGENT_HOME=" + kShare, "DAVODO_HOME=" + home.path()},
       "The agent cannot start: its home directory, environment or message catalogue is missing\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = dztest::Run({kAgent}, c.env, true);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.line);
    EXPECT_EQ(r.err, "");
  }
}

TEST(StartupRun, ExitStatuses) {
  dztest::TempDir home;
  auto bad = dztest::Run({kAgent, "-Y"}, {"QZAGENT_HOME=" + kShare, "DAVODO_HOME=" + home.path()});
  EXPECT_EQ(bad.status, 9);
  for (std::vector<std::string> words : {std::vector<std::string>{"-?compressworkers", "0"},
                                         {"-?compressworkers", "65"}, {"-?compressworkers", "x"},
                                         {"-?compressworkers"}}) {
    words.insert(words.begin(), kAgent);
    auto r = dztest::Run(words, {"QZAGENT_HOME=" + kShare, "DAVODO_HOME=" + home.path()});
    EXPECT_EQ(r.status, 9) << words.back();
  }

  // --help needs no environment, and is an option only alone.
  auto help = dztest::Run({kAgent, "--help"}, {"PATH=/usr/bin:/bin"}, true);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: didaziv", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("QZAGENT_HOME"), std::string::npos) << help.out;
  EXPECT_EQ(dztest::Run({kAgent, "--help", "-v"}, {"QZAGENT_HOME=" + kShare, "DAVODO_HOME=" + home.path()}).status,
            9);

  auto nohome = dztest::Run({kAgent}, {"PATH=/usr/bin:/bin"}, true);
  EXPECT_EQ(nohome.status, 1);
  EXPECT_NE(nohome.out.find("Environment variable [QZAGENT_HOME] is not defined"), std::string::npos) << nohome.out;

  // No socket: the log is opened, the missing descriptor reported, and the agent ends.
  auto nosock = dztest::Run({kAgent}, {"PATH=/usr/bin:/bin", "QZAGENT_HOME=" + kShare, "DAVODO_HOME=" + home.path()}, true);
  EXPECT_EQ(nosock.status, 1);
  std::string log = dztest::ReadFile(home / "logs/uag.log");
  EXPECT_NE(log.find("[QZ_ENV_SOCKET_FD] not defined"), std::string::npos) << log;
  EXPECT_EQ(nosock.out.find("catgetsErr"), std::string::npos) << nosock.out;
}

// Starts the agent on one end of a socket pair; the other end closes at once.
dztest::RunResult RunWithSocket(const std::string& home, const std::vector<std::string>& args,
                                const std::string& server_info) {
  int sv[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::vector<std::string> argv{kAgent};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env{"PATH=/usr/bin:/bin", "QZAGENT_HOME=" + kShare, "QZ_ENV_OBJECT_HOME=" + home,
                               "QZ_ENV_SOCKET_FD=" + std::to_string(sv[1])};
  if (!server_info.empty()) env.push_back("QZ_ENV_SERVER_INFO=" + server_info);
  shutdown(sv[0], SHUT_WR);
  auto r = dztest::Run(argv, env, true);
  close(sv[0]);
  close(sv[1]);
  return r;
}

TEST(StartupRun, ConfigFileAppliesAfterCommandLine) {
  dztest::TempDir home;
  dztest::WriteFile(home / "uag.cfg", "-?DEBUG 9   # all debug lines\n");
  auto r = RunWithSocket(home.path(), {"-v"}, "0:5:6.6.1");
  EXPECT_EQ(r.status, 1) << r.err;
  std::string log = dztest::ReadFile(home / "logs/uag.log");
  // Debug level 9 comes from the file: the operation-mode line is written above level 2 only.
  EXPECT_NE(log.find("NO OP_MODE Enviroment"), std::string::npos) << log;
  // Every line carries the date, the time and this process's id.
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(^\d\d/\d\d \d\d:\d\d:\d\d\(\d+\) - )")));

  dztest::WriteFile(home / "uag.cfg", "-Y\n");
  EXPECT_EQ(RunWithSocket(home.path(), {}, "").status, 9);
}

TEST(StartupRun, OldServerIsRefused) {
  dztest::TempDir home;
  // Node types 100..111 with a major version of 5 or less are too old to serve.
  auto r = RunWithSocket(home.path(), {}, "3:105:5.2.0");
  EXPECT_EQ(r.status, 1);
  std::string log = dztest::ReadFile(home / "logs/uag.log");
  EXPECT_NE(log.find("280251"), std::string::npos) << log;
}

TEST(StartupRun, LogRotates) {
  dztest::TempDir home;
  dztest::WriteFile(home / "uag.cfg", "-?logfilesize 200\n");
  RunWithSocket(home.path(), {}, "0:5:6.6.1");
  EXPECT_TRUE(dztest::FileExists(home / "logs/uag.log.old"));
  EXPECT_LT(dztest::ReadFile(home / "logs/uag.log").size(), dztest::ReadFile(home / "logs/uag.log.old").size() + 400);
}

}  // namespace
