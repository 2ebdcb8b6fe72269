/*
 * qcow2 cluster allocation for writes over images the fixture module
 * writes: in-place writes, the copy-on-write areas of new clusters with
 * standard and extended entries, clusters shared with a snapshot, waits
 * on and cuts at in-flight allocations, compressed payloads, abort, and
 * the order in which counts, copied data and L2 entries reach the file.
 * After each workload the fixture module's decoder reads the guest
 * content and checks the counts against the references.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "block/formats/qcow2/qcow2-internal.h"
#include "block/formats/qcow2/qcow2-messages.h"
#include "block/io/co-wrappers.h"
#include "tests/support/capture.h"
#include "tests/support/qcow2-node.h"
#include "tests/support/string-printf.h"

namespace qcow2_alloc_test {

using testing::HasSubstr;

namespace {

// Drives cluster allocation either step by step or through whole guest writes, and compares the
// result with expected_, a byte model of the guest disk. image() opens a fresh image and zeroes
// the model; alloc() leaves its QCowL2Meta in flight until finish() passes it to
// finish_allocations, so a test can inspect or disturb the state in between. write() performs a
// complete guest write and updates the model, while tests that write at a.host themselves must
// update it by hand. Ordering tests clear the call log, run a write and compare the positions
// find() returns. Background holds a request that has to block while the test continues.
class Qcow2Alloc : public Qcow2NodeTest {
protected:
    void SetUp() override
    {
        Qcow2NodeTest::SetUp();
        REQUIRE_FORMAT_FIXTURE("qcow2");
        // Puts debug events into the file's call log, where the ordering and copy tests look for
        // cow_read, cow_write and write_aio.
        test_block_driver_fill(proto_.get(), "bdrv_co_debug_event");
    }

    // The model can only be sized once the node is open, because its length comes from
    // total_sectors. It starts as zeros, so a test whose image has data clusters must call
    // expect_fill() for each before comparing content.
    void image(const std::string &spec)
    {
        write_fixture_image(spec);
        open_image();
        install_reader();
        expected_ = std::vector<uint8_t>((size_t)q_->total_sectors * BDRV_SECTOR_SIZE, 0);
    }

    /* Fills the expected content as the fixture wrote cluster guest: fill bytes, or zeros. */
    void expect_fill(uint64_t guest_cluster, uint8_t fill)
    {
        uint64_t cs = s()->cluster_size;
        std::fill_n(expected_.begin() + guest_cluster * cs, cs, fill);
    }

    // Result of one allocation step. bytes goes in as the requested length and comes back as the
    // length that host covers, which may be shorter. m is null when the write can go in place;
    // otherwise it has to be handed to finish(), or later requests on those clusters keep waiting.
    struct Alloc {
        int ret;
        unsigned int bytes;
        uint64_t host;
        QCowL2Meta *m;
    };

    /* One allocation step under the image lock; its records stay in flight. */
    Alloc alloc(uint64_t offset, unsigned int bytes)
    {
        // bytes is preset to the request because qcow2_alloc_host_offset reads and then shortens
        // it through the pointer.
        Alloc a = {0, bytes, 0, nullptr};
        test_co_run([&] {
            yova_co_mutex_lock(&s()->lock);
            a.ret = qcow2_alloc_host_offset(q_, offset, &a.bytes, &a.host, &a.m);
            yova_co_mutex_unlock(&s()->lock);
        });
        return a;
    }

    // Completes a record under the image lock, which finish_allocations expects to be held. ret is
    // the status of the guest data write passed in, and want is the result the whole completion
    // should give, such as -EIO when a copy fails.
    void finish(QCowL2Meta *m, int ret = 0, int want = 0)
    {
        test_co_run([&] {
            yova_co_mutex_lock(&s()->lock);
            EXPECT_EQ(finish_allocations(m, ret), want);
            yova_co_mutex_unlock(&s()->lock);
        });
    }

    /* A guest write of size bytes of fill at offset, recorded in the expected content. */
    void write(uint64_t offset, size_t size, uint8_t fill)
    {
        // The model changes only after the request has returned, and data written earlier at the
        // same place is overwritten, so overlapping writes must be issued in the order they should
        // take effect.
        std::vector<uint8_t> data(size, fill);
        test_co_run([&] { EXPECT_EQ(guest_write(offset, data.data(), size), 0); });
        std::copy(data.begin(), data.end(), expected_.begin() + offset);
    }

    /* The image the driver left, read by the fixture module: the content written, and exact counts. */
    void check_image()
    {
        // The fixture module reads the file and not the driver's caches, so cached counts and L2
        // entries have to be flushed first. Content is then compared twice, once through the
        // driver and once through the independent decoder, so an error shared by the driver's
        // write and read paths still shows.
        ASSERT_EQ(qcow2_flush_caches(q_), 0);
        EXPECT_EQ(guest_read(0, expected_.size()), expected_);
        EXPECT_EQ(fixture_guest_content(), expected_);
        EXPECT_THAT(fixture_refcount_check(), HasSubstr(R"("mismatch": [])"));
    }

    // Reads an L2 entry through the cache, so it sees changes not yet written to the file. It
    // looks only at the table behind L1 entry 0 and at the slice at its start, so index must lie
    // within that slice. Pass bitmap only for images with extended entries.
    uint64_t l2_word(int index, uint64_t *bitmap = nullptr)
    {
        uint64_t *slice;
        uint64_t l2 = s()->l1_table[0] & L1E_OFFSET_MASK;
        EXPECT_EQ(qcow2_cache_get(q_, s()->l2_table_cache, l2, (void **)&slice), 0);
        uint64_t w = get_l2_entry(s(), slice, index);
        if (bitmap) {
            *bitmap = get_l2_bitmap(s(), slice, index);
        }
        // Gives back the reference that qcow2_cache_get took; the entry was copied to w before
        // this, as the slice must not be used afterwards.
        qcow2_cache_put(s()->l2_table_cache, (void **)&slice);
        return w;
    }

    // Takes any byte offset in the file, not a cluster index. The all-ones start value keeps a
    // failed lookup from passing for a real count.
    uint64_t count(uint64_t offset)
    {
        uint64_t c = ~0ULL;
        EXPECT_EQ(qcow2_get_refcount(q_, offset >> s()->cluster_bits, &c), 0);
        return c;
    }

    // Position of the first call at or after from that begins with prefix, or -1. Positions are
    // comparable, which is how tests prove order. Passing on a -1 from an earlier search also
    // yields -1, since it becomes a huge size_t and the loop never runs.
    static int find(const std::vector<std::string> &calls, const std::string &prefix,
                    int from = 0)
    {
        for (size_t i = from; i < calls.size(); i++) {
            if (calls[i].rfind(prefix, 0) == 0) {
                return i;
            }
        }
        return -1;
    }

    // Guest content the image should have, indexed by guest byte offset.
    std::vector<uint8_t> expected_;
};

