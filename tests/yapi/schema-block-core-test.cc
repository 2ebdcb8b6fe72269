/*
 * The block-core schema module where its content matters beyond the
 * generated shapes: which keys a record writes and in what order (seen with
 * the recording visitor, since the output dictionary keeps no order), the
 * mixed "_" and "-" spellings, the widths that input checks, union branches
 * with and without members, members under the compatibility policy, the
 * dirty-bitmap alternate, recursive records, the table of driver names,
 * and the throttle-group creation properties with their unstable "x-"
 * members.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/error.h"
#include "tests/support/recording-visitor.h"
#include "tests/support/schema-cases.h"
#include "tests/support/schema-json.h"
#include "yapi/yapi-clone-visitor.h"
#include "yapi/yapi-visit-block-core.h"
#include "yobject/ydict.h"
#include "yobject/ylist.h"

namespace schema_block_core_test {

namespace {

using Keys = std::vector<std::string>;

/*
 * The keys an output visit of obj writes, in visit order; the dictionary
 * that the output visitor builds must hold exactly these.
 */
template <typename T>
Keys written_keys(bool (*visit)(Visitor *, const char *, T **, Error **), T *obj)
{
    // The recorder supplies the order, the real output visitor the contents; neither shows both.
    // obj is a by-value parameter, so passing its address to the visit leaves the caller's pointer
    // alone.
    Visitor *v = recording_visitor_new();
    EXPECT_TRUE(visit(v, nullptr, &obj, &error_abort));
    Keys keys = recording_visitor_members(v);
    visit_free(v);

    YObject *out = write_value(visit, obj);
    YDict *dict = yobject_to<YDict>(out);
    EXPECT_NE(dict, nullptr);
    if (dict) {
        // Equal sizes plus the presence of each recorded key make the two sets equal: the size
        // catches a key that the dictionary alone has, the loop one that it lacks.
        EXPECT_EQ(ydict_size(dict), keys.size());
        for (const std::string &key : keys) {
            EXPECT_TRUE(ydict_haskey(dict, key.c_str())) << key;
        }
    }
    yobject_unref(out);
    return keys;
}

/* The value that an output visit of obj writes under key, as JSON text. */
template <typename T>
std::string written_json(bool (*visit)(Visitor *, const char *, T **, Error **), T *obj,
                         const char *key)
{
    YObject *out = write_value(visit, obj);
    YObject *value = ydict_get(yobject_to<YDict>(out), key);
    // No JSON text looks like this, so a key that was left out cannot be mistaken for one written
    // as null, an empty string or an empty list.
    std::string text = "(absent)";
    if (value) {
        // value belongs to out, so out is released last. The text is copied into a std::string
        // before the GString that holds it is freed.
        GString *json = yobject_to_json(value);
        text = json->str;
        g_string_free(json, true);
    }
    yobject_unref(out);
    return text;
}

// The order in which a job record writes its mandatory members. The optional 'error' comes after
// these twelve, and the members of the selected branch after that.
const Keys JOB_BASE_KEYS = {"type",  "device", "len",           "offset",
                            "busy",  "paused", "speed",         "io-status",
                            "ready", "status", "auto-finalize", "auto-dismiss"};

/* A node record with only its mandatory members. */
const char BARE_DEVICE_INFO[] = R"({
    "file": "disk0.img", "node-name": "n0", "ro": false, "drv": "file",
    "backing_file_depth": 0, "children": [], "active": true, "encrypted": false,
    "detect_zeroes": "off", "bps": 0, "bps_rd": 0, "bps_wr": 0, "iops": 0, "iops_rd": 0,
    "iops_wr": 0, "image": {"filename": "disk0.img", "format": "raw", "virtual-size": 65536},
    "cache": {"writeback": true, "direct": false, "no-flush": false}, "write_threshold": 0})";

/* The same record with one key spelled otherwise, or a key added. */
std::string device_info_with(const char *from, const char *to)
{
    // Replaces the first match, so from must occur in the record and be specific enough: "ro" is
    // searched for with its quotes. To add a key, to repeats the matched text after the new
    // member; to respell one, it replaces the text outright.
    std::string json = BARE_DEVICE_INFO;
    size_t at = json.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return json.replace(at, strlen(from), to);
}

// --- The table of driver names ---------------------------------------------

TEST(BlockCoreSchemaDrivers, table_carries_an_all_zero_feature_array)
{
    // The literal numbers pin the generated order: a driver added ahead of copy-before-write moves
    // its value, and one added anywhere changes the total. The lookup has one string for each
    // value below __MAX.
    EXPECT_EQ(BLOCKDEV_DRIVER_COPY_BEFORE_WRITE, 7);
    EXPECT_EQ(BLOCKDEV_DRIVER__MAX, 46);
    ASSERT_EQ(BlockdevDriver_lookup.size, 46);
    EXPECT_STREQ(BlockdevDriver_lookup.array[BLOCKDEV_DRIVER_FILE], "file");
    EXPECT_STREQ(BlockdevDriver_lookup.array[BLOCKDEV_DRIVER_QCOW2], "qcow2");
    EXPECT_STREQ(BlockdevDriver_lookup.array[BLOCKDEV_DRIVER_LUKS], "luks");
    // An array that is there but holds zeros marks no driver name, yet it differs from a null
    // pointer: the loop further down requires null for the module's other enumerations.
    ASSERT_NE(BlockdevDriver_lookup.special_features, nullptr);
    for (int i = 0; i < BlockdevDriver_lookup.size; i++) {
        EXPECT_EQ(BlockdevDriver_lookup.special_features[i], 0u) << i;
    }

    const SchemaModuleCases *module = SchemaModuleCases::find("block-core");
    ASSERT_NE(module, nullptr);
    for (const SchemaEnumCase &e : module->enums()) {
        // Tables are told apart by address, so the driver table is skipped and the other
        // enumerations are checked.
        if (e.lookup != &BlockdevDriver_lookup) {
            EXPECT_EQ(e.lookup->special_features, nullptr) << e.type;
        }
    }
}

