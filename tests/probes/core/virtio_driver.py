"""An independent virtio driver for the stand-in, written from the virtio
standard (version 1.x: split virtqueues, the MMIO transport's version-2
registers, the PCI transport's vendor capabilities and common
configuration, the entropy and block devices) and nothing else: its ring
code, register tables and request layouts are its own.

Everything goes through the text test protocol, one command a line, as a
guest driver would reach the hardware: typed register accesses, base64
transfers of guest memory, and the PC's configuration ports. Ring
structures are packed little-endian with struct, as version 1 lays them out.

fake-emulator.py's client role runs these checks: the entropy device over
MMIO version 2 on the AArch64 virt board, and the block device over modern
PCI on the PC, writing blocks and reading them back (also from the host
file behind the drive), then changing its capacity with the test-only
configuration trigger.
"""
import base64
import os
import struct
import tempfile

VIRTIO_F_VERSION_1 = 32
STATUS_ACK, STATUS_DRIVER, STATUS_DRIVER_OK, STATUS_FEATURES_OK = 1, 2, 4, 8
DESC_F_NEXT, DESC_F_WRITE = 1, 2


class Guest:
    """Guest memory, device registers and ports over the test protocol."""

    SUFFIX = {1: "b", 2: "w", 4: "l", 8: "q"}

    def __init__(self, client):
        self.t = client

    def _ok(self, command):
        reply = self.t.cmd(command + "\n")
        if not reply.startswith("OK"):
            raise AssertionError("%r answered %r" % (command, reply))
        return reply

    def read(self, size, addr):
        return int(self._ok("read%s 0x%x" % (self.SUFFIX[size], addr)).split()[1], 16)

    def write(self, size, addr, value):
        self._ok("write%s 0x%x 0x%x" % (self.SUFFIX[size], addr, value))

    def inp(self, size, port):
        return int(self._ok("in%s 0x%x" % (self.SUFFIX[size], port)).split()[1], 16)

    def out(self, size, port, value):
        self._ok("out%s 0x%x 0x%x" % (self.SUFFIX[size], port, value))

    def put(self, addr, data):
        self._ok("b64write 0x%x 0x%x %s" % (addr, len(data), base64.b64encode(data).decode()))

    def get(self, addr, length):
        return base64.b64decode(self._ok("b64read 0x%x 0x%x" % (addr, length)).split()[1])

    def command(self, command):
        return self._ok(command)


class SplitRing:
    """One split virtqueue: descriptor table, available ring, used ring."""

    def __init__(self, guest, base, num):
        self.g, self.num = guest, num
        self.desc = base
        self.avail = base + 16 * num
        self.used = (self.avail + 6 + 2 * num + 4095) // 4096 * 4096
        self.avail_idx = 0
        self.next_desc = 0
        self.g.put(self.desc, bytes(16 * num))
        self.g.put(self.avail, bytes(6 + 2 * num))
        self.g.put(self.used, bytes(6 + 8 * num))

    def add(self, buffers):
        """Chains (address, length, device-writable) buffers and makes them available."""
        if self.next_desc + len(buffers) > self.num:
            self.next_desc = 0
        head = self.next_desc
        table = b""
        for i, (addr, length, writable) in enumerate(buffers):
            last = i == len(buffers) - 1
            flags = (0 if last else DESC_F_NEXT) | (DESC_F_WRITE if writable else 0)
            table += struct.pack("<QIHH", addr, length, flags, 0 if last else head + i + 1)
        self.g.put(self.desc + 16 * head, table)
        self.next_desc += len(buffers)
        # The ring entry before the index that publishes it.
        self.g.put(self.avail + 4 + 2 * (self.avail_idx % self.num), struct.pack("<H", head))
        self.avail_idx = (self.avail_idx + 1) & 0xffff
        self.g.put(self.avail + 2, struct.pack("<H", self.avail_idx))
        return head

    def used_idx(self):
        return struct.unpack("<H", self.g.get(self.used + 2, 2))[0]

    def used_elem(self, idx):
        return struct.unpack("<II", self.g.get(self.used + 4 + 8 * (idx % self.num), 8))


