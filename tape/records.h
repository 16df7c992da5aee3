// Tape records: the one definition of every record of a session's byte stream.
//
// A session on media is: the 512-byte session header; one record per object
// (file header, streams or old-format data, zero padding to a multiple of 512
// from the session start, 512-byte file trailer); the session trailer; in
// local mode zero padding to a multiple of 64 KB.
//
// Each record exists twice:
//   - in memory, a plain structure with natural alignment and host-order
//     integers (SESSION_HEADER 516 bytes, FILE_HEADER 352, ...); the structure
//     layouts are fixed because other records (the job script's session header
//     block, the trailer buffers) are defined by them;
//   - on media, a packed byte layout, little-endian except the fields marked
//     most-significant-byte first.
// The conversions below read and write the packed layouts through the
// byte-order helpers at the offsets of the layout tables; nothing here casts a
// buffer to a structure. Every table is checked against its structure at
// compile time.
//
// Results: int statuses, 0 success and -1 when a buffer is too short (or an
// argument is null); helpers that can lose information say how in their
// comment.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>

// ---- Tape formats -----------------------------------------------------------
// `CurrentTapeFormat` / `api_TapeFormat` codes written by the backup side.
enum : uint8_t {
  TAPE_FORMAT_OLD = 0,
  TAPE_FORMAT_UFF = 1,   // universal
  TAPE_FORMAT_TAR = 2,
  TAPE_FORMAT_CPIO = 3,
  TAPE_FORMAT_IMAGE = 4,
  TAPE_FORMAT_RAW = 5,   // raw device: file headers are 348 bytes
};

// ---- Signatures and magic values ---------------------------------------------
constexpr uint32_t SESSION_HEADER_SIGNATURE = 0xDDDDD386;
constexpr uint32_t UFF_FILE_HEADER_SIGNATURE = 0xABBAABBA;
constexpr uint32_t OLD_FILE_HEADER_SIGNATURE = 0x33333333;
constexpr uint32_t STREAM_HEADER_SIGNATURE = 0xACCAACCA;
constexpr uint32_t FILE_TRAILER_SIGNATURE = 0xCCCCCCCC;
constexpr uint8_t SESSION_TRAILER_BYTE = 0x7E;  // '~'
constexpr uint32_t SESSION_TRAILER_SIGNATURE = 0x7E7E7E7E;

// ---- Record sizes --------------------------------------------------------------
constexpr std::size_t PACKED_SESSION_HEADER_SIZE = 512;
constexpr std::size_t ALIGNED_SESSION_HEADER_SIZE = 516;
constexpr std::size_t PACKED_FILE_HEADER_SIZE = 347;
constexpr std::size_t RAW_FILE_HEADER_SIZE = 348;      // tape format 5
constexpr std::size_t ALIGNED_FILE_HEADER_SIZE = 352;
constexpr std::size_t OLD_PATH_FIELD_SIZE = 1024;
constexpr std::size_t OLD_FILE_HEADER_SIZE = PACKED_FILE_HEADER_SIZE + OLD_PATH_FIELD_SIZE;  // 1,371
constexpr std::size_t U_STAT_SIZE = 40;
constexpr std::size_t STREAM_HEADER_SIZE = 32;
constexpr std::size_t FILE_TRAILER_SIZE = 512;
constexpr std::size_t SESSION_TRAILER_SIZE = 348;        // the declared type
constexpr std::size_t LOCAL_SESSION_TRAILER_SIZE = 352;  // what local mode writes
constexpr std::size_t VOLUME_HEADER_BYTES = 520;

// Alignment units of the session stream.
constexpr std::size_t STREAM_ALIGN = 4;           // every stream header
constexpr std::size_t RECORD_ALIGN = 512;         // every file trailer
constexpr std::size_t SESSION_END_ALIGN = 65536;  // end of a local session

