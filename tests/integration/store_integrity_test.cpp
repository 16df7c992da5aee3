// The store's secrets and integrity end to end: no password or key at rest or
// in the agent's view, damage found by verify and refused by a sealed store,
// a killed server's session marked failed, a foreign catalogue refused.
#include <ftw.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>

#include <random>

#include "integration/kvn_fixture.h"
#include "integration/tree_fixture.h"

using namespace kvntest;

namespace {

// Drives the kvnserver program as a user would and judges it by exit status, messages and the
// bytes it leaves on disk. The statuses the tests rely on are 0 for success, 1 for damage found by
// verify, 2 for a wrong command line and 3 for a refusal. Most damage is done directly to a media
// file between two commands, and several tests put the original bytes back and verify again, so
// that a failure can be laid to the damage alone.
class StoreIntegrityTest : public FixtureTreeTest {
 protected:
  std::string Key() const { return src_ / "store.key"; }
  // The option goes in front of the command word, so {"list"} becomes --key-file, the path, list.
  // The list is taken by value, which lets callers reuse theirs.
  std::vector<std::string> Sealed(std::vector<std::string> args) {
    args.insert(args.begin(), {"--key-file", Key()});
    return args;
  }
  // XOR with a fixed non-zero mask changes the byte whatever it was and is its own inverse: 0x41
  // becomes 0x1B, and a second call at the same place makes it 0x41 again. The position must lie
  // inside the file, because past the end the read fails and nothing is written.
  void Flip(const std::string& file, uint64_t at) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(std::streamoff(at));
    char c = 0;
    f.get(c);
    // get() moved the position on by one, and a file stream needs a seek between reading and
    // writing.
    f.seekp(std::streamoff(at));
    f.put(char(c ^ 0x5A));
  }
};

// Fixed times on every entry of a tree (a backup moves the access times).
void FixTimes(const std::string& root) {
  // FTW_DEPTH visits a directory after its entries, so reading it cannot move the access time just
  // set. FTW_PHYS and lutimes treat a symbolic link as itself and leave its target alone.
  nftw(root.c_str(),
       [](const char* p, const struct stat*, int, struct FTW*) {
         struct timeval tv[2] = {{kAtime, 0}, {kMtime, 0}};
         lutimes(p, tv);
         return 0;
       },
       16, FTW_PHYS | FTW_DEPTH);
}

// An empty needle counts as not found, so a caller that allows an empty text has to test for it
// separately.
bool Contains(const std::string& hay, const std::string& needle) {
  return !needle.empty() && hay.find(needle) != std::string::npos;
}

// Everything under a directory, read file by file.
std::string AllFiles(const std::string& dir) {
  // The first argument after the script becomes $0, so the directory needs no quoting of its own.
  // The files follow each other in the order find meets them, without separators or names, which
  // is enough for a substring search.
  auto r = dztest::Run({"/bin/sh", "-c", "find \"$0\" -type f -exec cat {} +", dir}, {});
  return r.out;
}

