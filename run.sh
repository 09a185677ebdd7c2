#!/usr/bin/env bash
# Builds the server, the stand-in file-system plug-in, the stand-in metadata server and the
# command-line client (test_client_cli, for trying the server by hand), makes the local
# certificates and folders under build/default/run when they are missing, starts the metadata
# stand-in in the background with config/mds_standin.xml and runs the server with
# config/sample.xml until it stops; extra arguments go to the server. Ctrl-C, SIGTERM, SIGINT or
# SIGQUIT stop the server and then the stand-in, and the script exits with the server's status
# (0 after a clean stop); SIGHUP makes both read their configuration again.
set -euo pipefail
cd "$(dirname "$0")"
run=build/default/run
mkdir -p "$run"
# One run per tree: a second one would fail on the ports in use after overwriting the running
# stand-in's log. The lock is held by this script and the servers it starts.
exec 9> "$run/run.lock"
if ! flock -n 9; then
  echo "./run.sh is running already in this tree (its lock: $run/run.lock); stop it first." >&2
  exit 1
fi
scripts/install-packages
cmake --preset default > /dev/null
cmake --build --preset default --target front_end_server fesfs_standin mds_standin test_client_cli
# The folder of the sample's binary log files; the statistics dump goes to its parent. The
# folder the stand-in plug-in serves as the file system's root, and in it the folder of the
# local client certificate's user.
mkdir -p "$run/logs" "$run/fesfs_root/client1"
# The sample's certificates, made once for this machine: the CA with its revocation list, the
# server's certificate (which the metadata stand-in shows too) and the local client's. A
# complete set is left alone; a partial one is refused with the reason.
config/make_certificates.sh "$run" > /dev/null

standin=
server=
stop_all() {
  local pid
  for pid in "$server" "$standin"; do
    if [[ -n $pid ]]; then
      kill -TERM "$pid" 2> /dev/null || true
      wait "$pid" 2> /dev/null || true
    fi
  done
}
trap stop_all EXIT
# Started in the background, the two ignore SIGINT and SIGQUIT (as the shell makes every
# background command do): this script takes the stopping signals and passes them on as SIGTERM.
interrupted=0
stop_server() {
  interrupted=1
  # Before the server has started there is nothing to wait for: the stand-in is stopped on exit.
  [[ -n $server ]] || exit 0
  kill -TERM "$server" 2> /dev/null || true
}
trap stop_server INT TERM QUIT
reload() {
  interrupted=1
  kill -HUP $server $standin 2> /dev/null || true
}
trap reload HUP

# Its log lines go to a file of their own, not among the server's.
build/default/bin/mds_standin --config-file=config/mds_standin.xml > "$run/mds_standin.log" 2>&1 &
standin=$!
# The server would find a stand-in that is late at its next search, MdsCatchingPeriod later;
# waiting for it to listen spares the first requests that wait.
for _ in $(seq 1 200); do
  grep -q "Listen on" "$run/mds_standin.log" && break
  if ! kill -0 "$standin" 2> /dev/null; then
    wait "$standin" || true
    standin=
    echo "The metadata stand-in did not start (its log: $run/mds_standin.log):" >&2
    cat "$run/mds_standin.log" >&2
    exit 1
  fi
  sleep 0.05
done

build/default/bin/front_end_server --config-file=config/sample.xml "$@" &
server=$!
# A trapped signal ends a wait early, with a status of its own: the server's end is the one
# that counts, so the wait is taken again (the shell keeps the status of a child that ended).
while :; do
  interrupted=0
  if wait "$server"; then status=0; else status=$?; fi
  ((interrupted)) || break
done
server=
exit "$status"
