// Local jobs through kvnserver: the data go through the device agent dagent
// while the server gets the job's messages and catalogue over the socket.
// Each test runs in an IPC namespace of its own (when it may make one), so
// that the segments, semaphore sets and queues its programs leave behind can
// be counted exactly: there must be none.
#include <dirent.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "integration/kvn_fixture.h"
#include "integration/tree_fixture.h"
#include "tape/qfa.h"

namespace kvntest {
namespace {

const std::string kDagent = DZ_BIN_DIR "/dagent";

// Lines of /proc/sysvipc/NAME after its column names: the objects left.
std::vector<std::string> IpcObjects(const char* name) {
  std::ifstream in(std::string("/proc/sysvipc/") + name);
  std::vector<std::string> out;
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) out.push_back(e->d_name);
    closedir(d);
  }
  return out;
}

bool WaitFor(const std::function<bool()>& done, int seconds) {
  for (int i = 0; i < seconds * 100; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

bool Alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  std::getline(in, s);
  size_t p = s.rfind(')');
  return !s.empty() && p != std::string::npos && p + 2 < s.size() && s[p + 2] != 'Z';
}

// The children of a process that run `comm`.
std::vector<pid_t> ChildrenNamed(pid_t parent, const std::string& comm) {
  std::vector<pid_t> out;
  for (const std::string& e : Entries("/proc")) {
    if (e.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in("/proc/" + e + "/stat");
    std::string s;
    std::getline(in, s);
    size_t open = s.find('('), close = s.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (sscanf(s.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid == parent && s.substr(open + 1, close - open - 1) == comm) out.push_back(pid_t(std::stoi(e)));
  }
  return out;
}

class LocalModeTest : public FixtureTreeTest {
 protected:
  void SetUp() override {
    // A namespace of our own: nothing another test makes is counted.
    ownIpc_ = unshare(CLONE_NEWIPC) == 0;
    FixtureTreeTest::SetUp();
  }
  void TearDown() override {
    ExpectNothingLeft();
  }
  void ExpectNothingLeft() {
    if (ownIpc_) {
      // The device agent ends a moment after the job at the latest.
      WaitFor([] { return IpcObjects("shm").empty() && IpcObjects("sem").empty(); }, 10);
      EXPECT_EQ(IpcObjects("shm"), std::vector<std::string>{});
      EXPECT_EQ(IpcObjects("sem"), std::vector<std::string>{});
      EXPECT_EQ(IpcObjects("msg"), std::vector<std::string>{});
    }
    for (const std::string& e : Entries(kvn_.data / "media"))
      EXPECT_EQ(e.rfind("session-", 0), 0u) << "left in the store's media: " << e;
  }
  int LocalBackup(std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), "--local");
    return Backup(extra);
  }
  bool ownIpc_ = false;
};

// The fixture tree backed up locally comes back whole through the device
// agent and over the network, and compares equal both ways.
TEST_F(LocalModeTest, LocalBackupRestoresLocallyAndOverTheNetworkAndCompares) {
  const int s = LocalBackup();
  auto list = kvn_.Run({"list"});
  EXPECT_NE(list.out.find("      1  ok"), std::string::npos) << list.out;

  dztest::TempDir net, loc;
  auto r = kvn_.Run({"restore", std::to_string(s), "--to", net.path()});
  ASSERT_EQ(r.status, 0) << Describe(r);
  ExpectSameTree(original_, At(net.path()));

  r = kvn_.Run({"restore", std::to_string(s), "--local", "--to", loc.path()});
  ASSERT_EQ(r.status, 0) << Describe(r);
  ExpectSameTree(original_, At(loc.path()));

  for (bool local : {true, false}) {
    std::vector<std::string> args = {"compare", std::to_string(s), "--dir", loc.path()};
    if (local) args.push_back("--local");
    r = kvn_.Run(args);
    EXPECT_EQ(r.status, 0) << (local ? "local: " : "network: ") << Describe(r);
    EXPECT_NE(r.out.find(" 0 differences"), std::string::npos) << r.out;
  }
  // A network session restores through the device agent too.
  const int n = Backup();
  dztest::TempDir fromNet;
  r = kvn_.Run({"restore", std::to_string(n), "--local", "--to", fromNet.path()});
  ASSERT_EQ(r.status, 0) << Describe(r);
  ExpectSameTree(original_, At(fromNet.path()));
}

// The two sessions of one tree hold the same objects, but local mode lays
// some bytes differently:
//  - the session header says where it was written (platform 92, flags 0x30),
//    and as every session has its own number, times and id;
//  - file data go in blocks of a whole chunk set of the device agent's ring,
//    each full one carrying the byte its next stream header displaced, and a
//    sparse file's all-zero stretches are skipped a set at a time: the data
//    streams are framed differently (same data), so later records stand at
//    other positions;
//  - behind the objects come the catalogue the server sent (the record
//    "CatalogFile" that readers pass over, listing the objects at their
//    positions) and the local session trailer, which says where the catalogue
//    starts, padded with zeros to 64 KiB; a network session has the network
//    trailer there.
// Everything else is the same: every object's header, path, data and trailer.
TEST_F(LocalModeTest, MediaMatchTheNetworkSessionButWhereLocalModeDiffers) {
  const int net = Backup();
  const int loc = LocalBackup();
  const std::string n = dztest::ReadFile(kvn_.Media(net)), l = dztest::ReadFile(kvn_.Media(loc));
  ASSERT_GE(n.size(), 1024u);
  ASSERT_GE(l.size(), 1024u);

  SESSION_HEADER nh{}, lh{};
  ASSERT_EQ(UnpackSessionHeader(Bytes(n, 0, 512), &nh), 0);
  ASSERT_EQ(UnpackSessionHeader(Bytes(l, 0, 512), &lh), 0);
  EXPECT_EQ(nh.platform, 0);
  EXPECT_EQ(lh.platform, 92);
  EXPECT_EQ(nh.sessionFlags1 & 0x30, 0);
  EXPECT_EQ(lh.sessionFlags1 & 0x30, 0x30);
  struct Range {
    const char* name;
    size_t at, size;
  };
  const Range kOwn[] = {{"sessionFlags1", 288, 1}, {"startTime", 334, 4}, {"sessionNum_1_to_255", 338, 1},
                        {"BackupDate", 406, 2},    {"BackupTime", 408, 2}, {"platform", 450, 2},
                        {"session_GUID", 457, 16}};
  for (size_t i = 0; i < 512; ++i) {
    if (n[i] == l[i]) continue;
    bool own = false;
    for (const Range& r : kOwn) own = own || (i >= r.at && i < r.at + r.size);
    EXPECT_TRUE(own) << "session header byte " << i << " differs";
  }

  std::string err;
  auto netObjects = ReadSession(n, &err);
  ASSERT_EQ(err, "");
  auto localObjects = ReadSession(l, &err);
  ASSERT_EQ(err, "");
  ASSERT_EQ(localObjects.size(), netObjects.size() + 1);
  EXPECT_EQ(localObjects.back().fh.fileFlags, FH_FLAGS_CATALOG);
  EXPECT_EQ(RecordString(localObjects.back().fh.relativePathName), "CatalogFile");
  localObjects.pop_back();
  for (size_t i = 0; i < netObjects.size(); ++i) {
    const MediaObject &a = netObjects[i], &b = localObjects[i];
    SCOPED_TRACE(a.path);
    EXPECT_EQ(a.path, b.path);
    EXPECT_EQ(memcmp(&a.fh, &b.fh, sizeof a.fh), 0) << "file header";
    EXPECT_EQ(memcmp(&a.ft, &b.ft, sizeof a.ft), 0) << "file trailer";
    // The data as stored, less the zeros a sparse file's skipped stretches
    // leave out (skipped by the chunk set locally, by the slot over the network).
    auto data = [](const MediaObject& o) {
      std::string d = o.Data();
      d.erase(std::remove(d.begin(), d.end(), '\0'), d.end());
      return d;
    };
    EXPECT_TRUE(data(a) == data(b)) << "file data";
  }

  // The end of the local session: its trailer at the last 512-byte boundary
  // before the padding, naming the catalogue's place, then zeros to 64 KiB.
  EXPECT_EQ(l.size() % 65536, 0u);
  size_t trailer = l.size();
  while (trailer >= 1024 && !IsSessionTrailer(Bytes(l, trailer - 512, SESSION_TRAILER_PROBE))) trailer -= 512;
  ASSERT_GE(trailer, 1024u) << "no local session trailer";
  trailer -= 512;
  SESSION_TRAILER st{};
  ASSERT_EQ(UnpackSessionTrailer(Bytes(l, trailer, LOCAL_SESSION_TRAILER_SIZE), &st), 0);
  EXPECT_EQ(l.find_first_not_of('\0', trailer + LOCAL_SESSION_TRAILER_SIZE), std::string::npos);

  // The catalogue: one line per object as `list` has it, at its position.
  const uint64_t catalogue = uint64_t(st.ulCatalogChunkNum) * 16384 + st.ulCatalogChunkOffset;
  ASSERT_LT(catalogue, trailer);
  FILE_HEADER cfh{};
  swap_fh(&cfh, Bytes(l, catalogue, PACKED_FILE_HEADER_SIZE));
  EXPECT_EQ(RecordString(cfh.relativePathName), "CatalogFile");
  STREAM_HEADER pass{};
  SwapStreamHeader(Bytes(l, catalogue + PACKED_FILE_HEADER_SIZE, STREAM_HEADER_SIZE), &pass);
  ASSERT_EQ(pass.dwStreamID, STREAM_ID_PASS_OVER);
  ASSERT_EQ(GetFileHeaderSize(cfh), pass.dwStreamSizeLow);
  std::istringstream listing(l.substr(catalogue + PACKED_FILE_HEADER_SIZE + STREAM_HEADER_SIZE, pass.dwStreamSizeLow));
  std::string line;
  std::getline(listing, line);
  auto rows = nlohmann::json::parse(kvn_.Run({"list", "--json", std::to_string(loc)}).out);
  EXPECT_EQ(line, "didaziv catalogue 1\tsession " + std::to_string(loc) + "\tobjects " + std::to_string(rows.size()));
  std::vector<std::string> want, got;
  for (const auto& o : rows) {
    const std::string path = o["path"];
    want.push_back(std::to_string(o["seq"].get<int64_t>()) + "\t" + std::to_string(o["chunk"].get<int64_t>()) + "\t" +
                   std::to_string(o["offset"].get<int64_t>()) + "\t" + o["kind"].get<std::string>() + "\t" +
                   std::to_string(o["size"].get<int64_t>()) + "\t" + path);
  }
  // A path the agent gave relative to the session's root ("/" here), which
  // comes after the catalogue, stands as it came.
  while (std::getline(listing, line)) {
    const size_t tab = line.rfind('\t') + 1;
    if (line.compare(tab, 1, "/") != 0) line.insert(tab, "/");
    got.push_back(line);
  }
  EXPECT_EQ(got, want);
  // The store's check knows the record for what it is.
  auto v = kvn_.Run({"verify", std::to_string(loc), "--read-data"});
  EXPECT_EQ(v.status, 0) << Describe(v);
}

// Each session's catalogue holds its own positions (the framing of file data
// differs, see above); a selection locates by them, through the device agent
// as over the network, in a local session as in a network one.
TEST_F(LocalModeTest, SelectionsLocateAsOverTheNetwork) {
  const int net = Backup();
  const int loc = LocalBackup();
  auto a = kvn_.Run({"list", "--json", std::to_string(net)}), b = kvn_.Run({"list", "--json", std::to_string(loc)});
  ASSERT_EQ(a.status, 0);
  // The same objects, in the same order, at their own positions.
  const std::regex position(R"("chunk": [0-9]+, "offset": [0-9]+)");
  EXPECT_EQ(std::regex_replace(a.out, position, ""), std::regex_replace(b.out, position, ""));
  EXPECT_NE(a.out, b.out) << "the positions of the local session's data are the network session's";

  const std::vector<std::string> picks = {Name("sub/deep/b.txt"), Name("big.bin"), Name("small.txt")};
  for (int s : {net, loc}) {
    for (bool local : {true, false}) {
      dztest::TempDir to;
      std::vector<std::string> args = {"restore", std::to_string(s), "--to", to.path()};
      if (local) args.push_back("--local");
      args.insert(args.end(), picks.begin(), picks.end());
      auto r = kvn_.Run(args);
      ASSERT_EQ(r.status, 0) << Describe(r);
      const std::string at = At(to.path());
      EXPECT_EQ(dztest::ReadFile(at + "/sub/deep/b.txt"), Pattern(70000, 2));
      EXPECT_EQ(dztest::ReadFile(at + "/big.bin"), Pattern(3 * 1024 * 1024 + 123, 1));
      EXPECT_EQ(dztest::ReadFile(at + "/small.txt"), "hello restore\n");
      struct stat st {};
      EXPECT_NE(lstat((at + "/sub/a.txt").c_str(), &st), 0) << "not selected, yet restored";
    }
  }
}

// The other formats through the device agent: the same objects as the
// network session of the tree, and a restore through the device agent gives
// back what the network session gives back.
TEST_F(LocalModeTest, OldTarAndCpioSessions) {
  const std::regex position(R"("chunk": [0-9]+, "offset": [0-9]+)");
  for (const char* format : {"old", "tar", "cpio"}) {
    SCOPED_TRACE(format);
    const int net = Backup({"--format", format});
    const int loc = LocalBackup({"--format", format});
    auto a = kvn_.Run({"list", "--json", std::to_string(net)}), b = kvn_.Run({"list", "--json", std::to_string(loc)});
    EXPECT_EQ(std::regex_replace(a.out, position, ""), std::regex_replace(b.out, position, ""));
    // What the network restore of the network session gives is the measure.
    dztest::TempDir ref, to;
    auto r = kvn_.Run({"restore", std::to_string(net), "--to", ref.path()});
    ASSERT_EQ(r.status, 0) << Describe(r);
    r = kvn_.Run({"restore", std::to_string(loc), "--local", "--to", to.path()});
    ASSERT_EQ(r.status, 0) << Describe(r);
    ExpectSameTree(Tree(At(ref.path())), At(to.path()), /*holes=*/false);
  }
}

// Enciphered sessions and sealed stores: a local session is kept as every
// session of the store is (sealed, its password off the media), and restores
// through the device agent and over the network.
TEST_F(LocalModeTest, EncipheredSessionsAndSealedStores) {
  struct Case {
    const char* name;
    bool sealed, encrypt;
  };
  const Case kCases[] = {{"enciphered session", false, true}, {"sealed store", true, false},
                         {"both", true, true}};
  // A password and file contents no other test's files hold, and a job
  // command that looks, while the local restore or compare runs, for any
  // file of the store or /tmp written meanwhile that holds one of them.
  std::random_device rd;
  const std::string tag = std::to_string(rd() % 1000000000u);
  const std::string password = "pw-" + tag, marker = "clear-bytes-" + tag;
  dztest::WriteFile(tree() + "/marker.txt", marker + "\n");
  SetTreeTimes(src_.path());
  original_ = Tree(tree());
  const std::string needles = src_ / "needles", found = src_ / "found", mark = src_ / "mark";
  dztest::WriteFile(needles, password + "\n" + marker + "\n");
  // Other tests run meanwhile and compare access times in /tmp: the search
  // opens directories and files with O_NOATIME and looks at entries with
  // lstat only, so that it moves no access time (a directory's included, which
  // a plain `find` would move). What it cannot open so is passed over (as root
  // it opens everything; the job's own files are the user's).
  const std::string scan = src_ / "scan";
  dztest::WriteFile(scan, R"py(#!/usr/bin/python3
# scan NEEDLES MARK SKIP[:SKIP...] ROOT...: each regular file below a ROOT (on
# the ROOT's file system), changed after MARK, holding a line of NEEDLES.
import os, stat, sys
needles_path, mark, skip = sys.argv[1:4]
needles = [l for l in open(needles_path, "rb").read().split(b"\n") if l]
longest = max(len(n) for n in needles)
newer = os.stat(mark).st_mtime_ns
skips = [p.rstrip("/") for p in skip.split(":") if p] + [needles_path, mark]
def skipped(p):
    return any(p == s or p.startswith(s + "/") for s in skips)
def holds(fd):
    tail = b""
    while True:
        b = os.read(fd, 1 << 20)
        if not b:
            return False
        b = tail + b
        if any(n in b for n in needles):
            return True
        tail = b[-longest:]
def scan(path, dev):
    try:
        fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_NOATIME)
    except OSError:
        return
    try:
        with os.scandir(fd) as it:
            names = [e.name for e in it]
        for name in names:
            full = path.rstrip("/") + "/" + name
            try:
                st = os.lstat(name, dir_fd=fd)
            except OSError:
                continue
            if stat.S_ISDIR(st.st_mode):
                if st.st_dev == dev and not skipped(full):
                    scan(full, dev)
            elif stat.S_ISREG(st.st_mode) and st.st_mtime_ns > newer and not skipped(full):
                try:
                    f = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOATIME, dir_fd=fd)
                except OSError:
                    continue
                try:
                    if holds(f):
                        print(full, flush=True)
                except OSError:
                    pass
                finally:
                    os.close(f)
    finally:
        os.close(fd)
for root in sys.argv[4:]:
    try:
        scan(root, os.lstat(root).st_dev)
    except OSError:
        pass
)py");
  chmod(scan.c_str(), 0755);
  const std::string snoop = src_ / "snoop";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    KvnStore store;
    dztest::WriteFile(snoop, "#!/bin/sh\n'" + scan + "' '" + needles + "' '" + mark + "' '" + found + "' '" +
                                 store.data.path() + "' /tmp > '" + found + "' 2>/dev/null\n" +
                                 "echo done >> '" + found + "'\n");
    chmod(snoop.c_str(), 0755);
    std::vector<std::string> env = {"KVN_SESSION_PASSWORD=" + password, "KVN_STORE_PASSPHRASE=store-phrase-42"};
    if (c.sealed) {
      const std::string phrase = src_ / "phrase";
      dztest::WriteFile(phrase, "store-phrase-42\n");
      auto r = store.Run({"init", "--encrypt", "--passphrase-file", phrase}, env);
      ASSERT_EQ(r.status, 0) << Describe(r);
    }
    std::vector<std::string> args = {"backup", "--keep-atime", "--agent-arg", "-sparse", "--local"};
    if (c.encrypt) args.push_back("--encrypt");
    args.push_back(tree());
    SetTreeTimes(src_.path());
    auto r = store.Run(args, env);
    ASSERT_EQ(r.status, 0) << Describe(r);
    const std::string media = dztest::ReadFile(store.Media(1));
    EXPECT_EQ(media.find(password), std::string::npos) << "the password stands on the media";
    if (c.sealed) { EXPECT_EQ(media.find("hello restore"), std::string::npos) << "a sealed store's media in the clear"; }
    for (bool local : {true, false}) {
      dztest::TempDir to;
      std::vector<std::string> restore = {"restore", "1", "--to", to.path()};
      if (local) restore.insert(restore.end(), {"--local", "--pre", snoop});
      dztest::WriteFile(mark, "");
      unlink(found.c_str());
      r = store.Run(restore, env);
      ASSERT_EQ(r.status, 0) << (local ? "local: " : "network: ") << Describe(r);
      ExpectSameTree(original_, At(to.path()));
      if (!local) continue;
      // During the restore, and after it outside its destination.
      EXPECT_EQ(dztest::ReadFile(found), "done\n") << "clear bytes at rest while the restore ran";
      auto after = dztest::Run({scan, needles, mark, to.path(), store.data.path(), "/tmp"}, {});
      EXPECT_EQ(after.out, "") << "clear bytes at rest after the restore";
    }
    // A local compare reads the session the same way and finds it equal.
    dztest::WriteFile(mark, "");
    unlink(found.c_str());
    r = store.Run({"compare", "1", "--local"}, env);
    EXPECT_EQ(r.status, 0) << "compare: " << Describe(r);
    auto after = dztest::Run({scan, needles, mark, "", store.data.path(), "/tmp"}, {});
    EXPECT_EQ(after.out, "") << "clear bytes at rest after the compare";
    if (c.sealed) {
      r = store.Run({"verify", "1", "--read-data"}, env);
      EXPECT_EQ(r.status, 0) << Describe(r);
    }
    for (const std::string& e : Entries(store.data / "media"))
      EXPECT_EQ(e.rfind("session-", 0), 0u) << "left in the store's media: " << e;
  }
}