TEST(BlockCoreSchemaDrivers, no_name_is_refused_by_a_strict_policy)
{
    // Both deprecated and unstable input are refused, so a name that carried either mark would
    // fail to read. Reading each name back also shows that the string at index i maps to the value
    // i.
    CompatibilityPolicy strict = {};
    strict.deprecated_input = COMPAT_POLICY_INPUT_REJECT;
    strict.unstable_input = COMPAT_POLICY_INPUT_REJECT;
    for (int i = 0; i < BlockdevDriver_lookup.size; i++) {
        if (i == BLOCKDEV_DRIVER_FILE || i == BLOCKDEV_DRIVER_HOST_DEVICE ||
            i == BLOCKDEV_DRIVER_NVME) {
            continue; /* their branches have mandatory members */
        }
        std::string json =
            std::string(R"({"driver": ")") + BlockdevDriver_lookup.array[i] + R"("})";
        BlockStatsSpecific *stats =
            read_json(visit_type_BlockStatsSpecific, json.c_str(), &error_abort, &strict);
        EXPECT_EQ(stats->driver, i);
        yapi_free_BlockStatsSpecific(stats);
    }
}

// --- Keys written -------------------------------------------------------------

TEST(BlockCoreSchemaOutput, bare_node_info_writes_three_keys)
{
    // Optional members that the input does not give leave no key behind, not even a null one.
    BlockNodeInfo *info = read_json(
        visit_type_BlockNodeInfo,
        R"({"filename": "a.qcow2", "format": "qcow2", "virtual-size": 1048576})", &error_abort);
    EXPECT_EQ(written_keys(visit_type_BlockNodeInfo, info),
              (Keys{"filename", "format", "virtual-size"}));
    yapi_free_BlockNodeInfo(info);
}

TEST(BlockCoreSchemaOutput, device_stats_write_32_keys_ending_with_the_timed_stats)
{
    // Zeroed memory is a valid record here: the counters are 0, the presence flags false, the
    // optional records null and the interval list empty. The 32 keys are 29 counters, the two
    // account flags and timed_stats, which is mandatory and so appears as an empty list.
    BlockDeviceStats *stats = g_new0(BlockDeviceStats, 1);

    Keys keys = written_keys(visit_type_BlockDeviceStats, stats);
    EXPECT_EQ(keys.size(), 32u);
    EXPECT_EQ(keys.front(), "rd_bytes");
    EXPECT_EQ(keys.back(), "timed_stats");
    EXPECT_EQ(written_json(visit_type_BlockDeviceStats, stats, "timed_stats"), "[]");

    /* The idle time comes between the merge and the failure counters. */
    stats->has_idle_time_ns = true;
    keys = written_keys(visit_type_BlockDeviceStats, stats);
    // Asserted and not just expected, since the lines below index into keys. One more member makes
    // 33, and idle_time_ns takes index 19, which pushes the failure counters from 19 to 20.
    ASSERT_EQ(keys.size(), 33u);
    EXPECT_EQ(keys[18], "unmap_merged");
    EXPECT_EQ(keys[19], "idle_time_ns");
    EXPECT_EQ(keys[20], "failed_rd_operations");

    // This optional record has no presence flag set here; the non-null pointer is what makes it
    // appear. It now belongs to stats, and the free at the end releases both.
    stats->flush_latency_histogram = g_new0(BlockLatencyHistogramInfo, 1);
    keys = written_keys(visit_type_BlockDeviceStats, stats);
    EXPECT_EQ(keys.size(), 34u);
    EXPECT_EQ(keys.back(), "flush_latency_histogram");
    yapi_free_BlockDeviceStats(stats);
}

TEST(BlockCoreSchemaOutput, qcow2_encryption_writes_the_luks_keys_beside_the_format)
{
    // The aes branch adds no members, so its format stands alone. The luks branch below writes its
    // nine keys flat beside format instead of in a nested dictionary.
    ImageInfoSpecificQCow2Encryption *aes = g_new0(ImageInfoSpecificQCow2Encryption, 1);
    aes->format = BLOCKDEV_QCOW2_ENCRYPTION_FORMAT_AES;
    EXPECT_EQ(written_keys(visit_type_ImageInfoSpecificQCow2Encryption, aes), Keys{"format"});
    yapi_free_ImageInfoSpecificQCow2Encryption(aes);

    ImageInfoSpecificQCow2Encryption *luks =
        read_json(visit_type_ImageInfoSpecificQCow2Encryption, R"({
            "format": "luks", "cipher-alg": "aes-256", "cipher-mode": "xts",
            "ivgen-alg": "plain64", "hash-alg": "sha256", "detached-header": false,
            "payload-offset": 16777216, "master-key-iters": 1000,
            "uuid": "00000000-0000-4000-8000-000000000000",
            "slots": [{"active": false, "key-offset": 4096}]})",
                  &error_abort);
    EXPECT_EQ(written_keys(visit_type_ImageInfoSpecificQCow2Encryption, luks),
              (Keys{"format", "cipher-alg", "cipher-mode", "ivgen-alg", "hash-alg",
                    "detached-header", "payload-offset", "master-key-iters", "uuid", "slots"}));
    EXPECT_EQ(luks->u.luks.cipher_alg, YCRYPTO_CIPHER_ALGO_AES_256);
    yapi_free_ImageInfoSpecificQCow2Encryption(luks);
}

