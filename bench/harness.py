#!/usr/bin/env python3
"""The benchmark harness: every comparison of our servers with a peer, run the same way.

    bench/harness.py [--bin build/default/bin] [--rows REGEX] [--repeat 5] [--out DIR]
                     [--smoke] [--peers | --no-peers] [--list]

Each row pits one of our servers against a peer under the same load client, with the same
certificates, CA and revocation list, both requiring and verifying a client certificate and
neither issuing session tickets. The runs of the two sides alternate (ours, peer, peer, ours,
...), so that a machine whose load moves shifts both halves of each pair alike. A row reports,
for each side, the median figure, the server's CPU per unit of work, the server's and the
client's utilisation (CPU seconds per wall second, from /proc and from the client's rusage) and
the one-minute load average; then the median of the paired ratios (ours / peer, run by run)
beside the ratio of the medians. Every row names its client, verification, protocol and cipher
(as negotiated, when the client reports it). Connections that the client counted as failed
(refused, reset, closed, no answer: rpc_load's failed=N) are summed per side and shown in the
row; the run keeps its figure.

Outputs, in --out (default build/bench-results): bench.md (the table), bench.json (every row
and every run) and bench.png (the paired ratios per row; drawn through python3-matplotlib when
it is installed, by this interpreter or by /usr/bin/python3).

The servers run on --server-cores (default 0, one thread or worker per core), the clients on
--client-cores (default: the other cores). --smoke runs one row of each family (every row with
--rows .) for a moment, ours only unless --peers is given, to show that the rows still run; no
figure it gives means anything. Every row but the four of 10,000 connections takes about 30
minutes on a quiet 8-core machine; each run of those four may take up to ten minutes, so they are
best run apart with --repeat 1 (the README shows both commands).
Peers (nginx, openssl, iperf3, the asio echo) come from bench/install_peers.sh; a row whose peer
is missing runs our side alone. Loopback only; the certificates are made by
config/make_certificates.sh in a temporary folder.
"""

import argparse
import json
import os
import re
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TICKS = os.sysconf("SC_CLK_TCK")
PAGE_KIB = os.sysconf("SC_PAGE_SIZE") // 1024

# TLS settings of every row: TLS 1.0 with AES128-SHA, TLS 1.3 with AES-128-GCM.
TLS10_CIPHER = "AES128-SHA"
TLS13_SUITE = "TLS_AES_128_GCM_SHA256"
VERIFY = "client certificate required, CA + CRL"


class HarnessError(Exception):
    pass


# ---------------------------------------------------------------------------------------------
# Processes, CPU and memory.


def tree(pid):
    """The process and its children (nginx's master and workers)."""
    pids = [pid]
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            pids.append(int(entry))
    return pids


def proc_sum(pid, name, value_of):
    """The sum of value_of(fields of /proc/<member>/<name>) over the process and its children."""
    total = 0
    for member in tree(pid):
        try:
            with open(f"/proc/{member}/{name}") as source:
                text = source.read()
        except OSError:
            continue
        total += value_of(text)
    return total


def cpu_seconds(pid):
    """User and system seconds of a process and of its children so far."""

    def seconds(stat):
        fields = stat.rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICKS

    return proc_sum(pid, "stat", seconds)


def rss_kib(pid):
    return proc_sum(pid, "statm", lambda statm: int(statm.split()[1]) * PAGE_KIB)


def load1():
    with open("/proc/loadavg") as loadavg:
        return float(loadavg.read().split()[0])


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def listening_quietly(port):
    """Whether something listens on the port, seen without connecting (socat's listeners
    would take a probe's connection for their one client)."""
    with open("/proc/net/tcp") as table:
        return any(line.split()[1].endswith(f":{port:04X}") and line.split()[3] == "0A"
                   for line in table.readlines()[1:])


def wait_until(what, predicate, timeout, process=None):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        if process is not None and process.poll() is not None:
            break
        time.sleep(0.02)
    raise HarnessError(f"{what}: not within {timeout} s")


def fields_of(line):
    """The name=value pairs of a report line."""
    return dict(re.findall(r"(\w+)=(\S+)", line))


class Server:
    """A server on the server cores, its output in a log; stopped by its own pid."""

    def __init__(self, env, name, argv, port, ours, cwd=None, extra_env=None):
        self.name = name
        self.port = port
        self.ours = ours
        self.log_path = os.path.join(env.work, f"{name}.log")
        self.log = open(self.log_path, "w")
        self.process = subprocess.Popen(
            ["taskset", "-c", env.server_cores] + argv,
            stdout=self.log,
            stderr=subprocess.STDOUT,
            stdin=subprocess.DEVNULL,
            cwd=cwd,
            env=dict(os.environ, **extra_env) if extra_env else None,
            start_new_session=True,
        )
        self.pid = self.process.pid

    def text(self):
        with open(self.log_path, errors="replace") as log:
            return log.read()

    def wait_line(self, pattern, timeout=20):
        self.wait(f"'{pattern}' in its log", lambda: re.search(pattern, self.text(), re.M), timeout)

    def wait_listening(self, timeout=20):
        self.wait(f"listening on {self.port}", lambda: listening_quietly(self.port), timeout)

    def wait(self, what, predicate, timeout):
        """Until `predicate` holds; else the server is stopped and the run fails."""
        try:
            wait_until(f"{self.name}: {what}", predicate, timeout, self.process)
        except HarnessError as error:
            self.kill()
            raise HarnessError(f"{error}\n{self.text()[-4000:]}") from None

    def wait_exit(self, timeout=120):
        """For a server that ends after its clients."""
        try:
            self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise HarnessError(f"{self.name} did not end after its clients") from None
        if self.process.returncode != 0:
            raise HarnessError(f"{self.name} failed ({self.process.returncode}):\n{self.text()[-4000:]}")

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.log.close()

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()
        # Ours must end cleanly on SIGTERM (the sanitizers report at exit).
        if self.ours and self.process.returncode != 0:
            raise HarnessError(f"{self.name} ended with status {self.process.returncode}:\n"
                               f"{self.text()[-4000:]}")


def reported_failures(out):
    """The connections a client's report line counts as failed (rpc_load's failed=N), or 0."""
    lines = out.strip().splitlines()
    return int(fields_of(lines[-1]).get("failed", 0)) if lines else 0


def run_client(env, argv, timeout=900, extra_env=None):
    """Runs a client on the client cores; returns its output, CPU seconds and wall seconds. A
    client that failed only because it counted failed connections in its report is a result,
    not an error: the row shows the count."""
    start = time.monotonic()
    process = subprocess.Popen(["taskset", "-c", env.client_cores] + argv,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               env=dict(os.environ, **extra_env) if extra_env else None)
    try:
        out, err = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        raise HarnessError(f"{argv[0]} ran longer than {timeout} s") from None
    wall = time.monotonic() - start
    failures = reported_failures(out)
    if process.returncode != 0 and not (process.returncode == 1 and failures > 0):
        raise HarnessError(f"{' '.join(argv)} failed ({process.returncode}):\n{out}{err}")
    if failures > 0:
        # The first reasons the client gave, so that a row's failures can be told apart.
        reasons = "\n  ".join(err.strip().splitlines()[:5])
        print(f"{os.path.basename(argv[0])}: {failures} failed connections:\n  {reasons}", file=sys.stderr,
              flush=True)
    return out, env.children_cpu(), wall


# ---------------------------------------------------------------------------------------------
# The environment of a run: binaries, certificates, files, configurations.


