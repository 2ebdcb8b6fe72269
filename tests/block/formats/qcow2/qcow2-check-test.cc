/*
 * The qcow2 image check and its repairs, through the block graph ("qcow2"
 * over "file", opened for a check) on images the fixture module writes and
 * breaks on purpose (tests/support/fixtures/qcow2.py, with its recounter
 * qcow2_recount.py). The recounter, written from the on-disk layout alone,
 * says what a check without repairs must find; the repairing modes are
 * judged by the counts they report and by a second check and a recount of
 * what they left. Also the repair of dirty images at open, read failures
 * during the check (test driver) and the test front end's check mode.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "block/io/block-backend.h"
#include "block/io/co-wrappers.h"
#include "block/graph/graph-lock.h"
#include "block/formats/qcow2/qcow2-internal.h"
#include "block/formats/qcow2/qcow2-messages.h"
#include "block/formats/qcow2/qcow2.h"
#include "tests/support/build-paths.h"
#include "tests/support/capture.h"
#include "tests/support/error.h"
#include "tests/support/format-fixtures.h"
#include "tests/support/format-kit.h"
#include "tests/support/hex-bytes.h"
#include "tests/support/peer.h"
#include "tests/support/python-peer.h"
#include "tests/support/qcow2-node.h"
#include "tests/support/string-printf.h"
#include "tests/support/crypto-secrets.h"
#include "tests/support/yobject-json.h"
#include "tests/support/yom.h"
#include "yobject/ystring.h"

namespace qcow2_check_test {

using testing::HasSubstr;
using testing::Not;

namespace {

/* A standard image of 4 KiB clusters: data, compressed, preallocated zero and data. */
constexpr char STD_IMAGE[] = R"({"cluster_bits": 12, "clusters": [
    {"guest": 0, "kind": "data", "fill": 1}, {"guest": 2, "kind": "compressed", "text": 3},
    {"guest": 3, "kind": "zero_preallocated"}, {"guest": 5, "kind": "data", "fill": 7}]})";
/* Data, compressed data and two internal snapshots sharing them. */
constexpr char SNAP_IMAGE[] = R"({"cluster_bits": 12, "clusters": [
    {"guest": 0, "kind": "data", "fill": 1}, {"guest": 2, "kind": "compressed", "text": 3},
    {"guest": 5, "kind": "data", "fill": 7}],
    "snapshots": [{"id": "1", "name": "one"}, {"id": "2", "name": "two"}]})";
/* Extended L2 entries (no zero flag there), 16 KiB clusters of 512-byte subclusters. */
constexpr char EXT_IMAGE[] = R"({"cluster_bits": 14, "extended_l2": true, "clusters": [
    {"guest": 0, "kind": "data", "fill": 1}, {"guest": 2, "kind": "compressed", "text": 3},
    {"guest": 5, "kind": "data", "fill": 7, "bitmap": 4294901775}]})";

/* Lines a check prints that are findings (not the corruption signal's notes). */
std::vector<std::string> finding_lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("ERROR", 0) == 0 || line.rfind("Leaked", 0) == 0 ||
            line.rfind("Repairing", 0) == 0 || line.rfind("Can't get", 0) == 0) {
            out.push_back(line);
        }
    }
    return out;
}

struct CheckRun {
    int ret = 0;
    BdrvCheckResult res = {};
    std::string err;
};

/* The counts of a result as one line, for comparisons with readable failures. */
std::string counts(const BdrvCheckResult &r, bool with_fixed = true)
{
    std::string s = "corruptions=" + std::to_string(r.corruptions) +
                    " leaks=" + std::to_string(r.leaks) +
                    " check_errors=" + std::to_string(r.check_errors);
    if (with_fixed) {
        s += " corruptions_fixed=" + std::to_string(r.corruptions_fixed) +
             " leaks_fixed=" + std::to_string(r.leaks_fixed);
    }
    return s;
}

class Qcow2Check : public FormatKitTest {
protected:
    void SetUp() override
    {
        FormatKitTest::SetUp();
        REQUIRE_FORMAT_FIXTURE("qcow2");
        img_ = dir_.path("a.qcow2");
        data_ = dir_.path("a.raw");
    }

    void image(const std::string &desc)
    {
        PeerResult r = run_format_fixture("qcow2", {"image", img_, desc});
        ASSERT_TRUE(r.ok()) << r;
        data_file_ = false;
    }

    void data_file_image(const std::string &desc)
    {
        PeerResult r = run_format_fixture("qcow2", {"data-file-image", img_, data_, desc});
        ASSERT_TRUE(r.ok()) << r;
        data_file_ = true;
    }

    /* An image with persistent dirty bitmaps (the fixture module's "bitmaps" description key). */
    void bitmaps_image(const std::string &desc)
    {
        PeerResult r = run_format_fixture("qcow2", {"bitmaps-image", img_, desc});
        ASSERT_TRUE(r.ok()) << r;
        data_file_ = false;
    }

    void plant(const std::string &name)
    {
        PeerResult r = run_format_fixture("qcow2", {"plant", img_, name});
        ASSERT_TRUE(r.ok()) << r;
    }

    /* The recounter's reading of the image. */
    YRef<YDict> recount()
    {
        PeerResult r = run_format_fixture("qcow2", {"recount", img_, data_file_ ? "1" : "0"});
        EXPECT_TRUE(r.ok()) << r;
        return test_json_dict(r.out.c_str());
    }

    std::string options()
    {
        std::string o = "driver=qcow2,file.filename=" + img_;
        if (data_file_) {
            o += ",data-file.driver=file,data-file.filename=" + data_;
        }
        return o;
    }

    /* Opens the image for a check (writable when repairing), checks it and closes it. */
    CheckRun check(int fix, const std::string &extra_options = "")
    {
        CheckRun run;
        int flags = BDRV_O_IMAGE_CHECK | (fix ? BDRV_O_RDWR : 0);
        BlockDriverState *bs =
            bdrv_open(nullptr, nullptr, format_options((options() + extra_options).c_str()),
                      flags, &error_abort);
        {
            CapturedOutput err(STDERR_FILENO);
            GRAPH_RDLOCK_GUARD_MAINLOOP();
            run.ret = bdrv_check(bs, &run.res, BdrvCheckMode(fix));
            run.err = err.take();
        }
        /* A node whose driver a fatal corruption signal took releases its state all the same. */
        bdrv_unref(bs);
        return run;
    }

    /* The check without repairs agrees with the recounter: every count and every finding. */
    void expect_recount_agrees(const CheckRun &run)
    {
        YRef<YDict> rc = recount();
        ASSERT_TRUE(rc);
        YDict *r = ydict_get_ydict(rc.get(), "result");
        EXPECT_EQ(run.res.corruptions, ydict_get_int(r, "corruptions")) << run.err;
        EXPECT_EQ(run.res.leaks, ydict_get_int(r, "leaks")) << run.err;
        EXPECT_EQ(run.res.check_errors, ydict_get_int(r, "check_errors")) << run.err;
        EXPECT_EQ(run.res.corruptions_fixed, 0);
        EXPECT_EQ(run.res.leaks_fixed, 0);
        EXPECT_EQ((uint64_t)run.res.allocated_clusters,
                  (uint64_t)ydict_get_int(r, "allocated_clusters"));
        EXPECT_EQ((uint64_t)run.res.total_clusters,
                  (uint64_t)ydict_get_int(r, "total_clusters"));
        EXPECT_EQ((uint64_t)run.res.fragmented_clusters,
                  (uint64_t)ydict_get_int(r, "fragmented_clusters"));
        EXPECT_EQ((uint64_t)run.res.compressed_clusters,
                  (uint64_t)ydict_get_int(r, "compressed_clusters"));
        if (run.ret == 0) {
            EXPECT_EQ(run.res.image_end_offset, ydict_get_int(r, "image_end_offset"));
        }
        std::vector<std::string> expected;
        const YListEntry *e;
        YLIST_FOREACH_ENTRY (ydict_get_ylist(rc.get(), "lines"), e) {
            expected.push_back(ystring_get_str(yobject_to<YString>(ylist_entry_obj(e))));
        }
        EXPECT_EQ(finding_lines(run.err), expected);
    }

