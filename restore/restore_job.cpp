// The writing half of a restore: entries from the ring to the disk.
#include "restore/restore_job.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/result.h"
#include "common/settings.h"
#include "filter/filters.h"
#include "filter/hardlinks.h"
#include "filter/make_path.h"
#include "fs/attr_stream.h"
#include "messages/agent_log.h"
#include "net/jobscript.h"
#include "net/shm_ring.h"
#include "restore/dest_walk.h"
#include "restore/dmn_env.h"
#include "restore/object_restore.h"
#include "restore/restore_paths.h"
#include "restore/stream_parser.h"
#include "messages/mbstring.h"
#include "restore/tarcpio_read.h"
#include "restore/summary_batch.h"
#include "tape/reports.h"
#include "transform/compress.h"

char LocalFullPath[LOCAL_FULL_PATH_SIZE];
char* endCommonSrcDir = LocalFullPath;
int pathOffset = 0;
char LocalDestPath[LOCAL_DEST_PATH_SIZE];
const char* dmSrcStr = "";
int dmSrcLen = 0;

void (*RestoreBeginReportHook)(const char* destination) = nullptr;
void (*RestoreItemReportHook)(const char* path, uint32_t size, uint32_t date, uint32_t time, uint32_t mode,
                              int isDir) = nullptr;