class Env:
    def __init__(self, args):
        self.bin = os.path.abspath(args.bin)
        self.smoke = args.smoke
        self.server_cores = args.server_cores
        self.client_cores = args.client_cores
        self.threads = core_count(self.server_cores)
        self.work = tempfile.mkdtemp(prefix="kestrova-bench-")
        self.shm = tempfile.mkdtemp(prefix="kestrova-bench-", dir=args.tmpfs)
        self.plugin = os.path.join(os.path.dirname(self.bin), "lib", "libfesfs_standin.so")
        self.cpu_mark = 0.0
        subprocess.run([os.path.join(ROOT, "config", "make_certificates.sh"),
                        os.path.join(self.work, "pki")], check=True, stdout=subprocess.DEVNULL)
        self.pki = os.path.join(self.work, "pki")
        # The files: client1's folder of the plug-in's root is nginx's /client1/.
        self.root = os.path.join(self.shm, "root")
        os.makedirs(os.path.join(self.root, "client1"))
        self.read_bytes = (2 << 20) if self.smoke else (256 << 20)
        self.stream_bytes = (2 << 20) if self.smoke else (256 << 20)
        with open(os.path.join(self.root, "client1", "f"), "wb") as data:
            block = os.urandom(1 << 20)
            for _ in range(self.read_bytes >> 20):
                data.write(block)
        open(os.path.join(self.root, "client1", "e"), "wb").close()
        # The listed folder: 10,000 files of 100 bytes (100 in smoke mode).
        listed = os.path.join(self.root, "client1", "list")
        os.makedirs(listed)
        for index in range(100 if self.smoke else 10000):
            with open(os.path.join(listed, f"file{index:06d}"), "wb") as out:
                out.write(b"x" * 100)
        # nginx's workers drop root's rights: they must reach the files and write PUT bodies.
        for folder in (self.work, self.shm, self.root, os.path.join(self.root, "client1"), listed):
            os.chmod(folder, 0o777)
        for name in ("f", "e"):
            os.chmod(os.path.join(self.root, "client1", name), 0o644)
        self.children_cpu()

    def tool(self, name):
        return os.path.join(self.bin, name)

    def has(self, name):
        if "/" in name:
            return os.path.exists(name)
        return os.access(self.tool(name), os.X_OK) or shutil.which(name) is not None

    def children_cpu(self):
        """CPU seconds of the clients waited for since the last call."""
        import resource

        usage = resource.getrusage(resource.RUSAGE_CHILDREN)
        total = usage.ru_utime + usage.ru_stime
        spent, self.cpu_mark = total - self.cpu_mark, total
        return spent

    def cleanup(self):
        shutil.rmtree(self.work, ignore_errors=True)
        shutil.rmtree(self.shm, ignore_errors=True)

    def tls_args(self, version):
        args = ["--tls", version, "--certificate", f"{self.pki}/client.crt",
                "--key", f"{self.pki}/client.key"]
        return args + (["--ciphers", TLS10_CIPHER] if version == "1.0" else ["--suites", TLS13_SUITE])


def core_count(cores):
    total = 0
    for part in cores.split(","):
        low, _, high = part.partition("-")
        total += int(high) - int(low) + 1 if high else 1
    return total


def server_config(env, section, port, body, keep="<Minutes>5</Minutes>"):
    """The configuration of one of our servers: the bench certificates, one pool thread per
    server core, the client certificate checked against the CA and its revocation list."""
    path = os.path.join(env.work, f"{section}-{port}.xml")
    with open(path, "w") as config:
        config.write(f"""<?xml version="1.0" encoding="UTF-8"?>
<KestrovaSystemConfiguration>
  <{section}>
    <ThreadCount>{env.threads}</ThreadCount>
    {body}
    <InternetInterface>127.0.0.1:{port}</InternetInterface>
    <KeepConnectionTime>{keep}</KeepConnectionTime>
    <RequestTimeout><Seconds>60</Seconds></RequestTimeout>
    <Security>
      <CertificatePath>{env.pki}/server.pem</CertificatePath>
      <CheckFilesReloadPeriod><Minutes>10</Minutes></CheckFilesReloadPeriod>
      <CheckFiles><Pair><Certificate>{env.pki}/ca.crt</Certificate><RevocationList>{env.pki}/ca.crl</RevocationList></Pair></CheckFiles>
    </Security>
    <Statistic>
      <DumpFileName>{env.work}/statistics-{port}.txt</DumpFileName>
      <DumpPeriod><Minutes>10</Minutes></DumpPeriod>
      <Filter><Chain><Last/></Chain></Filter>
    </Statistic>
  </{section}>
</KestrovaSystemConfiguration>
""")
    return path


def fes_config(env, port, extra="", max_files=4096, keep="<Minutes>5</Minutes>"):
    # Warnings only on the standard output: the log must cost nothing measurable.
    return server_config(env, "FrontEndServer", port, f"""<MaxFiles>{max_files}</MaxFiles>
    {extra}
    <LoggingSettings>
      <Cout><Filter><Severity><Normal>Raredump</Normal><Errors>Warning</Errors></Severity></Filter></Cout>
    </LoggingSettings>""", keep)


def plugin_extra(env, mds_port=1, flush=None):
    # GetFileSize, ReadFile and AppendFile ask no metadata server: port 1 is nobody's.
    return (f"<FesfsPluginPath>{env.plugin}</FesfsPluginPath>"
            f"<FesfsParams>root={env.root};threads={env.threads}</FesfsParams>"
            f"<SampleSize><K>2048</K></SampleSize>"
            f"<MetadataServers><Item>127.0.0.1:{mds_port}</Item></MetadataServers>"
            f"<MdsCatchingPeriod><Minutes>10</Minutes></MdsCatchingPeriod>"
            + (f"<FlushTimeout><Seconds>{flush}</Seconds></FlushTimeout>" if flush is not None else ""))


def start_ours(env, program, extra="", probe=None, **config):
    """front_end_server or front_end_server_demo, ready once `probe` (rpc_load arguments) is
    answered: the requests are registered just after the server listens."""
    port = free_port()
    server = Server(env, program, [env.tool(program), "--config-file=" + fes_config(env, port, extra, **config)],
                    port, ours=True)
    server.wait_listening()
    if probe is not None:
        argv = [env.tool("rpc_load"), "--port", str(port), "--seconds", "0.05"] + probe + env.tls_args("1.3")

        def answered():
            return subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0

        server.wait("answering", answered, 20)
        env.children_cpu()
    return server


def start_mds(env):
    port = free_port()
    path = server_config(env, "MdsStandin", port,
                         "<LoggingSettings><Cout><WithHeader>1</WithHeader></Cout></LoggingSettings><State>2</State>")
    server = Server(env, "mds_standin", [env.tool("mds_standin"), "--config-file=" + path], port, ours=True)
    server.wait_line("Settings loaded")
    return server


def start_nginx(env, version, location, connections=4096, http_extra=""):
    """nginx with the same TLS settings as ours: the certificate, the client certificate
    required and verified against the same CA and revocation list, no session tickets and no
    session cache, the row's protocol and cipher; one worker per server core."""
    port = free_port()
    # A folder of its own: a port comes back free after its nginx has ended, so the port alone
    # would name the folder of an earlier run.
    prefix = tempfile.mkdtemp(prefix=f"nginx-{port}-", dir=env.work)
    os.makedirs(os.path.join(prefix, "logs"))
    protocols = "TLSv1" if version == "1.0" else "TLSv1.3"
    # nginx closes idle keep-alive connections once fewer than a sixteenth of its
    # worker_connections are free: the slots beyond the row's own connections keep it from
    # dropping held connections (at 10,000 it let go of everything above 9,853).
    slots = connections + connections // 8 + 512
    with open(os.path.join(prefix, "nginx.conf"), "w") as config:
        config.write(f"""worker_processes {env.threads};
worker_rlimit_nofile {slots + 512};
daemon off;
pid {prefix}/nginx.pid;
error_log {prefix}/logs/error.log warn;
events {{ worker_connections {slots}; }}
http {{
  access_log off;
  sendfile off;
  keepalive_timeout 3600s;
  keepalive_requests 1000000000;
  {http_extra}
  server {{
    listen 127.0.0.1:{port} ssl;
    ssl_certificate {env.pki}/server.pem;
    ssl_certificate_key {env.pki}/server.pem;
    ssl_verify_client on;
    ssl_client_certificate {env.pki}/ca.crt;
    ssl_crl {env.pki}/ca.crl;
    ssl_session_tickets off;
    ssl_session_cache off;
    ssl_protocols {protocols};
    ssl_ciphers {TLS10_CIPHER}:@SECLEVEL=0;
    ssl_conf_command Ciphersuites {TLS13_SUITE};
    {location}
  }}
}}
""")
    server = Server(env, "nginx", ["nginx", "-p", prefix, "-c", os.path.join(prefix, "nginx.conf")],
                    port, ours=False)
    server.wait_listening()
    return server


# ---------------------------------------------------------------------------------------------
# One measured run of one side: a server started, driven by a client, stopped.


