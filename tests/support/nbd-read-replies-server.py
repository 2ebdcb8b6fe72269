#!/usr/bin/python3
"""A read-only NBD server whose structured read replies cover the request
the way the region of the read asks, for clients to be held to the rule
that a successful read is covered byte for byte by data and hole chunks.

    nbd-read-replies-server.py SOCKET_PATH

Listens on the Unix socket, prints "ready" and serves one client after the
other until it is killed. The export is REGIONS MiB long; a read at offset
o is answered by the shape of region o // 1 MiB:

    0 none      no data chunk, only the final none chunk
    1 half      one data chunk over the first half of the request
    2 hole      data over the first half, a hole over the second
    3 exact     one data chunk over the whole request
    4 overlap   data over the first half and 512 bytes more, a hole over
                the second half

Data bytes are (offset + i) % 251 for the byte at offset + i. The handshake
is fixed newstyle without zeroes; structured replies are granted, every
other option but INFO and GO refused as unsupported.
"""
import os
import socket
import struct
import sys

MIB = 1 << 20
SHAPES = ["none", "half", "hole", "exact", "overlap"]
SIZE = len(SHAPES) * MIB

NBDMAGIC = 0x4E42444D41474943
IHAVEOPT = 0x49484156454F5054
REPLY_MAGIC = 0x3E889045565A9
REQUEST_MAGIC = 0x25609513
SIMPLE_MAGIC = 0x67446698
CHUNK_MAGIC = 0x668E33EF

OPT_EXPORT_NAME, OPT_ABORT, OPT_INFO, OPT_GO, OPT_STRUCTURED = 1, 2, 6, 7, 8
REP_ACK, REP_INFO, REP_ERR_UNSUP = 1, 3, 0x80000001
FLAG_HAS_FLAGS, FLAG_READ_ONLY = 1, 2
CMD_READ, CMD_DISC = 0, 2
CHUNK_NONE, CHUNK_DATA, CHUNK_HOLE = 0, 1, 2
FLAG_DONE = 1
NBD_EINVAL = 22


def recv_exact(conn, n):
    buf = b""
    while len(buf) < n:
        part = conn.recv(n - len(buf))
        if not part:
            raise EOFError
        buf += part
    return buf


def data(offset, length):
    return bytes((offset + i) % 251 for i in range(length))


def option_reply(conn, opt, rtype, payload=b""):
    conn.sendall(struct.pack(">QIII", REPLY_MAGIC, opt, rtype, len(payload)) + payload)


def negotiate(conn):
    """True when the client went on to transmission with structured replies."""
    conn.sendall(struct.pack(">QQH", NBDMAGIC, IHAVEOPT, 3))
    recv_exact(conn, 4)
    structured = False
    while True:
        _, opt, length = struct.unpack(">QII", recv_exact(conn, 16))
        recv_exact(conn, length)
        if opt == OPT_STRUCTURED:
            structured = True
            option_reply(conn, opt, REP_ACK)
        elif opt in (OPT_INFO, OPT_GO):
            info = struct.pack(">HQH", 0, SIZE, FLAG_HAS_FLAGS | FLAG_READ_ONLY)
            option_reply(conn, opt, REP_INFO, info)
            option_reply(conn, opt, REP_ACK)
            if opt == OPT_GO:
                return structured
        elif opt == OPT_ABORT:
            option_reply(conn, opt, REP_ACK)
            return False
        elif opt == OPT_EXPORT_NAME:
            return False
        else:
            option_reply(conn, opt, REP_ERR_UNSUP)


def chunk(conn, flags, ctype, cookie, payload):
    conn.sendall(struct.pack(">IHHQI", CHUNK_MAGIC, flags, ctype, cookie, len(payload)) + payload)


def answer_read(conn, cookie, offset, length):
    shape = SHAPES[min(offset // MIB, len(SHAPES) - 1)]
    half = length // 2
    if shape == "none":
        chunk(conn, FLAG_DONE, CHUNK_NONE, cookie, b"")
    elif shape == "half":
        chunk(conn, FLAG_DONE, CHUNK_DATA, cookie,
              struct.pack(">Q", offset) + data(offset, half))
    elif shape == "exact":
        chunk(conn, FLAG_DONE, CHUNK_DATA, cookie,
              struct.pack(">Q", offset) + data(offset, length))
    else:
        first = half + 512 if shape == "overlap" else half
        chunk(conn, 0, CHUNK_DATA, cookie, struct.pack(">Q", offset) + data(offset, first))
        chunk(conn, FLAG_DONE, CHUNK_HOLE, cookie,
              struct.pack(">QI", offset + half, length - half))


def serve(conn):
    if not negotiate(conn):
        return
    while True:
        magic, _, ctype, cookie, offset, length = struct.unpack(">IHHQQI", recv_exact(conn, 28))
        if magic != REQUEST_MAGIC or ctype == CMD_DISC:
            return
        if ctype == CMD_READ and length:
            answer_read(conn, cookie, offset, length)
        else:
            conn.sendall(struct.pack(">IIQ", SIMPLE_MAGIC, NBD_EINVAL, cookie))


def main(argv):
    path = argv[1]
    if os.path.exists(path):
        os.unlink(path)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(4)
    print("ready", flush=True)
    while True:
        conn, _ = listener.accept()
        try:
            serve(conn)
        except (EOFError, ConnectionError):
            pass
        finally:
            conn.close()


if __name__ == "__main__":
    main(sys.argv)
