/*
 * I/O vectors: copying, filling, slicing, discarding with undo, comparing and cloning,
 * checked against the flat buffer a random vector (empty elements included) lays out; and
 * byte ranges of vectors sent and received over a Unix socket pair, closed peer and
 * non-blocking receive included.
 */
#include "util/iov.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/socket-pair.h"
#include "util/hexdump.h"

namespace iov_test {

namespace {

/*
 * A vector of random element lengths (empty ones included) laid end to end
 * over one backing buffer, so byte i of the vector is backing[i].
 */
struct Scattered {
    // The elements of iov hold raw pointers into backing, so backing must not be resized once they
    // exist. A copied Scattered would still point into the buffer of the original.
    std::vector<uint8_t> backing;
    std::vector<struct iovec> iov;

    Scattered(std::mt19937 &rng, int elems, size_t max_len)
    {
        std::vector<size_t> lens(elems);
        for (size_t &l : lens) {
            // A quarter of the elements are forced to length 0. The others fall in 0..max_len, so
            // they can come out empty as well.
            l = rng() % 4 == 0 ? 0 : rng() % (max_len + 1);
        }
        // The buffer gets its final size before any element takes an address in it, as a later
        // resize could move the storage.
        backing.resize(std::accumulate(lens.begin(), lens.end(), size_t{0}));
        for (size_t i = 0; i < backing.size(); i++) {
            backing[i] = (uint8_t)rng();
        }
        size_t off = 0;
        for (size_t l : lens) {
            iov.push_back({backing.data() + off, l});
            off += l;
        }
    }

    unsigned cnt() const { return iov.size(); }
    size_t size() const { return backing.size(); }
};

// Byte i is seed + 7 * i modulo 256, so pattern(3, 1) gives 1, 8, 15. As 7 is odd, no value
// repeats within 256 bytes, and a misplaced byte shows up in a comparison.
std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) {
        v[i] = (uint8_t)(seed + i * 7);
    }
    return v;
}

TEST(Iov, to_buf_from_elements_of_3_and_5)
{
    uint8_t a[3] = {1, 2, 3}, b[5] = {4, 5, 6, 7, 8};
    struct iovec iov[2] = {{a, 3}, {b, 5}};
    uint8_t out[8] = {};

    EXPECT_EQ(iov_size(iov, 2), 8u);
    // Offset 2 takes the last byte of a, then three bytes of b.
    EXPECT_EQ(iov_to_buf_full(iov, 2, 2, out, 4), 4u);
    const uint8_t expect[4] = {3, 4, 5, 6};
    EXPECT_EQ(memcmp(out, expect, 4), 0);
    // An offset at the end (8) or far beyond it (100) copies nothing and is no error. From offset
    // 6 only 2 of the 10 requested bytes exist, so the result is 2.
    EXPECT_EQ(iov_to_buf_full(iov, 2, 8, out, 4), 0u);
    EXPECT_EQ(iov_to_buf_full(iov, 2, 100, out, 4), 0u);
    EXPECT_EQ(iov_to_buf_full(iov, 2, 6, out, 10), 2u);
    EXPECT_EQ(iov_to_buf_full(iov, 0, 0, out, 10), 0u);
    EXPECT_EQ(iov_to_buf_full(iov, 2, 0, nullptr, 0), 0u);
}