// Device events the device agent raises in the middle of a session: a tape
// span, a purge or a cleaning is carried out and the session completes whole;
// at the end of media or after a hardware error it is not kept, and the
// session fails. (The old format: its records go to the device agent today.)
TEST_F(LocalModeTest, DeviceEventsMidSession) {
  struct Case {
    const char* event;
    bool completes;
  };
  const Case kCases[] = {{"span", true}, {"purge", true}, {"clean", true}, {"eom", false}, {"error", false}};
  int session = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.event);
    SetTreeTimes(src_.path());
    auto r = kvn_.Run({"backup", "--keep-atime", "--format", "old", "--local", "--dagent-arg", "--event",
                       "--dagent-arg", c.event, "--dagent-arg", "20", tree()});
    ++session;
    EXPECT_NE(r.err.find(std::string("dagent: device event")), std::string::npos) << Describe(r);
    auto list = kvn_.Run({"list"});
    if (c.completes) {
      ASSERT_EQ(r.status, 0) << Describe(r);
      dztest::TempDir to;
      r = kvn_.Run({"restore", std::to_string(session), "--to", to.path()});
      ASSERT_EQ(r.status, 0) << Describe(r);
      ExpectSameTree(original_, At(to.path()), /*holes=*/false);
    } else {
      EXPECT_EQ(r.status, 3) << Describe(r);
      EXPECT_NE(r.err.find("session " + std::to_string(session) + " failed: the device agent did not keep the session"),
                std::string::npos)
          << Describe(r);
      char row[32];
      snprintf(row, sizeof row, "%7d  failed", session);
      EXPECT_NE(list.out.find(row), std::string::npos) << list.out;
    }
  }
}