namespace {

// Workers that finish small restored files while the walk makes the next ones.
constexpr int kRestoreFinishWorkers = 2;

// Scratch buffer for tar and cpio member names before GetFull places them.
char MemberName[P16_PATH_BUFFER];
// The parent directory of the next file still has to be reported.
bool firstFileInDir = true;
// The first directory of the job: CheckDStack does not push on an empty stack.
bool firstDirPushed = false;
bool isFirstHeader = true;
// The entry in hand was handed to the state machine (which then counts it
// as missed itself).
bool entrySent = false;

bool IsDamage(int rc) { return rc == P16_DAMAGED || rc == P16_TRUNCATED; }

// A damaged or cut-off record: the entry (name, or none when its header was
// the damaged part) is reported and counted as missed; after damage the
// parser moves on to the next record header. 0 to go on, else the job ends.
int AfterDamage(int rc, const char* name) {
  if (name)
    PAGLogMsg(3, 523, 300309, name, P16DamageReason);
  else
    PAGLogMsg(3, 523, 300310, P16DamageReason);
  if (entrySent)
    tli_RS_SendWS(RS_DAMAGED, nullptr, 0);
  else if (KVN_s)
    ++KVN_s->nFilesMissed;
  entrySent = false;
  if (rc == P16_TRUNCATED) return rc;
  return P16Resync();
}

bool TarOrCpio() { return CurrentTapeFormat == TAPE_FORMAT_TAR || CurrentTapeFormat == TAPE_FORMAT_CPIO; }

struct stat StatOf(const FILE_HEADER* h) {
  u_stat u = P16UnixInfo(*h);
  struct stat st {};
  st.st_dev = u.dev;
  st.st_ino = ino_t(uint64_t(u.h_ino) << 32 | u.ino);
  st.st_mode = mode_t(u.mode);
  st.st_nlink = nlink_t(u.nlink);
  st.st_uid = uid_t(u.uid);
  st.st_gid = gid_t(u.gid);
  st.st_rdev = u.rdev;
  st.st_atime = time_t(u.atime);
  st.st_mtime = time_t(u.mtime);
  st.st_size = off_t(uint64_t(h->rSize) << 32 | h->fSize);
  return st;
}

bool IsDirectoryEntry(const FILE_HEADER* h) {
  return (h->attributes & FH_ATTR_DIRECTORY) != 0 || S_ISDIR(P16UnixInfo(*h).mode);
}

void CopyText(char* dst, size_t size, const char* src) { snprintf(dst, size, "%s", src ? src : ""); }

// LocalDestPath = dest, "/" (unless dest ends with one), then tail; normalised.
// False when it does not fit.
bool BuildDestPath(const char* dest, const char* tail) {
  size_t n = strlen(dest);
  int w = snprintf(LocalDestPath, sizeof LocalDestPath, "%s%s%s", dest, n && dest[n - 1] == '/' ? "" : "/", tail);
  if (w < 0 || size_t(w) >= sizeof LocalDestPath) return false;
  NormPath(LocalDestPath);
  return true;
}

// The next header into fh, unless one was left read; tar and cpio names are
// placed relative to CommonSrcDir. The result of the parser.
int NextHeader() {
  entrySent = false;
  if (InitSkipTapeDir) {
    InitSkipTapeDir = 0;
    NotYetRead = 1;
    return 0;
  }
  const size_t room = sizeof LocalFullPath - size_t(endCommonSrcDir - LocalFullPath);
  if (room < P16_PATH_BUFFER) return -1;
  if (TarOrCpio()) {
    int rc = P16GetUnixInfo(&fh, MemberName);
    // Absolute member names are ours only in a session of "/"; in any other
    // archive they would name places outside the destination.
    while (rc == 0 && P16MemberAbsolute && strcmp(CommonSrcDir, "/") != 0) {
      PAGLogMsg(3, 523, 0, "Not restoring %s: the archive names it by an absolute path", MemberName);
      if (KVN_s) ++KVN_s->nFilesMissed;
      rc = P16SkipEntry(&fh);
      if (rc == 0) rc = P16GetUnixInfo(&fh, MemberName);
    }
    if (rc) return rc;
    if (GetFull(endCommonSrcDir, MemberName, room) != 0) return -1;
    return 0;
  }
  return P16GetUnixInfo(&fh, endCommonSrcDir);
}

// Skips the rest of the entry in hand (its header and leading streams read).
int SkipEntry() { return P16SkipEntry(&fh); }

// The report line of the first destination's parent, once.
void ReportParentOnce(uint32_t options) {
  if (!(options & RESTORE_OPT_DETAIL_REPORT) || !RestoreItemReportHook || !firstFileInDir) return;
  if (!KVN_s || KVN_s->userLogFd < 0) return;
  char parent[LOCAL_DEST_PATH_SIZE];
  CopyText(parent, sizeof parent, LocalDestPath);
  char* slash = strrchr(parent, '/');
  if (!slash) return;
  if (slash == parent) slash[1] = '\0';
  else *slash = '\0';
  RestoreItemReportHook(parent, 0, 0, 0, S_IFDIR | 0755, 1);
  firstFileInDir = false;
}

void ReportBookkeeping(uint32_t options) {
  const bool dir = IsDirectoryEntry(&fh);
  if (!(options & RESTORE_OPT_MAKE_DIRS)) {
    if (dir) firstFileInDir = true;
  } else if ((options & RESTORE_OPT_DETAIL_REPORT) && (options & (RESTORE_OPT_WHOLE_PATH | RESTORE_OPT_BASE_DIR))) {
    ReportParentOnce(options);
  }
}

int AbortRequested() { return shmbuff && shmbuff->e.abortjob == 1; }

// ---- Positioning for a selected item: the writer's half ----------------------------------

bool Covers(const RestoreSlotHeader& h, uint32_t chunk) {
  return h.status == 0 && h.numchk > 0 && uint32_t(h.startchk) <= chunk &&
         chunk <= uint32_t(h.startchk) + uint32_t(h.numchk) - 1;
}

// Moves the ring to the slot holding the item's chunk. 0, 1 when the chunk
// lies behind what the ring still holds (the item cannot be reached without
// going back), -102 on a ring failure.
int PositionRing(const KVTAPEITEM* item) {
  ENV_VAR& e = shmbuff->e;
  const uint32_t chunk = item->ulQFAChunkNum;
  e.MoreChunk = 0;
  UAG_DEBUG("<===========tapeItem===========(%d)>", int(chunk));
  UAG_DEBUG("tpItem->ulQFAChunkNum = [%d]", int(chunk));
  UAG_DEBUG("shmbuff->e.LastQFAChunk = [%d]", int(e.LastQFAChunk));
  RestoreSlotHeader head = GetRestoreSlotHeader(SHMHeadSlot());
  int result = 0;
  if (head.status == 0 && head.numchk > 0 && chunk < uint32_t(head.startchk)) {
    result = 1;
  } else if (!Covers(head, chunk) && head.status == 0) {
    UAG_DEBUG("itmp = [%d], k = [%d]", int(chunk) - int(e.LastQFAChunk), 4);
    e.NextQFAChunk = chunk;
    for (;;) {
      if (countdown() != 0) return UAG_RING_FAIL;
      // With the ring empty the reader may locate and read the chunk.
      if (shmbuff->count == 0) e.MoreChunk = 1;
      if (CheckAnyInShm() != 0) return UAG_RING_FAIL;
      head = GetRestoreSlotHeader(SHMHeadSlot());
      if (head.status != 0 || Covers(head, chunk)) break;
      if (head.numchk > 0 && uint32_t(head.startchk) > chunk) {
        result = 1;
        break;
      }
    }
  }
  e.MoreChunk = 1;
  e.CurrentQFAChunk = chunk;
  UAG_DEBUG("shmbuff->e.MoreChunk = [%d]", int(e.MoreChunk));
  UAG_DEBUG("shmbuff->e.CurrentQFAChunk = [%d]", int(e.CurrentQFAChunk));
  UAG_DEBUG("<=======================(%d)>", int(chunk));
  return result;
}

// The window on the head slot at the item's offset. 0, or -1 when the item's
// address does not lie in that slot.
int PlaceWindowAtItem(const KVTAPEITEM* item) {
  RestoreSlotHeader head = GetRestoreSlotHeader(SHMHeadSlot());
  if (head.status != 0) return P16InitWindow(0);  // the parser meets the marker
  long long off = (long long)item->usQFAChunkOffset +
                  ((long long)item->ulQFAChunkNum - head.startchk) * RESTORE_CHUNK;
  if (off < 0 || off >= (long long)P16ToSize(head.numchk)) return -1;
  return P16InitWindow(int(off));
}

void ApplyStackAtEnd() {
  struct stat ss {};
  char name[LOCAL_DEST_PATH_SIZE];
  uint32_t flags = 0;
  EaList eas;
  while (GetURIndex() > 0) {
    const bool last = GetURIndex() == 1;
    if (Pop_UR(&ss, name, sizeof name, &flags, &eas) != 0) break;
    if (last && ss.st_mode == 0) continue;
    UagSetDirAttributes("(WriteDaemon)", &ss, flags, name, &eas);
  }
  PopAll_UR();
}

}  // namespace

