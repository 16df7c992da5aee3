/*
 * Runs a device agent as a child process and removes the System V IPC objects it leaves behind.
 * Start makes a message queue, passes its id on the command line and waits there for the id of the
 * agent's shared memory segment; Finish waits for the end, forces it if need be, and removes the
 * ring. The ids are also kept in a record in the work directory, from which CleanStaleLocalWork
 * clears up after an owner that died. The last functions turn object rows into a text listing,
 * wrap it as a tape file record and cut that into pieces with headers.
 */
#include "tools/kvnserver/local_device.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "device/segment/dagent_segment.h"
#include "net/packet.h"
#include "tape/records.h"

extern char** environ;

namespace kvn {
namespace {

constexpr const char* kWorkPrefix = "local-";
constexpr const char* kRingRecord = "ring";

// A process that has ended (a zombie waits only for its parent) is not alive.
bool ProcessAlive(pid_t pid) {
  // Zero and negative ids are refused because kill would take them as process groups. EPERM means
  // that the process exists under another user, so it counts as alive.
  if (pid <= 0 || (kill(pid, 0) != 0 && errno != EPERM)) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  std::getline(in, s);
  const size_t p = s.rfind(')');
  // The state letter stands two places after the last ')', since the name may itself contain one.
  // A stat line that cannot be read counts as alive, so that callers do not remove what may be in
  // use.
  return p == std::string::npos || p + 2 >= s.size() || s[p + 2] != 'Z';
}

// In the child between fork and exec: nothing that allocates.
void CloseFrom(int first) {
  // Where the kernel lacks close_range, each number up to the descriptor limit is closed in turn,
  // or up to 1023 when the limit is unknown.
  if (syscall(SYS_close_range, unsigned(first), ~0u, 0u) == 0) return;
  const long max = sysconf(_SC_OPEN_MAX);
  for (long fd = first; fd < (max > 0 ? max : 1024); ++fd) close(int(fd));
}

// The ring record: "DAGENT_PID SHMID SEMID MSQID MSQ_CTIME", -1 for what is
// not known or no longer there (the start-up queue lives only until the
// segment id has come).
void WriteRingRecord(const std::string& path, pid_t pid, int shmid, int semid, int msqid = -1, long msqTime = 0) {
  // The record is written under another name and renamed, so a reader finds the old one or the
  // complete new one, not half a line. Failures are silent: the record serves only a later
  // clean-up.
  std::string tmp = path + ".tmp";
  FILE* f = fopen(tmp.c_str(), "we");
  if (!f) return;
  fprintf(f, "%d %d %d %d %ld\n", int(pid), shmid, semid, msqid, msqTime);
  if (fclose(f) == 0) rename(tmp.c_str(), path.c_str());
  else unlink(tmp.c_str());
}

// Removes the ring of a device agent that has ended: the segment when no
// process is attached any more, and the semaphore set when it is still the
// one it made.
void RemoveDeadRing(pid_t pid, int shmid, int semid) {
  if (ProcessAlive(pid)) return;
  if (shmid >= 0) {
    shmid_ds ds{};
    // Segment ids can be given out again, so the maker's process id must match too before anything
    // is removed.
    if (shmctl(shmid, IPC_STAT, &ds) == 0 && ds.shm_cpid == pid) {
      if (ds.shm_nattch > 0) return;  // an agent still holds it and removes what is left
      shmctl(shmid, IPC_RMID, nullptr);
    }
  }
  // Still the set it made: nobody but its maker sets the first semaphore.
  if (semid >= 0 && semctl(semid, 0, GETPID) == pid) semctl(semid, 0, IPC_RMID);
}

// The semaphore set a device agent made: the one of the ring's size whose
// first semaphore it set last (it sets them all when it makes the set, and
// never uses the first). Found without attaching the ring, whose count of
// attachments the device agent watches. -1 when there is none.
int SemaphoresOf(pid_t pid) {
  std::ifstream in("/proc/sysvipc/sem");
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    long key = 0;
    int semid = -1, perms = 0, nsems = 0;
    if (sscanf(line.c_str(), "%ld %d %o %d", &key, &semid, &perms, &nsems) != 4) continue;
    if (nsems != dagent::kSemCount) continue;
    if (semctl(semid, 0, GETPID) == pid) return semid;
  }
  return -1;
}

}  // namespace