/* Copy, fill, iov_copy and concatenation agree with the flat buffer they describe. */
TEST(Iov, range_helpers_match_flat_buffer)
{
    std::mt19937 rng(11);
    for (int round = 0; round < 300; round++) {
        Scattered s(rng, rng() % 8 + 1, 20);
        size_t total = s.size();
        // Offset and length each reach up to total + 4, so ranges that start or finish past the
        // end are covered too.
        size_t offset = rng() % (total + 5);
        size_t bytes = rng() % (total + 5);
        // With total 10, offset 7 and bytes 6, the expected count is min(6, 3) = 3. With offset 12
        // it is 0, and the test on offset keeps total - offset from wrapping around.
        size_t expect = offset < total ? std::min(bytes, total - offset) : 0;
        SCOPED_TRACE(std::to_string(total) + " " + std::to_string(offset) + "+" +
                     std::to_string(bytes));

        // The spare byte is a guard: out[expect] must still be 0xee after the copy, which catches
        // a helper that writes more than it reports.
        std::vector<uint8_t> out(bytes + 1, 0xee);
        ASSERT_EQ(iov_to_buf_full(s.iov.data(), s.cnt(), offset, out.data(), bytes), expect);
        // Clamping the offset to total keeps the iterator inside the buffer even when nothing was
        // copied.
        ASSERT_TRUE(std::equal(out.begin(), out.begin() + expect,
                               s.backing.begin() + std::min(offset, total)));
        ASSERT_EQ(out[expect], 0xee);

        // The whole buffer is modelled, not just the range, so a write outside offset..offset +
        // expect fails the comparison as well. The same model is carried on into the memset check.
        std::vector<uint8_t> before = s.backing;
        std::vector<uint8_t> in = pattern(bytes, round);
        ASSERT_EQ(iov_from_buf_full(s.iov.data(), s.cnt(), offset, in.data(), bytes), expect);
        std::copy(in.begin(), in.begin() + expect, before.begin() + std::min(offset, total));
        ASSERT_EQ(s.backing, before);

        ASSERT_EQ(iov_memset(s.iov.data(), s.cnt(), offset, 0x5a, bytes), expect);
        std::fill(before.begin() + std::min(offset, total),
                  before.begin() + std::min(offset, total) + expect, 0x5a);
        ASSERT_EQ(s.backing, before);

        /* iov_copy points into the same memory. */
        std::vector<struct iovec> dst(s.cnt());
        // A sub-range never touches more elements than the source has, so s.cnt() slots in dst are
        // enough.
        unsigned n = iov_copy(dst.data(), dst.size(), s.iov.data(), s.cnt(), offset, bytes);
        ASSERT_EQ(iov_size(dst.data(), n), expect);
        if (n > 0) {
            ASSERT_EQ(dst[0].iov_base, s.backing.data() + offset);
        }

        YOVAIOVector src, cat;
        yova_iovec_init_external(&src, s.iov.data(), s.cnt());
        ASSERT_EQ(src.size, total);
        // Starting without an array makes the concatenation allocate as it goes, whereas src
        // merely borrows the elements of s.
        yova_iovec_init(&cat, 0);
        yova_iovec_concat(&cat, &src, offset, bytes);
        ASSERT_EQ(cat.size, expect);
        std::vector<uint8_t> flat(expect);
        ASSERT_EQ(yova_iovec_to_buf(&cat, 0, flat.data(), expect), expect);
        ASSERT_TRUE(
            std::equal(flat.begin(), flat.end(), s.backing.begin() + std::min(offset, total)));
        yova_iovec_destroy(&cat);
        yova_iovec_destroy(&src);
    }
}

TEST(Iov, add_grows_array_to_twice_plus_one)
{
    YOVAIOVector v;
    uint8_t buf[8];
    yova_iovec_init(&v, 0);
    EXPECT_EQ(v.nalloc, 0);
    // A full array of n slots is replaced by one of 2n + 1. Growth therefore happens on the 1st,
    // 2nd, 4th and 8th add: 0, 1, 3, 7, 15.
    int expect[] = {1, 3, 3, 7, 7, 7, 7, 15};
    for (int i = 0; i < 8; i++) {
        yova_iovec_add(&v, buf + i, 1);
        EXPECT_EQ(v.nalloc, expect[i]) << i;
    }
    EXPECT_EQ(v.niov, 8);
    EXPECT_EQ(v.size, 8u);
    // Reset empties the vector but keeps its 15 slots for reuse. Destroy gives up the array and
    // clears the pointer.
    yova_iovec_reset(&v);
    EXPECT_EQ(v.niov, 0);
    EXPECT_EQ(v.size, 0u);
    EXPECT_EQ(v.nalloc, 15);
    yova_iovec_destroy(&v);
    EXPECT_EQ(v.iov, nullptr);
    EXPECT_EQ(v.nalloc, 0);
}

