// Job control through kvnserver: the commands the agent runs before and after
// a job, the keep-alives that hold the connection while it waits, and the
// compare that follows a backup.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "integration/kvn_fixture.h"
#include "integration/tree_fixture.h"
#include "support/test_support.h"

namespace {

using dztest::TempDir;
using namespace kvntest;

// A shell command file, executable.
std::string Command(const std::string& path, const std::string& body) {
  // The body runs under /bin/sh, so unless it calls exit itself, the command's status is that of
  // the last command in it. Callers put paths in single quotes inside the body.
  dztest::WriteFile(path, "#!/bin/sh\n" + body);
  // chmod ignores the umask, so the mode is exactly 0755. A script must be readable as well as
  // executable for whoever runs it, and the post command in UserTest runs as another account than
  // its owner.
  chmod(path.c_str(), 0755);
  return path;
}

// The agent waits `minutes` for a command, each minute `seconds` long.
std::vector<std::string> Wait(int minutes, int seconds) {
  // The length of a minute reaches the agent as two separate arguments, each behind its own
  // --agent-arg. Wait(3, 1) therefore stands for three minutes of 1 s, about 3 s of real time, and
  // Wait(1, 4) for one minute of 4 s.
  return {"--command-wait", std::to_string(minutes), "--agent-arg", "-?minute", "--agent-arg",
          std::to_string(seconds)};
}

// The first list is taken by value and extended, so the caller's list is unchanged. Its own
// arguments stay in front, which puts the options from Wait after the source path in the backup
// calls.
std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each test gets a new fixture object, hence a store without sessions; that is why the tests can
// name their first session 1. The source is a subdirectory of the temporary directory, so command
// files, logs and restore targets placed beside it never become part of the backup.
class JobCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src_ = tmp_ / "src";
    ASSERT_EQ(mkdir(src_.c_str(), 0755), 0);
    dztest::WriteFile(src_ + "/a.txt", "data of a\n");
  }
  TempDir tmp_;
  KvnStore kvn_;
  std::string src_;
};

