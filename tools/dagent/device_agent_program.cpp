/*
 * Plays the device at one end of a shared-memory ring of fixed-size elements, with an agent
 * process at the other end. ParseOptions fills the options, Start must then open the media and
 * create the ring, and Run alternates between commands and data until the job ends. In a backup
 * Consume moves elements from the ring into a session file; in a restore Produce fills the ring
 * from the media. The status in the control block is shared with the agent and steers both:
 * planned device events set it once consumed_ reaches their element count, and the agent's
 * commands clear it.
 */
#include "tools/dagent/device_agent_program.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace dagent {

namespace {

// Together with the next constant this makes an idle ring check for the agent about every 100 ms.
constexpr int kIdlePollNs = 1000000;      // 1 ms between looks at an idle ring
constexpr int kLivenessEvery = 100;       // idle polls between checks that the agent is there

// Accepts a plain decimal number that fills the whole string; *v is left untouched on failure.
bool ParseCount(const char* s, uint64_t* v) {
  if (!s || !*s) return false;
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so an old error would
  // otherwise look like a bad number.
  errno = 0;
  unsigned long long n = strtoull(s, &end, 10);
  // strtoull would accept "-5" and return it wrapped to a huge value without an error, hence the
  // separate test for the sign.
  if (errno || *end || s[0] == '-') return false;
  *v = n;
  return true;
}

}  // namespace

// Returns 0, or -1 with *error set, in which case *opt may already be partly filled. Options and
// the two positional arguments can come in any order, because the positions are collected first
// and judged after the loop.
int ParseOptions(int argc, char** argv, Options* opt, int* msqid, std::string* error) {
  std::vector<std::string> pos;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // True if n more arguments follow the option. With argc 4 and the option at index 3, one value
    // would need index 4, so the call fails.
    auto need = [&](int n) {
      if (i + n < argc) return true;
      *error = a + " needs " + (n == 1 ? "a value" : "two values");
      return false;
    };
    if (a == "--media-dir") {
      if (!need(1)) return -1;
      opt->mediaDir = argv[++i];
    } else if (a == "--media") {
      if (!need(1)) return -1;
      opt->mediaFile = argv[++i];
    } else if (a == "--media-fd") {
      uint64_t fd = 0;
      if (!need(1)) return -1;
      // Descriptors 0 to 2 are the standard streams and cannot be the media. The upper bound keeps
      // the cast to int exact.
      if (!ParseCount(argv[++i], &fd) || fd < 3 || fd > INT32_MAX) {
        *error = std::string("--media-fd: not a descriptor above 2: ") + argv[i];
        return -1;
      }
      opt->mediaFd = int(fd);
    } else if (a == "--buffers") {
      uint64_t n = 0;
      if (!need(1)) return -1;
      if (!ParseCount(argv[++i], &n) || n < 4 || n > 4096) {
        *error = std::string("--buffers: not a count of 4 to 4096: ") + argv[i];
        return -1;
      }
      opt->buffers = uint32_t(n);
    } else if (a == "--event") {
      if (!need(2)) return -1;
      std::string kind = argv[++i];
      PlannedEvent e{};
      if (kind == "span") e.kind = EventKind::kSpan;
      else if (kind == "purge") e.kind = EventKind::kPurge;
      else if (kind == "clean") e.kind = EventKind::kClean;
      else if (kind == "eom") e.kind = EventKind::kEom;
      else if (kind == "error") e.kind = EventKind::kError;
      else {
        *error = "--event: unknown event " + kind + " (span, purge, clean, eom or error)";
        return -1;
      }
      if (!ParseCount(argv[++i], &e.at)) {
        *error = std::string("--event: not an element count: ") + argv[i];
        return -1;
      }
      // Events keep their command-line order, and RaiseDue goes by that order when several are due
      // at once.
      opt->events.push_back(e);
    } else if (a.size() > 1 && a[0] == '-' && a != "-") {
      *error = "unknown option " + a;
      return -1;
    } else {
      // A lone "-" also ends up here, since it stands for "no queue" in the second position.
      pos.push_back(a);
    }
  }
  if (pos.size() != 2) {
    *error = "expected JOBTYPE and MSQID";
    return -1;
  }
  if (pos[0] != "1" && pos[0] != "2") {
    *error = "job type " + pos[0] + ": 1 (backup) or 2 (restore)";
    return -1;
  }
  opt->jobType = pos[0] == "1" ? 1 : 2;
  // A launcher that passes only the job type and queue names the media here.
  if (opt->jobType == 1) {
    // The command line wins over the environment, which is consulted only when the option is
    // missing or empty.
    if (opt->mediaDir.empty())
      if (const char* dir = getenv("DAGENT_MEDIA_DIR")) opt->mediaDir = dir;
    if (opt->mediaDir.empty()) {
      *error = "--media-dir (or DAGENT_MEDIA_DIR) is required for a backup";
      return -1;
    }
  } else {
    // The variable is skipped when a descriptor was given, so a leftover DAGENT_MEDIA_FILE does
    // not trigger the "twice" error below.
    if (opt->mediaFile.empty() && opt->mediaFd < 0)
      if (const char* file = getenv("DAGENT_MEDIA_FILE")) opt->mediaFile = file;
    if (!opt->mediaFile.empty() && opt->mediaFd >= 0) {
      *error = "--media and --media-fd name the session twice";
      return -1;
    }
    if (opt->mediaFile.empty() && opt->mediaFd < 0) {
      *error = "--media (or DAGENT_MEDIA_FILE) is required for a restore, or --media-fd";
      return -1;
    }
  }
  // "-" gives -1, a value that a parsed queue id cannot have because ParseCount refuses a minus
  // sign.
  if (pos[1] == "-") {
    *msqid = -1;
  } else {
    uint64_t q = 0;
    if (!ParseCount(pos[1].c_str(), &q) || q > INT32_MAX) {
      *error = "MSQID: not a message queue id: " + pos[1];
      return -1;
    }
    *msqid = int(q);
  }
  return 0;
}

