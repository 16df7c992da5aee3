// The job's user: the account named by the job's node, looked up once at the
// start of the job, and the switch of the process to it.
#pragma once
#include <sys/types.h>

struct PWE {
  char name[256];
  uid_t uid;
  gid_t gid;
};
extern PWE pwe;        // the job's user entry, valid when pwe_found
extern int pwe_found;

// Looks name up and sets the entry (or clears it when there is no such
// account). Always 0.
int getpwe(const char* name);
// Clears the entry.
void ClearPwe();
// Switches the process to the account: supplementary groups, group id, user
// id. With uid and gid both -1 the account is looked up by name first. 0 when
// the process now runs under it, -1 otherwise.
int chuid(const char* name, uid_t uid, gid_t gid);
