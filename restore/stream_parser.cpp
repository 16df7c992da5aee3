/*
 * Turns the session bytes arriving in ring slots into entries: for each it reads a header in the
 * current tape format, yields a FILE_HEADER and a path, and offers ways to read, skip or check
 * what follows. P16GetBufPtr and P16SkipTapeData consume from a window over the head slot (Inbuf,
 * InbufSize, InbufOffset) and call ResetP16ShmIndex to release that slot and open the next, so
 * P16InitWindow must come first. BytesRead restarts with each header and gives the padding of
 * stream records, so their readers must count what they take. After damage in a universal session,
 * P16Resync looks for the next record.
 */
#include "restore/stream_parser.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "common/byteorder.h"
#include "common/result.h"
#include "common/settings.h"
#include "messages/agent_log.h"
#include "net/jobscript.h"
#include "net/shm_ring.h"
#include "restore/summary_batch.h"
#include "restore/tarcpio_read.h"
#include "tape/db_records.h"
#include "tape/file_writer.h"
#include "tape/session_api.h"
#include "tape/session_state.h"

unsigned char* Inbuf = nullptr;
int InbufSize = 0;
int InbufOffset = 0;
int NeedNextBuffer = 0;
unsigned char TmpBuffer3[TMP_BUFFER3_SIZE];
unsigned char* pTmpRestCacheBuffer = nullptr;
int TmpRestCacheLen = 0;
char cRestorePerformance = 0;

uint64_t BytesRead = 0;
int tarpad = 0;
int tartype = 0;
int cpiotype = 0;
char lnkname[P16_LINK_NAME_SIZE];
int firstitr = 0;
int pscpio = 1;
int P16MemberAbsolute = 0;
int IsSessionRestore = 1;
char dmSrcPath[P16_SRC_PATH_SIZE];
FILE_HEADER fh;
FILE_TRAILER ft;
int NotYetRead = 1;
int InitSkipTapeDir = 0;
uint16_t P16SessionType = 0;
int P16CrcArmed = 0;
uint64_t P16SlotsMoved = 0;
char P16DamageReason[160];

namespace {
// Session offset of the header of the record in hand: a search for the next
// record after damage starts behind it, not behind what a wrong size made the
// parser consume.
uint64_t recordStart = 0;
// A record header was seen in a slot released while the record in hand was
// read: if that record turns out damaged, what followed it there is lost.
bool lostHeader = false;
uint64_t lostHeaderAt = 0;
// Where the data of the last slot released ended: the offset to report once
// the head slot is the end marker.
uint64_t releasedEnd = 0;
bool BeginsUffRecord(const unsigned char* p);

// Looks at the 512-byte boundaries of the head slot, about to be released,
// behind the header of the record in hand: 4 bytes compared per boundary.
void NoteHeadersReleased() {
  if (lostHeader || CurrentTapeFormat != TAPE_FORMAT_UFF || InbufSize <= 0 || !Inbuf) return;
  const unsigned char* slot = SHMHeadSlot();
  if (!slot || P16SlotStatus(slot) != 0) return;
  // A slot knows its place in the session by its start chunk. The search begins at the later of
  // the slot's start and the block behind the record's own header, so the record in hand does not
  // report itself: with recordStart 1024 it begins no earlier than 1536.
  const uint64_t slotStart = uint64_t(std::max(P16SlotStartChunk(slot), 0)) * P16_CHUNK_SIZE;
  uint64_t from = std::max(recordStart + 512, slotStart);
  from += RecordPadding(from);
  for (uint64_t at = from; at + 512 <= slotStart + uint64_t(InbufSize); at += 512) {
    const unsigned char* p = Inbuf + (at - slotStart);
    // Comparing the first byte spares blocks that cannot begin a record the unpacking of three
    // headers in BeginsUffRecord.
    if ((p[0] == 0xBA || p[0] == 0xAB || p[0] == SESSION_TRAILER_BYTE) && BeginsUffRecord(p)) {
      lostHeader = true;
      lostHeaderAt = at;
      return;
    }
  }
}
}  // namespace
NT_FILE_FINDER P16FindData;
char P16ShortName[28];