TEST(BlockCoreSchemaOutput, format_specific_information_is_type_and_data)
{
    // Unlike the flat unions, this one puts the branch under 'data'. An empty dictionary is enough
    // for rbd, but it must be there: it becomes an allocated record with its flag unset, and
    // leaving 'data' out is the error checked at the end.
    ImageInfoSpecific *rbd =
        read_json(visit_type_ImageInfoSpecific, R"({"type": "rbd", "data": {}})", &error_abort);
    ASSERT_NE(rbd->u.rbd.data, nullptr);
    EXPECT_FALSE(rbd->u.rbd.data->has_encryption_format);
    EXPECT_EQ(written_keys(visit_type_ImageInfoSpecific, rbd), (Keys{"type", "data"}));
    EXPECT_EQ(written_json(visit_type_ImageInfoSpecific, rbd, "data"), "{}");
    yapi_free_ImageInfoSpecific(rbd);

    ImageInfoSpecific *file =
        read_json(visit_type_ImageInfoSpecific,
                  R"({"type": "file", "data": {"extent-size-hint": 1048576}})", &error_abort);
    EXPECT_EQ(file->u.file.data->extent_size_hint, 1048576u);
    EXPECT_EQ(written_keys(visit_type_ImageInfoSpecific, file), (Keys{"type", "data"}));
    yapi_free_ImageInfoSpecific(file);

    EXPECT_EQ(read_error(visit_type_ImageInfoSpecific, R"({"type": "rbd"})"),
              "Parameter 'data' is missing");
}

TEST(BlockCoreSchemaOutput, present_empty_lists_differ_from_absent_ones)
{
    ImageInfoSpecificQCow2 *qcow2 = read_json(
        visit_type_ImageInfoSpecificQCow2,
        R"({"compat": "1.1", "refcount-bits": 16, "compression-type": "zlib", "bitmaps": []})",
        &error_abort);
    // An empty list is a null pointer, just like a missing one, so the flag alone tells the two
    // apart. Code that tested the pointer instead would drop the key.
    EXPECT_TRUE(qcow2->has_bitmaps);
    EXPECT_EQ(qcow2->bitmaps, nullptr);
    // bitmaps precedes compression-type although the input has them the other way round: the visit
    // fixes the order, not the text that was read.
    EXPECT_EQ(written_keys(visit_type_ImageInfoSpecificQCow2, qcow2),
              (Keys{"compat", "refcount-bits", "bitmaps", "compression-type"}));
    EXPECT_EQ(written_json(visit_type_ImageInfoSpecificQCow2, qcow2, "bitmaps"), "[]");
    qcow2->has_bitmaps = false;
    EXPECT_EQ(written_keys(visit_type_ImageInfoSpecificQCow2, qcow2),
              (Keys{"compat", "refcount-bits", "compression-type"}));
    yapi_free_ImageInfoSpecificQCow2(qcow2);

    BlockDeviceInfo *info =
        read_json(visit_type_BlockDeviceInfo, BARE_DEVICE_INFO, &error_abort);
    EXPECT_FALSE(info->has_dirty_bitmaps);
    Keys keys = written_keys(visit_type_BlockDeviceInfo, info);
    // These are the 18 mandatory members; index 5 is children, after file, node-name, ro, drv and
    // backing_file_depth. Being mandatory, children is written as an empty list when its pointer
    // is null, whereas dirty-bitmaps needs its flag set first.
    EXPECT_EQ(keys.size(), 18u);
    EXPECT_EQ(keys[5], "children");
    EXPECT_EQ(keys.back(), "write_threshold");
    EXPECT_EQ(written_json(visit_type_BlockDeviceInfo, info, "children"), "[]");
    info->has_dirty_bitmaps = true;
    keys = written_keys(visit_type_BlockDeviceInfo, info);
    EXPECT_EQ(keys.back(), "dirty-bitmaps");
    EXPECT_EQ(written_json(visit_type_BlockDeviceInfo, info, "dirty-bitmaps"), "[]");
    yapi_free_BlockDeviceInfo(info);

    BlockGraphInfo *graph = read_json(
        visit_type_BlockGraphInfo,
        R"({"filename": "g.img", "format": "raw", "virtual-size": 512, "children": []})",
        &error_abort);
    EXPECT_EQ(written_json(visit_type_BlockGraphInfo, graph, "children"), "[]");
    yapi_free_BlockGraphInfo(graph);
}

TEST(BlockCoreSchemaOutput, backend_without_medium_has_no_inserted_key)
{
    BlockInfo *info =
        read_json(visit_type_BlockInfo,
                  R"({"device": "cd0", "type": "unknown", "removable": true, "locked": false})",
                  &error_abort);
    // The optional members, inserted among them, are null or unflagged after this read, and none
    // of them turns up in the output.
    EXPECT_EQ(written_keys(visit_type_BlockInfo, info),
              (Keys{"device", "type", "removable", "locked"}));
    yapi_free_BlockInfo(info);
}

TEST(BlockCoreSchemaOutput, mixed_spellings_are_kept_and_matched_exactly)
{
    BlockDeviceInfo *info =
        read_json(visit_type_BlockDeviceInfo,
                  device_info_with(R"("ro")", R"("backing_file": "base.img", "ro")").c_str(),
                  &error_abort);
    Keys keys = written_keys(visit_type_BlockDeviceInfo, info);
    // The new key lands at index 4, after drv, though the text has it before ro. What follows
    // moves by one, so detect_zeroes is at 9 instead of 8.
    EXPECT_EQ(keys[4], "backing_file");
    EXPECT_EQ(keys[9], "detect_zeroes");
    yapi_free_BlockDeviceInfo(info);

    // Here the record is otherwise complete, so the stray key is what fails. In the next check a
    // mandatory key is respelled, and the message is about the one missing, not the one left over:
    // members are looked up first and leftovers after.
    EXPECT_EQ(
        read_error(visit_type_BlockDeviceInfo,
                   device_info_with(R"("ro")", R"("backing-file": "b.img", "ro")").c_str()),
        "Parameter 'backing-file' is unexpected");
    EXPECT_EQ(read_error(visit_type_BlockDeviceInfo,
                         device_info_with("detect_zeroes", "detect-zeroes").c_str()),
              "Parameter 'detect_zeroes' is missing");

    // Left open after the last comma; each use appends its own members and the closing brace. One
    // record mixes both spellings, tray_open with an underscore and io-status with a dash, and
    // each is refused in the other form.
    static const char BACKEND[] =
        R"({"device": "cd0", "type": "unknown", "removable": true, "locked": false, )";
    BlockInfo *backend = read_json(
        visit_type_BlockInfo,
        (std::string(BACKEND) + R"("tray_open": true, "io-status": "nospace"})").c_str(),
        &error_abort);
    EXPECT_TRUE(backend->has_tray_open && backend->tray_open);
    EXPECT_EQ(backend->io_status, BLOCK_DEVICE_IO_STATUS_NOSPACE);
    EXPECT_EQ(written_keys(visit_type_BlockInfo, backend),
              (Keys{"device", "type", "removable", "locked", "tray_open", "io-status"}));
    yapi_free_BlockInfo(backend);
    EXPECT_EQ(read_error(visit_type_BlockInfo,
                         (std::string(BACKEND) + R"("tray-open": true})").c_str()),
              "Parameter 'tray-open' is unexpected");
    EXPECT_EQ(read_error(visit_type_BlockInfo,
                         (std::string(BACKEND) + R"("io_status": "ok"})").c_str()),
              "Parameter 'io_status' is unexpected");
}

