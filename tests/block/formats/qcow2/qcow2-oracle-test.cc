/*
 * The qcow2 driver against the oracle (tests/support/fixtures/qcow2_oracle.py),
 * a whole-image decoder and generator written from the on-disk format
 * alone:
 *  - seeded random workloads through the driver (writes, partial writes,
 *    compressed and zero writes, discards, flushes, internal snapshots
 *    taken, gone back to and dropped): the oracle's view of every disk
 *    equals the workload's content model and the driver's reads, and its
 *    recount equals the stored counts and copied flags;
 *  - images the oracle makes, one per combination of features it knows:
 *    the driver reads what the oracle decodes, the active disk, each
 *    snapshot's disk and the persistent bitmaps;
 *  - corruptions planted in images of shapes the check tests do not use:
 *    a check without repairs reports what the oracle's recount finds;
 *    mappings the oracle refuses to decode fail to read through the driver;
 *  - the faults the oracle found in the driver, each with its smallest case.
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

#include "block/formats/qcow2/qcow2.h"
#include "block/graph/graph-lock.h"
#include "block/graph/snapshot.h"
#include "block/io/block-backend.h"
#include "block/io/co-wrappers.h"
#include "block/io/dirty-bitmap.h"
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

namespace qcow2_oracle_test {

namespace {

using Bytes = std::vector<uint8_t>;

/* The first differing offset of two buffers over their common length, as text. */
std::string first_difference(const Bytes &a, const Bytes &b, const Bytes *defined = nullptr)
{
    // Only the common length is compared, and defined is indexed by the same i, so a mask must be
    // at least as long as the shorter buffer. A byte whose mask entry is 0 is passed over whatever
    // the two buffers hold.
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; i++) {
        if ((!defined || (*defined)[i]) && a[i] != b[i]) {
            std::ostringstream s;
            // std::hex stays set on the stream, so the offset and both byte values come out in
            // hexadecimal. The casts to unsigned are needed because a uint8_t would be streamed as
            // a character.
            s << "first difference at byte 0x" << std::hex << i << ": " << unsigned(a[i])
              << " against " << unsigned(b[i]);
            return s.str();
        }
    }
    // The condition groups as (sizes equal || defined): with a mask a size difference counts as no
    // difference, without one it is reported. Callers compare the result with "", which means
    // equal.
    return a.size() == b.size() || defined ? "" : "sizes differ";
}

// Base fixture of the suites below. It runs the Python oracle, opens images through the driver and
// reads whole disks; the derived classes decide which images exist and what their contents are
// compared with.
class Qcow2Oracle : public FormatKitTest {
protected:
    void SetUp() override
    {
        FormatKitTest::SetUp();
        REQUIRE_FORMAT_FIXTURE("qcow2");
        yom_test_init();
    }

    // Makes one level only, so the parent must exist: run() creates the workload's directory
    // before it asks for the base and out directories inside it. A directory that is already there
    // is kept, since mkdir's result is not looked at.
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
        // A failed run is recorded as a non-fatal failure and gives a null reference. This
        // function returns a value, so it cannot use ASSERT itself; callers test the reference
        // with ASSERT_TRUE before they use the JSON.
        EXPECT_TRUE(r.ok()) << r;
        return r.ok() ? test_json_dict(r.out.c_str()) : YRef<YDict>();
    }

    /* Opens the qcow2 image with extra options ("" for none). */
    BlockBackend *open(const std::string &img, const std::string &extra, int flags)
    {
        // extra is appended directly behind the file name, so a non-empty one has to begin with
        // its own comma, as in ",encrypt.key-secret=...".
        std::string o = "driver=qcow2,file.filename=" + img + extra;
        return format_blk_open(o.c_str(), flags, &error_abort);
    }

    static Bytes read_all(BlockBackend *blk, int64_t len)
    {
        // The buffer starts as zeros and is returned even when the read fails. EXPECT is used
        // because ASSERT needs a function returning void, so after a failed read the caller still
        // goes on to compare what is in the buffer.
        Bytes buf(len);
        EXPECT_EQ(blk_pread(blk, 0, len, buf.data(), BdrvRequestFlags(0)), 0);
        return buf;
    }

    /* The recount agrees with the stored counts and copied flags. */
    static void expect_exact_counts(YDict *decoded)
    {
        // ASSERT leaves only this helper, not the test that called it. On a disagreement the whole
        // recount is printed, so the message also shows the clusters around the one that is off.
        YDict *rc = ydict_get_ydict(decoded, "recount");
        ASSERT_TRUE(rc);
        EXPECT_TRUE(ylist_empty(ydict_get_ylist(rc, "mismatch"))) << test_to_json(rc);
        EXPECT_TRUE(ylist_empty(ydict_get_ylist(rc, "copied"))) << test_to_json(rc);
    }
};

/* ---- Seeded random workloads ---- */

struct Shape {
    // Goes into the trace and, joined with the seed, into the directory name, so it must be unique
    // among the shapes and usable in a path.
    const char *name;
    const char *create; /* creation options beyond size and lazy refcounts */
    // Has to repeat the cluster_size given in create: the model and the random steps work out
    // cluster numbers from this field, while the driver goes by the creation option.
    int64_t cluster_size;
    // Must be a whole number of clusters. The model keeps disk / cluster_size entries, and
    // compressed writes and discards work in full clusters up to the end of the disk.
    int64_t disk;
    bool snapshots;             /* the refcount width can count a snapshot's references */
    const char *base = nullptr; /* oracle description of a backing image, or none */
};

/*
 * A content model: the bytes the guest last wrote, which of them are still
 * defined, and which clusters surely have no host space (a compressed
 * write never goes over an allocated cluster).
 */
struct Model {
    // One entry per guest byte in both. defined holds 1 where the content is known and 0 after a
    // discard, and is passed to first_difference as its mask.
    Bytes bytes, defined;
    // One entry per cluster. True is a promise that a compressed write may go there; false only
    // means that the cluster may be allocated, so erring towards false is harmless.
    std::vector<bool> unmapped;
    int64_t cs;

    // len must be at least 1, because the last cluster touched is taken from byte off + len - 1.
    // With 4096-byte clusters, 200 bytes at 4000 end at byte 4199, so clusters 0 and 1 both stop
    // being unmapped.
    void set(int64_t off, const uint8_t *p, int64_t len)
    {
        std::copy(p, p + len, bytes.begin() + off);
        std::fill(defined.begin() + off, defined.begin() + off + len, 1);
        std::fill(unmapped.begin() + off / cs, unmapped.begin() + (off + len - 1) / cs + 1,
                  false);
    }
};

// Drives one image through random operations while a Model follows along. run() creates the image,
// calls step() for each operation and then compares model, driver and oracle; step() changes the
// model only after the driver call has succeeded, so the two stay in line.
class Qcow2OracleWorkload : public Qcow2Oracle {
protected:
    static constexpr int OPS = 40;