// Runs each command on a sealed and a plain store with both secrets in the environment, gathers
// all that was stored, printed or handed to the agent, and searches it for the secrets. Positive
// checks beside the negative ones show that the search would have found something.
TEST_F(StoreIntegrityTest, NoPasswordOrKeyInMediaCatalogueLogsExportProcessListOrAgentEnvironment) {
  // The agent is started through a wrapper that keeps what it was given.
  const std::string seen = src_ / "seen";
  const std::string wrapper = src_ / "agent.sh";
  // Records the environment, the arguments and the command line of the parent process, whose NUL
  // separators tr turns into spaces. The exec then puts the real agent in the wrapper's place,
  // with the same process id and open descriptors.
  dztest::WriteFile(wrapper, "#!/bin/sh\nenv >> " + seen + "\necho \"$@\" >> " + seen + "\ntr '\\0' ' ' < /proc/$PPID/cmdline >> " +
                                 seen + "\nexec " + kAgent + " \"$@\"\n");
  chmod(wrapper.c_str(), 0755);
  const std::string password = "Pw-7f3a9c21", passphrase = "store-passphrase-51e2";
  const std::vector<std::string> env = {"KVN_SESSION_PASSWORD=" + password, "KVN_STORE_PASSPHRASE=" + passphrase};
  ASSERT_EQ(kvn_.Run({"init", "--encrypt", "--passphrase-file", "/dev/null"}).status, 2) << "an empty passphrase";
  // The file ends in a newline but the environment variable does not, so the later commands open
  // the store only if init leaves the newline out of the passphrase.
  dztest::WriteFile(src_ / "phrase", passphrase + "\n");
  auto init = kvn_.Run({"init", "--encrypt", "--passphrase-file", src_ / "phrase"});
  ASSERT_EQ(init.status, 0) << Describe(init);
  // A plain store beside it, whose media keep the session header readable.
  KvnStore plain;
  for (KvnStore* store : {&kvn_, &plain}) {
    SetTreeTimes(src_.path());
    auto b = store->Run({"backup", "--agent", wrapper, "--keep-atime", "--encrypt", "--crc", tree()}, env);
    ASSERT_EQ(b.status, 0) << Describe(b);
    dztest::TempDir out;
    auto r = store->Run({"restore", "1", "--agent", wrapper, "--to", out.path()}, env);
    ASSERT_EQ(r.status, 0) << Describe(r);
    const auto diff = TreeDifferences(original_, At(out.path()));
    // The message is evaluated only when the expectation fails, so diff[0] is read only when there
    // is a difference.
    EXPECT_TRUE(diff.empty()) << diff[0];
    auto c = store->Run({"compare", "1", "--agent", wrapper, "--dir", out.path()}, env);
    EXPECT_EQ(c.status, 0) << Describe(c);
    auto v = store->Run({"verify", "--read-data"}, env);
    EXPECT_EQ(v.status, 0) << Describe(v);
    auto x = store->Run({"export", "1"}, env);
    ASSERT_EQ(x.status, 0) << Describe(x);
    // Gathered before the export with --with-password below, whose output is meant to hold the
    // password. The passphrase file lies in src_ and is not part of the search.
    const std::string everything = AllFiles(store->data.path()) + x.out + x.err + b.out + b.err + r.out + r.err +
                                   c.out + c.err + v.out + v.err + dztest::ReadFile(seen);
    EXPECT_FALSE(Contains(everything, password));
    EXPECT_FALSE(Contains(everything, passphrase));
    auto with = store->Run({"export", "1", "--with-password"}, env);
    ASSERT_EQ(with.status, 0) << Describe(with);
    EXPECT_TRUE(Contains(with.out, password)) << "asked for, the header keeps the password; " << with.out.size() << " bytes\n" << with.err;
  }
  // Without this, a wrapper that never ran would leave nothing to search and the checks above
  // would pass for no reason.
  EXPECT_TRUE(Contains(dztest::ReadFile(seen), "QZ_ENV_SOCKET_FD")) << "the wrapper ran";
  // The sealed store keeps no name of a file in the clear either.
  EXPECT_FALSE(Contains(AllFiles(kvn_.data.path() + "/media") + dztest::ReadFile(kvn_.data / "catalog.db"),
                        "small.txt"));
  // The counterpart to the check above: the same search finds the name in the plain store, so its
  // absence from the other one is the work of the sealing.
  EXPECT_TRUE(Contains(AllFiles(plain.data.path()), "small.txt"));
}

