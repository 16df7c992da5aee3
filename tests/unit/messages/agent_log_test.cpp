// The agent log: thresholds, line format, forwarding, rotation, failures.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "common/byteorder.h"
#include "messages/agent_log.h"
#include "messages/catalog.h"
#include "support/test_support.h"

namespace {

// Holds one hook call. Both buffers are copied into owned strings, so a test can still inspect the
// bytes after PAGLogMsg has returned.
struct Forwarded {
  unsigned char cmd;
  std::string rec;
  std::string text;
};
// Global because CaptureHook is a plain function with no context argument. SetUp clears it, so
// each fixture test counts its own calls from zero.
std::vector<Forwarded> g_forwarded;

int CaptureHook(unsigned char cmd, const void* b1, uint16_t n1, const void* b2, uint16_t n2) {
  // Both lengths are passed explicitly because the record is binary and holds zero bytes; building
  // the string from the pointer alone would stop at the first one.
  g_forwarded.push_back({cmd, std::string(static_cast<const char*>(b1), n1),
                         std::string(static_cast<const char*>(b2), n2)});
  return 0;
}

class AgentLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QZAGENT_HOME", DZ_SHARE_DIR, 1);
    unsetenv("QZ_ENV_DEBUG_LEVEL");
    ASSERT_EQ(UagGNLSInitializeSetName(28, DZ_SHARE_DIR), 0);
    // These are process-wide and tests change them: DebugThresholds, for instance, ends with mode
    // 0x00. They are set again here so that no test depends on the one before it.
    UagDebugMode = 0x10;
    LogFileSize = 102400000;
    g_forwarded.clear();
    ASSERT_EQ(AgentLogInit(home_.path().c_str(), "uag.log", CaptureHook), 0);
  }
  void TearDown() override {
    CloseLogFile();
    GNLSExit();
  }
  // Reads the file afresh on each call while the logger still has it open, so the checks rely on a
  // line being on disk once PAGLogMsg returns.
  std::string Log() { return dztest::ReadFile(home_ / "logs/uag.log"); }
  dztest::TempDir home_;
};

TEST_F(AgentLogTest, DebugThresholds) {
  // The high four bits of the flags are compared with those of the mode: 0x11 passes at 0x10,
  // while 0x21 does not. High values 0xA and 0xF get through even at a lower mode, as 0xA1 at 0x10
  // and 0xF1 at 0x00 show.
  struct {
    unsigned char flags;
    int mode;
    bool written;
  } cases[] = {
      {0x11, 0x10, true}, {0x21, 0x10, false}, {0x01, 0x10, true}, {0xA1, 0x10, true},
      {0x51, 0x50, true}, {0x61, 0x50, false}, {0x91, 0xA0, true}, {0xF1, 0x00, true},
  };
  int n = 0;
  for (auto& c : cases) {
    UagDebugMode = uint8_t(c.mode);
    // The log keeps growing through the loop, so each case needs its own marker; otherwise an
    // earlier written line would satisfy a later search.
    std::string marker = "line-" + std::to_string(n++);
    PAGLogMsg(c.flags, 0, 0, "%s", marker.c_str());
    EXPECT_EQ(Log().find(marker) != std::string::npos, c.written) << int(c.flags) << " at mode " << c.mode;
  }
}

TEST_F(AgentLogTest, LevelNeverGoesDown) {
  SetLogDebugLevel(7);
  // The level sits in the high four bits, so 7 is stored as 0x70. Asking for 5 afterwards leaves
  // it alone, while 10 raises it to 0xA0.
  SetLogDebugLevel(5);
  EXPECT_EQ(GetLogDebugLevel(), 0x70);
  SetLogDebugLevel(10);
  EXPECT_EQ(GetLogDebugLevel(), 0xA0);
  // DebugLevel gives a number only for some values: 0x30 yields 3, but a set low bit (0x31) or the
  // top level 0xA0 yields 0.
  EXPECT_EQ(DebugLevel(GetLogDebugLevel()), 0);
  EXPECT_EQ(DebugLevel(0x30), 3);
  EXPECT_EQ(DebugLevel(0x31), 0);
}

