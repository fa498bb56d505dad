#!/usr/bin/python3
"""Soak driver (not part of CI or bench/run): many clients for a long time
against the engine's Telnet proxy, started from a build's program directory
on a temporary machine.

Each client connects again and again: it reads the prompt, asks for a loopback
echo server, relays a random amount of random text through the session and
checks that every byte comes back once and in order. Half of the sessions are
dropped mid-stream (the client resets the connection). At the end it reports
sessions, bytes per client, the engine's descriptors, threads and resident
memory before and after, and any sanitizer report in the engine's output.

    bench/soak.py [--clients 1000] [--seconds 600] [--build build]

Use --build build-asan for a build made with -DPONTRIX_ASAN=ON. Exit status 1
when a byte was lost or duplicated, a session stalled, the engine died, or a
sanitizer reported something.
"""
import argparse
import asyncio
import os
import random
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import time

GREETING = b"\xff\xfb\x01\xff\xfb\x03\xff\xfd\x03Pontrix>"
ROOT = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Orlo Software\\Pontrix 2"
STALL_SECONDS = 60
LETTERS = bytes(range(ord("a"), ord("z") + 1))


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


class Totals:
    def __init__(self, clients):
        self.sent = [0] * clients
        self.received = [0] * clients
        self.sessions = 0
        self.dropped = 0
        self.mismatches = 0
        self.stalls = 0
        self.failures = 0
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


async def session(index, proxy_port, echo_port, rng, totals):
    totals.stage[index] = "connecting"
    reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", proxy_port), STALL_SECONDS)
    try:
        totals.stage[index] = "waiting for the prompt"
        greeting = await asyncio.wait_for(reader.readexactly(len(GREETING)), STALL_SECONDS)
        if greeting != GREETING:
            raise RuntimeError("greeting %r" % greeting)
        line = b"127.0.0.1:%d" % echo_port
        writer.write(line + b"\n")
        expected = line + b"\r\nConnecting to host 127.0.0.1...Connected\r\n"
        totals.stage[index] = "connecting out"
        answer = await asyncio.wait_for(reader.readexactly(len(expected)), STALL_SECONDS)
        if answer != expected:
            raise RuntimeError("connect answer %r" % answer)

        total = rng.randint(1, 256 * 1024)
        drop_at = rng.randint(0, total) if rng.random() < 0.5 else None
        pending = bytearray()  # sent, not yet back
        done_sending = asyncio.Event()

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
                await asyncio.wait_for(writer.drain(), STALL_SECONDS)
                sent += n
                totals.sent[index] += n
                totals.progress[index] = "(%d sent, drop at %s)" % (sent, drop_at)
            done_sending.set()

        async def receive():
            back = 0
            while back < total:
                data = await asyncio.wait_for(reader.read(65536), STALL_SECONDS)
                if not data:
                    raise RuntimeError("closed after %d of %d bytes" % (back, total))
                if pending[:len(data)] != data:
                    totals.mismatches += 1
                    raise RuntimeError("bytes differ")
                del pending[:len(data)]
                back += len(data)
                totals.progress[index] = "(%d back, %d in flight, drop at %s)" % (back, len(pending), drop_at)
                totals.received[index] += len(data)

        totals.stage[index] = "relaying %d bytes" % total
        totals.progress[index] = "(nothing back, drop at %s)" % drop_at
        if drop_at is None:
            await asyncio.gather(send(), receive())
            totals.sessions += 1
        else:
            # Sends part of it without reading the echo, then resets the
            # connection with data on its way in both directions.
            await send()
            totals.dropped += 1
    finally:
        writer.transport.abort()


async def client(index, proxy_port, echo_port, deadline, totals):
    rng = random.Random(index)
    while time.monotonic() < deadline:
        try:
            await session(index, proxy_port, echo_port, rng, totals)
        except asyncio.TimeoutError:
            totals.stalls += 1
            key = "stalled while " + totals.stage.get(index, "?") + " " + totals.progress.get(index, "")
            totals.errors[key] = totals.errors.get(key, 0) + 1
        except (RuntimeError, ConnectionError, OSError, asyncio.IncompleteReadError) as e:
            totals.failures += 1
            key = type(e).__name__ + ": " + str(e)[:60]
            totals.errors[key] = totals.errors.get(key, 0) + 1


