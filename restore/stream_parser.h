// The restore stream parser: the consuming side's view of the packet ring and
// the reader of the records a backup wrote.
//
// The ring (net/shm_ring.h) carries raw session bytes in slots of 16 KB
// chunks. The window below walks from the head slot to the next one; on top of
// it the parser recognises, record by record, the file header of each entry
// (universal, old Unix, tar, cpio, other agents' formats), the leading
// information streams of a universal record, padding, trailers and the
// session trailer, and skips whole records and rejected directory subtrees.
//
// Slot header (8 bytes, host order, written by the reading process):
//   0  int16  status: 0 data, 162 end of session data, 100 reader failed,
//             anything else an error passed up unchanged
//   2  int16  number of 16 KB chunks of data in the slot (-1 for markers)
//   4  int32  tape chunk of the slot's first byte
//
// The session is outside input. Its sizes and lengths never drive a copy past
// what a request may take (P16MaxRequest) or past a path buffer
// (P16_PATH_BUFFER); a record that cannot be placed ends the job with 100.
//
// Results shared by the functions here: 0 success; 162 end of session; 100 bad
// record or job aborted; -1 hard parse error or no memory; -100 trailer
// checksum differs; -101 unknown format; -102 ring failure; -200 trailer
// without a checksum; P16_DAMAGED and P16_TRUNCATED below. Everything runs in
// the consuming process, one thread.
#pragma once
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "tape/records.h"

// ---- Limits -------------------------------------------------------------------------
constexpr int P16_CHUNK_SIZE = 16384;              // unit of slot chunk counts and tape addresses
constexpr std::size_t TMP_BUFFER3_SIZE = 1050624;  // fixed spill buffer
constexpr uint32_t P16_SMALL_SPILL = 1048576;      // requests up to this use TmpBuffer3
constexpr std::size_t P16_PATH_BUFFER = 4096;      // room of every path buffer given to the parser
constexpr std::size_t P16_SLOT_STATUS_WORD = 4;    // session-read slots: status word before the data
constexpr std::size_t P16_LINK_NAME_SIZE = 4096;   // lnkname
constexpr std::size_t P16_SRC_PATH_SIZE = 2048;    // dmSrcPath
constexpr std::size_t CPIO_HEADER_SIZE = 76;
constexpr uint32_t CPIO_NAME_MAX = 2048;           // longest cpio name or link text
constexpr int CPIO_RESYNC_LIMIT = 512;             // how far a positioned cpio read may search

// A record whose structure does not hold: a signature, a stream in the wrong
// place, a size the record cannot hold. P16DamageReason says what and where;
// P16Resync looks for the next record header.
constexpr int P16_DAMAGED = -103;
// The media end inside a record, or before the session trailer.
constexpr int P16_TRUNCATED = -104;

// Largest single request P16GetBufPtr joins: what the ring can hold at once,
// and never less than the fixed spill buffer. A record asking for more is corrupt.
uint32_t P16MaxRequest();

// ---- Window state -----------------------------------------------------------------------
extern unsigned char* Inbuf;        // first data byte of the head slot
extern int InbufSize;               // valid bytes there (P16ToSize of its chunk count)
extern int InbufOffset;             // next unread byte
extern int NeedNextBuffer;          // a request is crossing a slot boundary
extern unsigned char TmpBuffer3[TMP_BUFFER3_SIZE];
extern unsigned char* pTmpRestCacheBuffer;  // spill buffer for larger requests (never shrunk)
extern int TmpRestCacheLen;
// Whole-session restores read with the session-read call: every slot after the
// first then starts with a 4-byte status word (set by the restore pipeline).
extern char cRestorePerformance;

// ---- Parser state -------------------------------------------------------------------------
extern uint64_t BytesRead;          // bytes of the current record so far, from its header
extern int tarpad;                  // padding after a tar member's data
extern int tartype;                 // entry kind of the tar or cpio codec
extern int cpiotype;                // (1 dir, 2 chr, 3 blk, 4 reg, 5 symlink, 7 FIFO, 8/9 later link)
extern char lnkname[P16_LINK_NAME_SIZE];  // link target of the current tar or cpio entry
extern int firstitr;                // raw-device header-size alternation (starts at 0)
extern int P16MemberAbsolute;       // the tar or cpio member just read names itself by an absolute path
extern int pscpio;                  // cpio name matching of a positioned restore (starts at 1)
extern int IsSessionRestore;        // whole-session restore (else by selection)
extern char dmSrcPath[P16_SRC_PATH_SIZE];  // source path of the tape item in hand
extern FILE_HEADER fh;              // the entry header the callers pass in
extern FILE_TRAILER ft;             // the trailer the callers pass in
// A directory skip (SkipTapeDir) that ended on a header leaves it read:
// NotYetRead 0 and InitSkipTapeDir 1 until the caller takes it.
extern int NotYetRead;
extern int InitSkipTapeDir;
// sessionType of the job's session header; P16InitWindow takes it from the
// job script when there is one.
extern uint16_t P16SessionType;
// The entry's Unix status block as the parser stored it in fh.
inline u_stat P16UnixInfo(const FILE_HEADER& h) { return GetFileHeaderUStat(h); }