TEST_F(Qcow2Alloc, a_write_inside_copied_clusters_goes_in_place_without_a_record)
{
    image(R"({"cluster_bits": 16, "clusters": [
        {"guest": 0, "kind": "data", "fill": 1}, {"guest": 1, "kind": "data", "fill": 2}]})");
    uint64_t host0 = l2_word(0) & L2E_OFFSET_MASK;
    // Bytes 100 to 100099 run from cluster 0 into cluster 1, which starts at 65536. Getting all
    // 100000 bytes back for one host offset shows that the two clusters were treated as a single
    // contiguous run.
    Alloc a = alloc(100, 100000);
    EXPECT_EQ(a.ret, 0);
    EXPECT_EQ(a.host, host0 + 100);
    EXPECT_EQ(a.bytes, 100000u);
    EXPECT_EQ(a.m, nullptr);
    EXPECT_TRUE(YLIST_EMPTY(&s()->cluster_allocs));
}

TEST_F(Qcow2Alloc, a_write_into_an_unallocated_cluster_copies_the_rest_of_the_cluster)
{
    struct Case {
        int cluster_bits;
        unsigned w;
        // The cases place the data in the middle, at the start and at the end of a cluster, then
        // in a 512-byte cluster. At 61440 the data ends at 65536 and the tail is empty; at 200
        // with 100 bytes the tail starts at 300 and has 212 bytes.
        unsigned bytes;
    } cases[] = {{16, 8192, 4096}, {16, 0, 4096}, {16, 61440, 4096}, {9, 200, 100}};
    for (const Case &c : cases) {
        SCOPED_TRACE(string_printf("%d bits at %u", c.cluster_bits, c.w));
        close_node();
        image(string_printf(R"({"cluster_bits": %d, "size": %d,
            "clusters": [{"guest": 0, "kind": "data", "fill": 1}]})",
                            c.cluster_bits, 8 << c.cluster_bits));
        expect_fill(0, 1);
        const unsigned cs = 1u << c.cluster_bits;
        // The target is cluster 1, so the offsets in the record, which count from the start of the
        // allocation, differ from guest offsets by cs.
        Alloc a = alloc(cs + c.w, c.bytes);
        ASSERT_EQ(a.ret, 0);
        ASSERT_NE(a.m, nullptr);
        EXPECT_EQ(a.m->next, nullptr);
        EXPECT_EQ(a.m->offset, cs);
        EXPECT_EQ(a.m->nb_clusters, 1);
        EXPECT_FALSE(a.m->reuses_old_clusters);
        EXPECT_EQ(a.m->cow_start.offset, 0u);
        EXPECT_EQ(a.m->cow_start.nb_bytes, c.w);
        EXPECT_EQ(a.m->cow_end.offset, c.w + c.bytes);
        EXPECT_EQ(a.m->cow_end.nb_bytes, cs - (c.w + c.bytes));
        EXPECT_EQ(a.host, a.m->alloc_offset + c.w);
        EXPECT_EQ(YLIST_FIRST(&s()->cluster_allocs), a.m);
        // Completion fills the areas around the data and links the cluster. The guest bytes
        // themselves are written by the next step, which finds an entry marked copied and so must
        // not allocate again.
        finish(a.m);
        write(cs + c.w, c.bytes, 0x5a); /* in place now */
        // Subtracting c.w from the host offset gives the cluster start. The entry still naming the
        // first allocation proves that the second write stayed in place.
        EXPECT_EQ(l2_word(1), (a.host - c.w) | QCOW_OFLAG_COPIED);
        check_image();
    }
}

