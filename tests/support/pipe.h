/*
 * A close-on-exec pipe for tests that talk over bare descriptors; the ends
 * still held are closed with the object, and an end handed over to code
 * that owns it from then on is released first.
 *
 *     Pipe p;
 *     write(p.fd[1], "x", 1);
 *     int end = p.release(0);   // now the caller's to close
 */
#ifndef TESTS_SUPPORT_PIPE_H
#define TESTS_SUPPORT_PIPE_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

class Pipe {
public:
    Pipe() { EXPECT_EQ(pipe2(fd, O_CLOEXEC), 0); }
    ~Pipe()
    {
        for (int f : fd) {
            if (f >= 0) {
                close(f);
            }
        }
    }
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;

    int release(int end)
    {
        int f = fd[end];
        fd[end] = -1;
        return f;
    }

    int fd[2] = {-1, -1};
};

#endif