def measure(env, server, argv, work_of, settle=0.0, stops_itself=False, keep_running=False, extra_env=None):
    """Drives `server` with `argv` on the client cores; `work_of(report, wall)` gives the figure
    and the units of work (requests or bytes) of the client's report line. A server that
    `stops_itself` after its clients is waited for, and its CPU taken from its rusage."""
    try:
        env.children_cpu()
        cpu_before = cpu_seconds(server.pid)
        start = time.monotonic()
        out, client_cpu, client_wall = run_client(env, argv, extra_env=extra_env)
        if stops_itself:
            server.wait_exit()
            server_cpu = env.children_cpu()
            wall = time.monotonic() - start
        else:
            # Bookkeeping after the last byte shows in the server's ticks a moment later.
            if settle:
                time.sleep(settle)
            wall = time.monotonic() - start
            server_cpu = cpu_seconds(server.pid) - cpu_before
    finally:
        if not keep_running:
            server.stop()
    line = out.strip().splitlines()[-1] if out.strip() else ""
    report = fields_of(line)
    value, units = work_of(report, client_wall)
    return {
        "value": value,
        "units": units,
        "failed_connections": reported_failures(out),
        "server_cpu_s": round(server_cpu, 4),
        "server_util": round(server_cpu / wall, 3),
        "client_util": round(client_cpu / client_wall, 3),
        "protocol": report.get("protocol", ""),
        "cipher": report.get("cipher", ""),
        "load1": load1(),
    }


def requests_per_s(report, _):
    return float(report["requests_per_s"]), int(report["requests"])


def mb_per_s(key):
    def work(report, _):
        return float(report[key]), int(report["bytes"])

    return work


def burst_size(env, connections):
    # The smoke run opens no more connections than the 500x1 rows do: it checks the rows work.
    return min(connections, 500) if env.smoke else connections


def seconds_for(env, connections):
    if env.smoke:
        return 0.5
    # Above 100 connections the handshakes take a second or more of one server core: a longer
    # run keeps them a small part of it.
    return 4.0 if connections > 100 else 1.5


# Short requests: the echo of front_end_server_demo, or GetFileSize of front_end_server,
# against nginx answering `return 200` or serving an empty file (an open and fstat each).


def short_ours(kind, version, shape_connections, depth):
    def run(env):
        if kind == "echo":
            request = ["--payload", "12"]
            server = start_ours(env, "front_end_server_demo", probe=request)
        else:
            request = ["--request", "size", "--path", "f"]
            server = start_ours(env, "front_end_server", plugin_extra(env), probe=request)
        connections = burst_size(env, shape_connections)
        argv = [env.tool("rpc_load"), "--port", str(server.port), "--connections", str(connections),
                "--depth", str(depth), "--threads", str(min(4, connections)),
                "--seconds", str(seconds_for(env, connections))] + request + env.tls_args(version)
        return measure(env, server, argv, requests_per_s)

    return run


def short_peer(kind, version, shape_connections, depth):
    def run(env):
        connections = burst_size(env, shape_connections)
        if kind == "echo":
            server = start_nginx(env, version, "location / { return 200; }")
            path = "/"
        else:
            server = start_nginx(env, version, f"location / {{ root {env.root}; open_file_cache off; }}")
            path = "/client1/e"
        argv = [env.tool("rpc_load"), "--port", str(server.port), "--connections", str(connections),
                "--depth", str(depth), "--threads", str(min(4, connections)),
                "--seconds", str(seconds_for(env, connections)), "--request", "http",
                "--path", path] + env.tls_args(version)
        return measure(env, server, argv, requests_per_s)

    return run


# Streams: ReadFile against a ranged GET; CreateFile and AppendFile against PUT (WebDAV).


def read_ours(version, connections):
    def run(env):
        server = start_ours(env, "front_end_server", plugin_extra(env),
                            probe=["--request", "size", "--path", "f"])
        argv = [env.tool("rpc_load"), "--port", str(server.port), "--request", "read", "--path", "f",
                "--size", str(env.read_bytes), "--connections", str(connections),
                "--threads", str(connections), "--seconds", "600"] + env.tls_args(version)
        return measure(env, server, argv, mb_per_s("MB_per_s"), settle=0.1)

    return run


def read_peer(version, connections):
    def run(env):
        server = start_nginx(env, version, f"output_buffers 1 2m;\n    location / {{ root {env.root}; open_file_cache off; }}")
        argv = [env.tool("rpc_load"), "--port", str(server.port), "--request", "http-get",
                "--path", "/client1/f", "--size", str(env.read_bytes), "--connections", str(connections),
                "--seconds", "600"] + env.tls_args(version)
        return measure(env, server, argv, mb_per_s("MB_per_s"), settle=0.1)

    return run


def fresh_folder(env, name):
    folder = os.path.join(env.shm, name)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    os.chmod(folder, 0o777)
    return folder


def create_ours(version, connections):
    def run(env):
        shutil.rmtree(os.path.join(env.root, "client1", "bench"), ignore_errors=True)
        for stale in os.listdir(os.path.join(env.root, "client1")):
            if stale.startswith("bench."):
                os.remove(os.path.join(env.root, "client1", stale))
        mds = start_mds(env)
        try:
            server = start_ours(env, "front_end_server", plugin_extra(env, mds.port),
                                probe=["--request", "size", "--path", "f"])
            argv = [env.tool("rpc_load"), "--port", str(server.port), "--request", "create",
                    "--path", "bench", "--bytes", str(env.stream_bytes), "--sample", str(2 << 20),
                    "--connections", str(connections)] + env.tls_args(version)
            return measure(env, server, argv, mb_per_s("MB_per_s"), settle=0.1)
        finally:
            mds.stop()

    return run


def append_ours(version, connections):
    def run(env):
        for stale in os.listdir(os.path.join(env.root, "client1")):
            if stale.startswith("append"):
                os.remove(os.path.join(env.root, "client1", stale))
        server = start_ours(env, "front_end_server", plugin_extra(env, flush=0),
                            probe=["--request", "size", "--path", "f"])
        argv = [env.tool("rpc_load"), "--port", str(server.port), "--request", "append", "--path",
                "append", "--bytes", str(env.stream_bytes), "--message", "65536",
                "--connections", str(connections)] + env.tls_args(version)
        return measure(env, server, argv, mb_per_s("mb_per_s"), settle=0.1)

    return run


def put_peer(version, connections, piece):
    def run(env):
        stored = fresh_folder(env, "put_root")
        temp = fresh_folder(env, "put_temp")
        server = start_nginx(env, version, f"""client_max_body_size 0;
    client_body_buffer_size 2m;
    client_body_temp_path {temp};
    location / {{ root {stored}; dav_methods PUT; create_full_put_path on; dav_access user:rw all:r; }}""")
        argv = [env.tool("rpc_load"), "--port", str(server.port), "--request", "http-put",
                "--path", "/client1/put", "--bytes", str(env.stream_bytes), "--sample", str(piece),
                "--connections", str(connections)] + env.tls_args(version)
        result = measure(env, server, argv, mb_per_s("MB_per_s"), settle=0.1)
        folder = os.path.join(stored, "client1")
        total = sum(os.path.getsize(os.path.join(folder, name)) for name in os.listdir(folder))
        if total != env.stream_bytes:
            raise HarnessError(f"nginx stored {total} bytes of {env.stream_bytes}")
        shutil.rmtree(stored)
        return result

    return run


# A burst of connections that have not spoken yet: what each costs the server from its accept
# to its first byte, and how long the last one waits for its connection to be taken (a request
# that a full listen backlog dropped is retried by the client's kernel a second later).


def listen_overflows():
    """The system's count of connection requests dropped by full listen backlogs."""
    with open("/proc/net/netstat") as stats:
        lines = stats.read().splitlines()
    for names, values in zip(lines[::2], lines[1::2]):
        if names.startswith("TcpExt:"):
            return int(dict(zip(names.split()[1:], values.split()[1:])).get("ListenOverflows", 0))
    return 0


def burst_measure(env, server, count):
    try:
        cpu_before = cpu_seconds(server.pid)
        dropped_before = listen_overflows()
        env.children_cpu()
        start = time.monotonic()
        argv = ["taskset", "-c", env.client_cores, sys.executable,
                os.path.join(ROOT, "bench", "connect_burst.py"), "--port", str(server.port),
                "--count", str(count)]
        client = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
        try:
            ready, _, _ = select.select([client.stdout], [], [], 120)
            report = fields_of(client.stdout.readline() if ready else "")
            if "all_ms" not in report:
                client.kill()
                raise HarnessError(f"the burst client reported nothing: {client.stderr.read()}")
            # What the server does for the last accepted connections shows in its ticks a
            # moment later; the connections stay open and silent meanwhile.
            time.sleep(0.3)
            wall = time.monotonic() - start
            server_cpu = cpu_seconds(server.pid) - cpu_before
            dropped = listen_overflows() - dropped_before
        finally:
            client.stdin.close()
            client.wait(timeout=60)
        client_cpu = env.children_cpu()
    finally:
        server.stop()
    pending = int(report["pending"])
    return {
        "value": float(report["all_ms"]),
        "units": count,
        "failed_connections": pending,
        "connection_requests_dropped": dropped,
        "first_ms": float(report["first_ms"]),
        "server_cpu_s": round(server_cpu, 4),
        "server_util": round(server_cpu / wall, 3),
        "client_util": round(client_cpu / wall, 3),
        "protocol": "none (no byte sent)",
        "cipher": "",
        "load1": load1(),
    }