TEST_F(LocalModeTest, MissingDeviceAgentFailsTheJobWithTheReason) {
  auto r = kvn_.Run({"backup", "--local", "--dagent", "/nonexistent/dagent", tree()});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("cannot run the device agent /nonexistent/dagent: No such file or directory"),
            std::string::npos)
      << r.err;
  auto list = kvn_.Run({"list"});
  EXPECT_EQ(list.out.find("running"), std::string::npos) << list.out;
  // The wrong uses of the options.
  const std::vector<std::vector<std::string>> wrong = {
      {"list", "--local"}, {"backup", "--dagent", kDagent, tree()}, {"export", "1", "--dagent-arg", "x"}};
  for (const auto& args : wrong) EXPECT_EQ(kvn_.Run(args).status, 2) << args[0] << " " << args[1];
}

// A job command that waits until the test has killed someone: the device agent
// runs by then and the agent is connected to it.
class LocalKillTest : public LocalModeTest {
 protected:
  // Runs a local backup while `victim` (dagent, didaziv or the server itself)
  // is killed with SIGKILL once the job waits for its pre-backup command.
  dztest::RunResult BackupAndKill(const std::string& victim) {
    const std::string ready = src_ / "ready", go = src_ / "go", cmd = src_ / "pre.sh";
    dztest::WriteFile(cmd, "#!/bin/sh\ntouch " + ready + "\nwhile [ ! -e " + go + " ]; do sleep 0.05; done\n");
    chmod(cmd.c_str(), 0755);
    dztest::RunResult r;
    pid_t server = -1;
    std::thread job([&] {
      r = dztest::RunFor(60, {kKvn, "--data", kvn_.data.path(), "--quiet", "backup", "--local", "--pre", cmd,
                              tree()});
    });
    EXPECT_TRUE(WaitFor([&] { return access(ready.c_str(), F_OK) == 0; }, 30)) << "the job never ran its command";
    for (pid_t p : ChildrenNamed(getpid(), "kvnserver")) server = p;
    auto children = [&](const char* name) { return server > 0 ? ChildrenNamed(server, name) : std::vector<pid_t>{}; };
    std::vector<pid_t> dagents = children("dagent"), agents = children("didaziv");
    EXPECT_EQ(dagents.size(), 1u);
    EXPECT_EQ(agents.size(), 1u);
    std::vector<pid_t> all = dagents;
    all.insert(all.end(), agents.begin(), agents.end());
    if (victim == "dagent" && !dagents.empty()) kill(dagents[0], SIGKILL);
    if (victim == "didaziv" && !agents.empty()) kill(agents[0], SIGKILL);
    if (victim == "kvnserver" && server > 0) kill(server, SIGKILL);
    dztest::WriteFile(go, "");
    job.join();
    EXPECT_FALSE(r.timedOut) << "the job hung";
    // Whatever was killed, the others end by themselves.
    EXPECT_TRUE(WaitFor([&] {
      for (pid_t p : all)
        if (Alive(p)) return false;
      return true;
    }, 20));
    return r;
  }
};