std::string DeviceAgentSessionFile(const std::string& mediaDir, int n) {
  return mediaDir + "/session-" + std::to_string(n) + ".media";
}

DeviceAgentProcess::~DeviceAgentProcess() { Finish(3000); }

bool DeviceAgentProcess::Start(const DeviceAgentLaunch& launch, std::string* error) {
  // The queue must exist before the fork because its id goes into the child's arguments. Mode 0600
  // keeps other users' processes from sending to it.
  int msqid = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
  if (msqid < 0) {
    *error = std::string("cannot make the device agent's start-up queue: ") + strerror(errno);
    return false;
  }
  // The job type and the queue id come last, after all options. With args {"-x"}, job type 2,
  // queue 98304 and a media socket the command line is "dagent -x --media-fd 3 2 98304".
  const std::string type = std::to_string(launch.jobType), queue = std::to_string(msqid);
  std::vector<std::string> argv{"dagent"};
  argv.insert(argv.end(), launch.args.begin(), launch.args.end());
  constexpr int kChildMediaFd = 3;  // where the child finds the media socket
  if (launch.mediaFd >= 0) argv.insert(argv.end(), {"--media-fd", std::to_string(kChildMediaFd)});
  argv.push_back(type);
  argv.push_back(queue);
  // These pointers lead into the strings of argv, which must not change from here on. Both arrays
  // are complete before the fork, so the child need not allocate.
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  // Our environment without the job's secrets and the agent's variables,
  // and where the media are.
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    static const char* const kDropped[] = {"QZ_ENV_", "KVN_SESSION_PASSWORD=", "DAGENT_MEDIA_"};
    bool drop = false;
    for (const char* p : kDropped) drop = drop || strncmp(*e, p, strlen(p)) == 0;
    if (!drop) env.emplace_back(*e);
  }
  if (!launch.mediaDir.empty()) env.push_back("DAGENT_MEDIA_DIR=" + launch.mediaDir);
  if (!launch.mediaFile.empty()) env.push_back("DAGENT_MEDIA_FILE=" + launch.mediaFile);
  std::vector<char*> cenv;
  for (std::string& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (launch.mediaFd >= 0) {
      // dup2 onto itself would keep close-on-exec
      if (launch.mediaFd == kChildMediaFd ? fcntl(kChildMediaFd, F_SETFD, 0) != 0
                                          : dup2(launch.mediaFd, kChildMediaFd) < 0)
        _exit(127);
      CloseFrom(kChildMediaFd + 1);
    } else {
      CloseFrom(3);  // nothing of ours but the standard three
    }
    execve(launch.program.c_str(), cargv.data(), cenv.data());
    // The parent takes exit status 127 as a sign that the program could not be executed, and words
    // its error accordingly.
    _exit(127);
  }
  if (pid < 0) {
    msgctl(msqid, IPC_RMID, nullptr);
    *error = std::string("cannot start the device agent: ") + strerror(errno);
    return false;
  }
  pid_ = pid;
  reaped_ = false;
  // Should we be killed while we wait, the next job on the store removes the
  // queue: it is known by its id and the time it was made.
  if (!launch.workDir.empty()) {
    record_ = launch.workDir + "/" + kRingRecord;
    msqid_ds qs{};
    if (msgctl(msqid, IPC_STAT, &qs) == 0) WriteRingRecord(record_, pid_, -1, -1, msqid, long(qs.msg_ctime));
  }
  dagent::DAGENT_MSGBUF msg{};
  bool got = false;
  // The receive does not block, so that an agent that dies early is noticed within about a
  // millisecond instead of after the whole waiting time. With startSeconds 5 there are up to 5000
  // rounds.
  for (int waited = 0; waited < launch.startSeconds * 1000; ++waited) {
    if (msgrcv(msqid, &msg, dagent::kMsgBufTextSize, 0, IPC_NOWAIT) >= 0) {
      got = true;
      break;
    }
    if (errno != ENOMSG && errno != EINTR) break;
    Reap(false);
    if (reaped_) break;
    usleep(1000);
  }
  // The queue carries just this one message and goes away on success and failure alike; it would
  // otherwise outlive both processes.
  msgctl(msqid, IPC_RMID, nullptr);
  if (!got) {
    // An agent that is still running is killed and reaped before the return. pid_ and record_ stay
    // set after a failure, so a later Finish, at the latest from the destructor, still removes the
    // record.
    if (!reaped_) {
      kill(pid_, SIGKILL);
      Reap(true);
      *error = "the device agent " + launch.program + " sent no segment id within " +
               std::to_string(launch.startSeconds) + " s and was stopped";
    } else if (WIFEXITED(status_) && WEXITSTATUS(status_) == 127) {
      *error = "cannot run the device agent " + launch.program + ": " +
               (access(launch.program.c_str(), X_OK) != 0 ? strerror(errno) : "it could not be executed");
    } else {
      *error = "the device agent " + launch.program + " ended before it was ready (" + DescribeExit() + ")";
    }
    return false;
  }
  shmid_ = msg.shmid;
  // May be -1: GrantTo then fails, and RemoveDeadRing leaves semaphores alone.
  semid_ = SemaphoresOf(pid_);
  // Replaces the first record: the ring's ids are known now, and the queue's fields go back to
  // their defaults because it is gone.
  if (!record_.empty()) WriteRingRecord(record_, pid_, shmid_, semid_);
  return true;
}