// ---- Names of tar and cpio members ---------------------------------------------------------

int GetFull(char* dst, const char* name, size_t room) {
  const char* c = CommonSrcDir;
  size_t m = 0;
  while (name[m] && c[m] && name[m] == c[m]) ++m;
  const char* out;
  if (m == 0) {
    if (!c[0]) return -1;
    out = name[0] ? name + 1 : name;
  } else if (!c[m]) {
    if (!name[m]) out = "";
    else if (name[m] == '/') out = name + m + 1;
    else out = name + 1;
  } else if (!name[m] && c[m] == '/') {
    out = c[m + 1] ? name + 1 : "";
  } else {
    out = name[0] ? name + 1 : name;
  }
  size_t n = strlen(out);
  if (n >= room) return -1;
  memmove(dst, out, n + 1);
  return 0;
}

int GetFull(char* dst, const char* name) {
  const size_t room = sizeof LocalFullPath - size_t(endCommonSrcDir - LocalFullPath);
  return GetFull(dst, name, dst == endCommonSrcDir ? room : P16_PATH_BUFFER);
}

void EliminateDoubleSrcDir(char* path) {
  const size_t n = strlen(CommonSrcDir);
  if (n == 0 || strcmp(CommonSrcDir, "/") == 0) return;
  if (strncmp(path, CommonSrcDir, n) == 0 && path[n] == '/' && strncmp(path + n + 1, CommonSrcDir, n) == 0 &&
      (path[2 * n + 1] == '\0' || path[2 * n + 1] == '/'))
    memmove(path, path + n + 1, strlen(path + n + 1) + 1);
}

// ---- Directory stack -------------------------------------------------------------------------

int CheckDStack(const FILE_HEADER* status, const char* directoryName) {
  char dname[LOCAL_DEST_PATH_SIZE];
  CopyText(dname, sizeof dname, directoryName);
  size_t n = strlen(dname);
  if (n > 1 && dname[n - 1] == '/') dname[--n] = '\0';
  if (GetURIndex() == 0) return 0;
  const struct stat st = StatOf(status);
  const char* top = URDirStack[GetURIndex() - 1].dname;
  if (!top) return -1;
  const size_t t = strlen(top);
  if (strcmp(top, dname) == 0) return 0;
  if (strncmp(top, dname, t) == 0 && (dname[t] == '/' || (t == 1 && top[0] == '/')))
    return Push_UR(&st, dname) == 0 ? 0 : -1;
  // Leave the directories on top that do not enclose this one.
  size_t common = 0;
  while (top[common] && top[common] == dname[common]) ++common;
  int pops;
  if (common == t) {
    pops = 1;  // the top is a proper prefix not followed by "/": a sibling name
  } else {
    pops = 1;
    for (size_t i = common; top[i]; ++i)
      if (top[i] == '/') ++pops;
  }
  // Never pop an enclosing directory of the new one.
  for (int i = 0; i < pops && GetURIndex() > 0; ++i) {
    const char* cur = URDirStack[GetURIndex() - 1].dname;
    size_t cl = cur ? strlen(cur) : 0;
    if (cur && strncmp(cur, dname, cl) == 0 && (dname[cl] == '/' || (cl == 1 && cur[0] == '/'))) break;
    struct stat ss {};
    char name[LOCAL_DEST_PATH_SIZE];
    uint32_t flags = 0;
    EaList eas;
    if (Pop_UR(&ss, name, sizeof name, &flags, &eas) != 0) return -1;
    UagSetDirAttributes("(CheckDStack) ", &ss, flags, name, &eas);
  }
  return Push_UR(&st, dname) == 0 ? 0 : -1;
}

