/*
 * Carries out the commands that work on sessions in the catalogue: listing and restoring the tree
 * at a point, listing one session, deleting, pruning, statistics, searching and comparing. Each
 * command first puts its name in g_command for usage errors, then checks its arguments, reads the
 * catalogue's rows and returns an exit status. Listing and restoring at a point share
 * SelectedTreeAt, which builds the tree and narrows it to the paths named. Deleting and pruning
 * both collect a full list of sessions before a single call to DeleteSessions.
 */
#include "tools/kvnserver/sessions.h"

#include <fnmatch.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <unordered_map>

#include "tools/kvnserver/chain.h"
#include "tools/kvnserver/output.h"

namespace kvn {
namespace {

// kMisses is also what find returns without hits and diff returns when the trees differ.
constexpr int kOk = kExitOk, kMisses = kExitPartial;

// SelectInTree reports through it but does not set it, so the name must be in place before that is
// called.
std::string g_command;  // for the hint after a usage error

int Usage(const std::string& why) { return ReportUsage(g_command, why); }
int Failed(const std::string& why) { return ReportFailure(why); }

// Takes digits only, so signs and spaces fail, and so does 0. At most 18 digits are allowed
// because the largest int64_t has 19, so strtoll cannot overflow. Leading zeros pass: "007" is
// session 7.
bool SessionNumber(const std::string& text, int64_t* n) {
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  *n = strtoll(text.c_str(), nullptr, 10);
  return *n > 0;
}

// The objects of a tree, one JSON object a line.
void PrintObjectArray(const std::vector<ObjectRow>& rows) {
  JsonArray array(stdout);
  for (const ObjectRow& o : rows) {
    nlohmann::ordered_json j;
    PutObjectFields(j, o);
    j["session"] = o.session;
    j["incomplete"] = bool(o.incomplete);
    array.Add(j);
  }
  array.End();
}

std::string ModeText(const ObjectRow& o) {
  // Indexed by the file type bits of the mode: 0100644 >> 12 is 8, which gives '-' for a regular
  // file, and 040755 gives 4, 'd'.
  const char* kinds = "?pc?d?b?-?l?s???";
  std::string m(1, kinds[(o.mode >> 12) & 15]);
  // The row's kind wins, so a directory whose mode lacks type bits still shows 'd' and not '?'.
  if (o.kind == "dir") m[0] = 'd';
  static const char* rwx = "rwxrwxrwx";
  // The mask moves from the owner's read bit down to the others' execute bit: 0644 gives
  // "rw-r--r--".
  for (int i = 0; i < 9; ++i) m += (o.mode & (0400 >> i)) ? rwx[i] : '-';
  // The special bits share the place of the execute letters, and the capital tells that execute
  // itself is off: 04755 shows "rws", 04644 shows "rwS".
  if (o.mode & S_ISUID) m[3] = m[3] == 'x' ? 's' : 'S';
  if (o.mode & S_ISGID) m[6] = m[6] == 'x' ? 's' : 'S';
  if (o.mode & S_ISVTX) m[9] = m[9] == 'x' ? 't' : 'T';
  return m;
}

std::string OwnerText(const ObjectRow& o) {
  // Kept for the life of the process, so an id is looked up once however many rows carry it. The
  // maps have no lock, so this must stay on one thread.
  static std::unordered_map<int64_t, std::string> users, groups;
  auto name = [](auto& cache, int64_t id, bool user) {
    auto it = cache.find(id);
    if (it != cache.end()) return it->second;
    // An id unknown to this machine is shown as its number, and that answer is cached too.
    std::string n = std::to_string(id);
    if (user) {
      if (const passwd* p = getpwuid(uid_t(id))) n = p->pw_name;
    } else if (const group* g = getgrgid(gid_t(id))) {
      n = g->gr_name;
    }
    return cache[id] = n;
  };
  return name(users, o.uid, true) + "/" + name(groups, o.gid, false);
}

void PrintTree(const std::string& title, const std::vector<ObjectRow>& rows, bool json, bool withSession,
               bool withPosition) {
  if (json) {
    // JSON rows have the same fields whatever the title and the two column switches say.
    PrintObjectArray(rows);
    return;
  }
  printf("%s, %zu objects\n", title.c_str(), rows.size());
  constexpr Column kMode{"MODE", -10}, kOwner{"OWNER", -17};
  ListingLine line;
  // The columns named here must match the cells below in order and in their conditions, or the
  // headings stand over the wrong values.
  line.Head(kMode).Head(kOwner).Head(kSizeColumn).Head(kMtimeColumn);
  if (withSession) line.Head(kSessionColumn);
  if (withPosition) line.Head(kChunkColumn).Head(kOffsetColumn);
  line.Last("PATH").Print(stdout);
  for (const ObjectRow& o : rows) {
    line.Cell(kMode, ModeText(o)).Cell(kOwner, OwnerText(o)).Cell(kSizeColumn, o.size).Time(kMtimeColumn, o.mtime);
    if (withSession) line.Cell(kSessionColumn, o.session);
    if (withPosition) line.Cell(kChunkColumn, o.chunk).Cell(kOffsetColumn, o.offset);
    line.Path(o).Print(stdout);
  }
}

}  // namespace

// The paths given with --at, absolute (a relative one below the root of the
// point's session); a usage error names one that is not in the tree.
int SelectInTree(const CommandLine& cl, Catalog& cat, int64_t point, PointTree* tree) {
  if (cl.positional.empty()) return kOk;
  auto s = cat.GetSession(point);
  const std::string root = s && !s->root.empty() ? s->root : "/";
  std::vector<std::string> tops;
  for (const std::string& p : cl.positional) {
    // With root /srv, "etc" becomes /srv/etc while "/etc" stays outside the root. An empty path
    // has a NUL as p[0] and so means the root itself.
    const std::string top = NormalPath(p[0] == '/' ? p : root + "/" + p);
    bool found = false;
    for (const ObjectRow& o : tree->objects) found = found || Below(o.path, top);
    // All paths are checked before a row is moved, so the tree is still complete when this error
    // is returned.
    if (!found) return Usage(TextName(top) + " is not in the tree at session " + std::to_string(point));
    tops.push_back(top);
  }
  std::vector<ObjectRow> kept;
  for (ObjectRow& o : tree->objects) {
    bool in = false;
    // A row is taken once even when named paths overlap: with /a and /a/b, the object /a/b is kept
    // once and in its old place.
    for (const std::string& top : tops) in = in || Below(o.path, top);
    if (in) kept.push_back(std::move(o));
  }
  // Only the objects are narrowed; the tree's chain and unheld names still describe the whole
  // point.
  tree->objects = std::move(kept);
  return kOk;
}

namespace {

// The tree of the point --at names, only what is at or below the paths
// named: 0 with *point and *tree, else the exit status (said).
int SelectedTreeAt(const CommandLine& cl, Catalog& cat, int64_t* point, PointTree* tree) {
  std::string why;
  *point = PointFor(cat, cl.at, &why);
  // Session numbers start at 1, so 0 is free to mean that no point was found. That is a usage
  // error, while a tree that cannot be built is a failure of the command.
  if (*point == 0) return Usage(why);
  if (!TreeAt(cat, *point, tree, &why)) return Failed(cl.command + " --at " + cl.at + ": " + why);
  return SelectInTree(cl, cat, *point, tree);
}

}  // namespace

int RestoreAtCommand(const CommandLine& cl, Catalog& cat, const RestoreOne& restore) {
  g_command = cl.command;
  int64_t point = 0;
  PointTree tree;
  // This form relies on success being 0: any other status has been reported already and is passed
  // on.
  if (int rc = SelectedTreeAt(cl, cat, &point, &tree)) return rc;
  const bool whole = cl.positional.empty();
  // One read per session, the oldest first; the point's own session last
  // (whole, unless paths are named), so that its directories take their
  // modes and times after the files of the older sessions are in.
  std::map<int64_t, std::vector<ObjectRow>> bySession;
  std::vector<ObjectRow> own;
  // The rows are copied, not moved, because the summary at the end still counts tree.objects.
  for (const ObjectRow& o : tree.objects)
    if (o.session != point) bySession[o.session].push_back(o);
    else own.push_back(o);
  int worst = kOk;
  for (auto& [s, rows] : bySession) {
    std::sort(rows.begin(), rows.end(), [](const ObjectRow& a, const ObjectRow& b) { return a.seq < b.seq; });
    fprintf(stderr, "kvnserver: %zu objects from session %" PRId64 "\n", rows.size(), s);
    // A session that restores badly does not stop the ones after it; the highest status is what
    // the command returns.
    worst = std::max(worst, restore(s, &rows));
  }
  if (whole) {
    // A null row list asks for the whole session, so the point's session is read here even if no
    // row of the tree came from it.
    worst = std::max(worst, restore(point, nullptr));
  } else if (!own.empty()) {
    // With paths named, the point's session is read only when it holds some of the chosen objects.
    std::sort(own.begin(), own.end(), [](const ObjectRow& a, const ObjectRow& b) { return a.seq < b.seq; });
    worst = std::max(worst, restore(point, &own));
  }
  // Names the walk saw that no backup took: left out by the filters, or
  // missed (and said so) by the backup itself.
  if (!tree.unheld.empty() && !cl.quiet)
    fprintf(stderr, "kvnserver: %zu names listed at session %" PRId64 " are in no session of its chain "
                    "(left out by the filters or missed by the backup), for example %s\n",
            tree.unheld.size(), point, TextName(tree.unheld[0]).c_str());
  // The point's session is not in bySession, so it is added when it was read: two older sessions
  // and the point's own make 3.
  printf("restore --at %s: session %" PRId64 ", %zu objects from %zu sessions\n", cl.at.c_str(), point,
         tree.objects.size(), bySession.size() + (whole || !own.empty() ? 1 : 0));
  return worst;
}

int ListAtCommand(const CommandLine& cl, Catalog& cat) {
  g_command = cl.command;
  // The point comes from --at, so the one positional allowed is a path, not a session number.
  if (cl.positional.size() > 1) return Usage("list --at takes no SESSION, and at most one PATH");
  int64_t point = 0;
  PointTree tree;
  if (int rc = SelectedTreeAt(cl, cat, &point, &tree)) return rc;
  std::string chain;
  // Printed back to front: a chain held as 7, 5, 3 reads "3 5 7".
  for (auto it = tree.chain.rbegin(); it != tree.chain.rend(); ++it) chain += (chain.empty() ? "" : " ") + std::to_string(*it);
  PrintTree("tree at session " + std::to_string(point) + " (sessions " + chain + ")", tree.objects, cl.json, true,
            false);
  return kOk;
}

int ListSubtreeCommand(const CommandLine& cl, Catalog& cat, int64_t number) {
  g_command = cl.command;
  auto s = cat.GetSession(number);
  if (!s) return Usage("no session " + std::to_string(number) + " in " + cat.dir());
  const std::string root = s->root.empty() ? "/" : s->root;
  std::string top = root;
  // The first positional is skipped because the session's number comes in as an argument; the path
  // is the second.
  if (cl.positional.size() > 1) {
    const std::string& p = cl.positional[1];
    top = NormalPath(p[0] == '/' ? p : root + "/" + p);
  }
  std::vector<ObjectRow> rows;
  for (ObjectRow& o : cat.ListObjects(number))
    if (Below(o.path, top)) rows.push_back(std::move(o));
  // No rows is an error only for a path below the root. A session without objects is listed as
  // empty.
  if (rows.empty() && top != root) return Usage(top + " is not in session " + std::to_string(number));
  if (cl.json) {
    // JSON output ends here, which is why PrintTree below is called with json off.
    PrintObjects(stdout, *s, rows, true);
    return kOk;
  }
  PrintTree("session " + std::to_string(number) + " (" + s->status + "), root " + TextName(root) +
                (top != root ? ", below " + TextName(top) : std::string()),
            rows, false, false, true);
  return kOk;
}

int DeleteCommand(const CommandLine& cl, Catalog& cat) {
  g_command = cl.command;
  if (cl.positional.empty()) return Usage("delete needs at least one SESSION");
  std::vector<int64_t> doomed;
  for (const std::string& p : cl.positional) {
    int64_t n = 0;
    if (!SessionNumber(p, &n)) return Usage("'" + p + "' is not a session number");
    if (!cat.GetSession(n)) return Usage("no session " + p + " in " + cat.dir());
    // Compared as numbers, so "5" and "05" count as one session and are deleted and reported once.
    if (std::find(doomed.begin(), doomed.end(), n) == doomed.end()) doomed.push_back(n);
  }
  // The check runs on the complete list, so the order of the arguments does not matter. If session
  // 4 builds on 3, "delete 3" is refused, while "delete 3 4" and "delete 4 3" both pass.
  if (!cl.force) {
    for (int64_t n : doomed)
      for (int64_t d : Dependents(cat, n))
        if (std::find(doomed.begin(), doomed.end(), d) == doomed.end())
          return Failed("session " + std::to_string(n) + " is needed by session " + std::to_string(d) +
                        " (an increment built on it); delete both, or use --force");
  }
  std::string why;
  // Nothing has been deleted up to here, so one bad argument among several leaves the store as it
  // was.
  if (!DeleteSessions(cat, doomed, &why)) return Failed("delete: " + why);
  for (int64_t n : doomed) printf("deleted session %" PRId64 "\n", n);
  return kOk;
}

int PruneCommand(const CommandLine& cl, Catalog& cat) {
  g_command = cl.command;
  if (!cl.positional.empty()) return Usage("prune takes no SESSION");
  PruneRules rules;
  // Negative counts become 0 before the sum below; otherwise -1 and 1 would add up to 0 and look
  // like no rule at all.
  rules.last = std::max<int64_t>(cl.keepLast, 0);
  rules.daily = std::max<int64_t>(cl.keepDaily, 0);
  rules.weekly = std::max<int64_t>(cl.keepWeekly, 0);
  rules.monthly = std::max<int64_t>(cl.keepMonthly, 0);
  if (rules.last + rules.daily + rules.weekly + rules.monthly == 0)
    return Usage("prune needs at least one of --keep-last, --keep-daily, --keep-weekly, --keep-monthly above 0");
  std::map<int64_t, ChainRow> chains;
  for (const ChainRow& c : ListChains(cat)) chains[c.session] = c;
  std::vector<PruneCandidate> all;
  // Sessions without a chain row are candidates too, so the rules reach them as well.
  for (const SessionRow& s : cat.ListSessions()) {
    PruneCandidate c;
    c.session = s.number;
    c.time = s.startTime;
    c.status = s.status;
    if (auto it = chains.find(s.number); it != chains.end()) {
      // The line break keeps the two parts apart: host "a" with roots "bc" must not fall in one
      // group with host "ab" and roots "c".
      c.group = it->second.host + "\n" + it->second.roots;
      c.base = it->second.base;
      c.supplement = it->second.level == kLevelSupplement;
    } else {
      c.group = "\n" + s.root;  // a session of an older store or an import
    }
    all.push_back(c);
  }
  std::vector<int64_t> doomed;
  // The decisions are printed before anything is deleted, so a "remove" line states the plan; the
  // closing line confirms it.
  for (const PruneDecision& d : DecidePrune(all, rules)) {
    printf("%s session %" PRId64 " (%s)\n", d.keep ? "keep" : (cl.dryRun ? "would remove" : "remove"), d.session,
           d.why.empty() ? "no rule keeps it" : d.why.c_str());
    if (!d.keep) doomed.push_back(d.session);
  }
  // A dry run leaves before DeleteSessions. So does a real run with nothing to remove, which still
  // succeeds and reports 0 sessions.
  if (cl.dryRun || doomed.empty()) {
    printf("prune: %zu sessions %s\n", doomed.size(), cl.dryRun ? "would be removed" : "removed");
    return kOk;
  }
  std::string why;
  if (!DeleteSessions(cat, doomed, &why)) return Failed("prune: " + why);
  printf("prune: %zu sessions removed\n", doomed.size());
  return kOk;
}

int StatsCommand(const CommandLine& cl, Catalog& cat) {
  g_command = cl.command;
  if (!cl.positional.empty()) return Usage("stats takes no argument");
  namespace fs = std::filesystem;
  std::error_code ec;
  uint64_t storeBytes = 0;
  // Counts the regular files below the store's directory, whatever they are, while the media bytes
  // come from the catalogue. A directory that cannot be read ends the walk and leaves the sum
  // reached so far.
  for (auto it = fs::recursive_directory_iterator(cat.dir(), ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file(ec)) storeBytes += it->file_size(ec);
  std::map<int64_t, ChainRow> chains;
  for (const ChainRow& c : ListChains(cat)) chains[c.session] = c;
  struct Group {
    int64_t sessions = 0, objects = 0, bytes = 0, files = 0, fileBytes = 0;
  };
  // Ordered by host, then root, which is also the order of the output.
  std::map<std::pair<std::string, std::string>, Group> groups;
  int64_t sessions = 0, objects = 0, media = 0;
  for (const SessionRow& s : cat.ListSessions()) {
    const auto it = chains.find(s.number);
    // A session without a chain row is counted under the host "-".
    std::string host = it != chains.end() ? it->second.host : "-";
    // Groups here follow the session's own root, where prune uses the roots of its chain row.
    std::string root = s.root.empty() ? "/" : s.root;
    Group& g = groups[{host, root}];
    const auto rows = cat.ListObjects(s.number);
    ++g.sessions, ++sessions;
    g.objects += int64_t(rows.size()), objects += int64_t(rows.size());
    g.bytes += s.bytes, media += s.bytes;
    // Sizes are added per session, not per distinct file: a 10-byte file held by three sessions
    // adds 30.
    for (const ObjectRow& o : rows)
      if (o.kind != "dir") ++g.files, g.fileBytes += o.size;
  }
  if (cl.json) {
    nlohmann::ordered_json j;
    PutText(j, "store", cat.dir());
    j["store_bytes"] = storeBytes;
    j["sessions"] = sessions;
    j["objects"] = objects;
    j["media_bytes"] = media;
    j["groups"] = nlohmann::ordered_json::array();
    for (const auto& [key, g] : groups) {
      nlohmann::ordered_json x;
      PutText(x, "host", key.first);
      PutText(x, "root", key.second);
      x["sessions"] = g.sessions;
      x["objects"] = g.objects;
      x["media_bytes"] = g.bytes;
      x["file_bytes"] = g.fileBytes;
      j["groups"].push_back(std::move(x));
    }
    printf("%s\n", JsonLine(j).c_str());
    return kOk;
  }
  printf("store %s: %" PRIu64 " bytes, %" PRId64 " sessions, %" PRId64 " objects, %" PRId64 " bytes on media\n",
         cat.dir().c_str(), storeBytes, sessions, objects, media);
  printf("%-20s  %8s  %10s  %14s  %14s  %s\n", "HOST", "SESSIONS", "OBJECTS", "MEDIA BYTES", "FILE BYTES", "ROOT");
  for (const auto& [key, g] : groups)
    printf("%-20s  %8" PRId64 "  %10" PRId64 "  %14" PRId64 "  %14" PRId64 "  %s\n", TextName(key.first).c_str(),
           g.sessions, g.objects, g.bytes, g.fileBytes, TextName(key.second).c_str());
  return kOk;
}

int FindCommand(const CommandLine& cl, Catalog& cat) {
  g_command = cl.command;
  if (cl.positional.size() != 1) return Usage("find needs one PATTERN");
  const std::string& pattern = cl.positional[0];
  if (pattern.empty()) return Usage("find needs a PATTERN that is not empty");
  // A pattern without '/' matches the last component, one with '/' the
  // whole path (a relative one: its end).
  std::string glob = pattern.find('/') == std::string::npos ? "*/" + pattern
                     : pattern[0] == '/'                    ? pattern
                                                            : "*/" + pattern;
  std::vector<ObjectRow> hits;
  for (const SessionRow& s : cat.ListSessions()) {
    // findSession is 0 when no session was chosen, and then all are searched.
    if (cl.findSession && s.number != cl.findSession) continue;
    for (ObjectRow& o : cat.ListObjects(s.number)) {
      if (o.path == "/" && glob != "/") continue;
      if (fnmatch(glob.c_str(), o.path.c_str(), 0) == 0) hits.push_back(std::move(o));
    }
  }
  // Tells a session that does not exist from one that holds no match; both leave hits empty.
  if (cl.findSession && !cat.GetSession(cl.findSession))
    return Usage("no session " + std::to_string(cl.findSession) + " in " + cat.dir());
  if (cl.json) {
    PrintObjectArray(hits);
  } else {
    for (const ObjectRow& o : hits)
      ListingLine()
          .Cell(kSessionColumn, o.session)
          .Cell(kSizeColumn, o.size)
          .Time(kMtimeColumn, o.mtime)
          .Last(TextName(o.path))
          .Print(stdout);
  }
  return hits.empty() ? kMisses : kOk;
}

int DiffCommand(const CommandLine& cl, Catalog& cat) {
  g_command = cl.command;
  if (cl.positional.size() != 2) return Usage("diff needs two SESSIONs");
  int64_t a = 0, b = 0;
  if (!SessionNumber(cl.positional[0], &a) || !SessionNumber(cl.positional[1], &b))
    return Usage("diff needs two session numbers");
  // The tree of each backup: an increment's with what its chain holds.
  auto tree = [&](int64_t n, std::map<std::string, ObjectRow>* out) {
    if (!cat.GetSession(n)) return Usage("no session " + std::to_string(n) + " in " + cat.dir());
    std::vector<ObjectRow> rows;
    PointTree t;
    std::string why;
    // Without a chain row, or when its tree cannot be built, the session is compared by its own
    // objects alone and the reason is not shown.
    if (GetChain(cat, n) && TreeAt(cat, n, &t, &why)) rows = std::move(t.objects);
    else rows = cat.ListObjects(n);
    // Keyed by path, so a later row with the same path replaces the earlier one. std::move is just
    // a cast, so o.path is still whole when it is read as the key.
    for (ObjectRow& o : rows) (*out)[o.path] = std::move(o);
    return kOk;
  };
  std::map<std::string, ObjectRow> ta, tb;
  if (int rc = tree(a, &ta)) return rc;
  if (int rc = tree(b, &tb)) return rc;
  int64_t added = 0, removed = 0, changed = 0;
  auto line = [&](char tag, const ObjectRow& o, const std::string& what) {
    // In JSON mode the changes are gathered in out and printed together at the end.
    if (cl.json) return;
    printf("%c %s%s\n", tag, TextName(o.path).c_str(), what.empty() ? "" : ("  (" + what + ")").c_str());
  };
  // The pointers lead into ta and tb, so neither map may change until the output is done.
  std::vector<std::pair<char, const ObjectRow*>> out;
  // Removed paths come first, in path order; the loop over tb then mixes added and changed ones,
  // again in path order.
  for (const auto& [p, o] : ta)
    if (!tb.count(p)) ++removed, line('-', o, ""), out.push_back({'-', &o});
  for (const auto& [p, o] : tb) {
    auto it = ta.find(p);
    if (it == ta.end()) {
      ++added, line('+', o, ""), out.push_back({'+', &o});
      continue;
    }
    const ObjectRow& x = it->second;
    std::string what;
    // Joins the names of the differing fields: a file with new content may read "size, mtime".
    auto add = [&](bool differs, const char* name) {
      if (differs) what += (what.empty() ? "" : ", ") + std::string(name);
    };
    add(x.kind != o.kind, "kind");
    add(x.size != o.size, "size");
    add(x.mtime != o.mtime, "mtime");
    add(x.mode != o.mode, "mode");
    add(x.uid != o.uid || x.gid != o.gid, "owner");
    // A changed path is shown with its row from the second session. Equal rows leave what empty
    // and are not reported.
    if (!what.empty()) ++changed, line('M', o, what), out.push_back({'M', &o});
  }
  if (cl.json) {
    JsonArray array(stdout);
    for (const auto& [tag, o] : out) {
      nlohmann::ordered_json j;
      j["change"] = tag == '+' ? "added" : tag == '-' ? "removed" : "changed";
      PutText(j, "path", o->path);
      j["kind"] = o->kind;
      array.Add(j);
    }
    array.End();
  } else {
    printf("diff %" PRId64 " %" PRId64 ": %" PRId64 " added, %" PRId64 " removed, %" PRId64 " changed\n", a, b, added,
           removed, changed);
  }
  // Any difference gives kMisses, so a script can tell from the status alone whether the trees
  // match.
  return added + removed + changed ? kMisses : kOk;
}

}  // namespace kvn
