// Catalogue lookups, replacement texts, language configuration and dates.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "messages/catalog.h"
#include "support/test_support.h"

namespace {

// Opens the shared catalogue before each test and closes it afterwards, so a set pulled in by one
// test's lookups is not carried into the next through the catalogue's global state.
class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QZAGENT_HOME", DZ_SHARE_DIR, 1);
    ASSERT_EQ(UagGNLSInitializeSetName(28, DZ_SHARE_DIR), 0);
  }
  void TearDown() override { GNLSExit(); }
};

TEST_F(CatalogTest, TextsAndReplacementTexts) {
  EXPECT_EQ(std::string(SGetStr(300182)).find("catgetsErr"), std::string::npos);
  // A message number joins set and index as set * 10000 + index: 300182 is set 30, index 182, so
  // both calls must give the same text.
  EXPECT_STREQ(SGetStr(300182), GNLSGetStr(30, 182));
  EXPECT_STREQ(SGetStr(280340), "catgetsErr<28,340> index error");
  // Set 25 is not one of ours: rebuilt with no messages, so any index is out of range.
  EXPECT_STREQ(SGetStr(250001), "catgetsErr<25,1> index error");
  EXPECT_STREQ(GNLSGetStr(34, 1), "catgetsErr<34,1> index error");
  EXPECT_STREQ(GNLSGetStr(-1, 1), "catgetsErr<-1,1> index error");
  // Index 0 has its own wording, and the blank at its end is part of the expected text.
  EXPECT_STREQ(GNLSGetStr(30, 0), "catgetsErr: Invalid or Undefined section <30,0> ");
  // Set 29 was not loaded while the catalogue was open.
  EXPECT_STREQ(GNLSGetStr(29, 1), "catgetsErr");
}

TEST_F(CatalogTest, Severities) {
  // A failed severity lookup returns 0 and reports only on stderr, so capturing has to start
  // before the first call.
  testing::internal::CaptureStderr();
  EXPECT_EQ(SGetSvr(250001), 0);
  EXPECT_EQ(SGetSvr(280340), 0);
  EXPECT_EQ(SGetSvr(290001), 0);  // set 29's severities were never loaded
  std::string err = testing::internal::GetCapturedStderr();
  // This report shows the number unsplit, unlike the <28,340> form in the replacement texts.
  EXPECT_NE(err.find("catgetsErr<280340> index error"), std::string::npos) << err;
  EXPECT_NE(err.find("catgetsErr: Undefined Message index <290001>"), std::string::npos) << err;
}

// A private message directory whose nls.cfg names a language.
class LanguageTest : public ::testing::Test {
 protected:
  // Both directories receive the same catalogue files, so tests tell which one was chosen from
  // GNLSPath and not from the texts.
  void Configure(const std::string& cfg, bool with_lang_catalogue) {
    std::string nls = dir_ / "nls";
    system(("mkdir -p " + nls + "/C && cp " DZ_SHARE_DIR "/nls/C/* " + nls + "/C/").c_str());
    if (with_lang_catalogue) system(("mkdir -p " + nls + "/japanese && cp " DZ_SHARE_DIR "/nls/C/* " + nls + "/japanese/").c_str());
    dztest::WriteFile(nls + "/nls.cfg", cfg);
    setenv("QZAGENT_HOME", dir_.path().c_str(), 1);
  }
  // Runs before dir_ is destroyed, so the catalogue is closed while its files still exist. The
  // locale goes back to C because it belongs to the whole process.
  void TearDown() override {
    GNLSExit();
    setlocale(LC_ALL, "C");
  }
  dztest::TempDir dir_;
};

TEST_F(LanguageTest, ConfigurationChoosesDirectoryAndLocale) {
  // Comment and blank lines are skipped, and the first QZ_NLS_LANG line wins over the french one.
  // Its optional third field is the locale name.
  Configure("# language\n\nQZ_NLS_LANG japanese ja_JP.eucJP\nQZ_NLS_LANG french\n", true);
  ASSERT_EQ(UagGNLSInitializeSetName(28, dir_.path().c_str()), 0);
  EXPECT_STREQ(locale_name, "ja_JP.eucJP");
  EXPECT_EQ(GNLSGetLangType(), 4);
  EXPECT_EQ(IsSingleByte, 0);
  EXPECT_EQ(std::string(GNLSPath), dir_.path() + "/nls/japanese");
  GNLSExit();

  // Tabs separate fields as well as blanks do. Without a third field the directory name also
  // serves as the locale name.
  Configure("\tQZ_NLS_LANG\tjapanese\n", true);
  ASSERT_EQ(UagGNLSInitializeSetName(28, dir_.path().c_str()), 0);
  EXPECT_STREQ(locale_name, "japanese");
  EXPECT_EQ(GNLSGetLangType(), 4);
}

