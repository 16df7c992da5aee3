// Where a restore may write: below its destination, never through a "..",
// never to an absolute path elsewhere, never through a symbolic link that the
// restore itself made. The links it made are remembered by their path below
// the destination. Links that were there before are never followed below a
// destination of its own either (restore/dest_walk.h walks the directories);
// a restore to the original place follows them, as the system does.
#include <cstring>
#include <string>
#include <unordered_set>

#include "messages/agent_log.h"
#include "net/jobscript.h"
#include "restore/object_restore.h"

namespace {

std::unordered_set<std::string> restored_links;

// The destination without trailing "/"; empty for "/".
std::string DestinationPrefix() {
  std::string d(RestDestDir);
  while (!d.empty() && d.back() == '/') d.pop_back();
  return d;
}

// The path as components below the destination, joined by "/". False with
// *why set when the path leaves the destination.
bool RelativeKey(const char* path, std::string* key, const char** why) {
  std::string p(path ? path : "");
  std::size_t start = 0;
  if (!p.empty() && p[0] == '/') {
    const std::string dest = DestinationPrefix();
    if (dest.empty() && RestDestDir[0] == '/') {
      start = 0;  // restoring to "/": an absolute path is a path below it
    } else if (!dest.empty() && p.compare(0, dest.size(), dest) == 0 &&
               (p.size() == dest.size() || p[dest.size()] == '/')) {
      start = dest.size();
    } else {
      *why = "an absolute path outside the destination";
      return false;
    }
  }
  key->clear();
  std::size_t i = start;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    const std::string_view part(p.data() + i, j - i);
    if (part == "..") {
      *why = "a \"..\" component";
      return false;
    }
    if (!part.empty() && part != ".") {
      if (!key->empty()) key->push_back('/');
      key->append(part);
    }
    i = j + 1;
  }
  return true;
}

}  // namespace

int UagRestorePathRefused(const char* path, const char** why) {
  std::string key;
  return UagRestoreKey(path, &key, why);
}

int UagRestoreKey(const char* path, std::string* keyOut, const char** why) {
  const char* reason = nullptr;
  std::string& key = *keyOut;
  if (!RelativeKey(path, &key, &reason)) {
    if (why) *why = reason;
    return 1;
  }
  if (!restored_links.empty()) {
    // Every proper ancestor of the path must not be a link this restore made.
    for (std::size_t j = key.find('/'); j != std::string::npos; j = key.find('/', j + 1)) {
      if (restored_links.count(key.substr(0, j))) {
        if (why) *why = "it runs through a symbolic link restored earlier";
        return 1;
      }
    }
  }
  if (why) *why = nullptr;
  return 0;
}

int UagCheckRestorePath(const char* path) {
  std::string key;
  return UagCheckRestoreKey(path, &key);
}

int UagCheckRestoreKey(const char* path, std::string* key) {
  const char* why = nullptr;
  if (UagRestoreKey(path, key, &why) == 0) return 0;
  PAGLogMsg(3, 523, 0, "Not restoring %s: %s", path ? path : "", why ? why : "");
  if (KVN_s) ++KVN_s->nFilesMissed;
  return -1;
}

int UagIsRestoredLink(const char* path) {
  std::string key;
  const char* why = nullptr;
  return RelativeKey(path, &key, &why) && restored_links.count(key) ? 1 : 0;
}

void UagNoteRestoredLink(const char* path) {
  std::string key;
  const char* why = nullptr;
  if (RelativeKey(path, &key, &why)) restored_links.insert(std::move(key));
}

void UagForgetRestoredLink(const char* path) {
  std::string key;
  const char* why = nullptr;
  if (RelativeKey(path, &key, &why)) restored_links.erase(key);
}

void UagForgetAllRestoredLinks() { restored_links.clear(); }