// Hands over the segment first and then the semaphore set; both must succeed. A false return can
// therefore leave the segment already given away. The current settings are read first because
// IPC_SET also writes the mode, which is to stay as it is.
bool DeviceAgentProcess::GrantTo(uid_t uid, gid_t gid, std::string* error) {
  shmid_ds ds{};
  if (shmctl(shmid_, IPC_STAT, &ds) == 0) {
    ds.shm_perm.uid = uid;
    ds.shm_perm.gid = gid;
    if (shmctl(shmid_, IPC_SET, &ds) == 0) {
      semid_ds ss{};
      // Linux headers leave it to the caller to define this argument type for semctl.
      union {
        int val;
        semid_ds* buf;
        unsigned short* array;
      } arg{};
      arg.buf = &ss;
      if (semid_ >= 0 && semctl(semid_, 0, IPC_STAT, arg) == 0) {
        ss.sem_perm.uid = uid;
        ss.sem_perm.gid = gid;
        if (semctl(semid_, 0, IPC_SET, arg) == 0) return true;
      }
    }
  }
  *error = std::string("cannot give the device agent's ring to the job's user: ") + strerror(errno);
  return false;
}

void DeviceAgentProcess::Reap(bool wait) {
  if (pid_ <= 0 || reaped_) return;
  int st = 0;
  pid_t r;
  while ((r = waitpid(pid_, &st, wait ? 0 : WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r == pid_) {
    reaped_ = true;
    status_ = st;
  } else if (r < 0) {
    // There is no such child to wait for any more, so it counts as ended and the waiting loops
    // stop.
    reaped_ = true;
  }
}

bool DeviceAgentProcess::running() {
  // Reaping first keeps an ended but uncollected child from counting as running.
  Reap(false);
  return pid_ > 0 && !reaped_;
}

void DeviceAgentProcess::Finish(int grace_ms) {
  if (pid_ <= 0) return;
  // The agent first gets grace_ms to end by itself. Only then comes SIGTERM, with a further 3 s,
  // and at last SIGKILL; with grace_ms 3000 that is about 6 s at worst.
  for (int waited = 0; waited < grace_ms && running(); waited += 10) usleep(10 * 1000);
  if (running()) {
    kill(pid_, SIGTERM);
    for (int waited = 0; waited < 3000 && running(); waited += 10) usleep(10 * 1000);
    if (running()) kill(pid_, SIGKILL);
    Reap(true);
  }
  RemoveRing();
}

void DeviceAgentProcess::RemoveRing() {
  // This has to follow the reaping, as RemoveDeadRing does nothing while the process is alive.
  RemoveDeadRing(pid_, shmid_, semid_);
  if (!record_.empty()) unlink(record_.c_str());
  record_.clear();
}

std::string DeviceAgentProcess::DescribeExit() const {
  if (pid_ <= 0) return "";
  if (!reaped_) return "still running";
  if (WIFEXITED(status_)) return "exit status " + std::to_string(WEXITSTATUS(status_));
  if (WIFSIGNALED(status_))
    return "killed by signal " + std::to_string(WTERMSIG(status_)) + " (" + strsignal(WTERMSIG(status_)) + ")";
  return "ended";
}

bool DeviceAgentProcess::endedCleanly() const { return reaped_ && WIFEXITED(status_) && WEXITSTATUS(status_) == 0; }

std::string MakeLocalWorkDir(const std::string& dataDir, std::string* error) {
  // The process id in the name, as in "local-4711-1", later tells CleanStaleLocalWork whether the
  // owner still lives.
  std::string base = dataDir + "/media/" + kWorkPrefix + std::to_string(getpid()) + "-";
  for (int n = 1; n < 1000; ++n) {
    std::string dir = base + std::to_string(n);
    // mkdir itself tests whether the name is free, so two callers cannot get the same directory. A
    // taken name leads to the next number, up to 999; any other error, such as a missing media
    // directory, ends the search.
    if (mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) {
      *error = "cannot create " + dir + ": " + strerror(errno);
      return {};
    }
  }
  *error = "cannot create a work directory below " + dataDir + "/media";
  return {};
}

void RemoveLocalWorkDir(const std::string& dir) {
  if (dir.empty()) return;
  if (DIR* d = opendir(dir.c_str())) {
    // The names are collected first because deleting entries while readdir runs could disturb the
    // reading.
    std::vector<std::string> names;
    while (dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
    closedir(d);
    for (const std::string& n : names) unlink((dir + "/" + n).c_str());
  }
  // Only a flat directory goes away completely: unlink does not remove a subdirectory, and rmdir
  // then leaves the rest in place without a report.
  rmdir(dir.c_str());
}

int CleanStaleLocalWork(const std::string& dataDir) {
  const std::string media = dataDir + "/media";
  DIR* d = opendir(media.c_str());
  if (!d) return 0;
  std::vector<std::string> stale;
  while (dirent* e = readdir(d)) {
    if (strncmp(e->d_name, kWorkPrefix, strlen(kWorkPrefix)) != 0) continue;
    char* end = nullptr;
    long owner = strtol(e->d_name + strlen(kWorkPrefix), &end, 10);
    // "local-4711-2" gives owner 4711 with the parse stopping at '-'. Names such as "local-x" or
    // "local-12" do not fit the pattern and are left alone.
    if (owner <= 0 || *end != '-') continue;
    // Our own directories may belong to a job that is still going on.
    if (pid_t(owner) == getpid() || ProcessAlive(pid_t(owner))) continue;
    stale.push_back(media + "/" + e->d_name);
  }
  closedir(d);
  int removed = 0;
  for (const std::string& dir : stale) {
    int pid = -1, shmid = -1, semid = -1, msqid = -1;
    long msqTime = 0;
    // Without a complete record there are no ids to act on, and just the directory is removed.
    if (std::ifstream in(dir + "/" + kRingRecord); in >> pid >> shmid >> semid >> msqid >> msqTime) {
      if (ProcessAlive(pid_t(pid))) continue;  // its device agent lives on: leave it be
      RemoveDeadRing(pid_t(pid), shmid, semid);
      msqid_ds qs{};
      if (msqid >= 0 && msgctl(msqid, IPC_STAT, &qs) == 0 && long(qs.msg_ctime) == msqTime &&
          qs.msg_perm.cuid == geteuid())
        msgctl(msqid, IPC_RMID, nullptr);
    }
    RemoveLocalWorkDir(dir);
    ++removed;
  }
  return removed;
}

namespace {

// The backslash is escaped as well, so that a tab in a path (written \t) differs from a real
// backslash followed by t. Paths thus cannot break the listing's columns or lines.
void AppendEscaped(std::string* out, const std::string& s) {
  for (char c : s) {
    if (c == '\\') *out += "\\\\";
    else if (c == '\t') *out += "\\t";
    else if (c == '\n') *out += "\\n";
    else *out += c;
  }
}

}  // namespace

std::string CatalogueListing(int64_t session, const std::vector<ObjectRow>& rows,
                             const std::vector<std::string>& paths) {
  std::string out = "didaziv catalogue 1\tsession " + std::to_string(session) + "\tobjects " +
                    std::to_string(rows.size()) + "\n";
  for (size_t i = 0; i < rows.size(); ++i) {
    const ObjectRow& r = rows[i];
    out += std::to_string(r.seq) + "\t" + std::to_string(r.chunk) + "\t" + std::to_string(r.offset) + "\t" +
           r.kind + "\t" + std::to_string(r.size) + "\t";
    // An entry in paths takes precedence over the row's own path; rows beyond the end of paths
    // fall back to theirs.
    AppendEscaped(&out, i < paths.size() ? paths[i] : r.path);
    out += "\n";
  }
  return out;
}

// Lays out the record in order: file header, stream header, listing, padding, end stream, padding,
// trailer. The listing's size goes into the file header as well as the stream header, so the
// listing must be final before the call.
std::vector<uint8_t> CatalogueRecord(const std::string& listing) {
  std::vector<uint8_t> rec(PACKED_FILE_HEADER_SIZE);
  FILE_HEADER fh{};
  fh.signature = UFF_FILE_HEADER_SIGNATURE;
  snprintf(fh.relativePathName, sizeof fh.relativePathName, "%s", "CatalogFile");
  fh.fileFlags = FH_FLAGS_CATALOG;
  fh.mask = FH_MASK_ALL;
  SetFileHeaderSize(&fh, listing.size());
  PackFileHeader(fh, TAPE_FORMAT_UFF, rec);
  auto stream = [&rec](uint32_t id, uint64_t size) {
    STREAM_HEADER sh{};
    sh.dwSignature = STREAM_HEADER_SIGNATURE;
    sh.dwStreamID = id;
    // The size is split into 32-bit halves: 5 GiB (0x140000000) gives low 0x40000000 and high 1.
    sh.dwStreamSizeLow = uint32_t(size);
    sh.dwStreamSizeHigh = uint32_t(size >> 32);
    const size_t at = rec.size();
    rec.resize(at + STREAM_HEADER_SIZE);
    // The span is taken after the resize, which may have moved the buffer.
    SwapStreamHeader(&sh, std::span<uint8_t>(rec.data() + at, STREAM_HEADER_SIZE));
  };
  stream(STREAM_ID_PASS_OVER, listing.size());
  rec.insert(rec.end(), listing.begin(), listing.end());
  rec.resize(rec.size() + StreamPadding(listing.size()), 0);
  stream(STREAM_ID_END, 0);
  // This padding depends on the length of everything before it, so nothing may be added between
  // this step and the trailer.
  rec.resize(rec.size() + RecordPadding(rec.size()), 0);
  FILE_TRAILER ft{};
  InitFileTrailer(&ft, FT_STATUS_COMPLETE, 0);
  const size_t at = rec.size();
  rec.resize(at + FILE_TRAILER_SIZE);
  PackFileTrailer(ft, std::span<uint8_t>(rec.data() + at, FILE_TRAILER_SIZE));
  return rec;
}

// Puts a header before each piece and a closing one at the end. A record of 2500 bytes with piece
// 1000 gives command 1 with 1000 bytes, 2 with 1000, 2 with 500, then 5 with none; an empty record
// gives only the last. The piece size must not be zero, as it is a divisor and the loop's step.
std::vector<uint8_t> CatalogueExchange(const std::vector<uint8_t>& record, size_t piece) {
  std::vector<uint8_t> out;
  out.reserve(record.size() + TLI_HEADER_SIZE * (record.size() / piece + 3));
  auto header = [&out](uint8_t sub, size_t size) {
    TLI_HEADER h{};
    h.command = sub;
    // The piece's length travels in two 16-bit fields, upper half first: 70000 becomes status 1
    // and blkOffset 4464.
    h.status = uint16_t(size >> 16);
    h.blkOffset = uint16_t(size & 0xFFFF);
    unsigned char b[TLI_HEADER_SIZE];
    PackTliHeader(h, b);
    out.insert(out.end(), b, b + sizeof b);
  };
  for (size_t at = 0; at < record.size(); at += piece) {
    const size_t n = std::min(piece, record.size() - at);
    header(at == 0 ? 1 : 2, n);
    out.insert(out.end(), record.begin() + at, record.begin() + at + n);
  }
  header(5, 0);
  return out;
}

}  // namespace kvn
