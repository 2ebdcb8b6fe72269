/*
 * Images we create and write, read by libqcow (20201213: python3-libqcow's
 * `pyqcow` under /usr/bin/python3 and `qcowinfo` of libqcow-utils), a
 * reader written apart from ours. Every image of the tables is created
 * through the driver's create slot, written through our driver (allocating,
 * copying and compressed writes, internal snapshots, layers of a backing
 * chain, or a seeded random mix of them), read back through our driver
 * after a fresh open, and then read whole by one pyqcow process: the bytes
 * must be the same. qcowinfo must report the header as we read it.
 *
 * libqcow opens version 2 images and version 3 images with zlib
 * compression, standard L2 entries, no external data file and a 112-byte
 * header; it refuses the rest with messages that name the feature word and
 * bit, which checks independently where our writer puts them.
 *
 * Known limits of libqcow that the readings here stay clear of:
 * - it takes a version 3 L2 entry with only the zero flag (0x1) for data
 *   at host offset 0, so no image handed to it holds zero clusters: the
 *   workload never writes zeroes or discards;
 * - once part of a read came from the parent image, it reads the rest of
 *   that read from the parent too, so over a backing chain every read stays
 *   inside one cluster of the chain's smallest clusters;
 * - a read that falls through to a parent and reaches past the parent's
 *   end never returns (the format reads zeros there, as our driver does),
 *   so over a shorter parent the image above covers the rest itself.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "block/formats/qcow2/qcow2-internal.h"
#include "block/graph/snapshot.h"
#include "block/io/block-backend.h"
#include "block/io/co-wrappers.h"
#include "tests/support/crypto-secrets.h"
#include "tests/support/format-fixtures.h"
#include "tests/support/format-kit.h"
#include "tests/support/libqcow-peer.h"
#include "tests/support/peer.h"
#include "tests/support/python-peer.h"
#include "tests/support/qcow2-node.h"
#include "tests/support/string-printf.h"
#include "util/string-utils.h"

namespace qcow2_interop_test {

namespace {

using testing::HasSubstr;

constexpr int64_t KiB = 1024;
constexpr int64_t MiB = 1024 * KiB;
constexpr char PASSWORD[] = "interop password";

/*
 * Writes the guest bytes pyqcow reads of the image argv[2] to the file
 * argv[1]. argv[3] is the password ("" for none), argv[4] the size of each
 * read over a backing chain, argv[5:] the backing files, nearest first.
 * Parents are linked from the bottom up before anything is read.
 */
constexpr char PYQCOW_DUMP[] = R"(
import sys, pyqcow
out, password, chunk = sys.argv[1], sys.argv[3], int(sys.argv[4])
files = []
for path in [sys.argv[2]] + sys.argv[5:]:
    f = pyqcow.file()
    if password:
        f.set_password(password)
    f.open(path)
    files.append(f)
for child, parent in reversed(list(zip(files, files[1:]))):
    child.set_parent(parent)
top = files[0]
size = top.get_media_size()
step = chunk if len(files) > 1 else size
with open(out, "wb") as o:
    for offset in range(0, size, step):
        o.write(top.read_buffer_at_offset(min(step, size - offset), offset))
)";

/* Prints, for each image argv[1:], one line: "ok" or the error pyqcow's open raised. */
constexpr char PYQCOW_OPEN[] = R"(
import sys, pyqcow
for path in sys.argv[1:]:
    f = pyqcow.file()
    try:
        f.open(path)
        f.close()
        print("ok")
    except IOError as e:
        print(str(e).replace("\n", " "))
)";

/* The bytes of a guest write: a pseudo-random stream, or one deflate shrinks by about half. */
std::vector<uint8_t> pattern(size_t len, uint32_t seed, bool compressible)
{
    std::vector<uint8_t> out(len);
    uint32_t x = seed * 2654435761u + 1;
    for (uint8_t &b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = compressible ? 'a' + (x & 15) : (uint8_t)x;
    }
    return out;
}