def burst_ours(count):
    def run(env):
        connections = burst_size(env, count)
        server = start_ours(env, "front_end_server", plugin_extra(env), probe=["--request", "size", "--path", "e"],
                            max_files=connections + 1024)
        return burst_measure(env, server, connections)

    return run


def burst_peer(count):
    def run(env):
        connections = burst_size(env, count)
        server = start_nginx(env, "1.3", "location / { return 200; }", connections=connections)
        return burst_measure(env, server, connections)

    return run


# Idle connections: the server's resident size grown per connection held after one request,
# the connections opened all at once or one at a time, held by rpc_load either way.


def smoke_count(env, count):
    return max(1, count // 100) if env.smoke else count


def settled_rss(pid):
    """The resident size once two readings 0.5 s apart agree within 1% (at most 10 s)."""
    last = rss_kib(pid)
    for _ in range(20):
        time.sleep(0.5)
        now = rss_kib(pid)
        if abs(now - last) < last / 100:
            return now
        last = now
    return last


def idle_measure(env, server, count, arrival, request):
    """`count` connections held after one request each; the server's resident size grown per
    connection. Smoke mode holds a hundredth of them."""
    try:
        # One request first, so that what is made once is made before the baseline.
        subprocess.run([env.tool("rpc_load"), "--port", str(server.port), "--seconds", "0.05"]
                       + request + env.tls_args("1.3"), check=True, stdout=subprocess.DEVNULL)
        before = settled_rss(server.pid)
        cpu_before = cpu_seconds(server.pid)
        env.children_cpu()
        start = time.monotonic()
        argv = [env.tool("rpc_load"), "--port", str(server.port), "--connections", str(count),
                "--threads", "1" if arrival == "one" else "4", "--arrival", arrival,
                "--seconds", "3600"] + request + env.tls_args("1.3")
        holder = subprocess.Popen(["taskset", "-c", env.client_cores] + argv,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            ready, _, _ = select.select([holder.stdout], [], [], 600)
            line = holder.stdout.readline() if ready else ""
            if not line.startswith("held="):
                # The holder prints its report as it ends: its reason follows on stderr.
                try:
                    holder.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    pass
                raise HarnessError(f"the holder did not hold {count} connections: {line}"
                                   f"{holder.stderr.read() if holder.poll() is not None else ''}")
            held = time.monotonic()
            after = settled_rss(server.pid)
            wall = time.monotonic() - start
            server_cpu = cpu_seconds(server.pid) - cpu_before
        finally:
            holder.send_signal(signal.SIGTERM)
            holder.communicate()
        client_cpu = env.children_cpu()
    finally:
        server.stop()
    return {
        "value": round((after - before) / count, 2),
        "units": count,
        "rss_before_kib": before,
        "rss_after_kib": after,
        "server_cpu_s": round(server_cpu, 4),
        "server_util": round(server_cpu / wall, 3),
        "client_util": round(client_cpu / wall, 3),
        "seconds_to_hold": round(held - start, 3),
        "protocol": "TLSv1.3",
        "cipher": TLS13_SUITE,
        "load1": load1(),
    }


def idle_ours(count, arrival):
    def run(env):
        held = smoke_count(env, count)
        request = ["--request", "idle", "--path", "e"]
        server = start_ours(env, "front_end_server", plugin_extra(env), probe=["--request", "size", "--path", "e"],
                            max_files=held + 1024, keep="<Hours>1</Hours>")
        return idle_measure(env, server, held, arrival, request)

    return run


def idle_peer(count, arrival):
    def run(env):
        held = smoke_count(env, count)
        server = start_nginx(env, "1.3", "location / { return 200; }", connections=held)
        return idle_measure(env, server, held, arrival, ["--request", "http-idle", "--path", "/"])

    return run


# Full handshakes on one server core: tls_accept (our certificates manager's context) against
# openssl s_server, both driven by the same `openssl s_time -new` clients.


def handshake_side(program, version):
    def run(env):
        port = free_port()
        tls10 = f"{TLS10_CIPHER}:@SECLEVEL=0"
        if program == "tls_accept":
            argv = [env.tool("tls_accept"), "--port", str(port), "--certificate", f"{env.pki}/server.pem",
                    "--ca", f"{env.pki}/ca.crt", "--crl", f"{env.pki}/ca.crl"]
            argv += ["--ciphers", tls10] if version == "1.0" else []
        else:
            argv = ["openssl", "s_server", "-accept", f"127.0.0.1:{port}", "-www", "-verify_quiet",
                    "-cert", f"{env.pki}/server.pem", "-Verify", "3", "-CAfile", f"{env.pki}/ca.crt",
                    "-CRL", f"{env.pki}/ca.crl", "-crl_check", "-num_tickets", "0", "-no_ticket"]
            argv += ["-min_protocol", "TLSv1", "-cipher", tls10] if version == "1.0" else []
        # No OpenSSL configuration file on any side: the machine's defaults must not change what
        # the servers or the clients accept.
        quiet = {"OPENSSL_CONF": "/dev/null"}
        server = Server(env, program, argv, port, ours=program == "tls_accept", extra_env=quiet)
        # Not by connecting: tls_accept counts every connection that does not finish a handshake.
        server.wait_line("listening on" if program == "tls_accept" else "ACCEPT")
        seconds = 1 if env.smoke else 5
        clients = max(1, min(6, core_count(env.client_cores)))
        protocol = ["-tls1", "-cipher", tls10] if version == "1.0" else ["-tls1_3", "-ciphersuites", TLS13_SUITE]
        try:
            env.children_cpu()
            cpu_before = cpu_seconds(server.pid)
            start = time.monotonic()
            processes = [subprocess.Popen(
                ["taskset", "-c", env.client_cores, "openssl", "s_time", "-connect", f"127.0.0.1:{port}",
                 "-new", "-time", str(seconds), "-cert", f"{env.pki}/client.crt", "-key", f"{env.pki}/client.key"]
                + protocol, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                env=dict(os.environ, **quiet)) for _ in range(clients)]
            outputs = [process.communicate()[0] for process in processes]
            wall = time.monotonic() - start
            server_cpu = cpu_seconds(server.pid) - cpu_before
            client_cpu = env.children_cpu()
        finally:
            server.stop()
        handshakes = 0
        for out in outputs:
            found = re.search(r"^(\d+) connections in \d+ real seconds", out, re.M)
            if not found or "ERROR" in out:
                raise HarnessError(f"s_time failed:\n{out}")
            handshakes += int(found.group(1))
        if program == "tls_accept":
            counted = re.search(r"handshakes=(\d+) failures=(\d+)", server.text())
            if not counted or int(counted.group(2)) != 0 or int(counted.group(1)) < handshakes:
                raise HarnessError(f"tls_accept's own count disagrees: {server.text()[-2000:]}")
        return {
            "value": round(handshakes / wall, 1),
            "units": handshakes,
            "server_cpu_s": round(server_cpu, 4),
            "server_util": round(server_cpu / wall, 3),
            "client_util": round(client_cpu / wall, 3),
            "protocol": "TLSv1" if version == "1.0" else "TLSv1.3",
            "cipher": TLS10_CIPHER if version == "1.0" else TLS13_SUITE,
            "load1": load1(),
        }

    return run


# Plain TCP: tcp_echo (our network stack) against the bare epoll echo and the asio echo, all
# driven by echo_load; the demo sample type of rpc_demo_server against iperf3.


def echo_side(program, mode, connections):
    def run(env):
        port = free_port()
        message = "65536" if mode == "stream" else "64"
        argv = {"tcp_echo": [env.tool("tcp_echo"), "--port", str(port), "--threads", str(env.threads),
                             "--units", "1", "--message", message],
                "echo_floor": [env.tool("echo_floor"), "--port", str(port)],
                "asio_echo": [env.tool("asio_echo"), "--port", str(port), "--threads", str(env.threads),
                              "--message", message]}[program]
        server = Server(env, program, argv, port, ours=program == "tcp_echo")
        server.wait_line("listening")
        client = [env.tool("echo_load"), "--port", str(port), "--connections", str(connections),
                  "--message", message, "--mode", mode, "--threads", str(min(4, core_count(env.client_cores))),
                  "--seconds", "0.3" if env.smoke else "1", "--warmup", "0.1" if env.smoke else "0.2"]

        def work(report, _):
            return float(report["round_trips_per_s"]), int(report["total_bytes"])

        result = measure(env, server, client, work)
        result.update(protocol="tcp", cipher="none")
        return result

    return run


def tcp_stream_side(program, sample, connections):
    def run(env):
        if program == "rpc_demo_server":
            server = Server(env, program, [env.tool(program), "127.0.0.1:0", str(env.threads), "1"], 0, ours=True)
            server.wait_line(r"^Listening on .*:\d+\.$")
            server.port = int(re.search(r"^Listening on .*:(\d+)\.$", server.text(), re.M).group(1))
            client = [env.tool("test_client_cli"), "samples", f"127.0.0.1:{server.port}", str(connections),
                      str(env.stream_bytes), str(sample)]
        else:
            port = free_port()
            server = Server(env, program, ["iperf3", "-s", "-B", "127.0.0.1", "-p", str(port)], port, ours=False)
            server.wait_listening()
            client = ["iperf3", "-c", "127.0.0.1", "-p", str(port), "-l", str(min(sample, 1 << 20)),
                      "-n", str(env.stream_bytes), "-P", str(connections)]

        def work(_, wall):
            return round(env.stream_bytes / wall / 1e6, 1), env.stream_bytes

        result = measure(env, server, client, work, settle=0.1)
        result.update(protocol="tcp", cipher="none")
        return result

    return run


# The floor of an upload: tls_floor's receiver does only the TLS reads and the file writes.


def floor_side(version, connections):
    def run(env):
        port = free_port()
        folder = fresh_folder(env, "floor")
        common = ["--port", str(port), "--connections", str(connections), "--size", str(2 << 20),
                  "--tls", version, "--certificates", env.pki]
        server = Server(env, "tls_floor", [env.tool("tls_floor"), "receive"] + common + ["--directory", folder],
                        port, ours=False)
        server.wait_line("listening")

        def work(_, wall):
            return round(env.stream_bytes / wall / 1e6, 1), env.stream_bytes

        # The receiver ends after the last connection: its CPU is read from its own report.
        result = measure(env, server, [env.tool("tls_floor"), "send"] + common + ["--bytes", str(env.stream_bytes)],
                         work, stops_itself=True)
        found = re.search(r"cpu_s_per_GB=([\d.]+) protocol=(\S+) cipher=(\S+)", server.text())
        if not found:
            raise HarnessError(f"tls_floor's receiver: {server.text()[-2000:]}")
        result["server_cpu_s"] = float(found.group(1)) * env.stream_bytes / 1e9
        result.update(protocol=found.group(2), cipher=found.group(3))
        return result

    return run


# A TLS stream without a file server: tls_stream (our TLS socket) against socat, sender and
# receiver of each on the client and server cores.


def tls_stream_side(program, version, write, connections):
    def run(env):
        port = free_port()
        if program == "tls_stream":
            common = ["--port", str(port), "--connections", str(connections), "--write", str(write),
                      "--tls", version, "--certificates", env.pki]
            server = Server(env, program, [env.tool(program), "receive"] + common, port, ours=False)
            server.wait_line("listening")
            client = [env.tool(program), "send"] + common + ["--bytes", str(env.stream_bytes)]
            extra_env = None
        else:
            ports = [free_port() for _ in range(connections)]
            if version == "1.0":
                tls = "openssl-min-proto-version=TLS1,openssl-max-proto-version=TLS1,cipher=AES128-SHA:@SECLEVEL=0"
            else:
                tls = "openssl-min-proto-version=TLS1.3,openssl-max-proto-version=TLS1.3"
            options = f"cafile={env.pki}/ca.crt,verify=1,{tls}"
            receivers = " ".join(
                f"socat -u -b {write} OPENSSL-LISTEN:{p},bind=127.0.0.1,reuseaddr,cert={env.pki}/server.pem,"
                f"{options} OPEN:/dev/null,wronly &" for p in ports) + " wait"
            share = env.stream_bytes // connections
            senders = " ".join(
                f"socat -u -b {write} OPEN:/dev/zero,readbytes={share} OPENSSL:127.0.0.1:{p},"
                f"cert={env.pki}/client.crt,key={env.pki}/client.key,commonname=localhost,{options} &"
                for p in ports) + " wait"
            # socat names no TLS 1.3 suite: it comes from an OpenSSL configuration of ours.
            conf = os.path.join(env.work, "tls13.cnf")
            with open(conf, "w") as out:
                out.write("openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = sys\n"
                          f"[sys]\nCiphersuites = {TLS13_SUITE}\n")
            extra_env = {"OPENSSL_CONF": conf if version == "1.3" else "/dev/null"}
            server = Server(env, "socat", ["bash", "-c", receivers], ports[0], ours=False, extra_env=extra_env)
            server.wait("listening", lambda: all(listening_quietly(p) for p in ports), 20)
            client = ["bash", "-c", senders]

        def work(report, wall):
            total = share * connections if program == "socat" else env.stream_bytes
            return round(total / wall / 1e6, 1), total

        result = measure(env, server, client, work, stops_itself=True, extra_env=extra_env)
        result.update(protocol="TLSv1" if version == "1.0" else "TLSv1.3",
                      cipher=TLS10_CIPHER if version == "1.0" else TLS13_SUITE)
        # Both ends are the program measured: its utilisation is the sum of the two sides'.
        return result

    return run


# Listings: GetFileInfoList of a folder against nginx's JSON autoindex of the same folder, both
# of which stat every entry.


def list_side(program, connections):
    def run(env):
        if program == "fes":
            request = ["--request", "list", "--prefix", "list"]
            server = start_ours(env, "front_end_server", plugin_extra(env), probe=request)
        else:
            request = ["--request", "http", "--path", "/client1/list/"]
            server = start_nginx(env, "1.3", f"location / {{ root {env.root}; open_file_cache off; "
                                 "autoindex on; autoindex_format json; }")
        argv = [env.tool("rpc_load"), "--port", str(server.port), "--connections", str(connections),
                "--threads", str(connections), "--seconds", "0.3" if env.smoke else "2"] + request + env.tls_args("1.3")
        return measure(env, server, argv, requests_per_s)

    return run


# Metadata-bound requests (no peer): DeleteFile without a lock (a lock and an unlock at the
# metadata server around each), and cycles of LockFile, CreateFile of 4 KiB, UnlockFile.


def metadata_side(kind, version, connections):
    def run(env):
        mds = start_mds(env)
        try:
            server = start_ours(env, "front_end_server", plugin_extra(env, mds.port),
                                probe=["--request", "size", "--path", "f"])
            request = (["--request", "delete", "--path", "gone"] if kind == "delete"
                       else ["--request", "cycle", "--path", "cycle"])
            argv = [env.tool("rpc_load"), "--port", str(server.port), "--connections", str(connections),
                    "--threads", str(connections), "--seconds", "0.3" if env.smoke else "3"] + request + env.tls_args(version)

            def work(report, _):
                if kind == "delete":
                    return requests_per_s(report, _)
                return float(report["cycles_per_s"]), int(report["cycles"])

            return measure(env, server, argv, work)
        finally:
            mds.stop()

    return run


# A busy client beside idle connections: ReadFile or GetFileSize on one connection while 10,000
# (100 in smoke mode) connections are held idle, against the same client on the server alone.


def busy_side(kind, held):
    def run(env):
        count = smoke_count(env, held)
        server = start_ours(env, "front_end_server", plugin_extra(env), probe=["--request", "size", "--path", "e"],
                            max_files=count + 1024, keep="<Hours>1</Hours>")
        holder = None
        try:
            if held:
                holder = subprocess.Popen(
                    ["taskset", "-c", env.client_cores, env.tool("rpc_load"), "--port", str(server.port),
                     "--connections", str(count), "--threads", "4", "--seconds", "3600", "--request", "idle",
                     "--path", "e"] + env.tls_args("1.3"), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                ready, _, _ = select.select([holder.stdout], [], [], 600)
                if not ready or not holder.stdout.readline().startswith("held="):
                    raise HarnessError("the holder did not hold its connections")
            if kind == "read":
                argv = [env.tool("rpc_load"), "--port", str(server.port), "--request", "read", "--path", "f",
                        "--size", str(env.read_bytes), "--seconds", "600"] + env.tls_args("1.3")
                work = mb_per_s("MB_per_s")
            else:
                argv = [env.tool("rpc_load"), "--port", str(server.port), "--request", "size", "--path", "e",
                        "--seconds", "0.3" if env.smoke else "3"] + env.tls_args("1.3")
                work = requests_per_s
            return measure(env, server, argv, work, keep_running=True)
        finally:
            if holder is not None:
                holder.send_signal(signal.SIGTERM)
                holder.communicate()
            server.stop()

    return run


# Short requests over plain TCP: rpc_demo_server's demo echo (rpc_load without TLS) against the
# bare epoll echo (echo_load, the same frame size and requests in flight): an upper bound.


def tcp_short_side(program, connections, depth):
    def run(env):
        seconds = "0.3" if env.smoke else "2"
        threads = str(min(4, connections))
        if program == "rpc_demo_server":
            server = Server(env, program, [env.tool(program), "127.0.0.1:0", str(env.threads), "1"], 0, ours=True)
            server.wait_line(r"^Listening on .*:\d+\.$")
            server.port = int(re.search(r"^Listening on .*:(\d+)\.$", server.text(), re.M).group(1))
            argv = [env.tool("rpc_load"), "--port", str(server.port), "--connections", str(connections),
                    "--depth", str(depth), "--threads", threads, "--seconds", seconds]
            return measure(env, server, argv, requests_per_s)
        port = free_port()
        server = Server(env, program, [env.tool("echo_floor"), "--port", str(port)], port, ours=False)
        server.wait_line("listening")
        argv = [env.tool("echo_load"), "--port", str(port), "--connections", str(connections), "--message", "32",
                "--mode", "pingpong", "--depth", str(depth), "--threads", threads, "--seconds", seconds,
                "--warmup", "0"]

        def work(report, _):
            rate = float(report["round_trips_per_s"])
            return rate, int(rate * float(seconds))

        result = measure(env, server, argv, work)
        result.update(protocol="tcp", cipher="none")
        return result

    return run


# ---------------------------------------------------------------------------------------------
# The rows.


class Side:
    def __init__(self, label, run, client, needs, verification=VERIFY):
        self.label = label
        self.run = run
        self.client = client
        self.needs = needs
        self.verification = verification


class Row:
    def __init__(self, name, metric, higher_is_better, cpu_unit, ours, peer):
        self.name = name
        self.metric = metric
        self.higher_is_better = higher_is_better
        # The server's CPU per unit of work: (label, seconds per unit to that label).
        self.cpu_unit = cpu_unit
        self.ours = ours
        self.peer = peer


PER_REQUEST = ("server CPU µs/request", 1e6)
PER_GB = ("server CPU s/GB", 1e9)
PER_HANDSHAKE = ("server CPU µs/handshake", 1e6)
PER_CONNECTION = ("server CPU ms/connection", 1e3)
PER_CONNECTION_US = ("server CPU µs/connection", 1e6)
TLS_FILES = ["rpc_load", "front_end_server", "front_end_server_demo"]


def rows():
    table = []
    for kind in ("echo", "size"):
        ours_name = "front_end_server_demo echo" if kind == "echo" else "front_end_server GetFileSize"
        peer_name = "nginx_verify (return 200)" if kind == "echo" else "nginx_file_verify (GET empty file)"
        for version in ("1.0", "1.3"):
            for connections, depth in ((1, 1), (1, 64), (16, 64), (500, 1), (2000, 1)):
                shape = f"{connections}x{depth}"
                table.append(Row(
                    f"short/{kind}/tls{version}/{shape}", "requests/s", True, PER_REQUEST,
                    Side(ours_name, short_ours(kind, version, connections, depth),
                         f"rpc_load --request {'echo' if kind == 'echo' else 'size'}",
                         ["rpc_load", "front_end_server_demo" if kind == "echo" else "front_end_server"]),
                    Side(peer_name, short_peer(kind, version, connections, depth),
                         "rpc_load --request http", ["rpc_load", "nginx"])))
    for version in ("1.0", "1.3"):
        for connections in (1, 8):
            table.append(Row(
                f"read/tls{version}/{connections}c", "MB/s", True, PER_GB,
                Side("front_end_server ReadFile", read_ours(version, connections), "rpc_load --request read",
                     ["rpc_load", "front_end_server"]),
                Side("nginx GET (ranged)", read_peer(version, connections), "rpc_load --request http-get",
                     ["rpc_load", "nginx"])))
    # CreateFile against nginx PUT, then against the floor of a TLS upload.
    for suffix, peer in (("", lambda version, connections: Side(
                              "nginx PUT", put_peer(version, connections, 2 << 20), "rpc_load --request http-put",
                              ["rpc_load", "nginx"])),
                         ("/vs-floor", lambda version, connections: Side(
                              "tls_floor (TLS reads, file writes)", floor_side(version, connections),
                              "tls_floor send", ["tls_floor"]))):
        for version in ("1.0", "1.3"):
            for connections in (1, 8):
                table.append(Row(
                    f"create/tls{version}/{connections}c{suffix}", "MB/s", True, PER_GB,
                    Side("front_end_server CreateFile", create_ours(version, connections),
                         "rpc_load --request create", ["rpc_load", "front_end_server", "mds_standin"]),
                    peer(version, connections)))
    for version in ("1.0", "1.3"):
        for connections in (1, 8):
            table.append(Row(
                f"append/tls{version}/{connections}c", "MB/s", True, PER_GB,
                Side("front_end_server AppendFile", append_ours(version, connections),
                     "rpc_load --request append", ["rpc_load", "front_end_server"]),
                Side("nginx PUT", put_peer(version, connections, 65536), "rpc_load --request http-put",
                     ["rpc_load", "nginx"])))
    for count in (500, 2000):
        table.append(Row(
            f"accept/burst/{count}", "ms until all connected", False, PER_CONNECTION_US,
            Side("front_end_server", burst_ours(count), "connect_burst.py (TCP only, silent)",
                 ["front_end_server"]),
            Side("nginx (return 200)", burst_peer(count), "connect_burst.py (TCP only, silent)",
                 ["nginx"])))
    for count in (1000, 10000):
        for arrival in ("one", "all"):
            table.append(Row(
                f"idle/tls1.3/{count}/{'one-at-a-time' if arrival == 'one' else 'all-at-once'}",
                "KiB/connection", False, PER_CONNECTION,
                Side("front_end_server", idle_ours(count, arrival), f"rpc_load --request idle --arrival {arrival}",
                     ["rpc_load", "front_end_server"]),
                Side("nginx (return 200)", idle_peer(count, arrival),
                     f"rpc_load --request http-idle --arrival {arrival}", ["rpc_load", "nginx"])))
    for kind in ("read", "size"):
        table.append(Row(
            f"idle/busy/{kind}-beside-10000", "MB/s" if kind == "read" else "requests/s", True,
            PER_GB if kind == "read" else PER_REQUEST,
            Side("front_end_server, 10,000 idle connections held", busy_side(kind, 10000),
                 f"rpc_load --request {kind} (holder: rpc_load --request idle)", ["rpc_load", "front_end_server"]),
            Side("front_end_server alone", busy_side(kind, 0), f"rpc_load --request {kind}",
                 ["rpc_load", "front_end_server"])))
    for connections in (1, 8):
        table.append(Row(
            f"list/tls1.3/{connections}c", "listings/s", True, PER_REQUEST,
            Side("front_end_server GetFileInfoList", list_side("fes", connections), "rpc_load --request list",
                 ["rpc_load", "front_end_server"]),
            Side("nginx autoindex (JSON)", list_side("nginx", connections), "rpc_load --request http",
                 ["rpc_load", "nginx"])))
    for kind in ("delete", "cycle"):
        for connections in (1, 8):
            table.append(Row(
                f"metadata/{kind}/tls1.3/{connections}c", "requests/s" if kind == "delete" else "cycles/s", True,
                PER_REQUEST,
                Side("front_end_server + mds_standin", metadata_side(kind, "1.3", connections),
                     f"rpc_load --request {kind}", ["rpc_load", "front_end_server", "mds_standin"]),
                None))
    for version in ("1.0", "1.3"):
        for write in (256 << 10, 2 << 20):
            for connections in (1, 8):
                table.append(Row(
                    f"tls/stream/tls{version}/{write >> 10}K/{connections}c", "MB/s", True, PER_GB,
                    Side("tls_stream receive", tls_stream_side("tls_stream", version, write, connections),
                         "tls_stream send", ["tls_stream"]),
                    Side("socat OPENSSL-LISTEN", tls_stream_side("socat", version, write, connections),
                         "socat OPENSSL", ["socat"])))
    for version in ("1.0", "1.3"):
        table.append(Row(
            f"handshake/tls{version}", "handshakes/s", True, PER_HANDSHAKE,
            Side("tls_accept", handshake_side("tls_accept", version), "openssl s_time -new",
                 ["tls_accept", "openssl"]),
            Side("openssl s_server", handshake_side("s_server", version), "openssl s_time -new",
                 ["openssl"])))
    for connections, depth in ((1, 1), (1, 64), (16, 64), (500, 1)):
        table.append(Row(
            f"tcp/short/{connections}x{depth}", "requests/s", True, PER_REQUEST,
            Side("rpc_demo_server echo", tcp_short_side("rpc_demo_server", connections, depth),
                 "rpc_load (plain TCP)", ["rpc_load", "rpc_demo_server"], "none (plain TCP)"),
            Side("echo_floor (32-byte frames)", tcp_short_side("echo_floor", connections, depth),
                 "echo_load --depth", ["echo_floor", "echo_load"], "none (plain TCP)")))
    for mode in ("pingpong", "stream"):
        for connections in (1, 64, 1000):
            for peer in ("echo_floor", "asio_echo"):
                table.append(Row(
                    f"tcp/echo/{mode}/{connections}c/vs-{ {'echo_floor': 'floor', 'asio_echo': 'asio'}[peer]}", "round trips/s", True,
                    PER_GB,
                    Side("tcp_echo", echo_side("tcp_echo", mode, connections), "echo_load", ["tcp_echo", "echo_load"],
                         "none (plain TCP)"),
                    Side(peer, echo_side(peer, mode, connections), "echo_load", [peer, "echo_load"],
                         "none (plain TCP)")))
    for sample in (256 << 10, 2 << 20):
        for connections in (1, 8):
            table.append(Row(
                f"tcp/stream/{sample >> 10}K/{connections}c", "MB/s", True, PER_GB,
                Side("rpc_demo_server sample type", tcp_stream_side("rpc_demo_server", sample, connections),
                     "test_client_cli samples", ["rpc_demo_server", "test_client_cli"], "none (plain TCP)"),
                Side("iperf3", tcp_stream_side("iperf3", sample, connections), "iperf3 -c", ["iperf3"],
                     "none (plain TCP)")))
    return table


# ---------------------------------------------------------------------------------------------
# Running, summing up, writing.


def ratio(a, b):
    return a / b if a is not None and b else None


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def cpu_per_unit(run, row):
    return run["server_cpu_s"] / run["units"] * row.cpu_unit[1] if run["units"] else None


def summarise(row, runs):
    ours = [pair["ours"] for pair in runs if "failed" not in pair["ours"]]
    peer = [pair["peer"] for pair in runs if "peer" in pair and "failed" not in pair["peer"]]
    failed = {side: sum(1 for pair in runs if "failed" in pair.get(side, {})) for side in ("ours", "peer")}
    # Connections a client counted as failed within runs that did finish (a burst's losses).
    lost = {side: sum(pair.get(side, {}).get("failed_connections", 0) for pair in runs) for side in ("ours", "peer")}
    summary = {
        "row": row.name,
        "metric": row.metric,
        "higher_is_better": row.higher_is_better,
        "cpu_unit": row.cpu_unit[0],
        "ours": {"server": row.ours.label, "client": row.ours.client, "verification": row.ours.verification},
        "failed_runs": failed,
        "failed_connections": lost,
        "runs": runs,
    }
    for name, side, measured in (("ours", row.ours, ours), ("peer", row.peer, peer)):
        if name == "peer" and not any("peer" in pair for pair in runs):
            continue
        summary[name] = {
            "server": side.label,
            "client": side.client,
            "verification": side.verification,
            "protocol": measured[0]["protocol"] if measured else "",
            "cipher": measured[0]["cipher"] if measured else "",
            "median": median([m["value"] for m in measured]),
            "cpu_per_unit": median([cpu_per_unit(m, row) for m in measured]),
            "server_util": median([m["server_util"] for m in measured]),
            "client_util": median([m["client_util"] for m in measured]),
            "load1": median([m["load1"] for m in measured]),
        }
    if ours and peer:
        pairs = [pair for pair in runs if "value" in pair.get("ours", {}) and "value" in pair.get("peer", {})]
        summary["paired_ratio"] = median([ratio(p["ours"]["value"], p["peer"]["value"]) for p in pairs])
        summary["ratio_of_medians"] = ratio(summary["ours"]["median"], summary["peer"]["median"])
        summary["cpu_paired_ratio"] = median(
            [ratio(cpu_per_unit(p["ours"], row), cpu_per_unit(p["peer"], row)) for p in pairs])
    return summary


def run_rows(env, selected, repeat, peers):
    results = []
    for row in selected:
        missing_ours = [n for n in row.ours.needs if not env.has(n)]
        if missing_ours:
            print(f"{row.name}: skipped, missing {', '.join(missing_ours)}", flush=True)
            continue
        with_peer = peers and row.peer is not None and all(env.has(n) for n in row.peer.needs)
        started = time.monotonic()
        runs = []
        for index in range(repeat):
            # Alternated: ours first in even runs, the peer first in odd ones.
            order = ["ours", "peer"] if index % 2 == 0 else ["peer", "ours"]
            pair = {}
            for side in order:
                if side == "peer" and not with_peer:
                    continue
                try:
                    pair[side] = (row.ours if side == "ours" else row.peer).run(env)
                except (HarnessError, OSError, subprocess.SubprocessError) as error:
                    # A failed run is a result too (connections refused under a burst, say):
                    # the row shows it, and the other rows still run. A run that could not
                    # even start (a file, a process) must not throw away the rows already taken.
                    print(f"{row.name}: {side}: run {index + 1} failed: {error}", file=sys.stderr, flush=True)
                    pair[side] = {"failed": str(error)[-2000:]}
            runs.append(pair)
        summary = summarise(row, runs)
        summary["seconds"] = round(time.monotonic() - started, 1)
        results.append(summary)
        print(one_line(summary), flush=True)
    return results


def fmt(value, digits=2):
    if value is None:
        return "-"
    if abs(value) >= 1000:
        return f"{value:.0f}"
    return f"{value:.{digits}f}"


def one_line(summary):
    ours = summary["ours"]
    peer = summary.get("peer")
    text = (f"{summary['row']}: ours {fmt(ours['median'])} {summary['metric']} "
            f"(util server {fmt(ours['server_util'])} client {fmt(ours['client_util'])})")
    if peer:
        text += (f"; peer {fmt(peer['median'])} (util server {fmt(peer['server_util'])} client "
                 f"{fmt(peer['client_util'])}); paired ratio {fmt(summary.get('paired_ratio'))}, "
                 f"ratio of medians {fmt(summary.get('ratio_of_medians'))}, CPU/unit paired ratio "
                 f"{fmt(summary.get('cpu_paired_ratio'))}")
    failed = summary["failed_runs"]
    if any(failed.values()):
        text += f"; FAILED runs: ours {failed['ours']}, peer {failed['peer']}"
    lost = summary["failed_connections"]
    if any(lost.values()):
        text += f"; FAILED connections: ours {lost['ours']}, peer {lost['peer']}"
    return text + f"; load {fmt(ours['load1'])}; {summary['seconds']} s"


def markdown(results, header):
    lines = [header, "",
             "Ratios are ours ÷ peer: the median of the per-run paired ratios, then the ratio of the "
             "medians. Utilisation: CPU seconds per wall second (server / client). CPU/unit: the "
             "server's, in the unit of the row's group.", "",
             "| row | ours (client) | peer (client) | verification | protocol / cipher | metric | ours | peer "
             "| paired ratio | ratio of medians | CPU/unit ours | CPU/unit peer | CPU/unit paired ratio "
             "| util ours s/c | util peer s/c | load1 |",
             "|" + "---|" * 16]
    for s in results:
        ours, peer = s["ours"], s.get("peer", {})
        negotiated = f"{ours['protocol']} {ours['cipher']}"
        if peer and (peer["protocol"], peer["cipher"]) != (ours["protocol"], ours["cipher"]):
            negotiated += f" / {peer['protocol']} {peer['cipher']}"
        verification = ours["verification"]
        if peer and peer["verification"] != verification:
            verification += f" / {peer['verification']}"
        failed = ", ".join([f"{side} failed {count}/{len(s['runs'])}" for side, count in s["failed_runs"].items()
                            if count] +
                           [f"{side} failed connections {count}"
                            for side, count in s.get("failed_connections", {}).items() if count])
        lines.append(" | ".join([
            f"| {s['row']}" + (f" ({failed})" if failed else ""), f"{ours['server']} ({ours['client']})",
            f"{peer['server']} ({peer['client']})" if peer else "-", verification, negotiated,
            s["metric"] + ("" if s["higher_is_better"] else " (lower is better)"),
            fmt(ours["median"]), fmt(peer.get("median")), fmt(s.get("paired_ratio")),
            fmt(s.get("ratio_of_medians")), f"{fmt(ours['cpu_per_unit'])} {s['cpu_unit']}",
            fmt(peer.get("cpu_per_unit")), fmt(s.get("cpu_paired_ratio")),
            f"{fmt(ours['server_util'])} / {fmt(ours['client_util'])}",
            f"{fmt(peer.get('server_util'))} / {fmt(peer.get('client_util'))}" if peer else "-",
            fmt(ours["load1"]) + " |"]))
    return "\n".join(lines) + "\n"


def chart(json_path, png_path):
    """Draws the paired ratios per row; False when matplotlib is not to be had."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        import matplotlib.ticker
    except ImportError:
        system = "/usr/bin/python3"
        if os.path.realpath(sys.executable) != os.path.realpath(system) and os.path.exists(system):
            done = subprocess.run([system, os.path.abspath(__file__), "--chart", json_path, png_path],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            return done.returncode == 0
        return False
    with open(json_path) as source:
        results = [r for r in json.load(source)["rows"] if r.get("paired_ratio") is not None]
    if not results:
        return False
    names = [r["row"] for r in results]
    figure, axis = plt.subplots(figsize=(10, max(3, 0.28 * len(names) + 1.5)))
    positions = range(len(names))
    drawn_ratios = [r for row in results for r in (row["paired_ratio"], row.get("cpu_paired_ratio")) if r]
    # On a logarithmic axis a bar drawn from the left edge makes 0.67 look like a tenth and 1.7
    # like ten times: each bar starts at 1.0 (equal to the peer), leftwards for below, rightwards
    # for above. A row without a figure gets no bar. Each bar carries its value, since a ratio
    # read off a logarithmic scale by eye is rarely within a tenth.
    def bars(offset, ratios, label):
        drawn = [(p + offset, r) for p, r in zip(positions, ratios) if r]
        axis.barh([p for p, _ in drawn], [abs(r - 1.0) for _, r in drawn], height=0.4,
                  left=[min(r, 1.0) for _, r in drawn], label=label)
        for position, r in drawn:
            axis.annotate(f"{r:.2f}", (r, position), xytext=(3 if r >= 1.0 else -3, 0),
                          textcoords="offset points", ha="left" if r >= 1.0 else "right",
                          va="center", fontsize=6)

    bars(0.2, [r["paired_ratio"] for r in results], "figure (ours ÷ peer)")
    bars(-0.2, [r.get("cpu_paired_ratio") for r in results], "server CPU per unit (ours ÷ peer)")
    axis.set_xscale("log")
    # The default locator labels only the powers of ten, which a span of ratios between a half
    # and two never reaches. Ticks at the doublings and halvings that the figures span (with
    # room for the values beside the bars), or at finer steps when fewer than three of those
    # fall in it, read as ratios; minor ticks would carry no label.
    low = min(drawn_ratios + [1.0]) / 1.4
    high = max(drawn_ratios + [1.0]) * 1.4
    ticks = [2.0**k for k in range(-10, 11) if low <= 2.0**k <= high]
    if len(ticks) < 3:
        ticks = [t for t in (0.5, 0.6, 0.7, 0.8, 0.9, 1.0, 1.25, 1.5, 1.75, 2.0) if low <= t <= high]
    axis.set_xlim(low, high)
    axis.xaxis.set_major_locator(matplotlib.ticker.FixedLocator(ticks))
    axis.xaxis.set_major_formatter(matplotlib.ticker.FuncFormatter(lambda value, _: f"{value:g}"))
    axis.xaxis.set_minor_locator(matplotlib.ticker.NullLocator())
    axis.grid(axis="x", color="0.85", linewidth=0.6)
    axis.set_axisbelow(True)
    axis.axvline(1.0, color="black", linewidth=0.8)
    axis.set_yticks(list(positions))
    axis.set_yticklabels(names, fontsize=7)
    axis.invert_yaxis()
    axis.set_xlabel("median of paired ratios, ours ÷ peer (ms and KiB/connection rows: lower is better)")
    axis.legend(loc="lower right", fontsize=8)
    figure.tight_layout()
    figure.savefig(png_path, dpi=110)
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", default=os.path.join(ROOT, "build", "default", "bin"))
    parser.add_argument("--rows", default=None,
                        help="a regular expression: only the rows whose name it finds (in smoke mode, "
                        "without it: one row of each family)")
    parser.add_argument("--repeat", type=int, default=None, help="runs per side of a row (5; 1 in smoke mode)")
    parser.add_argument("--out", default=os.path.join(ROOT, "build", "bench-results"))
    parser.add_argument("--smoke", action="store_true", help="a moment per row, ours only unless --peers")
    parser.add_argument("--peers", dest="peers", action="store_true", default=None)
    parser.add_argument("--no-peers", dest="peers", action="store_false")
    parser.add_argument("--server-cores", default="0")
    parser.add_argument("--client-cores", default=f"1-{max(1, os.cpu_count() - 1)}")
    parser.add_argument("--tmpfs", default="/dev/shm", help="where the files of the file rows live")
    parser.add_argument("--list", action="store_true", help="print the rows' names and end")
    parser.add_argument("--chart", nargs=2, metavar=("JSON", "PNG"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.chart:
        return 0 if chart(*args.chart) else 1
    selected = [row for row in rows() if re.search(args.rows or "", row.name)]
    if args.smoke and args.rows is None:
        # One row of each family (the same code with other numbers) keeps the test cheap.
        seen = set()
        families = [("/".join(part for part in row.name.split("/") if not re.search(r"\d", part)), row)
                    for row in selected]
        selected = [row for family, row in families if not (family in seen or seen.add(family))]
    if args.list:
        print("\n".join(row.name for row in selected))
        return 0
    if not selected:
        print(f"no row matches {args.rows!r}", file=sys.stderr)
        return 2
    repeat = args.repeat or (1 if args.smoke else 5)
    peers = args.peers if args.peers is not None else not args.smoke
    for tool in ("taskset",):
        if shutil.which(tool) is None:
            print(f"missing {tool}", file=sys.stderr)
            return 1
    env = Env(args)
    started = time.monotonic()
    header = (f"# Benchmarks\n\n{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}; "
              f"{os.cpu_count()} cores; server cores {env.server_cores} ({env.threads} threads/workers), "
              f"client cores {env.client_cores}; {repeat} runs per side, alternated; load at start "
              f"{load1():.2f}{'; SMOKE MODE: the figures mean nothing' if args.smoke else ''}")
    print(header.replace("# Benchmarks\n\n", ""), flush=True)
    try:
        results = run_rows(env, selected, repeat, peers)
    except HarnessError as error:
        print(f"harness: {error}", file=sys.stderr)
        return 1
    finally:
        env.cleanup()
    os.makedirs(args.out, exist_ok=True)
    json_path = os.path.join(args.out, "bench.json")
    with open(json_path, "w") as out:
        json.dump({"header": header, "seconds": round(time.monotonic() - started, 1), "rows": results}, out,
                  indent=1)
    with open(os.path.join(args.out, "bench.md"), "w") as out:
        out.write(markdown(results, header))
    drawn = chart(json_path, os.path.join(args.out, "bench.png"))
    failures = sum(sum(r["failed_runs"].values()) for r in results)
    print(f"wrote {args.out}/bench.md, bench.json{', bench.png' if drawn else ' (no chart: python3-matplotlib is missing or no row has a peer)'}"
          f" in {time.monotonic() - started:.0f} s" + (f"; {failures} runs FAILED" if failures else ""))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
