/*
 * Two connected Unix-domain stream sockets (close-on-exec), for tests that
 * talk over bare descriptors; both are closed with the object unless a
 * test hands one over to code that owns it from then on.
 *
 *     UnixSocketPair sp;
 *     write(sp.fd[0], "x", 1);
 *     int end = sp.release(1);   // now the caller's to close
 */
#ifndef TESTS_SUPPORT_SOCKET_PAIR_H
#define TESTS_SUPPORT_SOCKET_PAIR_H

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "util/oslib-posix.h"

class UnixSocketPair {
public:
    UnixSocketPair()
    {
        if (yova_socketpair(AF_UNIX, SOCK_STREAM, 0, fd) < 0) {
            ADD_FAILURE() << "cannot make a socket pair: " << strerror(errno);
        }
    }

    ~UnixSocketPair()
    {
        for (int f : fd) {
            if (f >= 0) {
                close(f);
            }
        }
    }

    UnixSocketPair(const UnixSocketPair &) = delete;
    UnixSocketPair &operator=(const UnixSocketPair &) = delete;

    /* Hands end i over to the caller, who closes it. */
    int release(int i)
    {
        int f = fd[i];
        fd[i] = -1;
        return f;
    }

    int fd[2] = {-1, -1};
};

#endif