TEST_F(Qcow2Alloc, extended_entries_copy_only_to_the_enclosing_subclusters)
{
    struct Case {
        int cluster_bits;
        unsigned w;
    } cases[] = {{16, 8192 + 1024}, {21, 3 * 65536 + 512}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cluster_bits);
        close_node();
        image(string_printf(R"({"cluster_bits": %d, "extended_l2": true, "size": %d})",
                            c.cluster_bits, 4 << c.cluster_bits));
        // A cluster with extended entries has 32 subclusters, hence the shift by 5: 2048 bytes for
        // 16 cluster bits and 65536 for 21.
        const unsigned sub = 1u << (c.cluster_bits - 5);
        Alloc a = alloc(c.w, 4096);
        ASSERT_EQ(a.ret, 0);
        ASSERT_NE(a.m, nullptr);
        // Rounds the write outwards to subcluster borders. With 16 bits, 9216 rounds down to 8192
        // and the end, 13312, rounds up to 14336, so head and tail are 1024 bytes each and
        // subclusters 4 to 6 become allocated.
        const unsigned first = c.w / sub * sub;
        const unsigned last_end = (c.w + 4096 + sub - 1) / sub * sub;
        EXPECT_EQ(a.m->cow_start.offset, first);
        EXPECT_EQ(a.m->cow_start.nb_bytes, c.w - first);
        EXPECT_EQ(a.m->cow_end.offset, c.w + 4096);
        EXPECT_EQ(a.m->cow_end.nb_bytes, last_end - (c.w + 4096));
        finish(a.m);
        std::vector<uint8_t> data(4096, 0x77);
        test_co_run([&] {
            /* The guest data, as the request path writes it between allocation and completion. */
            EXPECT_EQ(
                bdrv_co_pwrite(s()->data_file, a.host, 4096, data.data(), (BdrvRequestFlags)0),
                0);
        });
        std::fill_n(expected_.begin() + c.w, 4096, 0x77);
        uint64_t bitmap;
        EXPECT_EQ(l2_word(0, &bitmap), (a.host - c.w) | QCOW_OFLAG_COPIED);
        // The end of the range is exclusive: for 16 bits this is the range 4 to 7, and for 21 bits
        // 3 to 4.
        EXPECT_EQ(bitmap, qcow2_sub_alloc_range(first / sub, last_end / sub));
        /* A second write elsewhere in the cluster prepares only its own subclusters. */
        write(c.w + 8 * sub, 100, 0x33);
        l2_word(0, &bitmap);
        EXPECT_EQ(bitmap, qcow2_sub_alloc_range(first / sub, last_end / sub) |
                              qcow2_sub_alloc_range(first / sub + 8, first / sub + 9));
        check_image();
    }
}

