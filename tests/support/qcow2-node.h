/*
 * A qcow2 node state for tests of the driver's concerns before the driver
 * opens images itself: node "q", driven by a test format variant whose
 * instance is a zero-filled BDRVQcow2State, over node "file" of a test
 * protocol variant that keeps its bytes in a host file (so the Python
 * fixture module and outside readers see them) and logs every request
 * that reaches it, in order, with its flags.
 *
 * open_image() stands in for the driver's open over an image the fixture
 * module wrote, with caches the test sizes. A test that sets host_file_
 * before opening gets node "file" of the host file driver ("file") over
 * the same path instead: real reads, writes, flushes and hole punching,
 * without the call log or failure injection.
 *
 *     class X : public Qcow2NodeTest {};
 *     TEST_F(X, y)
 *     {
 *         write_fixture_image({...});            // tests/support/fixtures/qcow2.py
 *         open_node(16);                         // 64 KiB clusters, version 3
 *         EXPECT_EQ(qcow2_update_header(q_), 0);
 *         EXPECT_THAT(file_calls(), ElementsAre(...));
 *     }
 *
 * Until the driver's request path exists, the fixture stands in for the
 * parts of it that mapping and allocation tests need: install_reader()
 * gives "q" a read routine that resolves data, zero and unallocated
 * clusters with qcow2_get_host_offset (no backing file, compression or
 * encryption) and reads the data child; guest_write() allocates, writes
 * the data and completes the allocation records the way requests do.
 * fixture_guest_content() and fixture_refcount_check() are the fixture
 * module's independent reading of the image the driver left.
 *
 * install_request_path() gives "q" the driver's own request path instead:
 * reads, writes, compressed writes, zero writes, discard, block status,
 * copy offload, the metadata flush and the VM state slots. An encrypted
 * image opens with crypto_opts_ set first (a key secret of the test's).
 *
 * Geometry is set the way an image's header defines it (qcow2_test_geometry);
 * what the state owns is released at the end of the test, also when a
 * fatal corruption signal took the node's driver away.
 */
#ifndef TESTS_SUPPORT_QCOW2_NODE_H
#define TESTS_SUPPORT_QCOW2_NODE_H

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "block/graph/block.h"
#include "block/io/co-wrappers.h"
#include "block/io/io.h"
#include "block/formats/qcow2/qcow2-internal.h"
#include "block/formats/qcow2/qcow2-request.h"
#include "util/memalign.h"
#include "tests/support/format-fixtures.h"
#include "tests/support/temp-dir.h"
#include "tests/support/test-block-driver-gtest.h"

/*
 * A python3-libqcow script (run_python, tests/support/python-peer.h) that
 * prints the first len guest bytes of the image as hex; arguments: the
 * image's path and len.
 */
inline constexpr char PYQCOW_READ[] = R"(
import sys, pyqcow
f = pyqcow.file()
f.open(sys.argv[1])
print(f.read_buffer(int(sys.argv[2])).hex())
f.close()
)";

/* Runs f in a coroutine under the graph read lock and the image lock of bs, as the check does. */
template <typename F>
inline void qcow2_co_locked(BlockDriverState *bs, F f)
{
    test_co_run([&] {
        GRAPH_RDLOCK_GUARD();
        BDRVQcow2State *st = static_cast<BDRVQcow2State *>(bs->opaque);
        yova_co_mutex_lock(&st->lock);
        f();
        yova_co_mutex_unlock(&st->lock);
    });
}

/* The geometry fields of a state with 2^cluster_bits-byte clusters, as the header defines them. */
inline void qcow2_test_geometry(BDRVQcow2State *s, int cluster_bits, bool extended_l2 = false)
{
    s->cluster_bits = cluster_bits;
    s->cluster_size = 1 << cluster_bits;
    if (extended_l2) {
        s->incompatible_features |= QCOW2_INCOMPAT_EXTL2;
    }
    s->subclusters_per_cluster = extended_l2 ? 32 : 1;
    s->subcluster_size = s->cluster_size / s->subclusters_per_cluster;
    s->subcluster_bits = __builtin_ctz(s->subcluster_size);
    s->l2_bits = cluster_bits - (extended_l2 ? 4 : 3);
    s->l2_size = 1 << s->l2_bits;
    s->l2_slice_size = s->l2_size;
    s->csize_shift = 62 - (cluster_bits - 8);
    s->csize_mask = (1 << (cluster_bits - 8)) - 1;
    s->cluster_offset_mask = (1ULL << s->csize_shift) - 1;
    s->refcount_order = 4;
    s->refcount_bits = 16;
    s->refcount_limit = 0xffff;
    s->refcount_block_bits = cluster_bits + 3 - s->refcount_order;
    s->refcount_block_size = 1 << s->refcount_block_bits;
}