TEST(Iov, slice_inside_one_element_is_embedded)
{
    uint8_t a[10], b[10], c[10];
    struct iovec iov[3] = {{a, 10}, {b, 10}, {c, 10}};
    YOVAIOVector src, slice;
    yova_iovec_init_external(&src, iov, 3);

    // Bytes 12..16 lie wholly in b, which covers 10..19, so the single element is stored in the
    // slice itself and no array is allocated. An nalloc of -1 marks a vector that can't grow.
    yova_iovec_init_slice(&slice, &src, 12, 5);
    EXPECT_EQ(slice.niov, 1);
    EXPECT_EQ(slice.nalloc, -1);
    EXPECT_EQ(slice.size, 5u);
    EXPECT_EQ(slice.iov, &slice.embedded_iov);
    EXPECT_EQ(slice.iov[0].iov_base, b + 2);
    yova_iovec_destroy(&slice);

    // Bytes 3..26 touch all three elements: 7 bytes from a, 10 from b and 7 from c. This needs an
    // allocated array of three.
    yova_iovec_init_slice(&slice, &src, 3, 24);
    EXPECT_EQ(slice.niov, 3);
    EXPECT_EQ(slice.nalloc, 3);
    EXPECT_EQ(slice.size, 24u);
    EXPECT_EQ(slice.iov[0].iov_base, a + 3);
    EXPECT_EQ(slice.iov[0].iov_len, 7u);
    EXPECT_EQ(slice.iov[1].iov_len, 10u);
    EXPECT_EQ(slice.iov[2].iov_base, c);
    EXPECT_EQ(slice.iov[2].iov_len, 7u);
    yova_iovec_destroy(&slice);
}

TEST(Iov, slice_reports_head_tail_and_touched_elements)
{
    uint8_t a[4], b[6], c[8];
    struct iovec iov[3] = {{a, 4}, {b, 6}, {c, 8}};
    YOVAIOVector v;
    yova_iovec_init_external(&v, iov, 3);

    // first is the index of the element where the range starts, and niov is how many elements it
    // touches. head is the number of bytes to skip in the first of them, tail the number left over
    // in the last. For {2, 5} the range is bytes 2..6, so head is 2, and b, which runs to byte 9,
    // keeps 3 bytes as tail.
    struct Case {
        size_t offset, len;
        int first, niov;
        size_t head, tail;
    } cases[] = {
        {0, 4, 0, 1, 0, 0}, /* ends at an element boundary: tail 0 */
        {0, 10, 0, 2, 0, 0}, {4, 6, 1, 1, 0, 0},  {2, 5, 0, 2, 2, 3},  {5, 13, 1, 2, 1, 0},
        {3, 12, 0, 3, 3, 3}, {10, 0, 2, 0, 0, 0}, {18, 0, 3, 0, 0, 0},
    };
    for (const Case &c : cases) {
        // Start values that no case expects make an output left unwritten fail the test.
        size_t head = 99, tail = 99;
        int niov = -1;
        // The result points into the vector's own element array, so subtracting iov gives an
        // index. The empty range at offset 18 yields index 3, one past the last element, which
        // must not be dereferenced.
        struct iovec *first = yova_iovec_slice(&v, c.offset, c.len, &head, &tail, &niov);
        EXPECT_EQ(first - iov, c.first) << c.offset << "+" << c.len;
        EXPECT_EQ(niov, c.niov) << c.offset << "+" << c.len;
        EXPECT_EQ(head, c.head) << c.offset << "+" << c.len;
        EXPECT_EQ(tail, c.tail) << c.offset << "+" << c.len;
        EXPECT_EQ(yova_iovec_subvec_niov(&v, c.offset, c.len), c.niov);
    }
}