struct InteropCase {
    const char *name;
    /* Creation options of every image of the chain, "size" and backing aside. */
    const char *options;
    int64_t cluster; /* the cluster size the options give */
    int version;
    int layers = 1; /* images in the chain; the written one on top */
    bool compressed = false;
    bool snapshots = false;
    bool encrypted = false;
    /* With lazy refcounts: the image as a crash leaves it, dirty bit set, copied after a flush. */
    bool crashed = false;
    int64_t size = 0; /* guest size of the top image; 0: 8 clusters and at least 1 MiB */
    /* Each layer below is 1.5 clusters shorter; each layer above covers what the one below lacks. */
    bool shorter_backing = false;
    /* The top image is created at a quarter of its size and grown before it is written. */
    bool grown = false;
    /* Non-zero: the top layer gets the random workload of this seed instead. */
    uint32_t seed = 0;
};

/* What our driver reads of an image after a fresh open. */
struct OurReading {
    std::vector<uint8_t> guest;
    int version = 0;
    int64_t size = 0;
    uint32_t crypt_method = 0;
    std::string backing_file; /* "" when none */
    int snapshots = 0;
    bool dirty = false;
};

class Qcow2Interop : public FormatKitTest {
protected:
    void SetUp() override
    {
        FormatKitTest::SetUp();
        REQUIRE_PEER("qcowinfo");
        REQUIRE_PYTHON_MODULE("pyqcow", "python3-libqcow");
        secrets_.add("sec0", PASSWORD);
    }

    std::string layer_path(int layer)
    {
        return dir_.path(string_printf("layer%d.qcow2", layer));
    }

    /* The image whose reading is compared: the top layer, or the copy taken before it was closed. */
    std::string top_path(const InteropCase &c)
    {
        return c.crashed ? dir_.path("crashed.qcow2") : layer_path(c.layers - 1);
    }

    /* An encrypted chain takes the secret for each of the layers below too. */
    std::string open_options(const std::string &path, bool encrypted, int layers_below)
    {
        std::string options = "driver=qcow2,file.filename=" + path;
        for (std::string prefix = ","; encrypted && layers_below >= 0; layers_below--) {
            options += prefix + "encrypt.key-secret=sec0";
            prefix += "backing.";
        }
        return options;
    }

    void put(BlockBackend *blk, int64_t offset, const std::vector<uint8_t> &data)
    {
        ASSERT_EQ(blk_pwrite(blk, offset, data.size(), data.data(), BdrvRequestFlags(0)), 0)
            << "write at " << offset;
        std::copy(data.begin(), data.end(), model_.begin() + offset);
    }

    void put_compressed(BlockBackend *blk, int64_t offset, const std::vector<uint8_t> &data)
    {
        ASSERT_EQ(blk_pwrite_compressed(blk, offset, data.size(), data.data()), 0)
            << "compressed write at " << offset;
        std::copy(data.begin(), data.end(), model_.begin() + offset);
    }

    /* Whether the payload of the compressed guest cluster at offset runs into the next host cluster. */
    bool payload_runs_on(BlockDriverState *bs, int64_t offset)
    {
        BDRVQcow2State *s = static_cast<BDRVQcow2State *>(bs->opaque);
        unsigned int bytes = s->cluster_size;
        uint64_t entry = 0;
        QCow2SubclusterType type = QCOW2_SUBCLUSTER_INVALID;
        int ret = -1;
        qcow2_co_locked(
            bs, [&] { ret = qcow2_get_host_offset(bs, offset, &bytes, &entry, &type); });
        EXPECT_EQ(ret, 0);
        if (type != QCOW2_SUBCLUSTER_COMPRESSED) {
            ADD_FAILURE() << "guest offset " << offset << " is not compressed";
            return false;
        }
        uint64_t coffset;
        int csize;
        qcow2_parse_compressed_l2_entry(bs, entry, &coffset, &csize);
        return coffset / s->cluster_size != (coffset + csize - 1) / s->cluster_size;
    }

    /*
     * A layer below the top holds one long stretch, shorter at both ends
     * for each layer up, so that the layers above copy from it and read
     * through it.
     */
    void write_backing_layer(BlockBackend *blk, int layer, int64_t layer_size)
    {
        int64_t start = layer * cluster_ + cluster_ / 2;
        int64_t end = layer_size - (layer + 1) * cluster_ / 2;
        put(blk, start, pattern(end - start, 100 + layer, false));
    }

