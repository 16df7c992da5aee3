// Small files read ahead of the walk: what one read finds for each thing a
// name can turn into, that what is sent is what was read, that the walk sends
// the same objects with and without the threads, and that a directory left in
// the middle leaves no descriptor, thread or file behind.
#include "backup/read_ahead.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "unit/backup/backup_fixture.h"

namespace {

using backuptest::BackupTest;
using backuptest::Object;

int CountEntries(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

class ReadAheadTest : public BackupTest {
 protected:
  void TearDown() override {
    api_readAheadThreads = -1;
    StopReadAhead();
    BackupTest::TearDown();
  }
  // ReadAheadOne of name in root_, as the threads run it.
  AheadFile Read(const std::string& name, bool look, const struct stat* walked = nullptr) {
    AheadFile f;
    f.name = name;
    f.look = look;
    if (walked) {
      f.walked = *walked;
      f.wasRead = true;
    }
    int dir = open(root_.c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_GE(dir, 0);
    ReadAheadOne(dir, &f, true, true);
    close(dir);
    return f;
  }
  std::string Data(const AheadFile& f) const { return f.data ? std::string(f.data.get(), size_t(f.got)) : ""; }
};

TEST_F(ReadAheadTest, WhatOneReadFindsAtAName) {
  File("small", "small file");
  File("empty", "");
  File("large", std::string(size_t(kReadAheadFileMax) + 1, 'L'));
  File("marked", "lock-tested");
  ASSERT_EQ(chmod(P("marked").c_str(), 02644), 0);  // set-group-ID without group execute
  ASSERT_EQ(symlink("small", P("link").c_str()), 0);
  ASSERT_EQ(mkfifo(P("fifo").c_str(), 0644), 0);
  Dir("dir");
  struct Case {
    const char* name;
    bool lookFailed, wasRead;
    std::string data;
  } cases[] = {
      {"small", false, true, "small file"},
      {"empty", false, true, ""},
      {"large", false, false, ""},   // read in pieces at its turn
      {"marked", false, false, ""},  // its lock is tested first
      {"link", true, false, ""},     // no longer a regular file: the walk looks again
      {"fifo", true, false, ""},     // never waited on
      {"dir", true, false, ""},
      {"gone", true, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AheadFile f = Read(c.name, true);
    EXPECT_EQ(f.lookFailed, c.lookFailed);
    EXPECT_EQ(f.wasRead, c.wasRead);
    EXPECT_EQ(Data(f), c.data);
    EXPECT_EQ(f.fd, -1);
    EXPECT_FALSE(f.changed);
    if (!c.lookFailed) {
      struct stat st;
      ASSERT_EQ(lstat(P(c.name).c_str(), &st), 0);
      EXPECT_EQ(f.walked.st_ino, st.st_ino);
      EXPECT_EQ(f.walked.st_dev, st.st_dev);
      EXPECT_EQ(f.walked.st_size, st.st_size);
      EXPECT_EQ(f.walked.st_mode, st.st_mode);
      EXPECT_EQ(f.walked.st_mtim.tv_nsec, st.st_mtim.tv_nsec);
      EXPECT_EQ(f.walked.st_blocks, st.st_blocks);
    }
  }
}

TEST_F(ReadAheadTest, FilesChangedOrSwappedSinceTheWalkLooked) {
  File("grown", "short");
  File("shrunk", "a longer content");
  File("swapped", "the file the walk saw");
  File("other", "another file");
  struct stat grown, shrunk, swapped;
  ASSERT_EQ(lstat(P("grown").c_str(), &grown), 0);
  ASSERT_EQ(lstat(P("shrunk").c_str(), &shrunk), 0);
  ASSERT_EQ(lstat(P("swapped").c_str(), &swapped), 0);
  File("grown", "short, and then some more");
  ASSERT_EQ(truncate(P("shrunk").c_str(), 3), 0);
  ASSERT_EQ(rename(P("other").c_str(), P("swapped").c_str()), 0);

  AheadFile g = Read("grown", false, &grown);
  EXPECT_TRUE(g.changed);
  EXPECT_FALSE(g.eof) << "the rest is read at the file's turn";
  EXPECT_GE(g.fd, 0);
  EXPECT_EQ(Data(g), "short,");
  if (g.fd >= 0) close(g.fd);

  AheadFile s = Read("shrunk", false, &shrunk);
  EXPECT_TRUE(s.changed);
  EXPECT_TRUE(s.eof);
  EXPECT_EQ(Data(s), "a l");

  AheadFile w = Read("swapped", false, &swapped);
  EXPECT_EQ(w.openErr, ESTALE) << "another file under the name is not taken";
  EXPECT_EQ(Data(w), "");
  EXPECT_EQ(w.fd, -1);
}

TEST_F(ReadAheadTest, AttributesAndFlagsComeWithTheRead) {
  File("f", "data");
  if (setxattr(P("f").c_str(), "user.one", "1", 1, 0) != 0) GTEST_SKIP() << "no user attributes here";
  ASSERT_EQ(setxattr(P("f").c_str(), "user.empty", "", 0, 0), 0);
  AheadFile f = Read("f", true);
  ASSERT_TRUE(f.easTaken);
  EXPECT_EQ(f.easResult, 0);
  ASSERT_EQ(f.eas.items.size(), 2u);
  EXPECT_TRUE(f.eas.problems.empty());
}

// What goes into the session is what was read, even when the file changes
// before its turn comes; only a change during the read marks it.
TEST_F(ReadAheadTest, TheSessionHoldsWhatWasReadAhead) {
  File("f", "the contents read ahead");
  AheadFile a = Read("f", true);
  ASSERT_TRUE(a.wasRead);
  File("f", "rewritten after the read, before the turn");
  snprintf(fullpath, sizeof fullpath, "%s", P("f").c_str());
  ASSERT_EQ(chdir(root_.c_str()), 0);
  StartSender();
  ClearLog();
  struct stat st = a.walked;
  ASSERT_EQ(push_bkup_file("f", &st, 0, &a), 0);
  std::vector<Object> objs = backuptest::ParseObjects(Drain());
  ASSERT_EQ(objs.size(), 1u);
  EXPECT_EQ(objs[0].data, "the contents read ahead");
  EXPECT_FALSE(Logged(280320)) << Log();
}

// A failed open is told at the file's turn, with the path and the reason.
TEST_F(ReadAheadTest, AFileThatCannotBeOpenedIsReportedAtItsTurn) {
  File("f", "x");
  struct stat st;
  ASSERT_EQ(lstat(P("f").c_str(), &st), 0);
  AheadFile a;
  a.name = "f";
  a.walked = st;
  a.wasRead = true;
  a.openErr = EACCES;
  snprintf(fullpath, sizeof fullpath, "%s", P("f").c_str());
  ASSERT_EQ(chdir(root_.c_str()), 0);
  StartSender();
  ClearLog();
  missedFileCount = 0;
  ASSERT_EQ(push_bkup_file("f", &st, 0, &a), 0);
  EXPECT_TRUE(backuptest::ParseObjects(Drain()).empty());
  EXPECT_TRUE(Logged(300131)) << Log();
  EXPECT_EQ(missedFileCount, 1);
}

// The walk sends the same objects, in the same order, with the threads and
// without: files of every size, links, FIFOs, empty files, attributes.
TEST_F(ReadAheadTest, TheWalkSendsTheSameWithAndWithoutTheThreads) {
  for (int d = 0; d < 3; ++d) {
    const std::string dir = "d" + std::to_string(d);
    Dir(dir);
    for (int i = 0; i < 150; ++i)
      File(dir + "/f" + std::to_string(i), tapetest::Pattern(size_t(i * 97 % 9000), unsigned(i)));
  }
  File("d0/large", tapetest::Pattern(size_t(kReadAheadFileMax) * 2, 7));
  File("d1/empty", "");
  ASSERT_EQ(symlink("f1", P("d1/link").c_str()), 0);
  ASSERT_EQ(mkfifo(P("d2/fifo").c_str(), 0644), 0);
  (void)setxattr(P("d0/f3").c_str(), "user.a", "value", 5, 0);
  g_ea_backup_flag = 1;
  api_readAheadThreads = 0;
  Walk();  // the first read of a new file moves its access time
  api_readAheadThreads = 3;
  std::vector<Object> ahead = Walk();
  api_readAheadThreads = 0;
  std::vector<Object> one = Walk();
  g_ea_backup_flag = 0;
  ASSERT_EQ(one.size(), ahead.size());
  ASSERT_GT(one.size(), 450u);
  for (size_t i = 0; i < one.size(); ++i) {
    SCOPED_TRACE(one[i].path);
    EXPECT_EQ(one[i].path, ahead[i].path);
    EXPECT_EQ(one[i].data, ahead[i].data);
    EXPECT_EQ(one[i].streams.size(), ahead[i].streams.size());
    uint8_t a[U_STAT_SIZE], b[U_STAT_SIZE];
    PackUStat(one[i].us, a);
    PackUStat(ahead[i].us, b);
    EXPECT_EQ(memcmp(a, b, U_STAT_SIZE), 0) << "the status in the header";
  }
}

// A directory left in the middle (an abort) waits for the files in flight and
// closes and frees what was read and not taken; the threads end.
TEST_F(ReadAheadTest, LeavingADirectoryInTheMiddleLeavesNothingBehind) {
  for (int i = 0; i < 200; ++i) File("f" + std::to_string(i), std::string(size_t(100 + i), 'x'));
  const int fds = CountEntries("/proc/self/fd");
  const int tasks = CountEntries("/proc/self/task");
  api_readAheadThreads = 4;
  {
    int dir = open(root_.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    {
      ReadAheadQueue q(dir, false, false);
      for (int i = 0; i < 200; ++i) {
        auto f = std::make_unique<AheadFile>();
        f->name = "f" + std::to_string(i);
        f->look = true;
        q.Add(std::move(f));
      }
      for (int i = 0; i < 3; ++i) {
        std::unique_ptr<AheadFile> f = q.Take();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->name, "f" + std::to_string(i)) << "taken in the order added";
        EXPECT_EQ(Data(*f), std::string(size_t(100 + i), 'x'));
      }
      EXPECT_EQ(q.Pending(), 197u);
    }
    // A later directory starts where the last one left off.
    {
      ReadAheadQueue q(dir, false, false);
      auto f = std::make_unique<AheadFile>();
      f->name = "f150";
      f->look = true;
      q.Add(std::move(f));
      std::unique_ptr<AheadFile> got = q.Take();
      ASSERT_TRUE(got);
      EXPECT_EQ(Data(*got), std::string(250, 'x'));
      EXPECT_FALSE(q.Take());
    }
    close(dir);
  }
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
  StopReadAhead();
  EXPECT_EQ(CountEntries("/proc/self/task"), tasks);
}

// A process forked while the threads run has none of them: it reads ahead
// with threads of its own and ends them.
TEST_F(ReadAheadTest, AForkedChildStartsItsOwnThreads) {
  for (int i = 0; i < 20; ++i) File("f" + std::to_string(i), std::string(size_t(10 + i), 'c'));
  api_readAheadThreads = 2;
  int dir = open(root_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  auto pass = [&] {
    ReadAheadQueue q(dir, false, false);
    for (int i = 0; i < 20; ++i) {
      auto f = std::make_unique<AheadFile>();
      f->name = "f" + std::to_string(i);
      f->look = true;
      q.Add(std::move(f));
    }
    int good = 0;
    for (int i = 0; i < 20; ++i) {
      std::unique_ptr<AheadFile> f = q.Take();
      good += f && f->got == 10 + i;
    }
    return good;
  };
  EXPECT_EQ(pass(), 20);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int good = pass();
    StopReadAhead();
    _exit(good == 20 ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  close(dir);
}

}  // namespace