def expect(got, want, what):
    if got != want:
        raise AssertionError("%s: got %r, expected %r" % (what, got, want))


# ---- MMIO transport, version 2 ----

MMIO_MAGIC, MMIO_VERSION, MMIO_DEVICE_ID = 0x000, 0x004, 0x008
MMIO_DEVICE_FEATURES, MMIO_DEVICE_FEATURES_SEL = 0x010, 0x014
MMIO_DRIVER_FEATURES, MMIO_DRIVER_FEATURES_SEL = 0x020, 0x024
MMIO_QUEUE_SEL, MMIO_QUEUE_NUM_MAX, MMIO_QUEUE_NUM = 0x030, 0x034, 0x038
MMIO_QUEUE_READY, MMIO_QUEUE_NOTIFY = 0x044, 0x050
MMIO_INTERRUPT_STATUS, MMIO_INTERRUPT_ACK, MMIO_STATUS = 0x060, 0x064, 0x070
MMIO_QUEUE_DESC, MMIO_QUEUE_DRIVER, MMIO_QUEUE_DEVICE = 0x080, 0x090, 0x0a0


def mmio_entropy(guest, base, ram):
    """Entropy (device 4) through QueueReady; a 64-byte buffer comes back full."""
    reg = lambda off: guest.read(4, base + off)
    set_reg = lambda off, v: guest.write(4, base + off, v)
    expect(reg(MMIO_MAGIC), 0x74726976, "magic")
    expect(reg(MMIO_VERSION), 2, "version")
    expect(reg(MMIO_DEVICE_ID), 4, "device ID")
    set_reg(MMIO_STATUS, 0)
    set_reg(MMIO_STATUS, STATUS_ACK | STATUS_DRIVER)
    set_reg(MMIO_DEVICE_FEATURES_SEL, 1)
    offered = reg(MMIO_DEVICE_FEATURES) << 32
    expect(bool(offered >> VIRTIO_F_VERSION_1 & 1), True, "VERSION_1 offered")
    set_reg(MMIO_DRIVER_FEATURES_SEL, 0)
    set_reg(MMIO_DRIVER_FEATURES, 0)
    set_reg(MMIO_DRIVER_FEATURES_SEL, 1)
    set_reg(MMIO_DRIVER_FEATURES, 1 << (VIRTIO_F_VERSION_1 - 32))
    set_reg(MMIO_STATUS, STATUS_ACK | STATUS_DRIVER | STATUS_FEATURES_OK)
    expect(reg(MMIO_STATUS), 0xb, "status after FEATURES_OK")

    set_reg(MMIO_QUEUE_SEL, 0)
    expect(reg(MMIO_QUEUE_READY), 0, "queue ready before set-up")
    if reg(MMIO_QUEUE_NUM_MAX) < 8:
        raise AssertionError("queue too small")
    ring = SplitRing(guest, ram + 0x100000, 8)
    set_reg(MMIO_QUEUE_NUM, 8)
    for off, addr in ((MMIO_QUEUE_DESC, ring.desc), (MMIO_QUEUE_DRIVER, ring.avail),
                      (MMIO_QUEUE_DEVICE, ring.used)):
        set_reg(off, addr & 0xffffffff)
        set_reg(off + 4, addr >> 32)
    set_reg(MMIO_QUEUE_READY, 1)
    expect(reg(MMIO_QUEUE_READY), 1, "queue ready")
    set_reg(MMIO_STATUS, 0xf)

    buf = ram + 0x200000
    guest.put(buf, bytes(64))
    head = ring.add([(buf, 64, True)])
    set_reg(MMIO_QUEUE_NOTIFY, 0)
    expect(ring.used_idx(), 1, "used index")
    expect(ring.used_elem(0), (head, 64), "used element")
    expect(reg(MMIO_INTERRUPT_STATUS) & 1, 1, "queue interrupt")
    set_reg(MMIO_INTERRUPT_ACK, 1)
    expect(reg(MMIO_INTERRUPT_STATUS), 0, "interrupt acknowledged")
    if guest.get(buf, 64) == bytes(64):
        raise AssertionError("the entropy buffer stayed zero")
    expect(guest.command("virtio_notifications /machine/peripheral/rng 0"), "OK 0x1",
           "notification count")