// fd_ is either the file opened by Start or the socket handed over by the launcher; both are
// closed here.
DeviceAgent::~DeviceAgent() {
  if (fd_ >= 0) close(fd_);
}

// Opens the media before creating the ring, so a bad path or socket fails without a ring having
// been made. A backup opens nothing yet, as its files belong to sessions and come with
// OpenSession.
int DeviceAgent::Start() {
  if (opt_.jobType == 2 && opt_.mediaFd >= 0) {
    fd_ = opt_.mediaFd;
    // The descriptor was inherited without this flag; setting it keeps the socket out of any
    // program started later.
    fcntl(fd_, F_SETFD, FD_CLOEXEC);
    // From here on mediaFile is a description for messages and not a path, so it must not be
    // opened in this mode.
    opt_.mediaFile = "served by the launcher";
    struct stat st {};
    if (fstat(fd_, &st) != 0 || !S_ISSOCK(st.st_mode)) {
      error_ = "--media-fd " + std::to_string(fd_) + " is not the launcher's media socket";
      return -1;
    }
    if (!served_.Open(fd_, &error_)) return -1;
    mediaSize_ = served_.size();
  } else if (opt_.jobType == 2) {
    fd_ = open(opt_.mediaFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      error_ = "cannot open the media file " + opt_.mediaFile + ": " + strerror(errno);
      return -1;
    }
    struct stat st {};
    if (fstat(fd_, &st) != 0) {
      error_ = "cannot read the media file " + opt_.mediaFile + ": " + strerror(errno);
      return -1;
    }
    // The size from fstat bounds every locate and pread needs offsets, neither of which works for
    // a pipe or a terminal.
    if (!S_ISREG(st.st_mode)) {
      error_ = "the media file " + opt_.mediaFile + " is not a regular file";
      return -1;
    }
    mediaSize_ = uint64_t(st.st_size);
  }
  if (seg_.Create(opt_.buffers, kElementSize) != 0) {
    error_ = "cannot create the chunk ring: " + seg_.error();
    return -1;
  }
  return 0;
}

// Two attachments are needed because this process holds one itself. The call also records in
// attachedOnce_ that another process has been seen, even if it has left by now.
bool DeviceAgent::AgentAttached() {
  shmid_ds ds{};
  if (shmctl(seg_.shmid(), IPC_STAT, &ds) != 0) return false;
  // The last process to attach or detach was another: the agent came (and
  // may have gone already).
  if (ds.shm_lpid != getpid()) attachedOnce_ = true;
  return ds.shm_nattch >= 2;
}

