"""An administration client written from the protocol alone (not from the
engine's client library): link handshake with the MD5 challenge, the
enciphered stream with the link's starting permutation, frames and the
archive form of messages. Used by the end-to-end tests so that the engine is
not only tested against its own client.

    admin_client.py PORT USER PASSWORD PERMUTATION_SOURCE

Prints one line per step ("login 5", "service NAME STATE", ...)."""
import hashlib
import re
import socket
import struct
import sys


def digest_text(data):
    # Each byte in lower-case hexadecimal without a leading zero.
    return "".join("%x" % b for b in hashlib.md5(data).digest())


class Cipher:
    def __init__(self, key, start):
        s = list(start)
        j = 0
        for n in range(256):
            j = (j + s[n] + key[n % 16]) % 256
            s[n], s[j] = s[j], s[n]
        self.s, self.i, self.j = s, 0, 0

    def apply(self, data):
        out = bytearray()
        s = self.s
        for b in data:
            self.i = (self.i + 1) % 256
            self.j = (self.j + s[self.i]) % 256
            s[self.i], s[self.j] = s[self.j], s[self.i]
            out.append(b ^ s[(s[self.i] + s[self.j]) % 256])
        return bytes(out)


class Link:
    def __init__(self, port, user, password, start):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        length = self.exact(1)[0]
        challenge_msg = self.exact(length)
        assert challenge_msg[0:2] == b"\x01\x03" and challenge_msg[3] == 1, challenge_msg
        challenge = challenge_msg[4:].split(b"\x00")[0]
        local_port = self.sock.getsockname()[1]
        body = (b"\x01\x03\x02" + struct.pack("<I", local_port) + b"\x02" + user.encode() + b"\x00" +
                digest_text(challenge + password.encode()).encode() + b"\x00")
        self.sock.sendall(bytes([len(body)]) + body)
        verdict = self.exact(5)
        self.verdict = verdict[4]
        if self.verdict != 4:
            return
        self.send = Cipher(hashlib.md5(challenge + user.encode() + password.encode()).digest(), start)
        self.recv = Cipher(hashlib.md5(challenge + password.encode() + user.encode()).digest(), start)

    def exact(self, n):
        data = b""
        while len(data) < n:
            part = self.sock.recv(n - len(data))
            if not part:
                raise EOFError("closed after %d of %d bytes" % (len(data), n))
            data += part
        return data

    def frame_out(self, payload):
        self.sock.sendall(self.send.apply(struct.pack("<I", len(payload)) + payload))

    def frame_in(self):
        n = struct.unpack("<I", self.recv.apply(self.exact(4)))[0]
        return self.recv.apply(self.exact(n))


def text(s):
    b = s.encode()
    if len(b) < 255:
        return bytes([len(b)]) + b
    return b"\xff" + struct.pack("<H", len(b)) + b


def read_text(data, at):
    n = data[at]
    at += 1
    if n == 0xFF:
        n = struct.unpack_from("<H", data, at)[0]
        at += 2
    return data[at:at + n].decode("latin-1"), at + n


def message(kind, p1="", p2="", p3=""):
    return struct.pack("<H", kind) + text(p1) + text(p2) + text(p3)


def parse_message(data):
    kind = struct.unpack_from("<H", data, 0)[0]
    p1, at = read_text(data, 2)
    p2, at = read_text(data, at)
    p3, at = read_text(data, at)
    return kind, p1, p2, p3


OBJECT_FRAMES = {22: 1, 24: 1, 25: 1, 27: 1, 32: 1, 34: 1, 42: 11, 52: 1, 54: 1, 62: 1, 131: 1}


def main():
    port, user, password, source = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    table = open(source).read().split("{", 1)[1]
    start = [int(x, 16) for x in re.findall(r"0x([0-9A-Fa-f]{2})", table)][:256]
    assert len(start) == 256 and sorted(start) == list(range(256))
    link = Link(port, user, password, start)
    if link.verdict != 4:
        print("refused", link.verdict)
        return
    print("login", parse_message(link.frame_in())[0])

    def queued():
        kind, p1, p2, p3 = parse_message(link.frame_in())
        objects = [link.frame_in() for _ in range(OBJECT_FRAMES.get(kind, 0))] if kind > 5 else []
        return kind, p1, p2, p3, objects

    # A listing, then the do-nothing command whose replies close it.
    link.frame_out(message(30))
    results = []
    while True:
        kind, p1, p2, p3, objects = queued()
        if kind in (1, 2, 4):
            break
        results.append((kind, p1, p2))
    print("reply", kind, parse_message(link.frame_in())[0])
    link.frame_out(message(90))
    while True:
        kind, p1, p2, p3, objects = queued()
        if kind in (1, 2, 4):
            break
        results.append((kind, p1, p2))
    parse_message(link.frame_in())
    states = {p1: p2 for kind, p1, p2 in results if kind == 35}
    for kind, p1, p2 in results:
        if kind == 32:
            print("service", p1, states.get(p1, "?"))

    # A command that is not in the table, then one whose frame is cut short.
    link.frame_out(message(999))
    print("unknown", parse_message(link.frame_in())[0])
    link.sock.sendall(link.send.apply(struct.pack("<I", 20000)))
    try:
        link.frame_in()
        print("still open")
    except EOFError:
        print("closed")
    except ConnectionResetError:
        print("closed")


if __name__ == "__main__":
    main()
