// The server side of the job script: turns a description of a job into the
// framed packets that PAGGetSTBlock reads.
//
// A description holds each record's scalar fields in the record's own in-memory
// structure (host order; its pointer fields are not looked at), and what hangs
// off the record in vectors, optional strings and optional extensions. The
// encoder derives from them what the wire needs:
//   - list counts from the vector sizes (a node's nDeviceItems too, except for
//     a device type without a device list, where the record's own count is sent
//     and nothing follows);
//   - presence words from the optional strings and extensions, and the option
//     bits that announce a node, disk or tape extension and an Oracle
//     extension;
//   - the coding of passwords and account names, as the receiver decodes them,
//     for the encoding variant and server platform of the description.
// Every integer is written big-endian, as the server lays out its records,
// including the fields the agent keeps as sent.
//
// The volume and session headers are the server's own records and travel as
// given (their integers already big-endian).
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/jobscript_records.h"

namespace jse {

using OptString = std::optional<std::string>;

struct FilterDesc {
  KVFILTER rec{};                  // usFilterType as the server means it (7 for size)
  std::vector<std::string> names;  // name-list filters: the names of pszNameList
  bool sendNameList = true;        // name-list filters: a list stream follows
};

struct DiskItemDesc {
  KVDISKITEM rec{};
  OptString path;
  std::vector<std::string> files;  // nFiles and the file list
  // Presence word of the file list; by default non-zero when there are files.
  std::optional<uint32_t> fileListWord;
};

struct DiskOracleDesc {
  KVDDISKEXNEXTORACLE_MULTI_INSTANCE rec{};
  // pszOracleUserName, pszOraclePwd, pszRManCatOwner, pszRManCatPW, pszOffloadHost,
  // pszBackPiecePrefix, pszBackPieceSuffix, pszArchPattern, pszRManScript, pszRManBakTag
  std::array<OptString, 10> strings;
};

struct DiskExDesc {
  KVDDISKEX rec{};
  std::optional<DiskOracleDesc> oracle;
};

struct DiskDesc {
  KVDDISK rec{};
  OptString diskName, diskPW, diskPW2, encryptKey;
  std::vector<FilterDesc> filters;
  std::vector<DiskItemDesc> items;
  std::optional<DiskExDesc> ex;
};

struct NodeOracleDesc {
  KVNODEXNEXTORACLE rec{};
  // pszOracleUserName, pszOraclePwd, pszRManCatOwner, pszRManCatPW, pszRManScript,
  // pszArchPattern, pszRManBakTag (record order)
  std::array<OptString, 7> strings;
};

struct TapeExDesc {
  KVDTAPEX rec{};
  OptString dbaUser, dbaPW;
  std::optional<NodeOracleDesc> oracle;
};

struct TapeItemDesc {
  KVTAPEITEM rec{};
  OptString fileOrDir;
};

struct TapeDesc {
  KVDTAPE rec{};
  OptString deviceGroup, tapeName, sessionPW, path, location;
  // Its presence word is always sent; the string itself only after a disk of
  // file system 46 earlier in the script, as the receiver expects.
  OptString mediaPoolName;
  std::vector<FilterDesc> filters;
  std::vector<TapeItemDesc> items;
  std::optional<TapeExDesc> ex;
};

struct NodeExDesc {
  KVNODEX rec{};
  std::optional<NodeOracleDesc> oracle;
};

struct NodeDesc {
  KVNODE rec{};
  OptString osVer, nodeName, nodeAddr, userName, userPW, beforeNode, afterNode;
  std::vector<FilterDesc> filters;
  std::vector<DiskDesc> disks;  // sent for device types 0 and 2
  std::vector<TapeDesc> tapes;  // sent for device types 1 and 3
  std::optional<NodeExDesc> ex;
};

struct JobRecordDesc {
  KVQJDATATRANSFER rec{};
  std::vector<NodeDesc> sources, dests;
  OptString owner, reportFile, comments, beforeJob, afterJob;
  std::vector<uint32_t> execTimes, exclTimes;
  std::array<OptString, 5> fax;     // server, user, password, fax number, cover page
  std::array<OptString, 6> email;   // server, user, password, MHS dir, MHS id, MHS user
  std::array<OptString, 4> printq;  // server, user, password, queue
  OptString setName, setPW, host;
  std::optional<KVQJDTEX> ex;
};

struct JobScriptDesc {
  NWAG_COMMON_INFO common{};  // presence words are derived, not taken from here
  uint16_t nodeType = 0;      // status word of every record
  std::optional<KVN_CONFIG> config;
  std::optional<JobRecordDesc> jobRecord;
  std::optional<std::array<uint8_t, 520>> volumeHeader;   // wire bytes
  std::optional<std::array<uint8_t, 516>> sessionHeader;  // wire bytes
  std::optional<FilterDesc> apFilter;
  OptString target;
  int newEncType = 0;   // password coding variant the agent was told (NewENCType)
  int srvPlatform = 0;  // 3: a NetWare server (SrvPlatform)
};

// The whole script as framed packets. Fails (false, with a reason) when the
// description cannot be sent: a string or list longer than one packet, or a
// password the codec refuses (no settings loaded).
bool EncodeJobScript(const JobScriptDesc& job, std::vector<uint8_t>& out, std::string* why = nullptr);

// Building blocks, for tests and tools that need scripts the encoder would not
// write (wrong record types, counts without records, cut-off scripts).
bool AppendRecord(std::vector<uint8_t>& out, uint8_t type, const void* payload, size_t length,
                  uint16_t status = 0);
bool AppendStream(std::vector<uint8_t>& out, const std::string& bytes, uint16_t status = 0);
// A name list: every name followed by a zero byte.
std::string JoinNameList(const std::vector<std::string>& names);

}  // namespace jse
