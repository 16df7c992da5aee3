// The server's protocol handling against a scripted agent: what a backup lays
// on media and in the catalogue, agents that die or abort, job reports and
// messages, and the reads that serve a session back.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/byteorder.h"
#include "support/test_support.h"
#include "tape/qfa.h"
#include "tape/records.h"
#include "tape/db_records.h"
#include "tools/kvnserver/catalog.h"
#include "tools/kvnserver/chain.h"
#include "tools/kvnserver/job.h"
#include "tools/kvnserver/media.h"
#include "tools/kvnserver/output.h"
#include "tools/kvnserver/session_walk.h"
#include "tools/kvnserver/statement.h"
#include "unit/kvnserver/peer.h"

using namespace kvntest;
using kvn::ObjectRow;

namespace {

// Collects what a job reports. The tests look at the vectors after Join has returned, when the job
// adds nothing more.
class Recorder : public kvn::JobObserver {
 public:
  // The code is not kept, so the tests can check severity, number and text only.
  void Message(uint32_t severity, uint32_t number, unsigned code, const std::string& text) override {
    messages.push_back({severity, number, text});
  }
  void Note(const std::string& text) override { notes.push_back(text); }
  struct Msg {
    uint32_t severity, number;
    std::string text;
  };
  std::vector<Msg> messages;
  std::vector<std::string> notes;
};

// Gives each test a data directory and an open catalogue, shared by all jobs the test runs one
// after another.
class Protocol : public ::testing::Test {
 protected:
  // The directory has to be set up before the catalogue is opened in it. A fatal failure here
  // keeps gtest from running the test body.
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(kvn::EnsureDataDir(dir_.path(), &err)) << err;
    ASSERT_TRUE(cat_.Open(dir_.path(), true)) << cat_.error();
  }

  // Each call reserves a new session number in the catalogue before a job exists, so a test that
  // runs several jobs calls it once for each and finds the session again by reservedSession.
  kvn::JobConfig Backup() {
    kvn::SessionRow r;
    r.tapeName = "T";
    r.startTime = 1;
    kvn::JobConfig c;
    c.kind = kvn::JobKind::Backup;
    c.dataDir = dir_.path();
    c.tape = {"T", 7};
    c.reservedSession = cat_.ReserveSession(r);
    return c;
  }

  std::string MediaOf(int64_t session) { return dztest::ReadFile(dir_.path() + "/" + kvn::MediaName(session)); }

  // Declared before cat_, so that it is destroyed after it: the catalogue goes before its
  // directory does.
  dztest::TempDir dir_;
  kvn::Catalog cat_;
};

// Rows joined to a root that the end of the session replaced are moved below
// the new one: only those of the given seq ranges, and only what lay below
// the old root (an absolute path stays as it is).
TEST_F(Protocol, RebasedRowsMoveBelowTheNewRoot) {
  kvn::SessionRow r;
  r.tapeName = "T";
  const int64_t n = cat_.ReserveSession(r);
  ASSERT_GT(n, 0);
  // FinishSession below finds the session by this number, so one reserved session serves all the
  // cases.
  r.number = n;
  struct Case {
    const char* old;
    const char* now;
    // "/srcx/a" starts with the letters of "/src" but does not lie below it, so a plain prefix
    // comparison would move it wrongly. The cases with "/" check that no slash is doubled or lost:
    // "/x" becomes "/home/x", and "/home/u/f" becomes "/f".
    std::vector<std::pair<std::string, std::string>> paths;  // stored -> after
  } cases[] = {
      {"/src", "/data/src", {{"/src", "/data/src"}, {"/src/a", "/data/src/a"}, {"/src/d/b c", "/data/src/d/b c"},
                             {"/srcx/a", "/srcx/a"}, {"/etc/abs", "/etc/abs"}}},
      {"/", "/home", {{"/", "/home"}, {"/x", "/home/x"}, {"/y/z", "/home/y/z"}}},
      {"/home/u", "/", {{"/home/u/f", "/f"}, {"/home/u", "/"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.old) + " -> " + c.now);
    ASSERT_TRUE(cat_.FinishSession(r, {}, true)) << cat_.error();  // no rows left from the case before
    std::vector<kvn::ObjectRow> rows;
    for (const auto& [stored, after] : c.paths) {
      kvn::ObjectRow o;
      o.session = n;
      // The seq is the index in the case's list, which lets the results below be compared by
      // position.
      o.seq = int64_t(rows.size());
      o.path = stored;
      o.kind = "file";
      rows.push_back(o);
    }
    kvn::ObjectRow outside;  // a row outside the ranges keeps its path
    outside.session = n;
    // The ranges given below end at 4 at most, so 100 is in none of them.
    outside.seq = 100;
    // Lies below the old root on purpose: by its path alone the row would be moved, so it stays
    // only if the seq ranges are respected. For "/" no second slash is added.
    outside.path = std::string(c.old) + (std::string(c.old) == "/" ? "kept" : "/kept");
    outside.kind = "file";
    rows.push_back(outside);
    ASSERT_TRUE(cat_.InsertObjects(rows)) << cat_.error();
    // Both ends of a range are included. Five paths give {0, 1} and {2, 4}, three give {2, 2}, and
    // two give {2, 1}, a range that holds nothing and must do no harm.
    ASSERT_TRUE(cat_.RebaseObjects(n, {{0, 1}, {2, int64_t(c.paths.size()) - 1}}, c.old, c.now)) << cat_.error();
    std::map<int64_t, std::string> got;
    for (const kvn::ObjectRow& o : cat_.ListObjects(n)) got[o.seq] = o.path;
    for (size_t i = 0; i < c.paths.size(); ++i) EXPECT_EQ(got[int64_t(i)], c.paths[i].second) << c.paths[i].first;
    EXPECT_EQ(got[100], outside.path);
  }
}

TEST_F(Protocol, BackupLaysTheSessionOnMediaAndCataloguesEveryObjectAtItsPosition) {
  kvn::JobConfig cfg = Backup();
  const int64_t number = cfg.reservedSession;
  ServerRun run(&cat_, cfg);
  Peer& a = run.peer();
  a.OpenSession("/home/u");
  // Full path to the offset in the session at which the agent began the object, as SendObject
  // returns it; the catalogued positions are checked against it.
  std::map<std::string, size_t> at;
  at["/home/u"] = a.SendObject("", S_IFDIR | 0755, "");
  at["/home/u/a.txt"] = a.SendObject("a.txt", S_IFREG | 0644, "hello");  // 3 bytes of stream padding
  // Longer than a 16-bit packet length: the high half travels in the status word.
  at["/home/u/big"] = a.SendObject("big", S_IFREG | 0600, std::string(100000, 'x'));
  at["/home/u/sub"] = a.SendObject("sub", S_IFDIR | 0700, "");
  at["/home/u/sub/lnk"] = a.SendObject("sub/lnk", S_IFLNK | 0777, "a.txt", /*detail=*/false);
  // Five objects sent and none missed; the 5 turns up again in the files column of the session
  // row.
  a.CloseSession(5, 0);
  a.EndJob();
  EXPECT_TRUE(a.AtEnd()) << "the server closes the connection after ACK_EOJ";
  const kvn::JobResult& r = run.Join();

  EXPECT_TRUE(r.endOfJob);
  EXPECT_EQ(r.failure, "");
  const std::string media = MediaOf(number);
  // The peer keeps its own copy of what it sent as session data, and the stored file must equal it
  // byte for byte, with nothing added or left out.
  EXPECT_EQ(media, std::string(a.media.begin(), a.media.end()));
  kvn::WalkedSession w;
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(media.data()), media.size());
  ASSERT_TRUE(kvn::WalkSession(bytes, TAPE_FORMAT_UFF, &w)) << w.error;
  ASSERT_EQ(w.objects.size(), 5u);
  EXPECT_EQ(w.objects[2].path, "big");
  EXPECT_EQ(kvn::ObjectData(bytes, w.objects[2]), std::string(100000, 'x'));
  // The trailer is one packed file header long, so nothing may follow it on media.
  EXPECT_EQ(w.trailerOffset + PACKED_FILE_HEADER_SIZE, media.size()) << "the session trailer ends the session";
  // Each object's trailer starts on a 512-byte boundary, so the data before it must have been
  // padded up to one.
  for (const auto& o : w.objects) EXPECT_EQ(o.trailerOffset % 512, 0u) << o.path;

  auto s = cat_.GetSession(number);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, kvn::kStatusOk);
  EXPECT_EQ(s->root, "/home/u");
  EXPECT_EQ(s->type, SESSION_TYPE_FS);
  EXPECT_EQ(s->files, 5);   // from the database end record
  // This cannot come from the data sent, which is more than 100,000 bytes. The bytes column
  // checked next is the length of the media file instead.
  EXPECT_EQ(s->kbytes, 7);
  EXPECT_EQ(s->bytes, int64_t(media.size()));
  auto objs = cat_.ListObjects(number);
  ASSERT_EQ(objs.size(), 5u);
  for (const ObjectRow& o : objs) {
    SCOPED_TRACE(o.path);
    // Fatal, because at[] would add a missing path with offset 0 and the comparison would then be
    // made against a made-up position.
    ASSERT_TRUE(at.count(o.path));
    QFAPosition pos{};
    // The catalogue keeps a position as chunk and offset within the chunk, so the plain offset is
    // converted the same way before comparing.
    QFAFromSessionOffset(at[o.path], &pos);
    EXPECT_EQ(o.chunk, pos.chunk);
    EXPECT_EQ(o.offset, pos.offset);
    EXPECT_EQ(o.uid, 1234);
    EXPECT_EQ(o.mtime, 1700000000);
    // A third source for the same position: the walker finds the record by reading the media,
    // without the catalogue or the peer's offsets.
    EXPECT_TRUE(std::any_of(w.objects.begin(), w.objects.end(), [&](const kvn::WalkedObject& x) {
      return x.offset == at[o.path];
    })) << "a record begins at the catalogued position";
  }
  // Rows come back in the order the objects were sent, so the indexes here follow the SendObject
  // calls above.
  EXPECT_EQ(objs[0].path, "/home/u");
  EXPECT_EQ(objs[0].kind, "dir");
  EXPECT_EQ(objs[2].size, 100000);
  EXPECT_EQ(objs[2].kind, "file");
  EXPECT_EQ(objs[4].kind, "link");  // named by its path stream alone
  // The data of "big" alone spans more than six chunks of 16,384 bytes, so the next record cannot
  // begin in chunk 0.
  EXPECT_GT(objs[3].chunk, 0) << "the record after the large file lies in a later chunk";
}