TEST_F(Qcow2Alloc, a_cluster_shared_with_a_snapshot_is_copied_whole_into_a_new_one)
{
    image(R"({"cluster_bits": 16, "clusters": [{"guest": 0, "kind": "data", "fill": 170}]})");
    expect_fill(0, 170);
    const uint64_t old_host = l2_word(0) & L2E_OFFSET_MASK;
    // Raises the counts as taking a snapshot would, without adding a snapshot to the image. The
    // data cluster goes to 2, so the entry loses its copied flag and the next write may not touch
    // the cluster in place.
    ASSERT_EQ(qcow2_update_snapshot_refcount(q_, s()->l1_table_offset, s()->l1_size, 1), 0);
    ASSERT_EQ(count(old_host), 2u);

    Alloc a = alloc(8192, 4096);
    ASSERT_NE(a.m, nullptr);
    EXPECT_NE(a.m->alloc_offset, old_host);
    EXPECT_EQ(a.m->cow_start.nb_bytes, 8192u);
    EXPECT_EQ(a.m->cow_end.offset, 8192u + 4096);
    EXPECT_EQ(a.m->cow_end.nb_bytes, 65536u - 8192 - 4096);
    std::vector<uint8_t> data(4096, 0x55);
    test_co_run([&] {
        EXPECT_EQ(
            bdrv_co_pwrite(s()->data_file, a.host, 4096, data.data(), (BdrvRequestFlags)0), 0);
    });
    finish(a.m);
    std::fill_n(expected_.begin() + 8192, 4096, 0x55);
    // Linking the new cluster drops the active image's reference to the old one, leaving the one
    // that stands for the snapshot.
    EXPECT_EQ(count(old_host), 1u);
    EXPECT_EQ(count(a.host - 8192), 1u);
    EXPECT_EQ(l2_word(0), (a.host - 8192) | QCOW_OFLAG_COPIED);
    // Only the guest content is compared. The raised counts have no snapshot in the file to
    // account for them, so the exact count check in check_image() would not hold.
    EXPECT_EQ(guest_read(0, expected_.size()), expected_);
}

/* Runs fn in a coroutine of its own that the test polls; done says when it returned. */
struct Background {
    // The coroutine starts running in the constructor and control comes back at its first wait, so
    // a test can check done straight away. It keeps a pointer to this object, which must therefore
    // stay in place until done is set; call wait() before leaving the scope.
    explicit Background(std::function<void()> fn) : fn_(std::move(fn))
    {
        Coroutine *co = yova_coroutine_create(
            [](void *opaque) {
                Background *b = static_cast<Background *>(opaque);
                b->fn_();
                b->done = true;
            },
            this);
        yova_aio_coroutine_enter(yova_get_aio_context(), co);
    }
    // Blocks in the event loop between checks, so whatever the coroutine waits for must already be
    // on its way or this never returns.
    void wait()
    {
        while (!done) {
            aio_poll(yova_get_aio_context(), true);
        }
    }
    std::function<void()> fn_;
    bool done = false;
};

TEST_F(Qcow2Alloc, a_second_write_waits_for_the_first_allocation_then_goes_in_place)
{
    image(R"({"cluster_bits": 16})");
    Alloc first = alloc(4096, 4096);
    ASSERT_NE(first.m, nullptr);

    Alloc second = {0, 4096, 0, nullptr};
    // Bytes 16384 to 20479 lie in the same cluster as the first write but outside its data. They
    // still conflict, because the first allocation's copy would overwrite them.
    Background b([&] {
        yova_co_mutex_lock(&s()->lock);
        second.ret = qcow2_alloc_host_offset(q_, 16384, &second.bytes, &second.host, &second.m);
        yova_co_mutex_unlock(&s()->lock);
    });
    EXPECT_FALSE(b.done) << "the second write did not wait";
    EXPECT_FALSE(yova_co_queue_empty(&first.m->waiters));

    const uint64_t cluster = first.host - 4096;
    std::vector<uint8_t> data(4096, 0x11);
    test_co_run([&] {
        EXPECT_EQ(
            bdrv_co_pwrite(s()->data_file, first.host, 4096, data.data(), (BdrvRequestFlags)0),
            0);
    });
    // finish() takes the image lock itself, so this step also shows that the waiting write gave
    // the lock up. Completion wakes it, and it then looks the cluster up again and finds it
    // allocated, hence no record of its own.
    finish(first.m);
    b.wait();
    EXPECT_EQ(second.ret, 0);
    EXPECT_EQ(second.host, cluster + 16384);
    EXPECT_EQ(second.bytes, 4096u);
    EXPECT_EQ(second.m, nullptr);
}

TEST_F(Qcow2Alloc, a_write_that_starts_before_an_inflight_allocation_is_cut_there)
{
    image(R"({"cluster_bits": 16})");
    Alloc inflight = alloc(2 * 65536 + 4096, 4096);
    ASSERT_NE(inflight.m, nullptr);
    // Asks for clusters 0 to 2 while cluster 2 is being allocated. The cut falls at 131072, the
    // start of that cluster, and not at the in-flight data 4096 bytes further on, because the copy
    // areas belong to the allocation too.
    Alloc a = alloc(0, 3 * 65536);
    ASSERT_EQ(a.ret, 0);
    EXPECT_EQ(a.bytes, 2u * 65536);
    ASSERT_NE(a.m, nullptr);
    EXPECT_EQ(a.m->nb_clusters, 2);
    EXPECT_EQ(a.m->offset, 0u);
    finish(a.m);
    finish(inflight.m);
}

