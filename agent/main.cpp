// didaziv: one process per job, started by the host's agent listener with the
// server connection as an open socket.
#include <csignal>
#include <cstdio>
#include <cstring>

#include "agent/startup.h"
#include "agent/usage.h"
#include "common/settings.h"
#include "messages/agent_log.h"
#include "messages/catalog.h"

int main(int argc, char** argv) {
  // Help needs no environment and is no option of the job: only alone on the command line.
  if (argc == 2 && strcmp(argv[1], "--help") == 0) {
    fputs(AgentHelpText(), stdout);
    return 0;
  }
  signal(SIGTERM, cleanup);
  if (DavodoInitVar(argc, argv) != 0) {
    // Without the catalogue its text is unknown: the reason printed stands alone.
    if (GNLSReady())
      printf("%s", SGetStr(300182));
    else if (StartFailureLineOpen())
      printf("\n");
    fflush(stdout);
    cleanup(0);
  }
  if (IAS.NodeType >= 100 && IAS.NodeType <= 111 && IAS.VER_MAJ <= 5) {
    PAGLogMsg(3, 0, 280251, int(IAS.VER_MAJ), int(IAS.VER_MIN));
    cleanup(0);
  }
  PAGLogMsg(1, 0, 280069, ICA.AGName, ICA.StrBuildNum, ICA.os.nodename, ICA.os.sysname, ICA.os.release,
            ICA.os.version, ICA.os.machine);
  PAGLogMsg(1, 0, 280144, "Client Agent", IAS.KVServerName, IAS.IPaddr);
  fflush(stdout);
  RaiseOpenFileLimit();
  memset(countstats, 0, sizeof countstats);
  pushAgent();
  cleanup(0);
}
