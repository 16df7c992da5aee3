/*
 * Tests the pieces beneath the directory walk one at a time, from failure reasons and the read
 * cache to complete objects in the old format. These functions share their state through globals,
 * so a test first sets CurrentFd, fullpath, dbData or the format variables and then calls the
 * function directly. Tests that send start the sender child before the first push and get the
 * packets back from Drain. The read cache serves the file behind CurrentFd, so ResetReadCache has
 * to follow a change of that descriptor.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "tape/db_records.h"
#include "unit/backup/backup_fixture.h"

namespace {

using backuptest::BackupTest;

class SenderTest : public BackupTest {};

TEST_F(SenderTest, PbkFailReportsAndCountsByReason) {
  struct Case {
    int reason;
    int msg;  // 0: none
    bool counted;
  } cases[] = {{9, 0, false},       {13, 280081, false},  {101, 280080, true}, {102, 300131, true},
               {103, 300032, true}, {200, 280077, true},  {201, 280079, true}, {202, 280078, true},
               {203, 280066, false}, {230, 280292, true}, {231, 280292, true}, {777, 280188, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    // The log and both counters start afresh for each reason, so a row is judged by its own
    // effect. For example, 101 logs 280080 and raises both counts to 1, while 203 logs 280066 and
    // leaves them at 0.
    ClearLog();
    stats_.nFilesMissed = 0;
    missedFileCount = 0;
    // The result is 0 for a counted failure too, so a caller cannot tell from it that the file was
    // missed.
    EXPECT_EQ(pbk_fail(c.reason, "/some/path"), 0);
    EXPECT_EQ(stats_.nFilesMissed, c.counted ? 1u : 0u);
    EXPECT_EQ(missedFileCount, c.counted ? 1 : 0);
    if (c.msg)
      EXPECT_TRUE(Logged(c.msg));
    else
      EXPECT_EQ(Log(), "");
  }
}

TEST_F(SenderTest, CompressedNamesAreMarkedInTheSharedBlock) {
  const std::pair<const char*, int> cases[] = {{"a.zip", 1}, {"a.gz", 1},  {"x.tgz", 1}, {"f.Z", 1},
                                               {"f.z", 0},   {"a.GZ", 0},  {"zip", 0},   {"a.gz.txt", 0},
                                               {".Z", 1}};
  for (auto [name, want] : cases) {
    // 7 is neither answer, which shows that the function writes 0 as well as 1. The match is on
    // the ending with its dot and in exact case: f.Z is marked, f.z and a.gz.txt are not.
    shmbuff->e.IsCompressFile = 7;
    CheckCompressFileName(name);
    EXPECT_EQ(shmbuff->e.IsCompressFile, want) << name;
  }
  shmbuff->e.IsCompressFile = 1;
  CheckCompressFileName("Z");  // one character: left as it was
  EXPECT_EQ(shmbuff->e.IsCompressFile, 1);
}

TEST_F(SenderTest, ReadCacheDeliversTheFileInAnyPiecesThenZero) {
  // Two full caches and a part of a third, so that reading runs across refills and ends on a short
  // one.
  const std::string content = tapetest::Pattern(2 * READ_CACHE_SIZE + 1000, 3);
  File("data", content);
  CurrentFd = open(P("data").c_str(), O_RDONLY);
  ASSERT_GE(CurrentFd, 0);
  ResetReadCache();
  std::string got;
  std::vector<char> buf(1 << 20);
  for (int ask : {100, READ_CACHE_SIZE, 300000, 5, 1 << 20}) {
    int n = PutCacheToBuffer(buf.data(), ask);
    ASSERT_GE(n, 0);
    got.append(buf.data(), size_t(n));
  }
  EXPECT_TRUE(got == content) << got.size() << " of " << content.size();
  EXPECT_EQ(PutCacheToBuffer(buf.data(), 10), 0);
  // The end is lasting: asking again past it gives 0 once more, not an error.
  EXPECT_EQ(PutCacheToBuffer(buf.data(), 10), 0);
  close(CurrentFd);

  // Slot-sized requests on an empty cache (read straight into the buffer),
  // mixed with small ones (served from the cache), then the end.
  const std::string mid = tapetest::Pattern(150000, 4);
  File("mid", mid);
  CurrentFd = open(P("mid").c_str(), O_RDONLY);
  ASSERT_GE(CurrentFd, 0);
  ResetReadCache();
  got.clear();
  // Two slots take 131,072 of the 150,000 bytes and the small request 7 more, which leaves 18,921
  // for the last two. The small request also leaves bytes in the cache, and the next large one
  // must take those first or the order of the data is lost.
  for (int ask : {65536, 65536, 7, 65536, 65536}) {
    int n = PutCacheToBuffer(buf.data(), ask);
    ASSERT_GE(n, 0);
    got.append(buf.data(), size_t(n));
  }
  EXPECT_TRUE(got == mid) << got.size() << " of " << mid.size();
  EXPECT_EQ(PutCacheToBuffer(buf.data(), 65536), 0);
  EXPECT_EQ(PutCacheToBuffer(buf.data(), 10), 0);
  close(CurrentFd);

  // A read error with nothing copied gives -1, and stays so.
  CurrentFd = open(root_.c_str(), O_RDONLY | O_DIRECTORY);
  // A directory can be opened for reading, but read() on it fails with EISDIR, which gives a
  // dependable read error.
  ResetReadCache();
  EXPECT_EQ(PutCacheToBuffer(buf.data(), 10), -1);
  EXPECT_EQ(PutCacheToBuffer(buf.data(), 10), -1);
  // The cache is emptied again so that the slot-sized request meets the error on its own direct
  // read, not one remembered from the small request.
  ResetReadCache();
  EXPECT_EQ(PutCacheToBuffer(buf.data(), 65536), -1);
  EXPECT_EQ(PutCacheToBuffer(buf.data(), 65536), -1);
  EXPECT_EQ(PutDataToBuffer(buf.data(), 10), -1);
  close(CurrentFd);
  CurrentFd = -1;
}

TEST_F(SenderTest, InodeStackFindsRepeatsOnlyWhileFollowingLinks) {
  ASSERT_EQ(init_stack(), 0);
  EXPECT_EQ(push_ino(1, 10), 0);
  EXPECT_EQ(push_ino(1, 10), 0) << "not following: no search";
  UagFlagSet(FollowLinkFlag);
  // The repeat is refused and not stored. The device is part of the key, so inode 10 on device 2
  // counts as another object.
  EXPECT_EQ(push_ino(1, 10), -2);
  EXPECT_EQ(push_ino(2, 10), 0);
  dev_t d = 9;
  ino_t i = 9;
  pop_ino(&d, &i);
  EXPECT_EQ(d, dev_t(2));
  EXPECT_EQ(i, ino_t(10));
  // Three pairs were stored and one is already popped, so these two calls take the rest. Had the
  // refused pair been stored as well, the next pop would give 1 and 10 instead of the bottom node.
  pop_ino(nullptr, nullptr);
  pop_ino(nullptr, nullptr);
  pop_ino(&d, &i);  // the bottom node: zeros and a message
  EXPECT_EQ(d, dev_t(0));
  EXPECT_EQ(i, ino_t(0));
  EXPECT_TRUE(Logged(280036));
  // Links are still being followed here, so the search does run and passes over the bottom node.
  EXPECT_EQ(push_ino(0, 0), 0) << "the zeroed bottom node is never a match";
}

TEST_F(SenderTest, CheckPointPathAndListedDirectories) {
  const struct {
    const char* path;
    const char* cp;
    int want;
  } cases[] = {{"/a/b", "", 1},      {"/a/b", "/a/b", 1}, {"/a/b/c", "/a/b", 1},
               {"/a/bc", "/a/b", 0}, {"/a", "/a/b", 0},   {"/x", "/", 1}};
  // An empty check point lets the path through. Otherwise the path must be the check point or lie
  // below it, and the match has to end at a slash: /a/b/c passes, /a/bc does not.
  for (auto& c : cases) EXPECT_EQ(IsCheckPointPath(c.path, c.cp), c.want) << c.path << " " << c.cp;

  Dir("sub");
  File("file", "f");
  // The last part of this path is replaced by the name, so "whatever" need not exist: the first
  // call looks at sub directly under the root.
  const std::string dirpath = root_ + "/whatever";
  EXPECT_EQ(isDirectory(dirpath.c_str(), "sub", 1, 0), 1);
  EXPECT_EQ(isDirectory(dirpath.c_str(), "file", 1, 0), 0);
  EXPECT_EQ(isDirectory(dirpath.c_str(), "sub", 0, 0), 0) << "no listed names";
  EXPECT_EQ(isDirectory(nullptr, "sub", 1, 0), 0);
  EXPECT_FALSE(Logged(280284));
  // The last argument asks for the message; the four calls above pass 0 and log nothing.
  EXPECT_EQ(isDirectory(dirpath.c_str(), "sub", 1, 1), 1);
  EXPECT_TRUE(Logged(280284));
}

// The catalogue detail record of an object: parent, name, type and size.
TEST_F(SenderTest, DetailRecordsNameParentAndKind) {
  TAPEBACKUPDATA data{};
  data.dtlRec.nameSpace = 2;
  // dbData points at a local and NOqzdb = 0 lets the detail records out. Both are put back at the
  // end, so nothing later follows a pointer to a dead local.
  dbData = &data;
  NOqzdb = 0;
  File("f.txt", std::string(1234, 'a'));
  Dir("d");
  StartSender();
  ParseItFlag = 1;
  for (const char* rel : {"f.txt", "d"}) {
    snprintf(fullpath, sizeof fullpath, "%s", P(rel).c_str());
    struct stat st;
    ASSERT_EQ(lstat(fullpath, &st), 0);
    int pad = 0;
    // A file takes two steps, its stat and then its contents, and a directory just the first;
    // either way one detail record results.
    ASSERT_EQ(push_send_stat(&st, rel, S_ISDIR(st.st_mode) ? 16 : 0, &pad), 0);
    if (!S_ISDIR(st.st_mode)) {
      int fd = open(fullpath, O_RDONLY);
      ASSERT_EQ(push_send_file(fd, &st, "", rel), 0);
    }
  }
  std::vector<CATALOG_PARENT_CHILD_INFO> infos;
  std::vector<std::string> names;
  for (const auto& p : Drain()) {
    if (p.h.command != TLI_KVDB_DETAIL_EX) continue;
    CATALOG_PARENT_CHILD_INFO info{};
    std::string name;
    ASSERT_EQ(UnpackDetailExtend(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(p.payload.data()),
                                                          p.payload.size()),
                                 &info, &name),
              0);
    infos.push_back(info);
    names.push_back(name);
  }
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(names[0], root_ + "/f.txt");
  EXPECT_EQ(names[1], root_ + "/d");
  EXPECT_EQ(infos[0].ullObjSize, 1234u);
  EXPECT_EQ(infos[1].ullObjSize, 0u);
  EXPECT_EQ(ParseItFlag, 0) << "only the first record of an item is marked";
  dbData = nullptr;
  NOqzdb = 1;
}

// The old format: header with the path, raw data, trailer.
TEST_F(SenderTest, OldFormatObjectsCarryPathInTheHeader) {
  // Both format variables have to change together; SetUp puts them back to uff for the next test.
  CurrentTapeFormat = TAPE_FORMAT_OLD;
  api_TapeFormat = TAPE_FORMAT_OLD;
  File("f", "old data");
  // fullpath holds the whole path while the sender is given a name relative to the current
  // directory, so the two must lead to the same file.
  snprintf(fullpath, sizeof fullpath, "%s", P("f").c_str());
  ASSERT_EQ(chdir(root_.c_str()), 0);
  struct stat st;
  ASSERT_EQ(lstat("f", &st), 0);
  StartSender();
  ASSERT_EQ(push_bkup_file("f", &st, 0), 0);
  std::vector<tapetest::WirePacket> pkts = Drain();
  std::vector<int> cmds;
  std::string data, header;
  for (auto& p : pkts) {
    cmds.push_back(p.h.command);
    if (p.h.command == TLI_MOF) data += p.payload;
    if (p.h.command == TLI_BOF) header = p.payload;
  }
  ASSERT_EQ(header.size(), OLD_FILE_HEADER_SIZE);
  FILE_HEADER fh{};
  std::string path;
  ASSERT_EQ(UnpackOldFormatHeader(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(header.data()),
                                                           header.size()),
                                  &fh, &path),
            0);
  // The header carries the path without the source root.
  EXPECT_EQ(path, "f");
  EXPECT_EQ(fh.signature, OLD_FILE_HEADER_SIGNATURE);
  // Only the file's own eight bytes are compared; whatever follows them in the data packets is
  // left open.
  EXPECT_EQ(data.substr(0, 8), "old data");
  EXPECT_EQ(cmds.back(), TLI_ENDF);
}

}  // namespace
