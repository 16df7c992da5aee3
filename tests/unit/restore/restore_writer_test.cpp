// The writer's path helpers and slot arithmetic: member names placed under the
// session root, the doubled root a directory skip leaves, chunk counts, and
// which jobs restore the whole session.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/settings.h"
#include "restore/restore_job.h"

namespace {

// Sets the global session root for one scope. The whole array is saved and copied back in the
// destructor, so a root set inside a loop is undone at the end of each pass, even when a check
// fails.
struct RootGuard {
  explicit RootGuard(const char* root) {
    memcpy(saved, CommonSrcDir, sizeof saved);
    snprintf(CommonSrcDir, sizeof CommonSrcDir, "%s", root);
  }
  ~RootGuard() { memcpy(CommonSrcDir, saved, sizeof saved); }
  char saved[sizeof CommonSrcDir];
};

TEST(GetFull, PlacesMemberNamesRelativeToTheSessionRoot) {
  struct Case {
    const char* root;
    const char* name;
    int rc;
    const char* want;
  };
  const Case cases[] = {
      {"/data/home", "/data/home/u/a", 0, "u/a"},     // below the root
      {"/data/home", "/data/home", 0, ""},            // the root itself
      {"/data/home", "/data/homes/x", 0, "data/homes/x"},  // only a common prefix
      {"/data/home", "/data", 0, "data"},             // an ancestor of the root
      {"/data/home", "/etc/passwd", 0, "etc/passwd"},  // elsewhere: below the destination
      {"/data/home", "x/y", 0, "/y"},                  // relative: first character dropped
      {"", "x/y", -1, nullptr},                        // no root to place against
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " + " + c.name);
    RootGuard g(c.root);
    char out[64];
    // The filler makes a missing terminator visible: without one, the comparison would run on into
    // the X characters.
    memset(out, 'X', sizeof out);
    EXPECT_EQ(GetFull(out, c.name, sizeof out), c.rc);
    // A failing case has no expected text, and the buffer's content is then left unchecked.
    if (c.want) {
      EXPECT_STREQ(out, c.want);
    }
  }
  RootGuard g("/r");
  char tiny[4];
  // The remainder "abcdef" needs seven bytes with its terminator and only four are there, so the
  // call must fail rather than shorten the name.
  EXPECT_EQ(GetFull(tiny, "/r/abcdef", sizeof tiny), -1) << "never writes past the room it has";
}

TEST(EliminateDoubleSrcDir, RemovesOnlyARepeatedRoot) {
  struct Case {
    const char* root;
    const char* path;
    const char* want;
  };
  // The first root is removed only when a slash and the complete root follow it, and the second
  // copy ends there or at a slash. So "homes" does not count as "home", and a root repeated after
  // a single slash is left alone.
  const Case cases[] = {
      {"/data/home", "/data/home//data/home/u/a", "/data/home/u/a"},  // a raw member name after the prefix
      {"/data/home", "/data/home//data/home", "/data/home"},
      {"/data/home", "/data/home//data/homes/x", "/data/home//data/homes/x"},  // another name
      {"/data/home", "/data/home/data/home/u", "/data/home/data/home/u"},
      {"/data/home", "/data/home/u/a", "/data/home/u/a"},
      {"/", "//x", "//x"},
      {"", "/a/a", "/a/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    RootGuard g(c.root);
    // The path is edited in place, so each case works on its own copy.
    char p[128];
    snprintf(p, sizeof p, "%s", c.path);
    EliminateDoubleSrcDir(p);
    EXPECT_STREQ(p, c.want);
  }
}

TEST(ReaderArithmetic, ChunkCountsAndTailClearing) {
  EXPECT_EQ(ToMod16K(0), 0);
  EXPECT_EQ(ToMod16K(1), 1);
  EXPECT_EQ(ToMod16K(16384), 1);
  // 20000 bytes are one full chunk of 16384 plus 3616 more, which take a second chunk.
  EXPECT_EQ(ToMod16K(20000), 2);
  EXPECT_EQ(ToMod16K(65536), 4);

  std::string slot(65536, 'x');
  // Byte 20000 lies in the second chunk, which ends at 32768. Zeros are expected from 20000 up to
  // there, and the two chunks behind it keep their content.
  ClearSlotTail(reinterpret_cast<unsigned char*>(slot.data()), 20000);
  EXPECT_EQ(slot.substr(0, 20000), std::string(20000, 'x'));
  EXPECT_EQ(slot.substr(20000, 32768 - 20000), std::string(32768 - 20000, '\0'));
  EXPECT_EQ(slot.substr(32768), std::string(65536 - 32768, 'x')) << "only the last chunk's tail";
}

TEST(ReaderArithmetic, WholeSessionJobs) {
  KVTAPEITEM items[2] = {};
  KVDTAPE tape{};
  tape.pKVTapeItemList = items;
  // The format is a global that decides the outcome, so the old value is put back at the end.
  const char saved = CurrentTapeFormat;
  CurrentTapeFormat = 1;
  struct Case {
    uint32_t n, chunk;
    uint16_t offset;
    int whole;
  };
  // No items, or a single item at chunk 0 with offset 0 or 512, count as the whole session. Offset
  // 1536 does not, nor do two items with the first at chunk 3.
  const Case cases[] = {{0, 0, 0, 1}, {1, 0, 0, 1}, {1, 0, 512, 1}, {1, 0, 1536, 0}, {2, 3, 0, 0}};
  for (const Case& c : cases) {
    tape.nTapeItems = c.n;
    items[0].ulQFAChunkNum = c.chunk;
    items[0].usQFAChunkOffset = c.offset;
    EXPECT_EQ(IsWholeSessionJob(&tape), c.whole) << c.n << " " << c.chunk << " " << c.offset;
  }
  EXPECT_EQ(IsWholeSessionJob(nullptr), 1);
  CurrentTapeFormat = 5;
  // The first item still holds chunk 3 from the last case, which gave 0 in format 1. Only the
  // format makes the answer 1 here.
  tape.nTapeItems = 2;
  EXPECT_EQ(IsWholeSessionJob(&tape), 1) << "a raw-device session is always whole";
  CurrentTapeFormat = saved;
}

}  // namespace
