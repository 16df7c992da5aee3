// The agent's side of the device-agent chunk ring (device/segment has the
// layout). During a local backup the agent produces: it maps sets of chunks
// (runs of consecutive elements) at the ring's tail, fills them and commits
// them; the device agent consumes. During a local restore the agent consumes
// elements at the head. The command channel carries one command and one answer
// at a time.
//
// All state is process-wide, one ring per process.
#pragma once
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "device/segment/dagent_segment.h"

// Sticky ring errors.
constexpr int SHM_ERR_SEMAPHORE = 0x20000000;
constexpr int SHM_ERR_ATTACH = 0x20000002;
constexpr int SHM_ERR_SECOND_SPAN = 0x20000003;
constexpr int SHM_ERR_DEVICE_STATUS = 0x20000004;

constexpr int kMaxChunksPerSet = 1024;

struct CATALOG_FILE_LOCATION {
  uint32_t chunk_num;
  uint32_t offset;
};
static_assert(sizeof(CATALOG_FILE_LOCATION) == dagent::kCatalogLocationSize);

extern void* ctl_;                 // attached segment (null when none)
extern int sem_;                   // its semaphore set
extern uint8_t* elementArea_;      // start of the elements
extern int chunkRatio_;            // elements per chunk
extern int numChunks_;             // chunks per set
extern uint32_t bufChunkSize_;     // bytes per chunk
extern iovec ioVec[kMaxChunksPerSet];
extern int filledChunks_;
extern uint32_t qfaChunk_, qfaChunkOffset_;
extern int SHMModuleError;
extern int write_catalog_file_flag;
extern CATALOG_FILE_LOCATION catalogFileLocation;
extern int gAvailableChunks;
extern int dagent_g_shmid;         // segment id of the device agent this job connected to (-1 none)

// Called for a tape span, purge or cleaning seen while waiting on the ring
// (the session layer's PAGProcessDeviceEvent): 0 when the event was handled.
using DeviceEventHandler = int (*)(int status);
void SetDeviceEventHandler(DeviceEventHandler handler);
int RingDeviceEvent(int status);

// Set-up. initializeLocalSHM also takes the first set of chunks.
int initializeLocalSHM(int id);
int initializeLocalSHM_restore(int id);
int initializeLocalSHM_Oracle_restore(int id);
int initializeVectors();
void DetachLocalSHM();

// Producer.
int getChunks(iovec* set, int k);
int SHMwrite(int chunks);
int SHMWrite(const void* bytes, size_t n);
int SHMPad(size_t n);
int SHMPadChunks(const void* bytes, size_t n);
int SHMFlush();
// Tells the server the bytes committed since it was last told (commits
// report them a megabyte at a time; SHMFlush and the session's end report
// the rest): 0.
int SHMReportTransfer();
// Makes sure a set is in hand (one is taken after a flush): 0 or the ring error.
int SHMCurrentSet();
// Reads up to max bytes of fd with one vectored read into the rest of the
// current set and advances over them (no copy): 0 with *got, or the ring
// error; a failed read returns 0 with *readErrno set.
int SHMReadFd(int fd, size_t max, size_t* got, int* readErrno);
iovec* getNextIoVec(size_t residue);
iovec* getNextIoVecAfterPartialWrite();
void SHMMoveForward(iovec* entry, size_t n);
void SHMMoveBackward(iovec* entry, size_t n);
void SHMMoveForwardWithCare(iovec* entry, size_t n);
void SHMMoveBackwardWithCare(iovec* entry, size_t n);

// Positions.
uint32_t getQFAChunk();
uint32_t getQFAChunkOffset();
uint32_t getBackQFAChunk(uint32_t catalogChunk);
size_t getRemainingSize();
size_t getRemainingSizeForSessionEnd();

// Catalogue start.
void SetWriteCatalogFileFlag();
void CleanWriteCatalogFileFlag();
int IsWriteCatalogFile();
CATALOG_FILE_LOCATION* GetCatalogFileWrittenAddr();

// Consumer.
int SHMread(uint8_t** address, int k, int* got);
int returnBuffer(int k);

// Command channel.
int SHMWriteCmdAndData(int command, const void* data, int length);
int SHMReadData(void* buffer, int* length);

// Status.
int getDaemonStatus();
int getDeviceAgentErrorCode();
// 1 while another process (the device agent) is still attached to the segment.
int DeviceAgentAttached();
// Removes the semaphore set of a device agent that has gone.
void ReleaseDeadDeviceAgent();
