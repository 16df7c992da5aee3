// Damaged sessions through kvnserver: real sessions of the every-kind tree,
// their media bytes damaged (bytes flipped, headers overwritten, the media cut
// short), restored and compared. A damaged session is never restored as good:
// either the tree comes back whole or the job exits non-zero and names what it
// could not restore.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/byteorder.h"
#include "integration/kvn_fixture.h"
#include "integration/tree_fixture.h"
#include "support/test_support.h"

namespace {

using dztest::TempDir;
using namespace kvntest;

// ---- Where the records lie on media --------------------------------------------------------

struct StreamAt {
  size_t at;  // its header
  uint32_t id, size;
};
struct RecordAt {
  size_t at;  // the file header
  std::string path;
  std::vector<StreamAt> streams;  // the end-of-streams header last
  size_t trailer = 0;
  std::vector<StreamAt> Data() const {
    std::vector<StreamAt> d;
    for (const StreamAt& s : streams)
      if (s.id == STREAM_ID_DATA || s.id == STREAM_ID_SPARSE) d.push_back(s);
    return d;
  }
};

std::vector<RecordAt> Layout(const std::string& media, size_t* sessionTrailer) {
  std::vector<RecordAt> out;
  size_t at = PACKED_SESSION_HEADER_SIZE;
  while (at + PACKED_FILE_HEADER_SIZE <= media.size()) {
    if (IsSessionTrailer(Bytes(media, at, SESSION_TRAILER_PROBE))) {
      *sessionTrailer = at;
      return out;
    }
    RecordAt r{at, "", {}, 0};
    at += PACKED_FILE_HEADER_SIZE;
    for (;;) {
      STREAM_HEADER s{};
      SwapStreamHeader(Bytes(media, at, STREAM_HEADER_SIZE), &s);
      r.streams.push_back({at, s.dwStreamID, s.dwStreamSizeLow});
      at += STREAM_HEADER_SIZE;
      if (s.dwStreamID == STREAM_ID_END) break;
      if (s.dwStreamID == STREAM_ID_PATH) r.path = media.substr(at, strnlen(media.data() + at, s.dwStreamSizeLow));
      at += s.dwStreamSizeLow + StreamPadding(s.dwStreamSizeLow);
    }
    at += RecordPadding(at);
    r.trailer = at;
    at += FILE_TRAILER_SIZE;
    out.push_back(r);
  }
  *sessionTrailer = 0;
  return out;
}

struct Damage {
  std::string what;
  std::string media;
};

std::string Flip(std::string m, size_t at) {
  m[at] = char(m[at] ^ 0x5A);
  return m;
}
std::string Overwrite(std::string m, size_t at, size_t n, char c) {
  m.replace(at, n, n, c);
  return m;
}

// The damage done to one session. Every record gets one kind of damage in
// turn (shifted by `turn` so that each session kind meets each kind at other
// records), and the media are cut at a few places.
//
// What no reader can see is left out on purpose: the bytes of a path (a name
// changed into another valid name), the padding (it carries nothing), and the
// file data of sessions without checksums: plain and enciphered data have no
// redundancy, and a changed byte of deflate data may inflate to other bytes of
// the same length. Those sessions are damaged in what can be checked: record
// and stream headers, sizes, status copies and trailers. Checksummed sessions
// also have the data of their regular files and their trailer checksums
// damaged (the checksum covers file data, not the target of a link).
// Records name entries below the session's root: `below` is the tree's own
// path there, with its "/", that the tree's relative paths follow.
std::vector<Damage> Damages(const std::string& media, int turn, bool checksummed,
                            const std::map<std::string, Node>& tree, const std::string& below) {
  size_t sessionTrailer = 0;
  const std::vector<RecordAt> recs = Layout(media, &sessionTrailer);
  std::vector<Damage> d;
  if (recs.size() < 10 || sessionTrailer == 0) {
    ADD_FAILURE() << "cannot lay out the session (" << recs.size() << " records)";
    return d;
  }
  constexpr int kKinds = 7;
  for (size_t i = 0; i < recs.size(); ++i) {
    const RecordAt& r = recs[i];
    const std::vector<StreamAt> data = r.Data();
    const StreamAt& end = r.streams.back();
    const std::string name = r.path.empty() ? "(root)" : r.path;
    switch ((int(i) + turn) % kKinds) {
      case 0:
        d.push_back({name + ": header signature", Flip(media, r.at + 1)});
        break;
      case 1:  // fSize, third byte
        d.push_back({name + ": recorded size", Flip(media, r.at + 294)});
        break;
      case 2:  // the mode in the header's status copy
        d.push_back({name + ": header status copy", Flip(media, r.at + 4 + 1 + 8)});
        break;
      case 3:
        d.push_back({name + ": stream header overwritten",
                     Overwrite(media, data.empty() ? end.at : data[data.size() / 2].at, STREAM_HEADER_SIZE, '\0')});
        break;
      case 4:
        if (!data.empty())
          d.push_back({name + ": stream size", Flip(media, data[0].at + 13)});
        else
          d.push_back({name + ": stream signature", Flip(media, end.at + 2)});
        break;
      case 5:
        d.push_back({name + ": trailer signature", Flip(media, r.trailer)});
        break;
      case 6:
        d.push_back({name + ": end-of-streams id", Flip(media, end.at + 4)});
        break;
    }
    const auto node = r.path.compare(0, below.size(), below) == 0 ? tree.find(r.path.substr(below.size())) : tree.end();
    const bool regular = node != tree.end() && S_ISREG(node->second.st.st_mode);
    if (checksummed && regular && !data.empty() && data[0].size > 0) {
      d.push_back({name + ": data byte", Flip(media, data[0].at + STREAM_HEADER_SIZE + data[0].size / 2)});
      d.push_back({name + ": trailer checksum", Flip(media, r.trailer + 251)});
    }
  }
  // Overwritten and cut off.
  const RecordAt* big = nullptr;
  for (const RecordAt& r : recs)
    if (r.path == below + "big.bin") big = &r;
  if (!big) {
    ADD_FAILURE() << "no big.bin in the session";
    return d;
  }
  d.push_back({"big.bin: whole header overwritten", Overwrite(media, big->at, PACKED_FILE_HEADER_SIZE, '\xAA')});
  d.push_back({"cut inside big.bin's data", media.substr(0, big->Data()[big->Data().size() / 2].at + 1000)});
  d.push_back({"cut inside a file header", media.substr(0, recs[recs.size() / 2].at + 100)});
  d.push_back({"cut before the session trailer", media.substr(0, sessionTrailer)});
  d.push_back({"session trailer overwritten", Overwrite(media, sessionTrailer, 512, '\0')});
  return d;
}

// ---- The sweep ------------------------------------------------------------------------------

class DamageTest : public FixtureTreeTest {
 protected:
  TempDir work_;
};

// A restore's output names a path when it says it in one of its lines.
// (a path below the destination, or one relative to it).
bool Names(const std::string& said, const std::string& rel) {
  for (const std::string& form : {"/" + rel + ":", " " + rel + ":", "/" + rel + "\n"})
    if (said.find(form) != std::string::npos) return true;
  return false;
}

const char* const kDamageMessages[] = {"AE300309", "AE300310", "AE300311", "AW300193", "AW300194"};

TEST_F(DamageTest, EveryDamagedSessionIsRestoredWholeOrReported) {
  const std::string pw = "KVN_SESSION_PASSWORD=damage-pass";
  struct Kind {
    const char* name;
    std::vector<std::string> backup;
    bool checksummed;
    int session = 0;
  };
  std::vector<Kind> kinds = {{"plain", {}, false}, {"compressed", {"--compress"}, false},
                             {"checksummed", {"--crc"}, true}, {"enciphered", {"--encrypt"}, false}};
  for (Kind& k : kinds) k.session = Backup(k.backup, {pw});

  struct Case {
    const Kind* kind;
    Damage damage;
    dztest::RunResult restore, compare;
    bool compared = false;
    std::vector<std::string> differences;
  };
  std::vector<Case> cases;
  int turn = 0;
  for (const Kind& k : kinds)
    for (Damage& d : Damages(dztest::ReadFile(kvn_.Media(k.session)), turn++, k.checksummed, original_,
                             (BelowMount(tree()) + "/").substr(1)))
      cases.push_back({&k, std::move(d), {}, {}, false, {}});
  ASSERT_GT(cases.size(), 60u);

  // A few workers, each on a copy of the store.
  constexpr int kWorkers = 3;
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      const std::string store = work_ / ("store" + std::to_string(w));
      std::filesystem::copy(kvn_.data.path(), store, std::filesystem::copy_options::recursive);
      for (size_t i = next++; i < cases.size(); i = next++) {
        Case& c = cases[i];
        char media[64];
        snprintf(media, sizeof media, "/media/session-%06d.kvn", c.kind->session);
        dztest::WriteFile(store + media, c.damage.media);
        const std::string to = work_ / ("out" + std::to_string(i));
        const std::string n = std::to_string(c.kind->session);
        c.restore = dztest::Run({kKvn, "--data", store, "--quiet", "restore", n, "--to", to, "--make-dirs"},
                                {pw, "ASAN_OPTIONS=exitcode=66"});
        c.differences = TreeDifferences(original_, to + BelowMount(tree()));
        std::filesystem::remove_all(to);
        if (i % 3 == 0) {
          c.compared = true;
          c.compare = dztest::Run({kKvn, "--data", store, "--quiet", "compare", n}, {pw, "ASAN_OPTIONS=exitcode=66"});
        }
      }
    });
  }
  for (auto& t : workers) t.join();

  int reported = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind->name) + ", " + c.damage.what);
    const std::string said = c.restore.out + c.restore.err;
    for (const char* crash : {"killed by signal", "exit status 66", "Sanitizer", "runtime error"})
      EXPECT_EQ(said.find(crash), std::string::npos) << said;
    if (c.restore.status == 0) {
      EXPECT_TRUE(c.differences.empty()) << "exit 0 with a different tree: " << c.differences.front() << "\n"
                                         << said;
    } else {
      ++reported;
      bool damageSaid = false;
      for (const char* m : kDamageMessages) damageSaid = damageSaid || said.find(m) != std::string::npos;
      EXPECT_TRUE(damageSaid) << "the failure does not say what was damaged:\n" << said;
      // Every entry that did not come back is named, unless a record whose
      // header was damaged (it has no name) or the end of the job is reported.
      const bool unnamed = said.find("AE300310") != std::string::npos || said.find("AE300311") != std::string::npos;
      if (!unnamed) {
        for (const std::string& diff : c.differences) {
          const std::string rel = diff.substr(0, diff.find(": "));
          EXPECT_TRUE(Names(said, rel)) << diff << " is not named:\n" << said;
        }
      }
    }
    if (c.compared) {
      const std::string csaid = c.compare.out + c.compare.err;
      EXPECT_EQ(c.compare.status != 0, c.restore.status != 0) << "compare: " << csaid << "\nrestore: " << said;
    }
  }
  // Most of the damage aims at what can be checked: it must be found.
  EXPECT_GT(reported, int(cases.size()) * 3 / 4);
}