int DeviceAgent::Run(volatile int* stop) {
  int idle = 0;
  if (opt_.jobType == 2) RaiseDue();  // an event planned at element 0 greets the first command
  while (!done_ && !*stop) {
    // Takes one posted command without waiting. Commands go before data, so the agent gets its
    // answer after at most one batch of elements.
    sembuf op{static_cast<unsigned short>(kSemCommandPosted), -1, IPC_NOWAIT};
    if (semop(seg_.semid(), &op, 1) == 0) {
      int32_t cmd = GetInt(seg_.control(), kCmd);
      int32_t n = GetInt(seg_.control(), kCmdDataLen);
      // A length outside the data area is treated as no data, so nothing is read past the area,
      // and a locate sent that way fails its own size check.
      if (n < 0 || n > int32_t(kCmdDataSize)) n = 0;
      // The data is copied before the flag is cleared, so Handle works on its own copy whatever is
      // written to the block afterwards.
      std::string data(static_cast<const char*>(seg_.control()) + kCmdData, size_t(n));
      SetInt(seg_.control(), kCmdFlag, DAGENT_CMD_FLAG_CLEARED);
      Handle(cmd, data);
      idle = 0;
      continue;
    }
    // EAGAIN just means that no command is waiting and EINTR that a signal came; anything else,
    // such as a removed semaphore set, ends the run.
    if (errno != EAGAIN && errno != EINTR) {
      error_ = std::string("command semaphore: ") + strerror(errno);
      result_ = 1;
      break;
    }
    // After moving elements the loop goes straight back to the command check without sleeping, so
    // the pause is paid only when the ring gives nothing to do.
    if (opt_.jobType == 2 ? Produce() : Consume()) {
      idle = 0;
      continue;
    }
    timespec ts{0, kIdlePollNs};
    nanosleep(&ts, nullptr);
    ++idle;
    if (idle % kLivenessEvery == 0) {
      bool there = AgentAttached();
      if (there) attachedOnce_ = true;
      // The agent attaches once the job's commands before it have run, which
      // takes as long as they do: until then the ring waits for it while the
      // launcher, which stops us with the job, is there.
      if (!there && (attachedOnce_ || getppid() != launcher_)) {
        error_ = attachedOnce_ ? "the agent has gone before the end of the job"
                               : "the launcher has gone and no agent attached to the ring";
        result_ = 2;
        break;
      }
    }
  }
  // A stop that arrives after the end of the job has been handled does not turn a finished job
  // into a failed one.
  if (*stop && !done_) {
    error_ = "stopped by a signal";
    result_ = 1;
  }
  // Whichever way the loop ended, a session still open lacks its end and is removed before the
  // final status is shown.
  DropSession();
  Status(kDaemonFinished);
  return result_;
}

// Takes one batch off the ring and returns whether it did. Span, purge and clean events do not
// stop it; only end of media and a device error do.
bool DeviceAgent::Consume() {
  if (opt_.jobType != 1) return false;  // a restore's elements are the agent's to take
  void* ctl = seg_.control();
  if (Get(ctl, kFullCount) == 0) return false;
  int32_t st = Status();
  if (st == CMD_STATUS_TP_EOM || st == CMD_STATUS_OTHER_ERROR) return false;  // the device takes no more
  // A session opens with CMD_BOS, or with its first element when the agent
  // sends no session header first (tar and cpio sessions have none).
  if (!media_.is_open() && !sessionFailed_) {
    OpenSession();
    // Remembered so that a failed open is not tried again for each batch. The elements are still
    // taken and discarded, which keeps the agent moving until CMD_EOS reports the error.
    if (!media_.is_open()) sessionFailed_ = true;
  }
  // Every committed element up to the ring's end (or the next planned event)
  // at once: one lock for the lot.
  const uint32_t head = Get(ctl, kHead);
  // Only the stretch up to the ring's end lies together in memory. With 16 buffers, head 14 and 5
  // full this takes 2, and the next call takes the other 3 from index 0.
  uint32_t n = std::min(Get(ctl, kFullCount), seg_.buffers() - head);
  n = uint32_t(std::min<uint64_t>(n, UntilNextEvent()));
  if (media_.is_open()) media_.Append(seg_.element(head), size_t(n) * kElementSize);
  Set(ctl, kHead, (head + n) % seg_.buffers());
  // The elements are written out before the count drops, since a lower count offers their slots
  // for refilling. The count is read again under the lock because the agent changes it too.
  SemStep(seg_.semid(), kSemFullCountLock, -1, true);
  Set(ctl, kFullCount, Get(ctl, kFullCount) - n);
  SemStep(seg_.semid(), kSemFullCountLock, 1, true);
  if (media_.is_open()) {
    consumed_ += n;
    RaiseDue();
  }
  return true;
}

