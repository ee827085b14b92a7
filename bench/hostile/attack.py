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
import base64
import hashlib
import hmac
import json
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


# --- HTTP for the attacks that sign in: one request per connection, the
# reply read to its end.

def open_http(port, source, tls):
    s = connect(port, source)
    if tls:
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        s = ctx.wrap_socket(s, server_hostname="localhost")
    return s


def read_reply(s, limit=1 << 20):
    """(status, headers as lower-case name -> list of values, body) of the
    reply on s; a body is read up to its Content-Length or the end."""
    data = b""
    try:
        while b"\r\n\r\n" not in data and len(data) < limit:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ", 2) if lines else []
    status = int(parts[1]) if len(parts) >= 2 and parts[1].isdigit() else 0
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.setdefault(name.strip().lower(), []).append(value.strip())
    length = int(headers.get("content-length", ["-1"])[0] or -1)
    try:
        while (length < 0 or len(body) < length) and len(body) < limit:
            chunk = s.recv(65536)
            if not chunk:
                break
            body += chunk
    except OSError:
        pass
    return status, headers, body


def http_call(port, method, path, body=b"", headers=(), source="127.0.0.1", tls=True):
    """One request on a connection of its own: (status, headers, body); a
    status of 0 when the connection failed."""
    try:
        s = open_http(port, source, tls)
    except OSError:
        return 0, {}, b""
    lines = [f"{method} {path} HTTP/1.1", f"Host: localhost:{port}", "Connection: close",
             f"Content-Length: {len(body)}"]
    if body:
        lines.append("Content-Type: application/json")
    lines += list(headers)
    try:
        s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + body)
        return read_reply(s)
    except OSError:
        return 0, {}, b""
    finally:
        s.close()


def cookies_of(headers):
    """"name=value" of every cookie the reply sets (deletions left out)."""
    out = []
    for value in headers.get("set-cookie", []):
        pair = value.split(";", 1)[0].strip()
        if "=" in pair and not pair.endswith("="):
            out.append(pair)
    return out


class Session:
    """A signed-in caller: its cookies and CSRF token."""

    def __init__(self, port, username, password, source):
        self.port = port
        self.source = source
        body = json.dumps({"username": username, "password": password}).encode()
        status, headers, reply = http_call(port, "POST", "/auth/login", body, source=source)
        if status != 200:
            raise RuntimeError(f"login of {username!r} answered {status}: {reply[:200]!r}")
        self.cookies = cookies_of(headers)
        self.csrf = json.loads(reply or b"{}").get("csrfToken", "")

    def headers(self):
        return [f"Cookie: {'; '.join(self.cookies)}", f"X-CSRF-Token: {self.csrf}"]

    def call(self, method, path, value=None):
        body = json.dumps(value).encode() if value is not None else b""
        return http_call(self.port, method, path, body, self.headers(), source=self.source)


def make_reader(main_port, admin_password):
    """The administrator makes a user holding file-transfer.read alone; that
    user's session from an attacker address."""
    admin = Session(main_port, "admin", admin_password, "127.0.0.1")
    password = "Reader-" + os.urandom(9).hex() + "-7!"
    user = {"username": "hostile-reader", "displayName": "Hostile reader", "password": password,
            "permissions": {"file-transfer.read": True}}
    status, _, reply = admin.call("POST", "/access-control/users", user)
    if status != 201:
        raise RuntimeError(f"making the user answered {status}: {reply[:200]!r}")
    return Session(main_port, "hostile-reader", password, ATTACKER_ADDRESSES[1])


def attack_signaling(main_port, admin_password, seconds, cap=400):
    """WebSockets to /signaling opened as fast as the runtime takes them by a
    user holding one right; the device's offers are read and never
    answered."""
    try:
        reader = make_reader(main_port, admin_password)
    except (RuntimeError, ValueError, OSError) as e:
        return f"not run: {e}"
    cookie = f"Cookie: {'; '.join(reader.cookies)}"
    socks = []
    statuses = {}
    received = 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if len(socks) < cap:
            key = base64.b64encode(os.urandom(16)).decode()
            request = (f"GET /signaling HTTP/1.1\r\nHost: localhost:{main_port}\r\nUpgrade: websocket\r\n"
                       f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
                       f"{cookie}\r\n\r\n").encode()
            status = 0
            try:
                s = open_http(main_port, ATTACKER_ADDRESSES[len(socks) % len(ATTACKER_ADDRESSES)], True)
                s.sendall(request)
                status = read_status(s)
                if status == 101:
                    s.setblocking(False)
                    socks.append(s)
                else:
                    s.close()
            except OSError:
                pass
            statuses[status] = statuses.get(status, 0) + 1
        else:
            time.sleep(0.05)
        # Whatever the device sent (its offers and candidates) is taken in
        # and left unanswered.
        for s in socks:
            try:
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    received += len(chunk)
            except (BlockingIOError, ssl.SSLWantReadError):
                pass
            except OSError:
                pass
    opened = len(socks)
    close_all(socks)
    return (f"upgrades {dict(sorted(statuses.items()))}, {opened} held open, "
            f"{received} bytes of signalling left unanswered")


