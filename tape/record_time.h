// The two packed times of the tape records, both from local time.
//
// DOS date and time (FILE_HEADER.time, the backup entry, database details):
//   time: bits 0-4 seconds / 2, bits 5-10 minutes, bits 11-15 hours
//   date: bits 0-4 day, bits 5-8 month 1-12, bits 9-15 year - 1980
// so the representable range is 1980-01-01 00:00:00 to 2107-12-31 23:59:58.
//
// Session stamp (SESSION_HEADER.startTime):
//   bits 0-4 seconds / 4, bits 5-10 minutes, bits 11-15 hours, bits 16-20 day,
//   bits 21-24 month 1-12, bits 25-31 years since 1900 (low 7 bits).
// The year field wraps every 128 years (2028 packs like 1900); readers of the
// stamp undo the wrap for years that cannot be backup times (before 1980).
#pragma once
#include <cstdint>
#include <ctime>

uint16_t DosTime(const std::tm& t);
uint16_t DosDate(const std::tm& t);

// DOS date << 16 | DOS time, seconds rounded down. A time outside the
// representable range is clamped to its nearest end and the result is -1, so
// the caller can report it; 0 otherwise.
int PackDosDateTime(const std::tm& t, uint32_t* out);
// The same from a time stamp, in local time. `roundUpSeconds` rounds odd
// seconds up to the next even second, carrying into the minute, hour and day.
// -1 also when the time cannot be broken down (the result is then the lower
// end of the range).
int DosDateTimeFromTime(time_t t, uint32_t* out, bool roundUpSeconds = false);
// localtime_r that remembers its last few answers: a backup breaks the same
// modification times down several times per object, and many objects share
// one. False when the time cannot be broken down.
bool LocalTime(time_t t, std::tm* out);
// Back to broken-down time (tm_isdst -1, the rest as packed).
void UnpackDosDateTime(uint32_t packed, std::tm* out);

// The session stamp of a broken-down local time, and of now.
uint32_t PackStampTime(const std::tm& t);
uint32_t StampSvrDateTime();
// Back to broken-down time: seconds are a multiple of 4; years before 1980
// are taken as wrapped (+128).
void UnpackStampTime(uint32_t stamp, std::tm* out);