// The directory lists a job sends reach each of its sessions' chain records
// exactly as if they had all been kept to the end of the job and written
// then: parts of a directory in a row and apart joined, empty directories
// kept, the lists of every session of the job in each, more of them than a
// batch of the catalogue writer, and the same when the agent dies.
TEST_F(Protocol, DirectoryListsWrittenWhileTheJobRunsAreThoseOfTheWholeJob) {
  using Parts = std::vector<std::pair<std::string, std::vector<std::string>>>;
  // Reads the stored lists of one session as a map from directory to its names, so that whole sets
  // can be compared whatever order the rows have.
  auto stored = [&](int64_t session) {
    std::map<std::string, std::string> out;
    kvn::Stmt q(cat_.handle(), "SELECT dir, names FROM listings WHERE session = ?");
    q.bind(session);
    while (q.step() == SQLITE_ROW) out[q.s(0)] = q.s(1);
    return out;
  };
  // "/s" comes three times, twice in a row and once after other directories, and must end up as
  // one list. "/s/d" is empty here and gets its only name in the second session.
  Parts first = {{"/s", {"a", "b"}}, {"/s", {"c"}}, {"/s/d", {}}, {"/s/e", {"x"}}, {"/s", {"z"}}};
  for (int i = 0; i < 700; ++i) first.push_back({"/s/m/" + std::to_string(i), {"f", "g" + std::to_string(i)}});
  first.push_back({"/s/big", {}});  // more names than the writer takes in one go
  // The names are 12 characters each, so with a separator this one directory comes to about 1.5
  // million bytes and has to be split over many packets.
  for (int i = 0; i < 120000; ++i) first.back().second.push_back("name-" + std::to_string(1000000 + i));
  first.push_back({"/s/big2", first.back().second});
  // "/s/e" and "/s/d" were already listed in the first session, so their parts must be joined
  // across sessions; the empty part for "/t" must not wipe out "q".
  const Parts second = {{"/s/e", {"y"}}, {"/t", {"q"}}, {"/t", {}}, {"/s/d", {"late"}}};
  for (const bool dies : {false, true}) {
    SCOPED_TRACE(dies ? "the agent dies in the second session" : "the job ends normally");
    kvn::JobConfig cfg = Backup();
    ServerRun run(&cat_, cfg);
    Peer& a = run.peer();
    auto send = [&](const Parts& parts) {
      for (const auto& [dir, names] : parts) {
        PNT_FILELIST l;
        PTFileListStart(&l, dir.c_str());
        // Sends the packet as filled so far; the same list is started again by the caller when
        // more names follow.
        auto flush = [&] {
          auto b = PTFileListBytes(&l);
          a.Send(TLI_PT_FILELIST, Bytes(b.begin(), b.end()), 33);
        };
        // A name that does not fit is not lost: the full packet is sent, a new one for the same
        // directory is started and the name appended again. It must fit there, or it could not be
        // sent at all.
        for (const std::string& n : names)
          if (!PTFileListAppend(&l, n.c_str())) {  // the packet is full: the rest follows in the next
            flush();
            PTFileListStart(&l, dir.c_str());
            ASSERT_TRUE(PTFileListAppend(&l, n.c_str()));
          }
        // Runs even if no name was added, since an empty directory is told by a packet without
        // names.
        flush();
      }
    };
    a.OpenSession("/s");
    a.SendObject("", S_IFDIR | 0755, "");
    send(first);
    a.CloseSession(1, 0);
    a.media.clear();  // the second session has media of its own
    a.OpenSession("/t");
    a.SendObject("", S_IFDIR | 0755, "");
    send(second);
    // When the agent dies, the second session gets no end and the job no end of job, yet the lists
    // sent before that must be kept.
    if (!dies) {
      a.CloseSession(1, 0);
      a.EndJob();
    }
    const kvn::JobResult& r = run.Join();
    ASSERT_EQ(r.sessions.size(), 2u);
    EXPECT_EQ(r.sessions[1].status, dies ? kvn::kStatusFailed : kvn::kStatusOk);

    // The same parts kept whole and written at the end, as a session of their own.
    kvn::DirListings whole;
    // The cast gives both pointers one type, without which the braced list would have none. The
    // parts go in as sent, first session then second, because the order of names within a
    // directory depends on it.
    for (const Parts* parts : {static_cast<const Parts*>(&first), &second})
      for (const auto& [dir, names] : *parts) ASSERT_TRUE(whole.Add(dir, names));
    kvn::SessionRow other;
    other.tapeName = "T";
    kvn::ChainRow row;
    // A new session number keeps the reference lists apart from those the job itself wrote.
    row.session = cat_.ReserveSession(other);
    std::string err;
    ASSERT_TRUE(kvn::RecordChain(cat_, row, whole, &err)) << err;
    const auto want = stored(row.session);
    // The first session has "/s", "/s/d", "/s/e", 700 directories under "/s/m" and the two big
    // ones, 705 in all; the second adds only "/t".
    ASSERT_EQ(want.size(), 706u);
    // The names are joined by NUL bytes, so the length must be given: four letters and three
    // separators make 7. A plain literal would end after "a".
    EXPECT_EQ(want.at("/s"), std::string("a\0b\0c\0z", 7));
    EXPECT_EQ(want.at("/s/d"), "late");

    // They were written as the job ran, under its first session.
    EXPECT_EQ(run.job().listingsHome(), r.sessions[0].number);
    // Nothing is left in memory, so RecordChain below has to find the lists through listingsHome.
    EXPECT_TRUE(run.job().listings().empty());
    // Compared before RecordChain is called for the job's sessions, which shows that the rows were
    // already there.
    EXPECT_EQ(stored(r.sessions[0].number), want);
    // Each session of the job gets the lists of the whole job, not just its own, and this includes
    // the one in which the agent died.
    for (const kvn::SessionSummary& s : r.sessions) {
      row.session = s.number;
      ASSERT_TRUE(kvn::RecordChain(cat_, row, run.job().listingsHome(), run.job().listings(), &err)) << err;
      EXPECT_EQ(stored(s.number), want) << "session " << s.number;
    }
    // Recorded again, a session keeps what it listed, no more.
    row.session = r.sessions[0].number;
    // For this session the source and the target are the same, so recording it again must neither
    // double the names nor remove them.
    ASSERT_TRUE(kvn::RecordChain(cat_, row, run.job().listingsHome(), run.job().listings(), &err)) << err;
    EXPECT_EQ(stored(row.session), want);
  }
}

