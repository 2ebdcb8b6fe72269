/*
 * qcow2 amendment from option sets ("qcow2-amend-opts") and from schema
 * options, on images the fixture module writes: the version in both
 * directions with what each direction must change or refuse, the refcount
 * width, lazy refcounts, the data-file settings, the size, the backing
 * check, the progress the steps report, and LUKS key slots, which
 * cryptsetup then reads from the header carved out of the image. After a
 * downgrade libqcow reads the whole image as the driver does.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block/formats/qcow2/qcow2-internal.h"
#include "block/formats/qcow2/qcow2-messages.h"
#include "block/formats/qcow2/qcow2.h"
#include "tests/support/build-paths.h"
#include "tests/support/crypto-secrets.h"
#include "tests/support/error.h"
#include "tests/support/hex-bytes.h"
#include "tests/support/luks-dump.h"
#include "tests/support/peer.h"
#include "tests/support/python-peer.h"
#include "tests/support/qcow2-image.h"
#include "tests/support/string-printf.h"
#include "tests/support/yom.h"

namespace qcow2_amend_test {

using testing::HasSubstr;

namespace {

// Runs amendments against a node that is open on a small image and checks both the driver's state
// in memory and the header on disk. amend() goes through the legacy option string and
// qcow2_amend_options, and co_amend() through the schema structure and qcow2_co_amend. A typical
// test writes an image, opens it, amends it, looks at s(), then closes the node and parses the
// file again with header(). Refusals are checked by error code, by message and often by the
// version staying as it was. The LUKS tests add secrets and judge the key slots from a header
// copied out of the image.
constexpr char CLUSTERS[] = R"("clusters": [{"guest": 0, "kind": "data", "fill": 17},
    {"guest": 1, "kind": "zero"}, {"guest": 2, "kind": "data", "fill": 34}])";

// One progress callback: work done so far and the total as estimated at that moment. The total may
// change between reports.
struct Report {
    int64_t done, total;
};

// opaque must be the vector of reports that amend() passes along with this callback.
void record_progress(BlockDriverState *, int64_t offset, int64_t total, void *opaque)
{
    static_cast<std::vector<Report> *>(opaque)->push_back({offset, total});
}

class Qcow2Amend : public Qcow2ImageTest {
protected:
    /* Amends the open node with "a=b,..." of the amendment options: result, and the reason. */
    int amend(const std::string &options, std::string *error = nullptr,
              std::vector<Report> *reports = nullptr, bool force = false)
    {
        // Options are parsed with error_abort, so a misspelt option stops the test at once and
        // cannot be mistaken for a refusal by the amendment.
        YovaOpts *opts = yova_opts_create(&qcow2_amend_opts, nullptr, false, &error_abort);
        EXPECT_TRUE(yova_opts_do_parse(opts, options.c_str(), nullptr, &error_abort));
        Error *err = nullptr;
        // The callback is installed only when the caller wants reports, since record_progress
        // dereferences its opaque pointer.
        int ret = qcow2_amend_options(bs_, opts, reports ? record_progress : nullptr, reports,
                                      force, &err);
        yova_opts_del(opts);
        // Error and hint come back as one string joined by "|", or as TEST_NO_ERROR. A caller that
        // passes no error string thereby asserts that there was none.
        std::string text = take_error_with_hint(err);
        if (error) {
            *error = text;
        } else {
            EXPECT_EQ(text, TEST_NO_ERROR);
        }
        return ret;
    }

    // Parses the file and not the driver's memory. Tests also call it while the node is open,
    // which shows that the amendment had written the header by the time it returned.
    YRef<YDict> header()
    {
        return test_json_dict(run_format_fixture("qcow2", {"parse", img_}).out.c_str());
    }
};

/* ---- Options ---- */

