/*
 * Collects the objects a job has secured and, once the job has ended well, deletes those that are
 * still unchanged. InitGroom decides from the job record whether to work at all, and BeginGrooming
 * opens a temporary log and an unlinked candidate file. RecordGroomEntry filters each object and
 * appends it through a memory buffer to that file. DeInitGroom has EndGrooming read the file back
 * and delete, then sends and keeps the log before the temporaries go. The state is process-wide,
 * so the calls must come in that order, one set-up after another.
 */
#include "fs/groom.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/settings.h"
#include "messages/agent_log.h"
#include "net/jobscript.h"
#include "net/shm_ring.h"
#include "platform/file_flags.h"
#include "tape/reports.h"
#include "tape/session_api.h"

KVAPGROOM* vGroom = nullptr;
char GroomFlag = 0;
int grm_count = 0;
time_t time_now = 0;

namespace {

struct TapeInfo {
  char tapeID[17];
  char sessionNumber[17];
  char tapeName[31];
  uint8_t tapeSequence;
};

// One recorded candidate as it lies in the candidate file: the fixed part,
// then the path's bytes.
struct Candidate {
  uint64_t index;
  // Device, inode, size and modification time to the nanosecond together tell whether a name still
  // stands for the recorded object; RemoveCandidate compares them all.
  uint64_t dev, ino;
  int64_t size;
  int64_t mtimeSec, mtimeNsec;
  // The path follows without a zero byte, so this length is what leads the reader to the next
  // record.
  uint32_t pathLength;
};

struct ProtectedEntry {
  std::string name;
  bool logged = false;
};

TapeInfo vTape{};
KVAPGROOM gr_info{};
// gr_cntl leaves this as it is when the file's time has not changed, so it must not be cleared
// while cntl_mtime is set.
std::vector<std::string> cntlEntries;      // groom.cntl's, kept while the file is unchanged
std::vector<std::string> grhead;           // the built-in names, then groom.cntl's
std::vector<ProtectedEntry> grhead_ext;    // working copy with the reported marks
time_t cntl_mtime = 0;
std::string grlogtmpnam;                   // the temporary grooming log
int grlogfd = -1;                          // -1 closed, -2 after a failed open
std::string grlogpath;                     // where the log is kept
int groomfd = -1;                          // the candidate list (an unlinked temporary file)
std::vector<char> pending;                 // candidates not yet written
uint64_t candidateIndex = 1;
time_t cutOff = 0;
bool rootNoted = false, writeNoted = false;

// Candidates gather in memory up to 65536 bytes, which spares a write call for each small record.
constexpr size_t kFlushAt = 64 * 1024;
constexpr uint32_t kNoRemoveFlags = UF_IMMUTABLE | UF_NOUNLINK | SF_IMMUTABLE | SF_NOUNLINK;

const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string TempDirectory() {
  const char* dir = getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

// A new private temporary file; its name in *name. -1 on failure.
int MakeTemp(const char* stem, std::string* name) {
  // mkstemp replaces the six X in place, so it needs a writable, zero-terminated copy of the path.
  std::string path = TempDirectory() + "/" + stem + ".XXXXXX";
  std::vector<char> buf(path.begin(), path.end());
  buf.push_back('\0');
  int fd = mkstemp(buf.data());
  if (fd < 0) return -1;
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  *name = buf.data();
  return fd;
}

// Goes on after a short write or an interrupted call. A write of zero bytes counts as failure,
// since repeating it could loop forever.
bool WriteAll(int fd, const void* p, size_t n) {
  const char* b = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = write(fd, b, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    b += w;
    n -= size_t(w);
  }
  return true;
}

bool FlushCandidates() {
  if (pending.empty()) return true;
  bool ok = groomfd >= 0 && WriteAll(groomfd, pending.data(), pending.size());
  pending.clear();
  return ok;
}

// The product's own directories are never groomed.
std::vector<std::string> BuiltInNames() {
  // A name that begins with '/' is matched from the root; one without, such as davodo, is matched
  // as a directory at any depth (see gr_cmp_ext).
  std::vector<std::string> names = {"/bin", "/etc", "/usr/bin", "/dev", "/lib", "/usr/lib", "/sbin", "/usr/sbin",
                                    "davodo"};
  auto add = [&](const char* p) {
    if (p && p[0]) names.push_back(p);
  };
  add(PKGDIR);
  add(MSGDIR);
  char exe[4096];
  // readlink adds no zero byte, so one byte of the buffer is held back for it. The file name is
  // then cut off, which protects the program's whole directory.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    exe[n] = '\0';
    if (char* slash = strrchr(exe, '/'); slash && slash != exe) *slash = '\0';
    add(exe);
  }
  add("/opt/didaziv");
  add("/var/lib/didaziv");
  const char* os = getenv("VX_OS_TYPE");
  if (os && strstr(os, "_IA64")) {
    names.push_back("/emul");
    names.push_back("/boot/efi");
  }
  return names;
}

void CloseLog() {
  if (grlogfd >= 0) close(grlogfd);
  grlogfd = -1;
}

// Also ends recording, because RecordGroomEntry does nothing while groomfd is -1. The log is
// unlinked here, so it must have been sent and copied before. Each step tests its own state, which
// allows repeated calls.
void RemoveTemps() {
  CloseLog();
  if (!grlogtmpnam.empty()) unlink(grlogtmpnam.c_str());
  grlogtmpnam.clear();
  if (groomfd >= 0) close(groomfd);
  groomfd = -1;
  pending.clear();
}

// A job that did not end well must not lose the originals of what it sent.
bool JobFailed() {
  return IsJobAborted() || job.abortjob || (shmbuff && (shmbuff->e.pa_err || shmbuff->e.abortjob));
}

// The name as it lies in the log: the inverse of what MigrateLog reads.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out.push_back(s[i]);
      continue;
    }
    char c = s[++i];
    if (c == 'n') out.push_back('\n');
    else if (c == 't') out.push_back('\t');
    else if (c >= '0' && c <= '7' && i + 2 < s.size()) {
      // Three octal digits make one byte: \177 gives 1*64 + 7*8 + 7 = 127.
      out.push_back(char((c - '0') * 64 + (s[i + 1] - '0') * 8 + (s[i + 2] - '0')));
      i += 2;
    } else out.push_back(c);
  }
  return out;
}

