// kvnserver as its users see it: listings of names of any bytes, in JSON and
// in text.
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "integration/kvn_fixture.h"
#include "integration/tree_fixture.h"
#include "support/test_support.h"

namespace {

using kvntest::Describe;
using kvntest::KvnStore;

// The bytes of a name given in its escaped form ("path_escaped": true).
std::string Unescape(const std::string& s) {
  std::string o;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\\') {
      o += '\\';
      ++i;
    } else if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
      o += char(std::stoi(s.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      o += s[i];
    }
  }
  return o;
}

TEST(KvnListing, NamesOfAnyBytesParseAsJsonAndStayOnTheirLineInText) {
  dztest::TempDir src;
  KvnStore kvn;
  const std::string t = src / "odd";
  ASSERT_EQ(mkdir(t.c_str(), 0755), 0);
  const std::vector<std::string> names = {
      "bad\xe9name", "new\nline", "tab\there", "esc\x1b[31mred", "back\\slash", "caf\xc3\xa9",
      "cut\xe2\x82", "c1\xc2\x9b", "quote\"d", "dir\x01" "ctl",
  };
  for (const std::string& n : names) {
    if (n.compare(0, 3, "dir") == 0) {
      ASSERT_EQ(mkdir((t + "/" + n).c_str(), 0755), 0);
      dztest::WriteFile(t + "/" + n + "/in\rside", "x");
    } else {
      dztest::WriteFile(t + "/" + n, n);
    }
  }
  auto b = kvn.Run({"backup", t});
  ASSERT_EQ(b.status, 0) << Describe(b);

  // Every name on disk, as full paths.
  std::set<std::string> onDisk = {t};
  for (const auto& [rel, node] : kvntest::Tree(t)) onDisk.insert(t + "/" + rel);

  auto j = kvn.Run({"list", "--json", "1"});
  ASSERT_EQ(j.status, 0) << Describe(j);
  nlohmann::json parsed;
  ASSERT_NO_THROW(parsed = nlohmann::json::parse(j.out)) << j.out;
  std::set<std::string> listed;
  for (const auto& o : parsed) {
    const std::string p = o["path"];
    const bool escaped = o.value("path_escaped", false);
    // Only names that are not UTF-8 are given escaped.
    EXPECT_EQ(escaped, p.find("\\x") != std::string::npos) << p;
    const std::string name = escaped ? Unescape(p) : p;
    // The directories above the tree, down from the session's root, are objects too.
    if (name == t || name.compare(0, t.size() + 1, t + "/") == 0) listed.insert(name);
  }
  EXPECT_EQ(listed, onDisk);

  auto sessions = kvn.Run({"list", "--json"});
  ASSERT_NO_THROW((void)nlohmann::json::parse(sessions.out)) << sessions.out;

  // The text listing: a header of two lines and one line an object, with no
  // control character of a name reaching the terminal.
  auto text = kvn.Run({"list", "1"});
  ASSERT_EQ(text.status, 0) << Describe(text);
  size_t lines = 0;
  for (char c : text.out) {
    lines += c == '\n';
    EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << int(c);
  }
  EXPECT_EQ(lines, parsed.size() + 2) << text.out;
  for (const char* shown : {"new\\nline", "tab\\there", "esc\\033[31mred", "back\\\\slash", "bad\\351name",
                            "caf\xc3\xa9", "c1\\302\\233", "dir\\001ctl/in\\rside"})
    EXPECT_NE(text.out.find(shown), std::string::npos) << shown << "\n" << text.out;
}

}  // namespace