TEST_F(Qcow2Amend, compat_takes_four_spellings)
{
    const struct Case {
        const char *compat;
        int version, ret;
        std::string error;
    } cases[] = {
        {"1.1", 3, 0, TEST_NO_ERROR},
        {"v3", 3, 0, TEST_NO_ERROR},
        {"0.10", 2, 0, TEST_NO_ERROR},
        {"v2", 2, 0, TEST_NO_ERROR},
        {"2", 3, -EINVAL, string_printf(QCOW2_MSG_AMEND_UNKNOWN_COMPAT, "2")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.compat);
        // Each spelling gets a new image, because a successful downgrade would change the starting
        // point of the next case.
        image(std::string("{") + CLUSTERS + "}");
        open_ok();
        std::string error;
        EXPECT_EQ(amend(std::string("compat=") + c.compat, &error), c.ret);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(s()->qcow_version, c.version);
        close();
        EXPECT_EQ(ydict_get_int(header().get(), "version"), c.version);
    }
}

TEST_F(Qcow2Amend, refcount_width_and_version_go_together)
{
    // Order 6 means 1 << 6 = 64 bits per count. Version 2 has a fixed width of 16 bits, so the
    // version alone cannot be lowered.
    image(std::string(R"({"refcount_order": 6, )") + CLUSTERS + "}");
    open_ok();
    std::string error;
    EXPECT_EQ(amend("compat=0.10", &error), -ENOTSUP);
    EXPECT_EQ(error, QCOW2_MSG_AMEND_DOWNGRADE_REFCOUNT);
    /* Both at once: the width changes first, then the version. */
    EXPECT_EQ(amend("compat=0.10,refcount_bits=16"), 0);
    // Order 4 is 1 << 4 = 16 bits.
    EXPECT_EQ(s()->refcount_order, 4);
    EXPECT_EQ(s()->qcow_version, 2);
    expect_consistent();

    const struct Case {
        const char *options;
        std::string error;
    } refusals[] = {
        {"compat=0.10,refcount_bits=32", QCOW2_MSG_AMEND_REFCOUNT_V2},
        {"refcount_bits=3", QCOW2_MSG_AMEND_REFCOUNT_WIDTH},
        {"refcount_bits=128", QCOW2_MSG_AMEND_REFCOUNT_WIDTH},
        {"lazy_refcounts=on", QCOW2_MSG_AMEND_LAZY_V2},
    };
    for (const Case &c : refusals) {
        SCOPED_TRACE(c.options);
        EXPECT_EQ(amend(c.options, &error), -EINVAL);
        EXPECT_EQ(error, c.error);
    }
}

TEST_F(Qcow2Amend, the_backing_file_can_only_be_named_as_it_is)
{
    image(
        R"({"backing_file": "base.qcow2", "extensions": [{"kind": "backing_format", "name": "qcow2"}]})");
    // The backing file is only named in the header and not created, so opening has to skip it.
    open_ok(BDRV_O_RDWR | BDRV_O_SKIP_BACKING);
    std::string error;
    // The name matches but the format is left out. As the image records a format, the omission
    // counts as a change and is refused.
    EXPECT_EQ(amend("backing_file=base.qcow2", &error), -EINVAL);
    EXPECT_EQ(error, std::string(QCOW2_MSG_AMEND_BACKING) + "|" + QCOW2_HINT_AMEND_BACKING);
    EXPECT_EQ(amend("backing_file=other.qcow2,backing_fmt=qcow2", &error), -EINVAL);
    // Succeeds only because both values equal what the image already records, so nothing has to
    // change.
    EXPECT_EQ(amend("backing_file=base.qcow2,backing_fmt=qcow2"), 0);
}