// Removes one candidate if it still is the object that was recorded.
void RemoveCandidate(const Candidate& c, const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return;
  const std::string dir = slash == 0 ? "/" : path.substr(0, slash), base = path.substr(slash + 1);
  if (base.empty()) return;
  // The check and the removal both go through this one descriptor, so they mean the same directory
  // even if a part of the path is renamed in between.
  const int dirfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return;
  struct stat st;
  // A symbolic link is examined itself, not its target, just as unlinkat removes the link.
  // Directories stay, even when they were recorded.
  if (fstatat(dirfd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) {
    close(dirfd);
    return;
  }
  if (uint64_t(st.st_dev) != c.dev || uint64_t(st.st_ino) != c.ino || int64_t(st.st_size) != c.size ||
      int64_t(st.st_mtim.tv_sec) != c.mtimeSec || int64_t(st.st_mtim.tv_nsec) != c.mtimeNsec) {
    PAGLogMsg(3, 11, 0, "Not deleting %s: it changed after the job read it", path.c_str());
    grlog("%sNot removed (changed since it was read): %s\n", "(EndGrooming) ", GroomLogName(path).c_str());
    close(dirfd);
    return;
  }
  if (S_ISREG(st.st_mode)) {
    // The name could have been replaced since the check: O_NOFOLLOW refuses a link and O_NONBLOCK
    // keeps the open from waiting on a FIFO. If the open fails, the flags stay unknown and the
    // removal is still tried.
    int fd = openat(dirfd, base.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    uint32_t flags = 0;
    if (fd >= 0) {
      if (GetOpenFileFlags(fd, &flags) == 0 && (flags & kNoRemoveFlags)) {
        close(fd);
        close(dirfd);
        PAGLogMsg(3, 11, 280291, path.c_str());
        return;
      }
      close(fd);
    }
  }
  if (unlinkat(dirfd, base.c_str(), 0) != 0) {
    grlog("%sFailed to remove(%s): %s\n", "(EndGrooming) ", GroomLogName(path).c_str(), strerror(errno));
  } else {
    struct tm tm {};
    time_t mt = st.st_mtime;
    localtime_r(&mt, &tm);
    char date[64];
    snprintf(date, sizeof date, "%02d/%s/%02d %02d:%02d", tm.tm_year, kMonths[tm.tm_mon % 12], tm.tm_mday,
             tm.tm_hour, tm.tm_min);
    // MigrateLog parses this line again: two words, a number, then the escaped path. A change of
    // the format has to be made in both places.
    grlog("%s %12lld %s\n", date, (long long)st.st_size, GroomLogName(path).c_str());
    ++grm_count;
  }
  close(dirfd);
}

}  // namespace

// Unescape reverses this. A newline becomes \n and byte 7 becomes \007, while bytes from 128 up
// pass unchanged, so UTF-8 names stay readable.
std::string GroomLogName(const std::string& path) {
  std::string out;
  for (unsigned char ch : path) {
    if (ch == '\\') out += "\\\\";
    else if (ch == '\n') out += "\\n";
    else if (ch == '\t') out += "\\t";
    else if (ch < 32 || ch == 127) {
      char b[5];
      snprintf(b, sizeof b, "\\%03o", ch);
      out += b;
    } else out.push_back(char(ch));
  }
  return out;
}

// Opens the log at the first line written and keeps it open until CloseLog. Without a usable log
// the text goes to stderr, so callers need no error handling. A line is cut at 4115 characters.
void grlog(const char* format, ...) {
  char line[4116];
  va_list ap;
  va_start(ap, format);
  vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  if (grlogfd == -1 && !grlogtmpnam.empty()) {
    grlogfd = open(grlogtmpnam.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (grlogfd < 0) {
      fprintf(stderr, "%sFailed in open(%s), %s\n", "(grlog) ", grlogtmpnam.c_str(), strerror(errno));
      // The value -2 stops further attempts and repeated error lines; CloseLog sets it back to -1.
      grlogfd = -2;
    }
  }
  if (grlogfd >= 0)
    WriteAll(grlogfd, line, strlen(line));
  else
    fputs(line, stderr);
}

// A missing file is no error: it gives an empty list. The time kept in cntl_mtime belongs to the
// process, not to the list, so callers must pass the same list each time.
int gr_cntl(const char* path, std::vector<std::string>* list) {
  struct stat st;
  if (stat(path, &st) != 0) {
    list->clear();
    cntl_mtime = 0;
    return 0;
  }
  if (cntl_mtime != 0 && st.st_mtime == cntl_mtime) return 0;
  list->clear();
  FILE* f = fopen(path, "re");
  if (!f) {
    PAGLogMsg(1, 0, 0, "%sFailed in fopen(%s), %s\n", "(dir_cntl) ", path, strerror(errno));
    return -1;
  }
  char line[1024];
  while (fgets(line, sizeof line, f)) {
    if (line[0] != '/') continue;
    size_t n = strlen(line);
    // The entry is the line without its newline; a last line without one
    // keeps all its characters.
    if (n > 0 && line[n - 1] == '\n') line[n - 1] = '\0';
    // Inserting at the front puts the file's last line first.
    list->insert(list->begin(), line);
  }
  fclose(f);
  cntl_mtime = st.st_mtime;
  return 0;
}

// Compares whole path components: /etc covers /etc and /etc/passwd but not /etcetera. The first
// matching entry decides, and its mark in grhead_ext keeps the message to one per entry.
bool gr_cmp_ext(const char* pathIn) {
  std::string path = pathIn;
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  auto under = [](const std::string& text, size_t at, const std::string& entry) {
    return text.compare(at, entry.size(), entry) == 0 &&
           (text.size() == at + entry.size() || text[at + entry.size()] == '/');
  };
  for (ProtectedEntry& e : grhead_ext) {
    if (e.name.empty()) continue;
    bool match = false;
    if (e.name[0] == '/') {
      match = under(path, 0, e.name);
    } else {
      // Tries the entry after each slash. With davodo, /home/davodo/x matches at the second slash,
      // while /home/davodo2 does not, as the character after the name must be '/' or the end.
      for (size_t at = path.find('/'); at != std::string::npos && !match; at = path.find('/', at + 1))
        match = under(path, at + 1, e.name);
    }
    if (match) {
      if (!e.logged) {
        PAGLogMsg(3, 11, 300304, e.name.c_str());
        e.logged = true;
      }
      return true;
    }
  }
  return false;
}

time_t GroomCutOff(time_t now, int months) {
  struct tm tm {};
  localtime_r(&now, &tm);
  const int day = tm.tm_mday;
  tm.tm_mon -= months;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  // mktime normalises a day the month lacks into the following month, and the smaller day number
  // shows it. One month before 31 March 2023 is 31 February, which becomes 3 March; 3 is less than
  // 31, so the result is 28 February.
  struct tm probe = tm;
  mktime(&probe);
  if (probe.tm_mday < day) {
    // The target month is too short: its last day.
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int mon = probe.tm_mon - 1, year = probe.tm_year;
    if (mon < 0) mon += 12, --year;
    const int y = year + 1900;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    tm = probe;
    tm.tm_year = year;
    tm.tm_mon = mon;
    tm.tm_mday = kDays[mon] + (mon == 1 && leap ? 1 : 0);
  } else {
    tm = probe;
  }
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  // With -1 mktime works out for itself whether daylight saving applies on the new date, which may
  // differ from today.
  tm.tm_isdst = -1;
  return mktime(&tm);
}

// On failure some temporaries may be left; the caller clears them with RemoveTemps. The log comes
// first because later steps already write to it.
int BeginGrooming(const char* homedir, const char* setname, const char* tapename, const char* sessionno,
                  KVAPGROOM* groom) {
  RemoveTemps();  // what an earlier node of the job left
  int fd = MakeTemp("didaziv-groomlog", &grlogtmpnam);
  if (fd < 0) return -1;
  // Only the name is needed: grlog opens the file again in append mode.
  close(fd);
  grlogfd = -1;
  if (groom->fOptions & GROOM_OPT_MIGRATE) {
    GroomFlag = 2;
    grlogpath = std::string(homedir) + "/migrate.log";
  } else {
    GroomFlag = 1;
    // The set name comes from the job: it names a file, never a path.
    std::string set = setname ? setname : "";
    // A set named a/b gives a_b.grm in the home directory; an empty name, "." and ".." give
    // groom.grm.
    std::replace(set.begin(), set.end(), '/', '_');
    if (set.empty() || set == "." || set == "..") set = "groom";
    grlogpath = std::string(homedir) + "/" + set + ".grm";
  }
  grlog("\n");
  grlog("Tape Name:%.30s\n", tapename ? tapename : "");
  grlog("Session #:%.16s\n", sessionno ? sessionno : "");
  grlog("\n");
  const std::string cntl = std::string(homedir) + "/groom.cntl";
  if (gr_cntl(cntl.c_str(), &cntlEntries) != 0) {
    grlog("Failed to initialize groom control list\n");
    return -1;
  }
  grhead = BuiltInNames();
  grhead.insert(grhead.end(), cntlEntries.begin(), cntlEntries.end());
  // Built afresh for each node, so every protected entry can be reported once more.
  grhead_ext.clear();
  for (const std::string& n : grhead) grhead_ext.push_back({n, false});
  gr_info = *groom;

  std::string name;
  groomfd = MakeTemp("didaziv-groom", &name);
  if (groomfd < 0) return -1;
  // The list lives only as long as its descriptor.
  unlink(name.c_str());
  // Set last, as RecordGroomEntry ignores objects while it is 0.
  time_now = time(nullptr);
  return 0;
}

// Being filtered out is no error for the caller. Protected names are tested first, then files
// directly in the root, then the age; migration skips the age test.
int RecordGroomEntry(const char* path, const struct stat* st) {
  if (groomfd < 0 || time_now == 0 || !path || !st) return 0;
  if (gr_cmp_ext(path)) return 0;
  // Matches /vmlinuz but not /boot/vmlinuz: a file directly under the root is not recorded, and
  // the notice appears once.
  if (!S_ISDIR(st->st_mode) && path[0] == '/' && !strchr(path + 1, '/')) {
    if (!rootNoted) PAGLogMsg(3, 11, 300305);
    rootNoted = true;
    return 0;
  }
  if (GroomFlag == 1) {
    // Computed at the first candidate and then kept, so all objects are measured against the same
    // moment.
    if (cutOff == 0) cutOff = GroomCutOff(time_now, gr_info.nMonths);
    if (!(st->st_atime < cutOff && st->st_mtime < cutOff)) return 0;
  }
  Candidate c{};
  c.index = candidateIndex++;
  c.dev = uint64_t(st->st_dev);
  c.ino = uint64_t(st->st_ino);
  c.size = int64_t(st->st_size);
  c.mtimeSec = int64_t(st->st_mtim.tv_sec);
  c.mtimeNsec = int64_t(st->st_mtim.tv_nsec);
  c.pathLength = uint32_t(strlen(path));
  const char* raw = reinterpret_cast<const char*>(&c);
  // The raw structure can be written with its padding because the same process reads it back.
  pending.insert(pending.end(), raw, raw + sizeof c);
  pending.insert(pending.end(), path, path + c.pathLength);
  if (pending.size() >= kFlushAt && !FlushCandidates() && !writeNoted) {
    PAGLogMsg(3, 523, 300268, errno, strerror(errno));
    writeNoted = true;
  }
  return 0;
}

// A list that cannot be read back leaves nothing to delete, yet the log still gets its total line
// and is closed.
int EndGrooming() {
  if (groomfd < 0) return -1;
  if (!FlushCandidates() && !writeNoted) {
    PAGLogMsg(3, 523, 300268, errno, strerror(errno));
    writeNoted = true;
  }
  int result = 0;
  // Read the list back and take it highest index first.
  struct Entry {
    uint64_t index;
    off_t at;
  };
  std::vector<Entry> entries;
  if (lseek(groomfd, 0, SEEK_SET) < 0) {
    PAGLogMsg(1, 0, 0, "%sFailed in fopen(%s), %s\n", "(EndGrooming) ", "candidate list", strerror(errno));
    result = 2;
  }
  // The duplicate shares the file position just set to 0, and fclose closes the duplicate while
  // groomfd stays open.
  FILE* f = result == 0 ? fdopen(dup(groomfd), "r") : nullptr;
  if (result == 0 && !f) {
    PAGLogMsg(1, 0, 0, "%sFailed in fopen(%s), %s\n", "(EndGrooming) ", "candidate list", strerror(errno));
    result = 2;
  }
  std::vector<std::pair<Candidate, std::string>> list;
  if (f) {
    Candidate c;
    while (fread(&c, sizeof c, 1, f) == 1) {
      std::string path(c.pathLength, '\0');
      if (c.pathLength > 65536 || fread(path.data(), 1, c.pathLength, f) != c.pathLength) break;
      list.emplace_back(c, std::move(path));
    }
    fclose(f);
  }
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first.index > b.first.index; });
  // Tested only now, after recording has ended, so that a failure late in the job still spares the
  // originals.
  if (result == 0 && JobFailed()) {
    PAGLogMsg(3, 523, 0, "The job did not end normally: no file is deleted");
    list.clear();
  }
  for (const auto& [c, path] : list) RemoveCandidate(c, path);
  close(groomfd);
  groomfd = -1;
  grlog("\n");
  grlog("Total # deleted files: %d\n", grm_count);
  CloseLog();
  return result;
}

