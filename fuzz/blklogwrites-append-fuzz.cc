/*
 * libFuzzer target for appending to a write log: each input is the whole
 * log child (an in-memory node of the test block driver, as long as the
 * input) of a "blklogwrites" node opened with "log-append" over an
 * in-memory data child. The open must end with exactly one of a node and
 * an error, in a bounded number of header reads however large the counts
 * the input claims, and leave no node behind.
 *
 * Nodes are read-only: the open only reads the log, and closing a
 * read-only node writes nothing.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <mutex>
#include <string>

#include "block/graph/block-internal.h"
#include "block/graph/block.h"
#include "tests/support/test-block-driver.h"
#include "util/async/main-loop.h"
#include "util/error.h"
#include "util/module.h"
#include "yobject/ydict.h"

namespace {

TestBlockDriver *log_driver;

void settle(void)
{
    while (aio_poll(yova_get_aio_context(), false)) {
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    yova_init_main_loop(&error_abort);
    bdrv_init();
    log_driver = test_block_driver_registered(TEST_DRIVER_PROTOCOL, "fz-log");
    test_block_driver_fill_io(log_driver, TEST_IO_PLAIN);
    TestBlockDriver *data = test_block_driver_registered(TEST_DRIVER_PROTOCOL, "fz-data");
    test_block_driver_fill_io(data, TEST_IO_PLAIN);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    if (size > 65536) {
        return 0;
    }
    {
        std::lock_guard<std::mutex> guard(log_driver->data_lock);
        log_driver->data.assign(input, input + size);
    }
    std::string log_size = std::to_string(size);
    YDict *options = test_options({{"driver", "blklogwrites"},
                                   {"log-append", "on"},
                                   {"read-only", "on"},
                                   {"file.driver", "fz-data"},
                                   {"file.size", "1M"},
                                   {"log.driver", "fz-log"},
                                   {"log.size", log_size.c_str()}});
    Error *err = nullptr;
    BlockDriverState *bs = bdrv_open(nullptr, nullptr, options, 0, &err);
    if (!bs == !err) {
        fprintf(stderr, "blklogwrites-append-fuzz: %s\n",
                bs ? "a node with an error" : "no node, no error");
        abort();
    }
    error_free(err);
    bdrv_unref(bs);
    settle();
    if (!YTAILQ_EMPTY(&all_bdrv_states)) {
        fprintf(stderr, "blklogwrites-append-fuzz: a node was left behind\n");
        abort();
    }
    return 0;
}