TEST_F(Qcow2Amend, lazy_refcounts_size_and_data_file_settings)
{
    image(std::string("{") + CLUSTERS + "}");
    open_ok();
    EXPECT_EQ(amend("lazy_refcounts=on"), 0);
    EXPECT_TRUE(s()->use_lazy_refcounts);
    EXPECT_EQ(ydict_get_int(header().get(), "compatible"), QCOW2_COMPAT_LAZY_REFCOUNTS);
    /* A write under lazy refcounts marks the image dirty; turning them off makes it clean. */
    write(65536 * 3, 4096, 9);
    EXPECT_TRUE(s()->incompatible_features & QCOW2_INCOMPAT_DIRTY);
    EXPECT_EQ(amend("lazy_refcounts=off"), 0);
    EXPECT_FALSE(s()->use_lazy_refcounts);
    YRef<YDict> h = header();
    EXPECT_EQ(ydict_get_int(h.get(), "compatible"), 0);
    // Both feature fields must be zero on disk: the counts have been written out and the image no
    // longer needs a repair at the next open.
    EXPECT_EQ(ydict_get_int(h.get(), "incompatible"), 0);
    expect_consistent();

    // Grows the image from 1 MiB. The length is checked in the node and in the header, since
    // either could be updated without the other.
    EXPECT_EQ(amend("size=4M"), 0);
    EXPECT_EQ(bdrv_getlength(bs_), 4 * 1024 * 1024);
    EXPECT_EQ(ydict_get_int(header().get(), "size"), 4 * 1024 * 1024);

    std::string error;
    EXPECT_EQ(amend("data_file=x.raw", &error), -EINVAL);
    EXPECT_EQ(error, QCOW2_MSG_AMEND_DATA_FILE);
    EXPECT_EQ(amend("data_file_raw=on", &error), -EINVAL);
    EXPECT_EQ(error, QCOW2_MSG_AMEND_DATA_FILE_RAW);
    // Turning the raw bit off is accepted even without a data file, because that is already the
    // state of the image.
    EXPECT_EQ(amend("data_file_raw=off"), 0);
    expect_consistent();
}

TEST_F(Qcow2Amend, data_file_name_and_raw_bit_on_an_image_with_a_data_file)
{
    std::string data = dir_.path("data.raw");
    PeerResult r = run_format_fixture(
        "qcow2", {"data-file-image", img_, data,
                  R"({"clusters": [{"guest": 0, "fill": 1}], "data_file_name": "data.raw"})"});
    ASSERT_TRUE(r.ok()) << r;
    // The data file is given explicitly, so opening does not depend on the name stored in the
    // image.
    std::string opts = "driver=qcow2,file.filename=" + img_ +
                       ",data-file.driver=file,data-file.filename=" + data;
    bs_ = bdrv_open(nullptr, nullptr, format_options(opts.c_str()), BDRV_O_RDWR, &error_abort);
    ASSERT_NE(bs_, nullptr);
    // Changes only the name recorded in the image. No file is renamed, and the open node keeps
    // using the data file it already has.
    EXPECT_EQ(amend("data_file=renamed.raw,data_file_raw=off"), 0);
    EXPECT_STREQ(s()->image_data_file, "renamed.raw");
    EXPECT_FALSE(data_file_is_raw(bs_));
    std::string error;
    EXPECT_EQ(amend("compat=0.10", &error), -ENOTSUP);
    EXPECT_EQ(error, QCOW2_MSG_AMEND_DOWNGRADE_DATA_FILE);
    close();
    // The raw bit is kept among the autoclear features, so zero here means that it was cleared on
    // disk too.
    EXPECT_EQ(ydict_get_int(header().get(), "autoclear"), 0);
    EXPECT_THAT(run_format_fixture("qcow2", {"parse", img_}).out, HasSubstr("renamed.raw"));
}

/* ---- Downgrade and upgrade ---- */

