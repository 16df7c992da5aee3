/*
 * Checks the path from a user's pattern to a match, and some small file-name helpers.
 * PreparePattern turns a wildcard pattern into an anchored regular expression, re_comp makes an
 * expression current, re_exec runs it, and UagFilterComp applies a pattern to a target in one of
 * three modes. The current expression, its cache, ReF and IsSingleByte are global, so tests set
 * them explicitly and scoped objects or fixtures put changed settings back. The Shift_JIS tests
 * need a locale built on the spot and are skipped where that is impossible.
 */
#include "filter/pattern.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/settings.h"
#include "filter/regex_compat.h"
#include "messages/catalog.h"
#include "support/test_support.h"

namespace {

// Sets the user's regular-expression option for one scope.
class ScopedReF {
 public:
  // The destructor restores the old value even when a failed ASSERT leaves the test early.
  explicit ScopedReF(char on) : saved_(ReF) { ReF = on; }
  ~ScopedReF() { ReF = saved_; }

 private:
  char saved_;
};

std::string Prepare(const char* text) {
  char out[256];
  // An empty pattern returns 0 without writing anything, which this marker makes visible.
  strcpy(out, "untouched");
  EXPECT_EQ(PreparePattern(0, 0, out, sizeof out, text), 0);
  return out;
}

// Both text pointers refer to the caller's string, which must outlive the pattern and must not be
// written through, as it is usually a literal.
NEWFILEPATTERN Pat(const char* text) {
  return NEWFILEPATTERN{PAT_RELATIVE, 0, const_cast<char*>(text), const_cast<char*>(text), nullptr};
}

TEST(PreparePattern, ConvertsWildcardsAndQuotesSpecials) {
  struct Case {
    const char* text;
    char ref;
    const char* expr;
  } cases[] = {
      {"*.o", 0, "^.*\\.o$"},
      {"core?", 0, "^core.$"},
      {"a+b", 0, "^a\\+b$"},
      {"file(1).txt", 0, "^file(1)\\.txt$"},   // parentheses keep their meaning
      {"[ab]", 0, "^\\[ab\\]$"},               // brackets are literal
      {"a$|^b\\c", 0, "^a\\$\\|\\^b\\\\c$"},
      {"x{2}", 0, "^x{2}$"},
      {"/home/a/*", 0, "^/home/a/.*$"},
      {"log", 1, "log"},                       // the user's own expression
      {"*.o", 1, "*.o"},
      {"", 0, "untouched"},
      {"", 1, "untouched"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("pattern [") + c.text + "] ReF " + char('0' + c.ref));
    ScopedReF ref(c.ref);
    EXPECT_EQ(Prepare(c.text), c.expr);
  }
}

TEST(PreparePattern, RefusesAShortBuffer) {
  ScopedReF ref(0);
  // "^abcdef$" with its NUL needs 9 bytes. The refusal must leave the buffer as it was, with no
  // partial expression.
  char out[8] = "keep";
  EXPECT_EQ(PreparePattern(0, 0, out, sizeof out, "abcdef"), -1);
  EXPECT_STREQ(out, "keep");
  // Stars are the case that grows: each becomes two characters, so "***" needs 6, plus the two
  // anchors and the NUL, 9 in all.
  char fits[PreparePatternSize(3)];
  EXPECT_EQ(PreparePattern(0, 0, fits, sizeof fits, "***"), 0);
  EXPECT_STREQ(fits, "^.*.*.*$");
}

enum Mode { kPlain, kWhole, kComponent };

struct CompCase {
  const char* pattern;
  const char* target;
  Mode mode;
  char ref;
  int match;
  // In kWhole a match gives -1 when the target is no longer than the pattern, as for "a.o" with
  // "*.o"; the longer "x/a.o" gives its length, 5. The other rows end with 0.
  int end;  // *end after the call
};

void RunComparisons(const CompCase* cases, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const CompCase& c = cases[i];
    SCOPED_TRACE(testing::Message() << "pattern [" << c.pattern << "] target [" << c.target << "] mode "
                                    << c.mode << " ReF " << int(c.ref));
    ScopedReF ref(c.ref);
    NEWFILEPATTERN p = Pat(c.pattern);
    // The two arguments select the mode on entry and carry results on return: start 1 asks for a
    // match on any component, end 1 for the whole target, and both 0 for a plain match. They must
    // be set again before each call.
    int start = c.mode == kComponent ? 1 : 0;
    int end = c.mode == kWhole ? 1 : 0;
    EXPECT_EQ(UagFilterComp(c.target, &p, &start, &end), c.match);
    EXPECT_EQ(start, 0);
    EXPECT_EQ(end, c.end);
  }
}

