// The kvnserver program end to end: the listener's environment, the job
// script, the media store, the catalogue, list, export and restore reads.
//
// Until the agent runs whole jobs, a stand-in agent does the agent's part: this
// test program itself, started by kvnserver with KVN_TEST_AGENT set, receives
// the script with the agent's own receiver and plays a job over the inherited
// socket. The real agent is run too, for what it does today: it takes the
// script and ends without a session.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "common/byteorder.h"
#include "common/settings.h"
#include "net/jobscript.h"
#include "net/socket.h"
#include "support/test_support.h"
#include "tape/records.h"
#include "tools/kvnserver/session_walk.h"
#include "transform/password_codec.h"
#include "unit/kvnserver/peer.h"

using namespace kvntest;

namespace {

// An unset variable and one set to nothing both come back as an empty string, so callers can join
// the result into a path or pass it to atoi, which then yields 0.
std::string Env(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

// ---- The stand-in agent -------------------------------------------------------------------
[[noreturn]] void StandInAgent(const std::string& mode) {
  // Each way out of this function is _exit or a SIGKILL to itself, so neither gtest nor static
  // destructors run in the agent process. The status tells where it stopped: 3 the codec settings,
  // 4 the script, 5 a restore read, 6 no disk in the script, 7 no abort where one was due, 1 the
  // regular end.
  const std::string home = Env("QZ_ENV_OBJECT_HOME");
  // What the listener handed over, for the test to look at.
  dztest::WriteFile(home + "/env.txt", "home=" + Env("QZAGENT_HOME") + "\ninfo=" + Env("QZ_ENV_SERVER_INFO") +
                                           "\npassword=" + Env("KVN_SESSION_PASSWORD") + "\n");
  const int fd = atoi(Env("QZ_ENV_SOCKET_FD").c_str());
  if (LoadCodecSettings((Env("QZAGENT_HOME") + "/codec.cfg").c_str()) != 0) _exit(3);
  // atoi stops at the first character that is not a digit, so a server info of "1:0:6.6.1", as the
  // backup test finds it in env.txt, sets NewENCType to 1.
  NewENCType = atoi(Env("QZ_ENV_SERVER_INFO").c_str());
  SetSendRecvFunction(1);
  // PAGGetSTBlock below is given no descriptor, so the socket has to be in this global before the
  // call.
  tcpfd2 = fd;
  STATISTICS_BLOCK* st = nullptr;
  unsigned char raw[516];
  // A zero return alone is not enough: qzqj must be set too, since the rest of the function works
  // from the script that was received.
  if (PAGGetSTBlock(&st, raw) != 0 || !qzqj) _exit(4);
  // The script has been taken off the socket by now; from here on the traffic goes through Peer on
  // the same descriptor.
  Peer a(fd);
  if (mode == "restore") {
    // Read the whole session as the restore reader does, and keep it.
    std::string got;
    for (;;) {
      // A request is two big-endian words, the piece size and the number of pieces: 4 times 16384
      // asks for at most 64 KiB, answered in up to four packets.
      Bytes req(8);
      dz::put_be32(req.data(), 16384);
      dz::put_be32(req.data() + 4, 4);
      a.Send(TLI_READ_TAPE_DATA, req);
      bool end = false;
      // No more pieces of a request follow the end marker, so the loop must stop at the first
      // non-zero status; another Read would wait for a packet that does not come.
      for (int i = 0; i < 4 && !end; ++i) {
        TLI_HEADER h{};
        Bytes p;
        // The first four bytes are the status word. A shorter packet has none, and both the status
        // read and the begin() + 4 below would go past its end.
        if (!a.Read(&h, &p) || p.size() < 4) _exit(5);
        // Any non-zero status ends the reading, an error as well as the end marker. The test tells
        // them apart by comparing restored.bin with the exported session.
        end = dz::get_be32(p.data()) != 0;
        got.append(p.begin() + 4, p.end());
      }
      if (end) break;
    }
    std::string items;
    // One line per tape item, as chunk:offset:path. A script without asdTape leaves the text
    // empty, and items.txt is still written.
    if (job.asdTape)
      for (uint32_t i = 0; i < job.asdTape->nTapeItems; ++i)
        items += std::to_string(job.asdTape->pKVTapeItemList[i].ulQFAChunkNum) + ":" +
                 std::to_string(job.asdTape->pKVTapeItemList[i].usQFAChunkOffset) + ":" +
                 job.asdTape->pKVTapeItemList[i].pszFileorDir + "\n";
    // Both files are written before EndJob, so they are complete when the server sees the job end
    // and the test goes on to read them.
    dztest::WriteFile(home + "/restored.bin", got);
    dztest::WriteFile(home + "/items.txt", items);
    a.EndJob();
    a.AtEnd();
    _exit(1);
  }
  // Only this one disk entry is used: its name becomes the root of the session and its items the
  // objects sent.
  KVDDISK* disk = KVNodeDisks(job.a);
  if (!disk) _exit(6);
  const std::string root = disk->pszDiskName;
  a.OpenSession(root);
  // The root directory goes first, under an empty path, and counts as an object of its own in the
  // totals and for --abort-after.
  a.SendObject("", S_IFDIR | 0755, "");
  for (uint32_t i = 0; i < disk->nDiskItems; ++i) {
    const std::string path = disk->pKVDiskItemList[i].pszPath;
    // Paths travel relative to the root. A root of "/" is itself the separator, so one character
    // is cut: "/etc/x" gives "etc/x". Otherwise the slash behind the root goes too: root "/home"
    // and path "/home/u/f" give "u/f". The mode sent is a fixed 0644, whatever the file on disk
    // has.
    a.SendObject(path.substr(root == "/" ? 1 : root.size() + 1), S_IFREG | 0644, dztest::ReadFile(path));
    // The kill comes after the first item has been sent whole and before the second, so the
    // catalogue should hold the root and the first file and nothing of the next one.
    if (mode == "die") kill(getpid(), SIGKILL);
    if (mode == "die-held") {
      // A helper of the agent keeps the socket open after the agent has
      // gone, until the server closes its end (20 s at most).
      if (fork() == 0) {
        // The forked child holds a duplicate of the descriptor, so the death of its parent alone
        // gives the server no end of stream. With no handler set here, SIGALRM ends the child even
        // while it is blocked in read.
        alarm(20);
        char b[4096];
        while (read(fd, b, sizeof b) > 0) {
        }
        _exit(0);
      }
      kill(getpid(), SIGKILL);
    }
    // With --abort-after 2 the root directory and the first file make up the count, so the
    // server's abort is due here, before a second file is sent.
    if (mode == "abortable") {
      // The cancel watch: an abort from the server ends the job with the agent's abort.
      TLI_HEADER h{};
      Bytes p;
      if (a.Read(&h, &p) && h.command == TLI_KVN_ABORT) {
        // The abort goes both ways: the agent answers with its own, waits for the acknowledgement,
        // and then for the server to close the connection.
        a.Send(TLI_KVN_ABORT, Bytes(20, 0));
        a.ExpectAck();
        a.AtEnd();
        _exit(1);
      }
      _exit(7);
    }
  }
  // The count includes the root directory: two files give 3, which is the "3 files" the backup
  // test looks for. The second number is that of missed files.
  a.CloseSession(disk->nDiskItems + 1, 0);
  a.EndJob();
  a.AtEnd();
  _exit(1);  // as the agent always does
}

// The initialiser runs with the static initialisation of the program, so with KVN_TEST_AGENT set
// the process turns into the agent before a test is started, and StandInAgent never returns. In an
// ordinary test run the variable must be unset.
const bool kStandIn = [] {
  if (const char* m = getenv("KVN_TEST_AGENT")) StandInAgent(m);
  return false;
}();

// Gives the path of this test binary, to be passed as --agent. readlink does not terminate what it
// writes, so the string is built from the returned length; a failure gives an empty string.
std::string Self() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, size_t(n)) : "";
}

