/*
 * Checks how hard links are rebuilt from archived file entries, and how missing directories are
 * made. Tests pass a name and an invented stat entry to postml, which returns 0 when the caller
 * must create the file, 1 when it has linked the name to the first one seen, and -1 on failure.
 * The table of first names is global, so the fixture empties it after each test. Files have to be
 * written between calls, since a link needs its first name on disk.
 */
#include "filter/hardlinks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "filter/make_path.h"
#include "support/test_support.h"

namespace {

// Gives 0 when the file cannot be examined, so two missing files would compare equal.
ino_t InodeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The device and inode are those of the archived file and unrelated to the disk; InodeOf supplies
// the real inode for checking links.
struct stat TapeEntry(dev_t dev, ino_t ino) {
  struct stat st{};
  st.st_dev = dev;
  st.st_ino = ino;
  st.st_mode = S_IFREG | 0644;
  st.st_nlink = 3;
  st.st_atime = 111111;
  st.st_mtime = 222222;
  return st;
}

class HardLinks : public testing::Test {
 protected:
  void TearDown() override { free_ml(); }
  dztest::TempDir dir_;
};

TEST_F(HardLinks, LaterNamesLinkToTheFirstNameSeen) {
  const struct stat entry = TapeEntry(7, 42);
  std::string a = dir_ / "a", b = dir_ / "b", c = dir_ / "sub/deeper/c";

  ASSERT_EQ(postml(a.c_str(), &entry), 0);  // first occurrence: the caller creates it
  dztest::WriteFile(a, "content");
  ASSERT_EQ(postml(b.c_str(), &entry), 1);
  EXPECT_EQ(InodeOf(b), InodeOf(a));

  // Make the second name a file of its own: the third name must still follow
  // the first, and its missing directories are made on the way.
  ASSERT_EQ(unlink(b.c_str()), 0);
  dztest::WriteFile(b, "other");
  ASSERT_EQ(postml(c.c_str(), &entry), 1);
  EXPECT_EQ(InodeOf(c), InodeOf(a));
  EXPECT_NE(InodeOf(c), InodeOf(b));
  struct stat st;
  ASSERT_EQ(stat(c.c_str(), &st), 0);
  // Read before ReadFile opens the file, since reading may update the access time. The values come
  // from the entry, not from when "content" was written.
  EXPECT_EQ(st.st_atime, 111111);
  EXPECT_EQ(st.st_mtime, 222222);
  EXPECT_EQ(dztest::ReadFile(c), "content");
  ASSERT_EQ(mlinks, 1);
  EXPECT_EQ(std::string(ml[0]->m_name), a);
}

TEST_F(HardLinks, ExistingNameIsReplacedByTheLink) {
  const struct stat entry = TapeEntry(1, 5);
  std::string a = dir_ / "a", b = dir_ / "b";
  ASSERT_EQ(postml(a.c_str(), &entry), 0);
  dztest::WriteFile(a, "new");
  dztest::WriteFile(b, "old file in the way");
  ASSERT_EQ(postml(b.c_str(), &entry), 1);
  EXPECT_EQ(dztest::ReadFile(b), "new");
}

TEST_F(HardLinks, DeviceAndInodeTogetherNameAFile) {
  std::string a = dir_ / "a", b = dir_ / "b", c = dir_ / "c";
  const struct stat e1 = TapeEntry(1, 9), e2 = TapeEntry(2, 9);
  // Inode 4294967305, whose low 32 bits are 9: a key cut to 32 bits would confuse it with the
  // first entry.
  const struct stat wide = TapeEntry(1, ino_t((uint64_t(1) << 32) | 9));
  EXPECT_EQ(postml(a.c_str(), &e1), 0);
  EXPECT_EQ(postml(b.c_str(), &e2), 0);
  EXPECT_EQ(postml(c.c_str(), &wide), 0);
  EXPECT_EQ(mlinks, 3);
}

TEST_F(HardLinks, FailuresAndTheSameNameAgain) {
  const struct stat entry = TapeEntry(3, 77);
  std::string a = dir_ / "a";
  ASSERT_EQ(postml(a.c_str(), &entry), 0);
  dztest::WriteFile(a, "x");
  // The same name once more is not linked onto itself (that would remove it).
  EXPECT_EQ(postml(a.c_str(), &entry), 0);
  EXPECT_EQ(dztest::ReadFile(a), "x");

  // The first name has gone: the link cannot be made.
  ASSERT_EQ(unlink(a.c_str()), 0);
  EXPECT_EQ(postml((dir_ / "b").c_str(), &entry), -1);
  EXPECT_FALSE(dztest::FileExists(dir_ / "b"));

  // A directory of the path cannot be made (a file stands in its place).
  const struct stat other = TapeEntry(3, 78);
  std::string first = dir_ / "first";
  ASSERT_EQ(postml(first.c_str(), &other), 0);
  dztest::WriteFile(first, "y");
  dztest::WriteFile(dir_ / "plain", "file");
  EXPECT_EQ(postml((dir_ / "plain/sub/c").c_str(), &other), -1);
}

TEST_F(HardLinks, TableGrowsAndKeepsTheFirstSeenOrder) {
  // One entry more than a block holds forces a single enlargement. Distinct inodes from 1 up keep
  // postml from linking.
  for (int i = 0; i < ML_GROWTH + 1; ++i) {
    const struct stat e = TapeEntry(1, ino_t(i + 1));
    ASSERT_EQ(postml((dir_ / ("f" + std::to_string(i))).c_str(), &e), 0);
  }
  EXPECT_EQ(mlinks, ML_GROWTH + 1);
  EXPECT_EQ(Total_ml, 2 * ML_GROWTH);
  EXPECT_EQ(ml[ML_GROWTH]->m_ino, uint64_t(ML_GROWTH + 1));
  EXPECT_EQ(std::string(ml[ML_GROWTH]->m_name), dir_ / ("f" + std::to_string(ML_GROWTH)));
}

TEST(MakePath, CreatesTheMissingDirectories) {
  dztest::TempDir dir;
  std::string p = dir / "a/b/c";
  // With 0 the last component is taken as a file name and not created; with 1 it becomes a
  // directory too.
  ASSERT_EQ(make_path(p.c_str(), 0), 0);
  struct stat st;
  EXPECT_EQ(stat((dir / "a/b").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_NE(stat(p.c_str(), &st), 0);
  ASSERT_EQ(make_path(p.c_str(), 1), 0);
  EXPECT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(make_path("/", 1), 0);
  dztest::WriteFile(dir / "file", "x");
  EXPECT_EQ(make_path((dir / "file/x/y").c_str(), 0), -1);
}

}  // namespace
