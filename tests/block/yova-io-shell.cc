/*
 * yova-io-shell: a test-only front end of the I/O command interpreter. It
 * opens one backend, reads command lines from standard input (or takes them
 * from -c arguments), hands each to yovaio_command and exits with 0 when
 * every command returned 0 or more, 1 otherwise, 2 for a bad command line.
 *
 *     yova-io-shell [-n] [-m] [-S step_ns] [-c line]...
 *
 *     -n          no backend: commands that need one are refused
 *     -m          misaligned I/O buffers (yovaio_misalign)
 *     -S step_ns  every reading of the monotonic clock first moves it on by
 *                 step_ns, so each timed command takes exactly one step
 *     -c line     run this line; repeatable, in order; no standard input then
 *
 * Without -n the backend has no node; opening one from an option string
 * comes with node opening.
 */
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "block/block-backend.h"
#include "block/permission.h"
#include "util/async/main-loop.h"
#include "util/cutils.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/host-os.h"
#include "util/module.h"
#include "yova-io-cmds.h"

namespace {

std::atomic<int64_t> stepped_now{1000LL * 1000000000};
int64_t clock_step;

int64_t stepped_monotonic_ns(void)
{
    return stepped_now.fetch_add(clock_step, std::memory_order_relaxed) + clock_step;
}

void usage(const char *argv0)
{
    fprintf(stderr, "usage: %s [-n] [-m] [-S step_ns] [-c line]...\n", argv0);
}

/* Runs the lines; false when any of them failed. */
bool run_lines(BlockBackend *blk, const std::vector<std::string> &lines)
{
    bool ok = true;
    for (const std::string &line : lines) {
        ok &= yovaio_command(blk, line.c_str()) >= 0;
    }
    return ok;
}

bool run_stdin(BlockBackend *blk)
{
    bool ok = true;
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n;

    while ((n = getline(&line, &cap, stdin)) >= 0) {
        if (n > 0 && line[n - 1] == '\n') {
            line[n - 1] = '\0';
        }
        ok &= yovaio_command(blk, line) >= 0;
    }
    free(line);
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    bool with_backend = true;
    std::vector<std::string> lines;
    int c;

    error_init(argv[0]);
    while ((c = getopt(argc, argv, "c:mnS:")) != -1) {
        switch (c) {
        case 'c':
            lines.push_back(optarg);
            break;
        case 'm':
            yovaio_misalign = true;
            break;
        case 'n':
            with_backend = false;
            break;
        case 'S':
            if (yova_strtoi64(optarg, nullptr, 0, &clock_step) < 0 || clock_step <= 0) {
                usage(argv[0]);
                return 2;
            }
            yova_host_clock_slot(&yova_host_os.monotonic_ns).store(stepped_monotonic_ns);
            break;
        default:
            usage(argv[0]);
            return 2;
        }
    }
    if (optind != argc) {
        usage(argv[0]);
        return 2;
    }

    module_call_init(MODULE_INIT_BLOCK_DRIVER);
    yova_init_main_loop(&error_abort);
    BlockBackend *blk =
        with_backend ? blk_new(yova_get_aio_context(), 0, BLK_PERM_MASK_ALL) : nullptr;

    bool ok = lines.empty() ? run_stdin(blk) : run_lines(blk, lines);
    if (blk) {
        blk_unref(blk);
    }
    return ok ? 0 : 1;
}
