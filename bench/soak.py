#!/usr/bin/python3
"""Soak driver (not part of CI or bench/run): many clients for a while against
the engine's Telnet, WWW, SOCKS 5 and TCP mapping proxies at once, started
from a build's program directory on a temporary machine.

Each client connects again and again, each time through a proxy chosen at
random, so the load is mixed:

  telnet   reads the prompt, asks for a loopback echo server
  socks5   negotiates no authentication, CONNECTs to the echo server (by
           address, or by the address as a domain name)
  mapping  connects to a TCP mapping whose destination is the echo server
  www      GETs a file of random size from a lighttpd origin (started here on
           a temporary configuration), a quarter of the time with
           "Pragma: no-cache", and checks the status and every byte of the
           body against the file; the proxy's cache lives on the temporary
           machine

Through the first three it relays a random amount of random text and checks
that every byte comes back once and in order. Half of the relayed sessions
and a quarter of the downloads are dropped mid-stream (the client resets the
connection). The engine's descriptors, threads and resident memory are taken
after a warm-up (one session through each proxy), during the run and after it
(once the sessions have ended). At the end it reports sessions per proxy,
bytes, the figures, any sanitizer report in the engine's output, and a
closing line "soak: PASS" or "soak: FAIL (reasons)". The temporary files
(logs, the engine's output, the cache) stay for a run that failed, or with
--keep.

    bench/soak.py                  # smoke run: 40 clients for 15 s
    bench/soak.py --long           # 1000 clients for 600 s
    bench/soak.py [--clients N] [--seconds S] [--proxies telnet,www,socks5,mapping] [--build build] [--keep]

Use --build build-asan for a build made with -DPONTRIX_ASAN=ON. Exit status 1
(FAIL) when a byte was lost, changed or duplicated, a session stalled, a
session that should have worked failed, the engine died, its descriptors or
threads grew, its memory grew past the bound after the warm-up, or a sanitizer
reported something.
"""
import argparse
import asyncio
import os
import random
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

GREETING = b"\xff\xfb\x01\xff\xfb\x03\xff\xfd\x03Pontrix>"
ROOT = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Orlo Software\\Pontrix 2"
LETTERS = bytes(range(ord("a"), ord("z") + 1))
PROXIES = ("telnet", "www", "socks5", "mapping")
ORIGIN_FILES = 32
# Memory may grow this much past the warm figure (taken a third into the
# load) before it counts as growth: allocator pools and the cache's index.
MEMORY_SLACK_KIB = 32 * 1024
SETTLE_SECONDS = 15
MEMORY_SLACK_FRACTION = 0.25


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def process_figures(pid):
    """Descriptors, threads and resident memory (KiB) of a process."""
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    threads = rss = 0
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("Threads:"):
                threads = int(line.split()[1])
            elif line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return fds, threads, rss


def engine_pid(machine):
    """The service process: the one holding the engine's running lock."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{entry}/exe").endswith("/PontrixEngine") and \
                    open(f"/proc/{entry}/environ", "rb").read().find(machine.encode()) >= 0:
                return int(entry)
        except OSError:
            continue
    return 0


def wait_port(port, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        with socket.socket() as probe:
            if probe.connect_ex(("127.0.0.1", port)) == 0:
                return True
        time.sleep(0.05)
    return False


class ProxyTotals:
    def __init__(self):
        self.whole = 0      # relayed or downloaded whole and checked
        self.dropped = 0    # reset by the client mid-stream, as planned
        self.failures = 0
        self.stalls = 0
        self.bytes = 0      # checked bytes back (relay) or body bytes (www)


class Totals:
    def __init__(self, clients, proxies):
        self.sent = [0] * clients
        self.per_proxy = {p: ProxyTotals() for p in proxies}
        self.mismatches = 0
        self.errors = {}
        self.stage = {}
        self.progress = {}


async def echo(reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except (ConnectionError, OSError):
        pass
    finally:
        writer.close()


class Load:
    """What the sessions reach: the proxies' ports, the echo server, the origin."""

    def __init__(self, ports, echo_port, origin_port, files, stall):
        self.ports = ports
        self.echo_port = echo_port
        self.origin_port = origin_port
        self.files = files
        self.stall = stall


