// Restore and compare are not part of this build yet: the job ends with a
// clear message and the dispatcher's failure result.
#include "restore/restore_job.h"

#include "messages/agent_log.h"

int node_restore(KVNODE*) {
  PAGLogMsg(3, 523, 0, "Restore jobs are not supported by this agent yet; the job ends");
  return -1;
}

int node_compare(KVNODE*, int) {
  PAGLogMsg(3, 523, 0, "Compare jobs are not supported by this agent yet; the job ends");
  return -1;
}
