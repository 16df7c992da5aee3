// The local device agent: a device agent process on this host that takes a
// local backup's records through a shared-memory chunk ring and a command
// channel.
#pragma once

// Connects to the device agent the listener started for this job (job type 1
// backup, 2 restore): 0 or -1.
int ConnectToDeviceAgent(int jobType);
// The id of the device agent's segment: 0 or -1.
int PAGGetSHM(int* id);
// Attaches the device agent's segment: 0 or -1.
int initializeLocalSHM(int id);