// ---- SESSION_HEADER field values -------------------------------------------------
enum : uint16_t {
  SESSION_TYPE_FS = 24,
  SESSION_TYPE_DB = 25,
  SESSION_TYPE_INGRES_DB = 75,
  SESSION_TYPE_INGRES_DUMP = 76,
  SESSION_TYPE_DR_INFO = 78,
  SESSION_TYPE_WEB_SERVER = 80,
  SESSION_TYPE_PXR = 87,
  SESSION_TYPE_TAR = 36,
  SESSION_TYPE_CPIO = 37,
  SESSION_TYPE_IMAGE = 38,
  SESSION_TYPE_RAW = 61,
  SESSION_TYPE_OES = 97,
};
constexpr uint8_t SESSION_METHOD_NONE = 10;    // the job gives no method
constexpr uint8_t SESSION_METHOD_JOB_TYPE = 20;  // added for the named job types
constexpr uint8_t SH_FLAG_ALWAYS = 0x80;       // sessionFlags
constexpr uint8_t SH_FLAG_WHOLE_NODE = 0x02;
constexpr uint8_t SH_FLAG_FILTERED = 0x04;
constexpr uint8_t SH_FLAG1_COMPRESSED = 0x04;  // sessionFlags1
constexpr uint8_t SH_FLAG1_ENCRYPTED = 0x08;
constexpr uint8_t SH_FLAG1_LOCAL = 0x30;
constexpr uint8_t SH_ISWSBACKUP = 3;
constexpr uint16_t SH_PLATFORM_LOCAL = 92;

// ---- FILE_HEADER field values -----------------------------------------------------
constexpr uint32_t FH_ATTR_DIRECTORY = 0x10;
constexpr uint32_t FH_ATTR_SPECIAL = 0x01;   // devices, FIFOs, raw devices
constexpr uint16_t FH_MASK_ALL = 0xFFFF;
constexpr uint8_t FH_FLAGS_CATALOG = 5;      // meanings given by readers
constexpr uint8_t FH_FLAGS_FOREIGN_STREAMS = 0x20;
constexpr std::size_t FH_UNIX_INFO_INDEX = 1;  // u_stat inside relativePathName

// ---- STREAM_HEADER values ------------------------------------------------------------
constexpr uint32_t STREAM_ID_END = 0;
constexpr uint32_t STREAM_ID_DATA = 0xADDA0001;
constexpr uint32_t STREAM_ID_UNIX_INFO = 0xADDA000B;
constexpr uint32_t STREAM_ID_PATH = 0xADDA000C;
constexpr uint32_t STREAM_ID_SPARSE = 0xADDA1029;
constexpr uint32_t STREAM_ID_ATTR = 0xADDA0050;
// Written by other agents; readers meet them.
constexpr uint32_t STREAM_ID_FOREIGN_0006 = 0xADDA0006;
constexpr uint32_t STREAM_ID_FOREIGN_PATH = 0xADDA0010;
constexpr uint32_t STREAM_ID_SCAN_INFO = 0xADDA0070;
constexpr uint32_t STREAM_ID_PASS_OVER = 0xADDA1030;

constexpr uint32_t STREAM_CLASS_NONE = 0;
constexpr uint32_t STREAM_CLASS_PATH = 0xDADA0018;
constexpr uint32_t STREAM_CLASS_DATA = 0xDADA0020;
constexpr uint32_t STREAM_CLASS_FOREIGN_PATH = 0xDADA0041;

constexpr uint32_t STREAM_ATTR_PATH = 2;
constexpr uint32_t STREAM_ATTR_EA_NAME = 0x1000000;
constexpr uint32_t STREAM_ATTR_EA_VALUE = 0x2000000;
constexpr uint32_t STREAM_ATTR_FILE_FLAGS = 0x4000000;

constexpr uint32_t STREAM_FLAG_COMPRESSED = 0x40;
constexpr uint32_t STREAM_FLAG_ENCRYPTED = 0x20;

constexpr uint32_t SPARSE_HOLE_MAX = 2147418111;  // longest hole one block may carry

// ---- FILE_TRAILER values ---------------------------------------------------------------
constexpr uint8_t FT_STATUS_COMPLETE = 0;
constexpr uint8_t FT_STATUS_INCOMPLETE = 1;  // missed, short or long

// ---- Layout tables ----------------------------------------------------------------------
// A field of a packed layout: byte offset and width.
struct RecordField {
  std::size_t offset;
  std::size_t size;
  bool msb_first = false;  // stored most significant byte first
  constexpr std::size_t end() const { return offset + size; }
};

