// Catalogue database records: what a backup tells the server's database beside
// the data stream. One session record when a session opens and when it closes,
// one extended detail record per object (with its position in the session for
// quick restores), the entry names of directories listed for point-in-time
// restores, and estimate progress. Also the path helpers that restore uses for
// sessions written by the web-server agent.
//
// Every payload here is big-endian. Each record has one packed layout (named
// offsets below), a pure packer that fills a byte buffer, a decoder back to a
// plain structure in host order (the stand-in server reads the same bytes),
// and a sender that hands the bytes to cmd_and_data.
//
// Strings are cut at their field: with a terminating zero when the layout
// leaves room for one, otherwise (the session record's source path) filling
// the field. Nothing is ever written past a field.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "net/jobscript.h"
#include "tape/qfa.h"
#include "tape/records.h"

// ---- The session's database block ---------------------------------------------
// Filled by the backup session driver and handed to the session and detail
// calls below. Plain host-order structure; it never travels as such.
struct KVDB_JOB_DATA {
  char OwnerName[48];          // its last byte travels as the session's backup_nds
  char SetName[64];
  uint32_t TotalMissedNodes;
  uint32_t TotalMissedFiles;
};

struct KVDB_SESSION_DATA {
  uint16_t tapeID;
  uint16_t sessionNo;
  uint32_t qfaBlockNo;
  uint16_t sessType;
  uint16_t sessMethod;
  uint32_t sessFlags;          // sessionFlags + 256 * sessionFlags1
  uint16_t sessStatus;         // 1 normal, 2 cancelled, 3 failed, 4 incomplete
  uint32_t totalFiles;
  uint32_t totalKb;
  uint32_t totalMissed;
  uint32_t sessEndTime;        // stamped by PAGKVDBEndSession
  char srcDirectory[1024];
  char hostName[64];
};

struct KVDB_DETAIL_DATA {
  uint16_t nameSpace;          // 2 for Unix
  char shortName[16];
  uint32_t fdattr;             // st_mode (0x4000 for a raw device)
  uint32_t dataSize;
  uint32_t h_dataSize;
  char fullName[1306];         // at most 1305 characters
};

struct TAPEBACKUPDATA {
  KVDB_JOB_DATA jobRec;
  KVDB_SESSION_DATA sessRec;
  KVDB_DETAIL_DATA dtlRec;
};

// ---- KVDB_SESSION_REC: 656 bytes, commands KVDB_BEGIN_SESSION / KVDB_END_SESSION --
constexpr std::size_t KVDB_SESSION_REC_SIZE = 656;
constexpr std::size_t KVDB_TAPENAME_SIZE = 24;
constexpr std::size_t KVDB_SRCMACHNAME_SIZE = 66;
constexpr std::size_t KVDB_SRCPATH_SIZE = 512;  // filled to the end, no terminator needed

namespace kvdb_sess_layout {
inline constexpr RecordField KVTapeID{0, 4};
inline constexpr RecordField TapeName{4, KVDB_TAPENAME_SIZE};
inline constexpr RecordField SequenceNum{28, 2};
inline constexpr RecordField padding1{30, 2};
inline constexpr RecordField RandomID{32, 4};
inline constexpr RecordField KVTpSesID{36, 4};
inline constexpr RecordField fsSesType{40, 2};
inline constexpr RecordField SesMethod{42, 2};
inline constexpr RecordField SesFlags{44, 4};
inline constexpr RecordField SessionNum{48, 2};
inline constexpr RecordField padding2{50, 2};
inline constexpr RecordField QFABlockNum{52, 4};
inline constexpr RecordField TotalFiles{56, 4};
inline constexpr RecordField TotalKB{60, 4};
inline constexpr RecordField TotalSesMissedFiles{64, 4};
inline constexpr RecordField TpSesStatus{68, 2};
inline constexpr RecordField padding3{70, 2};
inline constexpr RecordField KVSrcMachID{72, 4};
inline constexpr RecordField SrcMachName{76, KVDB_SRCMACHNAME_SIZE};
inline constexpr RecordField backup_nds{142, 1};
inline constexpr RecordField padding4{143, 1};
inline constexpr RecordField SrcPath{144, KVDB_SRCPATH_SIZE};
}  // namespace kvdb_sess_layout
static_assert(kvdb_sess_layout::TapeName.end() == kvdb_sess_layout::SequenceNum.offset);
static_assert(kvdb_sess_layout::SrcMachName.end() == kvdb_sess_layout::backup_nds.offset);
static_assert(kvdb_sess_layout::SrcPath.end() == KVDB_SESSION_REC_SIZE);