TEST(Iov, discard_front_and_undo)
{
    uint8_t a[4], b[6], c[8];
    struct iovec orig[3] = {{a, 4}, {b, 6}, {c, 8}};
    struct iovec iov[3];

    /* Exactly the first element: dropped whole, next one untouched. */
    memcpy(iov, orig, sizeof(iov));
    // Discarding moves p, lowers cnt and edits the element it cuts into in place. That is why each
    // scenario first copies the array afresh from orig.
    struct iovec *p = iov;
    unsigned cnt = 3;
    IOVDiscardSave save;
    EXPECT_EQ(iov_discard_front_undoable(&p, &cnt, 4, &save), 4u);
    EXPECT_EQ(p, iov + 1);
    EXPECT_EQ(cnt, 2u);
    EXPECT_EQ(p[0].iov_base, b);
    EXPECT_EQ(p[0].iov_len, 6u);
    EXPECT_EQ(save.modified_iov, iov + 1); /* shortened by 0 bytes */

    /* Into the second element; undo restores it, not the dropped one. */
    memcpy(iov, orig, sizeof(iov));
    p = iov;
    cnt = 3;
    // 7 bytes are all 4 of a plus 3 of b, so b starts 3 bytes later and has 3 left.
    EXPECT_EQ(iov_discard_front_undoable(&p, &cnt, 7, &save), 7u);
    EXPECT_EQ(cnt, 2u);
    EXPECT_EQ(p[0].iov_base, b + 3);
    EXPECT_EQ(p[0].iov_len, 3u);
    // Undo repairs the shortened element only. The pointer and count keep their advanced values,
    // so a caller that wants the dropped elements back has to restore those two itself.
    iov_discard_undo(&save);
    EXPECT_EQ(p[0].iov_base, b);
    EXPECT_EQ(p[0].iov_len, 6u);
    EXPECT_EQ(p, iov + 1);

    /* More than there is: everything goes. */
    memcpy(iov, orig, sizeof(iov));
    p = iov;
    cnt = 3;
    EXPECT_EQ(iov_discard_front(&p, &cnt, 100), 18u);
    EXPECT_EQ(cnt, 0u);
    EXPECT_EQ(p, iov + 3);
}

TEST(Iov, discard_back_and_undo)
{
    uint8_t a[4], b[6], c[8];
    struct iovec orig[3] = {{a, 4}, {b, 6}, {c, 8}};
    struct iovec iov[3];
    IOVDiscardSave save;

    memcpy(iov, orig, sizeof(iov));
    unsigned cnt = 3;
    // 10 bytes are all 8 of c plus 2 of b, leaving b with 4. From the back only the count and a
    // length change, and the array start stays put.
    EXPECT_EQ(iov_discard_back_undoable(iov, &cnt, 10, &save), 10u);
    EXPECT_EQ(cnt, 2u);
    EXPECT_EQ(iov[1].iov_len, 4u);
    EXPECT_EQ(save.modified_iov, iov + 1);
    iov_discard_undo(&save);
    EXPECT_EQ(iov[1].iov_len, 6u);

    memcpy(iov, orig, sizeof(iov));
    cnt = 3;
    // A discard that ends on an element boundary drops c and leaves b at its full length.
    EXPECT_EQ(iov_discard_back(iov, &cnt, 8), 8u);
    EXPECT_EQ(cnt, 2u);
    EXPECT_EQ(iov[1].iov_len, 6u);

    // With no elements there is nothing to modify. The save record must still be set, to a null
    // element, because the undo below reads it.
    cnt = 0;
    EXPECT_EQ(iov_discard_back_undoable(iov, &cnt, 8, &save), 0u);
    EXPECT_EQ(save.modified_iov, nullptr);
    iov_discard_undo(&save);
}

TEST(Iov, discard_back_of_embedded_vector_shrinks_size_once)
{
    uint8_t buf[10];
    struct iovec one = {buf, 10};
    YOVAIOVector src, v;
    yova_iovec_init_external(&src, &one, 1);
    yova_iovec_init_slice(&v, &src, 0, 10);
    ASSERT_EQ(v.iov, &v.embedded_iov);

    // The element lives inside the vector here. Its length and the vector's total must both go
    // from 10 to 8, with the 2 bytes taken off just once.
    yova_iovec_discard_back(&v, 2);
    EXPECT_EQ(v.niov, 1);
    EXPECT_EQ(v.size, 8u);
    EXPECT_EQ(v.iov[0].iov_len, 8u);

    uint8_t a[4], b[6];
    struct iovec two[2] = {{a, 4}, {b, 6}};
    YOVAIOVector ext;
    yova_iovec_init_external(&ext, two, 2);
    // 7 bytes are all 6 of b plus 1 of a, so 3 remain. An external vector borrows the caller's
    // array, so the cut is visible in two[0] itself.
    yova_iovec_discard_back(&ext, 7);
    EXPECT_EQ(ext.niov, 1);
    EXPECT_EQ(ext.size, 3u);
    EXPECT_EQ(two[0].iov_len, 3u);
}