/*
 * Scripted results of the reads and writes that reach a test protocol
 * variant: each request takes the next result of its queue (0: it goes
 * through), and goes through once the queue is empty; writes at an offset
 * listed in write_at fail instead, and those at one in lost_at are dropped
 * unwritten while they report success. One at a time.
 */
class Qcow2FileFaults {
public:
    explicit Qcow2FileFaults(TestBlockDriver *t) : t_(t)
    {
        current_ = this;
        read_ = t->drv.bdrv_co_preadv_part;
        write_ = t->drv.bdrv_co_pwritev_part;
        t->drv.bdrv_co_preadv_part = read;
        t->drv.bdrv_co_pwritev_part = write;
    }
    ~Qcow2FileFaults()
    {
        t_->drv.bdrv_co_preadv_part = read_;
        t_->drv.bdrv_co_pwritev_part = write_;
        current_ = nullptr;
    }
    Qcow2FileFaults(const Qcow2FileFaults &) = delete;
    Qcow2FileFaults &operator=(const Qcow2FileFaults &) = delete;

    std::deque<int> reads, writes;
    /* Writes that start at one of these offsets fail with its result, every time. */
    std::map<int64_t, int> write_at;
    /* Writes that start at one of these offsets report success and write nothing: lost writes. */
    std::set<int64_t> lost_at;

private:
    static int next(std::deque<int> &q)
    {
        if (q.empty()) {
            return 0;
        }
        int r = q.front();
        q.pop_front();
        return r;
    }
    static int read(BlockDriverState *bs, int64_t offset, int64_t bytes, YOVAIOVector *yiov,
                    size_t yiov_offset, BdrvRequestFlags flags)
    {
        int r = next(current_->reads);
        return r ? r : current_->read_(bs, offset, bytes, yiov, yiov_offset, flags);
    }
    static int write(BlockDriverState *bs, int64_t offset, int64_t bytes, YOVAIOVector *yiov,
                     size_t yiov_offset, BdrvRequestFlags flags)
    {
        auto at = current_->write_at.find(offset);
        if (at != current_->write_at.end()) {
            return at->second;
        }
        if (current_->lost_at.count(offset)) {
            return 0;
        }
        int r = next(current_->writes);
        return r ? r : current_->write_(bs, offset, bytes, yiov, yiov_offset, flags);
    }

    TestBlockDriver *t_;
    decltype(BlockDriver::bdrv_co_preadv_part) read_;
    decltype(BlockDriver::bdrv_co_pwritev_part) write_;
    static inline Qcow2FileFaults *current_;
};

/* The host file's bytes. */
inline std::vector<uint8_t> qcow2_test_file_bytes(const std::string &path)
{
    /* One read: a byte-wise copy of a few MiB takes seconds in the unoptimised test code. */
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<uint8_t> out(in ? (size_t)in.tellg() : 0);
    in.seekg(0);
    in.read(reinterpret_cast<char *>(out.data()), out.size());
    return out;
}

class Qcow2NodeTest : public BlockGraphTest {
protected:
    /* The file node's size: room for every fixture image the tests write. */
    static constexpr int64_t FILE_SIZE = 64 << 20;

    void SetUp() override
    {
        BlockGraphTest::SetUp();
        fmt_ = test_block_driver_make(TEST_DRIVER_FORMAT, "qcow2-state");
        fmt_->drv.instance_size = sizeof(BDRVQcow2State);
        proto_ = test_block_driver_make(TEST_DRIVER_PROTOCOL, "qcow2-file");
        test_block_driver_fill_io(proto_.get(), TEST_IO_PART);
        test_block_driver_fill(proto_.get(), "bdrv_co_flush_to_disk");
        path_ = dir_.path("image.qcow2");
        int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
        test_block_driver_set_file(proto_.get(), path_.c_str());
        /* A flush of "q" writes its metadata caches first, as the driver's own flush does. */
        fmt_->drv.bdrv_co_flush_to_os = qcow2_test_flush_to_os;
    }