// Tries wrong secrets one at a time against a store that is otherwise in order, and ends with the
// right ones to show that no refusal harmed it.
TEST_F(StoreIntegrityTest, WrongPasswordOrStoreKeyIsRefusedBeforeAnyJob) {
  ASSERT_EQ(kvn_.Run(Sealed({"init", "--encrypt"})).status, 0);
  struct stat st {};
  ASSERT_EQ(stat(Key().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const int s = Backup(Sealed({"--encrypt"}), {"KVN_SESSION_PASSWORD=right-one"});
  // The compare case names a directory that does not exist, yet the password must be what is
  // complained about, so the password has to be checked first.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string says;
  } cases[] = {
      {{"restore", "1", "--to", src_ / "out"}, {"KVN_SESSION_PASSWORD=wrong-one"}, "wrong password for session"},
      {{"compare", "1", "--dir", src_ / "out"}, {"KVN_SESSION_PASSWORD=wrong-one"}, "wrong password for session"},
      {{"export", "1", "--with-password"}, {"KVN_SESSION_PASSWORD=wrong-one"}, "wrong password for session"},
  };
  for (const Case& c : cases) {
    auto r = kvn_.Run(Sealed(c.args), c.env);
    EXPECT_EQ(r.status, 3) << Describe(r);
    EXPECT_TRUE(Contains(r.err, c.says)) << Describe(r);
    // A refused restore must not even create its target directory.
    EXPECT_FALSE(dztest::FileExists(src_ / "out"));
  }
  // Without the key, or with another one (or one others may read).
  dztest::TempDir other;
  // Makes a well-formed key that belongs to another store, so the refusal below is about whose key
  // it is and not about its form.
  ASSERT_EQ(dztest::Run({kKvn, "--data", other.path(), "init", "--encrypt", "--key-file", src_ / "other.key"}, {}).status, 0);
  auto none = kvn_.Run({"list"});
  EXPECT_EQ(none.status, 3);
  EXPECT_TRUE(Contains(none.err, "--key-file")) << Describe(none);
  auto wrong = kvn_.Run({"--key-file", src_ / "other.key", "list"});
  EXPECT_EQ(wrong.status, 3);
  EXPECT_TRUE(Contains(wrong.err, "is not the key of the store")) << Describe(wrong);
  // The key itself is still right; only its mode is too open. It has to go back to 0600 before the
  // last restore, which would be refused otherwise.
  chmod(Key().c_str(), 0644);
  auto open = kvn_.Run(Sealed({"list"}));
  EXPECT_EQ(open.status, 3);
  EXPECT_TRUE(Contains(open.err, "mode 0644")) << Describe(open);
  chmod(Key().c_str(), 0600);
  EXPECT_EQ(kvn_.Run(Sealed({"restore", std::to_string(s), "--to", src_ / "out"}), {"KVN_SESSION_PASSWORD=right-one"}).status, 0);
}

TEST_F(StoreIntegrityTest, InitRefusesItsWrongUses) {
  dztest::WriteFile(src_ / "short.key", "not 32 bytes");
  // With the mode in order, the 12 bytes of content are the only thing left to object to.
  chmod((src_ / "short.key").c_str(), 0600);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  } cases[] = {
      {{"init", "--encrypt"}, 2, "needs --key-file FILE or --passphrase-file FILE"},
      {{"init", "--key-file", src_ / "k"}, 2, "only with init --encrypt"},
      {{"init", "--encrypt", "--key-file", src_ / "k", "--passphrase-file", src_ / "p"}, 2, "exclude each other"},
      {{"init", "--encrypt", "--key-file", src_ / "short.key"}, 3, "does not hold a key (32 bytes)"},
      {{"init", "extra"}, 2, ""},
  };
  for (const Case& c : cases) {
    // A new store for each case, so that no case meets what an earlier one left behind.
    KvnStore store;
    auto r = store.Run(c.args);
    EXPECT_EQ(r.status, c.status) << Describe(r);
    EXPECT_TRUE(Contains(r.err, c.says) || c.says.empty()) << Describe(r);
    // A refused init must not leave a half-made store, which would block a correct init later.
    EXPECT_FALSE(dztest::FileExists(store.data / "seal.conf")) << Describe(r);
  }
  // Twice on one store: the second is refused, and the store stays as it was.
  ASSERT_EQ(kvn_.Run(Sealed({"init", "--encrypt"})).status, 0);
  const std::string seal = dztest::ReadFile(kvn_.data / "seal.conf");
  // Given without --encrypt or a key, which is a valid command line, so the answer is status 3 for
  // the existing store and not 2 for wrong use.
  auto again = kvn_.Run({"init"});
  EXPECT_EQ(again.status, 3);
  EXPECT_TRUE(Contains(again.err, "is a store already")) << Describe(again);
  EXPECT_EQ(dztest::ReadFile(kvn_.data / "seal.conf"), seal);
}