TEST_F(Qcow2Alloc, compressed_payloads_get_their_sector_field)
{
    image(R"({"cluster_bits": 12, "size": 262144,
              "clusters": [{"guest": 0, "kind": "data", "fill": 1}]})");
    /* An allocated cluster: refused, unchanged. */
    const uint64_t word0 = l2_word(0);
    uint64_t host = 0;
    test_co_run(
        [&] { EXPECT_EQ(qcow2_alloc_compressed_cluster_offset(q_, 0, 3000, &host), -EIO); });
    EXPECT_EQ(l2_word(0), word0);

    /* Payloads are packed from 0x10100 on in a cluster already taken for them. */
    ASSERT_EQ(qcow2_alloc_clusters_at(q_, 0x10000, 1), 1);
    // Makes the next payload start in the middle of a sector, so that the sector count has to
    // allow for the 0x100 bytes in front of it.
    s()->free_byte_offset = 0x10100;
    test_co_run([&] {
        EXPECT_EQ(qcow2_alloc_compressed_cluster_offset(q_, 4096 * 3, 3000, &host), 0);
    });
    EXPECT_EQ(host, 0x10100u);
    // The field holds the sectors beyond the first. The payload covers bytes 65792 to 68791, which
    // is sectors 128 to 134, so 6 is stored.
    const uint64_t want = QCOW_OFLAG_COMPRESSED | 0x10100 | (6ULL << s()->csize_shift);
    EXPECT_EQ(l2_word(3), want);
    uint64_t coffset;
    int csize;
    qcow2_parse_compressed_l2_entry(q_, want, &coffset, &csize);
    EXPECT_EQ(coffset, 0x10100u);
    // The entry does not record the exact length. Parsing gives all bytes up to the end of the
    // last sector: 3584 - 256 = 3328, enough for the 3000 that were stored.
    EXPECT_EQ(csize, 7 * 512 - 0x100);
    // One reference comes from qcow2_alloc_clusters_at above and one from the payload.
    EXPECT_EQ(count(0x10000), 2u);
}

TEST_F(Qcow2Alloc, a_failed_copy_then_abort_leaves_the_entry_and_frees_the_clusters)
{
    image(R"({"cluster_bits": 16, "clusters": [{"guest": 0, "kind": "data", "fill": 1}]})");
    const uint64_t word0 = l2_word(0);
    ASSERT_EQ(qcow2_update_snapshot_refcount(q_, s()->l1_table_offset, s()->l1_size, 1), 0);
    // The entry is read again because raising the counts clears its copied flag; this second value
    // is what a failed write must leave behind.
    const uint64_t shared = l2_word(0);
    Alloc a = alloc(4096, 4096);
    ASSERT_NE(a.m, nullptr);
    const uint64_t fresh = a.m->alloc_offset;
    ASSERT_EQ(count(fresh), 1u);
    {
        Qcow2FileFaults faults(proto_.get());
        faults.write_at[fresh] = -EIO; /* the head of the copy */
        // The guest write is reported as successful, so the -EIO comes from the copy alone.
        // finish_allocations has to return it and give the new cluster back.
        finish(a.m, 0, -EIO);
    }
    EXPECT_EQ(l2_word(0), shared);
    EXPECT_EQ(shared, word0 & ~QCOW_OFLAG_COPIED);
    EXPECT_EQ(count(fresh), 0u);
    // Still 2: as the entry was never switched, the old cluster must keep both references.
    EXPECT_EQ(count(word0 & L2E_OFFSET_MASK), 2u);
}

/* ---- Write order ---- */

TEST_F(Qcow2Alloc, new_counts_reach_the_file_before_the_l2_slice_that_points_to_them)
{
    image(R"({"cluster_bits": 16})");
    /* A first write makes the L2 table; the order of interest is that of the next one. */
    write(0, 65536, 1);
    ASSERT_EQ(qcow2_flush_caches(q_), 0);
    const uint64_t l2 = s()->l1_table[0] & L1E_OFFSET_MASK;
    test_block_calls_clear();
    // Covers the whole of cluster 1, so there is nothing to copy and the log shows only the order
    // of metadata. If the L2 slice arrived first, a crash could leave an entry pointing to a
    // cluster that still counts as free.
    write(65536, 65536, 2);
    ASSERT_EQ(qcow2_flush_caches(q_), 0);
    std::vector<std::string> calls = file_calls();
    int l2_write = find(calls, string_printf("bdrv_co_pwritev_part(file, %lu, 65536,", l2));
    ASSERT_GE(l2_write, 0);
    int refblock =
        find(calls, string_printf("bdrv_co_pwritev_part(file, %lu, 65536,",
                                  (uint64_t)(s()->refcount_table[0] & REFT_OFFSET_MASK)));
    ASSERT_GE(refblock, 0);
    EXPECT_LT(refblock, l2_write);
    /* A flush between them: the counts are on disk first. */
    EXPECT_GE(find(calls, "bdrv_co_flush_to_disk(file)", refblock), 0);
    EXPECT_LT(find(calls, "bdrv_co_flush_to_disk(file)", refblock), l2_write);
    check_image();
}

