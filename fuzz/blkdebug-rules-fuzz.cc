/*
 * libFuzzer target for the blkdebug open: the first byte chooses whether
 * the rest is the text of a rule file or a JSON dictionary of inline rule
 * options (flattened, as the command line gives them, and put under the
 * node's own options). The node's image is an in-memory node of the test
 * block driver. After an open, every debug event is reported once, so set-
 * state and inject rules fire; no request is made (a rule may delay
 * requests without end). The open must end with exactly one of a node and
 * an error, and nothing may be left behind, rules included (LeakSanitizer).
 */
#include <glib.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "block/graph/block-internal.h"
#include "block/graph/block.h"
#include "block/io/co-wrappers.h"
#include "tests/support/test-block-driver.h"
#include "util/async/main-loop.h"
#include "util/error.h"
#include "yobject/block-ydict.h"
#include "yobject/json-parser.h"
#include "yobject/ydict.h"

namespace {

std::string rule_file;

void settle(void)
{
    while (aio_poll(yova_get_aio_context(), false)) {
    }
}

/* The input's inline rules, or null when it is no JSON dictionary. */
YDict *inline_rules(const std::string &json)
{
    YObject *obj = yobject_from_json(json.c_str(), nullptr);
    YDict *dict = yobject_to<YDict>(obj);
    if (!dict) {
        yobject_unref(obj);
        return nullptr;
    }
    ydict_flatten(dict);
    return dict;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    yova_init_main_loop(&error_abort);
    bdrv_init();
    test_block_driver_registered(TEST_DRIVER_PROTOCOL, "fz-img");
    gchar *path = nullptr;
    int fd = g_file_open_tmp("blkdebug-rules-XXXXXX", &path, nullptr);
    if (fd < 0) {
        abort();
    }
    close(fd);
    rule_file = path;
    g_free(path);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 4096) {
        return 0;
    }
    std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    text = text.c_str();

    YDict *options;
    if (data[0] & 1) {
        options = inline_rules(text);
        if (!options) {
            return 0;
        }
        /* Rule files come from the other half of the inputs; no path of the input's is read. */
        ydict_del(options, "config");
    } else {
        if (!g_file_set_contents(rule_file.c_str(), text.c_str(), text.size(), nullptr)) {
            abort();
        }
        options = ydict_new();
        ydict_put_str(options, "config", rule_file.c_str());
    }
    ydict_put_str(options, "driver", "blkdebug");
    ydict_put_str(options, "read-only", "on");
    ydict_put_str(options, "image.driver", "fz-img");
    ydict_put_str(options, "image.size", "64K");

    Error *err = nullptr;
    BlockDriverState *bs = bdrv_open(nullptr, nullptr, options, 0, &err);
    if (!bs == !err) {
        fprintf(stderr, "blkdebug-rules-fuzz: %s\n",
                bs ? "a node with an error" : "no node, no error");
        abort();
    }
    error_free(err);
    if (bs) {
        for (int event = 0; event < BLKDBG__MAX; event++) {
            bdrv_debug_event(bs, (BlkdebugEvent)event);
        }
    }
    bdrv_unref(bs);
    settle();
    if (!YTAILQ_EMPTY(&all_bdrv_states)) {
        fprintf(stderr, "blkdebug-rules-fuzz: a node was left behind\n");
        abort();
    }
    return 0;
}