// Must run before RemoveTemps, since DeInitGroom passes the temporary log.
int MigrateLog(const char* path) {
  FILE* f = fopen(path, "re");
  if (!f) {
    PAGLogMsg(1, 0, 300008, "(MigrateLog) ", path, strerror(errno));
    return -1;
  }
  char line[4200];
  const unsigned code = ICA.KorvaneVer < '5' ? 0 : 11;
  while (fgets(line, sizeof line, f)) {
    size_t n = strlen(line);
    if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
    // date, time, size, then the path: the rest of the line, blanks and all.
    char date[32], hm[32];
    long long size = 0;
    int used = 0;
    // %n stores where the path begins, so blanks inside it survive. Other log lines drop out: in
    // "Total # deleted files: 3" the third word is not a number, so sscanf gives 2.
    if (sscanf(line, "%31s %31s %lld %n", date, hm, &size, &used) != 3 || used <= 0 || line[used] != '/') continue;
    PAGLogMsg(3, code, 280064, Unescape(line + used).c_str());
  }
  fclose(f);
  return 0;
}

// Returns 0 both when grooming is set up and when it is not wanted; IsGroomSetUp tells the two
// apart. The job types for migration and for grooming do not overlap, so one mode at most is
// chosen.
int InitGroom(const KVNODE* node) {
  if (!qzqj || !node) return 0;
  const uint16_t type = qzqj->usJobType;
  if ((type == 3 || type == 5) && job.apFlag != 6) return 0;
  vTape = TapeInfo{};
  if (KVN_s) {
    snprintf(vTape.tapeID, sizeof vTape.tapeID, "%ld", long(KVN_s->tapeID));
    snprintf(vTape.sessionNumber, sizeof vTape.sessionNumber, "%ld", long(KVN_s->sessionNumber));
    vTape.tapeSequence = uint8_t(KVN_s->tapeSequence);
  }
  if (job.vh) {
    const char* name = reinterpret_cast<const char*>(job.vh->bytes + VH_VOLUMENAME_OFFSET);
    // The volume name may fill its 24 bytes without a zero byte, hence the bounded length.
    snprintf(vTape.tapeName, sizeof vTape.tapeName, "%.*s", int(strnlen(name, 24)), name);
  }
  const KVDDISK* disks = KVNodeDisks(node);
  const bool migrate = (type == 1 || type == 11) && (qzqj->fOptions & JOB_OPT_MIGRATE);
  const bool groom = (type == 3 || type == 5) && disks && node->nDeviceItems > 0 && (disks[0].fOptions & 0x2) &&
                     (qzqj->APInfo.fOptions & 0x4);
  if (!migrate && !groom) return 0;
  vGroom = static_cast<KVAPGROOM*>(calloc(1, sizeof(KVAPGROOM)));
  if (!vGroom) {
    PAGLogMsg(1, 0, 300029, "(InitGroom) ", strerror(errno));
    return -1;
  }
  if (groom) {
    vGroom->nMonths = qzqj->APInfo.nMonths;
    vGroom->nCopies = qzqj->APInfo.nCopies;
    int count = 0;
    if (PAGGetPermanentTape(qzqj->APInfo.pszSetName ? qzqj->APInfo.pszSetName : "", node->pszNodeName ? node->pszNodeName : "",
                            vTape.tapeName, &count) != 0) {
      free(vGroom);
      vGroom = nullptr;
      return -1;
    }
    // Too few permanent copies exist: with nCopies 3 and a count of 2 nothing is groomed, and that
    // is not an error.
    if (vGroom->nCopies > count) {
      free(vGroom);
      vGroom = nullptr;
      return 0;
    }
    vGroom->fOptions |= GROOM_OPT_GROOM;
  } else {
    vGroom->fOptions |= GROOM_OPT_MIGRATE;
  }
  if (BeginGrooming(PKGDIR, qzqj->APInfo.pszSetName, vTape.tapeName, vTape.sessionNumber, vGroom) != 0) {
    PAGLogMsg(1, 0, 280059, "(InitGroom) ");
    RemoveTemps();
    free(vGroom);
    vGroom = nullptr;
  }
  return 0;
}

