/*
 * Defines the job-wide settings, which start as zero or empty until a job fills them.
 */
#include "backup/job_state.h"

int IsLocalBk = 0;
int NOqzdb = 0;
int IsRetryAtEOS = 0;
KVOPTION vOpt{};

int IsCheckPointBK = 0;
char CheckPointFile[1024];
char CheckPointPath[1024];

char GbasePath[1024];
char GdbPath1[1100];
char IngPath[1024];
int dblen3 = 0;
int dblen1 = 0;
int SkipIngBk = 0;
