// Where start-up meets the subsystems above it: what the common exit releases,
// what the identity set-up tells the session layer, and which hook forwards
// log messages to the server.
#pragma once
#include <sys/types.h>

#include "messages/agent_log.h"

LogSendHook AgentLogForwardHook();
int IsLocalBackupJob();
void RunNonBlockingSocketHook();
pid_t ExpectedChildPid();
void RunReleaseHooks();
void CloseServerSocket();
void LoadSharedSettings();