TEST_F(Protocol, AnAgentThatDiesMidObjectLeavesAFailedSessionWithTheCutOffObjectMarkedIncomplete) {
  kvn::JobConfig cfg = Backup();
  // Kept outside the inner block, as the session is looked up again after the server run has been
  // destroyed.
  const int64_t first = cfg.reservedSession;
  {
    ServerRun run(&cat_, cfg);
    Peer& a = run.peer();
    a.OpenSession("/data");
    a.SendObject("", S_IFDIR | 0755, "");
    // The data is sent whole but the trailer is withheld, so the object counts as cut off even
    // though all seven bytes arrived.
    a.SendObject("half", S_IFREG | 0644, "partial", true, /*trailer=*/false);
    const kvn::JobResult& r = run.Join();  // the agent's end closes here
    EXPECT_FALSE(r.endOfJob);
    EXPECT_NE(r.failure.find("ended"), std::string::npos) << r.failure;
    ASSERT_EQ(r.sessions.size(), 1u);
    EXPECT_EQ(r.sessions[0].status, kvn::kStatusFailed);
  }
  auto s = cat_.GetSession(first);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, kvn::kStatusFailed);
  EXPECT_NE(s->message.find("ended"), std::string::npos) << s->message;
  // The message for the user names the object by its full path, root joined with the relative
  // name.
  EXPECT_NE(s->message.find("/data/half, which is cut off"), std::string::npos) << s->message;
  auto objs = cat_.ListObjects(first);
  ASSERT_EQ(objs.size(), 2u) << "the object without its trailer is catalogued too";
  EXPECT_EQ(objs[0].path, "/data");
  EXPECT_FALSE(objs[0].incomplete);
  EXPECT_EQ(objs[1].path, "/data/half");
  // The flag is what tells the cut-off object from a whole one; the root directory, which had its
  // trailer, must not carry it.
  EXPECT_TRUE(objs[1].incomplete);
  ASSERT_EQ(cat_.ListIncomplete(first).size(), 1u);

  // The next job runs normally.
  kvn::JobConfig next = Backup();
  // The number of the failed session is not used again, so its media and rows stay its own.
  EXPECT_GT(next.reservedSession, first);
  ServerRun run(&cat_, next);
  Peer& a = run.peer();
  a.OpenSession("/data");
  a.SendObject("", S_IFDIR | 0755, "");
  a.SendObject("f", S_IFREG | 0644, "data");
  // Two objects written and one missed. The job ends normally, so it is this count alone that
  // makes the session incomplete.
  a.CloseSession(2, 1);
  a.EndJob();
  const kvn::JobResult& r = run.Join();
  EXPECT_TRUE(r.endOfJob);
  auto s2 = cat_.GetSession(next.reservedSession);
  ASSERT_TRUE(s2);
  EXPECT_EQ(s2->status, kvn::kStatusIncomplete) << "a missed file makes the session incomplete";
  EXPECT_EQ(s2->missed, 1);
  EXPECT_EQ(cat_.ListObjects(next.reservedSession).size(), 2u);
}