    /*
     * The top layer: a write inside one cluster (copy-on-write on both
     * sides), one across three clusters, the last 4 KiB, then compressed
     * clusters whose payloads are packed back to back (without snapshots
     * the file ends inside the last one's last sector); with snapshots, two
     * snapshots around writes over clusters they share, one of them a
     * compressed cluster.
     */
    void write_top_layer(BlockBackend *blk, const InteropCase &c)
    {
        const int64_t C = cluster_;
        put(blk, C / 4, pattern(C / 2, 1, false));
        put(blk, C + C / 4, pattern(2 * C, 2, false));
        put(blk, size_ - 4096, pattern(4096, 6, false));
        if (c.compressed) {
            for (int i = 0; i < 3; i++) {
                put_compressed(blk, (4 + i) * C, pattern(C, 3 + i, true));
            }
            bool runs_on = false;
            for (int i = 0; i < 3; i++) {
                runs_on |= payload_runs_on(blk_bs(blk), (4 + i) * C);
            }
            /* With 1-bit counts a host cluster holds one payload, which fits in it. */
            const BDRVQcow2State *s = static_cast<BDRVQcow2State *>(blk_bs(blk)->opaque);
            EXPECT_EQ(runs_on, s->refcount_bits > 1) << "payloads packed back to back";
        }
        if (c.snapshots) {
            snapshot(blk_bs(blk), "one");
            put(blk, C / 2, pattern(C / 4, 7, false));
            put(blk, 5 * C + C / 4, pattern(C / 4, 8, false));
            snapshot(blk_bs(blk), "two");
            put(blk, C + C / 2, pattern(C, 9, false));
        }
    }

    void snapshot(BlockDriverState *bs, const char *name)
    {
        YOVASnapshotInfo info = {};
        pstrcpy(info.name, sizeof(info.name), name);
        ASSERT_EQ(bdrv_snapshot_create(bs, &info), 0) << name;
        snapshots_taken_++;
    }

    /*
     * Writes anywhere, of any length up to three clusters; compressed
     * writes of whole clusters not written before (a compressed write
     * never replaces a mapping); snapshots while the counts can take them.
     */
    void write_random_layer(BlockBackend *blk, const InteropCase &c)
    {
        std::mt19937 rng(c.seed);
        const BDRVQcow2State *s = static_cast<BDRVQcow2State *>(blk_bs(blk)->opaque);
        std::vector<bool> written(DIV_ROUND_UP(size_, cluster_));
        for (int i = 0, n = 5 + rng() % 40; i < n; i++) {
            uint32_t kind = rng() % 10, seed = c.seed * 1000 + i;
            int64_t cluster = rng() % (size_ / cluster_);
            if (kind < 6 || c.encrypted) {
                int64_t offset = rng() % size_;
                int64_t len = 1 + rng() % std::min(size_ - offset, 3 * cluster_);
                put(blk, offset, pattern(len, seed, rng() % 2));
                std::fill(written.begin() + offset / cluster_,
                          written.begin() + (offset + len - 1) / cluster_ + 1, true);
            } else if (kind < 9 && !written[cluster]) {
                written[cluster] = true;
                put_compressed(blk, cluster * cluster_, pattern(cluster_, seed, rng() % 4));
            } else if (kind == 9 && s->refcount_bits >= 8) {
                snapshot(blk_bs(blk), string_printf("s%d", i).c_str());
            }
        }
    }

