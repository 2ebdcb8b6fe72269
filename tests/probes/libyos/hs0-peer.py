#!/usr/bin/python3
"""The test's end of the stand-in's "hs0" network back-end.

Descriptor 3 is a stream socket whose other end the emulator holds. Each
frame on it, either way, is preceded by its length as a 4-byte big-endian
number. The frames are Ethernet II frames as a network card hands them
over, without the frame check sequence: destination address, source
address, EtherType, payload; 60 bytes at least (the 64-byte minimum less
the check sequence) and 1514 at most.

Commands, one a line on standard input, each answered by one line on
standard output; the script ends when its input closes:

  send DEST LEN SEED    sends a frame of LEN bytes from PEER to DEST
                        (aa:bb:cc:dd:ee:ff); answers "sent" once the whole
                        frame is on the socket
  expect SRC LEN SEED   reads the next frame from the socket and checks
                        it is a frame of LEN bytes from SRC to PEER;
                        answers "ok" or "bad: WHY"

Both directions use the EtherType 0x88B5 (set aside for local
experiments) and payload byte i = (SEED + i) mod 256.
"""
import socket
import struct
import sys

PEER = bytes.fromhex("020000000001")  # locally administered, unicast
ETHERTYPE = 0x88B5
HEADER = 14
MIN_FRAME = 60
MAX_FRAME = 1514
WAIT_SECONDS = 20


def mac(text):
    value = bytes.fromhex(text.replace(":", ""))
    if len(value) != 6:
        raise ValueError("not a MAC address: " + text)
    return value


def payload(length, seed):
    return bytes((seed + i) % 256 for i in range(length - HEADER))


def frame(dest, src, length, seed):
    return dest + src + struct.pack(">H", ETHERTYPE) + payload(length, seed)


def read_exactly(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise EOFError("the emulator closed its end")
        data += chunk
    return data


def receive(sock):
    (length,) = struct.unpack(">I", read_exactly(sock, 4))
    return read_exactly(sock, length)


def check(got, src, length, seed):
    if not MIN_FRAME <= len(got) <= MAX_FRAME:
        return "bad: %d bytes is no Ethernet frame" % len(got)
    if got[0:6] != PEER:
        return "bad: to %s" % got[0:6].hex(":")
    if got[6:12] != src:
        return "bad: from %s" % got[6:12].hex(":")
    if got[6] & 1:
        return "bad: a group address as the source"
    (ethertype,) = struct.unpack(">H", got[12:14])
    if ethertype != ETHERTYPE:
        return "bad: EtherType 0x%04x" % ethertype
    if len(got) != length:
        return "bad: %d bytes, not %d" % (len(got), length)
    if got[HEADER:] != payload(length, seed):
        return "bad: payload differs"
    return "ok"


def main():
    sock = socket.socket(fileno=3)
    sock.settimeout(WAIT_SECONDS)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        verb, addr, length, seed = words[0], mac(words[1]), int(words[2]), int(words[3])
        if verb == "send":
            data = frame(addr, PEER, length, seed)
            sock.sendall(struct.pack(">I", len(data)) + data)
            answer = "sent"
        elif verb == "expect":
            try:
                answer = check(receive(sock), addr, length, seed)
            except (OSError, EOFError) as e:
                answer = "bad: %s" % e
        else:
            answer = "bad: unknown command " + verb
        print(answer, flush=True)


if __name__ == "__main__":
    main()