// Host-order form. Strings keep one more byte than their field so that they
// are always terminated in memory.
struct KVDB_SESSION_REC {
  uint32_t KVTapeID;
  char TapeName[KVDB_TAPENAME_SIZE + 1];
  uint16_t SequenceNum;
  uint32_t RandomID;
  uint32_t KVTpSesID;
  uint16_t fsSesType;
  uint16_t SesMethod;
  uint32_t SesFlags;
  uint16_t SessionNum;
  uint32_t QFABlockNum;
  uint32_t TotalFiles;
  uint32_t TotalKB;
  uint32_t TotalSesMissedFiles;
  uint16_t TpSesStatus;
  uint32_t KVSrcMachID;        // the session's end time
  char SrcMachName[KVDB_SRCMACHNAME_SIZE + 1];
  uint8_t backup_nds;
  char SrcPath[KVDB_SRCPATH_SIZE + 1];
};

// The record this process sends at session start and end (zero at start).
extern KVDB_SESSION_REC sess_rec;

// Session status values of the record.
constexpr uint16_t KVDB_SESS_NORMAL = 1;
constexpr uint16_t KVDB_SESS_INCOMPLETE = 4;

void PackKvdbSessionRec(const KVDB_SESSION_REC& rec, std::span<uint8_t, KVDB_SESSION_REC_SIZE> out);
// -1 when in is shorter than the record.
int UnpackKvdbSessionRec(std::span<const uint8_t> in, KVDB_SESSION_REC* rec);

// Fill sess_rec from the block (begin: type, method, flags, source path; end:
// totals, status, end time and backup_nds). FillKvdbEndFields applies the
// incomplete rule: a normal session with missed files is recorded as 4.
void FillKvdbBeginFields(const TAPEBACKUPDATA& data, KVDB_SESSION_REC* rec);
void FillKvdbEndFields(const TAPEBACKUPDATA& data, KVDB_SESSION_REC* rec);

// Sends KVDB_BEGIN_SESSION and reads the server's 4-byte answer. Network mode:
// the answer (non-zero means the server keeps no database record); local mode
// 0; a failed send or receive returns its code.
int PAGKVDBBeginSession(TAPEBACKUPDATA* data);
// Stamps the end time into data->sessRec and sends KVDB_END_SESSION; no answer.
int PAGKVDBEndSession(TAPEBACKUPDATA* data);

// ---- Extended detail record: command KVDB_DETAIL_EX (81) -------------------------
// A 68-byte CATALOG_PARENT_CHILD_INFO, then parent path, "/", long name, 0.
constexpr std::size_t CATALOG_PCI_SIZE = 68;
constexpr uint8_t CATALOG_PCI_SIGNATURE = 0xFF;
constexpr std::size_t DETAIL_PARENT_MAX = 4159;     // characters of the parent path
constexpr std::size_t DETAIL_LONGNAME_MAX = 4159;   // characters of the long name
constexpr std::size_t DETAIL_NAME_MAX_SIZE = DETAIL_PARENT_MAX + 1 + DETAIL_LONGNAME_MAX + 1;
constexpr std::size_t DETAIL_EX_MAX_SIZE = CATALOG_PCI_SIZE + DETAIL_NAME_MAX_SIZE;
static_assert(DETAIL_EX_MAX_SIZE <= 65535);
constexpr int8_t DETAIL_TYPE_DIRECTORY = 6;
constexpr int8_t DETAIL_TYPE_OTHER = 7;