    /* The image holds exact counts and copied flags, as the recounter sees them. */
    void expect_exact()
    {
        YRef<YDict> rc = recount();
        ASSERT_TRUE(rc);
        EXPECT_TRUE(ylist_empty(ydict_get_ylist(rc.get(), "mismatch")))
            << test_to_json(rc.get());
        EXPECT_TRUE(ylist_empty(ydict_get_ylist(rc.get(), "copied"))) << test_to_json(rc.get());
        EXPECT_TRUE(ylist_empty(ydict_get_ylist(rc.get(), "lines"))) << test_to_json(rc.get());
    }

    std::string img_, data_;
    bool data_file_ = false;
};

/* ---- Findings ---- */

struct Expected {
    int ret;
    int corruptions, leaks, check_errors, corruptions_fixed, leaks_fixed;
    const char *line; /* a line this mode prints ("" for none to name) */
};

struct FindingCase {
    const char *name;
    const char *desc;
    const char *planted;
    Expected leaked; /* with BDRV_FIX_LEAKED */
    Expected errors; /* with BDRV_FIX_ERRORS */
};

void expect_mode(const CheckRun &run, const Expected &x)
{
    EXPECT_EQ(run.ret, x.ret) << run.err;
    BdrvCheckResult want = {};
    want.corruptions = x.corruptions;
    want.leaks = x.leaks;
    want.check_errors = x.check_errors;
    want.corruptions_fixed = x.corruptions_fixed;
    want.leaks_fixed = x.leaks_fixed;
    EXPECT_EQ(counts(run.res), counts(want)) << run.err;
    if (*x.line) {
        EXPECT_THAT(run.err, HasSubstr(std::string(x.line) + "\n"));
    }
}

TEST_F(Qcow2Check, planted_findings_in_the_three_repair_modes)
{
    // clang-format off
    const FindingCase cases[] = {
        {"leak", STD_IMAGE, "leak",
         {0, 0, 0, 0, 0, 1, "Repairing cluster 0 refcount=2 reference=1"},
         {0, 0, 1, 0, 0, 0, "Leaked cluster 0 refcount=2 reference=1"}},
        {"count below references", STD_IMAGE, "refcount_below",
         {0, 2, 0, 0, 0, 0, "ERROR cluster 6 refcount=1 reference=2"},
         {0, 0, 0, 0, 2, 0, "Repairing cluster 6 refcount=1 reference=2"}},
        {"refcount table entry with reserved bits", STD_IMAGE, "reftable_reserved",
         {-EIO, 1, 1, 1, 0, 0, "ERROR need to rebuild refcount structures"},
         {0, 0, 0, 0, 1, 1, "ERROR refcount table entry 0 has reserved bits set"}},
        {"refcount block counted twice", STD_IMAGE, "refblock_refcount",
         {-EIO, 2, 1, 1, 0, 0, "ERROR refcount block 1 refcount=2"},
         {0, 0, 0, 0, 2, 1, "Rebuilding refcount structure"}},
        {"refcount block outside the image", STD_IMAGE, "refblock_outside",
         {0, 1, 0, 0, 0, 1, "ERROR refcount block 1 is outside image"},
         {0, 0, 0, 0, 2, 1, "Repairing refcount block 1 is outside image"}},
        {"L1 entry with reserved bits", STD_IMAGE, "l1_reserved",
         {0, 1, 0, 0, 0, 0, "ERROR found L1 entry with reserved bits set: 8100000000005000"},
         {-EIO, 1, 0, 0, 0, 0, "ERROR found L1 entry with reserved bits set: 8100000000005000"}},
        {"L2 entry with reserved bits", STD_IMAGE, "l2_reserved",
         {0, 1, 0, 0, 0, 0, "ERROR found l2 entry with reserved bits set: 8000000000006002"},
         {-EIO, 1, 0, 0, 0, 0, ""}},
        {"compressed entry with the copied flag", STD_IMAGE, "compressed_copied",
         {0, 1, 0, 0, 0, 0, ""},
         {-EIO, 1, 0, 0, 0, 0, ""}},
        {"unaligned preallocated zero cluster", STD_IMAGE, "prealloc_unaligned",
         {0, 2, 0, 0, 0, 0,
          "ERROR offset=8200: Preallocated cluster is not properly aligned; L2 entry corrupted."},
         {0, 0, 1, 0, 1, 0,
          "Repairing offset=8200: Preallocated cluster is not properly aligned; L2 entry "
          "corrupted."}},
        {"unaligned data cluster", STD_IMAGE, "data_unaligned",
         {0, 2, 0, 0, 0, 0,
          "ERROR offset=6200: Data cluster is not properly aligned; L2 entry corrupted."},
         {-EIO, 1, 0, 0, 1, 0, "Repairing cluster 7 refcount=1 reference=2"}},
        {"copied flag missing on the L2 table", STD_IMAGE, "copied_l2",
         {0, 0, 0, 0, 1, 0, "Repairing OFLAG_COPIED L2 cluster: l1_index=0 l1_entry=5000 "
                            "refcount=1"},
         {0, 0, 0, 0, 1, 0, ""}},
        {"copied flag missing on data", STD_IMAGE, "copied_data",
         {0, 0, 0, 0, 1, 0, "Repairing OFLAG_COPIED data cluster: l2_entry=6000 refcount=1"},
         {0, 0, 0, 0, 1, 0, ""}},
        {"referenced cluster counted 0", STD_IMAGE, "rebuild",
         {-EIO, 1, 0, 1, 0, 0, "ERROR need to rebuild refcount structures"},
         {0, 0, 0, 0, 1, 0, "Rebuilding refcount structure"}},
        {"snapshot with an unaligned L1 table", SNAP_IMAGE, "snapshot_l1_unaligned",
         {0, 1, 0, 0, 0, 5, "ERROR snapshot 1 (one) l1_offset=0x9200: L1 table is not cluster "
                            "aligned; snapshot table entry corrupted"},
         {-EIO, 1, 5, 0, 0, 0, "Leaked cluster 9 refcount=1 reference=0"}},
        {"snapshot with a too large L1 table", SNAP_IMAGE, "snapshot_l1_too_large",
         {0, 1, 0, 0, 0, 5, "ERROR snapshot 1 (one) l1_size=0x400001: L1 table is too large; "
                            "snapshot table entry corrupted"},
         {-EIO, 1, 5, 0, 0, 0, ""}},
        {"space leaked at the end", STD_IMAGE, "space_leak",
         {0, 0, 0, 0, 0, 1, "Repairing space leaked at the end of the image 1048576"},
         {0, 0, 1, 0, 0, 0, "ERROR space leaked at the end of the image 1048576"}},
        {"less than 1 MiB past the end", STD_IMAGE, "small_space_leak",
         {0, 0, 0, 0, 0, 0, ""},
         {0, 0, 0, 0, 0, 0, ""}},
        {"compressed entry with a subcluster bitmap", EXT_IMAGE, "compressed_bitmap",
         {0, 1, 0, 0, 0, 1, ""},
         {-EIO, 1, 1, 0, 0, 0, ""}},
        {"subcluster both allocated and zero", EXT_IMAGE, "subcluster_alloc_zero",
         {0, 1, 0, 0, 0, 0, "ERROR offset=18000: Allocated cluster has corrupted subcluster "
                            "allocation bitmap"},
         {-EIO, 1, 0, 0, 0, 0, ""}},
        {"unallocated cluster with allocation bits", EXT_IMAGE, "unallocated_alloc_bits",
         {0, 1, 0, 0, 0, 0, "ERROR: Unallocated cluster has non-zero subcluster allocation map"},
         {-EIO, 1, 0, 0, 0, 0, ""}},
    };
    // clang-format on
    for (const FindingCase &c : cases) {
        SCOPED_TRACE(c.name);
        image(c.desc);
        plant(c.planted);
        std::vector<uint8_t> broken = qcow2_test_file_bytes(img_);

        CheckRun none = check(0);
        expect_recount_agrees(none);
        EXPECT_EQ(none.ret, 0);
        EXPECT_EQ(qcow2_test_file_bytes(img_), broken) << "a check without repairs wrote";

        CheckRun leaked = check(BDRV_FIX_LEAKED);
        expect_mode(leaked, c.leaked);

        {
            std::ofstream out(img_, std::ios::binary | std::ios::trunc);
            out.write((const char *)broken.data(), broken.size());
        }
        CheckRun errors = check(BDRV_FIX_ERRORS);
        expect_mode(errors, c.errors);
    }
}