TEST_F(Qcow2Amend, downgrade_expands_zero_clusters_and_libqcow_reads_the_same)
{
    image(std::string("{") + CLUSTERS + "}");
    open_ok();
    /* Zero over data: the cluster must read as zeroes in version 2 too. */
    BlockBackend *blk = blk_new_with_bs(bs_, BLK_PERM_WRITE, BLK_PERM_MASK_ALL, &error_abort);
    // Cluster 2 held fill 34. Version 2 has no zero flag in its entries, so a downgrade that
    // merely dropped the flag would bring the old bytes back.
    ASSERT_EQ(blk_pwrite_zeroes(blk, 2 * 65536, 65536, BdrvRequestFlags(0)), 0);
    blk_unref(blk);
    // Taken after the zero write, as the reference for the driver after the downgrade, the
    // fixture's decoder and libqcow.
    const std::vector<uint8_t> before = read(0, 1 << 20);
    EXPECT_EQ(amend("compat=0.10"), 0);
    EXPECT_EQ(read(0, 1 << 20), before);
    expect_consistent();
    close();
    YRef<YDict> h = header();
    EXPECT_EQ(ydict_get_int(h.get(), "version"), 2);
    std::string out = dir_.path("guest.raw");
    PeerResult r = run_format_fixture("qcow2", {"guest", img_, out});
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(qcow2_test_file_bytes(out), before);

    // Asked for only here, so the checks above run whether or not the module is installed.
    REQUIRE_PYTHON_MODULE("pyqcow", "python3-libqcow");
    r = run_python(R"(
import sys, pyqcow
f = pyqcow.file()
f.open(sys.argv[1])
print(f.read_buffer(1048576).hex())
)",
                   {img_});
    ASSERT_TRUE(r.ok()) << r;
    // print() in the script adds the newline.
    EXPECT_EQ(r.out, hex(before) + "\n");
}

TEST_F(Qcow2Amend, downgrade_makes_a_dirty_image_clean_first)
{
    image(std::string(R"({"compatible": 1, )") + CLUSTERS + "}");
    open_ok();
    // The compatible bit in the image header is enough to turn lazy refcounts on at open, which
    // the next step relies on.
    ASSERT_TRUE(s()->use_lazy_refcounts);
    write(3 * 65536, 65536, 8);
    ASSERT_TRUE(s()->incompatible_features & QCOW2_INCOMPAT_DIRTY);
    EXPECT_EQ(amend("compat=0.10"), 0);
    // Version 2 has no feature fields, so a dirty bit could not be carried over. The counts must
    // be made exact before the version drops.
    EXPECT_EQ(s()->incompatible_features, 0u);
    EXPECT_EQ(s()->compatible_features, 0u);
    expect_consistent();
    close();
    YRef<YDict> h = header();
    EXPECT_EQ(ydict_get_int(h.get(), "version"), 2);
}

TEST_F(Qcow2Amend, downgrade_refusals)
{
    const struct Case {
        const char *name;
        std::string desc, error;
    } cases[] = {
        {"large VM state",
         std::string("{") + CLUSTERS +
             R"(, "snapshots": [{"id": "1", "vm_state_size": 4294967296}]})",
         QCOW2_MSG_AMEND_DOWNGRADE_SNAPSHOTS},
        {"other disk size",
         std::string("{") + CLUSTERS + R"(, "snapshots": [{"id": "1", "disk_size": 524288}]})",
         QCOW2_MSG_AMEND_DOWNGRADE_SNAPSHOTS},
        {"extended L2 entries", R"({"cluster_bits": 16, "extended_l2": true})",
         string_printf(QCOW2_MSG_AMEND_DOWNGRADE_INCOMPAT, 0x10UL)},
        {"zstd with a compressed cluster",
         R"({"compression_type": 1, "clusters": [{"guest": 0, "kind": "compressed", "fill": 3}]})",
         QCOW2_MSG_AMEND_DOWNGRADE_ZSTD},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        image(c.desc);
        open_ok();
        std::string error;
        EXPECT_EQ(amend("compat=0.10", &error), -ENOTSUP);
        EXPECT_EQ(error, c.error);
        // Refusal must come before the version changes, which leaves the node usable as version 3.
        EXPECT_EQ(s()->qcow_version, 3);
        close();
    }
}

