#include "messages/mbstring.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "messages/catalog.h"
#include "support/test_support.h"

namespace {

// ---- Locale scaffolding --------------------------------------------------------

// Sets IsSingleByte for one scope and puts the old value back.
class ScopedByteMode {
 public:
  explicit ScopedByteMode(char single) : saved_(IsSingleByte) { IsSingleByte = single; }
  ~ScopedByteMode() { IsSingleByte = saved_; }

 private:
  char saved_;
};

std::string FindProgram(const std::string& name) {
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string cand = dirs.substr(start, end - start) + "/" + name;
    if (access(cand.c_str(), X_OK) == 0) return cand;
    start = end + 1;
  }
  return {};
}

struct LocaleSource {
  std::string name;     // directory name under LOCPATH
  std::string charmap;  // /usr/share/i18n/charmaps/<charmap>[.gz]
  std::string source;   // /usr/share/i18n/locales/<source>
};

// Locales the tests generate with localedef into one private directory,
// built on first use and removed when the program ends.
class PrivateLocales {
 public:
  static PrivateLocales& Get() {
    static PrivateLocales instance;
    return instance;
  }

  // Empty when the locale is ready, else the reason it cannot be had.
  std::string Ensure(const LocaleSource& loc) {
    auto it = built_.find(loc.name);
    if (it != built_.end()) return it->second;
    std::string why = Build(loc);
    built_[loc.name] = why;
    return why;
  }

  const std::string& dir() const { return dir_.path(); }

 private:
  std::string Build(const LocaleSource& loc) {
    const std::string i18n = "/usr/share/i18n";
    if (!dztest::FileExists(i18n + "/charmaps/" + loc.charmap + ".gz") &&
        !dztest::FileExists(i18n + "/charmaps/" + loc.charmap))
      return "charmap " + loc.charmap + " not installed under " + i18n + "/charmaps (package locales)";
    if (!dztest::FileExists(i18n + "/locales/" + loc.source))
      return "locale source " + loc.source + " not installed under " + i18n + "/locales (package locales)";
    std::string localedef = FindProgram("localedef");
    if (localedef.empty()) return "localedef not found in PATH";
    // A charmap that redefines ASCII bytes (0x5C is the yen sign in Shift_JIS)
    // only draws a warning; whether the locale loads is what counts.
    auto r = dztest::Run({localedef, "--no-warnings=ascii", "-f", loc.charmap, "-i", loc.source,
                          dir_ / loc.name},
                         {});
    if (!dztest::FileExists(dir_ / loc.name + "/LC_CTYPE"))
      return "localedef failed for " + loc.name + " (status " + std::to_string(r.status) + "): " + r.err;
    return {};
  }

  dztest::TempDir dir_;
  std::map<std::string, std::string> built_;
};

// Switches the process to a multibyte locale (IsSingleByte 0) for one scope and
// restores the locale, LOCPATH and IsSingleByte afterwards.
class ScopedMultibyteLocale {
 public:
  ScopedMultibyteLocale() = default;
  ScopedMultibyteLocale(const ScopedMultibyteLocale&) = delete;
  ScopedMultibyteLocale& operator=(const ScopedMultibyteLocale&) = delete;

  // Empty on success, else why the locale is not available.
  std::string Enter(const std::optional<LocaleSource>& generated, const std::string& name) {
    if (generated) {
      std::string why = PrivateLocales::Get().Ensure(*generated);
      if (!why.empty()) return why;
    }
    savedLocale_ = setlocale(LC_ALL, nullptr);
    if (const char* lp = getenv("LOCPATH")) savedLocpath_ = lp;
    if (generated) setenv("LOCPATH", PrivateLocales::Get().dir().c_str(), 1);
    if (setlocale(LC_ALL, name.c_str()) == nullptr) {
      Restore();
      return "setlocale(LC_ALL, \"" + name + "\") failed";
    }
    entered_ = true;
    savedByte_ = IsSingleByte;
    IsSingleByte = 0;
    return {};
  }

  ~ScopedMultibyteLocale() {
    if (entered_) {
      IsSingleByte = savedByte_;
      Restore();
    }
  }

 private:
  void Restore() {
    if (savedLocpath_) {
      setenv("LOCPATH", savedLocpath_->c_str(), 1);
    } else {
      unsetenv("LOCPATH");
    }
    setlocale(LC_ALL, savedLocale_.c_str());
  }

  bool entered_ = false;
  char savedByte_ = 1;
  std::string savedLocale_ = "C";
  std::optional<std::string> savedLocpath_;
};

