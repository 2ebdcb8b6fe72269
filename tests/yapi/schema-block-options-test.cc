/*
 * The node options of the block-core module, one branch per driver name:
 * each branch read from its required members and from a maximal value,
 * written back at the level of the common members and in their order, with
 * the branch storage holding the branch type's record; the members that the
 * compatibility policy governs (unstable driver options, the deprecated
 * device name of the tray and medium commands); and node and image options
 * read from flat dotted keys with string scalars.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/error.h"
#include "tests/support/recording-visitor.h"
#include "tests/support/schema-cases.h"
#include "tests/support/schema-json.h"
#include "tests/support/schema-record.h"
#include "yapi/yapi-visit-block-core.h"
#include "yapi/yapi-visit-block.h"
#include "yobject/block-ydict.h"
#include "yobject/ydict.h"

namespace schema_block_options_test {

namespace {

using Keys = std::vector<std::string>;

// The returned reference is usable even when the table is missing. The failure is recorded without
// leaving the function, and the empty table that comes back lets find_case loop over nothing and
// report the missing type by name.
const SchemaModuleCases &block_core()
{
    const SchemaModuleCases *module = SchemaModuleCases::find("block-core");
    if (!module) {
        ADD_FAILURE() << "no test table for block-core";
        /* Registers itself among the tables, which the table count then shows. */
        static const SchemaModuleCases none("none", {}, {});
        return none;
    }
    return *module;
}

/* The generated case of a type (a union's by its variant label). */
const SchemaCase *find_case(const std::string &type, const std::string &variant = "")
{
    // Both strings must match, so a plain type is found with the default empty variant, while a
    // union case needs its label as well: "BlockdevOptions" with "driver=qcow2" finds that one
    // sample.
    for (const SchemaCase &c : block_core().cases()) {
        if (type == c.type && variant == c.variant) {
            return &c;
        }
    }
    // ADD_FAILURE marks the test as failed but does not return, so the null result is what stops
    // the per-driver read tests at their ASSERT.
    ADD_FAILURE() << "no case " << type << " " << variant;
    return nullptr;
}

// --- One branch per driver ----------------------------------------------------

const Keys COMMON_KEYS = {
    "driver",         "node-name",
    "discard",        "cache",
    "active",         "read-only",
    "auto-read-only", "force-share",
    "detect-zeroes",  "__fz_migration-ignore-bitmaps",
};

// One row feeds several tests. The required text has no braces, so it can be appended after the
// common members or wrapped in braces to stand for the branch alone. It is empty for the two null
// drivers, and the joining comma is then left out, since a trailing one would spoil the JSON.
struct DriverRow {
    BlockdevDriver driver;
    // Looked up through find_case with no variant. Several drivers may name the same branch type,
    // as the generic format ones do.
    const char *branch;
    /* The branch's required members, as JSON members. */
    const char *required;
    // Given in the order the branch visits them, not in the order of the JSON text. The order test
    // compares against this list directly.
    Keys required_keys;
};

