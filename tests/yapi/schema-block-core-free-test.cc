/*
 * The deallocators of every block-core type and of the "block" module's
 * reservation-manager records, named one by one (a missing one fails to
 * link). Each must free a maximal record, a record that an input visit
 * left half built, and accept null; LeakSanitizer checks that nothing stays
 * behind. A union frees only the branch it selects, and the null form of a
 * node reference gives back its reference to the null value. The maximal
 * values come from the modules' generated test tables, which must list no
 * deallocator that is not named here.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "tests/support/recording-visitor.h"
#include "tests/support/schema-cases.h"
#include "yapi/yapi-visit-block-core.h"
#include "yapi/yapi-visit-block.h"
#include "yapi/yobject-input-visitor.h"
#include "yobject/json-parser.h"
#include "yobject/ydict.h"
#include "yobject/ylist.h"
#include "yobject/ynull.h"

namespace schema_block_core_free_test {

namespace {

struct FreeCase {
    const char *type;
    void (*free)(void *obj);
};

/* The deallocator takes the record by value: the caller's pointer cannot change. */
template <typename T, void (*FREE)(T *)>
constexpr FreeCase free_case(const char *type)
{
    return {type, [](void *obj) { FREE(static_cast<T *>(obj)); }};
}

#define FREE_CASE(T) free_case<T, yapi_free_##T>(#T)