namespace {

constexpr int kSlotStatusOff = 0;
constexpr int kSlotChunksOff = 2;
constexpr int kSlotStartOff = 4;

// The name of the entry in hand, for trailer messages.
std::string entry_name;

bool SameId(uint32_t v, uint32_t expected) { return SameInEitherOrder(v, expected); }
bool IsUffSignature(uint32_t s) { return s == UFF_FILE_HEADER_SIGNATURE || s == ReverseBytes32(UFF_FILE_HEADER_SIGNATURE); }
uint8_t Format() { return static_cast<uint8_t>(CurrentTapeFormat); }

// A parse failure the user must see: printed as the agent prints, and logged.
void ParseFailure(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void ParseFailure(const char* fmt, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  fputs(text, stdout);
  fflush(stdout);
  size_t n = strlen(text);
  if (n && text[n - 1] == '\n') text[n - 1] = '\0';
  PAGLogMsg(1, 0, 0, "%s", text);
}

// Zero means the head slot holds data; an end or error marker gives its own status, and -102 means
// there is no head slot at all.
int HeadStatus() {
  unsigned char* slot = SHMHeadSlot();
  return slot ? P16SlotStatus(slot) : -102;
}

// Only the value 1 counts as an abort here. The reader may store 101 for a read that returned 101,
// and the parser then keeps consuming the slots.
int JobAborted() { return shmbuff != nullptr && shmbuff->e.abortjob == 1; }

// The agent's own formats end with a session trailer and keep their records
// whole: there a record that does not hold, or media that end early, is damage.
bool OwnFormat() {
  const uint8_t f = Format();
  return f == TAPE_FORMAT_OLD || f == TAPE_FORMAT_UFF || f == TAPE_FORMAT_RAW || f == 255;
}

// Returns the code it was given, so that a caller can record the reason and leave in one
// statement. The text stays in P16DamageReason until the next finding overwrites it.
int Found(int code, const char* what, uint64_t at) {
  snprintf(P16DamageReason, sizeof P16DamageReason, "%s at byte %llu of the session", what,
           static_cast<unsigned long long>(at));
  UAG_DEBUG("(P16) %s", P16DamageReason);
  return code;
}
int Damaged(const char* what) { return Found(P16_DAMAGED, what, P16SessionOffset()); }
int Damaged(const char* what, uint64_t at) { return Found(P16_DAMAGED, what, at); }
int Truncated(const char* what = "the session ends inside a record") {
  return Found(P16_TRUNCATED, what, P16SessionOffset());
}
// Inside a record the end of the media is never the end of the session.
int InsideRecord(int r) { return r == UAG_END_SESS ? Truncated() : r; }

// Valid bytes of a slot: its chunks, never more than its data area holds.
int WindowSize(const unsigned char* slot, std::size_t dataOffset) {
  // A marker carries -1 chunks and so gets the size -1, which callers use to tell it from data.
  // When a status word precedes the data, dataOffset is larger than the slot header and the room
  // shrinks by the same number of bytes.
  int size = P16ToSize(P16SlotChunks(slot));
  if (size < 0) return -1;
  std::size_t cap = SHMSlotCapacity();
  std::size_t room = cap > dataOffset - SHM_SLOT_HEADER_SIZE ? cap - (dataOffset - SHM_SLOT_HEADER_SIZE) : 0;
  return static_cast<int>(std::min<std::size_t>(std::size_t(size), room));
}

// Reads and unpacks a file header of `size` bytes. 162 for the session trailer.
int ReadFileHeader(FILE_HEADER* h, uint32_t size, unsigned char** raw = nullptr) {
  unsigned char* p = nullptr;
  int r = P16GetBufPtr(&p, size);
  // In the agent's own formats a session closes with a trailer block, so running out of media
  // where a header should stand is damage. Other formats get the plain end.
  if (r == UAG_END_SESS && OwnFormat()) return Truncated("the session ends before its trailer");
  if (r != 0) return r;
  BytesRead += size;
  if (raw) *raw = p;
  // The trailer test comes before the unpacking, so h keeps its previous contents when the session
  // ends.
  if (IsSessionTrailer({p, SESSION_TRAILER_PROBE})) return UAG_END_SESS;
  memset(h, 0, sizeof *h);
  swap_fh(h, {p, size});
  return 0;
}

int ReadStreamHeaderImpl(STREAM_HEADER* sh) {
  // Taken before the header is consumed, so that damage is reported at the stream header's first
  // byte and not behind it.
  const uint64_t at = P16SessionOffset();
  unsigned char* p = nullptr;
  int r = P16GetBufPtr(&p, STREAM_HEADER_SIZE);
  if (r != 0) return InsideRecord(r);
  BytesRead += STREAM_HEADER_SIZE;
  SwapStreamHeader(std::span<const uint8_t>(p, STREAM_HEADER_SIZE), sh);
  if ((Format() == TAPE_FORMAT_UFF || Format() == TAPE_FORMAT_RAW) &&
      !SameInEitherOrder(sh->dwSignature, STREAM_HEADER_SIGNATURE))
    return Damaged("a damaged stream header", at);
  return 0;
}

uint64_t Padded4(uint64_t n) { return n + StreamPadding(n); }

// Reads n bytes padded to 4 at *p (consumed, counted in BytesRead).
int ReadPaddedImpl(unsigned char** p, uint64_t n) {
  uint64_t want = Padded4(n);
  if (want > P16MaxRequest()) return Damaged("a stream longer than a record can hold");
  static unsigned char none[1];
  // An empty stream consumes nothing and yields the address of a static byte, so callers get a
  // valid pointer for their zero-length copy. A stream of 5 bytes consumes 8.
  if (want == 0) {
    *p = none;
    return 0;
  }
  int r = P16GetBufPtr(p, uint32_t(want));
  if (r == 0) BytesRead += want;
  return InsideRecord(r);
}

int SkipCounted(uint64_t n) {
  int r = P16SkipTapeData(n);
  if (r == 0) BytesRead += n;
  return InsideRecord(r);
}

// Copies a text of at most n bytes into a path buffer, up to its first NUL.
void CopyPath(char* path, const unsigned char* src, std::size_t n) {
  // One byte is kept for the terminator. The source need not be terminated, because the scan stops
  // after n bytes at the latest.
  n = std::min(n, P16_PATH_BUFFER - 1);
  std::size_t len = 0;
  while (len < n && src[len] != 0) ++len;
  memcpy(path, src, len);
  path[len] = '\0';
}

void AddLeadingSlash(char* path, const char* name) {
  if (name[0] == '/')
    snprintf(path, P16_PATH_BUFFER, "%s", name);
  else
    snprintf(path, P16_PATH_BUFFER, "/%s", name);
}

bool StreamsCarryName(uint8_t format) {
  switch (format) {
    case 12: case 20: case 22: case 25: case 34: case 35: case 36: case 37: case 40: case 42:
      return true;
    default:
      return false;
  }
}

bool PathFromHeader(uint16_t sessionType) {
  switch (sessionType) {
    case 30: case 50: case 62: case 63: case 66: case 77: case 81: case 82: case 89: case 90:
      return true;
    default:
      return false;
  }
}

int FinalChecks(const FILE_HEADER* h, int result, const char* tag) {
  if (result != 0) return result;
  // Format 255 is exempt because its signature has not yet settled which format is in use. For the
  // others BytesRead counts from the record's start, so subtracting it from the current offset
  // gives the place of the damaged header.
  if (Format() != 255 && check_fh(h->signature) != 0) {
    PAGLogMsg(3, 523, 300229, tag, h->signature);
    return Damaged("a damaged file header", P16SessionOffset() - BytesRead);
  }
  if (JobAborted()) return UAG_ABORT;
  return 0;
}

// ---- Universal leading streams ----------------------------------------------------------------

enum class LeadResult { Done, ReadAgain };

// Reads the streams between a universal header and the file's own data: the status information,
// then the path, and for oes a name list. ReadAgain in *next means that the whole record was
// passed over and the caller must read another header; it is set together with the return value 0.
int UffLeadingStreams(FILE_HEADER* h, char* path, bool oes, LeadResult* next) {
  const char* tag = oes ? "P16GetSMSInfo" : "P16GetUnixInfo";
  *next = LeadResult::Done;
  STREAM_HEADER sh;
  int r = P16ReadStreamHeader(&sh);
  if (r != 0) return r;
  if (oes) {
    if (debugLevel >= 1) PAGLogMsg(0x41, 0, 0, "%s Got Stream ID=%d", tag, int(sh.dwStreamID));
    if (!SameId(sh.dwStreamID, STREAM_ID_SCAN_INFO)) {
      if (debugLevel >= 2) ParseFailure("%s: UFF stream ID UNIX INFO displaced\n", tag);
      return UAG_ABORT;
    }
    unsigned char* p = nullptr;
    if ((r = P16ReadPadded(&p, sh.dwStreamSizeLow)) != 0) return r;
    uint64_t padded = Padded4(sh.dwStreamSizeLow);
    PAGLogMsg(0x41, 0, 0, "%s ScanInfo size=%d", tag, int(padded));
    // The size comes from the tape, so the copy into the header is bounded: a full status block as
    // it is, anything else cut to 249 bytes.
    std::size_t n = padded == U_STAT_SIZE ? U_STAT_SIZE : std::min<uint64_t>(padded, 249);
    memcpy(h->relativePathName + FH_UNIX_INFO_INDEX, p, n);
  } else if (SameId(sh.dwStreamID, STREAM_ID_PASS_OVER)) {
    // A record that restore and compare pass over whole.
    if ((r = SkipCounted(Padded4(sh.dwStreamSizeLow))) == 0) r = P16UFFSkipToNextFile();
    // If a record whose header names CatalogFile cannot be passed over, the session is treated as
    // finished and no error is returned.
    if (r != 0) return RecordString(h->relativePathName) == "CatalogFile" ? UAG_END_SESS : r;
    *next = LeadResult::ReadAgain;
    return 0;
  } else if (SameId(sh.dwStreamID, STREAM_ID_UNIX_INFO)) {
    unsigned char* p = nullptr;
    if ((r = P16ReadPadded(&p, sh.dwStreamSizeLow)) != 0) return r;
    const std::size_t n = std::min<uint64_t>(sh.dwStreamSizeLow, U_STAT_SIZE);
    unsigned char* copy = reinterpret_cast<unsigned char*>(h->relativePathName) + FH_UNIX_INFO_INDEX;
    // The agent writes the status block twice, in the header and in this
    // stream: two copies that differ show a damaged record.
    static const unsigned char zeros[U_STAT_SIZE] = {};
    // The header's copy lies inside relativePathName, so it is compared only when that field holds
    // no name and the copy is not all zero. Without these conditions a name, or a header that
    // carries no status, would be reported as damage.
    if (h->relativePathName[0] == 0 && n == U_STAT_SIZE && memcmp(copy, zeros, U_STAT_SIZE) != 0 &&
        memcmp(copy, p, U_STAT_SIZE) != 0)
      return Damaged("a damaged file header (its two status copies differ)", P16SessionOffset() - BytesRead);
    // Clearing first means that a stream shorter than U_STAT_SIZE leaves zeros and not a mixture
    // of the two copies.
    memset(copy, 0, U_STAT_SIZE);
    memcpy(copy, p, n);
  } else {
    if (debugLevel >= 2) ParseFailure("%s: UFF stream ID UNIX INFO displaced\n", tag);
    return Damaged("a displaced information stream");
  }

  if ((r = P16ReadStreamHeader(&sh)) != 0) return r;
  if (!SameId(sh.dwStreamID, STREAM_ID_PATH)) {
    ParseFailure("%s: UFF stream displaced!\n", tag);
    return Damaged("a displaced path stream");
  }
  // Tested before the read because CopyPath would cut a longer path without notice, and the entry
  // would then go to a wrong name.
  if (sh.dwStreamSizeLow >= P16_PATH_BUFFER) {
    ParseFailure("%s: a path of %u bytes is longer than the agent accepts; the session is corrupt\n", tag,
                 sh.dwStreamSizeLow);
    return Damaged("a path stream longer than a path");
  }
  unsigned char* p = nullptr;
  if ((r = P16ReadPadded(&p, sh.dwStreamSizeLow)) != 0) return r;
  if (oes) PAGLogMsg(0x41, 0, 0, "%s Relative Path size=%d", tag, int(sh.dwStreamSizeLow));
  CopyPath(path, p, sh.dwStreamSizeLow);

  // For these session types the header's own field replaces the path. The path stream is read all
  // the same, since the position must end up behind it.
  if (PathFromHeader(P16SessionType)) CopyPath(path, reinterpret_cast<unsigned char*>(h->relativePathName), sizeof h->relativePathName);
  if (P16SessionType == SESSION_TYPE_WEB_SERVER && KVN_s && (KVN_s->jobType == 7 || KVN_s->jobType == 11) && path[0]) {
    PAGLogMsg(0x41, 0, 0, "ARelativePath for BST_UNIX_APACHE before convert is: %s", path);
    ApacheRelativePathToFullPath(path, P16_PATH_BUFFER);
    ApacheRestoreTrimVirtualPath(path);
    PAGLogMsg(0x41, 0, 0, "ARelativePath for BST_UNIX_APACHE after convert is: %s", path);
  }
  if (oes) {
    // The name list: read and discarded.
    if ((r = P16ReadStreamHeader(&sh)) != 0) return r;
    if ((r = P16ReadPadded(&p, sh.dwStreamSizeLow)) != 0) return r;
    PAGLogMsg(0x41, 0, 0, "%s NameList size=%d", tag, int(sh.dwStreamSizeLow));
  }
  return 0;
}

// ---- tar and cpio ----------------------------------------------------------------------------------

int TarHeader(FILE_HEADER* h, char* path, const char* tag) {
  lnkname[0] = '\0';
  tarpad = 0;
  struct stat st {};
  char name[P16_PATH_BUFFER];
  int empties = 0;
  uint64_t skip = 0;
  for (;;) {
    unsigned char* p = nullptr;
    int r = P16GetBufPtr(&p, 512);
    if (r != 0) return r;
    BytesRead += 512;
    skip = 0;
    name[0] = '\0';
    r = UagReadTarHeader(p, &st, name, lnkname, &tarpad, &skip, &tartype);
    if (r == 0) break;
    // A single empty block is passed over and the second one ends the archive. They are adjacent
    // by construction, as any other result leaves the loop.
    if (r == 10) {
      if (++empties == 2) return UAG_END_SESS;
      continue;
    }
    PAGLogMsg(1, 523, 300227, tag);
    return UAG_ABORT;
  }
  lnkname[P16_LINK_NAME_SIZE - 1] = '\0';
  name[sizeof name - 1] = '\0';
  // Only a regular member's data follow its header, whatever the size field
  // of another kind says; the entry's size is what is to be read or skipped.
  st.st_size = off_t(skip);
  // Noted here because AddLeadingSlash makes the path absolute in either case: "a/b" becomes
  // "/a/b" and the difference is lost.
  P16MemberAbsolute = name[0] == '/';
  if (UagTarToFH(h, &st, tartype) != 0) {
    ParseFailure("%s: unable to transform tar header to UAG header\n", tag);
    return UAG_ABORT;
  }
  AddLeadingSlash(path, name);
  return 0;
}

// Reads one cpio header with its name and link text. When a restore does not start at the
// session's beginning the first bytes may lie inside an entry, so it searches ahead for the header
// magic, and with matchNames it passes over entries until the wanted source path appears.
int CpioHeader(FILE_HEADER* h, char* path, bool matchNames, const char* tag) {
  const int start = InbufOffset;
  const uint64_t startSlot = P16SlotsMoved;
  int scanned = 0;
  for (;;) {
    lnkname[0] = '\0';
    unsigned char* p = nullptr;
    int r = P16GetBufPtr(&p, CPIO_HEADER_SIZE);
    if (r != 0) return r;
    BytesRead += CPIO_HEADER_SIZE;
    if (cpio_id(p, CPIO_HEADER_SIZE) != 0) {
      // The search works with offsets into one slot. Once a slot has been released the start
      // offset means nothing, so a bad header is then final.
      if (IsSessionRestore || P16SlotsMoved != startSlot) {
        ParseFailure("%s: cpio header read error\n", tag);
        return -1;
      }
      // The failed header was consumed, so the offset is set back to the magic: with start 100 and
      // the magic 10 bytes in, it becomes 110 and scanned 10. Without a match a whole header
      // length is passed, up to CPIO_RESYNC_LIMIT bytes in total.
      int k = UagScanHeaderFormat(p, CPIO_HEADER_SIZE, "070707");
      int target;
      if (k >= 0) {
        target = start + scanned + k;
        if (k == 0) return -1;  // cannot happen: cpio_id would have matched
      } else {
        scanned += int(CPIO_HEADER_SIZE);
        if (scanned > CPIO_RESYNC_LIMIT) {
          ParseFailure("%s: cpio header read error\n", tag);
          return -1;
        }
        target = start + scanned;
      }
      if (target > InbufSize) {
        ParseFailure("%s: cpio header read error\n", tag);
        return -1;
      }
      InbufOffset = target;
      if (k >= 0) scanned += k;
      continue;
    }
    struct stat st {};
    int nlen = 0, lnlen = 0;
    if (UagReadCpioHeader(p, &st, &nlen, &lnlen, &cpiotype) != 0) {
      PAGLogMsg(1, 523, 0, "cpio header corrupted");
      return -1;
    }
    // The length is checked before it sizes the request and the copy into name. It includes the
    // terminating zero, which is verified below once the archive's end entry has been ruled out.
    if (nlen <= 0 || uint32_t(nlen) > CPIO_NAME_MAX) {
      ParseFailure("%s: cpio name out of bound \n", tag);
      return -1;
    }
    if ((r = P16GetBufPtr(&p, uint32_t(nlen))) != 0) return r;
    BytesRead += uint64_t(nlen);
    char name[CPIO_NAME_MAX + 1];
    memcpy(name, p, size_t(nlen));
    name[nlen] = '\0';
    if (strcmp(name, "TRAILER!!!") == 0) return UAG_END_SESS;
    if (p[nlen - 1] != 0) {
      ParseFailure("%s: cpio name not null terminated\n", tag);
      return -1;
    }
    // The link's target is consumed here as part of the header, which is why P16SkipEntry has
    // nothing left to skip for this type.
    if (cpiotype == 5) {
      if (lnlen <= 0 || uint32_t(lnlen) > CPIO_NAME_MAX) {
        ParseFailure("%s: cpio link name out of bound \n", tag);
        return -1;
      }
      if ((r = P16GetBufPtr(&p, uint32_t(lnlen))) != 0) return r;
      BytesRead += uint64_t(lnlen);
      // Our entries end the text with a zero byte and pad it; other writers
      // store the text alone, which is taken as it stands.
      memcpy(lnkname, p, size_t(lnlen));
      lnkname[lnlen] = '\0';
    }
    int linklen = 0;
    if (chk_lnk(&st, &cpiotype, &linklen, lnkname, name) < 0) {
      PAGLogMsg(1, 523, 300228);
      return -1;
    }
    P16MemberAbsolute = name[0] == '/';
    AddLeadingSlash(path, name);
    if (UagTarToFH(h, &st, cpiotype) != 0) {
      ParseFailure("%s: unable to transform tar header to UAG header\n", tag);
      return UAG_ABORT;
    }
    if (matchNames && !IsSessionRestore && pscpio) {
      // Trailing slashes are ignored on both sides. With CommonSrcDir "/data" and dmSrcPath
      // "/data/a/b", an entry named "/data/a/b" matches directly and one named "/a/b" matches as
      // root-based.
      std::string a(path), b(dmSrcPath);
      if (a.size() > 1 && a.back() == '/') a.pop_back();
      if (b.size() > 1 && b.back() == '/') b.pop_back();
      // Names of an archive another program wrote are relative to the
      // session's root rather than whole source paths.
      const bool rootBased = CommonSrcDir[0] && strcmp(CommonSrcDir, "/") != 0 &&
                             b.size() > strlen(CommonSrcDir) && b.compare(0, strlen(CommonSrcDir), CommonSrcDir) == 0 &&
                             b.compare(strlen(CommonSrcDir), std::string::npos, a) == 0;
      if (a != b && !rootBased) {
        if ((r = P16SkipEntry(h)) != 0) return r;
        continue;
      }
      // The first match switches the comparison off, so the entries after it are returned whatever
      // their names.
      pscpio = 0;
    }
    return 0;
  }
}

// ---- Other agents' records ------------------------------------------------------------------------

int ReadFixed(void* out, std::size_t n) {
  unsigned char* p = nullptr;
  int r = P16GetBufPtr(&p, uint32_t(n));
  if (r != 0) return r;
  BytesRead += n;
  memcpy(out, p, n);
  return 0;
}

// The foreign record's streams up to id 0, taking the path stream. Then the
// record padding and the trailer.
int ForeignStreamWalk(FILE_HEADER* h, char* path) {
  for (;;) {
    STREAM_HEADER sh;
    int r = P16ReadStreamHeader(&sh);
    if (r != 0) return r;
    if (sh.dwStreamID == STREAM_ID_END) break;
    uint64_t name = sh.dwStreamNameSize, data = sh.dwStreamSizeLow;
    unsigned char* p = nullptr;
    // Name and data are padded as one block, hence a single read of both; the path text then
    // begins name bytes into it.
    if ((r = P16ReadPadded(&p, name + data)) != 0) return r;
    if (SameId(sh.dwStreamID, STREAM_ID_FOREIGN_PATH) && SameId(sh.dwStreamClass, STREAM_CLASS_FOREIGN_PATH))
      CopyPath(path, p + name, std::min<uint64_t>(data, 1024));
  }
  // The padding depends on the bytes counted since the record's header: after 700 bytes, 324 more
  // lead to 1024. A reader that forgot to count would make the trailer read start at the wrong
  // place.
  int r = SkipCounted(RecordPadding(BytesRead));
  if (r != 0) return r;
  r = P16GetFileTrailer(&ft);
  if (r == 0 && JobAborted()) r = UAG_ABORT;
  return r;
}

bool IsCatalogRecord(const FILE_HEADER* h, const char* path) {
  return h->fileFlags == FH_FLAGS_CATALOG &&
         (strcmp(path, "CatalogFile") == 0 || RecordString(h->relativePathName) == "CatalogFile");
}

// ---- The header reader --------------------------------------------------------------------------------

int GetInfo(FILE_HEADER* h, char* path, bool oes) {
  const char* tag = oes ? "P16GetSMSInfo" : "P16GetUnixInfo";
  if (oes) PAGLogMsg(0x41, 0, 0, "%s Entered", tag);
  for (;;) {
    // Everything measured per record starts again here, also when the loop comes back after a
    // record was passed over. recordStart is what P16Resync later searches from, so it must be
    // taken before the header is consumed.
    BytesRead = 0;
    file_crc = 0;
    P16CrcArmed = 0;
    recordStart = P16SessionOffset();
    lostHeader = false;
    int r = 0;
    const uint8_t format = Format();
    switch (format) {
      case TAPE_FORMAT_OLD: {
        unsigned char* raw = nullptr;
        r = ReadFileHeader(h, OLD_FILE_HEADER_SIZE, &raw);
        if (r != 0) return r;
        CopyPath(path, raw + PACKED_FILE_HEADER_SIZE, OLD_PATH_FIELD_SIZE);
        break;
      }
      case TAPE_FORMAT_UFF:
      case TAPE_FORMAT_RAW:
      case 12: {
        uint32_t size = PACKED_FILE_HEADER_SIZE;
        if (format == TAPE_FORMAT_RAW) {
          // Header sizes repeat in threes: the first two calls read RAW_FILE_HEADER_SIZE while
          // firstitr goes 0, 1, 2, the third reads the packed size and sets it back to 0.
          if (firstitr < 2) {
            ++firstitr;
            size = RAW_FILE_HEADER_SIZE;
          } else {
            firstitr = 0;
          }
        }
        if (oes) PAGLogMsg(0x41, 0, 0, "%s Tape Format FF_UNIVERSAL", tag);
        r = ReadFileHeader(h, size);
        if (r != 0) return r;
        if (oes) PAGLogMsg(0x41, 0, 0, "%s Got File Header", tag);
        if (format == 12) {
          CopyPath(path, reinterpret_cast<unsigned char*>(h->relativePathName), sizeof h->relativePathName);
          break;
        }
        LeadResult next;
        r = UffLeadingStreams(h, path, oes, &next);
        if (r != 0) return r;
        if (next == LeadResult::ReadAgain) continue;
        break;
      }
      case TAPE_FORMAT_TAR:
        r = TarHeader(h, path, tag);
        if (r != 0) return r;
        break;
      case TAPE_FORMAT_CPIO:
        r = CpioHeader(h, path, !oes, tag);
        if (r != 0) return r;
        break;
      case 27: case 28: case 29: case 30: case 31: case 32: case 33: {
        r = ReadFileHeader(h, PACKED_FILE_HEADER_SIZE);
        if (r != 0) return r;
        const uint32_t sig = h->signature;
        if (IsUffSignature(sig)) {
          // This walk consumes the record through its trailer, so on success the caller holds a
          // path but has no data left to read or skip.
          if (!oes && h->fileFlags == FH_FLAGS_FOREIGN_STREAMS) return ForeignStreamWalk(h, path);
        } else if (sig != 0xBBBBBBBB) {
          uint8_t nt[NT_FILE_FINDER_SIZE];
          if ((r = ReadFixed(nt, sizeof nt)) != 0) return r;
          uint32_t* f = &P16FindData.attributes;
          // Fills eleven consecutive 32-bit fields starting at attributes, so their order and
          // packing in the struct must stay as they are. The first 4 bytes of the block are not
          // taken.
          for (int i = 0; i < 11; ++i) f[i] = dz::get_le32(nt + 4 * i);
          // The wide variant doubles each text field: 520 bytes for 260, 28 for 14 and 1024 for
          // 512. A wrong choice would shift the position of all that follows.
          const bool wide = sig == 0x55555557;
          unsigned char* p = nullptr;
          const uint32_t longName = wide ? 520 : 260;
          if ((r = P16GetBufPtr(&p, longName)) != 0) return r;
          BytesRead += longName;
          CopyPath(path, p, longName);
          memset(P16ShortName, 0, sizeof P16ShortName);
          if ((r = ReadFixed(P16ShortName, wide ? 28 : 14)) != 0) return r;
          const uint32_t src = wide ? 1024 : 512;
          if ((r = P16GetBufPtr(&p, src)) != 0) return r;
          BytesRead += src;
          std::size_t n = std::min<std::size_t>(src, P16_SRC_PATH_SIZE - 1);
          memcpy(dmSrcPath, p, n);
          dmSrcPath[n] = '\0';
        }
        // Catalog records are not handed to the caller. If one cannot be passed over, the session
        // is taken as ended.
        if (sig != 0xBBBBBBBB && IsCatalogRecord(h, path)) {
          if (P16MERUFFSkipToNextFile() != 0) return UAG_END_SESS;
          continue;
        }
        break;
      }
      default: {
        r = ReadFileHeader(h, PACKED_FILE_HEADER_SIZE);
        if (r != 0) return r;
        if (format == 255) {
          // The first recognised signature settles the format for the rest of the session, so
          // later calls go straight to that format's case. The old format keeps its path directly
          // behind the packed header, and the part not yet read is fetched here.
          if (h->signature == OLD_FILE_HEADER_SIGNATURE) {
            unsigned char* p = nullptr;
            if ((r = P16GetBufPtr(&p, OLD_PATH_FIELD_SIZE)) != 0) return r;
            BytesRead += OLD_PATH_FIELD_SIZE;
            CopyPath(path, p, OLD_PATH_FIELD_SIZE);
            CurrentTapeFormat = TAPE_FORMAT_OLD;
            SetTapeFormat(TAPE_FORMAT_OLD);
          } else if (IsUffSignature(h->signature)) {
            CurrentTapeFormat = TAPE_FORMAT_UFF;
            SetTapeFormat(TAPE_FORMAT_UFF);
            LeadResult next;
            r = UffLeadingStreams(h, path, oes, &next);
            if (r != 0) return r;
            if (next == LeadResult::ReadAgain) continue;
          }
          // With an unknown signature the format stays 255 and the header is returned as read;
          // SkipFirstDummy is the place that reports it.
          if (Format() == 255) return JobAborted() ? UAG_ABORT : 0;
        } else if (oes) {
          PAGLogMsg(1, 0, 0, "P16GETUNIXINFO: fh->relativePathName=%s\n", h->relativePathName);
        }
        break;
      }
    }
    entry_name = path;
    r = FinalChecks(h, 0, tag);
    if (oes) PAGLogMsg(0x41, 0, 0, "%s Leaving ret =%d", tag, r);
    return r;
  }
}

}  // namespace

// ---- Slot header -------------------------------------------------------------------------------------

int P16SlotStatus(const unsigned char* slot) {
  int16_t v;
  memcpy(&v, slot + kSlotStatusOff, sizeof v);
  return v;
}
int P16SlotChunks(const unsigned char* slot) {
  int16_t v;
  memcpy(&v, slot + kSlotChunksOff, sizeof v);
  return v;
}
int32_t P16SlotStartChunk(const unsigned char* slot) {
  int32_t v;
  memcpy(&v, slot + kSlotStartOff, sizeof v);
  return v;
}
void P16SetSlotHeader(unsigned char* slot, int status, int chunks, int32_t startChunk) {
  int16_t s = static_cast<int16_t>(status), c = static_cast<int16_t>(chunks);
  memcpy(slot + kSlotStatusOff, &s, sizeof s);
  memcpy(slot + kSlotChunksOff, &c, sizeof c);
  memcpy(slot + kSlotStartOff, &startChunk, sizeof startChunk);
}

// ---- Window ------------------------------------------------------------------------------------------

uint32_t P16MaxRequest() {
  // The largest single request is what the whole ring can hold, but at least the static buffer and
  // at most a value that fits an int, because the window offsets and the spill length are ints.
  // The floor of one slot covers a Max_Packet of 0.
  uint64_t ring = uint64_t(SHMSlotCapacity()) * std::max<uint16_t>(Max_Packet, 1);
  return static_cast<uint32_t>(std::clamp<uint64_t>(ring, TMP_BUFFER3_SIZE, 0x7FFFFFF0));
}

// A count of 0 gives -1 as well, so a slot without chunks looks like a marker and callers then ask
// for its status.
int P16ToSize(int count) { return count < 1 ? -1 : count * P16_CHUNK_SIZE; }

// Opens the window on the first slot, with offset pointing behind the bytes that are not to be
// parsed. No status word is allowed for here, unlike in later slots, because the reader fills the
// first slot with a bulk read. The session type keeps its old value when the header cannot be
// loaded.
int P16InitWindow(int offset) {
  unsigned char* slot = SHMHeadSlot();
  if (slot == nullptr) return UAG_RING_FAIL;
  Inbuf = slot + SHM_SLOT_HEADER_SIZE;
  InbufSize = WindowSize(slot, SHM_SLOT_HEADER_SIZE);
  InbufOffset = offset;
  NeedNextBuffer = 0;
  if (job.sh) {
    SESSION_HEADER sh;
    if (LoadSessionHeader({job.sh->bytes, sizeof job.sh->bytes}, &sh) == 0) P16SessionType = sh.sessionType;
  }
  return 0;
}

int ResetP16ShmIndex() {
  // Both the header search and releasedEnd need the head slot's contents, so they must precede
  // countdown, which gives the slot back for refilling.
  NoteHeadersReleased();
  if (const unsigned char* head = SHMHeadSlot(); head && P16SlotStatus(head) == 0)
    releasedEnd =
        uint64_t(std::max(P16SlotStartChunk(head), 0)) * P16_CHUNK_SIZE + uint64_t(std::max(InbufSize, 0));
  if (countdown() != 0) return UAG_RING_FAIL;
  // About to wait for the reader when the ring is empty: what the writer
  // holds for the server goes out first.
  SummaryBatchTick(shmbuff && shmbuff->count == 0);
  if (CheckAnyInShm() != 0) return UAG_RING_FAIL;
  unsigned char* slot = SHMHeadSlot();
  if (slot == nullptr) return UAG_RING_FAIL;
  ++P16SlotsMoved;
  // Session reads place a status word before the data, and the parser must step over it or the
  // stream would be shifted by its length.
  const std::size_t off = SHM_SLOT_HEADER_SIZE + (cRestorePerformance && IsSessionRestore ? P16_SLOT_STATUS_WORD : 0);
  Inbuf = slot + off;
  InbufOffset = 0;
  InbufSize = WindowSize(slot, off);
  NeedNextBuffer = 0;
  int status = P16SlotStatus(slot);
  if (status != 0) {
    // An end marker with another slot behind it returns 0, yet the window then has the size -1.
    // Callers therefore test InbufSize after a zero result and fetch the marker's status
    // themselves.
    if (status == UAG_END_SESS && shmbuff->count >= 2) return 0;
    return status;
  }
  return JobAborted() ? UAG_ABORT : 0;
}

// Hands out n contiguous bytes and consumes them. If they lie in the head slot, *ptr points into
// it; otherwise they are gathered in a spill buffer. The pointer holds only until a later call
// releases the slot or reuses the buffer, so callers copy what they want to keep. On failure *ptr
// is not set.
int P16GetBufPtr(unsigned char** ptr, uint32_t n) {
  // A marker stays at the head, so each further call returns the same status and consumes nothing.
  int status = HeadStatus();
  if (status != 0) {
    UAG_DEBUG("(P16GetBufPtr) head slot status %d", status);
    UAG_DEBUG("(P16GetBufPtr) slots in the ring %d", shmbuff ? int(shmbuff->count) : -1);
    return status;
  }
  if (InbufOffset < 0) {
    UAG_DEBUG("(P16GetBufPtr) negative offset %d", InbufOffset);
    return -1;
  }
  if (n > P16MaxRequest()) {
    UAG_DEBUG("(P16GetBufPtr) request of %u bytes exceeds %u", n, P16MaxRequest());
    return -1;
  }
  const int size = std::max(InbufSize, 0);
  const int rest = size - InbufOffset;
  if (rest < 0) {
    UAG_DEBUG("(P16GetBufPtr) size %d", InbufSize);
    UAG_DEBUG("(P16GetBufPtr) offset %d", InbufOffset);
    UAG_DEBUG("(P16GetBufPtr) rest %d", rest);
    return UAG_END_SESS;
  }
  // A request that exactly fills the slot is still served from it: with size 32 and offset 20, 12
  // bytes fit and leave the offset at 32, while 13 go through the spill buffer. The used-up slot
  // is released by the next request and not here.
  if (n <= uint32_t(rest)) {
    *ptr = Inbuf + InbufOffset;
    InbufOffset += int(n);
    return 0;
  }
  unsigned char* buf = TmpBuffer3;
  if (n > P16_SMALL_SPILL) {
    // The new buffer is obtained before the old one is freed, so a failed allocation leaves the
    // pointer and its length consistent. The old contents are not carried over, since each request
    // fills the buffer from the start.
    if (int64_t(n) > TmpRestCacheLen) {
      auto grown = static_cast<unsigned char*>(malloc(n));
      if (grown == nullptr) {
        UAG_DEBUG("(P16GetBufPtr) no memory for %u bytes", n);
        return -1;
      }
      free(pTmpRestCacheBuffer);
      pTmpRestCacheBuffer = grown;
      TmpRestCacheLen = int(n);
    }
    buf = pTmpRestCacheBuffer;
  }
  NeedNextBuffer = 1;
  memcpy(buf, Inbuf + InbufOffset, size_t(rest));
  uint32_t got = uint32_t(rest);
  InbufOffset = size;
  // For 100 bytes with 30 left, 30 are copied first, then 70 from the next slot, whose offset
  // becomes 70. Small slots simply take more turns.
  while (got < n) {
    int r = ResetP16ShmIndex();
    if (r == 0 && InbufSize < 0) r = HeadStatus();  // an end or error marker
    if (r != 0) {
      // An end after part of the request cuts a record short. With nothing copied yet it falls
      // between requests, and the caller decides what it means.
      if (got > 0 && r == UAG_END_SESS) return Truncated();
      return r;
    }
    uint32_t piece = std::min<uint32_t>(n - got, uint32_t(InbufSize));
    memcpy(buf + got, Inbuf, piece);
    got += piece;
    InbufOffset = int(piece);
  }
  NeedNextBuffer = 0;
  *ptr = buf;
  return 0;
}

int P16SkipTapeData(uint64_t n) {
  int status = HeadStatus();
  if (status != 0) return status;
  if (n == 0) return 0;
  for (;;) {
    // Slots are released without copying: to skip 500 bytes with 200 left, the slot goes and 300
    // remain for the next one. If n equals the rest, the slot stays at the head with its offset at
    // the end.
    const int rest = std::max(InbufSize, 0) - InbufOffset;
    if (rest >= 0 && n <= uint64_t(rest)) break;
    if (rest > 0) n -= uint64_t(rest);
    int r = ResetP16ShmIndex();
    if (r == 0 && InbufSize < 0) r = HeadStatus();
    if (r != 0) return InsideRecord(r);
  }
  InbufOffset += int(n);
  return 0;
}

int P16Damage(int code, const char* what) { return Found(code, what, P16SessionOffset()); }
int P16DamageAt(int code, const char* what, uint64_t at) { return Found(code, what, at); }

uint64_t P16SessionOffset() {
  unsigned char* slot = SHMHeadSlot();
  // A marker has no position of its own, so the end of the last data slot is reported. For a data
  // slot the position is its start chunk times the chunk size plus the offset: start chunk 3 and
  // offset 512 give 3 * P16_CHUNK_SIZE + 512.
  if (slot && (P16SlotStatus(slot) != 0 || InbufSize < 0)) return releasedEnd;
  const int32_t chunk = slot ? P16SlotStartChunk(slot) : 0;
  return uint64_t(std::max(chunk, 0)) * P16_CHUNK_SIZE + uint64_t(std::max(InbufOffset, 0));
}

// ---- Records -------------------------------------------------------------------------------------------

int P16ReadStreamHeader(STREAM_HEADER* sh) { return ReadStreamHeaderImpl(sh); }
int P16ReadPadded(unsigned char** p, uint64_t n) { return ReadPaddedImpl(p, n); }

int P16GetUnixInfo(FILE_HEADER* h, char* path) { return GetInfo(h, path, false); }
int P16GetSMSInfo(FILE_HEADER* h, char* path) { return GetInfo(h, path, true); }

int P16UFFSkipToNextFile() {
  const bool named = StreamsCarryName(Format());
  for (;;) {
    STREAM_HEADER sh;
    int r = P16ReadStreamHeader(&sh);
    if (r != 0) return r;
    // The trailer is passed over together with the padding, so neither its signature nor its
    // checksum is looked at on this path.
    if (sh.dwStreamID == STREAM_ID_END) return SkipCounted(RecordPadding(BytesRead) + FILE_TRAILER_SIZE);
    uint64_t len = uint64_t(sh.dwStreamSizeLow) + (named ? sh.dwStreamNameSize : 0);
    // No block the agent writes is longer than a request: a longer one would
    // skip over the records that follow.
    if (OwnFormat() && Padded4(len) > P16MaxRequest()) return Damaged("a stream longer than a record can hold");
    if ((r = SkipCounted(Padded4(len))) != 0) return r;
  }
}

int P16MERUFFSkipToNextFile() {
  // The layout is chosen by the global fh and not by a parameter, so fh must describe the record
  // whose streams come next.
  if (IsUffSignature(fh.signature)) {
    for (;;) {
      STREAM_HEADER sh;
      int r = P16ReadStreamHeader(&sh);
      if (r != 0) return r;
      if (sh.dwStreamID == STREAM_ID_END) break;
      if ((r = SkipCounted(Padded4(sh.dwStreamSizeLow))) != 0) return r;
    }
  } else {
    for (;;) {
      uint8_t b[20];
      int r = ReadFixed(b, sizeof b);
      if (r != 0) return r;
      const uint32_t id = dz::get_le32(b);
      if (id == 0) break;
      // Three lengths from the 20-byte header are added in 64 bits so that the sum cannot wrap.
      // These streams are skipped without padding to 4.
      uint64_t len = uint64_t(dz::get_le32(b + 16)) + dz::get_le32(b + 8) + dz::get_le32(b + 12);
      if ((r = SkipCounted(len)) != 0) return r;
    }
  }
  int r = SkipCounted(RecordPadding(BytesRead));
  if (r != 0) return r;
  return P16GetFileTrailer(&ft);
}

int OldSkipTapeFile(uint32_t headerBytes, uint64_t dataBytes) {
  // The header has already been consumed. headerBytes only takes part in working out the padding,
  // and what is skipped is the data, that padding and the trailer.
  return P16SkipTapeData(dataBytes + RecordPadding(uint64_t(headerBytes) + dataBytes) + FILE_TRAILER_SIZE);
}

// To be called right after the header read, before any of the entry's data are consumed, since the
// distances are counted from there. For tar it relies on tarpad, and for cpio on cpiotype, of that
// same header.
int P16SkipEntry(const FILE_HEADER* h) {
  const uint64_t size = GetFileHeaderSize(*h);
  switch (Format()) {
    case TAPE_FORMAT_OLD:
      return OldSkipTapeFile(RawDevice ? OLD_FILE_HEADER_SIZE + 1 : OLD_FILE_HEADER_SIZE, size);
    case TAPE_FORMAT_UFF:
    case TAPE_FORMAT_RAW:
      return P16UFFSkipToNextFile();
    case TAPE_FORMAT_TAR:
      return P16SkipTapeData(size + uint64_t(std::max(tarpad, 0)));
    case TAPE_FORMAT_CPIO:
      // A symbolic link's data are its target, which the header read took.
      return cpiotype == 5 ? 0 : P16SkipTapeData(size);
    case TAPE_FORMAT_IMAGE:
      return 0;
    default:
      return UAG_BAD_FORMAT;
  }
}

// Returns 0 for tar and cpio, which have no such trailer. A checksum that differs gives -100, or
// -200 when the recorded one is zero; P16TrailerChecksumResult turns both into a message and a
// missed file, so that the restore goes on.
int P16GetFileTrailer(FILE_TRAILER* t) {
  if (Format() == TAPE_FORMAT_TAR || Format() == TAPE_FORMAT_CPIO) return 0;
  const uint64_t at = P16SessionOffset();
  unsigned char* p = nullptr;
  int r = P16GetBufPtr(&p, FILE_TRAILER_SIZE);
  if (r != 0) return InsideRecord(r);
  BytesRead += FILE_TRAILER_SIZE;
  UnpackFileTrailer({p, FILE_TRAILER_SIZE}, t);
  if (t->signature != FILE_TRAILER_SIGNATURE) {
    PAGLogMsg(3, 523, 300108, entry_name.c_str(), t->signature);
    // In the agent's own formats the trailer stands where the record says:
    // another signature there means the record does not hold.
    if (OwnFormat()) {
      P16CrcArmed = 0;
      return Damaged("a damaged file trailer", at);
    }
  }
  // Every trailer is checked on its own: one without a checksum says nothing
  // about the next.
  if (FTCRCFlag && P16CrcArmed) {
    // Disarmed before the comparison, so the checksum of this file cannot be held against a later
    // trailer.
    P16CrcArmed = 0;
    const uint32_t recorded = dz::get_le32(p + ft_layout::checksum.offset);
    if (recorded == file_crc) return 0;
    return recorded == 0 ? -200 : -100;
  }
  return 0;
}

// Other codes pass through unchanged; only the two checksum results are logged, counted and turned
// into 0.
int P16TrailerChecksumResult(int rc, const char* path) {
  if (rc != -100 && rc != -200) return rc;
  PAGLogMsg(3, 523, rc == -100 ? 300193 : 300194, path ? path : entry_name.c_str());
  if (KVN_s) ++KVN_s->nFilesMissed;
  return 0;
}

namespace {

// A 512-byte block that begins a universal record: a file header followed by
// the information and path streams, or the session trailer.
bool BeginsUffRecord(const unsigned char* p) {
  // Several fields must agree, among them both stream ids and the exact status size, so that file
  // data which merely begins with the signature is not taken for a record. The static_assert
  // guarantees that all the fields lie inside the block.
  if (IsSessionTrailer({p, SESSION_TRAILER_PROBE})) return true;
  if (!IsUffSignature(dz::get_le32(p))) return false;
  STREAM_HEADER info, path;
  constexpr std::size_t second = PACKED_FILE_HEADER_SIZE + STREAM_HEADER_SIZE + U_STAT_SIZE;
  static_assert(second + STREAM_HEADER_SIZE <= 512);
  SwapStreamHeader(std::span<const uint8_t>(p + PACKED_FILE_HEADER_SIZE, STREAM_HEADER_SIZE), &info);
  SwapStreamHeader(std::span<const uint8_t>(p + second, STREAM_HEADER_SIZE), &path);
  return SameInEitherOrder(info.dwSignature, STREAM_HEADER_SIGNATURE) && SameId(info.dwStreamID, STREAM_ID_UNIX_INFO) &&
         info.dwStreamSizeLow == U_STAT_SIZE && SameInEitherOrder(path.dwSignature, STREAM_HEADER_SIGNATURE) &&
         SameId(path.dwStreamID, STREAM_ID_PATH) && path.dwStreamSizeLow < P16_PATH_BUFFER;
}

}  // namespace

// Searches for the next universal record after damage and leaves the window at its first byte, so
// the following header read starts there. Returns 0 when one is found, P16_DAMAGED for formats
// that cannot be searched, and otherwise the reason the search stopped.
int P16Resync() {
  // Universal records start on 512-byte boundaries of the session; the other
  // formats give no way to tell a header from data.
  if (Format() != TAPE_FORMAT_UFF) return P16_DAMAGED;
  if (HeadStatus() != 0) return Truncated("the session ends before its trailer");
  // Back to the block after the damaged record's header, as far as the head
  // slot still holds it; what earlier slots held is gone and reported so.
  const uint64_t slotStart = uint64_t(std::max(P16SlotStartChunk(SHMHeadSlot()), 0)) * P16_CHUNK_SIZE;
  uint64_t want = recordStart + 512;
  want += RecordPadding(want);
  // Steps back only if the parser has gone beyond the damaged header's block. A target 512 bytes
  // into the head slot gives the offset 512, and one in a slot already released gives 0.
  if (want < P16SessionOffset()) {
    if (lostHeader) {
      char gone[160];
      snprintf(gone, sizeof gone, "the record at byte %llu of the session, read as part of a damaged record",
               static_cast<unsigned long long>(lostHeaderAt));
      PAGLogMsg(3, 523, 300310, gone);
      if (KVN_s) ++KVN_s->nFilesMissed;
      lostHeader = false;
    }
    InbufOffset = int(std::max(want, slotStart) - slotStart);
  }
  const uint64_t from = P16SessionOffset();
  // Moves up to the next 512-byte boundary, where the blocks examined below have to begin.
  int r = P16SkipTapeData(RecordPadding(from));
  for (;;) {
    if (r == UAG_END_SESS || r == P16_TRUNCATED) return Truncated("the session ends before its trailer");
    if (r != 0) return r;
    if (JobAborted()) return UAG_ABORT;
    unsigned char* p = nullptr;
    r = P16GetBufPtr(&p, 512);
    // The failure is judged at the top of the loop, in the same place as the result of the first
    // skip.
    if (r != 0) continue;
    // Blocks on 512-byte boundaries never straddle two slots, so the one
    // found can be left unread.
    if (BeginsUffRecord(p) && p == Inbuf + InbufOffset - 512) {
      InbufOffset -= 512;
      UAG_DEBUG("(P16Resync) next record at byte %llu, %llu bytes passed over",
                static_cast<unsigned long long>(P16SessionOffset()),
                static_cast<unsigned long long>(P16SessionOffset() - from));
      return 0;
    }
  }
}

// A dummy entry is known by a status area of nothing but zeros. Formats without that area in the
// header give 0.
int P16IsFirstDummy(const FILE_HEADER* h) {
  const uint8_t f = Format();
  if (f != TAPE_FORMAT_OLD && f != TAPE_FORMAT_UFF && f != TAPE_FORMAT_RAW && f != 255) return 0;
  for (std::size_t i = FH_UNIX_INFO_INDEX; i < FH_UNIX_INFO_INDEX + U_STAT_SIZE; ++i)
    if (h->relativePathName[i] != 0) return 0;
  return 1;
}

// Passes over the session's leading root record and settles the tape format from its signature.
// For the OES type the header is read here; for the others fh must already hold it.
int SkipFirstDummy() {
  int r = 0;
  if (P16SessionType == SESSION_TYPE_OES) {
    char scratch[P16_PATH_BUFFER];
    if (P16GetSMSInfo(&fh, scratch) != 0) {
      PAGLogMsg(3, 523, 280194);
      return UAG_ABORT;
    }
  }
  if (IsUffSignature(fh.signature)) {
    // This size serves only to compute the padding: 483 leaves 29 bytes to the next 512-byte
    // boundary, and the extra byte for a raw device makes that 28.
    uint64_t size = 483;
    if (P16SessionType == SESSION_TYPE_RAW) {
      CurrentTapeFormat = TAPE_FORMAT_RAW;
      RawDevice = RawDevice ? 2 : 1;
    } else {
      CurrentTapeFormat = TAPE_FORMAT_UFF;
    }
    if (P16SessionType == SESSION_TYPE_OES) {
      size = 515;
      PAGLogMsg(0x41, 0, 0, "(SkipFirstDummy) OES Session type Skip Size=%d", int(size));
    }
    if (RawDevice) size += 1;
    r = P16SkipTapeData(STREAM_HEADER_SIZE + RecordPadding(size));
  } else if (fh.signature == OLD_FILE_HEADER_SIGNATURE) {
    CurrentTapeFormat = TAPE_FORMAT_OLD;
    r = P16SkipTapeData(RecordPadding(OLD_FILE_HEADER_SIZE));
  } else {
    // A session of the shared type whose first header lost its signature is
    // read on as the universal format, the one the agent writes; what follows
    // the damaged root record is found by the record search.
    if (Format() == 255) CurrentTapeFormat = TAPE_FORMAT_UFF;
    return P16Damage(P16_DAMAGED, "the record header has no known signature");
  }
  if (r == 0) {
    r = P16GetFileTrailer(&ft);
    if (r != 0 && r != -100 && r != -200) ParseFailure("read trailer fail, %s\n", strerror(errno));
  }
  if (r != 0) {
    PAGLogMsg(3, 523, 300132);
    // Damage and truncation keep their codes, so the caller can tell them from an abort.
    return r == P16_DAMAGED || r == P16_TRUNCATED ? r : UAG_ABORT;
  }
  return 0;
}

// Advances to the next directory entry that is wanted. curDir is both input and output: it names
// the directory to leave and receives the path of each header read, hence the copy in dir. On
// success fh and curDir describe the directory found, and NotYetRead = 0 records that its header
// is already consumed.
int SkipTapeDir(char* curDir, int sel) {
  const std::string dir(curDir);
  for (;;) {
    int r = P16SessionType == SESSION_TYPE_OES ? P16GetSMSInfo(&fh, curDir) : P16GetUnixInfo(&fh, curDir);
    if (r == UAG_END_SESS) return r;
    if (r != 0) {
      PAGLogMsg(1, 0, 0, "curDir = [%s] sel = [%d]", dir.c_str(), sel);
      PAGLogMsg(3, 523, 300133);
      return r;
    }
    if (fh.attributes & FH_ATTR_DIRECTORY) {
      bool inside = false;
      if (sel == 0) {
        const std::size_t n = dir.size();
        // The character after the prefix must end the name or be a slash: for "/a/b" the entry
        // "/a/b/c" lies inside, but "/a/bc" does not. With a nonzero sel the first directory met
        // is accepted.
        inside = strncmp(curDir, dir.c_str(), n) == 0 && (curDir[n] == '\0' || curDir[n] == '/');
      }
      if (!inside) {
        NotYetRead = 0;
        InitSkipTapeDir = 1;
        return 0;
      }
    }
    r = P16SkipEntry(&fh);
    if (r == UAG_END_SESS) return r;
    if (r != 0) {
      PAGLogMsg(3, 523, 300134);
      return r;
    }
  }
}

// ---- Helpers ----------------------------------------------------------------------------------------------

uint32_t UagPackedTime(time_t t) {
  struct tm tm {};
  localtime_r(&t, &tm);
  const uint32_t year = tm.tm_year >= 80 ? uint32_t(tm.tm_year - 80) : 0;
  const uint32_t date = uint32_t(tm.tm_mday) | uint32_t(tm.tm_mon + 1) << 5 | (year & 0x7F) << 9;
  const uint32_t tod = uint32_t(tm.tm_sec / 2) | uint32_t(tm.tm_min) << 5 | uint32_t(tm.tm_hour) << 11;
  return (date & 0xFFFF) << 16 | (tod & 0xFFFF);
}

// Builds the header that tar and cpio entries lack, so that later code can treat all formats
// alike. Type 1 is a directory and gets the size 0 whatever st says. The caller must already have
// put the number of data bytes into st_size, because P16SkipEntry later skips by it.
int UagTarToFH(FILE_HEADER* h, const struct stat* st, int type) {
  if (h == nullptr || st == nullptr) return -1;
  memset(h, 0, sizeof *h);
  h->signature = OLD_FILE_HEADER_SIGNATURE;
  h->mask = FH_MASK_ALL;
  h->level = 0;
  h->attributes = type == 1 ? FH_ATTR_DIRECTORY : 0;
  SetFileHeaderSize(h, type == 1 ? 0 : uint64_t(st->st_size));
  u_stat us{};
  FillUStat(*st, &us);
  us.h_ino = 0;
  SetFileHeaderUStat(h, us);
  h->time = UagPackedTime(st->st_mtime);
  return 0;
}

// Gives the offset of the first match, or -1: "xx070707" searched for "070707" yields 2. A buffer
// shorter than the magic, or an empty magic, counts as no match.
int UagScanHeaderFormat(const unsigned char* buf, int len, const char* magic) {
  const std::size_t m = strlen(magic);
  if (buf == nullptr || len < 0 || m == 0 || std::size_t(len) < m) return -1;
  for (std::size_t i = 0; i + m <= std::size_t(len); ++i)
    if (memcmp(buf + i, magic, m) == 0) return int(i);
  return -1;
}

// Returns 0 for an accepted signature and 1 otherwise. The closing range takes in both of its
// ends, 21 values in all.
int check_fh(uint32_t s) {
  switch (s) {
    case 0x22222222: case 0x33333333: case 0x44444444: case 0x55555555: case 0x55555557:
    case 0x66666666: case 0xAAAAAAAA: case 0xABBAABBA: case 0xBAABBAAB: case 0xBBBBBBBB:
      return 0;
    default:
      return s >= 0x99999900 && s <= 0x99999914 ? 0 : 1;
  }
}