// ---- Damage a user met ------------------------------------------------------------------------

class DamagedSessionTest : public ::testing::Test {
 protected:
  std::string Tree() const { return src_ / "t"; }
  // The path a record holds for an entry of the tree: below the session's root.
  std::string R(const std::string& rel) const { return (BelowMount(Tree()) + "/" + rel).substr(1); }
  // Where a restore --to `to` puts the tree.
  std::string At(const std::string& to) const { return to + BelowMount(Tree()); }
  // Backs up the tree; the media bytes of the session.
  std::string Backup(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"backup"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(Tree());
    auto r = kvn_.Run(args);
    EXPECT_EQ(r.status, 0) << Describe(r);
    return dztest::ReadFile(kvn_.Media(1));
  }
  dztest::RunResult Restore(const std::string& to) { return kvn_.Run({"restore", "1", "--to", to, "--make-dirs"}); }
  dztest::RunResult Compare() { return kvn_.Run({"compare", "1"}); }
  const RecordAt& Record(const std::vector<RecordAt>& recs, const std::string& path) {
    for (const RecordAt& r : recs)
      if (r.path == path) return r;
    ADD_FAILURE() << path << " is not in the session";
    return recs.front();
  }
  TempDir src_, dst_;
  Kvn kvn_;
};

// One overwritten stream header in the middle of a big file: the file is
// named and missed, and every entry after it is still restored.
TEST_F(DamagedSessionTest, AStreamHeaderOverwrittenInABigFileMissesThatFileOnly) {
  ASSERT_EQ(mkdir(Tree().c_str(), 0755), 0);
  dztest::WriteFile(Tree() + "/big.bin", Pattern(6 * 1024 * 1024, 4));
  for (int i = 0; i < 40; ++i) dztest::WriteFile(Tree() + "/f" + std::to_string(i), "file " + std::to_string(i) + "\n");
  ASSERT_EQ(mkdir((Tree() + "/sub").c_str(), 0755), 0);
  for (int i = 0; i < 30; ++i) dztest::WriteFile(Tree() + "/sub/g" + std::to_string(i), Pattern(5000 + i, i));
  std::string media = Backup();
  size_t trailer = 0;
  const auto recs = Layout(media, &trailer);
  const auto data = Record(recs, R("big.bin")).Data();
  ASSERT_GT(data.size(), 4u);
  media.replace(data[data.size() / 2].at, STREAM_HEADER_SIZE, STREAM_HEADER_SIZE, '\0');
  dztest::WriteFile(kvn_.Media(1), media);

  auto r = Restore(dst_ / "out");
  EXPECT_NE(r.status, 0) << Describe(r);
  EXPECT_NE((r.out + r.err).find("big.bin: the session does not hold it whole"), std::string::npos) << Describe(r);
  EXPECT_NE(r.out.find("1 missed"), std::string::npos) << Describe(r);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(dztest::ReadFile(At(dst_ / "out") + "/f" + std::to_string(i)), "file " + std::to_string(i) + "\n") << i;
  }
  for (int i = 0; i < 30; ++i) {
    EXPECT_TRUE(dztest::ReadFile(At(dst_ / "out") + "/sub/g" + std::to_string(i)) == Pattern(5000 + i, i)) << i;
  }
  auto c = Compare();
  EXPECT_NE(c.status, 0) << Describe(c);
  EXPECT_NE((c.out + c.err).find("big.bin: the session does not hold it whole"), std::string::npos) << Describe(c);
}