const FreeCase FREE_CASES[] = {
    /* Images and nodes */
    FREE_CASE(SnapshotInfo),
    FREE_CASE(ImageInfoSpecificQCow2EncryptionBase),
    FREE_CASE(ImageInfoSpecificQCow2),
    FREE_CASE(ImageInfoSpecificVmdk),
    FREE_CASE(VmdkExtentInfo),
    FREE_CASE(ImageInfoSpecificRbd),
    FREE_CASE(ImageInfoSpecificFile),
    FREE_CASE(ImageInfoSpecificQCow2Wrapper),
    FREE_CASE(ImageInfoSpecificVmdkWrapper),
    FREE_CASE(ImageInfoSpecificLUKSWrapper),
    FREE_CASE(ImageInfoSpecificRbdWrapper),
    FREE_CASE(ImageInfoSpecificFileWrapper),
    FREE_CASE(BlockLimitsInfo),
    FREE_CASE(BlockNodeInfo),
    FREE_CASE(ImageInfo),
    FREE_CASE(BlockChildInfo),
    FREE_CASE(BlockGraphInfo),
    FREE_CASE(ImageCheck),
    FREE_CASE(MapEntry),
    FREE_CASE(Qcow2BitmapInfo),
    FREE_CASE(BlockMeasureInfo),
    /* Devices, backends and statistics */
    FREE_CASE(BlockdevCacheInfo),
    FREE_CASE(BlockdevChild),
    FREE_CASE(BlockDeviceInfo),
    FREE_CASE(BlockDirtyInfo),
    FREE_CASE(BlockLatencyHistogramInfo),
    FREE_CASE(BlockInfo),
    FREE_CASE(BlockDeviceTimedStats),
    FREE_CASE(BlockDeviceStats),
    FREE_CASE(BlockStatsSpecificFile),
    FREE_CASE(BlockStatsSpecificNvme),
    FREE_CASE(BlockStats),
    /* Jobs and command arguments */
    FREE_CASE(BlockJobInfoMirror),
    FREE_CASE(BlockdevSnapshotSync),
    FREE_CASE(BlockdevSnapshot),
    FREE_CASE(BackupPerf),
    FREE_CASE(BackupCommon),
    FREE_CASE(DriveBackup),
    FREE_CASE(BlockdevBackup),
    FREE_CASE(XDbgBlockGraphNode),
    FREE_CASE(XDbgBlockGraphEdge),
    FREE_CASE(XDbgBlockGraph),
    FREE_CASE(DriveMirror),
    FREE_CASE(BlockJobChangeOptionsMirror),
    /* Dirty bitmaps and throttling */
    FREE_CASE(BlockDirtyBitmap),
    FREE_CASE(BlockDirtyBitmapAdd),
    FREE_CASE(BlockDirtyBitmapMergeExternalSource),
    FREE_CASE(BlockDirtyBitmapMerge),
    FREE_CASE(BlockDirtyBitmapSha256),
    FREE_CASE(BlockIOThrottle),
    FREE_CASE(ThrottleLimits),
    FREE_CASE(ThrottleGroupProperties),
    /* Node options */
    FREE_CASE(BlockdevCacheOptions),
    FREE_CASE(BlockdevOptionsFile),
    FREE_CASE(BlockdevOptionsNull),
    FREE_CASE(BlockdevOptionsNVMe),
    FREE_CASE(BlockdevOptionsVVFAT),
    FREE_CASE(BlockdevOptionsGenericFormat),
    FREE_CASE(BlockdevOptionsLUKS),
    FREE_CASE(BlockdevOptionsGenericCOWFormat),
    FREE_CASE(Qcow2OverlapCheckFlags),
    FREE_CASE(BlockdevOptionsQcow),
    FREE_CASE(BlockdevOptionsPreallocate),
    FREE_CASE(BlockdevOptionsQcow2),
    FREE_CASE(SshHostKeyHash),
    FREE_CASE(BlockdevOptionsSsh),
    FREE_CASE(BlkdebugInjectErrorOptions),
    FREE_CASE(BlkdebugSetStateOptions),
    FREE_CASE(BlockdevOptionsBlkdebug),
    FREE_CASE(BlockdevOptionsBlklogwrites),
    FREE_CASE(BlockdevOptionsBlkverify),
    FREE_CASE(BlockdevOptionsBlkreplay),
    FREE_CASE(BlockdevOptionsQuorum),
    FREE_CASE(BlockdevOptionsGluster),
    FREE_CASE(BlockdevOptionsIoUring),
    FREE_CASE(BlockdevOptionsNvmeIoUring),
    FREE_CASE(BlockdevOptionsVirtioBlkVfioPci),
    FREE_CASE(BlockdevOptionsVirtioBlkVhostUser),
    FREE_CASE(BlockdevOptionsVirtioBlkVhostVdpa),
    FREE_CASE(BlockdevOptionsIscsi),
    FREE_CASE(RbdEncryptionOptionsLUKSBase),
    FREE_CASE(RbdEncryptionCreateOptionsLUKSBase),
    FREE_CASE(RbdEncryptionOptionsLUKS),
    FREE_CASE(RbdEncryptionOptionsLUKS2),
    FREE_CASE(RbdEncryptionOptionsLUKSAny),
    FREE_CASE(RbdEncryptionCreateOptionsLUKS),
    FREE_CASE(RbdEncryptionCreateOptionsLUKS2),
    FREE_CASE(BlockdevOptionsRbd),
    FREE_CASE(NFSServer),
    FREE_CASE(BlockdevOptionsNfs),
    FREE_CASE(BlockdevOptionsCurlBase),
    FREE_CASE(BlockdevOptionsCurlHttp),
    FREE_CASE(BlockdevOptionsCurlHttps),
    FREE_CASE(BlockdevOptionsCurlFtp),
    FREE_CASE(BlockdevOptionsCurlFtps),
    FREE_CASE(BlockdevOptionsNbd),
    FREE_CASE(BlockdevOptionsRaw),
    FREE_CASE(BlockdevOptionsThrottle),
    FREE_CASE(BlockdevOptionsCor),
    FREE_CASE(BlockdevOptionsCbw),
    /* Creation, amendment, requests and parent links */
    FREE_CASE(BlockdevCreateOptionsFile),
    FREE_CASE(BlockdevCreateOptionsGluster),
    FREE_CASE(BlockdevCreateOptionsLUKS),
    FREE_CASE(BlockdevCreateOptionsNfs),
    FREE_CASE(BlockdevCreateOptionsParallels),
    FREE_CASE(BlockdevCreateOptionsQcow),
    FREE_CASE(BlockdevCreateOptionsQcow2),
    FREE_CASE(BlockdevCreateOptionsQed),
    FREE_CASE(BlockdevCreateOptionsRbd),
    FREE_CASE(BlockdevCreateOptionsVmdk),
    FREE_CASE(BlockdevCreateOptionsSsh),
    FREE_CASE(BlockdevCreateOptionsVdi),
    FREE_CASE(BlockdevCreateOptionsVhdx),
    FREE_CASE(BlockdevCreateOptionsVpc),
    FREE_CASE(BlockdevAmendOptionsLUKS),
    FREE_CASE(BlockdevAmendOptionsQcow2),
    FREE_CASE(BlockdevSnapshotInternal),
    FREE_CASE(DummyBlockCoreForceArrays),
    FREE_CASE(BlockRequest),
    FREE_CASE(BdrvChildRefYdev),
    FREE_CASE(BdrvChildRefExport),
    FREE_CASE(BdrvChildRefDriver),
    /* Unions */
    FREE_CASE(ImageInfoSpecificQCow2Encryption),
    FREE_CASE(ImageInfoSpecific),
    FREE_CASE(BlockStatsSpecific),
    FREE_CASE(BlockJobInfo),
    FREE_CASE(BlockJobChangeOptions),
    FREE_CASE(BlockdevQcowEncryption),
    FREE_CASE(BlockdevQcow2Encryption),
    FREE_CASE(SshHostKeyCheck),
    FREE_CASE(RbdEncryptionOptions),
    FREE_CASE(RbdEncryptionCreateOptions),
    FREE_CASE(BlockdevOptions),
    FREE_CASE(BlockdevCreateOptions),
    FREE_CASE(BlockdevAmendOptions),
    FREE_CASE(BlockdevReplace),
    /* Alternates */
    FREE_CASE(BlockDirtyBitmapOrStr),
    FREE_CASE(Qcow2OverlapChecks),
    FREE_CASE(BlockdevRef),
    FREE_CASE(BlockdevRefOrNull),
    /* Lists */
    FREE_CASE(Qcow2BitmapInfoList),
    FREE_CASE(VmdkExtentInfoList),
    FREE_CASE(SnapshotInfoList),
    FREE_CASE(BlockChildInfoList),
    FREE_CASE(Qcow2BitmapInfoFlagsList),
    FREE_CASE(BlockdevChildList),
    FREE_CASE(BlockDirtyInfoList),
    FREE_CASE(BlockInfoList),
    FREE_CASE(BlockDeviceTimedStatsList),
    FREE_CASE(BlockStatsList),
    FREE_CASE(BlockJobInfoList),
    FREE_CASE(BlockDeviceInfoList),
    FREE_CASE(BlockPermissionList),
    FREE_CASE(XDbgBlockGraphNodeList),
    FREE_CASE(XDbgBlockGraphEdgeList),
    FREE_CASE(BlockDirtyBitmapOrStrList),
    FREE_CASE(BlkdebugInjectErrorOptionsList),
    FREE_CASE(BlkdebugSetStateOptionsList),
    FREE_CASE(BlockdevRefList),
    FREE_CASE(RbdAuthModeList),
    FREE_CASE(BlockdevOptionsList),
    FREE_CASE(BlockGraphInfoList),
    FREE_CASE(BlockRequestList),
};