// EndGrooming closes the log, and only then is it sent and copied. With nothing deleted neither
// happens.
void DeInitGroom() {
  if (!vGroom) return;
  const int r = EndGrooming();
  if (r == 2)
    PAGLogMsg(1, 0, 280062, "(DeInitGroom) ");
  else if (r != 0)
    PAGLogMsg(1, 0, 280063, "(DeInitGroom) ", r);
  if (grm_count > 0) {
    // The server keeps the log with the session; the home keeps it too.
    PAGUpdateGroomLog(grlogtmpnam.c_str());
    // Appends, so the log in the home directory grows from job to job.
    if (cpfile(grlogtmpnam.c_str(), grlogpath.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0666) != 0)
      PAGLogMsg(3, 523, 280042, "(DeInitGroom) ", grlogtmpnam.c_str(), grlogpath.c_str());
    if (GroomFlag == 1) {
      PAGLogMsg(3, 11, 280056, grm_count, "");
    } else {
      MigrateLog(grlogtmpnam.c_str());
      PAGLogMsg(3, 11, 280057, grm_count);
    }
  }
  free(vGroom);
  vGroom = nullptr;
  RemoveTemps();
}

int IsGroomSetUp() { return vGroom ? 1 : 0; }

void ResetGroomState() {
  RemoveTemps();
  free(vGroom);
  vGroom = nullptr;
  GroomFlag = 0;
  grm_count = 0;
  time_now = 0;
  candidateIndex = 1;
  cutOff = 0;
  rootNoted = writeNoted = false;
  grhead.clear();
  grhead_ext.clear();
  cntlEntries.clear();
  cntl_mtime = 0;
}
