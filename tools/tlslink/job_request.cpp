/*
 * Builds and parses the one-line job request and decides which agent options it may carry.
 * EncodeRequest joins the fields with spaces, and ParseRequest splits them on white space, then
 * passes the server facts to ValidServerInfo and the arguments to CheckAgentArgs. The options are
 * an allow list: one that no branch accepts refuses the whole request.
 */
#include "tools/tlslink/job_request.h"

#include <cctype>
#include <sstream>

namespace tlslink {
namespace {

// Tells whether s, from index `from` on, is one to nine decimal digits; nine digits at most keep
// std::stoi within a 32-bit int. The size test comes first so that the subtraction cannot wrap:
// with from 2, "-b" fails and "-b20" passes.
bool Digits(const std::string& s, size_t from = 0) {
  if (s.size() <= from || s.size() - from > 9) return false;
  for (size_t i = from; i < s.size(); ++i)
    if (!isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// A number of compression threads, 1..64.
bool WorkerCount(const std::string& s) {
  // Digits must run first, since std::stoi throws on text without a number.
  return Digits(s) && s.size() <= 2 && std::stoi(s) >= 1 && std::stoi(s) <= 64;
}

// A number of read-ahead threads, 0..16, as the server writes it.
bool ReadThreadCount(const std::string& s) {
  // Zero is allowed here but a leading zero is not: "0" and "16" pass, "04" and "17" fail.
  return Digits(s) && s.size() <= 2 && (s.size() == 1 || s[0] != '0') && std::stoi(s) <= 16;
}

// One entry name the agent looks for in each directory: never a path, and
// one word of the request line (which white space would split).
bool EntryName(const std::string& s) {
  if (s.empty() || s.size() > 255 || s == "." || s == "..") return false;
  for (char c : s)
    if (c == '/' || c == '\0' || isspace(static_cast<unsigned char>(c))) return false;
  return true;
}

// A job command as a name in the host's object home, never a path.
bool CommandName(const std::string& s) {
  if (s.empty() || s.size() > 63 || s[0] == '.' || s[0] == '-') return false;
  for (char c : s)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

}  // namespace

bool ValidServerInfo(const std::string& info) {
  // ENC:NODETYPE:M.m.r with small decimal numbers.
  std::istringstream in(info);
  std::string enc, node, ver;
  if (!std::getline(in, enc, ':') || !std::getline(in, node, ':') || !std::getline(in, ver) || !Digits(enc) ||
      !Digits(node) || enc.size() > 3 || node.size() > 5)
    return false;
  // The length test guards the fixed indexes and keeps each part to one character: "8.3.1" passes,
  // "8.10.1" does not. The last part may be a letter.
  return ver.size() == 5 && isdigit(static_cast<unsigned char>(ver[0])) && ver[1] == '.' &&
         isdigit(static_cast<unsigned char>(ver[2])) && ver[3] == '.' && isalnum(static_cast<unsigned char>(ver[4]));
}

bool CheckAgentArgs(const std::vector<std::string>& args, std::string* error) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-?c" || a == "-sparse" || a == "-Told" || a == "-S" || a == "-?noxattrs" || a == "-?excludecaches" ||
        (a.rfind("-b", 0) == 0 && Digits(a, 2)))
      continue;
    // An option with a value takes two entries, so the index skips the value. When the value is
    // missing or malformed, control falls through to the refusal at the end of the loop.
    if (a == "-P" && i + 1 < args.size() && Digits(args[i + 1])) {
      ++i;
      continue;
    }
    if (a == "-?compressworkers" && i + 1 < args.size() && WorkerCount(args[i + 1])) {
      ++i;
      continue;
    }
    if (a == "-?readthreads" && i + 1 < args.size() && ReadThreadCount(args[i + 1])) {
      ++i;
      continue;
    }
    if (a == "-?excludeifpresent" && i + 1 < args.size()) {
      if (!EntryName(args[i + 1])) {
        *error = "-?excludeifpresent takes one file name (1 to 255 bytes, no '/', no white space, not . or ..)";
        return false;
      }
      ++i;
      continue;
    }
    if ((a == "-Prebackup" || a == "-Postbackup" || a == "-Prerestore" || a == "-Postrestore") &&
        i + 1 < args.size()) {
      if (!CommandName(args[i + 1])) {
        *error = "a job command on another host is named by its file in the host's object home, not '" +
                 args[i + 1] + "'";
        return false;
      }
      ++i;
      continue;
    }
    *error = "the agent option '" + a + "' cannot be asked of another host's agent";
    return false;
  }
  return true;
}

// No quoting is done: an argument containing white space would reach ParseRequest as several.
std::string EncodeRequest(const JobRequest& r) {
  std::string s = "job 1 " + r.serverInfo;
  for (const std::string& a : r.args) s += " " + a;
  return s + "\n";
}

bool ParseRequest(const std::string& line, JobRequest* r, std::string* error) {
  std::istringstream in(line);
  std::string word, version;
  if (!(in >> word >> version) || word != "job") {
    *error = "not a job request";
    return false;
  }
  if (version != "1") {
    *error = "job request version " + version + " is not known";
    return false;
  }
  if (!(in >> r->serverInfo) || !ValidServerInfo(r->serverInfo)) {
    *error = "the job request's server facts are not ENC:NODETYPE:M.m.r";
    return false;
  }
  r->args.clear();
  while (in >> word) r->args.push_back(word);
  // The check comes after *r is filled, so its contents count only when the result is true.
  return CheckAgentArgs(r->args, error);
}

}  // namespace tlslink
