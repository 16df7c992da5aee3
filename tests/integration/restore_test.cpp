// Restores through kvnserver: a fixture tree is backed up by the real agent,
// restored by it into a scratch directory, and checked on disk. Sessions with
// hostile contents are made by patching a real session's media bytes.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "integration/kvn_fixture.h"
#include "integration/tree_fixture.h"
#include "support/test_support.h"

namespace {

using dztest::TempDir;
using namespace kvntest;

class RestoreTest : public FixtureTreeTest {
 protected:
  dztest::RunResult Restore(int session, const std::string& to, std::vector<std::string> extra = {},
                            std::vector<std::string> env = {}) {
    std::vector<std::string> args = {"restore", std::to_string(session), "--to", to};
    args.insert(args.end(), extra.begin(), extra.end());
    return kvn_.Run(args, env);
  }
  TempDir dst_;
};

TEST_F(RestoreTest, WholeSessionReproducesTheTree) {
  struct Case {
    const char* name;
    std::vector<std::string> backup;
    std::vector<std::string> env;
    bool holes = true;  // the old format sends a hole as zeros
  };
  const Case cases[] = {
      {"plain", {}, {}},
      {"old", {"--format", "old"}, {}, false},
      {"compressed", {"--compress"}, {}},
      {"compressed, one worker", {"--compress", "--compress-workers", "1"}, {}},
      {"compressed, 4 workers", {"--compress", "--compress-workers", "4"}, {}},
      {"compressed and encrypted, 3 workers, checksummed",
       {"--compress", "--encrypt", "--crc", "--compress-workers", "3"},
       {"KVN_SESSION_PASSWORD=s3cret-pass"}},
      {"encrypted", {"--encrypt"}, {"KVN_SESSION_PASSWORD=s3cret-pass"}},
      {"checksummed", {"--crc"}, {}},
      {"files read one at a time", {"--read-threads", "0"}, {}},
      {"files read ahead by 8 threads", {"--read-threads", "8"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int s = Backup(c.backup, c.env);
    const std::string to = dst_ / c.name;
    auto r = Restore(s, to, {"--make-dirs"}, c.env);
    ASSERT_EQ(r.status, 0) << Describe(r) << kvn_.AgentLog();
    ExpectSameTree(original_, At(to), c.holes);
    auto cmp = kvn_.Run({"compare", std::to_string(s)}, c.env);
    EXPECT_EQ(cmp.status, 0) << Describe(cmp) << kvn_.AgentLog();
    EXPECT_NE(cmp.out.find(", 0 differences"), std::string::npos) << cmp.out;
    EXPECT_EQ(kvn_.AgentLog().find("s3cret-pass"), std::string::npos) << "the password reached the log";
  }
}

// A compressed session of a tree with a large compressible file restores and
// compares the same whatever number of workers inflates it, over the socket
// and through the device agent; the number reaches the agent of every read
// job, and a backup's --verify inflates with the backup's number.
TEST_F(RestoreTest, CompressWorkersOfRestoreCompareAndVerify) {
  std::string text;
  for (int i = 0; text.size() < 3 * 1024 * 1024; ++i) text += "entry " + std::to_string(i * 7919 % 100003) + " of the log\n";
  dztest::WriteFile(tree() + "/big.log", text);
  SetTreeTimes(src_.path());
  original_ = Tree(tree());
  // The agent, behind a script that notes each command line it is given.
  TempDir bin;
  const std::string calls = bin / "calls", agent = bin / "agent";
  dztest::WriteFile(agent, "#!/bin/sh\necho \"$*\" >>'" + calls + "'\nexec '" + kAgent + "' \"$@\"\n");
  ASSERT_EQ(chmod(agent.c_str(), 0755), 0);
  auto lastCall = [&] {
    std::string all = dztest::ReadFile(calls);
    if (!all.empty()) all.pop_back();
    return all.substr(all.rfind('\n') + 1);
  };

  const int s = Backup({"--compress", "--compress-workers", "3", "--verify", "--agent", agent});
  const std::string all = dztest::ReadFile(calls);
  ASSERT_EQ(std::count(all.begin(), all.end(), '\n'), 2) << all;
  EXPECT_NE(all.find("-?compressworkers 3"), std::string::npos) << all;
  EXPECT_NE(lastCall().find("-?compressworkers 3"), std::string::npos) << "the verify's compare: " << all;

  struct Case {
    const char* workers;
    bool local;
  } cases[] = {{"1", false}, {"4", false}, {"2", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.workers) + (c.local ? " workers, local" : " workers"));
    std::vector<std::string> job = {"--compress-workers", c.workers, "--agent", agent};
    if (c.local) job.push_back("--local");
    const std::string to = dst_ / (std::string("w") + c.workers);
    auto r = Restore(s, to, job);
    ASSERT_EQ(r.status, 0) << Describe(r) << kvn_.AgentLog();
    EXPECT_NE(lastCall().find(std::string("-?compressworkers ") + c.workers), std::string::npos) << lastCall();
    ExpectSameTree(original_, At(to));
    std::vector<std::string> compare = {"compare", std::to_string(s), "--dir", to};
    compare.insert(compare.end(), job.begin(), job.end());
    auto cmp = kvn_.Run(compare);
    EXPECT_EQ(cmp.status, 0) << Describe(cmp) << kvn_.AgentLog();
    EXPECT_NE(cmp.out.find(", 0 differences"), std::string::npos) << cmp.out;
    EXPECT_NE(lastCall().find(std::string("-?compressworkers ") + c.workers), std::string::npos) << lastCall();
  }
}

// An image session is its session header and trailer: the objects of the
// source are not on the media, so its restore writes nothing, its compare finds
// nothing to compare, and both end normally.
TEST_F(RestoreTest, ImageSessionHoldsNoObjectsAndReadsBackCleanly) {
  int s = Backup({"--format", "image"});
  const std::string media = dztest::ReadFile(kvn_.Media(s));
  ASSERT_GE(media.size(), PACKED_SESSION_HEADER_SIZE + SESSION_TRAILER_PROBE);
  SESSION_HEADER sh{};
  ASSERT_EQ(UnpackSessionHeader(Bytes(media, 0, PACKED_SESSION_HEADER_SIZE), &sh), 0);
  EXPECT_EQ(sh.sessionType, SESSION_TYPE_IMAGE);
  EXPECT_TRUE(IsSessionTrailer(Bytes(media, PACKED_SESSION_HEADER_SIZE, SESSION_TRAILER_PROBE)))
      << "an object record follows the session header";

  const std::string to = dst_ / "image";
  auto r = Restore(s, to, {"--make-dirs"});
  ASSERT_EQ(r.status, 0) << Describe(r) << kvn_.AgentLog();
  EXPECT_TRUE(Tree(to).empty());
  auto cmp = kvn_.Run({"compare", std::to_string(s)});
  EXPECT_EQ(cmp.status, 0) << Describe(cmp) << kvn_.AgentLog();
  EXPECT_EQ(Tree(tree()).size(), original_.size()) << "the source changed";
}

// The store streams a whole session by default; the bulk reads of a server
// of another kind stay available and give the same tree. The read calls are
// named in the agent's debug lines at level 5.
TEST_F(RestoreTest, StreamedAndBulkReadsGiveTheSameTree) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    const char* used;
    const char* unused;
  };
  const Case cases[] = {
      {"default", {}, "PAGReadTapeDataSession(", nullptr},
      {"bulk", {"--job-option", "script.nodeType=0"}, "PAGReadTapeDataBulk(65536)", "PAGReadTapeDataSession("},
  };
  int s = Backup({"--compress"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t logStart = kvn_.AgentLog().size();
    std::vector<std::string> args = {"restore", std::to_string(s), "--to", dst_ / c.name, "--make-dirs",
                                     "--agent-arg", "-?DEBUG", "--agent-arg", "5"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    auto r = kvn_.Run(args);
    ASSERT_EQ(r.status, 0) << Describe(r) << kvn_.AgentLog();
    ExpectSameTree(original_, At(dst_ / c.name));
    const std::string log = kvn_.AgentLog().substr(logStart);
    EXPECT_NE(log.find(c.used), std::string::npos) << log;
    if (c.unused) {
      EXPECT_EQ(log.find(c.unused), std::string::npos) << log;
    }
  }
}

// The tree comparison of the README's main job (scripts/compare_trees.sh):
// a faithful restore matches, and each kind of difference a restore can make
// is named with its path and makes the verdict fail.
TEST_F(RestoreTest, MainJobTreeComparisonNamesEveryDifference) {
  int s = Backup();
  auto compareTrees = [&](const std::string& got) {
    return dztest::Run({"/bin/bash", DZ_SOURCE_DIR "/scripts/compare_trees.sh", tree(), got}, {});
  };
  struct Case {
    const char* name;
    void (*damage)(const std::string& d);
    const char* reported;
  };
  const Case cases[] = {
      {"none", [](const std::string&) {}, nullptr},
      {"empty dir missing", [](const std::string& d) { ASSERT_EQ(rmdir((d + "/empty").c_str()), 0); },
       "missing from the restore: empty ("},
      {"dir mode", [](const std::string& d) { ASSERT_EQ(chmod((d + "/sub").c_str(), 0755), 0); },
       "sub: source has kind d, mode 750"},
      {"dir time", [](const std::string& d) { SetTimes(d + "/sub/deep", kAtime, kMtime); },
       "sub/deep: source has kind d"},
      {"contents",
       [](const std::string& d) {
         dztest::WriteFile(d + "/small.txt", "HELLO RESTORE\n");
         SetTimes(d + "/small.txt", kAtime, kMtime);
       },
       "small.txt: contents differ"},
      {"link target",
       [](const std::string& d) {
         ASSERT_EQ(unlink((d + "/link").c_str()), 0);
         ASSERT_EQ(symlink("sub/b.txt", (d + "/link").c_str()), 0);
       },
       "target 'sub/b.txt'"},
      {"owner", [](const std::string& d) { ASSERT_EQ(lchown((d + "/empty.txt").c_str(), 4321, 4321), 0); },
       "restored has kind f, mode 644, owner 4321:4321"},
      {"extra", [](const std::string& d) { dztest::WriteFile(d + "/stray", "x"); }, "not in the source: stray ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "owner" && geteuid() != 0) continue;  // only root gives files away
    const std::string to = dst_ / (std::string("cmp-") + std::to_string(&c - cases));
    auto r = Restore(s, to, {"--make-dirs"});
    ASSERT_EQ(r.status, 0) << Describe(r);
    c.damage(At(to));
    auto v = compareTrees(At(to));
    if (!c.reported) {
      EXPECT_EQ(v.status, 0) << v.out << v.err;
      EXPECT_EQ(v.out.rfind("restored tree matches the source", 0), 0u) << v.out;
    } else {
      EXPECT_EQ(v.status, 1) << v.out << v.err;
      EXPECT_EQ(v.out.rfind("restored tree differs from the source in 1 entry:", 0), 0u) << v.out;
      EXPECT_NE(v.out.find(c.reported), std::string::npos) << v.out;
    }
  }
}

// The old format carries a path of at most 1024 bytes below the source. One
// that long comes back whole; a longer one is missed at backup (named, counted,
// the job says so) instead of coming back under a cut name.
TEST(OldFormat, PathsLongerThanTheHeaderFieldAreMissedNotCut) {
  dztest::TempDir src, dst;
  Kvn kvn;
  // A file whose path below the source is `length` bytes, under 200-byte directory names.
  auto makeFile = [&](const std::string& top, size_t length, std::string* rel) {
    *rel = top;
    ASSERT_EQ(mkdir((src / *rel).c_str(), 0755), 0);
    while (rel->size() + 1 + 200 + 10 < length) {
      *rel += "/" + std::string(200, 'd');
      ASSERT_EQ(mkdir((src / *rel).c_str(), 0755), 0) << strerror(errno);
    }
    *rel += "/" + std::string(length - rel->size() - 1, 'x');
    ASSERT_EQ(rel->size(), length);
    dztest::WriteFile(src / *rel, top);
  };
  // The record holds the path below the session's root: the source's own
  // path below its mount point, "/", and the path below the source.
  const std::string above = BelowMount(src.path()).substr(1) + "/";
  std::string fits, tooLong;
  ASSERT_NO_FATAL_FAILURE(makeFile("fits", 1024 - above.size(), &fits));
  ASSERT_NO_FATAL_FAILURE(makeFile("long", 1025 - above.size(), &tooLong));

  auto b = kvn.Run({"backup", "--format", "old", src.path()});
  EXPECT_EQ(b.status, 1) << Describe(b);
  EXPECT_NE(b.err.find("Cannot write the old-format record of " + (src / tooLong)), std::string::npos) << b.err;
  EXPECT_NE(b.out.find("1 missed"), std::string::npos) << b.out;

  auto r = kvn.Run({"restore", "1", "--to", dst.path(), "--make-dirs"});
  EXPECT_EQ(r.status, 0) << Describe(r);
  EXPECT_EQ(dztest::ReadFile(dst / above + fits), "fits");
  for (const auto& [rel, node] : Tree(dst.path())) {
    if (S_ISREG(node.st.st_mode)) {
      EXPECT_EQ(rel, above + fits) << "restored under a name the source does not have";
    }
  }
}

TEST_F(RestoreTest, NoMakeDirsMakesOnlyTheDirectoriesOfFiles) {
  int s = Backup();
  auto r = Restore(s, dst_ / "out", {"--no-make-dirs"});
  EXPECT_EQ(r.status, 0) << Describe(r);
  const std::string out = At(dst_ / "out");
  EXPECT_TRUE(dztest::FileExists(out + "/sub/deep/b.txt"));
  EXPECT_FALSE(dztest::FileExists(out + "/empty")) << "a directory without files is left out";
  struct stat st;
  ASSERT_EQ(stat((out + "/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_mtime, kMtime + 60) << "directory times are set after their contents";
}

// The directories between the destination and the tree (the tree's path
// below its mount point) are not in the session: the restore makes them open
// to all (0755 less the umask) and owned by the user who restores.
TEST_F(RestoreTest, DirectoriesOnTheWayToTheTreeAreMadeAsTarWouldMakeThem) {
  int s = Backup();
  const std::string to = dst_ / "out";
  auto r = Restore(s, to);
  ASSERT_EQ(r.status, 0) << Describe(r);
  ExpectSameTree(original_, At(to));
  const mode_t mask = umask(0);
  umask(mask);
  const std::string below = BelowMount(tree());
  ASSERT_FALSE(below.empty());
  for (size_t at = below.find('/', 1); at != std::string::npos; at = below.find('/', at + 1)) {
    const std::string dir = to + below.substr(0, at);
    SCOPED_TRACE(dir);
    struct stat st {};
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755 & ~mask);
    EXPECT_EQ(st.st_uid, geteuid());
  }
}

// New files start with what their directory and the process hand them (the
// umask, a set-group-ID directory's group, a default ACL); whatever that is,
// every file ends with the mode and owner it was backed up with.
TEST_F(RestoreTest, FilesKeepTheirModesWhateverNewFilesStartWith) {
  const std::string t = tree();
  const std::pair<const char*, mode_t> modes[] = {
      {"m0666", 0666}, {"m0777", 0777}, {"m0604", 0604}, {"m0000", 0000}, {"m0755", 0755}, {"sticky", 01644}};
  for (const auto& [name, mode] : modes) {
    dztest::WriteFile(t + "/sub/" + name, name);
    ASSERT_EQ(chmod((t + "/sub/" + name).c_str(), mode), 0);
    SetTimes(t + "/sub/" + name, kAtime, kMtime);
  }
  if (geteuid() == 0) {
    ASSERT_EQ(chown((t + "/sub/m0604").c_str(), 0, 5678), 0);
  }
  SetTreeTimes(src_.path());
  original_ = Tree(t);
  // Reading them moved the access times the backup will record.
  for (const auto& [name, mode] : modes) SetTimes(t + "/sub/" + name, kAtime, kMtime);
  const int s = Backup();
  struct Case {
    const char* name;
    mode_t umask;
    bool setgid;  // the destination is set-group-ID with another group (as root)
    bool acl;     // the destination has a default ACL
  };
  const Case cases[] = {
      {"umask 022", 022, false, false},
      {"umask 077", 077, false, false},
      {"umask 0", 0, false, false},
      {"set-group-ID destination", 022, true, false},
      {"default ACL", 022, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.setgid && geteuid() != 0) continue;
    const std::string out = dst_ / c.name;
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    if (c.setgid) {
      ASSERT_EQ(chown(out.c_str(), 0, 4321), 0);
      ASSERT_EQ(chmod(out.c_str(), 02775), 0);
    }
    if (c.acl && system(("setfacl -d -m u::rwx,g::---,o::--- '" + out + "' 2>/dev/null").c_str()) != 0) {
      continue;  // no ACLs on this file system
    }
    const mode_t old = umask(c.umask);
    auto r = Restore(s, out, {"--make-dirs"});
    umask(old);
    ASSERT_EQ(r.status, 0) << Describe(r) << kvn_.AgentLog();
    EXPECT_EQ(TreeDifferences(original_, At(out)), std::vector<std::string>{});
  }
}

// A destination that fills up while small files are restored: the restore
// names a file that did not fit with the reason, stops, and fails; the files
// it counts as restored are whole, and every file left that is not whole is
// named.
TEST(RestoreFull, ADestinationThatFillsNamesTheFileAndFails) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
  TempDir src, mnt;
  if (mount("tmpfs", mnt.path().c_str(), "tmpfs", 0, "size=256k,nr_inodes=4096") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{mnt.path()};
  ASSERT_EQ(mkdir((src / "t").c_str(), 0755), 0);
  for (int i = 0; i < 400; ++i) {
    char name[32];
    snprintf(name, sizeof name, "/t/f%03d", i);
    dztest::WriteFile(src.path() + name, Pattern(3000, unsigned(i)));
  }
  KvnStore kvn;
  ASSERT_EQ(kvn.Run({"backup", src / "t"}).status, 0);
  auto r = kvn.Run({"restore", "1", "--to", mnt.path()});
  EXPECT_NE(r.status, 0) << Describe(r);
  const std::string said = r.out + r.err + kvn.AgentLog();
  EXPECT_NE(said.find("No space left on device"), std::string::npos) << Describe(r);
  const std::string below = mnt.path() + BelowMount(src / "t");
  size_t named = 0, whole = 0;
  for (int i = 0; i < 400; ++i) {
    char name[32];
    snprintf(name, sizeof name, "/f%03d", i);
    const bool isNamed = said.find(BelowMount(src / "t").substr(1) + name) != std::string::npos ||
                         said.find(below + name) != std::string::npos;
    named += isNamed;
    struct stat st {};
    if (lstat((below + name).c_str(), &st) != 0) continue;
    if (dztest::ReadFile(below + name) == Pattern(3000, unsigned(i)))
      ++whole;
    else
      EXPECT_TRUE(isNamed) << name << " is left, not whole, and not named";
  }
  EXPECT_GE(named, 1u) << "no file that did not fit is named\n" << Describe(r);
  EXPECT_LT(whole, 400u);
  const size_t at = r.out.find("restore: ");
  ASSERT_NE(at, std::string::npos) << Describe(r);
  EXPECT_LE(std::stoul(r.out.substr(at + 9)), whole) << "files counted as restored that are not whole\n" << Describe(r);
}

TEST_F(RestoreTest, WrongPasswordStopsBeforeAnythingIsWritten) {
  int s = Backup({"--encrypt"}, {"KVN_SESSION_PASSWORD=right-one"});
  const std::string log = kvn_.AgentLog();
  auto r = Restore(s, dst_ / "out", {}, {"KVN_SESSION_PASSWORD=wrong-one"});
  // Checked against the catalogue's hash before any agent starts.
  EXPECT_EQ(r.status, 3) << Describe(r);
  EXPECT_EQ(r.err, "kvnserver: wrong password for session " + std::to_string(s) + "\n");
  EXPECT_FALSE(dztest::FileExists(dst_ / "out"));
  EXPECT_EQ(kvn_.AgentLog(), log) << "no agent ran";
}

TEST_F(RestoreTest, SelectedItemsAndPathMappings) {
  // Items in the same chunk, and one behind the 3 MB file, hundreds of chunks on.
  int s = Backup();
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> paths;
    std::vector<std::string> present, absent;
  };
  const std::string u = Name("");  // the tree's path below the session's root, with its "/"
  const Case cases[] = {
      {{}, {Name("small.txt"), Name("empty.txt")}, {u + "small.txt", u + "empty.txt"}, {u + "big.bin", u + "sub"}},
      {{},
       {Name("small.txt"), Name("sub/deep/b.txt")},
       {u + "small.txt", u + "sub/deep/b.txt"},
       {u + "big.bin", u + "b.txt", u + "sub/a.txt"}},
      {{}, {Name("sub")}, {u + "sub/a.txt", u + "sub/deep/b.txt"}, {u + "small.txt", u + "a.txt"}},
      {{"--whole-path"}, {Name("sub/a.txt")}, {tree().substr(1) + "/sub/a.txt"}, {"a.txt"}},
      {{"--base-dir"}, {Name("sub/deep")}, {"sub/deep/b.txt"}, {"small.txt"}},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string to = dst_ / ("sel" + std::to_string(i++));
    SCOPED_TRACE(to);
    std::vector<std::string> extra = c.options;
    extra.insert(extra.end(), c.paths.begin(), c.paths.end());
    auto r = Restore(s, to, extra);
    EXPECT_EQ(r.status, 0) << Describe(r) << kvn_.AgentLog();
    for (const auto& p : c.present) {
      EXPECT_TRUE(dztest::FileExists(to + "/" + p)) << p;
    }
    for (const auto& p : c.absent) {
      EXPECT_FALSE(dztest::FileExists(to + "/" + p)) << p;
    }
  }
  EXPECT_TRUE(dztest::ReadFile(dst_ / "sel1/" + u + "sub/deep/b.txt") == Pattern(70000, 2));
}

TEST_F(RestoreTest, SelectionLocatesOnlyForItemsAhead) {
  // How far the reader gets ahead of the writer depends on the machine, so
  // the cases are chosen from the session's own positions with a ring too
  // small to read past a large file: two files in the slot the first locate
  // reads cost that one locate; a file well beyond the ring's reach after a
  // small one costs a second. The walk's order is the directory's, so the
  // far pair is taken from three large files, whatever order they come in.
  ASSERT_EQ(mkdir((tree() + "/pair").c_str(), 0755), 0);
  dztest::WriteFile(tree() + "/pair/a", "first of the pair\n");
  dztest::WriteFile(tree() + "/pair/b", "second of the pair\n");
  for (const char* name : {"far1", "far2", "far3"}) dztest::WriteFile(tree() + "/" + name, Pattern(1100000, 3));
  int s = Backup();
  auto listing = kvn_.Run({"list", std::to_string(s), "--json"});
  ASSERT_EQ(listing.status, 0) << Describe(listing);
  std::map<std::string, std::pair<int64_t, int64_t>> at;  // name: chunk, size
  for (const auto& o : nlohmann::json::parse(listing.out)) at[o["path"]] = {o["chunk"], o["size"]};
  auto chunk = [&](const std::string& rel) {
    EXPECT_TRUE(at.count("/" + Name(rel))) << rel << " not in\n" << listing.out;
    return at["/" + Name(rel)].first;
  };
  const int kSlots = 4, kChunk = 16384, kSlotChunks = 4;
  ASSERT_LT(std::abs(chunk("pair/a") - chunk("pair/b")), kSlotChunks) << "the pair is not in one slot";
  std::vector<std::string> fars = {"far1", "far2", "far3"};
  std::sort(fars.begin(), fars.end(), [&](const std::string& x, const std::string& y) { return chunk(x) < chunk(y); });
  const int64_t endOfFirst = chunk(fars[0]) + at["/" + Name(fars[0])].second / kChunk + 1;
  ASSERT_GT(chunk(fars[2]) - endOfFirst, 2 * kSlots * kSlotChunks) << "the far file lies within the ring's reach";
  struct Case {
    std::vector<std::string> paths;
    size_t locates;
  };
  const Case cases[] = {{{"pair/a", "pair/b"}, 1}, {{fars[0], fars[2]}, 2}};
  int i = 0;
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--agent-arg", "-?DEBUG", "--agent-arg", "5",
                                     "--agent-arg", "-m",      "--agent-arg", std::to_string(kSlots)};
    for (const std::string& p : c.paths) args.push_back(Name(p));
    dztest::WriteFile(kvn_.data / "agent/logs/uag.log", "");
    const std::string to = dst_ / ("loc" + std::to_string(i++));
    auto r = Restore(s, to, args);
    EXPECT_EQ(r.status, 0) << Describe(r);
    for (const std::string& p : c.paths)
      EXPECT_EQ(dztest::ReadFile(At(to) + "/" + p), dztest::ReadFile(tree() + "/" + p)) << p;
    const std::string log = kvn_.AgentLog();
    size_t n = 0;
    for (size_t at = log.find("Invoke PAGQFALocate"); at != std::string::npos;
         at = log.find("Invoke PAGQFALocate", at + 1))
      ++n;
    EXPECT_EQ(n, c.locates) << c.paths[1];
  }
}

TEST_F(RestoreTest, ConflictPolicies) {
  int s = Backup();
  const std::string out = dst_ / "c", to = At(out);
  ASSERT_EQ(Restore(s, out).status, 0);
  auto put = [&](const std::string& rel, const std::string& text, time_t mtime) {
    dztest::WriteFile(to + "/" + rel, text);
    SetTimes(to + "/" + rel, mtime, mtime);
  };
  // keep: the disk copy stays.
  put("small.txt", "mine", kMtime + 100);
  EXPECT_EQ(Restore(s, out, {"--conflict", "keep", Name("small.txt")}).status, 0);
  EXPECT_EQ(dztest::ReadFile(to + "/small.txt"), "mine");
  // rename: f, f.KV1 and f.KV2 exist, the tape copy becomes f.KV3.
  put("small.txt.KV1", "1", kMtime);
  put("small.txt.KV2", "2", kMtime);
  EXPECT_EQ(Restore(s, out, {"--conflict", "rename", Name("small.txt")}).status, 0);
  EXPECT_EQ(dztest::ReadFile(to + "/small.txt"), "mine");
  EXPECT_EQ(dztest::ReadFile(to + "/small.txt.KV3"), "hello restore\n");
  // overwrite.
  EXPECT_EQ(Restore(s, out, {"--conflict", "overwrite", Name("small.txt")}).status, 0);
  EXPECT_EQ(dztest::ReadFile(to + "/small.txt"), "hello restore\n");
}

TEST_F(RestoreTest, NewerKeepsAFileWithEqualTime) {
  int s = Backup();
  const std::string out = dst_ / "n", to = At(out);
  ASSERT_EQ(dztest::Run({"/bin/mkdir", "-p", to}, {}).status, 0);
  dztest::WriteFile(to + "/small.txt", "same time");
  SetTimes(to + "/small.txt", kMtime, kMtime);
  dztest::WriteFile(to + "/empty.txt", "older");
  SetTimes(to + "/empty.txt", kMtime - 100, kMtime - 100);
  EXPECT_EQ(Restore(s, out, {"--conflict", "newer", Name("small.txt"), Name("empty.txt")}).status, 0);
  EXPECT_EQ(dztest::ReadFile(to + "/small.txt"), "same time");
  EXPECT_EQ(dztest::ReadFile(to + "/empty.txt"), "");
}

// ---- Hostile sessions ------------------------------------------------------------------------

// Replaces every occurrence of from by to (same length) in the file.
int Patch(const std::string& path, const std::string& from, const std::string& to) {
  EXPECT_EQ(from.size(), to.size());
  std::string s = dztest::ReadFile(path);
  int n = 0;
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()), ++n)
    s.replace(at, from.size(), to);
  dztest::WriteFile(path, s);
  return n;
}