    static int qcow2_test_flush_to_os(BlockDriverState *bs)
    {
        BDRVQcow2State *st = (BDRVQcow2State *)bs->opaque;
        return st->l2_table_cache && st->refcount_block_cache ? qcow2_write_caches(bs) : 0;
    }

    void TearDown() override
    {
        close_node();
        BlockGraphTest::TearDown();
    }

    /*
     * Opens "q" (or node_name; null: unnamed) over "file" with a version 3 state of that geometry, its
     * data in the file child, the "cached" overlap checks and a guest size
     * of 1 MiB; tests change the state further before calling the driver.
     */
    void open_node(int cluster_bits, int flags = BDRV_O_RDWR, bool extended_l2 = false,
                   const char *node_name = "q")
    {
        if (host_file_) {
            bdrv_init(); /* registers "file"; more calls do nothing */
            file_ = bdrv_open(
                nullptr, nullptr,
                test_options(
                    {{"driver", "file"}, {"filename", path_.c_str()}, {"node-name", "file"}}),
                flags & BDRV_O_RDWR, &error_abort);
        } else {
            file_ = test_node_new_sized(proto_.get(), "file", FILE_SIZE);
        }
        q_ = test_node_new(fmt_.get(), node_name, flags);
        /* As the driver's edge: metadata grows the file past its end. */
        edge_ = test_child_link(q_, file_, "file", BDRV_CHILD_IMAGE,
                                BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE | BLK_PERM_RESIZE);
        q_->total_sectors = (1 << 20) / BDRV_SECTOR_SIZE;
        /* As open leaves a node: its limits (memory alignment among them) from its children. */
        bdrv_refresh_limits(q_, nullptr, &error_abort);
        BDRVQcow2State *st = s();
        qcow2_test_geometry(st, cluster_bits, extended_l2);
        st->qcow_version = 3;
        st->data_file = q_->file;
        st->overlap_check = QCOW2_OL_CACHED;
        st->flags = flags;
        YTAILQ_INIT(&st->discard_queue);
        YLIST_INIT(&st->cluster_allocs);
        yova_co_mutex_init(&st->lock);
        yova_co_queue_init(&st->thread_task_queue);
        test_block_calls_clear();
    }