TEST_F(Protocol, AbortsInEitherDirectionEndTheJobWithAnAcknowledgement) {
  // The agent abandons the job.
  {
    kvn::JobConfig cfg = Backup();
    ServerRun run(&cat_, cfg);
    Peer& a = run.peer();
    a.OpenSession("/x");
    a.SendObject("", S_IFDIR | 0755, "");
    // The agent breaks off with its session open and sends no end of job. The acknowledgement must
    // come before the server lets go of the connection.
    a.Send(TLI_KVN_ABORT, Bytes(20, 0));
    a.ExpectAck();
    const kvn::JobResult& r = run.Join();
    EXPECT_TRUE(r.agentAborted);
    EXPECT_EQ(cat_.GetSession(cfg.reservedSession)->status, kvn::kStatusAborted);
  }
  // The server asks for an abort after the first object.
  {
    kvn::JobConfig cfg = Backup();
    // The root directory counts as an object, so the abort is due right after the first
    // SendObject.
    cfg.abortAfterObjects = 1;
    ServerRun run(&cat_, cfg);
    Peer& a = run.peer();
    a.OpenSession("/x");
    a.SendObject("", S_IFDIR | 0755, "");
    TLI_HEADER h{};
    Bytes p;
    // Waiting for the server's packet here fixes the order: the agent answers an abort that has
    // been asked for and does not start one of its own.
    ASSERT_TRUE(a.Read(&h, &p));
    EXPECT_EQ(h.command, TLI_KVN_ABORT);
    a.Send(TLI_KVN_ABORT, Bytes(20, 0));
    a.ExpectAck();
    const kvn::JobResult& r = run.Join();
    // The flag tells who began it: the agent sent an abort packet in this case too, but in answer
    // to the server's.
    EXPECT_TRUE(r.serverAborted);
    EXPECT_EQ(cat_.GetSession(cfg.reservedSession)->status, kvn::kStatusAborted);
    EXPECT_EQ(cat_.ListObjects(cfg.reservedSession).size(), 1u);
  }
  // The agent had its session written whole when the abort reached it and
  // ends the job normally: the session and the job say the same, nothing
  // was aborted.
  {
    kvn::JobConfig cfg = Backup();
    cfg.abortAfterObjects = 1;
    Recorder notes;
    ServerRun run(&cat_, cfg, {}, &notes);
    Peer& a = run.peer();
    a.OpenSession("/x");
    a.SendObject("", S_IFDIR | 0755, "");
    TLI_HEADER h{};
    Bytes p;
    ASSERT_TRUE(a.Read(&h, &p));
    EXPECT_EQ(h.command, TLI_KVN_ABORT);
    // The agent carries on as if it had noticed the abort too late, sending one more object, the
    // end of the session and the end of the job.
    a.SendObject("f", S_IFREG | 0644, "data");
    a.CloseSession(2, 0);
    a.EndJob();
    const kvn::JobResult& r = run.Join();
    // Having asked is not enough: the flag stays unset because the job reached its regular end,
    // and the session keeps its ok status. The observer gets a note about it instead.
    EXPECT_FALSE(r.serverAborted);
    EXPECT_EQ(r.failure, "");
    EXPECT_EQ(cat_.GetSession(cfg.reservedSession)->status, kvn::kStatusOk);
    EXPECT_EQ(cat_.ListObjects(cfg.reservedSession).size(), 2u);
    EXPECT_NE(std::find_if(notes.notes.begin(), notes.notes.end(),
                           [](const std::string& n) { return n.find("after it had finished") != std::string::npos; }),
              notes.notes.end());
  }
}

TEST_F(Protocol, MessagesReachTheUserWithTheirSeverityAndTheReportLandsInItsFile) {
  kvn::JobConfig cfg = Backup();
  cfg.reportPath = dir_ / "report.txt";
  Recorder rec;
  ServerRun run(&cat_, cfg, {}, &rec);
  Peer& a = run.peer();
  // Builds the message payload: number at byte 0, severity at 4 and a 16-bit code at 8,
  // big-endian, then the text with a closing NUL.
  auto msg = [&](uint32_t number, uint32_t severity, const std::string& text) {
    Bytes p(10, 0);
    dz::put_be32(p.data(), number);
    dz::put_be32(p.data() + 4, severity);
    dz::put_be16(p.data() + 8, 523);
    p.insert(p.end(), text.begin(), text.end());
    p.push_back(0);
    a.Send(TLI_SEVERITY_LOG_MSG, p);
  };
  // The line feed at the end of the text is not passed on to the observer, as the comparison below
  // shows.
  msg(280082, kvn::kSeverityError, "AE280082: detail failed\n");
  msg(0, 0, "plain text");
  std::string report(5000, 'r');
  // 5000 bytes go out in pieces of 2048, 2048 and 904, so the file comes out right only if the
  // pieces are joined in order.
  for (size_t off = 0; off < report.size(); off += 2048)
    a.Send(TLI_UPDATE_USER_LOG, Bytes(report.begin() + long(off), report.begin() + long(std::min(report.size(), off + 2048))));
  a.Send(TLI_END_OF_REPORT, {});
  a.EndJob();
  const kvn::JobResult& r = run.Join();
  ASSERT_EQ(rec.messages.size(), 2u);
  EXPECT_EQ(rec.messages[0].severity, kvn::kSeverityError);
  EXPECT_EQ(rec.messages[0].number, 280082u);
  EXPECT_EQ(rec.messages[0].text, "AE280082: detail failed");
  // Two messages arrived, but only the one of error severity is counted.
  EXPECT_EQ(r.errors, 1u);
  EXPECT_TRUE(r.reportWritten);
  EXPECT_EQ(dztest::ReadFile(dir_ / "report.txt"), report);
  // Once the report has ended, the file stands under its final name and no partial one is left
  // beside it.
  EXPECT_FALSE(dztest::FileExists(dir_ / "report.txt.part"));
}

// Every command with short, empty and garbage payloads, inside and outside a
// session, in a backup and a restore job: nothing is read past a payload and
// the job goes on.
TEST_F(Protocol, CommandsWithBrokenPayloadsAreSurvived) {
  dztest::WriteFile(dir_ / "m.kvn", std::string(2000, 'm'));
  for (kvn::JobKind kind : {kvn::JobKind::Backup, kvn::JobKind::Restore}) {
    // The backup configuration serves the restore round too, with the kind changed; each round
    // reserves its own session.
    kvn::JobConfig cfg = Backup();
    cfg.kind = kind;
    // The job is driven directly, with no agent process and no observer, so Handle runs in this
    // thread and a crash or a wrong read shows at the packet that caused it.
    kvn::ServerJob job(&cat_, cfg, nullptr);
    std::string err;
    if (kind == kvn::JobKind::Restore) {
      ASSERT_TRUE(job.OpenReadMedia(dir_ / "m.kvn", &err)) << err;
    }
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    kvn::Connection c(sv[0]);
    // Empty, shorter than one 32-bit word, an odd nine bytes, and two longer than a 512-byte
    // block. Filled with 0xFF, a length or an offset read from the payload comes out as large as
    // it can be.
    std::vector<Bytes> payloads = {{}, {1, 2, 3}, Bytes(9, 0xFF), Bytes(700, 0x7E), Bytes(1100, 0xA5)};
    auto all = [&] {
      // The command is one byte, so this covers the whole range, known or not: 254 commands with
      // five payloads each, 1270 packets a pass.
      for (int cmd = 0; cmd < 256; ++cmd) {
        // These two end the job, after which the rest of the pass would no longer test a running
        // one.
        if (cmd == TLI_EOJ || cmd == TLI_KVN_ABORT) continue;
        for (const Bytes& pl : payloads) {
          kvn::Packet p;
          p.header.command = uint8_t(cmd);
          p.length = uint32_t(pl.size());
          p.payload = pl;
          job.Handle(c, p);
          c.Pump(0);  // keep the answers flowing into the socket buffer
          Bytes sink(1 << 16);
          // Empties the far end without waiting. Nobody else reads it, so the answers of over a
          // thousand packets would otherwise fill the socket buffer.
          while (recv(sv[1], sink.data(), sink.size(), MSG_DONTWAIT) > 0) {
          }
        }
      }
    };
    // First pass, before the well-formed begin below; the second one repeats the same packets
    // after it.
    all();
    kvn::Packet begin;
    begin.header.command = TLI_TP_BEGIN_SESSION;
    Bytes one = Be32(1);
    begin.payload = one;
    job.Handle(c, begin);
    all();
    job.Finish("");
    // No end of job and no abort was handled, so the job must not count as done even after Finish.
    EXPECT_FALSE(job.done());
    close(sv[1]);
  }
}