// Rows stand in enum order because keys_of indexes the table by driver value. Rows with two or
// more required members write them in the JSON in reverse visit order, so output that merely
// echoed the input order would fail: gluster is given server, path, volume and must be visited as
// volume, path, server. Keep that reversal when adding a row.
const DriverRow DRIVERS[] = {
    {BLOCKDEV_DRIVER_BLKDEBUG, "BlockdevOptionsBlkdebug", R"("image": "n0")", {"image"}},
    {BLOCKDEV_DRIVER_BLKLOGWRITES,
     "BlockdevOptionsBlklogwrites",
     R"("log": "n1", "file": "n0")",
     {"file", "log"}},
    {BLOCKDEV_DRIVER_BLKREPLAY, "BlockdevOptionsBlkreplay", R"("image": "n0")", {"image"}},
    {BLOCKDEV_DRIVER_BLKVERIFY,
     "BlockdevOptionsBlkverify",
     R"("raw": "n1", "test": "n0")",
     {"test", "raw"}},
    {BLOCKDEV_DRIVER_BOCHS, "BlockdevOptionsGenericFormat", R"("file": "n0")", {"file"}},
    {BLOCKDEV_DRIVER_CLOOP, "BlockdevOptionsGenericFormat", R"("file": "n0")", {"file"}},
    {BLOCKDEV_DRIVER_COMPRESS, "BlockdevOptionsGenericFormat", R"("file": "n0")", {"file"}},
    {BLOCKDEV_DRIVER_COPY_BEFORE_WRITE,
     "BlockdevOptionsCbw",
     R"("target": "n1", "file": "n0")",
     {"file", "target"}},
    {BLOCKDEV_DRIVER_COPY_ON_READ, "BlockdevOptionsCor", R"("file": "n0")", {"file"}},
    {BLOCKDEV_DRIVER_DMG, "BlockdevOptionsGenericFormat", R"("file": "n0")", {"file"}},
    {BLOCKDEV_DRIVER_FILE, "BlockdevOptionsFile", R"("filename": "disk.img")", {"filename"}},
    {BLOCKDEV_DRIVER_SNAPSHOT_ACCESS,
     "BlockdevOptionsGenericFormat",
     R"("file": "n0")",
     {"file"}},
    {BLOCKDEV_DRIVER_FTP, "BlockdevOptionsCurlFtp", R"("url": "ftp://h/i")", {"url"}},
    {BLOCKDEV_DRIVER_FTPS, "BlockdevOptionsCurlFtps", R"("url": "ftps://h/i")", {"url"}},
    {BLOCKDEV_DRIVER_GLUSTER,
     "BlockdevOptionsGluster",
     R"("server": [{"type": "unix", "path": "/run/g"}], "path": "i", "volume": "v")",
     {"volume", "path", "server"}},
    {BLOCKDEV_DRIVER_HOST_CDROM,
     "BlockdevOptionsFile",
     R"("filename": "/dev/sr0")",
     {"filename"}},
    {BLOCKDEV_DRIVER_HOST_DEVICE,
     "BlockdevOptionsFile",
     R"("filename": "/dev/sda")",
     {"filename"}},
    {BLOCKDEV_DRIVER_HTTP, "BlockdevOptionsCurlHttp", R"("url": "http://h/i")", {"url"}},
    {BLOCKDEV_DRIVER_HTTPS, "BlockdevOptionsCurlHttps", R"("url": "https://h/i")", {"url"}},
    {BLOCKDEV_DRIVER_IO_URING,
     "BlockdevOptionsIoUring",
     R"("filename": "disk.img")",
     {"filename"}},
    {BLOCKDEV_DRIVER_ISCSI,
     "BlockdevOptionsIscsi",
     R"("target": "iqn.t", "portal": "h:3260", "transport": "tcp")",
     {"transport", "portal", "target"}},
    {BLOCKDEV_DRIVER_LUKS, "BlockdevOptionsLUKS", R"("file": "n0")", {"file"}},
    {BLOCKDEV_DRIVER_NBD,
     "BlockdevOptionsNbd",
     R"("server": {"type": "unix", "path": "/s"})",
     {"server"}},
    {BLOCKDEV_DRIVER_NFS,
     "BlockdevOptionsNfs",
     R"("path": "/e/i", "server": {"type": "inet", "host": "h"})",
     {"server", "path"}},
    {BLOCKDEV_DRIVER_NULL_AIO, "BlockdevOptionsNull", "", {}},
    {BLOCKDEV_DRIVER_NULL_CO, "BlockdevOptionsNull", "", {}},
    {BLOCKDEV_DRIVER_NVME,
     "BlockdevOptionsNVMe",
     R"("namespace": 1, "device": "0000:01:00.0")",
     {"device", "namespace"}},
    {BLOCKDEV_DRIVER_NVME_IO_URING,
     "BlockdevOptionsNvmeIoUring",
     R"("path": "/dev/ng0n1")",
     {"path"}},
    {BLOCKDEV_DRIVER_PARALLELS, "BlockdevOptionsGenericFormat", R"("file": "n0")", {"file"}},
    {BLOCKDEV_DRIVER_PREALLOCATE, "BlockdevOptionsPreallocate", R"("file": "n0")", {"file"}},
    {BLOCKDEV_DRIVER_QCOW, "BlockdevOptionsQcow", R"("file": "n0")", {"file"}},
    {BLOCKDEV_DRIVER_QCOW2, "BlockdevOptionsQcow2", R"("file": "n0")", {"file"}},
    {BLOCKDEV_DRIVER_QED, "BlockdevOptionsGenericCOWFormat", R"("file": "n0")", {"file"}},
    {BLOCKDEV_DRIVER_QUORUM,
     "BlockdevOptionsQuorum",
     R"("vote-threshold": 2, "children": ["n0", "n1", "n2"])",
     {"children", "vote-threshold"}},
    {BLOCKDEV_DRIVER_RAW, "BlockdevOptionsRaw", R"("file": "n0")", {"file"}},
    {BLOCKDEV_DRIVER_RBD,
     "BlockdevOptionsRbd",
     R"("image": "i", "pool": "p")",
     {"pool", "image"}},
    {BLOCKDEV_DRIVER_SSH,
     "BlockdevOptionsSsh",
     R"("path": "/i", "server": {"host": "h", "port": "22"})",
     {"server", "path"}},
    {BLOCKDEV_DRIVER_THROTTLE,
     "BlockdevOptionsThrottle",
     R"("file": "n0", "throttle-group": "g0")",
     {"throttle-group", "file"}},
    {BLOCKDEV_DRIVER_VDI, "BlockdevOptionsGenericFormat", R"("file": "n0")", {"file"}},
    {BLOCKDEV_DRIVER_VHDX, "BlockdevOptionsGenericFormat", R"("file": "n0")", {"file"}},
    {BLOCKDEV_DRIVER_VIRTIO_BLK_VFIO_PCI,
     "BlockdevOptionsVirtioBlkVfioPci",
     R"("path": "/sys/bus/pci/devices/0000:00:01.0")",
     {"path"}},
    {BLOCKDEV_DRIVER_VIRTIO_BLK_VHOST_USER,
     "BlockdevOptionsVirtioBlkVhostUser",
     R"("path": "/run/vu.sock")",
     {"path"}},
    {BLOCKDEV_DRIVER_VIRTIO_BLK_VHOST_VDPA,
     "BlockdevOptionsVirtioBlkVhostVdpa",
     R"("path": "/dev/vhost-vdpa-0")",
     {"path"}},
    {BLOCKDEV_DRIVER_VMDK, "BlockdevOptionsGenericCOWFormat", R"("file": "n0")", {"file"}},
    {BLOCKDEV_DRIVER_VPC, "BlockdevOptionsGenericFormat", R"("file": "n0")", {"file"}},
    {BLOCKDEV_DRIVER_VVFAT, "BlockdevOptionsVVFAT", R"("dir": "/srv/fat")", {"dir"}},
};

const SchemaRecord OPTIONS = SCHEMA_RECORD(BlockdevOptions);

/* What the branch storage of opts holds, written as the branch type. */
YObject *write_branch(const SchemaCase &branch, BlockdevOptions *opts)
{
    // Filled in by visit_complete, and null until then.
    YObject *out = nullptr;
    Visitor *v = yobject_output_visitor_new(&out);

    // The null object and zero size mean that no record is allocated here. The call only opens a
    // dict for the branch members to be written into, since the members function visits fields
    // without a struct of its own.
    EXPECT_TRUE(visit_start_struct(v, nullptr, nullptr, 0, &error_abort));
    // The arms of a union share one address, so &opts->u serves as a pointer to whichever branch
    // record is active. This holds only if the case passed in is the one for opts->driver, since
    // another type's visitor would read the same bytes under the wrong layout.
    EXPECT_TRUE(branch.members(v, &opts->u, &error_abort));
    visit_end_struct(v, nullptr);
    // Completion has to come before visit_free, because it is the step that hands the finished
    // tree to out.
    visit_complete(v, &out);
    visit_free(v);
    return out;
}

/* The members of the branch type's maximal sample, in visit order. */
Keys branch_keys(const SchemaCase &branch)
{
    // The sample is first built into a real record, then that record is walked by a recording
    // visitor. The names therefore come from the visit functions and not from the order of the
    // JSON text. As the sample is maximal, optional members are included.
    YObject *value = yobject_from_json(branch.json, &error_abort);
    Visitor *in = yobject_input_visitor_new(value);
    void *obj = nullptr;
    EXPECT_TRUE(branch.visit(in, nullptr, &obj, &error_abort));
    visit_free(in);
    yobject_unref(value);

    Visitor *v = recording_visitor_new();
    EXPECT_TRUE(branch.visit(v, nullptr, &obj, &error_abort));
    // The names are copied out before the visitor that collected them is freed.
    Keys keys = recording_visitor_members(v);
    visit_free(v);
    branch.free(obj);
    return keys;
}

TEST(BlockOptionsBranches, table_covers_every_driver_once_in_order)
{
    // This has to be an ASSERT: with fewer rows than drivers the loop below would read past the
    // end of the table.
    ASSERT_EQ(G_N_ELEMENTS(DRIVERS), static_cast<size_t>(BLOCKDEV_DRIVER__MAX));
    for (int i = 0; i < BLOCKDEV_DRIVER__MAX; i++) {
        // A swapped or repeated row shows up here as a driver that differs from its index, before
        // it can mislead the tests that index DRIVERS.
        EXPECT_EQ(DRIVERS[i].driver, i);
    }
}

TEST(BlockOptionsBranches, required_members_read_into_the_branch_and_write_back_flat)
{
    for (const DriverRow &row : DRIVERS) {
        // The lookup table turns the enum value into the name used in JSON, which also labels any
        // failure in this round.
        const char *name = BlockdevDriver_lookup.array[row.driver];
        SCOPED_TRACE(name);
        const SchemaCase *branch = find_case(row.branch);
        ASSERT_NE(branch, nullptr);

        /* The common members come out in their own order, not the input's. */
        std::string json = std::string(R"({"read-only": true, "driver": ")") + name +
                           R"(", "node-name": "node0")" + (*row.required ? ", " : "") +
                           row.required + "}";
        // For blkverify the text read is read-only, driver, node-name, raw, test, in that order.
        // Reading with error_abort makes any refusal end the run at once.
        BlockdevOptions *opts =
            read_json(visit_type_BlockdevOptions, json.c_str(), &error_abort);
        ASSERT_NE(opts, nullptr);
        EXPECT_EQ(opts->driver, row.driver);
        // The three common members given in the input are expected in schema order, followed by
        // the branch's own. For blkverify that gives driver, node-name, read-only, test, raw.
        Keys want = {"driver", "node-name", "read-only"};
        want.insert(want.end(), row.required_keys.begin(), row.required_keys.end());
        EXPECT_EQ(visit_order(visit_type_BlockdevOptions, opts), want);

        // The branch must hold the required members and nothing else, so a common member that
        // strayed into it would make the comparison fail. For the null drivers the expected text
        // is just {}.
        std::string branch_json = std::string("{") + row.required + "}";
        EXPECT_TRUE(same_json(write_branch(*branch, opts), branch_json.c_str()));
        // The whole record is written flat, with no nested object for the branch. Order plays no
        // part in this comparison, as json lists the members differently from the visit; the
        // visit_order check above covers that.
        EXPECT_TRUE(same_json(write_value(visit_type_BlockdevOptions, opts), json.c_str()));
        yapi_free_BlockdevOptions(opts);
    }
}

TEST(BlockOptionsBranches, maximal_members_follow_the_common_ones_at_one_level)
{
    for (const DriverRow &row : DRIVERS) {
        std::string name = BlockdevDriver_lookup.array[row.driver];
        SCOPED_TRACE(name);
        // Union samples are labelled by discriminator and value, so the null-co row looks for
        // "driver=null-co".
        const SchemaCase *whole = find_case("BlockdevOptions", "driver=" + name);
        const SchemaCase *branch = find_case(row.branch);
        // Both pointers are dereferenced below, so either lookup failing has to end the test here.
        ASSERT_TRUE(whole && branch);

        BlockdevOptions *opts =
            read_json(visit_type_BlockdevOptions, whole->json, &error_abort);
        ASSERT_NE(opts, nullptr);
        // Only the outer names count: cache is in the common list, but the members inside it are
        // not. The branch names are appended with no wrapper name between, which is what places
        // them at the same level as the common ones.
        Keys want = COMMON_KEYS;
        Keys own = branch_keys(*branch);
        want.insert(want.end(), own.begin(), own.end());
        EXPECT_EQ(visit_order(visit_type_BlockdevOptions, opts), want);
        /* The branch storage holds the branch type's maximal value. */
        EXPECT_TRUE(same_json(write_branch(*branch, opts), branch->json));
        yapi_free_BlockdevOptions(opts);
    }
}

TEST(BlockOptionsBranches, shared_and_related_branches_take_the_same_members)
{
    // Indexing by enum value is valid only while the table keeps enum order, which the first test
    // of this group checks.
    auto keys_of = [](BlockdevDriver driver) {
        return branch_keys(*find_case(DRIVERS[driver].branch));
    };
    // The ftp branch has a type of its own but should add nothing to the base that no driver row
    // names directly.
    EXPECT_EQ(keys_of(BLOCKDEV_DRIVER_FTP), branch_keys(*find_case("BlockdevOptionsCurlBase")));
    EXPECT_EQ(keys_of(BLOCKDEV_DRIVER_HOST_CDROM), keys_of(BLOCKDEV_DRIVER_FILE));
    EXPECT_EQ(keys_of(BLOCKDEV_DRIVER_HOST_DEVICE), keys_of(BLOCKDEV_DRIVER_FILE));
    EXPECT_EQ(keys_of(BLOCKDEV_DRIVER_NULL_AIO), keys_of(BLOCKDEV_DRIVER_NULL_CO));

    // Names are collected over the whole table instead of checking the expected drivers alone, so
    // a member that appears in an unexpected branch fails too. The lists come out in table order,
    // hence ftps before https.
    std::vector<std::string> with_sslverify, with_cookie;
    for (const DriverRow &row : DRIVERS) {
        Keys keys = keys_of(row.driver);
        auto has = [&](const char *key) {
            return std::find(keys.begin(), keys.end(), key) != keys.end();
        };
        if (has("sslverify")) {
            with_sslverify.push_back(BlockdevDriver_lookup.array[row.driver]);
        }
        // A driver is listed only if it has both members; one with a single member of the pair
        // would be left out of the list.
        if (has("cookie") && has("cookie-secret")) {
            with_cookie.push_back(BlockdevDriver_lookup.array[row.driver]);
        }
    }
    EXPECT_EQ(with_sslverify, (std::vector<std::string>{"ftps", "https"}));
    EXPECT_EQ(with_cookie, (std::vector<std::string>{"http", "https"}));
}

// --- Members under the compatibility policy -----------------------------------

struct FeatureCase {
    // The name serves three purposes: the key deleted from the JSON, the name in the expected
    // error, and the name looked for in the recorded walk.
    const char *member;
    // Holds one feature bit, because other() and the choice of error text both expect a single
    // one.
    uint64_t feature;
    // Pairs the visit and free functions of a type, so one loop can handle both node options and
    // command arguments.
    SchemaRecord type;
    /* with the member; the member after it is present too */
    const char *with;
    // Shows that the walk continues after a hidden member instead of ending there.
    const char *next;
};

const FeatureCase FEATURE_CASES[] = {
    {"x-check-cache-dropped", YAPI_FEATURE_UNSTABLE, SCHEMA_RECORD(BlockdevOptions),
     R"({"driver": "file", "filename": "f", "x-check-cache-dropped": true,
         "__fz_thin-provisioned": true})",
     "__fz_thin-provisioned"},
    {"x-dirty-bitmap", YAPI_FEATURE_UNSTABLE, SCHEMA_RECORD(BlockdevOptions),
     R"({"driver": "nbd", "server": {"type": "unix", "path": "/s"},
         "x-dirty-bitmap": "b0", "reconnect-delay": 5})",
     "reconnect-delay"},
    {"device", YAPI_FEATURE_DEPRECATED, SCHEMA_ARGS(eject), R"({"device": "d0", "id": "cd0"})",
     "id"},
    {"device", YAPI_FEATURE_DEPRECATED, SCHEMA_ARGS(blockdev_open_tray),
     R"({"device": "d0", "id": "cd0", "force": true})", "id"},
    {"device", YAPI_FEATURE_DEPRECATED, SCHEMA_ARGS(blockdev_close_tray),
     R"({"device": "d0", "id": "cd0"})", "id"},
    {"device", YAPI_FEATURE_DEPRECATED, SCHEMA_ARGS(blockdev_change_medium),
     R"({"device": "d0", "id": "cd0", "filename": "f.iso"})", "id"},
};