TEST_F(LocalKillTest, DeviceAgentKilledFailsTheSession) {
  auto r = BackupAndKill("dagent");
  EXPECT_EQ(r.status, 3) << Describe(r);
  EXPECT_NE(r.err.find("the device agent dagent ended: killed by signal 9"), std::string::npos) << r.err;
  auto list = kvn_.Run({"list"});
  EXPECT_EQ(list.out.find(" ok "), std::string::npos) << list.out;
}

TEST_F(LocalKillTest, AgentKilledFailsTheSession) {
  auto r = BackupAndKill("didaziv");
  EXPECT_EQ(r.status, 3) << Describe(r);
  EXPECT_NE(r.err.find("killed by signal 9"), std::string::npos) << r.err;
}

TEST_F(LocalKillTest, ServerKilledLeavesNothingOnceTheStoreIsUsedAgain) {
  auto r = BackupAndKill("kvnserver");
  EXPECT_EQ(r.status, 128 + SIGKILL);
  // The next job of the store removes the killed server's work directory.
  const int n = Backup();
  auto list = kvn_.Run({"list"});
  EXPECT_NE(list.out.find("failed"), std::string::npos) << list.out;
  EXPECT_GT(n, 0);
}

// All processes below `root`.
std::vector<pid_t> Descendants(pid_t root) {
  std::vector<pid_t> out, todo = {root};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    std::ifstream in("/proc/" + std::to_string(p) + "/task/" + std::to_string(p) + "/children");
    for (pid_t c; in >> c;) {
      out.push_back(c);
      todo.push_back(c);
    }
  }
  return out;
}

