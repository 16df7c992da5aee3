/*
 * Prints what a running job reports and lists sessions and objects as text or JSON.
 * ConsoleObserver writes messages, notes and progress to err_ and the session number to out_.
 * Progress redraws one unfinished line and marks it in lineOpen_; the other observer methods call
 * EndProgress before they print, so their text does not run into it. The listing functions keep no
 * state and share JsonString and TimeText.
 */
#include "tools/kvnserver/output.h"

#include <unistd.h>

#include <cinttypes>
#include <ctime>

namespace kvn {

// Whether progress is shown depends on err, the stream it goes to, so redirecting out alone leaves
// it on.
ConsoleObserver::ConsoleObserver(bool quiet, FILE* out, FILE* err)
    : quiet_(quiet), out_(out), err_(err), tty_(isatty(fileno(err)) == 1) {}

void ConsoleObserver::EndProgress() {
  if (lineOpen_) {
    // Returns to the first column and erases to the end of the line, which removes the progress
    // text instead of leaving it above the next message.
    fputs("\r\033[K", err_);
    lineOpen_ = false;
  }
}

// Only severity and text reach the output; number and code are not printed. A severity other than
// error or warning is shown as "info" and dropped when quiet.
void ConsoleObserver::Message(uint32_t severity, uint32_t number, unsigned code, const std::string& text) {
  const bool serious = severity == kSeverityError || severity == kSeverityWarning;
  if (quiet_ && !serious) return;
  EndProgress();
  const char* word = severity == kSeverityError ? "error" : severity == kSeverityWarning ? "warning" : "info";
  fprintf(err_, "agent %s: %s\n", word, text.c_str());
  fflush(err_);
}

void ConsoleObserver::Progress(const JobProgress& p) {
  if (!tty_) return;
  auto now = std::chrono::steady_clock::now();
  // At most one redraw in 200 ms. Reports in between are dropped, not queued, so the line shown
  // last can lag behind the job's final figures.
  if (now - last_ < std::chrono::milliseconds(200)) return;
  last_ = now;
  char line[160];
  const double mb = double(p.bytes) / (1024.0 * 1024.0);
  if (p.estimateKBytes > 0) {
    const double est = double(p.estimateKBytes) / 1024.0;
    // The estimate can be exceeded, hence the cap at 100. For example, 1572864 bytes are 1.5 MiB,
    // and against an estimate of 2048 KiB, or 2.0 MiB, that gives 75%.
    const double pct = std::min(100.0, 100.0 * mb / est);
    snprintf(line, sizeof line, "%" PRIu64 " of %" PRIu64 " files, %.1f of %.1f MiB (%.0f%%)", p.files,
             p.estimateFiles, mb, est, pct);
  } else {
    snprintf(line, sizeof line, "%" PRIu64 " files, %.1f MiB", p.files, mb);
  }
  // No newline is written, so the next report overwrites this one. The erase removes leftovers of
  // a longer line.
  fprintf(err_, "\r\033[K%s", line);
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
  // Flushed at once, so a program reading out_ through a pipe gets the number while the job still
  // runs.
  fprintf(out_, "session %" PRId64 "\n", number);
  fflush(out_);
}

std::string JsonString(const std::string& s) {
  std::string o = "\"";
  auto hex = [&](unsigned v) {
    char b[8];
    snprintf(b, sizeof b, "\\u%04x", v);
    o += b;
  };
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      o += '\\';
      o += char(c);
      ++i;
    } else if (c < 0x20) {
      hex(c);
      ++i;
    } else if (c < 0x80) {
      o += char(c);
      ++i;
    } else {
      // Keep a well-formed UTF-8 sequence; any other byte stands for itself.
      size_t n = c >= 0xF0 && c < 0xF5 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
      bool ok = n > 0 && i + n <= s.size();
      for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
      if (ok) {
        o.append(s, i, n);
        i += n;
      } else {
        hex(c);
        ++i;
      }
    }
  }
  return o + "\"";
}

std::string TimeText(int64_t t) {
  // 0 stands for a time that is not set, so the epoch itself cannot be shown.
  if (t == 0) return "-";
  time_t tt = time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char b[32];
  strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &tm);
  return b;
}

