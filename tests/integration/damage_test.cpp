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
std::vector<Damage> Damages(const std::string& media, int turn, bool checksummed,
                            const std::map<std::string, Node>& tree) {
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
    const auto node = tree.find(r.path);
    const bool regular = node != tree.end() && S_ISREG(node->second.st.st_mode);
    if (checksummed && regular && !data.empty() && data[0].size > 0) {
      d.push_back({name + ": data byte", Flip(media, data[0].at + STREAM_HEADER_SIZE + data[0].size / 2)});
      d.push_back({name + ": trailer checksum", Flip(media, r.trailer + 251)});
    }
  }
  // Overwritten and cut off.
  const RecordAt* big = nullptr;
  for (const RecordAt& r : recs)
    if (r.path == "big.bin") big = &r;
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

class DamageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeTree(src_.path());
    SetTreeTimes(src_.path());
    original_ = Tree(tree());
  }
  std::string tree() const { return src_ / "tree"; }
  int Backup(std::vector<std::string> extra, std::vector<std::string> env = {}) {
    std::vector<std::string> args = {"backup", "--keep-atime", "--agent-arg", "-sparse"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(tree());
    SetTreeTimes(src_.path());
    auto r = kvn_.Run(args, env);
    EXPECT_EQ(r.status, 0) << Describe(r);
    return ++sessions_;
  }
  TempDir src_, work_;
  Kvn kvn_;
  int sessions_ = 0;
  std::map<std::string, Node> original_;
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
    for (Damage& d : Damages(dztest::ReadFile(kvn_.Media(k.session)), turn++, k.checksummed, original_))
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
        c.differences = TreeDifferences(original_, to);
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

}  // namespace