/* json without its key member. */
std::string without(const char *json, const char *member)
{
    YObject *value = yobject_from_json(json, &error_abort);
    // Only a top-level key is removed, which suits these cases. Removing device from {"device":
    // "d0", "id": "cd0"} leaves {"id": "cd0"}.
    ydict_del(yobject_to<YDict>(value), member);
    GString *text = yobject_to_json(value);
    // The text is copied into the string first, since g_string_free with true releases the
    // character buffer as well.
    std::string out = text->str;
    g_string_free(text, true);
    yobject_unref(value);
    return out;
}

// The fixture holds only static helpers and no state. Policies are passed to each read or write
// explicitly, so one test cannot affect the next.
class BlockOptionsPolicy : public testing::Test {
protected:
    /* Refuses input, or hides output, of the members with the features. */
    static CompatibilityPolicy policy_on(uint64_t features, bool output)
    {
        // Only the fields of the chosen direction are assigned below; the rest keep their zero
        // initial value. Both features get an explicit setting, so the one not named in the mask
        // is accepted.
        CompatibilityPolicy policy = {};
        bool deprecated = features & YAPI_FEATURE_DEPRECATED;
        bool unstable = features & YAPI_FEATURE_UNSTABLE;
        if (output) {
            policy.deprecated_output =
                deprecated ? COMPAT_POLICY_OUTPUT_HIDE : COMPAT_POLICY_OUTPUT_ACCEPT;
            policy.unstable_output =
                unstable ? COMPAT_POLICY_OUTPUT_HIDE : COMPAT_POLICY_OUTPUT_ACCEPT;
        } else {
            policy.deprecated_input =
                deprecated ? COMPAT_POLICY_INPUT_REJECT : COMPAT_POLICY_INPUT_ACCEPT;
            policy.unstable_input =
                unstable ? COMPAT_POLICY_INPUT_REJECT : COMPAT_POLICY_INPUT_ACCEPT;
        }
        return policy;
    }