TEST_F(StoreIntegrityTest, AnOldStoreWithTheClearPasswordInItsHeaderStillRestores) {
  const int s = Backup({"--encrypt"}, {"KVN_SESSION_PASSWORD=old-style"});
  // As an older server left it: the password in the header, no hash.
  {
    // Opening for both reading and writing keeps the rest of the file. The nine bytes of the
    // password go in from byte 180, and the end of the block closes the stream, so they are on
    // file before the server reads it.
    std::fstream f(kvn_.Media(s), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(180);
    f.write("old-style", 9);
  }
  // The store is not sealed, so its catalogue is an ordinary SQLite file that Python can change.
  // Dropping the table takes away the stored hash and leaves the header as the only record of the
  // password.
  auto py = dztest::Run({"/usr/bin/python3", "-c",
                         "import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); c.execute('DROP TABLE secrets'); c.commit()",
                         kvn_.data / "catalog.db"},
                        {});
  ASSERT_EQ(py.status, 0) << Describe(py);
  auto r = kvn_.Run({"restore", std::to_string(s), "--to", src_ / "out"}, {"KVN_SESSION_PASSWORD=old-style"});
  EXPECT_EQ(r.status, 0) << Describe(r);
  EXPECT_TRUE(TreeDifferences(original_, At(src_ / "out")).empty());
}

// One byte flipped at a time in each kind of session: verify names every one
// that matters, a sealed store refuses to restore any, and nothing altered
// comes back silently.
TEST_F(StoreIntegrityTest, FlippedBytesAreFoundAndNeverRestoredSilently) {
  struct Kind {
    const char* name;
    bool sealed;
    std::vector<std::string> options;
    bool dataCovered;  // a change of file data is visible (checksums, inflation or seals)
  } kinds[] = {
      {"plain", false, {}, false},
      {"compressed", false, {"--compress"}, false},
      {"checksummed", false, {"--crc"}, true},
      {"enciphered", false, {"--encrypt", "--crc"}, true},
      {"sealed", true, {}, true},
  };
  // Small files, so that records and data share the media about evenly.
  const std::string small = src_ / "small";
  mkdir(small.c_str(), 0755);
  mkdir((small + "/sub").c_str(), 0750);
  for (int i = 0; i < 16; ++i) {
    std::string text;
    // The files grow from 20 lines for file 0 to 215 lines for file 15.
    for (int line = 0; line < 20 + 13 * i; ++line) text += "line " + std::to_string(line) + " of file " + std::to_string(i) + "\n";
    // Numbers divisible by 3 go to the subdirectory, so f0 and f3 are below sub while f1, the
    // target of the link made later, stays at the top.
    dztest::WriteFile(small + (i % 3 ? "/f" : "/sub/f") + std::to_string(i) + ".txt", text);
  }
  dztest::WriteFile(small + "/empty", "");
  ASSERT_EQ(symlink("f1.txt", (small + "/link").c_str()), 0);
  FixTimes(small);
  const auto original = Tree(small);
  const std::string below = BelowMount(small);
  // The fixed seed makes the positions repeatable with the same library, as long as the media
  // sizes stay the same.
  std::mt19937 rng(18);
  const std::vector<std::string> env = {"KVN_SESSION_PASSWORD=flip-test"};
  int flips = 0;
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    KvnStore store;
    std::vector<std::string> pre = k.sealed ? std::vector<std::string>{"--key-file", src_ / (std::string(k.name) + ".key")}
                                            : std::vector<std::string>{};
    // The key option, if there is one, comes before the command. Each kind has its own store and
    // key file, so nothing carries over between kinds.
    auto run = [&](std::vector<std::string> args) {
      args.insert(args.begin(), pre.begin(), pre.end());
      return store.Run(args, env);
    };
    if (k.sealed) { ASSERT_EQ(run({"init", "--encrypt"}).status, 0); }
    std::vector<std::string> b = {"backup", "--keep-atime"};
    b.insert(b.end(), k.options.begin(), k.options.end());
    b.push_back(small);
    // Reading the files moves their access times, and --keep-atime would then record times other
    // than those in the snapshot taken above.
    FixTimes(small);
    ASSERT_EQ(run(b).status, 0);
    const std::string media = store.Media(1);
    const uint64_t size = store.MediaSize(1);
    for (int i = 0; i < 10; ++i, ++flips) {
      // Both bounds are inclusive, hence size - 1. The flips never change the length, so the size
      // is asked for only once per kind.
      const uint64_t at = std::uniform_int_distribution<uint64_t>(0, size - 1)(rng);
      Flip(media, at);
      auto v = run({"verify", "1", "--read-data"});
      dztest::TempDir out;
      auto r = run({"restore", "1", "--to", out.path()});
      // Compared even when the restore failed, because the result matters only together with both
      // statuses.
      const auto diff = TreeDifferences(original, out.path() + below);
      if (k.sealed) {
        // In a sealed store each byte counts: whatever position was drawn, verify must report it,
        // and the restore must fail with a message that names the session and the chunk or says
        // that the file is cut short.
        EXPECT_EQ(v.status, 1) << "byte " << at << "\n" << Describe(v);
        EXPECT_NE(r.status, 0) << "byte " << at << "\n" << Describe(r);
        EXPECT_TRUE(Contains(r.err, "session 1")) << Describe(r);
        EXPECT_TRUE(Contains(r.err, "chunk") || Contains(r.err, "cut short")) << Describe(r);
      } else if (v.status == 0 && r.status == 0 && !diff.empty()) {
        // Unseen and restored otherwise: only file data of a session whose
        // data nothing checks may differ.
        EXPECT_FALSE(k.dataCovered) << "byte " << at << ": " << diff[0];
        // Anything other than content, such as a name or a mode, comes from the records, and a
        // change there must not pass unnoticed even in the plain kind.
        for (const std::string& d : diff) EXPECT_TRUE(Contains(d, ": content")) << "byte " << at << ": " << d;
      }
      // Verify has to be at least as strict as the restore. The reverse is allowed: it may report
      // a byte that a restore gets over.
      if (v.status == 0 && r.status != 0) ADD_FAILURE() << "byte " << at << ": verify found nothing the restore did\n" << Describe(r);
      // Undoes the flip, so that each round has exactly one altered byte and the final verify
      // finds the media whole.
      Flip(media, at);
    }
    auto clean = run({"verify", "--read-data"});
    EXPECT_EQ(clean.status, 0) << Describe(clean);
  }
  // Five kinds with ten flips each; a kind added to the table changes this number.
  EXPECT_EQ(flips, 50);
}