TEST_F(Qcow2Check, compressed_entry_with_copied_flag_and_with_data_file)
{
    image(STD_IMAGE);
    plant("compressed_copied");
    CheckRun run = check(0);
    EXPECT_THAT(run.err, HasSubstr("ERROR: coffset=0x"));
    EXPECT_THAT(run.err,
                HasSubstr(": copied flag must never be set for compressed clusters\n"));
    expect_recount_agrees(run);

    data_file_image(R"({"cluster_bits": 12, "clusters": [{"guest": 0, "fill": 5}]})");
    plant("compressed_data_file");
    run = check(0);
    EXPECT_THAT(run.err, HasSubstr("ERROR compressed cluster 511 with data file, "
                                   "entry=0x4000000000004000\n"));
    expect_recount_agrees(run);
    EXPECT_EQ(run.res.corruptions, 1);
}

TEST_F(Qcow2Check, refblock_outside_at_the_largest_offsets_is_not_grown_to)
{
    image(STD_IMAGE);
    PeerResult r = run_format_fixture(
        "qcow2", {"patch", img_, R"({"raw": [[4104, "7ffffffffffff000"]]})"});
    ASSERT_TRUE(r.ok()) << r;
    int64_t before = std::filesystem::file_size(img_);
    CheckRun run = check(BDRV_FIX_ERRORS | BDRV_FIX_LEAKED);
    EXPECT_THAT(run.err, HasSubstr("Repairing refcount block 1 is outside image\n"));
    EXPECT_THAT(run.err, HasSubstr("ERROR could not resize image: Invalid argument\n"));
    /* Left for a rebuild, which drops the entry. */
    EXPECT_THAT(run.err, HasSubstr("Rebuilding refcount structure\n"));
    EXPECT_EQ(run.ret, 0);
    EXPECT_LT((int64_t)std::filesystem::file_size(img_), before + (1 << 20));
    expect_exact();
}

/* ---- Rebuild ---- */

TEST_F(Qcow2Check, rebuild_leaves_the_old_structure_leaked_unless_leaks_are_repaired_too)
{
    image(STD_IMAGE);
    plant("rebuild");
    std::vector<uint8_t> broken = qcow2_test_file_bytes(img_);

    CheckRun errors = check(BDRV_FIX_ERRORS);
    EXPECT_EQ(errors.ret, 0);
    EXPECT_THAT(errors.err, HasSubstr("Rebuilding refcount structure\n"));
    /* The new table and blocks count themselves and everything else exactly. */
    YRef<YDict> rc = recount();
    EXPECT_TRUE(ylist_empty(ydict_get_ylist(rc.get(), "copied")));
    CheckRun next = check(0);
    EXPECT_EQ(next.res.corruptions, 0) << next.err;
    EXPECT_GT(next.res.leaks, 0) << next.err;
    EXPECT_THAT(next.err, HasSubstr("Leaked cluster 1 refcount=1 reference=0\n"));
    expect_recount_agrees(next);

    {
        std::ofstream out(img_, std::ios::binary | std::ios::trunc);
        out.write((const char *)broken.data(), broken.size());
    }
    CheckRun both = check(BDRV_FIX_ERRORS | BDRV_FIX_LEAKED);
    EXPECT_EQ(both.ret, 0);
    EXPECT_EQ(counts(both.res), "corruptions=0 leaks=0 check_errors=0 corruptions_fixed=1 "
                                "leaks_fixed=0");
    EXPECT_THAT(both.err, HasSubstr("Repairing cluster 1 refcount=1 reference=0\n"));
    expect_exact();
    CheckRun clean = check(0);
    EXPECT_EQ(counts(clean.res), counts(BdrvCheckResult{}));
    EXPECT_EQ(clean.err, "");
}

TEST_F(Qcow2Check, rebuild_keeps_fragment_counts_and_the_guest_content)
{
    image(STD_IMAGE);
    std::vector<uint8_t> guest = [&] {
        PeerResult r = run_format_fixture("qcow2", {"guest", img_, dir_.path("g0")});
        EXPECT_TRUE(r.ok()) << r;
        return qcow2_test_file_bytes(dir_.path("g0"));
    }();
    plant("rebuild");
    CheckRun run = check(BDRV_FIX_ERRORS | BDRV_FIX_LEAKED);
    ASSERT_EQ(run.ret, 0) << run.err;
    EXPECT_EQ(run.res.allocated_clusters, 4u);
    EXPECT_EQ(run.res.fragmented_clusters, 2u);
    EXPECT_EQ(run.res.compressed_clusters, 1u);
    PeerResult r = run_format_fixture("qcow2", {"guest", img_, dir_.path("g1")});
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(qcow2_test_file_bytes(dir_.path("g1")), guest);
}

/* ---- Copied flags ---- */

TEST_F(Qcow2Check, copied_flags_repaired_with_leaks_only_when_nothing_else_was_found)
{
    image(STD_IMAGE);
    plant("copied_data");
    plant("l1_reserved");
    CheckRun leaked = check(BDRV_FIX_LEAKED);
    /* A corruption that stays: the flag is reported, not repaired. */
    EXPECT_THAT(leaked.err, HasSubstr("ERROR OFLAG_COPIED data cluster: l2_entry=6000 "
                                      "refcount=1\n"));
    EXPECT_EQ(counts(leaked.res), "corruptions=2 leaks=0 check_errors=0 corruptions_fixed=0 "
                                  "leaks_fixed=0");

    /* A leak repaired in the same check leaves nothing found: the flag is repaired too. */
    image(STD_IMAGE);
    plant("copied_data");
    plant("leak");
    CheckRun again = check(BDRV_FIX_LEAKED);
    EXPECT_THAT(again.err, HasSubstr("Repairing OFLAG_COPIED data cluster: l2_entry=6000 "
                                     "refcount=1\n"));
    EXPECT_EQ(counts(again.res), "corruptions=0 leaks=0 check_errors=0 corruptions_fixed=1 "
                                 "leaks_fixed=1");
    expect_exact();

    /* With errors repaired, always. */
    image(STD_IMAGE);
    plant("copied_l2");
    plant("leak");
    CheckRun errors = check(BDRV_FIX_ERRORS);
    EXPECT_THAT(errors.err, HasSubstr("Repairing OFLAG_COPIED L2 cluster: l1_index=0 "
                                      "l1_entry=5000 refcount=1\n"));
    EXPECT_EQ(counts(errors.res), "corruptions=0 leaks=1 check_errors=0 corruptions_fixed=1 "
                                  "leaks_fixed=0");
}

/* ---- The recounter over every fixture, and the repeat-check property ---- */

struct Fixture {
    const char *name;
    const char *desc;
    const char *planted; /* null: well-formed */
    bool data_file;
    bool bitmaps = false; /* desc has persistent dirty bitmaps */
};

