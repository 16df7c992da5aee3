/*
 * Checks the translation between BSD-style file flags and Linux inode flags, first as plain bit
 * mapping and then on real files. The mapping tests call the converters with fixed values and
 * touch no disk. The on-disk tests share a fixture that skips them when the scratch directory's
 * file system keeps no inode flags, and that clears the flags again before the directory goes
 * away. They compare the set and get calls with a raw ioctl read, lsattr and statx. The last test
 * needs the opposite, a file system without flags, and skips when none can be had.
 */
#include "platform/file_flags.h"

#include <gtest/gtest.h>
#include <linux/fs.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support/test_support.h"
#include "unit/platform/flag_fs.h"

namespace {

TEST(FileFlagMapping, StatxAttributesAreUsedOnlyWhenAllThreeAreReported) {
  const uint64_t all = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND | STATX_ATTR_NODUMP;
  uint32_t f = 0;
  ASSERT_TRUE(FlagsFromStatx(STATX_ATTR_APPEND | STATX_ATTR_COMPRESSED, all | STATX_ATTR_COMPRESSED, &f));
  EXPECT_EQ(f, SF_APPEND);
  ASSERT_TRUE(FlagsFromStatx(all, all, &f));
  EXPECT_EQ(f, SF_IMMUTABLE | SF_APPEND | UF_NODUMP);
  f = 7;
  // The mask, the second argument, lacks the immutable bit here, so the call returns false and
  // must leave f at the 7 it was given.
  EXPECT_FALSE(FlagsFromStatx(STATX_ATTR_NODUMP, STATX_ATTR_NODUMP | STATX_ATTR_APPEND, &f));
  EXPECT_EQ(f, 7u) << "untouched when the file system does not report them all";
}

TEST(FileFlagMapping, BsdBitsAndLinuxBitsMeanTheSame) {
  struct Case {
    uint32_t bsd;
    unsigned linux;
    uint32_t readBack;  // what a get reports after setting `bsd`
  } cases[] = {
      {0, 0, 0},
      {UF_NODUMP, FS_NODUMP_FL, UF_NODUMP},
      {SF_IMMUTABLE, FS_IMMUTABLE_FL, SF_IMMUTABLE},
      {UF_IMMUTABLE, FS_IMMUTABLE_FL, SF_IMMUTABLE},
      {SF_APPEND, FS_APPEND_FL, SF_APPEND},
      {UF_APPEND, FS_APPEND_FL, SF_APPEND},
      {UF_NODUMP | UF_IMMUTABLE | SF_APPEND, FS_NODUMP_FL | FS_IMMUTABLE_FL | FS_APPEND_FL,
       UF_NODUMP | SF_IMMUTABLE | SF_APPEND},
      // No Linux counterpart: dropped.
      {UF_NOUNLINK | SF_NOUNLINK | SF_ARCHIVED | UF_OPAQUE, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bsd);
    EXPECT_EQ(BsdToLinuxFlags(c.bsd, 0), c.linux);
    // A user flag and its system twin share one Linux bit, so reading back cannot tell them apart:
    // UF_IMMUTABLE goes in and SF_IMMUTABLE comes out.
    EXPECT_EQ(LinuxToBsdFlags(c.linux), c.readBack);
  }
  // Linux-only bits survive a set and are not reported.
  const unsigned keep = FS_EXTENT_FL | FS_NOATIME_FL;
  // The second argument is what the inode holds now. Append-only has a BSD counterpart and is not
  // asked for, so it is cleared, while the two other bits carry over.
  EXPECT_EQ(BsdToLinuxFlags(UF_NODUMP, keep | FS_APPEND_FL), keep | FS_NODUMP_FL);
  EXPECT_EQ(LinuxToBsdFlags(keep), 0u);
}

class FileFlagsOnDisk : public testing::Test {
 protected:
  void SetUp() override {
    if (!flagfs::KeepsFlags(dir_.path()))
      GTEST_SKIP() << "the file system of " << dir_.path() << " keeps no inode flags";
  }
  void TearDown() override {
    // Immutable or append-only files cannot be removed; clear what a test left.
    for (const std::string& p : made_) SetFileFlags(p.c_str(), 0);
  }
  std::string Make(const std::string& name, bool directory = false) {
    std::string p = dir_ / name;
    if (directory)
      mkdir(p.c_str(), 0755);
    else
      dztest::WriteFile(p, "data");
    made_.push_back(p);
    return p;
  }
  dztest::TempDir dir_;
  // Paths handed out by Make. TearDown clears flags only on these, so a file that a test flags
  // should come from Make.
  std::vector<std::string> made_;
};

TEST_F(FileFlagsOnDisk, SetAndGetRoundTripThroughTheInode) {
  for (bool directory : {false, true}) {
    SCOPED_TRACE(directory ? "directory" : "file");
    std::string p = Make(directory ? "d" : "f", directory);
    // File systems may set inode flags of their own on a new file, such as FS_EXTENT_FL on ext4,
    // so the later checks compare with this value and not with a constant.
    unsigned before = 0;
    ASSERT_EQ(flagfs::RawFlags(p, &before), 0);

    ASSERT_EQ(SetFileFlags(p.c_str(), UF_NODUMP), 0) << strerror(errno);
    uint32_t got = 0xFFFFFFFF;
    ASSERT_EQ(GetFileFlags(p.c_str(), &got), 0);
    EXPECT_EQ(got, UF_NODUMP);
    unsigned raw = 0;
    ASSERT_EQ(flagfs::RawFlags(p, &raw), 0);
    EXPECT_EQ(raw, before | FS_NODUMP_FL) << "other inode flags must be kept";
    // An independent reader agrees.
    auto r = dztest::Run({"/bin/sh", "-c", "lsattr -d '" + p + "' 2>&1"}, {});
    if (r.status == 0) {
      // lsattr prints the attribute letters, a space and then the path. Cutting at the space keeps
      // a "d" in the path from passing for the no-dump letter.
      EXPECT_NE(r.out.substr(0, r.out.find(' ')).find('d'), std::string::npos) << r.out;
    }

    // What statx reports says the same, where the file system reports it.
    struct statx sx {};
    ASSERT_EQ(statx(AT_FDCWD, p.c_str(), 0, STATX_TYPE, &sx), 0);
    uint32_t fromStatx = 0xFFFFFFFF;
    if (FlagsFromStatx(sx.stx_attributes, sx.stx_attributes_mask, &fromStatx)) {
      EXPECT_EQ(fromStatx, UF_NODUMP);
    }

    ASSERT_EQ(SetFileFlags(p.c_str(), 0), 0);
    ASSERT_EQ(GetFileFlags(p.c_str(), &got), 0);
    EXPECT_EQ(got, 0u);
    ASSERT_EQ(flagfs::RawFlags(p, &raw), 0);
    EXPECT_EQ(raw, before);
  }
}

TEST_F(FileFlagsOnDisk, ImmutableAndAppendOnlyAreEnforcedAsRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "setting immutable or append-only needs root";
  std::string p = Make("locked");
  ASSERT_EQ(SetFileFlags(p.c_str(), UF_IMMUTABLE), 0) << strerror(errno);
  uint32_t got = 0;
  ASSERT_EQ(GetFileFlags(p.c_str(), &got), 0);
  EXPECT_EQ(got, SF_IMMUTABLE);
  EXPECT_NE(unlink(p.c_str()), 0);
  EXPECT_EQ(errno, EPERM);

  ASSERT_EQ(SetFileFlags(p.c_str(), SF_APPEND | UF_NODUMP), 0);
  ASSERT_EQ(GetFileFlags(p.c_str(), &got), 0);
  EXPECT_EQ(got, SF_APPEND | UF_NODUMP);
  EXPECT_EQ(open(p.c_str(), O_WRONLY | O_TRUNC), -1) << "append-only refuses truncation";
}

TEST_F(FileFlagsOnDisk, LinksAreFollowedAndOtherObjectsRefused) {
  std::string target = Make("target");
  std::string link = dir_ / "link";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  ASSERT_EQ(SetFileFlags(link.c_str(), UF_NODUMP), 0);
  uint32_t got = 0;
  ASSERT_EQ(GetFileFlags(target.c_str(), &got), 0);
  EXPECT_EQ(got, UF_NODUMP);

  std::string fifo = dir_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  std::string dangling = dir_ / "dangling";
  ASSERT_EQ(symlink("nowhere", dangling.c_str()), 0);
  struct Case {
    std::string path;
    int err;
  } refused[] = {{fifo, EOPNOTSUPP}, {dangling, ENOENT}, {dir_ / "missing", ENOENT}};
  // As root a device node takes the fifo's place in the first case, with the same error expected;
  // if mknod fails, the fifo stays.
  if (geteuid() == 0) {
    std::string dev = dir_ / "null";
    if (mknod(dev.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) refused[0].path = dev;
  }
  for (const Case& c : refused) {
    SCOPED_TRACE(c.path);
    // Cleared so that an errno left by the previous case cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(GetFileFlags(c.path.c_str(), &got), -1);
    EXPECT_EQ(errno, c.err);
    EXPECT_EQ(SetFileFlags(c.path.c_str(), UF_NODUMP), -1);
  }
  EXPECT_TRUE(FlagsUnsupported(EOPNOTSUPP));
}

TEST(FileFlagsUnsupported, FileSystemWithoutFlagsFailsCleanly) {
  flagfs::FlaglessDir dir;
  if (!dir.ok()) GTEST_SKIP() << dir.reason();
  std::string p = dir.path() + "/f";
  dztest::WriteFile(p, "kept");
  uint32_t got = 0;
  EXPECT_EQ(GetFileFlags(p.c_str(), &got), -1);
  EXPECT_TRUE(FlagsUnsupported(errno)) << strerror(errno);
  EXPECT_EQ(SetFileFlags(p.c_str(), UF_NODUMP), -1);
  EXPECT_TRUE(FlagsUnsupported(errno)) << strerror(errno);
  EXPECT_EQ(dztest::ReadFile(p), "kept");
}

}  // namespace