const LocaleSource kShiftJis{"ja_JP.SJIS", "SHIFT_JIS", "ja_JP"};
const LocaleSource kEucJp{"ja_JP.eucJP", "EUC-JP", "ja_JP"};

// Offset of a search result in its string, -1 for null.
long Off(const char* base, const char* hit) { return hit ? hit - base : -1; }

#define ENTER_LOCALE(scope, gen, name)        \
  do {                                        \
    std::string why_ = (scope).Enter(gen, name); \
    if (!why_.empty()) GTEST_SKIP() << why_;  \
  } while (0)

// In Shift_JIS, 0x95 0x5C is one two-byte character whose second byte is the
// backslash byte; a genuine backslash is the one-byte 0x5C.
constexpr char kSjisTrap[] = "\x95\x5C";

// ---- Searches in Shift_JIS and EUC-JP -------------------------------------------

struct TrapCase {
  const char* text;
  int ch;
  long strchrAt;   // -1: not found
  long strrchrAt;
  long byteStrchrAt;  // what a plain byte search finds
  long strstrAt;      // the same byte as a one-byte substring
};

TEST(MbSearch, ShiftJisSecondByteNeverMatches) {
  ScopedMultibyteLocale loc;
  ENTER_LOCALE(loc, kShiftJis, kShiftJis.name);
  ASSERT_EQ(UseSingleBye(), 0);
  const TrapCase cases[] = {
      {"\x95\x5C", '\\', -1, -1, 1, -1},
      {"a\x95\x5C" "b", '\\', -1, -1, 2, -1},
      {"a\x95\x5C\\b", '\\', 3, 3, 2, 3},
      {"\\\x95\x5C\x95\x5C", '\\', 0, 0, 0, 0},
      {"x\\\x95\x5C\\\x95\x5C", '\\', 1, 4, 1, 1},
      // 0x95 0x95 is one character too; the 0x5C after it is a real backslash.
      {"\x95\x95\x5C", '\\', 2, 2, 2, 2},
      // Half-width katakana are one-byte characters above 0x7F.
      {"\x95\xB1\xB1", 0xB1, 2, 2, 1, 2},
      // A lead byte at the very end does not decode: it is no character, so
      // the character search skips it; the substring search still finds its byte.
      {"/\x95", '/', 0, 0, 0, 0},
      {"\x95", 0x95, -1, -1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "text bytes " << testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(Off(c.text, UAG_strchr(c.text, c.ch)), c.strchrAt);
    EXPECT_EQ(Off(c.text, UAG_strrchr(c.text, c.ch)), c.strrchrAt);
    std::string one(1, static_cast<char>(c.ch));
    EXPECT_EQ(Off(c.text, UAG_strstr(c.text, one.c_str())), c.strstrAt);
    ScopedByteMode bytes(1);
    EXPECT_EQ(Off(c.text, UAG_strchr(c.text, c.ch)), c.byteStrchrAt);
  }
}

TEST(MbSearch, ShiftJisSubstringStartsOnCharacterBoundary) {
  ScopedMultibyteLocale loc;
  ENTER_LOCALE(loc, kShiftJis, kShiftJis.name);
  struct {
    const char* text;
    const char* sub;
    long at;
    long byteAt;
  } cases[] = {
      {"\x95\x5Cx\\x", "\\x", 3, 1},
      // The byte pair 0x95 0x5C straddles two characters here.
      {"\x95\x95\x5C", "\x95\x5C", -1, 1},
      // A sub that starts with a two-byte character.
      {"ab\x95\x5C/c", "\x95\x5C/", 2, 2},
      {"ab\x95\x5C", "\x95\x5C/", -1, -1},
      {"abc", "", 0, 0},
      {"", "a", -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)) + " / " +
                 testing::PrintToString(std::string(c.sub)));
    EXPECT_EQ(Off(c.text, UAG_strstr(c.text, c.sub)), c.at);
    ScopedByteMode bytes(1);
    EXPECT_EQ(Off(c.text, UAG_strstr(c.text, c.sub)), c.byteAt);
  }
}

TEST(MbSearch, EucJpTrailByteNeverMatches) {
  ScopedMultibyteLocale loc;
  ENTER_LOCALE(loc, kEucJp, kEucJp.name);
  // 0xA4 0xA2 is one character; its second byte alone is no character.
  const char* text = "\xA4\xA2/\xA4\xA2";
  EXPECT_EQ(UAG_strchr(text, 0xA2), nullptr);
  EXPECT_EQ(UAG_strrchr(text, 0xA2), nullptr);
  EXPECT_EQ(UAG_strstr(text, "\xA2/"), nullptr);
  EXPECT_EQ(Off(text, UAG_strchr(text, '/')), 2);
  EXPECT_EQ(Off(text, UAG_strstr(text, "/\xA4\xA2")), 2);
  ScopedByteMode bytes(1);
  EXPECT_EQ(Off(text, UAG_strchr(text, 0xA2)), 1);
}