    /*
     * Opens "q" over the image in the file the way the driver's open
     * reads it (the header, its geometry and feature words, the refcount
     * table and the active L1 table checked and loaded, the refcount
     * accessors, the extensions), without runtime options: the test picks
     * the caches, l2_tables L2 slices of l2_table_size bytes (0: whole
     * tables) and refcount_tables blocks. No external data file, snapshots
     * or bitmaps. An encrypted image (legacy AES, or LUKS
     * with its header inside the image) needs crypto_opts_.
     */
    void open_image(int flags = BDRV_O_RDWR, int l2_tables = 16, int refcount_tables = 4,
                    int l2_table_size = 0)
    {
        uint8_t h[QCOW2_HEADER_LENGTH] = {};
        {
            std::ifstream in(path_, std::ios::binary);
            in.read((char *)h, sizeof(h));
        }
        ASSERT_EQ(qcow2_ld_be32(h), QCOW_MAGIC);
        uint32_t version = qcow2_ld_be32(h + 4);
        int cluster_bits = qcow2_ld_be32(h + 20);
        uint64_t incompat = version >= 3 ? qcow2_ld_be64(h + 72) : 0;
        open_node(cluster_bits, flags, incompat & QCOW2_INCOMPAT_EXTL2);
        BDRVQcow2State *st = s();

        st->qcow_version = version;
        q_->total_sectors = qcow2_ld_be64(h + 24) / BDRV_SECTOR_SIZE;
        st->incompatible_features = incompat;
        int header_length = QCOW2_V2_HEADER_LENGTH;
        if (version >= 3) {
            st->compatible_features = qcow2_ld_be64(h + 80);
            st->autoclear_features = qcow2_ld_be64(h + 88);
            st->refcount_order = qcow2_ld_be32(h + 96);
            header_length = qcow2_ld_be32(h + 100);
            st->compression_type =
                (Qcow2CompressionType)(header_length > QCOW2_V3_MIN_HEADER_LENGTH ? h[104] : 0);
        }
        st->refcount_bits = 1 << st->refcount_order;
        st->refcount_limit = (2ULL << (st->refcount_bits - 1)) - 1;
        st->refcount_block_bits = cluster_bits + 3 - st->refcount_order;
        st->refcount_block_size = 1 << st->refcount_block_bits;
        st->refcount_table_offset = qcow2_ld_be64(h + 48);
        st->refcount_table_size = qcow2_ld_be32(h + 56) << (cluster_bits - 3);
        st->l1_size = qcow2_ld_be32(h + 36);
        st->l1_table_offset = qcow2_ld_be64(h + 40);
        st->crypt_method_header = qcow2_ld_be32(h + 32);
        st->crypto_opts = crypto_opts_;
        ASSERT_EQ(qcow2_validate_table(q_, st->refcount_table_offset, qcow2_ld_be32(h + 56),
                                       st->cluster_size, QCOW_MAX_REFTABLE_SIZE,
                                       "Reference count table", &error_abort),
                  0);
        ASSERT_EQ(qcow2_validate_table(q_, st->l1_table_offset, st->l1_size, L1E_SIZE,
                                       QCOW_MAX_L1_SIZE, "Active L1 table", &error_abort),
                  0);
        if (st->l1_size) {
            st->l1_table = (uint64_t *)yova_try_blockalign(file_, st->l1_size * L1E_SIZE);
            ASSERT_NE(st->l1_table, nullptr);
            ASSERT_EQ(bdrv_pread(q_->file, st->l1_table_offset, st->l1_size * L1E_SIZE,
                                 st->l1_table, (BdrvRequestFlags)0),
                      0);
            for (int i = 0; i < st->l1_size; i++) {
                st->l1_table[i] = GUINT64_FROM_BE(st->l1_table[i]);
            }
        }
        int table_size = l2_table_size ? l2_table_size : st->cluster_size;
        st->l2_slice_size = table_size / l2_entry_size(st);
        make_caches(l2_tables, table_size, refcount_tables);
        ASSERT_EQ(qcow2_refcount_init(q_), 0);
        uint64_t backing = qcow2_ld_be64(h + 8);
        bool need_update = false;
        ASSERT_EQ(qcow2_read_extensions(q_, header_length, backing ? backing : st->cluster_size,
                                        nullptr, flags, &need_update, &error_abort),
                  0);
        if (st->crypt_method_header) {
            open_crypto();
        }
        test_block_calls_clear();
    }

    /* What the driver's open does for an encrypted image once the extensions are read. */
    void open_crypto()
    {
        BDRVQcow2State *st = s();
        ASSERT_NE(crypto_opts_, nullptr) << "an encrypted image needs crypto_opts_";
        if (st->crypt_method_header == QCOW2_CRYPT_AES) {
            st->crypto =
                ycrypto_block_open(crypto_opts_, "encrypt.", nullptr, nullptr, 0, &error_abort);
        }
        ASSERT_NE(st->crypto, nullptr);
        st->crypt_physical_offset = st->crypt_method_header == QCOW2_CRYPT_LUKS;
        q_->encrypted = true;
        q_->bl.request_alignment = ycrypto_block_get_sector_size(st->crypto);
    }

    /*
     * Gives the state an L2 table cache of l2_tables tables of l2_table_size
     * bytes and a refcount block cache of refcount_tables clusters.
     */
    void make_caches(int l2_tables, int l2_table_size, int refcount_tables)
    {
        s()->l2_table_cache = qcow2_cache_create(q_, l2_tables, l2_table_size);
        s()->refcount_block_cache = qcow2_cache_create(q_, refcount_tables, s()->cluster_size);
        ASSERT_NE(s()->l2_table_cache, nullptr);
        ASSERT_NE(s()->refcount_block_cache, nullptr);
    }

    /* Destroys a cache of the test, even with tables a failed test left borrowed. */
    static void drop_cache(Qcow2Cache *&c)
    {
        if (c) {
            for (int i = 0; i < c->size; i++) {
                c->entries[i].ref = 0;
            }
            qcow2_cache_destroy(c);
            c = nullptr;
        }
    }

