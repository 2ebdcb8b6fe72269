/*
 * Node file names: a format over a protocol node shows the protocol's file
 * name until a strong option of its own makes it a "json:" pseudo-filename;
 * a replaced or suppressed backing is named, except without I/O; an
 * implicit filter shows the node below; an overlong pseudo-filename is cut
 * with "..." and kept whole aside. Every pseudo-filename made here parses
 * with jq, reads back as the node's full_open_options, and opens again into
 * a graph of the same drivers, strong options and shape.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "block/graph/block.h"
#include "tests/support/error.h"
#include "tests/support/peer.h"
#include "tests/support/test-block-driver-gtest.h"
#include "yobject/json-parser.h"
#include "yobject/ydict.h"

namespace node_filenames_test {

namespace {

/* The JSON after "json:", whole even when filename is cut. */
std::string json_of(const BlockDriverState *bs)
{
    std::string name = bs->full_json_filename ? bs->full_json_filename : bs->filename;
    return name.rfind("json:", 0) == 0 ? name.substr(5) : std::string();
}

class NodeFilenames : public BlockGraphTest {
protected:
    void SetUp() override
    {
        BlockGraphTest::SetUp();
        REQUIRE_PEER("jq");
        /* Registered: the pseudo-filenames are opened again by driver name. */
        proto_ = test_block_driver_registered(TEST_DRIVER_PROTOCOL, "nf-proto");
        fmt_ = test_block_driver_registered(TEST_DRIVER_FORMAT, "nf-fmt");
        flt_ = test_block_driver_registered(TEST_DRIVER_FILTER, "nf-flt");
        test_block_driver_set_strong_runtime_opts(fmt_, {"cache-size", "encrypt."});
    }

    void TearDown() override
    {
        for (BdrvChild *c : edges_) {
            test_child_unlink(c);
        }
        for (BlockDriverState *bs : nodes_) {
            bdrv_unref(bs);
        }
        BlockGraphTest::TearDown();
    }

    BlockDriverState *node(TestBlockDriver *t, const char *name, YDict *opts,
                           int flags = BDRV_O_RDWR)
    {
        BlockDriverState *bs = test_node_new(t, name, flags, opts);
        nodes_.push_back(bs);
        return bs;
    }

    /* A format node over a protocol node of that file name. */
    BlockDriverState *image(const char *name, const char *file, int flags = BDRV_O_RDWR)
    {
        std::string file_node = std::string(name) + "-file";
        BlockDriverState *f = node(proto_, file_node.c_str(),
                                   test_options({{"driver", "nf-proto"}, {"filename", file}}));
        BlockDriverState *bs = node(fmt_, name, test_options({{"driver", "nf-fmt"}}), flags);
        bs->exact_filename[0] = '\0';
        bs->filename[0] = '\0';
        edges_.push_back(test_child_link(bs, f, "file", BDRV_CHILD_IMAGE));
        return bs;
    }

    void link_backing(BlockDriverState *top, BlockDriverState *base)
    {
        edges_.push_back(test_child_link(top, base, "backing", BDRV_CHILD_COW));
    }

    /* The pseudo-filename parses (jq as an independent reader) and reads back as the options. */
    void expect_valid_json(const BlockDriverState *bs)
    {
        std::string json = json_of(bs);
        ASSERT_FALSE(json.empty()) << bs->filename;
        YObject *back = yobject_from_json(json.c_str(), &error_abort);
        EXPECT_TRUE(ydict_is_equal(back, YOBJECT(bs->full_open_options))) << json;
        yobject_unref(back);
        PeerResult r = run_peer({"jq", "-e", "."}, {.input = json});
        EXPECT_TRUE(r.ok()) << r;
        expect_reopens_alike(bs);
    }

    /* Drivers, the values of strong options and the children, by edge name, down the tree. */
    static void expect_same_graph(const BlockDriverState *a, const BlockDriverState *b)
    {
        ASSERT_EQ(a->drv, b->drv) << a->node_name;
        for (const char *const *opt = a->drv->strong_runtime_opts; opt && *opt; opt++) {
            YObject *va = ydict_get(a->options, *opt);
            YObject *vb = ydict_get(b->options, *opt);
            EXPECT_TRUE(va ? vb && yobject_is_equal(va, vb) : !vb)
                << a->node_name << " " << *opt;
        }
        std::map<std::string, const BlockDriverState *> ca, cb;
        BdrvChild *c;
        YLIST_FOREACH (c, &a->children, next) {
            ca[c->name] = c->bs;
        }
        YLIST_FOREACH (c, &b->children, next) {
            cb[c->name] = c->bs;
        }
        ASSERT_EQ(ca.size(), cb.size()) << a->node_name;
        for (const auto &[name, child] : ca) {
            ASSERT_EQ(cb.count(name), 1u) << a->node_name << " lacks " << name;
            expect_same_graph(child, cb[name]);
        }
    }

    /* Opening the pseudo-filename builds the same graph again. */
    static void expect_reopens_alike(const BlockDriverState *bs)
    {
        std::string name = std::string("json:") + json_of(bs);
        ErrorCatch e;
        BlockDriverState *again = bdrv_open(name.c_str(), nullptr, nullptr, 0, &e.err);
        ASSERT_NE(again, nullptr) << e.text() << "\n" << name;
        expect_same_graph(bs, again);
        bdrv_unref(again);
        /* Edges drop their nodes from bottom halves. */
        while (aio_poll(yova_get_aio_context(), false)) {
        }
    }

    TestBlockDriver *proto_, *fmt_, *flt_;
    std::vector<BlockDriverState *> nodes_;
    std::vector<BdrvChild *> edges_;
};

