/*
 * Exercises the snapshot code through its globals: the handle stack that BeginSnapShot and
 * CloseSnapShot move with CurrentIndex, the work directory in TmpSnapshot, and the mount arrays
 * that GetSnapFileName turns into a path inside a snapshot. SnapShotLevel decides which sessions
 * take a handle and how that path is built, so each test sets it before the first call that
 * depends on it. Some tests fill the mount arrays by hand, others load them from made-up mount
 * lines with GetAllStackFS.
 */
#include "fs/snapshot.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/settings.h"
#include "fs/mount_table.h"
#include "unit/fs/fs_fixture.h"

namespace {

// Saves the level and the work directory around each test, because both are process-wide and
// BeginSnapShot rewrites TmpSnapshot. Tests start with an empty work directory and opt in by
// filling it.
class Snapshot : public fstest::FsTest {
 protected:
  void SetUp() override {
    FsTest::SetUp();
    savedLevel_ = SnapShotLevel;
    strcpy(savedTmp_, TmpSnapshot);
    TmpSnapshot[0] = '\0';
  }
  void TearDown() override {
    SnapShotLevel = savedLevel_;
    strcpy(TmpSnapshot, savedTmp_);
    FsTest::TearDown();
  }
  std::string Pid() const { return std::to_string(getpid()); }