// Elements left before the nearest event still ahead: at 8 consumed, events at 5 and 12 give 4. An
// event already reached but not yet raised is left out, as it would give 0 and stall the ring.
uint64_t DeviceAgent::UntilNextEvent() const {
  uint64_t n = UINT64_MAX;
  for (auto& e : opt_.events)
    if (!e.raised && e.at > consumed_) n = std::min(n, e.at - consumed_);
  return n;
}

// Reads at pos_ without moving it; the caller advances it by what was read. A result of 0 means
// the end of the media and a negative one a failure described in error_.
long DeviceAgent::ReadMedia(void* out, size_t n) {
  if (opt_.mediaFd >= 0) return served_.Read(pos_, out, n, &error_);
  for (;;) {
    ssize_t r = pread(fd_, out, n, off_t(pos_));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) error_ = "cannot read the media file " + opt_.mediaFile + ": " + strerror(errno);
    return long(r);
  }
}

// Fills free elements and returns whether it published any. Unlike Consume it pauses on every
// non-zero status, so a planned event holds the restore until the agent has dealt with it.
bool DeviceAgent::Produce() {
  if (fd_ < 0 || endOfData_ || Status() != 0) return false;
  void* ctl = seg_.control();
  const uint32_t full = Get(ctl, kFullCount);
  if (full >= seg_.buffers()) return false;
  // The free elements from the tail up to the ring's end (or the next planned
  // event), in one read.
  const uint32_t tail = Get(ctl, kTail);
  uint32_t room = std::min(seg_.buffers() - full, seg_.buffers() - tail);
  room = uint32_t(std::min<uint64_t>(room, UntilNextEvent()));
  uint8_t* at = seg_.element(tail);
  const size_t want = size_t(room) * kElementSize;
  size_t got = 0;
  // One read may return less than asked, notably from the socket, so reading goes on until the
  // stretch is full or the media ends.
  while (got < want) {
    long n = ReadMedia(at + got, want - got);
    if (n < 0) {
      // Said at once: what follows (the agent giving up) would hide it.
      fprintf(stderr, "dagent: %s\n", error_.c_str());
      // The reason is stored before the status changes, so an agent that reacts to the status
      // finds it in place.
      SetInt(ctl, kDaemonAbort, EIO);
      Status(CMD_STATUS_OTHER_ERROR);
      result_ = 1;
      return false;
    }
    // If the media ends after some bytes were read, those are published first; the next call reads
    // 0 at once and reports the end.
    if (n == 0) break;
    got += size_t(n);
    pos_ += uint64_t(n);
  }
  if (got == 0) {
    // End of data: the agent takes what is left on the ring, then ends.
    endOfData_ = true;
    Status(CMD_STATUS_TP_EOM);
    return false;
  }
  // Rounded up, so a single byte beyond two full elements makes three.
  const uint32_t n = uint32_t((got + kElementSize - 1) / kElementSize);
  memset(at + got, 0, size_t(n) * kElementSize - got);  // a short last element reads as zeros
  Set(ctl, kTail, (tail + n) % seg_.buffers());
  // The agent may read an element as soon as the count includes it, so the data, the zero padding
  // and the tail are all in place before this step.
  SemStep(seg_.semid(), kSemFullCountLock, -1, true);
  Set(ctl, kFullCount, Get(ctl, kFullCount) + n);
  SemStep(seg_.semid(), kSemFullCountLock, 1, true);
  consumed_ += n;
  RaiseDue();
  return true;
}

// Waits until the agent has taken the last answer (semaphore 8 back at 0), so
// that a second answer to one command does not overwrite the first unread.
bool DeviceAgent::WaitAnswerTaken() {
  for (int i = 0;; ++i) {
    int v = semctl(seg_.semid(), kSemAnswerPosted, GETVAL);
    // A negative value means the semaphore could not be read, for instance because it was removed,
    // and counts as not taken.
    if (v <= 0) return v == 0;
    timespec ts{0, kIdlePollNs};
    nanosleep(&ts, nullptr);
    if (i % kLivenessEvery == kLivenessEvery - 1 && !AgentAttached()) return false;
  }
}

void DeviceAgent::Locate(const std::string& data) {
  if (opt_.jobType != 2) {
    seg_.Answer(CMD_STATUS_ERROR, "a backup has no position to locate");
    return;
  }
  if (data.size() < 8) {
    seg_.Answer(CMD_STATUS_ERROR, "a locate needs 8 bytes, got " + std::to_string(data.size()));
    return;
  }
  const int32_t st = Status();
  if (st == CMD_STATUS_TAPE_SPAN || st == CMD_STATUS_FSD_PURGE || st == CMD_STATUS_CLEAN_DRIVE) {
    // The device needs its event carried out first; the position follows the
    // command that ends the event.
    locatePending_ = true;
    locateData_ = data;
    seg_.Answer(st);
    return;
  }
  locateData_ = data;
  AnswerLocate();
}