TEST_F(AgentLogTest, LineFormatAndNoTime) {
  PAGLogMsg(1, 0, 0, "hello %d", 42);
  // A global switch that SetUp does not reset, so it is put back right after the one line that
  // needs it.
  noTime = 1;
  PAGLogMsg(1, 0, 0, "bare");
  noTime = 0;
  std::string pid = std::to_string(getpid());
  EXPECT_TRUE(std::regex_search(Log(), std::regex(R"(^\d\d/\d\d \d\d:\d\d:\d\d\()" + pid + R"(\) - hello 42\n)")));
  // The blank before the parenthesis tells the two forms apart: a timed line has the seconds
  // directly before it.
  EXPECT_NE(Log().find(" (" + pid + ") - bare\n"), std::string::npos);
}

TEST_F(AgentLogTest, ForwardingRecordAndServerOnly) {
  // Flag value 2 goes to the hook alone, 1 is used for the file, and 3 reaches both.
  PAGLogMsg(2, 523, 0, "to the server %s", "only");
  ASSERT_EQ(g_forwarded.size(), 1u);
  EXPECT_EQ(g_forwarded[0].cmd, 50);
  // Record layout, big-endian: message number in bytes 0-3, severity in bytes 4-7, and the second
  // argument of PAGLogMsg, here 523, in bytes 8-9. A message without a catalogue number carries 0.
  ASSERT_EQ(g_forwarded[0].rec.size(), 10u);
  EXPECT_EQ(dz::get_be32(g_forwarded[0].rec.data()), 0u);
  EXPECT_EQ(dz::get_be16(g_forwarded[0].rec.data() + 8), 523);
  // The forwarded length counts the terminating zero, so it must be part of the expected string.
  EXPECT_EQ(g_forwarded[0].text, std::string("to the server only") + '\0');
  EXPECT_EQ(Log().find("to the server"), std::string::npos);
}

// Finds a catalogue message whose severity file entry is the given value.
int MessageWithSeverity(int sev) {
  // Numbers are set * 10000 + index, so this walks set 30. Replacement texts are skipped, as are
  // texts with a '%', because the caller passes no arguments for them. A result of 0 means nothing
  // suitable was found.
  for (int n = 300001; n <= 300308; ++n)
    if (SGetSvr(n) == sev && std::string(SGetStr(n)).find("catgetsErr") == std::string::npos &&
        std::string(SGetStr(n)).find('%') == std::string::npos)
      return n;
  return 0;
}

TEST_F(AgentLogTest, SeverityPrefixAndSwap) {
  int err = MessageWithSeverity(2), warn = MessageWithSeverity(1);
  ASSERT_NE(err, 0) << "no argument-free error message in set 30";
  PAGLogMsg(3, 0, err);
  ASSERT_EQ(g_forwarded.size(), 1u);
  EXPECT_EQ(dz::get_be32(g_forwarded[0].rec.data()), uint32_t(err));
  // The record swaps the two catalogue severities: 2 (error) is sent as 1, and 1 (warning) as 2.
  EXPECT_EQ(dz::get_be32(g_forwarded[0].rec.data() + 4), 1u);  // errors travel as 1
  std::string expect = "AE" + std::to_string(err) + ": " + SGetStr(err);
  EXPECT_NE(Log().find(expect), std::string::npos) << Log();
  // The warning half is optional, since the set may have no argument-free warning. Its record is
  // at index 1 because the error was forwarded first.
  if (warn) {
    PAGLogMsg(3, 0, warn);
    EXPECT_EQ(dz::get_be32(g_forwarded[1].rec.data() + 4), 2u);
    EXPECT_NE(Log().find("AW" + std::to_string(warn) + ": "), std::string::npos);
  }
}

TEST_F(AgentLogTest, RotatesPastTheLimitAndRestartsEmpty) {
  SetLogFileSize(300);
  // With a four-digit process id a line takes 86 bytes: 23 of prefix, 62 of text and a newline.
  // Three lines make 258 and the fourth reaches 344, past the limit of 300, so the fifth belongs
  // in the new file.
  for (int i = 0; i < 5; ++i) PAGLogMsg(1, 0, 0, "%s %d", std::string(60, 'x').c_str(), i);
  std::string old = dztest::ReadFile(home_ / "logs/uag.log.old");
  EXPECT_FALSE(old.empty());
  // The old file is larger than the limit because the line that crosses it is still written there
  // in full.
  EXPECT_GT(old.size(), 300u);
  EXPECT_LT(Log().size(), 300u);
  // Every line is in one file or the other.
  for (int i = 0; i < 5; ++i) {
    std::string tail = std::string(60, 'x') + " " + std::to_string(i) + "\n";
    EXPECT_TRUE(old.find(tail) != std::string::npos || Log().find(tail) != std::string::npos) << i;
  }
}