    // The order matters: the driver's view is taken while the image is open, the image is closed,
    // the oracle decodes the file, and only then is the image reopened. A difference therefore
    // points at the open driver's state, at what was written out, or at how the metadata is
    // loaded.
    void run(const Shape &s, uint32_t seed)
    {
        SCOPED_TRACE(std::string("shape ") + s.name + ", seed " + std::to_string(seed));
        std::string dir = subdir(std::string(s.name) + "-" + std::to_string(seed));
        std::string img = dir + "/top.qcow2";
        // A new image reads as zeros and has no data clusters, so at first every byte is defined
        // as 0 and every cluster is unmapped.
        Model m{Bytes(s.disk), Bytes(s.disk, 1),
                std::vector<bool>(s.disk / s.cluster_size, true), s.cluster_size};
        std::string create =
            "size=" + std::to_string(s.disk) + ",lazy_refcounts=off," + s.create;
        // The guest first sees the base's content through the new image, so the oracle's view of
        // the base becomes the model's starting content. The clusters remain unmapped: data in a
        // backing file takes no host space in the top image.
        if (s.base) {
            YRef<YDict> base = oracle(
                {"make", subdir(std::string(s.name) + "-" + std::to_string(seed) + "/base"),
                 s.base});
            ASSERT_TRUE(base);
            Bytes view = qcow2_test_file_bytes(dir + "/base/view-active.bin");
            // A base may be shorter than the disk. BASE_SHORT gives 524288 bytes for a disk of
            // 1048576, and the second half of the model keeps its zeros, which is how a read past
            // the end of a backing file comes out.
            std::copy(view.begin(), view.begin() + std::min<int64_t>(view.size(), s.disk),
                      m.bytes.begin());
            // The name is relative to the directory of top.qcow2, which is why the base was made
            // in a directory below it.
            create += ",backing_file=base/image.qcow2,backing_fmt=qcow2";
        }
        ASSERT_EQ(format_create("qcow2", img.c_str(), create.c_str(), &error_abort), 0);

        std::vector<Snap> snaps;
        // One test runs several seeds on the same fixture object, so the counter is reset; the
        // snapshot names of a seed then do not depend on the seeds run before it.
        snapshots_made_ = 0;
        /* Guest discards reach the image only on a node that may unmap. */
        BlockBackend *blk = open(img, "", BDRV_O_RDWR | BDRV_O_DISCARD_UNMAP);
        // The output of mt19937 is fixed by the C++ standard, and the steps reduce it with %
        // rather than with a distribution, whose results may differ between libraries. A seed thus
        // stands for the same sequence of operations everywhere.
        std::mt19937 rng(seed);
        // An ASSERT that fails inside step() returns from step() alone. Without the
        // HasFatalFailure() test the loop would carry on with a model that no longer matches the
        // image.
        for (int i = 0; i < OPS && !HasFatalFailure(); i++) {
            step(blk, s, rng, m, snaps);
        }
        ASSERT_EQ(blk_flush(blk), 0);
        /* What the driver reads is what the model says before the image is closed... */
        Bytes before = read_all(blk, s.disk);
        EXPECT_EQ(first_difference(before, m.bytes, &m.defined), "");
        // The image is closed before the oracle opens the file, so that metadata still held in the
        // driver's caches has been written.
        blk_unref(blk);

        /* ... and the oracle reads the same from the file. */
        std::string out = subdir(std::string(s.name) + "-" + std::to_string(seed) + "/out");
        YRef<YDict> decoded = oracle({"decode", img, out});
        ASSERT_TRUE(decoded);
        expect_exact_counts(decoded.get());
        Bytes view = qcow2_test_file_bytes(out + "/view-active.bin");
        EXPECT_EQ(first_difference(view, m.bytes, &m.defined), "") << "oracle against model";
        // No mask here: discarded bytes may hold anything, but the file must give the same
        // anything that the open driver gave. The comparison with the model just above has to
        // leave those bytes out.
        EXPECT_EQ(first_difference(view, before), "") << "oracle against driver";
        // The oracle numbers its view files by snapshot, and the loops below pair file i with
        // snaps[i]. A differing count would pair the wrong disks, so it ends the run.
        ASSERT_EQ(ylist_size(ydict_get_ylist(decoded.get(), "snapshots")), snaps.size());
        for (size_t i = 0; i < snaps.size(); i++) {
            Bytes sv = qcow2_test_file_bytes(out + "/view-" + std::to_string(i) + ".bin");
            EXPECT_EQ(first_difference(sv, snaps[i].m.bytes, &snaps[i].m.defined), "")
                << "snapshot " << snaps[i].name;
        }

        // A fresh open builds its state from the file alone, so this catches metadata that was
        // right in memory but not in the image.
        blk = open(img, "", 0);
        EXPECT_EQ(first_difference(read_all(blk, s.disk), view), "") << "driver after reopen";
        blk_unref(blk);
        for (size_t i = 0; i < snaps.size(); i++) {
            SCOPED_TRACE("snapshot " + snaps[i].name);
            // Opened again for each snapshot, because loading one switches the node from the
            // active disk to the snapshot's. The lookup is by name, with a null id.
            blk = open(img, "", 0);
            ASSERT_EQ(bdrv_snapshot_load_tmp(blk_bs(blk), nullptr, snaps[i].name.c_str(),
                                             &error_abort),
                      0);
            Bytes sv = qcow2_test_file_bytes(out + "/view-" + std::to_string(i) + ".bin");
            // Again without a mask: driver and oracle decode the same file here, so even bytes the
            // model calls undefined must agree.
            EXPECT_EQ(first_difference(read_all(blk, s.disk), sv), "");
            blk_unref(blk);
        }
    }

    /* Random bytes, or a pattern that compresses. */
    static Bytes payload(std::mt19937 &rng, int64_t len, bool compressible)
    {
        Bytes b(len);
        // Keeps the low 8 bits of the draw. This draw is made for random payloads too, where base
        // goes unused, so removing it for them would change what every seed does afterwards.
        uint8_t base = rng();
        for (int64_t i = 0; i < len; i++) {
            // The compressible pattern repeats every 13 bytes and wraps at 256: from base 250 it
            // runs 250 to 255, then 0 to 6, and byte 13 is 250 again. Random payloads take one
            // draw per byte, so their length also moves the generator on.
            b[i] = compressible ? uint8_t(base + i % 13) : uint8_t(rng());
        }
        return b;
    }

    // A full copy of the model at the moment the snapshot was taken. It stays as it is while the
    // active model goes on changing.
    struct Snap {
        std::string name;
        Model m;
    };
    // Only counts up within a run, so a name is not used again after a delete: if s0 is dropped,
    // the next snapshot is still s1. Lookups by name would otherwise depend on which snapshot was
    // dropped.
    int snapshots_made_ = 0;