TEST_F(Qcow2Alloc, lazy_refcounts_mark_the_image_dirty_instead_of_ordering_counts)
{
    for (bool lazy : {false, true}) {
        SCOPED_TRACE(lazy);
        close_node();
        image(R"({"cluster_bits": 16, "compatible": 1})");
        // Overrides what the image's lazy refcounts bit selected at open, so both passes start
        // from the same file.
        s()->use_lazy_refcounts = lazy;
        test_block_calls_clear();
        write(0, 4096, 1);
        /* The L2 slice waits for the counts only while they must be exact on disk. */
        EXPECT_EQ(s()->l2_table_cache->dependency, lazy ? nullptr : s()->refcount_block_cache);
        EXPECT_EQ((bool)(s()->incompatible_features & QCOW2_INCOMPAT_DIRTY), lazy);
        std::vector<std::string> calls = file_calls();
        // The 8 bytes at offset 72 are the header's incompatible features. They must be written
        // when the dirty bit is set, and must stay untouched when counts are kept exact.
        EXPECT_EQ(find(calls, "bdrv_co_pwritev_part(file, 72, 8,") >= 0, lazy);
        if (lazy) {
            /* Dirty: a flush leaves the counts on disk behind; marking clean writes them. */
            ASSERT_EQ(qcow2_flush_caches(q_), 0);
            EXPECT_THAT(fixture_refcount_check(), testing::Not(HasSubstr(R"("mismatch": [])")));
            ASSERT_EQ(qcow2_mark_clean(q_), 0);
        }
        check_image();
    }
}

TEST_F(Qcow2Alloc, copied_data_then_a_flush_then_the_l2_slice)
{
    image(R"({"cluster_bits": 16, "clusters": [{"guest": 0, "kind": "data", "fill": 9}]})");
    expect_fill(0, 9);
    // Empties the caches first, so that the L2 write found in the log below belongs to the write
    // under test.
    ASSERT_EQ(qcow2_flush_caches(q_), 0);
    const uint64_t l2 = s()->l1_table[0] & L1E_OFFSET_MASK;
    test_block_calls_clear();
    // Fills only part of an unallocated cluster, which forces copy writes. The entry must not
    // reach the disk before those bytes, or a crash would expose stale content around the guest
    // data.
    write(65536 + 4096, 4096, 3);
    ASSERT_EQ(qcow2_write_caches(q_), 0);
    std::vector<std::string> calls = file_calls();
    int cow = find(calls, "bdrv_co_debug_event(file, cow_write)");
    int l2_write = find(calls, string_printf("bdrv_co_pwritev_part(file, %lu, 65536,", l2));
    ASSERT_GE(cow, 0);
    ASSERT_GT(l2_write, cow);
    int flush = find(calls, "bdrv_co_flush_to_disk(file)", cow);
    ASSERT_GE(flush, 0);
    EXPECT_LT(flush, l2_write);
    check_image();
}

