// The job report file the user asked for (a header when a backup, restore or
// compare begins, an optional line per object, a summary at the end) and the
// end-of-job lines of the agent log. Report texts come from the message
// catalogue. Writes to the report are not checked: a report that cannot be
// written simply stays short.
#include "backup/job_report.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "backup/session_driver.h"
#include "common/settings.h"
#include "messages/agent_log.h"
#include "messages/catalog.h"
#include "messages/mbstring.h"
#include "net/jobscript.h"
#include "tape/records.h"

const char blank_ln3[] = "\n\n\n";

namespace {

constexpr size_t kUserLogTextMax = 1291;
constexpr size_t kStampMax = 39;
constexpr long kMinRateSeconds = 6;

// No session and a descriptor of -1 both mean that there is no report. Code that uses
// KVN_s->userLogFd relies on this test having passed first.
bool ReportOpen() { return KVN_s && KVN_s->userLogFd != -1; }

// write may accept fewer bytes than asked, so the loop moves on by what was taken. A result of 0
// or an error ends it and drops the rest.
void WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) return;
    p += w;
    n -= size_t(w);
  }
}

// The caller must have checked ReportOpen, because KVN_s is used here without a test. At most
// kStampMax bytes of the stamp are written.
void WriteStamp() {
  const char* stamp = CurrentTimeStamp_Loc();
  WriteAll(KVN_s->userLogFd, stamp, strnlen(stamp, kStampMax));
}

// The catalogue text of a number as a format; never null.
const char* Text(int number) {
  const char* t = SGetStr(number);
  return t ? t : "";
}

// The name on the tape's volume header.
std::string TapeName() {
  if (!job.vh) return "";
  return GetVolumeName(std::span<const uint8_t>(job.vh->bytes, sizeof job.vh->bytes));
}

// Whole seconds since the transfer started. Without a session it gives 0, which is under
// kMinRateSeconds, so callers print "-" instead of a rate or a duration.
long Elapsed() {
  if (!KVN_s) return 0;
  return long(time(nullptr)) - long(KVN_s->dataXferStartTime);
}

// Whole kilobytes per minute with group separators, or "-".
void RateText(uint32_t kb, char* out, size_t size) {
  const long elapsed = Elapsed();
  // The time limit also rules out dividing by zero or by a negative span after the clock was set
  // back. The product is taken in 64 bits because kb * 60 passes 32 bits from about 71.6 million
  // kilobytes. For example, 9000 KB in 90 seconds gives 6000 per minute.
  if (kb != 0 && elapsed > kMinRateSeconds) {
    char sep[UAG_LONG_TEXT_MAX];
    snprintf(out, size, "%s", UAGLongToString(uint32_t(uint64_t(kb) * 60 / uint64_t(elapsed)), sep));
  } else {
    snprintf(out, size, "-");
  }
}

void ElapsedText(char* out, size_t size) {
  const long elapsed = Elapsed();
  char hms[HMS_TEXT_MAX];
  // Six seconds still prints "-"; seven is the first duration shown.
  snprintf(out, size, "%s", elapsed > kMinRateSeconds ? SecondToHMS(elapsed, hms) : "-");
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
// Catalogue formats with their arguments (the texts are ours, installed with
// the agent).
template <typename... A>
void UserLogText(int number, A... args) {
  // The arguments end up in a C variadic call, so their types must match the conversions in the
  // catalogue text; that is why callers pass c_str() and cast explicitly. A number with no text
  // becomes an empty format, and just the stamp is written.
  UserLog(Text(number), args...);
}
template <typename... A>
std::string FormatText(int number, A... args) {
  // Longer results are cut to 1023 characters.
  char buf[1024];
  snprintf(buf, sizeof buf, Text(number), args...);
  return buf;
}
#pragma GCC diagnostic pop

}  // namespace

// Puts a time stamp in front of every call's text, even one that is just blank lines. Does nothing
// when no report is open, so callers need no check of their own unless they use KVN_s themselves.
void UserLog(const char* format, ...) {
  if (!ReportOpen() || !format) return;
  char text[kUserLogTextMax + 1];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  WriteStamp();
  // The length is measured from the buffer, since vsnprintf returns the untruncated length, which
  // may exceed what text holds.
  WriteAll(KVN_s->userLogFd, text, strlen(text));
}

