#include "fs/mount_table.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "messages/mbstring.h"
#include "support/test_support.h"
#include "unit/fs/fs_fixture.h"

namespace {

using fstest::FsTest;

// ---- The mountinfo line parser ------------------------------------------------------------

TEST(MountInfoLine, FieldsEscapesAndOptionalFields) {
  struct Case {
    const char* line;
    unsigned major, minor;
    const char* root;
    const char* point;
    const char* type;
    const char* source;
    bool ro;
  } cases[] = {
      {"28 1 254:0 / / rw,relatime - ext4 /dev/vda rw,discard", 254, 0, "/", "/", "ext4", "/dev/vda", false},
      // Blank, tab, newline and backslash come escaped in octal.
      {"40 28 8:1 / /mnt/my\\040disk\\011x\\012y\\134z rw shared:5 - ext4 /dev/sda1 rw", 8, 1, "/",
       "/mnt/my disk\tx\ny\\z", "ext4", "/dev/sda1", false},
      // A bind mount shows the directory it comes from as its root.
      {"41 28 254:0 /srv/data /mnt/bind rw,relatime shared:1 master:2 propagate_from:3 unbindable - ext4 "
       "/dev/vda rw",
       254, 0, "/srv/data", "/mnt/bind", "ext4", "/dev/vda", false},
      {"42 28 0:50 / /mnt/nfs rw,relatime - nfs4 server:/export/home rw,vers=4.2", 0, 50, "/", "/mnt/nfs",
       "nfs4", "server:/export/home", false},
      {"43 28 0:51 / /mnt/old ro,relatime - nfs srv:/x rw", 0, 51, "/", "/mnt/old", "nfs", "srv:/x", true},
      // Read-only super block under a read-write mount.
      {"44 28 0:52 / /run/x rw - tmpfs tmpfs ro,size=4k", 0, 52, "/", "/run/x", "tmpfs", "tmpfs", true},
      {"45 28 9:0 / /raid rw - xfs /dev/md0 rw\n", 9, 0, "/", "/raid", "xfs", "/dev/md0", false},
      // An option that merely contains "ro" is not read-only.
      {"46 28 0:53 / /p rw,errors=remount-ro - ext4 /dev/sdb1 rw,errors=remount-ro", 0, 53, "/", "/p", "ext4",
       "/dev/sdb1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    MountInfoEntry e;
    ASSERT_EQ(ParseMountInfoLine(c.line, &e), 0);
    EXPECT_EQ(e.major, c.major);
    EXPECT_EQ(e.minor, c.minor);
    EXPECT_EQ(e.root, c.root);
    EXPECT_EQ(e.mountPoint, c.point);
    EXPECT_EQ(e.fsType, c.type);
    EXPECT_EQ(e.source, c.source);
    EXPECT_EQ(e.readOnly, c.ro);
  }
}

TEST(MountInfoLine, MalformedLinesAreRefused) {
  const char* bad[] = {
      "",
      "garbage",
      "28 1 254:0 / / rw,relatime ext4 /dev/vda rw",   // no separator
      "28 1 254:0 / / rw - ext4",                      // separator without type and source
      "28 1 2540 / / rw - ext4 /dev/vda rw",           // device without colon
      "28 1 254:x / / rw - ext4 /dev/vda rw",          // device not numeric
      "x8 1 254:0 / / rw - ext4 /dev/vda rw",          // id not numeric
      "28 1 254:0 / /a\\04 rw - ext4 /dev/vda rw",     // escape cut short
      "28 1 254:0 / /a\\9xx rw - ext4 /dev/vda rw",    // escape not octal
      "28 1 254:0 / /a\\000b rw - ext4 /dev/vda rw",   // escaped zero byte
      "28 1 254:0 / /a\\ rw - ext4 /dev/vda rw",       // lone backslash
      "28 1 254:0 / relative rw - ext4 /dev/vda rw",   // mount point not absolute
      "28 1 254:0 / - rw - ext4 /dev/vda rw",          // separator where the mount point goes
  };
  for (const char* line : bad) {
    SCOPED_TRACE(line);
    MountInfoEntry e;
    EXPECT_EQ(ParseMountInfoLine(line, &e), -1);
  }
  MountInfoEntry e;
  EXPECT_EQ(ParseMountInfoLine(std::string_view("28 1 254:0 / /a rw - ext4\0x /dev/vda rw", 39), &e), -1)
      << "a raw zero byte";
}

// ---- fs.cntl ----------------------------------------------------------------------------------

TEST(FsCntl, LinesTrimmedCommentsAndLimits) {
  std::string longLine(1024, 'a');
  std::string text = std::string(" \t devfs\t \n") +   // blanks and tabs around a name
                     "#tmpfs\n" +                       // a comment ignores nothing
                     "  #not-a-comment\n" +             // '#' only counts in the first column
                     "\n   \n" +                       // empty after trimming
                     "fuse.my fs\r\n" +                // blanks inside stay; CR trimmed
                     longLine + "\n" +                  // too long for a line
                     std::string(1023, 'b') + "\n" +    // just fits
                     std::string("zfs \0rest\n", 10) +   // a zero byte ends the line
                     "last";                            // no final newline
  std::vector<std::string> want = {"devfs", "#not-a-comment", "fuse.my fs", std::string(1023, 'b'), "zfs",
                                   "last"};
  EXPECT_EQ(ParseFsCntl(text), want);
  EXPECT_TRUE(ParseFsCntl("").empty());
}

// ---- Building the list -------------------------------------------------------------------------

TEST_F(FsTest, MountListFollowsTheTableWithSkipsAndIgnoredTypes) {
  dztest::WriteFile(home_ / "fs.cntl", "# ignore the cgroup trees\n \tcgroup \t\n#tmpfs\n");
  std::string here = home_.path();
  UseMountInfo({
      Line(1, "/", "ext4", "/dev/vda"),
      Line(2, here, "ext4", "/dev/vda", "rw", "/srv/data"),  // a bind mount
      "this line is damaged",
      Line(3, "/raid", "xfs", "/dev/md0"),                   // software RAID: kept
      Line(4, "/mem", "ext2", "/dev/ram0"),                  // memory disks: left out
      Line(5, "/zmem", "ext4", "/dev/zram0"),
      Line(6, "/sys/fs/cgroup/cpu", "cgroup", "cgroup"),     // type in fs.cntl
      Line(7, "/dev/shm", "tmpfs", "tmpfs", "ro,nosuid"),
      Line(8, "/mnt/with\\040blank", "ext4", "/dev/sdb1"),
  });
  ASSERT_EQ(GetMountFSInfo(home_.path().c_str()), 0);

  std::vector<std::string> want = {"/mnt/with blank", "/dev/shm", "/raid", here, "/"};
  EXPECT_EQ(MountPoints(mnt_fs_list), want) << "newest first, the reverse of the table";
  EXPECT_EQ(stale_nfs_list, nullptr);
  ASSERT_NE(fs_list, nullptr);
  EXPECT_STREQ(fs_list->fsname, "cgroup");
  EXPECT_EQ(fs_list->next, nullptr);

  struct stat st;
  ASSERT_EQ(stat(here.c_str(), &st), 0);
  EXPECT_EQ(Find(here)->st_dev, st.st_dev);
  EXPECT_EQ(Find("/raid")->st_dev, dev_t(0)) << "a mount point that cannot be examined keeps device 0";
  EXPECT_STREQ(Find("/raid")->BlkDevName, "/dev/md0");
  EXPECT_STREQ(Find("/raid")->ChrDevName, "/dev/md0");
  EXPECT_STREQ(Find("/raid")->filesysType, "xfs");
  EXPECT_EQ(Find("/dev/shm")->isReadOnly, 1);
  EXPECT_EQ(Find("/")->isReadOnly, 0);
  EXPECT_EQ(Find("/")->isnfsstatic, 0);
  EXPECT_TRUE(Logged("line 3 of " + table_)) << Log();
  EXPECT_TRUE(Logged("Getting mnt point: /raid"));

  // Reading again replaces the lists; without a table the list stays empty.
  MountTablePath = "/nonexistent/mountinfo";
  EXPECT_EQ(GetMountFSInfo(home_.path().c_str()), -1);
  EXPECT_EQ(mnt_fs_list, nullptr);
  ASSERT_NE(fs_list, nullptr) << "fs.cntl is still read";
  EXPECT_EQ(bypassFS(here.c_str()), 1) << "with no list every existing disk is bypassed";
}

TEST_F(FsTest, TheRealMountTableReadsAndKnowsTheRoot) {
  ASSERT_EQ(GetMountFSInfo(home_.path().c_str()), 0);
  char dev[512];
  EXPECT_EQ(IsPathMountPt("/", dev), 0);
  EXPECT_EQ(bypassFS("/"), 0);
  EXPECT_EQ(bypassFS(home_.path().c_str()), 0);
  EXPECT_EQ(IsPathNFS(home_.path().c_str()), 0);
}

// ---- Questions on the list ------------------------------------------------------------------------

TEST_F(FsTest, MountOfAPathUsesWholeComponents) {
  dztest::TempDir t;
  std::string a = t / "a", ab = t / "ab";
  mkdir(a.c_str(), 0755);
  mkdir((a + "/x").c_str(), 0755);
  mkdir(ab.c_str(), 0755);
  // "/" and the two directories share the device of the test directory when it
  // is on the root file system; use the device of the directory either way.
  UseMountInfo({Line(1, "/", "ext4", "/dev/sda1"), Line(2, a, "ext4", "/dev/sda10"), Line(3, a, "ext4", "/dev/sdz")});
  ASSERT_EQ(GetMountFSInfo(home_.path().c_str()), 0);
  struct stat st;
  ASSERT_EQ(stat(a.c_str(), &st), 0);
  struct stat root;
  ASSERT_EQ(stat("/", &root), 0);

  char mp[1024];
  GetMountPointMatchingSrc(st.st_dev, mp, (a + "/x").c_str());
  EXPECT_EQ(std::string(mp), a);
  GetMountPointMatchingSrc(st.st_dev, mp, a.c_str());
  EXPECT_EQ(std::string(mp), a);
  char dev[512];
  ASSERT_EQ(IsPathMountPt(a.c_str(), dev), 0);
  EXPECT_STREQ(dev, "/dev/sdz") << "the mount the kernel listed last comes first";
  EXPECT_EQ(IsPathMountPt((a + "/x").c_str(), dev), -1);

  GetMountPointMatchingSrc(st.st_dev, mp, ab.c_str());
  if (root.st_dev == st.st_dev) {
    EXPECT_STREQ(mp, "/") << "a sibling with a longer name is not below the mount";
  } else {
    EXPECT_STREQ(mp, "");
  }
  GetMountPointMatchingSrc(st.st_dev + 12345, mp, a.c_str());
  EXPECT_STREQ(mp, "");

  // The raw-device lookup is a plain prefix of the raw name.
  EXPECT_STREQ(matchRawDevice("/dev/sda1"), "/dev/sda10");
  EXPECT_STREQ(matchRawDevice("/dev/sdz"), "/dev/sdz");
  EXPECT_EQ(matchRawDevice("/dev/sdq"), nullptr);

  EXPECT_EQ(bypassFS(ab.c_str()), 0);
  EXPECT_EQ(bypassFS((t / "missing").c_str()), 0);
  EXPECT_EQ(bypassFS(nullptr), 0);
  struct stat proc;
  if (stat("/proc", &proc) == 0 && proc.st_dev != st.st_dev && proc.st_dev != root.st_dev) {
    EXPECT_EQ(bypassFS("/proc"), 1);
  }
}

TEST_F(FsTest, DeviceNodeCountsByTheDeviceItRepresents) {
  if (geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
  std::string node = home_ / "disk";
  struct stat here;
  ASSERT_EQ(stat(home_.path().c_str(), &here), 0);
  UseMountInfo({Line(1, home_.path(), "ext4", "/dev/x")});
  ASSERT_EQ(GetMountFSInfo(home_.path().c_str()), 0);
  // A node that lives on a listed mount but stands for an unlisted device is
  // still on a known file system through its own location.
  ASSERT_EQ(mknod(node.c_str(), S_IFBLK | 0600, makedev(250, 250)), 0);
  EXPECT_EQ(bypassFS(node.c_str()), 0);
  FreeMntFSList();
  // Listed only through the device it represents.
  UseMountInfo({Line(1, "/nonexistent-mount", "ext4", "/dev/x")});
  ASSERT_EQ(GetMountFSInfo(home_.path().c_str()), 0);
  mnt_fs_list->mf.st_dev = makedev(250, 250);
  EXPECT_EQ(bypassFS(node.c_str()), 0);
  mnt_fs_list->mf.st_dev = makedev(250, 251);
  EXPECT_EQ(bypassFS(node.c_str()), 1);
}

TEST(RawDiskPath, UsesTheRawNameOnlyWhenItIsACharacterDevice) {
  dztest::TempDir t;
  char out[512];
  rawDiskPath((t / "nothing").c_str(), out);
  EXPECT_EQ(std::string(out), t / "nothing");
  rawDiskPath("no-slash", out);
  EXPECT_STREQ(out, "no-slash");
  // A regular file under the raw name does not count.
  dztest::WriteFile(t / "rada0p2", "");
  rawDiskPath((t / "ada0p2").c_str(), out);
  EXPECT_EQ(std::string(out), t / "ada0p2");
  if (geteuid() != 0) GTEST_SKIP() << "making character devices needs root";
  mkdir((t / "dsk").c_str(), 0755);
  mkdir((t / "rdsk").c_str(), 0755);
  ASSERT_EQ(mknod((t / "rdsk/c0t0d0s0").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
  unlink((t / "rada0p2").c_str());
  ASSERT_EQ(mknod((t / "rada0p2").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
  rawDiskPath((t / "dsk/c0t0d0s0").c_str(), out);
  EXPECT_EQ(std::string(out), t / "rdsk/c0t0d0s0");
  rawDiskPath((t / "ada0p2").c_str(), out);
  EXPECT_EQ(std::string(out), t / "rada0p2");
}

// ---- Raw partition size -----------------------------------------------------------------------------

TEST(GetDevSize, RefusesWhatIsNotABlockDevice) {
  dztest::TempDir t;
  dztest::WriteFile(t / "file", std::string(4096, 'x'));
  uint64_t blocks = 7;
  uint32_t bs = 7;
  EXPECT_EQ(GetDevSize((t / "file").c_str(), &blocks, &bs), -1);
  EXPECT_EQ(std::string(TmpMesg), " <" + (t / "file") + "> Not a block device");
  EXPECT_EQ(GetDevSize((t / "missing").c_str(), &blocks, &bs), -1);
  EXPECT_STREQ(TmpMesg, "stat error <No such file or directory>");
  EXPECT_EQ(GetDevSize("/dev/null", &blocks, &bs), -1) << "a character device";
}

TEST(GetDevSize, MeasuresALoopDevice) {
  if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  dztest::TempDir t;
  std::string img = t / "disk.img";
  // 3 MiB and a half sector: the kernel sizes the device in whole sectors.
  if (truncate(img.c_str(), 0) != 0) dztest::WriteFile(img, "");
  ASSERT_EQ(truncate(img.c_str(), 3 * 1024 * 1024 + 256), 0);
  auto r = dztest::Run({"/bin/sh", "-c", "losetup -f --show '" + img + "'"}, {});
  if (r.status != 0 || r.out.empty()) GTEST_SKIP() << "losetup is not usable here: " << r.err;
  std::string dev = r.out.substr(0, r.out.find('\n'));
  uint64_t blocks = 0;
  uint32_t bs = 0;
  int rc = GetDevSize(dev.c_str(), &blocks, &bs);
  dztest::Run({"/bin/sh", "-c", "losetup -d '" + dev + "'"}, {});
  ASSERT_EQ(rc, 0) << TmpMesg;
  EXPECT_EQ(bs, 512u);
  EXPECT_EQ(blocks, 3u * 1024 * 1024 / 512);
}

}  // namespace