// ---- One entry --------------------------------------------------------------------------------

int InterRestoreWS(int isDir) {
  const uint32_t options = qzqj ? qzqj->fOptions : 0;
  const char* shortpath = LocalFullPath + pathOffset;
  // The session decides these paths: nothing it names may lead outside the
  // destination, whatever the state machine would do with it.
  if (UagCheckRestorePath(shortpath) != 0) {
    int rc = SkipEntry();
    if (rc) {
      PAGLogMsg(3, 523, 300132);
      return rc;
    }
    return 0;
  }
  _uname u{};
  if (init_stat(&u, &fh, shortpath) != 0) {
    PAGLogMsg(3, 523, 0, "%s: the path is too long to restore", LocalDestPath);
    if (KVN_s) ++KVN_s->nFilesMissed;
    int rc = SkipEntry();
    return rc ? rc : 0;
  }
  uint64_t h = CurrentTapeFormat == TAPE_FORMAT_RAW ? 1372 : 1371;
  const uint64_t size = uint64_t(fh.rSize) << 32 | fh.fSize;

  if (!isDir) {
    int parent = 2;
    const char* rel = endCommonSrcDir;
    if (!strchr(rel, '/')) {
      char dir[LOCAL_FULL_PATH_SIZE];
      CopyText(dir, sizeof dir, LocalFullPath);
      char* slash = strrchr(dir, '/');
      if (slash) {
        if (slash == dir) slash[1] = '\0';
        else *slash = '\0';
      }
      parent = SelectUnixDirectory(FILTER_NODE, dir);
      if (parent == 2 || parent == 3 || parent == 4 || parent == 5 || parent == 100)
        parent = SelectUnixDirectory(FILTER_DISK, dir);
      PAGLogMsg(0x41, 0, 0, "Filter parent dir:%s, ret %d", dir, parent);
    }
    bool excluded = !(parent == 2 || parent == 3 || parent == 4 || parent == 5 || parent == 100);
    if (!excluded) {
      struct stat st = StatOf(&fh);
      int a = SelectUnixFile(FILTER_NODE, LocalFullPath, &st);
      int b = SelectUnixFile(FILTER_DISK, LocalFullPath, &st);
      excluded = a == 0 || a == 3 || b == 0 || b == 3 || SelectUnixFile(FILTER_TAPE, LocalFullPath, &st) == 0;
    }
    if (excluded) {
      int rc = SkipEntry();
      if (rc) {
        PAGLogMsg(3, 523, 300134);
        return rc;
      }
      return 0;
    }
  } else {
    int a = SelectUnixDirectory(FILTER_NODE, LocalFullPath);
    int b = SelectUnixDirectory(FILTER_DISK, LocalFullPath);
    int sel = (a == 0 || b == 0) ? 0 : (a == 1 || b == 1) ? 1 : 2;
    if (sel < 2) {
      int rc = SkipEntry();
      if (rc) return rc;
      // Leaves the header that ends the skip read (InitSkipTapeDir), its
      // relative path in place.
      rc = SkipTapeDir(endCommonSrcDir, sel);
      if (TarOrCpio()) EliminateDoubleSrcDir(LocalFullPath);
      return rc;
    }
    if (!(options & RESTORE_OPT_MAKE_DIRS)) {
      if (CheckDStack(&fh, LocalDestPath) != 0) {
        PAGLogMsg(1, 0, 0, "CheckDStack failed");
        return -1;
      }
      int rc = SkipEntry();
      if (rc) {
        PAGLogMsg(3, 523, 300132);
        return IsDamage(rc) ? rc : -1;
      }
      return 0;
    }
    if (CheckDStack(&fh, LocalDestPath) != 0 && endCommonSrcDir[0]) return -1;
  }

  entrySent = true;
  int rc = tli_RS_SendWS(isDir ? RS_MKDIR : RS_OPENFILE, &u, UnameCommandSize(u));
  if (rc == UAG_ABORT) return UAG_ABORT;
  if (!isDir) {
    rc = P16WriteFileData(fh.fSize, fh.rSize);
    if (rc) return rc;
    h += size;
  }
  const bool kept = rest_err == REST_KEPT;
  if (!kept) SummaryRsdRaw(isDir ? 1 : 0, 0, fh.fSize, fh.rSize, LocalDestPath, fh.time);

  // Padding and trailer.
  uint64_t pad = 0;
  switch (CurrentTapeFormat) {
    case TAPE_FORMAT_OLD:
      pad = (512 - h % 512) % 512;
      break;
    case TAPE_FORMAT_UFF:
    case TAPE_FORMAT_RAW:
      if (isDir) {
        int d = P16UFFProcessDir(P16_MODE_RESTORE);
        if (d < 0) {
          if (debugLevel > 3) PAGLogMsg(1, 0, 0, "(InterRestoreWS) P16UFFProcessDir failed");
          return d;
        }
        if (d) return d;
      }
      pad = (512 - BytesRead % 512) % 512;
      break;
    case TAPE_FORMAT_TAR:
      pad = uint64_t(tarpad > 0 ? tarpad : 0);
      break;
    default:
      break;
  }
  int tr = pad ? P16SkipTapeData(pad) : 0;
  if (IsDamage(tr)) return tr;
  if (tr == 0 && (CurrentTapeFormat == TAPE_FORMAT_OLD || CurrentTapeFormat == TAPE_FORMAT_UFF ||
                  CurrentTapeFormat == TAPE_FORMAT_RAW)) {
    tr = P16GetFileTrailer(&ft);
    if (tr == -100 || tr == -200) {
      // Reported here, counted once with whatever else the entry met.
      PAGLogMsg(3, 523, tr == -100 ? 300193 : 300194, LocalDestPath);
      tli_RS_SendWS(RS_DAMAGED, nullptr, 0);
      tr = 0;
    }
  }
  if (IsDamage(tr)) return tr;
  bool trailerFailed = false;
  if (tr) {
    PAGLogMsg(3, 523, 300132);
    trailerFailed = true;
  } else if (ft.status == FT_STATUS_INCOMPLETE && !TarOrCpio()) {
    tli_RS_SendWS(RS_TRAILER, LocalDestPath, uint32_t(strlen(LocalDestPath)));
  }

  if ((options & RESTORE_OPT_DETAIL_REPORT) && RestoreItemReportHook && KVN_s && KVN_s->userLogFd >= 0) {
    if (!isDir && !(options & RESTORE_OPT_MAKE_DIRS)) ReportParentOnce(options);
    RestoreItemReportHook(LocalDestPath, fh.fSize, fh.time >> 16, fh.time & 0xFFFF, P16UnixInfo(fh).mode,
                          isDir ? 1 : 0);
  }
  if (trailerFailed) return isDir ? UAG_ABORT : -1;
  if (!isDir) {
    if (shmbuff && shmbuff->e.da_err != 0 && shmbuff->e.da_ret != -1) {
      int code = shmbuff->e.da_err;
      rest_err = 0;
      shmbuff->e.da_err = 0;
      return code;
    }
  }
  return 0;
}

