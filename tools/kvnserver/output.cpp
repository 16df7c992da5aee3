#include "tools/kvnserver/output.h"

#include <unistd.h>

#include <cinttypes>
#include <ctime>

#include <nlohmann/json.hpp>

namespace kvn {

ConsoleObserver::ConsoleObserver(bool quiet, FILE* out, FILE* err)
    : quiet_(quiet), out_(out), err_(err), tty_(isatty(fileno(err)) == 1) {}

void ConsoleObserver::EndProgress() {
  if (lineOpen_) {
    fputs("\r\033[K", err_);
    lineOpen_ = false;
  }
}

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
  if (now - last_ < std::chrono::milliseconds(200)) return;
  last_ = now;
  char line[160];
  const double mb = double(p.bytes) / (1024.0 * 1024.0);
  if (p.estimateKBytes > 0) {
    const double est = double(p.estimateKBytes) / 1024.0;
    const double pct = std::min(100.0, 100.0 * mb / est);
    snprintf(line, sizeof line, "%" PRIu64 " of %" PRIu64 " files, %.1f of %.1f MiB (%.0f%%)", p.files,
             p.estimateFiles, mb, est, pct);
  } else {
    snprintf(line, sizeof line, "%" PRIu64 " files, %.1f MiB", p.files, mb);
  }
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
  fprintf(out_, "session %" PRId64 "\n", number);
  fflush(out_);
}

namespace {

// The length of the well-formed UTF-8 sequence at s[i] (1..4), 0 when the
// bytes there are not one (a stray continuation byte, an overlong form, a
// surrogate, a code point past U+10FFFF, a sequence cut short).
size_t Utf8Length(const std::string& s, size_t i) {
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  const unsigned c = at(0);
  if (c < 0x80) return 1;
  auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) { return at(k) >= lo && at(k) <= hi; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

void Octal(std::string* o, unsigned char c) {
  char b[8];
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
      ++i;
      continue;
    }
    if (s[i] == '\\') o += '\\';
    o.append(s, i, n);
    i += n;
  }
  return o;
}

void PutText(nlohmann::ordered_json& object, const std::string& key, const std::string& text) {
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
    o += nlohmann::json(key).dump() + ": " + value.dump();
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
      Octal(&o, static_cast<unsigned char>(s[i + 1]));
    } else {
      o.append(s, i, n);
    }
    i += n ? n : 1;
  }
  return o;
}

std::string TimeText(int64_t t) {
  if (t == 0) return "-";
  time_t tt = time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char b[32];
  strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &tm);
  return b;
}

namespace {

// A JSON array with one object a line.
void PrintArray(FILE* out, const std::vector<nlohmann::ordered_json>& items) {
  fputs("[", out);
  for (size_t i = 0; i < items.size(); ++i) fprintf(out, "%s\n  %s", i ? "," : "", JsonLine(items[i]).c_str());
  fputs(items.empty() ? "]\n" : "\n]\n", out);
}

}  // namespace

void PrintSessions(FILE* out, const std::vector<SessionRow>& rows, bool json) {
  if (json) {
    std::vector<nlohmann::ordered_json> items;
    for (const SessionRow& r : rows) {
      nlohmann::ordered_json j;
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
      items.push_back(std::move(j));
    }
    PrintArray(out, items);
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
            TextName(r.status).c_str(), TimeText(r.startTime).c_str(), r.files, r.kbytes, r.missed,
            TextName(r.root).c_str());
    if (!r.message.empty()) fprintf(out, "%7s  %s\n", "", TextName(r.message).c_str());
  }
}

void PrintObjects(FILE* out, const SessionRow& s, const std::vector<ObjectRow>& rows, bool json) {
  if (json) {
    std::vector<nlohmann::ordered_json> items;
    for (const ObjectRow& o : rows) {
      nlohmann::ordered_json j;
      j["seq"] = o.seq;
      PutText(j, "path", o.path);
      PutText(j, "kind", o.kind);
      j["size"] = o.size;
      j["mtime"] = o.mtime;
      j["mode"] = o.mode;
      j["uid"] = o.uid;
      j["gid"] = o.gid;
      j["chunk"] = o.chunk;
      j["offset"] = o.offset;
      j["incomplete"] = o.incomplete;
      items.push_back(std::move(j));
    }
    PrintArray(out, items);
    return;
  }
  fprintf(out, "session %" PRId64 " (%s), root %s, %zu objects\n", s.number, TextName(s.status).c_str(),
          TextName(s.root).c_str(), rows.size());
  fprintf(out, "%-5s  %12s  %-19s  %8s  %6s  %s\n", "KIND", "SIZE", "MTIME", "CHUNK", "OFFSET", "PATH");
  for (const ObjectRow& o : rows)
    fprintf(out, "%-5s  %12" PRId64 "  %-19s  %8" PRId64 "  %6" PRId64 "  %s%s\n", o.kind.c_str(), o.size,
            TimeText(o.mtime).c_str(), o.chunk, o.offset, TextName(o.path).c_str(), o.incomplete ? "  (incomplete)" : "");
}

}  // namespace kvn