    static uint64_t other(uint64_t feature)
    {
        // The XOR clears the given bit from the pair and leaves the other, so deprecated becomes
        // unstable and the reverse. It works only when exactly one of the two bits is passed.
        return feature ^ (YAPI_FEATURE_DEPRECATED | YAPI_FEATURE_UNSTABLE);
    }
};

TEST_F(BlockOptionsPolicy, rejecting_input_refuses_the_member_only_when_present)
{
    for (const FeatureCase &c : FEATURE_CASES) {
        SCOPED_TRACE(c.with);
        CompatibilityPolicy reject = policy_on(c.feature, false);
        Error *err = nullptr;
        // A refused read must return null as well as set the error, so there is no record to free
        // on this path.
        EXPECT_EQ(read_json(c.type.visit, c.with, &err, &reject), nullptr);
        // The full message is compared. For eject it reads "Deprecated parameter device disabled
        // by policy".
        EXPECT_EQ(
            take_error(err),
            std::string(c.feature == YAPI_FEATURE_DEPRECATED ? "Deprecated" : "Unstable") +
                " parameter " + c.member + " disabled by policy");

        // The same strict policy is used again without the member. Since errors now abort, this
        // shows that the policy acts on a member's presence in the input and not on the type
        // having it.
        std::string absent = without(c.with, c.member);
        void *obj = read_json(c.type.visit, absent.c_str(), &error_abort, &reject);
        EXPECT_TRUE(same_json(write_value(c.type.visit, obj), absent.c_str()));
        c.type.free(obj);

        /* A policy on the other feature lets it through. */
        CompatibilityPolicy reject_other = policy_on(other(c.feature), false);
        obj = read_json(c.type.visit, c.with, &error_abort, &reject_other);
        EXPECT_TRUE(same_json(write_value(c.type.visit, obj), c.with));
        c.type.free(obj);
    }
}

