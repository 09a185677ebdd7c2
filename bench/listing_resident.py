#!/usr/bin/env python3
"""The resident memory a connection of pipelined huge listings costs the file server.

    bench/listing_resident.py [--bin build/default/bin] [--entries 100000] [--depth 30]
                              [--seconds 20] [--runs 2] [--env NAME=VALUE ...]

One connection keeps --depth listings of a folder of --entries entries in flight and reads
each answer as it comes (rpc_load --request list): every answer is far larger in the server's
memory than on the wire, so the server holds what the connection's byte budget lets it build
(64 MiB; the README's limits). The script measures the server's resident size once one listing
has been answered alone (the baseline: the server's own start and what one listing leaves),
samples it every 20 ms while the pipeline runs, and again once the run has ended and the
figure has settled. It prints, per run, the peak growth over the baseline in MiB and in units
of the budget, and what the server still holds after the run, and names the allocator the
server runs on (jemalloc when the build linked it, else the C library's malloc).

The C library's malloc is measured with a build configured without jemalloc:

    cmake --preset default -B build/glibc -DKESTROVA_JEMALLOC=OFF
    cmake --build build/glibc --target front_end_server fesfs_standin rpc_load
    bench/listing_resident.py --bin build/glibc/bin

--env passes settings to the server, to see what the allocator keeps: MALLOC_CONF for jemalloc
("dirty_decay_ms:0,muzzy_decay_ms:0" hands freed pages back at once), GLIBC_TUNABLES for the C
library's. The server runs on --server-cores (default 0-3) with one pool thread per core, the
client on the other cores; loopback only, the certificates made by config/make_certificates.sh
in a temporary folder, the files in --tmpfs.
"""

import argparse
import os
import subprocess
import tempfile
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

BUDGET_MIB = 64


class ListingEnv(harness.Env):
    """The harness's environment with only what this scenario needs: certificates and the
    tenant's folder of --entries sub-folders (each listed entry is statted)."""

    def __init__(self, args):
        self.bin = os.path.abspath(args.bin)
        self.smoke = False
        self.server_cores = args.server_cores
        self.client_cores = args.client_cores
        self.threads = harness.core_count(self.server_cores)
        self.work = tempfile.mkdtemp(prefix="kestrova-resident-")
        self.shm = tempfile.mkdtemp(prefix="kestrova-resident-", dir=args.tmpfs)
        self.plugin = os.path.join(os.path.dirname(self.bin), "lib", "libfesfs_standin.so")
        self.cpu_mark = 0.0
        self.pki = os.path.join(self.work, "pki")
        subprocess.run([os.path.join(harness.ROOT, "config", "make_certificates.sh"), self.pki],
                       check=True, stdout=subprocess.DEVNULL)
        self.root = os.path.join(self.shm, "root")
        huge = os.path.join(self.root, "client1", "huge")
        os.makedirs(huge)
        for index in range(args.entries):
            os.mkdir(os.path.join(huge, str(index)))
        self.children_cpu()


def allocator(pid):
    with open(f"/proc/{pid}/maps") as maps:
        return "jemalloc" if "libjemalloc" in maps.read() else "C library malloc"


def one_run(env, args, extra_env):
    listing = ["--request", "list", "--prefix", "huge"]
    port = harness.free_port()
    config = harness.fes_config(env, port, harness.plugin_extra(env))
    server = harness.Server(env, "front_end_server", [env.tool("front_end_server"), "--config-file=" + config],
                            port, ours=True, extra_env=extra_env)
    try:
        server.wait_listening()
        # One listing alone: the server's own start and what a listing leaves are the baseline.
        alone = [env.tool("rpc_load"), "--port", str(port), "--seconds", "0.01"] + listing + env.tls_args("1.3")
        server.wait("answering a listing",
                    lambda: subprocess.run(alone, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL).returncode == 0, 60)
        baseline = harness.settled_rss(server.pid)
        peak = [baseline]
        done = threading.Event()

        def sample():
            while not done.is_set():
                peak[0] = max(peak[0], harness.rss_kib(server.pid))
                time.sleep(0.02)

        sampler = threading.Thread(target=sample)
        sampler.start()
        try:
            argv = [env.tool("rpc_load"), "--port", str(port), "--connections", "1", "--depth", str(args.depth),
                    "--seconds", str(args.seconds)] + listing + env.tls_args("1.3")
            out, _, wall = harness.run_client(env, argv)
        finally:
            done.set()
            sampler.join()
        after = harness.settled_rss(server.pid)
        report = harness.fields_of(out.strip().splitlines()[-1])
        return {
            "allocator": allocator(server.pid),
            "baseline_mib": baseline / 1024,
            "peak_growth_mib": (peak[0] - baseline) / 1024,
            "after_growth_mib": (after - baseline) / 1024,
            "listings": int(report.get("requests", 0)),
            "seconds": wall,
        }
    finally:
        server.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", default=os.path.join(harness.ROOT, "build", "default", "bin"))
    parser.add_argument("--entries", type=int, default=100000)
    parser.add_argument("--depth", type=int, default=30, help="listings in flight")
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--runs", type=int, default=2)
    parser.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                        help="a setting of the server's environment (repeatable)")
    parser.add_argument("--server-cores", default="0-3")
    parser.add_argument("--client-cores", default=f"4-{max(4, os.cpu_count() - 1)}")
    parser.add_argument("--tmpfs", default="/dev/shm")
    args = parser.parse_args()
    extra_env = dict(setting.split("=", 1) for setting in args.env)
    env = ListingEnv(args)
    try:
        print(f"{args.entries} entries, {args.depth} listings in flight on one connection for {args.seconds:g} s; "
              f"budget {BUDGET_MIB} MiB; server cores {env.server_cores}; load at start {harness.load1():.2f}"
              + (f"; server environment {' '.join(args.env)}" if args.env else ""), flush=True)
        for run in range(args.runs):
            result = one_run(env, args, extra_env)
            print(f"run {run + 1}: {result['allocator']}: baseline {result['baseline_mib']:.0f} MiB, "
                  f"peak +{result['peak_growth_mib']:.0f} MiB ({result['peak_growth_mib'] / BUDGET_MIB:.2f} x the budget), "
                  f"+{result['after_growth_mib']:.0f} MiB still held after the run; "
                  f"{result['listings']} listings in {result['seconds']:.1f} s; load {harness.load1():.2f}", flush=True)
    except harness.HarnessError as error:
        print(f"listing_resident: {error}", file=sys.stderr)
        return 1
    finally:
        env.cleanup()
    return 0


if __name__ == "__main__":
    sys.exit(main())