// SESSION_HEADER: name, packed offset, width, aligned offset, byte order.
// The aligned layout has 2 bytes of padding after tapeNumber.
#define DZ_SESSION_HEADER_FIELDS(X)            \
  X(signature, 0, 4, 0, false)                 \
  X(rootDirectory, 4, 128, 4, false)           \
  X(ownerName, 132, 48, 132, false)            \
  X(password, 180, 24, 180, false)             \
  X(description, 204, 80, 204, false)          \
  X(sessionType, 284, 2, 284, false)           \
  X(sessionMethod, 286, 1, 286, false)         \
  X(sessionFlags, 287, 1, 287, false)          \
  X(sessionFlags1, 288, 1, 288, false)         \
  X(reserved2, 289, 1, 289, false)             \
  X(reserved3, 290, 1, 290, false)             \
  X(compressionType, 291, 1, 291, false)       \
  X(compressionLevel, 292, 1, 292, false)      \
  X(fsNameLength, 293, 1, 293, false)          \
  X(reserved0, 294, 38, 294, false)            \
  X(tapeNumber, 332, 2, 332, false)            \
  X(startTime, 334, 4, 336, true)              \
  X(sessionNum_1_to_255, 338, 1, 340, false)   \
  X(pointShoot, 339, 1, 341, false)            \
  X(iswsbackup, 340, 1, 342, false)            \
  X(wsAddress, 341, 64, 343, false)            \
  X(compressionMode, 405, 1, 407, false)       \
  X(BackupDate, 406, 2, 408, false)            \
  X(BackupTime, 408, 2, 410, false)            \
  X(IndexFile, 410, 9, 412, false)             \
  X(lastSession, 419, 1, 421, false)           \
  X(parTotal, 420, 2, 422, false)              \
  X(parSkip, 422, 2, 424, false)               \
  X(protocol, 424, 1, 426, false)              \
  X(padding1, 425, 1, 427, false)              \
  X(encryptKey, 426, 24, 428, false)           \
  X(platform, 450, 2, 452, false)              \
  X(locale, 452, 1, 454, false)                \
  X(EncryptionType, 453, 1, 455, false)        \
  X(reserved_BecauseOfWin, 454, 3, 456, false) \
  X(session_GUID, 457, 16, 459, false)         \
  X(padding, 473, 39, 475, false)

// FILE_HEADER fields that reach the media: name, packed offset, width, aligned
// offset. The packed bytes 325..346 (and the 348th byte of format 5) carry no
// field; the aligned parSession (328) and reserved (330, 20 bytes) never travel.
#define DZ_FILE_HEADER_FIELDS(X)          \
  X(signature, 0, 4, 0)                   \
  X(relativePathName, 4, 250, 4)          \
  X(longName, 254, 33, 254)               \
  X(level, 287, 1, 287)                   \
  X(time, 288, 4, 288)                    \
  X(fSize, 292, 4, 292)                   \
  X(rSize, 296, 4, 296)                   \
  X(attributes, 300, 4, 300)              \
  X(ownerID, 304, 4, 304)                 \
  X(mask, 308, 2, 308)                    \
  X(fileFlags, 310, 1, 310)               \
  X(trusteeLength, 311, 4, 312)           \
  X(dir_space, 315, 4, 316)               \
  X(lastAccessDate, 319, 2, 320)          \
  X(creationDT, 321, 4, 324)

namespace sh_layout {
#define DZ_X(name, off, width, aligned, msb) inline constexpr RecordField name{off, width, msb};
DZ_SESSION_HEADER_FIELDS(DZ_X)
#undef DZ_X
}  // namespace sh_layout

namespace fh_layout {
#define DZ_X(name, off, width, aligned) inline constexpr RecordField name{off, width};
DZ_FILE_HEADER_FIELDS(DZ_X)
#undef DZ_X
inline constexpr RecordField unused{325, 22};
}  // namespace fh_layout

// Old-format header: the packed file header, then the path field.
namespace old_layout {
inline constexpr RecordField fileHeader{0, PACKED_FILE_HEADER_SIZE};
inline constexpr RecordField path{PACKED_FILE_HEADER_SIZE, OLD_PATH_FIELD_SIZE};
}  // namespace old_layout

namespace ustat_layout {
inline constexpr RecordField dev{0, 4}, ino{4, 4}, mode{8, 4}, nlink{12, 4}, uid{16, 4},
    gid{20, 4}, rdev{24, 4}, atime{28, 4}, mtime{32, 4}, h_ino{36, 4};
}  // namespace ustat_layout