TEST(Iov, compare_reports_first_differing_offset)
{
    uint8_t a1[10] = {}, a2[8] = {}, b1[10] = {}, b2[8] = {};
    struct iovec ia[2] = {{a1, 10}, {a2, 8}}, ib[2] = {{b1, 10}, {b2, 8}};
    YOVAIOVector a, b;
    yova_iovec_init_external(&a, ia, 2);
    yova_iovec_init_external(&b, ib, 2);

    // -1 means equal; any other result is an offset counted over the whole vector. A change at
    // b2[5] lies behind the 10 bytes of b1, giving 15, and a later change at b1[0] wins because it
    // comes first.
    EXPECT_EQ(yova_iovec_compare(&a, &b), -1);
    b2[5] = 1;
    EXPECT_EQ(yova_iovec_compare(&a, &b), 15);
    b1[0] = 1;
    EXPECT_EQ(yova_iovec_compare(&a, &b), 0);
}

TEST(Iov, compare_passes_over_empty_elements_without_a_buffer)
{
    uint8_t a1[4] = {}, b1[4] = {};
    // Elements of length 0 may carry a null base, so their pointers must not be used. They also
    // add nothing to the offset: the difference in b1[3] is reported as 3.
    struct iovec ia[3] = {{nullptr, 0}, {a1, 4}, {nullptr, 0}};
    struct iovec ib[3] = {{nullptr, 0}, {b1, 4}, {nullptr, 0}};
    YOVAIOVector a, b;
    yova_iovec_init_external(&a, ia, 3);
    yova_iovec_init_external(&b, ib, 3);

    EXPECT_EQ(yova_iovec_compare(&a, &b), -1);
    b1[3] = 1;
    EXPECT_EQ(yova_iovec_compare(&a, &b), 3);
}

TEST(Iov, clone_keeps_overlaps)
{
    uint8_t src[32];
    /* Second inside the first; third apart; fourth overlapping the third's end. */
    struct iovec iov[4] = {{src + 0, 10}, {src + 4, 3}, {src + 20, 6}, {src + 24, 6}};
    YOVAIOVector s, d;
    yova_iovec_init_external(&s, iov, 4);
    yova_iovec_init(&d, 0);
    uint8_t buf[32];

    // Elements that share source memory share it in buf as well, and gaps in the source are closed
    // up. Source bytes 0..9 map to buf 0..9, so the second element lands at 4. Source bytes 20..29
    // map to buf 10..19, so the third starts at 10 and the fourth, 4 bytes further on, at 14.
    yova_iovec_clone(&d, &s, buf);
    ASSERT_EQ(d.niov, 4);
    EXPECT_EQ(d.size, s.size);
    EXPECT_EQ(d.iov[0].iov_base, buf + 0);
    EXPECT_EQ(d.iov[1].iov_base, buf + 4);
    EXPECT_EQ(d.iov[2].iov_base, buf + 10);
    EXPECT_EQ(d.iov[3].iov_base, buf + 14);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(d.iov[i].iov_len, iov[i].iov_len);
    }
    yova_iovec_destroy(&d);
}

TEST(Iov, is_zero_matches_flat_scan)
{
    std::mt19937 rng(5);
    for (int round = 0; round < 200; round++) {
        Scattered s(rng, rng() % 6 + 1, 400);
        // Filling in place does not move the storage, so the element pointers remain valid. About
        // two thirds of the non-empty rounds then get a single nonzero byte, which may fall inside
        // or outside the range checked.
        std::fill(s.backing.begin(), s.backing.end(), 0);
        if (s.size() > 0 && rng() % 3) {
            s.backing[rng() % s.size()] = 1;
        }
        YOVAIOVector v;
        yova_iovec_init_external(&v, s.iov.data(), s.cnt());
        size_t offset = s.size() ? rng() % s.size() : 0;
        // The range has to stay inside the vector, since the check aborts on one that runs past
        // the end. Zero bytes are possible and count as all zero.
        size_t bytes = rng() % (s.size() - offset + 1);
        bool expect =
            std::all_of(s.backing.begin() + offset, s.backing.begin() + offset + bytes,
                        [](uint8_t c) { return c == 0; });
        EXPECT_EQ(yova_iovec_is_zero(&v, offset, bytes), expect) << offset << "+" << bytes;
    }
}

