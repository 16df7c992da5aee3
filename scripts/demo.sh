#!/usr/bin/env bash
# The main job: builds didaziv, prints its version, then starts it the way the
# host listener does (server connection as an open socket, object home with a
# uag.cfg) and shows what the agent logged about its start-up and settings.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
share=$PWD/build/share/didaziv
agent=$PWD/build/bin/didaziv

echo "== version"
QZAGENT_HOME=$share "$agent" -?v

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
cat >"$home/uag.cfg" <<'CFG'
# options of this host, applied after the listener's command line
-m 64 -b 65536   # ring of 64 slots of 64 KiB
-t               # leave access times alone
CFG

echo "== start-up over a socket pair (object home $home)"
python3 - "$agent" "$share" "$home" <<'PY'
import os, socket, subprocess, sys
agent, share, home = sys.argv[1:4]
srv, cli = socket.socketpair()
env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "QZAGENT_HOME": share,
       "QZ_ENV_OBJECT_HOME": home, "QZ_ENV_SOCKET_FD": str(cli.fileno()),
       "QZ_ENV_SERVER_INFO": "0:5:6.6.1", "QZ_ENV_DEBUG_LEVEL": "3"}
p = subprocess.Popen([agent, "-e", "-s", "32768"], env=env, pass_fds=[cli.fileno()])
cli.close()
srv.shutdown(socket.SHUT_WR)   # no job script yet: the agent ends its job
try:
    while srv.recv(65536):
        pass
except OSError:
    pass
print("agent exit status:", p.wait())
PY
echo "== $home/logs/uag.log"
cat "$home/logs/uag.log"