int unix_RestoreFile(FILE_HEADER* h) {
  if (debugLevel > 1)
    PAGLogMsg(1, 0, 0, "RestFile: resPath=%s, FullPath=%s, DestPath=%s\n", LocalFullPath + pathOffset, LocalFullPath,
              RawDevice ? RawDevName : LocalDestPath);
  int rc;
  if (IsDirectoryEntry(h)) {
    if (!firstDirPushed) {
      char name[LOCAL_DEST_PATH_SIZE];
      CopyText(name, sizeof name, LocalDestPath);
      size_t n = strlen(name);
      if (n > 1 && name[n - 1] == '/') name[n - 1] = '\0';
      // Only a directory this restore may change goes on the stack.
      if (UagRestorePathRefused(LocalFullPath + pathOffset, nullptr) == 0) {
        struct stat st = StatOf(h);
        if (Push_UR(&st, name) != 0) {
          PAGLogMsg(1, 0, 0, "Push_UR on <%s> failed\n", name);
          return -1;
        }
        firstDirPushed = true;
      }
    }
    rc = InterRestoreWS(0x10);
  } else {
    rc = InterRestoreWS(0);
    if (rc == UAG_ABORT || rc == -1 || rc == 225) {
      PAGLogMsg(3, 11, 280112, LocalDestPath);
      rc = UAG_ABORT;
    } else if (rc == REST_NO_DATA) {
      rc = 0;
    }
  }
  if ((rc == 0 || rc == 1) && shmbuff && shmbuff->e.abortjob == 101) rc = UAG_END_SESS;
  return rc;
}