namespace pci_layout {
inline constexpr RecordField ucSignature{0, 1};
inline constexpr RecordField ucRecordLength{1, 1};
inline constexpr RecordField ucNameSpace{2, 1};
inline constexpr RecordField ucFlags{3, 1};
inline constexpr RecordField ulQFAChunkNumber{4, 4};
inline constexpr RecordField ulQFAChunkOffset{8, 4};
inline constexpr RecordField ulObjType{12, 4};
inline constexpr RecordField ulObjDate{16, 4};
inline constexpr RecordField ulObjFlags{20, 4};
inline constexpr RecordField ullObjSize{24, 4};
inline constexpr RecordField ulhObjSize{28, 4};
inline constexpr RecordField ullObjSelfId{32, 4};
inline constexpr RecordField ulhObjSelfId{36, 4};
inline constexpr RecordField ullObjParentId{40, 4};
inline constexpr RecordField ulhObjParentId{44, 4};
inline constexpr RecordField ullObjChildId{48, 4};
inline constexpr RecordField ulhObjChildId{52, 4};
inline constexpr RecordField ulObjAux{56, 4};
inline constexpr RecordField usObjNameSize{60, 2};
inline constexpr RecordField usObjInfoSize{62, 2};
inline constexpr RecordField ulObjDataSize{64, 4};
inline constexpr RecordField name{68, 0};  // variable length
}  // namespace pci_layout
static_assert(pci_layout::ulObjDataSize.end() == CATALOG_PCI_SIZE);

// One object's detail, as the file sender describes it.
struct PAG_TAPEBACKUPDATA {
  const char* pszParentPath;   // "/" for objects directly below the root
  const char* pszShortName;    // "" (no short names on Unix)
  const char* pszLongName;
  uint8_t ParseIt;             // 1 for the first record of a source item
  int8_t DataType;             // DETAIL_TYPE_*
  uint32_t DataAttrib;         // st_mode
  uint32_t DataFileSize;       // low and high halves of the size (0 for a directory)
  uint32_t h_DataFileSize;
  uint16_t NameSpace;
  uint8_t DataTime[4];         // hour, minute, second, hundredths
  uint32_t DataDate;           // DOS date << 16 | DOS time
};

// Host-order form of the 68-byte header.
struct CATALOG_PARENT_CHILD_INFO {
  uint8_t ucSignature;
  uint8_t ucRecordLength;
  uint8_t ucNameSpace;
  uint8_t ucFlags;
  uint32_t ulQFAChunkNumber;
  uint32_t ulQFAChunkOffset;
  uint32_t ulObjType;
  uint32_t ulObjDate;
  uint32_t ulObjFlags;
  uint32_t ullObjSize;
  uint32_t ulhObjSize;
  uint32_t ullObjSelfId, ulhObjSelfId, ullObjParentId, ulhObjParentId;
  uint32_t ullObjChildId, ulhObjChildId;
  uint32_t ulObjAux;
  uint16_t usObjNameSize;
  uint16_t usObjInfoSize;
  uint32_t ulObjDataSize;
};

// Builds header and name for an object at position pos (zero outside local
// mode). The parent path is cut at DETAIL_PARENT_MAX and the long name at
// DETAIL_LONGNAME_MAX characters. Returns the payload length, or 0 when out is
// shorter than that or a name pointer is null.
std::size_t PackDetailExtend(const PAG_TAPEBACKUPDATA& detail, QFAPosition pos, std::span<uint8_t> out);
// Decodes a payload; *name gets the whole name text (parent, "/", long name).
// -1 when the payload is short, the signature or record length is wrong, or the
// name size disagrees with the payload or lacks its terminator.
int UnpackDetailExtend(std::span<const uint8_t> in, CATALOG_PARENT_CHILD_INFO* info, std::string* name);

// Sends the object's detail record (device 0); in local mode it carries the
// position recorded for the object (MyChunkNum, MyChunkOffset).
int PAGKVDBDetail_extend(const PAG_TAPEBACKUPDATA* detail);

