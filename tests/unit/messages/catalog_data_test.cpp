// The installed message catalogue against its source: every text written in
// nls/C/agent.msg must come back unchanged through the catalogue reader, carry
// exactly the conversions its callers pass, and have the severity that its
// set's .sev file gives. A text whose conversions change without its callers
// changing is a crash waiting in a log call, so the expected conversions are
// kept here, apart from the texts.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "messages/catalog.h"
#include "support/test_support.h"

namespace {

// What the callers of each message pass, in order: s text, d int, u unsigned,
// x unsigned shown in hex, o unsigned shown in octal, c character, f double,
// llu unsigned 64-bit. "" means no arguments: such texts are also used as words
// inside other messages. Every number that has a text is listed, and only those.
struct Signature {
  int number;
  const char* conversions;
};
constexpr Signature kSignatures[] = {
    {280001, ""}, {280002, "sss"}, {280004, "sss"}, {280005, "sss"}, {280006, ""}, {280007, "sss"},
    {280008, ""}, {280009, ""}, {280011, ""}, {280012, "sss"}, {280013, "ss"}, {280014, "sss"},
    {280015, "sss"}, {280016, "ss"}, {280017, "ss"}, {280018, "sss"}, {280019, "sss"}, {280020, ""},
    {280021, ""}, {280022, "ssss"}, {280023, "ssss"}, {280024, "sd"}, {280026, "s"}, {280029, ""},
    {280030, "ssds"}, {280031, "sds"}, {280032, "sds"}, {280035, "ss"}, {280036, "s"},
    {280037, "ss"}, {280038, "ss"}, {280039, "ss"}, {280042, "sss"}, {280043, "sslluuu"},
    {280044, "ssoo"}, {280045, "ssuu"}, {280046, "ssuu"}, {280047, "ssuu"}, {280048, "ssxx"},
    {280049, "ssss"}, {280050, "sss"}, {280054, "sss"}, {280056, "ds"}, {280057, "d"},
    {280059, "s"}, {280060, ""}, {280062, "s"}, {280063, "sd"}, {280064, "s"}, {280066, "ss"},
    {280067, "sssd"}, {280068, "s"}, {280069, "sssssss"}, {280070, "s"}, {280074, ""}, {280075, ""},
    {280076, "s"}, {280077, "s"}, {280078, "s"}, {280079, "s"}, {280080, "s"}, {280081, "s"},
    {280082, "d"}, {280083, "s"}, {280084, "s"}, {280085, "s"}, {280086, "s"}, {280087, "s"},
    {280088, "s"}, {280089, "s"}, {280090, "ds"}, {280091, "s"}, {280092, "d"}, {280093, "ss"},
    {280094, "ss"}, {280095, "d"}, {280096, "sss"}, {280097, "ssss"}, {280098, ""}, {280099, ""},
    {280100, ""}, {280101, ""}, {280102, ""}, {280111, "s"}, {280112, "s"}, {280113, "s"},
    {280114, "s"}, {280115, "s"}, {280116, "ss"}, {280117, ""}, {280118, ""}, {280119, "sus"},
    {280120, "us"}, {280121, "sss"}, {280122, "sss"}, {280123, "sus"}, {280124, "sus"},
    {280125, "sss"}, {280126, "ssuss"}, {280127, "ssu"}, {280129, ""}, {280130, "sudus"},
    {280131, "ssss"}, {280132, "ssss"}, {280133, "d"}, {280134, "d"}, {280135, "d"}, {280137, ""},
    {280138, "s"}, {280139, "ds"}, {280140, "s"}, {280141, "d"}, {280142, "sud"}, {280143, ""},
    {280144, "sss"}, {280145, "s"}, {280146, "s"}, {280147, "dd"}, {280148, ""}, {280149, ""},
    {280150, ""}, {280151, "s"}, {280152, ""}, {280162, "dd"}, {280184, "d"}, {280185, ""},
    {280186, "sd"}, {280187, "ss"}, {280188, "sds"}, {280189, "sss"}, {280190, "s"}, {280191, "ss"},
    {280192, "ss"}, {280193, "s"}, {280194, ""}, {280195, ""}, {280196, "llu"}, {280197, "ss"},
    {280198, ""}, {280199, "f"}, {280200, "ss"}, {280202, ""}, {280205, ""}, {280206, "sd"},
    {280207, "s"}, {280208, "s"}, {280211, "ss"}, {280213, ""}, {280214, "s"}, {280215, "s"},
    {280216, "ss"}, {280217, "ss"}, {280218, "ss"}, {280219, "ss"}, {280220, "s"}, {280221, "s"},
    {280222, "s"}, {280223, "s"}, {280224, "s"}, {280227, "ss"}, {280228, ""}, {280230, ""},
    {280231, "d"}, {280232, ""}, {280233, "s"}, {280234, ""}, {280235, "s"}, {280236, ""},
    {280237, ""}, {280238, ""}, {280239, "s"}, {280240, ""}, {280241, ""}, {280243, ""},
    {280244, "s"}, {280245, ""}, {280247, ""}, {280248, "sllud"}, {280249, "s"}, {280251, "dd"},
    {280252, ""}, {280255, "s"}, {280256, ""}, {280257, "ds"}, {280258, ""}, {280262, ""},
    {280263, ""}, {280265, "s"}, {280266, "s"}, {280269, "s"}, {280279, ""}, {280281, "d"},
    {280282, ""}, {280283, "s"}, {280284, "ss"}, {280285, "s"}, {280286, ""}, {280291, "s"},
    {280292, "ss"}, {280320, "s"}, {280321, "ss"}, {280322, "s"},
    {280323, "sllullullu"}, {280324, "s"}, {280325, "ss"}, {280330, "ss"}, {280331, "sss"}, {280332, "ss"},
    {280333, "s"}, {280334, "ss"}, {280335, "ss"}, {280336, "ss"}, {280337, "sss"}, {280338, "ss"}, {280339, "ss"}, {290024, ""},
    {300001, "ss"},
    {300007, "ss"}, {300008, "sss"}, {300009, "ss"},
    {300010, "s"}, {300012, "ss"}, {300013, "ss"}, {300014, "ss"}, {300015, "ss"}, {300016, "ss"},
    {300017, "sss"}, {300018, "ss"}, {300020, "sss"}, {300021, "sss"}, {300023, "sdd"},
    {300024, ""}, {300025, "sds"}, {300026, "ss"}, {300027, "ss"}, {300028, ""}, {300029, "ss"},
    {300030, "s"}, {300031, "s"}, {300032, "s"}, {300033, "ss"}, {300034, "sds"}, {300035, ""},
    {300036, "d"}, {300037, "ss"}, {300038, "s"}, {300048, "s"}, {300053, "d"}, {300054, "d"},
    {300055, "cd"}, {300056, "ss"}, {300057, "ss"}, {300058, "ss"}, {300062, "ss"}, {300063, "d"},
    {300064, "dd"}, {300065, ""}, {300066, ""}, {300067, ""}, {300068, ""}, {300069, ""},
    {300070, ""}, {300071, ""}, {300072, ""}, {300073, ""}, {300074, ""}, {300075, ""},
    {300076, ""}, {300077, ""}, {300078, ""}, {300079, ""}, {300080, ""}, {300081, ""},
    {300082, ""}, {300083, ""}, {300084, ""}, {300085, ""}, {300086, ""}, {300087, ""},
    {300088, ""}, {300089, ""}, {300090, ""}, {300091, ""}, {300092, ""}, {300093, ""},
    {300094, ""}, {300097, "d"}, {300098, "sss"}, {300101, "d"}, {300103, ""}, {300106, ""},
    {300107, ""}, {300108, "sx"}, {300109, "sds"}, {300110, "sus"}, {300111, "sus"},
    {300112, "sus"}, {300113, "sss"}, {300114, "ss"}, {300127, "d"}, {300128, "d"}, {300129, ""},
    {300130, "ss"}, {300131, "s"}, {300132, ""}, {300133, ""}, {300134, ""}, {300135, "uuss"},
    {300136, "u"}, {300137, "sd"}, {300138, "s"}, {300181, ""}, {300182, ""}, {300183, "s"},
    {300184, ""}, {300185, "dd"}, {300186, "sss"}, {300187, ""}, {300188, "ss"}, {300189, "sdddd"},
    {300190, ""}, {300192, "dd"}, {300193, "s"}, {300194, "s"}, {300196, ""}, {300197, "s"},
    {300198, "d"}, {300199, "x"}, {300200, ""}, {300201, "sdd"}, {300202, "sddd"}, {300203, "ss"},
    {300204, "s"}, {300205, ""}, {300206, "sllullu"}, {300207, "su"}, {300208, "sllullu"},
    {300209, ""}, {300210, ""}, {300211, "ssdsd"}, {300212, "sd"}, {300213, ""}, {300214, ""},
    {300215, ""}, {300216, ""}, {300217, ""}, {300218, ""}, {300219, ""}, {300220, ""},
    {300221, ""}, {300222, ""}, {300223, ""}, {300224, ""}, {300225, "s"}, {300226, "ss"},
    {300227, "s"}, {300228, ""}, {300229, "sx"}, {300230, "ssx"}, {300231, "ssx"}, {300232, ""},
    {300233, ""}, {300241, "sss"}, {300247, ""}, {300248, ""}, {300249, ""}, {300250, ""},
    {300251, ""}, {300252, ""}, {300253, ""}, {300254, ""}, {300255, ""}, {300256, ""},
    {300257, ""}, {300258, "sds"}, {300259, "sds"}, {300268, "ds"}, {300269, "uus"},
    {300270, "uusu"}, {300271, "d"}, {300272, "d"}, {300273, "d"}, {300275, "d"}, {300276, "sff"},
    {300288, "suu"}, {300289, "suu"}, {300290, "suu"}, {300291, "suuuu"}, {300292, "sd"},
    {300293, "s"}, {300296, "s"}, {300299, ""}, {300300, ""}, {300303, ""}, {300304, "s"},
    {300305, ""}, {300306, ""}, {300307, "s"}, {300309, "ss"}, {300310, "s"}, {300311, "s"},
};

struct SetData {
  int set;
  int count;
  const char* severity_file;
};
constexpr SetData kSets[] = {
    {28, 339, "davodomsg"}, {29, 33, "mergemsg"}, {30, 311, "commonmsg"}, {32, 249, "oesagentmsg"}};

// Texts printed as they stand rather than logged (the log adds its own line end).
const std::set<int> kEndsWithNewline = {300058, 300182};

const std::string kSource = std::string(DZ_SOURCE_DIR) + "/nls/C";

// Reads the gencat source in the subset we write: "$quote", "$set N", "$ "
// comments, blank lines and "INDEX text" lines with a quoted text.
bool ParseCatalogSource(const std::string& path, std::map<int, std::string>& out,
                        std::string& error) {
  std::istringstream in(dztest::ReadFile(path));
  std::string line;
  int set = -1, lineno = 0;
  char quote = 0;
  auto fail = [&](const std::string& why) {
    error = path + ":" + std::to_string(lineno) + ": " + why;
    return false;
  };
  while (std::getline(in, line)) {
    ++lineno;
    if (line.empty()) continue;
    if (line[0] == '$') {
      if (line.size() == 1 || line[1] == ' ' || line[1] == '\t') continue;
      if (line.rfind("$quote ", 0) == 0 && line.size() == 8) {
        quote = line[7];
      } else if (line.rfind("$set ", 0) == 0) {
        set = std::atoi(line.c_str() + 5);
      } else {
        return fail("unexpected directive");
      }
      continue;
    }
    size_t p = 0;
    while (p < line.size() && isdigit(static_cast<unsigned char>(line[p]))) ++p;
    if (p == 0 || p >= line.size() || line[p] != ' ') return fail("expected INDEX text");
    if (set < 0) return fail("message before $set");
    int index = std::atoi(line.substr(0, p).c_str());
    ++p;
    if (!quote || p >= line.size() || line[p] != quote) return fail("text is not quoted");
    std::string text;
    bool closed = false;
    for (++p; p < line.size(); ++p) {
      char c = line[p];
      if (c == quote) {
        closed = p + 1 == line.size();
        break;
      }
      if (c != '\\') {
        text += c;
        continue;
      }
      if (++p == line.size()) return fail("continued line");
      switch (line[p]) {
        case 'n': text += '\n'; break;
        case 't': text += '\t'; break;
        case '\\': text += '\\'; break;
        default:
          if (line[p] != quote) return fail("unknown escape");
          text += quote;
      }
    }
    if (!closed) return fail("text not closed at the end of the line");
    int number = set * 10000 + index;
    if (!out.emplace(number, text).second) return fail("index given twice");
  }
  return true;
}

bool Fail(std::string& error, const std::string& why) {
  error = why;
  return false;
}

// The conversions of a printf format, each as its length modifier and
// conversion letter ("s", "d", "llu"); flags, width and precision are dropped.
// Anything a log call could not take safely (positional or '*' arguments,
// unknown conversions, a lone '%') is an error.
bool Conversions(const std::string& f, std::string& out, std::string& error) {
  out.clear();
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') continue;
    if (++i == f.size()) return Fail(error, "lone % at the end");
    if (f[i] == '%') continue;
    while (i < f.size() && strchr("-+ #0", f[i])) ++i;
    while (i < f.size() && isdigit(static_cast<unsigned char>(f[i]))) ++i;
    if (i < f.size() && f[i] == '.') {
      ++i;
      while (i < f.size() && isdigit(static_cast<unsigned char>(f[i]))) ++i;
    }
    if (i < f.size() && (f[i] == '$' || f[i] == '*'))
      return Fail(error, "positional or '*' argument");
    std::string length;
    if (f.compare(i, 2, "ll") == 0) {
      length = "ll";
      i += 2;
    }
    if (i == f.size() || !strchr("sduxoXcf", f[i]))
      return Fail(error, "unsupported conversion at offset " + std::to_string(i));
    out += length + f[i];
  }
  return true;
}