    /* Creates and writes every layer of the case's chain, base first. */
    void build(const InteropCase &c)
    {
        model_.assign(size_, 0);
        for (int layer = 0; layer < c.layers; layer++) {
            int64_t shorter = c.shorter_backing ? ROUND_UP(cluster_ * 3 / 2, 512) : 0;
            int64_t layer_size = size_ - (c.layers - 1 - layer) * shorter;
            bool grow = c.grown && layer + 1 == c.layers;
            std::string options = string_printf(
                "size=%ld,%s", (long)(grow ? layer_size / 4 : layer_size), c.options);
            if (layer > 0) {
                /* Relative, as the reader must resolve it: the name stored is the one reported. */
                options +=
                    string_printf(",backing_file=layer%d.qcow2,backing_fmt=qcow2", layer - 1);
            }
            if (c.encrypted) {
                options += ",encrypt.format=aes,encrypt.key-secret=sec0";
            }
            ASSERT_EQ(format_create("qcow2", layer_path(layer).c_str(), options.c_str(),
                                    &error_abort),
                      0)
                << options;
            BlockBackend *blk =
                format_blk_open(open_options(layer_path(layer), c.encrypted, layer).c_str(),
                                BDRV_O_RDWR | (grow ? BDRV_O_WANT_RESIZE : 0));
            if (grow) {
                ASSERT_EQ(blk_truncate(blk, layer_size, false, PREALLOC_MODE_OFF,
                                       BdrvRequestFlags(0), &error_abort),
                          0);
            }
            if (layer > 0 && shorter) {
                /* A libqcow read through to a parent past its end never returns. */
                int64_t below = layer_size - shorter;
                put(blk, below, pattern(shorter, 200 + layer, false));
            }
            if (layer + 1 < c.layers) {
                write_backing_layer(blk, layer, layer_size);
            } else if (c.seed) {
                write_random_layer(blk, c);
            } else {
                write_top_layer(blk, c);
            }
            if (c.crashed && layer + 1 == c.layers) {
                ASSERT_EQ(blk_flush(blk), 0);
                std::vector<uint8_t> bytes = qcow2_test_file_bytes(layer_path(layer));
                ASSERT_TRUE(g_file_set_contents(top_path(c).c_str(), (const char *)bytes.data(),
                                                bytes.size(), nullptr));
            }
            blk_unref(blk);
        }
    }

    OurReading read_ours(const InteropCase &c)
    {
        OurReading r;
        BlockBackend *blk =
            format_blk_open(open_options(top_path(c), c.encrypted, c.layers - 1).c_str(), 0);
        BlockDriverState *bs = blk_bs(blk);
        BDRVQcow2State *s = static_cast<BDRVQcow2State *>(bs->opaque);
        r.size = blk_getlength(blk);
        r.guest.resize(r.size);
        EXPECT_EQ(blk_pread(blk, 0, r.size, r.guest.data(), BdrvRequestFlags(0)), 0);
        r.version = s->qcow_version;
        r.crypt_method = s->crypt_method_header;
        r.backing_file = s->image_backing_file ? s->image_backing_file : "";
        r.snapshots = s->nb_snapshots;
        r.dirty = s->incompatible_features & QCOW2_INCOMPAT_DIRTY;
        blk_unref(blk);
        return r;
    }

    /* The guest bytes pyqcow reads of the top image over the rest of the chain. */
    std::vector<uint8_t> read_pyqcow(const InteropCase &c)
    {
        std::string out = dir_.path("pyqcow.raw");
        std::vector<std::string> args = {out, top_path(c), c.encrypted ? PASSWORD : "",
                                         std::to_string(cluster_)};
        for (int layer = c.layers - 2; layer >= 0; layer--) {
            args.push_back(layer_path(layer));
        }
        /* A reader that loops is a finding, not a reason to wait two minutes. */
        PeerResult r = run_python(PYQCOW_DUMP, args, {.timeout_ms = 30000});
        EXPECT_TRUE(r.ok()) << r;
        return qcow2_test_file_bytes(out);
    }