TEST(Iov, memset_and_from_buf_through_vector)
{
    uint8_t a[4] = {}, b[6] = {};
    struct iovec iov[2] = {{a, 4}, {b, 6}};
    YOVAIOVector v;
    yova_iovec_init_external(&v, iov, 2);

    // The three bytes from offset 3 are a[3], b[0] and b[1], and b[2] must stay untouched.
    EXPECT_EQ(yova_iovec_memset(&v, 3, 0x11, 3), 3u);
    EXPECT_EQ(a[3], 0x11);
    EXPECT_EQ(b[1], 0x11);
    EXPECT_EQ(b[2], 0);
    // Offset 8 is b[4], with room for two bytes, so 'z' is dropped and the return value says 2.
    EXPECT_EQ(yova_iovec_from_buf(&v, 8, "xyz", 3), 2u);
    EXPECT_EQ(b[4], 'x');
    EXPECT_EQ(b[5], 'y');
}

TEST(Iov, hexdump_prints_first_bytes_up_to_limit)
{
    std::vector<uint8_t> flat = pattern(40, 1);
    // An empty element sits between the two halves, so a limit of 20 takes 10 bytes from the first
    // element and 10 from the third.
    struct iovec iov[3] = {{flat.data(), 10}, {flat.data() + 10, 0}, {flat.data() + 10, 30}};

    auto capture = [](auto fn) {
        char *text = nullptr;
        size_t len = 0;
        FILE *fp = open_memstream(&text, &len);
        fn(fp);
        // The stream must be closed before text and len are read, because they are only valid
        // after a flush or close. The buffer then belongs to the caller, hence the free.
        fclose(fp);
        std::string out(text, len);
        free(text);
        return out;
    };
    std::string got = capture([&](FILE *fp) { iov_hexdump(iov, 3, fp, "p", 20); });
    // The expected text comes from the flat dump, so this test does not fix the layout. The check
    // that it isn't empty keeps two blank outputs from passing as equal.
    std::string expect = capture([&](FILE *fp) { yova_hexdump(fp, "p", flat.data(), 20); });
    EXPECT_EQ(got, expect);
    EXPECT_FALSE(got.empty());
}

TEST(Iov, send_recv_moves_byte_range_of_vectors)
{
    std::mt19937 rng(9);
    for (int round = 0; round < 40; round++) {
        Scattered out(rng, rng() % 6 + 1, 50);
        Scattered in(rng, rng() % 6 + 1, 50);
        // An empty side would make the modulo below divide by zero.
        if (out.size() == 0 || in.size() == 0) {
            continue;
        }
        size_t soff = rng() % out.size();
        size_t roff = rng() % in.size();
        // The count is limited by what remains after the offset on both sides, and the draw below
        // may also pick 0 or the full amount.
        size_t bytes = std::min(out.size() - soff, in.size() - roff);
        bytes = rng() % (bytes + 1);
        std::vector<uint8_t> expect = in.backing;
        std::copy(out.backing.begin() + soff, out.backing.begin() + soff + bytes,
                  expect.begin() + roff);

        UnixSocketPair sp;
        // Sending completes before receiving starts, on the same thread. This works because a
        // round moves at most 6 * 50 = 300 bytes, which the socket buffer holds; a transfer too
        // big for it would block here with nobody reading.
        ASSERT_EQ(iov_send_recv(sp.fd[0], out.iov.data(), out.cnt(), soff, bytes, true),
                  (ssize_t)bytes);
        ASSERT_EQ(iov_send_recv(sp.fd[1], in.iov.data(), in.cnt(), roff, bytes, false),
                  (ssize_t)bytes);
        ASSERT_EQ(in.backing, expect);
    }
}

TEST(Iov, recv_from_closed_peer_returns_what_arrived)
{
    uint8_t a[8], b[8];
    struct iovec iov[2] = {{a, 8}, {b, 8}};
    {
        UnixSocketPair sp;
        ASSERT_EQ(write(sp.fd[0], "hello", 5), 5);
        close(sp.fd[0]);
        sp.fd[0] = -1;
        // 16 bytes are asked for, but the stream ends after 5. End of file stops the transfer and
        // the partial count is returned, not an error.
        EXPECT_EQ(iov_send_recv(sp.fd[1], iov, 2, 0, 16, false), 5);
        EXPECT_EQ(memcmp(a, "hello", 5), 0);
    }
    {
        UnixSocketPair sp;
        close(sp.fd[0]);
        sp.fd[0] = -1;
        // End of file before the first byte gives 0, which tells it apart from the -1 of a
        // failure.
        EXPECT_EQ(iov_send_recv(sp.fd[1], iov, 2, 0, 16, false), 0);
    }
}