// With ReF 0 the pattern is anchored at both ends, so "tmp" fails on "/var/tmp" as a whole but is
// found there as a component. With ReF 1 nothing is added, and "log" is found inside
// "catalog.txt".
const CompCase kComparisons[] = {
    {"*.o", "a.o", kWhole, 0, 1, -1},          // target not longer than the pattern
    {"*.o", "x/a.o", kWhole, 0, 1, 5},
    {"*.o", "/tmp/a.o", kComponent, 0, 1, 0},
    {"*.o", "a.c", kWhole, 0, 0, 0},
    {"*.o", "a.o.c", kPlain, 0, 0, 0},
    {"core?", "core1", kPlain, 0, 1, 0},
    {"core?", "core", kPlain, 0, 0, 0},
    {"core?", "core12", kPlain, 0, 0, 0},
    {"a+b", "a+b", kPlain, 0, 1, 0},
    {"a+b", "aab", kPlain, 0, 0, 0},
    {"a+b", "ab", kPlain, 0, 0, 0},
    {"file(1).txt", "file1.txt", kPlain, 0, 1, 0},
    {"file(1).txt", "file(1).txt", kPlain, 0, 0, 0},
    {"[ab]", "[ab]", kPlain, 0, 1, 0},
    {"[ab]", "a", kPlain, 0, 0, 0},
    {"*.c", "/src/a.c", kComponent, 0, 1, 0},
    {"*.c", "/src/old.c/readme", kComponent, 0, 1, 0},
    {"tmp", "/var/tmp/x", kComponent, 0, 1, 0},
    {"tmp", "/var/tmpx", kComponent, 0, 0, 0},
    {"tmp", "tmp/x", kComponent, 0, 1, 0},      // the part before the first "/" counts too
    {"tmp", "/var/tmp/", kComponent, 0, 1, 0},
    {"tmp", "/var/tmp", kWhole, 0, 0, 0},
    {"log", "/var/log/x", kPlain, 1, 1, 0},     // unanchored user expression
    {"log", "catalog.txt", kPlain, 1, 1, 0},
    {"log", "/var/lg", kPlain, 1, 0, 0},
    {"^/var/.*", "/var/log", kWhole, 1, 1, -1},
    {"(", "(", kPlain, 1, 0, 0},                // does not compile: matches nothing
    {"a(", "a(", kWhole, 0, 0, 0},
};

TEST(UagFilterComp, ThreeModesWithAndWithoutCache) {
  // The cache must not change any result. The last pass turns it on again after a pass without it,
  // so leftovers from the first pass would show up as wrong matches.
  for (int cache : {1, 0, 1}) {
    SCOPED_TRACE(cache ? "cache on" : "cache off");
    re_cache(cache);
    RunComparisons(kComparisons, std::size(kComparisons));
  }
  re_cache(1);
}

TEST(UagFilterComp, EmptyPatternMatchesNothing) {
  ScopedReF ref(1);
  NEWFILEPATTERN all = Pat(".*");
  int s = 0, e = 0;
  ASSERT_EQ(UagFilterComp("anything", &all, &s, &e), 1);
  // The previous expression is still current; an empty pattern must not reuse it.
  NEWFILEPATTERN empty = Pat("");
  EXPECT_EQ(UagFilterComp("anything", &empty, &s, &e), 0);
  EXPECT_EQ(UagFilterComp("", &empty, &s, &e), 0);
}

