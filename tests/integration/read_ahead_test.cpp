// Small files read ahead of the walk by several threads give the session the
// one-file-at-a-time path gives: the same objects, byte for byte, in the same
// order, and a restore of the whole tree with its times and attributes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "integration/kvn_fixture.h"
#include "integration/tree_fixture.h"
#include "support/test_support.h"

namespace {

using namespace kvntest;

class KvnReadAhead : public FixtureTreeTest {
 protected:
  void SetUp() override {
    MakeTree(src_.path());
    // Directories of small files, a few with attributes, beside the fixture.
    for (int d = 0; d < 3; ++d) {
      const std::string dir = tree() + "/many" + std::to_string(d);
      ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
      for (int i = 0; i < 200; ++i) {
        const std::string f = dir + "/f" + std::to_string(i);
        dztest::WriteFile(f, Pattern(size_t(i * 131 % 12000), unsigned(i + d)));
        if (i % 50 == 0) xattrs_ = setxattr(f.c_str(), "user.n", "v", 1, 0) == 0;
      }
    }
    FixTimes();
    original_ = Tree(tree());
  }
  // Fixed times on the whole tree, directories included, set again before
  // every backup: reading a file or a directory moves its access time.
  void FixTimes() {
    SetTreeTimes(src_.path());
    for (int d = 0; d < 3; ++d) {
      const std::string dir = tree() + "/many" + std::to_string(d);
      for (int i = 0; i < 200; ++i) SetTimes(dir + "/f" + std::to_string(i), kAtime, kMtime);
      SetTimes(dir, kAtime, kMtime + 60);
    }
  }
  int BackupAt(std::vector<std::string> extra) {
    FixTimes();
    return Backup(std::move(extra));
  }
  bool xattrs_ = false;
};

TEST_F(KvnReadAhead, SameSessionWithAndWithoutTheThreads) {
  const int one = BackupAt({"--read-threads", "0"});
  const int ahead = BackupAt({"--read-threads", "4"});
  std::string e1, e2;
  auto a = ReadSession(dztest::ReadFile(kvn_.Media(one)), &e1);
  auto b = ReadSession(dztest::ReadFile(kvn_.Media(ahead)), &e2);
  ASSERT_EQ(e1, "");
  ASSERT_EQ(e2, "");
  ASSERT_EQ(a.size(), b.size());
  ASSERT_GT(a.size(), 600u);
  for (size_t i = 0; i < a.size(); ++i) {
    SCOPED_TRACE(a[i].path);
    EXPECT_EQ(a[i].path, b[i].path);
    EXPECT_EQ(memcmp(&a[i].fh, &b[i].fh, sizeof a[i].fh), 0) << "the file header";
    EXPECT_EQ(a[i].Plain(), b[i].Plain());
    EXPECT_EQ(a[i].blocks.size(), b[i].blocks.size());
    EXPECT_EQ(memcmp(&a[i].ft, &b[i].ft, sizeof a[i].ft), 0) << "the trailer";
  }
  // The access times read ahead are put back as the walk puts them back.
  ExpectSameTree(original_, tree());

  dztest::TempDir dest;
  auto r = kvn_.Run({"restore", std::to_string(ahead), "--to", dest.path()});
  ASSERT_EQ(r.status, 0) << Describe(r);
  ExpectSameTree(original_, At(dest.path()));
  if (xattrs_) {
    char v[8] = {};
    EXPECT_EQ(getxattr((At(dest.path()) + "/many1/f50").c_str(), "user.n", v, sizeof v), 1);
    EXPECT_EQ(v[0], 'v');
  }
}

// Compressed with several workers, small files are deflated ahead: each is
// one block that inflates on its own to the file, and the tree restores.
TEST_F(KvnReadAhead, SmallFilesDeflatedAheadAreOneBlockEach) {
  const int s = BackupAt({"--compress", "--compress-workers", "4", "--read-threads", "3"});
  std::string err;
  auto objects = ReadSession(dztest::ReadFile(kvn_.Media(s)), &err);
  ASSERT_EQ(err, "");
  int checked = 0;
  for (const MediaObject& o : objects) {
    if (o.path.find("many") == std::string::npos || o.blocks.empty()) continue;
    SCOPED_TRACE(o.path);
    const std::string rel = o.path.substr(o.path.find("many"));
    EXPECT_EQ(o.blocks.size(), 1u);
    EXPECT_EQ(o.Data(), original_[rel].content);
    ++checked;
  }
  EXPECT_GT(checked, 500);
  dztest::TempDir dest;
  auto r = kvn_.Run({"restore", std::to_string(s), "--to", dest.path()});
  ASSERT_EQ(r.status, 0) << Describe(r);
  ExpectSameTree(original_, At(dest.path()));
}

}  // namespace