async def drive(args, proxy_port, totals):
    server = await asyncio.start_server(echo, "127.0.0.1", 0, backlog=4096)
    echo_port = server.sockets[0].getsockname()[1]
    deadline = time.monotonic() + args.seconds
    await asyncio.gather(*(client(i, proxy_port, echo_port, deadline, totals) for i in range(args.clients)))
    server.close()
    await server.wait_closed()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--clients", type=int, default=1000)
    parser.add_argument("--seconds", type=int, default=600)
    parser.add_argument("--build", default="build")
    args = parser.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    program = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", args.build, "program"))
    work = tempfile.mkdtemp(prefix="pontrix-soak-")
    machine = os.path.join(work, "machine")
    os.makedirs(machine)
    env = dict(os.environ, PONTRIX_MACHINE=machine, PONTRIX_SYSLOG="0")

    def reg(key, name, kind, value):
        subprocess.run([os.path.join(program, "pontrix-reg"), "add", key, name, kind, str(value)],
                       env=env, check=True, stdout=subprocess.DEVNULL)

    subprocess.run([os.path.join(program, "PontrixEngine"), "-i"], env=env, check=True, stdout=subprocess.DEVNULL)
    port = free_port()
    rc = ROOT + "\\Services\\Remote Control Service"
    reg(rc, "ServiceType", "REG_SZ", "CRemoteControlService")
    reg(rc, "Name", "REG_SZ", "Remote Control Service")
    reg(rc, "PortNumber", "REG_DWORD", 0)
    telnet = ROOT + "\\Services\\Telnet"
    reg(telnet, "ServiceType", "REG_SZ", "CTelnetService")
    reg(telnet, "Name", "REG_SZ", "Telnet")
    reg(telnet, "PortNumber", "REG_DWORD", port)
    reg(telnet, "SpecifiedInterfaceAddress", "REG_DWORD", 1)
    reg(telnet, "InterfaceAddress", "REG_SZ", "127.0.0.1")
    reg(ROOT + "\\Settings", "LogFileDirectory", "REG_SZ", os.path.join(work, "Logs"))

    output = open(os.path.join(work, "engine.out"), "w")
    runner = subprocess.Popen([os.path.join(program, "pontrix-sc"), "run", "PontrixEngine"], env=env,
                              stdout=output, stderr=subprocess.STDOUT)
    for _ in range(200):
        with socket.socket() as probe:
            if probe.connect_ex(("127.0.0.1", port)) == 0:
                break
        time.sleep(0.05)
    else:
        print("soak: the engine did not start; see", work)
        return 1
    pid = engine_pid(machine)
    time.sleep(2)
    before = process_figures(pid)

    totals = Totals(args.clients)
    started = time.monotonic()
    asyncio.run(drive(args, port, totals))
    elapsed = time.monotonic() - started
    time.sleep(5)  # sessions whose clients left end
    alive = runner.poll() is None
    after = process_figures(pid) if alive else (0, 0, 0)
    runner.send_signal(signal.SIGINT)
    try:
        runner.wait(60)
    except subprocess.TimeoutExpired:
        runner.kill()
    output.close()
    engine_text = open(os.path.join(work, "engine.out")).read()
    sanitizer = [l for l in engine_text.splitlines()
                 if "Sanitizer" in l or "runtime error:" in l]

    per_client = [s for s in totals.sent]
    print(f"soak: {args.clients} clients for {elapsed:.0f} s through the Telnet proxy ({args.build})")
    print(f"soak: {totals.sessions} sessions relayed whole, {totals.dropped} dropped mid-stream, "
          f"{totals.failures} failed, {totals.stalls} stalled (no progress in {STALL_SECONDS} s)")
    print(f"soak: {sum(totals.sent)} bytes sent, {sum(totals.received)} received back in whole sessions; per client sent "
          f"{min(per_client)}..{max(per_client)}, lost or duplicated in {totals.mismatches} sessions")
    for error, count in sorted(totals.errors.items(), key=lambda e: -e[1])[:5]:
        print(f"soak:   {count} x {error}")
    print(f"soak: engine before: {before[0]} descriptors, {before[1]} threads, {before[2]} KiB resident")
    print(f"soak: engine after:  {after[0]} descriptors, {after[1]} threads, {after[2]} KiB resident"
          f" (growth {after[2] - before[2]} KiB)" if alive else "soak: the engine died")
    print(f"soak: sanitizer reports: {len(sanitizer)}")
    for line in sanitizer[:10]:
        print("soak:  ", line)
    print("soak: files in", work)
    bad = (totals.mismatches or totals.stalls or not alive or sanitizer or
           after[0] > before[0] + 2 or after[1] > before[1])
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