    // One random operation on the driver and the same on the model. Adding, removing or reordering
    // a draw changes the rest of the sequence for a seed, so an older failure can no longer be
    // replayed with it.
    void step(BlockBackend *blk, const Shape &s, std::mt19937 &rng, Model &m,
              std::vector<Snap> &snaps)
    {
        int64_t cs = s.cluster_size;
        int64_t clusters = s.disk / cs;
        // The case labels set the weights out of 12: three for large writes, two each for small
        // and compressed writes, and one each for zeros, discards, flushes, taking a snapshot, and
        // going back to or dropping one. The default case is the value 11.
        switch (rng() % 12) {
        case 0:
        case 1:
        case 2: { /* a write over up to three clusters */
            int64_t off = rng() % s.disk;
            // off is below the disk size, so the clipped length is still at least 1, as Model::set
            // needs. The start is not aligned: 3 * cs bytes from offset cs - 1 touch clusters 0 to
            // 3.
            int64_t len = std::min<int64_t>(1 + rng() % (3 * cs), s.disk - off);
            Bytes b = payload(rng, len, rng() % 2);
            ASSERT_EQ(blk_pwrite(blk, off, len, b.data(), BdrvRequestFlags(0)), 0);
            m.set(off, b.data(), len);
            break;
        }
        case 3:
        case 4: { /* a small write inside a cluster: copy on write around it */
            int64_t off = rng() % s.disk;
            // With 512-byte clusters such a write can cross boundaries: 700 bytes at offset 511
            // end at byte 1210 and touch clusters 0, 1 and 2. With clusters of 4 KiB and up it
            // touches two at most.
            int64_t len = std::min<int64_t>(1 + rng() % 700, s.disk - off);
            Bytes b = payload(rng, len, false);
            ASSERT_EQ(blk_pwrite(blk, off, len, b.data(), BdrvRequestFlags(0)), 0);
            m.set(off, b.data(), len);
            break;
        }
        case 5:
        case 6: { /* a compressed cluster; one that does not compress is written as it is */
            int64_t c = rng() % clusters;
            // Looks upwards from a random cluster for one that is surely unmapped. The search does
            // not wrap, so if there is none up to the end of the disk the step does nothing.
            while (c < clusters && !m.unmapped[c]) {
                c++;
            }
            if (c == clusters) {
                break;
            }
            int64_t off = c * cs;
            // Converted to bool, the draw asks for a compressible payload in three cases out of
            // four. The remaining quarter exercises the path where compression does not pay.
            Bytes b = payload(rng, cs, rng() % 4);
            ASSERT_EQ(blk_pwrite_compressed(blk, off, cs, b.data()), 0);
            // Also marks the cluster as mapped, so a later compressed write will not choose it
            // until a discard frees it or a snapshot's older model comes back.
            m.set(off, b.data(), cs);
            break;
        }
        case 7: { /* zeros, unmapping or not */
            int64_t off = rng() % s.disk;
            int64_t len = std::min<int64_t>(1 + rng() % (2 * cs), s.disk - off);
            // The content is zero with either flag, so the model does not depend on it. Whether
            // host space remains does, and m.set() below takes the cautious answer, mapped.
            auto flags = rng() % 2 ? BDRV_REQ_ALLOW_UNMAP : BdrvRequestFlags(0);
            ASSERT_EQ(blk_pwrite_zeroes(blk, off, len, flags), 0);
            Bytes z(len);
            m.set(off, z.data(), len);
            break;
        }
        case 8: { /* a discard: the range may read anything afterwards */
            // Start and length are whole clusters, also after clipping at the end of the disk,
            // since the disk is a multiple of the cluster size. Whole clusters can be unmapped,
            // which is what the model assumes next.
            int64_t off = int64_t(rng() % clusters) * cs;
            int64_t len = std::min<int64_t>((1 + rng() % 3) * cs, s.disk - off);
            ASSERT_EQ(blk_pdiscard(blk, off, len, BdrvRequestFlags(0)), 0);
            std::fill(m.defined.begin() + off, m.defined.begin() + off + len, 0);
            // The end is exclusive and needs no rounding: two clusters from cluster 3 give the
            // range 3 to 5, which marks 3 and 4. This holds only because run() opens the node with
            // BDRV_O_DISCARD_UNMAP; otherwise compressed writes could be sent to allocated
            // clusters.
            std::fill(m.unmapped.begin() + off / cs, m.unmapped.begin() + (off + len) / cs,
                      true);
            break;
        }
        case 9:
            ASSERT_EQ(blk_flush(blk), 0);
            break;
        case 10: /* an internal snapshot, sharing every cluster with the active disk */
            // At most three snapshots exist at a time, so a cluster has up to four references,
            // counting the active disk. Shapes whose counts cannot hold that many set snapshots to
            // false.
            if (s.snapshots && snaps.size() < 3) {
                std::string name = "s" + std::to_string(snapshots_made_++);
                YOVASnapshotInfo info = {};
                pstrcpy(info.name, sizeof(info.name), name.c_str());
                ASSERT_EQ(bdrv_snapshot_create(blk_bs(blk), &info), 0);
                snaps.push_back({name, m});
            }
            break;
        default: /* back to a snapshot's disk, or a snapshot dropped */
            // The test also protects the next line, where an empty list would mean a remainder by
            // zero.
            if (!snaps.empty()) {
                size_t k = rng() % snaps.size();
                BlockDriverState *bs = blk_bs(blk);
                // Drained around both changes, so that no guest request is in flight while the
                // snapshot tables and reference counts change.
                bdrv_drained_begin(bs);
                if (rng() % 2) {
                    ASSERT_EQ(bdrv_snapshot_goto(bs, snaps[k].name.c_str(), &error_abort), 0);
                    // Brings back the bytes, the defined mask and the unmapped flags together; the
                    // clusters in use are again those of the snapshot. The snapshot itself stays
                    // in the list and can be returned to later.
                    m = snaps[k].m;
                } else {
                    ASSERT_EQ(
                        bdrv_snapshot_delete(bs, nullptr, snaps[k].name.c_str(), &error_abort),
                        0);
                    // erase() keeps the order of the rest, which run() relies on when it pairs
                    // snaps[i] with the oracle's view i.
                    snaps.erase(snaps.begin() + k);
                }
                bdrv_drained_end(bs);
            }
            break;
        }
    }
};

/* Base images under the workloads that have a backing file. */
constexpr char BASE_4K[] = R"({"cluster_bits": 12, "size": 1048576, "clusters": [
    {"guest": 0, "kind": "data", "text": 1}, {"guest": 17, "kind": "compressed", "text": 2},
    {"guest": 40, "kind": "data", "fill": 51}, {"guest": 200, "kind": "zero"},
    {"guest": 250, "kind": "data", "fill": 60}]})";
