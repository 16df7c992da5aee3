// The job state that the job script publishes and the rest of the agent reads.
#include "net/jobscript.h"

STATISTICS_BLOCK* KVN_s = nullptr;
TAPE_JOB_INFO job{};
KVQJDATATRANSFER* qzqj = nullptr;
KVN_CONFIG* config = nullptr;
int currentDevNo = 0;
uint16_t FrontEndType = 0;
int gStaging = 0;

void SetJobAborted() { job.abortjob = -1; }

int IsJobAborted() { return job.abortjob == -1 ? 1 : 0; }
