/*
 * The stand-in run in-process for one family, with the emulator driver's
 * in-process instance on top and every test-protocol command recorded on
 * its way in: for tests that check the exact texts the guest library
 * sends. One at a time (the in-process stand-in is process-wide); the
 * instance is quit and the stand-in stopped when the fixture goes.
 *
 *   InprocStandin standin("aarch64", "-m 64");
 *   ... library calls on standin.yts() ...
 *   EXPECT_EQ(standin.take_commands(), (std::vector<std::string>{"read 0x... 0x4\n"}));
 */
#ifndef TESTS_SUPPORT_INPROC_STANDIN_H
#define TESTS_SUPPORT_INPROC_STANDIN_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "probes/core/libytest.h"
#include "standin/machine.h"
#include "standin/standin.h"
#include "tests/support/error.h"

class InprocStandin {
public:
    InprocStandin(const char *family, const char *args)
    {
        current_ = this;
        Error *err = nullptr;
        started_ = standin_inproc_start(family, args, ytest_client_inproc_recv, &yts_, &err);
        EXPECT_TRUE(started_) << take_error(err);
        if (started_) {
            ytest_inproc_init(&yts_, false, family, record_and_send);
            commands_.clear(); /* the driver's own endianness query */
        }
    }
    ~InprocStandin()
    {
        if (started_) {
            ytest_quit(yts_);
            standin_inproc_stop();
        }
        current_ = nullptr;
    }
    InprocStandin(const InprocStandin &) = delete;
    InprocStandin &operator=(const InprocStandin &) = delete;

    YTestState *yts() const { return yts_; }
    /* The stand-in's machine, for what its devices recorded. */
    StandinMachine *machine() const { return standin_inproc_machine(); }
    /* The commands sent since the start or the last call, in order. */
    std::vector<std::string> take_commands()
    {
        std::vector<std::string> taken;
        taken.swap(commands_);
        return taken;
    }

private:
    static void record_and_send(void *s, const char *text)
    {
        current_->commands_.push_back(text);
        standin_inproc_send(s, text);
    }

    static inline InprocStandin *current_ = nullptr;
    YTestState *yts_ = nullptr;
    bool started_ = false;
    std::vector<std::string> commands_;
};

#endif
