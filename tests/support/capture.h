/*
 * Captures what a test writes to one of the standard descriptors.
 *
 *     CapturedOutput err(STDERR_FILENO);
 *     error_report("x");
 *     EXPECT_EQ(err.take(), "p: x\n");
 *
 * The descriptor is pointed at an unlinked temporary file rather than a pipe,
 * so output of any size never blocks the writer. The matching standard-I/O
 * stream is flushed on both edges so buffered text lands on the right side.
 * Not for use from several threads at once; nesting on one descriptor works.
 * Needs no test framework, so GLib test programs use it too; a descriptor
 * that cannot be redirected ends the program.
 */
#ifndef TESTS_SUPPORT_CAPTURE_H
#define TESTS_SUPPORT_CAPTURE_H

#include <glib.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

class CapturedOutput {
public:
    explicit CapturedOutput(int fd) : fd_(fd)
    {
        flush();
        file_ = memfd_create("captured-output", MFD_CLOEXEC);
        saved_ = dup(fd_);
        if (file_ < 0 || saved_ < 0 || dup2(file_, fd_) < 0) {
            g_error("cannot capture descriptor %d", fd_);
        }
    }

    ~CapturedOutput() { take(); }

    CapturedOutput(const CapturedOutput &) = delete;
    CapturedOutput &operator=(const CapturedOutput &) = delete;

    /* Ends the capture and returns everything written meanwhile. */
    std::string take()
    {
        if (saved_ < 0) {
            return text_;
        }
        flush();
        dup2(saved_, fd_);
        close(saved_);
        saved_ = -1;

        char buf[4096];
        ssize_t n;
        off_t off = 0;
        while ((n = pread(file_, buf, sizeof(buf), off)) > 0) {
            text_.append(buf, n);
            off += n;
        }
        close(file_);
        file_ = -1;
        return text_;
    }

private:
    void flush()
    {
        if (fd_ == STDOUT_FILENO) {
            fflush(stdout);
        } else if (fd_ == STDERR_FILENO) {
            fflush(stderr);
        }
    }

    int fd_;
    int file_ = -1;
    int saved_ = -1;
    std::string text_;
};

#endif