TEST_F(Qcow2Amend, downgrade_of_zstd_without_compressed_clusters_sets_zlib)
{
    // The only cluster is uncompressed, so no stored data depends on the compression type and it
    // can be switched. With a compressed cluster the same request is refused.
    image(R"({"compression_type": 1, "clusters": [{"guest": 0, "kind": "data", "fill": 3}]})");
    open_ok();
    EXPECT_EQ(amend("compat=v2"), 0);
    EXPECT_EQ(s()->compression_type, QCOW2_COMPRESSION_TYPE_ZLIB);
    EXPECT_EQ(s()->incompatible_features, 0u);
    close();
    YRef<YDict> h = header();
    EXPECT_EQ(ydict_get_int(h.get(), "version"), 2);
    EXPECT_EQ(ydict_get_int(h.get(), "compression_type"), 0);
}

TEST_F(Qcow2Amend, a_failed_header_write_keeps_the_version)
{
    image(std::string("{") + CLUSTERS + "}");
    open_over_test_file();
    // Fails writes at file offset 0, where the header starts.
    faults_->write_at[0] = -EIO;
    std::string error;
    EXPECT_EQ(amend("compat=0.10", &error), -EIO);
    EXPECT_EQ(error, error_with_errno(QCOW2_MSG_AMEND_HEADER, EIO));
    // The new version must not stay in memory when the header on disk still has the old one, or
    // later writes would follow the wrong format.
    EXPECT_EQ(s()->qcow_version, 3);
    // Removes the fault so that closing the node can write normally.
    faults_->write_at.clear();
}

TEST_F(Qcow2Amend, upgrade_completes_short_snapshot_entries_first)
{
    image(std::string(R"({"version": 2, )") + CLUSTERS +
          R"(, "snapshots": [{"id": "1", "name": "old", "extra_data_size": 0}]})");
    open_over_test_file();
    // Confirms the starting point: the entry has no extra data, which version 3 requires.
    ASSERT_EQ(s()->snapshots[0].extra_data_size, 0u);
    std::vector<Report> reports;
    EXPECT_EQ(amend("compat=1.1", nullptr, &reports), 0);
    EXPECT_EQ(s()->qcow_version, 3);
    std::vector<std::string> calls = test_block_driver_calls(t_.get());
    size_t table_write = calls.size(), header_write = calls.size();
    for (size_t i = 0; i < calls.size(); i++) {
        // The 12 bytes at offset 60 are the header's snapshot count and table offset, so this
        // write switches to the rewritten table. Only its first occurrence is kept. If it is
        // missing, table_write stays at calls.size() and the comparison below fails.
        if (calls[i].rfind("bdrv_co_pwritev_part(file, 60, 12,", 0) == 0 &&
            table_write == calls.size()) {
            table_write = i;
        }
        // The last write at offset 0 wins, as the header carrying the new version has to follow
        // the table. The other order could leave a version 3 image with entries that are too
        // short.
        if (calls[i].rfind("bdrv_co_pwritev_part(file, 0,", 0) == 0) {
            header_write = i;
        }
    }
    EXPECT_LT(table_write, header_write);
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].done, 0);
    EXPECT_EQ(reports[2].done, reports[2].total);
    close();
    YRef<YDict> t = table();
    // The entry grew from 0 to 24 bytes of extra data.
    EXPECT_EQ(ydict_get_int(entry(t.get(), 0), "extra_data_size"), 24);
    EXPECT_EQ(ydict_get_int(header().get(), "version"), 3);
    expect_consistent();
}

TEST_F(Qcow2Amend, version_2_images_with_snapshots_are_not_resized)
{
    image(std::string(R"({"version": 2, )") + CLUSTERS + R"(, "snapshots": [{"id": "1"}]})");
    open_ok();
    // Growing and shrinking are both refused, and the length must still be 1 MiB after the two
    // attempts.
    for (const char *size : {"size=2M", "size=512K"}) {
        SCOPED_TRACE(size);
        std::string error;
        EXPECT_EQ(amend(size, &error), -ENOTSUP);
        EXPECT_EQ(error, QCOW2_MSG_RESIZE_V2_SNAPSHOTS);
    }
    EXPECT_EQ(bdrv_getlength(bs_), 1 << 20);
}