void DeviceAgent::AnswerLocate() {
  locatePending_ = false;
  const auto* d = reinterpret_cast<const uint8_t*>(locateData_.data());
  // The chunk number comes with its high byte first: bytes 0, 0, 1, 2 mean chunk 258.
  const uint32_t chunk = uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | d[3];
  const int32_t st = Status();
  // An end status set by Produce at the end of the data can be undone by moving back, and
  // endOfData_ tells it from a planned end-of-media event, which cannot.
  if (st == CMD_STATUS_OTHER_ERROR || (st == CMD_STATUS_TP_EOM && !endOfData_)) {
    seg_.Answer(st, "the device cannot position");
    return;
  }
  // Widened before the multiplication, because a 32-bit product would wrap for chunks far into a
  // large session.
  const uint64_t pos = uint64_t(chunk) * kElementSize;
  if (pos >= mediaSize_) {
    seg_.Answer(CMD_STATUS_ERROR, "chunk " + std::to_string(chunk) + " lies beyond the session's end (" +
                                      std::to_string((mediaSize_ + kElementSize - 1) / kElementSize) + " chunks)");
    return;
  }
  pos_ = pos;
  // What the ring holds lies before the position: drop it. The agent waits
  // for this answer and does not read meanwhile.
  void* ctl = seg_.control();
  SemStep(seg_.semid(), kSemFullCountLock, -1, true);
  // The tail is brought to the head, not the other way round, so the index the agent reads from
  // stays where it was.
  Set(ctl, kTail, Get(ctl, kHead));
  Set(ctl, kFullCount, 0);
  SemStep(seg_.semid(), kSemFullCountLock, 1, true);
  // Without this Produce would keep refusing to read, as both the flag and the status stop it.
  if (endOfData_) {
    endOfData_ = false;
    Status(0);
  }
  // Answered last: the agent may read again as soon as it sees this, and by then the ring must be
  // empty and pos_ set.
  seg_.Answer(CMD_STATUS_SUCCEED, {}, locateData_.data());
}

// One call of Consume stops at the ring's end or at an event, so emptying the ring can take
// several. In a restore it returns at once.
void DeviceAgent::Drain() {
  while (Consume()) {
  }
}

// Raises at most one event, because the status can hold just one. A second one that is due waits
// until the agent has cleared the first and another batch has moved.
void DeviceAgent::RaiseDue() {
  if (Status() != 0) return;
  for (auto& e : opt_.events) {
    if (e.raised || consumed_ < e.at) continue;
    // Set for good: consumed_ restarts with each session, but an event does not fire again in a
    // later one.
    e.raised = true;
    switch (e.kind) {
      case EventKind::kSpan: Status(CMD_STATUS_TAPE_SPAN); break;
      case EventKind::kPurge: Status(CMD_STATUS_FSD_PURGE); break;
      case EventKind::kClean: Status(CMD_STATUS_CLEAN_DRIVE); break;
      case EventKind::kEom: Status(CMD_STATUS_TP_EOM); break;
      case EventKind::kError:
        SetInt(seg_.control(), kDaemonAbort, EIO);
        Status(CMD_STATUS_OTHER_ERROR);
        break;
    }
    fprintf(stderr, "dagent: device event %d raised after %llu elements\n", Status(),
            static_cast<unsigned long long>(consumed_));
    return;
  }
}

// Failure shows as media_ not being open, with the reason in error_. The number goes up even then,
// so a later session gets a new name.
void DeviceAgent::OpenSession() {
  ++sessions_;
  partPath_ = opt_.mediaDir + "/session-" + std::to_string(sessions_) + ".media.part";
  consumed_ = 0;
  if (!media_.Open(partPath_)) error_ = "cannot create " + partPath_ + ": " + media_.error();
}

bool DeviceAgent::CloseSession() {
  if (!media_.is_open()) return false;
  bool ok = media_.Close();
  // Drops the five characters of ".part", so "session-1.media.part" becomes "session-1.media". The
  // final name thus appears only after a successful close.
  std::string final = partPath_.substr(0, partPath_.size() - 5);
  if (ok && rename(partPath_.c_str(), final.c_str()) != 0) {
    error_ = "cannot rename " + partPath_ + ": " + strerror(errno);
    ok = false;
  }
  if (!ok) unlink(partPath_.c_str());
  partPath_.clear();
  return ok;
}