// ---- The same searches in every mode --------------------------------------------

// Runs body once in single-byte mode and once in each multibyte locale that
// this machine has or can build; names the mode for the failure messages.
template <typename Body>
void InEveryMode(Body body) {
  {
    ScopedByteMode bytes(1);
    SCOPED_TRACE("single-byte mode");
    body();
  }
  struct {
    std::optional<LocaleSource> gen;
    std::string name;
  } locales[] = {{std::nullopt, "C.UTF-8"}, {kShiftJis, kShiftJis.name}, {kEucJp, kEucJp.name}};
  for (const auto& l : locales) {
    ScopedMultibyteLocale loc;
    if (!loc.Enter(l.gen, l.name).empty()) continue;
    SCOPED_TRACE("multibyte mode, locale " + l.name);
    body();
  }
}

TEST(MbSearch, StrchrAndStrrchrInEveryMode) {
  InEveryMode([] {
    struct {
      const char* text;
      int ch;
      long first;
      long last;
    } cases[] = {
        {"a/b/c", '/', 1, 3},
        {"abc", '/', -1, -1},
        {"", '/', -1, -1},
        {"/abc", '/', 0, 0},
        {"abc/", '/', 3, 3},
        {"abc", '\0', 3, 3},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.text);
      EXPECT_EQ(Off(c.text, UAG_strchr(c.text, c.ch)), c.first);
      EXPECT_EQ(Off(c.text, UAG_strrchr(c.text, c.ch)), c.last);
    }
    // The non-const overloads hand back a pointer into the same buffer.
    char buf[] = "x/y";
    char* hit = UAG_strrchr(buf, '/');
    ASSERT_EQ(hit, buf + 1);
    *hit = '\0';
    EXPECT_STREQ(buf, "x");
    EXPECT_EQ(UAG_strstr(buf, "x"), buf);
  });
}

TEST(MbPaths, IsParentDirInEveryMode) {
  InEveryMode([] {
    struct {
      const char* parent;
      const char* path;
      int expected;
    } cases[] = {
        {"/a/b", "/a/b", 1},  {"/a/b", "/a/b/c", 1}, {"/a/b", "/a/bc", 0}, {"/a/b", "/a", 0},
        {"/a/b", "/a/x", 0},  {"/", "/x", 0},        {"/", "/", 1},        {"", "/x", 1},
        {"", "", 1},          {"", "x", 0},          {"/a/", "/a/b", 0},   {"/a", "/a//", 1},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.parent) + " of " + c.path);
      EXPECT_EQ(UAG_IsParentDir(c.parent, c.path), c.expected);
    }
  });
}

TEST(MbPaths, MultibyteCharactersCompareWhole) {
  // Each row: locale, strings, and the result in multibyte and in byte mode.
  struct Row {
    std::optional<LocaleSource> gen;
    const char* locale;
    const char* a;
    const char* b;
    int sameFirst;       // UAG_IsTheSame, multibyte mode
    int sameFirstBytes;  // UAG_IsTheSame, byte mode
  };
  const Row rows[] = {
      {kShiftJis, "ja_JP.SJIS", "\x95\x5C", "\x95\x5D", 0, 1},
      {kShiftJis, "ja_JP.SJIS", "\x95\x5Cx", "\x95\x5Cy", 1, 1},
      {kShiftJis, "ja_JP.SJIS", "\x95", "\x95\x5C", 0, 1},
      {std::nullopt, "C.UTF-8", "\xC3\xA9", "\xC3\xA8", 0, 1},
      {std::nullopt, "C.UTF-8", "\xC3\xA9t\xC3\xA9", "\xC3\xA9", 1, 1},
      {std::nullopt, "C.UTF-8", "", "", 1, 1},
      {std::nullopt, "C.UTF-8", "", "a", 0, 0},
  };
  int ran = 0;
  for (const auto& r : rows) {
    ScopedMultibyteLocale loc;
    if (!loc.Enter(r.gen, r.locale).empty()) continue;
    ++ran;
    SCOPED_TRACE(std::string(r.locale) + ": " + testing::PrintToString(std::string(r.a)) + " vs " +
                 testing::PrintToString(std::string(r.b)));
    EXPECT_EQ(UAG_IsTheSame(r.a, r.b), r.sameFirst);
    ScopedByteMode bytes(1);
    EXPECT_EQ(UAG_IsTheSame(r.a, r.b), r.sameFirstBytes);
  }
  if (ran == 0) GTEST_SKIP() << "neither C.UTF-8 nor a generated Shift_JIS locale is available";
}

