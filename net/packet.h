// The packet protocol with the backup server.
//
// Every exchange is a packet: an 8-byte TLI_HEADER (big-endian on the wire)
// followed by blkOffset payload bytes. A packet leaves the agent by one of two
// routes: straight onto the server socket (normal_send), or, while a backup
// session packs into the shared-memory ring, appended to the current ring slot
// (daemon_send) that the pipeline's sender process writes out in one piece.
// Replies are read with rec_cmd (header only) and rec_data (header and
// payload). A packet with command 100, or any reply with status 100, is the
// server's abort: the receive that meets it marks the job aborted and returns
// 100, and every caller unwinds on that.
//
// Results: 0 success, 100 transfer failure or abort, -1 protocol or IPC error,
// 8 (empty ENDF: a dummy job) and 162 (end of session) from rec_data.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// ---- Header ---------------------------------------------------------------
struct TLI_HEADER {
  uint16_t sequenceNo;  // sender's packet counter, wraps at 65536
  uint8_t command;
  uint8_t device;      // sub-code of the sending operation (TLI_DEV_*)
  uint16_t status;     // 0 from the agent; 100 from the server aborts the job
  uint16_t blkOffset;  // payload length
};

constexpr size_t TLI_HEADER_SIZE = 8;
constexpr size_t TLI_OFF_SEQUENCE = 0;
constexpr size_t TLI_OFF_COMMAND = 2;
constexpr size_t TLI_OFF_DEVICE = 3;
constexpr size_t TLI_OFF_STATUS = 4;
constexpr size_t TLI_OFF_LENGTH = 6;
// The header announces at most 65535 payload bytes; the packet buffer keeps
// room for 65536.
constexpr size_t TLI_MAX_PAYLOAD = 65535;
constexpr size_t TLI_PACKET_SIZE = TLI_HEADER_SIZE + 65536;

// Header <-> 8 wire bytes (every field big-endian).
void PackTliHeader(const TLI_HEADER& h, unsigned char out[TLI_HEADER_SIZE]);
TLI_HEADER UnpackTliHeader(const unsigned char in[TLI_HEADER_SIZE]);
// Appends one framed packet (h with blkOffset = length, then the payload) to
// out; used by the stand-in server and the job-script encoder. False, and out
// unchanged, when the payload is longer than a header can announce.
bool AppendTliPacket(std::vector<unsigned char>& out, TLI_HEADER h, const void* payload, size_t length);

// Device byte values.
constexpr uint8_t TLI_DEV_NONE = 0;
constexpr uint8_t TLI_DEV_TRAILER = 17;  // file trailer
constexpr uint8_t TLI_DEV_DUMMY = 18;    // dummy file header (first payload byte '~')
constexpr uint8_t TLI_DEV_DATA = 33;     // data-carrying packets

// ---- Commands ---------------------------------------------------------------
constexpr uint8_t TLI_BOS = 2;
constexpr uint8_t TLI_EOJ = 3;
constexpr uint8_t TLI_REQ_OK = 4;
constexpr uint8_t TLI_REQ_REJ = 5;
constexpr uint8_t TLI_BOF = 6;
constexpr uint8_t TLI_MOF = 7;
constexpr uint8_t TLI_ENDF = 8;
constexpr uint8_t TLI_EOS = 9;
constexpr uint8_t TLI_ASK_DRIVE = 10;
constexpr uint8_t TLI_END_OF_REPORT = 11;
constexpr uint8_t TLI_VOLUME_LIST = 12;
constexpr uint8_t TLI_RAW_DATA = 13;
constexpr uint8_t TLI_LOG_MSG = 14;
constexpr uint8_t TLI_LOG_RPT = 15;
constexpr uint8_t TLI_LOG_RSD = 16;
constexpr uint8_t TLI_ACK_EOJ = 17;
constexpr uint8_t TLI_KVDB_BEGIN_SESSION = 20;
constexpr uint8_t TLI_KVDB_END_SESSION = 21;
constexpr uint8_t TLI_KVDB_DETAIL = 22;
constexpr uint8_t TLI_GET_PERMANENT_TAPE = 23;
constexpr uint8_t TLI_KVDB_GET_TP_SESSIONSIZE = 24;
constexpr uint8_t TLI_FS_QFA_LOCATE = 26;
constexpr uint8_t TLI_TP_TAPE_DUMMY_WRITE = 30;
constexpr uint8_t TLI_TP_BEGIN_SESSION = 31;
constexpr uint8_t TLI_TP_RESUME_DAEMON = 32;
constexpr uint8_t TLI_TP_END_SESSION = 33;
constexpr uint8_t TLI_TP_GET_FREE_BUFFER = 34;
constexpr uint8_t TLI_READ_FILE_HEADER = 40;
constexpr uint8_t TLI_READ_TAPE_DATA = 41;
constexpr uint8_t TLI_SKIP_TAPE_DATA = 42;
constexpr uint8_t TLI_CLOSE_TAPE = 43;
constexpr uint8_t TLI_UPDATE_ESTIMATE = 44;
constexpr uint8_t TLI_UPDATE_GROOM_LOG = 45;
constexpr uint8_t TLI_UPDATE_USER_LOG = 46;
constexpr uint8_t TLI_WATCH_DOG = 47;
constexpr uint8_t TLI_READ_EXT_DATA = 48;
constexpr uint8_t TLI_SEVERITY_LOG_MSG = 50;
constexpr uint8_t TLI_WRITE_STREAM_HEADER = 52;
constexpr uint8_t TLI_WRITE_STREAM_DATA = 53;
constexpr uint8_t TLI_BOF_RAW = 54;
constexpr uint8_t TLI_RSD_RAW = 55;
constexpr uint8_t TLI_KVDB_UNIXIMAGE = 56;
constexpr uint8_t TLI_PT_FILELIST = 57;
constexpr uint8_t TLI_NO_RD_AFTER_WR = 64;
constexpr uint8_t TLI_SESSION_READ = 65;
constexpr uint8_t TLI_GET_SHM = 66;
constexpr uint8_t TLI_UAGIPC = 67;
constexpr uint8_t TLI_AGENT_INFO = 68;
constexpr uint8_t TLI_RELEASE_GROUP = 72;
constexpr uint8_t TLI_KVDB_DETAIL_EX = 81;
constexpr uint8_t TLI_KVN_ABORT = 100;
constexpr uint8_t TLI_OPAQUE_DATA = 153;
constexpr uint8_t TLI_CATALOG_FILE = 156;
constexpr uint8_t TLI_SRC_OPAQUE_DATA = 157;
constexpr uint8_t TLI_PROGRESS = 159;