    void check(const InteropCase &c)
    {
        SCOPED_TRACE(c.name);
        cluster_ = c.cluster;
        size_ = c.size ? c.size : std::max(MiB, 8 * c.cluster);
        snapshots_taken_ = 0;
        ASSERT_NO_FATAL_FAILURE(build(c));
        std::string top = top_path(c);
        OurReading ours = read_ours(c);
        EXPECT_TRUE(ours.guest == model_) << "our driver reads other bytes than it wrote";
        EXPECT_EQ(ours.version, c.version);
        EXPECT_EQ(ours.size, size_);
        EXPECT_EQ(ours.snapshots, snapshots_taken_);
        EXPECT_EQ(ours.crypt_method, c.encrypted ? QCOW2_CRYPT_AES : QCOW2_CRYPT_NONE);
        EXPECT_EQ(ours.backing_file,
                  c.layers > 1 ? string_printf("layer%d.qcow2", c.layers - 2) : "");
        EXPECT_EQ(ours.dirty, c.crashed);

        std::vector<uint8_t> theirs = read_pyqcow(c);
        ASSERT_EQ(theirs.size(), ours.guest.size());
        if (theirs != ours.guest) {
            ADD_FAILURE()
                << "pyqcow reads other bytes from guest offset "
                << std::mismatch(theirs.begin(), theirs.end(), ours.guest.begin()).first -
                       theirs.begin();
        }

        PeerResult run;
        std::map<std::string, std::string> info = qcowinfo_fields(top, &run);
        ASSERT_TRUE(run.ok()) << run;
        EXPECT_EQ(info["Format version"], std::to_string(ours.version));
        EXPECT_THAT(info["Media size"],
                    HasSubstr(string_printf("(%ld bytes)", (long)ours.size)));
        static const char *const methods[] = {"None", "AES-CBC 128-bit"};
        ASSERT_LT(ours.crypt_method, 2u);
        EXPECT_EQ(info["Encryption method"], methods[ours.crypt_method]);
        EXPECT_EQ(info["Backing filename"], ours.backing_file);
        EXPECT_EQ(info["Number of snapshots"], std::to_string(ours.snapshots));
        for (int layer = 0; layer < c.layers; layer++) {
            unlink(layer_path(layer).c_str());
        }
        unlink(top.c_str());
    }

    TestSecrets secrets_;
    std::vector<uint8_t> model_;
    int snapshots_taken_ = 0;
    int64_t cluster_ = 0;
    int64_t size_ = 0;
};

/* Cluster sizes from the smallest to the largest, with compressed clusters and snapshots. */
class Qcow2InteropClusters : public Qcow2Interop {};

TEST_F(Qcow2InteropClusters, libqcow_reads_what_we_wrote_at_every_cluster_size)
{
    const InteropCase cases[] = {
        /* 4 MiB: the L1 table takes two clusters. */
        {.name = "512 B",
         .options = "cluster_size=512,compression_type=zlib",
         .cluster = 512,
         .version = 3,
         .compressed = true,
         .snapshots = true,
         .size = 4 * MiB},
        /* From one L1 cluster to two, which move. */
        {.name = "512 B, grown",
         .options = "cluster_size=512,compression_type=zlib",
         .cluster = 512,
         .version = 3,
         .compressed = true,
         .size = 4 * MiB,
         .grown = true},
        {.name = "64 KiB",
         .options = "cluster_size=64k,compression_type=zlib",
         .cluster = 64 * KiB,
         .version = 3,
         .compressed = true,
         .snapshots = true},
        {.name = "64 KiB, a last cluster cut short",
         .options = "cluster_size=64k,compression_type=zlib",
         .cluster = 64 * KiB,
         .version = 3,
         .compressed = true,
         .snapshots = true,
         .size = MiB + 1536},
        {.name = "2 MiB",
         .options = "cluster_size=2M,compression_type=zlib",
         .cluster = 2 * MiB,
         .version = 3,
         .compressed = true,
         .snapshots = true},
    };
    for (const InteropCase &c : cases) {
        check(c);
    }
}

/* Every refcount width; 1 and 2 bits hold too few references for snapshots of shared clusters. */
class Qcow2InteropRefcounts : public Qcow2Interop {};

TEST_F(Qcow2InteropRefcounts, libqcow_reads_what_we_wrote_at_every_refcount_width)
{
    const InteropCase cases[] = {
        {.name = "1 bit",
         .options = "refcount_bits=1,cluster_size=4k,compression_type=zlib",
         .cluster = 4 * KiB,
         .version = 3,
         .compressed = true},
        {.name = "2 bits",
         .options = "refcount_bits=2,cluster_size=4k,compression_type=zlib",
         .cluster = 4 * KiB,
         .version = 3,
         .compressed = true},
        {.name = "4 bits",
         .options = "refcount_bits=4,cluster_size=4k,compression_type=zlib",
         .cluster = 4 * KiB,
         .version = 3,
         .compressed = true,
         .snapshots = true},
        {.name = "8 bits",
         .options = "refcount_bits=8,cluster_size=4k,compression_type=zlib",
         .cluster = 4 * KiB,
         .version = 3,
         .compressed = true,
         .snapshots = true},
        {.name = "16 bits",
         .options = "refcount_bits=16,cluster_size=4k,compression_type=zlib",
         .cluster = 4 * KiB,
         .version = 3,
         .compressed = true,
         .snapshots = true},
        {.name = "32 bits",
         .options = "refcount_bits=32,cluster_size=4k,compression_type=zlib",
         .cluster = 4 * KiB,
         .version = 3,
         .compressed = true,
         .snapshots = true},
        {.name = "64 bits",
         .options = "refcount_bits=64,cluster_size=4k,compression_type=zlib",
         .cluster = 4 * KiB,
         .version = 3,
         .compressed = true,
         .snapshots = true},
    };
    for (const InteropCase &c : cases) {
        check(c);
    }
}

