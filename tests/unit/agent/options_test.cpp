// Option passes over the command line and uag.cfg.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "agent/startup.h"
#include "agent/usage.h"
#include "common/settings.h"
#include "messages/agent_log.h"
#include "support/test_support.h"

namespace {

// Builds the argc/argv pair the parser expects from a list of words. The pointers refer to the
// strings in this object's own vector, so a copied Argv would still point at the original's
// strings.
struct Argv {
  std::vector<std::string> words;
  std::vector<char*> ptrs;
  explicit Argv(std::vector<std::string> w) : words(std::move(w)) {
    // The program name goes in before any pointer is taken, because inserting at the front moves
    // the strings and would leave earlier pointers stale.
    words.insert(words.begin(), "didaziv");
    for (auto& s : words) ptrs.push_back(s.data());
    // The closing null follows the argv convention; argc() counts words, so it is not included.
    ptrs.push_back(nullptr);
  }
  int argc() const { return int(words.size()); }
  char** argv() { return ptrs.data(); }
};

// One parser pass: 0 when the words are taken, -1 when one is refused. The reason text is dropped,
// and the argument strings die on return, so checks made afterwards can only rely on what the
// parser stored elsewhere.
int Pass(std::vector<std::string> words) {
  Argv a(std::move(words));
  std::string why;
  return proc_opt_pass(a.argc(), a.argv(), &why);
}

class OptionTest : public ::testing::Test {
 protected:
  // The settings are globals shared by the whole test program, so each case needs a known start.
  // The table tests also call this themselves before every row, since the framework runs it only
  // once per test.
  void SetUp() override {
    ResetOptionPasses();
    memset(uagFlg, 0, sizeof uagFlg);
    // These two start switched on because -t and -snonblocking are tested by their being off
    // afterwards; from a cleared start those checks would pass without the option doing anything.
    UagFlagSet(RestoreAtimeFlag);
    UagFlagSet(BlockingSocketFlag);
    PreBackUp[0] = PostBackUp[0] = PreRestore[0] = PostRestore[0] = 0;
    PrB = PoB = PrR = PoR = 0;
    pWaitForever = 0;
    SpN = ReF = AC5F0012 = 0;
    encryptpasswd[0] = 0;
    TmpSnapshot[0] = WhereSnapshot[0] = 0;
  }
};

// One row of the table: the words to parse and a predicate over the global settings, evaluated
// after the pass.
struct Case {
  const char* name;
  std::vector<std::string> words;
  std::function<bool()> holds;
};

TEST_F(OptionTest, ValidOptionsSetTheirSettings) {
  // Several rows pin down rounding and limits. For -b the unit is 16384: 20000 becomes 32768,
  // 49152 is already three units and stays, and 2000000 is capped at 1048576. For -m, 65538 wraps
  // at 65536 to 2 before the cap of 1024 is applied; capping first would give 1024. For -c, both 0
  // and 1001 leave the pause off, while 5 is kept.
  const Case cases[] = {
      {"b rounds up", {"-b", "20000"}, [] { return SHMSlotSize == 32768; }},
      {"b small", {"-b5"}, [] { return SHMSlotSize == 16384; }},
      {"b large", {"-b", "2000000"}, [] { return SHMSlotSize == 1048576; }},
      {"b exact", {"-b", "49152"}, [] { return SHMSlotSize == 49152; }},
      {"m 1 gives 2", {"-m", "1"}, [] { return Max_Packet == 2; }},
      {"m modulo first", {"-m", "65538"}, [] { return Max_Packet == 2; }},
      {"m capped", {"-m", "5000"}, [] { return Max_Packet == 1024; }},
      {"m plain", {"-m64"}, [] { return Max_Packet == 64; }},
      {"c 0", {"-c", "0"}, [] { return nMsecs == 0 && !UagFlagIsSet(PollPauseFlag); }},
      {"c 1001", {"-c", "1001"}, [] { return nMsecs == 0 && !UagFlagIsSet(PollPauseFlag); }},
      {"c 5", {"-c", "5"}, [] { return nMsecs == 5 && UagFlagIsSet(PollPauseFlag); }},
      {"s too small", {"-s", "4095"}, [] { return Socket_BufSize == -1 && !UagFlagIsSet(SockBufSizeFlag); }},
      {"s max size", {"-s", "65536"}, [] { return Socket_BufSize == 65536 && UagFlagIsSet(SockBufSizeFlag); }},
      {"smax", {"-smax"}, [] { return Socket_BufSize == -1 && UagFlagIsSet(SockBufSizeFlag); }},
      {"sparse", {"-sparse", "all"}, [] { return SpN == 1; }},
      {"s parse split", {"-s", "parse"}, [] { return SpN == 1; }},
      {"sasync", {"-sasync"}, [] { return UagFlagIsSet(AsyncAbortFlag); }},
      {"snonblocking", {"-snonblocking"}, [] { return !UagFlagIsSet(BlockingSocketFlag); }},
      {"sSocketMode", {"-sSocketMode"}, [] { return LocalBackupOption == 0; }},
      {"s last word ignored", {"-s"}, [] { return Socket_BufSize == 16384; }},
      {"Tfoo", {"-Tfoo"}, [] { return CurrentTapeFormat == 1; }},
      {"Told", {"-Told"}, [] { return CurrentTapeFormat == 0; }},
      {"T tar", {"-T", "tar"}, [] { return CurrentTapeFormat == 2; }},
      {"T cpio", {"-Tcpio"}, [] { return CurrentTapeFormat == 3; }},
      {"d raw", {"-d", "/dev/sdz"}, [] { return RawDevice == 1 && CurrentTapeFormat == 5 && !strcmp(RawDevName, "/dev/sdz"); }},
      {"E", {"-E", "secret"}, [] { return CRYPTFlag == 2 && !strcmp(encryptpasswd, "secret"); }},
      {"h clamp", {"-h", "200"}, [] { return CompHashNum == 80; }},
      {"h zero", {"-h0"}, [] { return CompHashNum == 1; }},
      {"q clamp", {"-q", "9"}, [] { return SnapShotLevel == 3 && BKSnapShotLevel == 3; }},
      {"C p", {"-C", "p", "x"}, [] { return ZipType == 1 && ZipLevel == 1; }},
      {"C G", {"-CG", "x"}, [] { return ZipType == 2 && ZipLevel == 1; }},
      {"letters", {"-e", "-f", "-l", "-S", "-t", "-p", "-I"},
       [] {
         // All seven letters go through a single pass, so this also shows that none of them
         // swallows the next as its argument. The negated term is for -t, which clears a flag
         // SetUp turned on.
         return UagFlagIsSet(OneFileSystemFlag) && UagFlagIsSet(FollowLinkFlag) && UagFlagIsSet(CheckLockFlag) &&
                UagFlagIsSet(NoUserSwitchFlag) && !UagFlagIsSet(RestoreAtimeFlag) && PointAndTimeFlag == 1 &&
                pIrrCompletTime == 1;
       }},
      {"NOPASSWORD", {"-NOPASSWORD"}, [] { return UagFlagIsSet(NoUserSwitchFlag); }},
      {"other N ignored", {"-Nfoo"}, [] { return !UagFlagIsSet(NoUserSwitchFlag); }},
      {"regex", {"-regex"}, [] { return ReF == 1; }},
      {"other r ignored", {"-rfoo"}, [] { return ReF == 0; }},
      {"P 0", {"-P", "0"}, [] { return PrescriptTimeOut == 10 && pWaitForever == 1 && UagFlagIsSet(PrePostFlag); }},
      {"Prebackup", {"-Prebackup", "/bin/true"},
       [] { return !strcmp(PreBackUp, "/bin/true") && PrB == 1 && PrescriptTimeOut == 10 && UagFlagIsSet(PrePostFlag); }},
      {"Postrestore", {"-Postrestore", "x"}, [] { return !strcmp(PostRestore, "x") && PoR == 1; }},
      {"Q", {"-Q", "/snap"}, [] { return !strcmp(WhereSnapshot, "/opt/plc/bin") && !strcmp(TmpSnapshot, "/snap"); }},
      {"ALLOW list", {"-ALLOW", "a", "b", "-e"}, [] { return UagFlagIsSet(OneFileSystemFlag); }},
      {"QZUSER is a list", {"-QZUSER", "bob", "-t"}, [] { return TmpSnapshot[0] == 0 && !UagFlagIsSet(RestoreAtimeFlag); }},
      {"?O", {"-?O"}, [] { return Old3xVersionTape == 1; }},
      {"?c", {"-?c"}, [] { return FTCRCFlag == 1; }},
      {"? s breakpoint", {"-?s", "0"}, [] { return BreakPoint == 0; }},
      {"?logfilesize", {"-?logfilesize", "5000"}, [] { return LogFileSize == 5000; }},
      {"?SCREEN", {"-?SCREEN"}, [] { return IsToScreen == 1; }},
      {"? magic word", {"-?", "?&%kd"}, [] { return AC5F0012 == 1; }},
      {"?DEBUGLOCAL 1", {"-?DEBUGLOCAL", "1", "name"}, [] { return DEBUGLOCAL == 1 && !strcmp(DEBUGout, "/dev/null"); }},
      {"?DEBUGLOCAL 2", {"-?DEBUGLOCAL", "2", "name", "/tmp/cap"}, [] { return DEBUGLOCAL == 2 && !strcmp(DEBUGout, "/tmp/cap"); }},
      {"plain word ends the options", {"job", "-Y"}, [] { return true; }},
  };
  // Rows must not depend on their order, so everything a row changes and a later one reads has to
  // be reset here or in SetUp.
  for (const auto& c : cases) {
    SetUp();
    // SetUp assigns neither LogFileSize nor IsToScreen, so they are put back by hand; otherwise
    // the 5000 from the -?logfilesize row would stay in force for the tests that follow.
    uint32_t size_before = LogFileSize;
    EXPECT_EQ(Pass(c.words), 0) << c.name;
    EXPECT_TRUE(c.holds()) << c.name;
    LogFileSize = size_before;
    IsToScreen = 0;
  }
}

TEST_F(OptionTest, InvalidOptionsAreRefused) {
  // The rows cover unknown letters and words, lists with no name or with an option where the name
  // belongs, missing arguments, numbers with stray characters such as 1x, a negative level, and a
  // letter with text stuck to it (-tx).
  const std::vector<std::vector<std::string>> cases = {
      {"-Y"},           {"-x"},          {"-ALLOW"},       {"-ALLOW", "-t"},   {"-DENY"},
      {"-KVNUSER", "-e"}, {"-b", "abc"}, {"-m"},           {"-c", "1x"},       {"-C", "p"},
      {"-C", "p", "-e"}, {"-C", "z", "x"}, {"-Prebackup"}, {"-Prebackup", "-t"}, {"-Pfoo"},
      {"-q", "-1"},     {"-?zzz"},       {"-?s", "x"},     {"-?DEBUG"},        {"-tx"},
      {"-d"},           {"-E"},
  };
  for (const auto& words : cases) {
    SetUp();
    // The words are joined only to identify the row in a failure message.
    std::string joined;
    for (auto& w : words) joined += w + " ";
    EXPECT_EQ(Pass(words), -1) << joined;
  }
}

// The second pass sets only -b, yet Max_Packet is still 10, so a later pass does not bring back
// the default of 128. After ResetOptionPasses an empty pass counts as the first again and restores
// it.
TEST_F(OptionTest, DefaultsApplyAtTheFirstPassOnly) {
  ASSERT_EQ(Pass({"-m", "10"}), 0);
  ASSERT_EQ(Pass({"-b", "32768"}), 0);
  EXPECT_EQ(Max_Packet, 10);
  EXPECT_EQ(SHMSlotSize, 32768);
  ResetOptionPasses();
  ASSERT_EQ(Pass({}), 0);
  EXPECT_EQ(Max_Packet, 128);
}

// proc_opt ends the process where proc_opt_pass returns -1, so this has to be a death test, which
// runs the call in a child process.
TEST_F(OptionTest, InvalidOptionExitsWithNine) {
  Argv a({"-Y"});
  EXPECT_EXIT(proc_opt(a.argc(), a.argv()), ::testing::ExitedWithCode(9), "");
}

// ---- the help names every option -------------------------------------------------

// Whether an option pass takes the words; in a child, so that nothing it sets
// stays behind.
bool Accepted(const std::vector<std::string>& words) {
  // Pending output is flushed before the fork; otherwise the child would inherit a copy of it and
  // could write it a second time.
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    ResetOptionPasses();
    // _exit skips the exit handlers and static destructors copied from the test program, so the
    // child reports its verdict and does nothing else.
    _exit(Pass(words) == 0 ? 0 : 1);
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // Only a normal exit with status 0 counts as taken; a child killed by a signal counts as a
  // refusal.
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// The help names `option` as an option: at the start of a word.
bool Named(const std::string& help, const std::string& option) {
  // Every occurrence is tried, since the first may lie inside another word. Only the character
  // before it is examined, so "-s" also matches where " -sparse" stands.
  for (size_t at = help.find(option); at != std::string::npos; at = help.find(option, at + 1))
    if (at > 0 && (help[at - 1] == ' ' || help[at - 1] == ',')) return true;
  return false;
}

TEST(AgentHelp, NamesEveryOptionTheParserTakes) {
  const std::string help = AgentHelpText();
  // Every letter the parser takes in some form, probed.
  for (char c = '0'; c <= 'z'; ++c) {
    // The range from '0' to 'z' also runs over punctuation between the digits and the letters,
    // which is skipped here.
    if (!isalnum(static_cast<unsigned char>(c))) continue;
    const std::string o = std::string("-") + c;
    // One accepted form is enough. Letters differ in what they need: -t stands alone, -m wants a
    // number, and -C wants a kind plus a further word.
    if (Accepted({o}) || Accepted({o, "1"}) || Accepted({o, "p", "x"})) {
      EXPECT_TRUE(Named(help, o)) << o << " is taken but not in the help";
    }
  }
  // The words after a letter: the parser tells them apart by name, so they
  // are listed here and kept with it. Each must be taken, and named.
  const std::vector<std::vector<std::string>> words = {
      {"-?excludecaches"}, {"-?excludeifpresent", "n"}, {"-?noxattrs"}, {"-?DEBUG", "3"},
      {"-?logfilesize", "1000"}, {"-?SCREEN"}, {"-?minute", "5"}, {"-?DEBUGLOCAL", "1", "n"},
      {"-??&%kd"}, {"-?O"}, {"-?l"}, {"-?s", "0"}, {"-?c"},
      {"-smax"}, {"-sparse"}, {"-sasync"}, {"-snonblocking"}, {"-sSocketMode"},
      {"-Prebackup", "c"}, {"-Postbackup", "c"}, {"-Prerestore", "c"}, {"-Postrestore", "c"},
      {"-NOPASSWORD"}, {"-regex"}, {"-ALLOW", "n"}, {"-DENY", "n"}, {"-KVNUSER", "n"}, {"-QZUSER", "n"},
  };
  for (const auto& w : words) {
    EXPECT_TRUE(Accepted(w)) << w[0] << " is not an option";
    EXPECT_TRUE(Named(help, w[0])) << w[0] << " is taken but not in the help";
  }
  EXPECT_TRUE(Named(help, "-?v"));
  EXPECT_TRUE(Named(help, "--help"));
  // The probe itself: what the parser refuses is not found taken.
  EXPECT_FALSE(Accepted({"-Y"}));
  EXPECT_FALSE(Accepted({"-?zzz"}));
}

// ---- configuration file words ---------------------------------------------------

std::vector<std::string> CfgWords(const std::string& text, bool* truncated) {
  // The directory and its file disappear on return, and the next call reuses the static buffer, so
  // the words are returned as copies.
  dztest::TempDir dir;
  dztest::WriteFile(dir / "uag.cfg", text);
  static char buffer[CFG_BUFFER_BYTES];
  char* argv[CFG_MAX_WORDS + 2];
  snprintf(ICA.ProgName, sizeof ICA.ProgName, "didaziv");
  // The limit is one above CFG_MAX_WORDS because entry 0 is not a word of the file; the copying
  // below therefore starts at 1. A result of -1 yields an empty list.
  int n = ReadCfgWords((dir / "uag.cfg").c_str(), argv, CFG_MAX_WORDS + 1, buffer, sizeof buffer, truncated);
  std::vector<std::string> out;
  for (int i = 1; i < n; ++i) out.emplace_back(argv[i]);
  return out;
}

TEST(ConfigFileTest, CommentsBlankLinesAndWords) {
  bool truncated;
  EXPECT_EQ(CfgWords("-m 4 # comment\n   \t# only a comment\n\n", &truncated),
            (std::vector<std::string>{"-m", "4"}));
  EXPECT_FALSE(truncated);
  // A # ends a word even without a space before it: "-f#-t" gives -f and drops -t, and reading
  // resumes on the next line.
  EXPECT_EQ(CfgWords("\t-e\t-f#-t\n-b\t32768", &truncated), (std::vector<std::string>{"-e", "-f", "-b", "32768"}));
}

TEST(ConfigFileTest, TooManyWordsKeepsWhatFits) {
  bool truncated;
  std::string many;
  for (int i = 0; i < 200; ++i) many += "-e ";
  auto words = CfgWords(many + "\n", &truncated);
  EXPECT_TRUE(truncated);
  EXPECT_LE(int(words.size()), CFG_MAX_WORDS);
  EXPECT_GT(words.size(), 100u);

  // This reaches the other limit, bytes instead of words. Forty words are fewer than the
  // hundred-odd kept above, but at 42 characters each they overrun the buffer.
  std::string longwords;
  for (int i = 0; i < 40; ++i) longwords += "-Q" + std::string(40, 'a') + "\n";
  words = CfgWords(longwords, &truncated);
  EXPECT_TRUE(truncated);
  size_t used = 0;
  for (auto& w : words) used += w.size() + 2;
  EXPECT_LE(used, size_t(CFG_BUFFER_BYTES));
}

// Calls ReadCfgWords directly, because CfgWords always creates the file and hides the return
// value.
TEST(ConfigFileTest, MissingFile) {
  bool truncated;
  char buffer[64];
  char* argv[4];
  EXPECT_EQ(ReadCfgWords("/nonexistent/uag.cfg", argv, 4, buffer, sizeof buffer, &truncated), -1);
}

// ---- identity helpers -----------------------------------------------------------------

TEST(IdentityTest, ServerInfoAndVersion) {
  // The fields are separated by colons: encryption type, node type, version. The last part of the
  // version is kept as the character '1', not the number 1.
  IASSetup("3:5:6.6.1", -1);
  EXPECT_EQ(NewENCType, 3);
  EXPECT_EQ(IAS.NodeType, 5);
  EXPECT_EQ(IsKVNOpen(), 1);
  EXPECT_EQ(IAS.VER_MAJ, 6);
  EXPECT_EQ(IAS.VER_MIN, 6);
  EXPECT_EQ(IAS.VER_REV, '1');
  EXPECT_STREQ(IAS.IPaddr, "0.0.0.0");  // no peer on descriptor -1

  // Node type and version both differ from the first call, so this does not show which of them
  // makes IsKVNOpen return 0.
  IASSetup("3:120:5.2.0", -1);
  EXPECT_EQ(IAS.NodeType, 120);
  EXPECT_EQ(IsKVNOpen(), 0);
  EXPECT_EQ(IAS.VER_MAJ, 5);

  IASSetup("", -1);
  // The previous call left 5 and 120 behind, so these checks also show that IASSetup overwrites
  // old values.
  EXPECT_EQ(IAS.VER_MAJ, 6);
  EXPECT_EQ(IAS.VER_REV, '1');
  EXPECT_EQ(IAS.NodeType, 0);

  ICASetup("/opt/x/didaziv", "/tmp");
  EXPECT_STREQ(ICA.ProgName, "didaziv");
  // Version and build are literal here, and the build number appears twice, as a number and within
  // the text, whose trailing space is compared too.
  EXPECT_EQ(ICA.VER_MAJ, 17);
  EXPECT_EQ(ICA.VER_MIN, 5);
  EXPECT_EQ(ICA.VER_REV, 0);
  EXPECT_EQ(ICA.BuildNum, 8021);
  EXPECT_STREQ(ICA.StrBuildNum, "(Build 8021) ");
  EXPECT_EQ(getAgentPlatform(), 92);
}

TEST(IdentityTest, SparseTest) {
  // The second argument counts 512-byte blocks. A file is sparse when its size exceeds its blocks
  // by more than 512 bytes: 1025 - 512 = 513 qualifies, 1024 - 512 = 512 does not.
  EXPECT_EQ(S_ISSPARSE(4096, 8), 0);
  EXPECT_EQ(S_ISSPARSE(1 << 20, 0), 1);
  EXPECT_EQ(S_ISSPARSE(1024, 1), 0);  // exactly 512 over: not sparse
  EXPECT_EQ(S_ISSPARSE(1025, 1), 1);
}

}  // namespace