// Works on the layout of a sealed file: 16 bytes of header, then chunks of 65576 bytes of which
// the last may be shorter. Each step starts again from the untouched copy in one, so the damages
// do not add up.
TEST_F(StoreIntegrityTest, ACutOffSealedFileAndAMovedChunkAreRefused) {
  ASSERT_EQ(kvn_.Run(Sealed({"init", "--encrypt"})).status, 0);
  Backup(Sealed({}));
  Backup(Sealed({}));
  const std::string one = dztest::ReadFile(kvn_.Media(1)), two = dztest::ReadFile(kvn_.Media(2));
  // Leaves at least two full chunks and a further piece, so chunk 1, altered below, is never the
  // last.
  ASSERT_GT(one.size(), 3u * 65576);
  // The last chunk dropped.
  const size_t whole = 16 + 65576 * ((one.size() - 16) / 65576);
  dztest::WriteFile(kvn_.Media(1), one.substr(0, whole == one.size() ? whole - 65576 : whole));
  auto v = kvn_.Run(Sealed({"verify", "1"}));
  EXPECT_EQ(v.status, 1);
  EXPECT_TRUE(Contains(v.out, "cut short")) << Describe(v);
  // Session 2's first chunk in place of session 1's.
  dztest::WriteFile(kvn_.Media(1), one.substr(0, 16) + two.substr(16, 65576) + one.substr(16 + 65576));
  v = kvn_.Run(Sealed({"verify", "1", "--read-data"}));
  EXPECT_EQ(v.status, 1);
  EXPECT_TRUE(Contains(v.out, "sealed chunk 0 of session 1")) << Describe(v);
  // A chunk altered in the middle: a local restore, which the device agent
  // reads through the server, fails on it and names it.
  std::string altered = one;
  // Past the header and chunk 0, 1000 bytes into chunk 1, which is the chunk the messages below
  // must name.
  altered[16 + 65576 + 1000] ^= 0x5A;
  dztest::WriteFile(kvn_.Media(1), altered);
  dztest::TempDir to;
  auto r = kvn_.Run(Sealed({"restore", "1", "--local", "--to", to.path()}));
  EXPECT_NE(r.status, 0) << Describe(r);
  EXPECT_TRUE(Contains(r.out + r.err, "sealed chunk 1 of session 1")) << Describe(r);
  r = kvn_.Run(Sealed({"compare", "1", "--local"}));
  EXPECT_NE(r.status, 0) << Describe(r);
  EXPECT_TRUE(Contains(r.out + r.err, "sealed chunk 1 of session 1")) << Describe(r);
  dztest::WriteFile(kvn_.Media(1), one);
  EXPECT_EQ(kvn_.Run(Sealed({"verify", "--read-data"})).status, 0);
}