TEST_F(BlockOptionsPolicy, skipping_output_leaves_the_member_out_and_goes_on)
{
    for (const FeatureCase &c : FEATURE_CASES) {
        SCOPED_TRACE(c.with);
        // Read with no policy given, so the record does contain the member and its absence from
        // the output can only come from the writing side.
        void *obj = read_json(c.type.visit, c.with, &error_abort);
        ASSERT_NE(obj, nullptr);

        CompatibilityPolicy hide = policy_on(c.feature, true);
        YObject *out = write_value(c.type.visit, obj, &hide);
        EXPECT_TRUE(ydict_haskey(yobject_to<YDict>(out), c.next));
        // Everything but the hidden member must still be written, not only the one named by next.
        EXPECT_TRUE(same_json(out, without(c.with, c.member).c_str()));

        // With only the other feature hidden the output must equal the full input, which shows
        // that the two settings are applied separately.
        CompatibilityPolicy hide_other = policy_on(other(c.feature), true);
        EXPECT_TRUE(same_json(write_value(c.type.visit, obj, &hide_other), c.with));

        /* The walk asks about the member, and only about it. */
        Visitor *v = recording_visitor_new();
        // The visit function takes the address of a pointer, so it is given a copy and obj stays
        // the handle that is freed at the end of the round.
        void *walked = obj;
        EXPECT_TRUE(c.type.visit(v, nullptr, &walked, &error_abort));
        std::string text = recording_visitor_text(v);
        visit_free(v);
        // The recorder prints the feature mask in decimal, so the expected text is built with
        // to_string from the same bit.
        std::string asked =
            std::string("policy_skip ") + c.member + " features=" + std::to_string(c.feature);
        EXPECT_NE(text.find(asked), std::string::npos) << text;
        // First and last occurrence being equal means there is at most one query. With no query at
        // all both would be npos and still match, so the check before this one is needed to prove
        // that it happened.
        EXPECT_EQ(text.find("policy_skip"), text.rfind("policy_skip")) << text;
        c.type.free(obj);
    }
}