// Each test gets a store of its own, and the commands run in it as separate processes that share
// nothing but that store. The first session reserved there is therefore number 1, which the tests
// rely on.
class Program : public ::testing::Test {
 protected:
  // --data goes ahead of the command and KVN_DATA is set empty, so the fixture's directory is the
  // store that is named. With empty args the command line ends after the store, which is how the
  // "no command given" case is made.
  dztest::RunResult Kvn(std::vector<std::string> args, std::vector<std::string> env = {}) {
    std::vector<std::string> argv{DZ_BIN_DIR "/kvnserver", "--data", data_};
    argv.insert(argv.end(), args.begin(), args.end());
    env.push_back("KVN_DATA=");
    return dztest::Run(argv, env);
  }

  // Must stay declared before data_, whose initialiser uses it: members are initialised in the
  // order of declaration.
  dztest::TempDir tmp_;
  std::string data_ = tmp_ / "store";
};

TEST_F(Program, BackupListExportAndRestoreReadsThroughTheStandInAgent) {
  mkdir((tmp_ / "src").c_str(), 0755);
  dztest::WriteFile(tmp_ / "src/a.txt", "hello\n");
  // 70,000 bytes are more than a 16-bit length can express (65,535), so the file also takes the
  // path for long payloads.
  dztest::WriteFile(tmp_ / "src/b.bin", std::string(70000, 'b'));
  auto r = Kvn({"backup", "--agent", Self(), tmp_ / "src/a.txt", tmp_ / "src/b.bin"},
               {"KVN_TEST_AGENT=backup", "KVN_SESSION_PASSWORD=must-not-leak"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("session 1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("3 files"), std::string::npos) << r.out;
  const std::string env = dztest::ReadFile(data_ + "/agent/env.txt");
  EXPECT_NE(env.find("home=" DZ_SHARE_DIR "\n"), std::string::npos) << env;
  EXPECT_NE(env.find("info=1:0:6.6.1"), std::string::npos) << env;
  // The line feed right after the equals sign demands an empty value: the password given to the
  // server above would stand between the two.
  EXPECT_NE(env.find("password=\n"), std::string::npos) << "secrets stay out of the agent's environment";

  auto list = Kvn({"list", "--json"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("\"status\": \"ok\""), std::string::npos) << list.out;
  auto objs = Kvn({"list", "1", "--json"});
  ASSERT_EQ(objs.status, 0) << objs.err;
  EXPECT_NE(objs.out.find("\"path\": \"" + tmp_ / "src/b.bin" + "\""), std::string::npos) << objs.out;

  auto exp = Kvn({"export", "1"});
  ASSERT_EQ(exp.status, 0) << exp.err;
  // An export is the stored media file byte for byte, so the checks below on the exported bytes
  // hold for the media as well.
  EXPECT_EQ(exp.out, dztest::ReadFile(data_ + "/media/session-000001.kvn"));
  // Has to be fatal: the signature read below and the substr(512) of the restore check need at
  // least the 512 bytes of the session header.
  ASSERT_GE(exp.out.size(), 512u);
  EXPECT_EQ(dz::get_le32(exp.out.data()), SESSION_HEADER_SIGNATURE);
  kvn::WalkedSession w;
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(exp.out.data()), exp.out.size());
  ASSERT_TRUE(kvn::WalkSession(bytes, TAPE_FORMAT_UFF, &w)) << w.error;
  // The root directory, a.txt and b.bin in the order sent, which makes index 2 the large file.
  ASSERT_EQ(w.objects.size(), 3u);
  // The path below the session's root, the mount point of the file system.
  const std::string full = tmp_ / "src/b.bin", below = "/" + w.objects[2].path;
  // Only the tail is compared, because the mount point differs between machines. With /tmp as
  // root, a recorded "x/src/b.bin" must end "/tmp/x/src/b.bin". The size test comes first, as the
  // unsigned subtraction would otherwise wrap.
  EXPECT_TRUE(full.size() >= below.size() && full.compare(full.size() - below.size(), below.size(), below) == 0)
      << w.objects[2].path;
  EXPECT_EQ(kvn::ObjectData(bytes, w.objects[2]), std::string(70000, 'b'));

  // A restore of one file: the stand-in reads the whole session back and
  // records the tape item it was given.
  auto rs = Kvn({"restore", "1", "--to", tmp_ / "out", tmp_ / "src/b.bin", "--agent", Self()}, {"KVN_TEST_AGENT=restore"});
  EXPECT_EQ(rs.status, 0) << rs.out << rs.err;
  // Restore reads begin behind the 512-byte session header, so what the agent got equals the
  // export without its first 512 bytes.
  EXPECT_EQ(dztest::ReadFile(data_ + "/agent/restored.bin"), exp.out.substr(512));
  const std::string items = dztest::ReadFile(data_ + "/agent/items.txt");
  // The leading slash is dropped from the path searched for, so the item matches whether it is
  // absolute or relative to "/".
  EXPECT_NE(items.find((tmp_ / "src/b.bin").substr(1)), std::string::npos) << items;

  auto missing = Kvn({"restore", "1", "no/such/file"});
  // Status 2 is a request that cannot be carried out as given; a job that was started and failed
  // ends with 3, as in the tests below.
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("is not in session 1"), std::string::npos) << missing.err;
}

// The first backup is cut by SIGKILL after f1. The second uses the same store, so it also shows
// that the failed session does not stand in the way of a new one.
TEST_F(Program, AKilledAgentLeavesAFailedSessionAndTheNextJobRunsNormally) {
  dztest::WriteFile(tmp_ / "f1", "one");
  dztest::WriteFile(tmp_ / "f2", "two");
  auto r = Kvn({"backup", "--agent", Self(), tmp_ / "f1", tmp_ / "f2"}, {"KVN_TEST_AGENT=die"});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("signal 9"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("session 1: failed"), std::string::npos) << r.out;
  auto objs = Kvn({"list", "1", "--json"});
  ASSERT_EQ(objs.status, 0);
  EXPECT_NE(objs.out.find(tmp_ / "f1"), std::string::npos) << "the finished object is kept: " << objs.out;
  // f2 was never sent, so it must not be listed, although the command line named it.
  EXPECT_EQ(objs.out.find(tmp_ / "f2"), std::string::npos) << objs.out;

  auto again = Kvn({"backup", "--agent", Self(), tmp_ / "f1", tmp_ / "f2"}, {"KVN_TEST_AGENT=backup"});
  EXPECT_EQ(again.status, 0) << again.err;
  auto list = Kvn({"list"});
  EXPECT_NE(list.out.find("failed"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("ok"), std::string::npos) << list.out;
}

// The helper still holds the socket when the agent is dead, so the server cannot rely on the end
// of the stream and has to notice that the process itself has ended.
TEST_F(Program, AnAgentThatEndsWhileItsHelperHoldsTheSocketEndsTheJob) {
  dztest::WriteFile(tmp_ / "f1", "one");
  auto r = Kvn({"backup", "--agent", Self(), tmp_ / "f1"}, {"KVN_TEST_AGENT=die-held"});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("signal 9"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("session 1: failed"), std::string::npos) << r.out;
}

TEST_F(Program, AbortAfterAskedForEndsTheJobAsAborted) {
  dztest::WriteFile(tmp_ / "f1", "one");
  dztest::WriteFile(tmp_ / "f2", "two");
  // Two objects are the root directory and f1, so the abort is asked for before f2 goes out.
  auto r = Kvn({"backup", "--abort-after", "2", "--agent", Self(), tmp_ / "f1", tmp_ / "f2"},
               {"KVN_TEST_AGENT=abortable"});
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_NE(r.err.find("asking the agent to abort"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("session 1: aborted"), std::string::npos) << r.out;
}

TEST_F(Program, TheRealAgentBacksUpAFileIntoOneSession) {
  dztest::WriteFile(tmp_ / "f", "x");
  auto r = Kvn({"backup", tmp_ / "f"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("session 1: ok, 1 files"), std::string::npos) << r.out;
  auto objs = Kvn({"list", "1", "--json"});
  EXPECT_EQ(objs.status, 0);
  EXPECT_NE(objs.out.find(tmp_ / "f"), std::string::npos) << objs.out;
}

TEST_F(Program, UsageErrorsExitWithTwo) {
  // Every command's wrong uses: one line naming the fault and where the help is,
  // exit status 2, nothing on standard output and no store made.
  struct Case {
    // The numeric cases lie just outside their ranges, 0 and 65 for 1 to 64, -1 and 17 for 0 to
    // 16, so a limit that moves by one shows up.
    std::vector<std::string> args;
    const char* says;
    // Either the whole command to try or the part behind "kvnserver "; the check below tells them
    // apart by a leading k.
    const char* hint;
  } cases[] = {
      {{}, "no command given", "kvnserver --help"},
      {{"nonsense"}, "unknown command 'nonsense'", "kvnserver --help"},
      {{"--bogus", "list"}, "unknown option --bogus", "kvnserver --help"},
      {{"--json", "list"}, "--json is an option of list, stats, find and diff: give it after the command", "kvnserver --help"},
      {{"backup"}, "backup needs at least one PATH", "kvnserver backup --help"},
      {{"backup", tmp_ / "missing"}, "cannot back up", "kvnserver backup --help"},
      {{"backup", "--to", "/x", tmp_.path()}, "--to is an option of restore and compare, not of backup", "backup --help"},
      {{"backup", "--json", tmp_.path()}, "--json is an option of list, stats, find and diff, not of backup", "backup --help"},
      {{"backup", "--format", "zip", tmp_.path()}, "--format: 'zip' is not a format", "backup --help"},
      {{"backup", "--format"}, "--format needs a value", "backup --help"},
      {{"backup", "--compress-workers", "0", tmp_.path()}, "--compress-workers: '0' is not a number from 1 to 64",
       "backup --help"},
      {{"backup", "--compress-workers", "65", tmp_.path()}, "--compress-workers: '65' is not a number from 1 to 64",
       "backup --help"},
      {{"backup", "--read-threads", "17", tmp_.path()}, "--read-threads: '17' is not a number from 0 to 16",
       "backup --help"},
      {{"backup", "--read-threads", "-1", tmp_.path()}, "--read-threads: '-1' is not a number from 0 to 16",
       "backup --help"},
      {{"backup", "--crc=1", tmp_.path()}, "--crc takes no value", "backup --help"},
      {{"backup", "--encrypt", tmp_.path()}, "the session password is empty", "backup --help"},
      {{"list", "1", "2", "3"}, "list takes at most one SESSION and one PATH", "list --help"},
      {{"list", "--to", "/x"}, "not of list", "list --help"},
      {{"list", "x"}, "'x' is not a session number", "list --help"},
      {{"restore"}, "restore needs a SESSION number", "restore --help"},
      {{"restore", "x"}, "'x' is not a session number", "restore --help"},
      {{"restore", "1", "--dir", "/x"}, "--dir is an option of compare, not of restore", "restore --help"},
      {{"restore", "1", "--to="}, "--to: '' is not a directory", "restore --help"},
      {{"restore", "1", "--whole"}, "unknown option --whole; did you mean --whole-path?", "restore --help"},
      {{"restore", "1", "--conflict", "always"}, "--conflict: 'always' is not one of keep", "restore --help"},
      {{"compare", "1", "a"}, "compare takes one SESSION", "compare --help"},
      {{"compare", "1", "--whole-path"}, "--whole-path is an option of restore, not of compare", "compare --help"},
      {{"restore", "1", "--compress-workers", "0"}, "--compress-workers: '0' is not a number from 1 to 64",
       "restore --help"},
      {{"restore", "1", "--compress-workers", "x"}, "--compress-workers: 'x' is not a number from 1 to 64",
       "restore --help"},
      {{"restore", "1", "--compress-workers"}, "--compress-workers needs a value", "restore --help"},
      {{"compare", "1", "--compress-workers", "65"}, "--compress-workers: '65' is not a number from 1 to 64",
       "compare --help"},
      {{"compare", "1", "--compress-workers=-4"}, "--compress-workers: '-4' is not a number from 1 to 64",
       "compare --help"},
      {{"compare", "1", "--compress-workers"}, "--compress-workers needs a value", "compare --help"},
      {{"list", "--compress-workers", "2"}, "--compress-workers is an option of backup, restore and compare, not of list",
       "list --help"},
      {{"export"}, "export takes one SESSION", "export --help"},
      {{"export", "1", "--agent", "x"}, "--agent is an option of backup, restore and compare, not of export",
       "export --help"},
      {{"import"}, "import takes one FILE", "import --help"},
      {{"import", "f", "--format", "uff"}, "--format: 'uff' is not tar or cpio", "import --help"},
      {{"import", "f", "--verify"}, "--verify is an option of backup, not of import", "import --help"},
  };
  for (const Case& c : cases) {
    // The session password is set empty so that the --encrypt case fails in the same way whatever
    // the environment of the test run holds.
    auto r = Kvn(c.args, {"KVN_SESSION_PASSWORD="});
    const std::string what = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.status, 2) << what << ": " << r.err;
    EXPECT_EQ(r.out, "") << what;
    // Position 0, not merely found: the message has to begin with the program's name.
    EXPECT_EQ(r.err.find("kvnserver: "), 0u) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    // "backup --help" is searched for as "try 'kvnserver backup --help'", and a hint that already
    // starts with k is used as it is.
    EXPECT_NE(r.err.find(std::string("try '") + (c.hint[0] == 'k' ? "" : "kvnserver ") + c.hint + "'"),
              std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  // Checked after the whole table, so one look covers each of the cases: none of them may have
  // made the catalogue.
  EXPECT_FALSE(dztest::FileExists(data_ + "/catalog.db")) << "a wrong command line made a catalogue";
  // The old format cannot encipher file data: asked to, it refuses before
  // anything is written rather than keep the data in the clear.
  auto old = Kvn({"backup", "--format", "old", "--encrypt", tmp_.path()}, {"KVN_SESSION_PASSWORD=secret-one"});
  EXPECT_EQ(old.status, 2) << old.out << old.err;
  EXPECT_NE(old.err.find("--encrypt needs a format that enciphers file data"), std::string::npos) << old.err;
  auto oldz = Kvn({"backup", "--format", "old", "--compress", tmp_.path()});
  EXPECT_EQ(oldz.status, 2) << oldz.out << oldz.err;
  EXPECT_NE(oldz.err.find("--compress needs a format that compresses file data"), std::string::npos) << oldz.err;
  EXPECT_EQ(Kvn({"list"}, {}).out.find("ok"), std::string::npos) << "a session was written";
}

}  // namespace
