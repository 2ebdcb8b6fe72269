/*
 * A fake persistent-reservation helper in python3 (standard library only,
 * socket.recv_fds), speaking the helper's wire protocol on a Unix socket:
 * it sends 4 bytes of feature flags, reads the client's 4, then for each
 * command reads the 16-byte CDB with the device's descriptor, and for
 * PERSISTENT RESERVE OUT the parameter list of the CDB's length (bytes
 * 7-8). Before replying it prints one line per event:
 *
 *     handshake <hex of the client's 4 bytes>
 *     cmd <hex CDB> <hex parameter list> <st_rdev of the descriptor> <fds received>
 *
 * Modes (the second argument):
 *     good        status GOOD; an IN command gets `size` bytes of data
 *                 (0x40, 0x41, ...), size being the third argument
 *     check       CHECK CONDITION with 96 sense bytes 0x80, 0x81, ...
 *     close       closes each connection right after the handshake
 *     short       sends 50 bytes of the reply and closes
 *     size        status GOOD announcing the third argument as data size
 *                 (sent as a signed 32-bit number), with no data after it
 *
 *     PrHelperPeer helper(dir.path("pr.sock"), "good", 8);
 *     ... connect a "pr-manager-helper" with path=helper.path() ...
 *     EXPECT_EQ(helper.next(), "handshake 00000000");
 */
#ifndef TESTS_SUPPORT_PR_HELPER_PEER_H
#define TESTS_SUPPORT_PR_HELPER_PEER_H

#include <memory>
#include <string>

#include "tests/support/python-peer.h"

inline constexpr char PR_HELPER_PEER_SCRIPT[] = R"PY(
import os, socket, struct, sys, threading

path, mode, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
# The test ends the helper by closing its standard input.
threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
srv.bind(path)
srv.listen(4)
print("ready", flush=True)

def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data

def serve(conn):
    conn.sendall(struct.pack(">I", 0x12345678))
    print("handshake " + read_exact(conn, 4).hex(), flush=True)
    if mode == "close":
        return
    while True:
        cdb, fds, _, _ = socket.recv_fds(conn, 16, 4)
        if not cdb:
            return
        if len(cdb) < 16:
            cdb += read_exact(conn, 16 - len(cdb))
        rdev = -1
        if fds:
            rdev = os.fstat(fds[0]).st_rdev
        for fd in fds:
            os.close(fd)
        params = b""
        if cdb[0] == 0x5f:
            params = read_exact(conn, (cdb[7] << 8) | cdb[8])
        print("cmd %s %s %d %d" % (cdb.hex(), params.hex() or "-", rdev, len(fds)), flush=True)
        if mode == "short":
            conn.sendall(bytes(50))
            return
        if mode == "check":
            conn.sendall(struct.pack(">ii", 2, 0) + bytes(range(0x80, 0x80 + 96)))
            continue
        if mode == "size":
            conn.sendall(struct.pack(">ii", 0, size) + bytes(96))
            continue
        data = b""
        if cdb[0] == 0x5e:
            data = bytes((0x40 + i) & 0xff for i in range(size))
        conn.sendall(struct.pack(">ii", 0, len(data)) + bytes(96) + data)

while True:
    conn, _ = srv.accept()
    try:
        serve(conn)
    except (EOFError, ConnectionError):
        pass
    conn.close()
)PY";

class PrHelperPeer {
public:
    PrHelperPeer(const std::string &path, const std::string &mode, int size = 0) : path_(path)
    {
        peer_ = std::make_unique<PythonPeer>(
            PR_HELPER_PEER_SCRIPT, std::vector<std::string>{path, mode, std::to_string(size)});
        ready_ = peer_->read_line() == "ready";
    }

    ~PrHelperPeer() { stop(); }

    PrHelperPeer(const PrHelperPeer &) = delete;
    PrHelperPeer &operator=(const PrHelperPeer &) = delete;

    bool ready() const { return ready_; }
    const std::string &path() const { return path_; }

    /* The next line the helper printed; blocks until there is one. */
    std::string next() { return peer_->read_line(); }

    /* Ends the helper (its socket file stays, with nothing listening). */
    void stop() { peer_.reset(); }

private:
    std::string path_;
    std::unique_ptr<PythonPeer> peer_;
    bool ready_ = false;
};

#endif
