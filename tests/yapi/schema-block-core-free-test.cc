/*
 * The deallocators of the block-core information, statistics, job,
 * command-argument, dirty-bitmap and throttle types, named one by one (a
 * missing one fails to link). Each must free a maximal record, a record
 * that an input visit left half built, and accept null; LeakSanitizer
 * checks that nothing stays behind. The maximal values come from the
 * module's generated test table, which must list no deallocator that is
 * not named here.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tests/support/recording-visitor.h"
#include "tests/support/schema-cases.h"
#include "yapi/yapi-visit-block-core.h"
#include "yapi/yobject-input-visitor.h"
#include "yobject/json-parser.h"
#include "yobject/ydict.h"
#include "yobject/ylist.h"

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
    /* Unions */
    FREE_CASE(ImageInfoSpecificQCow2Encryption),
    FREE_CASE(ImageInfoSpecific),
    FREE_CASE(BlockStatsSpecific),
    FREE_CASE(BlockJobInfo),
    FREE_CASE(BlockJobChangeOptions),
    /* Alternate */
    FREE_CASE(BlockDirtyBitmapOrStr),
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
};

#undef FREE_CASE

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

/*
 * The generated case of a type with the largest sample: for a union the
 * branch with the most members, for the alternate its record branch.
 */
const SchemaCase *largest_case(const char *type)
{
    const SchemaCase *best = nullptr;
    for (const SchemaCase &c : block_core().cases()) {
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

/* A value nothing in this module accepts in place of one of its values. */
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

TEST(BlockCoreDeallocators, the_table_names_every_deallocator_of_the_module)
{
    EXPECT_EQ(G_N_ELEMENTS(FREE_CASES), 74u);
    std::set<std::string> named;
    for (const FreeCase &f : FREE_CASES) {
        EXPECT_TRUE(named.insert(f.type).second) << f.type << " named twice";
    }
    std::set<std::string> generated;
    for (const SchemaCase &c : block_core().cases()) {
        if (c.free) {
            generated.insert(c.type);
        }
    }
    EXPECT_EQ(named, generated);
}

TEST(BlockCoreDeallocators, null_is_accepted)
{
    for (const FreeCase &f : FREE_CASES) {
        f.free(nullptr);
    }
}

TEST(BlockCoreDeallocators, maximal_and_half_built_records_are_freed)
{
    for (const FreeCase &f : FREE_CASES) {
        SCOPED_TRACE(f.type);
        const SchemaCase *c = largest_case(f.type);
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

TEST(BlockCoreDeallocators, half_built_records_are_freed_when_handed_over)
{
    for (const FreeCase &f : FREE_CASES) {
        const SchemaCase *c = largest_case(f.type);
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

} // namespace