// A compressed file of many blocks, backed up on several cores, restores and
// compares the same whether one or several cores inflate it; a block in its
// middle that does not inflate is reported with the file's path, what lies
// before it is restored in order, and every entry after it is restored. The
// same for a small file, whose blocks are inflated beside the walk.
TEST_F(DamagedSessionTest, ABlockThatDoesNotInflateInTheMiddleOfAFileIsNamed) {
  ASSERT_EQ(mkdir(Tree().c_str(), 0755), 0);
  std::string text;
  for (int i = 0; text.size() < 3 * 1024 * 1024; ++i) text += "line " + std::to_string(i * 7919 % 100003) + " of the log\n";
  dztest::WriteFile(Tree() + "/big.log", text);
  dztest::WriteFile(Tree() + "/c.log", text.substr(0, 40000));
  for (int i = 0; i < 20; ++i) dztest::WriteFile(Tree() + "/f" + std::to_string(i), "file " + std::to_string(i) + "\n");
  std::string media = Backup({"--compress", "--compress-workers", "4"});
  for (const char* workers : {"1", "4"}) {
    SCOPED_TRACE(std::string(workers) + " inflating");
    const std::string to = dst_ / (std::string("whole") + workers);
    auto r = kvn_.Run({"restore", "1", "--to", to, "--compress-workers", workers});
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_TRUE(dztest::ReadFile(At(to) + "/big.log") == text);
    EXPECT_TRUE(dztest::ReadFile(At(to) + "/c.log") == text.substr(0, 40000));
    auto c = kvn_.Run({"compare", "1", "--compress-workers", workers});
    EXPECT_EQ(c.status, 0) << Describe(c);
    EXPECT_NE(c.out.find(", 0 differences"), std::string::npos) << c.out;
  }

  size_t trailer = 0;
  const auto recs = Layout(media, &trailer);
  const auto data = Record(recs, R("big.log")).Data();
  ASSERT_GT(data.size(), 8u);
  const size_t bad = data.size() / 2;
  // What the blocks before it hold (each compressed block starts with its
  // inflated size); a first byte 0xFF is a deflate block of the reserved type.
  size_t before = 0;
  for (size_t i = 0; i < bad; ++i) before += dz::get_le32(reinterpret_cast<const unsigned char*>(media.data()) + data[i].at + STREAM_HEADER_SIZE);
  ASSERT_LT(before, text.size());
  media[data[bad].at + STREAM_HEADER_SIZE + 4] = '\xFF';
  const auto small = Record(recs, R("c.log")).Data();
  ASSERT_FALSE(small.empty());
  media[small[0].at + STREAM_HEADER_SIZE + 4] = '\xFF';
  dztest::WriteFile(kvn_.Media(1), media);

  auto r = Restore(dst_ / "out");
  EXPECT_NE(r.status, 0) << Describe(r);
  EXPECT_NE((r.out + r.err).find("big.log: the session does not hold it whole"), std::string::npos) << Describe(r);
  EXPECT_NE((r.out + r.err).find("c.log: the session does not hold it whole"), std::string::npos) << Describe(r);
  EXPECT_NE(r.out.find("2 missed"), std::string::npos) << Describe(r);
  const std::string got = dztest::ReadFile(At(dst_ / "out") + "/big.log");
  EXPECT_GE(got.size(), before);
  EXPECT_TRUE(got.compare(0, before, text, 0, before) == 0) << "the blocks before the damaged one differ";
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(dztest::ReadFile(At(dst_ / "out") + "/f" + std::to_string(i)), "file " + std::to_string(i) + "\n") << i;
  }
  auto c = Compare();
  EXPECT_NE(c.status, 0) << Describe(c);
  EXPECT_NE((c.out + c.err).find("big.log: the session does not hold it whole"), std::string::npos) << Describe(c);
  EXPECT_NE((c.out + c.err).find("c.log: the session does not hold it whole"), std::string::npos) << Describe(c);
}

