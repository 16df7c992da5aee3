/*
 * Builds real directory trees under the fixture's root, backs them up and checks the session that
 * comes out, parsed back into objects. The walk tests set the global options, lists and flags
 * first, because Walk reads them while it runs, and then compare objects, log messages and missed
 * counts. The later tests skip the walk and hand a single file to push_bkup_file with a status
 * taken earlier, so the file can change between the look and the send. Those that inspect the
 * session start the sender before the first file and drain it after the last.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "unit/backup/backup_fixture.h"

namespace {

using backuptest::BackupTest;
using backuptest::Find;
using backuptest::Object;
using backuptest::Paths;

class WalkTest : public BackupTest {};

// Every object kind in one tree: the session carries them in walk order with
// the records of their kind.
TEST_F(WalkTest, TreeOfEveryKindArrivesInWalkOrderWithItsRecords) {
  // The 17 extra bytes keep the size off every power-of-two boundary, so a sender working in such
  // pieces has to handle a partial last one.
  const std::string big = tapetest::Pattern(3 * 1024 * 1024 + 17, 7);
  Dir("sub");
  Dir("sub/deeper");
  Dir("empty dir");
  File("empty", "");
  File("small", "hello\n");
  File("large", big);
  File("sub/inner", "inner");
  File("sub/deeper/leaf", "leaf");
  File("with blank", "b");
  File("new\nline", "n");
  // The bytes 0xff and 0xfe never occur in UTF-8, so this name arrives intact only if names are
  // carried as raw bytes.
  File("bytes\xff\xfe", "x");
  ASSERT_EQ(link(P("small").c_str(), P("hardlink").c_str()), 0);
  ASSERT_EQ(symlink("small", P("link").c_str()), 0);
  ASSERT_EQ(symlink("no/such/target", P("dangling").c_str()), 0);
  ASSERT_EQ(mkfifo(P("fifo").c_str(), 0644), 0);
  // Making a device node needs privilege. Without it the node is simply absent, from the expected
  // order as well, and only the device checks further down are skipped.
  bool haveDevice = mknod(P("chardev").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
  // A sparse file: 4 MiB of hole, then data (sent as a plain stream without
  // the sparse option).
  {
    int fd = open(P("holes").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "tail", 4, 4 << 20), 4);
    close(fd);
  }

  int r = -9;
  std::vector<Object> objs = Walk(&r);
  EXPECT_EQ(r, 0);

  std::vector<std::string> want;
  // The order in which a directory lists its names belongs to the file system, so the expected
  // sequence is taken from the tree itself instead of being written out here.
  backuptest::ExpectedOrder(root_, "", &want);
  EXPECT_EQ(Paths(objs), want);
  EXPECT_EQ(stats_.nFilesMissed, 0u);

  for (const Object& o : objs) {
    SCOPED_TRACE(o.path);
    EXPECT_TRUE(o.trailer);
    EXPECT_TRUE(o.endMarker);
    EXPECT_EQ(o.fh.signature, UFF_FILE_HEADER_SIGNATURE);
    // This must stop the test, since the first two streams are indexed right after it.
    ASSERT_GE(o.streams.size(), 2u);
    EXPECT_EQ(o.streams[0].dwStreamID, STREAM_ID_UNIX_INFO);
    EXPECT_EQ(o.streams[0].dwStreamSizeLow, U_STAT_SIZE);
    EXPECT_EQ(o.streams[1].dwStreamID, STREAM_ID_PATH);
    EXPECT_EQ(o.streams[1].dwStreamClass, STREAM_CLASS_PATH);
    EXPECT_EQ(o.summaries, 1);
    struct stat st;
    // The root's own record has an empty path, so the root is looked at directly. lstat keeps a
    // link compared with its own mode and inode, not those of its target.
    ASSERT_EQ(lstat(o.path.empty() ? root_.c_str() : P(o.path).c_str(), &st), 0);
    EXPECT_EQ(o.us.mode, st.st_mode);
    EXPECT_EQ(UStatInode(o.us), uint64_t(st.st_ino));
    EXPECT_EQ(o.us.uid, st.st_uid);
    EXPECT_EQ(o.us.mtime, uint32_t(st.st_mtime));
    // The summary's type: 0x10 for a directory record, 1 for a device or
    // FIFO (a special object), 0 for files and links.
    ASSERT_EQ(o.summaryRecords.size(), 1u);
    const bool special = S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode);
    EXPECT_EQ(o.summaryRecords[0].type, S_ISDIR(st.st_mode) ? FH_ATTR_DIRECTORY : special ? 1u : 0u);
    if (S_ISDIR(st.st_mode)) {
      EXPECT_EQ(o.fh.attributes, FH_ATTR_DIRECTORY);
      EXPECT_EQ(o.size(), 0u);
      // Directory paths are not padded: "sub/deeper" takes 10 + 1 = 11 bytes, where a file path of
      // the same length would take 12. The root's record has an empty path stream, without even a
      // terminator.
      EXPECT_EQ(o.pathStreamSize, o.path.empty() ? 0u : o.path.size() + 1);
      EXPECT_EQ(o.dataId, 0u);
    } else {
      // Files pad the terminated path to 4 in the stream's size.
      EXPECT_EQ(o.pathStreamSize, (o.path.size() + 1 + 3) & ~size_t(3));
    }
  }

  const Object* small = Find(objs, "small");
  const Object* hard = Find(objs, "hardlink");
  ASSERT_TRUE(small && hard);
  EXPECT_EQ(small->data, "hello\n");
  EXPECT_EQ(small->fh.attributes, 0u);
  EXPECT_EQ(small->size(), 6u);
  // A hard link is sent in full under each name, not as a reference to the first one; the shared
  // inode and the link count of 2 are what tie the two objects together.
  EXPECT_EQ(UStatInode(small->us), UStatInode(hard->us));
  EXPECT_EQ(hard->us.nlink, 2u);
  EXPECT_EQ(hard->data, "hello\n");

  const Object* large = Find(objs, "large");
  ASSERT_TRUE(large);
  EXPECT_EQ(large->size(), big.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 3 MiB.
  EXPECT_TRUE(large->data == big) << "large file content differs";

  const Object* empty = Find(objs, "empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->dataId, STREAM_ID_DATA);
  EXPECT_EQ(empty->data, "");

  const Object* holes = Find(objs, "holes");
  ASSERT_TRUE(holes);
  EXPECT_EQ(holes->dataId, STREAM_ID_DATA);
  EXPECT_EQ(holes->size(), (4u << 20) + 4);
  // Without the sparse option the hole travels as data: 4194304 bytes of it plus the 4 of "tail".
  EXPECT_EQ(holes->data.size(), (4u << 20) + 4);

  for (const char* name : {"link", "dangling"}) {
    const Object* l = Find(objs, name);
    ASSERT_TRUE(l) << name;
    EXPECT_EQ(l->fh.attributes, 0u);
    EXPECT_EQ(l->dataId, STREAM_ID_DATA);
    // A link's data is the text of its target without a terminator, so "small" gives 5 bytes, and
    // a target that does not exist makes no difference.
    EXPECT_EQ(l->data, std::string(name) == "link" ? "small" : "no/such/target");
    EXPECT_EQ(l->size(), l->data.size());
    bool classed = false;
    for (const STREAM_HEADER& s : l->streams)
      if (s.dwStreamID == STREAM_ID_DATA) classed = s.dwStreamClass == STREAM_CLASS_DATA;
    EXPECT_TRUE(classed);
  }

  const Object* fifo = Find(objs, "fifo");
  ASSERT_TRUE(fifo);
  EXPECT_EQ(fifo->fh.attributes, FH_ATTR_SPECIAL);
  EXPECT_EQ(fifo->size(), 0u);
  EXPECT_EQ(fifo->dataId, 0u);
  if (haveDevice) {
    const Object* dev = Find(objs, "chardev");
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->fh.attributes, FH_ATTR_SPECIAL);
    EXPECT_EQ(dev->us.rdev, uint32_t(makedev(1, 3)));
    EXPECT_EQ(dev->dataId, 0u);
  }
  for (const char* odd : {"with blank", "new\nline", "bytes\xff\xfe"}) EXPECT_TRUE(Find(objs, odd)) << odd;
  // The fourth directory is the root, which has an entry of its own in the expected list.
  EXPECT_EQ(stats_.filesFromTarget, uint32_t(want.size() - 4));  // all but the four directories
  // The walk leaves fullpath as it found it.
  EXPECT_EQ(std::string(fullpath), root_);
}

TEST_F(WalkTest, SparseOptionSkipsHolesAndFiveGibibyteSizeSplits) {
  const uint64_t size = 5ull << 30;
  int fd = open(P("big.img").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, "end!", 4, off_t(size - 4)), 4);
  close(fd);
  File("quota.user", std::string(8192, 'q'));  // not sparse: fully allocated
  SpN = 1;
  std::vector<Object> objs = Walk();
  const Object* big = Find(objs, "big.img");
  ASSERT_TRUE(big);
  // The 64-bit size is split into two 32-bit halves: 5 GiB is 1 * 2^32 + 2^30, so fSize holds the
  // low half, 2^30, and rSize the high half, 1.
  EXPECT_EQ(big->fh.fSize, 1u << 30);
  EXPECT_EQ(big->fh.rSize, 1u);
  EXPECT_EQ(big->dataId, STREAM_ID_SPARSE);
  // The file holds 4 written bytes at its very end, so a stream anywhere near the file's size
  // would mean that the hole was sent.
  EXPECT_LT(big->data.size(), size_t(1) << 20);
  EXPECT_EQ(big->data.substr(big->data.size() - 4), "end!");
  const Object* q = Find(objs, "quota.user");
  ASSERT_TRUE(q);
  // The option is decided file by file: one without holes still goes out as an ordinary data
  // stream.
  EXPECT_EQ(q->dataId, STREAM_ID_DATA);
}

// A path of 4095 characters is walked; one of 4096 is skipped with 280067.
TEST_F(WalkTest, PathLengthLimitIs4095) {
  std::string rel;
  size_t len = root_.size();
  auto add = [&](size_t n) {
    std::string c(n, 'd');
    rel += (rel.empty() ? "" : "/") + c;
    ASSERT_EQ(mkdir(P(rel).c_str(), 0755), 0) << strerror(errno);
    len += 1 + n;
  };
  while (len + 201 <= 3900) add(200);
  // Brings the absolute path to exactly 3900 characters. From a root of 20, 19 components of 200
  // with their slashes reach 3839, and this last one gets 3900 - 3839 - 1 = 60.
  if (3900 - len - 1 >= 1) add(3900 - len - 1);
  ASSERT_EQ(len, 3900u);
  // The 1 taken off is the slash before the name: 194 characters end at 4095 and 195 at 4096.
  const std::string fits(4095 - 3900 - 1, 'f'), over(4096 - 3900 - 1, 'o');
  // The files are created by bare name from inside the directory, because a path of 4096
  // characters plus its terminator is too long to pass to open.
  ASSERT_EQ(chdir(P(rel).c_str()), 0);
  for (const std::string& n : {fits, over}) {
    int fd = open(n.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  std::vector<Object> objs = Walk();
  EXPECT_TRUE(Find(objs, rel + "/" + fits)) << "the 4095-character path is sent";
  EXPECT_FALSE(Find(objs, rel + "/" + over));
  EXPECT_TRUE(Logged(280067));
  EXPECT_EQ(stats_.nFilesMissed, 1u) << "the skipped entry is missed, not silently left out";
}

TEST_F(WalkTest, ProtectedDirectoriesOfTheControlFile) {
  Dir("tmp");
  Dir("tmpx");
  Dir("var");
  Dir("var/spool");
  File("tmp/secret", "s");
  File("tmpx/kept", "k");
  File("var/spool/job", "j");
  File("var/log", "l");
  // One line for each form: a plain path, a remark, a path followed by blanks and a comment, a
  // lone slash, and a relative path.
  dztest::WriteFile(home_ / "uag.cntl", root_ + "/tmp\n# remark\n" + root_ + "/var/spool  comment\n/\nnot/absolute\n");
  ASSERT_EQ(dir_cntl(home_.path().c_str(), &bk_head), 0);
  // A trailing slash does not hide a match, while tmpx merely begins with the same characters and
  // must stay unprotected.
  EXPECT_EQ(dir_cmp((root_ + "/tmp/").c_str(), bk_head), 104);
  EXPECT_EQ(dir_cmp((root_ + "/tmpx").c_str(), bk_head), 0);
  EXPECT_EQ(dir_cmp("/", bk_head), 0) << "a line holding only / protects nothing";

  std::vector<Object> objs = Walk();
  std::vector<std::string> got = Paths(objs);
  for (const char* gone : {"tmp", "tmp/secret", "var/spool", "var/spool/job"})
    EXPECT_FALSE(Find(objs, gone)) << gone;
  for (const char* kept : {"tmpx", "tmpx/kept", "var", "var/log"}) EXPECT_TRUE(Find(objs, kept)) << kept;
  EXPECT_TRUE(Logged(280066));
  // Leaving out a protected directory is what was asked for, so it is logged but not counted as
  // missed, unlike an overlong path.
  EXPECT_EQ(stats_.nFilesMissed, 0u);
}

TEST_F(WalkTest, ControlFileIsReloadedOnlyWhenChanged) {
  const std::string cntl = home_ / "uag.cntl";
  dztest::WriteFile(cntl, "/a\n/b\n");
  ASSERT_EQ(dir_cntl(home_.path().c_str(), &bk_head), 0);
  ASSERT_TRUE(bk_head && bk_head->next);
  // The address of the first entry serves as the mark: if the list were built anew, it could
  // change.
  dir_list* first = bk_head;
  ASSERT_EQ(dir_cntl(home_.path().c_str(), &bk_head), 0);
  EXPECT_EQ(bk_head, first) << "unchanged file: the list stays";
  dztest::WriteFile(cntl, "/c\n");
  // A rewrite within the same clock tick could leave the modification time as it was, so it is
  // moved 10 seconds ahead; the access time is left alone.
  struct timespec later[2] = {{0, UTIME_OMIT}, {time(nullptr) + 10, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, cntl.c_str(), later, 0), 0);
  ASSERT_EQ(dir_cntl(home_.path().c_str(), &bk_head), 0);
  ASSERT_TRUE(bk_head);
  EXPECT_STREQ(bk_head->name, "/c");
  EXPECT_EQ(bk_head->next, nullptr);
  unlink(cntl.c_str());
  // A control file that has gone is no error: the call still returns 0 and the old list is
  // dropped.
  ASSERT_EQ(dir_cntl(home_.path().c_str(), &bk_head), 0);
  EXPECT_EQ(bk_head, nullptr);
}

// Stay on the file system: a directory on another device is recorded, not entered.
TEST_F(WalkTest, OtherFileSystemIsRecordedNotEntered) {
  Dir("mnt");
  File("mnt/inside", "i");
  File("top", "t");
  struct stat st;
  ASSERT_EQ(lstat(root_.c_str(), &st), 0);
  PreferFS = st.st_dev + 1;  // everything below the root now looks foreign
  prefer_set_ = true;
  UagFlagSet(OneFileSystemFlag);
  std::vector<Object> objs = Walk();
  const Object* mnt = Find(objs, "mnt");
  ASSERT_TRUE(mnt);
  EXPECT_TRUE(mnt->isDir());
  EXPECT_FALSE(Find(objs, "mnt/inside"));
  // The root and this file are on the "foreign" device too, yet they are sent. The device decides
  // whether a directory below the root is entered, not whether a file is taken.
  EXPECT_TRUE(Find(objs, "top"));
  EXPECT_TRUE(Logged(280070));
}

TEST_F(WalkTest, StaleNfsMountIsSkipped) {
  Dir("nfs");
  File("nfs/remote", "r");
  File("local", "l");
  MNT_FS mf{};
  snprintf(mf.mountPoint, sizeof mf.mountPoint, "%s", P("nfs").c_str());
  snprintf(mf.filesysType, sizeof mf.filesysType, "nfs");
  // The directory is an ordinary local one; its path on the stale list is enough to have it
  // skipped.
  ASSERT_EQ(AddToStaleNFS(&mf), 0);
  std::vector<Object> objs = Walk();
  FreeStaleNFSList();
  // Unlike a directory on another file system, a stale mount does not even get a record of its
  // own.
  EXPECT_FALSE(Find(objs, "nfs"));
  EXPECT_FALSE(Find(objs, "nfs/remote"));
  EXPECT_TRUE(Find(objs, "local"));
  EXPECT_TRUE(Logged(280266));
}

TEST_F(WalkTest, FollowedLinkToAnAncestorIsCaughtByTheInodeStack) {
  Dir("a");
  File("a/f", "f");
  // Seen from "a", ".." is the root, so following the link would lead to a/up/a/up and so on
  // without end.
  ASSERT_EQ(symlink("..", P("a/up").c_str()), 0);
  UagFlagSet(FollowLinkFlag);
  int r = -9;
  std::vector<Object> objs = Walk(&r);
  EXPECT_EQ(r, 0);
  EXPECT_TRUE(Logged(280017));
  EXPECT_TRUE(Find(objs, "a/f"));
  EXPECT_FALSE(Find(objs, "a/up")) << "the loop is not walked again";
  for (const Object& o : objs) EXPECT_EQ(o.path.find("a/up/"), std::string::npos) << o.path;

  // Without following, the link is an object of its own and never entered.
  UagFlagClear(FollowLinkFlag);
  ClearLog();
  objs = Walk();
  const Object* up = Find(objs, "a/up");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->data, "..");
  EXPECT_FALSE(Logged(280017));
}

// A file list of three names: one plain file, one missing, one directory.
TEST_F(WalkTest, FileListSendsOnlyListedPlainFiles) {
  File("plain", "p");
  File("other", "o");
  Dir("sub");
  File("sub/x", "x");
  SetList({"plain", "missing", "sub"});
  std::vector<Object> objs = Walk();
  EXPECT_TRUE(Find(objs, "plain"));
  EXPECT_FALSE(Find(objs, "other"));
  EXPECT_FALSE(Find(objs, "sub"));
  EXPECT_FALSE(Find(objs, "sub/x"));
  // The missing name and the listed directory each count as missed; entries that were not listed
  // do not count.
  EXPECT_EQ(stats_.nFilesMissed, 2u);
  EXPECT_EQ(missedFileCount, 2);
  EXPECT_TRUE(Logged(280284));
}

TEST_F(WalkTest, CheckPointRestartsAtItsFile) {
  Dir("a");
  Dir("a/in");
  Dir("b");
  File("top", "t");
  for (const char* f : {"a/f1", "a/f2", "a/f3", "a/in/g", "b/h"}) File(f, f);
  std::vector<std::string> order;
  backuptest::ExpectedOrder(root_, "", &order);
  // The restart point: the second plain file of "a" in directory order.
  std::vector<std::string> filesOfA;
  for (auto& p : order)
    if (p.rfind("a/f", 0) == 0) filesOfA.push_back(p);
  ASSERT_EQ(filesOfA.size(), 3u);
  snprintf(CheckPointFile, sizeof CheckPointFile, "%s", P(filesOfA[1]).c_str());
  snprintf(CheckPointPath, sizeof CheckPointPath, "%s", P("a").c_str());
  IsCheckPointBK = 1;

  std::vector<std::string> want;
  bool pending = true;
  // Until the restart file comes up, only "a" and directories below it are expected, and no files;
  // from that file on, everything is. For the order top, a, a/f1, a/in, a/in/g, a/f2, a/f3, b, b/h
  // this gives a, a/in, a/f2, a/f3, b, b/h.
  for (auto& p : order) {
    struct stat st;
    lstat(p.empty() ? root_.c_str() : P(p).c_str(), &st);
    if (!pending) {
      want.push_back(p);
    } else if (S_ISDIR(st.st_mode)) {
      if (p == "a" || p.rfind("a/", 0) == 0) want.push_back(p);
    } else if (p == filesOfA[1]) {
      pending = false;
      want.push_back(p);
    }
  }
  std::vector<Object> objs = Walk();
  EXPECT_EQ(Paths(objs), want);
  // The walk clears the flag itself once it has found the restart point; left set, it would keep
  // holding files back.
  EXPECT_EQ(IsCheckPointBK, 0);
}

TEST_F(WalkTest, DirectoryWithVerdictOneIsOnlyWalkedThrough) {
  Dir("a");
  Dir("a/inc");
  Dir("b");
  File("a/skipped", "s");
  File("a/inc/taken", "t");
  File("b/out", "o");
  ASSERT_EQ(StorePattern(FILTER_NODE, 1, 1, P("a/inc").c_str(), 0), 0);
  // The pattern selects only a/inc, so "a" is not wanted itself but has to be passed through to
  // reach it.
  ASSERT_EQ(DirectoryVerdict(P("a").c_str()), 1);
  std::vector<Object> objs = Walk();
  // Neither the root nor "a" leaves a record, and "b" is absent altogether.
  EXPECT_EQ(Paths(objs), (std::vector<std::string>{"a/inc", "a/inc/taken"}));
}

TEST_F(WalkTest, CancelStopsTheWalk) {
  File("one", "1");
  File("two", "2");
  Dir("d");
  File("d/three", "3");
  job.abortjob = 1;
  int r = 0;
  std::vector<Object> objs = Walk(&r);
  // Reset before the checks, because the flag is global and would cancel whatever runs next.
  job.abortjob = 0;
  EXPECT_EQ(r, -1);
  EXPECT_LE(objs.size(), 1u) << "only the root's own record";
}

// ---- Objects that cannot be read are counted as missed ------------------------------------------

class MissedTest : public BackupTest {
 protected:
  // Sends one file the way the walk would: fullpath holds the absolute path and the working
  // directory is the root, so the relative name resolves. The status comes from the caller and may
  // be out of date on purpose. EXPECT is used for chdir because ASSERT cannot return from a
  // function with a result.
  int Send(const std::string& rel, struct stat* st) {
    snprintf(fullpath, sizeof fullpath, "%s", P(rel).c_str());
    EXPECT_EQ(chdir(root_.c_str()), 0);
    return push_bkup_file(rel.c_str(), st, 0);
  }
};

TEST_F(MissedTest, VanishedOrSwappedFilesAndOverlongLinksAreMissedNotSent) {
  File("gone", "g");
  File("swapped", "s");
  File("target", "t");
  struct stat gone, swapped;
  // Both are looked at while they are still regular files; the removal and the swap for a link
  // follow, as if they happened between the walk's look and the open.
  ASSERT_EQ(lstat(P("gone").c_str(), &gone), 0);
  ASSERT_EQ(lstat(P("swapped").c_str(), &swapped), 0);
  unlink(P("gone").c_str());
  unlink(P("swapped").c_str());
  ASSERT_EQ(symlink("target", P("swapped").c_str()), 0);
  const std::string longTarget(3000, 'x');
  ASSERT_EQ(symlink(longTarget.c_str(), P("longlink").c_str()), 0);
  struct stat ll;
  ASSERT_EQ(lstat(P("longlink").c_str(), &ll), 0);

  StartSender();
  // A missed file is no failure of the send: the call returns 0 and the loss shows in the counts
  // and the log.
  EXPECT_EQ(Send("gone", &gone), 0);
  EXPECT_EQ(Send("swapped", &swapped), 0);
  EXPECT_EQ(Send("longlink", &ll), 0);
  std::vector<Object> objs = backuptest::ParseObjects(Drain());
  EXPECT_TRUE(objs.empty()) << "nothing of a missed object reaches the session";
  EXPECT_EQ(stats_.nFilesMissed, 3u);
  EXPECT_EQ(missedFileCount, 3);
  EXPECT_TRUE(Logged(300131));
  EXPECT_TRUE(Logged(280077));
}

TEST_F(MissedTest, UnreadableFileAsAnotherUserIsMissed) {
  File("private", "p");
  ASSERT_EQ(chmod(P("private").c_str(), 0600), 0);
  // Lets the other user get through the tree's directory, so that the refusal comes from the
  // file's own mode.
  ASSERT_EQ(chmod(tree_.path().c_str(), 0755), 0);
  struct stat st;
  ASSERT_EQ(lstat(P("private").c_str(), &st), 0);
  // Changing the user cannot be undone, so it happens in a child, which reports its missed count
  // as its exit status; 100 to 102 mean that the setup or the send went wrong.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Root can read a file whatever its mode, so it becomes another user first. An ordinary owner
    // stays who it is and takes its own permission bits away instead.
    if (getuid() == 0 && setuid(65534) != 0) _exit(100);
    if (getuid() == st.st_uid && chmod(P("private").c_str(), 0) != 0) _exit(101);
    stats_.nFilesMissed = 0;
    int r = Send("private", &st);
    _exit(r == 0 ? int(stats_.nFilesMissed) : 102);
  }
  EXPECT_EQ(nettest::ChildStatus(pid), 1);
}

// A locked file is missed, put on the retry list and sent when retried.
TEST_F(MissedTest, LockedFileIsRetriedAfterTheWalk) {
  File("locked", "locked data");
  dztest::LockHolder holder(P("locked"));
  ASSERT_TRUE(holder.locked());
  UagFlagSet(CheckLockFlag);
  IsRetryAtEOS = 1;
  struct stat st;
  ASSERT_EQ(lstat(P("locked").c_str(), &st), 0);
  StartSender();
  EXPECT_EQ(Send("locked", &st), 0);
  EXPECT_EQ(stats_.nFilesMissed, 1u);
  EXPECT_TRUE(Logged(280079));
  ASSERT_NE(retry_filelist, nullptr);
  EXPECT_EQ(std::string(retry_filelist->wholepath), P("locked"));
  // An entry whose directory has vanished meanwhile.
  ASSERT_EQ(AddRetryFileList("f", (tree_.path() + "/vanished/f").c_str()), 0);
  // A path without a slash names no directory to return to for the retry, so it is refused.
  EXPECT_EQ(AddRetryFileList("nodir", "nodir"), -1);

  // The lock has to be gone before the retry, or the file would be found locked again.
  EXPECT_TRUE(holder.Release());
  IsRetryAtEOS = 0;
  CallRetryFiles();
  EXPECT_EQ(retry_filelist, nullptr);
  std::vector<Object> objs = backuptest::ParseObjects(Drain());
  ASSERT_EQ(objs.size(), 1u);
  EXPECT_EQ(objs[0].path, "locked");
  EXPECT_EQ(objs[0].data, "locked data");
  // The count is 1 before and after, but for different files: the retry takes "locked" off, and
  // the entry in the vanished directory is counted in its place.
  EXPECT_EQ(stats_.nFilesMissed, 1u) << "the locked file is no longer missed; the vanished one is";
  EXPECT_TRUE(Logged(280282));
}

}  // namespace