TEST(MbPaths, ShiftJisParentDirWithTwoByteNames) {
  ScopedMultibyteLocale loc;
  ENTER_LOCALE(loc, kShiftJis, kShiftJis.name);
  EXPECT_EQ(UAG_IsParentDir("/\x95\x5C", "/\x95\x5C/x"), 1);
  EXPECT_EQ(UAG_IsParentDir("/\x95\x5C", "/\x95\x5C"), 1);
  EXPECT_EQ(UAG_IsParentDir("/\x95\x5C", "/\x95\x5Cx"), 0);
  EXPECT_EQ(UAG_IsParentDir("/\x95\x5C", "/\x95\x5D/x"), 0);
  // The parent ends inside the path's first two-byte character.
  EXPECT_EQ(UAG_IsParentDir("/\x95", "/\x95\x5C"), 0);
}

TEST(MbPaths, IsLastTheSame) {
  struct {
    const char* text;
    int c;
    int bytes;      // byte mode
    int multibyte;  // Shift_JIS
  } cases[] = {
      {"", '/', 0, 0},        {"", '\0', 0, 0},         {"a/", '/', 1, 1},
      {"a", '/', 0, 0},       {"/", '/', 1, 1},         {"\\", '\\', 1, 1},
      {kSjisTrap, '\\', 1, 0}, {"\x95\x5C\\", '\\', 1, 1}, {"\x95\x95\x5C", '\\', 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    ScopedByteMode bytes(1);
    EXPECT_EQ(UAG_IsLastTheSame(c.text, c.c), c.bytes);
  }
  ScopedMultibyteLocale loc;
  ENTER_LOCALE(loc, kShiftJis, kShiftJis.name);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(UAG_IsLastTheSame(c.text, c.c), c.multibyte);
  }
}

// ---- Wrappers ------------------------------------------------------------------

TEST(MbWrappers, CopiesMayOverlap) {
  char buf[16] = "abcdef";
  EXPECT_EQ(UAG_strcpy(buf, buf + 2), buf);
  EXPECT_STREQ(buf, "cdef");
  std::strcpy(buf, "abcdef");
  EXPECT_EQ(UAG_strcpy(buf + 2, buf), buf + 2);
  EXPECT_STREQ(buf, "ababcdef");

  char n[8];
  std::memset(n, 'X', sizeof n);
  EXPECT_EQ(UAG_strncpy(n, "ab", 5), n);
  EXPECT_EQ(std::string(n, 8), std::string("ab\0\0\0XXX", 8));  // zero filled up to n
  std::memset(n, 'X', sizeof n);
  UAG_strncpy(n, "abcdef", 3);
  EXPECT_EQ(std::string(n, 4), "abcX");  // no terminator when the source is longer
  std::strcpy(n, "abcdef");
  UAG_strncpy(n + 1, n, 4);
  EXPECT_EQ(std::string(n, 6), "aabcdf");

  char cat[16] = "ab";
  EXPECT_EQ(UAG_strncat(UAG_strcat(cat, "cd"), "efgh", 2), cat);
  EXPECT_STREQ(cat, "abcdef");
  EXPECT_LT(UAG_strcmp("abc", "abd"), 0);
  EXPECT_EQ(UAG_strncmp("abc", "abd", 2), 0);
  EXPECT_EQ(UAG_strncasecmp("ABCx", "abcy", 3), 0);
  EXPECT_NE(UAG_strncasecmp("ABCx", "abcy", 4), 0);
}

