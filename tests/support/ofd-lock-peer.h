/*
 * Another process holding and testing open-file-description locks on single
 * bytes of a file, as a second program using an image would. It runs under
 * /usr/bin/python3 (PythonPeer) and answers one line per command:
 *
 *     OfdLockPeer peer(path);
 *     peer.lock(201, false);      // a shared lock on byte 201: true when taken
 *     peer.test(100);             // "free", or "r"/"w": the kind of lock in the way
 *
 * Its locks last until the object goes. The file is opened read-write.
 */
#ifndef TESTS_SUPPORT_OFD_LOCK_PEER_H
#define TESTS_SUPPORT_OFD_LOCK_PEER_H

#include <string>

#include "tests/support/python-peer.h"

inline constexpr char OFD_LOCK_PEER_SCRIPT[] = R"(
import fcntl, os, struct, sys
F_OFD_GETLK, F_OFD_SETLK = 36, 37
fd = os.open(sys.argv[1], os.O_RDWR)
def flock(kind, byte):
    return struct.pack('hh4xqqi4x', kind, os.SEEK_SET, byte, 1, 0)
print('ready', flush=True)
for line in sys.stdin:
    cmd, byte, *rest = line.split()
    byte = int(byte)
    if cmd == 'lock':
        kind = fcntl.F_WRLCK if rest[0] == 'w' else fcntl.F_RDLCK
        try:
            fcntl.fcntl(fd, F_OFD_SETLK, flock(kind, byte))
            print('ok', flush=True)
        except OSError:
            print('busy', flush=True)
    else:
        got = fcntl.fcntl(fd, F_OFD_GETLK, flock(fcntl.F_WRLCK, byte))
        kind = struct.unpack('hh4xqqi4x', got)[0]
        print({fcntl.F_UNLCK: 'free', fcntl.F_RDLCK: 'r', fcntl.F_WRLCK: 'w'}[kind], flush=True)
)";

class OfdLockPeer {
public:
    explicit OfdLockPeer(const std::string &path) : peer_(OFD_LOCK_PEER_SCRIPT, {path})
    {
        ready_ = peer_.read_line() == "ready";
    }

    bool ready() const { return ready_; }

    bool lock(int byte, bool exclusive)
    {
        peer_.write_line("lock " + std::to_string(byte) + (exclusive ? " w" : " r"));
        return peer_.read_line() == "ok";
    }

    std::string test(int byte)
    {
        peer_.write_line("test " + std::to_string(byte));
        return peer_.read_line();
    }

private:
    PythonPeer peer_;
    bool ready_ = false;
};

#endif