# ---- PCI transport, modern interface ----

PCI_CAP_VENDOR = 0x09
CAP_COMMON, CAP_NOTIFY, CAP_ISR, CAP_DEVICE = 1, 2, 3, 4
C_DFSELECT, C_DF, C_GFSELECT, C_GF = 0x00, 0x04, 0x08, 0x0c
C_NUM_QUEUES, C_STATUS, C_Q_SELECT, C_Q_SIZE = 0x12, 0x14, 0x16, 0x18
C_Q_ENABLE, C_Q_NOTIFY_OFF, C_Q_DESC, C_Q_DRIVER, C_Q_DEVICE = 0x1c, 0x1e, 0x20, 0x28, 0x30
BLK_T_IN, BLK_T_OUT = 0, 1
BLK_S_OK, BLK_S_IOERR = 0, 1
BAR_BASE = 0xe0010000


class PciFunction:
    """Configuration space of bus 0, one device, through ports 0xcf8 and 0xcfc."""

    def __init__(self, guest, slot):
        self.g, self.slot = guest, slot

    def read(self, size, off):
        self.g.out(4, 0xcf8, 0x80000000 | self.slot << 11 | off & 0xfc)
        return self.g.inp(size, 0xcfc + (off & 3))

    def write(self, size, off, value):
        self.g.out(4, 0xcf8, 0x80000000 | self.slot << 11 | off & 0xfc)
        self.g.out(size, 0xcfc + (off & 3), value)

    def virtio_caps(self):
        caps, at = {}, self.read(1, 0x34)
        while at:
            if self.read(1, at) == PCI_CAP_VENDOR:
                kind = self.read(1, at + 3)
                cap = {"bar": self.read(1, at + 4), "offset": self.read(4, at + 8),
                       "length": self.read(4, at + 12)}
                if kind == CAP_NOTIFY:
                    cap["multiplier"] = self.read(4, at + 16)
                caps.setdefault(kind, cap)  # the first of a kind counts
            at = self.read(1, at + 1)
        return caps