// ---- Reads -------------------------------------------------------------------------------

class Reads : public Protocol {
 protected:
  // The base class goes first, since the media file is written into the directory it prepares.
  void SetUp() override {
    Protocol::SetUp();
    // Four whole chunks and 100 bytes, 65,636 in all, so that the last piece read is a short one.
    media_.resize(4 * QFA_CHUNK_SIZE + 100);
    // i * 31 alone repeats every 256 bytes, which would make all chunks alike. i / 977 grows by 16
    // or 17 from one chunk to the next, so data read from the wrong chunk does not compare equal.
    for (size_t i = 0; i < media_.size(); ++i) media_[i] = uint8_t(i * 31 + i / 977);
    path_ = dir_ / "session.kvn";
    dztest::WriteFile(path_, std::string(media_.begin(), media_.end()));
  }
  // Reserves no session, as a restore job reads one and writes none.
  kvn::JobConfig Restore() {
    kvn::JobConfig c;
    c.kind = kvn::JobKind::Restore;
    c.dataDir = dir_.path();
    return c;
  }
  // Reads one answer packet: its status word and data.
  static uint32_t Piece(Peer& a, uint8_t cmd, Bytes* data) {
    TLI_HEADER h{};
    Bytes p;
    EXPECT_TRUE(a.Read(&h, &p));
    EXPECT_EQ(h.command, cmd);
    EXPECT_GE(p.size(), 4u);
    // Needed beside the check above, which does not stop the function: gtest's fatal checks cannot
    // be used where a value is returned. The value given back equals neither 0 nor a status word
    // that was read, and data is left as it was.
    if (p.size() < 4) return 0xFFFFFFFF;
    data->assign(p.begin() + 4, p.end());
    return dz::get_be32(p.data());
  }
  // Two big-endian words, whose meaning depends on the command: piece size and count for a bulk
  // read, chunk and offset for a locate.
  static Bytes Request(uint32_t a, uint32_t b) {
    Bytes r = Be32(a), s = Be32(b);
    r.insert(r.end(), s.begin(), s.end());
    return r;
  }
  Bytes media_;
  std::string path_;
};

TEST_F(Reads, BulkReadsStartBehindTheHeaderAndEndWithTheEndMarker) {
  ServerRun run(&cat_, Restore(), {}, nullptr, path_);
  Peer& a = run.peer();
  Bytes got, d;
  // The reader's first read: 65,536 - 512 bytes as three full pieces and a remainder.
  a.Send(TLI_READ_TAPE_DATA, Request(16384, 3));
  // One request, three answers: the server sends the pieces without being asked again.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(Piece(a, TLI_READ_TAPE_DATA, &d), 0u);
    EXPECT_EQ(d.size(), 16384u);
    got.insert(got.end(), d.begin(), d.end());
  }
  a.Send(TLI_READ_TAPE_DATA, Request(16384 - 512, 1));
  // Reading began at byte 512, so three full pieces and this one of 15,872 bytes end exactly at
  // 65,536, four chunks into the file, with 100 bytes left.
  ASSERT_EQ(Piece(a, TLI_READ_TAPE_DATA, &d), 0u);
  got.insert(got.end(), d.begin(), d.end());
  // What is left is shorter than a piece; the end marker follows the next request.
  a.Send(TLI_READ_TAPE_DATA, Request(16384, 4));
  // A short piece still has status 0; the reader learns of the end from the marker only, not from
  // the size.
  ASSERT_EQ(Piece(a, TLI_READ_TAPE_DATA, &d), 0u);
  EXPECT_EQ(d.size(), 100u);
  got.insert(got.end(), d.begin(), d.end());
  // Four pieces were asked for and two packets come: the 100 bytes and the end marker, which
  // carries no data.
  EXPECT_EQ(Piece(a, TLI_READ_TAPE_DATA, &d), kvn::kReadEnd);
  EXPECT_TRUE(d.empty());
  EXPECT_EQ(got, Bytes(media_.begin() + 512, media_.end()));
  // No further pieces of that request follow the end marker.
  a.Send(TLI_READ_TAPE_DATA, Request(0, 1));
  // A piece size of 0 is refused. As this answer is the very next packet, it also shows that the
  // fourth piece of the earlier request was not answered.
  EXPECT_EQ(Piece(a, TLI_READ_TAPE_DATA, &d), kvn::kReadBadRequest);
  a.EndJob();
}

TEST_F(Reads, PositioningMovesTheReadToTheChunkAndRefusesPositionsPastTheEnd) {
  ServerRun run(&cat_, Restore(), {}, nullptr, path_);
  Peer& a = run.peer();
  Bytes d;
  // Chunk 2, offset 0.
  a.Send(TLI_FS_QFA_LOCATE, Request(2, 0));
  EXPECT_EQ(a.Word(TLI_FS_QFA_LOCATE), 0u);
  a.Send(TLI_READ_TAPE_DATA, Request(16384, 1));
  ASSERT_EQ(Piece(a, TLI_READ_TAPE_DATA, &d), 0u);
  // Chunks are counted from the start of the media, session header included: chunk 2 begins at
  // byte 32,768, with no 512 added, unlike a read that was never positioned.
  EXPECT_EQ(d, Bytes(media_.begin() + 2 * 16384, media_.begin() + 3 * 16384));
  // Chunk 9 would begin at byte 147,456, well past the 65,636 bytes there are, so the answer must
  // be a non-zero status.
  a.Send(TLI_FS_QFA_LOCATE, Request(9, 0));
  EXPECT_NE(a.Word(TLI_FS_QFA_LOCATE), 0u);
  a.EndJob();
}