// One line per index from 1 to the set's count: "INDEX SEVERITY".
bool ReadSeverities(const SetData& s, std::vector<int>& sev, std::string& error) {
  std::string path = kSource + "/" + s.severity_file + ".sev";
  std::istringstream in(dztest::ReadFile(path));
  std::string line;
  sev.assign(s.count + 1, 0);
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    int index = -1, value = -1;
    char extra = 0;
    if (sscanf(line.c_str(), "%d %d %c", &index, &value, &extra) != 2 || index != n ||
        value < 0 || value > 3)
      return Fail(error, path + ":" + std::to_string(n) + ": bad line \"" + line + "\"");
    if (n <= s.count) sev[n] = value;
  }
  if (n != s.count) return Fail(error, path + ": " + std::to_string(n) + " lines");
  return true;
}

class CatalogDataTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    source_ok_ = ParseCatalogSource(kSource + "/agent.msg", texts_, error);
    source_error_ = error;
  }
  void SetUp() override { ASSERT_TRUE(source_ok_) << source_error_; }
  void TearDown() override { GNLSExit(); }

  // Opens the installed catalogue for one agent set (set 30 comes with it).
  static void Load(int set) {
    GNLSExit();
    setenv("QZAGENT_HOME", DZ_SHARE_DIR, 1);
    ASSERT_EQ(UagGNLSInitializeSetName(set, DZ_SHARE_DIR), 0) << "set " << set;
  }

  static inline std::map<int, std::string> texts_;
  static inline bool source_ok_ = false;
  static inline std::string source_error_;
};