// Writes one object's entry. A directory gets its full path and then a ".." line, while a file
// gets an indented line with its last path component, so /data/a.txt appears as a.txt. A date of 0
// leaves the date column empty.
void report(const char* path, uint32_t size, uint32_t date, uint32_t time_, uint32_t mode, int isDir) {
  if (!ReportOpen() || !path) return;
  char p[4096];
  snprintf(p, sizeof p, "%s", path);
  char when[256] = "";
  if (date != 0) ReportFileDateTime(0, date, time_, when);
  const char* modeText = Unix_get_attribute(mode);
  char line[4096 + 512];
  // Just the value 1 selects the directory form; any other value is listed as a file.
  if (isDir == 1) {
    char stamp[64];
    snprintf(stamp, sizeof stamp, "%s", CurrentTimeStamp_Loc());
    // This text spans two lines, and WriteStamp below covers the first one, so the second carries
    // its own stamp.
    snprintf(line, sizeof line, "%s\n%s  %-32s  %12s  %-16s%s\n", p, stamp, "..", Text(280118), when, modeText);
  } else {
    const char* slash = UAG_strrchr(p, '/');
    char sep[UAG_LONG_TEXT_MAX];
    snprintf(line, sizeof line, "  %-32s  %12s  %-16s%s\n", slash ? slash + 1 : p, UAGLongToString(size, sep),
             when, modeText);
  }
  WriteStamp();
  WriteAll(KVN_s->userLogFd, line, strlen(line));
}

// ---- Backup ---------------------------------------------------------------------------------

void ReportBeginBackup() {
  if (!ReportOpen()) return;
  const std::string tape = TapeName();
  UserLog("%s", blank_ln2);
  if (gStaging) UserLogText(300307, blank_line);
  // A raw device backup names SnapFSBase as its source in place of CommonSrcDir.
  UserLogText(280122, RawDevice ? SnapFSBase : CommonSrcDir, KVN_s->nodeName, blank_line);
  UserLogText(280123, tape.c_str(), unsigned(KVN_s->tapeID), blank_line);
  UserLogText(280257, int(KVN_s->tapeSequence), blank_line);
  UserLogText(280120, unsigned(KVN_s->sessionNumber), blank_ln3);
}

void ReportEndBackUp() {
  const long elapsed = Elapsed();
  char rate[64];
  char elapsedText[HMS_TEXT_MAX];
  // Works from the fractional TotalKBytes, with two decimals, rather than through RateText. Less
  // than one whole kilobyte counts as nothing, and then the duration is "-" as well, however long
  // the job ran. 1500 KB in 90 seconds gives 1000.00.
  if (long(TotalKBytes) != 0 && elapsed > kMinRateSeconds) {
    snprintf(rate, sizeof rate, "%.2f", double(float(TotalKBytes / double(elapsed) * 60)));
    char hms[HMS_TEXT_MAX];
    snprintf(elapsedText, sizeof elapsedText, "%s", SecondToHMS(elapsed, hms));
  } else {
    snprintf(rate, sizeof rate, "-");
    snprintf(elapsedText, sizeof elapsedText, "-");
  }

  char sizeText[256];
  snprintf(sizeText, sizeof sizeText, "%.2f", TotalKBytes);
  if (ZipLevel) {
    // The percentage saved by compression: 1000 KB stored as 400 gives 60, and data that grew
    // gives a negative figure. The test for zero avoids a division by zero on an empty backup.
    const double ratio = TotalKBytes != 0 ? (TotalKBytes - TotalCompressedKBytes) / TotalKBytes * 100 : 0.0;
    // Built in a separate string because sizeText is an argument here and the destination on the
    // next line; snprintf must not read from the buffer it writes.
    std::string t = FormatText(300276, sizeText, TotalCompressedKBytes, ratio);
    snprintf(sizeText, sizeof sizeText, "%s", t.c_str());
  }
  // The agent log lines below are written even without a session, so the counts fall back to 0.
  const uint32_t files = KVN_s ? KVN_s->filesFromTarget : 0;
  const uint32_t missed = KVN_s ? KVN_s->nFilesMissed : 0;
  char count[UAG_LONG_TEXT_MAX];
  UAGLongToString(files, count);
  const std::string tape = TapeName();
  PAGLogMsg(3, 3, ZipLevel ? 280132 : 280131, count, sizeText, tape.c_str(), rate);
  if (missed) PAGLogMsg(3, 3, 300136, missed);

  // Placed after the agent log lines so that those appear whether or not the user asked for a
  // report.
  if (!ReportOpen()) return;
  UserLog("%s", blank_ln2);
  UserLogText(300109, "", nDirs, blank_line);
  UserLogText(300110, "", files, blank_line);
  UserLogText(300111, "", missed, blank_line);
  UserLogText(280124, "", KVN_s->kBytesFromTarget, blank_line);
  UserLogText(280125, "", sizeText, blank_line);
  UserLogText(300113, "", elapsedText, blank_line);
  UserLogText(300114, rate, blank_ln2);
}