    /* Releases "q" and "file" with what the state owns; open_node() may follow again. */
    void close_node()
    {
        if (!q_) {
            return;
        }
        /* The node's last flush comes after its caches are gone. */
        fmt_->drv.bdrv_co_flush_to_os = qcow2_test_flush_to_os;
        drop_cache(s()->l2_table_cache);
        drop_cache(s()->refcount_block_cache);
        qcow2_refcount_close(q_);
        yova_vfree(s()->l1_table);
        s()->l1_table = nullptr;
        while (Qcow2DiscardRegion *d = YTAILQ_FIRST(&s()->discard_queue)) {
            YTAILQ_REMOVE(&s()->discard_queue, d, next);
            g_free(d);
        }
        qcow2_header_state_free(s());
        qcow2_crypt_bufs_free(s());
        ycrypto_block_free(s()->crypto);
        s()->crypto = nullptr;
        s()->crypto_opts = nullptr; /* the test's */
        test_child_unlink(edge_);
        bdrv_unref(q_);
        bdrv_unref(file_);
        q_ = file_ = nullptr;
    }

    BDRVQcow2State *s() { return (BDRVQcow2State *)q_->opaque; }

    /* Whether the image keeps its data in a separate file (any child but "file"). */
    void external_data(bool on) { s()->data_file = on ? &other_child_ : q_->file; }

    /* The requests that reached the file node, oldest first. */
    std::vector<std::string> file_calls() { return test_block_driver_calls(proto_.get()); }

    std::vector<uint8_t> file_bytes() { return qcow2_test_file_bytes(path_); }

    /* Writes the image the fixture module builds from spec (JSON text); its manifest. */
    std::string write_fixture_image(const std::string &spec)
    {
        PeerResult r = run_format_fixture("qcow2", {"image", path_, spec});
        EXPECT_TRUE(r.ok()) << r;
        return r.out;
    }

    /* The fixture module's reading of the file's first cluster, as JSON text. */
    std::string parse_fixture_image()
    {
        PeerResult r = run_format_fixture("qcow2", {"parse", path_});
        EXPECT_TRUE(r.ok()) << r;
        return r.out;
    }

    /* ---- Stand-ins for the request path ---- */

    /* Reads guest data of "q": data clusters from the data child, zeros for the rest. */
    static int qcow2_test_read(BlockDriverState *bs, int64_t offset, int64_t bytes,
                               YOVAIOVector *yiov, size_t yiov_offset, BdrvRequestFlags)
    {
        BDRVQcow2State *st = (BDRVQcow2State *)bs->opaque;
        while (bytes > 0) {
            unsigned int n = bytes > (1 << 30) ? 1 << 30 : bytes;
            uint64_t host;
            QCow2SubclusterType type;
            yova_co_mutex_lock(&st->lock);
            int ret = qcow2_get_host_offset(bs, offset, &n, &host, &type);
            yova_co_mutex_unlock(&st->lock);
            if (ret < 0) {
                return ret;
            }
            switch (type) {
            case QCOW2_SUBCLUSTER_DATA:
                ret = bdrv_co_preadv_part(st->data_file, host, n, yiov, yiov_offset,
                                          (BdrvRequestFlags)0);
                break;
            case QCOW2_SUBCLUSTER_UNALLOCATED:
            case QCOW2_SUBCLUSTER_UNALLOCATED_PREALLOCATED:
            case QCOW2_SUBCLUSTER_ZERO:
            case QCOW2_SUBCLUSTER_ZERO_PREALLOCATED:
                yova_iovec_memset(yiov, yiov_offset, 0, n);
                break;
            default:
                return -ENOTSUP;
            }
            if (ret < 0) {
                return ret;
            }
            offset += n;
            bytes -= n;
            yiov_offset += n;
        }
        return 0;
    }

    void install_reader() { fmt_->drv.bdrv_co_preadv_part = qcow2_test_read; }