// Half as long as the disk above it, with 8 KiB clusters under 32 KiB ones, so one top cluster
// covers four base clusters. Guest cluster 50 starts at byte 409600, which is the middle of top
// cluster 12.
constexpr char BASE_SHORT[] = R"({"cluster_bits": 13, "size": 524288, "clusters": [
    {"guest": 1, "kind": "data", "fill": 7}, {"guest": 2, "kind": "compressed", "text": 9},
    {"guest": 50, "kind": "data", "text": 5}]})";

// 1 MiB makes 2048 clusters here, and a 512-byte L2 table holds 64 entries of 8 bytes, so the
// workload spreads over 32 L2 tables. A 1-bit count cannot go above 1, which rules out clusters
// shared with a snapshot.
const Shape SMALL_CLUSTERS = {"c512-rc1", "cluster_size=512,refcount_bits=1", 512, 1 << 20,
                              false};
// Extended L2 entries split a cluster into 32 subclusters, so each is 512 bytes here, and small
// writes often begin or end inside one.
const Shape ZSTD_EXTENDED = {"c16k-ext-zstd-rc64",
                             "cluster_size=16k,extended_l2=on,compression_type=zstd,"
                             "refcount_bits=64",
                             16384, 1 << 20, true};
// An 8-bit count goes up to 255, far above the four references that three snapshots and the active
// disk can make.
const Shape BYTE_COUNTS = {"c4k-rc8", "cluster_size=4k,refcount_bits=8", 4096, 1 << 20, true};
// Here one top cluster covers sixteen base clusters. Base cluster 17 starts at byte 69632, which
// is 4096 bytes into top cluster 1, so a partial write there must fill in the rest from data that
// is compressed in the base.
const Shape OVER_BACKING = {"c64k-backing", "cluster_size=64k", 65536, 1 << 20, true, BASE_4K};
// A 2-bit count ends at 3, one short of the four references that three snapshots and the active
// disk could need, so this shape takes no snapshots.
const Shape EXTENDED_OVER_SHORT_BACKING = {"c32k-ext-backing",
                                           "cluster_size=32k,extended_l2=on,refcount_bits=2",
                                           32768,
                                           1 << 20,
                                           false,
                                           BASE_SHORT};

// The five workload tests share one test name, so each shape needs a suite of its own. That also
// lets a single shape be chosen by suite name.
class Qcow2OracleWorkloadSmallClusters : public Qcow2OracleWorkload {};
class Qcow2OracleWorkloadExtendedZstd : public Qcow2OracleWorkload {};
class Qcow2OracleWorkloadByteCounts : public Qcow2OracleWorkload {};
class Qcow2OracleWorkloadBacking : public Qcow2OracleWorkload {};
class Qcow2OracleWorkloadExtendedBacking : public Qcow2OracleWorkload {};

// No snapshots are taken with this shape, so the two snapshot steps do nothing and the workload
// consists of writes, zeros, discards and flushes.
TEST_F(Qcow2OracleWorkloadSmallClusters, oracle_agrees_with_model_driver_and_counts)
{
    for (uint32_t seed : {1u, 2u, 3u}) {
        run(SMALL_CLUSTERS, seed);
    }
}

TEST_F(Qcow2OracleWorkloadExtendedZstd, oracle_agrees_with_model_driver_and_counts)
{
    for (uint32_t seed : {11u, 12u}) {
        run(ZSTD_EXTENDED, seed);
    }
}

TEST_F(Qcow2OracleWorkloadByteCounts, oracle_agrees_with_model_driver_and_counts)
{
    for (uint32_t seed : {21u, 22u}) {
        run(BYTE_COUNTS, seed);
    }
}

TEST_F(Qcow2OracleWorkloadBacking, oracle_agrees_with_model_driver_and_counts)
{
    for (uint32_t seed : {31u, 32u}) {
        run(OVER_BACKING, seed);
    }
}

// Writes here may cover part of a subcluster whose other bytes come from the base below 512 KiB
// and are zeros above it.
TEST_F(Qcow2OracleWorkloadExtendedBacking, oracle_agrees_with_model_driver_and_counts)
{
    for (uint32_t seed : {41u, 42u}) {
        run(EXTENDED_OVER_SHORT_BACKING, seed);
    }
}

/* ---- Images the oracle makes ---- */

struct ImageCase {
    const char *name;
    // Passed to the oracle unchanged as JSON. The driver takes no part in making these images, so
    // a misreading of the format by the driver cannot hide in both the writer and the reader.
    const char *desc; /* qcow2_oracle.make's description */
};