class HostileSessionTest : public ::testing::Test {
 protected:
  TempDir src_, dst_, outside_;
  Kvn kvn_;
  // Backs up root; returns the media path of the session.
  std::string Backup(const std::string& root) {
    auto r = kvn_.Run({"backup", root});
    EXPECT_EQ(r.status, 0) << Describe(r);
    return kvn_.Media(1);
  }
  // A sanitizer report makes the agent exit with 66, which the server names.
  dztest::RunResult Restore(const std::string& to) {
    auto r = kvn_.Run({"restore", "1", "--to", to, "--make-dirs"}, {"ASAN_OPTIONS=exitcode=66"});
    const std::string said = r.out + r.err;
    for (const char* crash : {"killed by signal", "exit status 66", "Sanitizer", "runtime error"})
      EXPECT_EQ(said.find(crash), std::string::npos) << said;
    return r;
  }
  // Nothing outside the destination changed.
  void ExpectOutsideUntouched() {
    auto t = Tree(outside_.path());
    EXPECT_TRUE(t.empty()) << t.size() << " entries appeared outside the destination, e.g. " << t.begin()->first;
  }
};

TEST_F(HostileSessionTest, DotDotPathsAreRefusedAndTheRestGoesOn) {
  // "zzzzzzzz/../../../escape" written as a name of the same length.
  const std::string t = src_ / "t";
  mkdir(t.c_str(), 0755);
  dztest::WriteFile(t + "/AAAAAAAAAAAAAAAAAA", "evil\n");
  dztest::WriteFile(t + "/keep.txt", "good\n");
  std::string media = Backup(t);
  ASSERT_GT(Patch(media, "AAAAAAAAAAAAAAAAAA", "../../../../escape"), 0);
  const std::string to = dst_ / "a/b/c";
  auto r = Restore(to);
  EXPECT_NE(r.status, 0) << "the refused entry counts as missed";
  EXPECT_EQ(dztest::ReadFile(to + BelowMount(t) + "/keep.txt"), "good\n") << Describe(r);
  EXPECT_FALSE(dztest::FileExists("/escape"));
  for (const auto& [rel, node] : Tree(dst_.path())) {
    EXPECT_TRUE(rel == "a" || rel == "a/b" || rel.rfind("a/b/c", 0) == 0) << rel << " was written outside the destination";
  }
  EXPECT_NE(kvn_.AgentLog().find("../escape"), std::string::npos) << "the refusal names the entry";
}