// Set by the data walkers when the entry in hand is a regular file whose stored
// data went through the running checksum (file_crc); only such entries have
// their trailer checksum compared.
extern int P16CrcArmed;
// Slots the window has moved on since the process started.
extern uint64_t P16SlotsMoved;
// What the last P16_DAMAGED or P16_TRUNCATED result found, for the message
// that names the entry.
extern char P16DamageReason[160];
// Called when an attribute stream of the entry in hand is refused (a name
// without its zero byte or its value, a value without its name, sizes past
// the limits); dir: a directory record. Set by the restore and the compare.
extern void (*P16AttrRefusedHook)(bool dir, const char* what);
// Sets P16DamageReason to `what` at the current offset (or at `at`); returns code.
int P16Damage(int code, const char* what);
int P16DamageAt(int code, const char* what, uint64_t at);

// ---- Slot header (host order; the reading process writes it) -----------------------------------
int P16SlotStatus(const unsigned char* slot);
int P16SlotChunks(const unsigned char* slot);
int32_t P16SlotStartChunk(const unsigned char* slot);
void P16SetSlotHeader(unsigned char* slot, int status, int chunks, int32_t startChunk);

// ---- Window -----------------------------------------------------------------------------------
// count x 16,384; -1 when count is below 1.
int P16ToSize(int count);
// Sets the window on the head slot of the ring (the first slot: no status
// word) at `offset`. 0, or -102 when no ring is attached.
int P16InitWindow(int offset);
// Releases the head slot and moves the window to the next one. 0, 162 at the
// end marker (0 when two or more slots are still counted), 100 when the job
// was aborted, -102 on a ring failure, or the slot's error status.
int ResetP16ShmIndex();
// The next n bytes of the stream at *ptr, consumed. Valid until the next call.
int P16GetBufPtr(unsigned char** ptr, uint32_t n);
// Skips n bytes.
int P16SkipTapeData(uint64_t n);

// Offset in the session of the next unread byte (the slots carry their chunk).
uint64_t P16SessionOffset();

// ---- Records ----------------------------------------------------------------------------------
// The next 32-byte stream header (counted in BytesRead).
int P16ReadStreamHeader(STREAM_HEADER* sh);
// n bytes padded to 4 at *p, consumed and counted; 100 with a message when
// the stream is longer than a request may be (a corrupt record).
int P16ReadPadded(unsigned char** p, uint64_t n);
// The next entry: header into *h, relative path into path (P16_PATH_BUFFER
// bytes). Resets the running file checksum.
int P16GetUnixInfo(FILE_HEADER* h, char* path);
// The variant for sessions of type 97.
int P16GetSMSInfo(FILE_HEADER* h, char* path);
// The rest of a universal record, trailer included.
int P16UFFSkipToNextFile();
// The rest of another agent's record (20-byte or 32-byte stream headers).
int P16MERUFFSkipToNextFile();
// Data bytes, padding of header + data to 512, and the 512-byte trailer.
int OldSkipTapeFile(uint32_t headerBytes, uint64_t dataBytes);
// Skips the rest of the entry whose header (and leading streams) were read,
// by tape format; -101 for a format that has no rule.
int P16SkipEntry(const FILE_HEADER* h);
// The 512-byte trailer into *t (tar and cpio have none: 0 at once).
int P16GetFileTrailer(FILE_TRAILER* t);
// What a trailer result means for the entry `path`: -100 (checksum differs)
// and -200 (no checksum) are reported with 300193 / 300194, the entry is
// counted as missed, and the result is 0 so the job goes on. Other results
// are returned unchanged.
int P16TrailerChecksumResult(int rc, const char* path);
// 1 when the header is the session's root dummy record (format 0, 1, 5 or 255
// and a Unix status block of 40 zero bytes).
int P16IsFirstDummy(const FILE_HEADER* h);
// Consumes the dummy record that begins every session of the agent's formats.
int SkipFirstDummy();
// After a P16_DAMAGED result: moves on to the next 512-byte boundary of the
// session that holds a universal record header (or the session trailer) and
// leaves it unread. 0 when one was found; P16_DAMAGED when the format has no
// way to find its headers again; P16_TRUNCATED when the media end first.
int P16Resync();
// Skips the records of a rejected directory (its own record already skipped).
// The header that ends the skip stays read; its path is written to curDir.
// curDir must have room for P16_PATH_BUFFER bytes.
int SkipTapeDir(char* curDir, int sel);

// ---- Helpers ----------------------------------------------------------------------------------
// A file header from the status of a tar or cpio member. 0.
int UagTarToFH(FILE_HEADER* h, const struct stat* st, int type);
// Offset of the NUL-terminated magic in the first len bytes of buf, or -1.
int UagScanHeaderFormat(const unsigned char* buf, int len, const char* magic);
// 0 for a file-header signature the agent accepts, 1 otherwise.
int check_fh(uint32_t signature);
// The packed time of a header: DOS date << 16 | DOS time, local time.
uint32_t UagPackedTime(time_t t);

// ---- Details of other agents' records ------------------------------------------------------
struct NT_FILE_FINDER {
  uint32_t attributes;
  uint32_t creationLow, creationHigh;
  uint32_t lastAccessLow, lastAccessHigh;
  uint32_t lastWriteLow, lastWriteHigh;
  uint32_t sizeHigh, sizeLow;
  uint32_t reserved0, reserved1;
};
constexpr std::size_t NT_FILE_FINDER_SIZE = 44;
extern NT_FILE_FINDER P16FindData;  // the last one read
extern char P16ShortName[28];       // its short name
