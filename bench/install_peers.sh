#!/bin/sh
# Installs, on Debian 12, what the benchmarks compare with: the peer libraries of the Google
# Benchmark rows, and for bench/harness.py nginx, socat, iperf3, the asio echo's headers and
# python3-matplotlib (its chart); curl and wrk for cross-checks by hand; sslscan and testssl.sh
# for bench/scan_tls.sh. Neither the build nor the tests need them: a benchmark row that uses a
# peer is built or run only when it is found. Run as root (or through sudo); CI never runs it.
set -eu
# The nginx package would start a system nginx on port 80: the benchmark runs its own, so no
# service may start while these packages install. A policy-rc.d of our own is put in place
# for the install only, and whatever was there before is put back.
policy=/usr/sbin/policy-rc.d
saved=
if [ -e "$policy" ]; then
  saved=$(mktemp)
  cp -p "$policy" "$saved"
fi
restore_policy() {
  if [ -n "$saved" ]; then
    mv "$saved" "$policy"
  else
    rm -f "$policy"
  fi
}
trap restore_policy EXIT
printf '#!/bin/sh\nexit 101\n' > "$policy"
chmod 755 "$policy"

apt-get update
apt-get install -y --no-install-recommends \
  libboost-dev \
  libfmt-dev \
  libspdlog-dev \
  libconcurrentqueue-dev \
  libasio-dev \
  iperf3 \
  socat \
  curl \
  time \
  nginx-light \
  wrk \
  sslscan \
  testssl.sh \
  python3-matplotlib
