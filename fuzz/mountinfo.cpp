// Arbitrary bytes as a mount table (one mountinfo line per text line) and as
// the "fs.cntl" control file. The parsers must accept or refuse every line
// without reading out of bounds; an accepted line must give absolute mount
// points and names without zero bytes, and written back with the kernel's
// escapes it must parse to the same entry.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "fs/mount_table.h"

namespace {

std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
      char buf[8];
      snprintf(buf, sizeof buf, "\\%03o", static_cast<unsigned char>(c));
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

void CheckLine(std::string_view line) {
  MountInfoEntry e;
  if (ParseMountInfoLine(line, &e) != 0) return;
  if (e.mountPoint.empty() || e.mountPoint[0] != '/' || e.fsType.empty()) __builtin_trap();
  for (const std::string* s : {&e.root, &e.mountPoint, &e.fsType, &e.source})
    if (s->find('\0') != std::string::npos) __builtin_trap();
  std::string again = "1 2 " + std::to_string(e.major) + ":" + std::to_string(e.minor) + " " +
                      Escape(e.root.empty() ? "/" : e.root) + " " + Escape(e.mountPoint) +
                      (e.readOnly ? " ro - " : " rw - ") + Escape(e.fsType) + " " +
                      Escape(e.source.empty() ? "none" : e.source) + " rw";
  MountInfoEntry f;
  if (ParseMountInfoLine(again, &f) != 0) __builtin_trap();
  if (f.mountPoint != e.mountPoint || f.fsType != e.fsType || f.readOnly != e.readOnly ||
      f.major != e.major || f.minor != e.minor)
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    CheckLine(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  for (const std::string& name : ParseFsCntl(text)) {
    if (name.empty() || name.size() > 1023) __builtin_trap();
    if (static_cast<unsigned char>(name.front()) <= 32 || static_cast<unsigned char>(name.back()) <= 32)
      __builtin_trap();
  }
  return 0;
}
