// The directory stack, directory attributes, destination creation and make_path.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "restore_fixture.h"

namespace rtest {
namespace {

using RestorePaths = RestoreTest;

TEST_F(RestorePaths, StackGrowsBy128AndReportsUnderflow) {
  struct stat st {};
  // One push more than the 128 that fit into the first block, so the stack has to grow to 256.
  for (int i = 0; i < 129; ++i) {
    st.st_mode = S_IFDIR | 0700 | unsigned(i % 8);
    ASSERT_EQ(Push_UR(&st, ("d" + std::to_string(i)).c_str()), 0);
  }
  EXPECT_EQ(gCurrentStackSize, 256);
  // The top entry sits one below the index. Only this one receives flags, so the second pop must
  // overwrite 0x20000 with 0.
  Modify_UR(GetURIndex() - 1, 0x20000);
  char name[64];
  uint32_t flags = 1;
  ASSERT_EQ(Pop_UR(&st, name, sizeof name, &flags), 0);
  EXPECT_STREQ(name, "d128");
  EXPECT_EQ(flags, 0x20000u);
  ASSERT_EQ(Pop_UR(&st, name, sizeof name, &flags), 0);
  EXPECT_EQ(flags, 0u) << "a directory without a flags stream gets flags 0";
  int failures = 0;
  // Two of the 129 entries are already popped, leaving 127. Of these 128 pops exactly the last
  // must fail.
  for (int i = 0; i < 128; ++i) failures += Pop_UR(&st, name, sizeof name, &flags) != 0;
  EXPECT_EQ(failures, 1);
}

TEST_F(RestorePaths, DirectoryAttributesAreSetButNeverThroughARestoredLink) {
  // Created with other permissions than the 0705 applied below, so the mode check cannot pass by
  // accident.
  mkdir(D("dir").c_str(), 0777);
  struct stat st {};
  st.st_mode = S_IFDIR | 0705;
  st.st_uid = getuid();
  st.st_gid = getgid();
  st.st_atime = 1500000000;
  st.st_mtime = 1500000100;
  ASSERT_EQ(UagSetDirAttributes("(test) ", &st, 0, D("dir").c_str()), 0);
  struct stat now {};
  ASSERT_EQ(stat(D("dir").c_str(), &now), 0);
  EXPECT_EQ(now.st_mode & 07777, 0705u);
  EXPECT_EQ(now.st_mtime, 1500000100);

  // A link made by the restore that points outside: its target keeps its mode.
  ASSERT_EQ(chmod(outside_.c_str(), 0755), 0);
  ASSERT_EQ(symlink(outside_.c_str(), D("link").c_str()), 0);
  UagNoteRestoredLink("link");
  EXPECT_EQ(UagSetDirAttributes("(test) ", &st, 0, D("link").c_str()), -1);
  // Here the link is a parent component and not the last one; it must be refused as well.
  EXPECT_EQ(UagSetDirAttributes("(test) ", &st, 0, D("link/sub").c_str()), -1);
  // A link the restore did not make is not followed either.
  ASSERT_EQ(symlink(outside_.c_str(), D("other").c_str()), 0);
  EXPECT_EQ(UagSetDirAttributes("(test) ", &st, 0, D("other").c_str()), -1);
  ASSERT_EQ(stat(outside_.c_str(), &now), 0);
  EXPECT_EQ(now.st_mode & 07777, 0755u);
}

TEST_F(RestorePaths, MakePathAndDestination) {
  // With 0 only the parents are made, so "a/b" exists and "c" does not; with 1 the last component
  // is made too.
  ASSERT_EQ(make_path("a/b/c", 0), 0);
  EXPECT_TRUE(dztest::FileExists(D("a/b")));
  EXPECT_FALSE(dztest::FileExists(D("a/b/c")));
  ASSERT_EQ(make_path("a/b/c", 1), 0);
  EXPECT_TRUE(dztest::FileExists(D("a/b/c")));
  dztest::WriteFile(D("file"), "x");
  // A regular file in the middle of the path cannot become a directory, so the call fails.
  EXPECT_EQ(make_path("file/sub/x", 0), -1);

  // A writable array, because NormPath() works in place. Runs of slashes shrink to one, and the
  // trailing slash stays.
  char norm[] = "//a///b/";
  NormPath(norm);
  EXPECT_STREQ(norm, "/a/b/");

  EXPECT_EQ(make_restore_dir(D("new/restore/root").c_str()), 0);
  EXPECT_TRUE(dztest::FileExists(D("new/restore/root")));
  EXPECT_EQ(make_restore_dir(D("file/below").c_str()), 2);
}

}  // namespace
}  // namespace rtest