// ---- Whole session ------------------------------------------------------------------------------

int SessionRestore(uint32_t options, const char* destination) {
  for (;;) {
    if (AbortRequested()) return UAG_ABORT;
    int rc = NextHeader();
    if (rc == UAG_END_SESS) return 0;
    if (IsDamage(rc)) {
      if ((rc = AfterDamage(rc, nullptr)) != 0) return rc;
      continue;
    }
    if (rc) {
      PAGLogMsg(3, 523, 300133);
      return rc;
    }
    if (isFirstHeader) {
      isFirstHeader = false;
      if (P16IsFirstDummy(&fh)) {
        rc = SkipFirstDummy();
        if (IsDamage(rc) && (rc = AfterDamage(rc, "the session's root record")) == 0) continue;
        if (rc) return rc;
        continue;
      }
    }
    NormPath(LocalFullPath);
    const size_t prefix = size_t(endCommonSrcDir - LocalFullPath);
    if (options & RESTORE_OPT_WHOLE_PATH) {
      pathOffset = 1;
    } else {
      pathOffset = int(prefix);
      if ((options & RESTORE_OPT_BASE_DIR) && strcmp(CommonSrcDir, "/") != 0) {
        const char* last = strrchr(CommonSrcDir, '/');
        if (last) pathOffset = int(last - CommonSrcDir) + 1;
      }
    }
    if (size_t(pathOffset) > strlen(LocalFullPath)) pathOffset = int(strlen(LocalFullPath));
    while (LocalFullPath[pathOffset] == '/') ++pathOffset;
    if (!BuildDestPath(destination, LocalFullPath + pathOffset)) {
      PAGLogMsg(3, 523, 0, "%s%s: the path is too long to restore", destination, LocalFullPath + pathOffset);
      if (KVN_s) ++KVN_s->nFilesMissed;
      rc = SkipEntry();
      if (rc) return rc;
      continue;
    }
    ReportBookkeeping(options);
    if (AbortRequested()) return UAG_ABORT;
    if (CurrentTapeFormat == TAPE_FORMAT_IMAGE) continue;
    rc = unix_RestoreFile(&fh);
    if (IsDamage(rc)) rc = AfterDamage(rc, LocalDestPath);
    if (rc == 0 || rc == 1) continue;
    if (rc == UAG_END_SESS) return 0;
    return rc;
  }
}

// ---- One selected item --------------------------------------------------------------------------

int PSRestoreItem(const KVTAPEITEM* item, uint32_t options, const char* destination) {
  const bool fileOnly = (item->fOptions & 0x2) != 0;
  const size_t n = strlen(dmSrcPath);
  int rc;
  // A directory item comes back with its own record (mode, owner, times),
  // like every directory below it.
  for (;;) {
    if (IsJobAborted() || AbortRequested()) {
      if (shmbuff) shmbuff->e.abortjob = 1;
      return UAG_ABORT;
    }
    rc = NextHeader();
    if (rc == UAG_END_SESS) return UAG_END_SESS;
    if (IsDamage(rc)) {
      if ((rc = AfterDamage(rc, nullptr)) != 0) return rc;
      continue;
    }
    if (rc) {
      PAGLogMsg(3, 523, 300133);
      return rc;
    }
    NormPath(LocalFullPath);
    const size_t len = strlen(LocalFullPath);
    const size_t m = len < n ? len : n;
    const bool root = strcmp(dmSrcPath, "/") == 0;
    bool outside = false;
    if (!root && (strncmp(LocalFullPath, dmSrcPath, m) != 0 || (len > n && LocalFullPath[n] != '/')))
      outside = true;
    if (!root && len < n) outside = true;
    if (fileOnly && IsDirectoryEntry(&fh)) outside = true;
    if (fileOnly && !root && len != n) outside = true;
    if (outside) {
      // The header belongs to what follows the item: keep it for the next one.
      InitSkipTapeDir = 1;
      return 0;
    }
    // By default an item keeps its path below the session root, as a whole
    // session does: two items never meet at one name because the mapping
    // dropped what told them apart.
    const char* s = (options & RESTORE_OPT_WHOLE_PATH) ? LocalFullPath + 1 : endCommonSrcDir;
    if (options & RESTORE_OPT_BASE_DIR) {
      int found = 0;
      size_t at = n;
      while (at > 0) {
        --at;
        if (dmSrcPath[at] == '/' && ++found == 2) break;
      }
      if (found == 2 && at + 1 <= len) s = LocalFullPath + at + 1;
    }
    // The part reproduced is relative to the destination, the working directory.
    while (*s == '/') ++s;
    pathOffset = int(s - LocalFullPath);
    if (!BuildDestPath(destination, s)) {
      PAGLogMsg(3, 523, 0, "%s%s: the path is too long to restore", destination, s);
      if (KVN_s) ++KVN_s->nFilesMissed;
      rc = SkipEntry();
      if (rc) return rc;
      continue;
    }
    ReportBookkeeping(options);
    if (AbortRequested()) return UAG_ABORT;
    rc = unix_RestoreFile(&fh);
    if (IsDamage(rc)) {
      rc = AfterDamage(rc, LocalDestPath);
      if (rc == 0 && fileOnly) return 0;
    }
    if (rc == 0 || rc == 1) {
      if (debugLevel > 3) PAGLogMsg(1, 0, 0, "unix_RestoreFile for FileOnly= %d completed successfully ", fileOnly);
      if (fileOnly) return 0;
      continue;
    }
    if (debugLevel > 3) PAGLogMsg(1, 0, 0, "unix_RestoreFile returned %d and FileOnly= %d ", rc, fileOnly);
    return rc;
  }
}