/* ---- Progress ---- */

TEST_F(Qcow2Amend, progress_never_goes_back_and_reaches_its_total)
{
    const struct Case {
        const char *name, *desc, *options;
    } cases[] = {
        {"upgrade and width", R"({"version": 2, "clusters": [{"guest": 0, "kind": "data"}]})",
         "compat=1.1,refcount_bits=64"},
        {"width and downgrade",
         R"({"refcount_order": 6, "clusters": [{"guest": 0, "kind": "data"}]})",
         "compat=0.10,refcount_bits=16"},
    };
    // Each case combines two operations with work of their own. The reports must join into one
    // sequence, so the second operation may not start again from zero.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        image(c.desc);
        open_ok();
        std::vector<Report> reports;
        EXPECT_EQ(amend(c.options, nullptr, &reports), 0);
        ASSERT_FALSE(reports.empty());
        for (size_t i = 1; i < reports.size(); i++) {
            EXPECT_GE(reports[i].done, reports[i - 1].done) << i;
        }
        // The total is an estimate while operations remain, so the two numbers are compared only
        // in the last report.
        EXPECT_EQ(reports.back().done, reports.back().total);
        expect_consistent();
        close();
    }
}

/* ---- The test front end's amend mode ---- */

TEST_F(Qcow2Amend, front_end_amends_the_node)
{
    image(std::string("{") + CLUSTERS + "}");
    const std::string node = "driver=qcow2,file.filename=" + img_;
    // The front end opens the image in a process of its own, so the result is judged from the file
    // alone and no node is open in the test.
    PeerResult r = run_peer({YOVA_IO_SHELL, "-o", node, "-a", "compat=0.10"});
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(ydict_get_int(header().get(), "version"), 2);
    r = run_peer({YOVA_IO_SHELL, "-o", node, "-a", "compat=9"});
    // An unknown version must end in exit status 1 with the driver's message on stderr, and the
    // image has to remain consistent.
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr(string_printf(QCOW2_MSG_AMEND_UNKNOWN_COMPAT, "9")));
    expect_consistent();
}

/* ---- LUKS key slots ---- */

class Qcow2AmendLuks : public Qcow2Amend {
protected:
    void SetUp() override
    {
        Qcow2Amend::SetUp();
        REQUIRE_PEER("cryptsetup");
        yom_test_init();
        // pw0 holds the password open_luks() creates the image with, and pw1 is the one that tests
        // add to a second slot.
        secrets_.add("pw0", "first words");
        secrets_.add("pw1", "second words");
    }

