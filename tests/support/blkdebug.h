/*
 * Fault injection through the "blkdebug" filter for tests: rule tables
 * written as a rule file or given inline, a format node opened over
 * blkdebug over a "file" node, and a wait for a request parked at a
 * breakpoint.
 *
 *     blkdebug_write_rules(cfg, {{"inject-error", {{"event", "l2_update"}, {"once", "on"}}}});
 *     BlockBackend *blk = blkdebug_format_blk_open("qcow2", img, cfg);
 *     bdrv_debug_breakpoint(blk_bs(blk), "cluster_alloc", "A");
 *     ... start a write ...
 *     ASSERT_TRUE(blkdebug_wait_suspended(blk_bs(blk), "A"));
 *     bdrv_debug_resume(blk_bs(blk), "A");
 *
 * A request parked at a breakpoint is never resumed by closing the node:
 * a test resumes (or removes the breakpoint of) every request it parked
 * before it closes. Main thread only.
 */
#ifndef TESTS_SUPPORT_BLKDEBUG_H
#define TESTS_SUPPORT_BLKDEBUG_H

#include <glib.h>
#include <stdio.h>

#include <string>
#include <utility>
#include <vector>

#include "block/graph/block.h"
#include "block/graph/permission.h"
#include "block/io/block-backend.h"
#include "tests/support/test-block-driver.h"
#include "util/async/aio.h"
#include "util/async/main-loop.h"
#include "util/async/timer.h"
#include "yobject/ydict.h"

/* One rule: its group ("inject-error" or "set-state") and its keys with their values. */
struct BlkdebugRuleText {
    std::string group;
    std::vector<std::pair<std::string, std::string>> keys;
};

/* Writes the rules as a rule file at path, one section per rule, values quoted. */
inline void blkdebug_write_rules(const std::string &path,
                                 const std::vector<BlkdebugRuleText> &rules)
{
    FILE *f = fopen(path.c_str(), "w");
    g_assert(f);
    for (const BlkdebugRuleText &rule : rules) {
        fprintf(f, "[%s]\n", rule.group.c_str());
        for (const auto &[key, value] : rule.keys) {
            fprintf(f, "  %s = \"%s\"\n", key.c_str(), value.c_str());
        }
    }
    g_assert(fclose(f) == 0);
}

/*
 * Puts the same rules into options as inline rule options under prefix
 * ("" for a blkdebug node's own options, "file." for its parent's):
 * "<prefix><group>.<n>.<key>", n counting the rules of each group from 0.
 */
inline void blkdebug_put_rules(YDict *options, const std::string &prefix,
                               const std::vector<BlkdebugRuleText> &rules)
{
    int inject = 0, set_state = 0;
    for (const BlkdebugRuleText &rule : rules) {
        int n = rule.group == "set-state" ? set_state++ : inject++;
        for (const auto &[key, value] : rule.keys) {
            std::string name = prefix + rule.group + "." + std::to_string(n) + "." + key;
            ydict_put_str(options, name.c_str(), value.c_str());
        }
    }
}

/*
 * The options of a node of format over "blkdebug" (its rule file config,
 * none when empty) over a "file" node of image, with extra options after
 * them (keys of the blkdebug node start with "file.").
 */
inline YDict *
blkdebug_format_options(const char *format, const std::string &image, const std::string &config,
                        std::initializer_list<std::pair<const char *, const char *>> extra = {})
{
    YDict *options = test_options(extra);
    ydict_put_str(options, "driver", format);
    ydict_put_str(options, "file.driver", "blkdebug");
    if (!config.empty()) {
        ydict_put_str(options, "file.config", config.c_str());
    }
    ydict_put_str(options, "file.image.driver", "file");
    ydict_put_str(options, "file.image.filename", image.c_str());
    return options;
}

/* The format node itself; null with the reason. */
inline BlockDriverState *
blkdebug_format_open(const char *format, const std::string &image, const std::string &config,
                     std::initializer_list<std::pair<const char *, const char *>> extra = {},
                     Error **errp = &error_abort)
{
    return bdrv_open(nullptr, nullptr, blkdebug_format_options(format, image, config, extra),
                     BDRV_O_RDWR, errp);
}

/* A backend (reading, writing, resizing) over such a node; null with the reason. */
inline BlockBackend *blkdebug_format_blk_open(
    const char *format, const std::string &image, const std::string &config,
    std::initializer_list<std::pair<const char *, const char *>> extra = {},
    Error **errp = &error_abort)
{
    return blk_new_open(nullptr, nullptr, blkdebug_format_options(format, image, config, extra),
                        BDRV_O_RDWR | BDRV_O_WANT_RESIZE, errp);
}

/*
 * Runs the main context until a request with the tag is parked at a
 * breakpoint somewhere below bs (bdrv_debug_is_suspended), or timeout_ms
 * of host time have passed; whether one is. A timer in the context wakes
 * a blocking poll at the deadline.
 */
inline bool blkdebug_wait_suspended(BlockDriverState *bs, const char *tag,
                                    int64_t timeout_ms = 20000)
{
    AioContext *ctx = yova_get_aio_context();
    bool expired = false;
    YOVATimer deadline;

    timer_init_full(
        &deadline, &ctx->tlg, YOVA_CLOCK_REALTIME, SCALE_MS, 0,
        [](void *opaque) { *static_cast<bool *>(opaque) = true; }, &expired);
    timer_mod(&deadline, yova_clock_get_ns(YOVA_CLOCK_REALTIME) / SCALE_MS + timeout_ms);
    while (!bdrv_debug_is_suspended(bs, tag) && !expired) {
        aio_poll(ctx, true);
    }
    timer_del(&deadline);
    timer_deinit(&deadline);
    return bdrv_debug_is_suspended(bs, tag);
}

#endif
