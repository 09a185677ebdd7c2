#!/usr/bin/env bash
# Builds the server, the stand-in file-system plug-in, the stand-in metadata server and the
# command-line client (test_client_cli, for trying the server by hand), starts
# the metadata stand-in in the background with config/mds_standin.xml and runs the server in the
# foreground with config/sample.xml; extra arguments go to the server. Stop it with Ctrl-C or
# SIGTERM: the metadata stand-in is stopped when the server exits.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-packages
cmake --preset default >/dev/null
cmake --build --preset default --target front_end_server fesfs_standin mds_standin test_client_cli
# The folder of the sample's binary log files; the statistics dump goes to its parent. The
# folder the stand-in plug-in serves as the file system's root, and in it the folder of the
# local client certificate's user.
mkdir -p build/default/run/logs build/default/run/fesfs_root/client1
# The sample's certificates, made once for this machine.
if [[ ! -e build/default/run/server.pem ]]; then
  config/make_certificates.sh build/default/run
fi
# Its log lines go to a file of their own, not among the server's.
build/default/bin/mds_standin --config-file=config/mds_standin.xml >build/default/run/mds_standin.log 2>&1 &
standin=$!
stop_standin() {
  kill -TERM "$standin" 2>/dev/null || true
  wait "$standin" 2>/dev/null || true
}
trap stop_standin EXIT
# The server waits for its first search of the metadata servers, so the stand-in need not be
# up yet: a search that finds nobody is repeated every MdsCatchingPeriod.
build/default/bin/front_end_server --config-file=config/sample.xml "$@"