void DeviceAgent::DropSession() {
  if (!media_.is_open()) return;
  media_.Close();
  unlink(partPath_.c_str());
  partPath_.clear();
}

// Gives each command one answer through the ring. The exception is a locate that arrives during an
// event: it is answered with the event first and with its own result later.
void DeviceAgent::Handle(int32_t cmd, const std::string& data) {
  attachedOnce_ = true;  // only the agent posts commands
  const int32_t st = Status();
  const bool event = st == CMD_STATUS_TAPE_SPAN || st == CMD_STATUS_FSD_PURGE || st == CMD_STATUS_CLEAN_DRIVE;
  const bool restore = opt_.jobType == 2;
  if (restore && (cmd == CMD_BOS || cmd == CMD_EOS || cmd == CMD_WRITE_CATALOG)) {
    seg_.Answer(CMD_STATUS_ERROR, "a restore writes no session");
    return;
  }
  switch (cmd) {
    case CMD_BOS:
      sessionFailed_ = false;
      if (media_.is_open()) {
        seg_.Answer(CMD_STATUS_ERROR, "a session is already open");
        return;
      }
      OpenSession();
      if (!media_.is_open()) {
        seg_.Answer(CMD_STATUS_ERROR, error_);
        return;
      }
      seg_.Answer(CMD_STATUS_SUCCEED);
      return;
    case CMD_EOS: {
      // Commands are handled ahead of data, so the ring can still hold the session's last elements
      // when its end arrives.
      Drain();  // (a session without a header opens with its first element)
      // Kept before the flag is reset, to tell a session that could not be created from one that
      // never began.
      const bool failed = sessionFailed_;
      sessionFailed_ = false;
      if (!media_.is_open()) {
        seg_.Answer(CMD_STATUS_ERROR, failed ? error_ : "no session is open");
        return;
      }
      if (st == CMD_STATUS_TP_EOM || st == CMD_STATUS_OTHER_ERROR) {
        DropSession();
        seg_.Answer(st, "the session did not fit on the media");
        return;
      }
      if (!CloseSession()) {
        seg_.Answer(CMD_STATUS_OTHER_ERROR, error_);
        return;
      }
      // The session is kept in either case; a pending event is passed on here so that the agent
      // learns of it with this answer.
      seg_.Answer(event ? st : CMD_STATUS_SUCCEED);
      return;
    }
    case CMD_EOJ:
      Drain();
      // Elements without a closing CMD_EOS make the job fail, although the command itself is
      // answered with success.
      if (media_.is_open()) result_ = 1;
      DropSession();  // a session without its end is not kept
      seg_.Answer(CMD_STATUS_SUCCEED);
      done_ = true;
      return;
    case CMD_ABORT:
      // Drops the session and any waiting locate but does not set done_, so the loop goes on
      // serving commands with the failure recorded.
      DropSession();
      locatePending_ = false;
      result_ = 1;
      seg_.Answer(CMD_STATUS_SUCCEED);
      return;
    case CMD_SPAN_TAPE:
    case CMD_FSD_PURGE:
    case CMD_CLEAN_DRIVE:
      // Clears only the three device events. An end-of-media or error status stays, as these
      // commands do not cure it.
      if (event) Status(0);
      seg_.Answer(CMD_STATUS_SUCCEED);
      // A locate that waited for the event gets its own answer next.
      if (locatePending_ && WaitAnswerTaken()) AnswerLocate();
      return;
    case CMD_SPAN_TAPE_START:
    case CMD_FSD_PURGE_START:
    case CMD_CLEAN_DRIVE_START:
    case CMD_WATCH_DOG:
    case CMD_OPAQUE_DATA:
      seg_.Answer(CMD_STATUS_SUCCEED);
      return;
    case CMD_WRITE_CATALOG:
      // Only the length is checked; the location itself is not used here.
      if (data.size() != kCatalogLocationSize) {
        seg_.Answer(CMD_STATUS_ERROR, "catalogue location of " + std::to_string(data.size()) + " bytes");
        return;
      }
      seg_.Answer(CMD_STATUS_SUCCEED);
      return;
    case CMD_QFA_LOCATE:
      Locate(data);
      return;
    default:
      seg_.Answer(CMD_STATUS_UNKNOWN_ERROR, "unknown command " + std::to_string(cmd));
      return;
  }
}

}  // namespace dagent
