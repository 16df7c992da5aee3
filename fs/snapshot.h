// Snapshots of stacking file systems ("stackfs" mounts).
//
// Such a mount presents a frozen view of its contents in a directory of the
// mount itself (its still path). A session with a snapshot level (1 file
// system, 2 source item, 3 file) brackets that unit with BeginSnapShot and
// CloseSnapShot and reads file data from the snapshot path of each file
// (GetSnapFileName). Here a begin only reserves a handle and makes sure the
// agent's snapshot work directory exists; the view is the file system's.
//
// Where no mount is snapshot-capable (every Linux host: the type never
// appears), the brackets still reserve and release handles, GetSnapFSBase and
// GetSnapFileName fail, and the session reads the live files.
//
// Every failure is soft: the callers log SnapMesg and go on with live files.
#pragma once
#include <sys/types.h>

#include <cstddef>

constexpr int MAX_STACKFS = 32;        // snapshot-capable mounts
constexpr int MAX_NONSNAP_DEVS = 64;   // devices of the other mounts kept
constexpr int MAX_SNAP_HANDLE = 31;    // handles 1..31
constexpr std::size_t SNAP_MOUNT_NAME = 256;

extern char MountPt[MAX_STACKFS][SNAP_MOUNT_NAME];       // snapshot-capable mount points
extern dev_t MountDev[MAX_STACKFS];                      // their devices
extern char MountSnapTmp[MAX_STACKFS][SNAP_MOUNT_NAME];  // their still paths
extern int MountIndex;                                   // how many
extern dev_t NonSnapMntDev[MAX_NONSNAP_DEVS];            // devices of the first other mounts
extern int NonSnapIndex;
extern int CurrentMntIndex;                              // mount in use, -1 none
extern int CurrentIndex;                                 // top of the handle stack, 0 none
extern const char* const snap_name[MAX_SNAP_HANDLE + 1]; // view name per handle
extern char SnapDirBase[1024];                           // real path of the source item (level 2)
extern char SnapFileName[2048];                          // snapshot path of the file being read
extern char SnapMesg[512];                               // text of the last failure
extern int STACKCTL_RET;                                 // result of the last begin

// Fills the table of snapshot-capable mounts from the mount list (read first
// with "/" as home of "fs.cntl" when empty). 0, or -1 with message 280205 for
// more than 32 such mounts.
int GetAllStackFS();
int GetHowManyStackFS();
// 0 and out (1024 bytes) = mount point of the snapshot-capable mount holding
// path, which becomes current; else -1 and "".
int GetSnapFSBase(char* out, const char* path);
// Act only when level equals SnapShotLevel, else 0 and nothing done.
// Begin: 0, -1 (no handle left; *handle = -1) or -3 (work directory not
// accessible), with SnapMesg set on failure.
int BeginSnapShot(int level, int* handle, const char* path);
// 0, or -1 with SnapMesg for a handle above 31.
int CloseSnapShot(int handle, const char* path);
// 0 and SnapFileName = the path of `path` in the current snapshot view of the
// mount of `device`; -1 when there is none (read the live file).
int GetSnapFileName(const char* path, dev_t device);

// The first directory entry of the mount point whose device is neither the
// mount's nor any other ordinary mount's; out (256 bytes) is "" when none.
void GetSnapStillPath(const char* mountPoint, dev_t mountDev, char* out);

// Back to the state of a new process (the tables, the handle stack and the
// work directory's process suffix); for a new job and for tests.
void ResetSnapShotState();
