#!/usr/bin/env python3
"""Opens --count TCP connections to a server at once and sends nothing on them.

Every connect is started before the first one is waited for, as a burst of new clients would
arrive. Once every connection is up (or --seconds have passed) it prints

    connected=N pending=M first_ms=F all_ms=A

(how many are up, how many are still connecting, the milliseconds until the first and until
the last came up, or until it gave up; a connection request that a full listen backlog dropped is retried by the
kernel a second later, so `all_ms` shows the drops), then holds every connection, silent,
until its standard input closes, and closes them. The server meanwhile has accepted them and
waits for their first bytes: what that costs it is the harness's to read.

  bench/connect_burst.py --port P [--host 127.0.0.1] [--count 2000] [--seconds 30]

Python 3 standard library only.
"""

import argparse
import errno
import resource
import selectors
import socket
import sys
import time


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--count", type=int, default=2000)
    parser.add_argument("--seconds", type=float, default=30)
    options = parser.parse_args()

    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    selector = selectors.DefaultSelector()
    sockets = []
    start = time.monotonic()
    for _ in range(options.count):
        connection = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        connection.setblocking(False)
        err = connection.connect_ex((options.host, options.port))
        if err not in (0, errno.EINPROGRESS):
            raise OSError(err, "connect")
        sockets.append(connection)
        selector.register(connection, selectors.EVENT_WRITE)
    pending = len(sockets)
    first = None
    last = None
    deadline = start + options.seconds
    while pending and time.monotonic() < deadline:
        for key, _ in selector.select(timeout=0.1):
            err = key.fileobj.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            if err != 0:
                raise OSError(err, "connect")
            selector.unregister(key.fileobj)
            pending -= 1
            last = time.monotonic()
            if first is None:
                first = last
    milliseconds = lambda moment: round((moment - start) * 1000, 1) if moment else -1
    print(f"connected={len(sockets) - pending} pending={pending} "
          f"first_ms={milliseconds(first)} all_ms={milliseconds(last if not pending else time.monotonic())}",
          flush=True)
    sys.stdin.read()
    for connection in sockets:
        connection.close()


if __name__ == "__main__":
    main()
