// Grooming and migration: at the end of a backup or compare job, deleting the
// files the job secured. Migration deletes every file the job wrote (or, in a
// compare, found identical); grooming only those neither read nor modified
// for a number of months, once the backup set has enough permanent copies.
//
// Candidates are recorded during the job with their identity (device, inode,
// size, modification time); at the end they are taken in reverse order of
// recording and a name is removed only while it still is that object, is not
// protected (built-in list, groom.cntl) and carries no flag that forbids it.
// Every deletion goes into the grooming log ("<set>.grm" or "migrate.log" in
// the object home), which is also sent to the server.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "net/jobscript_records.h"

// Grooming settings of the job (fOptions: 0x2 grooming, 0x4 migration).
constexpr uint32_t GROOM_OPT_GROOM = 0x2;
constexpr uint32_t GROOM_OPT_MIGRATE = 0x4;
// Job option (KVQJDATATRANSFER.fOptions) that asks for migration.
constexpr uint32_t JOB_OPT_MIGRATE = 0x10000;

extern KVAPGROOM* vGroom;  // exists only while grooming is set up
extern char GroomFlag;     // 1 grooming, 2 migration, 0 none
extern int grm_count;      // objects deleted by this process
extern time_t time_now;    // when grooming began (0 until then)

// Sets up grooming for the job's node when the job asks for it. 0, or -1 when
// it was wanted but cannot be set up (no memory, the permanent-copy query).
int InitGroom(const KVNODE* node);
// A candidate: an object the job wrote or found identical. Always 0.
int RecordGroomEntry(const char* path, const struct stat* st);
// Deletes the candidates and reports; releases the set-up.
void DeInitGroom();
// 1 while grooming is set up for the job.
int IsGroomSetUp();

int BeginGrooming(const char* homedir, const char* setname, const char* tapename, const char* sessionno,
                  KVAPGROOM* groom);
// 0; 2 when the candidate list could not be read back; -1 when grooming
// never began.
int EndGrooming();
// Reports every deletion the log lists (message 280064). 0 or -1.
int MigrateLog(const char* path);
void grlog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The protected-name list "groom.cntl" of the home directory (lines that
// begin with '/'), kept while the file is unchanged. 0 or -1.
int gr_cntl(const char* path, std::vector<std::string>* list);
// True when path lies in a protected directory (reported once per entry).
bool gr_cmp_ext(const char* path);
// The cut-off of the age test: local midnight `months` months before `now`,
// on the last day of a month too short for the day.
time_t GroomCutOff(time_t now, int months);
// The path as the grooming log shows it: backslashes and control characters
// escaped, so that every name stays on its line.
std::string GroomLogName(const std::string& path);
// Clears the process-wide state (tests).
void ResetGroomState();
