// The two halves of a restore pipeline.
//
// The reader (the parent process, unix_ws_restore) reads the session from
// the server into the slots of the packet ring; the writer (the child,
// paraWriteDaemon) drains them through the stream parser and hands every
// entry the job's selection admits to the object state machine, which
// recreates it under the destination, the writer's working directory.
//
// Whole-session restores stream the session from its start. A restore by
// selection positions the tape for each selected item at the item's tape
// address (QFA chunk and offset): the writer tells the reader through the
// ring's environment block which chunk it needs next (NextQFAChunk) and
// holds or releases it (MoreChunk); the reader locates only when that chunk
// lies beyond what it has read (LastQFAChunk), so items in slots already read
// cost no locate.
//
// The pipelines themselves (node_restore, node_compare) belong to the agent
// program: agent/read_pipelines.h.
#pragma once
#include <cstddef>
#include <cstdint>

#include "net/jobscript_records.h"
#include "tape/records.h"
#include "tape/session_state.h"

// ---- Ring geometry of restore and compare ----------------------------------------------
// Session bytes per slot: four 16 KB chunks.
constexpr int RESTORE_SLOT_BYTES = 65536;
// A session read puts its 4-byte status word in front of the data, so the
// ring's slots hold that much more.
constexpr int RESTORE_RING_SLOT_SIZE = RESTORE_SLOT_BYTES + 4;
constexpr int RESTORE_CHUNK = 16384;

// ---- Slot headers ---------------------------------------------------------------------------
// Status, chunk count and first chunk of a slot (host order, see
// restore/stream_parser.h).
struct RestoreSlotHeader {
  int16_t status;
  int16_t numchk;
  int32_t startchk;
};
RestoreSlotHeader GetRestoreSlotHeader(const unsigned char* slot);
void SetRestoreSlotHeader(unsigned char* slot, int16_t status, int16_t numchk, int32_t startchk);

// Chunks of 16,384 bytes needed for bytes (rounded up).
int ToMod16K(long long bytes);
// The slot counts whole chunks: the bytes between the last one read (valid)
// and the end of its chunk are zeroed, so that a session cut short never
// shows the parser what an earlier slot left there.
void ClearSlotTail(unsigned char* data, long long valid);

// 1 when the job restores the whole session: no tape items, a raw-device
// session, or a first item at chunk 0 with offset 0 or 512.
int IsWholeSessionJob(const KVDTAPE* tape);

// ---- Reader ----------------------------------------------------------------------------------
// Called by a whole-session reader before it takes a slot: with the ring full
// the writer is the slower side, so the reader lets it drain a quarter of the
// ring (polling in 1 ms naps) instead of waiting on the free-slot semaphore,
// where every slot the writer releases would wake the reader again. Returns
// at once when the ring has room, the writer has stopped or the job aborts.
void WaitForRingRoom();

// Reads the session into the ring until its end, a failure, or the writer's
// childpause. 0 (also when the session ended normally), -1 on a ring or
// positioning failure, or the failing read status. options are logged only.
int unix_ws_restore(ROOT* root, uint32_t options);
// In a job that reads from a local device agent (its segment found at the
// job's start), attaches the agent's chunk ring and switches the tape reads to
// it: 0, also when the job reads from the server, or -1 with the message logged.
int AttachLocalReadRing();
// True when the job connected to a local device agent for its reads (the
// segment is attached later, by AttachLocalReadRing).
bool JobReadsFromLocalDeviceAgent();
// True when the reads come from a local device agent: they start at the
// session's first byte, where the server's start after the leading block.
bool ReadsFromLocalDeviceAgent();

// ---- Writer ----------------------------------------------------------------------------------
// Path state of the writer (process globals).
constexpr std::size_t LOCAL_FULL_PATH_SIZE = 8192;   // prefix + a parser path
constexpr std::size_t LOCAL_DEST_PATH_SIZE = 9300;   // destination + "/" + the above
extern char LocalFullPath[LOCAL_FULL_PATH_SIZE];    // the entry's full source path
extern char* endCommonSrcDir;                        // where the parser writes the relative path
extern int pathOffset;                               // start of the part reproduced
extern char LocalDestPath[LOCAL_DEST_PATH_SIZE];    // the entry's destination path
extern const char* dmSrcStr;                         // filter base of the item in hand
extern int dmSrcLen;

// The job report calls of the writer; installed by the program (the report
// writer lives above this library). Nothing is reported while they are null.
extern void (*RestoreBeginReportHook)(const char* destination);
extern void (*RestoreItemReportHook)(const char* path, uint32_t size, uint32_t date, uint32_t time,
                                     uint32_t mode, int isDir);

// The writer child: the job status (0 success, else the failing code); it
// ends by pausing until the parent's release of the ring ends it. Returns
// only when it could not start (no ring).
int paraWriteDaemon(int connfd, const char* destDir);
// Every entry of the session: 0 at its end, 100 on abort, else the failure.
int SessionRestore(uint32_t options, const char* destination);
// The entries of one selected item: 0 when done, 162 at the end of the
// session, 100 on abort, else the failure.
int PSRestoreItem(const KVTAPEITEM* item, uint32_t options, const char* destination);
// One entry: 0 or 1 to go on, 162 when the reader marked the end of the data,
// 100 fatal, else a status that ends the loop.
int unix_RestoreFile(FILE_HEADER* h);
// The selection, the directory stack, the commands, data, padding and
// trailer of the entry in fh; isDir is 0x10 for a directory.
int InterRestoreWS(int isDir);
// Keeps the stack of enclosing directories in step with the directory name,
// applying the attributes of each directory it leaves. 0 or -1.
int CheckDStack(const FILE_HEADER* status, const char* directoryName);
// A tar or cpio member name placed relative to CommonSrcDir, written at dst
// (room bytes). 0, or -1 when CommonSrcDir is empty or it does not fit.
int GetFull(char* dst, const char* name, std::size_t room);
int GetFull(char* endCommonSrcDir, const char* name);
// Removes the first of two copies of CommonSrcDir at the front of path.
void EliminateDoubleSrcDir(char* path);
