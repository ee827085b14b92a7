#!/usr/bin/env python3
"""Attack clients for bench/hostile/run.sh (Python 3 standard library only).

Runs the attacks one after another against a running zk-lumora-runtime while
a well-behaved client keeps fetching the web interface, and samples the
resident memory of the runtime (and of the privileged helper) all along.
Prints one line per attack and the figures on the last line.

Attackers connect from 127.0.0.2 upwards (every 127/8 address is loopback),
the well-behaved client from 127.0.0.1, so that the per-peer caps of the
server are exercised the way a hostile host on the network would meet them.
"""

import argparse
import os
import resource
import socket
import ssl
import threading
import time

TIMEOUT = 5.0
ATTACKER_ADDRESSES = [f"127.0.0.{i}" for i in range(2, 10)]


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split()[2] != "Z"
    except OSError:
        return False


class Sampler(threading.Thread):
    """Peak resident memory of a process while sampling runs."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.peak = 0
        self.stop = threading.Event()

    def run(self):
        while not self.stop.is_set():
            v = rss_kib(self.pid)
            if v is not None:
                self.peak = max(self.peak, v)
            self.stop.wait(0.05)


def connect(port, source="127.0.0.1", timeout=TIMEOUT):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def read_status(s):
    """The status code of the reply on s, or 0."""
    data = b""
    try:
        while b"\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    parts = data.split(b" ", 2)
    if len(parts) >= 2 and parts[0].startswith(b"HTTP/1."):
        try:
            return int(parts[1])
        except ValueError:
            return 0
    return 0


class GoodClient(threading.Thread):
    """GET / on a new connection every 20 ms; records latencies."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port = port
        self.latencies = []
        self.failures = 0
        self.stop = threading.Event()
        self.recording = threading.Event()

    def run(self):
        request = f"GET / HTTP/1.1\r\nHost: localhost:{self.port}\r\nConnection: close\r\n\r\n".encode()
        while not self.stop.is_set():
            t0 = time.monotonic()
            status = 0
            try:
                s = connect(self.port)
                s.sendall(request)
                status = read_status(s)
                s.close()
            except OSError:
                status = 0
            elapsed = time.monotonic() - t0
            if self.recording.is_set():
                if status == 200:
                    self.latencies.append(elapsed)
                else:
                    self.failures += 1
                    # A request that got no answer counts as slow as its limit.
                    self.latencies.append(max(elapsed, TIMEOUT))
            self.stop.wait(0.02)

    def p99_ms(self):
        if not self.latencies:
            return float("nan")
        values = sorted(self.latencies)
        return values[min(len(values) - 1, int(len(values) * 0.99))] * 1000


def raise_own_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    except (ValueError, OSError):
        pass


def attack_oversized_header(main_port, local_port):
    field = "a" * 65534
    results = []
    plain = f"GET / HTTP/1.1\r\nHost: localhost:{main_port}\r\nX-Big: {field}\r\n\r\n".encode()
    trailer = (f"POST / HTTP/1.1\r\nHost: localhost:{main_port}\r\nTransfer-Encoding: chunked\r\n\r\n"
               f"1\r\na\r\n0\r\nX-Trailer: {field}\r\n\r\n").encode()
    local = f"GET /client HTTP/1.1\r\nHost: localhost:{local_port}\r\nX-Big: {field}\r\n\r\n".encode()
    for port, payload, use_tls in ((main_port, plain, False), (main_port, plain, True),
                                   (main_port, trailer, False), (local_port, local, False)):
        try:
            s = connect(port, ATTACKER_ADDRESSES[0])
            if use_tls:
                ctx = ssl.create_default_context()
                ctx.check_hostname = False
                ctx.verify_mode = ssl.CERT_NONE
                s = ctx.wrap_socket(s, server_hostname="localhost")
            s.sendall(payload)
            results.append(read_status(s))
            s.close()
        except OSError:
            results.append(0)
        time.sleep(0.2)
    return "statuses " + ",".join(str(r) for r in results)


def open_many(port, count, payload=b"", hold=None):
    socks = []
    for i in range(count):
        try:
            s = connect(port, ATTACKER_ADDRESSES[i % len(ATTACKER_ADDRESSES)], timeout=2)
            if payload:
                s.sendall(payload)
            socks.append(s)
        except OSError:
            pass
    return socks


def close_all(socks):
    for s in socks:
        try:
            s.close()
        except OSError:
            pass


def attack_descriptors(main_port, seconds):
    # As many idle connections as the attacker can make: far more than the
    # runtime's descriptor limit.
    socks = []
    refused = 0
    deadline = time.monotonic() + seconds
    while len(socks) + refused < 4000 and time.monotonic() < deadline:
        try:
            s = connect(main_port, ATTACKER_ADDRESSES[len(socks) % len(ATTACKER_ADDRESSES)], timeout=1)
            s.setblocking(False)
            socks.append(s)
        except OSError:
            refused += 1
    time.sleep(max(0.0, deadline - time.monotonic()))
    opened = len(socks)
    close_all(socks)
    # Once they are gone the port must answer again.
    time.sleep(1.5)
    status = 0
    try:
        s = connect(main_port)
        s.sendall(f"GET / HTTP/1.1\r\nHost: localhost:{main_port}\r\n\r\n".encode())
        status = read_status(s)
        s.close()
    except OSError:
        pass
    return f"opened {opened}, refused {refused}, answer afterwards {status}"