// The pre-backup command writes its whole environment to a file outside the source, and the test
// then looks for whole lines that must be there and for names that must not.
TEST_F(JobCommandsTest, APreBackupCommandSeesTheJobsEnvironmentAndNothingElse) {
  const std::string out = tmp_ / "env.out";
  const std::string cmd = Command(tmp_ / "pre", "env > '" + out + "'\n");
  // The marker variable is handed to Run as environment for this one call; finding it in env.out
  // would mean that the command inherited what the server was started with.
  auto r = kvn_.Run({"backup", "--pre", cmd, "--job-option", "job.pszComments=weekly", src_},
                    {"KVN_SECRET_OF_THE_SERVER=1"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  const std::string env = dztest::ReadFile(out);
  // gethostname need not end a truncated name with a zero byte. The cleared buffer and the size
  // less one make sure there is one.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  // The newline appended in the search pins the end of each value: without it QZ_ENV_B_SESSION=1
  // would also match a session 10. The host name is expected cut to 47 characters; a shorter one
  // is compared whole.
  for (const std::string& line :
       {std::string("PATH=/usr/bin:/bin"), std::string("QZ_ENV_B_TAPENAME=KVN-STORE"),
        std::string("QZ_ENV_B_SESSION=1"), std::string("QZ_ENV_B_JOBID=1"),
        "QZ_ENV_B_NODENAME=" + std::string(host).substr(0, 47), std::string("QZ_ENV_B_DESCRIPTION=weekly")})
    EXPECT_NE(env.find(line + "\n"), std::string::npos) << line << " not in\n" << env;
  EXPECT_EQ(env.find("KVN_SECRET"), std::string::npos) << env;
  EXPECT_EQ(env.find("QZ_ENV_SOCKET_FD"), std::string::npos) << env;
  EXPECT_EQ(env.find("HOME="), std::string::npos) << env;
}

TEST_F(JobCommandsTest, CommandsThatFailOrOutstayTheirWaitGiveTheirOutcome) {
  // A missing file is noted and the backup goes on.
  auto r = kvn_.Run({"backup", "--pre", tmp_ / "absent", src_});
  EXPECT_EQ(r.status, 0) << Describe(r);
  EXPECT_NE(kvn_.AgentLog().find("Cannot open " + (tmp_ / "absent")), std::string::npos) << kvn_.AgentLog();

  // A file that cannot be run stops the backup before anything is read.
  const std::string bad = tmp_ / "not-executable";
  dztest::WriteFile(bad, "#!/bin/sh\ntrue\n");
  chmod(bad.c_str(), 0644);
  r = kvn_.Run({"backup", "--pre", bad, src_});
  EXPECT_EQ(r.status, 3) << Describe(r);
  EXPECT_NE(r.err.find("Cannot run job command " + bad + " (Permission denied)"), std::string::npos) << Describe(r);
  EXPECT_NE(r.err.find("no session was written"), std::string::npos) << Describe(r);

  // The command's own exit status is its business; one that outlasts the
  // wait runs on while the backup proceeds. It runs until the test lets it
  // go (a minute at most), however long the backup takes on a busy machine.
  const std::string go = tmp_ / "go", done = tmp_ / "done";
  const std::string slow = Command(tmp_ / "slow", "i=0\nwhile [ ! -e '" + go + "' ] && [ $i -lt 600 ]; do\n"
                                                  "  sleep 0.1; i=$((i + 1))\ndone\ntouch '" + done + "'\nexit 3\n");
  r = kvn_.Run(Join({"backup", "--pre", slow, src_}, Wait(1, 1)));
  EXPECT_EQ(r.status, 0) << Describe(r);
  EXPECT_FALSE(dztest::FileExists(done)) << "the backup waited for the command";
  EXPECT_NE(kvn_.AgentLog().find("Waiting up to 1 minutes for the job command"), std::string::npos);
  dztest::WriteFile(go, "");
  for (int i = 0; i < 300 && !dztest::FileExists(done); ++i) usleep(100000);
  EXPECT_TRUE(dztest::FileExists(done)) << "the command was stopped";
}

TEST_F(JobCommandsTest, RestoreCommandsRunBeforeAndAfterTheRestore) {
  ASSERT_EQ(kvn_.Run({"backup", src_}).status, 0);
  // A restored file lies under the destination by its path below the mount point, not by its full
  // path. If /tmp were a mount of its own, /tmp/x/src would come back as dst/x/src; with only the
  // root mounted it would be dst/tmp/x/src.
  const std::string dst = tmp_ / "dst", log = tmp_ / "log", restored = dst + BelowMount(src_);
  // Both commands append to one log, so the order of its lines is the order in which they ran.
  // This one records whether the restored file exists yet, which shows that nothing was restored
  // before it.
  const std::string pre = Command(tmp_ / "pre", "test -e '" + restored + "/a.txt' && echo pre:there >> '" + log +
                                                    "' || echo pre:absent >> '" + log + "'\n");
  // The shell expands $(cat ...) when the command runs, not when the file is written. It drops the
  // trailing newline of a.txt and echo adds one back, hence the single line expected in the log.
  const std::string post = Command(tmp_ / "post", "echo post:$(cat '" + restored + "/a.txt') >> '" + log + "'\n");
  auto r = kvn_.Run(Join({"restore", "1", "--to", dst, "--pre", pre, "--post", post}, Wait(1, 1)));
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_EQ(dztest::ReadFile(log), "pre:absent\npost:data of a\n");
}

TEST_F(JobCommandsTest, KeepAlivesHoldTheConnectionThroughTheWait) {
  const std::string cmd = Command(tmp_ / "pre", "true\n");
  // A server that drops an agent silent for 2 s: a keep-alive each second
  // carries the job through a three-minute wait...
  auto r = kvn_.Run(Join({"backup", "--agent-timeout", "2", "--pre", cmd, src_}, Wait(3, 1)));
  EXPECT_EQ(r.status, 0) << Describe(r);
  // ...and without them in time the server gives up on the agent.
  r = kvn_.Run(Join({"backup", "--agent-timeout", "2", "--pre", cmd, src_}, Wait(1, 4)));
  EXPECT_EQ(r.status, 3) << Describe(r);
  EXPECT_NE(r.err.find("the agent was silent for 2 s and was stopped"), std::string::npos) << Describe(r);
}

TEST(VerifyTest, AnUnchangedTreeHasNoDifferenceAndAChangeDuringTheBackupIsReported) {
  TempDir tmp;
  KvnStore kvn;
  MakeTree(tmp.path());
  SetTreeTimes(tmp.path());
  auto r = kvn.Run({"backup", "--verify", tmp / "tree"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_NE(r.out.find("compare: "), std::string::npos) << Describe(r);
  // The compare is with the session's root, the mount point that holds the tree.
  const std::string tree = tmp / "tree";
  // Cutting the part below the mount off the end of the path leaves the mount point. With /tmp as
  // a mount, /tmp/x/tree loses /x/tree and gives /tmp; on the root file system the whole path is
  // cut, and the empty rest stands for "/".
  std::string root = tree.substr(0, tree.size() - BelowMount(tree).size());
  if (root.empty()) root = "/";
  EXPECT_NE(r.out.find(" with " + root + ", 0 differences"), std::string::npos) << Describe(r);

  // The post-backup command runs between the backup and its compare.
  const std::string cmd = Command(tmp / "change", "echo other > '" + (tmp / "tree/sub/a.txt") + "'\n");
  r = kvn.Run({"backup", "--verify", "--post", cmd, tmp / "tree"});
  // The failure status comes from the compare alone: the session was complete before the file
  // changed and is still reported as ok.
  EXPECT_EQ(r.status, 1) << Describe(r);
  EXPECT_NE(r.out.find("session 2: ok"), std::string::npos) << Describe(r);
  // The shell's redirection rewrites the file in place and keeps its inode, so the new content
  // shows under both names and one change counts twice.
  EXPECT_NE(r.out.find(", 2 differences"), std::string::npos) << "a.txt and its hard link\n" << Describe(r);
  EXPECT_NE(r.err.find("a.txt"), std::string::npos) << Describe(r);
  EXPECT_NE(r.err.find("compare completed with 2 differences"), std::string::npos) << Describe(r);
}

// ---- Jobs under the job's user -----------------------------------------------------------------

// IPC objects owned by uid, from the kernel's lists (the owner's uid is the
// eighth column of the shared-memory list, the fifth of the semaphore list).
std::vector<std::string> IpcOwnedBy(uid_t uid) {
  // Each entry is the list's path and the object's identifier, such as "/proc/sysvipc/shm 12", so
  // a segment and a semaphore set with the same number stay distinct. Entries keep the kernel's
  // order, and two results can be compared directly.
  std::vector<std::string> out;
  for (const char* list : {"/proc/sysvipc/shm", "/proc/sysvipc/sem"}) {
    std::string text = dztest::ReadFile(list);
    size_t at = text.find('\n');  // the header line
    while (at != std::string::npos && at + 1 < text.size()) {
      // Without a final newline nl is npos: substr then takes the rest of the text, and the loop
      // ends because at becomes npos.
      size_t nl = text.find('\n', at + 1);
      std::string line = text.substr(at + 1, nl - at - 1);
      at = nl;
      std::vector<std::string> w;
      // Columns are padded with a varying number of blanks, so runs of them are skipped before
      // each word. Trailing blanks bring i to the end of the line, and the check before push_back
      // keeps an empty word out.
      for (size_t i = 0; i < line.size();) {
        while (i < line.size() && line[i] == ' ') ++i;
        size_t j = line.find(' ', i);
        if (i < line.size()) w.push_back(line.substr(i, j - i));
        i = j == std::string::npos ? line.size() : j;
      }
      // The indexes count from zero, so 7 is the eighth column and 4 the fifth. Word 1 is the
      // identifier; the key in word 0 would not do, as private objects share the key 0.
      const size_t uidCol = std::string(list).find("shm") != std::string::npos ? 7 : 4;
      if (w.size() > uidCol && w[uidCol] == std::to_string(uid)) out.push_back(std::string(list) + " " + w[1]);
    }
  }
  return out;
}

TEST(UserTest, BackupAndRestoreRunAsTheJobsUser) {
  if (geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
  struct passwd* pw = getpwnam("nobody");
  if (!pw) GTEST_SKIP() << "no user nobody";
  // getpwnam returns storage that a later lookup may overwrite, so both ids are copied out at
  // once.
  const uid_t nobody = pw->pw_uid;
  const gid_t nogroup = pw->pw_gid;
  TempDir tmp;
  KvnStore kvn;
  // The account needs search permission on this directory to reach the source, its own destination
  // and the post-restore script.
  chmod(tmp.path().c_str(), 0755);
  const std::string src = tmp / "src";
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((src + "/private").c_str(), 0700), 0);
  dztest::WriteFile(src + "/open.txt", "for all");
  dztest::WriteFile(src + "/owned.txt", "owned");
  // Ids other than root's make a restored owner distinguishable from that of whoever wrote the
  // file.
  ASSERT_EQ(chown((src + "/owned.txt").c_str(), 1234, 5678), 0);
  dztest::WriteFile(src + "/secret", "root only");
  chmod((src + "/secret").c_str(), 0600);
  dztest::WriteFile(src + "/private/inner", "root only");
  // The account may own objects of unrelated processes, so the end of the test compares with this
  // snapshot instead of expecting an empty list.
  const auto ipcBefore = IpcOwnedBy(nobody);

  // What the account cannot read is missed, with the reason.
  auto r = kvn.Run({"backup", "--user", "nobody", src});
  EXPECT_EQ(r.status, 1) << Describe(r);
  EXPECT_NE(r.err.find("Cannot open " + src + "/secret (Permission denied)"), std::string::npos) << Describe(r);
  EXPECT_NE(r.err.find(src + "/private"), std::string::npos) << Describe(r);
  EXPECT_NE(r.out.find("session 1: incomplete"), std::string::npos) << Describe(r);
  auto list = kvn.Run({"list", "1"});
  EXPECT_NE(list.out.find(src + "/open.txt"), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find(src + "/secret"), std::string::npos) << list.out;

  // Restored by the account: what it writes is its own.
  const std::string mine = tmp / "mine";
  ASSERT_EQ(mkdir(mine.c_str(), 0755), 0);
  ASSERT_EQ(chown(mine.c_str(), nobody, nogroup), 0);
  // The destination's last directory does not exist yet. The account can create it because it owns
  // the parent.
  r = kvn.Run({"restore", "1", "--user", "nobody", "--to", mine + "/made"});
  const std::string below = BelowMount(src);
  struct stat st {};
  ASSERT_EQ(stat((mine + "/made" + below + "/open.txt").c_str(), &st), 0) << Describe(r);
  EXPECT_EQ(st.st_uid, nobody);
  EXPECT_EQ(dztest::ReadFile(mine + "/made" + below + "/owned.txt"), "owned");
  // The message names the file relative to the destination, so the leading slash of the path is
  // dropped.
  EXPECT_NE(r.err.find("Cannot set the owner or mode of " + below.substr(1) + "/owned.txt"), std::string::npos)
      << Describe(r);
  EXPECT_EQ(r.status, 1) << "owners it cannot give are misses\n" << Describe(r);

  // Restored as root for the account (-S): owners as the session says, the
  // directories made on the way to the account; its post-restore command runs as the account.
  const std::string ids = mine + "/ids";  // where the account may write
  const std::string post = Command(tmp / "post", "id -u > '" + ids + "'\n");
  r = kvn.Run({"restore", "1", "--user", "nobody", "--agent-arg", "-S", "--post", post, "--to",
               tmp / "as-root/on/the/way"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  ASSERT_EQ(stat((tmp / "as-root/on/the/way" + below + "/owned.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  // Those above the destination, and those between it and the tree.
  std::vector<std::string> madeDirs = {"as-root", "as-root/on", "as-root/on/the"};
  // The search starts at 1 to pass the leading slash. For /tmp/x/src it adds /tmp and /tmp/x and
  // stops there: the last component is the saved directory itself, whose owner comes from the
  // session.
  for (size_t at = below.find('/', 1); at != std::string::npos; at = below.find('/', at + 1))
    madeDirs.push_back("as-root/on/the/way" + below.substr(0, at));
  for (const std::string& made : madeDirs) {
    ASSERT_EQ(stat((tmp / made).c_str(), &st), 0) << made;
    EXPECT_EQ(st.st_uid, nobody) << made;
    EXPECT_EQ(st.st_gid, nogroup) << made;
  }
  EXPECT_EQ(dztest::ReadFile(ids), std::to_string(nobody) + "\n");

  EXPECT_EQ(IpcOwnedBy(nobody), ipcBefore) << "IPC objects left behind";
  auto bad = kvn.Run({"backup", "--user", "no-such-account-here", src});
  EXPECT_EQ(bad.status, 2) << Describe(bad);
  EXPECT_NE(bad.err.find("no account 'no-such-account-here'"), std::string::npos) << Describe(bad);
}

// ---- Migration and grooming ----------------------------------------------------------------

class GroomingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src_ = tmp_ / "src";
    // The empty name comes first, since it creates the source directory that holds the others.
    for (const char* d : {"", "/sub", "/keep", "/empty"}) ASSERT_EQ(mkdir((src_ + d).c_str(), 0755), 0);
    for (const char* f : {"/a.txt", "/sub/b.txt", "/keep/k.txt", "/c.skip"}) dztest::WriteFile(src_ + f, f);
    // A name that would break in two if read by lines, and that would create a file called pwned
    // if it ever reached a shell unquoted.
    odd_ = src_ + "/odd name\n$(touch pwned);'q'";
    dztest::WriteFile(odd_, "odd");
    ASSERT_EQ(symlink("a.txt", (src_ + "/link").c_str()), 0);
    // The object home's control file protects keep/.
    ASSERT_EQ(mkdir((kvn_.data / "agent").c_str(), 0700), 0);
    // The entry names the directory, yet it is the file inside, keep/k.txt, that the tests expect
    // to survive on account of it.
    dztest::WriteFile(kvn_.data / "agent/groom.cntl", src_ + "/keep\n");
  }
  // Lists everything below the source, without the source itself. find returns names in directory
  // order, so they are sorted, and the expected lists must be written in sorted order too. The odd
  // name would come out as two entries, so a leftover of it also breaks the comparison.
  std::vector<std::string> Left() {
    auto r = dztest::Run({"/usr/bin/find", src_, "-mindepth", "1"}, {});
    std::vector<std::string> out;
    for (size_t at = 0; at < r.out.size();) {
      size_t nl = r.out.find('\n', at);
      out.push_back(r.out.substr(at, nl - at));
      at = nl + 1;
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  TempDir tmp_;
  KvnStore kvn_;
  std::string src_, odd_;
};

TEST_F(GroomingTest, MigrationDeletesExactlyWhatTheSessionHoldsAndLogsIt) {
  auto r = kvn_.Run({"backup", "--migrate", "--exclude", "*.skip", src_});
  ASSERT_EQ(r.status, 0) << Describe(r);
  // Directories, the protected file and the file the filter left out stay;
  // the name with a newline and shell characters goes whole.
  const std::vector<std::string> left = {src_ + "/c.skip", src_ + "/empty", src_ + "/keep", src_ + "/keep/k.txt",
                                         src_ + "/sub"};
  EXPECT_EQ(Left(), left);
  // A substitution run by a shell would leave the file in that shell's working directory, so both
  // the temporary directory and the test's own are checked.
  EXPECT_FALSE(dztest::FileExists(tmp_ / "pwned"));
  EXPECT_FALSE(dztest::FileExists("pwned"));
  const std::string log = dztest::ReadFile(kvn_.data / "agent/migrate.log");
  // The log writes the newline in the odd name as a backslash and an n, which keeps each deleted
  // file on one line.
  for (const std::string& gone : {src_ + "/a.txt", src_ + "/sub/b.txt", src_ + "/link", src_ + "/odd name\\n$(touch pwned);'q'"})
    EXPECT_NE(log.find(" " + gone + "\n"), std::string::npos) << gone << " not in\n" << log;
  // The four are a.txt, sub/b.txt, the symbolic link and the odd name; the link counts as a file
  // of its own.
  EXPECT_NE(log.find("Total # deleted files: 4"), std::string::npos) << log;
  // The session's log has the name of its media file with the last four characters replaced by
  // .grm.
  EXPECT_EQ(dztest::ReadFile(kvn_.Media(1).substr(0, kvn_.Media(1).size() - 4) + ".grm"), log)
      << "the server keeps the log with the session";
  // What was deleted comes back from the session.
  r = kvn_.Run({"restore", "1", "--to", tmp_ / "back"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_EQ(dztest::ReadFile(tmp_ / "back" + BelowMount(src_) + "/odd name\n$(touch pwned);'q'"), "odd");
}

TEST_F(GroomingTest, CompareMigrationDeletesOnlyWhatIsIdentical) {
  ASSERT_EQ(kvn_.Run({"backup", src_}).status, 0);
  dztest::WriteFile(src_ + "/a.txt", "changed since");
  auto r = kvn_.Run({"compare", "1", "--migrate"});
  // The changed a.txt is a difference, which gives status 1 but does not stop the deletion of what
  // matches. Nothing was excluded this time, so c.skip is among the four deleted, with sub/b.txt,
  // the link and the odd name.
  EXPECT_EQ(r.status, 1) << Describe(r);
  const std::vector<std::string> left = {src_ + "/a.txt", src_ + "/empty", src_ + "/keep", src_ + "/keep/k.txt",
                                         src_ + "/sub"};
  EXPECT_EQ(Left(), left);
  EXPECT_NE(dztest::ReadFile(kvn_.data / "agent/migrate.log").find("Total # deleted files: 4"), std::string::npos);

  // Verified and migrated in one run: the compare job deletes.
  dztest::WriteFile(src_ + "/new.txt", "new");
  // This backup takes in the changed a.txt as it now is, so the compare finds it identical and it
  // goes as well.
  r = kvn_.Run({"backup", "--verify", "--migrate", src_});
  EXPECT_EQ(r.status, 0) << Describe(r);
  EXPECT_FALSE(dztest::FileExists(src_ + "/new.txt"));
  EXPECT_FALSE(dztest::FileExists(src_ + "/a.txt"));
}

TEST_F(GroomingTest, GroomingDeletesOnlyFilesOlderThanTheCutOff) {
  // The protected file is made old too, so that only its protection, not its age, can explain why
  // it stays.
  for (const char* f : {"/a.txt", "/keep/k.txt", "/c.skip"}) SetTimes(src_ + f, kAtime, kMtime);
  auto r = kvn_.Run({"backup", "--groom", "1", src_});
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_FALSE(dztest::FileExists(src_ + "/a.txt"));
  EXPECT_TRUE(dztest::FileExists(src_ + "/keep/k.txt")) << "protected";
  EXPECT_FALSE(dztest::FileExists(src_ + "/c.skip"));
  EXPECT_TRUE(dztest::FileExists(src_ + "/sub/b.txt")) << "recent";
  EXPECT_TRUE(dztest::FileExists(odd_)) << "recent";
  const std::string log = dztest::ReadFile(kvn_.data / "agent/kvnserver.grm");
  EXPECT_NE(log.find("Total # deleted files: 2"), std::string::npos) << log;
  EXPECT_NE(log.find(" " + src_ + "/a.txt\n"), std::string::npos) << log;
  EXPECT_TRUE(dztest::FileExists(kvn_.Media(1).substr(0, kvn_.Media(1).size() - 4) + ".grm"));
  // More permanent copies than the store holds: nothing is groomed, no log.
  dztest::WriteFile(src_ + "/old", "x");
  SetTimes(src_ + "/old", kAtime, kMtime);
  r = kvn_.Run({"backup", "--groom", "1,2", src_});
  // Grooming that cannot take place does not fail the backup.
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_TRUE(dztest::FileExists(src_ + "/old"));
  EXPECT_FALSE(dztest::FileExists(kvn_.Media(2).substr(0, kvn_.Media(2).size() - 4) + ".grm"));
}

TEST(JobCommandsCliTest, WrongUsesAreRefused) {
  KvnStore kvn;
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"compare", "1", "--pre", "/bin/true"}, "--pre is an option of backup and restore, not of compare"},
      {{"backup", "--command-wait", "soon", "/tmp"}, "is not a number"},
      {{"backup", "--pre", "/" + std::string(70, 'x'), "/tmp"}, "longer than 63 characters"},
      {{"backup", "--command-wait", "-1", "/tmp"}, "is not a number"},
      {{"restore", "1", "--verify"}, "--verify is an option of backup, not of restore"},
      {{"restore", "1", "--migrate"}, "--migrate is an option of backup and compare, not of restore"},
      {{"backup", "--groom", "x", "/tmp"}, "--groom: 'x' is not MONTHS or MONTHS,COPIES"},
      {{"backup", "--groom", "1,", "/tmp"}, "--groom: '1,' is not MONTHS"},
      {{"backup", "--groom", "1", "--verify", "/tmp"}, "neither --migrate nor --verify"},
  };
  for (const Case& c : cases) {
    auto r = kvn.Run(c.args);
    EXPECT_EQ(r.status, 2) << Describe(r);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << Describe(r);
  }
}

}  // namespace