def attack_long_names(main_port, seconds, threads=4, name_bytes=60000):
    """POST /auth/login with a random user name of `name_bytes` bytes each
    time, from several attacker addresses at once."""
    statuses = {}
    lock = threading.Lock()
    deadline = time.monotonic() + seconds

    def flood(index):
        while time.monotonic() < deadline:
            name = os.urandom(name_bytes // 2).hex()
            body = json.dumps({"username": name, "password": "not-the-password"}).encode()
            status, _, _ = http_call(main_port, "POST", "/auth/login", body,
                                     source=ATTACKER_ADDRESSES[index % len(ATTACKER_ADDRESSES)])
            with lock:
                statuses[status] = statuses.get(status, 0) + 1

    workers = [threading.Thread(target=flood, args=(i,), daemon=True) for i in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    return f"{sum(statuses.values())} logins with {name_bytes}-byte names, answers {dict(sorted(statuses.items()))}"


def attack_guest_body_heads(main_port, seconds, count=8, length=2 * 1024 * 1024):
    """POST /preferences without signing in, with a CSRF cookie and header
    of its own making and a body of `length` bytes announced and never
    sent."""
    token = base64.urlsafe_b64encode(os.urandom(24)).decode()
    head = (f"POST /preferences HTTP/1.1\r\nHost: localhost:{main_port}\r\n"
            f"Cookie: x-csrf-token={token}; x-local-csrf-token={token}\r\nX-CSRF-Token: {token}\r\n"
            f"Content-Type: application/json\r\nContent-Length: {length}\r\n\r\n").encode()
    socks = []
    for i in range(count):
        try:
            s = open_http(main_port, ATTACKER_ADDRESSES[i % len(ATTACKER_ADDRESSES)], True)
            s.sendall(head)
            socks.append(s)
        except OSError:
            pass
    time.sleep(seconds)
    statuses = {}
    for s in socks:
        s.settimeout(0.2)
        st = read_status(s)
        statuses[st] = statuses.get(st, 0) + 1
    close_all(socks)
    return f"{len(socks)} heads announcing {length} bytes, answers after {seconds}s {dict(sorted(statuses.items()))}"


def attack_anonymous_audit(main_port, total=3000, threads=8, limit=120.0):
    """GET /device without signing in, `total` times from several attacker
    addresses at once; given up after `limit` seconds."""
    statuses = {}
    lock = threading.Lock()
    left = [total]
    deadline = time.monotonic() + limit

    def flood(index):
        while time.monotonic() < deadline:
            with lock:
                if left[0] <= 0:
                    return
                left[0] -= 1
            status, _, _ = http_call(main_port, "GET", "/device",
                                     source=ATTACKER_ADDRESSES[index % len(ATTACKER_ADDRESSES)])
            with lock:
                statuses[status] = statuses.get(status, 0) + 1

    t0 = time.monotonic()
    workers = [threading.Thread(target=flood, args=(i,), daemon=True) for i in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    done = sum(statuses.values())
    return (f"{done} of {total} requests in {time.monotonic() - t0:.1f}s"
            f"{'' if done == total else ' (given up)'}, answers {dict(sorted(statuses.items()))}")


RPC_PROOF_CONTEXT = b"zk-lumora privileged RPC server proof\n"


def rpc_ping(rpc_port, token, limit=3.0):
    """One real call of Handler.Ping with the token, within `limit` seconds
    like the runtime's own client; True when it was answered."""
    deadline = time.monotonic() + limit
    try:
        s = connect(rpc_port, timeout=limit)
    except OSError:
        return False
    buffer = b""

    def line():
        nonlocal buffer
        while b"\n" not in buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError
            s.settimeout(left)
            chunk = s.recv(4096)
            if not chunk:
                raise ConnectionError
            buffer += chunk
        out, _, buffer = buffer.partition(b"\n")
        return out.strip()

    try:
        challenge = bytes.fromhex(line().decode())
        nonce = os.urandom(32)
        answer = hmac.new(token, challenge, hashlib.sha256).hexdigest()
        s.sendall(f"{answer}\n{nonce.hex()}\n".encode())
        proof = hmac.new(token, RPC_PROOF_CONTEXT + nonce + challenge, hashlib.sha256).hexdigest()
        if line().decode() != proof:
            return False
        s.sendall(json.dumps({"method": "Handler.Ping", "params": None}).encode() + b"\n")
        return json.loads(line()).get("result") is True
    except (OSError, ValueError, TimeoutError, ConnectionError):
        return False
    finally:
        s.close()


def attack_rpc_stalled(rpc_port, token, seconds, count=16):
    """`count` peers that each send one byte to the privileged RPC port and
    stall, coming back as soon as they are cut, while a real client calls
    Handler.Ping every 100 ms."""
    stop = threading.Event()
    connections = [0]
    lock = threading.Lock()

    def stall(index):
        while not stop.is_set():
            try:
                s = connect(rpc_port, ATTACKER_ADDRESSES[index % len(ATTACKER_ADDRESSES)], timeout=2)
                s.sendall(b"a")
            except OSError:
                time.sleep(0.05)
                continue
            with lock:
                connections[0] += 1
            s.settimeout(0.1)
            while not stop.is_set():
                try:
                    if s.recv(4096) == b"":
                        break  # cut: the challenge, then the end
                except socket.timeout:
                    continue
                except OSError:
                    break
            s.close()

    peers = [threading.Thread(target=stall, args=(i,), daemon=True) for i in range(count)]
    for p in peers:
        p.start()
    time.sleep(0.5)
    latencies = []
    failed = 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        t0 = time.monotonic()
        if rpc_ping(rpc_port, token):
            latencies.append(time.monotonic() - t0)
        else:
            failed += 1
        time.sleep(0.1)
    stop.set()
    for p in peers:
        p.join(timeout=2)
    values = sorted(latencies)
    slowest = values[-1] * 1000 if values else float("nan")
    p99 = values[min(len(values) - 1, int(len(values) * 0.99))] * 1000 if values else float("nan")
    return (f"{count} stalled peers ({connections[0]} connections); real calls {len(latencies)} answered, "
            f"{failed} failed, p99 {p99:.0f} ms, slowest {slowest:.0f} ms"), failed, p99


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
    ap.add_argument("--rpc-token-file", default="", help="the privileged helper's token, for real calls")
    ap.add_argument("--admin-password-file", default="", help="the administrator's password, for the "
                    "attacks that need a signed-in user")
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
    attacks += [
        ("long-name login flood", lambda: attack_long_names(args.main_port, secs)),
        ("8 guest body heads of 2 MiB", lambda: attack_guest_body_heads(args.main_port, secs)),
        ("anonymous audit flood", lambda: attack_anonymous_audit(args.main_port)),
    ]
    rpc_figures = {}
    if args.rpc_port:
        attacks.append(("200 silent RPC peers", lambda: attack_rpc(args.rpc_port, secs)))
    if args.rpc_port and args.rpc_token_file:
        with open(args.rpc_token_file, "rb") as f:
            token = f.read().strip()

        def stalled():
            text, failed, p99 = attack_rpc_stalled(args.rpc_port, token, secs)
            rpc_figures.update(failed=failed, p99=p99)
            return text

        attacks.append(("16 stalled RPC peers", stalled))
    # Last: on a runtime that does not bound the tunnels it makes, this one
    # ends it.
    if args.admin_password_file:
        with open(args.admin_password_file) as f:
            admin_password = f.read().strip()
        attacks.append(("signaling flood by a file-transfer.read user",
                        lambda: attack_signaling(args.main_port, admin_password, secs)))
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
        if rpc_figures:
            rpc_text += (f" rpc_real_call_p99_ms={rpc_figures['p99']:.0f}"
                         f" rpc_real_call_failures={rpc_figures['failed']}")
    print(f"hostile: runtime_alive={'yes' if alive(args.pid) else 'no'}"
          f" good_p99_ms={good.p99_ms():.1f} (goal <50) good_failures={good.failures}/{len(good.latencies)}"
          f" rss_rise_mb={(sampler.peak - idle) / 1024:.1f} (goal <64){rpc_text}")


if __name__ == "__main__":
    main()