TEST(Iov, recv_would_block_after_progress_returns_progress)
{
    uint8_t a[8], b[8];
    struct iovec iov[2] = {{a, 8}, {b, 8}};
    UnixSocketPair sp;
    // Nothing has been sent yet, so a blocking socket would hang in the first receive.
    ASSERT_EQ(fcntl(sp.fd[1], F_SETFL, O_NONBLOCK), 0);

    EXPECT_EQ(iov_send_recv(sp.fd[1], iov, 2, 0, 16, false), -1);
    EXPECT_EQ(errno, EAGAIN);

    ASSERT_EQ(write(sp.fd[0], "0123456789", 10), 10);
    // The first 8 bytes fill a and the last two go to b. The receive then finds the socket empty,
    // but as data has already arrived it returns 10 instead of -1, so the caller doesn't lose
    // track of it.
    EXPECT_EQ(iov_send_recv_with_flags(sp.fd[1], MSG_DONTWAIT, iov, 2, 0, 16, false), 10);
    EXPECT_EQ(memcmp(b, "89", 2), 0);
}

TEST(Iov, send_recv_of_zero_bytes_does_nothing)
{
    // An invalid descriptor and a null vector are accepted because a length of zero returns before
    // either is used.
    EXPECT_EQ(iov_send_recv(-1, nullptr, 0, 0, 0, true), 0);
}

using IovDeathTest = testing::Test;

TEST_F(IovDeathTest, misuse_stops_the_program)
{
    uint8_t a[4], b[6];
    struct iovec iov[2] = {{a, 4}, {b, 6}};
    struct iovec three[1] = {{a, 3}};
    YOVAIOVector ext, other;
    yova_iovec_init_external(&ext, iov, 2);
    yova_iovec_init_external(&other, three, 1);
    size_t head, tail;
    int niov;

    // The statement runs in a child process, so ext is unchanged for the checks that follow. A
    // vector over a borrowed array has nalloc -1 and may not be grown or reset.
    EXPECT_DEATH(yova_iovec_add(&ext, a, 1), "yiov->nalloc != -1");
    EXPECT_DEATH(yova_iovec_concat(&ext, &other, 0, 1), "dst->nalloc != -1");
    // Appending zero bytes adds no element, so it is allowed even on a vector that can't grow.
    EXPECT_EQ(yova_iovec_concat_iov(&ext, three, 1, 0, 0), 0u);
    EXPECT_DEATH(yova_iovec_reset(&ext), "yiov->nalloc != -1");
    // ext holds 10 bytes, and 5 + 6 = 11 runs one past the end. The pattern is a regular
    // expression, so the plus sign is escaped.
    EXPECT_DEATH(yova_iovec_slice(&ext, 5, 6, &head, &tail, &niov),
                 "offset \\+ len <= yiov->size");
    EXPECT_DEATH(yova_iovec_is_zero(&ext, 9, 2), "offset \\+ bytes <= yiov->size");
    EXPECT_DEATH(yova_iovec_compare(&ext, &other), "a->niov == b->niov");
    EXPECT_DEATH(yova_iovec_discard_back(&ext, 11), "yiov->size >= bytes");
    YOVAIOVector slice;
    EXPECT_DEATH(yova_iovec_init_slice(&slice, &ext, 0, 11), "source->size >= len");
    // The length is checked before the offset, so size - len can't wrap. Here 10 - 6 = 4 is less
    // than the offset 5.
    EXPECT_DEATH(yova_iovec_init_slice(&slice, &ext, 5, 6), "source->size - len >= offset");

    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // Offset 4 skips a entirely and leaves the 6 bytes of b, far fewer than the 20 requested, so
    // the walk runs out of elements.
    EXPECT_DEATH(iov_send_recv(sv[0], iov, 2, 4, 20, true), "niov < iov_cnt");
    close(sv[0]);
    close(sv[1]);
}

} // namespace

} // namespace iov_test