TEST_F(Qcow2Alloc, copy_reads_merge_across_small_gaps)
{
    struct Case {
        unsigned bytes;
        int reads;
    } cases[] = {{16384, 1}, {16384 + 512, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes);
        close_node();
        image(R"({"cluster_bits": 16, "clusters": [{"guest": 0, "kind": "data", "fill": 4}]})");
        expect_fill(0, 4);
        // Sharing the cluster makes the copy read old data from the file, which an unallocated
        // cluster would not need.
        ASSERT_EQ(qcow2_update_snapshot_refcount(q_, s()->l1_table_offset, s()->l1_size, 1), 0);
        test_block_calls_clear();
        Alloc a = alloc(8192, c.bytes);
        ASSERT_NE(a.m, nullptr);
        std::vector<uint8_t> data(c.bytes, 0x66);
        test_co_run([&] {
            EXPECT_EQ(bdrv_co_pwrite(s()->data_file, a.host, c.bytes, data.data(),
                                     (BdrvRequestFlags)0),
                      0);
        });
        // Must be read before finish(), which replaces the entry.
        const uint64_t old_host = l2_word(0) & L2E_OFFSET_MASK;
        test_block_calls_clear();
        finish(a.m);
        std::fill_n(expected_.begin() + 8192, c.bytes, 0x66);
        std::vector<std::string> calls = file_calls();
        int reads = 0;
        for (const std::string &call : calls) {
            reads += call.rfind("bdrv_co_debug_event(file, cow_read)", 0) == 0;
        }
        EXPECT_EQ(reads, c.reads);
        if (c.reads == 1) {
            // The merged read covers head, gap and tail: 8192 + 16384 + 40960 = 65536 bytes. The
            // old bytes of the gap are read but must not be written over the guest data, which the
            // final comparison checks.
            EXPECT_GE(
                find(calls, string_printf("bdrv_co_preadv_part(file, %lu, 65536,", old_host)),
                0);
        }
        EXPECT_EQ(guest_read(0, expected_.size()), expected_);
    }
}

TEST_F(Qcow2Alloc, another_request_runs_while_copy_io_has_the_lock_released)
{
    image(R"({"cluster_bits": 16, "clusters": [
        {"guest": 0, "kind": "data", "fill": 1}, {"guest": 3, "kind": "data", "fill": 3}]})");
    expect_fill(0, 1);
    expect_fill(3, 3);
    /* Cluster 0 shared with a snapshot: the copy reads its old data from the file. */
    ASSERT_EQ(qcow2_update_snapshot_refcount(q_, s()->l1_table_offset, s()->l1_size, 1), 0);
    // The two calls cancel out, so the L2 table keeps a count of 1. Only cluster 0 is then made
    // shared, by clearing its copied flag and raising its own count, which lets the test undo the
    // sharing with a single decrease at the end.
    ASSERT_EQ(qcow2_update_snapshot_refcount(q_, s()->l1_table_offset, s()->l1_size, -1), 0);
    uint64_t *slice;
    ASSERT_EQ(qcow2_cache_get(q_, s()->l2_table_cache, s()->l1_table[0] & L1E_OFFSET_MASK,
                              (void **)&slice),
              0);
    set_l2_entry(s(), slice, 0, get_l2_entry(s(), slice, 0) & ~QCOW_OFLAG_COPIED);
    qcow2_cache_entry_mark_dirty(s()->l2_table_cache, slice);
    qcow2_cache_put(s()->l2_table_cache, (void **)&slice);
    const uint64_t old_host = l2_word(0) & L2E_OFFSET_MASK;
    ASSERT_EQ(update_refcount(q_, old_host, 65536, 1, false, QCOW2_DISCARD_NEVER), 0);
    Alloc a = alloc(4096, 4096);
    ASSERT_NE(a.m, nullptr);
    /* The copy's first read parks at the file's gate. */
    test_block_driver_close_gate(proto_.get(), "bdrv_co_preadv_part");
    std::vector<uint8_t> data(4096, 0x21);
    Background b([&] {
        EXPECT_EQ(
            bdrv_co_pwrite(s()->data_file, a.host, 4096, data.data(), (BdrvRequestFlags)0), 0);
        yova_co_mutex_lock(&s()->lock);
        EXPECT_EQ(finish_allocations(a.m, 0), 0);
        yova_co_mutex_unlock(&s()->lock);
    });
    // The number of rounds is bounded and the polls do not block, so a copy that never reaches the
    // file fails the assertion below and does not hang the test.
    for (int i = 0; i < 100 && !test_block_driver_parked(proto_.get(), "bdrv_co_preadv_part");
         i++) {
        aio_poll(yova_get_aio_context(), false);
    }
    ASSERT_EQ(test_block_driver_parked(proto_.get(), "bdrv_co_preadv_part"), 1u)
        << "the copy did not reach the file";
    /* The image lock is free: an in-place write to cluster 3 completes meanwhile. */
    std::vector<uint8_t> other(512, 0x44);
    // Writes to the file are not gated and the L2 slice is already cached, so the only thing that
    // could stop this write is the image lock.
    Background w([&] { EXPECT_EQ(guest_write(3 * 65536, other.data(), other.size()), 0); });
    w.wait();
    EXPECT_FALSE(b.done);
    std::fill_n(expected_.begin() + 3 * 65536, 512, 0x44);
    test_block_driver_open_gate(proto_.get(), "bdrv_co_preadv_part");
    b.wait();
    std::fill_n(expected_.begin() + 4096, 4096, 0x21);
    /* The old cluster keeps the reference that stood for the snapshot. */
    EXPECT_EQ(count(old_host), 1u);
    // Drops the reference added by hand. The old cluster goes to 0 and the exact count check can
    // succeed.
    ASSERT_EQ(update_refcount(q_, old_host, 65536, 1, true, QCOW2_DISCARD_NEVER), 0);
    check_image();
}