TEST_F(StoreIntegrityTest, VerifyFindsMediaAndCatalogueThatDisagree) {
  Backup();
  Backup();
  EXPECT_EQ(kvn_.Run({"verify"}).status, 0);
  // A media file of no session, and a session without its media file.
  dztest::WriteFile(kvn_.data / "media/session-000009.kvn", "stray");
  // Moved out of the media directory, so that the file does not count as a second stray.
  ASSERT_EQ(rename(kvn_.Media(2).c_str(), (kvn_.data / "moved").c_str()), 0);
  auto v = kvn_.Run({"verify"});
  EXPECT_EQ(v.status, 1);
  EXPECT_TRUE(Contains(v.out, "session-000009.kvn: a media file of no session")) << v.out;
  EXPECT_TRUE(Contains(v.out, "session 2: its media file")) << v.out;
  // A number without a session is refused with 3, while something that is not a number is a wrong
  // command line and gives 2.
  EXPECT_EQ(kvn_.Run({"verify", "3"}).status, 3) << "no such session";
  EXPECT_EQ(kvn_.Run({"verify", "x"}).status, 2);
}

TEST_F(StoreIntegrityTest, VerifyChecksTheTarHeaderAtEachObjectsPosition) {
  Backup({"--format", "tar"});
  auto list = kvn_.Run({"list", "--json", "1"});
  ASSERT_EQ(list.status, 0) << Describe(list);
  // The member header of small.txt, found by its catalogue position.
  const size_t at = list.out.find("small.txt\"");
  ASSERT_NE(at, std::string::npos) << list.out;
  const size_t obj = list.out.rfind('{', at);
  auto field = [&](const char* name) {
    const size_t f = list.out.find(std::string("\"") + name + "\": ", obj);
    // Skips the name, its two quotes, the colon and the space: 9 characters for "chunk": before
    // the digits start.
    return std::stoull(list.out.substr(f + strlen(name) + 4));
  };
  // Chunks are counted in units of 16384 bytes, so chunk 2 with offset 512 means byte 33280 of the
  // media.
  const uint64_t pos = field("chunk") * 16384 + field("offset");
  EXPECT_EQ(kvn_.Run({"verify"}).status, 0);
  Flip(kvn_.Media(1), pos + 120);  // in its size field
  auto v = kvn_.Run({"verify"});
  EXPECT_EQ(v.status, 1);
  EXPECT_TRUE(Contains(v.out, "small.txt (at " + std::to_string(pos) + "): its tar header fails its checksum")) << v.out;
}