namespace stream_layout {
inline constexpr RecordField dwSignature{0, 4}, dwStreamID{4, 4}, dwStreamAttributes{8, 4},
    dwStreamSizeLow{12, 4}, dwStreamSizeHigh{16, 4}, dwStreamNameSize{20, 4},
    dwStreamClass{24, 4}, dwStreamFlags{28, 4};
}  // namespace stream_layout

namespace ft_layout {
inline constexpr RecordField signature{0, 4};
inline constexpr RecordField relativePathName{4, 250};
inline constexpr RecordField checksum{250, 4};  // last 4 bytes of relativePathName
inline constexpr RecordField status{254, 1};
inline constexpr RecordField reserved{255, 257};
}  // namespace ft_layout

// Local-mode session trailer (the first 348 bytes are SESSION_TRAILER).
namespace st_layout {
inline constexpr RecordField signature{0, 4};
inline constexpr RecordField relativePathName{4, 250};
inline constexpr RecordField longName{254, 33};
inline constexpr RecordField level{287, 1};
inline constexpr RecordField time{288, 4};
inline constexpr RecordField fSize{292, 4};
inline constexpr RecordField ulCatalogChunkNum{296, 4};
inline constexpr RecordField ulCatalogChunkOffset{300, 4};
inline constexpr RecordField ulBackQFAChunkNum{304, 4};
inline constexpr RecordField ucReserved{308, 39};
inline constexpr RecordField tail{347, 5};  // '~'
}  // namespace st_layout

namespace vh_layout {
inline constexpr RecordField randomID{30, 2};
inline constexpr RecordField volumeName{46, 24};
}  // namespace vh_layout

static_assert(sh_layout::padding.end() == PACKED_SESSION_HEADER_SIZE);
static_assert(fh_layout::unused.end() == PACKED_FILE_HEADER_SIZE);
static_assert(fh_layout::creationDT.end() == fh_layout::unused.offset);
static_assert(old_layout::path.end() == OLD_FILE_HEADER_SIZE && OLD_FILE_HEADER_SIZE == 1371);
static_assert(ustat_layout::h_ino.end() == U_STAT_SIZE);
static_assert(stream_layout::dwStreamFlags.end() == STREAM_HEADER_SIZE);
static_assert(ft_layout::reserved.end() == FILE_TRAILER_SIZE);
static_assert(ft_layout::checksum.end() == ft_layout::relativePathName.end());
static_assert(st_layout::tail.end() == LOCAL_SESSION_TRAILER_SIZE);
static_assert(FH_UNIX_INFO_INDEX + U_STAT_SIZE <= fh_layout::relativePathName.size);

// ---- In-memory records -------------------------------------------------------------------

// Session header, aligned form. `startTime` holds the stamp as a number (see
// tape/record_time.h); the packed form carries it most significant byte first.
struct SESSION_HEADER {
  uint32_t signature;
  char rootDirectory[128];
  char ownerName[48];
  char password[24];  // the session's encryption key: never log it
  char description[80];
  uint16_t sessionType;
  uint8_t sessionMethod;
  uint8_t sessionFlags;
  uint8_t sessionFlags1;
  uint8_t reserved2;
  uint8_t reserved3;
  uint8_t compressionType;
  uint8_t compressionLevel;
  uint8_t fsNameLength;
  uint8_t reserved0[38];
  uint16_t tapeNumber;
  uint32_t startTime;
  uint8_t sessionNum_1_to_255;
  uint8_t pointShoot;
  uint8_t iswsbackup;
  char wsAddress[64];
  uint8_t compressionMode;
  uint16_t BackupDate;
  uint16_t BackupTime;
  uint8_t IndexFile[9];
  uint8_t lastSession;
  uint16_t parTotal;
  uint16_t parSkip;
  uint8_t protocol;
  uint8_t padding1;
  uint8_t encryptKey[24];
  uint16_t platform;
  uint8_t locale;
  uint8_t EncryptionType;
  uint8_t reserved_BecauseOfWin[3];
  uint8_t session_GUID[16];
  uint8_t padding[39];
};

// File header, aligned form. Bytes 1..40 of relativePathName hold the u_stat.
struct FILE_HEADER {
  uint32_t signature;
  char relativePathName[250];
  char longName[33];
  uint8_t level;
  uint32_t time;        // DOS date << 16 | DOS time
  uint32_t fSize;       // low 32 bits of the size
  uint32_t rSize;       // high 32 bits of the size
  uint32_t attributes;
  uint32_t ownerID;
  uint16_t mask;
  uint8_t fileFlags;
  uint32_t trusteeLength;
  uint32_t dir_space;
  uint16_t lastAccessDate;
  uint32_t creationDT;
  uint16_t parSession;  // in memory only
  uint8_t reserved[20];
};