TEST_F(HostileSessionTest, NoWriteThroughALinkTheSessionMade) {
  // A link LNKAAAA to a directory outside, then a directory of the same name
  // whose file would land outside through it.
  const std::string t = src_ / "t";
  mkdir(t.c_str(), 0755);
  ASSERT_EQ(symlink(outside_.path().c_str(), (t + "/LNKAAAA").c_str()), 0);
  mkdir((t + "/LNKBBBB").c_str(), 0755);
  dztest::WriteFile(t + "/LNKBBBB/victim", "evil\n");
  std::string media = Backup(t);
  ASSERT_GT(Patch(media, "LNKBBBB", "LNKAAAA"), 0);
  auto r = Restore(dst_ / "out");
  ExpectOutsideUntouched();
  struct stat st;
  EXPECT_EQ(lstat((dst_ / "out" + BelowMount(t) + "/LNKAAAA").c_str(), &st), 0) << Describe(r);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(HostileSessionTest, DevicesAndFifosAreMadeUnderTheDestination) {
  const std::string t = src_ / "t";
  mkdir(t.c_str(), 0755);
  ASSERT_EQ(mkfifo((t + "/fifo").c_str(), 0600), 0);
  if (geteuid() == 0) {
    ASSERT_EQ(mknod((t + "/zero").c_str(), S_IFCHR | 0600, makedev(1, 5)), 0);
  }
  Backup(t);
  // Take the source away: a node made at its source path would bring it back.
  unlink((t + "/fifo").c_str());
  unlink((t + "/zero").c_str());
  auto r = Restore(dst_ / "out");
  EXPECT_EQ(r.status, 0) << Describe(r) << kvn_.AgentLog();
  const std::string out = dst_ / "out" + BelowMount(t);
  struct stat st;
  ASSERT_EQ(lstat((out + "/fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_FALSE(dztest::FileExists(t + "/fifo"));
  if (geteuid() == 0) {
    ASSERT_EQ(lstat((out + "/zero").c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, makedev(1, 5));
  }
}

TEST_F(HostileSessionTest, TruncatedAndOversizedSessionsEndTheJobCleanly) {
  const std::string t = src_ / "t";
  mkdir(t.c_str(), 0755);
  dztest::WriteFile(t + "/first.txt", "first\n");
  dztest::WriteFile(t + "/big", Pattern(200000, 9));
  dztest::WriteFile(t + "/last.txt", "last\n");
  std::string media = Backup(t);
  const std::string whole = dztest::ReadFile(media);
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"cut in the big file", whole.substr(0, whole.size() / 2)});
  cases.push_back({"cut in a header", whole.substr(0, 512 + 700)});
  {
    // The big file's data stream claims 2 GB.
    std::string s = whole;
    size_t at = s.find(Pattern(200000, 9).substr(0, 64));
    if (at != std::string::npos && at >= 32) {
      s[at - 32 + 12] = '\xff', s[at - 32 + 13] = '\xff', s[at - 32 + 14] = '\xff', s[at - 32 + 15] = '\x7f';
      cases.push_back({"huge stream size", s});
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dztest::WriteFile(media, c.bytes);
    const std::string to = dst_ / c.name;
    auto r = Restore(to);
    EXPECT_NE(r.status, 0) << Describe(r);
    ExpectOutsideUntouched();
  }
}

}  // namespace
