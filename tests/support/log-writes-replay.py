#!/usr/bin/python3
"""An independent reader of write logs in the device-mapper log-writes format.

    log-writes-replay.py LOG IMAGE [FLUSHES]

Checks the superblock of LOG (magic, version, sector size), then walks
exactly the records it counts, never reading past the end of LOG, and
replays them onto IMAGE in place: a write (or zero write) copies its data
sectors, a discard fills its range with zeroes, a flush does nothing. With
FLUSHES, the replay stops after that many flush records. Prints one line,
"records N flushes F sectorsize S", and exits 1 with a reason on a log it
cannot trust.

Written from the format's description alone (superblock: magic, version,
record count as 64-bit little-endian values, then the 32-bit sector size;
record header: sector, number of sectors, flags, data length as 64-bit
values; every record starts at a sector boundary); standard library only.
"""

import os
import struct
import sys

MAGIC = 0x6A736677736872
VERSION = 1
FLUSH = 0x1
DISCARD = 0x4
VALID_FLAGS = 0xF


def fail(reason):
    print(reason, file=sys.stderr)
    sys.exit(1)


def read_exact(log, offset, length, log_size, what):
    if offset + length > log_size:
        fail("%s at byte %d runs past the log's end (%d bytes)" % (what, offset, log_size))
    log.seek(offset)
    data = log.read(length)
    if len(data) != length:
        fail("short read of %s at byte %d" % (what, offset))
    return data


def replay(log_path, image_path, max_flushes):
    log_size = os.path.getsize(log_path)
    with open(log_path, "rb") as log, open(image_path, "r+b") as image:
        magic, version, count, sectorsize = struct.unpack(
            "<QQQI", read_exact(log, 0, 28, log_size, "superblock"))
        if magic != MAGIC:
            fail("bad magic 0x%x" % magic)
        if version != VERSION:
            fail("unsupported version %d" % version)
        if sectorsize < 32 or sectorsize & (sectorsize - 1):
            fail("bad sector size %d" % sectorsize)

        sector = 1
        flushes = 0
        replayed = 0
        for index in range(count):
            if max_flushes is not None and flushes >= max_flushes:
                break
            header = read_exact(log, sector * sectorsize, 32, log_size, "record %d" % index)
            first, number, flags, _ = struct.unpack("<QQQQ", header)
            if flags & ~VALID_FLAGS:
                fail("record %d has invalid flags 0x%x" % (index, flags))
            sector += 1
            replayed += 1
            if flags & FLUSH:
                flushes += 1
                continue
            image.seek(first * sectorsize)
            if flags & DISCARD:
                image.write(bytes(number * sectorsize))
                continue
            data = read_exact(log, sector * sectorsize, number * sectorsize, log_size,
                              "data of record %d" % index)
            image.write(data)
            sector += number
        print("records %d flushes %d sectorsize %d" % (replayed, flushes, sectorsize))


def main():
    if len(sys.argv) not in (3, 4):
        fail("usage: log-writes-replay.py LOG IMAGE [FLUSHES]")
    replay(sys.argv[1], sys.argv[2], int(sys.argv[3]) if len(sys.argv) == 4 else None)


if __name__ == "__main__":
    main()