TEST(BlockCoreSchemaOutput, driver_statistics_carry_members_for_three_drivers_only)
{
    // Each row pairs a driver with the keys expected from it. The first two have an empty branch,
    // so 'driver' stands alone.
    struct Case {
        BlockdevDriver driver;
        Keys keys;
    } cases[] = {
        {BLOCKDEV_DRIVER_QCOW2, {"driver"}},
        {BLOCKDEV_DRIVER_HOST_CDROM, {"driver"}},
        {BLOCKDEV_DRIVER_FILE,
         {"driver", "discard-nb-ok", "discard-nb-failed", "discard-bytes-ok"}},
        {BLOCKDEV_DRIVER_HOST_DEVICE,
         {"driver", "discard-nb-ok", "discard-nb-failed", "discard-bytes-ok"}},
        {BLOCKDEV_DRIVER_NVME,
         {"driver", "completion-errors", "aligned-accesses", "unaligned-accesses"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(BlockdevDriver_lookup.array[c.driver]);
        // Zeroed storage suits whichever branch is selected, as the branch members written here
        // are plain counters. The driver must be set before the visit, which picks the branch by
        // it.
        BlockStatsSpecific *stats = g_new0(BlockStatsSpecific, 1);
        stats->driver = c.driver;
        EXPECT_EQ(written_keys(visit_type_BlockStatsSpecific, stats), c.keys);
        yapi_free_BlockStatsSpecific(stats);
    }

    /* "file" and "host_device" share one layout. */
    BlockStatsSpecific *stats = read_json(visit_type_BlockStatsSpecific, R"({
        "driver": "host_device", "discard-nb-ok": 3, "discard-nb-failed": 1,
        "discard-bytes-ok": 12288})",
                                          &error_abort);
    EXPECT_EQ(stats->u.host_device.discard_bytes_ok, 12288u);
    yapi_free_BlockStatsSpecific(stats);

    EXPECT_EQ(read_error(visit_type_BlockStatsSpecific, R"({"driver": "qcow3"})"),
              "Parameter 'driver' does not accept value 'qcow3'");
    // The key is a real one, but it belongs to the file branch; under qcow2 nothing consumes it
    // and it is left over.
    EXPECT_EQ(
        read_error(visit_type_BlockStatsSpecific, R"({"driver": "qcow2", "discard-nb-ok": 1})"),
        "Parameter 'discard-nb-ok' is unexpected");
}

TEST(BlockCoreSchemaOutput, mirror_job_adds_actively_synced_after_the_base)
{
    static const char JOB[] = R"({"type": "commit", "device": "job0", "len": 1024,
        "offset": 512, "busy": true, "paused": false, "speed": 0, "io-status": "ok",
        "ready": false, "status": "running", "auto-finalize": true, "auto-dismiss": true})";
    BlockJobInfo *job = read_json(visit_type_BlockJobInfo, JOB, &error_abort);
    // A commit job has no members of its own, so the base keys are all that is written.
    EXPECT_EQ(written_keys(visit_type_BlockJobInfo, job), JOB_BASE_KEYS);

    Keys with_error = JOB_BASE_KEYS;
    with_error.push_back("error");
    // Duplicated on the heap because the record's deallocator frees it. The non-null pointer is
    // its presence mark, and it is written after the twelve base keys but before the branch.
    job->error = g_strdup("No space left on device");
    EXPECT_EQ(written_keys(visit_type_BlockJobInfo, job), with_error);

    Keys mirror = with_error;
    mirror.push_back("actively-synced");
    // The same record is turned into a mirror job. The type decides which branch the visit walks,
    // so it is set together with that branch's member before writing.
    job->type = JOB_TYPE_MIRROR;
    job->u.mirror.actively_synced = true;
    EXPECT_EQ(written_keys(visit_type_BlockJobInfo, job), mirror);
    yapi_free_BlockJobInfo(job);
}

// --- Input: widths, enumerations, branches, order -----------------------------

TEST(BlockCoreSchemaInput, widths_are_checked_as_the_schema_gives_them)
{
    // request-alignment is unsigned with 32 bits: 4294967295 (2^32 - 1) is accepted, and
    // 4294967296, one more, is refused instead of being cut down to 0. max-iov is signed and takes
    // -1.
    static const char LIMITS[] = R"({"min-mem-alignment": 512, "opt-mem-alignment": 4096, )";
    BlockLimitsInfo *limits = read_json(
        visit_type_BlockLimitsInfo,
        (std::string(LIMITS) + R"("request-alignment": 4294967295, "max-iov": -1})").c_str(),
        &error_abort);
    EXPECT_EQ(limits->request_alignment, 4294967295u);
    EXPECT_EQ(limits->max_iov, -1);
    yapi_free_BlockLimitsInfo(limits);

    EXPECT_EQ(
        read_error(visit_type_BlockLimitsInfo,
                   (std::string(LIMITS) + R"("request-alignment": 4294967296, "max-iov": 1})")
                       .c_str()),
        "Parameter 'request-alignment' expects uint32_t");
    // The mandatory members are present and of the right kind, so the width of the optional
    // granularity is what fails.
    EXPECT_EQ(read_error(visit_type_DriveMirror, R"({"device": "d0", "target": "t.img",
                                                    "sync": "full", "granularity": 4294967296})"),
              "Parameter 'granularity' expects uint32_t");
    EXPECT_EQ(read_error(visit_type_BlockDirtyBitmapAdd,
                         R"({"node": "n0", "name": "b0", "granularity": 4294967296})"),
              "Parameter 'granularity' expects uint32_t");
}

