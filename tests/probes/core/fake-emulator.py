#!/usr/bin/python3
"""An independent peer for the emulator driver, in two roles.

As the emulator (installed as fake-system-x86_64 and started by the driver):
it checks its own argument words against FAKE_EMULATOR_ARGV (a JSON list),
connects to the test-protocol and machine-protocol sockets named in them, and
plays FAKE_EMULATOR_SCRIPT, a JSON list of steps:
  {"t_recv": text} / {"m_recv": text}   read exactly this from the test / YMP socket
  {"t_send": text} / {"m_send": text}   write this
  {"m_recv_fds": text}                  read this with descriptors attached; the
                                        contents of each descriptor are recorded
  {"m_recv_dump": base64}               read one "dump-guest-memory" command line and
                                        write these bytes into the file its "file:"
                                        protocol names
  {"close": true}                       close both sockets
Afterwards it waits for SIGTERM and exits 0. It writes what it saw (errors,
received descriptor contents) as JSON to FAKE_EMULATOR_REPORT.

As a client ("client BINARY"): it starts the stand-in emulator BINARY the way
the driver does and checks the stand-in's answers to both protocols, then
drives its virtio entropy and block devices with virtio_driver.py.
"""
import array
import base64
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile

report = {"errors": [], "fds": []}


def fail(message):
    report["errors"].append(message)
    sys.stderr.write("fake emulator: %s\n" % message)


def write_report():
    path = os.environ.get("FAKE_EMULATOR_REPORT")
    if path:
        with open(path, "w") as f:
            json.dump(report, f)


def option_value(argv, name):
    """The value after the option, with doubled commas made single."""
    for i, word in enumerate(argv[:-1]):
        if word == name:
            return argv[i + 1]
    return None


def chardev_path(spec):
    items, cur, i = [], "", 0
    while i < len(spec):
        if spec[i] == ",":
            if spec[i + 1:i + 2] == ",":
                cur += ","
                i += 2
                continue
            items.append(cur)
            cur = ""
        else:
            cur += spec[i]
        i += 1
    items.append(cur)
    return dict(item.split("=", 1) for item in items if "=" in item)["path"]


def connect(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    return s


def recv_exact(sock, n, fds=None):
    data = b""
    while len(data) < n:
        if fds is None:
            chunk = sock.recv(n - len(data))
        else:
            chunk, anc, _, _ = sock.recvmsg(n - len(data), socket.CMSG_SPACE(64 * 4))
            for level, kind, payload in anc:
                if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                    got = array.array("i")
                    got.frombytes(payload[:len(payload) - len(payload) % 4])
                    fds.extend(got)
        if not chunk:
            break
        data += chunk
    return data.decode()


def recv_line(sock):
    data = b""
    while not data.endswith(b"\n"):
        chunk = sock.recv(1)
        if not chunk:
            break
        data += chunk
    return data.decode()


def write_dump(sock, contents):
    """Plays a dump command: the file it names gets the given bytes."""
    line = recv_line(sock)
    try:
        command = json.loads(line)
        protocol = command["arguments"]["protocol"]
    except (ValueError, KeyError, TypeError):
        return line, "a dump-guest-memory command"
    if command.get("execute") != "dump-guest-memory" or not protocol.startswith("file:"):
        return line, "a dump-guest-memory command"
    with open(protocol[len("file:"):], "wb") as f:
        f.write(base64.b64decode(contents))
    return line, line


def emulator(argv):
    signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGTERM])
    expected = json.loads(os.environ.get("FAKE_EMULATOR_ARGV", "null"))
    if expected is not None and argv != expected:
        fail("argv %r, expected %r" % (argv, expected))
    tsock = connect(option_value(argv, "-ytest")[len("unix:"):].replace(",,", ","))
    msock = connect(chardev_path(option_value(argv, "-chardev")))
    socks = {"t": tsock, "m": msock}
    for step in json.loads(os.environ.get("FAKE_EMULATOR_SCRIPT", "[]")):
        if "close" in step:
            tsock.close()
            msock.close()
            continue
        if "m_recv_dump" in step:
            got, want = write_dump(msock, step["m_recv_dump"])
        elif "m_recv_fds" in step:
            want, fds = step["m_recv_fds"], []
            got = recv_exact(msock, len(want.encode()), fds)
            for fd in fds:
                report["fds"].append(os.pread(fd, 64, 0).decode())
                os.close(fd)
        else:
            (kind, text), = step.items()
            sock = socks[kind[0]]
            if kind.endswith("_send"):
                sock.sendall(text.encode())
                continue
            want = text
            got = recv_exact(sock, len(want.encode()))
        if got != want:
            fail("received %r, expected %r" % (got, want))
            write_report()
            tsock.close()
            msock.close()
            break
    write_report()
    signal.sigwait([signal.SIGTERM])
    sys.exit(0)


class LineClient:
    def __init__(self, sock):
        self.sock, self.buf = sock, b""

    def line(self):
        while b"\n" not in self.buf:
            chunk = self.sock.recv(65536)
            assert chunk, "stand-in closed the test socket"
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line.decode()

    def cmd(self, *parts):
        for part in parts:  # pieces of one line, in separate sends
            self.sock.sendall(part.encode())
        return self.line()