/* Two bitmaps, one of them stale (in use), over a data cluster. */
constexpr char BITMAPS_IMAGE[] = R"({"cluster_bits": 12,
    "clusters": [{"guest": 0, "kind": "data", "fill": 1}],
    "bitmaps": [{"name": "b0", "granularity_bits": 12, "bits": [0, 1, 200]},
                {"name": "b1", "flags": 3, "bits": [3]}]})";

const Fixture FIXTURES[] = {
    {"standard", STD_IMAGE, nullptr, false},
    {"extended", EXT_IMAGE, nullptr, false},
    {"version 2", R"({"version": 2, "cluster_bits": 12, "clusters": [
        {"guest": 0, "kind": "data", "fill": 1}, {"guest": 1, "kind": "compressed", "fill": 2}]})",
     nullptr, false},
    {"1-bit counts, two L2 tables", R"({"cluster_bits": 12, "refcount_order": 0,
        "size": 4194304, "clusters": [{"guest": 0, "kind": "data", "fill": 1},
        {"guest": 900, "kind": "data", "fill": 2}, {"guest": 901, "kind": "data", "fill": 3}]})",
     nullptr, false},
    {"64-bit counts, straddling payload", R"({"cluster_bits": 12, "refcount_order": 6,
        "clusters": [{"guest": 1, "kind": "compressed", "text": 1, "straddle": true},
        {"guest": 3, "kind": "compressed", "text": 2, "payload_shift": 512}]})",
     nullptr, false},
    {"zstd payloads", R"({"cluster_bits": 12, "compression_type": 1,
        "clusters": [{"guest": 2, "kind": "compressed", "text": 9}]})",
     nullptr, false},
    {"data file", R"({"cluster_bits": 12, "clusters": [{"guest": 0, "fill": 5},
        {"guest": 3, "fill": 6}]})",
     nullptr, true},
    {"snapshots", SNAP_IMAGE, nullptr, false},
    {"bitmaps", BITMAPS_IMAGE, nullptr, false, true},
    {"bitmaps and a leak", BITMAPS_IMAGE, "leak", false, true},
    {"data file with snapshots", R"({"cluster_bits": 12, "clusters": [{"guest": 0, "fill": 5}],
        "snapshots": [{"id": "1", "name": "one", "l1": "none"}]})",
     nullptr, true},
    {"snapshot L1 unaligned", SNAP_IMAGE, "snapshot_l1_unaligned", false},
    {"snapshot L1 too large", SNAP_IMAGE, "snapshot_l1_too_large", false},
    {"leak", STD_IMAGE, "leak", false},
    {"count below references", STD_IMAGE, "refcount_below", false},
    {"rebuild", STD_IMAGE, "rebuild", false},
    {"reftable reserved bits", STD_IMAGE, "reftable_reserved", false},
    {"reftable reserved bits past the last block", STD_IMAGE, "reftable_reserved_tail", false},
    {"refblock counted twice", STD_IMAGE, "refblock_refcount", false},
    {"refblock outside", STD_IMAGE, "refblock_outside", false},
    {"L1 reserved bits", STD_IMAGE, "l1_reserved", false},
    {"L2 reserved bits", STD_IMAGE, "l2_reserved", false},
    {"compressed copied", STD_IMAGE, "compressed_copied", false},
    {"preallocated unaligned", STD_IMAGE, "prealloc_unaligned", false},
    {"data unaligned", STD_IMAGE, "data_unaligned", false},
    {"copied L2", STD_IMAGE, "copied_l2", false},
    {"copied data", STD_IMAGE, "copied_data", false},
    {"space leak", STD_IMAGE, "space_leak", false},
    {"compressed bitmap", EXT_IMAGE, "compressed_bitmap", false},
    {"subcluster allocated and zero", EXT_IMAGE, "subcluster_alloc_zero", false},
    {"unallocated with allocation bits", EXT_IMAGE, "unallocated_alloc_bits", false},
    {"compressed with data file", R"({"cluster_bits": 12, "clusters": [{"guest": 0,
        "fill": 5}]})",
     "compressed_data_file", true},
};

class Qcow2CheckFixtures : public Qcow2Check {
protected:
    void make(const Fixture &f)
    {
        if (f.data_file) {
            data_file_image(f.desc);
        } else if (f.bitmaps) {
            bitmaps_image(f.desc);
        } else {
            image(f.desc);
        }
        if (f.planted) {
            plant(f.planted);
        }
    }
};

/*
 * On every fixture the check without repairs gives the recounter's results.
 *
 * Then the repeat-check property: after a check with both repair bits that
 * returned 0, a second check finds no leak and no check error, and exactly
 * the corruptions the first one left. Those are the findings the check has
 * no repair for (reserved bits, a compressed entry's copied flag or bitmap,
 * an unaligned data cluster, contradicting subcluster bits, snapshots with
 * a data file or an L1 table that cannot be walked): on those fixtures, and
 * only there, the property as first guessed (no corruption at all) fails.
 */
TEST_F(Qcow2CheckFixtures, results_equal_the_recounters_and_a_second_check_finds_nothing_new)
{
    const std::set<std::string> unrepairable = {"L1 reserved bits",
                                                "L2 reserved bits",
                                                "compressed copied",
                                                "data unaligned",
                                                "compressed bitmap",
                                                "subcluster allocated and zero",
                                                "unallocated with allocation bits",
                                                "compressed with data file",
                                                "data file with snapshots",
                                                "snapshot L1 unaligned",
                                                "snapshot L1 too large"};
    for (const Fixture &f : FIXTURES) {
        SCOPED_TRACE(f.name);
        make(f);
        CheckRun run = check(0);
        EXPECT_EQ(run.ret, 0) << run.err;
        expect_recount_agrees(run);
        if (!f.planted && !f.data_file) {
            EXPECT_EQ(counts(run.res), counts(BdrvCheckResult{})) << run.err;
            expect_exact();
        }

        /* A repair that leaves corruptions behind fails. */
        CheckRun repair = check(BDRV_FIX_ERRORS | BDRV_FIX_LEAKED);
        ASSERT_EQ(repair.ret, unrepairable.count(f.name) ? -EIO : 0) << repair.err;
        ASSERT_EQ(repair.res.check_errors, 0) << repair.err;
        CheckRun next = check(0);
        EXPECT_EQ(next.res.corruptions, repair.res.corruptions) << repair.err << "---\n"
                                                                << next.err;
        EXPECT_EQ(next.res.corruptions > 0, unrepairable.count(f.name) > 0) << next.err;
        EXPECT_EQ(next.res.leaks, 0) << repair.err << "---\n" << next.err;
        EXPECT_EQ(next.res.check_errors, 0) << repair.err << "---\n" << next.err;
    }
}

/*
 * Two more findings the check counts as corruptions and has no repair for,
 * which the check fuzz target met: a table or cluster that lies one cluster
 * or more past the end of the file (its reference is not counted), and an
 * L1 entry naming an unaligned L2 table. A repairing check leaves them and
 * fails (it used to return 0), so a second check finds them again, and
 * nothing else.
 */
