#include "tools/kvnserver/commands.h"
#include "tools/kvnserver/import.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>

#include "tools/kvnserver/catalog.h"
#include "tools/kvnserver/chain.h"
#include "tools/kvnserver/sessions.h"
#include "tools/kvnserver/cli.h"
#include "tools/kvnserver/connection.h"
#include "tools/kvnserver/hosts.h"
#include "tools/kvnserver/job.h"
#include "tools/kvnserver/listener.h"
#include "tools/kvnserver/local_device.h"
#include "tools/kvnserver/media_serve.h"
#include "tools/kvnserver/media.h"
#include "tools/kvnserver/output.h"
#include "tools/kvnserver/script.h"
#include "tools/kvnserver/seal.h"
#include "tools/kvnserver/secrets.h"
#include "tools/kvnserver/verify.h"
#include "tape/qfa.h"
#include "platform/program_files.h"
#include "transform/password_codec.h"

namespace kvn {
namespace {

constexpr size_t kPasswordMax = 23;  // what a session header can hold

// Counts interrupts. The handler writes it and RunJob reads it through the pointer RunAgent
// passes; volatile sig_atomic_t is the type a handler may store to.
volatile sig_atomic_t g_interrupt = 0;
// The first interrupt asks the agent to abort; another one stops waiting for it.
void OnInterrupt(int) { g_interrupt = g_interrupt + 1; }

std::string g_command;  // the command being run, for the hint after a usage error

int Usage(const std::string& why) { return ReportUsage(g_command, why); }
int Failed(const std::string& why) { return ReportFailure(why); }

// Done, but not everything: missed files, differences, objects not whole.
int Partial(const std::string& why) {
  fprintf(stderr, "kvnserver: %s\n", why.c_str());
  return kExitPartial;
}

// Follows symbolic links and takes every stat failure as absence, so a dangling link or a
// directory that may not be searched also gives false.
bool Exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

// The command line wins over KVN_DATA, which wins over HOME; a variable set to nothing counts as
// unset. The result may be relative, so callers pass it through Absolute.
std::string DataDir(const CommandLine& cl) {
  if (!cl.dataDir.empty()) return cl.dataDir;
  if (const char* e = getenv("KVN_DATA"); e && *e) return e;
  const char* home = getenv("HOME");
  return std::string(home && *home ? home : ".") + "/.local/share/kvnserver";
}

// Works on the text of the path only: links are not resolved and the file need not exist.
// "/a/./b/../c/" becomes "/a/c". Catalogue lookups and the root comparison in RunRead depend on
// this single spelling.
std::string Absolute(const std::string& p) {
  std::error_code ec;
  std::filesystem::path a = std::filesystem::absolute(p, ec);
  // If the working directory cannot be found, the path is normalised as given. Normalising keeps a
  // trailing slash, so the loop below removes it but leaves "/" itself alone.
  std::string s = (ec ? std::filesystem::path(p) : a).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The agent and its message directory, unless the command line names them:
// found from this program's own place, in the build tree or an installed one.
// Empty when not found.
std::string AgentProgram(const CommandLine& cl) {
  return cl.agent.empty() ? dz::FindCompanionProgram("didaziv") : cl.agent;
}

// The device agent: beside this program or in the installed libexec
// directory, like the agent. Empty when not found.
std::string DeviceAgentProgram(const CommandLine& cl) {
  return cl.dagent.empty() ? dz::FindCompanionProgram("dagent") : Absolute(cl.dagent);
}

std::string AgentHome(const CommandLine& cl) {
  return cl.agentHome.empty() ? dz::FindMessageDir() : cl.agentHome;
}

// The session password: from the file named on the command line, else from
// the environment; never from the command line itself.
int ReadPassword(const CommandLine& cl, std::optional<std::string>* out, bool required) {
  // When no password is given and none is required, `out` is left untouched, so an empty optional
  // tells the script builder that there is none.
  std::string pw;
  if (!cl.passwordFile.empty()) {
    std::ifstream in(cl.passwordFile);
    if (!in) return Failed("cannot read the password file " + cl.passwordFile + ": " + strerror(errno));
    // Only the first line counts, without its newline. An empty file leaves `pw` empty and is
    // caught below.
    std::getline(in, pw);
  } else if (const char* e = getenv("KVN_SESSION_PASSWORD")) {
    pw = e;
  } else if (required) {
    return Usage("a session password is needed: give --password-file FILE or set KVN_SESSION_PASSWORD");
  } else {
    return kExitOk;
  }
  // This applies even when no password is required: an empty file or a variable set to nothing is
  // a mistake, not a way of saying "none".
  if (pw.empty()) return Usage("the session password is empty");
  // The size is in bytes, so a character that UTF-8 writes as two bytes uses up two of the 23.
  if (pw.size() > kPasswordMax) return Usage("the session password is longer than 23 characters");
  *out = pw;
  return kExitOk;
}

// The first line of a file that holds a secret, read without echo anywhere.
bool ReadSecretFile(const std::string& path, std::string* out, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read " + path + ": " + strerror(errno);
    return false;
  }
  std::getline(in, *out);
  return true;
}

struct JobSetup {
  std::string dataDir;
  Catalog catalog;
  std::string agentHome;
  ScriptBase base;
  bool sealed = false;
  StoreKeys keys;
  StoreContext context;
  const SealKey* seal() const { return sealed ? &keys.seal : nullptr; }
};

// Opens the store's catalogue, with the store key when the store is sealed.
int OpenStore(const CommandLine& cl, JobSetup* js, bool write) {
  js->context.dataDir = js->dataDir;
  js->sealed = IsSealedStore(js->dataDir);
  if (js->sealed) {
    KeySource src;
    src.keyFile = cl.keyFile;
    if (src.keyFile.empty())
      if (const char* e = getenv("KVN_STORE_KEY_FILE")) src.keyFile = e;
    std::string err;
    if (!cl.passphraseFile.empty()) {
      if (!ReadSecretFile(cl.passphraseFile, &src.passphrase, &err)) return Failed(err);
    } else if (const char* e = getenv("KVN_STORE_PASSPHRASE")) {
      src.passphrase = e;
    }
    const bool ok = LoadStoreKeys(js->dataDir, src, &js->keys, &err);
    Forget(&src.passphrase);
    if (!ok) return Failed(err);
    js->catalog.SetKey(js->keys.catalogHex);
    js->context.seal = &js->keys.seal;
  }
  js->catalog.SetMediaSizer(MeasureAbandoned, &js->context);
  if (!js->catalog.Open(js->dataDir, write)) return Failed(js->catalog.error());
  return kExitOk;
}

int PrepareJob(const CommandLine& cl, JobSetup* js) {
  js->dataDir = Absolute(DataDir(cl));
  std::string err;
  if (!EnsureDataDir(js->dataDir, &err)) return Failed(err);
  if (int rc = OpenStore(cl, js, true)) return rc;
  CleanStaleLocalWork(js->dataDir);
  js->agentHome = AgentHome(cl);
  if (js->agentHome.empty())
    return Failed("cannot find the agent's message directory near " + dz::ProgramDir() +
                  " (give --agent-home DIR)");
  const std::string codec = js->agentHome + "/codec.cfg";
  if (LoadCodecSettings(codec.c_str()) != 0)
    return Failed("cannot load the password coding settings " + codec + ": " + CodecSettingsError());
  char host[256] = "localhost";
  gethostname(host, sizeof host - 1);
  js->base.hostName = host;
  js->base.tape.name = js->catalog.TapeName();
  js->base.tape.id = uint16_t(js->catalog.TapeId());
  return kExitOk;
}

// Starts the agent, sends the script, serves the job. The exit status is not
// decided here; the caller reads the job's result.
void CatchInterrupts() {
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

// The job on another host: its listener starts the agent, we serve it over
// the authenticated link. A link that cannot be made leaves its reason in
// *linkFailure.
bool RunRemote(const CommandLine& cl, JobSetup& js, ServerJob& job, const std::vector<uint8_t>& script,
               const std::vector<std::string>& agentArgs, const std::string& serverInfo, ConsoleObserver& ui,
               std::string* linkFailure) {
  std::string err;
  auto host = HostsFile(js.dataDir, js.seal()).Find(cl.host, &err);
  if (!host) {
    ui.Note(err);
    if (linkFailure) *linkFailure = err;
    return false;
  }
  tlslink::JobRequest req;
  req.serverInfo = serverInfo;
  req.args = agentArgs;
  req.args.insert(req.args.end(), cl.agentArgs.begin(), cl.agentArgs.end());
  if (!tlslink::CheckAgentArgs(req.args, &err)) {
    ui.Note(err);
    if (linkFailure) *linkFailure = err;
    return false;
  }
  RemoteAgent remote;
  int fd = -1;
  SSL* ssl = nullptr;
  if (!remote.Connect(*host, req, &fd, &ssl, &err)) {
    ui.Note(err);
    if (linkFailure) *linkFailure = err;
    return false;
  }
  CatchInterrupts();
  {
    Connection conn(fd);
    conn.UseTls(ssl);
    RunJob(job, conn, nullptr, script, &g_interrupt, cl.agentTimeout,
           [&](const std::string& seen) { return remote.LostReason(seen); });
  }
  remote.Close();
  ui.EndProgress();
  return true;
}

bool RunAgent(const CommandLine& cl, JobSetup& js, jse::JobScriptDesc& desc, ServerJob& job,
              std::vector<std::string> agentArgs, ConsoleObserver& ui, std::string* linkFailure = nullptr) {
  // The job's account is the node's user; a job option may still set it.
  if (!cl.user.empty() && desc.jobRecord) {
    auto& nodes = desc.common.jobType == kJobRestore || desc.common.jobType == kJobCompare ? desc.jobRecord->dests
                                                                                          : desc.jobRecord->sources;
    if (!nodes.empty()) nodes[0].userName = cl.user;
  }
  // Local mode is an option of the job; the agent's node takes it from there.
  if (cl.local && desc.jobRecord) {
    if (!desc.jobRecord->ex) desc.jobRecord->ex = KVQJDTEX{};
    desc.jobRecord->ex->fOptionsEx |= kJobExLocalBackup;
  }
  for (const std::string& opt : cl.jobOptions) {
    std::string err;
    if (!ApplyJobOption(opt, &desc, &err)) {
      ui.Note(err);
      return false;
    }
  }
  std::vector<uint8_t> script;
  std::string err;
  if (!jse::EncodeJobScript(desc, script, &err)) {
    ui.Note("cannot encode the job script: " + err);
    return false;
  }
  const std::string serverInfo =
      std::to_string(desc.newEncType) + ":" + std::to_string(desc.nodeType) + ":6.6.1";
  if (!cl.host.empty()) return RunRemote(cl, js, job, script, agentArgs, serverInfo, ui, linkFailure);
  AgentLaunch launch;
  launch.program = AgentProgram(cl);
  if (launch.program.empty()) {
    ui.Note("cannot find the agent didaziv near " + dz::ProgramDir() + " (give --agent PATH)");
    return false;
  }
  launch.args = std::move(agentArgs);
  launch.args.insert(launch.args.end(), cl.agentArgs.begin(), cl.agentArgs.end());
  launch.agentHome = js.agentHome;
  launch.objectHome = cl.objectHome.empty() ? js.dataDir + "/agent" : Absolute(cl.objectHome);
  if (mkdir(launch.objectHome.c_str(), 0700) != 0 && errno != EEXIST) {
    ui.Note("cannot create the agent home " + launch.objectHome + ": " + strerror(errno));
    return false;
  }
  launch.serverInfo = serverInfo;

  // A local job's device agent runs before the agent starts; the agent
  // finds its ring by the segment id.
  DeviceAgentProcess device;
  if (cl.local) {
    DeviceAgentLaunch dl;
    dl.program = DeviceAgentProgram(cl);
    if (dl.program.empty()) {
      ui.Note("cannot find the device agent dagent near " + dz::ProgramDir() + " (give --dagent PATH)");
      return false;
    }
    dl.args = cl.dagentArgs;
    dl.jobType = job.config().kind == JobKind::Backup ? 1 : 2;
    dl.workDir = job.config().localDir;
    if (dl.jobType == 1) dl.mediaDir = job.config().localDir;
    else if (job.config().readMediaFd >= 0) dl.mediaFd = job.config().readMediaFd;
    else dl.mediaFile = job.config().readMedia;
    if (!device.Start(dl, &err)) {
      ui.Note(err);
      return false;
    }
    // The agent attaches the ring once it has switched to the job's user.
    if (!cl.user.empty()) {
      const passwd* pw = getpwnam(cl.user.c_str());
      if (!pw || !device.GrantTo(pw->pw_uid, pw->pw_gid, &err)) {
        ui.Note(pw ? err : "no account " + cl.user);
        return false;
      }
    }
    launch.extraEnv.push_back("QZ_ENV_DAGENT_SHM_ID=" + std::to_string(device.shmid()));
  }

  AgentProcess agent;
  int fd = -1;
  if (!agent.Start(launch, &fd, &err)) {
    ui.Note(err);
    return false;
  }
  Connection conn(fd);
  CatchInterrupts();
  RunJob(job, conn, &agent, script, &g_interrupt, cl.agentTimeout);
  ui.EndProgress();
  agent.Reap(true);
  if (cl.local) {
    // It ends with the job, or a moment after the agent has gone.
    device.Finish(3000);
    if (!device.endedCleanly()) {
      const std::string why = "the device agent dagent ended: " + device.DescribeExit();
      ui.Note(why);
      // What a restore or compare read came from the device agent: one that
      // failed (a damaged session, say) may have cut it short, even when the
      // agent ended the job normally. (A backup's session it did not keep is
      // failed already.)
      if (job.config().kind != JobKind::Backup) job.FailAfterwards(why);
    }
  }
  if (agent.exitStatus() != 0 && WIFSIGNALED(agent.exitStatus()))
    ui.Note("the agent was " + agent.DescribeExit());
  if (cl.stats)
    printf("agent: peak memory %ld KiB, cpu %.3f s\n", agent.peakMemoryKb(), agent.cpuSeconds());
  return true;
}

// An account the job may run as: one the host knows.
// A job for another host: the host is known and the agent options can be
// asked of it.
int CheckHost(const CommandLine& cl) {
  if (cl.host.empty()) return kExitOk;
  std::string err;
  // (A sealed store's hosts file opens once the store's key is loaded.)
  const std::string dir = Absolute(DataDir(cl));
  if (!IsSealedStore(dir) && !HostsFile(dir).Find(cl.host, &err)) return Usage(err);
  // (A refused argument is named escaped, as names are in listings.)
  if (!tlslink::CheckAgentArgs(cl.agentArgs, &err)) return Usage(TextName(err));
  // (The names a backup looks for travel as one word each.)
  for (const std::string& name : cl.excludeIfPresent)
    if (!tlslink::CheckAgentArgs({"-?excludeifpresent", name}, &err))
      return Usage(TextName("--exclude-if-present '" + name + "' cannot be asked of another host: " + err));
  return kExitOk;
}

int CheckUser(const CommandLine& cl) {
  if (cl.user.empty() || !cl.host.empty()) return kExitOk;  // another host knows its own accounts
  errno = 0;
  if (!getpwnam(cl.user.c_str()))
    return Usage("--user: no account '" + cl.user + "' on this host" + (errno ? std::string(" (") + strerror(errno) + ")" : ""));
  return kExitOk;
}

// The agent's options for the job commands of a backup (or a restore). A name
// without '/' stays as it is: the agent looks it up in its object home.
bool JobCommandArgs(const CommandLine& cl, bool backup, std::vector<std::string>* args, std::string* error) {
  auto add = [&](const std::string& option, const std::string& name) {
    if (name.empty()) return true;
    if (!cl.host.empty() && name.find('/') != std::string::npos) {
      *error = "with --host a job command is named by its file in the host's object home, not by a path (" + name + ")";
      return false;
    }
    std::string path = name.find('/') == std::string::npos ? name : Absolute(name);
    // The agent keeps at most 63 characters of a command name.
    if (path.size() > 63) {
      *error = "the job command " + path + " has a name longer than 63 characters";
      return false;
    }
    args->push_back(option);
    args->push_back(path);
    return true;
  };
  // Unless told otherwise the agent waits for a command until it ends (its
  // own default would wait ten minutes whatever the command does).
  if (cl.commandWait >= 0 || !cl.preCommand.empty() || !cl.postCommand.empty()) {
    args->push_back("-P");
    args->push_back(std::to_string(cl.commandWait >= 0 ? cl.commandWait : 0));
  }
  return add(backup ? "-Prebackup" : "-Prerestore", cl.preCommand) &&
         add(backup ? "-Postbackup" : "-Postrestore", cl.postCommand);
}

// The agent's arguments of a backup job, and its job commands when asked
// (false with the reason when they cannot be named to it).
bool BackupAgentArgs(const CommandLine& cl, const std::string& format, bool jobCommands,
                     std::vector<std::string>* args, std::string* error) {
  if (cl.crc) args->push_back("-?c");
  if (cl.sparse) args->push_back("-sparse");
  if (!cl.xattrs) args->push_back("-?noxattrs");
  args->push_back("-b" + std::to_string(cl.slotSize));
  if (cl.compressWorkers > 0) {
    args->push_back("-?compressworkers");
    args->push_back(std::to_string(cl.compressWorkers));
  }
  if (cl.readThreads >= 0) {
    args->push_back("-?readthreads");
    args->push_back(std::to_string(cl.readThreads));
  }
  if (cl.excludeCaches) args->push_back("-?excludecaches");
  for (const std::string& name : cl.excludeIfPresent) {
    args->push_back("-?excludeifpresent");
    args->push_back(name);
  }
  if (format == "old") args->push_back("-Told");
  return !jobCommands || JobCommandArgs(cl, true, args, error);
}

// The work directory of a local job, removed with it.
struct LocalWork {
  std::string dir;
  MediaServer served;  // a read job's session, when the device agent cannot read its file
  ~LocalWork() {
    served.Stop();
    RemoveLocalWorkDir(dir);
  }
};

// Sets a job up for local mode: false with the reason noted. A read job's
// device agent reads the media file itself, or, when the store seals its
// media or the header needs its password back, the plain session served to
// it over a socket: nothing in the clear reaches a file.
bool PrepareLocal(const CommandLine& cl, const JobSetup& js, JobConfig* jc, LocalWork* work,
                  const uint8_t* head = nullptr) {
  if (!cl.local) return true;
  std::string err;
  work->dir = MakeLocalWorkDir(js.dataDir, &err);
  if (!work->dir.empty() && jc->kind != JobKind::Backup && (js.seal() || head)) {
    if (work->served.Start(jc->readMedia, js.seal(), jc->readSession, head, &err)) jc->readMediaFd = work->served.peerFd();
    else {
      RemoveLocalWorkDir(work->dir);
      work->dir.clear();
    }
  }
  if (work->dir.empty()) {
    fprintf(stderr, "kvnserver: %s\n", err.c_str());
    return false;
  }
  jc->local = true;
  jc->localDir = work->dir;
  return true;
}

// Uses the steady clock, so setting the system time during a long job does not distort the figure.
// An elapsed 1234 ms prints as "1.2 s".
std::string Seconds(std::chrono::steady_clock::time_point start) {
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  char b[32];
  snprintf(b, sizeof b, "%.1f s", s);
  return b;
}

// ---- backup -------------------------------------------------------------------------------

int BackupVerdict(const JobResult& r, bool sessionsOk, int64_t missed, int64_t leftOut, int64_t changed,
                  int64_t notWhole);
int PrintReadResult(const JobResult& r, JobKind kind, const std::string& destination,
                    std::chrono::steady_clock::time_point t0, size_t notWhole, int64_t number);

// The first bytes of a session's media (its header, or a tar/cpio session's
// first member) and the media file's path: 0 with `head` filled and `*got`
// set, else the failure's status.
int ReadSessionHead(const JobSetup& js, const SessionRow& session, int64_t number, uint8_t (&head)[516], long* got,
                    std::string* media) {
  *media = js.dataDir + "/" + session.media;
  MediaReader mr;
  std::string err;
  if (!mr.Open(*media, &err, js.seal(), number)) return Failed(err);
  *got = mr.Read(0, head, sizeof head);
  if (*got < 0) return Failed(mr.error());
  if (*got < 512) return Failed("the media of session " + std::to_string(number) + " (" + *media + ") is too short");
  return 0;
}

// The session's objects for a read's progress, taking the non-directories
// at or below the selected paths (all of them when none is selected).
std::vector<ReadPlanEntry> ReadPlan(Catalog& catalog, int64_t session, const std::vector<std::string>& selected) {
  std::vector<ReadPlanEntry> plan;
  for (const ObjectRow& o : catalog.ListObjects(session)) {
    ReadPlanEntry e;
    e.pos = QFAToSessionOffset({uint32_t(o.chunk), uint32_t(o.offset)});
    e.path = o.path;
    e.size = o.kind == "file" ? uint64_t(std::max<int64_t>(o.size, 0)) : 0;
    bool in = selected.empty();
    for (size_t i = 0; !in && i < selected.size(); ++i) {
      const std::string& s = selected[i];
      in = o.path == s || s == "/" || o.path.compare(0, s.size() + 1, s + "/") == 0;
    }
    e.taken = in && o.kind != "dir";
    plan.push_back(std::move(e));
  }
  return plan;
}

// A job of this store: its data directory, tape and seal.
JobConfig StoreJob(const JobSetup& js, JobKind kind) {
  JobConfig jc;
  jc.kind = kind;
  jc.dataDir = js.dataDir;
  jc.tape = js.base.tape;
  jc.seal = js.seal();
  return jc;
}

// Runs the agent on the restore or compare `jc` (a StoreJob) asks for: its session read
// from its media (with `head`, under that session header: the password put
// back), the records of `taken` served (the whole session when empty), with
// the job options of the command line when `jobOptions`. 0 with *result (a
// failure to serve the media among its failures), else the exit status, said.
int RunReadJob(const CommandLine& cl, JobSetup& js, jse::JobScriptDesc& desc, JobConfig jc, const uint8_t* head,
               const std::vector<std::string>& taken, bool jobOptions, JobResult* result) {
  LocalWork work;
  if (!PrepareLocal(cl, js, &jc, &work, head)) return kExitFailed;
  ConsoleObserver ui(cl.quiet);
  ServerJob job(&js.catalog, jc, &ui);
  std::string err;
  if (!job.OpenReadMedia(jc.readMedia, &err, head)) return Failed(err);
  job.SetReadPlan(ReadPlan(js.catalog, jc.readSession, taken));
  // A session written with checksums is always checked, trailer by trailer.
  std::vector<std::string> agentArgs;
  if (js.catalog.IsChecksummed(jc.readSession)) agentArgs.push_back("-?c");
  // (A backup's --verify inflates with the backup's number of workers.)
  if (cl.compressWorkers > 0) {
    agentArgs.push_back("-?compressworkers");
    agentArgs.push_back(std::to_string(cl.compressWorkers));
  }
  if (jobOptions && !JobCommandArgs(cl, false, &agentArgs, &err)) return Usage(err);
  if (!RunAgent(cl, js, desc, job, agentArgs, ui)) return kExitFailed;
  *result = job.result();
  // Media the device agent could not be served fail the job, whatever the agent made of it.
  if (result->failure.empty()) result->failure = work.served.error();
  return kExitOk;
}

// The compare that follows a backup: the backup's script in compare mode,
// served from the session just written, with the session's own root.
int VerifyBackup(const CommandLine& cl, JobSetup& js, jse::JobScriptDesc desc, int64_t number,
                 const std::optional<std::string>& password) {
  auto t0 = std::chrono::steady_clock::now();
  auto session = js.catalog.GetSession(number);
  if (!session) return Failed("session " + std::to_string(number) + " is not in the catalogue");
  uint8_t head[516] = {};
  long got = 0;
  std::string media;
  if (int rc = ReadSessionHead(js, *session, number, head, &got, &media)) return rc;
  if (password) SetHeaderPassword(head, size_t(got), *password);
  MakeCompareAfterBackup(head, size_t(got), &desc);
  JobConfig jc = StoreJob(js, JobKind::Compare);
  jc.readSession = number;
  jc.readMedia = media;
  JobResult r;
  if (int rc = RunReadJob(cl, js, desc, jc, password ? head : nullptr, {}, false, &r)) return rc;
  return PrintReadResult(r, JobKind::Compare, session->root.empty() ? "/" : session->root, t0, 0, number);
}

// Whether a backup leaves out some of what is below its paths: by its
// filters, or by the cache directories and marked directories it skips.
bool LeavesOut(const CommandLine& cl, const Filters& f) {
  return !f.include.empty() || !f.exclude.empty() || !f.includeDir.empty() || !f.excludeDir.empty() || f.newer ||
         f.older || f.minSize || f.maxSize || cl.excludeCaches || !cl.excludeIfPresent.empty();
}

// Backs up the directories moved into the tree since an increment's base,
// whole, as a supplement of that increment. The number of the files still
// in no session of the chain afterwards (all of them when it fails).
int64_t RunSupplement(const CommandLine& cl, JobSetup& js, BackupRequest req, const ChainRow& increment,
                      const std::vector<std::string>& tops, ConsoleObserver* ui) {
  const int64_t missing = int64_t(tops.size());
  std::string list;
  for (const std::string& t : tops) list += (list.empty() ? "" : ", ") + t;
  fprintf(stderr, "kvnserver: directories moved here since session %" PRId64 " (%s): backing them up whole\n",
          increment.base, list.c_str());
  req.paths = tops;
  req.changedSince.reset();
  req.withCompare = false;
  SessionRow reserve;
  reserve.tapeName = js.base.tape.name;
  reserve.tapeId = js.base.tape.id;
  static const std::map<std::string, int64_t> kCodes = {{"old", 0}, {"uff", 1}, {"tar", 2}, {"cpio", 3}};
  reserve.format = kCodes.count(req.format) ? kCodes.at(req.format) : 1;
  auto inc = js.catalog.GetSession(increment.session);
  reserve.startTime = cl.sessionTime && inc ? inc->startTime : time(nullptr);
  const int64_t number = js.catalog.ReserveSession(reserve);
  if (number <= 0) {
    ui->Note(js.catalog.error());
    return missing;
  }
  if (cl.crc) js.catalog.MarkChecksummed(number);
  js.base.session = number;
  jse::JobScriptDesc desc;
  std::string err;
  if (!BuildBackupScript(js.base, req, &desc, &err)) {
    js.catalog.DeleteSession(number);
    ui->Note(err);
    return missing;
  }
  JobConfig jc = StoreJob(js, JobKind::Backup);
  jc.reservedSession = number;
  jc.format = reserve.format;
  if (cl.sessionTime && inc) jc.sessionTime = inc->startTime;
  if (req.password && !HashPassword(*req.password, &jc.passwordHash)) {
    js.catalog.DeleteSession(number);
    return missing;
  }
  LocalWork work;
  if (!PrepareLocal(cl, js, &jc, &work)) {
    js.catalog.DeleteSession(number);
    return missing;
  }
  ServerJob job(&js.catalog, jc, ui);
  // The supplement completes the backup the job commands were run for:
  // they run once, around the main job, not again here.
  std::vector<std::string> args;
  BackupAgentArgs(cl, req.format, false, &args, &err);
  const bool ran = RunAgent(cl, js, desc, job, args, *ui);
  if (!job.usedReserved()) js.catalog.DeleteSession(number);
  if (!ran || job.result().sessions.empty()) {
    DropListings(js.catalog, job.listingsHome());
    return missing;
  }
  const SessionSummary& s = job.result().sessions.back();
  printf("session %" PRId64 ": %s, %" PRId64 " files, %" PRId64 " KB, %" PRId64 " missed%s%s\n", s.number,
         s.status.c_str(), s.files, s.kbytes, s.missed, s.message.empty() ? "" : ": ", TextName(s.message).c_str());
  ChainRow row = increment;
  row.session = s.number;
  row.level = kLevelSupplement;
  row.base = increment.session;
  if (!RecordChain(js.catalog, row, job.listingsHome(), job.listings(), &err)) {
    ui->Note(err);
    return missing;
  }
  if (s.status != kStatusOk && s.status != kStatusIncomplete) return missing;
  printf("session %" PRId64 ": supplement of session %" PRId64 " (the directories moved since session %" PRId64 ")\n",
         s.number, increment.session, increment.base);
  PointTree tree;
  if (!TreeAt(js.catalog, s.number, &tree, &err)) return missing;
  // What the filters leave out stays out of the supplement too.
  if (LeavesOut(cl, req.filters)) return 0;
  int64_t left = 0;
  for (const std::string& p : tree.unheld)
    for (const std::string& t : tops)
      if (p.compare(0, t.size() + 1, t + "/") == 0) {
        if (++left <= 20) fprintf(stderr, "kvnserver: %s is in no session of the chain\n", p.c_str());
        break;
      }
  return left;
}

int RunBackup(const CommandLine& cl) {
  auto t0 = std::chrono::steady_clock::now();
  if (cl.positional.empty()) return Usage("backup needs at least one PATH");
  if (int rc = CheckUser(cl)) return rc;
  if (int rc = CheckHost(cl)) return rc;
  BackupRequest req = cl.backup;
  req.withCompare = cl.verify;
  req.migrate = cl.migrate;
  req.groomMonths = int(cl.groomMonths);
  req.groomCopies = int(cl.groomCopies);
  for (const std::string& p : cl.positional) {
    if (!cl.host.empty()) {
      // The host's paths: only it can tell what they are.
      if (p.empty() || p[0] != '/') return Usage("with --host the paths are the host's and absolute, not '" + p + "'");
      req.paths.push_back(Absolute(p));
      continue;
    }
    std::string abs = Absolute(p);
    struct stat st;
    if (lstat(abs.c_str(), &st) != 0) return Usage("cannot back up " + abs + ": " + strerror(errno));
    req.paths.push_back(abs);
  }
  // This server cannot see another host's mount table: its sessions have
  // the root directory as their root.
  if (!cl.host.empty() && req.format != "raw") req.diskName = "/";
  static const char* kFormats[] = {"uff", "old", "tar", "cpio", "image", "raw"};
  if (std::find_if(std::begin(kFormats), std::end(kFormats), [&](const char* f) { return req.format == f; }) ==
      std::end(kFormats))
    return Usage("unknown format '" + req.format + "' (uff, old, tar, cpio, image or raw)");
  // The old format stores file data as they are: a session asked to be
  // enciphered must not keep them in the clear.
  if (cl.encrypt && req.format == "old")
    return Usage("--encrypt needs a format that enciphers file data (uff or raw); the old format stores them in the clear");
  // Nor does it compress them.
  if (req.compress && req.format == "old")
    return Usage("--compress needs a format that compresses file data (uff or raw); the old format stores them as they are");
  // tar and cpio archives are neither compressed nor enciphered.
  if ((cl.encrypt || req.compress) && (req.format == "tar" || req.format == "cpio"))
    return Usage(std::string(cl.encrypt ? "--encrypt" : "--compress") + " does not apply to " + req.format +
                 " sessions: their archives are written as they are");
  if (cl.encrypt) {
    if (int rc = ReadPassword(cl, &req.password, true)) return rc;
  }
  if (!cl.report.empty()) req.reportFile = Absolute(cl.report);
  if (!cl.level.empty() && (req.format == "image" || req.format == "raw"))
    return Usage("--" + cl.level + " does not apply to " + req.format + " sessions: they hold no files");
  if (!cl.level.empty() && req.groomMonths >= 0) return Usage("--groom goes with a full backup only");

  // A full store is said as such, before any agent starts.
  if (std::string full = StoreFullMessage(Absolute(DataDir(cl))); !full.empty()) return Failed(full);
  JobSetup js;
  if (int rc = PrepareJob(cl, &js)) return rc;
  if (js.catalog.readOnly()) {
    std::string full = StoreFullMessage(js.dataDir);
    return Failed(full.empty() ? "the catalogue in " + js.dataDir + " cannot be written" : full);
  }
  static const std::map<std::string, int64_t> kCodes = {{"old", 0}, {"uff", 1}, {"tar", 2},
                                                        {"cpio", 3}, {"image", 4}, {"raw", 5}};
  SessionRow reserve;
  reserve.tapeName = js.base.tape.name;
  reserve.tapeId = js.base.tape.id;
  reserve.format = kCodes.at(req.format);
  reserve.startTime = cl.sessionTime ? *cl.sessionTime : time(nullptr);
  // An increment holds what changed since the session it builds on began.
  ChainRow chainRow;
  chainRow.host = js.base.hostName;
  chainRow.roots = RootsKey(req.paths);
  if (!cl.level.empty()) {
    auto base = BaseFor(js.catalog, cl.level, chainRow.host, chainRow.roots);
    if (!base) {
      fprintf(stderr, "kvnserver: no earlier %sbackup of these paths: making a full one\n",
              cl.level == kLevelDifferential ? "full " : "");
    } else if (base->startTime > reserve.startTime) {
      return Usage("--time: session " + std::to_string(base->number) + ", which this backup would build on, is later");
    } else {
      chainRow.level = cl.level;
      chainRow.base = base->number;
      chainRow.since = ChangesSince(js.catalog, *base);
      req.method = cl.level == kLevelDifferential ? kMethodDifferential : kMethodIncremental;
      req.changedSince = uint32_t(chainRow.since);
    }
  }
  int64_t number = js.catalog.ReserveSession(reserve);
  if (number <= 0) return Failed(js.catalog.error());
  js.base.session = number;
  if (cl.crc && !js.catalog.MarkChecksummed(number)) {
    js.catalog.DeleteSession(number);
    return Failed(js.catalog.error());
  }

  jse::JobScriptDesc desc;
  std::string err;
  if (!BuildBackupScript(js.base, req, &desc, &err)) {
    js.catalog.DeleteSession(number);
    return Usage(err);
  }
  JobConfig jc = StoreJob(js, JobKind::Backup);
  jc.reservedSession = number;
  jc.format = reserve.format;
  jc.reportPath = req.reportFile;
  jc.abortAfterObjects = cl.abortAfter;
  if (cl.sessionTime) jc.sessionTime = *cl.sessionTime;
  if (req.password && !HashPassword(*req.password, &jc.passwordHash)) {
    js.catalog.DeleteSession(number);
    return Failed("cannot hash the session password (out of memory)");
  }
  LocalWork work;
  if (!PrepareLocal(cl, js, &jc, &work)) {
    js.catalog.DeleteSession(number);
    return kExitFailed;
  }
  ConsoleObserver ui(cl.quiet);
  ServerJob job(&js.catalog, jc, &ui);
  std::vector<std::string> args;
  if (!BackupAgentArgs(cl, req.format, true, &args, &err)) {
    js.catalog.DeleteSession(number);
    return Usage(err);
  }
  std::string linkFailure;
  bool ran = RunAgent(cl, js, desc, job, args, ui, &linkFailure);
  if (!job.usedReserved() && !cl.host.empty()) {
    // A host that is down, refuses, or drops the link before the session
    // began: the session stays, failed, with the reason.
    std::string why = !linkFailure.empty() ? linkFailure : job.result().failure;
    DropListings(js.catalog, job.listingsHome());
    if (auto row = js.catalog.GetSession(number)) {
      row->status = kStatusFailed;
      row->message = why.empty() ? "the job on host " + cl.host + " ended before its session began" : why;
      row->endTime = time(nullptr);
      js.catalog.UpdateSession(*row);
      printf("session %" PRId64 ": failed: %s\n", number, row->message.c_str());
    }
    return Failed("backup failed: " + (why.empty() ? std::string("no session was written") : why));
  }
  if (!job.usedReserved()) js.catalog.DeleteSession(number);
  if (!ran) {
    DropListings(js.catalog, job.listingsHome());
    return kExitFailed;
  }

  const JobResult& r = job.result();
  int64_t files = 0, kb = 0, missed = 0, changed = 0, leftOut = 0, notWhole = 0, unheldTotal = 0;
  bool sessionsOk = !r.sessions.empty();
  for (const SessionSummary& s : r.sessions) {
    if (cl.crc) js.catalog.MarkChecksummed(s.number);
    files += s.files;
    kb += s.kbytes;
    missed += s.missed;
    changed += s.changedWhileRead;
    leftOut += s.rootsLeftOut;
    notWhole += s.incomplete;
    sessionsOk = sessionsOk && (s.status == kStatusOk || s.status == kStatusIncomplete);
    printf("session %" PRId64 ": %s, %" PRId64 " files, %" PRId64 " KB, %" PRId64 " missed%s%s\n", s.number,
           s.status.c_str(), s.files, s.kbytes, s.missed, s.message.empty() ? "" : ": ", TextName(s.message).c_str());
    chainRow.session = s.number;
    if (!RecordChain(js.catalog, chainRow, job.listingsHome(), job.listings(), &err)) {
      ui.Note(err);
      sessionsOk = false;
    } else if (chainRow.base) {
      printf("session %" PRId64 ": %s of session %" PRId64 ", changes since %s\n", s.number, chainRow.level.c_str(),
             chainRow.base, TimeText(chainRow.since).c_str());
      // Files of a directory moved in since the base keep their status-change
      // time and are not taken: the moved directories are backed up whole
      // in a supplement of the increment, right after it.
      std::vector<std::string> tops;
      const auto unheld = UnheldInNewDirectories(js.catalog, s.number, &tops, LeavesOut(cl, req.filters));
      if (!unheld.empty() && (s.status == kStatusOk || s.status == kStatusIncomplete))
        unheldTotal += RunSupplement(cl, js, req, chainRow, tops, &ui);
    }
  }
  printf("backup: %" PRId64 " files, %" PRId64 " KB, %" PRId64 " missed, elapsed %s\n", files, kb, missed,
         Seconds(t0).c_str());
  if (!cl.report.empty() && !r.reportWritten) ui.Note("the agent sent no job report for " + req.reportFile);
  // The store filled up while the job ran: that is the reason, whatever
  // write noticed it first.
  const bool failed = r.sessions.empty() || !r.endOfJob || !sessionsOk || !r.failure.empty();
  if (std::string full = StoreFullMessage(js.dataDir); failed && !full.empty()) return Failed(full);
  int verdict = BackupVerdict(r, sessionsOk, missed, leftOut, changed, notWhole);
  if (verdict == kExitOk && unheldTotal > 0)
    verdict = Partial("backup incomplete: " + std::to_string(unheldTotal) +
                     " entries of directories moved since the base are in no session of the chain");
  if (!cl.verify || r.sessions.empty() || !r.endOfJob) return verdict;
  const int compared = VerifyBackup(cl, js, desc, r.sessions.back().number, req.password);
  return verdict != kExitOk ? verdict : compared;
}

int BackupVerdict(const JobResult& r, bool sessionsOk, int64_t missed, int64_t leftOut, int64_t changed,
                  int64_t notWhole) {
  if (r.sessions.empty())
    return Failed("backup failed: no session was written" +
                  (r.failure.empty() ? std::string() : ": " + r.failure));
  if (!r.endOfJob || !sessionsOk || !r.failure.empty())
    return Failed("backup failed: " + (r.failure.empty() ? std::string("the job did not end normally") : r.failure));
  if (missed > 0) return Partial("backup completed with " + std::to_string(missed) + " missed files");
  if (leftOut > 0)
    return Partial("backup incomplete: the filters left out " + std::to_string(leftOut) +
                  (leftOut == 1 ? " source root" : " source roots"));
  if (changed > 0)
    return Partial("backup incomplete: " + std::to_string(changed) + (changed == 1 ? " file" : " files") +
                  " changed while read");
  if (notWhole > 0)
    return Partial("backup incomplete: " + std::to_string(notWhole) +
                  (notWhole == 1 ? " object was" : " objects were") + " not backed up whole");
  return kExitOk;
}

// ---- restore and compare --------------------------------------------------------------------

// A node type the agent takes for a server of the open kind (1..99).
constexpr uint16_t kOpenServerNodeType = 5;

int ParseSession(const CommandLine& cl, int64_t* number) {
  if (cl.positional.empty()) return Usage(cl.command + " needs a SESSION number");
  char* end = nullptr;
  errno = 0;
  long long n = strtoll(cl.positional[0].c_str(), &end, 10);
  // Each part catches something else: `*end` the rest of "12x", errno a number too large for long
  // long, and `n <= 0` zero, negative numbers and an empty argument, which converts to 0.
  if (*end || errno || n <= 0) return Usage("'" + cl.positional[0] + "' is not a session number");
  *number = n;
  return kExitOk;
}

int ReadSession(const CommandLine& cl, JobKind kind, int64_t number, const std::vector<ObjectRow>* only);
int OpenForReading(const CommandLine& cl, JobSetup* js);

// The tree of a backup, session by session.
int RunRestoreAt(const CommandLine& cl) {
  JobSetup js;
  if (int rc = OpenForReading(cl, &js)) return rc;
  return RestoreAtCommand(cl, js.catalog, [&](int64_t session, const std::vector<ObjectRow>* rows) {
    return ReadSession(cl, JobKind::Restore, session, rows);
  });
}

int RunRead(const CommandLine& cl, JobKind kind) {
  if (kind == JobKind::Restore && !cl.at.empty()) return RunRestoreAt(cl);
  int64_t number = 0;
  if (int rc = ParseSession(cl, &number)) return rc;
  if (kind == JobKind::Compare && cl.positional.size() > 1) return Usage("compare takes no PATH");
  return ReadSession(cl, kind, number, nullptr);
}

int ReadSession(const CommandLine& cl, JobKind kind, int64_t number, const std::vector<ObjectRow>* only) {
  auto t0 = std::chrono::steady_clock::now();
  if (int rc = CheckUser(cl)) return rc;
  if (!cl.host.empty() && !cl.to.empty() && cl.to[0] != '/')
    return Usage("with --host, " + std::string(kind == JobKind::Restore ? "--to" : "--dir") +
                 " names a directory of the host, as an absolute path");
  if (int rc = CheckHost(cl)) return rc;
  JobSetup js;
  if (int rc = PrepareJob(cl, &js)) return rc;
  auto session = js.catalog.GetSession(number);
  if (!session) return Usage("no session " + std::to_string(number) + " in " + js.dataDir);
  if (session->status == kStatusRunning) return Failed("session " + std::to_string(number) + " is still being written");
  if (session->status != kStatusOk && session->status != kStatusIncomplete)
    fprintf(stderr, "kvnserver: session %" PRId64 " is %s; reading what it holds\n", number, session->status.c_str());
  uint8_t head[516] = {};
  long got = 0;
  std::string media, err;
  if (int rc = ReadSessionHead(js, *session, number, head, &got, &media)) return rc;

  ReadRequest req;
  req.jobType = kind == JobKind::Restore ? kJobRestore : kJobCompare;
  req.session = number;
  req.sessionHeader = SessionHeaderRecord(head, size_t(got));
  const std::string root = session->root.empty() ? "/" : session->root;
  req.destination = cl.to.empty() ? root : Absolute(cl.to);
  bool encrypted = (session->flags >> 8) & 0x08;
  // The store keeps a hash of the password, the media header none: the
  // password is checked here and put back into the header the agent gets.
  // Sessions of older stores keep it in their header, which the agent checks.
  const std::string hash = js.catalog.PasswordHash(number);
  if (int rc = ReadPassword(cl, &req.password, (encrypted && kind == JobKind::Restore) || !hash.empty())) return rc;
  const bool putBack = !hash.empty();
  if (putBack) {
    if (!PasswordMatches(hash, *req.password))
      return Failed("wrong password for session " + std::to_string(number));
    SetHeaderPassword(head, size_t(got), *req.password);
    req.sessionHeader = SessionHeaderRecord(head, size_t(got));
  }
  if (!cl.report.empty()) req.reportFile = Absolute(cl.report);
  req.migrate = cl.migrate;
  if (kind == JobKind::Restore) {
    if (cl.makeDirs) req.options |= kRestoreMakeDirs;
    if (cl.wholePath) req.options |= kRestoreWholePath;
    if (cl.baseDir) req.options |= kRestoreBaseDir;
    if (!cl.report.empty()) req.options |= kRestoreDetailReport;
    static const std::map<std::string, uint16_t> kConflict = {
        {"keep", 1}, {"rename", 2}, {"overwrite", 3}, {"newer", 4}};
    req.conflict = kConflict.at(cl.conflict.empty() ? "overwrite" : cl.conflict);
    // Selected paths become tape items located by their catalogue positions,
    // in media order, without those that lie inside another selected directory.
    std::vector<ObjectRow> picked;
    if (only) picked = *only;
    for (size_t i = 1; !only && i < cl.positional.size(); ++i) {
      const std::string& p = cl.positional[i];
      std::string abs = p[0] == '/' ? Absolute(p) : Absolute(root + "/" + p);
      auto obj = js.catalog.FindObject(number, abs);
      if (!obj) return Usage(abs + " is not in session " + std::to_string(number));
      picked.push_back(*obj);
    }
    std::sort(picked.begin(), picked.end(), [](const ObjectRow& a, const ObjectRow& b) { return a.seq < b.seq; });
    std::vector<ObjectRow> kept;
    for (const ObjectRow& o : picked) {
      bool inside = false;
      for (const ObjectRow& k : kept)
        inside = inside || o.path == k.path ||
                 (k.kind == "dir" && (k.path == "/" || o.path.compare(0, k.path.size() + 1, k.path + "/") == 0));
      if (!inside) kept.push_back(o);
    }
    for (const ObjectRow& o : kept) {
      if (o.path == root && !only) {  // the session's root directory: the whole session
        req.items.clear();
        break;
      }
      req.items.push_back({o.path, uint32_t(o.chunk), uint16_t(o.offset), o.kind != "dir"});
    }
  }
  js.base.session = number;
  // Present the store as a server of the open kind, so that a whole-session
  // read streams with the session read instead of one round trip per 64 KiB;
  // --job-option script.nodeType=0 brings the bulk reads back.
  js.base.nodeType = kOpenServerNodeType;
  jse::JobScriptDesc desc;
  if (!BuildReadScript(js.base, req, &desc, &err)) return Usage(err);

  JobConfig jc = StoreJob(js, kind);
  jc.readSession = number;
  jc.readMedia = media;
  jc.reportPath = req.reportFile;
  jc.abortAfterObjects = -1;
  std::vector<std::string> taken;
  for (const auto& it : req.items) taken.push_back(it.path);
  JobResult r;
  if (int rc = RunReadJob(cl, js, desc, jc, putBack ? head : nullptr, taken, true, &r)) return rc;
  // Objects the backup did not store whole come back as they were stored:
  // name those the restore took.
  size_t notWhole = 0;
  if (kind == JobKind::Restore) {
    constexpr size_t kNamed = 20;
    for (const ObjectRow& o : js.catalog.ListIncomplete(number)) {
      bool taken = req.items.empty();
      for (const auto& it : req.items)
        taken = taken || o.path == it.path || it.path == "/" || o.path.compare(0, it.path.size() + 1, it.path + "/") == 0;
      if (!taken) continue;
      if (++notWhole <= kNamed)
        fprintf(stderr, "kvnserver: %s was not backed up whole in session %" PRId64 "\n",
                TextName(o.path).c_str(), number);
    }
    if (notWhole > kNamed) fprintf(stderr, "kvnserver: ... and %zu more objects not backed up whole\n", notWhole - kNamed);
  }
  return PrintReadResult(r, kind, req.destination, t0, notWhole, number);
}

int PrintReadResult(const JobResult& r, JobKind kind, const std::string& destination,
                    std::chrono::steady_clock::time_point t0, size_t notWhole, int64_t number) {
  const char* what = kind == JobKind::Restore ? "restore" : "compare";
  // The agent's statistics count the files; without them, its per-object summaries.
  const uint64_t files = r.filesToTarget ? r.filesToTarget : r.itemsReported;
  if (kind == JobKind::Restore)
    printf("restore: %" PRIu64 " files, %" PRIu64 " KB into %s, %" PRIu64 " missed, elapsed %s\n", files,
           r.kBytesToTarget, destination.c_str(), r.missed, Seconds(t0).c_str());
  else
    printf("compare: %" PRIu64 " files with %s, %" PRIu64 " differences, elapsed %s\n", files,
           destination.c_str(), r.missed, Seconds(t0).c_str());
  if (!r.endOfJob || !r.failure.empty())
    return Failed(std::string(what) + " failed: " +
                  (r.failure.empty() ? std::string("the job did not end normally") : r.failure));
  if (r.missed > 0)
    return Partial(std::string(what) + " completed with " + std::to_string(r.missed) +
                  (kind == JobKind::Restore ? " missed files" : " differences"));
  if (notWhole > 0)
    return Partial("restore incomplete: " + std::to_string(notWhole) + (notWhole == 1 ? " object" : " objects") +
                  " of session " + std::to_string(number) + (notWhole == 1 ? " was" : " were") +
                  " not backed up whole");
  return kExitOk;
}

// ---- list and export ---------------------------------------------------------------------------

int OpenForReading(const CommandLine& cl, JobSetup* js) {
  js->dataDir = Absolute(DataDir(cl));
  if (!Exists(js->dataDir + "/catalog.db")) return Failed("no catalogue in " + js->dataDir + " (nothing backed up yet)");
  return OpenStore(cl, js, true);
}

int RunList(const CommandLine& cl) {
  if (!cl.at.empty()) {
    JobSetup js;
    if (int rc = OpenForReading(cl, &js)) return rc;
    return ListAtCommand(cl, js.catalog);
  }
  if (cl.positional.size() > 2) return Usage("list takes at most one SESSION and one PATH");
  JobSetup js;
  if (cl.positional.empty()) {
    if (!Exists(Absolute(DataDir(cl)) + "/catalog.db")) {
      PrintSessions(stdout, {}, cl.json);
      return kExitOk;
    }
    if (int rc = OpenForReading(cl, &js)) return rc;
    PrintSessions(stdout, js.catalog.ListSessions(), cl.json);
    return kExitOk;
  }
  int64_t number = 0;
  if (int rc = ParseSession(cl, &number)) return rc;
  if (int rc = OpenForReading(cl, &js)) return rc;
  return ListSubtreeCommand(cl, js.catalog, number);
}

int WithStore(const CommandLine& cl, int (*command)(const CommandLine&, Catalog&)) {
  JobSetup js;
  if (int rc = OpenForReading(cl, &js)) return rc;
  return command(cl, js.catalog);
}
int RunDelete(const CommandLine& cl) { return WithStore(cl, DeleteCommand); }
int RunPrune(const CommandLine& cl) { return WithStore(cl, PruneCommand); }
int RunStats(const CommandLine& cl) { return WithStore(cl, StatsCommand); }
int RunFind(const CommandLine& cl) { return WithStore(cl, FindCommand); }
int RunDiff(const CommandLine& cl) { return WithStore(cl, DiffCommand); }

int RunExport(const CommandLine& cl) {
  int64_t number = 0;
  if (int rc = ParseSession(cl, &number)) return rc;
  if (cl.positional.size() > 1) return Usage("export takes one SESSION");
  JobSetup js;
  if (int rc = OpenForReading(cl, &js)) return rc;
  auto s = js.catalog.GetSession(number);
  if (!s) return Usage("no session " + std::to_string(number) + " in " + js.dataDir);
  // The header as stored, without the password, unless the password is
  // given and asked for.
  std::optional<std::string> password;
  if (cl.withPassword) {
    const std::string hash = js.catalog.PasswordHash(number);
    if (hash.empty()) return Usage("session " + std::to_string(number) + " keeps no password for --with-password");
    if (int rc = ReadPassword(cl, &password, true)) return rc;
    if (!PasswordMatches(hash, *password)) return Failed("wrong password for session " + std::to_string(number));
  }
  const std::string path = js.dataDir + "/" + s->media;
  MediaReader mr;
  std::string err;
  if (!mr.Open(path, &err, js.seal(), number)) return Failed(err);
  std::vector<uint8_t> buf(1 << 20);
  for (uint64_t off = 0; off < mr.size();) {
    long n = mr.Read(off, buf.data(), buf.size());
    if (n <= 0) return Failed(n < 0 ? mr.error() : "cannot read " + path + ": it ends early");
    if (off == 0 && password) SetHeaderPassword(buf.data(), size_t(n), *password);
    if (fwrite(buf.data(), 1, size_t(n), stdout) != size_t(n))
      return Failed(std::string("cannot write the session to standard output: ") + strerror(errno));
    off += uint64_t(n);
  }
  if (password) Forget(&*password);
  if (fflush(stdout) != 0) return Failed(std::string("cannot write the session to standard output: ") + strerror(errno));
  return kExitOk;
}

// ---- init and verify ---------------------------------------------------------------------

int RunInit(const CommandLine& cl) {
  JobSetup js;
  js.dataDir = Absolute(DataDir(cl));
  if (Exists(js.dataDir + "/catalog.db") || IsSealedStore(js.dataDir))
    return Failed(js.dataDir + " is a store already");
  std::string err;
  if (!EnsureDataDir(js.dataDir, &err)) return Failed(err);
  if (cl.encrypt) {
    KeySource src;
    src.keyFile = cl.keyFile.empty() ? std::string() : Absolute(cl.keyFile);
    if (!cl.passphraseFile.empty()) {
      if (!ReadSecretFile(cl.passphraseFile, &src.passphrase, &err)) return Failed(err);
      if (src.passphrase.empty()) return Usage("the passphrase in " + cl.passphraseFile + " is empty");
    }
    const bool ok = InitSealedStore(js.dataDir, src, &err);
    Forget(&src.passphrase);
    if (!ok) return Failed(err);
  }
  if (int rc = OpenStore(cl, &js, true)) return rc;
  printf("%s store in %s\n", cl.encrypt ? "sealed" : "plain", js.dataDir.c_str());
  return kExitOk;
}

int RunVerify(const CommandLine& cl) {
  VerifyOptions opts;
  opts.readData = cl.readData;
  for (const std::string& p : cl.positional) {
    char* end = nullptr;
    errno = 0;
    long long n = strtoll(p.c_str(), &end, 10);
    if (*end || errno || n <= 0) return Usage("'" + p + "' is not a session number");
    opts.sessions.push_back(n);
  }
  JobSetup js;
  js.dataDir = Absolute(DataDir(cl));
  if (!Exists(js.dataDir + "/catalog.db")) return Failed("no catalogue in " + js.dataDir);
  if (int rc = OpenStore(cl, &js, true)) return rc;
  opts.seal = js.seal();
  if (int rc = ReadPassword(cl, &opts.password, false)) return rc == kExitUsage ? rc : kExitFailed;
  const int rc = VerifyStore(js.catalog, js.dataDir, opts, stdout);
  if (opts.password) Forget(&*opts.password);
  return rc;
}

// ---- import ---------------------------------------------------------------------------------

int RunImport(const CommandLine& cl) {
  if (cl.positional.size() != 1) return Usage("import takes one FILE");
  std::string format;
  if (cl.formatGiven) {
    if (cl.backup.format != "tar" && cl.backup.format != "cpio")
      return Usage("import takes --format tar or --format cpio, not '" + cl.backup.format + "'");
    format = cl.backup.format;
  }
  JobSetup js;
  js.dataDir = Absolute(DataDir(cl));
  const std::string& dataDir = js.dataDir;
  std::string err;
  if (!EnsureDataDir(dataDir, &err)) return Failed(err);
  if (int rc = OpenStore(cl, &js, true)) return rc;
  Catalog& cat = js.catalog;
  std::string root;
  if (!cl.importRoot.empty()) {
    root = Absolute(cl.importRoot);
    if (root.size() >= 128) return Usage("--root: a session root holds at most 127 bytes");
  }
  ImportResult res;
  if (!ImportArchive(cat, dataDir, Absolute(cl.positional[0]), format, root, &res, &err, js.seal())) return Failed(err);
  printf("session %" PRId64 "\n", res.session);
  printf("import: %" PRId64 " objects, %" PRIu64 " KB of %s from %s, below %s\n", res.objects,
         res.archiveBytes / 1024, res.format.c_str(), cl.positional[0].c_str(), res.root.c_str());
  if (!res.problem.empty())
    return Partial("session " + std::to_string(res.session) + " is incomplete: " + res.problem);
  return kExitOk;
}

// ---- version --------------------------------------------------------------------------------

std::string DescribeStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("killed by signal ") + strsignal(WTERMSIG(status));
  return "ended";
}

// The agent's own version line: what `didaziv -?v` prints (it needs no
// environment for that). Empty with *error set when it cannot be had.
std::string AgentVersion(const std::string& program, std::string* error) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *error = std::string("cannot make a pipe: ") + strerror(errno);
    return "";
  }
  const pid_t pid = fork();
  if (pid < 0) {
    *error = std::string("cannot start it: ") + strerror(errno);
    close(fds[0]);
    close(fds[1]);
    return "";
  }
  if (pid == 0) {
    dup2(fds[1], 1);
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 2);
    }
    execl(program.c_str(), program.c_str(), "-?v", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  // The answer is one line; a program that does not end is not waited for long.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool timedOut = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int r = poll(&p, 1, int(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      timedOut = r == 0;
      break;
    }
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out.size() < 65536) out.append(buf, size_t(n));
  }
  close(fds[0]);
  if (timedOut) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  while (!out.empty() && isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
  if (timedOut) *error = "it did not answer within 10 s";
  else if (WIFEXITED(status) && WEXITSTATUS(status) == 127 && out.empty()) *error = "cannot run it";
  else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || out.empty())
    *error = "it did not give its version (" + DescribeStatus(status) + ")";
  return error->empty() ? out : "";
}