TEST_F(Reads, TheSessionReadStreamsPacketsWithThirtyTwoBitLengthsUntilTheEnd) {
  ServerRun run(&cat_, Restore(), {}, nullptr, path_);
  Peer& a = run.peer();
  a.Send(TLI_SESSION_READ, Request(65536, 0));
  Bytes got, d;
  uint32_t st;
  int packets = 0;
  // A single request was sent, with no count of pieces in it; packets keep coming until one has a
  // non-zero status.
  while ((st = Piece(a, TLI_SESSION_READ, &d)) == 0) {
    EXPECT_LE(d.size(), 65536u);
    got.insert(got.end(), d.begin(), d.end());
    ++packets;
  }
  EXPECT_EQ(st, kvn::kReadEnd);
  EXPECT_EQ(packets, 1);  // the 65,124 bytes behind the header fit one packet
  // The bulk read goes on from where the session read stopped, so both share one position and this
  // request gets the end marker at once.
  a.Send(TLI_READ_TAPE_DATA, Request(16384, 1));  // nothing left
  EXPECT_EQ(Piece(a, TLI_READ_TAPE_DATA, &d), kvn::kReadEnd);
  a.EndJob();
  EXPECT_EQ(got, Bytes(media_.begin() + 512, media_.end()));
}

}  // namespace

namespace {

// The walker's own cases: an old-format session, and sessions cut or broken
// where a reader has to stop.
TEST(SessionWalk, ReadsOldFormatRecordsAndNamesWhereABrokenSessionGoesWrong) {
  // The session is built by hand in memory: the session header, then the objects, then the session
  // trailer, so each cut below falls at a known byte.
  Bytes m(PACKED_SESSION_HEADER_SIZE);
  SESSION_HEADER sh{};
  sh.signature = SESSION_HEADER_SIGNATURE;
  PackSessionHeader(sh, m);
  // Appends one whole record: file header, data, padding and trailer. The size must be in the
  // header before it is packed, as the walker has nothing else to tell it where the data ends.
  auto object = [&](const std::string& path, const std::string& data) {
    FILE_HEADER fh{};
    fh.signature = OLD_FILE_HEADER_SIGNATURE;
    SetFileHeaderSize(&fh, data.size());
    Bytes h(OLD_FILE_HEADER_SIZE);
    PackOldFormatHeader(fh, path, h);
    m.insert(m.end(), h.begin(), h.end());
    m.insert(m.end(), data.begin(), data.end());
    // The padding is worked out from the length of the whole session so far, not from that of the
    // data, since records are aligned by their position in the session.
    m.resize(m.size() + RecordPadding(m.size()), 0);
    FILE_TRAILER ft{};
    // Marked incomplete so that the check below shows the status is read from the media and not
    // assumed.
    InitFileTrailer(&ft, FT_STATUS_INCOMPLETE, 0);
    Bytes t(FILE_TRAILER_SIZE);
    PackFileTrailer(ft, t);
    m.insert(m.end(), t.begin(), t.end());
  };
  object("a/b", "old data");
  object("c", std::string(1500, 'c'));
  FILE_HEADER tr{};
  InitNetworkSessionTrailer(&tr);
  Bytes t(PACKED_FILE_HEADER_SIZE);
  PackFileHeader(tr, TAPE_FORMAT_OLD, t);
  // Taken before the trailer is appended: it is both the offset the walker must report and the cut
  // that removes just the trailer.
  const size_t trailerAt = m.size();
  m.insert(m.end(), t.begin(), t.end());

  kvn::WalkedSession w;
  ASSERT_TRUE(kvn::WalkSession(m, TAPE_FORMAT_OLD, &w)) << w.error;
  ASSERT_EQ(w.objects.size(), 2u);
  EXPECT_EQ(w.objects[0].path, "a/b");
  EXPECT_EQ(kvn::ObjectData(m, w.objects[0]), "old data");
  EXPECT_EQ(w.objects[0].trailer.status, FT_STATUS_INCOMPLETE);
  EXPECT_EQ(kvn::ObjectData(m, w.objects[1]), std::string(1500, 'c'));
  EXPECT_EQ(w.trailerOffset, trailerAt);

  struct Broken {
    size_t cut;        // keep this many bytes
    // As 0 stands for none, the very first byte cannot be chosen. Offset 512 is the first byte of
    // the first file header, so flipping it spoils that signature.
    size_t flip;       // then break the byte at this offset (0: none)
    // Part of the error expected. The cut at 700 falls inside the first file header, which begins
    // at 512; the one 3 bytes behind that header leaves 3 of the 8 bytes of "old data"; the one 8
    // bytes behind it leaves the data whole but nothing after it.
    const char* why;
  } broken[] = {{trailerAt, 0, "without a session trailer"},
                {512 + OLD_FILE_HEADER_SIZE + 3, 0, "cut-off object data"},
                {700, 0, "cut-off file header"},
                {512 + OLD_FILE_HEADER_SIZE + 8, 0, "cut-off file trailer"},  // its padding runs past the end
                {m.size(), 512, "no file header signature"},
                {100, 0, "shorter than a session header"}};
  for (const Broken& b : broken) {
    // Each case works on a fresh copy, so a flipped byte does not carry over to the next.
    Bytes x(m.begin(), m.begin() + long(b.cut));
    if (b.flip) x[b.flip] ^= 0xFF;
    EXPECT_FALSE(kvn::WalkSession(x, TAPE_FORMAT_OLD, &w)) << b.why;
    EXPECT_NE(w.error.find(b.why), std::string::npos) << w.error;
  }
}

}  // namespace

namespace {

TEST(CatalogStore, SessionsLeftRunningByADeadServerAreMarkedFailed) {
  dztest::TempDir dir;
  // Forked before this process has opened the catalogue, because an SQLite connection must not be
  // carried across a fork.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    kvn::Catalog c;
    kvn::SessionRow r;
    r.tapeName = "T";
    // In a new store the first session is number 1, which the parent relies on when it looks for
    // it.
    if (!c.Open(dir.path(), true) || c.ReserveSession(r) != 1) _exit(1);
    // Directory lists written as the session ran, which no chain row joins.
    kvn::ObjectRowWriter w;
    std::string err;
    if (!w.Start(dir.path())) _exit(1);
    w.AddListing({1, true, "/a", "x"});
    // The child leaves by _exit with its session still running, as a server that was killed would;
    // the destructor of its catalogue does not run.
    _exit(w.Finish(&err) ? 0 : 1);
  }
  int st = 0;
  // Waiting for the child makes sure that its process is gone before the store is opened again.
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_EQ(st, 0);
  kvn::Catalog mine;
  // Opened with false, the catalogue leaves the dead server's session alone; it is the opening
  // with true further down that marks it.
  ASSERT_TRUE(mine.Open(dir.path(), false));
  EXPECT_EQ(mine.GetSession(1)->status, kvn::kStatusRunning) << "reading alone changes nothing";
  kvn::SessionRow ours;
  ours.tapeName = "T";
  // Reserved by this process, which is still alive, so session 2 is the counterpart that must be
  // spared.
  ASSERT_EQ(mine.ReserveSession(ours), 2);
  {
    kvn::ObjectRowWriter w;
    std::string err;
    ASSERT_TRUE(w.Start(dir.path()));
    // Like session 1, this one has lists but no chain row, so the life of its server is the
    // difference between the two.
    w.AddListing({2, true, "/b", "y"});
    ASSERT_TRUE(w.Finish(&err)) << err;
  }
  kvn::Catalog writer;
  ASSERT_TRUE(writer.Open(dir.path(), true));
  EXPECT_EQ(writer.GetSession(1)->status, kvn::kStatusFailed);
  EXPECT_FALSE(writer.GetSession(1)->message.empty());
  EXPECT_EQ(writer.GetSession(2)->status, kvn::kStatusRunning) << "a live server's session stays running";
  // Returns -1 if the query gives no row, so a failed query is not taken for a count of 0.
  auto lists = [&](int64_t session) {
    kvn::Stmt q(writer.handle(), "SELECT count(*) FROM listings WHERE session = ?");
    q.bind(session);
    return q.step() == SQLITE_ROW ? q.i(0) : -1;
  };
  EXPECT_EQ(lists(1), 0) << "the dead server's lists went with its session";
  EXPECT_EQ(lists(2), 1);
}