TEST(BlockCoreSchemaInput, enumeration_strings_outside_the_table_fail)
{
    // The value is a string, as it should be, and the mandatory members are there; the lookup of
    // the name in the enumeration's table is what refuses it.
    EXPECT_EQ(
        read_error(visit_type_ImageInfoSpecificQCow2,
                   R"({"compat": "1.1", "refcount-bits": 16, "compression-type": "lz4"})"),
        "Parameter 'compression-type' does not accept value 'lz4'");
}

TEST(BlockCoreSchemaInput, job_change_takes_a_copy_mode_only_for_mirror)
{
    // The mirror branch has copy-mode as a mandatory member, while the stream branch has none: the
    // same key is missing in one and unexpected in the other.
    EXPECT_EQ(read_error(visit_type_BlockJobChangeOptions, R"({"id": "j0", "type": "mirror"})"),
              "Parameter 'copy-mode' is missing");

    BlockJobChangeOptions *mirror = read_json(
        visit_type_BlockJobChangeOptions,
        R"({"id": "j0", "type": "mirror", "copy-mode": "write-blocking"})", &error_abort);
    EXPECT_EQ(mirror->u.mirror.copy_mode, MIRROR_COPY_MODE_WRITE_BLOCKING);
    yapi_free_BlockJobChangeOptions(mirror);

    BlockJobChangeOptions *stream = read_json(
        visit_type_BlockJobChangeOptions, R"({"id": "j1", "type": "stream"})", &error_abort);
    EXPECT_EQ(stream->type, JOB_TYPE_STREAM);
    EXPECT_STREQ(stream->id, "j1");
    yapi_free_BlockJobChangeOptions(stream);
    EXPECT_EQ(read_error(visit_type_BlockJobChangeOptions,
                         R"({"id": "j1", "type": "stream", "copy-mode": "background"})"),
              "Parameter 'copy-mode' is unexpected");
}

TEST(BlockCoreSchemaInput, backup_reads_the_common_members_before_its_own)
{
    /* "target" is of the wrong kind too, but "device" is asked for first. */
    EXPECT_EQ(read_error(visit_type_DriveBackup, R"({"sync": "full", "target": 5})"),
              "Parameter 'device' is missing");
    // With device given the common members are complete, so the visit gets as far as target and
    // finds a number there.
    EXPECT_EQ(read_error(visit_type_DriveBackup, R"({"device": "d0", "sync": "full",
                                                     "target": 5})"),
              "Invalid parameter type for 'target', expected: string");

    DriveBackup *backup = read_json(visit_type_DriveBackup, R"({"device": "d0", "sync": "top",
        "target": "t.qcow2", "format": "qcow2", "mode": "existing", "on-cbw-error":
        "break-snapshot"})",
                                    &error_abort);
    EXPECT_STREQ(backup->device, "d0");
    EXPECT_EQ(backup->sync, MIRROR_SYNC_MODE_TOP);
    // An enumeration has no null form, so a flag says whether it was given. target is a mandatory
    // string and needs none.
    EXPECT_TRUE(backup->has_on_cbw_error);
    EXPECT_EQ(backup->on_cbw_error, ON_CBW_ERROR_BREAK_SNAPSHOT);
    EXPECT_STREQ(backup->target, "t.qcow2");
    EXPECT_TRUE(backup->has_mode);
    EXPECT_EQ(backup->mode, NEW_IMAGE_MODE_EXISTING);
    yapi_free_DriveBackup(backup);
}

TEST(BlockCoreSchemaInput, permission_lists_read_values_in_order)
{
    BlockPermissionList *perms =
        read_json(visit_type_BlockPermissionList, R"(["write", "resize"])", &error_abort);
    ASSERT_NE(perms, nullptr);
    ASSERT_NE(perms->next, nullptr);
    EXPECT_EQ(perms->value, BLOCK_PERMISSION_WRITE);
    // The plain number checks the enumeration's value itself, which the comparison with the
    // constant cannot: that one would still hold after a reordering.
    EXPECT_EQ(perms->value, 1);
    EXPECT_EQ(perms->next->value, BLOCK_PERMISSION_RESIZE);
    EXPECT_EQ(perms->next->value, 3);
    EXPECT_EQ(perms->next->next, nullptr);
    yapi_free_BlockPermissionList(perms);

    /* The first element was read already; the failed list frees it (LSan). */
    EXPECT_EQ(read_error(visit_type_BlockPermissionList, R"(["write", "admin"])"),
              "Parameter 'null' does not accept value 'admin'");
}

// --- Members under the compatibility policy ----------------------------------

class BlockCoreSchemaPolicy : public testing::Test {
protected:
    // gtest builds a new fixture for each test, so a policy changed in one does not carry into the
    // next. Left zeroed, it lets the unstable x-perf through below.
    CompatibilityPolicy policy = {};
};