// ---- The writer process ---------------------------------------------------------------------------

namespace {

int RestoreItems(const KVDTAPE* tape, uint32_t options, const char* destDir) {
  int status = 0;
  for (uint32_t i = 0; i < tape->nTapeItems; ++i) {
    const KVTAPEITEM* item = &tape->pKVTapeItemList[i];
    bool reachable = true;
    if (i > 0) {
      int rc = PositionRing(item);
      if (rc < 0) return rc;
      reachable = rc == 0;
    } else if (item->ulQFAChunkNum) {
      shmbuff->e.CurrentQFAChunk = item->ulQFAChunkNum;
    }
    const char* path = item->pszFileorDir ? item->pszFileorDir : "";
    snprintf(dmSrcPath, sizeof dmSrcPath, "%s%s", path[0] == '/' ? "" : "/", path);
    NormPath(dmSrcPath);
    PAGLogMsg(3, 11, 280090, int(i + 1), dmSrcPath);
    if (!reachable) {
      PAGLogMsg(3, 523, 0, "%s: the item lies before the current tape position and is not restored", dmSrcPath);
      if (KVN_s) ++KVN_s->nFilesMissed;
      continue;
    }
    const bool fileOnly = (item->fOptions & 0x2) != 0;
    char base[P16_SRC_PATH_SIZE + 2];
    if (fileOnly) {
      CopyText(base, sizeof base, sh.rootDirectory);
    } else {
      size_t n = strlen(dmSrcPath);
      snprintf(base, sizeof base, "%s%s", dmSrcPath, n && dmSrcPath[n - 1] == '/' ? "" : "/");
    }
    const bool ahead = i > 0 && InitSkipTapeDir;
    if (ahead && IsDirectoryEntry(&fh)) {
      size_t n = strlen(LocalFullPath);
      if (n && LocalFullPath[n - 1] != '/' && n + 1 < sizeof LocalFullPath) strcat(LocalFullPath, "/");
    }
    dmSrcStr = base;
    dmSrcLen = int(strlen(base));
    InitNodeFilter(job.a, base, 1);
    InitTapeFilter(tape, base, 1);
    char aheadPath[LOCAL_FULL_PATH_SIZE];
    CopyText(aheadPath, sizeof aheadPath, LocalFullPath);
    size_t an = strlen(aheadPath);
    if (an > 1 && aheadPath[an - 1] == '/') aheadPath[an - 1] = '\0';
    const bool useAhead = ahead && (strcmp(base, LocalFullPath) == 0 || strcmp(dmSrcPath, aheadPath) == 0);
    if (!useAhead) {
      InitSkipTapeDir = 0;
      if (PlaceWindowAtItem(item) != 0) {
        PAGLogMsg(3, 523, 280142, "", unsigned(item->ulQFAChunkNum), int(item->usQFAChunkOffset));
        DeInitFilter(0);
        DeInitFilter(1);
        if (KVN_s) ++KVN_s->nFilesMissed;
        continue;
      }
    } else {
      pscpio = 0;
    }
    status = PSRestoreItem(item, options, destDir);
    DeInitFilter(0);
    DeInitFilter(1);
    if (status) break;
  }
  return status;
}

}  // namespace

