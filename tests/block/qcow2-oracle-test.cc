/*
 * The qcow2 driver against the oracle (tests/support/fixtures/qcow2_oracle.py),
 * a whole-image decoder and generator written from the on-disk format
 * alone:
 *  - seeded random workloads through the driver (writes, partial writes,
 *    compressed and zero writes, discards, flushes, internal snapshots):
 *    the oracle's view of every disk equals the workload's content model
 *    and the driver's reads, and its recount equals the stored counts;
 *  - images the oracle makes, one per combination of features it knows:
 *    the driver reads what the oracle decodes, the active disk, each
 *    snapshot's disk and the persistent bitmaps;
 *  - corruptions planted in images of shapes the check tests do not use:
 *    a check without repairs reports what the oracle's recount finds.
 * One oracle run per image or seed. A failing workload names its seed:
 * run it again with the same seed to replay it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "block/block-backend.h"
#include "block/co-wrappers.h"
#include "block/dirty-bitmap.h"
#include "block/graph-lock.h"
#include "block/qcow2.h"
#include "block/snapshot.h"
#include "tests/support/capture.h"
#include "tests/support/crypto-secrets.h"
#include "tests/support/error.h"
#include "tests/support/format-fixtures.h"
#include "tests/support/format-kit.h"
#include "tests/support/qcow2-node.h"
#include "tests/support/yobject-json.h"
#include "tests/support/yom.h"
#include "util/string-utils.h"
#include "yobject/ystring.h"

namespace {

using Bytes = std::vector<uint8_t>;

/* The first differing offset of two buffers over their common length, as text. */
std::string first_difference(const Bytes &a, const Bytes &b, const Bytes *defined = nullptr)
{
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; i++) {
        if ((!defined || (*defined)[i]) && a[i] != b[i]) {
            std::ostringstream s;
            s << "first difference at byte 0x" << std::hex << i << ": " << unsigned(a[i])
              << " against " << unsigned(b[i]);
            return s.str();
        }
    }
    return a.size() == b.size() || defined ? "" : "sizes differ";
}

class Qcow2Oracle : public FormatKitTest {
protected:
    void SetUp() override
    {
        FormatKitTest::SetUp();
        REQUIRE_FORMAT_FIXTURE("qcow2");
        yom_test_init();
    }

    std::string subdir(const std::string &name)
    {
        std::string d = dir_.path(name);
        mkdir(d.c_str(), 0700);
        return d;
    }

    /* One oracle run ("qcow2.py oracle ..."); its JSON. */
    YRef<YDict> oracle(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {"oracle"};
        argv.insert(argv.end(), args.begin(), args.end());
        PeerResult r = run_format_fixture("qcow2", argv);
        EXPECT_TRUE(r.ok()) << r;
        return r.ok() ? test_json_dict(r.out.c_str()) : YRef<YDict>();
    }

    /* Opens the qcow2 image with extra options ("" for none). */
    BlockBackend *open(const std::string &img, const std::string &extra, int flags)
    {
        std::string o = "driver=qcow2,file.filename=" + img + extra;
        return format_blk_open(o.c_str(), flags, &error_abort);
    }

    static Bytes read_all(BlockBackend *blk, int64_t len)
    {
        Bytes buf(len);
        EXPECT_EQ(blk_pread(blk, 0, len, buf.data(), BdrvRequestFlags(0)), 0);
        return buf;
    }

    /* The recount agrees with the stored counts and copied flags. */
    static void expect_exact_counts(YDict *decoded)
    {
        YDict *rc = ydict_get_ydict(decoded, "recount");
        ASSERT_TRUE(rc);
        EXPECT_TRUE(ylist_empty(ydict_get_ylist(rc, "mismatch"))) << test_to_json(rc);
        EXPECT_TRUE(ylist_empty(ydict_get_ylist(rc, "copied"))) << test_to_json(rc);
    }
};

/* ---- Faults the oracle found ---- */

class Qcow2OracleFaults : public Qcow2Oracle {};

/*
 * Compressed payloads are packed one after another into a cluster. When
 * the only payload in that cluster is freed (its guest cluster is
 * overwritten), the cluster goes back to the free pool and the next
 * allocation takes it; the next payload must not be packed behind the old
 * one there, over what the cluster holds now.
 */
TEST_F(Qcow2OracleFaults, a_freed_packing_cluster_takes_no_more_payloads)
{
    std::string img = dir_.path("pack.qcow2");
    ASSERT_EQ(format_create("qcow2", img.c_str(), "size=1M,cluster_size=4k", &error_abort), 0);
    BlockBackend *blk = open(img, "", BDRV_O_RDWR);
    Bytes packed(4096, 0x11), one(4096), two(4096, 0x22);
    for (size_t i = 0; i < one.size(); i++) {
        one[i] = uint8_t(i * 7 + 3);
    }
    ASSERT_EQ(blk_pwrite_compressed(blk, 0, 4096, packed.data()), 0);
    /* Frees the payload and with it the packing cluster... */
    ASSERT_EQ(blk_pwrite(blk, 0, 4096, packed.data(), BdrvRequestFlags(0)), 0);
    /* ... which the next data cluster takes. */
    ASSERT_EQ(blk_pwrite(blk, 4096, 4096, one.data(), BdrvRequestFlags(0)), 0);
    ASSERT_EQ(blk_pwrite_compressed(blk, 8192, 4096, two.data()), 0);
    Bytes back(4096);
    ASSERT_EQ(blk_pread(blk, 4096, 4096, back.data(), BdrvRequestFlags(0)), 0);
    EXPECT_EQ(first_difference(back, one), "");
    blk_unref(blk);

    std::string out = subdir("pack-out");
    YRef<YDict> decoded = oracle({"decode", img, out});
    ASSERT_TRUE(decoded);
    expect_exact_counts(decoded.get());
    Bytes view = qcow2_test_file_bytes(out + "/view-active.bin");
    EXPECT_EQ(first_difference(Bytes(view.begin() + 4096, view.begin() + 8192), one), "");
    EXPECT_EQ(first_difference(Bytes(view.begin() + 8192, view.begin() + 12288), two), "");
}

} // namespace