TEST_F(Qcow2Check, references_past_the_end_and_unaligned_l2_tables_survive_a_repair)
{
    /* The standard image with two zero clusters appended, at 0xa000 and 0xb000. */
    const std::string with_zeros = std::string(STD_IMAGE).substr(0, strlen(STD_IMAGE) - 1) +
                                   R"(, "extra_clusters": ["00", "00"]})";
    struct {
        const char *name;
        std::string desc;
        const char *l1_entry; /* written over the only L1 entry, at 16384 */
        const char *message;
    } cases[] = {
        {"L2 table past the end", STD_IMAGE, "800000000000c000",
         "ERROR: counting reference for region exceeding the end of the file by one cluster or "
         "more: offset 0xc000 size 0x1000\n"},
        /* Half of each zero cluster: no entry, and no other table there. */
        {"unaligned L2 table", with_zeros, "800000000000a800",
         "ERROR l2_offset=a800: Table is not cluster aligned; L1 entry corrupted\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        image(c.desc);
        PeerResult r = run_format_fixture(
            "qcow2",
            {"patch", img_, std::string(R"({"raw": [[16384, ")") + c.l1_entry + "\"]]}"});
        ASSERT_TRUE(r.ok()) << r;
        CheckRun run = check(0);
        expect_recount_agrees(run);

        CheckRun repair = check(BDRV_FIX_ERRORS | BDRV_FIX_LEAKED);
        ASSERT_EQ(repair.ret, -EIO) << repair.err;
        EXPECT_EQ(repair.res.check_errors, 0) << repair.err;
        EXPECT_THAT(repair.err, HasSubstr(c.message));
        CheckRun next = check(0);
        EXPECT_EQ(next.ret, 0) << next.err;
        EXPECT_EQ(counts(next.res, false), "corruptions=1 leaks=0 check_errors=0") << next.err;
        EXPECT_EQ(next.res.corruptions, repair.res.corruptions) << repair.err;
        EXPECT_EQ(finding_lines(next.err),
                  std::vector<std::string>{std::string(c.message, strlen(c.message) - 1)});
    }
}

/*
 * A snapshot table past the end of the file, beyond what the first refcount
 * block covers: its entries read as zeros, incomplete, and the repair
 * rewrites the table. Freeing the old table's clusters, never counted, is
 * refused without a refcount block being allocated for them: one used to
 * be, where the old table (still the one the overlap check knew) lay, the
 * write was refused and the image marked corrupt while the check returned
 * 0 (a check now fails in that case). The repair succeeds and leaves
 * nothing for a second check but the table's old place.
 */
TEST_F(Qcow2Check, freeing_an_uncounted_old_snapshot_table_keeps_the_image_usable)
{
    image(R"({"cluster_bits": 9, "clusters": [{"guest": 0, "kind": "data", "fill": 1}],
        "snapshots": [{"id": "1", "l1": "none"}]})");
    PeerResult r = run_format_fixture(
        "qcow2", {"patch", img_, R"({"nb_snapshots": 8192, "snapshots_offset": 21474836480})"});
    ASSERT_TRUE(r.ok()) << r;
    /*
     * The old table's reference past the end counts as a corruption left
     * behind, although the rewrite takes it away: the repair reports
     * failure, and the second check shows the image whole.
     */
    CheckRun repair = check(BDRV_FIX_ERRORS | BDRV_FIX_LEAKED);
    EXPECT_EQ(repair.ret, -EIO) << repair.err;
    EXPECT_THAT(repair.err, Not(HasSubstr("Marking image as corrupt")));
    EXPECT_EQ(repair.res.check_errors, 0) << repair.err;
    CheckRun next = check(0);
    EXPECT_EQ(counts(next.res, false), "corruptions=0 leaks=0 check_errors=0") << next.err;
}

/*
 * A header that claims 0xffffffff snapshots: the repair keeps the most a
 * table may hold and counts every snapshot it dropped, more than an int
 * holds (the count used to wrap to a negative number of fixed corruptions).
 */
TEST_F(Qcow2Check, snapshots_dropped_past_the_limit_are_all_counted)
{
    image(R"({"cluster_bits": 12, "clusters": [{"guest": 0, "kind": "data", "fill": 1}],
        "snapshots": [{"id": "1", "l1": "none"}]})");
    PeerResult r =
        run_format_fixture("qcow2", {"patch", img_, R"({"nb_snapshots": 4294967295})"});
    ASSERT_TRUE(r.ok()) << r;
    const int64_t dropped = 4294967295LL - 65536;
    CheckRun repair = check(BDRV_FIX_ERRORS | BDRV_FIX_LEAKED);
    EXPECT_THAT(repair.err, HasSubstr(string_printf(QCOW2_MSG_SN_CHECK_DISCARD_OVERHANGING,
                                                    (unsigned)dropped)));
    /*
     * The 65536 entries kept lie past the end of the file and read as
     * zeros: the table's rewrite meets its old place and is refused, so
     * they stay incomplete and the repair fails.
     */
    EXPECT_EQ(counts(repair.res), "corruptions=65536 leaks=0 check_errors=1 "
                                  "corruptions_fixed=4294901759 leaks_fixed=1");
    EXPECT_EQ(repair.res.corruptions_fixed, dropped);
    EXPECT_EQ(repair.ret, -EIO);
}

/*
 * A snapshot table placed over the header: its entries are what the
 * header's bytes say, and no repair can make the table and the header two
 * things. Every repair leaves corruptions, and none may report success.
 */
TEST_F(Qcow2Check, a_repair_that_leaves_corruptions_fails)
{
    image(R"({"cluster_bits": 12, "clusters": [{"guest": 0, "kind": "data", "fill": 1}],
        "snapshots": [{"id": "1", "l1": "none"}]})");
    PeerResult r = run_format_fixture("qcow2", {"patch", img_, R"({"snapshots_offset": 0})"});
    ASSERT_TRUE(r.ok()) << r;
    /* The first repair fixes what it can (the header counted twice, a leak); the rest stays. */
    const char *const rounds[] = {
        "corruptions=1 leaks=0 check_errors=0 corruptions_fixed=2 leaks_fixed=1",
        "corruptions=1 leaks=0 check_errors=0 corruptions_fixed=0 leaks_fixed=0",
    };
    for (const char *want : rounds) {
        CheckRun repair = check(BDRV_FIX_ERRORS | BDRV_FIX_LEAKED);
        EXPECT_EQ(counts(repair.res), want) << repair.err;
        EXPECT_EQ(repair.ret, -EIO) << repair.err;
    }
}

/*
 * An L1 entry with reserved bits and no offset bits names no L2 table: the
 * check reports the bits and walks nothing. Walking "the table at 0" read
 * the header as L2 entries (its refcount table offset as a data cluster,
 * the header counted twice), and a repair that rewrote the header changed
 * those phantom references, so a second check found new ones.
 */
TEST_F(Qcow2Check, an_l1_entry_without_offset_bits_names_no_table)
{
    image(STD_IMAGE);
    PeerResult r = run_format_fixture(
        "qcow2", {"patch", img_, R"({"raw": [[16384, "000000000000000a"]]})"});
    ASSERT_TRUE(r.ok()) << r;
    CheckRun run = check(0);
    expect_recount_agrees(run);
    EXPECT_THAT(run.err, HasSubstr("ERROR found L1 entry with reserved bits set: a\n"));
    EXPECT_THAT(run.err, Not(HasSubstr("reference=2")));
    EXPECT_EQ(run.res.corruptions, 1) << run.err;

    /* The refcount table moves in a rebuild, and the header with it. */
    plant("reftable_reserved");
    /* The L1 entry's reserved bits have no repair: the repair fails, without a check error. */
    CheckRun repair = check(BDRV_FIX_ERRORS | BDRV_FIX_LEAKED);
    ASSERT_EQ(repair.ret, -EIO) << repair.err;
    ASSERT_EQ(repair.res.check_errors, 0) << repair.err;
    EXPECT_THAT(repair.err, HasSubstr("Rebuilding refcount structure\n"));
    CheckRun next = check(0);
    EXPECT_EQ(counts(next.res, false), "corruptions=1 leaks=0 check_errors=0") << next.err;
}

/*
 * A bitmap table at an offset of 2^63 or more (as the image stores it,
 * unsigned) lies past the end of the file: counting it reports that, where
 * the offset taken as negative had indexed the counting array backwards.
 * The bitmap is in use, so the open does not read its table.
 */