// Sizes the data do not match: a header that claims far more than its
// stream holds, and a stream that claims more than its header allows.
TEST_F(DamagedSessionTest, ASizeTheDataDoNotMatchIsReported) {
  ASSERT_EQ(mkdir(Tree().c_str(), 0755), 0);
  dztest::WriteFile(Tree() + "/three", "abc");
  dztest::WriteFile(Tree() + "/other", "other data\n");
  dztest::WriteFile(Tree() + "/zlast", "last\n");
  const std::string whole = Backup();
  size_t trailer = 0;
  const auto recs = Layout(whole, &trailer);
  struct Case {
    const char* name;
    std::string media;
  };
  std::vector<Case> cases;
  {
    std::string m = whole;  // 281 TB recorded (high word 0x10000), 3 bytes stored
    m[Record(recs, R("three")).at + 296 + 2] = '\x01';
    cases.push_back({"header claims 281 TB", m});
  }
  {
    std::string m = whole;  // the data stream says 3 + 65536 bytes
    m[Record(recs, R("three")).Data()[0].at + 12 + 2] = '\x01';
    cases.push_back({"stream longer than the file", m});
  }
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    dztest::WriteFile(kvn_.Media(1), k.media);
    const std::string to = dst_ / k.name;
    auto r = Restore(to);
    EXPECT_NE(r.status, 0) << Describe(r);
    EXPECT_NE((r.out + r.err).find("three: the session does not hold it whole"), std::string::npos) << Describe(r);
    EXPECT_EQ(dztest::ReadFile(At(to) + "/zlast"), "last\n") << "the entries after it are restored";
    auto c = Compare();
    EXPECT_NE(c.status, 0) << Describe(c);
    EXPECT_NE((c.out + c.err).find("three"), std::string::npos) << Describe(c);
  }
}

