// Interim: the comparer is not part of this build yet. The compare child
// reports that and fails, so the job ends with the message instead of a
// result nobody computed.
#include "restore/compare.h"

#include "messages/agent_log.h"

int paraCompareDaemon(int, const char*) {
  PAGLogMsg(3, 523, 0, "Comparing sessions with the disk is not supported by this agent yet; the job ends");
  return -1;
}
