// kvnserver as its users see it: listings of names of any bytes, in JSON and
// in text; the progress line on a terminal.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <map>
#include <set>
#include <sstream>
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
    // The doubled backslash is tested before the hex form: a name that really holds the text \xe9
    // arrives as \\xe9 and must come out as that text, not as the byte 0xe9.
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\\') {
      o += '\\';
      ++i;
    } else if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
      // The bound i + 3 leaves room for both digits. bad\xe9name gives "bad", the byte 0xe9 and
      // "name"; skipping three here and one in the loop header passes all four characters.
      o += char(std::stoi(s.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      // Ordinary characters are copied, and so is a backslash that starts neither form.
      o += s[i];
    }
  }
  return o;
}

// Backs up one tree of awkward names, then lists the session twice: the JSON paths, unescaped,
// must equal the set of paths on disk, and the text listing must keep one line for each object
// that the JSON had.
TEST(KvnListing, NamesOfAnyBytesParseAsJsonAndStayOnTheirLineInText) {
  dztest::TempDir src;
  KvnStore kvn;
  const std::string t = src / "odd";
  ASSERT_EQ(mkdir(t.c_str(), 0755), 0);
  // "cut" ends in the first two bytes of a three-byte UTF-8 sequence, and "c1" holds a control
  // character that is valid UTF-8. The literal "dir\x01" "ctl" is split because the c would
  // otherwise be read as a further hex digit.
  const std::vector<std::string> names = {
      "bad\xe9name", "new\nline", "tab\there", "esc\x1b[31mred", "back\\slash", "caf\xc3\xa9",
      "cut\xe2\x82", "c1\xc2\x9b", "quote\"d", "dir\x01" "ctl",
  };
  for (const std::string& n : names) {
    // The name starting with "dir" becomes a directory, so that an odd name also occurs in the
    // middle of a path; the file in it has a carriage return in its own name.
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
    // A missing key counts as not escaped. Looking for \x in the path is a fair test of this only
    // because no name above holds a literal backslash followed by x; a new name that did would
    // fail the check below.
    const bool escaped = o.value("path_escaped", false);
    // Only names that are not UTF-8 are given escaped.
    EXPECT_EQ(escaped, p.find("\\x") != std::string::npos) << p;
    const std::string name = escaped ? Unescape(p) : p;
    // The directories above the tree, down from the session's root, are objects too.
    if (name == t || name.compare(0, t.size() + 1, t + "/") == 0) listed.insert(name);
  }
  EXPECT_EQ(listed, onDisk);

  auto sessions = kvn.Run({"list", "--json"});
  ASSERT_NO_THROW(EXPECT_EQ(nlohmann::json::parse(sessions.out).size(), 1u)) << sessions.out;

  // The text listing: a header of two lines and one line an object, with no
  // control character of a name reaching the terminal.
  auto text = kvn.Run({"list", "1"});
  ASSERT_EQ(text.status, 0) << Describe(text);
  size_t lines = 0;
  for (char c : text.out) {
    lines += c == '\n';
    // The cast matters where char is signed: the bytes of "caf\xc3\xa9" would be negative and fail
    // the comparison with 0x20.
    EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << int(c);
  }
  // The loop above lets newlines through, so it is this count that catches a raw newline in a
  // name: it would split one object over two lines.
  EXPECT_EQ(lines, parsed.size() + 2) << text.out;
  // The text form writes bytes in octal where the JSON form uses hex: 0x1b is \033, 0xe9 is \351,
  // and 0xc2 0x9b is \302\233. The valid, printable "caf\xc3\xa9" stays as it is.
  for (const char* shown : {"new\\nline", "tab\\there", "esc\\033[31mred", "back\\\\slash", "bad\\351name",
                            "caf\xc3\xa9", "c1\\302\\233", "dir\\001ctl/in\\rside"})
    EXPECT_NE(text.out.find(shown), std::string::npos) << shown << "\n" << text.out;
}

// kvnserver with its standard error on a pseudo-terminal of 100 columns (its
// standard output on a pipe): what each showed. Killed after `seconds`.
struct TerminalRun {
  // Stays -1 if the terminal or the pipe could not be made; otherwise the exit status, or 128 plus
  // the signal number, so 137 after the kill at the deadline.
  int status = -1;
  std::string terminal, out;
};

