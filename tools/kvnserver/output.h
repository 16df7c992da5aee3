// What kvnserver prints: the agent's messages and progress while a job runs
// (on standard error), listings in text or JSON, and the end-of-job lines.
#pragma once
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/kvnserver/catalog.h"
#include "tools/kvnserver/job.h"

namespace kvn {

class ConsoleObserver : public JobObserver {
 public:
  // quiet: only the agent's errors and warnings; progress only on a terminal.
  ConsoleObserver(bool quiet, FILE* out = stdout, FILE* err = stderr);
  void Message(uint32_t severity, uint32_t number, unsigned code, const std::string& text) override;
  void Progress(const JobProgress& p) override;
  void Note(const std::string& text) override;
  void SessionBegan(int64_t number) override;
  // Ends a progress line so that what follows starts on a fresh one.
  void EndProgress();

 private:
  bool quiet_;
  FILE* out_;
  FILE* err_;
  bool tty_;
  bool lineOpen_ = false;
  int stage_ = 0;  // what the last line showed: 1 a rate, 2 the time left too
  std::chrono::steady_clock::time_point start_, last_{};
};

// Whether the time left can be told: an estimate, and 1 % of it or 5 s done.
bool TimeLeftKnown(const JobProgress& p, double elapsed);
// The progress line of a job `elapsed` seconds in: files and bytes done
// against the estimate, the rate, elapsed time and time left, then the last
// object done; at most width - 1 columns.
std::string ProgressLine(const JobProgress& p, double elapsed, size_t width);

// Whether the bytes are well-formed UTF-8.
bool IsUtf8(const std::string& s);
// The lossless form of a name that is not UTF-8: every byte that is not part
// of a well-formed sequence as \xHH, every backslash doubled.
std::string EscapeBytes(const std::string& s);
// Sets object[key] to the text, or, when it is not UTF-8, to its EscapeBytes
// form with object[key + "_escaped"] = true.
void PutText(nlohmann::ordered_json& object, const std::string& key, const std::string& text);
// The object on one line: {"key": value, ...}.
std::string JsonLine(const nlohmann::ordered_json& object);
// A name for a text listing: backslash, newline, tab and carriage return as
// \\, \n, \t, \r; other control characters (C0, DEL, C1) and bytes that are
// not UTF-8 as \ooo.
std::string TextName(const std::string& s);
// "2024-05-01 12:00:00" in local time, "-" for 0 (unknown), "@SECONDS" for
// a time local time cannot tell.
std::string TimeText(int64_t t);
// An amount of bytes for people: "512 B", "1.5 KiB", ... up to TiB.
std::string SizeText(double bytes);

// A column of the text listings: its head, and its width (negative for text
// set to the left). A cell is padded to the width and never cut, so that the
// rows line up under the heads.
struct Column {
  const char* head;
  int width;
};
inline constexpr Column kSessionColumn{"SESSION", 7};
inline constexpr Column kSizeColumn{"SIZE", 12};
inline constexpr Column kMtimeColumn{"MTIME", -19};
inline constexpr Column kChunkColumn{"CHUNK", 8};
inline constexpr Column kOffsetColumn{"OFFSET", 6};
// One line of a text listing, its cells two spaces apart.
class ListingLine {
 public:
  ListingLine& Cell(const Column& c, std::string_view text);
  ListingLine& Cell(const Column& c, int64_t n);
  ListingLine& Head(const Column& c) { return Cell(c, c.head); }
  // The time as TimeText tells it.
  ListingLine& Time(const Column& c, int64_t t) { return Cell(c, TimeText(t)); }
  // The last cell, not padded.
  ListingLine& Last(std::string_view text);
  // The object's name, escaped, with "  (incomplete)" after one its backup
  // did not take whole: the last cell.
  ListingLine& Path(const ObjectRow& o);
  // The cells so far.
  const std::string& text() const { return line_; }
  // Writes the line and a newline, and starts a new one.
  void Print(FILE* out);

 private:
  void Gap();
  std::string line_;
  bool started_ = false;
};

// The fields of an object that every JSON listing of objects gives, in this
// order: path, kind, size, mtime, mode, uid, gid.
void PutObjectFields(nlohmann::ordered_json& j, const ObjectRow& o);
// A JSON array with one object a line; each line is written as Add is called.
class JsonArray {
 public:
  explicit JsonArray(FILE* out) : out_(out) { fputs("[", out_); }
  void Add(const nlohmann::ordered_json& object);
  void End();

 private:
  FILE* out_;
  size_t count_ = 0;
};

void PrintSessions(FILE* out, const std::vector<SessionRow>& rows, bool json);
void PrintObjects(FILE* out, const SessionRow& session, const std::vector<ObjectRow>& rows, bool json);

}  // namespace kvn