    // The version can be chosen because one test upgrades an encrypted version 2 image. The node
    // is opened with pw0, so the tests start from one working password.
    void open_luks(int version = 3)
    {
        image(string_printf(
            R"({"version": %d, "encryption": {"format": "luks", "password": "first words", "key_size": 256},
              "clusters": [{"guest": 0, "kind": "data", "fill": 5}]})",
            version));
        std::string opts = "driver=qcow2,encrypt.key-secret=pw0,file.filename=" + img_;
        bs_ = bdrv_open(nullptr, nullptr, format_options(opts.c_str()), BDRV_O_RDWR,
                        &error_abort);
        ASSERT_NE(bs_, nullptr);
    }

    /* The LUKS header carved out of the image, as cryptsetup reads it. */
    std::string carve()
    {
        // Copies the header region out of the file, using the offset and length the open node
        // knows, so the node must still be open. Every call writes the same path, so an earlier
        // result is replaced and shows the newest header.
        std::vector<uint8_t> bytes = qcow2_test_file_bytes(img_);
        std::string hdr = dir_.path("header.luks");
        EXPECT_TRUE(g_file_set_contents(hdr.c_str(),
                                        (const char *)bytes.data() + s()->crypto_header.offset,
                                        s()->crypto_header.length, nullptr));
        return hdr;
    }

    // Tells whether some key slot opens with the password. The key file holds exactly the
    // password's bytes with no newline, because cryptsetup would take a newline as part of the
    // key.
    bool accepts(const std::string &hdr, const std::string &password)
    {
        std::string key = dir_.path("key");
        EXPECT_TRUE(
            g_file_set_contents(key.c_str(), password.c_str(), password.size(), nullptr));
        return run_peer({"cryptsetup", "open", "--test-passphrase", "--key-file", key, hdr})
            .ok();
    }

    int enabled_slots(const std::string &hdr)
    {
        LuksDump d = parse_luks_dump(run_peer({"cryptsetup", "luksDump", hdr}).out);
        int n = 0;
        for (const LuksDump::Slot &slot : d.slots) {
            n += slot.enabled;
        }
        return n;
    }

    /* Schema amendment in a coroutine, as the amend job runs it. */
    int co_amend(YCryptoBlockFormat format, YCryptoBlockLUKSKeyslotState state,
                 const char *new_secret, const char *old_secret, std::string *error)
    {
        // The structures live on the stack and only borrow the strings. The casts are there
        // because the fields are not const.
        BlockdevAmendOptions opts = {};
        opts.driver = BLOCKDEV_DRIVER_QCOW2;
        YCryptoBlockAmendOptions crypt = {};
        crypt.format = format;
        crypt.u.luks.state = state;
        crypt.u.luks.new_secret = const_cast<char *>(new_secret);
        crypt.u.luks.old_secret = const_cast<char *>(old_secret);
        /* Only new key slots take an iteration time. */
        crypt.u.luks.has_iter_time = state == YCRYPTO_BLOCK_LUKS_KEYSLOT_STATE_ACTIVE;
        crypt.u.luks.iter_time = 10;
        opts.u.qcow2.encrypt = &crypt;
        // 1 is neither success nor a negative error code, so a coroutine that never sets the
        // result is noticed.
        int ret = 1;
        Error *err = nullptr;
        test_co_run([&] { ret = qcow2_co_amend(bs_, &opts, false, &err); });
        *error = take_error(err);
        return ret;
    }

    TestSecrets secrets_;
};

TEST_F(Qcow2AmendLuks, legacy_options_add_and_remove_a_key_slot)
{
    open_luks();
    EXPECT_EQ(amend("encrypt.state=active,encrypt.new-secret=pw1,encrypt.iter-time=10"), 0);
    std::string hdr = carve();
    EXPECT_EQ(enabled_slots(hdr), 2);
    EXPECT_TRUE(accepts(hdr, "second words"));
    // Deactivation picks the slot by the password it holds, so pw0 is erased and pw1 stays. The
    // node was opened with pw0 but remains usable, as it already has the key.
    EXPECT_EQ(amend("encrypt.state=inactive,encrypt.old-secret=pw0"), 0);
    hdr = carve();
    EXPECT_EQ(enabled_slots(hdr), 1);
    EXPECT_FALSE(accepts(hdr, "first words"));
    EXPECT_TRUE(accepts(hdr, "second words"));
}

TEST_F(Qcow2AmendLuks, schema_options_add_and_remove_a_key_slot)
{
    open_luks();
    std::string error;
    EXPECT_EQ(co_amend(YCRYPTO_BLOCK_FORMAT_LUKS, YCRYPTO_BLOCK_LUKS_KEYSLOT_STATE_ACTIVE,
                       "pw1", nullptr, &error),
              0)
        << error;
    std::string hdr = carve();
    EXPECT_EQ(enabled_slots(hdr), 2);
    EXPECT_TRUE(accepts(hdr, "second words"));
    // Here the added password is removed again, the reverse of the legacy test, so the first one
    // must still open the header.
    EXPECT_EQ(co_amend(YCRYPTO_BLOCK_FORMAT_LUKS, YCRYPTO_BLOCK_LUKS_KEYSLOT_STATE_INACTIVE,
                       nullptr, "pw1", &error),
              0)
        << error;
    hdr = carve();
    EXPECT_EQ(enabled_slots(hdr), 1);
    EXPECT_FALSE(accepts(hdr, "second words"));
    EXPECT_TRUE(accepts(hdr, "first words"));

    // A format other than the image's own would mean encrypting anew, so it is refused before any
    // slot is looked at.
    EXPECT_EQ(co_amend(YCRYPTO_BLOCK_FORMAT_QCOW, YCRYPTO_BLOCK_LUKS_KEYSLOT_STATE_ACTIVE,
                       "pw1", nullptr, &error),
              -ENOTSUP);
    EXPECT_EQ(error, QCOW2_MSG_AMEND_FORMAT_CHANGE);
}