TEST_F(CatalogDataTest, SourceTextsHaveTheConversionsTheirCallersPass) {
  std::map<int, std::string> expected;
  for (const auto& s : kSignatures)
    EXPECT_TRUE(expected.emplace(s.number, s.conversions).second) << s.number << " listed twice";

  for (const auto& [number, text] : texts_) {
    SCOPED_TRACE("message " + std::to_string(number) + " \"" + text + "\"");
    int set = number / 10000, index = number % 10000;
    bool known = false;
    for (const auto& s : kSets) known |= s.set == set && index >= 1 && index <= s.count;
    EXPECT_TRUE(known) << "no such set or index";

    auto it = expected.find(number);
    if (it == expected.end()) {
      ADD_FAILURE() << "has a text but no signature";
      continue;
    }
    std::string got, error;
    ASSERT_TRUE(Conversions(text, got, error)) << error;
    EXPECT_EQ(got, it->second);
    if (got.empty()) {
      EXPECT_EQ(text.find('%'), std::string::npos) << "word texts carry no '%'";
    }

    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find("catgetsErr"), std::string::npos);
    bool newline = text.back() == '\n';
    EXPECT_EQ(newline, kEndsWithNewline.count(number) == 1) << "trailing newline";
    EXPECT_EQ(text.find('\n'), newline ? text.size() - 1 : std::string::npos);
  }
  for (const auto& [number, conversions] : expected)
    EXPECT_EQ(texts_.count(number), 1u) << number << " has a signature but no text";
}

