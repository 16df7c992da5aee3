// The restore and compare pipelines of a job.
#pragma once
#include "net/jobscript_records.h"

// The restore of the job's session onto node's destination: the job result.
int node_restore(KVNODE* node);
// The compare of a session with the disk (jobType 1: after a backup).
int node_compare(KVNODE* node, int jobType);