TEST(UagFilterComp, LongTargetsAreNotCut) {
  ScopedReF ref(0);
  // The matching component begins after more than 3000 characters, so a target copied into a short
  // fixed buffer would lose it.
  std::string target = "/" + std::string(3000, 'd') + "/core1";
  NEWFILEPATTERN p = Pat("core?");
  int s = 1, e = 0;
  EXPECT_EQ(UagFilterComp(target.c_str(), &p, &s, &e), 1);
  // Here a single component is 2001 characters long, and the "b" that decides the match is its
  // last.
  std::string longname = "/x/" + std::string(2000, 'a') + "b";
  NEWFILEPATTERN q = Pat("a*b");
  s = 1;
  e = 0;
  EXPECT_EQ(UagFilterComp(longname.c_str(), &q, &s, &e), 1);
}

TEST(RegexCompat, CurrentExpressionLifecycle) {
  // Earlier tests may have left an expression current; the two checks that follow need there to be
  // none.
  re_release();
  EXPECT_EQ(re_exec("x"), -1);
  EXPECT_STREQ(re_comp(""), "No previous regular expression");
  // re_comp returns null on success and an error text on failure, so null is the good result here.
  EXPECT_EQ(re_comp("^a.c$"), nullptr);
  EXPECT_EQ(re_exec("abc"), 1);
  EXPECT_EQ(re_exec("abcd"), 0);
  EXPECT_EQ(re_comp(nullptr), nullptr);  // keeps the current one
  EXPECT_EQ(re_exec("axc"), 1);
  EXPECT_EQ(re_comp("ABC"), nullptr);    // case-sensitive
  EXPECT_EQ(re_exec("abc"), 0);
  EXPECT_NE(re_comp("a{"), nullptr);
  EXPECT_EQ(re_exec("a{"), -1);          // a failed compile leaves none current
  EXPECT_EQ(re_comp("x|y"), nullptr);    // extended syntax
  EXPECT_EQ(re_exec("y"), 1);
  re_release();
}

TEST(IsRelPat, WildcardsOutsideBracketsAndUnescaped) {
  // A backslash uses up the character after it: two backslashes and a star leave the star live,
  // while three and a "?" leave the "?" escaped. Brackets nest, so in "[[a]*]" the star is still
  // inside the outer pair.
  struct Case {
    const char* text;
    int expect;
  } cases[] = {
      {"*.o", 1},      {"a?b", 1},      {"abc", 0},         {"/home/a", 0},
      {"[*]", 0},      {"[a?]x", 0},    {"[a]*", 1},        {"[[a]*]", 0},
      {"\\*", 0},      {"\\\\*", 1},    {"\\\\\\?", 0},     {"a\\b*", 1},
      {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsRelPat(c.text), c.expect);
  }
}

// Builds a Shift_JIS locale of our own with localedef, for the cases where the
// second byte of a two-byte character is a backslash (0x95 0x5C).
class ShiftJis : public testing::Test {
 protected:
  void SetUp() override {
    if (!dztest::FileExists("/usr/share/i18n/charmaps/SHIFT_JIS.gz") ||
        !dztest::FileExists("/usr/share/i18n/locales/ja_JP"))
      GTEST_SKIP() << "Shift_JIS locale sources not installed";
    dztest::Run({"/bin/sh", "-c",
                 "localedef --no-warnings=ascii -f SHIFT_JIS -i ja_JP '" + (dir_ / "ja_JP.SJIS") + "'"},
                {});
    if (!dztest::FileExists(dir_ / "ja_JP.SJIS/LC_CTYPE")) GTEST_SKIP() << "localedef failed";
    // Copied into a string, because a later setlocale call may overwrite the text it returned.
    saved_ = setlocale(LC_ALL, nullptr);
    setenv("LOCPATH", dir_.path().c_str(), 1);
    if (setlocale(LC_ALL, "ja_JP.SJIS") == nullptr) GTEST_SKIP() << "locale does not load";
    entered_ = true;
    // Switches the pattern code to multibyte handling; otherwise 0x5C would be taken for a
    // backslash wherever it occurs.
    IsSingleByte = 0;
  }
  void TearDown() override {
    if (!entered_) return;
    IsSingleByte = 1;
    setlocale(LC_ALL, saved_.c_str());
    unsetenv("LOCPATH");
  }