// ---- Restore ----------------------------------------------------------------------------------

void ReportBeginRestore(const char* destination) {
  if (!ReportOpen()) return;
  const std::string tape = TapeName();
  UserLog("%s", blank_ln2);
  UserLogText(280119, tape.c_str(), unsigned(KVN_s->tapeID), blank_line);
  UserLogText(280257, int(KVN_s->tapeSequence), blank_line);
  UserLogText(280120, unsigned(KVN_s->sessionNumber), blank_line);
  UserLogText(280121, destination ? destination : "", KVN_s->nodeName, blank_ln3);
}

void PushReportEndRestore(const char* destination, int nDir) {
  // With no session there are no figures, so neither the agent log nor the report gets anything.
  if (!KVN_s) return;
  UAG_DEBUG("nDir = [%d]", nDir);
  UAG_DEBUG("KVN_s->filesToTarget = [%d]", int(KVN_s->filesToTarget));
  UAG_DEBUG("KVN_s->nFilesMissed = [%d]", int(KVN_s->nFilesMissed));
  UAG_DEBUG("KVN_s->kBytesToTarget = [%d]", int(KVN_s->kBytesToTarget));
  char rate[UAG_LONG_TEXT_MAX + 4];
  RateText(KVN_s->kBytesToTarget, rate, sizeof rate);
  PAGLogMsg(3, 3, 300135, KVN_s->filesToTarget, KVN_s->kBytesToTarget, destination ? destination : "", rate);
  if (KVN_s->nFilesMissed) PAGLogMsg(3, 3, 300136, KVN_s->nFilesMissed);
  // From here on the summary goes to the report; the agent log already has its lines.
  if (!ReportOpen()) return;
  char elapsedText[HMS_TEXT_MAX];
  ElapsedText(elapsedText, sizeof elapsedText);
  UserLog("%s", blank_ln2);
  UserLogText(300109, "", nDir, blank_line);
  UserLogText(300110, "", KVN_s->filesToTarget, blank_line);
  UserLogText(300111, "", KVN_s->nFilesMissed, blank_line);
  UserLogText(300112, "", KVN_s->kBytesToTarget, blank_line);
  UserLogText(300113, "", elapsedText, blank_line);
  UserLogText(300114, rate, blank_ln2);
}

// ---- Compare ----------------------------------------------------------------------------------

void ReportBeginCompare() { UserLog("%s", blank_ln2); }

// The figures and outcome go to the agent log, while the report just gets blank lines. The missed
// count comes from the caller, not from the session's nFilesMissed.
void ReportEndCompare(int status, uint32_t missed) {
  const uint32_t files = KVN_s ? KVN_s->filesFromTarget : 0;
  const uint32_t kb = KVN_s ? KVN_s->kBytesFromTarget : 0;
  char rate[UAG_LONG_TEXT_MAX + 4];
  RateText(kb, rate, sizeof rate);
  UserLog("%s", blank_ln2);
  if (missed)
    PAGLogMsg(3, 11, 300270, files, kb, rate, missed);
  else
    PAGLogMsg(3, 11, 300269, files, kb, rate);
  // The closing message depends on status alone: 3 and 2 have their own texts, and every other
  // value gets 280129, even when missed is not zero.
  PAGLogMsg(3, 11, status == 3 ? 280143 : status == 2 ? 280117 : 280129);
}
