// What the listener accepts from an authenticated server before it starts an
// agent, and how addresses are read.
#include <gtest/gtest.h>

#include "tools/tlslink/job_request.h"
#include "tools/tlslink/tls_link.h"

namespace {

// Checks the text forms the link reads before it acts on them: job request lines, addresses, and
// keys and names. The request test first sends a table of lines through ParseRequest, then single
// names through CheckAgentArgs, and takes the accepted ones through EncodeRequest and back. A
// whole request makes the same round trip at the end. EncodeRequest ends its line with a newline,
// which is taken off before ParseRequest sees the line.
TEST(JobRequestTest, OnlyTheJobsOwnSettingsReachTheAgentsCommandLine) {
  // A line is the word job, version 1, the server facts and then the agent's arguments. The rows
  // sit on the edges of the rules: -?compressworkers takes 1 to 64 and -?readthreads 0 to 16, and
  // a leading zero is refused even where the number would fit, as in 004 and 02. -b carries its
  // number in the same word, while -P takes it from the next.
  struct Case {
    const char* line;
    bool ok;
    // Part of the error a refused line must give, so that a line refused for the wrong reason
    // fails too. Not looked at when ok is true.
    const char* says;
  } cases[] = {
      {"job 1 1:0:6.6.1", true, ""},
      {"job 1 1:5:6.6.1 -?c -sparse -b65536 -Told -S -P 0 -Prebackup uag_pre_backup -Postrestore post.sh "
       "-?compressworkers 64", true, ""},
      {"job 1 1:0:6.6.1 -?compressworkers 1", true, ""},
      {"job 1 1:0:6.6.1 -?compressworkers 0", false, "'-?compressworkers'"},
      {"job 1 1:0:6.6.1 -?compressworkers 65", false, "'-?compressworkers'"},
      {"job 1 1:0:6.6.1 -?compressworkers 004", false, "'-?compressworkers'"},
      {"job 1 1:0:6.6.1 -?compressworkers x", false, "'-?compressworkers'"},
      {"job 1 1:0:6.6.1 -?compressworkers", false, "'-?compressworkers'"},
      {"job 1 1:0:6.6.1 -?noxattrs -?excludecaches -?readthreads 0 -?excludeifpresent .nobackup "
       "-?excludeifpresent CACHE-MARK -?readthreads 16", true, ""},
      {"job 1 1:0:6.6.1 -?readthreads 17", false, "'-?readthreads'"},
      {"job 1 1:0:6.6.1 -?readthreads 02", false, "'-?readthreads'"},
      {"job 1 1:0:6.6.1 -?readthreads -1", false, "'-?readthreads'"},
      {"job 1 1:0:6.6.1 -?readthreads x", false, "'-?readthreads'"},
      {"job 1 1:0:6.6.1 -?readthreads", false, "'-?readthreads'"},
      {"job 1 1:0:6.6.1 -?excludeifpresent a/b", false, "one file name"},
      {"job 1 1:0:6.6.1 -?excludeifpresent /etc", false, "one file name"},
      {"job 1 1:0:6.6.1 -?excludeifpresent ..", false, "one file name"},
      {"job 1 1:0:6.6.1 -?excludeifpresent .", false, "one file name"},
      {"job 1 1:0:6.6.1 -?excludeifpresent", false, "'-?excludeifpresent'"},
      {"job 1 1:0:6.6.1 -?noxattrs=1", false, "'-?noxattrs=1'"},
      {"job 1 1:0:6.6.1 -?excludecaches yes", false, "'yes'"},
      {"job 2 1:0:6.6.1", false, "version 2"},
      {"GET / HTTP/1.1", false, "not a job request"},
      {"job 1 1:0", false, "server facts"},
      {"job 1 1:0:6.6.1;rm", false, "server facts"},
      {"job 1 1:0:6.6.1 -E secret", false, "'-E'"},
      {"job 1 1:0:6.6.1 -d /dev/sda", false, "'-d'"},
      {"job 1 1:0:6.6.1 -b", false, "'-b'"},
      {"job 1 1:0:6.6.1 -bx", false, "'-bx'"},
      {"job 1 1:0:6.6.1 -P", false, "'-P'"},
      {"job 1 1:0:6.6.1 -Prebackup /tmp/evil", false, "not '/tmp/evil'"},
      {"job 1 1:0:6.6.1 -Prebackup ../evil", false, "not '../evil'"},
      {"job 1 1:0:6.6.1 -Prebackup", false, "'-Prebackup'"},
      {"job 1 1:0:6.6.1 -?DEBUGLOCAL 2 x /etc/passwd", false, "'-?DEBUGLOCAL'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    tlslink::JobRequest r;
    std::string err;
    EXPECT_EQ(tlslink::ParseRequest(c.line, &r, &err), c.ok) << err;
    // The quotes in the expected text count: '-b' is not found in a message about '-bx'.
    if (!c.ok) { EXPECT_NE(err.find(c.says), std::string::npos) << err; }
  }
  // A name the agent looks for is a name of at most 255 bytes: checked on
  // the server's side too, where it is one argument that may hold anything.
  struct Name {
    // A std::string and not a char pointer, because one name holds a NUL byte and needs its length
    // given. Only the exact names . and .. are special, so ..x passes, and -S passes because the
    // word after -?excludeifpresent is a name even when it looks like an option.
    std::string name;
    bool ok;
  } names[] = {{std::string(255, 'n'), true}, {std::string(256, 'n'), false}, {"", false}, {"a b", false},
               {"a\nb", false}, {std::string("a\0b", 3), false}, {"..x", true}, {"-S", true}};
  for (const Name& n : names) {
    SCOPED_TRACE(n.name.size());
    std::string err;
    EXPECT_EQ(tlslink::CheckAgentArgs({"-?excludeifpresent", n.name}, &err), n.ok) << err;
    if (n.ok) {
      // An accepted name must also survive the one-line form: -S has to come back as the second
      // argument, still belonging to -?excludeifpresent.
      tlslink::JobRequest in{"1:0:6.6.1", {"-?excludeifpresent", n.name}}, out;
      std::string line = tlslink::EncodeRequest(in);
      line.pop_back();
      EXPECT_TRUE(tlslink::ParseRequest(line, &out, &err)) << err;
      EXPECT_EQ(out.args, in.args);
    }
  }
  // What the server encodes, the listener reads back as it was.
  tlslink::JobRequest in{"1:5:6.6.1", {"-?c", "-b65536", "-P", "0", "-Prebackup", "hold"}}, out;
  std::string line = tlslink::EncodeRequest(in), err;
  // Without the newline, pop_back would eat the last letter of the final argument and turn hold
  // into hol.
  ASSERT_EQ(line.back(), '\n');
  line.pop_back();
  ASSERT_TRUE(tlslink::ParseRequest(line, &out, &err)) << err;
  EXPECT_EQ(out.serverInfo, in.serverInfo);
  EXPECT_EQ(out.args, in.args);
}

TEST(SplitHostPortTest, AddressesWithAndWithoutPorts) {
  // Ports run from 1 to 65535, so 0 and 65536 are both refused. An IPv6 address needs brackets to
  // carry a port; bare fd00::1 is all host and gets the default port. The expected host has no
  // brackets.
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    const char* port;
  } cases[] = {
      {"10.0.0.2:7000", true, "10.0.0.2", "7000"},
      {"backup.example", true, "backup.example", "7461"},
      {"[fd00::1]:99", true, "fd00::1", "99"},
      {"[fd00::1]", true, "fd00::1", "7461"},
      {"fd00::1", true, "fd00::1", "7461"},
      {"h:0", false, "", ""},
      {"h:65536", false, "", ""},
      {"h:12x", false, "", ""},
      {":80", false, "", ""},
      {"[fd00::1", false, "", ""},
      {"[fd00::1]x", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string h, p, err;
    // 7461 is the default handed in by the caller, and the rows without a port expect it back.
    ASSERT_EQ(tlslink::SplitHostPort(c.text, &h, &p, "7461", &err), c.ok) << err;
    if (c.ok) {
      EXPECT_EQ(h, c.host);
      EXPECT_EQ(p, c.port);
    }
  }
}

TEST(KeyTextTest, HexRoundTripAndNames) {
  std::array<uint8_t, tlslink::kKeyBytes> k{}, back{};
  std::string err;
  ASSERT_TRUE(tlslink::NewKey(&k, &err));
  const std::string hex = tlslink::ToHex(k.data(), k.size());
  // Two digits a byte, so 64 digits stand for a 32-byte key.
  EXPECT_EQ(hex.size(), 64u);
  ASSERT_TRUE(tlslink::FromHex(hex, back.data(), back.size()));
  EXPECT_EQ(k, back);
  // The two refusals differ: the first text is one digit short, the second has the full 64
  // characters but ends in g, which is no hex digit.
  EXPECT_FALSE(tlslink::FromHex(hex.substr(1), back.data(), back.size()));
  EXPECT_FALSE(tlslink::FromHex(std::string(63, 'a') + "g", back.data(), back.size()));
  // Dots, underscores and hyphens may stand in a name; blanks, newlines, colons and # may not, nor
  // may the name be empty.
  for (const char* good : {"srv1", "backup.example.org", "a_b-c"}) EXPECT_TRUE(tlslink::ValidName(good)) << good;
  for (const char* bad : {"", "a b", "a\nb", "a:b", "x#"}) EXPECT_FALSE(tlslink::ValidName(bad)) << bad;
  EXPECT_FALSE(tlslink::ValidName(std::string(65, 'a')));
}

}  // namespace