TEST_F(NodeFilenames, format_over_protocol_shows_the_file_until_a_strong_option_is_set)
{
    BlockDriverState *bs = image("img", "/images/a.img");

    bdrv_refresh_filename(bs);
    EXPECT_STREQ(bs->filename, "/images/a.img");
    EXPECT_STREQ(bs->exact_filename, "/images/a.img");
    EXPECT_EQ(bs->full_json_filename, nullptr);
    EXPECT_STREQ(ydict_get_str(bs->full_open_options, "driver"), "nf-fmt");

    /* An option that is not strong changes nothing. */
    ydict_put_str(bs->options, "weak", "x");
    bdrv_refresh_filename(bs);
    EXPECT_STREQ(bs->filename, "/images/a.img");

    ydict_put_int(bs->options, "cache-size", 4096);
    bdrv_refresh_filename(bs);
    EXPECT_STREQ(bs->exact_filename, "");
    EXPECT_EQ(json_of(bs),
              "{\"cache-size\": 4096, \"driver\": \"nf-fmt\", \"file\": {\"driver\": "
              "\"nf-proto\", \"filename\": \"/images/a.img\"}}")
        << bs->filename;
    expect_valid_json(bs);
}

TEST_F(NodeFilenames, prefix_strong_options_and_the_driver_of_a_node_opened_directly)
{
    BlockDriverState *bs = image("img", "/images/a.img");
    ydict_put_str(bs->options, "encrypt.format", "luks");
    ydict_put_str(bs->options, "encrypt.key-secret", "sec0");
    ydict_del(bs->options, "driver");

    bdrv_refresh_filename(bs);
    YDict *o = bs->full_open_options;
    EXPECT_STREQ(ydict_get_str(o, "driver"), "nf-fmt");
    EXPECT_STREQ(ydict_get_str(o, "encrypt.format"), "luks");
    EXPECT_STREQ(ydict_get_str(o, "encrypt.key-secret"), "sec0");
    expect_valid_json(bs);
}

TEST_F(NodeFilenames, replaced_or_suppressed_backing_is_named_except_without_io)
{
    BlockDriverState *top = image("top", "/images/top.img");
    BlockDriverState *base = image("base", "/images/base.img");
    link_backing(top, base);

    /* The backing the image names: a plain name. */
    strcpy(top->auto_backing_file, "/images/base.img");
    bdrv_refresh_filename(top);
    EXPECT_STREQ(top->filename, "/images/top.img");

    /* Another backing node: named under "backing". */
    strcpy(top->auto_backing_file, "/images/other.img");
    bdrv_refresh_filename(top);
    YDict *backing = ydict_get_ydict(top->full_open_options, "backing");
    ASSERT_NE(backing, nullptr) << top->filename;
    EXPECT_STREQ(ydict_get_str(ydict_get_ydict(backing, "file"), "filename"),
                 "/images/base.img");
    expect_valid_json(top);

    /* Without I/O the backing changes nothing. */
    top->open_flags |= BDRV_O_NO_IO;
    bdrv_refresh_filename(top);
    EXPECT_STREQ(top->filename, "/images/top.img");
    top->open_flags &= ~BDRV_O_NO_IO;

    /* The image names a backing file that is not there: "backing": null. */
    BlockDriverState *alone = image("alone", "/images/alone.img");
    strcpy(alone->auto_backing_file, "/images/gone.img");
    bdrv_refresh_filename(alone);
    YObject *null_backing = ydict_get(alone->full_open_options, "backing");
    ASSERT_NE(null_backing, nullptr) << alone->filename;
    EXPECT_EQ(yobject_type(null_backing), YTYPE_YNULL);
    expect_valid_json(alone);
}

TEST_F(NodeFilenames, implicit_filter_shows_the_names_of_the_node_below)
{
    BlockDriverState *img = image("img", "/images/a.img");
    ydict_put_int(img->options, "cache-size", 1);
    BlockDriverState *f = node(flt_, "filter", test_options({{"driver", "nf-flt"}}));
    f->implicit = true;
    edges_.push_back(test_child_link(f, img, "file", BDRV_CHILD_FILTERED_PRIMARY));

    bdrv_refresh_filename(f);
    EXPECT_STREQ(f->filename, img->filename);
    EXPECT_STREQ(f->exact_filename, img->exact_filename);
    EXPECT_EQ(f->full_open_options, img->full_open_options);

    /* An explicit filter is named itself, as a pseudo-filename over its child. */
    f->implicit = false;
    bdrv_refresh_filename(f);
    EXPECT_STREQ(ydict_get_str(f->full_open_options, "driver"), "nf-flt");
    expect_valid_json(f);
}

TEST_F(NodeFilenames, overlong_pseudo_filename_is_cut_and_kept_whole_aside)
{
    BlockDriverState *bs = image("img", "/images/a.img");
    ydict_put_str(bs->options, "cache-size", std::string(5000, 'x').c_str());

    bdrv_refresh_filename(bs);
    ASSERT_NE(bs->full_json_filename, nullptr);
    EXPECT_EQ(strlen(bs->filename), 4095u);
    EXPECT_EQ(std::string(bs->filename).substr(4092), "...");
    EXPECT_EQ(std::string(bs->full_json_filename).substr(0, 4092),
              std::string(bs->filename).substr(0, 4092));
    EXPECT_GT(strlen(bs->full_json_filename), 5000u);
    expect_valid_json(bs);

    /* Refreshing again replaces the kept copy (the old one is freed). */
    bdrv_refresh_filename(bs);
    ASSERT_NE(bs->full_json_filename, nullptr);
    expect_valid_json(bs);

    /* Short again: nothing kept aside. */
    ydict_put_int(bs->options, "cache-size", 1);
    bdrv_refresh_filename(bs);
    EXPECT_EQ(bs->full_json_filename, nullptr);
}

} // namespace

} // namespace node_filenames_test