int paraWriteDaemon(int connfd, const char* destDirIn) {
  (void)connfd;
  if (!shmbuff) return UAG_RING_FAIL;
  const KVDTAPE* tape = job.asdTape;
  const uint32_t options = qzqj ? qzqj->fOptions : 0;
  IsSessionRestore = IsWholeSessionJob(tape);
  char destDir[1024];
  CopyText(destDir, sizeof destDir, destDirIn);
  if (!destDir[0] && (options & RESTORE_OPT_ORIGINAL_PLACE)) CopyText(destDir, sizeof destDir, sh.rootDirectory);

  InitDmnEnv(destDir);
  shmbuff->e.childpause = 0;
  BeginSummaryBatch();
  int status = 0;
  bool tables = false;
  if (ZipType) {
    if (SetCompHashTable(CompHashNum) != 0) {
      PAGLogMsg(3, 523, 280252);
      status = -1;
    } else {
      tables = true;
    }
  }
  if (RestoreBeginReportHook) RestoreBeginReportHook(destDir);

  // LocalFullPath is CommonSrcDir, "/", then the entry's relative path.
  const bool rootSrc = strcmp(CommonSrcDir, "/") == 0;
  snprintf(LocalFullPath, sizeof LocalFullPath, "%.4095s%s", CommonSrcDir, rootSrc ? "" : "/");
  endCommonSrcDir = LocalFullPath + strlen(LocalFullPath);
  RestoreFinishWorkers = kRestoreFinishWorkers;
  InitObjectRestore(destDir, options, CommonSrcDir);
  firstDirPushed = false;
  isFirstHeader = true;
  firstFileInDir = true;
  InitSkipTapeDir = 0;

  if (status == 0 && (CheckAnyInShm() != 0 || P16InitWindow(0) != 0)) status = UAG_RING_FAIL;
  // Later names of a cpio entry are found through the hard-link table.
  if (status == 0 && CurrentTapeFormat == TAPE_FORMAT_CPIO && InitialCpio() != 0) {
    PAGLogMsg(1, 523, 280221, TmpMesg);
    status = -1;
  }
  if (status == 0) {
    if (IsSessionRestore) {
      InbufOffset += TarOrCpio() ? 1024 : 512;
      InitNodeFilter(job.a, LocalFullPath, 1);
      InitTapeFilter(tape, LocalFullPath, 1);
      status = SessionRestore(options, destDir);
      DeInitFilter(0);
      DeInitFilter(1);
    } else if (CurrentTapeFormat != TAPE_FORMAT_IMAGE) {
      status = RestoreItems(tape, options, destDir);
    }
  }
  // A file finished beside the walk that could not be written fails the job
  // as it would have at its own end.
  if (const int f = FinishRestoredFiles(); f != 0 && (status == 0 || status == UAG_END_SESS)) status = f;

  if (shmbuff->count > 0) countdown();
  if (status == UAG_RING_FAIL) {
    PAGLogMsg(3, 523, 280202);
  } else if (status == UAG_BAD_FORMAT) {
    PAGLogMsg(3, 523, 280074);
  } else if (status == UAG_ABORT) {
    PAGLogMsg(3, 523, 300024);
    UAG_DEBUG("G_FRONTEND_ABORT received (%s)", "KVN_ABORT");
    // The reader owns the connection: the parent's end of the job sends the abort.
    shmbuff->e.pa_err = 1;
  } else if (IsDamage(status)) {
    PAGLogMsg(3, 523, 300311, P16DamageReason);
  }
  // What was restored before a damaged or cut-off part still gets its
  // directories' attributes.
  if (status == 0 || status == UAG_END_SESS || IsDamage(status)) {
    ApplyStackAtEnd();
    DestOpenUpMadeDirectories();
    if (IsDamage(status)) shmbuff->e.pa_err = 1;
  } else {
    PopAll_UR();
    if (status != UAG_ABORT) shmbuff->e.pa_err = 1;
  }
  SetENVShm(status == UAG_END_SESS ? 0 : status);
  // Every summary reaches the server before the reader ends the job.
  EndSummaryBatch();
  int32_t word = status;
  tli_RS_SendWS(RS_EOJ, &word, sizeof word);
  free_ml();
  if (tables) RemoveCompHashTable();
  EndObjectRestore();
  shmbuff->e.childpause = 1;
  while (shmbuff->count > 0) {
    if (debugLevel > 3) PAGLogMsg(1, 0, 0, "Waiting for shmcount to zero - current %d", int(shmbuff->count));
    if (countdown() != 0) break;
  }
  for (;;) pause();
}
