// Wire layouts of the job script records: sizes, the offsets of the presence
// words, and one field list per record that both the receiver (unpack) and the
// encoder (pack) walk, so the two directions cannot drift apart.
//
// The server lays its records out in its own 32-bit layout with big-endian
// integers. Fields converted on receipt go through `u16`/`u32`; fields kept
// "as sent" go through `as16`/`as32`: the encoder still writes them big-endian,
// as the server does, and the receiver stores the bytes as they came.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "common/byteorder.h"
#include "net/jobscript_records.h"

namespace jsw {

// Record sizes on the wire.
constexpr unsigned COMMON_INFO_SIZE = 132;
// The five words in ConfigFields end at 16 + 4 = 20, so this record has no gaps.
constexpr unsigned CONFIG_SIZE = 20;
// The last field in KvqjdtFields sits at 287; bytes 288 to 291 belong to no field or presence word
// named here.
constexpr unsigned KVQJDT_SIZE = 292;
constexpr unsigned KVNODE_SIZE = 100;
constexpr unsigned FILTER_SIZE = 32;
constexpr unsigned VOLUME_HEADER_SIZE = 520;
constexpr unsigned SESSION_HEADER_SIZE = 516;
constexpr unsigned KVDTAPE_SIZE = 72;
constexpr unsigned KVTAPEITEM_SIZE = 32;
constexpr unsigned KVDDISK_SIZE = 52;
constexpr unsigned KVDISKITEM_SIZE = 32;
constexpr unsigned KVDTAPEX_SIZE = 64;
constexpr unsigned KVDDISKEX_SIZE = 64;
constexpr unsigned KVNODEX_SIZE = 64;
constexpr unsigned KVQJDTEX_SIZE = 512;
constexpr unsigned DISKEXORACLE_SIZE = 420;
constexpr unsigned NODEXORACLE_SIZE = 136;
constexpr unsigned RECORD_HEADER_SIZE = 8;
constexpr unsigned MAX_PAYLOAD = 65535;  // blkOffset is 16 bits
// Integer division gives 16383 four-byte entries, or 65532 bytes; one more would need 65536 and no
// longer fit a 16-bit length.
constexpr unsigned MAX_TIMES = MAX_PAYLOAD / 4;

// Presence words (offsets inside their record).
namespace common {
// CommonFields stops at byte 23, so these six words at 24 to 47 are untouched by the field list
// and have to be handled separately.
constexpr unsigned vh = 24, sh = 28, ap_filter = 32, target = 36, pConfig = 40, pQJobBuf = 44;
}
namespace kvqjdt {
// Presence words lie between scalar fields: this one at 16 falls between nSourceItems at 12 and
// nDestItems at 20. KvqjdtFields skips their offsets.
constexpr unsigned pSourceList = 16, pDestList = 24;
constexpr unsigned pszOwner = 28, pszReportFile = 32, pszComments = 36, pszBeforeJob = 40,
                   pszAfterJob = 44;
// The base 56 is the one KvqjdtFields passes to SchedFields. The results, 76 and 84, are the gaps
// that list leaves at o + 20 and o + 28; move the schedule block and both places must change
// together.
constexpr unsigned pulExecTimes = 56 + 20, pulExclTimes = 56 + 28;
// First of five consecutive 4-byte words, 132 to 151, which is why the next word starts at 152. In
// the same way Email's six words run from 156 to 179 and PrintQ's four from 180 to 195.
constexpr unsigned Fax = 132;      // five strings
constexpr unsigned pKVQJDTEx = 152;
constexpr unsigned Email = 156;    // six strings
constexpr unsigned PrintQ = 180;   // four strings
// Both words lie inside the block that ApInfoFields walks from 196. That list starts at o + 8 and
// so leaves them alone.
constexpr unsigned pszSetName = 196, pszSetPW = 200;
constexpr unsigned pszHost = 260;
}  // namespace kvqjdt
namespace kvnode {
constexpr unsigned pszNodeOSVer = 4, pszNodeName = 8, pszNodeAddr = 12, pszUserName = 16,
                   pszUserPW = 20, pvFilterList = 28, pvDeviceList = 40, pszBeforeNode = 44,
                   pszAfterNode = 48, pKVNodeX = 96;
}
namespace kvnodex {
constexpr unsigned pvNextExtension = 60;
}
namespace nodexoracle {
// Seven words of 4 bytes fill 0 to 27; the numeric fields in NodexOracleFields follow at 28.
constexpr unsigned strings = 0;  // seven strings
constexpr unsigned count = 7;
}  // namespace nodexoracle
namespace kvddisk {
constexpr unsigned pszDiskName = 0, pszDiskPW = 4, pvFilterList = 12, pKVDiskItemList = 20,
                   pszDiskPW2 = 36, pszEncryptKey = 44, pKVDDiskEx = 48;
}
namespace kvddiskex {
constexpr unsigned pvNextExtension = 60;
}
namespace diskexoracle {
// Ten words of 4 bytes fill 0 to 39, and DiskexOracleFields starts its numeric fields at 40.
constexpr unsigned strings = 0;  // ten strings
constexpr unsigned count = 10;
}  // namespace diskexoracle
namespace kvdiskitem {
constexpr unsigned pszPath = 0, pszFileList = 8;
}
namespace kvdtape {
constexpr unsigned pszDeviceGroup = 0, pszTapeName = 4, pszSessionPW = 20, pvFilterList = 36,
                   pKVTapeItemList = 44, pszPath = 56, pszLocation = 60, pszMediaPoolName = 64,
                   pKVDTapeX = 68;
}
namespace kvdtapex {
constexpr unsigned pszDBAUser = 0, pszDBAPW = 4, pvNextExtension = 60;
}
namespace kvtapeitem {
constexpr unsigned pszFileorDir = 8;
}
namespace filter {
constexpr unsigned pszNameList = 8;
}

// Volume and session header fields converted on receipt.
namespace vh {
// From previousSessions at 70 to tape_time at 120 there are 50 bytes, which gives each of the
// nPrevious = 25 entries two bytes. Some offsets are odd, such as 19, so these fields cannot be
// reached through aligned pointers.
constexpr unsigned formatCode = 0, signature = 2, sequence = 19, randomID = 30, sessions = 32,
                   volumeName = 46, previousSessions = 70, nPrevious = 25, tape_time = 120,
                   expiration_date = 124;
}
namespace sh {
// The tail constants below map wire bytes 456 to 494 to bytes 475 to 513 in memory, still within
// the 516 of SESSION_HEADER_SIZE. The two ranges overlap, so a move inside one buffer needs
// memmove or a separate source.
constexpr unsigned signature = 0, sessionType = 284, tapeNumber = 332, startTime = 336;
// The record's tail moves to the in-memory layout's tail.
constexpr unsigned headLength = 475, tailFrom = 456, tailTo = 475, tailLength = 39;
}  // namespace sh

// ---- The field codec -----------------------------------------------------------
struct Unpack {
  // Start of one record on the wire. No method checks bounds, so the whole record must be present
  // before a field list runs over it.
  const uint8_t* b;
  void u16(unsigned off, uint16_t& v) const { v = dz::get_be16(b + off); }
  void u32(unsigned off, uint32_t& v) const { v = dz::get_be32(b + off); }
  // Wire bytes 12 34 give 0x1234 through u16 but 0x3412 here, which a little-endian host stores as
  // 12 34 again. Code that uses such a field as a number has to swap it first.
  void as16(unsigned off, uint16_t& v) const { v = dz::get_le16(b + off); }
  void as32(unsigned off, uint32_t& v) const { v = dz::get_le32(b + off); }
  void u8(unsigned off, uint8_t& v) const { v = b[off]; }
  void bytes(unsigned off, void* v, size_t n) const { std::memcpy(v, b + off, n); }
};

// Mirrors the method names and argument order of Unpack, so one template can walk a record in
// either direction. It writes just the bytes a field list names; gaps and presence words keep
// whatever the buffer held before.
struct Pack {
  uint8_t* b;
  void u16(unsigned off, const uint16_t& v) const { dz::put_be16(b + off, v); }
  void u32(unsigned off, const uint32_t& v) const { dz::put_be32(b + off, v); }
  // Takes a value in host order, unlike the one Unpack::as16 leaves behind. Unpacking a field kept
  // as sent and packing it again on a little-endian host therefore reverses its bytes: 12 34
  // becomes 34 12.
  void as16(unsigned off, const uint16_t& v) const { dz::put_be16(b + off, v); }
  void as32(unsigned off, const uint32_t& v) const { dz::put_be32(b + off, v); }
  void u8(unsigned off, const uint8_t& v) const { b[off] = v; }
  void bytes(unsigned off, const void* v, size_t n) const { std::memcpy(b + off, v, n); }
};

// Each Fields() names the scalar fields of one record at their wire offsets.
// R is the record or a const record, C one of the codecs above.

template <class C, class R>
void CommonFields(const C& c, R& r) {
  c.u32(0, r.jobType);
  c.u32(4, r.sessionNumber);
  c.u32(8, r.currNodeNumber);
  c.u32(12, r.currDeviceNumber);
  c.u32(16, r.apFlag);
  c.u32(20, r.mode);
}

// Every field here is kept as sent. On a little-endian host a maxProcess of 4 arrives as
// 0x04000000 and stays so until a reader swaps it.
template <class C, class R>
void ConfigFields(const C& c, R& r) {
  c.as32(0, r.maxProcess);
  c.as32(4, r.broadCastFreq);
  c.as32(8, r.flags);
  c.as32(12, r.cacheBufferThreshold);
  c.as32(16, r.actLogNDays);
}

// The argument o is where the schedule block starts in the enclosing record. With o = 56,
// dtSubmitted is at 56 and reserved at 100, leaving 4 bytes before the OpenFileInfo fields at 104.
template <class C, class R>
void SchedFields(const C& c, unsigned o, R& s) {
  c.u32(o + 0, s.dtSubmitted);
  c.u32(o + 4, s.dtExecuteOn);
  c.u16(o + 8, s.nMonths);
  c.u16(o + 10, s.nDays);
  c.u16(o + 12, s.nHours);
  c.u16(o + 14, s.nMinutes);
  c.u16(o + 16, s.fSkipWeekdays);
  c.u16(o + 18, s.nExecTimes);
  c.u32(o + 24, s.nExclTimes);
  c.u16(o + 32, s.usScheduleMode);
  c.u16(o + 34, s.nFilterSchedItems);
  c.u32(o + 40, s.dtRescheduleTime);
  // The length comes from the record's own array, so resizing that array also changes how many
  // wire bytes are copied, here and in the other lists that use sizeof.
  c.bytes(o + 44, s.reserved, sizeof s.reserved);
}

// With o = 196 the last field, dtDefaultExecuteTime, takes 252 to 255 and ends right before
// fOptions of the enclosing record at 256.
template <class C, class R>
void ApInfoFields(const C& c, unsigned o, R& a) {
  c.u16(o + 8, a.nAPMethod);
  c.u16(o + 10, a.nPadding1);
  c.u16(o + 12, a.nPadding2);
  c.u16(o + 14, a.nKVAPMethod);
  c.u16(o + 20, a.nSaveMonthly);
  c.u16(o + 22, a.nSaveWeekly);
  c.u16(o + 24, a.nSaveDaily);
  c.as16(o + 26, a.nPadding3);
  c.bytes(o + 28, a.aucInternal, sizeof a.aucInternal);
  c.u32(o + 40, a.fOptions);
  c.u16(o + 44, a.nMonths);
  c.u16(o + 46, a.nCopies);
  c.u32(o + 56, a.dtDefaultExecuteTime);
}

// Walks the fixed part of the job record and hands its two nested blocks to SchedFields and
// ApInfoFields with their base offsets. The lists and strings behind the presence words are not
// followed here.
template <class C, class R>
void KvqjdtFields(const C& c, R& r) {
  c.u32(0, r.ulJobID);
  c.u16(4, r.usJobType);
  c.u16(6, r.usJobPosition);
  c.u16(8, r.usJobStatus);
  c.u16(10, r.nScriptType);
  c.u32(12, r.nSourceItems);
  c.u32(20, r.nDestItems);
  c.u16(48, r.usBeforeJobWait);
  c.u16(50, r.usJobMethod);
  c.u16(52, r.OnConflictMethod);
  c.u16(54, r.usAlertFlags);
  SchedFields(c, 56, r.Schedule);
  c.u32(104, r.OpenFileInfo.fActions);
  c.u32(108, r.OpenFileInfo.fMethods);
  c.u16(112, r.OpenFileInfo.nRetryCount);
  c.u16(114, r.OpenFileInfo.nRetryInterval);
  c.bytes(116, r.OpenFileInfo.aucReserved, sizeof r.OpenFileInfo.aucReserved);
  ApInfoFields(c, 196, r.APInfo);
  c.u32(256, r.fOptions);
  // This count stays as sent although nSourceItems and nDestItems are converted. On a
  // little-endian host 3 filters read as 0x03000000, so swap it before using it as a loop limit.
  c.as32(264, r.nFilterItems);
  c.u16(284, r.usPreExitCode);
  c.u8(286, r.cHostType);
  c.u8(287, r.cPadding);
}

// The retention, copy and master-job fields are converted only for a staging
// job; `staging` comes from fOptionsEx, which is always converted.
template <class C, class R>
void KvqjdtexFields(const C& c, R& r, bool staging) {
  c.as32(0, r.InterleafInfo.fOptions);
  c.as16(4, r.InterleafInfo.usMaxPriority);
  c.as16(6, r.InterleafInfo.usMaxThreads);
  c.bytes(8, r.InterleafInfo.reserved, sizeof r.InterleafInfo.reserved);
  c.bytes(32, r.reserved1, sizeof r.reserved1);
  // Listed ahead of lower offsets, but reading it here does not set `staging`, which is passed by
  // value. A caller that unpacks must therefore look at this word before the call.
  c.u32(100, r.fOptionsEx);
  // The choice matters on receipt only: in Pack, u32 and as32 write the same big-endian bytes, so
  // the encoder's output does not depend on `staging`.
  auto w32 = [&](unsigned off, auto& v) { staging ? c.u32(off, v) : c.as32(off, v); };
  auto w16 = [&](unsigned off, auto& v) { staging ? c.u16(off, v) : c.as16(off, v); };
  w32(92, r.ulRetentionTimeForFullBkp);
  w32(96, r.ulRetentionTimeForIncOrDiffBkp);
  w32(104, r.maxNumberOfStreamsToDisk);
  w32(108, r.ulCopyTimeForFullBkp);
  w32(112, r.ulCopyTimeForIncOrDiffBkp);
  w32(116, r.ulMasterJobNo);
  w32(120, r.ulMasterJobExecTime);
  w32(124, r.ulMasterJobMuxID);
  c.u8(128, r.ucCopyPolicyForFull);
  c.u8(129, r.ucCopyPolicyForIncDiff);
  c.u8(130, r.ucPurgePolicyForFull);
  c.u8(131, r.ucPurgePolicyForIncrDiff);
  c.u8(132, r.ucEligibleForPurgeAhead);
  c.u8(133, r.bPurgeFailedSessions);
  c.u8(134, r.bPurgeCancelledSessions);
  c.u8(135, r.bDSMakeupJobToTape);
  c.u8(136, r.bCreateDMJMakeupJobOnHold);
  c.u8(137, r.bLeaveCatalogsOnDisk);
  c.bytes(138, r.reserved2, sizeof r.reserved2);
  w16(140, r.usDSChunkSize);
  w16(142, r.nRetriesOnNewTapeForDMJMakeup);
  w32(144, r.ulRetentionTimeFinalDest);
  c.bytes(148, r.ucWORMMedia, sizeof r.ucWORMMedia);
  c.bytes(152, r.agentOpaqueData, sizeof r.agentOpaqueData);
  c.bytes(184, r.reserved3, sizeof r.reserved3);
  // Kept as sent, whereas fOptionsEx at 100 is converted; tests on the two flag words need
  // different byte orders on a little-endian host.
  c.as32(504, r.fOptions);
}

template <class C, class R>
void KvnodeFields(const C& c, R& r) {
  c.u16(0, r.usNodeType);
  c.u16(2, r.usNodeOS);
  c.u32(24, r.nFilterItems);
  c.u16(32, r.usDeviceType);
  c.u16(34, r.usInterleafPriority);
  c.u32(36, r.nDeviceItems);
  c.u16(52, r.usBeforeNodeWait);
  c.u16(54, r.fOptionsEx);
  c.u32(56, r.fOptions);
  c.u16(60, r.APGroom.nMonths);
  c.u16(62, r.APGroom.nCopies);
  c.u32(64, r.APGroom.nFilterItems);
  c.u32(72, r.APGroom.fOptions);
  c.bytes(76, r.APGroom.reserved, sizeof r.APGroom.reserved);
  // The node's exit code is kept as sent, while the job record's field of the same name is
  // converted in KvqjdtFields.
  c.as16(88, r.usPreExitCode);
  c.as16(90, r.nPadding2);
}

template <class C, class R>
void KvnodexFields(const C& c, R& r) {
  c.bytes(0, r.reserved, sizeof r.reserved);
  c.u32(56, r.fOptions);
}

template <class C, class R>
void NodexOracleFields(const C& c, R& r) {
  using T = std::remove_const_t<R>;
  // Table order is wire order: entry i sits at 28 + 4 * i, so the first is at 28 and the last, i =
  // 18, at 100, ending where reserved begins at 104. Inserting or swapping a name moves fields on
  // the wire.
  uint32_t T::*const f[] = {
      &T::ulRestoreTime,    &T::ulRecUntilTime,    &T::ulArchFromTime,   &T::ulArchUntilTime,
      &T::uiRecUntilSCN,    &T::uiRecUntilLogSeq,  &T::uiChannels,       &T::uiRestoreMethod,
      &T::uiArchFromSCN,    &T::uiArchUntilSCN,    &T::uiArchFromLogSeq, &T::uiArchUntilLogSeq,
      &T::uiThread,         &T::uiRecThread,       &T::uiBlockSize,      &T::uiValBackUpSet,
      &T::uiArchLogSel,     &T::uiRecoveryType,    &T::uiPadding1};
  // Catches an added or dropped entry, but not two entries that changed places.
  static_assert(sizeof f / sizeof f[0] == 19);
  for (unsigned i = 0; i < 19; ++i) c.u32(28 + 4 * i, r.*f[i]);
  c.bytes(104, r.reserved, sizeof r.reserved);
}

template <class C, class R>
void KvddiskFields(const C& c, R& r) {
  c.u32(8, r.nFilterItems);
  c.u32(16, r.nDiskItems);
  c.u16(24, r.usFileSystem);
  c.u16(26, r.usInterleafPriority);
  c.u32(28, r.fOptions);
  c.bytes(32, r.aucInternal, sizeof r.aucInternal);
}

template <class C, class R>
void KvddiskexFields(const C& c, R& r) {
  c.u16(0, r.nCompareFirstMB);
  c.u16(2, r.usTapeSequence);
  c.u16(4, r.usTapeSession);
  c.bytes(6, r.reserved, sizeof r.reserved);
  c.u32(56, r.fOptions);
}

template <class C, class R>
void DiskexOracleFields(const C& c, R& r) {
  using T = std::remove_const_t<R>;
  // Works like the table in NodexOracleFields, from base 40: the last entry, i = 20, is at 120 and
  // ends where pszOpaque begins at 124.
  uint32_t T::*const f[] = {
      &T::fOptions,         &T::ulArchFromTime,    &T::ulArchUntilTime,    &T::uiIncrementalLevel,
      &T::uiChannels,       &T::uiBackPieceSize,   &T::uiReadRate,         &T::uiFilesPerBackSet,
      &T::uiMaxOpenFiles,   &T::uiSetSize,         &T::uiBlockSize,        &T::uiCopies,
      &T::uiArchLogSel,     &T::uiThread,          &T::uiArchFromSCN,      &T::uiArchUntilSCN,
      &T::uiArchFromLogSeq, &T::uiArchUntilLogSeq, &T::uiWaitForDriveTime, &T::uiMasterJobID,
      &T::uiDummyJobID};
  static_assert(sizeof f / sizeof f[0] == 21);
  for (unsigned i = 0; i < 21; ++i) c.u32(40 + 4 * i, r.*f[i]);
  c.bytes(124, r.pszOpaque, sizeof r.pszOpaque);
  c.u32(380, r.uiPadding1);
  // A written-out length, since 384 + 36 = 420 is exactly DISKEXORACLE_SIZE. The record's array
  // must hold at least these 36 bytes.
  c.bytes(384, r.reserved, 36);
}

template <class C, class R>
void KvdiskitemFields(const C& c, R& r) {
  c.u32(4, r.nFiles);
  c.u32(12, r.fOptions);
  // Kept as sent, unlike fOptions just before it.
  c.as32(16, r.fOptionsEx);
  c.bytes(20, r.reserved, sizeof r.reserved);
}

template <class C, class R>
void KvdtapeFields(const C& c, R& r) {
  // Two bytes on the wire and in the record, despite the ul prefix; the stream number follows
  // directly at 10.
  c.u16(8, r.ulTapeID);
  c.u8(10, r.ucStreamNum);
  c.u8(11, r.ucReserved);
  c.u16(12, r.usTapeSeq);
  c.u16(14, r.usSessionNum);
  c.u32(16, r.ulQFABlockNum);
  c.u16(24, r.nNewTapeMethod);
  c.u16(26, r.nSpanTapeMethod);
  c.u16(28, r.nNewTapeTimeout);
  c.u16(30, r.nSpanTapeTimeout);
  c.u32(32, r.nFilterItems);
  c.u32(40, r.nTapeItems);
  c.u16(48, r.usFileSystem);
  c.u16(50, r.nPadding1);
  c.u32(52, r.fOptions);
}

template <class C, class R>
void KvdtapexFields(const C& c, R& r) {
  c.u32(8, r.ulDBARestoreTime);
  c.bytes(12, r.reserved, sizeof r.reserved);
  c.as32(52, r.fOptionsEx);
  c.u32(56, r.fOptions);
}

template <class C, class R>
void KvtapeitemFields(const C& c, R& r) {
  c.u32(0, r.ulQFAChunkNum);
  c.u16(4, r.usQFAChunkOffset);
  c.u16(6, r.nPadding1);
  c.u32(12, r.fOptions);
  c.bytes(16, r.reserved, sizeof r.reserved);
}

// Filters: the type word decides the layout. A size filter keeps its type word
// as sent; a type the agent does not know is left entirely as sent.
inline bool FilterHasNameList(uint16_t type) {
  // Also tells whether offset 8 is the presence word filter::pszNameList. In a time-range or size
  // filter the same bytes hold ulStartTime or ulLowSize, so they must not be taken for a presence
  // word there.
  return type == KVFILTER_TYPE_VOLUME || type == KVFILTER_TYPE_FILE || type == KVFILTER_TYPE_DIR ||
         type == KVFILTER_TYPE_DIRNAME;
}

// The type word at offset 0 is not handled here: the caller passes its value in host order and
// stores the word itself. The branches reuse offsets from 4 on for different fields, so a wrong
// type mixes up widths and meanings.
template <class C, class R>
void FilterLayoutFields(const C& c, R& r, uint16_t type) {
  // Converted before the type is looked at. For a type that matches no branch this field would
  // still change, so a filter that must stay entirely as sent must not be passed in.
  c.u16(2, r.nInclExcl);
  if (FilterHasNameList(type)) {
    c.u32(4, r.nItems);
    c.u16(12, r.usDataSize);
  } else if (type == KVFILTER_TYPE_TIMERANGE) {
    c.u16(4, r.nFSFields);
    c.u16(6, r.nTRType);
    c.u32(8, r.ulStartTime);
    c.u32(12, r.ulEndTime);
    c.u16(16, r.nTimeUnit);
    c.u16(18, r.nPadding1);
  } else if (type == KVFILTER_TYPE_ATTRIBUTE) {
    c.u32(4, r.fAttribute);
  } else if (type == KVFILTER_TYPE_SIZE) {
    c.u16(4, r.nSizeType);
    c.u8(6, r.nMultipleType);
    c.u8(7, r.nMultipleType2);
    c.u32(8, r.ulLowSize);
    c.u32(12, r.ulHighSize);
    c.u32(16, r.ulLowSize2);
    c.u32(20, r.ulHighSize2);
  }
}

}  // namespace jsw
