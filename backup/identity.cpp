/*
 * Resolves an account name to its user and group ids and can move the whole process over to that
 * account. getpwe fills or clears the shared pair pwe and pwe_found together. chuid works on a
 * local entry instead, so switching identity leaves that pair untouched.
 */
#include "backup/identity.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "messages/agent_log.h"

PWE pwe{};
int pwe_found = 0;

namespace {
// The account's entry copied out, so later lookups cannot change it.
bool Lookup(const char* name, PWE* out) {
  if (!name || !*name) return false;
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[16384];
  // An unknown name returns 0 with found null, so both results are tested.
  if (getpwnam_r(name, &pw, buf, sizeof buf, &found) != 0 || !found) return false;
  // found's strings live in buf, so the name must be copied before returning.
  snprintf(out->name, sizeof out->name, "%s", found->pw_name);
  out->uid = found->pw_uid;
  out->gid = found->pw_gid;
  return true;
}
}  // namespace

void ClearPwe() {
  pwe = PWE{};
  pwe_found = 0;
}

int getpwe(const char* name) {
  PWE e{};
  if (Lookup(name, &e)) {
    pwe = e;
    pwe_found = 1;
  } else {
    ClearPwe();
  }
  return 0;
}

int chuid(const char* name, uid_t uid, gid_t gid) {
  if (uid == uid_t(-1) && gid == gid_t(-1)) {
    PWE e{};
    if (!Lookup(name, &e)) return -1;
    uid = e.uid;
    gid = e.gid;
  }
  PAGLogMsg(0x11, 0, 0, "%s(%s), uid=%d, gid=%d", "(chuid) ", name ? name : "", int(uid), int(gid));
  int result = 0;
  // Groups first: once the user id is not the super-user's they cannot change.
  if (initgroups(name ? name : "", gid) != 0) {
    PAGLogMsg(1, 0, 280030, "(chuid) ", name ? name : "", int(gid), strerror(errno));
    // The later steps still run after a failed group step, but the result stays -1.
    result = -1;
  }
  if (setgid(gid) != 0) {
    PAGLogMsg(1, 0, 280031, "(chuid) ", int(gid), strerror(errno));
    result = -1;
  }
  if (setuid(uid) != 0) {
    PAGLogMsg(1, 0, 280032, "(chuid) ", int(uid), strerror(errno));
    return -1;
  }
  return result;
}
