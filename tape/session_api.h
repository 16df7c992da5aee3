// The session API: the backup side's view of the tape.
//
// A backup job opens a tape session with the server (PAGInitTape), writes the
// session header, writes its objects (tape/file_writer.h), writes the session
// trailer, closes the tape session, and at the end of the job announces the end
// of the job (or abandons it). Every call turns into packets of the packet
// protocol (net/packet.h) sent by the route in force: straight to the server,
// into the current slot of the packet ring while a backup session packs, or,
// in local mode, to a device agent on this host through net/local_link.h.
//
// All state is process-wide (one job per process, one thread). Results are int
// statuses: 0 success, otherwise the error of the first send or receive that
// failed, or the answer word the server gave, as stated per call.
//
// Local mode: the halves that need the device agent's chunk ring itself (the
// local session trailer, the catalogue exchange, 64 KB session padding, device
// events) are provided by the device layer; until it is installed those calls
// fail with a message naming the call.
#pragma once
#include <cstddef>
#include <cstdint>

#include "net/jobscript.h"
#include "tape/records.h"
#include "transform/compress.h"  // api_COMPFlag, api_ziplevel, api_ziptype, api_zipFileSize, SetCompressionVar

// ---- Process-wide API state ----------------------------------------------------
extern int api_tcpfd2;               // socket to the server; -1 after a broken pipe
extern int api_NetIOBufSize;         // packet slot size of the ring between the agent's processes
extern char api_Homedir[1024];       // agent home directory
extern uint8_t api_TapeFormat;       // session tape format (TAPE_FORMAT_*)
extern int api_FTCRCFlag;            // file checksums in the trailers
extern unsigned char api_CRYPTFlag;  // session encipherment on
extern char api_encryptpasswd[256];  // session password: never log it
extern int api_LocalBackupMode;      // the job writes through a local device agent
extern int api_CurrentFileFd;        // descriptor of the file being sent (local direct reads)
extern uint8_t api_f_status;         // status byte of the current object's trailer
extern uint8_t api_major, api_minor, api_revision, api_nodetype;  // server version and node type
extern uint8_t api_YesSeverity;                                   // 1 once the server version is known

// The job's records, registered when the job script arrives (null before).
extern STATISTICS_BLOCK* api_s;
extern TAPE_JOB_INFO* api_job;
extern KVQJDATATRANSFER* api_qzqj;
extern KVN_CONFIG* api_config;

extern uint32_t MyChunkNum, MyChunkOffset;  // last position taken for the database or the trailer
extern int dagent_g_pre_backup_ok;          // the session's preparation succeeded (backup driver)
extern int dagent_g_span_cancel_flag;       // a device event could not be completed
extern int dagent_g_is_dagent;              // this code runs inside the device agent itself

// ---- Set-up and accessors -------------------------------------------------------------
// Socket, slot size and home of the session layer; installs fnSigPipeHandler for
// SIGPIPE and registers PAGInitializeAPIPointer with the job-script receiver.
void PAGEnvSetup(int socket, int slotSize, const char* home);
// Broken pipe: re-installs itself, closes the server socket and marks it -1
// (also in the packet layer, so later sends fail instead of writing to a
// descriptor number the process may have reused).
void fnSigPipeHandler(int sig);
void PAGInitializeAPIPointer(STATISTICS_BLOCK* stats, TAPE_JOB_INFO* jobinfo, KVQJDATATRANSFER* jobrec,
                             KVN_CONFIG* cfg);

void SetTapeFormat(int format);
int GetTapeFormat();
void SetShareMemorySlotSize(int size);  // api_NetIOBufSize
int GetShareMemorySlotSize();
void SetFTCRCFlag(int on);
int GetFTCRCFlag();
void SetPAGCurrentFd(int fd);
int GetCommFd();
// Local mode, once on, stays on for the process.
void SetPAGLocalBackupMode();
// The local session trailer (catalogue, trailer, 64 KiB padding, end of
// session), installed by the device layer when the job connects to a device agent.
using LocalSessionTrailerFn = int (*)();
extern LocalSessionTrailerFn localWriteSessionTrailer;
void SetKvnOpenVer(int major, int minor, int revision, int nodetype);
// A non-empty password turns encipherment on and is kept; an empty one turns
// it off and leaves the kept password as it was.
void SetEncryptVar(const char* password);

// Rounds an address up to the next multiple of the system page size; null
// stays null, and the address is returned unchanged when the page size is
// unknown.
void* AlignBufferWithSystemPageSize(void* address);
// Packet dump of the packet layer: at log mode exactly 0x50 the first 256
// bytes of MOF and WRITE_STREAM_DATA payloads, above 0x50 every payload whole.
void DetailDebug(int command, const void* buffer, int size);

// ---- Session calls ----------------------------------------------------------------------
// TP_BEGIN_SESSION, TP_RESUME_DAEMON, TP_GET_FREE_BUFFER: each returns the
// failing send's or receive's error code, else the server's answer word.
int PAGClientStartSession(int flag);
int PAGClientResumeJob();
int PAGClientGetFreeBuffers();
// Opens the tape session: 0, or 1 when it could not be opened (the reason is logged).
int PAGInitTape();

// Copies the fields that travel of a session header into a packed 512-byte
// header the caller has zeroed. Mode 0: `source` is an aligned SESSION_HEADER;
// mode 1: `source` is itself a packed header. 0, or -1 for a null argument or
// another mode.
int CopySessionHeader(int mode, unsigned char* destination, const void* source);
// BOS with the packed header. `mode` is not used.
int PAGWriteSessionHeader(int mode, const SESSION_HEADER* header);
// The session trailer: a file header made of '~' bytes.
int PAGWriteSessionTrailer();
// CLOSE_TAPE; stores the kilobyte counts of the answer in the statistics and
// counts the session. The answer's result word, or the failing call's error.
int PAGCloseTape(const char* root, uint32_t startTime);
int PAGClientEndSession();
// End of the job: EOJ and the wait for ACK_EOJ; abandoned job: KVN_ABORT and the wait.
int PAGSendEOJ();
int PAGAgentAbort();

// The cancel state of the job: 0 running, 1 cancel by signal, -1 abort from
// the server or the server is gone. Picks up a pending KVN_ABORT from the
// server socket without waiting.
int PAGWatchAbort();
// PAGWatchAbort for callers that ask for every object: the socket is tested
// at most once per `intervalMs` milliseconds; in between the known state is
// returned. A cancel is still seen within that interval.
int PAGWatchAbortEvery(int intervalMs);
// Work that must run on the walk's thread between objects, where it may send
// (what a helper beside the walk has for the server); run by the timed cancel
// watch above. Null clears it.
void PAGSetBetweenObjects(void (*work)());
// 1 when the server aborted the job (abortjob -1), else 0.
int IsJobCancelledByTask();

// TP_TAPE_DUMMY_WRITE: n filler bytes for an object that came short / n bytes
// handed to the local device agent.
int PAGPadTape(uint32_t n);
int PAGIncXferSize(uint32_t n);
// Keep-alive while a job command runs; usable as a signal handler.
void PAGWatchDog(int sig);
// Number of permanent copies of a media set (grooming). 0 with *count set, the
// answer's non-zero result, or the failing call's error.
int PAGGetPermanentTape(const char* setName, const char* host, const char* volume, int* count);

// ---- Local mode without a device layer ------------------------------------------------
// Logs that `call` needs the device agent's chunk ring, which this process has
// no layer for, and returns -1.
int PAGLocalModeUnavailable(const char* call);
// In local mode, true (after logging) when no device layer is installed.
bool PAGLocalLinkMissing(const char* call);
