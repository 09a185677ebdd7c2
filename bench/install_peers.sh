#!/bin/sh
# Installs, on Debian 12, the peer libraries that the benchmarks compare with, iperf3, the
# loopback reference of bench/run_echo.sh, and socat and GNU time for bench/run_stream.sh.
# Neither the build nor the tests need them: a benchmark row that uses a peer is built only
# when it is found. Run as root (or through sudo); CI never runs it.
set -eu
apt-get update
apt-get install -y --no-install-recommends \
  libboost-dev \
  libfmt-dev \
  libspdlog-dev \
  libconcurrentqueue-dev \
  libasio-dev \
  iperf3 \
  socat \
  time
