// Arbitrary session bytes through the restore stream parser and the object
// state machine, in a scratch destination. The first byte picks the tape
// format and the checksum option; the rest is the session. Whatever the bytes,
// the restore must end with a status, and nothing may appear next to the
// destination (the "outside" directory must stay empty). Damaged records are
// passed over as a restore does. A restore that reports success (the session
// trailer reached, nothing missed) must have restored every regular file
// whole: each one it made holds the size its header records.
#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/result.h"
#include "common/settings.h"
#include "filter/hardlinks.h"
#include "messages/agent_log.h"
#include "net/jobscript.h"
#include "net/shm_ring.h"
#include "platform/file_flags.h"
#include "restore/object_restore.h"
#include "restore/restore_paths.h"
#include "restore/stream_parser.h"
#include "restore/tarcpio_read.h"
#include "tape/records.h"

// The name the state machine gave the entry in hand (a conflict policy may rename it).
extern char relativepath[];

namespace {

std::string base, dest, outside;
STATISTICS_BLOCK stats;
// The regular files the run made, by device and inode: the path and the size
// the header recorded. A later entry that replaces one makes another inode.
std::map<std::pair<dev_t, ino_t>, std::pair<std::string, uint64_t>> made;

int Remove(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

// Restored file flags (immutable, append-only) would keep entries from being removed.
int ClearFlags(const char* path, const struct stat* st, int type, struct FTW*) {
  if (type == FTW_F || type == FTW_D || type == FTW_DNR) {
    if (S_ISREG(st->st_mode) || S_ISDIR(st->st_mode)) SetFileFlags(path, 0);
    if (S_ISDIR(st->st_mode)) chmod(path, 0700);
  }
  return 0;
}

void Clean(const std::string& dir) {
  nftw(dir.c_str(), ClearFlags, 16, FTW_PHYS);
  nftw(dir.c_str(), Remove, 16, FTW_DEPTH | FTW_PHYS);
}

void AtExit() {
  didno = -1;
  ReleaseIPC();
  if (!base.empty()) Clean(base);
}

bool Setup() {
  char tmpl[] = "/tmp/fuzz_restore_XXXXXX";
  if (!mkdtemp(tmpl)) return false;
  base = tmpl;
  dest = base + "/dest";
  outside = base + "/outside";
  mkdir((base + "/logs").c_str(), 0755);
  mkdir(outside.c_str(), 0755);
  ReleaseIPCPauseMs = 0;
  Max_Packet = 20;
  SHMSlotSize = 65536;
  if (SetupShareMemory(base.c_str()) != 0) return false;
  if (InitialCpio() != 0) return false;  // the hard-link table of tar and cpio entries
  atexit(AtExit);
  return true;
}

bool OutsideEmpty() {
  DIR* d = opendir(outside.c_str());
  if (!d) return false;
  int n = 0;
  while (dirent* e = readdir(d)) n += strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0;
  closedir(d);
  return n == 0;
}

void Feed(const uint8_t* data, size_t size) {
  const size_t slot = 65536;
  for (size_t at = 0; at < size; at += slot) {
    if (getshmbuf() != 0) return;
    size_t n = std::min(slot, size - at);
    memset(SHMTailSlotData(), 0, slot);
    memcpy(SHMTailSlotData(), data + at, n);
    P16SetSlotHeader(SHMTailSlot(), 0, int((n + P16_CHUNK_SIZE - 1) / P16_CHUNK_SIZE), int32_t(at / P16_CHUNK_SIZE));
    countup();
  }
  if (getshmbuf() != 0) return;
  P16SetSlotHeader(SHMTailSlot(), UAG_END_SESS, -1, 0);
  countup();
}

bool IsDamage(int r) { return r == P16_DAMAGED || r == P16_TRUNCATED; }

// Damage as the writer treats it: the entry counts as missed, and after a
// damaged record the parser looks for the next one. 0 to go on.
int AfterDamage(int r, bool entrySent) {
  if (entrySent)
    tli_RS_SendWS(RS_DAMAGED, nullptr, 0);
  else
    ++stats.nFilesMissed;
  return r == P16_TRUNCATED ? r : P16Resync();
}

int Restore() {
  bool first = true;
  for (int entries = 0; entries < 100000; ++entries) {
    char path[P16_PATH_BUFFER];
    int r = P16GetUnixInfo(&fh, path);
    if (r == UAG_END_SESS) return 0;
    if (IsDamage(r)) {
      if ((r = AfterDamage(r, false)) != 0) return r;
      continue;
    }
    if (r != 0) return r;
    if (first) {
      first = false;
      if (P16IsFirstDummy(&fh)) {
        r = SkipFirstDummy();
        if (IsDamage(r) && (r = AfterDamage(r, false)) == 0) continue;
        if (r != 0) return r;
        continue;
      }
    }
    _uname u;
    if (init_stat(&u, &fh, path[0] == '/' ? path + 1 : path) != 0) return -1;
    const bool dir = fh.attributes & FH_ATTR_DIRECTORY;
    uint64_t headerBytes = OLD_FILE_HEADER_SIZE;
    if (dir) {
      tli_RS_SendWS(RS_MKDIR, &u, UnameCommandSize(u));
      if (CurrentTapeFormat != TAPE_FORMAT_OLD && (r = P16UFFProcessDir(P16_MODE_RESTORE)) != 0) {
        if (IsDamage(r) && (r = AfterDamage(r, true)) == 0) continue;
        return r;
      }
    } else {
      tli_RS_SendWS(RS_OPENFILE, &u, UnameCommandSize(u));
      if ((r = P16WriteFileData(fh.fSize, fh.rSize)) != 0) {
        if (IsDamage(r) && (r = AfterDamage(r, true)) == 0) continue;
        return r;
      }
      headerBytes += GetFileHeaderSize(fh);
      struct stat st {};
      if (rest_err == REST_OK && S_ISREG(u.f.file_info.mode) && lstat(relativepath, &st) == 0 && S_ISREG(st.st_mode))
        made[{st.st_dev, st.st_ino}] = {relativepath, GetFileHeaderSize(fh)};
    }
    const uint64_t pad = CurrentTapeFormat == TAPE_FORMAT_OLD ? RecordPadding(headerBytes) : RecordPadding(BytesRead);
    r = P16SkipTapeData(pad);
    if (r == 0) r = P16TrailerChecksumResult(P16GetFileTrailer(&ft), path);
    if (IsDamage(r) && (r = AfterDamage(r, true)) == 0) continue;
    if (r != 0) return r;
  }
  return 0;
}

// After a run that reported success: every regular file it made and that no
// later entry replaced holds its recorded size.
bool MadeWhole() {
  for (const auto& [id, file] : made) {
    struct stat st {};
    if (lstat(file.first.c_str(), &st) != 0 || st.st_dev != id.first || st.st_ino != id.second) continue;
    if (S_ISREG(st.st_mode) && uint64_t(st.st_size) != file.second) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = Setup();
  if (!ready || size < 1) return 0;
  static const uint8_t formats[] = {0, 1, 1, 1, 5, 12, 4, 255, 27, 30, 33, 40, 2, 3};
  const size_t limit = (Max_Packet - 2) * size_t(65536);
  mkdir(dest.c_str(), 0755);
  if (chdir(dest.c_str()) != 0) return 0;
  stats = STATISTICS_BLOCK{};
  KVN_s = &stats;
  CurrentTapeFormat = char(formats[data[0] % sizeof formats]);
  FTCRCFlag = (data[0] >> 4) & 1;
  KVRestoreOpt = 1 + ((data[0] >> 5) & 3);
  P16SessionType = (data[0] & 0x80) ? SESSION_TYPE_OES : SESSION_TYPE_FS;
  RawDevice = 0;
  firstitr = 0;
  NotYetRead = 1;
  IsSessionRestore = 1;
  job.abortjob = 0;
  InitObjectRestore(dest.c_str(), 0, "/data");
  made.clear();
  Feed(data + 1, std::min(size - 1, limit));
  // The session header leads the stream; the writer starts after it.
  int result = -1;
  if (CheckAnyInShm() == 0 && P16InitWindow(512) == 0) result = Restore();
  // Only the agent's own formats carry whole objects through this harness.
  const uint8_t format = uint8_t(CurrentTapeFormat);
  const bool own = format == TAPE_FORMAT_OLD || format == TAPE_FORMAT_UFF || format == TAPE_FORMAT_RAW;
  if (result == 0 && stats.nFilesMissed == 0 && own && !MadeWhole()) __builtin_trap();
  EndObjectRestore();
  free_ml();
  PopAll_UR();
  while (shmbuff && shmbuff->count > 0)
    if (countdown() != 0) break;
  if (chdir(base.c_str()) != 0) __builtin_trap();
  if (!OutsideEmpty()) __builtin_trap();
  Clean(dest);
  KVN_s = nullptr;
  return 0;
}
