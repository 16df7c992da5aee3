// The local device agent: a device agent process on this host that takes a
// local backup's session bytes through the chunk ring (device/chunk_ring.h) and
// answers commands on the ring's command channel.
#pragma once
#include <sys/types.h>

#include <cstddef>

#include "device/chunk_ring.h"  // initializeLocalSHM and the ring

// Connects to the device agent started for this job (job type 1 backup, 2
// restore): its segment id comes from QZ_ENV_DAGENT_SHM_ID. 0 or -1. Installs
// the device layer's calls into the packet and session layers.
int ConnectToDeviceAgent(int jobType);
// The id of the device agent's segment (in local mode the connected one, else
// asked of the server): 0, or the send or receive error.
int PAGGetSHM(int* id);

// Posts a command with its data and waits for the answer: 0, the answer's
// non-zero status, or a ring error. A QFA locate gets the answer's first 4
// text bytes copied over the first 4 of data.
int DeviceAgentCmdAndData(int command, void* data, int length);
int SendCommandToDeviceAgent(int command);
int SendEOSToDeviceAgent();
int SendQFALocateToDeviceAgent(int command, void* data, int length);
int PAGWriteOpaqueData(const void* data, int length);
// The local half of PAGReadTapeDataBulk: whole 16 KiB elements from the ring.
int LocalReadTapeDataBulk(void* buffer, size_t size, size_t* got);

// A device event (tape span 3, purge 4, cleaning 5) carried out with the
// server and the device agent: 0 or the failure.
int PAGProcessDeviceEvent(int status);
int PAGProcessOperation(int start, int success, int request);
int PAGProcessOperationWithTask(int request);

// Launcher of a device agent: starts `program` with the job type and a private
// message queue, receives the segment id over the queue, stores it in
// dagent_g_shmid and returns the child's pid (0 on failure).
pid_t forkDagent(int jobType, const char* program);