/* The "block" module's two. */
const FreeCase BLOCK_FREE_CASES[] = {
    FREE_CASE(PRManagerInfo),
    FREE_CASE(PRManagerInfoList),
};

#undef FREE_CASE

/* A module's deallocators, as many as its generated table has. */
struct ModuleFrees {
    const char *module;
    std::span<const FreeCase> frees;
    size_t count;
};

const ModuleFrees MODULES[] = {
    {"block-core", FREE_CASES, 163},
    {"block", BLOCK_FREE_CASES, 2},
};

const SchemaModuleCases &module_cases(const char *name)
{
    const SchemaModuleCases *module = SchemaModuleCases::find(name);
    if (!module) {
        ADD_FAILURE() << "no test table for " << name;
        /* Registers itself among the tables, which the table count then shows. */
        static const SchemaModuleCases none("none", {}, {});
        return none;
    }
    return *module;
}

/*
 * The generated case of a type with the largest sample: for a union the
 * branch with the most members, for an alternate its record branch.
 */
const SchemaCase *largest_case(const char *module, const char *type)
{
    const SchemaCase *best = nullptr;
    for (const SchemaCase &c : module_cases(module).cases()) {
        if (std::string(c.type) == type && (!best || strlen(c.json) > strlen(best->json))) {
            best = &c;
        }
    }
    return best;
}