// clang-format off
const ImageCase IMAGES[] = {
    {"version 2, a snapshot of its own",
     R"({"version": 2, "cluster_bits": 12, "clusters": [{"guest": 0, "kind": "data", "fill": 1},
         {"guest": 1, "kind": "compressed", "text": 2}],
         "views": [{"id": "1", "clusters": [{"guest": 0, "kind": "shared"},
                                            {"guest": 3, "kind": "data", "fill": 4}]}]})"},
    {"512-byte clusters, 1-bit counts, zero flags, a payload over two clusters",
     R"({"cluster_bits": 9, "size": 262144, "refcount_order": 0, "clusters": [
         {"guest": 0, "kind": "data", "fill": 1}, {"guest": 300, "kind": "zero"},
         {"guest": 301, "kind": "zero_preallocated"},
         {"guest": 5, "kind": "compressed", "text": 1, "straddle": true}]})"},
    {"64 KiB clusters, 64-bit counts, a copy and a smaller snapshot of its own",
     R"({"cluster_bits": 16, "refcount_order": 6, "size": 2097152, "clusters": [
         {"guest": 0, "kind": "data", "fill": 1},
         {"guest": 25, "kind": "compressed", "text": 3, "garbage": true}],
         "snapshots": [{"id": "1", "name": "a"}],
         "views": [{"id": "2", "disk_size": 1048576, "clusters": [
             {"guest": 0, "kind": "shared"}, {"guest": 1, "kind": "zero"},
             {"guest": 10, "kind": "compressed", "text": 8}]}]})"},
    {"extended L2 entries, subclusters in every state",
     R"({"cluster_bits": 14, "extended_l2": true, "clusters": [
         {"guest": 0, "kind": "data", "fill": 1, "bitmap": 65535},
         {"guest": 1, "kind": "data", "fill": 2, "bitmap": 1095216725760},
         {"guest": 2, "kind": "zero"}, {"guest": 3, "kind": "compressed", "text": 4}],
         "views": [{"id": "1", "clusters": [{"guest": 1, "kind": "shared"},
             {"guest": 4, "kind": "data", "fill": 6, "bitmap": 4042322160}]}]})"},
    {"zstd payloads, 8-bit counts",
     R"({"cluster_bits": 12, "compression_type": 1, "refcount_order": 3, "clusters": [
         {"guest": 0, "kind": "compressed", "text": 1},
         {"guest": 1, "kind": "compressed", "text": 2, "straddle": true},
         {"guest": 2, "kind": "compressed", "fill": 0, "garbage": true}]})"},
    {"extended L2 entries over a shorter qcow2 layer over a raw base",
     R"({"cluster_bits": 14, "extended_l2": true, "chain": [
         {"raw": true, "size": 1048576, "fill": 90},
         {"cluster_bits": 13, "size": 524288, "clusters": [
             {"guest": 0, "kind": "data", "fill": 2}, {"guest": 3, "kind": "zero"}]}],
         "clusters": [{"guest": 0, "kind": "data", "fill": 3, "bitmap": 15},
             {"guest": 1, "kind": "zero"},
             {"guest": 7, "kind": "data", "fill": 4, "bitmap": 1099511627778}]})"},
    {"external data file, extended L2 entries",
     R"({"cluster_bits": 14, "extended_l2": true, "data_file": true, "clusters": [
         {"guest": 0, "fill": 5}, {"guest": 3, "fill": 6}]})"},
    {"external data file over a backing file",
     R"({"cluster_bits": 12, "data_file": true, "chain": [{"cluster_bits": 12, "clusters": [
         {"guest": 1, "kind": "data", "fill": 8}, {"guest": 2, "kind": "compressed", "text": 2},
         {"guest": 3, "kind": "data", "fill": 9}]}],
         "clusters": [{"guest": 0, "fill": 5}, {"guest": 3, "fill": 6}]})"},
    {"extended L2 entries, zstd, bitmaps and a snapshot of its own",
     R"({"cluster_bits": 15, "extended_l2": true, "compression_type": 1,
         "refcount_order": 5, "clusters": [
         {"guest": 0, "kind": "data", "text": 1, "bitmap": 4278190335},
         {"guest": 1, "kind": "compressed", "text": 2}, {"guest": 2, "kind": "zero"}],
         "bitmaps": [{"name": "dirty", "granularity_bits": 15, "bits": [0, 2, 31]}],
         "views": [{"id": "1", "clusters": [{"guest": 1, "kind": "shared"},
             {"guest": 2, "kind": "compressed", "text": 3},
             {"guest": 4, "kind": "data", "fill": 4, "bitmap": 12884901888}]}]})"},
    {"legacy AES with a password past 16 bytes, a snapshot of its own",
     R"({"cluster_bits": 12, "encryption": {"format": "aes", "password": "sixteen bytes!!!xx"},
         "clusters": [{"guest": 0, "kind": "data", "fill": 1},
                      {"guest": 2, "kind": "data", "text": 4}],
         "views": [{"id": "1", "clusters": [{"guest": 2, "kind": "shared"},
                                            {"guest": 5, "kind": "data", "text": 7}]}]})"},
    {"persistent bitmaps and a snapshot",
     R"({"cluster_bits": 12, "clusters": [{"guest": 0, "kind": "data", "fill": 1}],
         "bitmaps": [{"name": "b0", "granularity_bits": 12, "bits": [0, 1, 200]},
                     {"name": "b1", "granularity_bits": 16, "all_ones": [0]}],
         "views": [{"id": "1", "clusters": [{"guest": 0, "kind": "shared"}]}]})"},
    {"unknown header fields and extension, feature table, lazy refcounts",
     R"({"cluster_bits": 13, "header_length": 120, "unknown_fields": "0102030405060708",
         "extensions": [{"kind": "feature_table"},
                        {"kind": "raw", "magic": 305419896, "data": "abcdef"}],
         "compatible": 1, "clusters": [{"guest": 1, "kind": "data", "fill": 8}]})"},
};
// clang-format on

class Qcow2OracleImages : public Qcow2Oracle {
protected:
    /* Every granule of the node's bitmap name is dirty exactly when the oracle says so. */
    static void expect_bitmap(BlockDriverState *bs, YDict *b, int64_t disk)
    {
        const char *name = ydict_get_str(b, "name");
        SCOPED_TRACE(std::string("bitmap ") + name);
        BdrvDirtyBitmap *bm = bdrv_find_dirty_bitmap(bs, name);
        ASSERT_TRUE(bm);
        // The description gives the granularity as a power of two, so 12 means granules of 4096
        // bytes. The dirty list holds granule numbers, not offsets: entry 200 stands for byte
        // 819200.
        int64_t gran = int64_t(1) << ydict_get_int(b, "granularity_bits");
        std::vector<int64_t> dirty = test_json_ints(b, "dirty");
        // Goes on while a granule starts inside the disk, so a last, partial granule is checked
        // too. Clean granules are tested as well as dirty ones, which catches bits set too many.
        for (int64_t g = 0; g * gran < disk; g++) {
            bool want = std::find(dirty.begin(), dirty.end(), g) != dirty.end();
            EXPECT_EQ(bdrv_dirty_bitmap_get(bm, g * gran), want) << "granule " << g;
        }
    }

    /*
     * The driver reads what the oracle decoded into dir (made: the
     * oracle's JSON): the active disk, each snapshot's disk (loaded for the
     * time of a read-only open) and the dirty granules of each persistent
     * bitmap. extra: open options.
     */
    void expect_driver_reads(const std::string &img, const std::string &extra,
                             const std::string &dir, YDict *made)
    {
        // The size comes from the oracle's decoding of the header rather than from the driver, so
        // a driver that got the size wrong would not set its own measure.
        int64_t disk = ydict_get_int(ydict_get_ydict(made, "header"), "size");
        BlockBackend *blk = open(img, extra, 0);
        EXPECT_EQ(first_difference(read_all(blk, disk),
                                   qcow2_test_file_bytes(dir + "/view-active.bin")),
                  "")
            << "active disk";
        const YListEntry *e;
        YLIST_FOREACH_ENTRY (ydict_get_ylist(made, "bitmaps"), e) {
            expect_bitmap(blk_bs(blk), yobject_to<YDict>(ylist_entry_obj(e)), disk);
        }
        blk_unref(blk);

        // Counts along with the list, because view files are numbered by position while the
        // snapshot is looked up by its id.
        int i = 0;
        YLIST_FOREACH_ENTRY (ydict_get_ylist(made, "snapshots"), e) {
            YDict *snap = yobject_to<YDict>(ylist_entry_obj(e));
            SCOPED_TRACE(std::string("snapshot ") + ydict_get_str(snap, "id"));
            Bytes view = qcow2_test_file_bytes(dir + "/view-" + std::to_string(i++) + ".bin");
            blk = open(img, extra, 0);
            ASSERT_EQ(bdrv_snapshot_load_tmp(blk_bs(blk), ydict_get_str(snap, "id"), nullptr,
                                             &error_abort),
                      0);
            // A snapshot may have a disk size of its own. In the third image it is 1048576 bytes
            // under an active disk of 2097152, so len is 1048576. The view is cut to len as well,
            // since an unmasked comparison reports differing sizes.
            int64_t len = std::min<int64_t>(disk, view.size());
            view.resize(len);
            EXPECT_EQ(first_difference(read_all(blk, len), view), "");
            blk_unref(blk);
        }
    }