// Reading the data, a tar or cpio session is read whole: every header in
// order, the members' sizes and the archive's end, not only the headers the
// catalogue points at.
TEST_F(StoreIntegrityTest, VerifyReadsTarAndCpioSessionsWhole) {
  for (const char* format : {"tar", "cpio"}) {
    for (bool sealed : {false, true}) {
      SCOPED_TRACE(std::string(format) + (sealed ? " sealed" : ""));
      KvnStore store;
      auto keyed = [&](std::vector<std::string> args) { return sealed ? Sealed(args) : args; };
      if (sealed) {
        // The sealed tar round leaves its key file behind, and the cpio round is to begin without
        // one. In the first round there is nothing to remove, and the result is ignored.
        unlink(Key().c_str());
        ASSERT_EQ(store.Run(keyed({"init", "--encrypt"})).status, 0);
      }
      auto r = store.Run(keyed({"backup", "--format", format, tree()}));
      ASSERT_EQ(r.status, 0) << Describe(r);
      r = store.Run(keyed({"verify", "--read-data"}));
      EXPECT_EQ(r.status, 0) << Describe(r);
      // The steps below search and edit the archive in the clear, which a sealed media file does
      // not allow.
      if (sealed) continue;
      // The archive's last byte, past every member the catalogue knows.
      const std::string media = dztest::ReadFile(store.Media(1));
      Flip(store.Media(1), media.size() - 1);
      // Without --read-data the altered byte goes unnoticed, because no catalogue position points
      // at it.
      EXPECT_EQ(store.Run({"verify"}).status, 0);
      r = store.Run({"verify", "--read-data"});
      EXPECT_EQ(r.status, 1) << Describe(r);
      EXPECT_TRUE(Contains(r.out, "session 1: ")) << Describe(r);
      // A member's size made larger than the archive holds.
      dztest::WriteFile(store.Media(1), media);
      const size_t name = media.find("tree/small.txt");
      ASSERT_NE(name, std::string::npos);
      std::string cut = media;
      if (std::string(format) == "tar") {
        // Tar headers start at multiples of 512, so the name's position is rounded down: 1030
        // gives 1024.
        const size_t h = name - name % 512;
        // Eleven octal sevens are 8589934591 bytes, one less than 8 GiB and far more than the
        // archive holds.
        cut.replace(h + 124, 11, "77777777777");
        unsigned sum = 0;
        // The checksum counts its own eight bytes as spaces. It is computed anew so that the
        // header passes its check and the size alone is wrong.
        for (size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : uint8_t(cut[h + i]);
        char field[8];
        snprintf(field, sizeof field, "%06o", sum);
        // Six octal digits are enough, since 512 bytes add up to at most 130560. The NUL ends
        // them, and the eighth byte of the field stays as it was.
        cut.replace(h + 148, 7, std::string(field) + '\0');
      } else {
        // The nearest magic before the name starts the member's header. The size is the last
        // field, 11 octal digits from byte 65, and this format has no header checksum to put
        // right.
        const size_t h = media.rfind("070707", name);
        cut.replace(h + 65, 11, "77777777777");
      }
      dztest::WriteFile(store.Media(1), cut);
      r = store.Run({"verify", "--read-data"});
      EXPECT_EQ(r.status, 1) << Describe(r);
      EXPECT_TRUE(Contains(r.out, "is cut off")) << Describe(r);
    }
  }
}

TEST_F(StoreIntegrityTest, AKilledServerLeavesItsSessionFailedEvenWhenItsPidIsReused) {
  // The server and its agent are stopped together while the session's media
  // are being written, then killed; in a plain store the row then names a
  // process id that is alive (ours). A backup that ended before the stop is
  // tried again.
  const char* kKill = R"py(
import os, signal, sqlite3, subprocess, sys, time
kvn, data, tree, pid, key = sys.argv[1:6]
store = [kvn, "--data", data, "--quiet"] + (["--key-file", key] if key else [])
def status():
    if key:  # an encrypted catalogue: ask kvnserver (the stopped server still holds its lock)
        out = subprocess.run(store + ["list", "--json"], capture_output=True, text=True, timeout=60).stdout
        return "running" if '"running"' in out else "done"
    c = sqlite3.connect(data + "/catalog.db", timeout=10)
    row = c.execute("SELECT status FROM sessions WHERE number = 1").fetchone()
    c.close()
    return row[0] if row else "none"
for attempt in range(5):
    if attempt:
        for f in os.listdir(data + "/media"):
            os.unlink(data + "/media/" + f)
        os.unlink(data + "/catalog.db")
        if key:
            subprocess.run(store + ["init", "--encrypt"], check=True, stdout=subprocess.DEVNULL)
    p = subprocess.Popen(store + ["backup", "--slot-size", "16K", tree], start_new_session=True,
                         stdout=subprocess.DEVNULL)
    media = data + "/media/session-000001.kvn"
    # Stopped once the first bytes reached the media (behind a sealed file's
    # header) in the first attempts, or as soon as the media file is there.
    while p.poll() is None and not (os.path.exists(media) and (attempt > 2 or os.path.getsize(media) > (16 if key else 0))):
        time.sleep(0.0005)
    os.killpg(p.pid, signal.SIGSTOP)
    running = status() == "running"
    os.killpg(p.pid, signal.SIGKILL)
    p.wait()
    if running:
        if not key:
            c = sqlite3.connect(data + "/catalog.db", timeout=10)
            c.execute("UPDATE sessions SET owner_pid = ? WHERE number = 1", (int(pid),)); c.commit()
        print("killed with", os.path.getsize(media), "bytes on media")
        sys.exit(0)
sys.exit(1)
)py";
  for (bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plain");
    KvnStore store;
    const std::string key = sealed ? src_ / "kill.key" : "";
    auto run = [&](std::vector<std::string> args) {
      if (sealed) args.insert(args.begin(), {"--key-file", key});
      return store.Run(args);
    };
    ASSERT_EQ(run(sealed ? std::vector<std::string>{"init", "--encrypt"} : std::vector<std::string>{"init"}).status, 0);
    // The test's own process id is certain to be alive, so a server that only asks whether the
    // recorded process exists would take the dead session for a running one.
    auto r = dztest::RunFor(120, {"/usr/bin/python3", "-c", kKill, kKvn, store.data.path(), tree(),
                                  std::to_string(getpid()), key});
    ASSERT_EQ(r.status, 0) << Describe(r);
    auto list = run({"list", "--json"});
    ASSERT_EQ(list.status, 0) << Describe(list);
    EXPECT_TRUE(Contains(list.out, "\"failed\"")) << list.out << r.out;
    // A session cut off by a kill is incomplete but not damaged, so verify must have nothing to
    // report.
    auto v = run({"verify", "--read-data"});
    EXPECT_EQ(v.status, 0) << Describe(v) << r.out;
    // What reached the media can be restored; the next backup (whose agent
    // clears the ring the killed one left) is whole and sound, and no lock
    // file is left.
    dztest::TempDir out;
    auto partial = run({"restore", "1", "--to", out.path()});
    EXPECT_NE(partial.status, 0) << "the session is failed";
    // The restore may fail because the session did, but not by calling the data that reached the
    // media corrupt.
    EXPECT_FALSE(Contains(partial.err, "fails its check")) << Describe(partial);
    SetTreeTimes(src_.path());
    auto b = run({"backup", tree()});
    EXPECT_EQ(b.status, 0) << Describe(b);
    EXPECT_EQ(run({"verify", "--read-data"}).status, 0);
    EXPECT_FALSE(dztest::FileExists(store.data / "media/session-000001.lock"));
    EXPECT_FALSE(dztest::FileExists(store.data / "media/session-000002.lock"));
    // The killed agent's ring was reclaimed: every record of the object home
    // is cleared ("#") and its object gone.
    std::istringstream ipc(dztest::ReadFile(store.data / "agent/logs/uag.ipc"));
    for (std::string line; std::getline(ipc, line);) {
      if (line.empty()) continue;
      EXPECT_EQ(line[0], '#') << line;
      // The first character is the mark, the second the kind of object, m for shared memory or s
      // for semaphores, and the id follows from the third on.
      const int id = atoi(line.c_str() + 2);
      if (line.size() > 1 && line[1] == 'm') {
        struct shmid_ds ds;
        // IPC_STAT fails for an id that no longer exists, so success here would mean the segment
        // was left behind.
        EXPECT_NE(shmctl(id, IPC_STAT, &ds), 0) << line;
      } else if (line.size() > 1 && line[1] == 's') {
        struct semid_ds ds;
        EXPECT_NE(semctl(id, 0, IPC_STAT, &ds), 0) << line;
      }
    }
  }
}

