// The job report: the lines of the user's report file and the job log at the
// start and end of each backup session and compare.
#pragma once
#include <cstdint>

void ReportBeginBackup();
void ReportEndBackUp();
void ReportBeginCompare();

// printf-style text after the current time stamp, into the report file.
void UserLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
// One listing line: a directory (isDir 1) gets its path and a "<DIR>" line,
// anything else an indented line with its name, size, date and mode.
void report(const char* path, uint32_t size, uint32_t date, uint32_t time, uint32_t mode, int isDir);
void ReportBeginRestore(const char* destination);
void PushReportEndRestore(const char* destination, int nDir);
void ReportEndCompare(int status, uint32_t missed);

// The separator of three line breaks (one and two are in messages/mbstring.h).
extern const char blank_ln3[];
// Kilobytes after compression in the session (the file sender adds to it).
extern double TotalCompressedKBytes;