/* Version 2, lazy refcounts, legacy AES. */
class Qcow2InteropFeatures : public Qcow2Interop {};

TEST_F(Qcow2InteropFeatures, libqcow_reads_what_we_wrote_with_each_feature)
{
    const InteropCase cases[] = {
        {.name = "version 2",
         .options = "compat=0.10",
         .cluster = 64 * KiB,
         .version = 2,
         .compressed = true,
         .snapshots = true},
        {.name = "version 2, 512 B",
         .options = "compat=0.10,cluster_size=512",
         .cluster = 512,
         .version = 2,
         .compressed = true,
         .snapshots = true},
        {.name = "lazy refcounts",
         .options = "lazy_refcounts=on,compression_type=zlib",
         .cluster = 64 * KiB,
         .version = 3,
         .compressed = true,
         .snapshots = true},
        {.name = "lazy refcounts, crashed",
         .options = "lazy_refcounts=on,compression_type=zlib",
         .cluster = 64 * KiB,
         .version = 3,
         .compressed = true,
         .snapshots = true,
         .crashed = true},
        {.name = "legacy AES",
         .options = "compression_type=zlib",
         .cluster = 64 * KiB,
         .version = 3,
         .snapshots = true,
         .encrypted = true},
        {.name = "legacy AES, version 2",
         .options = "compat=0.10,cluster_size=4k",
         .cluster = 4 * KiB,
         .version = 2,
         .encrypted = true},
        {.name = "legacy AES, 512 B",
         .options = "cluster_size=512,compression_type=zlib",
         .cluster = 512,
         .version = 3,
         .snapshots = true,
         .encrypted = true},
    };
    for (const InteropCase &c : cases) {
        check(c);
    }
}

/* Backing chains of our images, read by pyqcow with each parent set before any read. */
class Qcow2InteropChains : public Qcow2Interop {};

TEST_F(Qcow2InteropChains, libqcow_reads_what_we_wrote_over_backing_files)
{
    const InteropCase cases[] = {
        {.name = "chain of 2",
         .options = "compression_type=zlib",
         .cluster = 64 * KiB,
         .version = 3,
         .layers = 2,
         .compressed = true,
         .snapshots = true},
        {.name = "chain of 3, version 2",
         .options = "compat=0.10,cluster_size=4k",
         .cluster = 4 * KiB,
         .version = 2,
         .layers = 3,
         .compressed = true},
        {.name = "chain over shorter images",
         .options = "compression_type=zlib",
         .cluster = 64 * KiB,
         .version = 3,
         .layers = 3,
         .compressed = true,
         .shorter_backing = true},
        {.name = "legacy AES over legacy AES",
         .options = "compat=0.10,cluster_size=4k",
         .cluster = 4 * KiB,
         .version = 2,
         .layers = 2,
         .snapshots = true,
         .encrypted = true},
        {.name = "chain of 2, 512 B",
         .options = "cluster_size=512,compression_type=zlib",
         .cluster = 512,
         .version = 3,
         .layers = 2,
         .compressed = true,
         .snapshots = true},
    };
    for (const InteropCase &c : cases) {
        check(c);
    }
}

/* Seeded random workloads on geometries the seed picks too; the trace names both. */
class Qcow2InteropRandom : public Qcow2Interop {};