  signed char savedLevel_ = 0;
  // As large as the global itself, so the unchecked strcpy in either direction fits.
  char savedTmp_[sizeof TmpSnapshot];
};

TEST_F(Snapshot, WithoutSnapshotMountsSessionsReadLiveFiles) {
  UseMountInfo({Line(1, "/", "ext4", "/dev/vda"), Line(2, home_.path(), "tmpfs", "tmpfs")});
  ASSERT_EQ(mnt_fs_list, nullptr);
  ASSERT_EQ(GetAllStackFS(), 0);
  EXPECT_NE(mnt_fs_list, nullptr) << "the mount list is read when it is empty";
  EXPECT_EQ(GetHowManyStackFS(), 0);
  EXPECT_EQ(NonSnapIndex, 2);

  // Filled beforehand to show that a failed lookup empties the buffer instead of leaving old text
  // in it.
  char base[1024] = "junk";
  EXPECT_EQ(GetSnapFSBase(base, home_.path().c_str()), -1);
  EXPECT_STREQ(base, "");
  EXPECT_EQ(CurrentMntIndex, -1);

  // A session with a level still brackets its work and reads the live files.
  SnapShotLevel = 1;
  int h = 0;
  ASSERT_EQ(BeginSnapShot(1, &h, home_.path().c_str()), 0);
  EXPECT_EQ(h, 1);
  struct stat st;
  ASSERT_EQ(stat(home_.path().c_str(), &st), 0);
  // -1 means there is no snapshot copy to read, so the caller stays with the live file even though
  // a handle is open.
  EXPECT_EQ(GetSnapFileName((home_ / "f").c_str(), st.st_dev), -1);
  EXPECT_EQ(CloseSnapShot(h, home_.path().c_str()), 0);
  EXPECT_EQ(CurrentIndex, 0);
}

TEST_F(Snapshot, OnlyTheSessionLevelTakesHandles) {
  snprintf(TmpSnapshot, sizeof TmpSnapshot, "%s/snap", home_.path().c_str());
  debugLevel = 1;
  SnapShotLevel = 2;
  const char* item = home_.path().c_str();
  // The second pass shows that the process id is not appended again: the first one already turned
  // "snap" into "snap." plus the id.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    int h1 = 0, h2 = 0, h3 = 0;
    ASSERT_EQ(BeginSnapShot(1, &h1, item), 0);
    ASSERT_EQ(BeginSnapShot(2, &h2, item), 0);
    ASSERT_EQ(BeginSnapShot(3, &h3, item), 0);
    // A session of another level still gets success, but with handle 0, which CloseSnapShot
    // accepts as nothing to do.
    EXPECT_EQ(h1, 0);
    EXPECT_EQ(h2, 1) << "each source item takes handle 1";
    EXPECT_EQ(h3, 0);
    EXPECT_EQ(CurrentIndex, 1);
    EXPECT_EQ(CloseSnapShot(h3, item), 0);
    EXPECT_EQ(CloseSnapShot(h2, item), 0);
    EXPECT_EQ(CloseSnapShot(h1, item), 0);
    EXPECT_EQ(CurrentIndex, 0) << "and gives it back at its close";
  }
  // The work directory gets the process id once, with mode 0755.
  std::string work = home_ / ("snap." + Pid());
  EXPECT_EQ(std::string(TmpSnapshot), work);
  struct stat st;
  ASSERT_EQ(stat(work.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask can be read only by setting it, so it is put back at once. With a mask of 022 the
  // expected mode is 0755, with 077 it is 0700.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 07777, 0755u & ~mask);
  EXPECT_TRUE(Logged("Snapshot of " + home_.path() + " at level 2")) << Log();
  EXPECT_TRUE(Logged("Snapshot of " + home_.path() + " closed"));
  rmdir(work.c_str());
}

TEST_F(Snapshot, HandleStackLimitsAndNames) {
  SnapShotLevel = 3;
  const char* p = home_.path().c_str();
  // The table is indexed by the handle, and the names skip ".Ss09": handle 8 gives ".Ss08", handle
  // 9 gives ".Ss10", handle 31 gives ".Ss32".
  EXPECT_STREQ(snap_name[8], ".Ss08");
  EXPECT_STREQ(snap_name[9], ".Ss10") << "the ninth handle";
  EXPECT_STREQ(snap_name[31], ".Ss32");

  // Indexed by handle number from 1 to 31; element 0 stays unused.
  int h[32];
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(BeginSnapShot(3, &h[i], p), 0);
  // Closing out of order reports success yet releases nothing, so the top handle must be closed
  // first for the count to fall from 3 to 2.
  EXPECT_EQ(CloseSnapShot(h[2], p), 0);
  EXPECT_EQ(CurrentIndex, 3) << "a handle that is not the top is left alone";
  EXPECT_EQ(CloseSnapShot(h[3], p), 0);
  EXPECT_EQ(CurrentIndex, 2);
  EXPECT_EQ(CloseSnapShot(0, p), 0);
  EXPECT_EQ(CloseSnapShot(-1, p), 0);

  // Handles 1 and 2 are still open, so filling resumes at 3 and stops with the stack full at 31.
  for (int i = 3; i <= 31; ++i) {
    ASSERT_EQ(BeginSnapShot(3, &h[i], p), 0);
    ASSERT_EQ(h[i], i);
  }
  int over = 0;
  EXPECT_EQ(BeginSnapShot(3, &over, p), -1);
  EXPECT_EQ(over, -1);
  EXPECT_EQ(STACKCTL_RET, -1);
  EXPECT_EQ(std::string(SnapMesg), "SnapShot <" + home_.path() + "> failed (exceed max snapshot number)\n");
  // Emptied so that the next check sees the message of CloseSnapShot and not the one left by
  // BeginSnapShot.
  SnapMesg[0] = '\0';
  EXPECT_EQ(CloseSnapShot(32, p), -1);
  EXPECT_NE(strstr(SnapMesg, "(exceed max snapshot number)"), nullptr);

  // A path that cannot be examined takes no handle.
  int gone = 5;
  // The stack is still full here; without the reset the call would fail on the limit and not on
  // the missing path.
  ResetSnapShotState();
  EXPECT_EQ(BeginSnapShot(3, &gone, (home_ / "missing").c_str()), -1);
  EXPECT_EQ(gone, -1);
  EXPECT_EQ(CurrentIndex, 0);
  EXPECT_NE(strstr(SnapMesg, "No such file or directory"), nullptr) << SnapMesg;
}

TEST_F(Snapshot, WorkDirectoryProblems) {
  SnapShotLevel = 3;
  const char* p = home_.path().c_str();
  // No work directory configured: nothing is created anywhere.
  std::string cwdCandidate = "." + Pid();
  int h = 0;
  ASSERT_EQ(BeginSnapShot(3, &h, p), 0);
  EXPECT_STREQ(TmpSnapshot, "");
  EXPECT_FALSE(dztest::FileExists(cwdCandidate));
  CloseSnapShot(h, p);

  // A work directory below a regular file cannot be examined.
  ResetSnapShotState();
  dztest::WriteFile(home_ / "file", "");
  snprintf(TmpSnapshot, sizeof TmpSnapshot, "%s/file/snap", p);
  // Unlike -1, the result -3 comes with a valid handle, so a caller that treats both alike would
  // leave the stack one too high.
  EXPECT_EQ(BeginSnapShot(3, &h, p), -3);
  EXPECT_EQ(h, 1) << "the handle is still taken and must be closed";
  EXPECT_EQ(std::string(SnapMesg),
            "SnapShot <" + home_.path() + "> failed (access tmp dir failed <Not a directory>)\n");
  EXPECT_EQ(CloseSnapShot(h, p), 0);
  EXPECT_EQ(CurrentIndex, 0);
}

TEST_F(Snapshot, SnapshotPathsPerLevel) {
  MountIndex = 1;
  strcpy(MountPt[0], "/data");
  MountDev[0] = 77;
  strcpy(MountSnapTmp[0], ".view");
  CurrentIndex = 1;
  // A view path is the mount point, its still path, the name for the current handle and the
  // process id. Level 3 reads the view itself, level 1 adds the path below the mount point
  // (/dir/f), and level 2 adds the path below SnapDirBase (/sub/f).
  std::string view = "/data/.view/.Ss01." + Pid();
  struct Case {
    int level;
    const char* base;  // SnapDirBase
    const char* path;
    dev_t dev;
    int rc;
    std::string want;
  } cases[] = {
      {3, "", "/data/dir/f", 77, 0, view},
      {1, "", "/data/dir/f", 77, 0, view + "/dir/f"},
      {2, "/data/dir", "/data/dir/sub/f", 77, 0, view + "/sub/f"},
      {2, "/data/dir", "/elsewhere/f", 77, -1, ""},
      {1, "", "/data/f", 78, -1, ""},  // not on a snapshot mount
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    SnapShotLevel = static_cast<signed char>(c.level);
    strcpy(SnapDirBase, c.base);
    // Cleared so that a result from the previous case cannot satisfy this one.
    SnapFileName[0] = '\0';
    EXPECT_EQ(GetSnapFileName(c.path, c.dev), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(std::string(SnapFileName), c.want);
    }
  }
  // The ninth handle reads from the ".Ss10" view.
  CurrentIndex = 9;
  SnapShotLevel = 3;
  ASSERT_EQ(GetSnapFileName("/data/f", 77), 0);
  EXPECT_EQ(std::string(SnapFileName), "/data/.view/.Ss10." + Pid());
  // Without a still path there is no view to read.
  MountSnapTmp[0][0] = '\0';
  EXPECT_EQ(GetSnapFileName("/data/f", 77), -1);
  // A path too long for the buffer is not cut short.
  strcpy(MountSnapTmp[0], ".view");
  SnapShotLevel = 1;
  std::string deep = "/data/" + std::string(2100, 'x');
  EXPECT_EQ(GetSnapFileName(deep.c_str(), 77), -1);
}

TEST_F(Snapshot, SnapshotMountTableAndStillPath) {
  std::string sfs = home_ / "sfs";
  mkdir(sfs.c_str(), 0755);
  mkdir((sfs + "/plain").c_str(), 0755);
  std::vector<std::string> lines = {Line(1, "/", "ext4", "/dev/vda"), Line(2, sfs, "stackfs", "sfs0"),
                                    Line(3, home_ / "gone", "stackfs", "sfs1")};
  UseMountInfo(lines);
  // Stays empty without root rights or when the mount fails; the expectations below then switch to
  // the case where no entry has a device of its own.
  std::string mounted;
  if (geteuid() == 0) {
    std::string view = sfs + "/.view";
    mkdir(view.c_str(), 0755);
    if (mount("none", view.c_str(), "ramfs", 0, nullptr) == 0) mounted = view;
  }
  int rc = GetAllStackFS();
  // Unmounted before the first ASSERT, which would leave the test early and keep the mount inside
  // the temporary directory.
  if (!mounted.empty()) umount2(mounted.c_str(), MNT_DETACH);
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(GetHowManyStackFS(), 2);
  // Kernel order reversed: the later mount comes first.
  EXPECT_EQ(std::string(MountPt[0]), home_ / "gone");
  EXPECT_EQ(std::string(MountPt[1]), sfs);
  EXPECT_STREQ(MountSnapTmp[0], "");
  EXPECT_TRUE(Logged("(GetSnapStillPath) ")) << "a mount point that cannot be opened is reported";
  if (!mounted.empty()) {
    EXPECT_STREQ(MountSnapTmp[1], ".view") << "the entry on a device of its own is the still path";
  } else {
    EXPECT_STREQ(MountSnapTmp[1], "") << "every entry is on the mount's own device";
  }

  char base[1024];
  ASSERT_EQ(GetSnapFSBase(base, (sfs + "/plain").c_str()), 0);
  EXPECT_EQ(std::string(base), sfs);
  EXPECT_EQ(CurrentMntIndex, 1);

  // More than 32 snapshot-capable mounts end the job.
  FreeMntFSList();
  for (int i = 0; i < 33; ++i) lines.push_back(Line(10 + i, "/s" + std::to_string(i), "stackfs", "x"));
  UseMountInfo(lines);
  EXPECT_EQ(GetAllStackFS(), -1);
  EXPECT_TRUE(Logged("More than 32 snapshot-capable file systems are mounted"));
}

}  // namespace
