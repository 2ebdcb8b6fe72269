/*
 * A stand-in machine of one family built in-process from its command line
 * (options, board, "-device"s), with a test-protocol interpreter on it:
 *
 *   Board b("aarch64", {"-m", "64", "-device", "virtio-rng-device"});
 *   ASSERT_TRUE(b.ok()) << b.error();
 *   EXPECT_EQ(b.run("readl 0x0a003e00"), "OK 0x74726976");
 */
#ifndef TESTS_SUPPORT_STANDIN_BOARD_H
#define TESTS_SUPPORT_STANDIN_BOARD_H

#include <string>
#include <vector>

#include "standin/board.h"
#include "standin/machine.h"
#include "standin/options.h"
#include "standin/ytest-server.h"
#include "tests/support/error.h"

inline bool standin_board_collect(void *opaque, const char *text, size_t len)
{
    ((std::string *)opaque)->append(text, len);
    return true;
}

/* The arguments with one more option and its value at the end. */
inline std::vector<const char *> standin_board_args_with(std::vector<const char *> args,
                                                         const char *option, const char *value)
{
    args.push_back(option);
    args.push_back(value);
    return args;
}

/* A machine of one family from its options, with a test-protocol interpreter. */
class Board {
public:
    Board(const char *family, std::vector<const char *> args)
    {
        std::string program = std::string("yova-system-") + family;
        args.insert(args.begin(), program.c_str());
        Error *err = nullptr;
        ok_ = standin_options_parse(&opts_, args.size(), (char **)args.data(), &err) &&
              (m_ = standin_machine_new(opts_.machine, opts_.ram_size)) &&
              standin_board_init(m_, &opts_, nullptr, &err);
        error_ = err ? take_error(err) : "";
        if (m_) {
            t_ = standin_ytest_new(m_, nullptr, standin_board_collect, &out_, &error_abort);
        }
    }
    ~Board()
    {
        standin_ytest_free(t_);
        standin_machine_free(m_);
        standin_options_clear(&opts_);
    }

    bool ok() const { return ok_; }
    const std::string &error() const { return error_; }
    StandinMachine *machine() const { return m_; }
    const StandinOptions &opts() const { return opts_; }

    /* One command; its reply without the newline. */
    std::string run(const std::string &command)
    {
        out_.clear();
        std::string line = command + "\n";
        standin_ytest_feed(t_, line.data(), line.size());
        return out_.substr(0, out_.size() - 1);
    }

private:
    StandinOptions opts_ = {};
    StandinMachine *m_ = nullptr;
    StandinYtest *t_ = nullptr;
    std::string out_, error_;
    bool ok_ = false;
};

#endif