// --- Flat options -------------------------------------------------------------

/* The record read from flat keys through the confused visitor. */
void *read_flat(const SchemaRecord &type, const char *flat_json)
{
    YObject *flat = yobject_from_json(flat_json, &error_abort);
    // Dots in the keys stand for nesting, so "cache.direct" is read as the member direct inside
    // cache.
    Visitor *v = yobject_input_visitor_new_flat_confused(yobject_to<YDict>(flat), &error_abort);
    void *obj = nullptr;
    EXPECT_TRUE(type.visit(v, nullptr, &obj, &error_abort));
    // The visitor is freed before the reference to the dict it was built from is dropped.
    visit_free(v);
    yobject_unref(flat);
    return obj;
}

/* Records read from the nested JSON and from each flat form are equal. */
void check_flat(const SchemaRecord &type, const char *nested,
                std::initializer_list<const char *> flats)
{
    // The nested form is read once as the reference, and each flat form is then measured against
    // it.
    void *want = read_json(type.visit, nested, &error_abort);
    ASSERT_NE(want, nullptr);
    for (const char *flat : flats) {
        SCOPED_TRACE(flat);
        void *got = read_flat(type, flat);
        ASSERT_NE(got, nullptr);
        // The records hold pointers to separately allocated parts, so they cannot be compared
        // directly. Each is written out as a tree and the trees are compared. The reference is
        // written anew each round because its tree is released at the end of the round.
        YObject *got_out = write_value(type.visit, got);
        YObject *want_out = write_value(type.visit, want);
        EXPECT_TRUE(yobject_is_equal(got_out, want_out));
        yobject_unref(got_out);
        yobject_unref(want_out);
        type.free(got);
    }
    type.free(want);
}