TEST_F(Qcow2Check, a_bitmap_table_offset_past_2_to_the_63_lies_past_the_end)
{
    bitmaps_image(
        R"({"cluster_bits": 12, "bitmaps": [{"name": "b0", "flags": 1, "bits": [1]}]})");
    /* The directory's only entry, at 28672, begins with the table offset. */
    PeerResult r = run_format_fixture(
        "qcow2", {"patch", img_, R"({"raw": [[28672, "8000000000006000"]]})"});
    ASSERT_TRUE(r.ok()) << r;
    CheckRun run = check(0);
    EXPECT_THAT(run.err, HasSubstr("ERROR: counting reference for region exceeding the end of "
                                   "the file by one cluster or more: offset 0x8000000000006000 "
                                   "size 0x8\n"));
    EXPECT_GE(run.res.corruptions, 1) << run.err;
}

TEST_F(Qcow2Check, an_embedded_luks_header_is_counted)
{
    REQUIRE_PEER("cryptsetup");
    yom_test_init();
    TestSecrets secrets;
    const char *key = secrets.add("qcow2-luks", "luks words");
    image(R"({"cluster_bits": 12, "encryption": {"format": "luks", "password": "luks words"},
        "clusters": [{"guest": 0, "kind": "data", "fill": 1}]})");
    CheckRun run = check(0, std::string(",encrypt.key-secret=") + key);
    EXPECT_EQ(run.ret, 0) << run.err;
    expect_recount_agrees(run);
    EXPECT_EQ(counts(run.res), counts(BdrvCheckResult{})) << run.err;
    expect_exact();
}

/* ---- After a clean repairing check ---- */

TEST_F(Qcow2Check, a_clean_repairing_check_clears_the_dirty_and_corrupt_bits)
{
    image(STD_IMAGE);
    PeerResult r = run_format_fixture("qcow2", {"patch", img_, R"({"incompatible": 3})"});
    ASSERT_TRUE(r.ok()) << r;
    CheckRun run = check(BDRV_FIX_LEAKED);
    EXPECT_EQ(run.ret, 0) << run.err;
    YRef<YDict> h = test_json_dict(run_format_fixture("qcow2", {"parse", img_}).out.c_str());
    EXPECT_EQ(ydict_get_int(h.get(), "incompatible") & 3, 0);

    /* Without repairs the bits stay. */
    r = run_format_fixture("qcow2", {"patch", img_, R"({"incompatible": 3})"});
    ASSERT_TRUE(r.ok()) << r;
    run = check(0);
    h = test_json_dict(run_format_fixture("qcow2", {"parse", img_}).out.c_str());
    EXPECT_EQ(ydict_get_int(h.get(), "incompatible") & 3, 3);

    /* Nor the corrupt bit after a check that leaves a corruption (closing marks it clean). */
    plant("l1_reserved");
    run = check(BDRV_FIX_ERRORS | BDRV_FIX_LEAKED);
    EXPECT_EQ(run.res.corruptions, 1);
    h = test_json_dict(run_format_fixture("qcow2", {"parse", img_}).out.c_str());
    EXPECT_EQ(ydict_get_int(h.get(), "incompatible") & 3, QCOW2_INCOMPAT_CORRUPT);

    /* With keep-dirty every header written keeps the dirty bit. */
    image(STD_IMAGE);
    r = run_format_fixture("qcow2", {"patch", img_, R"({"incompatible": 3})"});
    ASSERT_TRUE(r.ok()) << r;
    run = check(BDRV_FIX_LEAKED, ",__fz_keep-dirty=on");
    EXPECT_EQ(run.ret, 0) << run.err;
    h = test_json_dict(run_format_fixture("qcow2", {"parse", img_}).out.c_str());
    EXPECT_EQ(ydict_get_int(h.get(), "incompatible") & 3, QCOW2_INCOMPAT_DIRTY);
}

TEST_F(Qcow2Check, stale_bitmaps_go_only_after_a_clean_repairing_check)
{
    auto names = [&] {
        PeerResult r = run_format_fixture("qcow2", {"bitmaps", img_});
        EXPECT_TRUE(r.ok()) << r;
        std::vector<std::string> out;
        YRef<YDict> d = test_json_dict(r.out.c_str());
        const YListEntry *e;
        YLIST_FOREACH_ENTRY (ydict_get_ylist(d.get(), "bitmaps"), e) {
            out.push_back(ydict_get_str(yobject_to<YDict>(ylist_entry_obj(e)), "name"));
        }
        return out;
    };
    bitmaps_image(BITMAPS_IMAGE);
    plant("l1_reserved");
    CheckRun run = check(BDRV_FIX_ERRORS | BDRV_FIX_LEAKED);
    EXPECT_EQ(run.res.corruptions, 1);
    EXPECT_EQ(names(), (std::vector<std::string>{"b0", "b1"}));

    bitmaps_image(BITMAPS_IMAGE);
    plant("leak");
    run = check(BDRV_FIX_LEAKED);
    EXPECT_EQ(run.ret, 0) << run.err;
    EXPECT_EQ(names(), std::vector<std::string>{"b0"});
    expect_exact();
}

/* ---- Read failures during the check (test driver) ---- */

class Qcow2CheckFaults : public Qcow2NodeTest {
protected:
    void SetUp() override
    {
        Qcow2NodeTest::SetUp();
        REQUIRE_FORMAT_FIXTURE("qcow2");
    }

    CheckRun run_check(int fix)
    {
        CheckRun run;
        CapturedOutput err(STDERR_FILENO);
        test_co_run([&] {
            GRAPH_RDLOCK_GUARD();
            run.ret = qcow2_co_check(q_, &run.res, BdrvCheckMode(fix));
        });
        run.err = err.take();
        return run;
    }
};

/*
 * A write that the overlap check refuses marks the image corrupt and takes
 * the driver away; some steps of a repair only print the error of such a
 * write. A repairing check of a node that lost its driver so fails with a
 * check error instead of reporting success; one without repairs writes
 * nothing and is not affected.
 */
TEST_F(Qcow2CheckFaults, a_repairing_check_after_a_fatal_corruption_signal_fails)
{
    write_fixture_image(STD_IMAGE);
    open_image();
    CheckRun clean = run_check(0);
    ASSERT_EQ(clean.ret, 0) << clean.err;
    {
        CapturedOutput err(STDERR_FILENO);
        qcow2_signal_corruption(q_, true, -1, -1, "%s", "a refused write");
    }
    ASSERT_EQ(q_->drv, nullptr);
    CheckRun run = run_check(0);
    EXPECT_EQ(run.ret, 0) << run.err;
    run = run_check(BDRV_FIX_ERRORS | BDRV_FIX_LEAKED);
    EXPECT_EQ(run.ret, -EIO) << run.err;
    EXPECT_EQ(run.res.check_errors, 1) << run.err;
    q_->drv = &fmt_->drv;
}

/*
 * A rebuilt refcount structure that the recount finds broken again (here
 * its only refcount block is lost on the way to the disk) is no repair:
 * the check fails instead of going on to set copied flags from counts it
 * knows are wrong.
 */
TEST_F(Qcow2CheckFaults, a_rebuilt_structure_that_is_still_broken_fails_the_check)
{
    write_fixture_image(STD_IMAGE);
    PeerResult r = run_format_fixture("qcow2", {"plant", path_, "rebuild"});
    ASSERT_TRUE(r.ok()) << r;
    open_image();
    CheckRun first = run_check(0);
    ASSERT_THAT(first.err, HasSubstr(" refcount=0 reference=1\n"));
    Qcow2FileFaults faults(proto_.get());
    /* The new block goes to the first cluster nothing uses, right after the image. */
    faults.lost_at.insert(first.res.image_end_offset);
    CheckRun run = run_check(BDRV_FIX_ERRORS | BDRV_FIX_LEAKED);
    EXPECT_THAT(run.err, HasSubstr(QCOW2_MSG_CHECK_REBUILDING));
    EXPECT_THAT(run.err, HasSubstr(QCOW2_MSG_CHECK_STILL_BROKEN));
    EXPECT_THAT(run.err, Not(HasSubstr("OFLAG_COPIED")));
    EXPECT_EQ(run.ret, -EIO);
    EXPECT_EQ(run.res.check_errors, 1);
}