TEST(CatalogStore, ManyServersCreateOneNewStoreAtOnce) {
  constexpr int kServers = 16;
  for (int round = 0; round < 5; ++round) {
    // A new directory for each round, as the contest is for making the store and can happen only
    // once in each.
    dztest::TempDir dir;
    // Every server waits at the pipe, so that all open the missing store together.
    int start[2];
    ASSERT_EQ(pipe(start), 0);
    std::vector<pid_t> servers;
    for (int i = 0; i < kServers; ++i) {
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // The child must close its copy of the write end: the read below returns only when no
        // process holds one any more, the reader included.
        close(start[1]);
        char c;
        (void)!read(start[0], &c, 1);
        // Should the servers block one another for good, the signal ends the child, and the check
        // on the exit status fails instead of the test hanging.
        alarm(60);
        kvn::Catalog cat;
        kvn::SessionRow r;
        r.tapeName = "T";
        if (!cat.Open(dir.path(), true)) {
          fprintf(stderr, "%s\n", cat.error().c_str());
          _exit(1);
        }
        // Opening is not enough: the server must also get a session number and find a tape name in
        // the store. Status 2 tells that apart from a failed opening, which gives 1.
        _exit(cat.ReserveSession(r) > 0 && !cat.TapeName().empty() ? 0 : 2);
      }
      servers.push_back(pid);
    }
    close(start[0]);
    // The last write end is closed only after all children have been started, and the end of file
    // then wakes them together.
    close(start[1]);  // all go
    for (pid_t pid : servers) {
      int st = 0;
      ASSERT_EQ(waitpid(pid, &st, 0), pid);
      // WIFEXITED comes first, because a child ended by a signal has no exit status to compare.
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "round " << round << ": status " << st;
    }
    kvn::Catalog cat;
    ASSERT_TRUE(cat.Open(dir.path(), false));
    // One session for each server: a store made twice, or one number given to two servers, would
    // leave fewer.
    EXPECT_EQ(cat.ListSessions().size(), size_t(kServers));
  }
}

// The bytes back from the lossless form of a name that is not UTF-8.
std::string Unescape(const std::string& s) {
  // A doubled backslash is tried before \x, so that an escaped backslash followed by x41 gives the
  // text \x41 and not the letter A. A sequence cut short at the end is copied as it stands.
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

TEST(Output, NamesStayWholeInJsonAndReadableInText) {
  struct Case {
    // The name as raw bytes, the whole JSON line, and the form for text listings. JSON output
    // writes broken bytes in hexadecimal, text in octal: byte 0xE9 is \xe9 in one and \351 in the
    // other.
    std::string name, json, text;
  } cases[] = {
      {"plain", R"({"path": "plain"})", "plain"},
      {"q\"b\\", R"({"path": "q\"b\\"})", "q\"b\\\\"},
      {"new\nline\ttab", R"({"path": "new\nline\ttab"})", "new\\nline\\ttab"},
      {"esc\x1b[31m", R"({"path": "esc\u001b[31m"})", "esc\\033[31m"},
      {"caf\xc3\xa9", "{\"path\": \"caf\xc3\xa9\"}", "caf\xc3\xa9"},                  // UTF-8 stays
      {"c1\xc2\x9b", "{\"path\": \"c1\xc2\x9b\"}", "c1\\302\\233"},                   // a C1 control
      {"bad\xe9na\\me", R"({"path": "bad\\xe9na\\\\me", "path_escaped": true})", "bad\\351na\\\\me"},
      {"cut\xe2\x82", R"({"path": "cut\\xe2\\x82", "path_escaped": true})", "cut\\342\\202"},
      {"over\xc0\xaf", R"({"path": "over\\xc0\\xaf", "path_escaped": true})", "over\\300\\257"},
      {"sur\xed\xa0\x80", R"({"path": "sur\\xed\\xa0\\x80", "path_escaped": true})", "sur\\355\\240\\200"},
  };
  for (const Case& c : cases) {
    nlohmann::ordered_json j;
    kvn::PutText(j, "path", c.name);
    const std::string line = kvn::JsonLine(j);
    EXPECT_EQ(line, c.json) << c.text;
    EXPECT_EQ(kvn::TextName(c.name), c.text);
    // Valid JSON whatever the bytes, and the name comes back whole.
    auto parsed = nlohmann::json::parse(line);
    const std::string path = parsed["path"];
    // The escapes are undone only when path_escaped says so. In an ordinary name a backslash
    // stands for itself, and undoing would turn two of them into one.
    EXPECT_EQ(parsed.value("path_escaped", false) ? Unescape(path) : path, c.name) << line;
  }
}

