// Small packets that keep the server informed beside the data stream: the
// agent's identity at session start, a summary of every object backed up or
// restored (the job's activity view), restore statistics, whole report files
// (user log, grooming log), and the job's opaque data block.
//
// As for the database records, each payload has one packed layout (named
// offsets, big-endian unless marked), a pure packer, a decoder to a plain
// host-order structure for the stand-in server, and a sender.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "net/jobscript.h"
#include "tape/records.h"

// ---- Agent information: AGENTINFO, 64 bytes, command AGENT_INFO (68) ----------------
constexpr std::size_t AGENTINFO_SIZE = 64;
constexpr uint32_t AGENTINFO_MAX_TLI_DATA = 4096;
constexpr uint32_t AGENT_OPTION_VIRTUAL_HOST = 0x100;  // running on a virtual machine
constexpr const char* AGENT_VIRTUAL_HOST_ENV = "AG_INSTALLED_ON_VMWARE";

namespace agentinfo_layout {
inline constexpr RecordField versionMajor_{0, 1};
inline constexpr RecordField versionMinor_{1, 1};
inline constexpr RecordField buildNumber_{2, 2};
inline constexpr RecordField maxTLIdataSize_{4, 4};  // least significant byte first
inline constexpr RecordField reserved1{8, 4};
inline constexpr RecordField dwAgentOptions{12, 4};
inline constexpr RecordField versionRevision{16, 1};
inline constexpr RecordField servicepack{17, 1};
inline constexpr RecordField usAgentUSB{18, 2};
inline constexpr RecordField encAlgo{20, 4};
inline constexpr RecordField localinfo{24, 28};
inline constexpr RecordField flag{52, 4};
inline constexpr RecordField reserved{56, 8};
}  // namespace agentinfo_layout
static_assert(agentinfo_layout::reserved.end() == AGENTINFO_SIZE);

// Host-order form; the agent fills only the first five fields.
struct AGENTINFO {
  uint8_t versionMajor_;
  uint8_t versionMinor_;
  uint16_t buildNumber_;
  uint32_t maxTLIdataSize_;
  uint32_t dwAgentOptions;
  uint8_t versionRevision;
  uint8_t servicepack;
  uint16_t usAgentUSB;
  uint32_t encAlgo;
  uint32_t flag;
};

// This agent's record: version and build from the identity block ICA, the
// virtual-host option from the environment.
AGENTINFO MakeAgentInfo();
void PackAgentInfo(const AGENTINFO& info, std::span<uint8_t, AGENTINFO_SIZE> out);
int UnpackAgentInfo(std::span<const uint8_t> in, AGENTINFO* info);
int PAGSendAgentInfo();

// ---- Object summary: RAW_RSD, 1,024 bytes, command RSD_RAW (55) ---------------------
constexpr std::size_t RAW_RSD_SIZE = 1024;
constexpr std::size_t RAW_RSD_FILENAME_SIZE = 256;  // at most 255 characters
constexpr std::size_t RAW_RSD_DESTPATH_SIZE = 512;  // at most 511 characters
constexpr uint8_t RSD_NAMESPACE_UNIX = 2;
constexpr int RSD_KIND_DIRECTORY = 16;              // the file header's directory attribute
constexpr uint8_t RSD_TYPE_DIRECTORY = 1;

namespace rawrsd_layout {
inline constexpr RecordField fileSize{0, 4};
inline constexpr RecordField xferSize{4, 4};
inline constexpr RecordField kBytesToTarget{8, 4};
inline constexpr RecordField filesToTarget{12, 4};
inline constexpr RecordField nameSpace{16, 1};
inline constexpr RecordField type{17, 1};
inline constexpr RecordField h_fileSize{20, 4};
inline constexpr RecordField h_xferSize{24, 4};
inline constexpr RecordField fileName{32, RAW_RSD_FILENAME_SIZE};
inline constexpr RecordField destPath{288, RAW_RSD_DESTPATH_SIZE};
inline constexpr RecordField mtime{800, 4};
}  // namespace rawrsd_layout
static_assert(rawrsd_layout::fileName.end() == rawrsd_layout::destPath.offset);
static_assert(rawrsd_layout::destPath.end() == rawrsd_layout::mtime.offset);
static_assert(rawrsd_layout::mtime.end() <= RAW_RSD_SIZE);