void PrintSessions(FILE* out, const std::vector<SessionRow>& rows, bool json) {
  if (json) {
    fputs("[", out);
    // The comma comes before each element but the first, so none trails. An empty list prints as
    // "[]".
    for (size_t i = 0; i < rows.size(); ++i) {
      const SessionRow& r = rows[i];
      fprintf(out,
              "%s\n  {\"number\": %" PRId64 ", \"tape_name\": %s, \"tape_id\": %" PRId64 ", \"root\": %s, "
              "\"type\": %" PRId64 ", \"method\": %" PRId64 ", \"flags\": %" PRId64 ", \"format\": %" PRId64
              ", \"status\": %s, \"files\": %" PRId64 ", \"kbytes\": %" PRId64 ", \"missed\": %" PRId64
              ", \"bytes\": %" PRId64 ", \"start_time\": %" PRId64 ", \"end_time\": %" PRId64
              ", \"message\": %s}",
              i ? "," : "", r.number, JsonString(r.tapeName).c_str(), r.tapeId, JsonString(r.root).c_str(),
              r.type, r.method, r.flags, r.format, JsonString(r.status).c_str(), r.files, r.kbytes, r.missed,
              r.bytes, r.startTime, r.endTime, JsonString(r.message).c_str());
    }
    fputs(rows.empty() ? "]\n" : "\n]\n", out);
    return;
  }
  if (rows.empty()) {
    fputs("no sessions\n", out);
    return;
  }
  fprintf(out, "%7s  %-10s  %-19s  %8s  %10s  %6s  %s\n", "SESSION", "STATUS", "STARTED", "FILES", "KBYTES",
          "MISSED", "ROOT");
  for (const SessionRow& r : rows) {
    fprintf(out, "%7" PRId64 "  %-10s  %-19s  %8" PRId64 "  %10" PRId64 "  %6" PRId64 "  %s\n", r.number,
            r.status.c_str(), TimeText(r.startTime).c_str(), r.files, r.kbytes, r.missed, r.root.c_str());
    // The message gets a line of its own under its session, indented past the number column;
    // sessions without one take a single line.
    if (!r.message.empty()) fprintf(out, "%7s  %s\n", "", r.message.c_str());
  }
}

// The session s appears only in the text heading; the JSON form is the bare array of objects.
void PrintObjects(FILE* out, const SessionRow& s, const std::vector<ObjectRow>& rows, bool json) {
  if (json) {
    fputs("[", out);
    for (size_t i = 0; i < rows.size(); ++i) {
      const ObjectRow& o = rows[i];
      fprintf(out,
              "%s\n  {\"seq\": %" PRId64 ", \"path\": %s, \"kind\": %s, \"size\": %" PRId64 ", \"mtime\": %" PRId64
              ", \"mode\": %" PRId64 ", \"uid\": %" PRId64 ", \"gid\": %" PRId64 ", \"chunk\": %" PRId64
              ", \"offset\": %" PRId64 ", \"incomplete\": %s}",
              i ? "," : "", o.seq, JsonString(o.path).c_str(), JsonString(o.kind).c_str(), o.size, o.mtime,
              o.mode, o.uid, o.gid, o.chunk, o.offset, o.incomplete ? "true" : "false");
    }
    fputs(rows.empty() ? "]\n" : "\n]\n", out);
    return;
  }
  fprintf(out, "session %" PRId64 " (%s), root %s, %zu objects\n", s.number, s.status.c_str(), s.root.c_str(),
          rows.size());
  fprintf(out, "%-5s  %12s  %-19s  %8s  %6s  %s\n", "KIND", "SIZE", "MTIME", "CHUNK", "OFFSET", "PATH");
  for (const ObjectRow& o : rows)
    fprintf(out, "%-5s  %12" PRId64 "  %-19s  %8" PRId64 "  %6" PRId64 "  %s%s\n", o.kind.c_str(), o.size,
            TimeText(o.mtime).c_str(), o.chunk, o.offset, o.path.c_str(), o.incomplete ? "  (incomplete)" : "");
}

}  // namespace kvn