// Unix information record: ten 32-bit fields.
struct u_stat {
  uint32_t dev;
  uint32_t ino;    // low 32 bits of the inode number
  uint32_t mode;
  uint32_t nlink;
  uint32_t uid;
  uint32_t gid;
  uint32_t rdev;
  uint32_t atime;
  uint32_t mtime;
  uint32_t h_ino;  // high 32 bits of the inode number
};

// Stream header: the same 32 bytes in memory and on media.
struct STREAM_HEADER {
  uint32_t dwSignature;
  uint32_t dwStreamID;
  uint32_t dwStreamAttributes;
  uint32_t dwStreamSizeLow;
  uint32_t dwStreamSizeHigh;
  uint32_t dwStreamNameSize;
  uint32_t dwStreamClass;
  uint32_t dwStreamFlags;
};

// File trailer: the same 512 bytes in memory and on media. The checksum sits
// in the last 4 bytes of relativePathName (GetTrailerChecksum).
struct FILE_TRAILER {
  uint32_t signature;
  uint8_t relativePathName[250];
  uint8_t status;
  uint8_t reserved[257];
};

// Local-mode session trailer, the declared 348 bytes of the 352 written.
struct SESSION_TRAILER {
  uint32_t signature;
  char relativePathName[250];
  char longName[33];
  uint8_t level;
  uint32_t time;
  uint32_t fSize;
  uint32_t ulCatalogChunkNum;     // QFA chunk where the catalogue data start
  uint32_t ulCatalogChunkOffset;  // their offset in that chunk
  uint32_t ulBackQFAChunkNum;     // 16 KB units from there to the 64 KB-aligned end
  uint8_t ucReserved[39];
};