// Name of a command for debug lines; "UNKNOWN" for codes without one.
const char* cmdstr(int code);

// ---- Process state -------------------------------------------------------------
// This process's packet counter (every packet built takes the next number).
extern uint16_t TliSequenceNo;
// The header of the next packet this process builds (takes a sequence number).
TLI_HEADER NextTliHeader(unsigned char cmd, size_t length, unsigned char device);
// Process role; 3 is the disk side of a backup pipeline, which packs session
// packets into the ring.
constexpr int CUR_MODE_BACKUP = 3;
void SetCurMode(int mode);
int GetCurMode();
// Ring (packing) mode: on between the start and the end of a backup session.
void SetShareMemoryMode(int on);
int GetShareMemoryMode();

// ---- Sending ------------------------------------------------------------------
// Sends one packet by the route in force (local device agent, ring, socket).
int cmd_and_data(unsigned char cmd, const void* buffer, size_t length, unsigned char device);
// One packet whose payload is buffer1 then buffer2; the log's forwarding hook.
int cmd_and_data1(unsigned char cmd, const void* buffer1, uint16_t size1, const void* buffer2,
                  uint16_t size2);
// Direct send on the server socket tcpfd2, under the send lock.
int normal_send(unsigned char cmd, const void* buffer, size_t length, unsigned char device);
// Appends one packet to the current ring slot. 0 or -1.
int daemon_send(unsigned char cmd, const void* buffer, size_t length, unsigned char device);
// Takes a free ring slot and makes it the (empty) current slot. 0 or -1.
int ResetOutBufIndex();
// Sends an empty REQ_OK.
int RespondTask();
// Announces the ring's identifiers to the server; returns its 4-byte reply.
int PAGSendIPC();

// Serialise direct sends with the ring's sender process (semaphore 3 of the
// ring, taken with undo so a dying holder releases it). No-ops without a ring.
int ScanMergeSendLock();
int ScanMergeSendUnLock();

// ---- Receiving ------------------------------------------------------------------
// Reads header-only replies until the expected command; unexpected aborts mark
// the job aborted and are skipped. 0, -1 (other command), 100.
int rec_cmd(int expected);
// Reads a reply header and its payload into buffer (at most size bytes; a
// longer payload is cut and its excess read and dropped).
int rec_data(void* buffer, size_t size);
// Reads one header, fields in host order.
int rec_cmd2(TLI_HEADER* header);
// Reads min(n, max) payload bytes into buffer, and drops the rest of an n-byte
// payload so the next header is read where it starts.
int rec_data2(void* buffer, size_t n, size_t max);

// ---- Byte-order hooks of the record converters ------------------------------------
// Tape records keep little-endian integers: on this platform these return the
// value unchanged.
uint16_t wordswap(uint16_t v);
uint32_t longswap(uint32_t v);
// Unconditional byte reversal in place.
void JustWordswap(uint16_t* v);
void JustLongswap(uint32_t* v);
