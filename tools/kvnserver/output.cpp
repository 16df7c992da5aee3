/*
 * Formats what the program shows: progress and messages on one stream, session numbers on another,
 * and listings as text or JSON. ConsoleObserver keeps at most one unfinished progress line on the
 * terminal and wipes it before it prints anything else. Names pass through one of two escapes,
 * TextName for text and PutText for JSON, both built on the same UTF-8 check. Text rows are put
 * together cell by cell in a ListingLine, which Print writes and empties for the next row, while
 * JsonArray writes each object as it is added and needs End to close the array.
 */
#include "tools/kvnserver/output.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include <cinttypes>
#include <ctime>

#include <nlohmann/json.hpp>

namespace kvn {

// The terminal check is made on err, where the progress line goes, so sending out to a file does
// not turn progress off. Elapsed time counts from here.
ConsoleObserver::ConsoleObserver(bool quiet, FILE* out, FILE* err)
    : quiet_(quiet), out_(out), err_(err), tty_(isatty(fileno(err)) == 1), start_(std::chrono::steady_clock::now()) {}

void ConsoleObserver::EndProgress() {
  if (lineOpen_) {
    // Back to the first column, then erase to the line's end, so that no rest of a longer progress
    // line stays behind the next text.
    fputs("\r\033[K", err_);
    lineOpen_ = false;
  }
}

void ConsoleObserver::Message(uint32_t severity, uint32_t number, unsigned code, const std::string& text) {
  const bool serious = severity == kSeverityError || severity == kSeverityWarning;
  if (quiet_ && !serious) return;
  EndProgress();
  const char* word = severity == kSeverityError ? "error" : severity == kSeverityWarning ? "warning" : "info";
  // The text may carry names from the tree: escaped, so that none can drive the terminal.
  std::string line = text;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  // The trailing newlines had to go first: TextName would have shown them as a visible \n.
  fprintf(err_, "agent %s: %s\n", word, TextName(line).c_str());
  fflush(err_);
}

void ConsoleObserver::Progress(const JobProgress& p) {
  if (!tty_ || quiet_) return;
  const auto now = std::chrono::steady_clock::now();
  // The first line as soon as data have come (so that it has a rate), then
  // a few a second.
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  // A line that gains a field (the rate once data come, the time left once
  // it means something) is drawn at once, the others a few times a second.
  const int stage = (p.bytes + p.current > 0 ? 1 : 0) + (TimeLeftKnown(p, elapsed) ? 1 : 0);
  // For example, the first bytes arriving 100 ms after the last drawing raise the stage from 0 to
  // 1, and the line is drawn without waiting for the 250 ms.
  if (now - last_ < std::chrono::milliseconds(250) && stage <= stage_) return;
  // Never lowered, so a field that goes away and comes back does not get round the time limit
  // again.
  stage_ = std::max(stage_, stage);
  last_ = now;
  // Kept when the terminal gives no size or reports 0 columns.
  size_t width = 80;
  winsize ws{};
  if (ioctl(fileno(err_), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) width = ws.ws_col;
  fprintf(err_, "\r\033[K%s", ProgressLine(p, elapsed, width).c_str());
  fflush(err_);
  lineOpen_ = true;
}

void ConsoleObserver::Note(const std::string& text) {
  EndProgress();
  fprintf(err_, "kvnserver: %s\n", text.c_str());
  fflush(err_);
}

void ConsoleObserver::SessionBegan(int64_t number) {
  EndProgress();
  fprintf(out_, "session %" PRId64 "\n", number);
  // Flushed at once, as a stream that goes to a pipe or a file is otherwise held in a buffer.
  fflush(out_);
}

namespace {

// The length of the well-formed UTF-8 sequence at s[i] (1..4), 0 when the
// bytes there are not one (a stray continuation byte, an overlong form, a
// surrogate, a code point past U+10FFFF, a sequence cut short).
size_t Utf8Length(const std::string& s, size_t i) {
  // Past the end this gives 0, which is no continuation byte, so a sequence cut short fails the
  // checks below without a bounds test of its own.
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  const unsigned c = at(0);
  if (c < 0x80) return 1;
  // The second byte has a narrower range after some lead bytes; the defaults are the full
  // continuation range.
  auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) { return at(k) >= lo && at(k) <= hi; };
  // C0 and C1 are left out because they could only spell code points below 0x80, which take one
  // byte.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  // A second byte below A0 would be an overlong form of a code point under U+0800.
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  // ED A0 80 would be U+D800, the first surrogate, hence the upper bound of 9F.
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  // F4 8F BF BF is U+10FFFF, the last code point; higher second bytes and the leads from F5 on are
  // refused.
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

void Octal(std::string* o, unsigned char c) {
  char b[8];
  // Three digits at all times, so that a digit following in the text cannot be read as part of the
  // escape: ESC and then "1" gives \0331.
  snprintf(b, sizeof b, "\\%03o", c);
  *o += b;
}

}  // namespace

bool IsUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = Utf8Length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string EscapeBytes(const std::string& s) {
  std::string o;
  for (size_t i = 0; i < s.size();) {
    const size_t n = Utf8Length(s, i);
    if (n == 0) {
      char b[8];
      snprintf(b, sizeof b, "\\x%02x", static_cast<unsigned char>(s[i]));
      o += b;
      // Moves one byte only, so that good text right after a broken sequence is kept: E2 82 41
      // becomes \xe2\x82A.
      ++i;
      continue;
    }
    // Without the doubling, a name that holds the four characters \xff could not be told from the
    // single byte FF.
    if (s[i] == '\\') o += '\\';
    o.append(s, i, n);
    i += n;
  }
  return o;
}

void PutText(nlohmann::ordered_json& object, const std::string& key, const std::string& text) {
  // The library's dump() throws on a string that is not UTF-8, so such text must not reach
  // JsonLine as it is. Text stored here unchanged keeps its backslashes single; only the _escaped
  // flag tells a reader to undo escapes.
  if (IsUtf8(text)) {
    object[key] = text;
  } else {
    object[key] = EscapeBytes(text);
    object[key + "_escaped"] = true;
  }
}

std::string JsonLine(const nlohmann::ordered_json& object) {
  std::string o = "{";
  bool first = true;
  for (const auto& [key, value] : object.items()) {
    if (!first) o += ", ";
    first = false;
    // Keys are this program's own names, plain ASCII.
    o += '"';
    o += key;
    o += "\": ";
    // Only the outer level gets the spaces after colons and commas; a nested value comes out in
    // dump()'s compact form.
    o += value.dump();
  }
  return o + "}";
}

std::string TextName(const std::string& s) {
  std::string o;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const size_t n = Utf8Length(s, i);
    if (c == '\\') {
      o += "\\\\";
    } else if (c == '\n') {
      o += "\\n";
    } else if (c == '\t') {
      o += "\\t";
    } else if (c == '\r') {
      o += "\\r";
    } else if (n == 0 || c < 0x20 || c == 0x7f) {
      Octal(&o, c);
    } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
      // C1 controls (U+0080..U+009F) act on terminals too.
      Octal(&o, c);
      // Both bytes are written, since the step below passes over the whole sequence: U+009B,
      // stored as C2 9B, becomes \302\233.
      Octal(&o, static_cast<unsigned char>(s[i + 1]));
    } else {
      o.append(s, i, n);
    }
    // A byte that starts no valid sequence has n of 0 and still has to move the loop on.
    i += n ? n : 1;
  }
  return o;
}

