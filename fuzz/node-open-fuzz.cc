/*
 * libFuzzer target for opening block nodes: each input opens a node (a
 * tree of nodes) over the test block driver's fixture drivers, from a
 * "json:" file name, from a JSON option dictionary (flattened, as the
 * command line gives them) or from a plain file name, as the first byte
 * chooses; the second byte chooses open flags. A node opened is closed
 * again. After every input, failed or not, no node may be left, named or
 * not, and no edge: the process aborts otherwise.
 *
 * Nodes are kept read-only (every "read-only" key the input gives is
 * overridden with "on", and the flags never ask for writing): closing a
 * writable node over children needs flushing, which this build does not
 * have yet.
 *
 * Fixture drivers, registered once: "fz-proto" (a protocol that needs a
 * file name, also the protocol of names without a prefix), "fz-bare" (a
 * protocol without file name), both readable (zeroes); "fz-fmt" (an image
 * format with backing files and the strong option "cache-size", which a
 * format probe chooses for any image), "fz-raw" (the format probing
 * chooses for an image it cannot read), "fz-filter" (a filter over its file
 * child) and "fz-bfilter" (a filter over its backing child).
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "block/graph/block-internal.h"
#include "block/graph/block.h"
#include "tests/support/test-block-driver.h"
#include "util/async/main-loop.h"
#include "util/error.h"
#include "yobject/block-ydict.h"
#include "yobject/json-parser.h"
#include "yobject/ydict.h"

namespace {

/* The flags an input may ask for: none of them writes. */
const int fuzz_flags[] = {
    BDRV_O_CACHE_DIRECT, BDRV_O_CACHE_NO_FLUSH, BDRV_O_PROTOCOL,     BDRV_O_NO_IO,
    BDRV_O_COPY_READS,   BDRV_O_TEMP_OVERLAY,   BDRV_O_SKIP_BACKING, BDRV_O_DISCARD_UNMAP,
};

int flags_of(uint8_t byte)
{
    int flags = 0;
    for (size_t i = 0; i < sizeof(fuzz_flags) / sizeof(fuzz_flags[0]); i++) {
        if (byte & (1u << i)) {
            flags |= fuzz_flags[i];
        }
    }
    return flags;
}

void register_drivers(void)
{
    TestBlockDriver *proto = test_block_driver_registered(TEST_DRIVER_PROTOCOL, "fz-proto");
    proto->drv.bdrv_needs_filename = true;
    /* Opening without a driver reads the file to choose one. */
    test_block_driver_fill_io(proto, TEST_IO_PART);
    TestBlockDriver *bare = test_block_driver_registered(TEST_DRIVER_PROTOCOL, "fz-bare");
    test_block_driver_fill_io(bare, TEST_IO_PART);
    TestBlockDriver *fmt = test_block_driver_registered(TEST_DRIVER_FORMAT, "fz-fmt");
    test_block_driver_set_strong_runtime_opts(fmt, {"cache-size"});
    fmt->probe_score = 1;
    bdrv_set_raw_driver(&test_block_driver_registered(TEST_DRIVER_FORMAT, "fz-raw")->drv);
    test_block_driver_registered(TEST_DRIVER_FILTER, "fz-filter");
    TestBlockDriver *bfilter = test_block_driver_registered(TEST_DRIVER_FILTER, "fz-bfilter");
    bfilter->drv.filtered_child_is_backing = true;
    bfilter->drv.supports_backing = true;
    bdrv_set_file_driver(&proto->drv);
}

/* Explicit options that win over every "read-only" the flattened input gives. */
YDict *read_only_overrides(const YDict *flat)
{
    YDict *overrides = ydict_new();
    ydict_put_str(overrides, BDRV_OPT_READ_ONLY, "on");
    for (const YDictEntry *e = ydict_first(flat); e; e = ydict_next(flat, e)) {
        std::string key = ydict_entry_key(e);
        if (key.ends_with(".read-only")) {
            ydict_put_str(overrides, key.c_str(), "on");
        }
    }
    return overrides;
}

/* The flattened dictionary of a JSON text, or null. */
YDict *flat_dict_of(const std::string &json)
{
    YObject *obj = yobject_from_json(json.c_str(), NULL);
    YDict *dict = yobject_to<YDict>(obj);
    if (!dict) {
        yobject_unref(obj);
        return NULL;
    }
    ydict_flatten(dict);
    return dict;
}

/* Runs the bottom halves that drop the references of detached edges. */
void settle(void)
{
    while (aio_poll(yova_get_aio_context(), false)) {
    }
}

void check_nothing_left(void)
{
    settle();
    if (!YTAILQ_EMPTY(&all_bdrv_states) || !YTAILQ_EMPTY(&graph_bdrv_states)) {
        fprintf(stderr, "node-open-fuzz: a node was left behind\n");
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    yova_init_main_loop(&error_abort);
    register_drivers();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > 4096) {
        return 0;
    }
    int flags = flags_of(data[1]);
    /* Texts end at the first NUL, as C strings would. */
    std::string text(reinterpret_cast<const char *>(data) + 2, size - 2);
    text = text.c_str();

    BlockDriverState *bs = NULL;
    Error *err = NULL;
    switch (data[0] % 3) {
    case 0: {
        /* A "json:" name; its read-only keys are overridden by explicit options. */
        YDict *flat = flat_dict_of(text);
        YDict *overrides = flat ? read_only_overrides(flat) : ydict_new();
        ydict_unref(flat);
        ydict_put_str(overrides, BDRV_OPT_READ_ONLY, "on");
        std::string name = "json:" + text;
        bs = bdrv_open(name.c_str(), NULL, overrides, flags, &err);
        break;
    }
    case 1: {
        YDict *flat = flat_dict_of(text);
        if (!flat) {
            return 0;
        }
        YDict *overrides = read_only_overrides(flat);
        ydict_join(flat, overrides, true);
        ydict_unref(overrides);
        bs = bdrv_open(NULL, NULL, flat, flags, &err);
        break;
    }
    default: {
        /* A plain name: the protocol of its prefix, or the fall-back. */
        YDict *options = ydict_new();
        ydict_put_str(options, BDRV_OPT_READ_ONLY, "on");
        bs = bdrv_open(text.c_str(), NULL, options, flags, &err);
        break;
    }
    }
    /* Exactly one of a node and an error. */
    if (!bs == !err) {
        fprintf(stderr, "node-open-fuzz: %s\n",
                bs ? "a node with an error" : "no node, no error");
        abort();
    }
    error_free(err);
    bdrv_unref(bs);
    check_nothing_left();
    return 0;
}