TEST(BlockOptionsFlat, node_options_with_definitions_three_levels_deep)
{
    // The middle layer names its file by a plain string while the top and base layers define
    // theirs inline, so both forms of a reference are read at different depths.
    static const char NESTED[] = R"({"driver": "qcow2", "node-name": "top", "read-only": true,
        "cache": {"direct": true}, "l2-cache-size": 1048576,
        "file": {"driver": "file", "filename": "top.qcow2", "aio": "native"},
        "overlap-check": {"template": "all", "main-header": false},
        "backing": {"driver": "qcow2", "file": "mid-file",
            "backing": {"driver": "qcow2",
                "file": {"driver": "file", "filename": "base.qcow2", "locking": "off"}}}})";
    // The first form gives each scalar as a string, so "on" must become true, "off" false and
    // "1048576" the integer.
    check_flat(OPTIONS, NESTED,
               {R"({"driver": "qcow2", "node-name": "top", "read-only": "on",
                    "cache.direct": "on", "l2-cache-size": "1048576",
                    "file.driver": "file", "file.filename": "top.qcow2", "file.aio": "native",
                    "overlap-check.template": "all", "overlap-check.main-header": "off",
                    "backing.driver": "qcow2", "backing.file": "mid-file",
                    "backing.backing.driver": "qcow2", "backing.backing.file.driver": "file",
                    "backing.backing.file.filename": "base.qcow2",
                    "backing.backing.file.locking": "off"})",
                /* Typed scalars are read as their text. */
                R"({"driver": "qcow2", "node-name": "top", "read-only": true,
                    "cache.direct": true, "l2-cache-size": 1048576,
                    "file.driver": "file", "file.filename": "top.qcow2", "file.aio": "native",
                    "overlap-check.template": "all", "overlap-check.main-header": false,
                    "backing.driver": "qcow2", "backing.file": "mid-file",
                    "backing.backing.driver": "qcow2", "backing.backing.file.driver": "file",
                    "backing.backing.file.filename": "base.qcow2",
                    "backing.backing.file.locking": "off"})"});

    // Equal output would not show where the values are stored, so this part follows the pointers
    // of the record itself, down two backing layers to the file node.
    auto *opts = static_cast<BlockdevOptions *>(
        read_flat(OPTIONS, R"({"driver": "qcow2", "file": "f0", "backing.driver": "qcow2",
                     "backing.file": "f1", "backing.backing.driver": "qcow2",
                     "backing.backing.file.driver": "file",
                     "backing.backing.file.filename": "base.qcow2"})"));
    ASSERT_NE(opts, nullptr);
    // These pointers point into opts and are not freed on their own; the single free at the end
    // releases the whole tree.
    const BlockdevRefOrNull *mid = opts->u.qcow2.backing;
    // The type has to be checked before the definition arm is read, because a reference given as a
    // string uses another arm of the same union. The "backing.driver" key is what turns this level
    // into a dict.
    ASSERT_EQ(mid->type, YTYPE_YDICT);
    const BlockdevRefOrNull *base = mid->u.definition.u.qcow2.backing;
    ASSERT_EQ(base->type, YTYPE_YDICT);
    // The top and middle layers give file as a string, but here "backing.backing.file.driver"
    // makes it an inline definition, so this one is a dict too.
    const BlockdevRef *leaf = base->u.definition.u.qcow2.file;
    ASSERT_EQ(leaf->type, YTYPE_YDICT);
    EXPECT_EQ(leaf->u.definition.driver, BLOCKDEV_DRIVER_FILE);
    EXPECT_STREQ(leaf->u.definition.u.file.filename, "base.qcow2");
    yapi_free_BlockdevOptions(opts);
}

