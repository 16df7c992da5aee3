// Job script reception: the server's description of the job, received once at
// the start of the job and kept until the end of the process.
//
// The script is a sequence of records, each framed as one packet whose command
// byte is the record type (net/jobscript_records.h). PAGGetSTBlock reads them
// in the fixed order the server sends them, rebuilds the tree of records in
// memory, decodes the passwords and publishes the result: the statistics block
// KVN_s, the job information `job`, the job record `qzqj` and the
// configuration `config`. FreeJobScript releases it all again.
#pragma once
#include <csignal>
#include <cstdint>

#include "net/jobscript_records.h"

// Job information: what the session layer and the pipelines keep about the job.
struct TAPE_JOB_INFO {
  // 0 running, 1 cancel requested by signal, -1 abort received from the server.
  volatile sig_atomic_t abortjob;
  uint32_t apFlag;                  // backup method
  uint32_t mode;                    // 0 backup, 1 compare after backup
  JOB_VOLUME_HEADER* vh;            // destination tape's volume header, or null
  JOB_SESSION_HEADER* sh;           // session header sent by the server, or null
  KVFILTER* ap_filter;              // the job's own time-range filter, or null
  char* target;                     // target text, or null
  KVNODE* a;                        // the node the job works on
  KVDTAPE* asdTape;                 // destination (backup) or source (restore) tape
  int32_t currentSequenceNumber;
  int32_t nsessions;
  int32_t ntargets;
  int32_t nsuspended;
  int32_t tp_status;
  uint32_t block_num;
};

// Statistics block of the job: counters the pipelines keep and report.
struct STATISTICS_BLOCK {
  uint32_t jobType;
  uint32_t sessionNumber;
  KVN_CONFIG* pConfig;
  KVQJDATATRANSFER* pQJobBuf;
  TAPE_JOB_INFO* backupJobInfo;
  int phase;                 // 3 backup, 4 restore, 5 compare
  uint16_t nameSpace;
  uint32_t tapeID;
  signed char tapeSequence;
  char nodeName[48];
  char clientName[48];
  char srcPath[80];
  char destPath[80];
  char fileName[33];
  uint32_t fileSize, HBfileSize;
  uint32_t xferSize, HBxferSize;
  uint32_t estimateKBytes, estimateFiles;
  uint32_t kBytesToTarget, kBytesFromTarget;
  uint32_t filesToTarget, filesFromTarget;
  uint32_t kBytesToTape, kBytesFromTape;
  uint32_t nFilesMissed, nNodesMissed;
  uint32_t dataXferStartTime;
  int userLogFd;             // job report file, -1 when none
};

// ---- Job state published by PAGGetSTBlock ----------------------------------
extern STATISTICS_BLOCK* KVN_s;   // null until a script was received
extern TAPE_JOB_INFO job;         // KVN_s->backupJobInfo points here
extern KVQJDATATRANSFER* qzqj;    // job record, or null
extern KVN_CONFIG* config;        // configuration, or null
extern int currentDevNo;          // device number of the job within its node
extern uint16_t FrontEndType;     // the server's node type (status of each record)
extern int gStaging;              // the job is a staging job

// The packet layer marks the job aborted when a receive meets the server's
// abort; the pipelines test it.
void SetJobAborted();
int IsJobAborted();

// ---- Reception ----------------------------------------------------------------
// Receives the whole script from the server socket tcpfd2, after releasing any
// script received before. Returns 0 on
// success, -1 when the first record fails or memory runs out after it, 1 when
// the statistics block cannot be allocated. *stblock receives the new statistics
// block; the session header record is copied, unconverted, into rawSH
// (SESSION_HEADER_SIZE bytes).
int PAGGetSTBlock(STATISTICS_BLOCK** stblock, unsigned char* rawSH);

// Releases everything PAGGetSTBlock built and clears the published state. Safe
// to call when nothing was received, and more than once.
void FreeJobScript();

// The receivers, one per record. Each reads its record and everything that
// hangs off it from fd, and returns 0 or -1 (PUSHFSAGRecv and
// PUSHFSAGRecvSTREAM: the payload length or -1).
int PUSHFSAGRecv(int fd, unsigned char type, void* buffer, unsigned size);
int PUSHFSAGRecvSTREAM(int fd, char** pointer);
int PUSHFSAGRecvTIMELIST(int fd, uint32_t count, uint32_t** list);
int PUSHFSAGRecvFILTER(int fd, KVFILTER* filter);
int PUSHFSAGRecvDISKITEM(int fd, KVDISKITEM* item);
int PUSHFSAGRecvDISK(int fd, KVDDISK* disk);
int PUSHFSAGRecvDISKEXNEXTORACLE(int fd, KVDDISKEXNEXTORACLE_MULTI_INSTANCE* ora);
int PUSHFSAGRecvTAPEITEM(int fd, KVTAPEITEM* item);
int PUSHFSAGRecvTAPE(int fd, KVDTAPE* tape);
int PUSHFSAGRecvKVNODE(int fd, KVNODE* node);
int PUSHFSAGRecvNODEXNEXTORACLE(int fd, KVNODEXNEXTORACLE* ora);
int PUSHFSAGRecvKVQJDTEX(int fd, KVQJDTEX* ext);
int PUSHFSAGRecvKVQJDT(int fd, KVQJDATATRANSFER* jobrec);

// Releases a received job record tree (strings, lists, extensions) and the
// record itself; FreeKVQJDTContents leaves the record's block.
void FreeKVQJDT(KVQJDATATRANSFER* jobrec);
void FreeKVQJDTContents(KVQJDATATRANSFER* jobrec);

// Called with the published state at the end of a successful PAGGetSTBlock, and
// with nulls when FreeJobScript releases it. The session layer, which sits
// above this library, installs its PAGInitializeAPIPointer here.
using JobScriptPublishFn = void (*)(STATISTICS_BLOCK* stats, TAPE_JOB_INFO* jobinfo,
                                    KVQJDATATRANSFER* jobrec, KVN_CONFIG* cfg);
extern JobScriptPublishFn JobScriptPublishHook;
