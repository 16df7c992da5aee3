#include "agent/job_links.h"

#include <cstdio>
#include <cstring>

#include "agent/dispatcher.h"
#include "backup/estimate.h"
#include "backup/job_state.h"
#include "common/settings.h"
#include "filter/filters.h"
#include "filter/hardlinks.h"
#include "filter/regex_compat.h"
#include "fs/attr_stream.h"
#include "fs/mount_table.h"
#include "net/jobscript.h"
#include "net/local_link.h"
#include "net/packet.h"
#include "net/shm_ring.h"
#include "net/socket.h"
#include "transform/password_codec.h"

LogSendHook AgentLogForwardHook() { return cmd_and_data1; }

int IsLocalBackupJob() { return IsLocalBk || IsLocalDeviceJob(); }

void RunNonBlockingSocketHook() { SetSendRecvFunction(0); }

pid_t ExpectedChildPid() { return didno; }

// Everything a job may hold, released in the order the common exit needs:
// the ring (which also ends its peer child), then the job's memory.
void RunReleaseHooks() {
  StopEstimate();  // it reads the filters and lists released below
  ReleaseIPC();
  RemoveUserLogTmp();
  FreeJobScript();
  DeInitFilter(0);
  DeInitFilter(1);
  free_ml();
  re_release();
  FreeMntFSList();
  FreeStaleNFSList();
  FS_freeup();
  FreeAttrBuffers();
}

void CloseServerSocket() { NetClose(&tcpfd2); }

// The password coding material is shared with the server and installed in the
// message directory; without it the job script's passwords cannot be read.
void LoadSharedSettings() {
  char path[2048];
  snprintf(path, sizeof path, "%s/%s", MSGDIR, "codec.cfg");
  if (LoadCodecSettings(path) != 0)
    PAGLogMsg(1, 523, 0, "Password coding settings not loaded: %s", CodecSettingsError());
}