def expect(got, want):
    if got != want:
        raise AssertionError("got %r, expected %r" % (got, want))


def ymp(sock, decoder, text=None):
    if text is not None:
        sock.sendall(text.encode())
    buf = ""
    while True:
        buf += sock.recv(1).decode()
        try:
            return decoder.decode(buf)
        except ValueError:
            continue


class StandIn:
    """The stand-in started as the driver starts an emulator, both sockets accepted."""

    def __init__(self, binary, machine_args):
        self.tmp = tempfile.mkdtemp()
        self.listeners = []
        for name in ("t.sock", "m.sock"):
            lsock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            lsock.bind(os.path.join(self.tmp, name))
            lsock.listen(1)
            lsock.settimeout(50)
            self.listeners.append(lsock)
        args = [binary, "-ytest", "unix:" + os.path.join(self.tmp, "t.sock"), "-ytest-log",
                "/dev/null", "-chardev",
                "socket,path=%s,id=char0" % os.path.join(self.tmp, "m.sock"),
                "-mon", "chardev=char0,mode=control", "-display", "none", "-audio", "none"]
        self.proc = subprocess.Popen(args + machine_args + ["-accel", "ytest", "-accel", "ytest"])
        self.t = LineClient(self.listeners[0].accept()[0])
        self.m = self.listeners[1].accept()[0]

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        expect(self.proc.wait(timeout=30), 0)
        self.t.sock.close()
        self.m.close()
        for lsock in self.listeners:
            lsock.close()
        for name in ("t.sock", "m.sock"):
            os.unlink(os.path.join(self.tmp, name))
        os.rmdir(self.tmp)


def client(binary):
    standin = StandIn(binary, ["-machine", "q35", "-m", "16"])
    t, m = standin.t, standin.m
    dec = json.JSONDecoder()

    expect(t.cmd("endianness\n"), "OK little")
    expect(t.cmd("writeq 0x1000 0x1122334455667788\n"), "OK")
    expect(t.cmd("readl 0x1004\n"), "OK 0x11223344")
    expect(t.cmd("read 0x1000 0x3\n"), "OK 0x887766")
    expect(t.cmd("wri", "te 0x2000 0x2 0x", "abcd\n"), "OK")
    expect(t.cmd("readw 0x2000\n"), "OK 0xcdab")
    data = bytes(range(256)) * 64
    b64 = base64.b64encode(data).decode()
    expect(t.cmd("b64write 0x10000 0x4000 ", b64, "\n"), "OK")
    expect(t.cmd("b64read 0x10000 0x4000\n"), "OK " + b64)
    expect(t.cmd("memset 0x10000 0x10 0xa5\n"), "OK")
    expect(t.cmd("read 0x1000f 0x2\n"), "OK 0xa510")
    expect(t.cmd("readb 0xffffffffffffffff\n"), "OK 0x00")
    expect(t.cmd("writel 0xfffffffffffffffe 0x1\n"),
           "FAIL Access runs past the top of the address space")
    expect(t.cmd("memset 0x0 0xffffffffffffffff 0x00\n"), "FAIL Transfer too large")
    expect(t.cmd("inb 0x80\n"), "OK 0xff")
    expect(t.cmd("clock_step 100\n"), "OK 100")
    expect(t.cmd("clock_set 1000\n"), "OK 1000")
    expect(t.cmd("irq_intercept_in ioapic\n"), "OK")
    expect(t.cmd("set_irq_in ioapic unnamed-gpio-in 3 1\n"), "IRQ raise 3")
    expect(t.line(), "OK")
    expect(t.cmd("bogus\n"), "FAIL No command named 'bogus'")

    greeting = ymp(m, dec)
    expect(sorted(greeting["YMP"]), ["capabilities", "version"])
    early = ymp(m, dec, '{"execute": "query-status"}')
    expect(early["error"]["class"], "CommandNotFound")
    # However broken, one line draws one reply, and what comes back is JSON.
    broken = ymp(m, dec, "[" * 1100 + "]" * 1100 + "\n")
    expect(sorted(broken), ["error"])
    huge_id = ymp(m, dec, '{"execute": "query-status", "id": 1e999}\n')
    expect(sorted(huge_id), ["error"])
    expect(ymp(m, dec, '{"execute": "ymp_capabilities", "id": 7}'), {"return": {}, "id": 7})
    late = ymp(m, dec, '{"execute": "ymp_capabilities"}')
    expect(late["error"]["class"], "CommandNotFound")

    standin.stop()
    bad = subprocess.run([binary, "-bogus"], stderr=subprocess.PIPE)
    expect(bad.returncode, 1)

    # The virtio devices, driven by a driver of this script's own hand.
    import virtio_driver

    def start(family, args):
        name = os.path.join(os.path.dirname(binary), "yova-system-" + family)
        started = StandIn(name, ["-m", "16"] + args)
        return started.t, started.stop

    virtio_driver.run(start)
    print("stand-in answered as expected")


if __name__ == "__main__":
    if sys.argv[1:2] == ["client"]:
        client(sys.argv[2])
    else:
        emulator(sys.argv[1:])