    /* The oracle makes each image; the driver reads what the oracle decodes. */
    void expect_agreement(const std::vector<ImageCase> &cases)
    {
        TestSecrets secrets;
        int n = 0;
        for (const ImageCase &c : cases) {
            SCOPED_TRACE(c.name);
            std::string dir = subdir("img" + std::to_string(n++));
            YRef<YDict> made = oracle({"make", dir, c.desc});
            ASSERT_TRUE(made);
            expect_exact_counts(made.get());
            std::string extra;
            // Such an image keeps its guest data in a second file, and the open options name it
            // explicitly, in the form that open() appends.
            if (ydict_get_try_str(made.get(), "data_file")) {
                extra += std::string(",data-file.driver=file,data-file.filename=") +
                         ydict_get_str(made.get(), "data_file");
            }
            if (ydict_get_try_str(made.get(), "password")) {
                // n has already moved past this image, so the image in img4 gets the id
                // oracle-pw5. One TestSecrets object serves the whole loop, which is why the ids
                // have to differ.
                std::string id = "oracle-pw" + std::to_string(n);
                extra += std::string(",encrypt.key-secret=") +
                         secrets.add(id, ydict_get_str(made.get(), "password"));
            }
            expect_driver_reads(ydict_get_str(made.get(), "image"), extra, dir, made.get());
        }
    }
};

class Qcow2OracleImagesFeatures : public Qcow2OracleImages {};
class Qcow2OracleImagesLuks : public Qcow2OracleImages {};

TEST_F(Qcow2OracleImages, layouts_read_as_the_oracle_decodes_them)
{
    // The split is by position: the first five entries are the layouts, the rest are run by the
    // features test. An entry inserted before the split moves another one into the other test.
    expect_agreement(std::vector<ImageCase>(IMAGES, IMAGES + 5));
}

TEST_F(Qcow2OracleImagesFeatures, features_read_as_the_oracle_decodes_them)
{
    expect_agreement(std::vector<ImageCase>(IMAGES + 5, std::end(IMAGES)));
}

/* LUKS clusters take their sector numbers from host offsets, so a snapshot's own clusters tell. */
TEST_F(Qcow2OracleImagesLuks, luks_clusters_read_as_the_oracle_decodes_them)
{
    REQUIRE_PEER("cryptsetup");
    // Guest cluster 0 is shared, so it must decrypt the same through both disks. Guest cluster 2
    // has one text in the active disk and another in the snapshot, in two host clusters.
    expect_agreement({{"LUKS with a snapshot of its own",
                       R"({"cluster_bits": 12, "encryption": {"format": "luks",
                           "password": "luks words"}, "clusters": [
                           {"guest": 0, "kind": "data", "fill": 1},
                           {"guest": 2, "kind": "data", "text": 4}],
                           "views": [{"id": "1", "clusters": [
                               {"guest": 0, "kind": "shared"},
                               {"guest": 2, "kind": "data", "text": 6}]}]})"}});
}

/* ---- Planted corruptions in shapes of their own ---- */

struct PlantCase {
    const char *name;
    const char *desc;
    std::vector<std::string> plants; /* applied in turn (qcow2_recount.PLANTS) */
};

// refcount_order is the base-2 logarithm of the width, so 6 means 64-bit counts. The snapshot
// shares guest cluster 5 and owns guest cluster 6, so counts of both 1 and 2 occur before anything
// is planted.
constexpr char BIG_CLUSTERS_WIDE_COUNTS[] = R"({"cluster_bits": 16, "refcount_order": 6,
    "size": 1048576, "clusters": [{"guest": 0, "kind": "data", "fill": 1},
    {"guest": 2, "kind": "compressed", "text": 3}, {"guest": 3, "kind": "zero_preallocated"},
    {"guest": 5, "kind": "data", "fill": 7}],
    "views": [{"id": "1", "name": "own", "clusters": [{"guest": 5, "kind": "shared"},
    {"guest": 6, "kind": "data", "fill": 9}]}]})";
// Order 1 gives 2-bit counts. With 64 entries in a 512-byte L2 table, guest cluster 700 falls
// under L1 entry 10, so the check has to follow more than one L2 table.
constexpr char SMALL_CLUSTERS_NARROW_COUNTS[] = R"({"cluster_bits": 9, "refcount_order": 1,
    "size": 524288, "clusters": [{"guest": 0, "kind": "data", "fill": 1},
    {"guest": 2, "kind": "compressed", "text": 3, "straddle": true},
    {"guest": 3, "kind": "zero_preallocated"}, {"guest": 700, "kind": "data", "fill": 7}]})";
constexpr char EXTENDED_WITH_VIEWS[] = R"({"cluster_bits": 15, "extended_l2": true,
    "clusters": [{"guest": 0, "kind": "data", "fill": 1, "bitmap": 4294901760},
    {"guest": 2, "kind": "compressed", "text": 3},
    {"guest": 5, "kind": "data", "fill": 7, "bitmap": 1095216725760}],
    "views": [{"id": "1", "name": "own", "clusters": [{"guest": 0, "kind": "shared"},
    {"guest": 9, "kind": "data", "fill": 9, "bitmap": 255}]}]})";
// The bitmap adds its own directory and table clusters to what the check must count, next to a
// compressed cluster that the snapshot shares.
constexpr char ZSTD_BITMAPS_VIEWS[] = R"({"cluster_bits": 12, "compression_type": 1,
    "refcount_order": 3, "clusters": [{"guest": 0, "kind": "data", "fill": 1},
    {"guest": 2, "kind": "compressed", "text": 3}, {"guest": 5, "kind": "data", "fill": 7}],
    "bitmaps": [{"name": "b0", "granularity_bits": 12, "bits": [0, 5, 100]}],
    "views": [{"id": "1", "name": "own", "clusters": [{"guest": 2, "kind": "shared"}]}]})";