TEST_F(BlockCoreSchemaPolicy, commit_rejects_top_and_base_but_not_the_node_names)
{
    policy.deprecated_input = COMPAT_POLICY_INPUT_REJECT;
    struct Case {
        const char *json;
        const char *error;
    } cases[] = {
        {R"({"device": "d0", "top": "top.img"})",
         "Deprecated parameter top disabled by policy"},
        {R"({"device": "d0", "base": "base.img"})",
         "Deprecated parameter base disabled by policy"},
        {R"({"device": "d0", "top-node": "n1", "base-node": "n0"})", TEST_NO_ERROR},
        {R"({"device": "d0"})", TEST_NO_ERROR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        // The argument record lives on the stack, so its members are visited directly and not
        // through a visit that allocates a record. They are freed after a refusal as well, because
        // strings read before it may still be in arg.
        y_obj_block_commit_arg arg = {};
        EXPECT_EQ(
            read_members(visit_type_y_obj_block_commit_arg_members, c.json, &arg, &policy),
            c.error);
        free_members(visit_type_y_obj_block_commit_arg_members, &arg);
    }

    // The same key is now taken, and giving top beside top-node is no error at this level: both
    // end up in arg.
    policy.deprecated_input = COMPAT_POLICY_INPUT_ACCEPT;
    y_obj_block_commit_arg arg = {};
    EXPECT_EQ(read_members(visit_type_y_obj_block_commit_arg_members,
                           R"({"device": "d0", "top": "top.img", "top-node": "n1"})", &arg,
                           &policy),
              TEST_NO_ERROR);
    EXPECT_STREQ(arg.top, "top.img");
    EXPECT_STREQ(arg.top_node, "n1");
    free_members(visit_type_y_obj_block_commit_arg_members, &arg);
}

TEST_F(BlockCoreSchemaPolicy, backup_performance_tuning_is_unstable)
{
    BackupCommon *backup =
        read_json(visit_type_BackupCommon, R"({"device": "d0", "sync": "full", "x-perf": {}})",
                  &error_abort, &policy);
    // An empty dictionary still creates the record; its members are all absent, which differs from
    // x_perf being null.
    ASSERT_NE(backup->x_perf, nullptr);
    EXPECT_FALSE(backup->x_perf->has_use_copy_range || backup->x_perf->has_max_workers ||
                 backup->x_perf->has_max_chunk || backup->x_perf->has_min_cluster_size);
    yapi_free_BackupCommon(backup);

    /* Refused before the value is read: a number would be the wrong kind. */
    policy.unstable_input = COMPAT_POLICY_INPUT_REJECT;
    EXPECT_EQ(read_error(visit_type_BackupCommon, R"({"device": "d0", "sync": "full",
                                                      "x-perf": 5})",
                         &policy),
              "Unstable parameter x-perf disabled by policy");
}

TEST_F(BlockCoreSchemaPolicy, io_throttle_device_is_deprecated_and_bps_mandatory)
{
    // A piece from the middle of an object, without braces and without bps, so that each check can
    // put bps in or leave it out.
    static const char RATES[] = R"("bps_rd": 0, "bps_wr": 0, "iops": 0, "iops_rd": 0,
                                   "iops_wr": 0)";
    policy.deprecated_input = COMPAT_POLICY_INPUT_REJECT;
    /* "id" is of the wrong kind, but "device" is refused before it is read. */
    EXPECT_EQ(
        read_error(
            visit_type_BlockIOThrottle,
            (std::string(R"({"device": "d0", "id": 5, "bps": 0, )") + RATES + "}").c_str(),
            &policy),
        "Deprecated parameter device disabled by policy");

    // id stands in for the deprecated device key, so the strict policy has nothing to refuse here.
    BlockIOThrottle *throttle = read_json(
        visit_type_BlockIOThrottle,
        (std::string(R"({"id": "dev0", "bps": 1048576, )") + RATES + R"(, "group": "g0"})")
            .c_str(),
        &error_abort, &policy);
    EXPECT_EQ(throttle->bps, 1048576);
    EXPECT_STREQ(throttle->group, "g0");
    yapi_free_BlockIOThrottle(throttle);

    policy.deprecated_input = COMPAT_POLICY_INPUT_ACCEPT;
    // device is accepted again and comes with id and many optional members, yet none of these
    // makes up for bps. bps_max is a key of its own and does not count as bps.
    EXPECT_EQ(read_error(visit_type_BlockIOThrottle,
                         (std::string(R"({"device": "d0", "id": "dev0", )") + RATES +
                          R"(, "bps_max": 1, "bps_rd_max": 1, "bps_wr_max": 1, "iops_max": 1,
                     "iops_rd_max": 1, "iops_wr_max": 1, "bps_max_length": 1,
                     "bps_rd_max_length": 1, "bps_wr_max_length": 1, "iops_max_length": 1,
                     "iops_rd_max_length": 1, "iops_wr_max_length": 1, "iops_size": 4096,
                     "group": "g0"})")
                             .c_str(),
                         &policy),
              "Parameter 'bps' is missing");
}

// --- The dirty-bitmap alternate ----------------------------------------------

TEST(BlockCoreSchemaBitmaps, merge_sources_are_names_or_external_bitmaps)
{
    BlockDirtyBitmapMerge *merge = read_json(visit_type_BlockDirtyBitmapMerge, R"({
        "node": "n0", "target": "merged", "bitmaps": ["local0",
            {"node": "n1", "name": "cbt", "__fz_pull": true}]})",
                                             &error_abort);
    EXPECT_FALSE(merge->has___fz_push);
    BlockDirtyBitmapOrStrList *first = merge->bitmaps;
    ASSERT_NE(first, nullptr);
    // The type tag has to be checked before the union is read: a JSON string selects local_name, a
    // dictionary selects external. Reading the member that the tag does not select would misread
    // the other one's storage.
    ASSERT_EQ(first->value->type, YTYPE_YSTRING);
    EXPECT_STREQ(first->value->u.local_name, "local0");
    BlockDirtyBitmapOrStrList *second = first->next;
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(second->value->type, YTYPE_YDICT);
    // A reference into the list, not a copy; it is good until the merge record is freed at the
    // end.
    const BlockDirtyBitmapMergeExternalSource &ext = second->value->u.external;
    EXPECT_STREQ(ext.node, "n1");
    EXPECT_STREQ(ext.name, "cbt");
    // The member is __fz_pull and its flag has has_ put in front, hence three underscores in a
    // row. Flag and value are separate: a given false would set the flag and leave the value
    // false.
    EXPECT_TRUE(ext.has___fz_pull);
    EXPECT_TRUE(ext.__fz_pull);
    EXPECT_FALSE(ext.has___fz_remove_on_pull);
    EXPECT_EQ(second->next, nullptr);

    /* The pull flags keep their names on output. */
    Visitor *v = recording_visitor_new();
    BlockDirtyBitmapOrStr *external = second->value;
    EXPECT_TRUE(visit_type_BlockDirtyBitmapOrStr(v, nullptr, &external, &error_abort));
    // Level 2, because the record sits one level inside the alternate. The flags that were not
    // given are not written.
    EXPECT_EQ(recording_visitor_members(v, 2), (Keys{"node", "name", "__fz_pull"}));
    visit_free(v);
    yapi_free_BlockDirtyBitmapMerge(merge);
}