// Forks kvnserver with the pseudo-terminal's slave as standard error and a pipe as standard
// output, then polls the master and the pipe together until both have ended or the time is up.
// Reading both at once keeps the child from blocking on a full buffer of one while the other is
// awaited.
TerminalRun RunOnTerminal(const std::vector<std::string>& args, int seconds) {
  TerminalRun r;
  int master = -1, slave = -1;
  // The size is set when the terminal is made, so it is in place before kvnserver starts; the
  // tests hold progress lines to fewer than these 100 columns.
  winsize ws{};
  ws.ws_col = 100;
  ws.ws_row = 24;
  if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) {
    ADD_FAILURE() << "openpty: " << strerror(errno);
    return r;
  }
  int out[2];
  if (pipe(out) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    close(master);
    close(slave);
    return r;
  }
  std::vector<std::string> argv = {kvntest::kKvn};
  argv.insert(argv.end(), args.begin(), args.end());
  // The pointers refer into the strings of argv, which must not change from here until execv. The
  // list ends in a null pointer, as execv requires.
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // The child gets a session of its own, apart from the terminal the tests may run on;
    // descriptor 2 is still a terminal, through the slave.
    setsid();
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(out[1], 1);
    dup2(slave, 2);
    close(master);
    close(out[0]);
    execv(cargv[0], cargv.data());
    // Reached only if execv fails. _exit ends the forked copy without running the test program's
    // exit handlers or flushing its buffered output a second time.
    _exit(127);
  }
  // The parent has to drop its copies of the writing ends. While it held them, the reads below
  // would see no end after kvnserver exits, and the loop would run into the deadline.
  close(slave);
  close(out[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  pollfd fds[2] = {{master, POLLIN, 0}, {out[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.terminal, &r.out};
  // Counts the streams not yet at their end; the loop finishes when both are.
  int open = 2;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ADD_FAILURE() << "kvnserver did not end within " << seconds << " s";
      kill(pid, SIGKILL);
      break;
    }
    // The wait is limited to the time left, so a silent kvnserver cannot hold the test past the
    // deadline. On a timeout no events are set, and the next turn of the loop reports the failure.
    if (poll(fds, 2, int(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up can be reported without POLLIN, so it must lead to a read as well: that read is
      // what finds the end and closes the stream.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, size_t(n));
      } else if (n == 0 || errno != EINTR) {  // a terminal whose last writer is gone says EIO
        close(fds[i].fd);
        // poll skips negative descriptors, which takes the finished stream out of the set while
        // the other goes on.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // Only a loop left early, at the deadline or on a poll error, leaves something to close here.
  for (const pollfd& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

TEST(KvnProgress, OnATerminalOnlyAndNotWhenQuiet) {
  dztest::TempDir src;
  KvnStore kvn;
  const std::string t = src / "tree";
  ASSERT_EQ(mkdir(t.c_str(), 0755), 0);
  // 40 files of 256 KiB make exactly 10 MiB, the totals looked for below. Changing the count or
  // the size means changing those strings too.
  for (int i = 0; i < 40; ++i) dztest::WriteFile(t + "/f" + std::to_string(i), kvntest::Pattern(256 << 10, unsigned(i)));

  auto shown = RunOnTerminal({"--data", kvn.data.path(), "backup", t}, 120);
  ASSERT_EQ(shown.status, 0) << shown.terminal << shown.out;
  // Lines refreshed in place, against the estimate of 40 files and 10 MiB,
  // with the rate and the time left, and cleared before the summary.
  ASSERT_NE(shown.terminal.find("\r\033[K"), std::string::npos) << shown.terminal;
  EXPECT_NE(shown.terminal.find("/40 files, "), std::string::npos) << shown.terminal;
  EXPECT_NE(shown.terminal.find("/10.0 MiB ("), std::string::npos) << shown.terminal;
  bool rateAndLeft = false;
  // The sequence is four bytes (return, escape, bracket, K), hence p + 4; the text runs to the
  // next return. For the last piece find gives npos, and substr cuts the huge length down to what
  // is left.
  for (size_t p = shown.terminal.find("\r\033[K"); p != std::string::npos; p = shown.terminal.find("\r\033[K", p + 1)) {
    const std::string l = shown.terminal.substr(p + 4, shown.terminal.find('\r', p + 4) - p - 4);
    // A line that reached the last column could wrap, and a return with an erase would then clear
    // only part of it.
    EXPECT_LT(l.size(), 100u) << l;
    // The three parts must stand in the same line, but one such line is enough.
    rateAndLeft = rateAndLeft || (l.find("/s, ") != std::string::npos && l.find(" elapsed, ") != std::string::npos &&
                                  l.find(" left") != std::string::npos);
  }
  EXPECT_TRUE(rateAndLeft) << shown.terminal;
  EXPECT_EQ(shown.out.find('\r'), std::string::npos) << "progress went to standard output";
  EXPECT_NE(shown.out.find("backup: 40 files"), std::string::npos) << shown.out;

  auto quiet = RunOnTerminal({"--data", kvn.data.path(), "--quiet", "backup", t}, 120);
  ASSERT_EQ(quiet.status, 0) << quiet.terminal << quiet.out;
  EXPECT_EQ(quiet.terminal.find(" elapsed"), std::string::npos) << quiet.terminal;
  // Standard error not a terminal: no progress either.
  auto piped = dztest::Run({kvntest::kKvn, "--data", kvn.data.path(), "backup", t}, {});
  ASSERT_EQ(piped.status, 0) << Describe(piped);
  EXPECT_EQ(piped.err.find(" elapsed"), std::string::npos) << piped.err;
  EXPECT_EQ(piped.err.find('\r'), std::string::npos) << piped.err;
}

// The progress lines a terminal showed: what follows a "\r\033[K" and tells
// the time elapsed (the others are messages after a cleared line).
std::vector<std::string> ProgressLines(const std::string& terminal) {
  std::vector<std::string> lines;
  for (size_t p = terminal.find("\r\033[K"); p != std::string::npos; p = terminal.find("\r\033[K", p + 1)) {
    // Either a return or a newline ends a line. An empty piece, as when a line is only cleared,
    // has no " elapsed" in it and is dropped below.
    const size_t end = terminal.find_first_of("\r\n", p + 4);
    std::string l = terminal.substr(p + 4, end == std::string::npos ? std::string::npos : end - p - 4);
    if (l.find(" elapsed") != std::string::npos) lines.push_back(std::move(l));
  }
  return lines;
}

// A restore and a compare count against what the catalogue holds of the
// session (or of the selection), with the rate, the time left and the file
// being read; none of it when quiet.
TEST(KvnProgress, RestoreAndCompareCountAgainstTheCatalogue) {
  dztest::TempDir src, dst;
  KvnStore kvn;
  const std::string t = src / "tree";
  ASSERT_EQ(mkdir(t.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((t + "/sub").c_str(), 0755), 0);
  // These 40 files make 10 MiB and the four of 512 KiB below sub another 2 MiB: 44 files and 12.0
  // MiB for the whole session, 4 files and 2.0 MiB for the selection of sub. The cases below
  // depend on these sums.
  for (int i = 0; i < 40; ++i) dztest::WriteFile(t + "/f" + std::to_string(i), kvntest::Pattern(256 << 10, unsigned(i)));
  for (int i = 0; i < 4; ++i)
    dztest::WriteFile(t + "/sub/g" + std::to_string(i), kvntest::Pattern(512 << 10, unsigned(100 + i)));
  auto b = dztest::Run({kvntest::kKvn, "--data", kvn.data.path(), "backup", t}, {});
  ASSERT_EQ(b.status, 0) << Describe(b);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string files, bytes;  // the estimate
    std::string inside;        // a path shown is below this
  } cases[] = {
      {"restore", {"restore", "1", "--to", dst / "all"}, "/44 files, ", "/12.0 MiB (", "tree/"},
      {"compare", {"compare", "1"}, "/44 files, ", "/12.0 MiB (", "tree/"},
      {"selection", {"restore", "1", "--to", dst / "sub", t + "/sub"}, "/4 files, ", "/2.0 MiB (", "tree/sub/g"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--data", kvn.data.path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto shown = RunOnTerminal(args, 120);
    ASSERT_EQ(shown.status, 0) << shown.terminal << shown.out;
    const auto lines = ProgressLines(shown.terminal);
    ASSERT_FALSE(lines.empty()) << shown.terminal;
    bool rateAndLeft = false, path = false;
    // The totals must be in every progress line, since they are known from the catalogue at the
    // start; the rate with the time left, and the path, need to turn up only once.
    for (const std::string& l : lines) {
      EXPECT_LT(l.size(), 100u) << l;
      EXPECT_NE(l.find(c.files), std::string::npos) << l;
      EXPECT_NE(l.find(c.bytes), std::string::npos) << l;
      rateAndLeft = rateAndLeft || (l.find("/s, ") != std::string::npos && l.find(" left") != std::string::npos);
      // The path follows the time left after two spaces, so the search for it starts there and
      // cannot match an earlier part of the line.
      const size_t at = l.find(" left  ");
      path = path || (at != std::string::npos && l.find(c.inside, at) != std::string::npos);
    }
    EXPECT_TRUE(rateAndLeft) << shown.terminal;
    EXPECT_TRUE(path) << shown.terminal;
    EXPECT_EQ(shown.out.find('\r'), std::string::npos) << "progress went to standard output";

    // Put in front of --data, as an option of kvnserver itself and not of the command. The restore
    // cases write to the same destination a second time.
    args.insert(args.begin(), "--quiet");
    auto quiet = RunOnTerminal(args, 120);
    EXPECT_EQ(quiet.status, 0) << quiet.terminal << quiet.out;
    EXPECT_EQ(quiet.terminal.find(" elapsed"), std::string::npos) << quiet.terminal;
  }
}

}  // namespace

namespace {

// Uses the tree and the store of the base fixture; restores go to a directory of their own, so the
// source is not changed by them.
class KvnExcludeCaches : public kvntest::FixtureTreeTest {
 protected:
  dztest::TempDir work_;
};

// Adds marked and falsely marked directories to the fixture's tree, takes the ones to be left out
// of the expected tree, and compares a restore with the rest. The agent's log must name each
// directory left out.
TEST_F(KvnExcludeCaches, MarkedDirectoriesBelowTheRootsAreLeftOutAndLogged) {
  const std::string t = tree();
  // The line after the signature shows that a tag may hold more text and still count.
  const std::string tag = "Signature: 8a477f597d28d172789f06886806bc55\n# made by a test\n";
  // Entries are made in order and mkdir makes one level, so a directory stands before its
  // contents; sub/deep has to exist in the fixture's tree. "fake" has a wrong signature and
  // "short" one that is cut off, so both are to be backed up like any other directory.
  struct Entry {
    std::string path;  // below the tree; ending in "/": a directory
    std::string content;
  } entries[] = {
      {"cache/", ""}, {"cache/CACHEDIR.TAG", tag}, {"cache/blob", "cached"},
      {"sub/deep/cache2/", ""}, {"sub/deep/cache2/CACHEDIR.TAG", tag}, {"sub/deep/cache2/in/", ""},
      {"fake/", ""}, {"fake/CACHEDIR.TAG", "Signature: 0000000000000000000000000000000\n"}, {"fake/kept", "k"},
      {"short/", ""}, {"short/CACHEDIR.TAG", "Signature: 8a477f"},
      {"marked/", ""}, {"marked/.nobackup", ""}, {"marked/data", "d"},
      {"CACHEDIR.TAG", tag},  // the source root itself is taken as named
  };
  std::vector<std::string> files;
  for (const Entry& e : entries) {
    if (e.path.back() == '/') {
      ASSERT_EQ(mkdir((t + "/" + e.path).c_str(), 0755), 0) << e.path;
    } else {
      dztest::WriteFile(t + "/" + e.path, e.content);
      files.push_back(t + "/" + e.path);
    }
  }
  // Making entries changes the times of their parent directories, so the whole tree is reset, and
  // then the files added here.
  auto fixTimes = [&] {
    kvntest::SetTreeTimes(src_.path());
    for (const std::string& f : files) kvntest::SetTimes(f, kvntest::kAtime, kvntest::kMtime);
  };
  fixTimes();
  auto expected = kvntest::Tree(t);
  // erase returns the iterator after the removed entry; stepping on from the erased one would be
  // invalid.
  for (auto it = expected.begin(); it != expected.end();) {
    const std::string& rel = it->first;
    // rfind with position 0 tests for a prefix. "cache/" keeps its slash, with the directory
    // itself compared separately, so a sibling whose name merely starts with "cache" stays
    // expected.
    const bool out = rel.rfind("cache/", 0) == 0 || rel == "cache" || rel.rfind("sub/deep/cache2", 0) == 0 ||
                     rel.rfind("marked", 0) == 0;
    it = out ? expected.erase(it) : std::next(it);
  }
  // Building the expected tree reads the files, which can move their access times, so the times
  // are set again for the backup to find.
  fixTimes();

  auto b = kvn_.Run({"backup", "--keep-atime", "--agent-arg", "-sparse", "--exclude-caches", "--exclude-if-present",
                     ".nobackup", t});
  ASSERT_EQ(b.status, 0) << Describe(b);
  auto r = kvn_.Run({"restore", "1", "--to", work_ / "out"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  kvntest::ExpectSameTree(expected, At(work_ / "out"));
  // Taken before the second backup, so that what it says comes from the run with the exclusions.
  const std::string log = kvn_.AgentLog();
  for (const std::string& said : {t + "/cache is left out: it holds a cache directory tag (CACHEDIR.TAG)",
                                  t + "/sub/deep/cache2 is left out: it holds a cache directory tag",
                                  t + "/marked is left out: it holds .nobackup"})
    EXPECT_NE(log.find(said), std::string::npos) << said << "\n" << log;
  EXPECT_EQ(log.find(t + "/fake is left out"), std::string::npos) << log;

  // Without the options nothing is left out.
  fixTimes();
  auto all = kvn_.Run({"backup", t});
  ASSERT_EQ(all.status, 0) << Describe(all);
  auto listed = kvn_.Run({"list", "2"});
  EXPECT_NE(listed.out.find(t + "/cache/blob"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find(t + "/marked/data"), std::string::npos) << listed.out;
}

}  // namespace

namespace {

// Checks the layout of the help texts as well as their presence, and compares the agent version
// kvnserver prints with what the agent says of itself.
TEST(KvnHelp, EveryCommandHasItsHelpAndTheVersionsAreTheProgramsOwn) {
  const std::string kvn = kvntest::kKvn;
  auto overall = dztest::Run({kvn, "--help"}, {});
  ASSERT_EQ(overall.status, 0) << Describe(overall);
  EXPECT_EQ(overall.out.rfind("usage: kvnserver ", 0), 0u) << overall.out;
  EXPECT_NE(overall.out.find("Exit status:\n  0  done\n  1  done, with missed files"), std::string::npos) << overall.out;
  for (const char* cmd : {"backup", "list", "restore", "compare", "export", "import", "init", "verify"}) {
    SCOPED_TRACE(cmd);
    // The newline and the spaces around the name tie the match to an entry of the command list;
    // the word elsewhere in the text does not count.
    EXPECT_NE(overall.out.find(std::string("\n  ") + cmd + " "), std::string::npos) << "not in the command list";
    for (const char* h : {"--help", "-h"}) {
      // Help needs no operands and no store, and wins over what else is wrong.
      auto r = dztest::Run({kvn, "--data", "/nonexistent/store", cmd, h}, {});
      EXPECT_EQ(r.status, 0) << Describe(r);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out.rfind(std::string("usage: kvnserver ") + cmd + " [OPTIONS]", 0), 0u) << r.out;
      // Options two spaces in, their descriptions in one column.
      size_t options = 0;
      std::istringstream lines(r.out);
      for (std::string line; std::getline(lines, line);) {
        // Only option lines with a run of three spaces are measured; other lines, such as
        // continued descriptions, are passed over.
        if (line.rfind("  --", 0) != 0 || line.find("   ") == std::string::npos) continue;
        ++options;
        // The search from 2 skips the indent and finds the gap after the option. "  --json" is 8
        // characters long, so its gap starts at 8 and 18 spaces bring the description to column
        // 26.
        EXPECT_EQ(line.find_first_not_of(' ', line.find("  ", 2)), 26u) << line;
      }
      // Without this, help that listed no options would pass the column check unseen.
      EXPECT_GE(options, 2u) << r.out;
    }
  }
  // Asking for help must not have created the store named in the runs above.
  EXPECT_FALSE(dztest::FileExists("/nonexistent/store"));

  auto v = dztest::Run({kvn, "--version"}, {});
  ASSERT_EQ(v.status, 0) << Describe(v);
  auto agent = dztest::Run({kvntest::kAgent, "-?v"}, {});
  ASSERT_EQ(agent.status, 0) << Describe(agent);
  // Only the agent's first line is compared, with its trailing spaces removed, because kvnserver's
  // line has to end right after it.
  std::string agentLine = agent.out.substr(0, agent.out.find('\n'));
  while (!agentLine.empty() && agentLine.back() == ' ') agentLine.pop_back();
  EXPECT_EQ(v.out.rfind("kvnserver ", 0), 0u) << v.out;
  EXPECT_NE(v.out.find("agent " + kvntest::kAgent + ": " + agentLine + "\n"), std::string::npos) << v.out;
}

}  // namespace