TEST_F(Qcow2InteropRandom, libqcow_reads_what_seeded_random_workloads_wrote)
{
    for (uint32_t seed = 1; seed <= 6; seed++) {
        std::mt19937 rng(seed);
        const int64_t cluster = int64_t(1) << std::vector<int>{9, 10, 12, 16, 17}[rng() % 5];
        const int version = 2 + rng() % 2;
        std::string options = string_printf("cluster_size=%ld", (long)cluster);
        if (version == 2) {
            options += ",compat=0.10";
        } else {
            options += string_printf(",compression_type=zlib,refcount_bits=%d", 1 << rng() % 7);
            options += rng() % 3 ? "" : ",lazy_refcounts=on";
        }
        const bool encrypted = rng() % 5 == 0;
        const int64_t size = std::max(MiB, 16 * cluster) + (rng() % 4) * 512;
        std::string name = string_printf("seed %u: %s%s", seed, options.c_str(),
                                         encrypted ? ", legacy AES" : "");
        check({.name = name.c_str(),
               .options = options.c_str(),
               .cluster = cluster,
               .version = version,
               .encrypted = encrypted,
               .size = size,
               .seed = seed});
    }
}

/*
 * What libqcow refuses of images we created: the feature bits our creation
 * sets, and the compatible word and unknown header fields that our header
 * writer keeps when it rewrites an image that carries them.
 */
class Qcow2InteropRefusals : public Qcow2Interop {
protected:
    void SetUp() override
    {
        Qcow2Interop::SetUp();
        REQUIRE_FORMAT_FIXTURE("qcow2");
    }
};

TEST_F(Qcow2InteropRefusals, libqcow_refuses_the_feature_words_and_header_length_we_wrote)
{
    const std::string data_file = dir_.path("data.raw");
    const struct {
        const char *name;
        std::string options;
        const char
            *patch; /* fields the fixture module changes before our rewrite; null: none */
        const char *refusal;
    } cases[] = {
        {"zstd", "size=1M", nullptr, "unsupported incompatible features flags: 0x00000008"},
        {"extended L2", "size=1M,compression_type=zlib,extended_l2=on", nullptr,
         "unsupported incompatible features flags: 0x00000010"},
        {"external data file", "size=1M,compression_type=zlib,data_file=" + data_file, nullptr,
         "unsupported incompatible features flags: 0x00000004"},
        {"unknown compatible bit", "size=1M,compression_type=zlib", R"({"compatible": 2})",
         "unsupported compatible features flags: 0x00000002"},
        /* 4 KiB clusters carry no feature table: bytes 112-119 are free for the fields. */
        {"header fields past 112", "size=1M,compression_type=zlib,cluster_size=4k",
         R"({"header_length": 120, "raw": [[112, "0102030405060708"]]})",
         "unsupported file header size: 120"},
    };
    std::vector<std::string> paths;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir_.path(string_printf("refused%zu.qcow2", paths.size()));
        paths.push_back(path);
        ASSERT_EQ(format_create("qcow2", path.c_str(), c.options.c_str(), &error_abort), 0);
        if (c.patch) {
            PeerResult p = run_format_fixture("qcow2", {"patch", path, c.patch});
            ASSERT_TRUE(p.ok()) << p;
            /* Our driver opens it and writes the whole header anew. */
            BlockBackend *blk = format_blk_open(("driver=qcow2,file.filename=" + path).c_str());
            ASSERT_EQ(bdrv_change_backing_file(blk_bs(blk), nullptr, nullptr, false), 0);
            blk_unref(blk);
        }
        PeerResult r;
        qcowinfo_fields(path, &r);
        EXPECT_FALSE(r.ok()) << r;
        EXPECT_THAT(r.err, HasSubstr(std::string("\nlibqcow_file_header_read_data: ") +
                                     c.refusal + ".\n"))
            << r;
    }

    PeerResult r = run_python(PYQCOW_OPEN, paths);
    ASSERT_TRUE(r.ok()) << r;
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1) {
        lines.push_back(r.out.substr(at, end - at));
    }
    ASSERT_EQ(lines.size(), std::size(cases)) << r.out;
    for (size_t i = 0; i < lines.size(); i++) {
        EXPECT_THAT(lines[i], HasSubstr(std::string("libqcow_file_header_read_data: ") +
                                        cases[i].refusal + "."))
            << cases[i].name;
    }
}

} // namespace

} // namespace qcow2_interop_test
