#!/usr/bin/env python3
"""Holds idle TLS connections to a server after one request each, for memory rows.

Opens --count TLS connections with the client certificate, sends one request on each and
reads its whole answer, then prints "held=N" and keeps every connection open and silent
until it is sent SIGTERM (or --seconds pass). The request is the file server's GetFileSize
of --path (--protocol rpc) or "GET --path HTTP/1.1" (--protocol http, for a web server), so
that both sides of a row face the same client.

--arrival one opens the connections one at a time (each handshake and request finished
before the next connection starts); --arrival all starts every connection at once, so that
the server runs as many handshakes side by side as its backlog lets in.

  bench/idle_hold.py --port P --certificate C --key K [--protocol rpc|http] [--path s]
                     [--count N] [--arrival one|all] [--tls 1.3|1.2|1.0] [--seconds S]

Python 3 standard library only.
"""

import argparse
import errno
import resource
import selectors
import signal
import socket
import ssl
import struct
import sys
import time

GET_FILE_SIZE_REQUEST_ID = 0x4B77D3A9F86546F7
RPC_ANSWER_BYTES = 12 + 8


def make_request(protocol, path):
    if protocol == "http":
        return ("GET %s HTTP/1.1\r\nHost: localhost\r\n\r\n" % path).encode()
    name = path.encode()
    return (struct.pack("<QQI", GET_FILE_SIZE_REQUEST_ID, 0, len(name)) + name +
            struct.pack("<I", 0))


def answered(protocol, data):
    """True once `data` holds the whole answer to the one request."""
    if protocol == "rpc":
        return len(data) >= RPC_ANSWER_BYTES
    head, sep, body = data.partition(b"\r\n\r\n")
    if not sep:
        return False
    length = 0
    for line in head.split(b"\r\n")[1:]:
        key, _, value = line.partition(b":")
        if key.strip().lower() == b"content-length":
            length = int(value.strip())
    return len(body) >= length


class Connection:
    def __init__(self, context, address, request):
        self.raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.raw.setblocking(False)
        self.fd = self.raw.fileno()  # the selector's key: wrapping moves it to the TLS socket
        err = self.raw.connect_ex(address)
        if err not in (0, errno.EINPROGRESS):
            raise OSError(err, "connect")
        # Wrapped once the TCP connection is up: a socket still connecting is wrapped as an
        # unconnected one, which never starts its handshake.
        self.context = context
        self.tls = None
        self.request = request
        self.sent = 0
        self.data = b""
        self.state = "tcp"


def step(connection, protocol):
    """Advances `connection`; returns the selector events it waits for, or 0 once answered."""
    try:
        if connection.state == "tcp":
            err = connection.raw.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            if err != 0:
                raise OSError(err, "connect")
            try:
                connection.raw.getpeername()
            except OSError:
                return selectors.EVENT_WRITE
            connection.tls = connection.context.wrap_socket(connection.raw,
                                                            do_handshake_on_connect=False)
            connection.state = "connect"
        tls = connection.tls
        if connection.state == "connect":
            tls.do_handshake()
            connection.state = "send"
        if connection.state == "send":
            while connection.sent < len(connection.request):
                connection.sent += tls.send(connection.request[connection.sent:])
            connection.state = "receive"
        if connection.state == "receive":
            while True:
                chunk = tls.recv(65536)
                if not chunk:
                    raise ConnectionError("closed before the answer")
                connection.data += chunk
                if answered(protocol, connection.data):
                    connection.state = "held"
                    return 0
    except ssl.SSLWantReadError:
        return selectors.EVENT_READ
    except ssl.SSLWantWriteError:
        return selectors.EVENT_WRITE
    except BlockingIOError:
        return selectors.EVENT_READ | selectors.EVENT_WRITE
    except OSError as error:
        if error.errno in (errno.ENOTCONN, errno.EAGAIN):
            return selectors.EVENT_WRITE
        raise
    return 0


def drive(connections, protocol, deadline):
    selector = selectors.DefaultSelector()
    waiting = 0
    for connection in connections:
        events = step(connection, protocol)
        if events:
            selector.register(connection.fd, events, connection)
            waiting += 1
    while waiting:
        if time.monotonic() > deadline:
            raise TimeoutError("%d connections not answered" % waiting)
        for key, _ in selector.select(timeout=1.0):
            connection = key.data
            events = step(connection, protocol)
            if events:
                selector.modify(connection.fd, events, connection)
            else:
                selector.unregister(connection.fd)
                waiting -= 1
    selector.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--certificate", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--protocol", choices=("rpc", "http"), default="rpc")
    parser.add_argument("--path", default="s")
    parser.add_argument("--count", type=int, default=1000)
    parser.add_argument("--arrival", choices=("one", "all"), default="one")
    parser.add_argument("--tls", choices=("1.3", "1.2", "1.0"), default="1.3")
    parser.add_argument("--seconds", type=float, default=3600)
    options = parser.parse_args()

    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    version = {"1.3": ssl.TLSVersion.TLSv1_3, "1.2": ssl.TLSVersion.TLSv1_2,
               "1.0": ssl.TLSVersion.TLSv1}[options.tls]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    if options.tls == "1.0":
        context.set_ciphers("AES128-SHA:@SECLEVEL=0")
    context.minimum_version = version
    context.maximum_version = version
    context.load_cert_chain(options.certificate, options.key)
    request = make_request(options.protocol, options.path)
    address = (options.host, options.port)
    deadline = time.monotonic() + 600

    held = []
    if options.arrival == "one":
        for _ in range(options.count):
            connection = Connection(context, address, request)
            drive([connection], options.protocol, deadline)
            held.append(connection)
    else:
        held = [Connection(context, address, request) for _ in range(options.count)]
        drive(held, options.protocol, deadline)
    print("held=%d" % len(held), flush=True)

    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(True))
    end = time.monotonic() + options.seconds
    while not stop and time.monotonic() < end:
        time.sleep(0.2)
    for connection in held:
        connection.tls.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