// Bytes in the regular files below `dir` whose names end in `suffix`.
uint64_t BytesBelow(const std::string& dir, const std::string& suffix = "") {
  uint64_t n = 0;
  for (const std::string& e : Entries(dir)) {
    const std::string path = dir + "/" + e;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) n += BytesBelow(path, suffix);
    else if (S_ISREG(st.st_mode) && e.size() >= suffix.size() && e.compare(e.size() - suffix.size(), suffix.size(), suffix) == 0)
      n += uint64_t(st.st_size);
  }
  return n;
}

// kill -9 of the device agent, the agent or the server while a local
// backup's or restore's data flow. Once a megabyte has arrived (in the device
// agent's session file, or in the restored files) the job's processes are
// stopped, so that the kill lands mid-data whatever the machine's load; the
// victim is killed and the others go on. The job fails with the reason (a
// killed server's session is marked failed by the next job), nothing hangs,
// and after the next job no IPC object or work file is left.
TEST_F(LocalKillTest, KilledWhileTheDataFlow) {
  constexpr size_t kSize = 8 << 20;
  const std::string flow = src_ / "flow";
  ASSERT_EQ(mkdir(flow.c_str(), 0755), 0);
  dztest::WriteFile(flow + "/data.bin", Pattern(kSize, 9));
  const std::string small = src_ / "small";
  ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
  dztest::WriteFile(small + "/f", "next job\n");
  auto made = kvn_.Run({"backup", "--local", flow});
  ASSERT_EQ(made.status, 0) << Describe(made);
  const std::string restorable = "1";

  struct Case {
    bool restore;
    const char* victim;
    int status;
    const char* reason;
  };
  const Case kCases[] = {
      {false, "dagent", 3, "the device agent dagent ended: killed by signal 9"},
      {false, "didaziv", 3, "the agent was killed by signal 9"},
      {false, "kvnserver", 128 + SIGKILL, ""},
      {true, "dagent", 3, "the device agent dagent ended: killed by signal 9"},
      {true, "didaziv", 3, "the agent was killed by signal 9"},
      {true, "kvnserver", 128 + SIGKILL, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.restore ? "restore, " : "backup, ") + c.victim);
    dztest::TempDir to;
    std::vector<std::string> args = {kKvn, "--data", kvn_.data.path(), "--quiet"};
    if (c.restore) args.insert(args.end(), {"restore", restorable, "--to", to.path()});
    else args.push_back("backup");
    args.insert(args.end(), {"--local", "--dagent-arg", "--buffers", "--dagent-arg", "4"});
    if (!c.restore) args.push_back(flow);
    dztest::RunResult r;
    std::thread job([&] { r = dztest::RunFor(60, args); });
    auto arrived = [&] {
      return c.restore ? BytesBelow(to.path()) : BytesBelow(kvn_.data / "media", ".part");
    };
    // The device agent is let run a millisecond at a time until a megabyte
    // has arrived, and then held: with its ring of 64 KiB the job cannot end
    // meanwhile. (Only the device agent: the agent takes the stop of its
    // child for its death.)
    pid_t server = -1, dagent = -1;
    bool flowing = false;
    for (int i = 0; i < 30000 && !flowing; ++i) {
      if (server <= 0)
        for (pid_t p : ChildrenNamed(getpid(), "kvnserver")) server = p;
      if (server > 0 && dagent <= 0)
        for (pid_t p : ChildrenNamed(server, "dagent")) dagent = p;
      if (dagent > 0) kill(dagent, SIGSTOP);
      flowing = dagent > 0 && arrived() > (1 << 20);
      if (!flowing) {
        if (dagent > 0) kill(dagent, SIGCONT);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    EXPECT_TRUE(flowing) << "no data arrived";
    const std::vector<pid_t> below = server > 0 ? Descendants(server) : std::vector<pid_t>{};
    EXPECT_LT(arrived(), kSize) << "the job was over before the kill";
    std::vector<pid_t> victims;
    if (std::string(c.victim) == "kvnserver") victims.push_back(server);
    else if (server > 0) victims = ChildrenNamed(server, c.victim);
    EXPECT_EQ(victims.size(), 1u);
    for (pid_t p : victims)
      if (p > 0) kill(p, SIGKILL);
    if (dagent > 0) kill(dagent, SIGCONT);
    job.join();
    EXPECT_FALSE(r.timedOut) << "the job hung";
    EXPECT_EQ(r.status, c.status) << Describe(r);
    if (*c.reason) { EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err; }
    // Whatever was killed, the others end by themselves.
    EXPECT_TRUE(WaitFor([&] {
      for (pid_t p : below)
        if (Alive(p)) return false;
      return true;
    }, 20)) << "a process of the job lingers";
    // The next job on the store clears what the killed job left.
    auto next = kvn_.Run({"backup", "--local", small});
    EXPECT_EQ(next.status, 0) << Describe(next);
    if (!c.restore) {
      auto rows = nlohmann::json::parse(kvn_.Run({"list", "--json"}).out);
      ASSERT_GE(rows.size(), 2u);
      EXPECT_EQ(rows[rows.size() - 2]["status"], "failed") << rows.dump();
    }
    ExpectNothingLeft();
    for (const std::string& e : Entries(kvn_.data / "media"))
      EXPECT_EQ(e.find(".part"), std::string::npos) << "left in the store's media: " << e;
  }
}

// The server aborts the job in the middle of the session: the session is
// aborted, and the device agent and its ring go with the job. The agent's
// data do not wait for the server, so it may have written the whole session
// before the abort reaches it: then the session is kept whole, and the job
// says so too. Session and exit status agree either way.
TEST_F(LocalModeTest, AbortMidSession) {
  // Data enough behind the third object that the abort mostly finds the
  // agent still writing.
  dztest::WriteFile(tree() + "/sub/deep/zz.bin", Pattern(16 << 20, 4));
  SetTreeTimes(src_.path());
  auto r = kvn_.Run({"backup", "--local", "--abort-after", "3", tree()});
  const auto rows = nlohmann::json::parse(kvn_.Run({"list", "--json"}).out);
  ASSERT_EQ(rows.size(), 1u);
  const std::string status = rows[0]["status"];
  if (r.status == 3) {
    EXPECT_NE(r.err.find("aborted: requested after 3 objects"), std::string::npos) << Describe(r);
    EXPECT_EQ(status, "aborted");
  } else {
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_NE((r.out + r.err).find("after it had finished"), std::string::npos) << Describe(r);
    EXPECT_EQ(status, "ok");
    dztest::TempDir to;
    ASSERT_EQ(kvn_.Run({"restore", "1", "--to", to.path()}).status, 0);
    EXPECT_EQ(dztest::ReadFile(At(to.path()) + "/sub/deep/zz.bin"), Pattern(16 << 20, 4));
    EXPECT_EQ(dztest::ReadFile(At(to.path()) + "/sub/a.txt"), dztest::ReadFile(tree() + "/sub/a.txt"));
  }
}

// A job that runs as another user: the agent attaches the device agent's ring
// after it has switched to the account.
TEST_F(LocalModeTest, JobAsAnotherUser) {
  if (geteuid() != 0 || !getpwnam("nobody")) GTEST_SKIP() << "needs root and the account nobody";
  const std::string pub = src_ / "pub";
  ASSERT_EQ(mkdir(pub.c_str(), 0755), 0);
  dztest::WriteFile(pub + "/f", "for all\n");
  chmod((pub + "/f").c_str(), 0644);
  chmod(src_.path().c_str(), 0755);
  auto r = kvn_.Run({"backup", "--local", "--user", "nobody", pub});
  ASSERT_EQ(r.status, 0) << Describe(r);
  dztest::TempDir to;
  r = kvn_.Run({"restore", "1", "--local", "--to", to.path()});
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_EQ(dztest::ReadFile(to.path() + BelowMount(pub) + "/f"), "for all\n");
}

// A server killed while it waits for its device agent's segment id leaves
// the start-up queue behind, which the next job on the store removes.
TEST_F(LocalModeTest, StartUpQueueOfAKilledServerIsRemoved) {
  const std::string fake = src_ / "dagent.sh", started = src_ / "started";
  dztest::WriteFile(fake, "#!/bin/sh\ntouch " + started + "\nexec sleep 60\n");  // never sends its id
  chmod(fake.c_str(), 0755);
  dztest::RunResult r;
  std::thread job([&] {
    r = dztest::RunFor(60, {kKvn, "--data", kvn_.data.path(), "--quiet", "backup", "--local", "--dagent", fake, tree()});
  });
  EXPECT_TRUE(WaitFor([&] { return access(started.c_str(), F_OK) == 0; }, 30));
  pid_t server = -1;
  for (pid_t p : ChildrenNamed(getpid(), "kvnserver")) server = p;
  std::vector<pid_t> fakes = server > 0 ? ChildrenNamed(server, "sleep") : std::vector<pid_t>{};
  if (ownIpc_) { EXPECT_EQ(IpcObjects("msg").size(), 1u); }
  if (server > 0) kill(server, SIGKILL);
  job.join();
  for (pid_t p : fakes) kill(p, SIGKILL);
  EXPECT_TRUE(WaitFor([&] {
    for (pid_t p : fakes)
      if (Alive(p)) return false;
    return true;
  }, 10));
  Backup();  // the next job cleans up; TearDown checks that nothing is left
}

}  // namespace
}  // namespace kvntest
