/*
 * Image information as text: the node summary with its labels, sizes and
 * backing-file forms, the snapshot table (its date column in local time,
 * checked under another time zone in a child process), and the printer of
 * format-specific value trees with its key spelling, list indexes,
 * dictionary order and silence on empty data. Golden texts, under TZ=UTC.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "block/graph/snapshot.h"
#include "block/monitor/image-info-dump.h"
#include "yapi/yapi-types-block-core.h"

namespace image_info_dump_test {

namespace {

/* What fn printed on standard output. */
template <typename Fn>
std::string printed(Fn fn)
{
    // Text already waiting in the stdio buffer has to leave while descriptor 1 still points at its
    // old target. Without this flush it would be written during the capture and show up in front
    // of what fn printed.
    fflush(stdout);
    testing::internal::CaptureStdout();
    fn();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

/* A node record owned by the test, freed with its members. */
struct NodeInfo {
    // The record belongs to this object and the destructor frees it. A copy of a NodeInfo would
    // share the pointer and free it a second time, so the tests pass n.info around and keep n
    // itself in place.
    BlockNodeInfo *info;

    /*
     * Allocated in the body: when optimising, GLib makes g_new0 a statement
     * expression, which a member's initialiser may not hold.
     */
    NodeInfo(const char *filename, const char *format, int64_t size)
    {
        // g_new0 clears the record, so its has_ flags start false and its pointers null. That is
        // why a fresh node prints "disk size: unavailable" and no backing lines until a test sets
        // those members.
        info = g_new0(BlockNodeInfo, 1);
        info->filename = g_strdup(filename);
        info->format = g_strdup(format);
        info->virtual_size = size;
    }
    // The generated free function releases the strings and lists below the record too, so whatever
    // a test stores there has to come from g_strdup or g_new0 and must not be freed by the test.
    ~NodeInfo() { yapi_free_BlockNodeInfo(info); }
};

TEST(NodeInfoDump, labels_follow_the_indentation_and_the_protocol_flag)
{
    NodeInfo n("/img/a.raw", "raw", 1536);
    // The protocol labels appear when the flag is set and the indentation is above zero: {0, true}
    // expects the same text as {0, false}, while {1, true} gives "filename", "protocol type" and
    // "file length". One level is four spaces, and 1536 / 1024 gives the 1.5 KiB.
    static const struct {
        int indentation;
        bool protocol;
        const char *text;
    } cases[] = {
        {0, false,
         "image: /img/a.raw\nfile format: raw\nvirtual size: 1.5 KiB (1536 bytes)\n"
         "disk size: unavailable\n"},
        {0, true,
         "image: /img/a.raw\nfile format: raw\nvirtual size: 1.5 KiB (1536 bytes)\n"
         "disk size: unavailable\n"},
        {1, false,
         "    image: /img/a.raw\n    file format: raw\n"
         "    virtual size: 1.5 KiB (1536 bytes)\n    disk size: unavailable\n"},
        {1, true,
         "    filename: /img/a.raw\n    protocol type: raw\n"
         "    file length: 1.5 KiB (1536 bytes)\n    disk size: unavailable\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.indentation);
        SCOPED_TRACE(c.protocol);
        EXPECT_EQ(printed([&] { bdrv_node_info_dump(n.info, c.indentation, c.protocol); }),
                  c.text);
    }
}

TEST(NodeInfoDump, optional_facts_and_sizes)
{
    // 1000 / 1024 is 0.9765625, which prints with three significant digits as 0.977 KiB. The
    // cluster size stays a plain number, and the dirty flag is printed inverted: true becomes
    // "cleanly shut down: no".
    NodeInfo n("f", "qcow2", 1000);
    n.info->has_actual_size = true;
    n.info->actual_size = 1536;
    n.info->has_encrypted = true;
    n.info->encrypted = true;
    n.info->has_cluster_size = true;
    n.info->cluster_size = 65536;
    n.info->has_dirty_flag = true;
    n.info->dirty_flag = true;

    EXPECT_EQ(printed([&] { bdrv_node_info_dump(n.info, 0, false); }),
              "image: f\nfile format: qcow2\nvirtual size: 0.977 KiB (1000 bytes)\n"
              "disk size: 1.5 KiB\nencrypted: yes\ncluster_size: 65536\n"
              "cleanly shut down: no\n");
}

TEST(NodeInfoDump, the_three_forms_of_a_backing_file)
{
    // The name stored in the node stays /img/base and the resolved path varies. An equal path adds
    // nothing, a different one is shown as the actual path, and a null one gives the "cannot
    // determine" text.
    static const struct {
        const char *full;
        const char *format;
        const char *lines;
    } cases[] = {
        {"/img/base", nullptr, "backing file: /img/base\n"},
        {"/other/base", "raw",
         "backing file: /img/base (actual path: /other/base)\nbacking file format: raw\n"},
        {nullptr, nullptr, "backing file: /img/base (cannot determine actual path)\n"},
    };
    for (const auto &c : cases) {
        NodeInfo n("f", "qcow2", 512);
        n.info->backing_filename = g_strdup("/img/base");
        // g_strdup returns null for null, so the table's nullptr entries leave these members unset
        // and need no branch here.
        n.info->full_backing_filename = g_strdup(c.full);
        n.info->backing_filename_format = g_strdup(c.format);
        std::string head =
            "image: f\nfile format: qcow2\nvirtual size: 512 B (512 bytes)\ndisk size: "
            "unavailable\n";
        EXPECT_EQ(printed([&] { bdrv_node_info_dump(n.info, 0, false); }), head + c.lines);
    }
    /* A format without a backing file name prints nothing. */
    NodeInfo n("f", "qcow2", 512);
    n.info->backing_filename_format = g_strdup("raw");
    EXPECT_THAT(printed([&] { bdrv_node_info_dump(n.info, 0, false); }),
                testing::Not(testing::HasSubstr("backing")));
}

YOVASnapshotInfo sample_snapshot(void)
{
    // 3723004000000 ns is 3723 s and 4 ms, that is 1 h 2 min 3 s, hence 0001:02:03.004 in the row.
    // An icount of UINT64_MAX stands for no count and prints as "--"; date 0 is the start of 1970.
    YOVASnapshotInfo sn = {};
    snprintf(sn.id_str, sizeof(sn.id_str), "1");
    snprintf(sn.name, sizeof(sn.name), "boot");
    sn.vm_state_size = 1536;
    sn.date_sec = 0;
    sn.vm_clock_nsec = 3723004000000;
    sn.icount = UINT64_MAX;
    return sn;
}

TEST(SnapshotDump, header_and_row)
{
    YOVASnapshotInfo sn = sample_snapshot();

    // A null snapshot asks for the column titles. Neither the titles nor a row ends with a
    // newline; the caller that builds a list has to add it.
    EXPECT_EQ(
        printed([] { bdrv_snapshot_dump(nullptr); }),
        "ID      TAG               VM_SIZE                DATE        VM_CLOCK     ICOUNT");
    EXPECT_EQ(
        printed([&] { bdrv_snapshot_dump(&sn); }),
        "1       boot              1.5 KiB 1970-01-01 00:00:00  0001:02:03.004         --");
    sn.icount = 42;
    EXPECT_THAT(printed([&] { bdrv_snapshot_dump(&sn); }), testing::EndsWith(" 42"));
}

// EXPECT_EXIT runs the block in a child process, so the changed zone does not leak into tests that
// expect UTC. In a POSIX TZ value the sign is reversed: JST-9 lies nine hours east, and second 0
// becomes 09:00:00. A death test matches standard error, which is why descriptor 1 is redirected
// there, and _exit skips the stdio flush, which is why stdout is flushed by hand.
TEST(SnapshotDumpDeathTest, the_date_is_local_time)
{
    /* The child prints the row on its error stream, under a zone nine hours east. */
    EXPECT_EXIT(
        {
            setenv("TZ", "JST-9", 1);
            tzset();
            dup2(STDERR_FILENO, STDOUT_FILENO);
            YOVASnapshotInfo sn = sample_snapshot();
            bdrv_snapshot_dump(&sn);
            fflush(stdout);
            _exit(0);
        },
        testing::ExitedWithCode(0), "1970-01-01 09:00:00");
}

TEST(NodeInfoDump, snapshots_are_listed_under_the_header)
{
    NodeInfo n("f", "qcow2", 512);
    SnapshotInfo *s = g_new0(SnapshotInfo, 1);
    s->id = g_strdup("1");
    s->name = g_strdup("boot");
    s->vm_state_size = 1536;
    // This type splits the clock into seconds and a remainder: 3723 s plus 4000000 ns is the same
    // moment as the single nanosecond count in sample_snapshot(), so both rows show the same
    // VM_CLOCK text.
    s->vm_clock_sec = 3723;
    s->vm_clock_nsec = 4000000;
    // The list is found through has_snapshots as well as the pointer, so both are set. From here
    // the list and s belong to n.info and go away with n.
    n.info->has_snapshots = true;
    n.info->snapshots = g_new0(SnapshotInfoList, 1);
    n.info->snapshots->value = s;

    EXPECT_THAT(printed([&] { bdrv_node_info_dump(n.info, 1, false); }),
                testing::EndsWith("    Snapshot list:\n"
                                  "    ID      TAG               VM_SIZE                DATE  "
                                  "      VM_CLOCK     ICOUNT\n"
                                  "    1       boot              1.5 KiB 1970-01-01 00:00:00  "
                                  "0001:02:03.004         --\n"));
}

/* qcow2 information with three bitmap-free members and one bitmap. */
ImageInfoSpecific *qcow2_info(void)
{
    // The caller owns the returned tree and frees it with yapi_free_ImageInfoSpecific(), which
    // also releases the strings and the bitmap list hung below it.
    ImageInfoSpecific *spec = g_new0(ImageInfoSpecific, 1);
    ImageInfoSpecificQCow2 *q = g_new0(ImageInfoSpecificQCow2, 1);
    spec->type = IMAGE_INFO_SPECIFIC_KIND_QCOW2;
    spec->u.qcow2.data = q;
    q->compat = g_strdup("1.1");
    q->has_lazy_refcounts = true;
    q->lazy_refcounts = false;
    q->refcount_bits = 16;
    q->compression_type = QCOW2_COMPRESSION_TYPE_ZLIB;
    // The flags list of the bitmap is left null. In the dump an empty list still prints its key,
    // so "flags:" is expected with nothing under it.
    Qcow2BitmapInfo *bm = g_new0(Qcow2BitmapInfo, 1);
    bm->name = g_strdup("b0");
    bm->granularity = 65536;
    q->has_bitmaps = true;
    q->bitmaps = g_new0(Qcow2BitmapInfoList, 1);
    q->bitmaps->value = bm;
    return spec;
}

TEST(ImageInfoSpecificDump, a_tree_prints_in_bucket_order_with_spaced_keys)
{
    ImageInfoSpecific *spec = qcow2_info();
    std::string out = printed(
        [&] { bdrv_image_info_specific_dump(spec, "Format specific information:\n", 0); });
    yapi_free_ImageInfoSpecific(spec);

    // The expected order is neither the order of assignment nor alphabetical; it follows the
    // dictionary's buckets, so a key added to the tree may land between the others. Underscores of
    // the member names print as spaces, a list element prints as its index, and a nested level is
    // four spaces deeper.
    EXPECT_EQ(out, "Format specific information:\n"
                   "    compat: 1.1\n"
                   "    compression type: zlib\n"
                   "    lazy refcounts: false\n"
                   "    bitmaps:\n"
                   "        [0]:\n"
                   "            flags:\n"
                   "            name: b0\n"
                   "            granularity: 65536\n"
                   "    refcount bits: 16\n");
}

TEST(ImageInfoSpecificDump, empty_data_prints_nothing_not_even_the_prefix)
{
    ImageInfoSpecific *spec = g_new0(ImageInfoSpecific, 1);
    spec->type = IMAGE_INFO_SPECIFIC_KIND_FILE;
    spec->u.file.data = g_new0(ImageInfoSpecificFile, 1);

    // With has_extent_size_hint still false the tree has no entry, and then the title is held back
    // too. Once the hint is set, indentation 1 moves the title by four spaces and the value by
    // eight.
    EXPECT_EQ(printed([&] { bdrv_image_info_specific_dump(spec, "title\n", 0); }), "");
    spec->u.file.data->has_extent_size_hint = true;
    spec->u.file.data->extent_size_hint = 1048576;
    EXPECT_EQ(printed([&] { bdrv_image_info_specific_dump(spec, "title\n", 1); }),
              "    title\n        extent size hint: 1048576\n");
    yapi_free_ImageInfoSpecific(spec);
}

} // namespace

} // namespace image_info_dump_test