TEST_F(Qcow2CheckFaults, read_failure_of_an_l1_or_l2_table_is_a_check_error)
{
    write_fixture_image(STD_IMAGE);
    open_image(0);
    {
        Qcow2FileFaults faults(proto_.get());
        /* The snapshot table's place in the header is read first. */
        faults.reads = {0, -EIO};
        CheckRun run = run_check(0);
        EXPECT_EQ(run.ret, -EIO);
        EXPECT_EQ(run.err, QCOW2_MSG_CHECK_L1_IO);
        EXPECT_EQ(counts(run.res), "corruptions=0 leaks=0 check_errors=1 corruptions_fixed=0 "
                                   "leaks_fixed=0");
    }
    {
        Qcow2FileFaults faults(proto_.get());
        faults.reads = {0, 0, -EIO};
        CheckRun run = run_check(0);
        EXPECT_EQ(run.ret, -EIO);
        EXPECT_EQ(run.err, QCOW2_MSG_CHECK_L2_IO);
        EXPECT_EQ(run.res.check_errors, 1);
    }
    /* Without faults the same state checks clean (but for the test file's unused tail). */
    CheckRun run = run_check(0);
    EXPECT_EQ(run.ret, 0);
    EXPECT_EQ(finding_lines(run.err),
              std::vector<std::string>{"ERROR space leaked at the end of the image " +
                                       std::to_string(FILE_SIZE - run.res.image_end_offset)});
    EXPECT_EQ(counts(run.res), "corruptions=0 leaks=1 check_errors=0 corruptions_fixed=0 "
                               "leaks_fixed=0");
}

/*
 * The walks over stored counts (the comparison, then the copied flags)
 * keep each refcount block borrowed while they stay in it: a check
 * without repairs gives each block back about once per walk, where a
 * borrow per cluster gave one back for every cluster of the file and
 * every data cluster again. The findings are the same either way (the
 * tests above).
 */
TEST_F(Qcow2CheckFaults, a_check_borrows_each_refcount_block_once_per_walk)
{
    write_fixture_image(STD_IMAGE);
    open_image(0);
    uint64_t blocks = 0;
    for (uint32_t i = 0; i < s()->refcount_table_size; i++) {
        blocks += (s()->refcount_table[i] & REFT_OFFSET_MASK) != 0;
    }
    ::Qcow2Cache *rc = s()->refcount_block_cache;
    uint64_t releases = rc->use_counter;
    CheckRun run = run_check(0);
    ASSERT_EQ(run.ret, 0) << run.err;
    EXPECT_EQ(run.res.corruptions, 0) << run.err;
    uint64_t clusters = run.res.image_end_offset >> s()->cluster_bits;
    ASSERT_GT(clusters, 2 * blocks) << "the walks must cross more clusters than blocks";
    EXPECT_GE(rc->use_counter - releases, blocks);
    EXPECT_LE(rc->use_counter - releases, 2 * blocks);
}

/* ---- Repair at open ---- */

class Qcow2CheckOpen : public Qcow2Check {
protected:
    /* Writes guest data through lazy refcounts and copies the file while the node is open. */
    void dirty_copy()
    {
        image(R"({"cluster_bits": 12, "size": 1048576})");
        BlockBackend *blk = format_blk_open((options() + ",lazy-refcounts=on").c_str());
        std::vector<uint8_t> data(3 * 4096 + 512, 0x5a);
        ASSERT_EQ(blk_pwrite(blk, 4096, data.size(), data.data(), BdrvRequestFlags(0)), 0);
        ASSERT_EQ(blk_flush(blk), 0);
        std::filesystem::copy_file(img_, dirty_,
                                   std::filesystem::copy_options::overwrite_existing);
        blk_unref(blk);
        std::filesystem::copy_file(dirty_, img_,
                                   std::filesystem::copy_options::overwrite_existing);
    }

    int64_t incompatible()
    {
        YRef<YDict> h =
            test_json_dict(run_format_fixture("qcow2", {"parse", img_}).out.c_str());
        return ydict_get_int(h.get(), "incompatible");
    }

    std::string dirty_ = dir_.path("dirty.qcow2");
};

TEST_F(Qcow2CheckOpen, a_writable_open_repairs_a_dirty_image)
{
    dirty_copy();
    ASSERT_TRUE(incompatible() & QCOW2_INCOMPAT_DIRTY);
    YRef<YDict> stale = recount();
    ASSERT_FALSE(ylist_empty(ydict_get_ylist(stale.get(), "mismatch")));

    CapturedOutput err(STDERR_FILENO);
    BlockDriverState *bs = bdrv_open(nullptr, nullptr, format_options(options().c_str()),
                                     BDRV_O_RDWR, &error_abort);
    EXPECT_FALSE(((BDRVQcow2State *)bs->opaque)->incompatible_features & QCOW2_INCOMPAT_DIRTY);
    bdrv_unref(bs);
    EXPECT_THAT(err.take(), HasSubstr("Repairing cluster"));
    EXPECT_FALSE(incompatible() & QCOW2_INCOMPAT_DIRTY);
    expect_exact();
}

TEST_F(Qcow2CheckOpen, a_dirty_image_with_snapshots_is_repaired_with_them)
{
    image(SNAP_IMAGE);
    plant("leak");
    PeerResult r = run_format_fixture("qcow2", {"patch", img_, R"({"incompatible": 1})"});
    ASSERT_TRUE(r.ok()) << r;
    CapturedOutput err(STDERR_FILENO);
    BlockDriverState *bs = bdrv_open(nullptr, nullptr, format_options(options().c_str()),
                                     BDRV_O_RDWR, &error_abort);
    EXPECT_EQ(((BDRVQcow2State *)bs->opaque)->nb_snapshots, 2u);
    bdrv_unref(bs);
    EXPECT_THAT(err.take(), HasSubstr("Repairing cluster 0 refcount=2 reference=1\n"));
    EXPECT_FALSE(incompatible() & QCOW2_INCOMPAT_DIRTY);
    expect_exact();
}

TEST_F(Qcow2CheckOpen, read_only_keep_dirty_and_check_opens_leave_it_alone)
{
    dirty_copy();
    std::vector<uint8_t> dirty = qcow2_test_file_bytes(img_);
    struct {
        const char *name;
        const char *extra;
        int flags;
    } cases[] = {
        {"read-only", "", 0},
        {"keep-dirty", ",__fz_keep-dirty=on", BDRV_O_RDWR},
        {"check mode", "", BDRV_O_RDWR | BDRV_O_IMAGE_CHECK},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::copy_file(dirty_, img_,
                                   std::filesystem::copy_options::overwrite_existing);
        CapturedOutput err(STDERR_FILENO);
        BlockDriverState *bs =
            bdrv_open(nullptr, nullptr, format_options((options() + c.extra).c_str()), c.flags,
                      &error_abort);
        EXPECT_EQ(finding_lines(err.take()), std::vector<std::string>{});
        if (c.flags & BDRV_O_IMAGE_CHECK) {
            /* Closing a writable check-mode node marks it clean; the counts stay stale. */
            bdrv_unref(bs);
            EXPECT_FALSE(ylist_empty(ydict_get_ylist(recount().get(), "mismatch")));
            continue;
        }
        bdrv_unref(bs);
        EXPECT_TRUE(incompatible() & QCOW2_INCOMPAT_DIRTY);
        EXPECT_FALSE(ylist_empty(ydict_get_ylist(recount().get(), "mismatch")));
    }
}