def pci_block(guest, drive_path, sectors):
    """Block (device 2) over the modern interface: write, read back, read past the end."""
    fn = PciFunction(guest, 4)
    expect(fn.read(2, 0x00), 0x1af4, "vendor")
    expect(fn.read(2, 0x2e), 2, "subsystem: the block type")
    expect(bool(fn.read(2, 0x06) & 0x10), True, "capability list")
    caps = fn.virtio_caps()
    for kind in (CAP_COMMON, CAP_NOTIFY, CAP_ISR, CAP_DEVICE):
        if kind not in caps:
            raise AssertionError("no structure of type %d" % kind)
    bar = caps[CAP_COMMON]["bar"]
    fn.write(4, 0x10 + 4 * bar, BAR_BASE)
    fn.write(4, 0x14 + 4 * bar, 0)
    fn.write(2, 0x04, 0x6)  # memory decoding and bus mastering
    common = BAR_BASE + caps[CAP_COMMON]["offset"]
    device = BAR_BASE + caps[CAP_DEVICE]["offset"]

    guest.write(1, common + C_STATUS, 0)
    guest.write(1, common + C_STATUS, STATUS_ACK | STATUS_DRIVER)
    guest.write(4, common + C_DFSELECT, 1)
    expect(guest.read(4, common + C_DF) & 1, 1, "VERSION_1 offered")
    guest.write(4, common + C_GFSELECT, 0)
    guest.write(4, common + C_GF, 0)
    guest.write(4, common + C_GFSELECT, 1)
    guest.write(4, common + C_GF, 1)
    guest.write(1, common + C_STATUS, 0xb)
    expect(guest.read(1, common + C_STATUS), 0xb, "status after FEATURES_OK")
    expect(guest.read(2, common + C_NUM_QUEUES), 1, "queues")
    capacity = guest.read(4, device) | guest.read(4, device + 4) << 32
    expect(capacity, sectors, "capacity")

    guest.write(2, common + C_Q_SELECT, 0)
    guest.write(2, common + C_Q_SIZE, 16)
    ring = SplitRing(guest, 0x100000, 16)
    for off, addr in ((C_Q_DESC, ring.desc), (C_Q_DRIVER, ring.avail), (C_Q_DEVICE, ring.used)):
        guest.write(4, common + off, addr & 0xffffffff)
        guest.write(4, common + off + 4, addr >> 32)
    guest.write(2, common + C_Q_ENABLE, 1)
    notify = (BAR_BASE + caps[CAP_NOTIFY]["offset"] +
              guest.read(2, common + C_Q_NOTIFY_OFF) * caps[CAP_NOTIFY]["multiplier"])
    guest.write(1, common + C_STATUS, 0xf)

    header, data, status = 0x200000, 0x201000, 0x203000

    def request(kind, sector, payload=None, length=0):
        guest.put(header, struct.pack("<IIQ", kind, 0, sector))
        guest.put(status, b"\xee")
        if payload is not None:
            guest.put(data, payload)
            bufs = [(header, 16, False), (data, len(payload), False), (status, 1, True)]
        else:
            bufs = [(header, 16, False), (data, length, True), (status, 1, True)]
        done = ring.used_idx()
        head = ring.add(bufs)
        guest.write(2, notify, 0)
        expect(ring.used_idx(), (done + 1) & 0xffff, "block request completed")
        expect(ring.used_elem(done)[0], head, "used head")
        return guest.get(status, 1)[0], ring.used_elem(done)[1]

    written = bytes((i * 7 + 3) & 0xff for i in range(1024))
    expect(request(BLK_T_OUT, 3, payload=written), (BLK_S_OK, 1), "write")
    expect(request(BLK_T_IN, 3, length=1024), (BLK_S_OK, 1025), "read")
    expect(guest.get(data, 1024), written, "the sectors read back")
    with open(drive_path, "rb") as f:
        f.seek(3 * 512)
        expect(f.read(1024), written, "the host file at sector 3")
    expect(request(BLK_T_IN, sectors - 1, length=1024)[0], BLK_S_IOERR, "read past the end")

    # The test-only trigger: a new capacity and the ISR's configuration bit, cleared by the read.
    isr = BAR_BASE + caps[CAP_ISR]["offset"]
    guest.read(1, isr)
    guest.command("virtio_config_change /machine/peripheral/blk 0x40")
    expect(guest.read(1, isr), 2, "configuration change in the ISR")
    expect(guest.read(1, isr), 0, "ISR after its read")
    expect(guest.read(4, device), 0x40, "capacity after the change")


def run(start):
    """start(family, arguments) -> (test-protocol client, stop function)."""
    t, stop = start("aarch64", ["-M", "virt", "-global", "virtio-mmio.force-legacy=false",
                                "-device", "virtio-rng-device,id=rng"])
    mmio_entropy(Guest(t), 0x0a003e00, 0x40000000)
    stop()

    sectors = 128
    fd, drive = tempfile.mkstemp(suffix=".img")
    try:
        os.write(fd, bytes(sectors * 512))
        os.close(fd)
        t, stop = start("x86_64", ["-drive", "id=d0,if=none,file=%s,format=raw" % drive,
                                   "-device", "virtio-blk-pci,id=blk,drive=d0,addr=04.0"])
        pci_block(Guest(t), drive, sectors)
        stop()
    finally:
        os.unlink(drive)