// Sessions written with --crc are checked without being asked, each trailer
// on its own: one without a checksum does not switch the check off for the
// ones after it.
TEST_F(DamagedSessionTest, ChecksummedSessionsAreAlwaysCheckedTrailerByTrailer) {
  ASSERT_EQ(mkdir(Tree().c_str(), 0755), 0);
  dztest::WriteFile(Tree() + "/a", Pattern(3000, 1));
  dztest::WriteFile(Tree() + "/b", Pattern(3000, 2));
  dztest::WriteFile(Tree() + "/c", Pattern(3000, 3));
  std::string media = Backup({"--crc"});
  size_t trailer = 0;
  const auto recs = Layout(media, &trailer);
  media.replace(Record(recs, R("a")).trailer + 250, 4, 4, '\0');  // a's checksum gone
  const StreamAt c = Record(recs, R("c")).Data()[0];
  media[c.at + STREAM_HEADER_SIZE + 100] ^= 1;  // one bit of c's data
  dztest::WriteFile(kvn_.Media(1), media);

  auto r = Restore(dst_ / "out");
  EXPECT_NE(r.status, 0) << Describe(r);
  const std::string said = r.out + r.err;
  const std::string out = At(dst_ / "out");
  EXPECT_NE(said.find("Checksum mismatch for " + out + "/c"), std::string::npos) << said;
  EXPECT_NE(said.find("No checksum recorded for " + out + "/a"), std::string::npos) << said;
  EXPECT_EQ(said.find(out + "/b"), std::string::npos) << said;
  EXPECT_NE(r.out.find("2 missed"), std::string::npos) << said;

  auto k = Compare();
  EXPECT_NE(k.status, 0) << Describe(k);
  EXPECT_NE((k.out + k.err).find("Checksum mismatch for " + Tree() + "/c"), std::string::npos) << Describe(k);
}

}  // namespace