TEST_F(Qcow2CheckOpen, an_image_whose_repair_ends_with_check_errors_does_not_open)
{
    image(STD_IMAGE);
    plant("refblock_unaligned");
    PeerResult r = run_format_fixture("qcow2", {"patch", img_, R"({"incompatible": 1})"});
    ASSERT_TRUE(r.ok()) << r;
    static int open_ret;
    static int (*real_open)(BlockDriverState *, YDict *, int, Error **) = bdrv_qcow2.bdrv_open;
    bdrv_qcow2.bdrv_open = [](BlockDriverState *bs, YDict *options, int flags, Error **errp) {
        return open_ret = real_open(bs, options, flags, errp);
    };
    CapturedOutput err(STDERR_FILENO);
    Error *e = nullptr;
    BlockDriverState *bs =
        bdrv_open(nullptr, nullptr, format_options(options().c_str()), BDRV_O_RDWR, &e);
    std::string printed = err.take();
    bdrv_qcow2.bdrv_open = real_open;
    EXPECT_EQ(bs, nullptr);
    EXPECT_EQ(take_error_with_hint(e), QCOW2_MSG_REPAIR_DIRTY);
    EXPECT_EQ(open_ret, -EIO);
    EXPECT_THAT(printed, HasSubstr("Can't get refcount for cluster 0: Input/output error\n"));
}

/*
 * A dirty image of 512-byte clusters whose active L1 table (64 Ki entries
 * at 0x800) runs far past the end of its 4 KiB file, so the check cannot
 * count it, and whose snapshot table lies far past the end too. The repair
 * used to allocate a refcount block for freeing that old table, where the
 * overlap check refused the write onto the L1 table and marked the image
 * corrupt; the open then handed out a node without its driver, which could
 * not be closed properly (an open now fails in that case). No block is
 * allocated for that free any more: the node opens whole, and closes.
 */
TEST_F(Qcow2CheckOpen, a_dirty_image_with_tables_past_its_end_opens_whole)
{
    Bytes raw = unhex("514649fb00000003000000000000000000000000000000090000000000010000"
                      "0000000000010000000000000000080000000000000002000000000100000004"
                      "00d30000002b0000000000000000000500000000000000000000200000000002"
                      "000000000000007000000000003a000000440000000000000000001500000000"
                      "000000000000000008000000000002010000000000000000026177");
    raw.resize(4096, 0);
    {
        std::ofstream out(img_, std::ios::binary | std::ios::trunc);
        out.write((const char *)raw.data(), (std::streamsize)raw.size());
    }
    CapturedOutput err(STDERR_FILENO);
    Error *e = nullptr;
    BlockDriverState *bs = bdrv_open(nullptr, nullptr, format_options(options().c_str()),
                                     BDRV_O_RDWR | BDRV_O_NO_IO | BDRV_O_SKIP_BACKING, &e);
    std::string printed = err.take();
    ASSERT_NE(bs, nullptr) << take_error_with_hint(e);
    EXPECT_NE(bs->drv, nullptr);
    EXPECT_THAT(printed, Not(HasSubstr("Marking image as corrupt")));
    bdrv_unref(bs);
}

/*
 * A dirty image naming a refcount block far past its end: the repair grows
 * the file there (a sparse file on tmpfs), the counting array cannot follow,
 * and the open fails with a check error instead of aborting.
 */
TEST_F(Qcow2CheckOpen, an_array_that_cannot_grow_fails_the_open_without_aborting)
{
    if (!std::filesystem::is_directory("/dev/shm")) {
        GTEST_SKIP() << "no /dev/shm";
    }
    image(STD_IMAGE);
    PeerResult r = run_format_fixture(
        "qcow2",
        {"patch", img_, R"({"incompatible": 1, "raw": [[4104, "1000000000000000"]]})"});
    ASSERT_TRUE(r.ok()) << r;
    std::string shm = "/dev/shm/qcow2-check-" + std::to_string(getpid()) + ".qcow2";
    std::filesystem::copy_file(img_, shm, std::filesystem::copy_options::overwrite_existing);
    const char *asan = getenv("ASAN_OPTIONS");
    std::string opts = std::string(asan ? asan : "") + (asan ? ":" : "") +
                       "allocator_may_return_null=1:detect_leaks=0";
    r = run_peer({YOVA_IO_SHELL, "-o", "driver=qcow2,file.filename=" + shm, "-c", "length"},
                 {.env = {"ASAN_OPTIONS=" + opts}});
    int64_t grown = std::filesystem::file_size(shm);
    std::filesystem::remove(shm);
    EXPECT_EQ(r.status, 2) << r;
    EXPECT_EQ(r.signal, 0) << r;
    EXPECT_THAT(r.err, HasSubstr("Repairing refcount block 1 is outside image\n"));
    EXPECT_THAT(r.err,
                HasSubstr(std::string(QCOW2_MSG_REPAIR_DIRTY) + ": " + strerror(ENOMEM)));
    EXPECT_EQ(grown, 0x1000000000000000LL + 4096);
}

/* ---- The front end's check mode ---- */

PeerResult shell(std::vector<std::string> args)
{
    args.insert(args.begin(), YOVA_IO_SHELL);
    return run_peer(args);
}

TEST_F(Qcow2Check, front_end_check_mode_prints_the_counts_after_the_findings)
{
    image(STD_IMAGE);
    plant("leak");
    PeerResult r = shell({"-k", "-o", options()});
    EXPECT_TRUE(r.ok()) << r;
    EXPECT_THAT(r.err, HasSubstr("Leaked cluster 0 refcount=2 reference=1\n"));
    EXPECT_EQ(r.out, "ret=0\ncorruptions=0\nleaks=1\ncheck_errors=0\ncorruptions_fixed=0\n"
                     "leaks_fixed=0\nimage_end_offset=40960\nallocated_clusters=4\n"
                     "total_clusters=256\nfragmented_clusters=2\ncompressed_clusters=1\n");

    r = shell({"-k", "-R", "leaks", "-o", options()});
    EXPECT_TRUE(r.ok()) << r;
    EXPECT_THAT(r.err, HasSubstr("Repairing cluster 0 refcount=2 reference=1\n"));
    EXPECT_THAT(r.out, HasSubstr("\nleaks=0\n"));
    EXPECT_THAT(r.out, HasSubstr("\nleaks_fixed=1\n"));

    plant("rebuild");
    r = shell({"-k", "-R", "all", "-o", options()});
    EXPECT_TRUE(r.ok()) << r;
    EXPECT_THAT(r.err, HasSubstr("Rebuilding refcount structure\n"));
    expect_exact();

    /* A repair mode needs check mode; an unknown one is refused. */
    EXPECT_EQ(shell({"-R", "all", "-o", options()}).status, 2);
    EXPECT_EQ(shell({"-k", "-R", "some", "-o", options()}).status, 2);
}

/* ---- An independent reader before and after repairs ---- */

TEST_F(Qcow2Check, libqcow_reads_the_same_guest_content_after_every_repair)
{
    REQUIRE_PYTHON_MODULE("pyqcow", "python3-libqcow");
    /* zlib payloads and no zero-flag entries: what libqcow reads as the format says. */
    constexpr char IMAGE[] = R"({"cluster_bits": 12, "size": 65536, "clusters": [
        {"guest": 0, "kind": "data", "fill": 1}, {"guest": 2, "kind": "compressed", "text": 3},
        {"guest": 5, "kind": "data", "fill": 7}]})";
    const char *planted[] = {"leak",
                             "refcount_below",
                             "rebuild",
                             "reftable_reserved",
                             "refblock_refcount",
                             "refblock_outside",
                             "copied_l2",
                             "copied_data",
                             "space_leak"};
    for (const char *p : planted) {
        SCOPED_TRACE(p);
        image(IMAGE);
        plant(p);
        PeerResult before = run_python(PYQCOW_READ, {img_, "65536"});
        ASSERT_TRUE(before.ok()) << before;
        CheckRun run = check(BDRV_FIX_ERRORS | BDRV_FIX_LEAKED);
        EXPECT_EQ(run.ret, 0) << run.err;
        PeerResult after = run_python(PYQCOW_READ, {img_, "65536"});
        ASSERT_TRUE(after.ok()) << after;
        EXPECT_EQ(after.out, before.out);
    }
}

} // namespace

} // namespace qcow2_check_test