    /* The driver's request slots on "q", with the limits its open announces. */
    void install_request_path()
    {
        BlockDriver &d = fmt_->drv;
        d.bdrv_co_preadv_part = qcow2_co_preadv_part;
        d.bdrv_co_pwritev_part = qcow2_co_pwritev_part;
        d.bdrv_co_pwritev_compressed_part = qcow2_co_pwritev_compressed_part;
        d.bdrv_co_pwrite_zeroes = qcow2_co_pwrite_zeroes;
        d.bdrv_co_pdiscard = qcow2_co_pdiscard;
        d.bdrv_co_block_status = qcow2_co_block_status;
        d.bdrv_co_copy_range_from = qcow2_co_copy_range_from;
        d.bdrv_co_copy_range_to = qcow2_co_copy_range_to;
        d.bdrv_co_flush_to_os = qcow2_co_flush_to_os;
        d.bdrv_co_save_vmstate = qcow2_co_save_vmstate;
        d.bdrv_co_load_vmstate = qcow2_co_load_vmstate;
        q_->bl.write_zeroes_alignment = s()->subcluster_size;
        q_->bl.pdiscard_alignment = s()->subcluster_size;
    }

    /*
     * Completes the records of one request in chain order, or aborts them
     * after a failure, then unlinks them, wakes their waiters and frees
     * them. Image lock held; the first error.
     */
    int finish_allocations(QCowL2Meta *m, int ret)
    {
        while (m) {
            QCowL2Meta *next = m->next;
            if (ret >= 0) {
                ret = qcow2_alloc_cluster_link_l2(q_, m);
            }
            if (ret < 0) {
                qcow2_alloc_cluster_abort(q_, m);
            }
            YLIST_REMOVE(m, in_flight_link);
            yova_co_queue_restart_all(&m->waiters);
            g_free(m);
            m = next;
        }
        return ret;
    }

    /*
     * A guest write in a coroutine: each step allocates under the image
     * lock, writes the data to the host offset without it, and completes
     * the step's records.
     */
    int guest_write(uint64_t offset, const uint8_t *data, size_t size)
    {
        BDRVQcow2State *st = s();
        int ret = 0;
        yova_co_mutex_lock(&st->lock);
        for (size_t done = 0; done < size;) {
            unsigned int n = size - done;
            uint64_t host;
            QCowL2Meta *m = nullptr;
            ret = qcow2_alloc_host_offset(q_, offset + done, &n, &host, &m);
            if (ret < 0) {
                break;
            }
            yova_co_mutex_unlock(&st->lock);
            ret = bdrv_co_pwrite(st->data_file, host, n, data + done, (BdrvRequestFlags)0);
            yova_co_mutex_lock(&st->lock);
            ret = finish_allocations(m, ret);
            if (ret < 0) {
                break;
            }
            done += n;
        }
        yova_co_mutex_unlock(&st->lock);
        return ret;
    }

    /* The guest bytes the installed reader gives, outside coroutines. */
    std::vector<uint8_t> guest_read(uint64_t offset, size_t size)
    {
        std::vector<uint8_t> out(size, 0xee);
        test_co_run([&] {
            struct iovec iov;
            YOVAIOVector yiov;
            yova_iovec_init_buf(&yiov, &iov, out.data(), size);
            EXPECT_EQ(qcow2_test_read(q_, offset, size, &yiov, 0, (BdrvRequestFlags)0), 0);
        });
        return out;
    }

    /* The guest content of the file's image as the fixture module decodes it (no backing file). */
    std::vector<uint8_t> fixture_guest_content()
    {
        std::string out = dir_.path("guest.raw");
        PeerResult r = run_format_fixture("qcow2", {"guest", path_, out});
        EXPECT_TRUE(r.ok()) << r;
        return qcow2_test_file_bytes(out);
    }

    /*
     * The fixture module's comparison of stored counts with the references
     * the image holds, as JSON text: {"mismatch": []} when they agree.
     */
    std::string fixture_refcount_check()
    {
        PeerResult r = run_format_fixture("qcow2", {"check", path_});
        EXPECT_TRUE(r.ok()) << r;
        return r.out;
    }

    TempDir dir_;
    std::string path_;
    /* Set before open_node() or open_image(): "file" is the host file driver over path_. */
    bool host_file_ = false;
    /* Set before open_image() of an encrypted image: its key (not owned). */
    YCryptoBlockOpenOptions *crypto_opts_ = nullptr;
    TestBlockDriverPtr fmt_, proto_;
    BlockDriverState *q_ = nullptr, *file_ = nullptr;
    BdrvChild *edge_ = nullptr;
    BdrvChild other_child_ =
        {}; /* stands for an external data file's edge; never used for I/O */
};

#endif