TEST(Output, ProgressLineShowsRateAndTimeLeftAndNeverWraps) {
  kvn::JobProgress est;
  est.files = 5;
  est.bytes = 10 << 20;
  est.estimateFiles = 20;
  // Counted in KiB, unlike bytes: 40 << 10 KiB are 40 MiB, so the 10 MiB done make 25 %.
  est.estimateKBytes = 40 << 10;
  // The line feed must come out as a visible escape, or the path would break the progress line in
  // two.
  est.path = "/data/projects/new\nname";
  kvn::JobProgress bare = est;
  // Without estimates the line shows neither totals nor a percentage nor the time left.
  bare.estimateFiles = bare.estimateKBytes = 0;
  kvn::JobProgress over = est;
  // More done than estimated: the percentage stays at 100 and the time left at 0:00 instead of
  // going negative.
  over.bytes = 50 << 20;
  kvn::JobProgress early = est;
  // 100 KiB of 40 MiB is about 0.2 %. After 1 second no time left is shown, after 6 seconds it is:
  // 40,860 KiB at 16.7 KiB/s make 40:52.
  early.bytes = 100 << 10;  // under 1 % of the estimate
  kvn::JobProgress inFlight = bare;
  inFlight.bytes = 1 << 20;
  // Added to the bytes already finished: 1 and 3 MiB show as 4.0 MiB, and over 2 seconds as 2.0
  // MiB/s.
  inFlight.current = 3 << 20;  // of a large file still arriving
  struct Case {
    // A reference to one of the objects above, so those must stay as they are until the loop is
    // over.
    const kvn::JobProgress& p;
    double elapsed;
    // The line must stay shorter than this. At 90 the path is cut from the left to make 89
    // characters, at 80 it is left out, and at 30 the line itself ends after 29.
    size_t width;
    std::string want;
  } cases[] = {
      {est, 2, 200, "5/20 files, 10.0 MiB/40.0 MiB (25%), 5.0 MiB/s, 0:02 elapsed, 0:06 left  /data/projects/new\\nname"},
      {est, 4000, 200, "5/20 files, 10.0 MiB/40.0 MiB (25%), 2.6 KiB/s, 1:06:40 elapsed, 3:20:00 left  /data/projects/new\\nname"},
      {bare, 2, 200, "5 files, 10.0 MiB, 5.0 MiB/s, 0:02 elapsed  /data/projects/new\\nname"},
      {early, 1, 200, "5/20 files, 100.0 KiB/40.0 MiB (0%), 100.0 KiB/s, 0:01 elapsed  /data/projects/new\\nname"},
      {early, 6, 200, "5/20 files, 100.0 KiB/40.0 MiB (0%), 16.7 KiB/s, 0:06 elapsed, 40:52 left  /data/projects/new\\nname"},
      {inFlight, 2, 200, "5 files, 4.0 MiB, 2.0 MiB/s, 0:02 elapsed  /data/projects/new\\nname"},
      {over, 2, 200, "5/20 files, 50.0 MiB/40.0 MiB (100%), 25.0 MiB/s, 0:02 elapsed, 0:00 left  /data/projects/new\\nname"},
      {est, 2, 90, "5/20 files, 10.0 MiB/40.0 MiB (25%), 5.0 MiB/s, 0:02 elapsed, 0:06 left  ...cts/new\\nname"},
      {est, 85, 80, "5/20 files, 10.0 MiB/40.0 MiB (25%), 120.5 KiB/s, 1:25 elapsed, 4:15 left"},
      {est, 2, 30, "5/20 files, 10.0 MiB/40.0 MiB"},
  };
  for (const Case& c : cases) {
    const std::string line = kvn::ProgressLine(c.p, c.elapsed, c.width);
    EXPECT_EQ(line, c.want);
    EXPECT_LT(line.size(), c.width);
  }
}

// Listings read the same in every time zone the test runs in: UTC while it lasts.
class UtcClock {
 public:
  UtcClock() {
    // Copied into a string because the setenv that follows may make the pointer from getenv
    // invalid.
    if (const char* tz = getenv("TZ")) saved_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  ~UtcClock() {
    // A TZ that was not set before is removed again rather than set empty, as the two can mean
    // different zones. tzset then makes the C library take up the change.
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(Output, ListingColumnsHoldEveryValueAndLineUp) {
  // Must be declared before the first time is formatted and stays in force to the end of the test.
  UtcClock utc;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  struct TimeCase {
    int64_t t;
    std::string text;
  } times[] = {
      {0, "-"},  // unknown
      {1, "1970-01-01 00:00:01"},
      {-1, "1969-12-31 23:59:59"},
      {-2208988800, "1900-01-01 00:00:00"},
      {253402300799, "9999-12-31 23:59:59"},
      {253402300800, "10000-01-01 00:00:00"},  // wider than the column, never cut
      {kMax, "@9223372036854775807"},          // past what local time holds
      {kMin, "@-9223372036854775808"},
  };
  for (const TimeCase& c : times) {
    EXPECT_EQ(kvn::TimeText(c.t), c.text);
    // The cell is padded to 19 characters, the length of "1970-01-01 00:00:01". A longer text
    // makes it wider, as with the year 10000.
    const std::string cell = kvn::ListingLine().Time(kvn::kMtimeColumn, c.t).text();
    EXPECT_EQ(cell.size(), std::max<size_t>(19, c.text.size())) << c.text;
    EXPECT_EQ(cell.substr(0, c.text.size()), c.text);
  }
  struct SizeCase {
    int64_t bytes;
    // The cell holds the plain byte count, set right in 12 characters and growing for longer
    // numbers; the text is the short form with a unit. The largest value, just under 2 to the
    // 63rd, divided by 2 to the 40th gives 8388608.0 TiB.
    std::string cell, text;
  } sizes[] = {
      {0, "           0", "0 B"},
      {1023, "        1023", "1023 B"},
      {1024, "        1024", "1.0 KiB"},
      {1048575, "     1048575", "1.0 MiB"},  // rounds up to the next unit, never "1024.0 KiB"
      {1048576, "     1048576", "1.0 MiB"},
      {1536LL << 20, "  1610612736", "1.5 GiB"},
      {1LL << 50, "1125899906842624", "1024.0 TiB"},  // the largest unit holds what is past it
      {kMax, "9223372036854775807", "8388608.0 TiB"},
      {-5, "          -5", "-5 B"},
  };
  for (const SizeCase& c : sizes) {
    EXPECT_EQ(kvn::ListingLine().Cell(kvn::kSizeColumn, c.bytes).text(), c.cell);
    EXPECT_EQ(kvn::SizeText(double(c.bytes)), c.text);
  }
  // Heads and cells of one column are as wide, text columns set left; cells
  // two spaces apart, the last one not padded.
  kvn::ObjectRow o;
  o.path = "/a\nb";
  // Takes the row by reference, so the second call shows the incomplete mark set in between. The
  // empty session cell still takes up its column, which accounts for the wide gap before the path.
  const auto line = [&] {
    return kvn::ListingLine().Head(kvn::kSizeColumn).Head(kvn::kMtimeColumn).Cell(kvn::kSessionColumn, "").Path(o).text();
  };
  EXPECT_EQ(line(), "        SIZE  MTIME                         /a\\nb");
  o.incomplete = 1;
  EXPECT_EQ(line(), "        SIZE  MTIME                         /a\\nb  (incomplete)");
  // Printed, each line ends and the next starts afresh.
  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  kvn::ListingLine l;
  l.Cell(kvn::kChunkColumn, 3).Last("x").Print(f);
  // The same object is used again, so an "x" or a chunk number left over from the first Print
  // would show up in this line.
  l.Last("y").Print(f);
  rewind(f);
  // Zeroed and read one byte short of its size, so the text is terminated for the string
  // comparison.
  char got[64] = {};
  // The first line has 12 characters: 8 for the chunk column, two spaces, the x and the line feed.
  // The second adds 2.
  EXPECT_EQ(fread(got, 1, sizeof got - 1, f), 14u);
  EXPECT_STREQ(got, "       3  x\ny\n");
  fclose(f);
}

}  // namespace