// ---- Estimate record: ESTIMATE_STATICTICS, 128 bytes, command UPDATE_ESTIMATE ----
constexpr std::size_t ESTIMATE_STATICTICS_SIZE = 128;
namespace est_layout {
inline constexpr RecordField fileSize{0, 4};
inline constexpr RecordField estimateKBytes{4, 4};
inline constexpr RecordField estimateFiles{8, 4};
inline constexpr RecordField srcPath{12, 80};
inline constexpr RecordField fileName{92, 33};
inline constexpr RecordField nameSpace{125, 1};
inline constexpr RecordField reserved{126, 2};
}  // namespace est_layout
static_assert(est_layout::reserved.end() == ESTIMATE_STATICTICS_SIZE);

struct ESTIMATE_STATICTICS {
  uint32_t fileSize;
  uint32_t estimateKBytes;
  uint32_t estimateFiles;
  char srcPath[80];            // at most 79 characters
  char fileName[33];           // at most 32 characters
  uint8_t nameSpace;
};

void PackEstimate(const STATISTICS_BLOCK& stats, std::span<uint8_t, ESTIMATE_STATICTICS_SIZE> out);
int UnpackEstimate(std::span<const uint8_t> in, ESTIMATE_STATICTICS* est);
// Sends the running totals of the job's statistics block; the argument (the
// final-report flag of the estimate) does not change the record. -1 without a
// statistics block.
int PAGUpdateEstimate(int signal);

// ---- Directory entry lists: PNT_FILELIST, command PT_FILELIST, device 33 ---------
constexpr std::size_t PT_FILELIST_SIZE = 16384;
constexpr std::size_t PT_FILELIST_PATH_SIZE = 1024;  // at most 1023 characters
constexpr uint32_t PT_FILELIST_END = 0xFFFFFFFF;     // count of the closing packet
namespace ptlist_layout {
inline constexpr RecordField count{0, 4};
inline constexpr RecordField path{4, PT_FILELIST_PATH_SIZE};
inline constexpr RecordField names{1028, PT_FILELIST_SIZE - 1028};
}  // namespace ptlist_layout
static_assert(ptlist_layout::path.end() == ptlist_layout::names.offset);
static_assert(ptlist_layout::names.end() == PT_FILELIST_SIZE);

// One packet being filled. The count is kept in host order until packing.
struct PNT_FILELIST {
  uint8_t bytes[PT_FILELIST_SIZE];
  uint32_t count;
  std::size_t used;            // end of the names written so far
};

// Starts an empty packet for the directory path (cut at 1023 characters).
void PTFileListStart(PNT_FILELIST* list, const char* path);
// Appends a name with its terminator; false (and nothing written) when it
// does not fit into the packet.
bool PTFileListAppend(PNT_FILELIST* list, const char* name);
// The packet's bytes with the count stored.
std::span<const uint8_t, PT_FILELIST_SIZE> PTFileListBytes(PNT_FILELIST* list);
// The closing packet: count 0xFFFFFFFF, all else zero.
void PTFileListClosing(std::span<uint8_t, PT_FILELIST_SIZE> out);

struct PT_FILELIST_INFO {
  uint32_t count;              // PT_FILELIST_END for the closing packet
  std::string path;
  std::vector<std::string> names;
};
// -1 when the packet has the wrong size, or the names area does not hold
// `count` non-empty terminated names.
int UnpackPTFileList(std::span<const uint8_t> in, PT_FILELIST_INFO* info);

// Lists the entries of a directory (all but "." and "..") in as many packets
// as they need, then sends the closing packet. 0 also when the directory
// cannot be opened (nothing is sent); otherwise the first failing send's
// result or the closing packet's.
int PAGSendPTFileList(const char* path);

// ---- Web-server agent paths --------------------------------------------------------
// 0 for "Apache..." (also with a leading "\" or "/"), 1 for "Instance..." (same),
// -1 for anything else, null, or shorter than the marker.
int ApacheGetVirtualPathLayer(const char* path);
// An instance-relative path gets its "/Apache" root back. In place in a buffer
// of `size` bytes; -1 (path unchanged) when the result does not fit.
int ApacheRelativePathToFullPath(char* path, std::size_t size);
// Drops the virtual layers (web server, instance, site and, for configuration
// and log files, the kind) from a full web-server path. In place; the result
// is never longer than the input.
void ApacheRestoreTrimVirtualPath(char* path);