TEST_F(Qcow2AmendLuks, three_operations_start_at_zero_of_six_and_end_below_the_total)
{
    // Starts from version 2 so that the upgrade, the change of width and the key slot are all real
    // work in one call.
    open_luks(2);
    std::vector<Report> reports;
    EXPECT_EQ(amend("compat=1.1,refcount_bits=32,encrypt.state=active,encrypt.new-secret=pw1,"
                    "encrypt.iter-time=10",
                    nullptr, &reports),
              0);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports[0].done, 0);
    // Three operations count for two units each at the first report.
    EXPECT_EQ(reports[0].total, 6);
    for (size_t i = 1; i < reports.size(); i++) {
        EXPECT_GE(reports[i].done, reports[i - 1].done) << i;
    }
    /* The encryption step reports nothing and never counts as completed. */
    EXPECT_LT(reports.back().done, reports.back().total);
    EXPECT_EQ(s()->qcow_version, 3);
    EXPECT_EQ(s()->refcount_bits, 32);
    EXPECT_TRUE(accepts(carve(), "second words"));
}

TEST_F(Qcow2AmendLuks, encryption_options_need_a_luks_header)
{
    image(std::string("{") + CLUSTERS + "}");
    open_ok();
    std::string error;
    // The legacy path reports -EINVAL for an image without encryption, while the schema path below
    // reports -ENOTSUP with a text of its own.
    EXPECT_EQ(amend("encrypt.new-secret=pw1", &error), -EINVAL);
    EXPECT_EQ(error, QCOW2_MSG_AMEND_NO_ENCRYPTION);
    EXPECT_EQ(co_amend(YCRYPTO_BLOCK_FORMAT_LUKS, YCRYPTO_BLOCK_LUKS_KEYSLOT_STATE_ACTIVE,
                       "pw1", nullptr, &error),
              -ENOTSUP);
    EXPECT_EQ(error, QCOW2_MSG_AMEND_NOT_ENCRYPTED);
    close();

    // This image is encrypted, but with the older AES method, which has no LUKS header and no key
    // slots. Both paths must tell this apart from an image without encryption.
    image(R"({"crypt_method": 1, "clusters": [{"guest": 0, "kind": "data", "fill": 1}]})");
    std::string opts = "driver=qcow2,encrypt.key-secret=pw0,file.filename=" + img_;
    bs_ = bdrv_open(nullptr, nullptr, format_options(opts.c_str()), BDRV_O_RDWR, &error_abort);
    ASSERT_NE(bs_, nullptr);
    EXPECT_EQ(amend("encrypt.new-secret=pw1", &error), -ENOTSUP);
    EXPECT_EQ(error, QCOW2_MSG_AMEND_NOT_LUKS);
    EXPECT_EQ(co_amend(YCRYPTO_BLOCK_FORMAT_LUKS, YCRYPTO_BLOCK_LUKS_KEYSLOT_STATE_ACTIVE,
                       "pw1", nullptr, &error),
              -ENOTSUP);
    EXPECT_EQ(error, QCOW2_MSG_AMEND_NOT_LUKS_SCHEMA);
}

} // namespace

} // namespace qcow2_amend_test