TEST(BlockOptionsFlat, image_creation_options)
{
    const SchemaRecord create = SCHEMA_RECORD(BlockdevCreateOptions);
    // The encryption settings are a nested record chosen by its own format member, so both the
    // chooser and the chosen members have to be found under the "encrypt." prefix.
    check_flat(create,
               R"({"driver": "qcow2", "file": "n0", "size": 1048576, "cluster-size": 65536,
                   "lazy-refcounts": true, "version": "v3",
                   "encrypt": {"format": "luks", "key-secret": "sec0", "iter-time": 10}})",
               {R"({"driver": "qcow2", "file": "n0", "size": "1048576",
                    "cluster-size": "65536", "lazy-refcounts": "on", "version": "v3",
                    "encrypt.format": "luks", "encrypt.key-secret": "sec0",
                    "encrypt.iter-time": "10"})",
                R"({"driver": "qcow2", "file": "n0", "size": 1048576, "cluster-size": 65536,
                    "lazy-refcounts": true, "version": "v3", "encrypt.format": "luks",
                    "encrypt.key-secret": "sec0", "encrypt.iter-time": 10})"});
    // Numeric key parts build a list: "extents.0" becomes the string e1, and the two "extents.1."
    // keys together become the second element, a file definition. One list thus mixes a plain
    // reference with an inline node.
    check_flat(create,
               R"({"driver": "vmdk", "file": "n0", "size": 1048576, "zeroed-grain": false,
                   "extents": ["e1", {"driver": "file", "filename": "e2.vmdk"}]})",
               {R"({"driver": "vmdk", "file": "n0", "size": "1048576", "zeroed-grain": "off",
                    "extents.0": "e1", "extents.1.driver": "file",
                    "extents.1.filename": "e2.vmdk"})"});
}

} // namespace

} // namespace schema_block_options_test