  dztest::TempDir dir_;
  std::string saved_;
  bool entered_ = false;
};

TEST_F(ShiftJis, SecondBytesAreNeitherEscapesNorSpecials) {
  ScopedReF ref(0);
  // The character's 0x5C stays as it is; the real backslash after it is quoted.
  EXPECT_EQ(Prepare("\x95\x5C*"), "^\x95\x5C.*$");
  EXPECT_EQ(Prepare("\x95\x5C\\"), "^\x95\x5C\\\\$");
  // A wildcard after the two-byte character is not escaped by its 0x5C.
  EXPECT_EQ(IsRelPat("\x95\x5C*"), 1);
  EXPECT_EQ(IsRelPat("\\*"), 0);
}

TEST(FileInList1, ExactNamesOnly) {
  // Names stand one after another, each with its NUL, and an empty name ends the list. A search
  // stops at the count or at that empty name, whichever comes first.
  static const char list[] = "a\0bb\0c\0\0\0\0\0\0\0";
  struct Case {
    const char* name;
    int count;
    const char* list;
    int expect;
  } cases[] = {
      {"bb", 3, list, 1}, {"a", 3, list, 1}, {"b", 3, list, 0}, {"bbb", 3, list, 0},
      {"c", 2, list, 0},  // beyond the count
      {"c", 9, list, 1},  {"x", 9, list, 0},  // the list ends at its empty name
      {"a", 3, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " count " << c.count);
    EXPECT_EQ(fileInList1(c.name, c.count, c.list), c.expect);
  }
}

TEST(RenameFile, NumberedOrSuffixed) {
  struct Case {
    const char* in;
    // The number after ".KV" goes up by one and loses leading zeros: 099 gives 100 and 00 gives 1.
    // Without digits there, or with the suffix in a directory name, ".KV1" is appended. The
    // 20-digit row exceeds 64 bits, so integer arithmetic would fail on it.
    const char* out;
  } cases[] = {
      {"data.KV1", "data.KV2"},
      {"data.KV9", "data.KV10"},
      {"data.KV099", "data.KV100"},
      {"data.KV0", "data.KV1"},
      {"data.KV00", "data.KV1"},
      {"data", "data.KV1"},
      {"data.KV", "data.KV.KV1"},
      {"rev2", "rev2.KV1"},
      {"123", "123.KV1"},
      {"/d.KV1/file", "/d.KV1/file.KV1"},
      {"x.KV99999999999999999999", "x.KV100000000000000000000"},
  };
  for (const auto& c : cases) {
    // The name is changed in place and can grow, so the buffer needs spare room.
    char buf[128];
    strcpy(buf, c.in);
    EXPECT_EQ(rename_file(buf), 0);
    EXPECT_STREQ(buf, c.out) << "from " << c.in;
  }
}

TEST(SetTime, SetsBothTimes) {
  dztest::TempDir dir;
  std::string f = dir / "f";
  dztest::WriteFile(f, "x");
  // Access time first, then modification time; two different values reveal a swap.
  ASSERT_EQ(set_time(f.c_str(), 1000, 2000), 0);
  struct stat st;
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_atime, 1000);
  EXPECT_EQ(st.st_mtime, 2000);
  EXPECT_EQ(set_time((dir / "missing").c_str(), 1, 2), -1);
}

}  // namespace