/* A record read from value with the case's visit; null with errp set when that fails. */
void *read_record(const SchemaCase &c, YObject *value, Error **errp)
{
    Visitor *v = yobject_input_visitor_new(value);
    void *obj = nullptr;
    bool ok = c.visit(v, nullptr, &obj, errp);
    EXPECT_EQ(ok, obj != nullptr);
    visit_free(v);
    return obj;
}

/* A value nothing in these modules accepts in place of one of its values. */
YObject *wrong_kind()
{
    YList *outer = ylist_new();
    ylist_append_obj(outer, YOBJECT(ylist_new()));
    return YOBJECT(outer);
}

/*
 * The case's maximal value with its middle member (a dictionary's, in visit
 * order) or its end (a list's) of a kind no member takes: an input visit
 * builds what comes before and fails there.
 */
YObject *broken_value(const SchemaCase &c)
{
    YObject *value = yobject_from_json(c.json, &error_abort);
    if (YList *list = yobject_to<YList>(value)) {
        ylist_append_obj(list, wrong_kind());
        return value;
    }
    YDict *dict = yobject_to<YDict>(value);
    EXPECT_NE(dict, nullptr) << c.json;

    void *obj = read_record(c, value, &error_abort);
    Visitor *rec = recording_visitor_new();
    c.visit(rec, nullptr, &obj, &error_abort);
    /* An alternate's record branch lies one level further in. */
    std::vector<std::string> members =
        recording_visitor_members(rec, std::string(c.kind) == "alternate" ? 2 : 1);
    visit_free(rec);
    c.free(obj);

    EXPECT_FALSE(members.empty()) << c.type;
    if (!members.empty()) {
        ydict_put_obj(dict, members[members.size() / 2].c_str(), wrong_kind());
    }
    return value;
}

TEST(BlockCoreDeallocators, the_tables_name_every_deallocator_of_the_modules)
{
    for (const ModuleFrees &m : MODULES) {
        SCOPED_TRACE(m.module);
        EXPECT_EQ(m.frees.size(), m.count);
        std::set<std::string> named;
        for (const FreeCase &f : m.frees) {
            EXPECT_TRUE(named.insert(f.type).second) << f.type << " named twice";
        }
        std::set<std::string> generated;
        for (const SchemaCase &c : module_cases(m.module).cases()) {
            if (c.free) {
                generated.insert(c.type);
            }
        }
        EXPECT_EQ(named, generated);
    }
}

TEST(BlockCoreDeallocators, null_is_accepted)
{
    for (const ModuleFrees &m : MODULES) {
        for (const FreeCase &f : m.frees) {
            f.free(nullptr);
        }
    }
}

TEST(BlockCoreDeallocators, maximal_and_half_built_records_are_freed)
{
    for (const ModuleFrees &m : MODULES) {
        for (const FreeCase &f : m.frees) {
            SCOPED_TRACE(f.type);
            const SchemaCase *c = largest_case(m.module, f.type);
            ASSERT_NE(c, nullptr);
            YObject *value = yobject_from_json(c->json, &error_abort);
            f.free(read_record(*c, value, &error_abort));
            yobject_unref(value);

            /* The failed visit hands what it built to the deallocator. */
            value = broken_value(*c);
            Error *err = nullptr;
            EXPECT_EQ(read_record(*c, value, &err), nullptr);
            EXPECT_NE(err, nullptr);
            error_free(err);
            yobject_unref(value);
        }
    }
}