TEST_F(Qcow2Alloc, attached_guest_data_goes_out_with_the_copy_in_one_write)
{
    image(R"({"cluster_bits": 16})");
    Alloc a = alloc(8192, 4096);
    ASSERT_NE(a.m, nullptr);
    std::vector<uint8_t> data(4096, 0x3c);
    struct iovec iov;
    YOVAIOVector yiov;
    yova_iovec_init_buf(&yiov, &iov, data.data(), data.size());
    // The record only points to the vector, so yiov, iov and data have to live until finish()
    // returns. No separate write of the guest data follows; the completion is what stores it.
    a.m->guest_data = &yiov;
    const uint64_t cluster = a.m->alloc_offset;
    test_block_calls_clear();
    finish(a.m);
    std::vector<std::string> calls = file_calls();
    EXPECT_GE(find(calls, "bdrv_co_debug_event(file, write_aio)"), 0);
    int whole =
        find(calls, string_printf("bdrv_co_pwritev_part(file, %lu, 65536, 0, 3,", cluster));
    EXPECT_GE(whole, 0) << testing::PrintToString(calls);
    // The tail of the copy would start at 8192 + 4096 in the cluster. No write begins there, so it
    // was not sent on its own.
    EXPECT_EQ(
        find(calls, "bdrv_co_pwritev_part(file, " + std::to_string(cluster + 8192 + 4096)), -1);
    std::fill_n(expected_.begin() + 8192, 4096, 0x3c);
    check_image();
}

TEST_F(Qcow2Alloc, discards_and_zero_writes_wait_for_overlapping_allocations)
{
    image(R"({"cluster_bits": 16})");
    Alloc a = alloc(65536 + 512, 512);
    ASSERT_NE(a.m, nullptr);
    int ret = 1;
    // Zeroes clusters 0 and 1, and the second of these is being allocated. Running ahead would let
    // the completing allocation replace the zero entry with its data cluster.
    Background d([&] {
        yova_co_mutex_lock(&s()->lock);
        ret = qcow2_subcluster_zeroize(q_, 0, 2 * 65536, 0);
        yova_co_mutex_unlock(&s()->lock);
    });
    EXPECT_FALSE(d.done);
    /* A range that does not meet the allocation's clusters does not wait. */
    test_co_run([&] {
        yova_co_mutex_lock(&s()->lock);
        // test_co_run returns only when the coroutine ends, so reaching the next statement is
        // itself the proof that cluster 2 did not wait.
        qcow2_wait_for_dependencies(q_, 2 * 65536, 65536);
        yova_co_mutex_unlock(&s()->lock);
    });
    std::vector<uint8_t> data(512, 0x71);
    test_co_run([&] {
        EXPECT_EQ(bdrv_co_pwrite(s()->data_file, a.host, 512, data.data(), (BdrvRequestFlags)0),
                  0);
    });
    finish(a.m);
    d.wait();
    EXPECT_EQ(ret, 0);
    /* The zero write came after the allocation: the cluster reads as zeros. */
    EXPECT_TRUE(l2_word(1) & QCOW_OFLAG_ZERO);
    // The 0x71 bytes are left out of expected_ on purpose: the later zero write hides them, and
    // the model is still all zeros.
    check_image();
}

TEST_F(Qcow2Alloc, a_scripted_workload_reads_back_through_the_fixture_module)
{
    for (bool extended : {false, true}) {
        SCOPED_TRACE(extended);
        close_node();
        image(string_printf(R"({"cluster_bits": 16, "extended_l2": %s, "size": 2097152,
            "clusters": [{"guest": 2, "kind": "data", "fill": 2}]})",
                            extended ? "true" : "false"));
        expect_fill(2, 2);
        write(0, 65536, 0x10);             /* whole cluster */
        write(65536 + 3000, 5000, 0x20);   /* inside an unallocated cluster */
        write(2 * 65536 - 100, 300, 0x30); /* across into an allocated one */
        // Runs from 328192 to 528191, which is clusters 5 to 8. The first and last are only partly
        // covered and need copies, while 6 and 7 are overwritten whole.
        write(5 * 65536 + 512, 200000, 0x40);
        // Starts at 398704 and stays inside cluster 6, which the previous write allocated.
        write(5 * 65536 + 512 + 70000, 1000, 0x50); /* in place */
        check_image();
    }
}

} // namespace

} // namespace qcow2_alloc_test