#define DZ_X(name, off, width, aligned, msb)                           \
  static_assert(offsetof(SESSION_HEADER, name) == (aligned), #name);   \
  static_assert(sizeof(SESSION_HEADER::name) == (width), #name);
DZ_SESSION_HEADER_FIELDS(DZ_X)
#undef DZ_X
#define DZ_X(name, off, width, aligned)                              \
  static_assert(offsetof(FILE_HEADER, name) == (aligned), #name);    \
  static_assert(sizeof(FILE_HEADER::name) == (width), #name);
DZ_FILE_HEADER_FIELDS(DZ_X)
#undef DZ_X
static_assert(sizeof(SESSION_HEADER) == ALIGNED_SESSION_HEADER_SIZE);
static_assert(offsetof(FILE_HEADER, parSession) == 328 && offsetof(FILE_HEADER, reserved) == 330);
static_assert(sizeof(FILE_HEADER) == ALIGNED_FILE_HEADER_SIZE);
static_assert(sizeof(u_stat) == U_STAT_SIZE);
static_assert(sizeof(STREAM_HEADER) == STREAM_HEADER_SIZE);
static_assert(sizeof(FILE_TRAILER) == FILE_TRAILER_SIZE);
static_assert(offsetof(FILE_TRAILER, status) == ft_layout::status.offset);
static_assert(offsetof(SESSION_TRAILER, ulCatalogChunkNum) == st_layout::ulCatalogChunkNum.offset);
static_assert(offsetof(SESSION_TRAILER, ulBackQFAChunkNum) == st_layout::ulBackQFAChunkNum.offset);
static_assert(offsetof(SESSION_TRAILER, ucReserved) == st_layout::ucReserved.offset);
static_assert(sizeof(SESSION_TRAILER) == SESSION_TRAILER_SIZE);

// ---- Byte order of foreign writers -----------------------------------------------------

constexpr uint32_t ReverseBytes32(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24);
}
// Signatures, stream ids and classes written by big-endian hosts arrive reversed.
constexpr bool SameInEitherOrder(uint32_t value, uint32_t expected) {
  return value == expected || value == ReverseBytes32(expected);
}

// ---- Session header -----------------------------------------------------------------------

// Every field to its packed offset; `out` must hold 512 bytes. Bytes of
// string fields are copied as they are (CopySessionHeader decides what travels).
int PackSessionHeader(const SESSION_HEADER& sh, std::span<uint8_t> out);
// Packed 512 bytes to the aligned form (every field).
int UnpackSessionHeader(std::span<const uint8_t> in, SESSION_HEADER* sh);
// The aligned layout as a 516-byte block of host-order integers (the session
// header of a job script is kept in this form).
int LoadSessionHeader(std::span<const uint8_t> block, SESSION_HEADER* sh);
int StoreSessionHeader(const SESSION_HEADER& sh, std::span<uint8_t> block);
// What the server's database keeps of the two flag bytes.
constexpr uint16_t SessionFlagsWord(const SESSION_HEADER& sh) {
  return static_cast<uint16_t>(sh.sessionFlags + 256 * sh.sessionFlags1);
}

// ---- File header ----------------------------------------------------------------------------

// Packed size of a file header in the given tape format: 348 in format 5, else 347.
constexpr std::size_t FileHeaderSize(int tapeFormat) {
  return tapeFormat == TAPE_FORMAT_RAW ? RAW_FILE_HEADER_SIZE : PACKED_FILE_HEADER_SIZE;
}

// Aligned to packed: signature, relativePathName (250 bytes), longName as a
// string of at most 33 bytes, and the fixed fields. Bytes 325 on are not
// touched; the caller prepares them. `packed` must hold 347 bytes.
int fh2intel(const FILE_HEADER* aligned, std::span<uint8_t> packed);
// Packed to aligned, the same fields; relativePathName[249] and longName[32]
// are then set to 0 so both are terminated. parSession and reserved are left
// as they were.
int swap_fh(FILE_HEADER* aligned, std::span<const uint8_t> packed);

// The complete packed header as it is sent: the FileHeaderSize(tapeFormat)
// bytes zeroed, or filled with '~' when the header is the session trailer
// (signature 0x7E7E7E7E), then fh2intel. Returns the size, or -1 when `out`
// is shorter.
int PackFileHeader(const FILE_HEADER& fh, int tapeFormat, std::span<uint8_t> out);

// Old-format header: the packed header, then the path relative to the session
// root, NUL-terminated and zero-filled. A path of 1,024 characters or more
// fills the field without terminator; it is cut after 1,024 bytes and the
// result is 1 so the caller can report it. `out` must hold 1,371 bytes.
int PackOldFormatHeader(const FILE_HEADER& fh, std::string_view path, std::span<uint8_t> out);
// Reads a 1,371-byte old-format header; the path is taken up to its first NUL,
// at most 1,024 bytes.
int UnpackOldFormatHeader(std::span<const uint8_t> in, FILE_HEADER* fh, std::string* path);

// The 64-bit object size, split into fSize (low) and rSize (high).
void SetFileHeaderSize(FILE_HEADER* fh, uint64_t size);
constexpr uint64_t GetFileHeaderSize(const FILE_HEADER& fh) {
  return uint64_t(fh.rSize) << 32 | fh.fSize;
}
// The u_stat in bytes 1..40 of relativePathName (byte 0 is left alone).
void SetFileHeaderUStat(FILE_HEADER* fh, const u_stat& us);
u_stat GetFileHeaderUStat(const FILE_HEADER& fh);

// ---- Session trailer -----------------------------------------------------------------------

// First bytes all '~': the record ends the session. Readers look at the first
// min(100, size) bytes of every header they read.
bool IsSessionTrailer(std::span<const uint8_t> header);
constexpr std::size_t SESSION_TRAILER_PROBE = 100;

// The network form (and the local form after a failed preparation) is a
// FILE_HEADER made of '~' bytes, sent through PackFileHeader.
void InitNetworkSessionTrailer(FILE_HEADER* fh);

// The local form: every byte '~' except the three positions and ucReserved (0).
void InitSessionTrailer(SESSION_TRAILER* st);
// The local form to its 352-byte media record: '~' everywhere, then the fields
// at their offsets, integers in media order. `record` must hold 352 bytes.
int SessionTrailerIntegerSwap(const SESSION_TRAILER& st, std::span<uint8_t> record);
int UnpackSessionTrailer(std::span<const uint8_t> record, SESSION_TRAILER* st);

// ---- Unix information record ------------------------------------------------------------------

int PackUStat(const u_stat& us, std::span<uint8_t> out);
int UnpackUStat(std::span<const uint8_t> in, u_stat* us);

// Which fields of a stat did not fit their 32 bits (FillUStat's result).
enum : unsigned {
  USTAT_FIT = 0,
  USTAT_DEV_TOO_BIG = 0x01,    // stored: the low 32 bits
  USTAT_RDEV_TOO_BIG = 0x02,   // stored: the low 32 bits
  USTAT_NLINK_TOO_BIG = 0x04,  // stored: 0xFFFFFFFF
  USTAT_ATIME_RANGE = 0x08,    // stored: clamped to 0 .. 0xFFFFFFFF
  USTAT_MTIME_RANGE = 0x10,    // stored: clamped to 0 .. 0xFFFFFFFF
};
// Fills the record from a stat (the inode number split into ino and h_ino).
// Returns USTAT_FIT, or the bits of the fields that had to be narrowed.
unsigned FillUStat(const struct stat& st, u_stat* us);
constexpr uint64_t UStatInode(const u_stat& us) { return uint64_t(us.h_ino) << 32 | us.ino; }

// ---- Stream header --------------------------------------------------------------------------------

// Zeroes the header, sets dwSignature and the given fields. -1 for a null header.
int MyPackStreamHeader(STREAM_HEADER* sh, uint32_t id, uint32_t attributes, uint32_t sizeLow,
                       uint32_t sizeHigh, uint32_t nameSize, uint32_t streamClass,
                       uint32_t flags);
// The eight fields to media order (32 bytes) and back. A null input leaves the
// output untouched and gives -1.
int SwapStreamHeader(const STREAM_HEADER* in, std::span<uint8_t> out);
int SwapStreamHeader(std::span<const uint8_t> in, STREAM_HEADER* out);

// A sparse block's hole length travels most significant byte first in
// dwStreamAttributes. Setting a hole above SPARSE_HOLE_MAX fails with -1 and
// leaves the header as it was.
int SetSparseHoleLength(STREAM_HEADER* sh, uint32_t hole);
uint32_t GetSparseHoleLength(const STREAM_HEADER& sh);

// Padding after a stream's data so the next header starts on a multiple of 4.
constexpr std::size_t StreamPadding(uint64_t dataSize) {
  return static_cast<std::size_t>((STREAM_ALIGN - dataSize % STREAM_ALIGN) % STREAM_ALIGN);
}
// Zero bytes that bring a session offset to the next multiple of 512 (before
// every file trailer) or of 64 KB (the end of a local session).
constexpr std::size_t RecordPadding(uint64_t sessionOffset) {
  return static_cast<std::size_t>((RECORD_ALIGN - sessionOffset % RECORD_ALIGN) % RECORD_ALIGN);
}
constexpr std::size_t SessionEndPadding(uint64_t sessionOffset) {
  return static_cast<std::size_t>((SESSION_END_ALIGN - sessionOffset % SESSION_END_ALIGN) %
                                  SESSION_END_ALIGN);
}

// ---- File trailer ----------------------------------------------------------------------------------

// Signature, status, checksum (0: none recorded), everything else 0.
void InitFileTrailer(FILE_TRAILER* ft, uint8_t status, uint32_t checksum);
int PackFileTrailer(const FILE_TRAILER& ft, std::span<uint8_t> out);
int UnpackFileTrailer(std::span<const uint8_t> in, FILE_TRAILER* ft);
uint32_t GetTrailerChecksum(const FILE_TRAILER& ft);
void SetTrailerChecksum(FILE_TRAILER* ft, uint32_t checksum);

// ---- Volume header (read only) ---------------------------------------------------------------------

// The 520-byte volume header as the job keeps it (host-order integers).
// Only the tape name and the random id are ever read.
std::string GetVolumeName(std::span<const uint8_t> vh);    // at most 24 characters
uint16_t GetVolumeRandomID(std::span<const uint8_t> vh);   // 0 when vh is short

// ---- Strings in fixed fields ---------------------------------------------------------------------

// Copies `text` into a fixed field as a NUL-terminated, zero-filled string of
// at most N - 1 characters. Returns 0, or -1 when the text was cut.
int CopyRecordString(char* field, std::size_t fieldSize, std::string_view text);
template <std::size_t N>
int CopyRecordString(char (&field)[N], std::string_view text) {
  return CopyRecordString(field, N, text);
}
// The string in a fixed field: up to its first NUL or the field's end.
std::string RecordString(const char* field, std::size_t fieldSize);
template <std::size_t N>
std::string RecordString(const char (&field)[N]) {
  return RecordString(field, N);
}
