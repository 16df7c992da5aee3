#include "tools/kvnserver/job.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "common/backoff.h"
#include "common/byteorder.h"
#include "tape/db_records.h"
#include "tape/qfa.h"
#include "tape/record_time.h"
#include "tape/records.h"
#include "tape/reports.h"
#include "tools/kvnserver/local_device.h"
#include "tools/kvnserver/secrets.h"

namespace kvn {
namespace {


// A text field of a fixed-size record: up to its first NUL.
std::string FieldText(std::span<const uint8_t> p, size_t off, size_t n) {
  // Both the start and the length are held to the packet, so a short packet gives a short or empty
  // text, and a field that fills its whole width needs no NUL.
  if (off >= p.size()) return {};
  n = std::min(n, p.size() - off);
  auto b = reinterpret_cast<const char*>(p.data() + off);
  return std::string(b, strnlen(b, n));
}

// Reads octal digits as tar and cpio headers store numbers: leading spaces are skipped, and the
// first other character or the end of the packet stops it. "0000644" gives 6*64 + 4*8 + 4 = 420; a
// field without digits gives 0.
uint64_t Octal(std::span<const uint8_t> p, size_t off, size_t n) {
  uint64_t v = 0;
  for (size_t i = off; i < off + n && i < p.size(); ++i) {
    uint8_t ch = p[i];
    if (ch == ' ' && v == 0) continue;
    if (ch < '0' || ch > '7') break;
    v = v * 8 + (ch - '0');
  }
  return v;
}

// Codes other than 2, 3 and 4 count as success unless files were missed, so code 1 with 3 missed
// files is incomplete.
std::string StatusOfDb(uint16_t st, uint32_t missed) {
  switch (st) {
    case 2: return kStatusAborted;
    case 3: return kStatusFailed;
    case 4: return kStatusIncomplete;
    default: return missed ? kStatusIncomplete : kStatusOk;
  }
}

}  // namespace

// The object whose record is being received.
struct ServerJob::Pending {
  uint64_t position = 0;
  bool special = false;        // tar or cpio member header
  std::string kind = "other";
  uint64_t size = 0;
  uint32_t mode = 0, uid = 0, gid = 0;
  int64_t mtime = 0;
  std::string headerName;      // old-format path field, tar or cpio member name
  bool headerNameAbsolute = false;
  std::optional<std::string> relative;  // from the path stream
  std::optional<std::string> summary;   // from the object summary
  std::optional<std::string> detail;    // from the database detail record
  bool incomplete = false;
  bool trailer = false;        // its file trailer arrived
  std::optional<QFAPosition> qfa;  // local mode: the position the agent reports
};

// The tape session being written.
struct ServerJob::Open {
  SessionRow row;
  MediaWriter media;
  bool header = false, trailer = false, closed = false, ended = false, dbEnd = false;
  uint32_t lastStream = 0;     // id of the last stream header
  std::optional<Pending> pending;
  int64_t rows = 0;            // objects catalogued so far
  ObjectRowWriter writer;      // takes the rows whose path is known while the session runs
  // Rows kept for the end of the session: those whose path is still to be
  // joined to the session's root (it arrives last), or all of them when the
  // writer could not start.
  std::vector<ObjectRow> objects;
  std::vector<std::optional<std::string>> relative;
  // Rows with a relative path go to the writer joined to the root known when
  // they arrive; should the end of the session name another root, the rows
  // of these seq ranges are moved there.
  std::string joinedRoot;
  std::vector<std::pair<int64_t, int64_t>> joined;
};

ServerJob::ServerJob(Catalog* catalog, JobConfig config, JobObserver* observer)
    : catalog_(catalog), config_(std::move(config)), observer_(observer ? observer : &quiet_) {}

// A report without its end is removed, while an unfinished grooming log is only closed and keeps
// what it has.
ServerJob::~ServerJob() {
  if (groomFd_ >= 0) close(groomFd_);
  if (reportFd_ >= 0) {
    close(reportFd_);
    unlink(reportTemp_.c_str());
  }
}

int64_t ServerJob::currentSession() const { return open_ ? open_->row.number : 0; }

bool ServerJob::OpenReadMedia(const std::string& path, std::string* error, const uint8_t* head) {
  reading_ = reader_.Open(path, error, config_.seal, config_.readSession);
  if (reading_ && head) reader_.SetHead(head);
  return reading_;
}

void ServerJob::SetReadPlan(std::vector<ReadPlanEntry> plan) {
  plan_ = std::move(plan);
  std::stable_sort(plan_.begin(), plan_.end(),
                   [](const ReadPlanEntry& a, const ReadPlanEntry& b) { return a.pos < b.pos; });
  planFiles_.assign(plan_.size() + 1, 0);
  planBytes_.assign(plan_.size() + 1, 0);
  planLast_.assign(plan_.size() + 1, 0);
  for (size_t i = 0; i < plan_.size(); ++i) {
    planLast_[i + 1] = plan_[i].taken ? i + 1 : planLast_[i];
    planFiles_[i + 1] = planFiles_[i] + (plan_[i].taken ? 1 : 0);
    planBytes_[i + 1] = planBytes_[i] + (plan_[i].taken ? plan_[i].size : 0);
  }
  progress_ = JobProgress{};
  progress_.estimateFiles = planFiles_.back();
  progress_.estimateKBytes = (planBytes_.back() + 1023) / 1024;
}

// Where the media are read tells how far the job is: the objects whose
// records lie behind the read are done, the one it is in is in hand.
void ServerJob::ReadProgress() {
  if (plan_.empty() || !reading_) return;
  planRead_ = true;
  const uint64_t at = reader_.cursor();
  size_t i = plan_.size();  // all done once the read reached the end
  if (at < reader_.size()) {
    const auto next = std::upper_bound(plan_.begin(), plan_.end(), at,
                                       [](uint64_t v, const ReadPlanEntry& e) { return v < e.pos; });
    if (next == plan_.begin()) return;  // still in the session's head
    i = size_t(next - plan_.begin()) - 1;
  }
  progress_.files = planFiles_[i];
  progress_.bytes = planBytes_[i];
  progress_.current = 0;
  if (i < plan_.size() && plan_[i].taken) {
    progress_.current = std::min<uint64_t>(at - plan_[i].pos, plan_[i].size);
    progress_.path = plan_[i].path;
  } else {
    // Between the objects taken: the last one passed.
    if (planLast_[i] > 0) progress_.path = plan_[planLast_[i] - 1].path;
  }
  Progress();
}

void ServerJob::Note(const std::string& text) { observer_->Note(text); }

// The first reason stays, because later failures are often just its consequences.
void ServerJob::Fail(const std::string& why) {
  if (result_.failure.empty()) result_.failure = why;
}

void ServerJob::Progress() { observer_->Progress(progress_); }

// The session's status and message from what its objects and the agent's
// warnings say: a session that holds objects that are not whole, or that
// lost a source root to the filters, is not "ok"; a failed one says why.
void ServerJob::Annotate(SessionRow& r) {
  // Texts gathered here follow the base message, joined by "; ". Roots that were left out come
  // first, then files changed while read, then objects not whole.
  std::vector<std::string> why;
  for (const std::string& t : notes_.leftOut) why.push_back(t);
  if (notes_.changed > 0)
    why.push_back(std::to_string(notes_.changed) + (notes_.changed == 1 ? " file" : " files") +
                  " changed while read (" + notes_.firstChanged + (notes_.changed > 1 ? ", ..." : "") + ")");
  if (notes_.incomplete > 0) {
    // The first incomplete object may have been noted by its relative name, since the root could
    // still change then; it is joined only now.
    const std::string first =
        notes_.firstRelative ? JoinPath(r.root.empty() ? "/" : r.root, notes_.firstIncomplete) : notes_.firstIncomplete;
    // Files that changed while read are already reported above, so the count of incomplete objects
    // is added only when it is larger: 2 changed and 2 incomplete give one text, 2 changed and 3
    // incomplete give both.
    if (notes_.cutOff)
      why.push_back("the session ends inside " + first + ", which is cut off");
    else if (notes_.incomplete > notes_.changed)
      why.push_back(std::to_string(notes_.incomplete) + (notes_.incomplete == 1 ? " object" : " objects") +
                    " not backed up whole (" + first + (notes_.incomplete > 1 ? ", ..." : "") + ")");
  }
  // Only "ok" is lowered; a failed or aborted session keeps its graver status.
  if (r.status == kStatusOk && !why.empty()) r.status = kStatusIncomplete;
  // The base text is kept apart from the finished message because a late database record makes
  // Handle annotate the same session again, and the additions would otherwise appear twice.
  std::string base = notes_.base;
  if (base.empty() && (r.status == kStatusFailed || r.status == kStatusAborted))
    base = !result_.failure.empty() ? result_.failure : "the agent reported the session as " + r.status;
  for (const std::string& w : why) base += (base.empty() ? "" : "; ") + w;
  r.message = base;
}

// Only records the wish; the packet goes out on the next Tick, which has the connection. The first
// reason stands, and a finished job is left alone.
void ServerJob::RequestAbort(const std::string& why) {
  if (abortWanted_ || done_) return;
  abortWanted_ = true;
  abortWhy_ = why;
}

// The agent may have written the whole session before our abort reached it
// (a local one's data do not wait for us): when it then ends the job
// normally and every session it wrote was kept, nothing was aborted, and the
// job is not reported as if it had been.
void ServerJob::AbortCameLate() {
  if (!result_.serverAborted || open_ || result_.sessions.empty() || result_.failure != "aborted: " + abortWhy_)
    return;
  for (const SessionSummary& s : result_.sessions)
    if (s.status != kStatusOk && s.status != kStatusIncomplete) return;
  result_.serverAborted = false;
  result_.failure.clear();
  Note("the abort (" + abortWhy_ + ") reached the agent after it had finished: the job ended normally");
}

void ServerJob::Tick(Connection& c) {
  if (abortWanted_ && !abortSent_ && !done_) {
    c.Send(TLI_KVN_ABORT, nullptr, 0);
    abortSent_ = true;
    result_.serverAborted = true;
    Fail("aborted: " + abortWhy_);
    Note("asking the agent to abort the job (" + abortWhy_ + ")");
    reader_.StopStream();
  }
  if (reading_ && reader_.streaming()) {
    reader_.Produce(c, 512 * 1024);
    ReadProgress();
  }
  MediaTrouble();
}

// A read the media refused (a sealed chunk that fails its check) ends the
// job: the agent is told the read failed, and the user why.
void ServerJob::MediaTrouble() {
  if (!reading_ || reader_.error().empty() || !mediaTrouble_.empty()) return;
  mediaTrouble_ = reader_.error();
  Fail(mediaTrouble_);
  Note(mediaTrouble_);
}

// ---- Sessions ------------------------------------------------------------------------

void ServerJob::BeginSession(Connection& c, std::span<const uint8_t> p) {
  if (config_.kind != JobKind::Backup) {
    c.SendWord(TLI_TP_BEGIN_SESSION, 1);
    Note("the agent asked for a tape session in a restore or compare job: refused");
    return;
  }
  if (open_) CloseSession("the agent began a new session before ending this one");
  auto o = std::make_unique<Open>();
  o->row.tapeName = config_.tape.name;
  o->row.tapeId = config_.tape.id;
  o->row.format = config_.format;
  if (config_.sessionTime > 0) timeShift_ = config_.sessionTime - int64_t(time(nullptr));
  o->row.startTime = time(nullptr) + timeShift_;
  notes_ = Notes{};
  if (!usedReserved_ && config_.reservedSession > 0) {
    o->row.number = config_.reservedSession;
    usedReserved_ = true;
  } else {
    o->row.media = "";
    o->row.number = catalog_->ReserveSession(o->row);
  }
  if (o->row.number <= 0) {
    c.SendWord(TLI_TP_BEGIN_SESSION, 1);
    Fail("cannot reserve a session in the catalogue: " + catalog_->error());
    return;
  }
  o->row.media = MediaName(o->row.number);
  if (dbRoot_) o->row.root = *dbRoot_;
  o->row.type = dbType_;
  o->row.method = dbMethod_;
  o->row.flags = dbFlags_;
  if (!o->media.Open(config_.dataDir + "/" + o->row.media, config_.seal, o->row.number)) {
    c.SendWord(TLI_TP_BEGIN_SESSION, 1);
    o->row.status = kStatusFailed;
    o->row.message = o->media.error();
    o->row.endTime = time(nullptr) + timeShift_;
    catalog_->UpdateSession(o->row);
    Fail(o->media.error());
    return;
  }
  catalog_->UpdateSession(o->row);
  if (!config_.passwordHash.empty() && !catalog_->SetPasswordHash(o->row.number, config_.passwordHash))
    Fail(catalog_->error());
  if (!catalog_->dir().empty()) o->writer.Start(catalog_->dir(), catalog_->key());
  open_ = std::move(o);
  c.SendWord(TLI_TP_BEGIN_SESSION, 0);
  observer_->SessionBegan(open_->row.number);
}

void ServerJob::CloseSession(const std::string& failure) {
  if (!open_) return;
  Open& o = *open_;
  FinishObject(failure.empty());
  FlushListing();
  SessionRow& r = o.row;
  std::string localError;
  bool mediaOk;
  if (config_.local) {
    // A local session's trailer went to the device agent, which keeps the
    // session only once it has it whole.
    mediaOk = TakeLocalMedia(o, &localError);
    if (mediaOk) o.trailer = true;
  } else {
    mediaOk = o.media.Close();
    // What reached the media, which is less than the agent sent when a write failed.
    r.bytes = int64_t(o.media.written());
  }
  r.endTime = time(nullptr) + timeShift_;
  std::string rowsError;
  const bool rowsOk = o.writer.Finish(&rowsError);
  if (!o.dbEnd) {
    r.files = o.rows;
    r.kbytes = int64_t(((config_.local ? uint64_t(r.bytes) : o.media.offset()) + 1023) / 1024);
  }
  if (!mediaOk) {
    r.status = kStatusFailed;
    r.message = localError.empty() ? o.media.error() : localError;
  } else if (!rowsOk) {
    r.status = kStatusFailed;
    r.message = "cannot write the session's objects: " + rowsError;
  } else if (!failure.empty()) {
    r.status = result_.serverAborted || result_.agentAborted ? kStatusAborted : kStatusFailed;
    r.message = failure;
  } else if (!o.trailer || !o.closed) {
    r.status = kStatusFailed;
    r.message = o.trailer ? "the tape was never closed" : "the session has no trailer";
  } else if (!o.dbEnd) {
    r.status = kStatusOk;
  }
  const std::string finalRoot = r.root.empty() ? "/" : r.root;
  for (size_t i = 0; i < o.objects.size(); ++i)
    if (o.relative[i]) o.objects[i].path = JoinPath(finalRoot, *o.relative[i]);
  if (rowsOk && !o.joined.empty() && o.joinedRoot != finalRoot &&
      !catalog_->RebaseObjects(r.number, o.joined, o.joinedRoot, finalRoot)) {
    r.status = kStatusFailed;
    r.message = "cannot write the session's objects: " + catalog_->error();
  }
  notes_.base = r.message;
  Annotate(r);
  // Rows of an earlier attempt at this session number are dropped, unless
  // the writer has been filling them in.
  if (!catalog_->FinishSession(r, o.objects, /*replace=*/!o.writer.started())) {
    Fail(catalog_->error());
    r.status = kStatusFailed;
    r.message = catalog_->error();
    catalog_->UpdateSession(r);
  }
  SessionSummary s{r.number, r.status, r.files, r.kbytes, r.missed, r.bytes, r.message};
  s.incomplete = notes_.incomplete;
  s.changedWhileRead = notes_.changed;
  s.rootsLeftOut = int64_t(notes_.leftOut.size());
  result_.sessions.push_back(s);
  if (r.status != kStatusOk && r.status != kStatusIncomplete)
    Fail("session " + std::to_string(r.number) + " " + r.status + (r.message.empty() ? "" : ": " + r.message));
  open_.reset();
}

// What a local session's rows lack, since the records went to the device
// agent (the detail records name an object, its kind, size and mode): owner,
// group and exact modification time, from the file header (or tar or cpio
// member header) at each row's position in the device agent's media.
void ServerJob::FillFromLocalMedia(Open& o, const std::string& media) {
  int fd = open(media.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  for (ObjectRow& row : o.objects) {
    uint8_t b[512];
    const off_t at = off_t(uint64_t(row.chunk) * QFA_CHUNK_SIZE + uint64_t(row.offset));
    const ssize_t got = pread(fd, b, sizeof b, at);
    if (got < 76) continue;
    const std::span<const uint8_t> p(b, size_t(got));
    const uint32_t sig = dz::get_le32(b);
    if ((sig == UFF_FILE_HEADER_SIGNATURE || sig == OLD_FILE_HEADER_SIGNATURE) && got >= ssize_t(PACKED_FILE_HEADER_SIZE)) {
      FILE_HEADER fh{};
      swap_fh(&fh, p.subspan(0, PACKED_FILE_HEADER_SIZE));
      const u_stat us = GetFileHeaderUStat(fh);
      row.uid = us.uid;
      row.gid = us.gid;
      if (us.mode) row.mode = us.mode;
      if (us.mtime) row.mtime = us.mtime;
    } else if (got == 512 && memcmp(b + 257, "ustar", 5) == 0) {  // a tar member
      row.uid = uint32_t(Octal(p, 108, 8));
      row.gid = uint32_t(Octal(p, 116, 8));
      row.mtime = int64_t(Octal(p, 136, 12));
    } else if (memcmp(b, "070707", 6) == 0) {  // a cpio member
      row.uid = uint32_t(Octal(p, 24, 6));
      row.gid = uint32_t(Octal(p, 30, 6));
      row.mtime = int64_t(Octal(p, 48, 11));
    }
  }
  close(fd);
}

// A local session's bytes are the device agent's; ours hold only what came
// over the socket, the session header (with its password blanked). In a plain
// store a session without a password is taken over as the device agent wrote
// it; otherwise the rest of its file follows our header through our writer,
// which seals the media of a sealed store. Closes the media either way.
bool ServerJob::TakeLocalMedia(Open& o, std::string* error) {
  SessionRow& r = o.row;
  const std::string from = DeviceAgentSessionFile(config_.localDir, ++localSessions_);
  const std::string to = config_.dataDir + "/" + r.media;
  auto closeOurs = [&] {
    const bool ok = o.media.Close();
    r.bytes = int64_t(o.media.written());
    if (!ok && error->empty()) *error = o.media.error();
    return ok;
  };
  struct stat st {};
  if (stat(from.c_str(), &st) != 0) {
    *error = "the device agent did not keep the session (it ends a session it cannot hold whole: end of media, a device "
             "error, an abort)";
    closeOurs();
    return false;
  }
  FillFromLocalMedia(o, from);
  if (config_.seal || !config_.passwordHash.empty()) {
    if (o.media.offset() != PACKED_SESSION_HEADER_SIZE) {
      *error = "the session's header did not come over the socket as it went to the device agent";
      closeOurs();
      unlink(from.c_str());
      return false;
    }
    int fd = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      *error = "cannot read the device agent's media " + from + ": " + strerror(errno);
      closeOurs();
      unlink(from.c_str());
      return false;
    }
    std::vector<uint8_t> buf(1 << 20);
    for (off_t at = PACKED_SESSION_HEADER_SIZE; !o.media.failed();) {
      ssize_t n = pread(fd, buf.data(), buf.size(), at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        *error = "cannot read the device agent's media " + from + ": " + strerror(errno);
        break;
      }
      if (n == 0) break;
      o.media.Append(buf.data(), size_t(n));
      at += n;
    }
    close(fd);
    unlink(from.c_str());
    return closeOurs() && error->empty();
  }
  if (!closeOurs()) return false;
  if (rename(from.c_str(), to.c_str()) != 0) {
    *error = "cannot move the device agent's media " + from + " to " + to + ": " + strerror(errno);
    return false;
  }
  const std::string dir = to.substr(0, to.find_last_of('/'));
  if (int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    fsync(fd);
    close(fd);
  }
  r.bytes = int64_t(st.st_size);
  return true;
}

// ---- Objects --------------------------------------------------------------------------

void ServerJob::FinishObject(bool recordEnded) {
  if (!open_ || !open_->pending) return;
  Open& o = *open_;
  Pending pd = std::move(*o.pending);
  o.pending.reset();
  // A trailer ends a native record; a tar or cpio member (which has none)
  // ends where the next record begins. A record that never ended (the agent
  // stopped in the middle of it) is catalogued as incomplete: its bytes are
  // on media and a restore reads them.
  const bool ended = pd.trailer || (pd.special && recordEnded);
  ObjectRow row;
  std::optional<std::string> rel;
  if (pd.detail) row.path = NormalPath(*pd.detail);
  else if (pd.relative) rel = *pd.relative;
  else if (pd.summary) row.path = NormalPath(*pd.summary);
  else if (!pd.headerName.empty()) {
    if (pd.headerNameAbsolute) row.path = NormalPath("/" + pd.headerName);
    else rel = pd.headerName;
  } else {
    return;  // a record that names nothing
  }
  // The pseudo-member that carries a tar or cpio session's header is not an object.
  // (A local session names it only in its summary.)
  if ((pd.special || (config_.local && pd.summary)) && o.rows == 0) {
    const std::string& name = pd.special ? pd.headerName : *pd.summary;
    const std::string base = name.substr(name.find_last_of('/') + 1);
    if (base == "KVN_TAR.shd" || base == "KVN_CPIO.shd") return;
  }
  // Nor is the entry that ends a cpio archive.
  if (pd.special && pd.headerName == "TRAILER!!!") return;
  QFAPosition pos{};
  if (pd.qfa) pos = *pd.qfa;
  else QFAFromSessionOffset(pd.position, &pos);
  row.session = o.row.number;
  row.seq = o.rows;
  row.kind = pd.kind;
  row.size = int64_t(pd.size);
  row.mtime = pd.mtime;
  row.mode = pd.mode;
  row.uid = pd.uid;
  row.gid = pd.gid;
  row.chunk = pos.chunk;
  row.offset = pos.offset;
  row.incomplete = pd.incomplete || !ended;
  if (row.incomplete && notes_.incomplete++ == 0) {
    notes_.firstIncomplete = rel ? *rel : row.path;
    notes_.firstRelative = rel.has_value();
    notes_.cutOff = !ended;
  }
  ++o.rows;
  // A local session's rows wait for its media, which give their owners.
  const bool joinNow = rel && !o.row.root.empty() && (o.joinedRoot.empty() || o.joinedRoot == o.row.root);
  if (o.writer.running() && !config_.local && (!rel || joinNow)) {
    if (rel) {
      row.path = JoinPath(o.row.root, *rel);
      if (rel->empty() || (*rel)[0] != '/') {  // an absolute one is the same below any root
        o.joinedRoot = o.row.root;
        if (!o.joined.empty() && o.joined.back().second + 1 == row.seq)
          o.joined.back().second = row.seq;
        else
          o.joined.emplace_back(row.seq, row.seq);
      }
    }
    o.writer.Add(row);
  } else {
    o.objects.push_back(row);
    o.relative.push_back(rel);
  }
  if (row.kind != "dir") progress_.files++;  // as the estimate counts them
  progress_.current = 0;
  if (pd.kind == "file") progress_.bytes += pd.size;
  progress_.path = rel ? *rel : row.path;
  Progress();
  if (config_.abortAfterObjects >= 0 && o.rows >= config_.abortAfterObjects)
    RequestAbort("requested after " + std::to_string(o.rows) + " objects");
}

void ServerJob::StartObject(uint8_t command, std::span<const uint8_t> p) {
  FinishObject(true);
  progress_.current = 0;
  Pending pd;
  pd.position = open_->media.offset();
  if (command == TLI_BOF && p.size() >= PACKED_FILE_HEADER_SIZE) {
    FILE_HEADER fh{};
    swap_fh(&fh, p.subspan(0, PACKED_FILE_HEADER_SIZE));
    u_stat us = GetFileHeaderUStat(fh);
    pd.size = GetFileHeaderSize(fh);
    pd.mode = us.mode;
    pd.uid = us.uid;
    pd.gid = us.gid;
    pd.mtime = us.mtime;
    pd.kind = KindOfMode(us.mode);
    if (fh.attributes & FH_ATTR_DIRECTORY) pd.kind = "dir";
    if (pd.kind == "dir") pd.size = 0;
    if (p.size() >= OLD_FILE_HEADER_SIZE) pd.headerName = FieldText(p, PACKED_FILE_HEADER_SIZE, OLD_PATH_FIELD_SIZE);
  } else if (command == TLI_BOF_RAW && p.size() >= 512 && memcmp(p.data() + 257, "ustar", 5) == 0) {
    pd.special = true;
    std::string name = FieldText(p, 0, 100), prefix = FieldText(p, 345, 155);
    pd.headerName = prefix.empty() ? name : prefix + "/" + name;
    pd.headerNameAbsolute = true;
    pd.mode = uint32_t(Octal(p, 100, 8));
    pd.uid = uint32_t(Octal(p, 108, 8));
    pd.gid = uint32_t(Octal(p, 116, 8));
    pd.size = Octal(p, 124, 12);
    pd.mtime = int64_t(Octal(p, 136, 12));
    switch (p[156]) {
      case '5': pd.kind = "dir"; break;
      case '2': pd.kind = "link"; break;
      case '3': pd.kind = "chr"; break;
      case '4': pd.kind = "blk"; break;
      case '6': pd.kind = "fifo"; break;
      default: pd.kind = "file";
    }
  } else if (command == TLI_BOF_RAW && p.size() >= 76 && memcmp(p.data(), "070707", 6) == 0) {
    pd.special = true;
    pd.mode = uint32_t(Octal(p, 18, 6));
    pd.uid = uint32_t(Octal(p, 24, 6));
    pd.gid = uint32_t(Octal(p, 30, 6));
    pd.mtime = int64_t(Octal(p, 48, 11));
    size_t namesize = size_t(Octal(p, 59, 6));
    pd.size = Octal(p, 65, 11);
    pd.headerName = FieldText(p, 76, namesize);
    pd.headerNameAbsolute = true;
    pd.kind = KindOfMode(pd.mode);
  }
  open_->pending = pd;
  open_->lastStream = 0;
}

// A large file moves the progress while it arrives (by its bytes on media,
// so compressed data lag behind), never past its size.
void ServerJob::MoreData(size_t n) {
  if (!open_ || !open_->pending || open_->pending->kind != "file") return;
  progress_.current = std::min<uint64_t>(progress_.current + n, open_->pending->size);
  Progress();
}

void ServerJob::Media(uint8_t command, uint8_t device, std::span<const uint8_t> p) {
  if (!open_) {
    Note(std::string("the agent sent ") + cmdstr(command) + " outside a session: dropped");
    return;
  }
  Open& o = *open_;
  switch (command) {
    case TLI_BOS:
      o.header = true;
      if (p.size() >= PACKED_SESSION_HEADER_SIZE && dz::get_le32(p.data()) == SESSION_HEADER_SIGNATURE) {
        SESSION_HEADER sh{};
        UnpackSessionHeader(p.subspan(0, PACKED_SESSION_HEADER_SIZE), &sh);
        if (o.row.root.empty()) o.row.root = NormalPath(RecordString(sh.rootDirectory));
        o.row.type = sh.sessionType;
        o.row.method = sh.sessionMethod;
        o.row.flags = SessionFlagsWord(sh);
        // The password stays off the media: the catalogue keeps its hash.
        std::vector<uint8_t> blanked(p.begin(), p.end());
        SetHeaderPassword(blanked.data(), blanked.size(), "");
        o.media.Append(blanked.data(), blanked.size());
        if (o.media.failed()) Fail(o.media.error());
        return;
      }
      break;
    case TLI_BOF:
      if (device == TLI_DEV_DUMMY || (!p.empty() && p[0] == SESSION_TRAILER_BYTE)) {
        FinishObject(true);
        o.trailer = true;
      } else {
        StartObject(command, p);
      }
      break;
    case TLI_BOF_RAW:
      StartObject(command, p);
      break;
    case TLI_WRITE_STREAM_HEADER:
      if (p.size() >= STREAM_HEADER_SIZE) {
        STREAM_HEADER sh{};
        SwapStreamHeader(p.subspan(0, STREAM_HEADER_SIZE), &sh);
        o.lastStream = sh.dwStreamID;
      }
      break;
    case TLI_WRITE_STREAM_DATA:
      if (o.lastStream == STREAM_ID_PATH && o.pending && !o.pending->relative)
        o.pending->relative = FieldText(p, 0, p.size());
      if (o.lastStream == STREAM_ID_DATA || o.lastStream == STREAM_ID_SPARSE) MoreData(p.size());
      break;
    case TLI_ENDF:
      // Each object record ends on a 512-byte boundary before its trailer.
      if (!config_.local) o.media.PadTo(RECORD_ALIGN);
      if (o.pending) {
        o.pending->trailer = true;
        if (p.size() > ft_layout::status.offset && p[ft_layout::status.offset] != FT_STATUS_COMPLETE)
          o.pending->incomplete = true;
      }
      break;
    case TLI_MOF:
      MoreData(p.size());
      break;
    default:
      break;
  }
  // A local session's media are the device agent's: ours keep only its
  // header, which the device agent's file then follows.
  if (config_.local) return;
  o.media.Append(p.data(), p.size());
  if (o.media.failed()) Fail(o.media.error());
}

void ServerJob::Detail(std::span<const uint8_t> p) {
  CATALOG_PARENT_CHILD_INFO info{};
  std::string name;
  if (UnpackDetailExtend(p, &info, &name) != 0) {
    Note("the agent sent a database detail record that does not decode: ignored");
    return;
  }
  if (!open_) return;
  // A local session's records go to the device agent: its objects are known
  // from their detail records, which carry their positions.
  if (!open_->pending && config_.local) open_->pending = Pending{};
  if (!open_->pending) return;
  Pending& pd = *open_->pending;
  pd.detail = name;
  if (config_.local) {
    pd.qfa = QFAPosition{};
    pd.qfa->chunk = info.ulQFAChunkNumber;
    pd.qfa->offset = info.ulQFAChunkOffset;
    pd.trailer = true;  // its record went whole to the device agent
  }
  if (info.ulObjType == uint32_t(DETAIL_TYPE_DIRECTORY)) pd.kind = "dir";
  if (pd.mode == 0 && info.ulObjAux) {
    pd.mode = info.ulObjAux;
    if (pd.kind == "other") pd.kind = KindOfMode(pd.mode);
  }
  if (pd.kind != "dir") pd.size = uint64_t(info.ulhObjSize) << 32 | info.ullObjSize;
  if (pd.mtime == 0 && info.ulObjDate) {
    std::tm tm{};
    UnpackDosDateTime(info.ulObjDate, &tm);
    pd.mtime = mktime(&tm);
  }
  FinishObject(true);
}

void ServerJob::Summary(std::span<const uint8_t> p) {
  RAW_RSD rsd{};
  if (UnpackRawRsd(p, &rsd) != 0) return;
  if (config_.kind != JobKind::Backup) {
    result_.itemsReported++;
    return;
  }
  if (!open_) return;
  if (config_.local) {
    // An object's summary comes before its detail record; one that has none
    // (the session's root directory) ends where the next summary begins.
    if (open_->pending && (open_->pending->summary || open_->pending->relative)) FinishObject(true);
    if (!open_->pending) {
      open_->pending = Pending{};
      open_->pending->trailer = true;  // its record goes whole to the device agent
      if (open_->rows == 0) open_->pending->position = PACKED_SESSION_HEADER_SIZE;  // the first record
    }
  }
  if (!open_->pending) return;
  Pending& pd = *open_->pending;
  std::string dir = RecordString(rsd.destPath), file = RecordString(rsd.fileName);
  if (rsd.type == RSD_KIND_DIRECTORY) {
    // A directory record's own summary names it relative to the session root.
    pd.kind = "dir";
    if (!pd.relative) pd.relative = file;
  } else if (rsd.type == RSD_TYPE_DIRECTORY && file.empty()) {
    // Type 1 is also a device or FIFO; a directory's summary names no file.
    pd.kind = "dir";
    if (!dir.empty()) pd.summary = dir;
  } else if (!file.empty()) {
    pd.summary = dir.empty() || dir == "/" ? "/" + file : dir + "/" + file;
  }
}

void ServerJob::LogMessage(std::span<const uint8_t> p) {
  // Four bytes of message number, four of severity and two of code come before the text, so
  // anything shorter than 10 bytes is dropped.
  if (p.size() < 10) return;
  uint32_t number = dz::get_be32(p.data()), severity = dz::get_be32(p.data() + 4);
  unsigned code = dz::get_be16(p.data() + 8);
  std::string text = FieldText(p, 10, p.size() - 10);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (severity == kSeverityError) result_.errors++;
  if (severity == kSeverityWarning) result_.warnings++;
  if (config_.kind == JobKind::Backup) {
    // The text without its "AWnnnnnn: " prefix.
    std::string words = text;
    // In "AW000123: text" the colon is at index 8, and ten characters are removed. The limit of 12
    // and the leading A keep a colon inside an ordinary message from being taken for the prefix.
    if (size_t colon = words.find(": "); colon != std::string::npos && colon < 12 && words[0] == 'A')
      words.erase(0, colon + 2);
    // Each such message is counted, but only the first gives its file name, which is the text
    // before the fixed words.
    if (number == kMsgChangedWhileRead && notes_.changed++ == 0) {
      notes_.firstChanged = words.substr(0, words.find(" changed while it was read"));
    } else if (number == kMsgRootExcluded || number == kMsgRootNotIncluded) {
      notes_.leftOut.push_back(words);
    }
  }
  observer_->Message(severity, number, code, text);
}

// The report grows under a ".part" name and gets its real name only at its end, so a partly
// written report does not appear at reportPath.
void ServerJob::Report(uint8_t command, std::span<const uint8_t> p) {
  if (config_.reportPath.empty()) return;  // nobody asked for the report
  if (command == TLI_END_OF_REPORT) {
    if (reportFd_ < 0) return;
    // The data are forced to disk before the rename, so that the final name does not come to stand
    // for unwritten contents after a crash.
    bool ok = fsync(reportFd_) == 0;
    // close is on the left so that it runs even when fsync failed.
    ok = close(reportFd_) == 0 && ok;
    reportFd_ = -1;
    if (ok && rename(reportTemp_.c_str(), config_.reportPath.c_str()) == 0) {
      result_.reportWritten = true;
    } else {
      Note("cannot write the job report " + config_.reportPath + ": " + strerror(errno));
      unlink(reportTemp_.c_str());
    }
    return;
  }
  if (reportFd_ < 0) {
    reportTemp_ = config_.reportPath + ".part";
    reportFd_ = open(reportTemp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (reportFd_ < 0) {
      Note("cannot create the job report " + reportTemp_ + ": " + strerror(errno));
      // An empty path makes the remaining report packets return at the top, so the trouble is
      // noted once instead of for each packet.
      config_.reportPath.clear();
      return;
    }
  }
  size_t done = 0;
  while (done < p.size()) {
    // A write may take only part of the packet; the loop carries on with the rest and repeats a
    // call that a signal interrupted.
    ssize_t n = write(reportFd_, p.data() + done, p.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Note("cannot write the job report " + reportTemp_ + ": " + strerror(errno));
      close(reportFd_);
      reportFd_ = -1;
      unlink(reportTemp_.c_str());
      config_.reportPath.clear();
      return;
    }
    done += size_t(n);
  }
}

// The grooming log goes beside the media of the session the job groomed
// from: the one it wrote, or the one it compared.
void ServerJob::GroomLog(uint8_t command, std::span<const uint8_t> p) {
  if (command == TLI_END_OF_REPORT) {
    if (groomFd_ >= 0 && close(groomFd_) != 0) Note("cannot write the grooming log " + result_.groomLog + ": " + strerror(errno));
    groomFd_ = -1;
    groomLast_ = false;
    return;
  }
  // Both logs end with the same command, and this flag tells Handle which of them the next end
  // belongs to.
  groomLast_ = true;
  if (groomFd_ < 0) {
    // The session being read comes first, then the one being written, then the one closed last,
    // because the log may arrive after its session has ended.
    int64_t session = config_.readSession;
    if (!session && open_) session = open_->row.number;
    if (!session && !result_.sessions.empty()) session = result_.sessions.back().number;
    if (!session) {
      Note("the agent sent a grooming log for no session: ignored");
      return;
    }
    std::string name = MediaName(session);
    // Swaps the last four characters of the media name for the log's extension, so it relies on
    // media names ending in a four-character one.
    name.replace(name.size() - 4, 4, ".grm");
    result_.groomLog = config_.dataDir + "/" + name;
    // Opened for appending, so a later log for the same session is added to the earlier one.
    groomFd_ = open(result_.groomLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (groomFd_ < 0) {
      Note("cannot create the grooming log " + result_.groomLog + ": " + strerror(errno));
      result_.groomLog.clear();
      return;
    }
  }
  if (!p.empty() && write(groomFd_, p.data(), p.size()) != ssize_t(p.size()))
    Note("cannot write the grooming log " + result_.groomLog + ": " + strerror(errno));
}

// Answers with three words: a status (1 for a media failure or no open session), the KiB written,
// rounded up so that 2,049 bytes give 3, and a zero. The session itself stays open until the agent
// ends it.
void ServerJob::CloseTape(Connection& c, std::span<const uint8_t> p) {
  uint8_t answer[12] = {};
  if (open_) {
    Open& o = *open_;
    FinishObject(true);
    o.closed = true;
    // Without a NUL the whole payload is the root; an empty text leaves the known root in place.
    size_t nul = std::find(p.begin(), p.end(), uint8_t(0)) - p.begin();
    std::string root(reinterpret_cast<const char*>(p.data()), nul);
    if (!root.empty()) o.row.root = NormalPath(root);
    dz::put_be32(answer + 4, uint32_t((o.media.offset() + 1023) / 1024));
    if (o.media.failed()) dz::put_be32(answer, 1);
  } else {
    dz::put_be32(answer, 1);
  }
  c.Send(TLI_CLOSE_TAPE, answer, sizeof answer);
}

void ServerJob::Listing(std::span<const uint8_t> p) {
  if (config_.kind != JobKind::Backup) return;
  PT_FILELIST_INFO info;
  if (UnpackPTFileList(p, &info) != 0) {
    Note("a directory list from the agent cannot be read: ignored");
    return;
  }
  if (info.count == PT_FILELIST_END || info.path.empty()) return;
  // A directory's names may come in several packets; an empty directory
  // still gets its (empty) entry.
  std::string dir = NormalPath(info.path);
  if (listingsSpilled_) {
    if (!listings_.Add(dir, std::move(info.names)) && !listingsFailed_) {
      listingsFailed_ = true;
      Note(listings_.error());
    }
    return;
  }
  if (listing_ && dir != listDir_) FlushListing();
  if (!listing_) {
    listDir_ = std::move(dir);
    listing_ = true;
  }
  for (const std::string& n : info.names) {
    if (listCount_++ > 0) listNames_.push_back('\0');
    listNames_ += n;
  }
}

// The directory in hand goes to the catalogue writer of the open session,
// else (and every part after it) to the job's spool.
void ServerJob::FlushListing() {
  if (!listing_) return;
  listing_ = false;
  if (!listingsSpilled_ && open_ && open_->writer.running()) {
    ObjectRowWriter::ListingPart part;
    part.fresh = listingsHome_ == 0;
    if (part.fresh) listingsHome_ = open_->row.number;
    part.session = listingsHome_;
    part.dir = std::move(listDir_);
    part.names = std::move(listNames_);
    open_->writer.AddListing(std::move(part));
  } else {
    listingsSpilled_ = true;
    if (!listings_.AddJoined(listDir_, listNames_, listCount_) && !listingsFailed_) {
      listingsFailed_ = true;
      Note(listings_.error());
    }
  }
  listDir_.clear();
  listNames_.clear();
  listCount_ = 0;
}

// ---- Dispatch ---------------------------------------------------------------------------

void ServerJob::Handle(Connection& c, const Packet& pk) {
  const auto p = pk.payload;
  const uint8_t cmd = pk.header.command;
  switch (cmd) {
    // Session lifecycle.
    case TLI_TP_BEGIN_SESSION: BeginSession(c, p); break;
    case TLI_TP_RESUME_DAEMON:
      if (p.size() >= 8) {
        progress_.estimateKBytes = dz::get_be32(p.data());
        progress_.estimateFiles = dz::get_be32(p.data() + 4);
      }
      c.SendWord(cmd, 0);
      break;
    case TLI_TP_GET_FREE_BUFFER: c.SendWord(cmd, kFreeBuffers); break;
    case TLI_UAGIPC: c.SendWord(cmd, 0); break;
    case TLI_CLOSE_TAPE: CloseTape(c, p); break;
    case TLI_TP_END_SESSION:
      if (open_) open_->ended = true;
      CloseSession("");
      break;
    case TLI_EOJ:
      if (p.size() >= 16) {
        result_.nsessions = dz::get_be32(p.data());
        result_.ntargets = dz::get_be32(p.data() + 4);
        result_.nsuspended = dz::get_be32(p.data() + 8);
        result_.tpStatus = dz::get_be32(p.data() + 12);
      }
      result_.endOfJob = true;
      AbortCameLate();
      c.Send(TLI_ACK_EOJ, nullptr, 0);
      done_ = true;
      break;
    case TLI_KVN_ABORT:
      result_.agentAborted = true;
      Fail("the agent abandoned the job");
      c.Send(TLI_ACK_EOJ, nullptr, 0);
      done_ = true;
      break;

    // What goes on media.
    case TLI_BOS: case TLI_BOF: case TLI_MOF: case TLI_ENDF: case TLI_BOF_RAW:
    case TLI_WRITE_STREAM_HEADER: case TLI_WRITE_STREAM_DATA:
      Media(cmd, pk.header.device, p);
      break;
    case TLI_TP_TAPE_DUMMY_WRITE:
      // Filler for an old-format object that came short of its size; a local
      // session only counts bytes that went to its device agent.
      if (open_ && p.size() >= 4 && !(open_->row.flags & (SH_FLAG1_LOCAL << 8))) {
        uint32_t n = dz::get_be32(p.data());
        if (n > (64u << 20)) {
          Note("the agent asked for " + std::to_string(n) + " filler bytes: refused");
        } else {
          open_->media.AppendZeros(n);
        }
      }
      break;

    // The catalogue database.
    case TLI_KVDB_BEGIN_SESSION: {
      KVDB_SESSION_REC rec{};
      if (UnpackKvdbSessionRec(p, &rec) == 0) {
        dbRoot_ = NormalPath(rec.SrcPath);
        dbType_ = rec.fsSesType;
        dbMethod_ = rec.SesMethod;
        dbFlags_ = rec.SesFlags;
      }
      c.SendWord(cmd, 0);
      break;
    }
    case TLI_KVDB_END_SESSION: {
      KVDB_SESSION_REC rec{};
      if (UnpackKvdbSessionRec(p, &rec) != 0) break;
      SessionRow* row = nullptr;
      std::optional<SessionRow> stored;
      if (open_) {
        row = &open_->row;
        open_->dbEnd = true;
      } else if (!result_.sessions.empty() && (stored = catalog_->GetSession(result_.sessions.back().number))) {
        row = &*stored;
      }
      if (!row) break;
      row->files = rec.TotalFiles;
      row->kbytes = rec.TotalKB;
      row->missed = rec.TotalSesMissedFiles;
      if (row->status == kStatusRunning || row->status == kStatusOk || row->status == kStatusIncomplete) {
        row->status = StatusOfDb(rec.TpSesStatus, rec.TotalSesMissedFiles);
        // A session the agent gave up on after we asked it to abort was aborted.
        if (row->status == kStatusFailed && result_.serverAborted) row->status = kStatusAborted;
      }
      if (stored) {
        Annotate(*stored);
        catalog_->UpdateSession(*stored);
        SessionSummary& s = result_.sessions.back();
        s.status = stored->status;
        s.message = stored->message;
        s.files = stored->files;
        s.kbytes = stored->kbytes;
        s.missed = stored->missed;
      }
      break;
    }
    case TLI_KVDB_DETAIL_EX: Detail(p); break;
    case TLI_UPDATE_ESTIMATE: {
      ESTIMATE_STATICTICS est{};
      if (UnpackEstimate(p, &est) == 0) {
        progress_.estimateKBytes = est.estimateKBytes;
        progress_.estimateFiles = est.estimateFiles;
        Progress();
      }
      break;
    }
    case TLI_RSD_RAW: Summary(p); break;
    case TLI_LOG_RSD: {
      RESTORE_STATICTICS st{};
      if (UnpackRestoreStats(p, &st) == 0) {
        result_.filesToTarget = st.filesToTarget;
        result_.kBytesToTarget = st.kBytesToTarget;
        result_.missed = st.nFilesMissed;
        // Unless the store's own reads tell how far the job is (a device agent reads the media itself).
        if (!planRead_) {
          progress_.files = st.filesToTarget;
          progress_.bytes = uint64_t(st.kBytesToTarget) * 1024;
          Progress();
        }
      }
      break;
    }
    case TLI_SEVERITY_LOG_MSG: LogMessage(p); break;
    case TLI_UPDATE_USER_LOG: Report(cmd, p); break;
    case TLI_UPDATE_GROOM_LOG: GroomLog(cmd, p); break;
    case TLI_END_OF_REPORT:
      if (groomLast_) GroomLog(cmd, p);
      else Report(cmd, p);
      break;

    // Restore and compare reads.
    case TLI_READ_TAPE_DATA:
      if (reading_) reader_.Bulk(c, p), MediaTrouble(), ReadProgress();
      else c.SendWord(cmd, kReadBadRequest);
      break;
    case TLI_SESSION_READ:
      if (reading_) reader_.StartStream(c, p), MediaTrouble(), ReadProgress();
      else c.SendWord(cmd, kReadBadRequest);
      break;
    case TLI_FS_QFA_LOCATE:
      if (reading_) reader_.Locate(c, p), MediaTrouble(), ReadProgress();
      else c.SendWord(cmd, kReadBadRequest);
      break;

    // Requests the store answers plainly.
    case TLI_GET_PERMANENT_TAPE: {
      uint8_t answer[8] = {};
      dz::put_be32(answer + 4, 1);  // the session on the store is the one copy
      c.Send(cmd, answer, sizeof answer);
      break;
    }
    case TLI_OPAQUE_DATA: {
      uint8_t block[OPAQUE_DATA_SIZE] = {};
      c.Send(cmd, block, sizeof block);
      break;
    }
    case TLI_CATALOG_FILE: {
      // A local session ends with the catalogue as we have it: its objects
      // and their positions, as a record readers pass over. The other
      // formats' readers know no such record: they get the end at once.
      std::vector<uint8_t> record;
      if (open_ && open_->row.format == TAPE_FORMAT_UFF) {
        std::vector<std::string> paths;
        paths.reserve(open_->objects.size());
        for (size_t i = 0; i < open_->objects.size(); ++i)
          paths.push_back(i < open_->relative.size() && open_->relative[i] ? *open_->relative[i]
                                                                           : open_->objects[i].path);
        record = CatalogueRecord(CatalogueListing(open_->row.number, open_->objects, paths));
      }
      c.SendRaw(CatalogueExchange(record));
      break;
    }
    case 37: case 154: case 155:  // device events of a local session: done at once
      c.Send(cmd, nullptr, 0);
      break;

    // Information only.
    case TLI_PT_FILELIST: Listing(p); break;
    case TLI_AGENT_INFO: case TLI_KVDB_DETAIL:
    case TLI_WATCH_DOG: case TLI_REQ_OK: case TLI_KVDB_UNIXIMAGE: case TLI_PROGRESS:
    case TLI_SRC_OPAQUE_DATA:
      break;
    default:
      if (std::find(unexpected_.begin(), unexpected_.end(), cmd) == unexpected_.end()) {
        unexpected_.push_back(cmd);
        Note("unexpected command " + std::to_string(cmd) + " (" + cmdstr(cmd) + ") from the agent: ignored");
      }
  }
}

void ServerJob::Finish(const std::string& why) {
  if (open_) CloseSession(why.empty() ? "the job ended before the session was closed" : why);
  FlushListing();
  if (reportFd_ >= 0) {
    close(reportFd_);
    reportFd_ = -1;
    unlink(reportTemp_.c_str());
  }
  if (!why.empty()) Fail(why);
}

// ---- The loop with a live agent -------------------------------------------------------

namespace {

// Up to 10 seconds for the agent to end by itself. It usually ends a moment
// after it has closed the connection, so look often.
void WaitForAgent(AgentProcess* agent) {
  if (agent->exitFd() >= 0) {
    pollfd p{agent->exitFd(), POLLIN, 0};
    while (poll(&p, 1, 10 * 1000) < 0 && errno == EINTR) {
    }
    agent->Reap(false);
    return;
  }
  for (dz::Backoff wait(5000); wait.waited() < 10 * 1000000 && !agent->Reap(false);) wait.Pause();
}

}  // namespace

void RunJob(ServerJob& job, Connection& c, AgentProcess* agent, const std::vector<uint8_t>& script,
            volatile sig_atomic_t* interrupt, int silentSeconds,
            const std::function<std::string(const std::string&)>& lostReason) {
  using clock = std::chrono::steady_clock;
  c.SendRaw(script);
  if (agent) c.WakeAlso(agent->exitFd());
  Packet p;
  bool shut = false;
  clock::time_point abortAt{}, doneAt{}, agentGoneAt{}, reapAt{};
  bool agentGone = false;
  // The agent is alive to us while it sends or takes what we send. It may
  // still run a post-job command after the end of the job; its keep-alives
  // come once a minute.
  clock::time_point heardAt = clock::now();
  uint64_t heardBytes = c.received() + c.sent();
  bool silent = false;
  const auto lingerLimit = std::chrono::seconds(silentSeconds > 0 ? std::min(silentSeconds, 90) : 90);
  while (true) {
    if (interrupt && *interrupt && !job.abortSent()) job.RequestAbort("interrupted");
    if (interrupt && *interrupt > 1) break;  // interrupted again: stop the agent now
    job.Tick(c);
    bool open = c.Pump(100);
    while (c.Next(&p)) job.Handle(c, p);
    if (job.done() && !shut) {
      // The agent waits for us to close the connection once it has its answer.
      c.ShutdownWrite();
      shut = true;
      doneAt = clock::now();
    }
    if (!open) break;  // every holder of the agent's end has closed it
    auto now = clock::now();
    if (c.received() + c.sent() != heardBytes) {
      heardBytes = c.received() + c.sent();
      heardAt = now;
    }
    if (silentSeconds > 0 && !job.done() && now - heardAt > std::chrono::seconds(silentSeconds)) {
      silent = true;
      break;
    }
    if (job.abortSent() && abortAt == clock::time_point{}) abortAt = now;
    // The connection tells when the agent ends; its exit matters for an
    // agent whose helper still holds the socket. The process descriptor
    // wakes the wait above at once; without one, look ten times a second.
    const bool exitPolled = agent && agent->exitFd() >= 0;
    if (agent && !agentGone && (exitPolled ? c.alsoReady() : now >= reapAt)) {
      reapAt = now + std::chrono::milliseconds(100);
      if (agent->Reap(false)) {
        c.WakeAlso(-1);  // the descriptor is closed once the agent is reaped
        agentGone = true;
        agentGoneAt = now;
      }
    }
    // Its helper process may hold the socket a moment longer.
    if (agentGone && now - agentGoneAt > std::chrono::seconds(5)) break;
    if (shut && now - std::max(doneAt, heardAt) > lingerLimit) break;
    if (abortAt != clock::time_point{} && !job.done() && now - abortAt > std::chrono::seconds(60)) break;
  }
  c.WakeAlso(-1);
  std::string why;
  if (silent) {
    // A hung agent does not answer an abort: stop it and its helper now.
    why = "the agent was silent for " + std::to_string(silentSeconds) + " s";
    if (agent) {
      why += " and was stopped";
      agent->TerminateWithHelpers(5000);
    } else if (lostReason) {
      // Another host's agent is not ours to stop: the link is given up.
      why = lostReason(why);
    }
  } else if (!job.done()) {
    why = !c.error().empty() ? c.error() : "the agent ended before the end of the job";
    if (!agent && lostReason) why = lostReason(c.error());
    if (agent) {
      // It may still be in its clean-up; give it the time that takes.
      WaitForAgent(agent);
      if (agent->running()) {
        agent->Terminate(3000);
        why += " (the agent did not end by itself and was stopped)";
      } else {
        why += " (agent " + agent->DescribeExit() + ")";
      }
    }
  }
  job.Finish(why);
  if (agent && agent->running()) {
    // Give it the few seconds its clean-up takes, then stop it.
    WaitForAgent(agent);
    if (agent->running()) agent->Terminate(3000);
  }
}

}  // namespace kvn