// The first ten entries are the wide and narrow counts and the others the extended and bitmap
// images. The two tests below split the table at that position, so new entries belong in the group
// that should run them.
const PlantCase PLANTED[] = {
    {"wide counts: a leak", BIG_CLUSTERS_WIDE_COUNTS, {"leak"}},
    {"wide counts: a count below its references", BIG_CLUSTERS_WIDE_COUNTS, {"refcount_below"}},
    {"wide counts: a referenced cluster counted 0", BIG_CLUSTERS_WIDE_COUNTS, {"rebuild"}},
    {"wide counts: reserved bits and copied flags",
     BIG_CLUSTERS_WIDE_COUNTS,
     {"l2_reserved", "copied_l2", "compressed_copied"}},
    {"wide counts: a snapshot L1 table out of place",
     BIG_CLUSTERS_WIDE_COUNTS,
     {"snapshot_l1_unaligned"}},
    {"narrow counts: a leak and space past the end",
     SMALL_CLUSTERS_NARROW_COUNTS,
     {"leak", "space_leak"}},
    {"narrow counts: a count below its references",
     SMALL_CLUSTERS_NARROW_COUNTS,
     {"refcount_below"}},
    {"narrow counts: unaligned clusters",
     SMALL_CLUSTERS_NARROW_COUNTS,
     {"data_unaligned", "prealloc_unaligned"}},
    {"narrow counts: a refcount block counted twice",
     SMALL_CLUSTERS_NARROW_COUNTS,
     {"refblock_refcount"}},
    {"narrow counts: reftable reserved bits",
     SMALL_CLUSTERS_NARROW_COUNTS,
     {"reftable_reserved"}},
    {"extended: contradicting subcluster bits",
     EXTENDED_WITH_VIEWS,
     {"subcluster_alloc_zero", "unallocated_alloc_bits"}},
    {"extended: a compressed entry with a bitmap", EXTENDED_WITH_VIEWS, {"compressed_bitmap"}},
    {"extended: copied flags", EXTENDED_WITH_VIEWS, {"copied_data", "copied_l2"}},
    {"extended: a snapshot L1 table too large", EXTENDED_WITH_VIEWS, {"snapshot_l1_too_large"}},
    {"zstd and bitmaps: a leak", ZSTD_BITMAPS_VIEWS, {"leak"}},
    {"zstd and bitmaps: a count below its references", ZSTD_BITMAPS_VIEWS, {"refcount_below"}},
    {"zstd and bitmaps: a refcount block outside the image",
     ZSTD_BITMAPS_VIEWS,
     {"refblock_outside"}},
};

/* Lines a check prints that are findings. */
std::vector<std::string> finding_lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        for (const char *p : {"ERROR", "Leaked", "Repairing", "Can't get"}) {
            // rfind with position 0 can match only at the start of the line, so it works as a
            // starts-with test. A line that mentions one of the words further on is not a finding.
            if (line.rfind(p, 0) == 0) {
                // The order of the lines is kept, because the caller compares the whole list with
                // the oracle's.
                out.push_back(line);
                break;
            }
        }
    }
    return out;
}

class Qcow2OraclePlanted : public Qcow2Oracle {
protected:
    /* A check without repairs reports the counts and findings of the oracle's recount. */
    void expect_check_agrees(const PlantCase *first, const PlantCase *end)
    {
        int n = 0;
        for (const PlantCase *c = first; c != end; c++) {
            expect_check_agrees(*c, "plant" + std::to_string(n++));
        }
    }

    // The oracle makes the image, plants the faults and recounts in a single run. Its JSON carries
    // the expected totals under check/result and the expected messages under check/lines, and
    // bdrv_check() has to produce both.
    void expect_check_agrees(const PlantCase &c, const std::string &name)
    {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"make", subdir(name), c.desc};
        args.insert(args.end(), c.plants.begin(), c.plants.end());
        YRef<YDict> made = oracle(args);
        ASSERT_TRUE(made);
        YDict *want = ydict_get_ydict(ydict_get_ydict(made.get(), "check"), "result");

        std::string o =
            std::string("driver=qcow2,file.filename=") + ydict_get_str(made.get(), "image");
        // bdrv_check() works on a node, so the image is opened without a BlockBackend.
        // BDRV_O_IMAGE_CHECK tells the driver that the open is for a check, which these damaged
        // images need.
        BlockDriverState *bs = bdrv_open(nullptr, nullptr, format_options(o.c_str()),
                                         BDRV_O_IMAGE_CHECK, &error_abort);
        BdrvCheckResult res = {};
        std::string err;
        int ret;
        {
            // The inner block ends the capture and releases the graph read lock before
            // bdrv_unref(), which changes the graph and must not run under that lock.
            CapturedOutput cap(STDERR_FILENO);
            GRAPH_RDLOCK_GUARD_MAINLOOP();
            // Mode 0 asks for neither kind of repair, so the file stays as planted and the counts
            // describe the faults rather than what is left after repairs.
            ret = bdrv_check(bs, &res, BdrvCheckMode(0));
            err = cap.take();
        }
        bdrv_unref(bs);

        // The return value says whether the check could run. Corruptions and leaks are reported in
        // res, so 0 is expected even for a badly damaged image.
        EXPECT_EQ(ret, 0) << err;
        EXPECT_EQ(res.corruptions, ydict_get_int(want, "corruptions")) << err;
        EXPECT_EQ(res.leaks, ydict_get_int(want, "leaks")) << err;
        EXPECT_EQ(res.check_errors, ydict_get_int(want, "check_errors")) << err;
        EXPECT_EQ((int64_t)res.allocated_clusters, ydict_get_int(want, "allocated_clusters"));
        EXPECT_EQ((int64_t)res.fragmented_clusters, ydict_get_int(want, "fragmented_clusters"));
        EXPECT_EQ((int64_t)res.compressed_clusters, ydict_get_int(want, "compressed_clusters"));
        EXPECT_EQ((int64_t)res.total_clusters, ydict_get_int(want, "total_clusters"));
        EXPECT_EQ(res.image_end_offset, ydict_get_int(want, "image_end_offset"));
        std::vector<std::string> lines;
        const YListEntry *e;
        YLIST_FOREACH_ENTRY (ydict_get_ylist(ydict_get_ydict(made.get(), "check"), "lines"),
                             e) {
            lines.push_back(ystring_get_str(yobject_to<YString>(ylist_entry_obj(e))));
        }
        // Compares text, number and order of the findings, so changing the wording of a check
        // message in the driver also needs the oracle's wording changed.
        EXPECT_EQ(finding_lines(err), lines);
    }
};

class Qcow2OraclePlantedExtended : public Qcow2OraclePlanted {};

TEST_F(Qcow2OraclePlanted, wide_and_narrow_counts_are_checked_as_the_oracle_recounts)
{
    expect_check_agrees(PLANTED, PLANTED + 10);
}

TEST_F(Qcow2OraclePlantedExtended,
       extended_entries_and_bitmaps_are_checked_as_the_oracle_recounts)
{
    expect_check_agrees(PLANTED + 10, std::end(PLANTED));
}

/* ---- Mappings a read must refuse ---- */

