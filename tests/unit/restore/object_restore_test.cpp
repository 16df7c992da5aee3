// Crafted sessions restored into a scratch destination through the parser and
// the object state machine.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>

#include <dirent.h>

#include "platform/file_flags.h"
#include "restore/dest_walk.h"
#include "restore_fixture.h"
#include "transform/compress.h"

namespace rtest {
namespace {

using ObjectRestore = RestoreTest;

// Tells whether path is a symbolic link holding exactly target. readlink adds no terminator, so
// the string is built from the returned length; a missing path or something that is not a link
// gives -1 and so false.
bool IsLinkTo(const std::string& path, const std::string& target) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n >= 0 && std::string(buf, size_t(n)) == target;
}

TEST_F(ObjectRestore, EveryObjectKindIsRecreated) {
  Session s;
  s.Dummy();
  s.Dir("d", 2, S_IFDIR | 0750);
  s.File("d/plain", "hello world", 3, S_IFREG | 04755);
  s.File("d/empty", "", 4);
  s.Link("d/sym", "plain", 5);
  s.File("d/hard1", "linked", 6, S_IFREG | 0600, 2);
  s.File("d/hard2", "linked", 6, S_IFREG | 0600, 2);
  s.Node("d/fifo", S_IFIFO | 0640, 7);
  if (geteuid() == 0) s.Node("d/null", S_IFCHR | 0666, 8, makedev(1, 3));
  s.File("newparent/deep/file", "made with its parents", 9);
  s.SessionTrailer();
  Feed(s.b);
  ASSERT_EQ(RestoreAll(), 0);

  struct stat st {};
  // The times are taken before the file is read back, since reading it can move the access time.
  ASSERT_EQ(stat(D("d/plain").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 04755u) << "set-user-ID kept after the owner change";
  EXPECT_EQ(st.st_mtime, 1600000000);
  EXPECT_EQ(st.st_atime, 1600000000 - 100);
  EXPECT_EQ(dztest::ReadFile(D("d/plain")), "hello world");
  ASSERT_EQ(stat(D("d/empty").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_TRUE(IsLinkTo(D("d/sym"), "plain"));
  struct stat h1 {}, h2 {};
  ASSERT_EQ(stat(D("d/hard1").c_str(), &h1), 0);
  ASSERT_EQ(stat(D("d/hard2").c_str(), &h2), 0);
  EXPECT_EQ(h1.st_ino, h2.st_ino) << "a later name is a link, not a copy";
  ASSERT_EQ(lstat(D("d/fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (geteuid() == 0) {
    ASSERT_EQ(lstat(D("d/null").c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, makedev(1, 3));
  }
  EXPECT_EQ(dztest::ReadFile(D("newparent/deep/file")), "made with its parents");
  EXPECT_EQ(stats_.nFilesMissed, 0u);
  // Seven is the three regular files with one name, the symbolic link, both hard-link names and
  // the fifo; as root the device makes eight. The directory d and the parents made for
  // newparent/deep/file are not in the count.
  EXPECT_EQ(stats_.filesToTarget, geteuid() == 0 ? 8u : 7u);
}

TEST_F(ObjectRestore, SparsePiecesLeaveHolesAndCompressedBlocksInflate) {
  Session s;
  s.Dummy();
  const std::string tail(8192, 'T');
  s.Begin(Stat(S_IFREG | 0644, 2), "sparse", 1048576 + tail.size());
  s.Hole(1048576, tail);
  s.End();
  // A compressed block, and one whose stored size equals its original size.
  std::string plain(20000, 'z');
  std::vector<unsigned char> packed(CompressBound(unsigned(plain.size())));
  CMPBUF_STRUCT c{2, 6, unsigned(plain.size()), 0};
  ASSERT_EQ(CompressBuffer(&c, packed.data(), reinterpret_cast<const unsigned char*>(plain.data()),
                           unsigned(packed.size())),
            0);
  // A compressed block is the original length as four little-endian bytes, then the packed bytes.
  // c.csize, filled in by CompressBuffer, says how many of those to append, as packed itself is
  // sized for the worst case.
  std::string block(4, '\0');
  dz::put_le32(block.data(), unsigned(plain.size()));
  block.append(reinterpret_cast<char*>(packed.data()), c.csize);
  std::string stored(4, '\0');
  // Length 3 followed by exactly 3 bytes: equal sizes mark the block as stored unpacked, so the
  // restore must copy "abc" rather than inflate it.
  dz::put_le32(stored.data(), 3);
  stored += "abc";
  s.Begin(Stat(S_IFREG | 0644, 3), "packed", plain.size() + 3);
  s.Stream(STREAM_ID_DATA, block, 0, STREAM_CLASS_DATA, STREAM_FLAG_COMPRESSED);
  s.Stream(STREAM_ID_DATA, stored, 0, STREAM_CLASS_DATA, STREAM_FLAG_COMPRESSED);
  s.End();
  s.SessionTrailer();
  Feed(s.b);
  SetCompressionVar(6, 2);
  ASSERT_EQ(RestoreAll(), 0);
  SetCompressionVar(0, 0);

  struct stat st {};
  ASSERT_EQ(stat(D("sparse").c_str(), &st), 0);
  EXPECT_EQ(uint64_t(st.st_size), 1048576 + tail.size());
  // st_blocks counts units of 512 bytes. The limit is 8192 + 65536 = 73728 bytes, which leaves
  // room for file system overhead but is far below the 1 MiB a written-out hole would take.
  EXPECT_LE(uint64_t(st.st_blocks) * 512, tail.size() + 65536) << "the hole is not allocated";
  std::string back = dztest::ReadFile(D("sparse"));
  EXPECT_EQ(back.substr(0, 1048576), std::string(1048576, '\0'));
  EXPECT_EQ(back.substr(1048576), tail);
  EXPECT_EQ(dztest::ReadFile(D("packed")), plain + "abc");
}

// Zeros that a sparse stream carries as data (its protected tail, or any
// block that could not be skipped) come back as holes, and the file keeps
// its exact size even when it ends in zeros.
TEST_F(ObjectRestore, ZeroRunsOfSparsePiecesBecomeHoles) {
  const std::string data(3000, 'd');
  // 20000 + 3000 + 42536 is 65536 bytes. The 3000 data bytes lie at 20000 to 22999 of it, so they
  // touch two 4096-byte blocks, 16384 to 20479 and 20480 to 24575; hence the limit of 8192
  // allocated bytes below. The zeros at the end write nothing, so the file's size has to be set in
  // its own right.
  const std::string tail = std::string(20000, '\0') + data + std::string(42536, '\0');
  const std::string front = std::string(200000, '\0') + "x";
  Session s;
  s.Dummy();
  s.Begin(Stat(S_IFREG | 0644, 2), "tail", 1048576 + tail.size());
  s.Hole(1048576, tail);
  s.End();
  s.Begin(Stat(S_IFREG | 0644, 3), "front", front.size());
  s.Hole(0, front);
  s.End();
  s.Begin(Stat(S_IFREG | 0644, 4), "plain", 100000);
  s.Stream(STREAM_ID_DATA, std::string(100000, '\0'));
  s.End();
  s.SessionTrailer();
  Feed(s.b);
  ASSERT_EQ(RestoreAll(), 0);

  struct stat st {};
  ASSERT_EQ(stat(D("tail").c_str(), &st), 0);
  EXPECT_EQ(uint64_t(st.st_size), 1048576 + tail.size());
  EXPECT_LE(uint64_t(st.st_blocks) * 512, 8192u) << "only the blocks holding data are allocated";
  EXPECT_TRUE(dztest::ReadFile(D("tail")) == std::string(1048576, '\0') + tail);
  ASSERT_EQ(stat(D("front").c_str(), &st), 0);
  EXPECT_EQ(uint64_t(st.st_size), front.size());
  EXPECT_LE(uint64_t(st.st_blocks) * 512, 8192u);
  EXPECT_TRUE(dztest::ReadFile(D("front")) == front);
  ASSERT_EQ(stat(D("plain").c_str(), &st), 0);
  EXPECT_GE(uint64_t(st.st_blocks) * 512, 100000u) << "zeros of an ordinary data stream are written";
}

TEST_F(ObjectRestore, ConflictPolicies) {
  // The times work against the policy where age must not matter: keeping holds even against a
  // newer tape copy, and overwriting goes ahead with an older one. For the age-based policy one
  // second decides: 1600000000 keeps the disk copy, 1600000001 replaces it.
  struct Case {
    int policy;
    uint32_t tapeTime;     // the disk copy has mtime 1600000000
    const char* onDisk;    // what "f" holds afterwards
    const char* newName;   // where the tape copy went, if elsewhere
  } cases[] = {
      {RESTORE_KEEP_EXISTING, 1700000000, "disk", nullptr},
      {RESTORE_OVERWRITE, 1500000000, "tape", nullptr},
      {RESTORE_OVERWRITE_OLDER, 1600000000, "disk", nullptr},  // equal times: kept
      {RESTORE_OVERWRITE_OLDER, 1600000001, "tape", nullptr},
      {RESTORE_RENAME_NEW, 1600000000, "disk", "f.KV3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "policy " << c.policy << " tape time " << c.tapeTime);
    // Runs the fixture's own steps by hand, so that each case begins anew rather than with the
    // files of the case before.
    TearDown();
    SetUp();
    // f.KV1 and f.KV2 are taken beforehand, so the renaming policy has to pass over both and
    // arrive at f.KV3.
    for (const char* n : {"f", "f.KV1", "f.KV2"}) {
      dztest::WriteFile(D(n), "disk");
      struct timespec t[2] = {{1600000000, 0}, {1600000000, 0}};
      utimensat(AT_FDCWD, D(n).c_str(), t, 0);
    }
    KVRestoreOpt = c.policy;
    Session s;
    s.File("f", "tape", 2, S_IFREG | 0644, 1, c.tapeTime);
    s.SessionTrailer();
    Feed(s.b);
    ASSERT_EQ(RestoreAll(), 0);
    EXPECT_EQ(dztest::ReadFile(D("f")), c.onDisk);
    if (c.newName) {
      EXPECT_EQ(dztest::ReadFile(D(c.newName)), "tape");
    }
    EXPECT_EQ(stats_.nFilesMissed, 0u);
  }
}

TEST_F(ObjectRestore, HostileEntriesStayInsideTheDestination) {
  const std::string victim = outside_ + "/victim";
  dztest::WriteFile(victim, "untouched");
  struct stat passwdBefore {};
  const bool havePasswd = stat("/etc/passwd", &passwdBefore) == 0;
  const std::string rel = "../outside";  // dest and outside are siblings

  Session s;
  s.Dummy();
  s.File(rel + "/victim", "overwritten", 2);                     // ".." escape
  s.File(outside_ + "/abs", "absolute", 3);                      // maps below the destination
  s.Link("esc", outside_, 4);                                    // a link out of the destination...
  s.File("esc/victim", "through the link", 5);                   // ...then a file through it
  s.Dir("esc/newdir", 6);                                        // ...and a directory through it
  s.File("../../../../../../etc/passwd", "root::0:0::/:/bin/sh", 7, S_IFREG | 0644, 2);
  s.File("passwd-link", "second name of the refused file", 7, S_IFREG | 0644, 2);
  s.Node("d/../../outside/fifo", S_IFIFO | 0644, 8);
  s.File("after", "the job goes on", 9);
  s.SessionTrailer();
  Feed(s.b);
  ASSERT_EQ(RestoreAll(), 0);

  EXPECT_EQ(dztest::ReadFile(victim), "untouched");
  EXPECT_FALSE(dztest::FileExists(outside_ + "/abs"));
  EXPECT_EQ(dztest::ReadFile(D(outside_.substr(1) + "/abs")), "absolute");
  EXPECT_FALSE(dztest::FileExists(outside_ + "/newdir"));
  EXPECT_FALSE(dztest::FileExists(outside_ + "/fifo"));
  EXPECT_TRUE(IsLinkTo(D("esc"), outside_)) << "the link itself is restored";
  if (havePasswd) {
    struct stat after {};
    ASSERT_EQ(stat("/etc/passwd", &after), 0);
    EXPECT_EQ(after.st_mtime, passwdBefore.st_mtime);
    EXPECT_EQ(after.st_size, passwdBefore.st_size);
  }
  // The second name of a refused file is restored as a file of its own.
  EXPECT_EQ(dztest::ReadFile(D("passwd-link")), "second name of the refused file");
  EXPECT_EQ(dztest::ReadFile(D("after")), "the job goes on");
  // Refused are ../outside/victim, esc/victim, esc/newdir, the passwd path and the fifo. The
  // absolute path, the link esc, passwd-link and after are all restored and do not count.
  EXPECT_EQ(stats_.nFilesMissed, 5u);

  // An entry record whose path is still absolute after the mapping.
  _uname u;
  init_stat(&u, &fh, (outside_ + "/direct").c_str());
  u.f.file_info = Stat(S_IFREG | 0644, 20);
  // The commands go straight to the object state machine without passing the parser, so its own
  // check has to refuse the path. The refused entry still gets its end command, and the count goes
  // from 5 to 6.
  tli_RS_SendWS(RS_OPENFILE, &u, UnameCommandSize(u));
  tli_RS_SendWS(RS_ENDF, "x", 1);
  EXPECT_FALSE(dztest::FileExists(outside_ + "/direct"));
  EXPECT_EQ(rest_err, REST_REFUSED);
  EXPECT_EQ(stats_.nFilesMissed, 6u);
  for (const char* name : {"../outside/victim", "esc/victim", "esc/newdir", "etc/passwd", "outside/fifo", "/direct"})
    EXPECT_TRUE(AnyText(name)) << "a message names " << name;
}

TEST_F(ObjectRestore, ALinkStandingInTheDestinationBlocksEverythingBelowIt) {
  ASSERT_EQ(symlink(outside_.c_str(), D("p").c_str()), 0);
  Session s;
  s.Dummy();
  s.File("keep", "k", 2);
  s.Dir("p/d", 3);
  s.File("p/f", "through the link", 4);
  s.Link("p/l", "x", 5);
  s.Node("p/fifo", S_IFIFO | 0644, 6);
  s.File("h1", "linked", 7, S_IFREG | 0644, 2);
  s.File("p/h2", "linked", 7, S_IFREG | 0644, 2);
  // Hard links are tried in both directions: p/h2 is refused although its first name h1 exists,
  // while h4 loses its first name p/h3 and has to be written from its own data.
  s.File("p/h3", "first name refused", 8, S_IFREG | 0644, 2);
  s.File("h4", "first name refused", 8, S_IFREG | 0644, 2);
  s.SessionTrailer();
  Feed(s.b);
  ASSERT_EQ(RestoreAll(), 0);
  auto names = [](const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) out.push_back(e->d_name);
      closedir(d);
    }
    return out;
  };
  // names(outside_)[0] is evaluated only when the check fails, which means the list has at least
  // one entry, so the index is valid.
  EXPECT_TRUE(names(outside_).empty()) << names(outside_)[0] << " was made outside the destination";
  EXPECT_TRUE(IsLinkTo(D("p"), outside_));
  EXPECT_EQ(dztest::ReadFile(D("keep")), "k");
  EXPECT_EQ(dztest::ReadFile(D("h1")), "linked");
  EXPECT_EQ(dztest::ReadFile(D("h4")), "first name refused") << "the second name of a refused file is a file of its own";
  // The six are p/d, p/f, p/l, p/fifo, p/h2 and p/h3, one for each entry below p.
  EXPECT_EQ(stats_.nFilesMissed, 6u);
  EXPECT_TRUE(AnyText(D("p") + " is a symbolic link"));
}

// Deeper than the descriptors the walk keeps open: the shallow ones are
// closed and walked again when the restore comes back to them.
TEST_F(ObjectRestore, DeepPathsOutgrowTheKeptDescriptors) {
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "a/";
  Session s;
  s.Dummy();
  s.File(deep + "f", "deep", 2);
  // The order of the entries matters: a/a/g brings the walk back up to the second level, and the
  // next file sends it down all 300 levels again.
  s.File("a/a/g", "shallow", 3);
  s.File(deep + "h", "deep again", 4);
  s.SessionTrailer();
  Feed(s.b);
  ASSERT_EQ(RestoreAll(), 0);
  EXPECT_EQ(dztest::ReadFile(D(deep + "f")), "deep");
  EXPECT_EQ(dztest::ReadFile(D("a/a/g")), "shallow");
  EXPECT_EQ(dztest::ReadFile(D(deep + "h")), "deep again");
  EXPECT_EQ(stats_.nFilesMissed, 0u);
  // Directories made only as parents are owner-only until the restore ends,
  // then open as tar would leave them.
  struct stat st {};
  ASSERT_EQ(stat(D(deep).c_str(), &st), 0);
  // RestoreAll leaves these directories at 0700; the explicit call that follows is what widens
  // them.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  DestOpenUpMadeDirectories();
  // umask can be read only by setting it, so it is set to 0 and put back at once. With a mask of
  // 022 the directories end up 0755, with 027 they end up 0750.
  const mode_t mask = umask(0);
  umask(mask);
  ASSERT_EQ(stat(D(deep).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u & ~mask);
  ASSERT_EQ(stat(D("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u & ~mask);
}

TEST_F(ObjectRestore, RestoringToTheRootKeepsAbsolutePathsAndPreexistingLinks) {
  // Original place: destination "/", paths are the original ones; a link that
  // was already there (not made by the session) is followed as before.
  EXPECT_EQ(UagRestorePathRefused("/etc/x", nullptr), 1);
  InitObjectRestore("/", 0, "/");
  EXPECT_EQ(UagRestorePathRefused("/etc/x", nullptr), 0);
  // Climbing is refused even here, where the root has nothing above it: the path goes one step
  // down and two up.
  EXPECT_EQ(UagRestorePathRefused("etc/../../x", nullptr), 1);
  // Marks /srv/l as a link made by the session. A path below it is then refused, even when written
  // without the leading slash, while the link's own name stays allowed.
  UagNoteRestoredLink("/srv/l");
  EXPECT_EQ(UagRestorePathRefused("srv/l/f", nullptr), 1);
  EXPECT_EQ(UagRestorePathRefused("/srv/l", nullptr), 0);
  InitObjectRestore(dest_.c_str(), 0, "/");
  EXPECT_EQ(UagRestorePathRefused((dest_ + "/a/b").c_str(), nullptr), 0);
  // The destination must match up to a slash: with dest_ as /t/dest, /t/destx/a has the same
  // leading characters but lies in a sibling directory.
  EXPECT_EQ(UagRestorePathRefused((dest_ + "x/a").c_str(), nullptr), 1);
}

TEST_F(ObjectRestore, HugeSizesAndTruncatedStreamsEndWithAStatusNotACrash) {
  {
    Session s;
    s.Dummy();
    // The entry claims a huge size and its block just under 2 GiB, but only 100 bytes follow. A
    // nonzero status of whatever kind is enough; the point is that neither number is taken at its
    // word.
    s.Begin(Stat(S_IFREG | 0644, 2), "huge", 0xFFFFFFFFFFull);
    s.StreamHeader(STREAM_ID_DATA, 0, 0x7FFFFFF0u, 0, STREAM_CLASS_DATA, STREAM_FLAG_COMPRESSED);
    s.Zeros(100);
    Feed(s.b);
    SetCompressionVar(6, 2);
    EXPECT_NE(RestoreAll(), 0);
    SetCompressionVar(0, 0);
  }
  TearDown();
  SetUp();
  {
    Session s;
    s.Dummy();
    s.Begin(Stat(S_IFREG | 0644, 2), "cut", 200000);
    s.StreamHeader(STREAM_ID_DATA, 0, 200000, 0, STREAM_CLASS_DATA, 0);
    s.Zeros(30000);  // the session ends long before the block does
    Feed(s.b);
    EXPECT_EQ(RestoreAll(), P16_TRUNCATED);
    EXPECT_NE(strstr(P16DamageReason, "ends inside a data stream"), nullptr) << P16DamageReason;
  }
}

// A damaged record is reported, and the parser finds the record after it.
TEST_F(ObjectRestore, ADamagedRecordIsPassedOverToTheNextOne) {
  struct Case {
    const char* name;
    void (*damaged)(Session&);
    const char* reason;
  };
  const Case cases[] = {
      {"stream header without its signature",
       [](Session& s) {
         s.Begin(Stat(S_IFREG | 0644, 3), "bad", 5);
         s.Raw(std::string(STREAM_HEADER_SIZE, '\x11').data(), STREAM_HEADER_SIZE);
         s.Zeros(600);
         s.End();
       },
       "damaged stream header"},
      {"data beyond the recorded size",
       [](Session& s) {
         s.Begin(Stat(S_IFREG | 0644, 3), "bad", 5);
         s.Data(std::string(3000, 'x'));
         s.End();
       },
       "beyond the size"},
      {"two status copies that differ",
       [](Session& s) {
         const size_t at = s.b.size();
         s.Begin(Stat(S_IFREG | 0644, 3), "bad", 5);
         uint8_t other[U_STAT_SIZE];
         PackUStat(Stat(S_IFREG | 0777, 3), other);
         // Overwrites one copy of the status, at FH_UNIX_INFO_INDEX past the record's first four
         // bytes, with one that has mode 0777 instead of 0644. The other copy stays as Begin wrote
         // it, so the two differ in the mode.
         memcpy(s.b.data() + at + 4 + FH_UNIX_INFO_INDEX, other, sizeof other);
         s.Data("12345");
         s.End();
       },
       "status copies differ"},
      {"damaged trailer",
       [](Session& s) {
         s.File("bad", "12345", 3);
         s.b[s.b.size() - FILE_TRAILER_SIZE] ^= 0xFF;
       },
       "damaged file trailer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Session s;
    s.Dummy();
    s.File("first", "one", 2);
    c.damaged(s);
    s.File("later", "two", 4);
    s.SessionTrailer();
    Feed(s.b);
    int r = RestoreAll();
    ASSERT_EQ(r, P16_DAMAGED);
    EXPECT_NE(strstr(P16DamageReason, c.reason), nullptr) << P16DamageReason;
    // RestoreAll stops at the damage and returns. P16Resync moves the parser on to the next
    // record, and only then does a second RestoreAll pick up "later" from the same session;
    // "first" was restored before the stop.
    ASSERT_EQ(P16Resync(), 0);
    EXPECT_EQ(RestoreAll(), 0);
    EXPECT_EQ(dztest::ReadFile(D("first")), "one");
    EXPECT_EQ(dztest::ReadFile(D("later")), "two");
  }
}

// Bytes that do not add up to the recorded size: the entry is reported by
// name and counted as missed, and the job goes on.
TEST_F(ObjectRestore, AnEntryShortOfItsRecordedSizeIsMissed) {
  Session s;
  s.Dummy();
  // 1 shifted left by 48 is 281474976710656, the number in the expected message, set against the
  // three bytes of "abc". RestoreAll returns 0 for this and needs no resync, unlike the damaged
  // records above.
  s.Begin(Stat(S_IFREG | 0644, 2), "short", uint64_t(1) << 48);
  s.Data("abc");
  s.End();
  s.File("later", "two", 3);
  s.SessionTrailer();
  Feed(s.b);
  EXPECT_EQ(RestoreAll(), 0);
  EXPECT_EQ(CountMsg(300309), 1);
  EXPECT_TRUE(AnyText("short: the session does not hold it whole: the session holds 3 of its 281474976710656 bytes"));
  EXPECT_EQ(stats_.nFilesMissed, 1u);
  EXPECT_EQ(dztest::ReadFile(D("later")), "two");
}

TEST_F(ObjectRestore, EveryTrailerChecksumIsCheckedOnItsOwn) {
  FTCRCFlag = 1;
  Session s;
  s.Dummy();
  s.File("good", "checked data", 2);
  s.Begin(Stat(S_IFREG | 0644, 3), "bad", 5);
  s.Data("12345");
  s.End(0, 0xDEADBEEF);
  s.Dir("dir", 4);
  s.Begin(Stat(S_IFREG | 0644, 5), "unchecked", 3);
  s.Data("old");
  s.End(0, 0);  // a trailer without its checksum
  s.File("later", "still checked", 6);
  s.Begin(Stat(S_IFREG | 0644, 7), "bad later", 5);
  s.Data("67890");
  s.End(0, 0x12345678);
  // Zero is the true checksum of a run of zeros, so a 0 in the trailer is not enough to call it
  // absent. This entry must pass, while "unchecked" has a 0 over nonzero data and gets message
  // 300194.
  s.File("zeros", std::string(100, '\0'), 8);  // whose checksum is 0
  s.SessionTrailer();
  Feed(s.b);
  ASSERT_EQ(RestoreAll(), 0);
  EXPECT_EQ(CountMsg(300193), 2);
  EXPECT_TRUE(AnyText("bad later"));
  EXPECT_EQ(CountMsg(300194), 1);
  EXPECT_EQ(FTCRCFlag, 1) << "one trailer without a checksum does not switch checking off";
  EXPECT_EQ(stats_.nFilesMissed, 3u);
  EXPECT_EQ(dztest::ReadFile(D("later")), "still checked");
  EXPECT_EQ(dztest::ReadFile(D("zeros")), std::string(100, '\0'));
}

TEST_F(ObjectRestore, FileFlagsAreAppliedLast) {
  Session s;
  s.Dummy();
  s.Begin(Stat(S_IFREG | 0644, 2), "flagged", 4);
  s.Data("data");
  s.Flags(UF_NODUMP);
  s.End();
  s.SessionTrailer();
  Feed(s.b);
  ASSERT_EQ(RestoreAll(), 0);
  EXPECT_EQ(dztest::ReadFile(D("flagged")), "data");
  uint32_t flags = 0;
  // The contents are checked before this skip, so a file system without flags still tests the
  // restore itself. A get that fails for another reason leaves flags at 0 and is caught by the
  // last check.
  if (GetFileFlags(D("flagged").c_str(), &flags) != 0 && FlagsUnsupported(errno))
    GTEST_SKIP() << "no inode flags on this file system";
  EXPECT_EQ(flags & UF_NODUMP, UF_NODUMP);
}

// A new file takes over what its directory passes on; the flags of the
// session win, also when they are none.
TEST_F(ObjectRestore, FileFlagsReplaceWhatTheDirectoryPassesOn) {
  ASSERT_EQ(mkdir(D("nodump").c_str(), 0755), 0);
  if (SetFileFlags(D("nodump").c_str(), UF_NODUMP) != 0) GTEST_SKIP() << "no inode flags here";
  Session s;
  s.Dummy();
  s.Begin(Stat(S_IFREG | 0644, 2), "nodump/plain", 4);
  s.Data("data");
  s.Flags(0);
  s.End();
  s.SessionTrailer();
  Feed(s.b);
  ASSERT_EQ(RestoreAll(), 0);
  uint32_t flags = ~0u;
  ASSERT_EQ(GetFileFlags(D("nodump/plain").c_str(), &flags), 0);
  EXPECT_EQ(flags & UF_NODUMP, 0u);
  SetFileFlags(D("nodump").c_str(), 0);
}

// A file entry whose name is taken by a symbolic link replaces the link; the
// link's target is never written.
TEST_F(ObjectRestore, AFileReplacesALinkStandingAtItsName) {
  const std::string victim = outside_ + "/linked";
  dztest::WriteFile(victim, "outside");
  ASSERT_EQ(symlink(victim.c_str(), D("f").c_str()), 0);
  KVRestoreOpt = RESTORE_OVERWRITE;
  Session s;
  s.File("f", "tape", 2, S_IFREG | 0644, 1, 1600000000);
  s.SessionTrailer();
  Feed(s.b);
  ASSERT_EQ(RestoreAll(), 0);
  struct stat st {};
  // lstat is needed because stat would follow a link left in place and report its regular target,
  // and the type check would pass all the same.
  ASSERT_EQ(lstat(D("f").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(dztest::ReadFile(D("f")), "tape");
  EXPECT_EQ(dztest::ReadFile(victim), "outside");
}

TEST_F(ObjectRestore, TarHardLinkTargetsMapUnderTheDestination) {
  // The common path is stripped from the link target, with or without a leading slash: under
  // /data/home, /data/home/u/a becomes u/a below the destination. A target outside it keeps its
  // full path, and RESTORE_OPT_WHOLE_PATH strips nothing.
  struct Case {
    uint32_t options;
    const char* common;
    const char* link;
    std::string expected;
  } cases[] = {
      {0, "/data/home", "/data/home/u/a", dest_ + "/u/a"},
      {0, "/data/home", "data/home/u/a", dest_ + "/u/a"},
      {0, "/data/home", "/elsewhere/x", dest_ + "/elsewhere/x"},
      {RESTORE_OPT_WHOLE_PATH, "/data/home", "/data/home/u/a", dest_ + "/data/home/u/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    InitObjectRestore(dest_.c_str(), c.options, c.common);
    snprintf(lnkname, sizeof lnkname, "%s", c.link);
    char out[4096];
    ASSERT_EQ(GetTarHDLinkPath(out), 0);
    EXPECT_EQ(out, c.expected);
  }
}

// A tar hard link whose target lies behind a link planted in the destination
// links nothing: the outside file never gains a name inside.
TEST_F(ObjectRestore, TarHardLinkTargetsAreWalkedWithoutFollowingLinks) {
  dztest::WriteFile(outside_ + "/secret", "theirs");
  ASSERT_EQ(symlink(outside_.c_str(), D("p").c_str()), 0);
  dztest::WriteFile(D("mine"), "ours");
  // No tar archive is parsed here: the format, the entry type and, in the loop, the link name are
  // globals set by hand before the open and end commands are sent. The format is put back at the
  // end.
  CurrentTapeFormat = TAPE_FORMAT_TAR;
  tartype = 1;
  struct Case {
    const char* link;
    bool made;
  } cases[] = {{"/data/p/secret", false}, {"/data/mine", true}};
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    const std::string name = "h" + std::to_string(i++);
    snprintf(lnkname, sizeof lnkname, "%s", c.link);
    _uname u;
    init_stat(&u, &fh, name.c_str());
    u.f.file_info = Stat(S_IFREG | 0644, 20, 2);
    tli_RS_SendWS(RS_OPENFILE, &u, UnameCommandSize(u));
    // A hard link carries no data, so the end command follows the open at once.
    tli_RS_SendWS(RS_ENDF, nullptr, 0);
    EXPECT_EQ(dztest::FileExists(D(name)), c.made);
  }
  struct stat st {};
  ASSERT_EQ(stat((outside_ + "/secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
  ASSERT_EQ(stat(D("mine").c_str(), &st), 0);
  // The count of 2 is mine itself plus h1; secret keeps its 1, which shows that h0 was not linked
  // to it.
  EXPECT_EQ(st.st_nlink, 2u);
  EXPECT_EQ(stats_.nFilesMissed, 1u);
  EXPECT_TRUE(AnyText(D("p") + " is a symbolic link"));
  CurrentTapeFormat = TAPE_FORMAT_UFF;
}

}  // namespace
}  // namespace rtest
