// Grooming and migration are not part of this build yet. A job that asks for
// them is told so once, and the backup runs without deleting anything:
// grooming never blocks a backup.
#include "fs/groom.h"

#include "messages/agent_log.h"
#include "net/jobscript.h"

int InitGroom(const KVNODE* node) {
  if (!qzqj || !node) return 0;
  const uint16_t type = qzqj->usJobType;
  if ((type == 3 || type == 5) && job.apFlag != 6) return 0;
  const KVDDISK* disks = KVNodeDisks(node);
  const bool migrate = (type == 1 || type == 11) && (qzqj->fOptions & 0x10000);
  const bool groom = (type == 3 || type == 5) && disks && node->nDeviceItems > 0 && (disks[0].fOptions & 0x2) &&
                     (qzqj->APInfo.fOptions & 0x4);
  if (migrate || groom)
    PAGLogMsg(3, 11, 0, "%s is not supported by this agent yet; no file is deleted",
              migrate ? "Migration" : "Grooming");
  return 0;
}

void DeInitGroom() {}

int IsGroomSetUp() { return 0; }