def attack_slowloris(main_port, seconds, count=200):
    socks = open_many(main_port, count, f"GET / HTTP/1.1\r\nHost: localhost:{main_port}\r\n".encode())
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for s in list(socks):
            try:
                s.send(b"X-a: b\r\n")
            except OSError:
                socks.remove(s)
        time.sleep(1.0)
    still = len(socks)
    close_all(socks)
    return f"{count} opened, {still} still open after {seconds}s"


def attack_bodies(main_port, seconds, length, count=200):
    """count connections announcing `length` body bytes and sending all but
    the last one, then holding."""
    head = (f"POST / HTTP/1.1\r\nHost: localhost:{main_port}\r\nContent-Length: {length}\r\n"
            "Content-Type: application/octet-stream\r\n\r\n").encode()
    socks = open_many(main_port, count, head)
    chunk = b"x" * 65536
    sent = {id(s): 0 for s in socks}
    for s in socks:
        s.settimeout(0.0)
    deadline = time.monotonic() + seconds
    # Feed every connection as fast as the server takes it.
    while time.monotonic() < deadline:
        progressed = False
        for s in socks:
            left = length - 1 - sent[id(s)]
            if left <= 0:
                continue
            try:
                n = s.send(chunk[:min(left, len(chunk))])
                sent[id(s)] += n
                progressed = progressed or n > 0
            except BlockingIOError:
                pass
            except OSError:
                sent[id(s)] = length
        if not progressed:
            time.sleep(0.01)
    statuses = {}
    for s in socks:
        s.settimeout(0.2)
        st = read_status(s)
        statuses[st] = statuses.get(st, 0) + 1
    close_all(socks)
    return f"{len(socks)} connections, bodies of {length} bytes, answers {dict(sorted(statuses.items()))}"


def attack_rpc(rpc_port, seconds, count=200):
    socks = open_many(rpc_port, count)
    time.sleep(seconds)
    still = 0
    for s in socks:
        # The server speaks first (its challenge): read what it sent; a peer
        # it has cut reads end of file after that.
        s.settimeout(0.0)
        try:
            while s.recv(4096) != b"":
                pass
        except BlockingIOError:
            still += 1
        except OSError:
            pass
    close_all(socks)
    return f"{len(socks)} silent peers, {still} still open after {seconds}s"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--main-port", type=int, required=True)
    ap.add_argument("--local-port", type=int, required=True)
    ap.add_argument("--rpc-pid", type=int, default=0)
    ap.add_argument("--rpc-port", type=int, default=0)
    ap.add_argument("--seconds", type=float, default=8)
    ap.add_argument("--only", default="", help="run only the attacks whose name contains this text")
    args = ap.parse_args()
    raise_own_limit()

    good = GoodClient(args.main_port)
    good.start()
    time.sleep(1.0)
    idle = rss_kib(args.pid) or 0
    rpc_idle = rss_kib(args.rpc_pid) if args.rpc_pid else None
    sampler = Sampler(args.pid)
    sampler.start()
    rpc_sampler = Sampler(args.rpc_pid) if args.rpc_pid else None
    if rpc_sampler:
        rpc_sampler.start()
    good.recording.set()

    secs = args.seconds
    attacks = [
        ("oversized header", lambda: attack_oversized_header(args.main_port, args.local_port)),
        ("descriptor exhaustion", lambda: attack_descriptors(args.main_port, secs)),
        ("200 slow-loris", lambda: attack_slowloris(args.main_port, secs)),
        ("100 bodies just under 8 MiB", lambda: attack_bodies(args.main_port, secs, 8 * 1024 * 1024 - 1, 100)),
        ("200 bodies of 64 KiB", lambda: attack_bodies(args.main_port, secs, 64 * 1024)),
    ]
    if args.rpc_port:
        attacks.append(("200 silent RPC peers", lambda: attack_rpc(args.rpc_port, secs)))
    for name, run in attacks:
        if args.only and args.only not in name:
            continue
        if not alive(args.pid):
            print(f"{name}: skipped, the runtime has ended")
            continue
        before = len(good.latencies)
        outcome = run()
        during = sorted(good.latencies[before:])
        p99 = during[min(len(during) - 1, int(len(during) * 0.99))] * 1000 if during else float("nan")
        print(f"{name}: {outcome}; runtime alive={alive(args.pid)}; good client p99 {p99:.1f} ms; "
              f"peak RSS rise {(sampler.peak - idle) / 1024:.1f} MB", flush=True)

    good.recording.clear()
    good.stop.set()
    sampler.stop.set()
    good.join(timeout=TIMEOUT * 2)
    sampler.join(timeout=1)
    rpc_text = ""
    if rpc_sampler:
        rpc_sampler.stop.set()
        rpc_sampler.join(timeout=1)
        rpc_text = (f" rpc_helper_alive={'yes' if alive(args.rpc_pid) else 'no'}"
                    f" rpc_rss_rise_mb={(rpc_sampler.peak - (rpc_idle or 0)) / 1024:.1f}")
    print(f"hostile: runtime_alive={'yes' if alive(args.pid) else 'no'}"
          f" good_p99_ms={good.p99_ms():.1f} (goal <50) good_failures={good.failures}/{len(good.latencies)}"
          f" rss_rise_mb={(sampler.peak - idle) / 1024:.1f} (goal <64){rpc_text}")


if __name__ == "__main__":
    main()