TEST(BlockCoreSchemaBitmaps, elements_of_other_kinds_fail_and_free_the_list)
{
    /*
     * The alternate's own message names an element "null"; the input
     * visitor's name it by its place in the list.
     */
    static const char KIND_ERROR[] =
        "Invalid parameter type for 'null', expected: BlockDirtyBitmapOrStr";
    struct Case {
        const char *json;
        const char *error;
    } cases[] = {
        {R"(["b0", 5])", KIND_ERROR},
        {R"(["b0", true])", KIND_ERROR},
        {R"(["b0", null])", KIND_ERROR},
        {R"(["b0", ["b1"]])", KIND_ERROR},
        {R"(["b0", {"node": "n1"}])", "Parameter '[1].name' is missing"},
        {R"(["b0", {"node": "n1", "name": "b1", "size": 1}])",
         "Parameter '[1].size' is unexpected"},
    };
    // Each list starts with the good element 'b0', so one built element has to be freed when the
    // second fails. A dictionary does select the record form, which is why the last two rows
    // complain about a member and not about the element's kind.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(read_error(visit_type_BlockDirtyBitmapOrStrList, c.json), c.error);
    }
}

// --- Recursive records --------------------------------------------------------

/*
 * A tree read from json is written back as the same nested dictionaries, a
 * clone writes the same, and each is freed as one tree (LSan).
 */
template <typename T>
void check_tree(bool (*visit)(Visitor *, const char *, T **, Error **), void (*free)(T *),
                const char *json)
{
    T *tree = read_json(visit, json, &error_abort);
    ASSERT_NE(tree, nullptr);
    EXPECT_TRUE(same_json(write_value(visit, tree), json));

    Visitor *v = yapi_clone_visitor_new();
    // The visit is given the source through copy and replaces that pointer with the new tree. Were
    // copy still equal to tree, the two frees below would hit the same memory.
    T *copy = tree;
    EXPECT_TRUE(visit(v, nullptr, &copy, &error_abort));
    visit_free(v);
    EXPECT_NE(copy, tree);
    // Freed before the clone is written: a string or subrecord shared by the two would then be
    // read after its release. free is the function passed in, not the C library's.
    free(tree);
    EXPECT_TRUE(same_json(write_value(visit, copy), json));
    free(copy);
}

TEST(BlockCoreSchemaTrees, image_chain_of_three)
{
    static const char JSON[] = R"({"filename": "top.qcow2", "format": "qcow2",
        "virtual-size": 65536, "backing-filename": "mid.qcow2",
        "backing-image": {"filename": "mid.qcow2", "format": "qcow2", "virtual-size": 65536,
            "backing-image": {"filename": "base.raw", "format": "raw", "virtual-size": 65536}}})";
    check_tree(visit_type_ImageInfo, yapi_free_ImageInfo, JSON);

    // Read again to check the typed pointers, which the JSON comparison does not look at. The
    // asserts come first because each level is dereferenced; the chain ends in a null
    // backing_image.
    ImageInfo *top = read_json(visit_type_ImageInfo, JSON, &error_abort);
    ASSERT_NE(top->backing_image, nullptr);
    ASSERT_NE(top->backing_image->backing_image, nullptr);
    EXPECT_STREQ(top->backing_image->backing_image->filename, "base.raw");
    EXPECT_EQ(top->backing_image->backing_image->backing_image, nullptr);
    yapi_free_ImageInfo(top);
}

TEST(BlockCoreSchemaTrees, statistics_of_a_parent_with_a_backing_child)
{
    /* The smallest statistics: all counters, no intervals. */
    std::string stats = R"({"account_invalid": false, "account_failed": true,
                            "timed_stats": [])";
    // The counters are mandatory, so the text must name all 29; with the two account flags and
    // timed_stats they make the same 32 keys as the zeroed record writes.
    for (const char *counter : {"rd_bytes",
                                "wr_bytes",
                                "zone_append_bytes",
                                "unmap_bytes",
                                "rd_operations",
                                "wr_operations",
                                "zone_append_operations",
                                "flush_operations",
                                "unmap_operations",
                                "rd_total_time_ns",
                                "wr_total_time_ns",
                                "zone_append_total_time_ns",
                                "flush_total_time_ns",
                                "unmap_total_time_ns",
                                "wr_highest_offset",
                                "rd_merged",
                                "wr_merged",
                                "zone_append_merged",
                                "unmap_merged",
                                "failed_rd_operations",
                                "failed_wr_operations",
                                "failed_zone_append_operations",
                                "failed_flush_operations",
                                "failed_unmap_operations",
                                "invalid_rd_operations",
                                "invalid_wr_operations",
                                "invalid_zone_append_operations",
                                "invalid_flush_operations",
                                "invalid_unmap_operations"}) {
        // Each turn adds a piece such as , "rd_bytes": 7 and the leading comma fits because the
        // object was left open after timed_stats.
        stats += std::string(", \"") + counter + "\": 7";
    }
    stats += "}";
    // One block of statistics is pasted in at three depths: d0, its parent file0, and base0 as the
    // backing of that parent. driver-specific appears at the innermost level alone. The four
    // closing braces end driver-specific, backing, parent and the whole.
    std::string json = R"({"device": "d0", "stats": )" + stats +
                       R"(, "parent": {"node-name": "file0", "stats": )" + stats +
                       R"(, "backing": {"node-name": "base0", "stats": )" + stats +
                       R"(, "driver-specific": {"driver": "file", "discard-nb-ok": 1,
                           "discard-nb-failed": 0, "discard-bytes-ok": 4096}}}})";
    check_tree(visit_type_BlockStats, yapi_free_BlockStats, json.c_str());
}