struct RefusalCase {
    const char *name;
    const char *desc;
    // One plant for each case, unlike PlantCase: the oracle stops at the first mapping it cannot
    // decode, and the case names that one refusal.
    const char *plant;  /* qcow2_oracle.ORACLE_PLANTS or qcow2_recount.PLANTS */
    const char *oracle; /* how the oracle's refusal starts */
    // Looked for anywhere in the captured output, while the oracle's text has to stand at the
    // start of its message.
    const char *driver; /* what the driver's corruption report says, or "" for none */
};

// clang-format off
const RefusalCase REFUSALS[] = {
    {"zero flag in a version 2 image",
     R"({"version": 2, "cluster_bits": 12, "clusters": [{"guest": 1, "kind": "data", "fill": 3}]})",
     "zero_flag", "Zero cluster entry found in pre-v3 image",
     "Zero cluster entry found in pre-v3 image"},
    {"zlib payload cut to its first sector",
     R"({"cluster_bits": 16, "clusters": [{"guest": 1, "kind": "compressed", "text": 3}]})",
     "payload_cut", "zlib payload ends", ""},
    {"zstd payload cut to its first sector",
     R"({"cluster_bits": 16, "compression_type": 1,
         "clusters": [{"guest": 1, "kind": "compressed", "text": 3}]})",
     "payload_cut", "zstd frame cut short", ""},
    {"data file offset other than the guest offset",
     R"({"cluster_bits": 12, "data_file": true, "clusters": [{"guest": 1, "fill": 3}]})",
     "data_file_offset", "External data file host cluster offset 0x2000 does not match",
     "External data file host cluster offset 0x2000 does not match"},
    {"unaligned L2 table",
     R"({"cluster_bits": 12, "clusters": [{"guest": 1, "kind": "data", "fill": 3}]})",
     "l2_unaligned", "L2 table offset 0x5200 unaligned", "L2 table offset 0x5200 unaligned"},
    {"unaligned data cluster",
     R"({"cluster_bits": 12, "clusters": [{"guest": 1, "kind": "data", "fill": 3}]})",
     "data_unaligned", "Cluster allocation offset 0x6200 unaligned",
     "Cluster allocation offset 0x6200 unaligned"},
    {"subcluster both allocated and zero",
     R"({"cluster_bits": 14, "extended_l2": true,
         "clusters": [{"guest": 1, "kind": "data", "fill": 3}]})",
     "subcluster_alloc_zero", "Invalid cluster entry", "Invalid cluster entry found"},
};
// clang-format on

class Qcow2OracleRefusals : public Qcow2Oracle {};

/* Where the oracle refuses to decode the guest disk, a read through the driver fails too. */
TEST_F(Qcow2OracleRefusals, the_driver_refuses_what_the_oracle_refuses)
{
    int n = 0;
    for (const RefusalCase &c : REFUSALS) {
        SCOPED_TRACE(c.name);
        YRef<YDict> made =
            oracle({"make", subdir("refusal" + std::to_string(n++)), c.desc, c.plant});
        ASSERT_TRUE(made);
        const char *why = ydict_get_try_str(made.get(), "decode_error");
        // decode_error is there only when the oracle refused. Stopping here keeps a null pointer
        // away from the matcher on the next line.
        ASSERT_TRUE(why) << "the oracle decoded the image";
        EXPECT_THAT(why, testing::StartsWith(c.oracle));

        std::string extra;
        if (ydict_get_try_str(made.get(), "data_file")) {
            extra = std::string(",data-file.driver=file,data-file.filename=") +
                    ydict_get_str(made.get(), "data_file");
        }
        // Opening has to succeed even though the image is damaged: these faults lie in mappings,
        // which the driver meets only when a read reaches them.
        BlockBackend *blk = open(ydict_get_str(made.get(), "image"), extra, 0);
        // The buffer spans the whole disk, so a single request is sure to cross the damaged
        // cluster, and that one cluster is enough to fail the request.
        Bytes buf(blk_getlength(blk));
        std::string err;
        {
            CapturedOutput cap(STDERR_FILENO);
            EXPECT_EQ(blk_pread(blk, 0, buf.size(), buf.data(), BdrvRequestFlags(0)), -EIO);
            err = cap.take();
        }
        // An empty string is a substring of any text, so for the two cut payloads only the -EIO
        // above is tested.
        EXPECT_THAT(err, testing::HasSubstr(c.driver));
        blk_unref(blk);
    }
}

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
    // The size equals the image's cluster size of 4 KiB, which the compressed writes below need.
    // packed and two are single repeated bytes and compress to very little, leaving plenty of room
    // behind a payload in its host cluster.
    Bytes packed(4096, 0x11), one(4096), two(4096, 0x22);
    for (size_t i = 0; i < one.size(); i++) {
        // Runs through all 256 values before it repeats, since 7 is odd: 3, 10, 17 and so on, with
        // 255 at i = 36 followed by 6. A payload written over part of this cluster shows up as a
        // difference.
        one[i] = uint8_t(i * 7 + 3);
    }
    ASSERT_EQ(blk_pwrite_compressed(blk, 0, 4096, packed.data()), 0);
    /* Frees the payload and with it the packing cluster... */
    ASSERT_EQ(blk_pwrite(blk, 0, 4096, packed.data(), BdrvRequestFlags(0)), 0);
    /* ... which the next data cluster takes. */
    ASSERT_EQ(blk_pwrite(blk, 4096, 4096, one.data(), BdrvRequestFlags(0)), 0);
    // This is the write under test. Packed behind the freed payload, it would land inside the host
    // cluster that now holds one; it has to get space elsewhere.
    ASSERT_EQ(blk_pwrite_compressed(blk, 8192, 4096, two.data()), 0);
    Bytes back(4096);
    // Reads the neighbour, guest cluster 1, and not the cluster just written, because the harm
    // would be done to the data already there.
    ASSERT_EQ(blk_pread(blk, 4096, 4096, back.data(), BdrvRequestFlags(0)), 0);
    EXPECT_EQ(first_difference(back, one), "");
    blk_unref(blk);

    std::string out = subdir("pack-out");
    YRef<YDict> decoded = oracle({"decode", img, out});
    ASSERT_TRUE(decoded);
    expect_exact_counts(decoded.get());
    Bytes view = qcow2_test_file_bytes(out + "/view-active.bin");
    // Guest clusters 1 and 2 are cut out of the oracle's view. The first shows that the plain data
    // survived in the file, the second that the new payload can be decompressed from where it was
    // put.
    EXPECT_EQ(first_difference(Bytes(view.begin() + 4096, view.begin() + 8192), one), "");
    EXPECT_EQ(first_difference(Bytes(view.begin() + 8192, view.begin() + 12288), two), "");
}

} // namespace

} // namespace qcow2_oracle_test
