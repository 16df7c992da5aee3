// Backups through kvnserver: the agent walks a fixture tree, the server lays
// the session on its media store, and the test reads the session back from the
// exported media bytes with the tape records.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>


#include "integration/kvn_fixture.h"
#include "support/test_support.h"
#include "tape/records.h"

namespace {

using dztest::TempDir;
using namespace kvntest;

void ExpectedOrder(const std::string& root, const std::string& rel, std::vector<std::string>* out) {
  const std::string dir = rel.empty() ? root : root + "/" + rel;
  out->push_back(rel);
  std::vector<std::string> files, dirs;
  DIR* d = opendir(dir.c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st;
    ASSERT_EQ(lstat((dir + "/" + n).c_str(), &st), 0);
    std::string r = rel.empty() ? n : rel + "/" + n;
    (S_ISDIR(st.st_mode) ? dirs : files).push_back(r);
  }
  closedir(d);
  for (auto& f : files) out->push_back(f);
  for (auto& s : dirs) ExpectedOrder(root, s, out);
}

class KvnBackup : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_ / "tree";
    home_ = tmp_ / "home";
    ASSERT_EQ(dztest::Run({"/bin/mkdir", "-p", root_, home_ + "/logs"}, {}).status, 0);
    ASSERT_EQ(dztest::Run({"/bin/sh", "-c", std::string("cp -r '") + DZ_SHARE_DIR + "/.' '" + home_ + "'"}, {}).status, 0);
  }
  dztest::RunResult Kvn(std::vector<std::string> args, bool quiet = true) {
    std::vector<std::string> argv = {std::string(DZ_BIN_DIR) + "/kvnserver", "--data", tmp_ / "data"};
    if (quiet) argv.insert(argv.begin() + 1, "--quiet");
    argv.insert(argv.end(), args.begin(), args.end());
    if (args[0] == "backup") {
      argv.push_back("--agent");
      argv.push_back(std::string(DZ_BIN_DIR) + "/didaziv");
      argv.push_back("--agent-home");
      argv.push_back(home_);
      argv.push_back(root_);
    }
    return dztest::Run(argv, {});
  }
  std::string P(const std::string& rel) const { return root_ + "/" + rel; }
  // The path a record holds for an entry of the tree: below the session's
  // root (the tree's own record names it with a "/" at the end).
  std::string R(const std::string& rel) const { return (BelowMount(root_) + "/" + rel).substr(1); }
  TempDir tmp_;
  std::string root_, home_;
};