struct RAW_RSD {
  uint32_t fileSize;
  uint32_t xferSize;
  uint32_t kBytesToTarget;
  uint32_t filesToTarget;
  uint8_t nameSpace;
  uint8_t type;
  uint32_t h_fileSize;
  uint32_t h_xferSize;
  char fileName[RAW_RSD_FILENAME_SIZE];
  char destPath[RAW_RSD_DESTPATH_SIZE];
  uint32_t mtime;
};

// The summary of one object of the given kind (16 for a directory) and path:
// a directory carries its whole path in destPath, anything else its last
// component in fileName and the rest (or "/") in destPath; a path without "/"
// leaves both empty. With the transfer flag set the job's counters are not
// reported. stats may be null (counters 0).
void FillRawRsd(int kind, int xferFlag, uint32_t sizeLow, uint32_t sizeHigh, const char* path,
                uint32_t mtime, const STATISTICS_BLOCK* stats, RAW_RSD* rsd);
void PackRawRsd(const RAW_RSD& rsd, std::span<uint8_t, RAW_RSD_SIZE> out);
int UnpackRawRsd(std::span<const uint8_t> in, RAW_RSD* rsd);
// Backup (no time) and restore (with the modification time) summaries.
int PAGRsdRaw(int kind, int xferFlag, uint32_t sizeLow, uint32_t sizeHigh, const char* path);
int PAGRsdRaw_e(int kind, int xferFlag, uint32_t sizeLow, uint32_t sizeHigh, const char* path,
                uint32_t mtime);

// ---- Restore statistics: RESTORE_STATICTICS, 132 bytes, command LOG_RSD (16) --------
constexpr std::size_t RESTORE_STATICTICS_SIZE = 132;
namespace reststat_layout {
inline constexpr RecordField fileSize{0, 4};
inline constexpr RecordField xferSize{4, 4};
inline constexpr RecordField kBytesToTarget{8, 4};
inline constexpr RecordField filesToTarget{12, 4};
inline constexpr RecordField destPath{16, 80};
inline constexpr RecordField fileName{96, 33};
inline constexpr RecordField nameSpace{129, 1};
inline constexpr RecordField nFilesMissed{130, 2};  // low 16 bits
}  // namespace reststat_layout
static_assert(reststat_layout::nFilesMissed.end() == RESTORE_STATICTICS_SIZE);

struct RESTORE_STATICTICS {
  uint32_t fileSize;
  uint32_t xferSize;
  uint32_t kBytesToTarget;
  uint32_t filesToTarget;
  char destPath[80];           // at most 79 characters
  char fileName[33];           // at most 32 characters
  uint8_t nameSpace;
  uint16_t nFilesMissed;
};

void PackRestoreStats(const STATISTICS_BLOCK& stats, std::span<uint8_t, RESTORE_STATICTICS_SIZE> out);
int UnpackRestoreStats(std::span<const uint8_t> in, RESTORE_STATICTICS* st);
// -1 without a statistics block.
int PAGLogRsd();

// ---- Report files -------------------------------------------------------------------
constexpr std::size_t REPORT_PACKET_MAX = 2048;

// Sends the file in packets of `command` (UPDATE_GROOM_LOG or UPDATE_USER_LOG)
// of at most 2,048 bytes, then END_OF_REPORT, and deletes the file once it was
// opened. 0 or -1; failures are logged with the path and the reason.
int SendRpt(const char* path, unsigned char command);
// The job's user report (deleted once sent).
int PAGUpdateUserLog(const char* path);
// The grooming report. The file is left in place: the grooming code appends
// it to the host's grooming log afterwards and deletes it itself.
int PAGUpdateGroomLog(const char* path);

// ---- Opaque data ------------------------------------------------------------------------
constexpr std::size_t OPAQUE_DATA_SIZE = 2048;
constexpr int OPAQUE_DUMMY_JOB = 8;  // the server's marker for a database-agent dummy job

// Asks the server for the job's opaque data block into buffer (2,048 bytes):
// 0, OPAQUE_DUMMY_JOB, or the failing send's or receive's code.
int PAGGetOpaqueData(unsigned char* buffer);