TEST(MbWrappers, FgetsReadsBoundedLines) {
  dztest::TempDir dir;
  dztest::WriteFile(dir / "f", "line1\nline2");
  FILE* f = fopen((dir / "f").c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[16];
  EXPECT_EQ(UAG_fgets(buf, 0, f), nullptr);
  EXPECT_EQ(UAG_fgets(buf, 4, f), buf);
  EXPECT_STREQ(buf, "lin");
  EXPECT_STREQ(UAG_fgets(buf, sizeof buf, f), "e1\n");
  EXPECT_STREQ(UAG_fgets(buf, sizeof buf, f), "line2");
  EXPECT_EQ(UAG_fgets(buf, sizeof buf, f), nullptr);
  fclose(f);
}

// ---- Formatters ----------------------------------------------------------------

TEST(MbFormat, LongToStringGroupsThousands) {
  struct {
    uint32_t value;
    const char* text;
  } cases[] = {
      {0, "0"},           {7, "7"},               {999, "999"},
      {1000, "1,000"},    {12345, "12,345"},      {100000, "100,000"},
      {1000000, "1,000,000"}, {1234567, "1,234,567"}, {4294967295u, "4,294,967,295"},
  };
  for (const auto& c : cases) {
    char out[UAG_LONG_TEXT_MAX];
    std::memset(out, 'X', sizeof out);
    EXPECT_EQ(UAGLongToString(c.value, out), out);
    EXPECT_STREQ(out, c.text) << c.value;
  }
}

TEST(MbFormat, LongToStrPlainDecimal) {
  struct {
    int64_t value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {42, "42"},
      {4294967296LL, "4294967296"},
      {999999999999999LL, "999999999999999"},
      {1234567890123456LL, "234567890123456"},  // only the lowest 15 digits fit
      {-42, "-42"},
      {INT64_MIN, "-372036854775808"},
  };
  for (const auto& c : cases) {
    char out[LONG_STR_TEXT_MAX];
    EXPECT_EQ(LongToStr(c.value, out), out);
    EXPECT_STREQ(out, c.text) << c.value;
  }
}

TEST(MbFormat, ModeLetters) {
  struct {
    unsigned mode;
    const char* text;
  } cases[] = {
      {0104755, "-rwsr-xr-x"}, {041777, "drwxrwxrwt"}, {0120777, "lrwxrwxrwx"},
      {0104655, "-rwSr-xr-x"}, {0100644, "-rw-r--r--"}, {020620, "crw--w----"},
      {060660, "brw-rw----"},  {010600, "prw-------"},  {0140755, "-rwxr-xr-x"},
      {042750, "drwxr-s---"},  {042740, "drwxr-S---"},  {041776, "drwxrwxrwT"},
      {0, "----------"},       {0107777, "-rwsrwsrwt"}, {0107000, "---S--S--T"},
  };
  for (const auto& c : cases) {
    char* out = Unix_get_attribute(c.mode);
    EXPECT_EQ(out, a_bits);
    EXPECT_STREQ(out, c.text) << std::oct << c.mode;
  }
}

class MbCatalogue : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("QZAGENT_HOME", DZ_SHARE_DIR, 1);
    initResult_ = UagGNLSInitializeSetName(28, DZ_SHARE_DIR);
  }
  void SetUp() override {
    ASSERT_EQ(initResult_, 0) << "message catalogue under " << DZ_SHARE_DIR << " did not open";
  }
  static std::string Part(int number, int value) {
    const char* fmt = SGetStr(number);
    EXPECT_EQ(std::strstr(fmt, "catgetsErr"), nullptr) << "catalogue has no text " << number;
    char buf[HMS_TEXT_MAX];
    std::snprintf(buf, sizeof buf, fmt, value);
    return buf;
  }
  static inline int initResult_ = -1;
};

TEST_F(MbCatalogue, SecondToHMSShowsOnlyNonZeroHoursAndMinutes) {
  auto H = [](int v) { return Part(300271, v); };
  auto M = [](int v) { return Part(300272, v); };
  auto S = [](int v) { return Part(300273, v); };
  struct {
    long seconds;
    std::string text;
  } cases[] = {
      {0, " " + S(0)},
      {59, " " + S(59)},
      {60, " " + M(1) + S(0)},
      {3600, " " + H(1) + S(0)},
      {3661, " " + H(1) + M(1) + S(1)},
      {90061, " " + H(25) + M(1) + S(1)},
      {-5, " " + S(0)},
  };
  for (const auto& c : cases) {
    char out[HMS_TEXT_MAX];
    EXPECT_EQ(SecondToHMS(c.seconds, out), out);
    EXPECT_EQ(std::string(out), c.text) << c.seconds;
  }
  // The three parts must differ, or the test above could not tell them apart.
  EXPECT_NE(H(7), M(7));
  EXPECT_NE(M(7), S(7));
}

TEST(MbFormat, TimeStampIsLocalTimeWithTrailingBlanks) {
  auto format = [](time_t t) {
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%x %X", &tm);
    return std::string(buf) + "  ";
  };
  time_t before = time(nullptr);
  std::string stamp = CurrentTimeStamp_Loc();
  time_t after = time(nullptr);
  EXPECT_TRUE(stamp == format(before) || stamp == format(after)) << stamp;

  time_t t = 0;
  before = time(nullptr);
  zerotime(&t);
  after = time(nullptr);
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
}

}  // namespace