TEST_F(KvnBackup, SessionOnMediaHoldsTheTreeInWalkOrder) {
  ASSERT_EQ(mkdir(P("sub").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(P("sub/deep").c_str(), 0755), 0);
  const std::string big(700000, 'z');
  dztest::WriteFile(P("empty"), "");
  dztest::WriteFile(P("small"), "small data\n");
  dztest::WriteFile(P("big"), big);
  dztest::WriteFile(P("sub/a file"), "a");
  dztest::WriteFile(P("sub/deep/new\nline\xff"), "odd");
  ASSERT_EQ(link(P("small").c_str(), P("sub/hard").c_str()), 0);
  ASSERT_EQ(symlink("../small", P("sub/link").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", P("dangling").c_str()), 0);
  ASSERT_EQ(mkfifo(P("fifo").c_str(), 0600), 0);
  mknod(P("null").c_str(), S_IFCHR | 0600, makedev(1, 3));  // only as root
  // A file whose full path is 4090 bytes long, under directories of 200-byte names.
  std::string longRel = "long";
  ASSERT_EQ(mkdir(P(longRel).c_str(), 0755), 0);
  while (root_.size() + 1 + longRel.size() + 1 + 200 + 60 < 4090) {
    longRel += "/" + std::string(200, 'd');
    ASSERT_EQ(mkdir(P(longRel).c_str(), 0755), 0) << strerror(errno);
  }
  longRel += "/" + std::string(4090 - root_.size() - 1 - longRel.size() - 1, 'f');
  ASSERT_EQ(P(longRel).size(), 4090u);
  dztest::WriteFile(P(longRel), "far down");

  auto b = Kvn({"backup"});
  ASSERT_EQ(b.status, 0) << b.out << b.err;
  auto media = Kvn({"export", "1"});
  ASSERT_EQ(media.status, 0) << media.err;
  std::string error;
  std::vector<MediaObject> objs = ReadSession(media.out, &error);
  EXPECT_EQ(error, "");

  std::vector<std::string> want;
  ExpectedOrder(root_, "", &want);
  for (std::string& w : want) w = R(w);
  std::vector<std::string> got;
  for (size_t i = 0; i < objs.size(); ++i)
    if (i > 0) got.push_back(objs[i].path);  // the first record is the session's root entry
  EXPECT_EQ(got, want);
  for (const MediaObject& o : objs) {
    EXPECT_EQ(o.ft.status, FT_STATUS_COMPLETE) << o.path;
    if (o.path == R("small") || o.path == R("sub/hard")) {
      EXPECT_EQ(o.Data(), "small data\n");
    }
    if (o.path == R("big")) {
      EXPECT_TRUE(o.Data() == big);
    }
    if (o.path == R("sub/link")) {
      EXPECT_EQ(o.Data(), "../small");
    }
    if (o.path == R("fifo")) {
      EXPECT_EQ(o.fh.attributes, FH_ATTR_SPECIAL);
    }
    if (o.path == R("sub/deep/new\nline\xff")) {
      EXPECT_EQ(o.Data(), "odd");
    }
    if (o.path == R(longRel)) {
      EXPECT_EQ(o.Data(), "far down");
    }
  }
  auto list = Kvn({"list", "1"});
  EXPECT_NE(list.out.find(P("big")), std::string::npos) << list.out;
  // Devices and FIFOs are summarised as special objects (type 1): the
  // catalogue keeps them apart from directories, under their own names.
  auto json = Kvn({"list", "--json", "1"});
  EXPECT_NE(json.out.find("\"path\": \"" + P("fifo") + "\", \"kind\": \"fifo\""), std::string::npos) << json.out;
  struct stat nst;
  if (lstat(P("null").c_str(), &nst) == 0) {
    EXPECT_NE(json.out.find("\"path\": \"" + P("null") + "\", \"kind\": \"chr\""), std::string::npos) << json.out;
  }
  EXPECT_NE(list.out.find(P(longRel)), std::string::npos) << "the catalogue names the longest path whole";
}

// A backup of a directory names the file system that holds it as the disk:
// nothing to warn about, quiet or not. A disk named by a directory that is
// not a mount point still gets the agent's warning.
TEST_F(KvnBackup, OnlyADiskThatIsNoMountPointIsWarnedAbout) {
  dztest::WriteFile(P("f"), "x");
  struct Case {
    const char* name;
    std::vector<std::string> options;
    bool quiet, warned;
  };
  const Case cases[] = {
      {"plain", {}, false, false},
      {"plain, quiet", {}, true, false},
      {"disk named by the directory", {"--job-option", "disk.pszDiskName=" + root_}, false, true},
      {"disk named by the directory, quiet", {"--job-option", "disk.pszDiskName=" + root_}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"backup"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    auto b = Kvn(args, c.quiet);
    ASSERT_EQ(b.status, 0) << Describe(b);
    const std::string said = b.out + b.err;
    if (c.warned) {
      EXPECT_NE(said.find("AW280285: " + root_ + " is not a mount point"), std::string::npos) << said;
    } else {
      EXPECT_EQ(said.find("AW280285"), std::string::npos) << said;
      EXPECT_EQ(said.find("not a mount point"), std::string::npos) << said;
    }
  }
}

// Every block of a compressed session inflates on its own to its slice of the
// file, however many threads deflated them: text, incompressible data (stored
// raw), a file of exactly whole blocks, and a one-byte file.
TEST_F(KvnBackup, CompressedSessionInflatesToTheFiles) {
  std::string text;
  while (text.size() < 300000) text += "backup session line " + std::to_string(text.size()) + "\n";
  std::string noise(200000, '\0');
  uint32_t x = 12345;
  for (char& c : noise) c = char((x = x * 1103515245u + 12345u) >> 24);
  const std::string whole(2 * (65536 - 56), 'w');  // two blocks of a 64K slot
  dztest::WriteFile(P("text"), text);
  dztest::WriteFile(P("noise"), noise);
  dztest::WriteFile(P("whole"), whole);
  dztest::WriteFile(P("tiny"), "t");
  const std::map<std::string, const std::string*> files = {
      {R("text"), &text}, {R("noise"), &noise}, {R("whole"), &whole}};
  int session = 0;
  for (const char* workers : {"1", "4"}) {
    SCOPED_TRACE(std::string(workers) + " workers");
    auto b = Kvn({"backup", "--compress", "--compress-workers", workers});
    ASSERT_EQ(b.status, 0) << b.out << b.err;
    auto media = Kvn({"export", std::to_string(++session)});
    std::string error;
    std::vector<MediaObject> objs = ReadSession(media.out, &error);
    EXPECT_EQ(error, "");
    int seen = 0;
    for (const MediaObject& o : objs) {
      if (o.path == R("tiny")) {
        ++seen;
        EXPECT_EQ(o.Data(), "t");
      }
      auto f = files.find(o.path);
      if (f == files.end()) continue;
      ++seen;
      EXPECT_TRUE(o.Data() == *f->second) << o.path << ": " << o.Data().size() << " bytes";
      bool compressed = false;
      for (const MediaBlock& blk : o.blocks) compressed = compressed || (blk.flags & STREAM_FLAG_COMPRESSED);
      EXPECT_EQ(compressed, o.path != R("noise")) << o.path;
    }
    EXPECT_EQ(seen, 4);
    EXPECT_LT(media.out.size(), text.size() + noise.size()) << "the text compressed";
  }
}

// The trailer checksum: CRC-32 over the reflected polynomial 0xEDB88320 of
// the stored data bytes, started at 0 and not complemented; computed here bit
// by bit, independently of the agent's table.
uint32_t BitwiseCrc(const std::string& data) {
  uint32_t crc = 0;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return crc;
}

TEST_F(KvnBackup, TrailerChecksumsMatchTheStoredData) {
  dztest::WriteFile(P("one"), std::string(200000, 'a') + "tail");
  dztest::WriteFile(P("two"), "short file");
  dztest::WriteFile(P("empty"), "");
  auto b = Kvn({"backup", "--crc"});
  ASSERT_EQ(b.status, 0) << b.out << b.err;
  auto media = Kvn({"export", "1"});
  std::string error;
  std::vector<MediaObject> objs = ReadSession(media.out, &error);
  EXPECT_EQ(error, "");
  int files = 0;
  for (const MediaObject& o : objs) {
    if (o.blocks.empty() || o.fh.attributes != 0) continue;
    ++files;
    EXPECT_EQ(GetTrailerChecksum(o.ft), BitwiseCrc(o.Data())) << o.path;
    if (o.path == R("two")) {
      EXPECT_NE(GetTrailerChecksum(o.ft), 0u);
    }
  }
  EXPECT_EQ(files, 3);
}

// A file under a mandatory-locking mark (set-group-ID without group execute)
// that another process holds locked is missed with its message.
TEST_F(KvnBackup, LockedFileIsMissed) {
  dztest::WriteFile(P("locked"), "busy");
  dztest::WriteFile(P("free"), "free");
  ASSERT_EQ(chmod(P("locked").c_str(), 02644), 0);
  LockHolder holder(P("locked"));
  ASSERT_TRUE(holder.locked());
  auto b = Kvn({"backup", "--job-option", "job.OpenFileInfo.fActions=1", "--job-option", "job.OpenFileInfo.nRetryCount=0",
                "--job-option", "job.OpenFileInfo.nRetryInterval=0"},
               false);
  EXPECT_EQ(b.status, 1) << b.out << b.err;
  EXPECT_NE((b.out + b.err).find("280079"), std::string::npos) << b.out << b.err;
  auto media = Kvn({"export", "1"});
  std::string error;
  std::vector<MediaObject> objs = ReadSession(media.out, &error);
  EXPECT_EQ(error, "");
  bool sentFree = false;
  for (const MediaObject& o : objs) {
    EXPECT_NE(o.path, R("locked"));
    sentFree |= o.path == R("free") && o.Data() == "free";
  }
  EXPECT_TRUE(sentFree);
}

TEST_F(KvnBackup, OverlongLinkTargetIsMissedAndTheJobSaysSo) {
  dztest::WriteFile(P("kept"), "k");
  ASSERT_EQ(symlink(std::string(3000, 't').c_str(), P("long").c_str()), 0);
  auto b = Kvn({"backup"});
  EXPECT_EQ(b.status, 1) << "missed files make the job's status 1";
  // SESSION STATUS DATE TIME FILES KBYTES MISSED ROOT: one file sent, one missed.
  auto list = Kvn({"list"});
  std::vector<std::string> row;
  size_t line = list.out.find('\n');
  std::string text = line == std::string::npos ? "" : list.out.substr(line + 1);
  for (size_t i = 0; i < text.size();) {
    size_t j = text.find_first_of(" \n", i);
    if (j == std::string::npos) j = text.size();
    if (j > i) row.push_back(text.substr(i, j - i));
    if (j < text.size() && text[j] == '\n') break;
    i = j + 1;
  }
  ASSERT_GE(row.size(), 7u) << list.out;
  EXPECT_EQ(row[4], "1") << list.out;
  EXPECT_EQ(row[6], "1") << list.out;
  auto media = Kvn({"export", "1"});
  std::string error;
  std::vector<MediaObject> objs = ReadSession(media.out, &error);
  EXPECT_EQ(error, "");
  bool kept = false;
  for (const MediaObject& o : objs) {
    EXPECT_NE(o.path, R("long"));
    kept |= o.path == R("kept");
  }
  EXPECT_TRUE(kept);
}

}  // namespace