TEST_F(LanguageTest, FallbackToCAndMissingSeverities) {
  // Only C has a catalogue: texts and severities both come from C.
  Configure("QZ_NLS_LANG japanese\n", false);
  ASSERT_EQ(UagGNLSInitializeSetName(28, dir_.path().c_str()), 0);
  EXPECT_EQ(std::string(SGetStr(300182)).find("catgetsErr"), std::string::npos);
  GNLSExit();

  unlink((dir_ / "nls/C/commonmsg.sev").c_str());
  testing::internal::CaptureStdout();
  EXPECT_EQ(UagGNLSInitializeSetName(28, dir_.path().c_str()), -1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Failed to get severity file: "), std::string::npos);
  GNLSExit();

  // The severity file is already gone, so this also checks that a missing catalogue is still
  // reported when both files are absent.
  unlink((dir_ / "nls/C/agent.cat").c_str());
  testing::internal::CaptureStdout();
  EXPECT_EQ(UagGNLSInitializeSetName(28, dir_.path().c_str()), -1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("catopen failed : "), std::string::npos);
}

// The type is worked out from the text in locale_name alone, so no setlocale call is needed and
// none of these locales has to be installed.
TEST(LangType, Names) {
  struct {
    const char* name;
    int type;
  } cases[] = {{"C", 1}, {"chinese", 1}, {"ja_JP.SJIS", 4}, {"fr_FR", 2}, {"de_DE", 3},
               {"german", 3}, {"ko_KR", 6}, {"zh_CN", 5}, {"en_US", 1}, {"JA", 4}};
  char saved[64];
  strcpy(saved, locale_name);
  for (auto& c : cases) {
    snprintf(locale_name, sizeof locale_name, "%s", c.name);
    EXPECT_EQ(GNLSGetLangType(), c.type) << c.name;
  }
  strcpy(locale_name, saved);
}

// DOS packings used by the report dates.
uint32_t DosDate(int year, int month, int day) { return uint32_t((year - 1980) << 9 | month << 5 | day); }
// Hours start at bit 11 and minutes at bit 5; the low five bits, for seconds, stay 0.
uint32_t DosTime(int h, int m) { return uint32_t(h << 11 | m << 5); }

TEST(ReportDates, EnglishStyles) {
  setlocale(LC_ALL, "C");
  strcpy(locale_name, "C");
  // Style 0 prints the time for a date in the current year and the year for an older one, so the
  // first case must take its year from the clock.
  time_t now = time(nullptr);
  struct tm cur;
  localtime_r(&now, &cur);
  char out[256];
  EXPECT_STREQ(ReportFileDateTime(0, DosDate(cur.tm_year + 1900, 3, 9), DosTime(13, 45), out), "Mar 09 13:45");
  EXPECT_STREQ(ReportFileDateTime(0, DosDate(1999, 3, 9), DosTime(13, 45), out), "Mar 09  1999");
  EXPECT_STREQ(ReportFileDateTime(1, DosDate(1999, 12, 31), DosTime(23, 5), out), "12/31/1999 23:05");
  // The 32-bit packing: month 21-24, day 16-20, hours 11-15, minutes 5-10, year 25-31.
  uint32_t packed = uint32_t(100u << 25 | 6u << 21 | 15u << 16 | 8u << 11 | 30u << 5);
  // The expected 1952 matches a year field read as a signed seven-bit number: 100 becomes 100 -
  // 128 = -28, counted from 1980.
  EXPECT_STREQ(ReportFileDateTime(0xFFFFFFFFu, packed, 0, out), "06/15/1952 08:30");
}

TEST(ReportDates, TimeStylesAndOtherLanguages) {
  setlocale(LC_ALL, "C");
  struct tm t {};
  t.tm_year = 124;
  t.tm_mon = 1;
  t.tm_mday = 29;
  t.tm_hour = 15;
  t.tm_min = 7;
  t.tm_sec = 9;
  EXPECT_STREQ(UAGGNLSGetTimeStringTM(&t, 1), "15:07");
  EXPECT_STREQ(UAGGNLSGetTimeStringTM(&t, 2), "15:07:09");
  EXPECT_STREQ(UAGGNLSGetTimeStringTM(&t, 3), "03:07 PM");
  EXPECT_STREQ(UAGGNLSGetTimeStringTM(&t, 9), "");
  char saved[64];
  strcpy(saved, locale_name);
  // Only locale_name changes from here on. The process locale stays C, which is why the French
  // date still shows "Feb".
  strcpy(locale_name, "de_DE");
  EXPECT_STREQ(UAGGNLSGetDateStringTM(&t, 2), "29.02.2024");
  strcpy(locale_name, "fr_FR");
  EXPECT_STREQ(UAGGNLSGetDateStringTM(&t, 3), "29 Feb  2024");
  strcpy(locale_name, "ja_JP");
  EXPECT_STREQ(UAGGNLSGetDateStringTM(&t, 1), "24/02/29");
  strcpy(locale_name, "ko_KR");
  EXPECT_STREQ(UAGGNLSGetDateStringTM(&t, 1), "");
  strcpy(locale_name, saved);
}

}  // namespace

namespace {
// A message logged before start-up (no catalogue yet) must not leave a set
// behind that later lookups read past.
TEST(CatalogEarly, LookupBeforeInitialisation) {
  GNLSExit();
  // Zeroed by hand so that the result does not depend on sets loaded by earlier tests.
  for (int s = 0; s < GNLS_MAX_SETS; ++s) max_index[s] = 0;
  EXPECT_STREQ(SGetStr(300182), "catgetsErr<30,182> index error");
  // The second call meets whatever the first one left behind and must still report an index error.
  EXPECT_STREQ(SGetStr(300182), "catgetsErr<30,182> index error");
  setenv("QZAGENT_HOME", DZ_SHARE_DIR, 1);
  ASSERT_EQ(UagGNLSInitializeSetName(28, DZ_SHARE_DIR), 0);
  // The failed lookups must not stop set 30 from loading once the catalogue is open.
  EXPECT_EQ(std::string(SGetStr(300182)).find("catgetsErr"), std::string::npos);
  GNLSExit();
}
}  // namespace