async def relay(index, reader, writer, rng, totals, load, proxy):
    """Random text to the echo server through an open session, checked on its way back."""
    stall = load.stall
    total = rng.randint(1, 256 * 1024)
    drop_at = rng.randint(0, total) if rng.random() < 0.5 else None
    pending = bytearray()  # sent, not yet back

    async def send():
        sent = 0
        while sent < total and (drop_at is None or sent < drop_at):
            n = min(rng.randint(1, 16384), total - sent)
            if drop_at is not None:
                n = min(n, drop_at - sent) or 1
            chunk = bytes(rng.choice(LETTERS) for _ in range(min(n, 64))) * (n // 64 + 1)
            chunk = chunk[:n]
            pending.extend(chunk)
            writer.write(chunk)
            await asyncio.wait_for(writer.drain(), stall)
            sent += n
            totals.sent[index] += n
            totals.progress[index] = "(%d sent, drop at %s)" % (sent, drop_at)

    async def receive():
        back = 0
        while back < total:
            data = await asyncio.wait_for(reader.read(65536), stall)
            if not data:
                raise RuntimeError("closed after %d of %d bytes" % (back, total))
            if pending[:len(data)] != data:
                totals.mismatches += 1
                raise RuntimeError("bytes differ")
            del pending[:len(data)]
            back += len(data)
            totals.progress[index] = "(%d back, %d in flight, drop at %s)" % (back, len(pending), drop_at)
            totals.per_proxy[proxy].bytes += len(data)

    totals.stage[index] = "%s: relaying %d bytes" % (proxy, total)
    totals.progress[index] = "(nothing back, drop at %s)" % drop_at
    if drop_at is None:
        await asyncio.gather(send(), receive())
        totals.per_proxy[proxy].whole += 1
    else:
        # Sends part of it without reading the echo, then resets the
        # connection with data on its way in both directions.
        await send()
        totals.per_proxy[proxy].dropped += 1


async def open_telnet(reader, writer, load):
    greeting = await asyncio.wait_for(reader.readexactly(len(GREETING)), load.stall)
    if greeting != GREETING:
        raise RuntimeError("greeting %r" % greeting)
    line = b"127.0.0.1:%d" % load.echo_port
    writer.write(line + b"\n")
    expected = line + b"\r\nConnecting to host 127.0.0.1...Connected\r\n"
    answer = await asyncio.wait_for(reader.readexactly(len(expected)), load.stall)
    if answer != expected:
        raise RuntimeError("connect answer %r" % answer)


async def open_socks5(reader, writer, load, rng):
    writer.write(b"\x05\x01\x00")
    choice = await asyncio.wait_for(reader.readexactly(2), load.stall)
    if choice != b"\x05\x00":
        raise RuntimeError("method choice %r" % choice)
    port = load.echo_port.to_bytes(2, "big")
    if rng.random() < 0.5:
        writer.write(b"\x05\x01\x00\x01\x7f\x00\x00\x01" + port)
    else:
        name = b"127.0.0.1"
        writer.write(b"\x05\x01\x00\x03" + bytes([len(name)]) + name + port)
    reply = await asyncio.wait_for(reader.readexactly(10), load.stall)
    if reply[:2] != b"\x05\x00":
        raise RuntimeError("connect reply %r" % reply)


async def download(index, reader, writer, rng, totals, load):
    """One GET through the WWW proxy, its body checked against the origin's file."""
    number = rng.randrange(len(load.files))
    body = load.files[number]
    fresh = rng.random() < 0.25
    drop_at = rng.randint(0, len(body)) if rng.random() < 0.25 else None
    request = (b"GET http://127.0.0.1:%d/f%d.txt HTTP/1.0\r\nHost: 127.0.0.1:%d\r\nUser-Agent: soak\r\n"
               % (load.origin_port, number, load.origin_port))
    if fresh:
        request += b"Pragma: no-cache\r\n"
    writer.write(request + b"\r\n")
    totals.stage[index] = "www: fetching f%d (%d bytes)" % (number, len(body))
    answer = bytearray()
    head_end = -1
    while True:
        data = await asyncio.wait_for(reader.read(65536), load.stall)
        if not data:
            break
        answer.extend(data)
        if head_end < 0:
            head_end = answer.find(b"\r\n\r\n")
        if drop_at is not None and head_end >= 0 and len(answer) - head_end - 4 >= drop_at:
            totals.per_proxy["www"].dropped += 1
            return
        totals.progress[index] = "(%d bytes)" % len(answer)
    if head_end < 0:
        raise RuntimeError("no response head (%d bytes)" % len(answer))
    status = bytes(answer[:answer.find(b"\r\n")])
    if not (status.startswith(b"HTTP/1.0 200") or status.startswith(b"HTTP/1.1 200")):
        raise RuntimeError("status %r" % status[:60])
    got = bytes(answer[head_end + 4:])
    if got != body:
        totals.mismatches += 1
        raise RuntimeError("body of f%d differs (%d bytes, %d expected)" % (number, len(got), len(body)))
    totals.per_proxy["www"].whole += 1
    totals.per_proxy["www"].bytes += len(got)


async def session(index, proxy, load, rng, totals):
    totals.stage[index] = proxy + ": connecting"
    totals.progress[index] = ""
    reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", load.ports[proxy]), load.stall)
    try:
        totals.stage[index] = proxy + ": opening"
        if proxy == "www":
            await download(index, reader, writer, rng, totals, load)
            return
        if proxy == "telnet":
            await open_telnet(reader, writer, load)
        elif proxy == "socks5":
            await open_socks5(reader, writer, load, rng)
        await relay(index, reader, writer, rng, totals, load, proxy)
    finally:
        writer.transport.abort()


async def run_session(index, proxy, load, rng, totals):
    try:
        await session(index, proxy, load, rng, totals)
    except asyncio.TimeoutError:
        totals.per_proxy[proxy].stalls += 1
        key = "stalled while " + totals.stage.get(index, "?") + " " + totals.progress.get(index, "")
        totals.errors[key] = totals.errors.get(key, 0) + 1
    except (RuntimeError, ConnectionError, OSError, asyncio.IncompleteReadError) as e:
        totals.per_proxy[proxy].failures += 1
        key = proxy + ": " + type(e).__name__ + ": " + str(e)[:70]
        totals.errors[key] = totals.errors.get(key, 0) + 1


async def client(index, proxies, load, deadline, totals):
    rng = random.Random(index)
    while time.monotonic() < deadline:
        await run_session(index, rng.choice(proxies), load, rng, totals)


async def sample(pid, deadline, samples):
    """The engine's figures every second while the load runs."""
    while time.monotonic() < deadline:
        try:
            samples.append((time.monotonic(), process_figures(pid)))
        except OSError:
            return
        await asyncio.sleep(1)


async def drive(args, proxies, load, pid, totals, samples):
    # Warm-up: one session through each proxy, so that what the engine makes
    # once (per-service threads, the cache's index) is in the first figures.
    warm = Totals(1, proxies)
    for proxy in proxies:
        await run_session(0, proxy, load, random.Random(0), warm)
    await asyncio.sleep(1)
    before = process_figures(pid)
    started = time.monotonic()
    deadline = started + args.seconds
    await asyncio.gather(sample(pid, deadline, samples),
                         *(client(i, proxies, load, deadline, totals) for i in range(args.clients)))
    return before, time.monotonic() - started, warm


def start_origin(work):
    """lighttpd on a temporary configuration: ORIGIN_FILES files of 1 byte to 256 KiB."""
    lighttpd = shutil.which("lighttpd") or "/usr/sbin/lighttpd"
    if not os.path.exists(lighttpd):
        return None, 0, []
    root = os.path.join(work, "www")
    os.makedirs(root)
    rng = random.Random(1)
    files = []
    for number in range(ORIGIN_FILES):
        size = 1 if number == 0 else rng.randint(1, 256 * 1024)
        body = (bytes(rng.choice(LETTERS) for _ in range(61)) + b"\n") * (size // 62 + 1)
        body = body[:size]
        with open(os.path.join(root, "f%d.txt" % number), "wb") as f:
            f.write(body)
        files.append(body)
    port = free_port()
    conf = os.path.join(work, "lighttpd.conf")
    with open(conf, "w") as f:
        f.write(f'server.document-root = "{root}"\n'
                f'server.bind = "127.0.0.1"\n'
                f'server.port = {port}\n'
                f'server.errorlog = "{os.path.join(work, "lighttpd.err")}"\n'
                'server.max-connections = 4096\n'
                'server.max-fds = 8192\n'
                'mimetype.assign = (".txt" => "text/plain")\n')
    origin = subprocess.Popen([lighttpd, "-D", "-f", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not wait_port(port):
        origin.kill()
        return None, 0, []
    return origin, port, files


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--long", action="store_true", help="the long run: 1000 clients for 600 s")
    parser.add_argument("--clients", type=int, help="clients at once (40; 1000 with --long)")
    parser.add_argument("--seconds", type=int, help="length of the load (15; 600 with --long)")
    parser.add_argument("--proxies", default=",".join(PROXIES), help="comma-separated, of " + ",".join(PROXIES))
    parser.add_argument("--build", default="build")
    parser.add_argument("--keep", action="store_true", help="keep the temporary files of a run that passed")
    args = parser.parse_args()
    if args.clients is None:
        args.clients = 1000 if args.long else 40
    if args.seconds is None:
        args.seconds = 600 if args.long else 15
    proxies = [p for p in args.proxies.split(",") if p]
    unknown = [p for p in proxies if p not in PROXIES]
    if unknown or not proxies:
        parser.error("unknown proxies: " + ",".join(unknown) if unknown else "no proxies")
    stall = 60 if args.long else 20

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    program = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", args.build, "program"))
    work = tempfile.mkdtemp(prefix="pontrix-soak-")
    machine = os.path.join(work, "machine")
    os.makedirs(machine)
    env = dict(os.environ, PONTRIX_MACHINE=machine, PONTRIX_SYSLOG="0")

    origin, origin_port, files = (None, 0, [])
    if "www" in proxies:
        origin, origin_port, files = start_origin(work)
        if origin is None:
            print("soak: lighttpd did not start (is it installed?); see", work)
            print("soak: FAIL (no origin for the WWW proxy)")
            return 1

    def reg(key, name, kind, value):
        subprocess.run([os.path.join(program, "pontrix-reg"), "add", key, name, kind, str(value)],
                       env=env, check=True, stdout=subprocess.DEVNULL)

    def service(name, service_type, port):
        key = ROOT + "\\Services\\" + name
        reg(key, "ServiceType", "REG_SZ", service_type)
        reg(key, "Name", "REG_SZ", name)
        reg(key, "PortNumber", "REG_DWORD", port)
        reg(key, "SpecifiedInterfaceAddress", "REG_DWORD", 1)
        reg(key, "InterfaceAddress", "REG_SZ", "127.0.0.1")
        return key

    subprocess.run([os.path.join(program, "PontrixEngine"), "-i"], env=env, check=True, stdout=subprocess.DEVNULL)
    rc = ROOT + "\\Services\\Remote Control Service"
    reg(rc, "ServiceType", "REG_SZ", "CRemoteControlService")
    reg(rc, "Name", "REG_SZ", "Remote Control Service")
    reg(rc, "PortNumber", "REG_DWORD", 0)
    ports = {p: free_port() for p in proxies}
    if "telnet" in proxies:
        service("Telnet", "CTelnetService", ports["telnet"])
    if "socks5" in proxies:
        service("SOCKS", "CSOCKSService", ports["socks5"])
    if "www" in proxies:
        service("WWW", "CWWWService", ports["www"])
        reg(ROOT + "\\Cache", "CacheDirectory", "REG_SZ", os.path.join(work, "cache"))
    reg(ROOT + "\\Settings", "LogFileDirectory", "REG_SZ", os.path.join(work, "Logs"))
    # Names are never looked up by the machine's own name service here.
    reg(ROOT + "\\Settings", "NameServers", "REG_SZ", "127.0.0.1:9")

    # The echo server every relay goes to, the mapping's destination too.
    echo_port = free_port()
    if "mapping" in proxies:
        key = service("Map", "CTCPMappingService", ports["mapping"])
        reg(key + "\\Mappings", "Host", "REG_SZ", "127.0.0.1")
        reg(key + "\\Mappings", "Port", "REG_DWORD", echo_port)

    output = open(os.path.join(work, "engine.out"), "w")
    runner = subprocess.Popen([os.path.join(program, "pontrix-sc"), "run", "PontrixEngine"], env=env,
                              stdout=output, stderr=subprocess.STDOUT)

    def stop_all():
        if runner.poll() is None:
            runner.send_signal(signal.SIGINT)
            try:
                runner.wait(60)
            except subprocess.TimeoutExpired:
                runner.kill()
        if origin is not None:
            origin.terminate()
            origin.wait()
        output.close()

    for proxy in proxies:
        if not wait_port(ports[proxy]):
            stop_all()
            print("soak: the engine did not start its %s proxy; see" % proxy, work)
            print("soak: FAIL (the engine did not start)")
            return 1
    pid = engine_pid(machine)

    totals = Totals(args.clients, proxies)
    samples = []

    async def everything():
        server = await asyncio.start_server(echo, "127.0.0.1", echo_port, backlog=4096)
        try:
            load = Load(ports, echo_port, origin_port, files, stall)
            return await drive(args, proxies, load, pid, totals, samples)
        finally:
            server.close()
            await server.wait_closed()

    before, elapsed, warm = asyncio.run(everything())
    # Sessions whose clients left end; the system threads of ended sessions
    # wait up to 10 s for a next session before they end too.
    deadline = time.monotonic() + SETTLE_SECONDS
    while True:
        time.sleep(0.5)
        alive = runner.poll() is None
        after = process_figures(pid) if alive else (0, 0, 0)
        if not alive or time.monotonic() >= deadline or (after[1] <= before[1] and after[0] <= before[0] + 2):
            break
    stop_all()
    engine_text = open(os.path.join(work, "engine.out")).read()
    sanitizer = [l for l in engine_text.splitlines()
                 if "Sanitizer" in l or "runtime error:" in l]

    # The warm figure: a third into the load, when every kind of session has
    # run many times.
    warm_rss = before[2]
    if samples:
        third = samples[0][0] + args.seconds / 3
        warm_rss = next((f[2] for t, f in samples if t >= third), samples[-1][1][2])
    peak = tuple(max(f[i] for _, f in samples) if samples else 0 for i in range(3))
    memory_bound = int(warm_rss * (1 + MEMORY_SLACK_FRACTION)) + MEMORY_SLACK_KIB

    print(f"soak: {args.clients} clients for {elapsed:.0f} s through {', '.join(proxies)} ({args.build})")
    for proxy in proxies:
        t = totals.per_proxy[proxy]
        what = "downloaded whole" if proxy == "www" else "relayed whole"
        print(f"soak:   {proxy:8} {t.whole} {what}, {t.dropped} dropped mid-stream, {t.failures} failed, "
              f"{t.stalls} stalled (no progress in {stall} s); {t.bytes} bytes checked")
    per_client = totals.sent
    print(f"soak: {sum(totals.sent)} bytes sent into relays; per client {min(per_client)}..{max(per_client)}; "
          f"lost, changed or duplicated in {totals.mismatches} sessions")
    for error, count in sorted(totals.errors.items(), key=lambda e: -e[1])[:8]:
        print(f"soak:   {count} x {error}")
    warm_failures = sum(t.failures + t.stalls for t in warm.per_proxy.values())
    if warm_failures:
        for error, count in warm.errors.items():
            print(f"soak:   warm-up: {count} x {error}")
    print(f"soak: engine after warm-up: {before[0]} descriptors, {before[1]} threads, {before[2]} KiB resident")
    print(f"soak: engine at the peak:   {peak[0]} descriptors, {peak[1]} threads, {peak[2]} KiB resident")
    if alive:
        print(f"soak: engine after:         {after[0]} descriptors, {after[1]} threads, {after[2]} KiB resident "
              f"(a third in {warm_rss} KiB; bound {memory_bound} KiB)")
    else:
        print("soak: the engine died")
    print(f"soak: sanitizer reports: {len(sanitizer)}")
    for line in sanitizer[:10]:
        print("soak:  ", line)
    reasons = []
    if totals.mismatches:
        reasons.append("%d sessions lost, changed or duplicated bytes" % totals.mismatches)
    stalls = sum(t.stalls for t in totals.per_proxy.values())
    if stalls:
        reasons.append("%d sessions stalled" % stalls)
    failures = sum(t.failures for t in totals.per_proxy.values())
    if failures:
        reasons.append("%d sessions failed" % failures)
    if warm_failures:
        reasons.append("the warm-up failed")
    idle = [p for p in proxies if totals.per_proxy[p].whole == 0]
    if idle:
        reasons.append("no whole session through " + ", ".join(idle))
    if not alive:
        reasons.append("the engine died")
    else:
        if after[0] > before[0] + 2:
            reasons.append("descriptors grew from %d to %d" % (before[0], after[0]))
        if after[1] > before[1]:
            reasons.append("threads grew from %d to %d" % (before[1], after[1]))
        if after[2] > memory_bound:
            reasons.append("memory grew to %d KiB (bound %d KiB)" % (after[2], memory_bound))
    if sanitizer:
        reasons.append("%d sanitizer reports" % len(sanitizer))
    if reasons or args.keep:
        print("soak: files in", work)
    else:
        shutil.rmtree(work, ignore_errors=True)
    print("soak: PASS" if not reasons else "soak: FAIL (" + "; ".join(reasons) + ")")
    return 1 if reasons else 0


if __name__ == "__main__":
    sys.exit(main())