TEST(BlockCoreDeallocators, half_built_records_are_freed_when_handed_over)
{
    for (const ModuleFrees &m : MODULES) {
        for (const FreeCase &f : m.frees) {
            const SchemaCase *c = largest_case(m.module, f.type);
            ASSERT_NE(c, nullptr) << f.type;
            if (!c->members) {
                continue; /* lists and alternates are built by their visit alone */
            }
            SCOPED_TRACE(f.type);
            /* The members stop half-way; the record is the caller's, unfreed. */
            YObject *value = broken_value(*c);
            Visitor *v = yobject_input_visitor_new(value);
            void *obj = g_malloc0(c->size);
            Error *err = nullptr;
            ASSERT_TRUE(visit_start_struct(v, nullptr, nullptr, 0, &error_abort));
            EXPECT_FALSE(c->members(v, obj, &err));
            visit_end_struct(v, nullptr);
            visit_free(v);
            yobject_unref(value);
            EXPECT_NE(err, nullptr);
            error_free(err);
            f.free(obj);
        }
    }
}

/*
 * The branches share their storage: freeing must walk the selected one
 * only, or it would free what another branch's pointers would be. The
 * storage is filled with a pattern no allocator handed out, so a walk of
 * the wrong branch frees a wild pointer (ASan).
 */
TEST(BlockCoreDeallocators, a_union_frees_only_its_selected_branch)
{
    BlockdevOptions *opts = g_new0(BlockdevOptions, 1);
    opts->driver = BLOCKDEV_DRIVER_NULL_CO;
    opts->node_name = g_strdup("null0");
    memset(&opts->u, 0x5a, sizeof(opts->u));
    BlockdevOptionsNull &null_co = opts->u.null_co;
    null_co.has_size = true;
    null_co.has_latency_ns = false;
    null_co.has_read_zeroes = true;
    null_co.read_zeroes = false;
    yapi_free_BlockdevOptions(opts);

    /* Drivers that cannot create images have no branch at all. */
    BlockdevCreateOptions *create = g_new0(BlockdevCreateOptions, 1);
    create->driver = BLOCKDEV_DRIVER_RAW;
    memset(&create->u, 0x5a, sizeof(create->u));
    yapi_free_BlockdevCreateOptions(create);

    BlockdevAmendOptions *amend = g_new0(BlockdevAmendOptions, 1);
    amend->driver = BLOCKDEV_DRIVER_VMDK;
    memset(&amend->u, 0x5a, sizeof(amend->u));
    yapi_free_BlockdevAmendOptions(amend);
}

TEST(BlockCoreDeallocators, null_form_gives_back_its_reference_to_the_null_value)
{
    const size_t before = ynull_.base.refcnt;
    BlockdevOptionsGenericCOWFormat *cow = nullptr;
    {
        YObject *value = yobject_from_json(R"({"file": "n0", "backing": null})", &error_abort);
        Visitor *v = yobject_input_visitor_new(value);
        EXPECT_TRUE(visit_type_BlockdevOptionsGenericCOWFormat(v, nullptr, &cow, &error_abort));
        visit_free(v);
        yobject_unref(value);
    }
    ASSERT_NE(cow->backing, nullptr);
    ASSERT_EQ(cow->backing->type, YTYPE_YNULL);
    EXPECT_EQ(cow->backing->u.null, &ynull_);
    EXPECT_EQ(ynull_.base.refcnt, before + 1);
    yapi_free_BlockdevOptionsGenericCOWFormat(cow);
    EXPECT_EQ(ynull_.base.refcnt, before);
}

} // namespace

} // namespace schema_block_core_free_test
