/*
 * The graph core's pure helpers: file-name combination and prefix handling,
 * backing file names made absolute (from a file name, and from a node's
 * directory), and the parsers of the AIO, discard and cache mode strings.
 */
#include "block/graph/block.h"

#include <gtest/gtest.h>

#include <string>

#include "block/graph/block-messages.h"
#include "tests/support/error.h"
#include "tests/support/string-printf.h"
#include "tests/support/test-block-driver-gtest.h"
#include "util/string-utils.h"
#include "yobject/ydict.h"

namespace block_filename_test {

namespace {

/* The result of a helper that returns a new string or none, with its error. */
std::string owned(char *s)
{
    // Null becomes a text of its own, so a table can tell no result from an empty string such as
    // the one the combine helper could return. The text is copied into the std::string before
    // g_free releases the buffer, and g_free accepts null, so both outcomes take the same path.
    std::string text = s ? s : "(none)";
    g_free(s);
    return text;
}

// A colon counts as the end of a prefix when no slash comes before it: "dir/a:b" has none, while
// ":x" has one although nothing stands in front of the colon. Being absolute is a separate
// question, settled by the leading slash, so "plain.img" and the empty name are neither.
TEST(BlockFilename, protocol_prefix_is_a_colon_before_any_slash)
{
    static const struct {
        const char *path;
        bool has_protocol, absolute;
    } cases[] = {
        {"nbd:host:10809", true, false},
        {"/dir/a:b", false, true},
        {"dir/a:b", false, false},
        {"json:{}", true, false},
        {"plain.img", false, false},
        {":x", true, false},
        {"", false, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(path_has_protocol(c.path), c.has_protocol) << c.path;
        EXPECT_EQ(path_is_absolute(c.path), c.absolute) << c.path;
    }
}

// The base is kept up to its last slash, or up to its first colon when it has a protocol prefix
// and no slash after it. So "nbd:host:10809" with "base" gives "nbd:base", cut at the first colon
// and not the second, while "nbd:/exports/top" gives "nbd:/exports/base". An absolute name
// replaces the base altogether, and an empty name yields the bare directory.
TEST(BlockFilename, combine_keeps_the_base_directory_or_protocol_prefix)
{
    static const struct {
        const char *base, *name, *result;
    } cases[] = {
        {"/images/top.img", "base.img", "/images/base.img"},
        {"/images/", "base.img", "/images/base.img"},
        {"top.img", "base.img", "base.img"},
        {"", "base.img", "base.img"},
        {"sub/dir/top.img", "base.img", "sub/dir/base.img"},
        {"/images/top.img", "/abs/base.img", "/abs/base.img"},
        {"nbd:host:10809", "base", "nbd:base"},
        {"nbd:/exports/top", "base", "nbd:/exports/base"},
        {"nbd:", "base", "nbd:base"},
        {"dir/a:b", "base", "dir/base"}, /* '/' first: no prefix */
        {"/images/top.img", "", "/images/"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(owned(path_combine(c.base, c.name)), c.result) << c.base << " + " << c.name;
    }
}

// What is left after the prefix may itself look like a protocol: "other:disk.img" would be read as
// protocol "other", so it is stored as "./other:disk.img". In "dir/a:b" the slash comes before the
// colon, so that name needs no such guard.
TEST(BlockFilename, strip_prefix_stores_the_rest_as_a_plain_file_name)
{
    static const struct {
        const char *filename;
        const char *stored; /* null: options untouched */
    } cases[] = {
        {"mem:disk.img", "disk.img"},
        {"mem:/abs/disk.img", "/abs/disk.img"},
        {"mem:other:disk.img", "./other:disk.img"},
        {"mem:dir/a:b", "dir/a:b"},
        {"mem:", ""},
        {"file:disk.img", nullptr},
        {"disk.img", nullptr},
    };
    for (const auto &c : cases) {
        // A fresh dictionary for each row: the size check for names without the prefix would
        // otherwise count an entry stored by an earlier row.
        YDict *options = ydict_new();
        bdrv_parse_filename_strip_prefix(c.filename, "mem:", options);
        if (c.stored) {
            EXPECT_STREQ(ydict_get_try_str(options, "filename"), c.stored) << c.filename;
        } else {
            EXPECT_EQ(ydict_size(options), 0u) << c.filename;
        }
        ydict_unref(options);
    }
}

// A relative backing name needs a directory, which neither a "json:" name nor an empty one can
// give, so those rows fail. Absolute names and names with a protocol are returned unchanged even
// there. An empty backing name means there is none, which is a null result without an error.
TEST(BlockFilename, backing_name_is_resolved_against_the_backed_file_name)
{
    static const struct {
        const char *backed, *backing, *result, *error;
    } cases[] = {
        {"/images/top.img", "base.img", "/images/base.img", TEST_NO_ERROR},
        {"top.img", "base.img", "base.img", TEST_NO_ERROR},
        {"/images/top.img", "/other/base.img", "/other/base.img", TEST_NO_ERROR},
        {"/images/top.img", "nbd:host:10809", "nbd:host:10809", TEST_NO_ERROR},
        {"json:{\"driver\": \"qcow2\"}", "/other/base.img", "/other/base.img", TEST_NO_ERROR},
        {"json:{\"driver\": \"qcow2\"}", "nbd:x", "nbd:x", TEST_NO_ERROR},
        {"/images/top.img", "", "(none)", TEST_NO_ERROR},
        {"", "", "(none)", TEST_NO_ERROR},
        {"json:{\"driver\": \"qcow2\"}", "base.img", "(none)",
         "Cannot use relative backing file names for 'json:{\"driver\": \"qcow2\"}'"},
        {"", "base.img", "(none)", "Cannot use relative backing file names for ''"},
    };
    for (const auto &c : cases) {
        ErrorCatch e;
        EXPECT_EQ(
            owned(bdrv_get_full_backing_filename_from_filename(c.backed, c.backing, &e.err)),
            c.result)
            << c.backed << " / " << c.backing;
        EXPECT_EQ(e.text(), c.error);
    }
}

class BlockNodeFilename : public BlockGraphTest {};

// The three nodes get their directory in different ways: the first from its file name, the second
// from its driver's directory slot, and the third has no driver and so none at all. The third
// still resolves "/abs/base.img", because an absolute name does not need the directory.
TEST_F(BlockNodeFilename, backing_name_is_made_absolute_from_the_node_directory)
{
    TestBlockDriverPtr fmt = test_block_driver_make(TEST_DRIVER_FORMAT, "fmt");
    TestBlockDriverPtr own_dir = test_block_driver_make(TEST_DRIVER_FORMAT, "own-dir");
    test_block_driver_fill(own_dir.get(), "bdrv_dirname");
    own_dir->dirname = "/from/driver/";
    YDict *options = ydict_new();
    ydict_put_str(options, "filename", "/images/top.img");
    BlockDriverState *top = test_node_new(fmt.get(), "top", BDRV_O_RDWR, options);
    BlockDriverState *other = test_node_new(own_dir.get(), "other");
    BlockDriverState *none = test_node_new(nullptr, "none");

    static const struct {
        // Index into the nodes array below the table. The table is static and is filled once, so
        // pointers to nodes made anew in each run of the test would not belong in it.
        int node;
        const char *backing_file, *result, *error;
    } cases[] = {
        {0, "base.img", "/images/base.img", TEST_NO_ERROR},
        {0, "/abs/base.img", "/abs/base.img", TEST_NO_ERROR},
        {0, "nbd:x", "nbd:x", TEST_NO_ERROR},
        {0, "", "(none)", TEST_NO_ERROR},
        {1, "base.img", "/from/driver/base.img", TEST_NO_ERROR},
        {2, "base.img", "(none)", "Node 'none' is ejected"},
        {2, "/abs/base.img", "/abs/base.img", TEST_NO_ERROR},
    };
    BlockDriverState *nodes[] = {top, other, none};
    for (const auto &c : cases) {
        BlockDriverState *bs = nodes[c.node];
        // The name is written straight into the node's fixed-size field, replacing the one left by
        // the previous row, since several rows share a node.
        pstrcpy(bs->backing_file, sizeof(bs->backing_file), c.backing_file);
        ErrorCatch e;
        EXPECT_EQ(owned(bdrv_get_full_backing_filename(bs, &e.err)), c.result)
            << c.backing_file;
        EXPECT_EQ(e.text(), c.error);
    }
    /* A failing directory slot fails the whole. */
    test_block_driver_fail(own_dir.get(), "bdrv_dirname", EACCES);
    ErrorCatch e;
    EXPECT_EQ(owned(bdrv_make_absolute_filename(other, "x", &e.err)), "(none)");
    EXPECT_EQ(e.text(), "own-dir: bdrv_dirname failed: Permission denied");
    EXPECT_EQ(owned(bdrv_make_absolute_filename(other, nullptr, nullptr)), "(none)");

    bdrv_unref(top);
    bdrv_unref(other);
    bdrv_unref(none);
}

// The image's driver has no directory slot, so the question passes to its primary child, whose
// exact name "mem:/exports/disk0" is cut after the last slash to "mem:/exports/".
TEST_F(BlockNodeFilename, directory_comes_from_the_driver_the_primary_child_or_the_exact_name)
{
    TestBlockDriverPtr fmt = test_block_driver_make(TEST_DRIVER_FORMAT, "fmt");
    TestBlockDriverPtr mem = test_block_driver_make(TEST_DRIVER_PROTOCOL, "mem");
    test_block_driver_fill(mem.get(), "bdrv_refresh_filename");
    mem->exact_filename = "mem:/exports/disk0";
    BlockDriverState *file = test_node_new(mem.get(), "file");
    BlockDriverState *image = test_node_new(fmt.get(), "image");
    BdrvChild *c = test_child_link(image, file, "file", BDRV_CHILD_IMAGE);
    ErrorCatch e;

    EXPECT_EQ(owned(bdrv_dirname(image, &e.err)), "mem:/exports/");
    EXPECT_STREQ(file->filename, "mem:/exports/disk0");

    /* Without a plain name there is no directory to tell. */
    mem->exact_filename.clear();
    // The answer changes although only the driver's field was cleared, so the names are refreshed
    // on each query and not kept from the first one. The error names "mem" and not "fmt", because
    // the search ended at the child.
    EXPECT_EQ(owned(bdrv_dirname(image, &e.err)), "(none)");
    EXPECT_EQ(e.text(), "Cannot generate a base directory for mem nodes");

    /* A node without driver has no medium to ask. */
    BlockDriverState *ejected = test_node_new(nullptr, "gone");
    // A second catcher, since the first one still holds the message about mem nodes.
    ErrorCatch ej;
    EXPECT_EQ(owned(bdrv_dirname(ejected, &ej.err)), "(none)");
    EXPECT_EQ(ej.text(), string_printf(BLOCK_MSG_NODE_EJECTED, "gone"));
    bdrv_unref(ejected);

    test_child_unlink(c);
    bdrv_unref(image);
    bdrv_unref(file);
}

// Mode "threads" is the case without a flag, so it succeeds and changes nothing. The match is
// case-sensitive: "Native" is refused, and a refused mode leaves the flags as they were.
TEST(BlockOptions, aio_modes_set_their_flag)
{
    static const struct {
        const char *mode;
        int ret, flags;
    } cases[] = {
        {"threads", 0, 0},
        {"native", 0, BDRV_O_AIO_NATIVE},
        {"io_uring", 0, BDRV_O_AIO_URING},
        {"Native", -1, 0},
        {"", -1, 0},
    };
    for (const auto &c : cases) {
        int flags = BDRV_O_RDWR;
        EXPECT_EQ(bdrv_parse_aio(c.mode, &flags), c.ret) << c.mode;
        EXPECT_EQ(flags, BDRV_O_RDWR | c.flags) << c.mode;
    }
}

// Both starting values must end the same. With the unmap flag set beforehand, "discard" returns -1
// and still leaves just BDRV_O_RDWR, so a caller cannot count on its old flag after a failure.
TEST(BlockOptions, discard_modes_clear_the_unmap_flag_first)
{
    static const struct {
        const char *mode;
        int ret;
        bool unmap;
    } cases[] = {
        {"off", 0, false},  {"ignore", 0, false},   {"on", 0, true},
        {"unmap", 0, true}, {"discard", -1, false}, {"", -1, false},
    };
    for (const auto &c : cases) {
        for (int initial : {0, (int)BDRV_O_DISCARD_UNMAP}) {
            int flags = BDRV_O_RDWR | initial;
            EXPECT_EQ(bdrv_parse_discard_flags(c.mode, &flags), c.ret) << c.mode;
            EXPECT_EQ(flags, BDRV_O_RDWR | (c.unmap ? BDRV_O_DISCARD_UNMAP : 0)) << c.mode;
        }
    }
}

TEST(BlockOptions, cache_modes_set_direct_no_flush_and_writethrough)
{
    static const struct {
        const char *mode;
        int ret;
        int flags;
        bool writethrough;
    } cases[] = {
        {"off", 0, BDRV_O_CACHE_DIRECT, false},       {"none", 0, BDRV_O_CACHE_DIRECT, false},
        {"directsync", 0, BDRV_O_CACHE_DIRECT, true}, {"writeback", 0, 0, false},
        {"unsafe", 0, BDRV_O_CACHE_NO_FLUSH, false},  {"writethrough", 0, 0, true},
    };
    for (const auto &c : cases) {
        // Both cache flags start out set, so a mode has to clear what it does not use: "off" must
        // drop no-flush and keep direct, and "writeback" must drop both. BDRV_O_RDWR shows that
        // unrelated flags survive.
        int flags = BDRV_O_RDWR | BDRV_O_CACHE_DIRECT | BDRV_O_CACHE_NO_FLUSH;
        // Starts as the opposite of the expected value, so a mode that forgot to write it would be
        // noticed.
        bool writethrough = !c.writethrough;
        EXPECT_EQ(bdrv_parse_cache_mode(c.mode, &flags, &writethrough), c.ret) << c.mode;
        EXPECT_EQ(flags, BDRV_O_RDWR | c.flags) << c.mode;
        EXPECT_EQ(writethrough, c.writethrough) << c.mode;
    }

    /* An unknown mode still clears both flags, and leaves writethrough alone. */
    int flags = BDRV_O_CACHE_DIRECT | BDRV_O_CACHE_NO_FLUSH;
    bool writethrough = true;
    EXPECT_EQ(bdrv_parse_cache_mode("direct", &flags, &writethrough), -1);
    EXPECT_EQ(flags, 0);
    EXPECT_TRUE(writethrough);
}

} // namespace

} // namespace block_filename_test