TEST_F(AgentLogTest, FailedWriteReopensOnTheNextMessage) {
  // Losing the stream (as after a failed write) must not lose every later line.
  fclose(LogFileFd);
  // A null stream alone does not make the logger reopen the file; only a write that failed does,
  // as the second half of this test shows.
  LogFileFd = nullptr;
  PAGLogMsg(1, 0, 0, "still lost");  // nothing pending: the log was closed on purpose
  EXPECT_EQ(Log().find("still lost"), std::string::npos);

  // A write error: point the stream at a file opened read-only.
  LogFileFd = fopen((home_ / "logs/uag.log").c_str(), "r");
  ASSERT_NE(LogFileFd, nullptr);
  testing::internal::CaptureStderr();
  PAGLogMsg(1, 0, 0, "first after failure");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("(PAGLogMsg) Failed in writing file <"), std::string::npos) << err;
  // The failed write drops the stream, and the next call opens the log by name again, this time
  // for writing.
  EXPECT_EQ(LogFileFd, nullptr);
  PAGLogMsg(1, 0, 0, "second after failure");
  EXPECT_NE(Log().find("second after failure"), std::string::npos);
}

TEST_F(AgentLogTest, FullDiskIsReportedOnceNotPerLine) {
  // Every write fails, as on a file system with no room left.
  CloseLogFile();
  const std::string log = home_ / "logs/uag.log";
  // The real log has to go first, because symlink fails when the name already exists.
  ASSERT_EQ(unlink(log.c_str()), 0);
  // /dev/full opens normally but fails writes with ENOSPC, so reopening the log succeeds and the
  // next line fails again. That is the case where a report per line would flood stderr.
  ASSERT_EQ(symlink("/dev/full", log.c_str()), 0);
  ASSERT_EQ(AgentLogInit(home_.path().c_str(), "uag.log", CaptureHook), 0);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 5; ++i) PAGLogMsg(1, 0, 0, "line %d", i);
  std::string err = testing::internal::GetCapturedStderr();
  size_t reports = 0;
  for (size_t at = 0; (at = err.find("Failed in writing file", at)) != std::string::npos; ++at) ++reports;
  EXPECT_EQ(reports, 1u) << err;
  EXPECT_NE(err.find("line 0"), std::string::npos) << "the first lost line is shown with the reason";
  EXPECT_EQ(err.find("line 4"), std::string::npos) << err;
  CloseLogFile();
  unlink(log.c_str());
}

TEST(LogHelpers, BasenameAndHexLines) {
  EXPECT_STREQ(KVN_basename("/a/b/c.cpp"), "c.cpp");
  EXPECT_STREQ(KVN_basename("c.cpp"), "c.cpp");
  EXPECT_EQ(KVN_basename(nullptr), nullptr);

  const unsigned char b[] = "ABCDEFGHIJKLMNOP";
  // Eight hex digits of offset, the bytes in pairs, then the characters with a gap after the
  // eighth. Length 16 leaves out the array's terminating zero.
  EXPECT_STREQ(dmp16byte(0x10, b, 16),
               "00000010  4142 4344 4546 4748 494a 4b4c 4d4e 4f50  :ABCDEFGH IJKLMNOP");
  // The 0x01 byte checks that an unprintable character appears as a dot in the text column.
  const unsigned char c[] = {'a', 'b', 0x01};
  // One used pair and an odd byte, then five blanks for each of the six unused pairs.
  EXPECT_EQ(std::string(dmp16byte(0, c, 3)), "00000000  6162 01   " + std::string(30, ' ') + " :ab.");
}

TEST(LogHelpers, CopyFile) {
  dztest::TempDir d;
  std::string big(100000, 'q');
  dztest::WriteFile(d / "a", big);
  EXPECT_EQ(cpfile((d / "a").c_str(), (d / "b").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 0);
  EXPECT_EQ(dztest::ReadFile(d / "b"), big);
  testing::internal::CaptureStderr();
  EXPECT_EQ(cpfile((d / "none").c_str(), (d / "c").c_str(), O_WRONLY | O_CREAT, 0600), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("cpfileFailed to open"), std::string::npos);
}

}  // namespace