TEST(BlockCoreSchemaTrees, graph_two_levels_deep)
{
    // The recursion passes through two types in turn: a node holds a list of children, and a child
    // holds a node in info. Leaves carry an empty children list, since that member is mandatory.
    check_tree(visit_type_BlockGraphInfo, yapi_free_BlockGraphInfo, R"({
        "filename": "top.qcow2", "format": "qcow2", "virtual-size": 65536,
        "children": [
            {"name": "file", "info": {"filename": "top.qcow2", "format": "file",
                                      "virtual-size": 327680, "children": []}},
            {"name": "backing", "info": {"filename": "base.qcow2", "format": "qcow2",
                "virtual-size": 65536, "children": [
                    {"name": "file", "info": {"filename": "base.qcow2", "format": "file",
                                              "virtual-size": 196608, "children": []}}]}}]})");
}

// --- Throttle groups ------------------------------------------------------------

/* Every "x-" member's presence flag, in member order. */
bool ThrottleGroupProperties::*const X_FLAGS[] = {
    &ThrottleGroupProperties::has_x_iops_total,
    &ThrottleGroupProperties::has_x_iops_total_max,
    &ThrottleGroupProperties::has_x_iops_total_max_length,
    &ThrottleGroupProperties::has_x_iops_read,
    &ThrottleGroupProperties::has_x_iops_read_max,
    &ThrottleGroupProperties::has_x_iops_read_max_length,
    &ThrottleGroupProperties::has_x_iops_write,
    &ThrottleGroupProperties::has_x_iops_write_max,
    &ThrottleGroupProperties::has_x_iops_write_max_length,
    &ThrottleGroupProperties::has_x_bps_total,
    &ThrottleGroupProperties::has_x_bps_total_max,
    &ThrottleGroupProperties::has_x_bps_total_max_length,
    &ThrottleGroupProperties::has_x_bps_read,
    &ThrottleGroupProperties::has_x_bps_read_max,
    &ThrottleGroupProperties::has_x_bps_read_max_length,
    &ThrottleGroupProperties::has_x_bps_write,
    &ThrottleGroupProperties::has_x_bps_write_max,
    &ThrottleGroupProperties::has_x_bps_write_max_length,
    &ThrottleGroupProperties::has_x_iops_size,
};

class SchemaThrottleGroup : public testing::Test {
protected:
    CompatibilityPolicy policy = {};
};

TEST_F(SchemaThrottleGroup, limits_alone_pass_a_policy_that_rejects_unstable_input)
{
    policy.unstable_input = COMPAT_POLICY_INPUT_REJECT;
    ThrottleGroupProperties *props =
        read_json(visit_type_ThrottleGroupProperties, R"({"limits": {"iops-total": 100}})",
                  &error_abort, &policy);
    ASSERT_NE(props->limits, nullptr);
    EXPECT_TRUE(props->limits->has_iops_total);
    EXPECT_EQ(props->limits->iops_total, 100);
    EXPECT_FALSE(props->limits->has_iops_total_max || props->limits->has_bps_total ||
                 props->limits->has_iops_size);
    // Walks the presence flags through member pointers. limits has an iops-total of its own, and
    // the nested value must not end up in the x- member with a similar name.
    for (bool ThrottleGroupProperties::*flag : X_FLAGS) {
        EXPECT_FALSE(props->*flag);
    }
    yapi_free_ThrottleGroupProperties(props);
}

TEST_F(SchemaThrottleGroup, unstable_member_follows_the_input_policy)
{
    // The two rates are different members: bps-read inside limits is 1, x-bps-read beside it is
    // 4096. Unequal values show which one was read.
    static const char JSON[] = R"({"limits": {"bps-read": 1}, "x-bps-read": 4096})";

    ThrottleGroupProperties *props =
        read_json(visit_type_ThrottleGroupProperties, JSON, &error_abort, &policy);
    EXPECT_TRUE(props->has_x_bps_read);
    EXPECT_EQ(props->x_bps_read, 4096);
    yapi_free_ThrottleGroupProperties(props);

    /* The limits read before the refusal are freed with the record (ASan). */
    policy.unstable_input = COMPAT_POLICY_INPUT_REJECT;
    EXPECT_EQ(read_error(visit_type_ThrottleGroupProperties, JSON, &policy),
              "Unstable parameter x-bps-read disabled by policy");
}

TEST_F(SchemaThrottleGroup, hidden_unstable_members_are_skipped_on_output)
{
    ThrottleGroupProperties *props =
        read_json(visit_type_ThrottleGroupProperties,
                  R"({"limits": {"iops-size": 512}, "x-iops-total": 10, "x-iops-size": 4096})",
                  &error_abort);
    // Written without a policy, the unstable keys appear; this is the baseline for the hidden
    // output.
    EXPECT_TRUE(same_json(write_value(visit_type_ThrottleGroupProperties, props),
                          R"({"limits": {"iops-size": 512}, "x-iops-total": 10,
                              "x-iops-size": 4096})"));
    policy.unstable_output = COMPAT_POLICY_OUTPUT_HIDE;
    // Hiding affects the output alone: props still has its flags and values set, but the x- keys
    // are skipped. iops-size in limits stays, though x-iops-size goes.
    EXPECT_TRUE(same_json(write_value(visit_type_ThrottleGroupProperties, props, &policy),
                          R"({"limits": {"iops-size": 512}})"));
    yapi_free_ThrottleGroupProperties(props);
}

} // namespace

} // namespace schema_block_core_test