TEST_F(StoreIntegrityTest, AForeignOrDamagedCatalogueIsAnErrorNamingTheFile) {
  struct Case {
    const char* what;
    std::string content;
    std::string says;
  } cases[] = {{"foreign", "CREATE TABLE notes(x)", "it has no meta table"},
               {"ours without a column", "CREATE TABLE meta(key, value); CREATE TABLE sessions(number); CREATE TABLE objects(session)",
                "its sessions table has no tape_name column"},
               {"damaged", std::string(4096, 'x'), "cannot be read"}};
  for (const Case& c : cases) {
    KvnStore store;
    const std::string db = store.data / "catalog.db";
    // Content that begins with CREATE is run as SQL and gives a real database with the wrong
    // tables. Anything else is written as raw bytes, which SQLite cannot open as a database.
    if (c.content.compare(0, 6, "CREATE") == 0) {
      ASSERT_EQ(dztest::Run({"/usr/bin/python3", "-c",
                             "import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); c.executescript(sys.argv[2]); c.commit()",
                             db, c.content},
                            {}).status,
                0);
    } else {
      dztest::WriteFile(db, c.content);
    }
    auto r = store.Run({"list"});
    EXPECT_EQ(r.status, 3) << c.what;
    // The message must give the full path, so that the user knows which file to look at.
    EXPECT_TRUE(Contains(r.err, db)) << c.what << "\n" << Describe(r);
    EXPECT_TRUE(Contains(r.err, c.says)) << c.what << "\n" << Describe(r);
    EXPECT_FALSE(Contains(r.out, "SESSION")) << c.what;
  }
}

}  // namespace