namespace {

std::string Clock(double seconds) {
  // Rounded before it is split, so 59.7 seconds reads 1:00 and not 0:60. Negative values count as
  // 0.
  const uint64_t s = seconds > 0 ? uint64_t(seconds + 0.5) : 0;
  char b[32];
  if (s >= 3600) snprintf(b, sizeof b, "%" PRIu64 ":%02u:%02u", s / 3600, unsigned(s / 60 % 60), unsigned(s % 60));
  else snprintf(b, sizeof b, "%u:%02u", unsigned(s / 60), unsigned(s % 60));
  return b;
}

// Columns a UTF-8 text takes (one a character).
size_t Columns(const std::string& s) {
  size_t n = 0;
  // Continuation bytes (10xxxxxx) are skipped, so a two-byte letter counts once.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The last `cols` characters of a UTF-8 text.
std::string Tail(const std::string& s, size_t cols) {
  size_t have = Columns(s), i = 0;
  while (have > cols && i < s.size()) {
    // Drops a whole character, its lead byte here and its continuation bytes next, so the result
    // never starts inside one.
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    --have;
  }
  return s.substr(i);
}

}  // namespace

bool TimeLeftKnown(const JobProgress& p, double elapsed) {
  const double done = double(p.bytes + p.current), total = double(p.estimateKBytes) * 1024.0;
  // From the first moments' rate it would be a guess.
  return total > 0 && done > 0 && elapsed > 0 && (done >= total / 100 || elapsed >= 5);
}

std::string ProgressLine(const JobProgress& p, double elapsed, size_t width) {
  std::string line;
  const double done = double(p.bytes + p.current);
  const double total = double(p.estimateKBytes) * 1024.0;
  if (p.estimateFiles > 0 || p.estimateKBytes > 0) {
    char pct[16];
    // More than the estimate may get done, so the figure stops at 100; with a file estimate but no
    // byte estimate it stays at 0.
    snprintf(pct, sizeof pct, "%.0f%%", total > 0 ? std::min(100.0, 100.0 * done / total) : 0.0);
    line = std::to_string(p.files) + "/" + std::to_string(p.estimateFiles) + " files, " + SizeText(done) + "/" +
           SizeText(total) + " (" + pct + ")";
  } else {
    line = std::to_string(p.files) + " files, " + SizeText(done);
  }
  const double rate = elapsed > 0 ? done / elapsed : 0;
  line += ", " + SizeText(rate) + "/s, " + Clock(elapsed) + " elapsed";
  // TimeLeftKnown requires done and elapsed above 0, so the rate is not 0 here. With 25 of 100 MiB
  // done in 10 s the rate is 2.5 MiB/s and 0:30 is left; past the estimate it reads 0:00.
  if (TimeLeftKnown(p, elapsed)) line += ", " + Clock(done < total ? (total - done) / rate : 0) + " left";
  // The line never wraps: the path gives way first, from its start.
  const size_t room = width > 1 ? width - 1 : 0;
  // A path cut to a few characters tells nothing: then none.
  constexpr size_t kLeastPath = 16;
  // With a width of 80 and 60 columns used, 17 are left for the path; a longer one becomes "..."
  // and its last 14 characters. The least of 16 also keeps left - 3 from going below zero.
  if (!p.path.empty() && Columns(line) + 2 + kLeastPath <= room) {
    const std::string path = TextName(p.path);
    const size_t left = room - Columns(line) - 2;
    line += "  " + (Columns(path) <= left ? path : "..." + Tail(path, left - 3));
  }
  if (Columns(line) > room) {
    std::string cut;
    size_t n = 0;
    for (size_t i = 0; i < line.size(); ++i) {
      const bool starts = (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80;
      // Stops only where a new character starts, so the cut never splits one.
      if (starts && n++ == room) break;
      cut += line[i];
    }
    line = cut;
  }
  return line;
}

std::string SizeText(double bytes) {
  static const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  size_t u = 0;
  // The next unit from where the rounded figure would read 1024 (so never "1024.0 KiB").
  while (bytes >= (u == 0 ? 1023.5 : 1023.95) && u + 1 < sizeof kUnits / sizeof *kUnits) bytes /= 1024, ++u;
  char b[64];
  // 1536 gives "1.5 KiB". TiB is the last unit, so larger amounts just grow: "2048.0 TiB".
  snprintf(b, sizeof b, u == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[u]);
  return b;
}

std::string TimeText(int64_t t) {
  if (t == 0) return "-";
  const time_t tt = time_t(t);
  std::tm tm{};
  char b[64];
  // Past what local time can hold (years beyond 2^31): the seconds, as --at takes them.
  if (int64_t(tt) != t || !localtime_r(&tt, &tm) || strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &tm) == 0)
    return "@" + std::to_string(t);
  return b;
}

void ListingLine::Gap() {
  // A flag and not the length of line_ tells the first cell, as that cell may have been empty.
  if (started_) line_ += "  ";
  started_ = true;
}

ListingLine& ListingLine::Cell(const Column& c, std::string_view text) {
  Gap();
  const size_t width = size_t(c.width < 0 ? -c.width : c.width);
  // In a column of width 6, "42" gets four spaces before it; in one of -10, "done" gets six after
  // it. Longer text gets none and pushes the rest of the row to the right.
  const size_t pad = text.size() < width ? width - text.size() : 0;
  if (c.width >= 0) line_.append(pad, ' ');
  line_ += text;
  if (c.width < 0) line_.append(pad, ' ');
  return *this;
}

ListingLine& ListingLine::Cell(const Column& c, int64_t n) {
  // The longest int64_t takes 20 characters with its sign, so to_chars cannot run out of room.
  char b[24];
  const auto end = std::to_chars(b, b + sizeof b, n).ptr;
  return Cell(c, std::string_view(b, size_t(end - b)));
}

ListingLine& ListingLine::Last(std::string_view text) {
  Gap();
  line_ += text;
  return *this;
}

ListingLine& ListingLine::Path(const ObjectRow& o) {
  Last(TextName(o.path));
  if (o.incomplete) line_ += "  (incomplete)";
  return *this;
}

void ListingLine::Print(FILE* out) {
  line_ += '\n';
  fwrite(line_.data(), 1, line_.size(), out);
  line_.clear();
  started_ = false;
}

void PutObjectFields(nlohmann::ordered_json& j, const ObjectRow& o) {
  PutText(j, "path", o.path);
  PutText(j, "kind", o.kind);
  j["size"] = o.size;
  j["mtime"] = o.mtime;
  j["mode"] = o.mode;
  j["uid"] = o.uid;
  j["gid"] = o.gid;
}

void JsonArray::Add(const nlohmann::ordered_json& object) {
  // The comma goes before each object but the first, so Add need not know which one is the last.
  fprintf(out_, "%s\n  %s", count_++ ? "," : "", JsonLine(object).c_str());
}

// With no objects the output is "[]" on one line.
void JsonArray::End() { fputs(count_ ? "\n]\n" : "]\n", out_); }

namespace {

// The JSON array of the rows, each object made by make(row, object).
template <typename T, typename Make>
void PrintArray(FILE* out, const std::vector<T>& rows, Make make) {
  JsonArray array(out);
  for (const T& r : rows) {
    nlohmann::ordered_json j;
    make(r, j);
    array.Add(j);
  }
  array.End();
}

}  // namespace

void PrintSessions(FILE* out, const std::vector<SessionRow>& rows, bool json) {
  // An empty list is still a valid array in JSON; the sentence for it belongs to the text form
  // only.
  if (json) {
    PrintArray(out, rows, [](const SessionRow& r, nlohmann::ordered_json& j) {
      j["number"] = r.number;
      PutText(j, "tape_name", r.tapeName);
      j["tape_id"] = r.tapeId;
      PutText(j, "root", r.root);
      j["type"] = r.type;
      j["method"] = r.method;
      j["flags"] = r.flags;
      j["format"] = r.format;
      PutText(j, "status", r.status);
      j["files"] = r.files;
      j["kbytes"] = r.kbytes;
      j["missed"] = r.missed;
      j["bytes"] = r.bytes;
      j["start_time"] = r.startTime;
      j["end_time"] = r.endTime;
      PutText(j, "message", r.message);
    });
    return;
  }
  if (rows.empty()) {
    fputs("no sessions\n", out);
    return;
  }
  constexpr Column kStatus{"STATUS", -10}, kStarted{"STARTED", -19}, kFiles{"FILES", 8}, kKbytes{"KBYTES", 10},
      kMissed{"MISSED", 6};
  ListingLine line;
  line.Head(kSessionColumn).Head(kStatus).Head(kStarted).Head(kFiles).Head(kKbytes).Head(kMissed).Last("ROOT").Print(out);
  for (const SessionRow& r : rows) {
    line.Cell(kSessionColumn, r.number).Cell(kStatus, TextName(r.status)).Time(kStarted, r.startTime);
    line.Cell(kFiles, r.files).Cell(kKbytes, r.kbytes).Cell(kMissed, r.missed).Last(TextName(r.root)).Print(out);
    // The empty session cell indents the message by nine columns, seven of width and two of gap,
    // so it stands under the status.
    if (!r.message.empty()) line.Cell(kSessionColumn, "").Last(TextName(r.message)).Print(out);
  }
}

void PrintObjects(FILE* out, const SessionRow& s, const std::vector<ObjectRow>& rows, bool json) {
  if (json) {
    PrintArray(out, rows, [](const ObjectRow& o, nlohmann::ordered_json& j) {
      j["seq"] = o.seq;
      PutObjectFields(j, o);
      j["chunk"] = o.chunk;
      j["offset"] = o.offset;
      j["incomplete"] = o.incomplete;
    });
    return;
  }
  fprintf(out, "session %" PRId64 " (%s), root %s, %zu objects\n", s.number, TextName(s.status).c_str(),
          TextName(s.root).c_str(), rows.size());
  constexpr Column kKind{"KIND", -5};
  ListingLine line;
  // Heads and rows use the same Column values, which is what lines them up; the path goes last
  // because its length has no bound.
  line.Head(kKind).Head(kSizeColumn).Head(kMtimeColumn).Head(kChunkColumn).Head(kOffsetColumn).Last("PATH").Print(out);
  for (const ObjectRow& o : rows) {
    line.Cell(kKind, o.kind).Cell(kSizeColumn, o.size).Time(kMtimeColumn, o.mtime);
    line.Cell(kChunkColumn, o.chunk).Cell(kOffsetColumn, o.offset).Path(o).Print(out);
  }
}

}  // namespace kvn
