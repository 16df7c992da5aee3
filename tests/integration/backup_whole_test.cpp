// A backup stores what it says it stores: a file cut off by the end of the
// job, a file rewritten while it is read, a source root the filters leave out
// are each named, marked in the catalogue and reported by kvnserver's exit
// status, and a restore or compare of such a session says it is not whole.
//
// The tests that need the agent in the middle of a file hold it there: the
// agent first waits on a locked file in the source root (it retries it once a
// second), kvnserver is stopped meanwhile, the lock is released, and the agent
// goes on into the large file below until the ring and the socket are full.
// With kvnserver stopped it cannot read to the end of the file, so whatever the
// test does then happens while the file is being read.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "integration/kvn_fixture.h"
#include "support/test_support.h"

namespace {

using namespace kvntest;
using std::chrono::milliseconds;

constexpr size_t kBigSize = 64u << 20;  // far more than the ring and the socket hold

// kvnserver running in the background, its output in files; stopped and
// continued by the test, never left stopped or running.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const std::string& dir) : out_(dir + "/bg.out"), err_(dir + "/bg.err") {
    pid_ = fork();
    if (pid_ == 0) {
      int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(o, 1);
      dup2(e, 2);
      std::vector<char*> a;
      for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
      a.push_back(nullptr);
      execv(a[0], a.data());
      _exit(127);
    }
  }
  ~Background() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGCONT);
      kill(pid_, SIGKILL);
      Wait();
    }
  }
  pid_t pid() const { return pid_; }
  void Signal(int sig) { kill(pid_, sig); }
  dztest::RunResult Wait() {
    if (status_ < 0) {
      int st = 0;
      while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    return {status_, dztest::ReadFile(out_), dztest::ReadFile(err_)};
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::string out_, err_;
};

// The process that has `path` open and how far it has read it.
struct Reader {
  pid_t pid = -1;
  long long pos = -1;
};
Reader FindReader(const std::string& path) {
  Reader r;
  DIR* proc = opendir("/proc");
  if (!proc) return r;
  while (dirent* p = readdir(proc)) {
    const pid_t pid = atoi(p->d_name);
    if (pid <= 0) continue;
    const std::string fds = "/proc/" + std::string(p->d_name) + "/fd";
    DIR* d = opendir(fds.c_str());
    if (!d) continue;
    while (dirent* f = readdir(d)) {
      char target[4096];
      ssize_t n = readlink((fds + "/" + f->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      if (path != target) continue;
      const std::string info = dztest::ReadFile("/proc/" + std::string(p->d_name) + "/fdinfo/" + f->d_name);
      const size_t at = info.find("pos:");
      if (at == std::string::npos) continue;
      r.pid = pid;
      r.pos = atoll(info.c_str() + at + 4);
    }
    closedir(d);
    if (r.pid > 0) break;
  }
  closedir(proc);
  return r;
}

class KvnWhole : public ::testing::Test {
 protected:
  void SetUp() override {
    src_ = tmp_ / "src";
    ASSERT_EQ(mkdir(src_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((src_ + "/sub").c_str(), 0755), 0);
    big_ = src_ + "/sub/big";
    dztest::WriteFile(big_, Pattern(kBigSize, 3));
    dztest::WriteFile(src_ + "/small", "small file\n");
  }

  std::vector<std::string> Kvn(std::vector<std::string> args) {
    std::vector<std::string> argv = {kKvn, "--data", store_.data.path(), "--quiet"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  // Starts a backup of the tree and returns once the agent is held in the
  // middle of the large file, kvnserver stopped.
  void StartHeldInBigFile() {
    const std::string locked = src_ + "/locked";
    dztest::WriteFile(locked, "busy");
    ASSERT_EQ(chmod(locked.c_str(), 02644), 0);  // set-group-ID without group execute: lock-tested
    dztest::LockHolder holder(locked);
    ASSERT_TRUE(holder.locked());
    job_ = std::make_unique<Background>(
        Kvn({"backup", "--job-option", "job.OpenFileInfo.fActions=1", "--job-option",
             "job.OpenFileInfo.nRetryCount=60", "--job-option", "job.OpenFileInfo.nRetryInterval=1", src_}),
        tmp_.path());
    bool retrying = false;
    for (int i = 0; i < 600 && !retrying; ++i) {
      retrying = store_.AgentLog().find("280281") != std::string::npos;
      if (!retrying) std::this_thread::sleep_for(milliseconds(50));
    }
    ASSERT_TRUE(retrying) << "the agent never reached the locked file\n" << store_.AgentLog();
    job_->Signal(SIGSTOP);
    ASSERT_TRUE(holder.Release());
    // The agent goes on into the large file and stops where the buffers are full.
    Reader last;
    int steady = 0;
    for (int i = 0; i < 600 && steady < 10; ++i) {
      std::this_thread::sleep_for(milliseconds(50));
      Reader now = FindReader(big_);
      steady = now.pid > 0 && now.pid == last.pid && now.pos == last.pos ? steady + 1 : 0;
      last = now;
    }
    ASSERT_GE(steady, 10) << "the agent is not held in " << big_ << " (pid " << last.pid << ", at " << last.pos << ")";
    ASSERT_GT(last.pos, 0);
    ASSERT_LT(last.pos, (long long)(kBigSize)) << "the agent read the whole file";
    reader_ = last;
  }

  dztest::TempDir tmp_;
  KvnStore store_;
  std::string src_, big_;
  std::unique_ptr<Background> job_;
  Reader reader_;
};

TEST_F(KvnWhole, SigtermToTheAgentInTheMiddleOfAFile) {
  ASSERT_NO_FATAL_FAILURE(StartHeldInBigFile());
  ASSERT_EQ(kill(reader_.pid, SIGTERM), 0);
  job_->Signal(SIGCONT);
  dztest::RunResult b = job_->Wait();
  EXPECT_EQ(b.status, 3) << Describe(b);
  // The session says why it failed, and that the large file is cut off.
  EXPECT_NE(b.out.find("failed"), std::string::npos) << Describe(b);
  EXPECT_NE(b.out.find(big_ + ", which is cut off"), std::string::npos) << Describe(b);
  auto list = store_.Run({"list"});
  EXPECT_NE(list.out.find("failed"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("the agent ended before the end of the job"), std::string::npos) << list.out;
  auto objects = store_.Run({"list", "1"});
  EXPECT_NE(objects.out.find(big_ + "  (incomplete)"), std::string::npos) << objects.out;

  // The restore names the cut-off file and does not report success.
  dztest::TempDir dest;
  auto r = store_.Run({"restore", "1", "--to", dest.path()});
  EXPECT_NE(r.status, 0) << Describe(r);
  EXPECT_NE(r.err.find(big_ + " was not backed up whole"), std::string::npos) << Describe(r);
}

TEST_F(KvnWhole, InterruptOfKvnserverInTheMiddleOfAFile) {
  ASSERT_NO_FATAL_FAILURE(StartHeldInBigFile());
  job_->Signal(SIGTERM);  // handled once kvnserver runs again: it asks the agent to abort
  job_->Signal(SIGCONT);
  dztest::RunResult b = job_->Wait();
  EXPECT_EQ(b.status, 3) << Describe(b);
  auto list = store_.Run({"list"});
  EXPECT_NE(list.out.find("aborted"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("interrupted"), std::string::npos) << "the session says why it ended\n" << list.out;
  EXPECT_NE(list.out.find(big_), std::string::npos) << "the session names the file it holds in part\n" << list.out;
  auto objects = store_.Run({"list", "1"});
  EXPECT_NE(objects.out.find(big_ + "  (incomplete)"), std::string::npos) << objects.out;

  // The session's copy of the file is the part that was read: the restore
  // gives it back, but says it is not whole and exits non-zero.
  dztest::TempDir dest;
  auto r = store_.Run({"restore", "1", "--to", dest.path()});
  EXPECT_NE(r.status, 0) << Describe(r);
  EXPECT_NE(r.err.find(big_ + " was not backed up whole"), std::string::npos) << Describe(r);
  EXPECT_EQ(dztest::ReadFile(dest.path() + BelowMount(src_) + "/small"), "small file\n");

  // The compare finds the bytes the session lacks, though those it has are equal.
  auto c = store_.Run({"compare", "1"});
  EXPECT_EQ(c.status, 1) << Describe(c);
  const size_t at = c.err.find("sub/big: the backup holds ");
  ASSERT_NE(at, std::string::npos) << Describe(c);
  unsigned long long held = 0, size = 0, missing = 0;
  ASSERT_EQ(sscanf(c.err.c_str() + at, "sub/big: the backup holds %llu of its %llu bytes; %llu", &held, &size, &missing), 3)
      << c.err;
  EXPECT_EQ(size, kBigSize);
  EXPECT_GT(held, 0u);
  EXPECT_EQ(held + missing, size);
  EXPECT_NE(c.out.find("1 differences"), std::string::npos) << Describe(c);
}

TEST_F(KvnWhole, FileRewrittenWhileItIsRead) {
  ASSERT_NO_FATAL_FAILURE(StartHeldInBigFile());
  // Rewrite the start of the file, which the agent has already read.
  {
    int fd = open(big_.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string fresh = Pattern(4096, 99);
    ASSERT_EQ(pwrite(fd, fresh.data(), fresh.size(), 0), ssize_t(fresh.size()));
    close(fd);
  }
  ASSERT_LT(FindReader(big_).pos, (long long)(kBigSize)) << "the agent finished the file before it was rewritten";
  job_->Signal(SIGCONT);
  dztest::RunResult b = job_->Wait();
  EXPECT_EQ(b.status, 1) << Describe(b);
  EXPECT_NE(b.err.find(big_ + " changed while it was read"), std::string::npos) << Describe(b);
  EXPECT_NE(b.out.find("session 1: incomplete"), std::string::npos) << Describe(b);
  EXPECT_NE(b.out.find("1 file changed while read (" + big_ + ")"), std::string::npos) << Describe(b);
  EXPECT_NE(b.err.find("backup incomplete: 1 file changed while read"), std::string::npos) << Describe(b);
  auto objects = store_.Run({"list", "1"});
  EXPECT_NE(objects.out.find(big_ + "  (incomplete)"), std::string::npos) << objects.out;
  EXPECT_EQ(objects.out.find("small  (incomplete)"), std::string::npos) << objects.out;
}

// A file left alone while it is read is stored whole, without a warning.
TEST_F(KvnWhole, UntouchedFilesAreNotReportedAsChanged) {
  auto b = store_.Run({"backup", src_});
  EXPECT_EQ(b.status, 0) << Describe(b);
  EXPECT_EQ(b.err.find("changed while"), std::string::npos) << Describe(b);
  EXPECT_NE(b.out.find("session 1: ok"), std::string::npos) << Describe(b);
}

// Directory patterns also match the components above a source root: an
// exclusion that leaves the root out leaves the whole item out, and that is
// said, not reported as a good empty backup.
TEST_F(KvnWhole, FiltersThatLeaveASourceRootOut) {
  const std::string root = tmp_ / "tmp/x/src";
  ASSERT_EQ(system(("mkdir -p '" + root + "/d' && echo a > '" + root + "/f' && echo b > '" + root + "/d/g'").c_str()), 0);
  struct Case {
    std::vector<std::string> filter;
    std::string warning;  // empty: the root is backed up
  } cases[] = {
      {{"--exclude-dir", "tmp"}, "The source " + root + " is excluded by the filter tmp"},
      {{"--exclude-dir", root}, "The source " + root + " is excluded by the filter " + root + ";"},
      {{"--include-dir", "/nonexistent"}, "The source " + root + " matches none of the directory inclusions"},
      {{"--exclude-dir", "d"}, ""},
      {{"--exclude-dir", "other"}, ""},
  };
  int session = 0;
  for (const Case& c : cases) {
    std::vector<std::string> args = {"backup"};
    args.insert(args.end(), c.filter.begin(), c.filter.end());
    args.push_back(root);
    auto b = store_.Run(args);
    ++session;
    const std::string label = c.filter[0] + " " + c.filter[1];
    if (c.warning.empty()) {
      EXPECT_EQ(b.status, 0) << label << "\n" << Describe(b);
      EXPECT_EQ(b.err.find("nothing below it"), std::string::npos) << label << "\n" << Describe(b);
      continue;
    }
    EXPECT_EQ(b.status, 1) << label << "\n" << Describe(b);
    EXPECT_NE(b.err.find(c.warning), std::string::npos) << label << "\n" << Describe(b);
    EXPECT_NE(b.out.find("session " + std::to_string(session) + ": incomplete, 0 files"), std::string::npos)
        << label << "\n" << Describe(b);
    EXPECT_NE(b.out.find(c.warning), std::string::npos) << "the summary line gives the reason\n" << Describe(b);
    EXPECT_NE(b.err.find("the filters left out 1 source root"), std::string::npos) << label << "\n" << Describe(b);
  }
  auto list = store_.Run({"list"});
  EXPECT_NE(list.out.find("is excluded by the filter tmp"), std::string::npos) << list.out;
}

// The agent's messages name files of the tree; a name with terminal controls
// in it reaches the terminal escaped, as the listings show it.
TEST_F(KvnWhole, AgentMessagesEscapeControlCharacters) {
  const std::string name = "ev\033]0;owned\007il\nname";
  const std::string root = tmp_ / name;
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  dztest::WriteFile(root + "/f", "f\n");
  auto b = store_.Run({"backup", "--exclude-dir", root, root});
  EXPECT_EQ(b.status, 1) << Describe(b);
  const std::string shown = "ev\\033]0;owned\\007il\\nname";
  const size_t at = b.err.find("agent warning: ");
  ASSERT_NE(at, std::string::npos) << Describe(b);
  const std::string line = b.err.substr(at, b.err.find('\n', at) - at);
  EXPECT_NE(line.find(shown + " is excluded by the filter"), std::string::npos) << line;
  for (const std::string* text : {&b.err, &b.out}) {
    EXPECT_EQ(text->find('\033'), std::string::npos) << Describe(b);
    EXPECT_EQ(text->find('\007'), std::string::npos) << Describe(b);
  }
}

}  // namespace
