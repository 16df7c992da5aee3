// Grooming: after a backup, deleting the files the backup secured that meet
// the job's age rules (and migration, their move to other media).
#pragma once
#include "net/jobscript_records.h"

// Sets up grooming for the job's node when the job asks for it. 0, or -1 when
// it was wanted but cannot be set up.
int InitGroom(const KVNODE* node);
// Finishes grooming at the end of the job.
void DeInitGroom();
// 1 while grooming is set up for the job.
int IsGroomSetUp();