int PrintVersion(const CommandLine& cl) {
  printf("kvnserver %s\n", KVN_VERSION);
  const std::string agent = AgentProgram(cl);
  std::string err;
  const std::string line = AgentVersion(agent, &err);
  if (line.empty()) {
    fflush(stdout);
    return Failed("agent " + agent + ": " + err);
  }
  printf("agent %s: %s\n", agent.c_str(), line.c_str());
  return fflush(stdout) == 0 ? kExitOk : kExitFailed;
}

}  // namespace

int KvnMain(int argc, char** argv) {
  CommandLine cl;
  std::string err;
  const int rc = ParseCommandLine(argc, argv, &cl, &err);
  g_command = cl.command;
  if (rc != 0) return Usage(err);
  if (cl.help) {
    fputs(HelpText(cl.command).c_str(), stdout);
    return fflush(stdout) == 0 ? kExitOk : kExitFailed;
  }
  if (cl.version) return PrintVersion(cl);
  if (cl.command == "backup") return RunBackup(cl);
  if (cl.command == "restore") return RunRead(cl, JobKind::Restore);
  if (cl.command == "compare") return RunRead(cl, JobKind::Compare);
  if (cl.command == "list") return RunList(cl);
  if (cl.command == "import") return RunImport(cl);
  if (cl.command == "init") return RunInit(cl);
  if (cl.command == "verify") return RunVerify(cl);
  if (cl.command == "delete") return RunDelete(cl);
  if (cl.command == "prune") return RunPrune(cl);
  if (cl.command == "stats") return RunStats(cl);
  if (cl.command == "find") return RunFind(cl);
  if (cl.command == "diff") return RunDiff(cl);
  if (cl.command == "host") {
    JobSetup js;
    js.dataDir = Absolute(DataDir(cl));
    if (IsSealedStore(js.dataDir))
      if (int rc = OpenStore(cl, &js, false)) return rc;
    return RunHostCommand(cl, js.dataDir, js.seal());
  }
  return RunExport(cl);
}

}  // namespace kvn
