#!/usr/bin/env bash
# Builds the server and the stand-in file-system plug-in and runs the server in the foreground
# with config/sample.xml; extra arguments go to the server. Stop it with Ctrl-C or SIGTERM.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-packages
cmake --preset default >/dev/null
cmake --build --preset default --target front_end_server fesfs_standin
# The folder of the sample's binary log files; the statistics dump goes to its parent. The
# folder the stand-in plug-in serves as the file system's root.
mkdir -p build/default/run/logs build/default/run/fesfs_root
# The sample's certificates, made once for this machine.
if [[ ! -e build/default/run/server.pem ]]; then
  config/make_certificates.sh build/default/run
fi
exec build/default/bin/front_end_server --config-file=config/sample.xml "$@"