TEST_F(CatalogDataTest, InstalledCatalogueGivesBackEveryText) {
  // Only set 30 and the agent's own set are read from the catalogue, so each
  // agent set is loaded in turn. Indexes without a text must stay replacement
  // texts, which also shows that no text landed on a neighbouring index.
  for (int agent_set : {28, 29, 32}) {
    Load(agent_set);
    for (const auto& s : kSets) {
      if (s.set != agent_set && s.set != 30) continue;
      for (int index = 1; index <= s.count; ++index) {
        int number = s.set * 10000 + index;
        auto it = texts_.find(number);
        if (it != texts_.end())
          EXPECT_STREQ(SGetStr(number), it->second.c_str()) << number;
        else
          EXPECT_NE(strstr(SGetStr(number), "catgetsErr"), nullptr) << number << " has a text";
      }
    }
  }
}

TEST_F(CatalogDataTest, SeveritiesComeFromTheSetFiles) {
  std::map<int, std::vector<int>> sev;
  for (const auto& s : kSets) {
    std::string error;
    ASSERT_TRUE(ReadSeverities(s, sev[s.set], error)) << error;
  }
  for (int agent_set : {28, 29, 32}) {
    Load(agent_set);
    for (int set : {agent_set, 30}) {
      const auto& values = sev[set];
      for (int index = 1; index < static_cast<int>(values.size()); ++index)
        EXPECT_EQ(SGetSvr(set * 10000 + index), values[index]) << set * 10000 + index;
    }
  }
  // Spot checks of the judgement behind the files: a failure that ends start-up
  // is an error, a stalled send a warning, a banner plain information.
  EXPECT_EQ(sev[30][182], 2);
  EXPECT_EQ(sev[30][35], 1);
  EXPECT_EQ(sev[28][69], 0);
}

}  // namespace
