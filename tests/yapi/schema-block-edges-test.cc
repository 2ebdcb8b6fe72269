/*
 * Edge cases of the block schema's node options, image creation and
 * amendment options, command arguments, request and parent-link types and
 * tray and medium arguments, in one table: JSON in; the fields read, or the
 * exact error and no record, out. What reads is written back as it came,
 * and where the order of the members matters it is checked through the
 * recording visitor.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/error.h"
#include "tests/support/recording-visitor.h"
#include "tests/support/schema-json.h"
#include "tests/support/schema-record.h"
#include "yapi/yapi-visit-block-core.h"
#include "yapi/yapi-visit-block.h"

namespace schema_block_edges_test {

namespace {

using Keys = std::vector<std::string>;

/* A check of the record an edge case read. */
#define FIELDS(T, ...) \
    [](const void *p) { \
        const T &o = *static_cast<const T *>(p); \
        __VA_ARGS__; \
    }

// One row of the table. The members are filled by position, so their order here is part of how
// each row is written: a row that checks the write order but no fields has to pass nullptr in the
// fifth place to reach the sixth, as "raw amendment" does. Rows that expect an error stop after
// four values, and the defaults then switch off both the field check and the order check. A new
// member is best added at the end with a default, or the existing rows shift.
struct EdgeCase {
    // Names the row in the failure output through SCOPED_TRACE. Nothing compares it, so it can be
    // reworded freely, but two rows with the same text could not be told apart when one of them
    // fails.
    const char *what;
    // Carries the visit and free functions that the loop calls, so one loop can handle records of
    // unrelated types through a void pointer. The record named here must be the type given to
    // FIELDS in the same row: the lambda casts the pointer back without a check, and a mismatch
    // would compile and then read the wrong memory. For SCHEMA_ARGS(blockdev_set_active) the
    // matching type is y_obj_blockdev_set_active_arg.
    SchemaRecord type;
    // Serves twice: it is the input of the read and, when the read succeeds, the expected result
    // of writing the record back. A success row must therefore hold just what the output visit
    // would produce, so an optional member left out here must also stay out of the output. The top
    // level need not be an object, as the BlockdevRefList row reads an array. Line breaks and
    // indentation inside the longer raw strings are plain JSON whitespace.
    const char *json;
    /* TEST_NO_ERROR, or the whole message of the failed visit */
    const char *error;
    /* the fields read, on success */
    void (*fields)(const void *obj) = nullptr;
    /* the members an output visit writes, in order, when not empty */
    Keys order = {};
};

// Several rows come in pairs around a limit: max-transfer takes 2147483647 and refuses 2147483648,
// while log-sector-size takes 4294967295 and refuses 4294967296. Others compare an enumerator with
// a bare number as well, such as 34 for the raw driver or 47 for BLKDBG_NONE, so inserting a value
// earlier in one of those enumerations makes them fail. Negative refcount-bits and table-size
// values are read without error, because the visit checks a member's type and not whether its
// value makes sense for an image.
const EdgeCase EDGE_CASES[] = {
    // Node references and the common drivers
    {"file as a node name", SCHEMA_RECORD(BlockdevOptionsGenericFormat), R"({"file": "n0"})",
     TEST_NO_ERROR,
     FIELDS(BlockdevOptionsGenericFormat,
            {
                ASSERT_EQ(o.file->type, YTYPE_YSTRING);
                EXPECT_STREQ(o.file->u.reference, "n0");
            })},
    {"file as a definition", SCHEMA_RECORD(BlockdevOptionsGenericFormat),
     R"({"file": {"driver": "file", "filename": "disk.img"}})", TEST_NO_ERROR,
     FIELDS(BlockdevOptionsGenericFormat,
            {
                ASSERT_EQ(o.file->type, YTYPE_YDICT);
                EXPECT_EQ(o.file->u.definition.driver, BLOCKDEV_DRIVER_FILE);
                EXPECT_STREQ(o.file->u.definition.u.file.filename, "disk.img");
            })},
    {"file as a number", SCHEMA_RECORD(BlockdevOptionsGenericFormat), R"({"file": 5})",
     "Invalid parameter type for 'file', expected: BlockdevRef"},
    {"file as null", SCHEMA_RECORD(BlockdevOptionsGenericFormat), R"({"file": null})",
     "Invalid parameter type for 'file', expected: BlockdevRef"},
    {"unnamed reference element", SCHEMA_RECORD(BlockdevRefList), R"(["n0", true])",
     "Invalid parameter type for 'null', expected: BlockdevRef"},
    {"backing null",
     SCHEMA_RECORD(BlockdevOptionsGenericCOWFormat),
     R"({"file": "n0", "backing": null})",
     TEST_NO_ERROR,
     FIELDS(BlockdevOptionsGenericCOWFormat,
            {
                ASSERT_NE(o.backing, nullptr);
                EXPECT_EQ(o.backing->type, YTYPE_YNULL);
            }),
     {"file", "backing"}},
    {"backing absent",
     SCHEMA_RECORD(BlockdevOptionsGenericCOWFormat),
     R"({"file": "n0"})",
     TEST_NO_ERROR,
     FIELDS(BlockdevOptionsGenericCOWFormat, EXPECT_EQ(o.backing, nullptr)),
     {"file"}},
    {"backing as a name", SCHEMA_RECORD(BlockdevOptionsGenericCOWFormat),
     R"({"file": "n0", "backing": "n1"})", TEST_NO_ERROR,
     FIELDS(BlockdevOptionsGenericCOWFormat,
            {
                ASSERT_EQ(o.backing->type, YTYPE_YSTRING);
                EXPECT_STREQ(o.backing->u.reference, "n1");
            })},
    {"host file with its name alone",
     SCHEMA_RECORD(BlockdevOptionsFile),
     R"({"filename": "f"})",
     TEST_NO_ERROR,
     FIELDS(BlockdevOptionsFile,
            {
                EXPECT_EQ(o.pr_manager, nullptr);
                EXPECT_FALSE(o.has_locking || o.has_aio || o.has_aio_max_batch ||
                             o.has_drop_cache || o.has_x_check_cache_dropped ||
                             o.has___fz_thin_provisioned || o.has___fz_force_reopen);
            }),
     {"filename"}},
    {"aio io_uring", SCHEMA_RECORD(BlockdevOptionsFile),
     R"({"filename": "f", "aio": "io_uring"})", TEST_NO_ERROR,
     FIELDS(BlockdevOptionsFile,
            {
                EXPECT_TRUE(o.has_aio);
                EXPECT_EQ(o.aio, BLOCKDEV_AIO_OPTIONS_IO_URING);
                EXPECT_EQ(o.aio, 2);
            })},
    {"aio unknown", SCHEMA_RECORD(BlockdevOptionsFile),
     R"({"filename": "f", "pr-manager": "pr0", "aio": "posix"})",
     "Parameter 'aio' does not accept value 'posix'"},
    {"failure on the last member", SCHEMA_RECORD(BlockdevOptionsFile),
     R"({"filename": "f", "pr-manager": "pr0", "__fz_force-reopen": "yes"})",
     "Invalid parameter type for '__fz_force-reopen', expected: boolean"},
    {"NVMe without namespace", SCHEMA_RECORD(BlockdevOptionsNVMe),
     R"({"device": "0000:01:00.0"})", "Parameter 'namespace' is missing"},
    {"cache with an extra key", SCHEMA_RECORD(BlockdevCacheOptions),
     R"({"direct": true, "writeback": true})", "Parameter 'writeback' is unexpected"},

    // qcow, qcow2 and LUKS
    {"overlap check as a mode", SCHEMA_RECORD(BlockdevOptionsQcow2),
     R"({"file": "n0", "overlap-check": "cached"})", TEST_NO_ERROR,
     FIELDS(BlockdevOptionsQcow2,
            {
                ASSERT_EQ(o.overlap_check->type, YTYPE_YSTRING);
                EXPECT_EQ(o.overlap_check->u.mode, QCOW2_OVERLAP_CHECK_MODE_CACHED);
                EXPECT_EQ(o.overlap_check->u.mode, 2);
            })},
    {"overlap check per area", SCHEMA_RECORD(BlockdevOptionsQcow2),
     R"({"file": "n0", "overlap-check": {"template": "none", "inactive-l2": true}})",
     TEST_NO_ERROR,
     FIELDS(BlockdevOptionsQcow2,
            {
                ASSERT_EQ(o.overlap_check->type, YTYPE_YDICT);
                const Qcow2OverlapCheckFlags &f = o.overlap_check->u.flags;
                EXPECT_TRUE(f.has_y_template);
                EXPECT_EQ(f.y_template, QCOW2_OVERLAP_CHECK_MODE_NONE);
                EXPECT_TRUE(f.has_inactive_l2 && f.inactive_l2);
                EXPECT_FALSE(f.has_main_header || f.has_active_l1 || f.has_active_l2 ||
                             f.has_refcount_table || f.has_refcount_block ||
                             f.has_snapshot_table || f.has_inactive_l1 ||
                             f.has_bitmap_directory);
            })},
    {"overlap check as a boolean", SCHEMA_RECORD(BlockdevOptionsQcow2),
     R"({"file": "n0", "overlap-check": true})",
     "Invalid parameter type for 'overlap-check', expected: Qcow2OverlapChecks"},
    {"overlap check of an unknown mode", SCHEMA_RECORD(BlockdevOptionsQcow2),
     R"({"file": "n0", "overlap-check": "sometimes"})",
     "Parameter 'overlap-check' does not accept value 'sometimes'"},
    {"qcow2 LUKS encryption", SCHEMA_RECORD(BlockdevOptionsQcow2),
     R"({"file": "n0", "encrypt": {"format": "luks", "key-secret": "sec0"}})", TEST_NO_ERROR,
     FIELDS(BlockdevOptionsQcow2,
            {
                EXPECT_EQ(o.encrypt->format, BLOCKDEV_QCOW2_ENCRYPTION_FORMAT_LUKS);
                EXPECT_STREQ(o.encrypt->u.luks.key_secret, "sec0");
            })},
    {"qcow refuses LUKS encryption", SCHEMA_RECORD(BlockdevOptionsQcow),
     R"({"file": "n0", "encrypt": {"format": "luks", "key-secret": "sec0"}})",
     "Parameter 'format' does not accept value 'luks'"},
    {"qcow AES without a key", SCHEMA_RECORD(BlockdevOptionsQcow),
     R"({"file": "n0", "encrypt": {"format": "aes"}})", TEST_NO_ERROR,
     FIELDS(BlockdevOptionsQcow,
            {
                EXPECT_EQ(o.encrypt->format, BLOCKDEV_QCOW_ENCRYPTION_FORMAT_AES);
                EXPECT_EQ(o.encrypt->u.aes.key_secret, nullptr);
            })},
    {"qcow2 backing null", SCHEMA_RECORD(BlockdevOptionsQcow2),
     R"({"file": "n0", "backing": null})", TEST_NO_ERROR,
     FIELDS(BlockdevOptionsQcow2, EXPECT_EQ(o.backing->type, YTYPE_YNULL))},
    {"qcow2 keeps the dirty flag fourth",
     SCHEMA_RECORD(BlockdevOptionsQcow2),
     R"({"pass-discard-request": true, "__fz_keep-dirty": true, "lazy-refcounts": false,
         "backing": "n1", "file": "n0"})",
     TEST_NO_ERROR,
     nullptr,
     {"file", "backing", "lazy-refcounts", "__fz_keep-dirty", "pass-discard-request"}},
    {"LUKS without file", SCHEMA_RECORD(BlockdevOptionsLUKS), R"({"key-secret": 5})",
     "Parameter 'file' is missing"},
    {"LUKS header by name", SCHEMA_RECORD(BlockdevOptionsLUKS),
     R"({"file": "n0", "header": "hdr0"})", TEST_NO_ERROR,
     FIELDS(BlockdevOptionsLUKS,
            {
                ASSERT_EQ(o.header->type, YTYPE_YSTRING);
                EXPECT_STREQ(o.header->u.reference, "hdr0");
                EXPECT_EQ(o.key_secret, nullptr);
            })},

    // Network, filter and debug drivers
    {"ssh host key by hash", SCHEMA_RECORD(BlockdevOptionsSsh),
     R"({"server": {"host": "h", "port": "22"}, "path": "/i",
         "host-key-check": {"mode": "hash", "type": "sha256", "hash": "ab12"}})",
     TEST_NO_ERROR,
     FIELDS(BlockdevOptionsSsh,
            {
                EXPECT_EQ(o.host_key_check->mode, SSH_HOST_KEY_CHECK_MODE_HASH);
                EXPECT_EQ(o.host_key_check->u.hash.type, SSH_HOST_KEY_CHECK_HASH_TYPE_SHA256);
                EXPECT_STREQ(o.host_key_check->u.hash.hash, "ab12");
            })},
    {"ssh known hosts alone", SCHEMA_RECORD(BlockdevOptionsSsh),
     R"({"server": {"host": "h", "port": "22"}, "path": "/i",
         "host-key-check": {"mode": "known_hosts"}})",
     TEST_NO_ERROR,
     FIELDS(BlockdevOptionsSsh,
            { EXPECT_EQ(o.host_key_check->mode, SSH_HOST_KEY_CHECK_MODE_KNOWN_HOSTS); })},
    {"ssh hash without its type", SCHEMA_RECORD(BlockdevOptionsSsh),
     R"({"server": {"host": "h", "port": "22"}, "path": "/i",
         "host-key-check": {"mode": "hash"}})",
     "Parameter 'host-key-check.type' is missing"},
    {"largest 32-bit transfer", SCHEMA_RECORD(BlockdevOptionsBlkdebug),
     R"({"image": "n0", "max-transfer": 2147483647, "align": 2147483648})", TEST_NO_ERROR,
     FIELDS(BlockdevOptionsBlkdebug,
            {
                EXPECT_EQ(o.max_transfer, 2147483647);
                EXPECT_EQ(o.align, 2147483648);
            })},
    {"transfer beyond 32 bits", SCHEMA_RECORD(BlockdevOptionsBlkdebug),
     R"({"image": "n0", "max-transfer": 2147483648})",
     "Parameter 'max-transfer' expects int32_t"},
    {"largest log sector", SCHEMA_RECORD(BlockdevOptionsBlklogwrites),
     R"({"file": "n0", "log": "n1", "log-sector-size": 4294967295})", TEST_NO_ERROR,
     FIELDS(BlockdevOptionsBlklogwrites, EXPECT_EQ(o.log_sector_size, 4294967295u))},
    {"log sector beyond 32 bits", SCHEMA_RECORD(BlockdevOptionsBlklogwrites),
     R"({"file": "n0", "log": "n1", "log-sector-size": 4294967296})",
     "Parameter 'log-sector-size' expects uint32_t"},
    {"one error rule", SCHEMA_RECORD(BlockdevOptionsBlkdebug),
     R"({"image": "n0", "inject-error": [{"event": "l2_load", "errno": 5}]})", TEST_NO_ERROR,
     FIELDS(BlockdevOptionsBlkdebug,
            {
                ASSERT_NE(o.inject_error, nullptr);
                EXPECT_EQ(o.inject_error->next, nullptr);
                const BlkdebugInjectErrorOptions &r = *o.inject_error->value;
                EXPECT_EQ(r.event, BLKDBG_L2_LOAD);
                EXPECT_EQ(r.event, 4);
                EXPECT_TRUE(r.has_y_errno);
                EXPECT_EQ(r.y_errno, 5);
                EXPECT_FALSE(r.has_state || r.has_iotype || r.has_delay_ns || r.has_sector ||
                             r.has_once || r.has_immediately);
            })},
    {"state rule on the last event", SCHEMA_RECORD(BlockdevOptionsBlkdebug),
     R"({"image": "n0", "set-state": [{"event": "none", "new_state": 2}]})", TEST_NO_ERROR,
     FIELDS(BlockdevOptionsBlkdebug,
            {
                const BlkdebugSetStateOptions &r = *o.set_state->value;
                EXPECT_EQ(r.event, BLKDBG_NONE);
                EXPECT_EQ(r.event, 47);
                EXPECT_FALSE(r.has_state);
                EXPECT_EQ(r.new_state, 2);
            })},
    {"state rule without its new state", SCHEMA_RECORD(BlockdevOptions),
     R"({"driver": "blkdebug", "image": "n0", "set-state": [{"event": "none"}]})",
     "Parameter 'set-state[0].new_state' is missing"},
    {"error rule of an unknown event", SCHEMA_RECORD(BlockdevOptionsBlkdebug),
     R"({"image": "n0", "inject-error": [{"event": "l2_load"}, {"event": "l3_load"}]})",
     "Parameter 'event' does not accept value 'l3_load'"},
    {"quorum children of both forms", SCHEMA_RECORD(BlockdevOptionsQuorum),
     R"({"children": ["n0", {"driver": "null-co"}], "vote-threshold": 1})", TEST_NO_ERROR,
     FIELDS(BlockdevOptionsQuorum,
            {
                ASSERT_NE(o.children->next, nullptr);
                EXPECT_EQ(o.children->value->type, YTYPE_YSTRING);
                EXPECT_EQ(o.children->next->value->type, YTYPE_YDICT);
                EXPECT_EQ(o.children->next->value->u.definition.driver,
                          BLOCKDEV_DRIVER_NULL_CO);
                EXPECT_EQ(o.children->next->next, nullptr);
            })},
    {"quorum without children", SCHEMA_RECORD(BlockdevOptionsQuorum),
     R"({"children": [], "vote-threshold": 1})", TEST_NO_ERROR,
     FIELDS(BlockdevOptionsQuorum, EXPECT_EQ(o.children, nullptr))},
    {"quorum children as a string", SCHEMA_RECORD(BlockdevOptionsQuorum),
     R"({"children": "n0", "vote-threshold": 1})",
     "Invalid parameter type for 'children', expected: array"},
    {"quorum verification comes first",
     SCHEMA_RECORD(BlockdevOptionsQuorum),
     R"({"read-pattern": "fifo", "children": ["n0"], "vote-threshold": 1, "blkverify": true})",
     TEST_NO_ERROR,
     FIELDS(BlockdevOptionsQuorum, EXPECT_EQ(o.read_pattern, QUORUM_READ_PATTERN_FIFO)),
     {"blkverify", "children", "vote-threshold", "read-pattern"}},
    {"iSCSI digest", SCHEMA_RECORD(BlockdevOptionsIscsi),
     R"({"transport": "iser", "portal": "p", "target": "t", "header-digest": "crc32c-none"})",
     TEST_NO_ERROR,
     FIELDS(BlockdevOptionsIscsi,
            {
                EXPECT_EQ(o.header_digest, ISCSI_HEADER_DIGEST_CRC32C_NONE);
                EXPECT_EQ(o.header_digest, 2);
                EXPECT_EQ(o.transport, ISCSI_TRANSPORT_ISER);
            })},
    {"io_uring takes a file name, not a path", SCHEMA_RECORD(BlockdevOptionsIoUring),
     R"({"path": "/dev/sda"})", "Parameter 'filename' is missing"},

    // rbd, curl, nbd and the data-path filters
    {"rbd encryption with a parent",
     SCHEMA_RECORD(RbdEncryptionOptions),
     R"({"format": "luks2", "key-secret": "outer",
         "parent": {"format": "luks", "key-secret": "inner"}})",
     TEST_NO_ERROR,
     FIELDS(RbdEncryptionOptions,
            {
                EXPECT_EQ(o.format, RBD_IMAGE_ENCRYPTION_FORMAT_LUKS2);
                EXPECT_STREQ(o.u.luks2.key_secret, "outer");
                ASSERT_NE(o.parent, nullptr);
                EXPECT_EQ(o.parent->format, RBD_IMAGE_ENCRYPTION_FORMAT_LUKS);
                EXPECT_STREQ(o.parent->u.luks.key_secret, "inner");
                EXPECT_EQ(o.parent->parent, nullptr);
                /* The parent is visited whole between the format and the key. */
                EXPECT_EQ(visit_order(visit_type_RbdEncryptionOptions,
                                      const_cast<RbdEncryptionOptions *>(&o), 2),
                          (Keys{"format", "key-secret"}));
            }),
     {"format", "parent", "key-secret"}},
    {"rbd options with layered encryption",
     SCHEMA_RECORD(BlockdevOptionsRbd),
     R"({"pool": "p", "image": "i", "namespace": "ns",
         "encrypt": {"format": "luks-any", "key-secret": "k",
                     "parent": {"format": "luks2", "key-secret": "k0"}}})",
     TEST_NO_ERROR,
     FIELDS(BlockdevOptionsRbd,
            {
                EXPECT_STREQ(o.y_namespace, "ns");
                EXPECT_EQ(o.encrypt->parent->format, RBD_IMAGE_ENCRYPTION_FORMAT_LUKS2);
            }),
     {"pool", "namespace", "image", "encrypt"}},
    {"rbd creation with any LUKS version",
     SCHEMA_RECORD(RbdEncryptionCreateOptions),
     R"({"format": "luks-any"})",
     TEST_NO_ERROR,
     FIELDS(RbdEncryptionCreateOptions,
            EXPECT_EQ(o.format, RBD_IMAGE_ENCRYPTION_FORMAT_LUKS_ANY)),
     {"format"}},
    {"rbd LUKS creation without a key", SCHEMA_RECORD(RbdEncryptionCreateOptions),
     R"({"format": "luks", "cipher-alg": "aes-256"})", "Parameter 'key-secret' is missing"},
    {"ftp without certificate checks", SCHEMA_RECORD(BlockdevOptions),
     R"({"driver": "ftp", "url": "ftp://h/i", "sslverify": true})",
     "Parameter 'sslverify' is unexpected"},
    {"http without certificate checks", SCHEMA_RECORD(BlockdevOptions),
     R"({"driver": "http", "url": "http://h/i", "sslverify": true})",
     "Parameter 'sslverify' is unexpected"},
    {"ftps cookies", SCHEMA_RECORD(BlockdevOptions),
     R"({"driver": "ftps", "url": "ftps://h/i", "cookie": "c=1"})",
     "Parameter 'cookie' is unexpected"},
    {"largest connection count", SCHEMA_RECORD(BlockdevOptionsNbd),
     R"({"server": {"type": "unix", "path": "/s"}, "multi-conn": 4294967295})", TEST_NO_ERROR,
     FIELDS(BlockdevOptionsNbd,
            {
                EXPECT_TRUE(o.has_multi_conn);
                EXPECT_EQ(o.multi_conn, 4294967295u);
                EXPECT_EQ(o.y_export, nullptr);
            })},
    {"connection count beyond 32 bits", SCHEMA_RECORD(BlockdevOptionsNbd),
     R"({"server": {"type": "unix", "path": "/s"}, "export": "e", "multi-conn": 4294967296})",
     "Parameter 'multi-conn' expects uint32_t"},
    {"copy-before-write timeout beyond 32 bits", SCHEMA_RECORD(BlockdevOptionsCbw),
     R"({"file": "n0", "target": "n1", "cbw-timeout": 4294967296})",
     "Parameter 'cbw-timeout' expects uint32_t"},
    {"throttle group before its file", SCHEMA_RECORD(BlockdevOptionsThrottle), R"({"file": 5})",
     "Parameter 'throttle-group' is missing"},

    // The union of all drivers
    {"raw over a named node", SCHEMA_RECORD(BlockdevOptions),
     R"({"driver": "raw", "file": "n0"})", TEST_NO_ERROR,
     FIELDS(BlockdevOptions,
            {
                EXPECT_EQ(o.driver, 34);
                ASSERT_EQ(o.u.raw.file->type, YTYPE_YSTRING);
                EXPECT_STREQ(o.u.raw.file->u.reference, "n0");
                EXPECT_FALSE(o.u.raw.has_offset || o.u.raw.has_size);
            })},
    {"qcow2 read-only with a name",
     SCHEMA_RECORD(BlockdevOptions),
     R"({"driver": "qcow2", "file": "n0", "node-name": "top", "read-only": true})",
     TEST_NO_ERROR,
     FIELDS(BlockdevOptions,
            {
                EXPECT_EQ(o.driver, BLOCKDEV_DRIVER_QCOW2);
                EXPECT_STREQ(o.node_name, "top");
                EXPECT_TRUE(o.has_read_only && o.read_only);
                EXPECT_FALSE(o.has_discard || o.has_active || o.has_auto_read_only ||
                             o.has_force_share || o.has_detect_zeroes ||
                             o.has___fz_migration_ignore_bitmaps);
                EXPECT_EQ(o.cache, nullptr);
            }),
     {"driver", "node-name", "read-only", "file"}},
    {"bitmap migration switch on any driver", SCHEMA_RECORD(BlockdevOptions),
     R"({"driver": "null-co", "__fz_migration-ignore-bitmaps": true})", TEST_NO_ERROR,
     FIELDS(BlockdevOptions, EXPECT_TRUE(o.has___fz_migration_ignore_bitmaps))},
    {"options without a driver", SCHEMA_RECORD(BlockdevOptions), R"({"file": 5})",
     "Parameter 'driver' is missing"},
    {"options of an unknown driver", SCHEMA_RECORD(BlockdevOptions), R"({"driver": "qcow3"})",
     "Parameter 'driver' does not accept value 'qcow3'"},

    // Image creation
    {"qcow2 image", SCHEMA_RECORD(BlockdevCreateOptions),
     R"({"driver": "qcow2", "file": "n0", "size": 1048576})", TEST_NO_ERROR,
     FIELDS(BlockdevCreateOptions,
            {
                EXPECT_EQ(o.driver, 31);
                const BlockdevCreateOptionsQcow2 &q = o.u.qcow2;
                EXPECT_STREQ(q.file->u.reference, "n0");
                EXPECT_EQ(q.size, 1048576u);
                EXPECT_EQ(q.data_file, nullptr);
                EXPECT_EQ(q.backing_file, nullptr);
                EXPECT_EQ(q.encrypt, nullptr);
                EXPECT_FALSE(q.has_data_file_raw || q.has_extended_l2 || q.has_version ||
                             q.has_backing_fmt || q.has_cluster_size || q.has_preallocation ||
                             q.has_lazy_refcounts || q.has_refcount_bits ||
                             q.has_compression_type);
            })},
    {"raw image",
     SCHEMA_RECORD(BlockdevCreateOptions),
     R"({"driver": "raw"})",
     TEST_NO_ERROR,
     FIELDS(BlockdevCreateOptions, EXPECT_EQ(o.driver, BLOCKDEV_DRIVER_RAW)),
     {"driver"}},
    {"raw image of a size", SCHEMA_RECORD(BlockdevCreateOptions),
     R"({"driver": "raw", "size": 512})", "Parameter 'size' is unexpected"},
    {"LUKS image without file or header",
     SCHEMA_RECORD(BlockdevCreateOptions),
     R"({"driver": "luks", "size": 1048576, "key-secret": "sec0"})",
     TEST_NO_ERROR,
     FIELDS(BlockdevCreateOptions,
            {
                EXPECT_STREQ(o.u.luks.key_secret, "sec0");
                EXPECT_EQ(o.u.luks.file, nullptr);
                EXPECT_EQ(o.u.luks.header, nullptr);
            }),
     {"driver", "key-secret", "size"}},
    {"qcow2 version 4", SCHEMA_RECORD(BlockdevCreateOptions),
     R"({"driver": "qcow2", "file": "n0", "size": 0, "version": "v4"})",
     "Parameter 'version' does not accept value 'v4'"},
    {"vhdx fixed", SCHEMA_RECORD(BlockdevCreateOptions),
     R"({"driver": "vhdx", "file": "n0", "size": 0, "subformat": "fixed"})", TEST_NO_ERROR,
     FIELDS(BlockdevCreateOptions,
            EXPECT_EQ(o.u.vhdx.subformat, BLOCKDEV_VHDX_SUBFORMAT_FIXED))},
    {"vpc of a vmdk subformat", SCHEMA_RECORD(BlockdevCreateOptions),
     R"({"driver": "vpc", "file": "n0", "size": 0, "subformat": "monolithicFlat"})",
     "Parameter 'subformat' does not accept value 'monolithicFlat'"},
    {"vmdk subformat in another case", SCHEMA_RECORD(BlockdevCreateOptions),
     R"({"driver": "vmdk", "file": "n0", "size": 0, "subformat": "monolithicsparse"})",
     "Parameter 'subformat' does not accept value 'monolithicsparse'"},
    {"negative refcount width", SCHEMA_RECORD(BlockdevCreateOptions),
     R"({"driver": "qcow2", "file": "n0", "size": 0, "refcount-bits": -1})", TEST_NO_ERROR,
     FIELDS(BlockdevCreateOptions, EXPECT_EQ(o.u.qcow2.refcount_bits, -1))},
    {"negative table size", SCHEMA_RECORD(BlockdevCreateOptions),
     R"({"driver": "qed", "file": "n0", "size": 0, "table-size": -4})", TEST_NO_ERROR,
     FIELDS(BlockdevCreateOptions, EXPECT_EQ(o.u.qed.table_size, -4))},
    {"vmdk with two further extents",
     SCHEMA_RECORD(BlockdevCreateOptions),
     R"({"driver": "vmdk", "extents": ["e1", {"driver": "file", "filename": "e2.vmdk"}],
         "size": 1048576, "file": "n0", "adapter-type": "legacyESX"})",
     TEST_NO_ERROR,
     FIELDS(BlockdevCreateOptions,
            {
                EXPECT_EQ(o.u.vmdk.adapter_type, BLOCKDEV_VMDK_ADAPTER_TYPE_LEGACYESX);
                ASSERT_NE(o.u.vmdk.extents->next, nullptr);
                EXPECT_EQ(o.u.vmdk.extents->next->value->type, YTYPE_YDICT);
            }),
     {"driver", "file", "size", "extents", "adapter-type"}},

    // Amendment, command arguments, requests and parent links
    {"qcow2 amendment without encryption",
     SCHEMA_RECORD(BlockdevAmendOptions),
     R"({"driver": "qcow2"})",
     TEST_NO_ERROR,
     FIELDS(BlockdevAmendOptions, EXPECT_EQ(o.u.qcow2.encrypt, nullptr)),
     {"driver"}},
    {"LUKS amendment without a state", SCHEMA_RECORD(BlockdevAmendOptions),
     R"({"driver": "luks", "new-secret": "s1"})", "Parameter 'state' is missing"},
    {"LUKS amendment", SCHEMA_RECORD(BlockdevAmendOptions),
     R"({"driver": "luks", "state": "inactive", "keyslot": 3})", TEST_NO_ERROR,
     FIELDS(BlockdevAmendOptions,
            {
                EXPECT_EQ(o.u.luks.state, YCRYPTO_BLOCK_LUKS_KEYSLOT_STATE_INACTIVE);
                EXPECT_TRUE(o.u.luks.has_keyslot);
                EXPECT_EQ(o.u.luks.keyslot, 3);
            })},
    {"raw amendment",
     SCHEMA_RECORD(BlockdevAmendOptions),
     R"({"driver": "raw"})",
     TEST_NO_ERROR,
     nullptr,
     {"driver"}},
    {"raw amendment of a key slot", SCHEMA_RECORD(BlockdevAmendOptions),
     R"({"driver": "raw", "state": "active"})", "Parameter 'state' is unexpected"},
    {"activation of every node", SCHEMA_ARGS(blockdev_set_active), R"({"active": false})",
     TEST_NO_ERROR,
     FIELDS(y_obj_blockdev_set_active_arg,
            {
                EXPECT_EQ(o.node_name, nullptr);
                EXPECT_FALSE(o.active);
            })},
    {"activation without a state", SCHEMA_ARGS(blockdev_set_active), R"({"node-name": "n0"})",
     "Parameter 'active' is missing"},
    {"iothread by name", SCHEMA_ARGS(x_blockdev_set_iothread),
     R"({"node-name": "n0", "iothread": "io0"})", TEST_NO_ERROR,
     FIELDS(y_obj_x_blockdev_set_iothread_arg,
            {
                ASSERT_EQ(o.iothread->type, YTYPE_YSTRING);
                EXPECT_STREQ(o.iothread->u.string, "io0");
            })},
    {"iothread null", SCHEMA_ARGS(x_blockdev_set_iothread),
     R"({"node-name": "n0", "iothread": null})", TEST_NO_ERROR,
     FIELDS(y_obj_x_blockdev_set_iothread_arg, EXPECT_EQ(o.iothread->type, YTYPE_YNULL))},
    {"iothread left out", SCHEMA_ARGS(x_blockdev_set_iothread),
     R"({"node-name": "n0", "force": true})", "Parameter 'iothread' is missing"},
    {"request being truncated",
     SCHEMA_RECORD(BlockRequest),
     R"({"offset": 0, "bytes": 512, "type": "truncate"})",
     TEST_NO_ERROR,
     FIELDS(BlockRequest,
            {
                EXPECT_EQ(o.type, BLOCK_REQUEST_TYPE_TRUNCATE);
                EXPECT_EQ(o.type, 3);
                EXPECT_FALSE(o.has_duration_ms);
            }),
     {"offset", "bytes", "type"}},
    {"largest latency threshold", SCHEMA_ARGS(x_fz_set_block_latency_log_threshold),
     R"({"threshold-ms": 4294967295})", TEST_NO_ERROR,
     FIELDS(y_obj_x_fz_set_block_latency_log_threshold_arg,
            EXPECT_EQ(o.threshold_ms, 4294967295u))},
    {"latency threshold beyond 32 bits", SCHEMA_ARGS(x_fz_set_block_latency_log_threshold),
     R"({"threshold-ms": 4294967296})", "Parameter 'threshold-ms' expects uint32_t"},
    {"replacing a device's child",
     SCHEMA_RECORD(BlockdevReplace),
     R"({"parent-type": "ydev", "new-child": "n1", "ydev-id": "disk0"})",
     TEST_NO_ERROR,
     FIELDS(BlockdevReplace, EXPECT_STREQ(o.u.ydev.ydev_id, "disk0")),
     {"parent-type", "new-child", "ydev-id"}},
    {"replacing a device's child by node", SCHEMA_RECORD(BlockdevReplace),
     R"({"parent-type": "ydev", "new-child": "n1", "ydev-id": "disk0", "node-name": "n0"})",
     "Parameter 'node-name' is unexpected"},
    {"replacing an export's child", SCHEMA_RECORD(BlockdevReplace),
     R"({"parent-type": "export", "new-child": "n1", "export-id": "exp0"})", TEST_NO_ERROR,
     FIELDS(BlockdevReplace,
            {
                EXPECT_EQ(o.parent_type, BLOCK_PARENT_TYPE_EXPORT);
                EXPECT_STREQ(o.u.y_export.export_id, "exp0");
            })},

    // Tray and medium commands
    {"medium kept writable", SCHEMA_ARGS(blockdev_change_medium),
     R"({"id": "cd0", "filename": "f.iso", "read-only-mode": "read-write"})", TEST_NO_ERROR,
     FIELDS(y_obj_blockdev_change_medium_arg,
            {
                EXPECT_TRUE(o.has_read_only_mode);
                EXPECT_EQ(o.read_only_mode, BLOCKDEV_CHANGE_READ_ONLY_MODE_READ_WRITE);
                EXPECT_EQ(o.device, nullptr);
            })},
    {"medium without a mode", SCHEMA_ARGS(blockdev_change_medium), R"({"filename": "f.iso"})",
     TEST_NO_ERROR,
     FIELDS(y_obj_blockdev_change_medium_arg, EXPECT_FALSE(o.has_read_only_mode))},
    {"medium of an unknown mode", SCHEMA_ARGS(blockdev_change_medium),
     R"({"filename": "f.iso", "read-only-mode": "ro"})",
     "Parameter 'read-only-mode' does not accept value 'ro'"},
    {"medium inserted without a node", SCHEMA_ARGS(blockdev_insert_medium), R"({"id": "cd0"})",
     "Parameter 'node-name' is missing"},
};

// Runs each row through the same steps: read, compare the error, check the fields, check the write
// order, write back, free. The checks in the loop body are EXPECT ones, so a failing row is
// reported and the following rows still run. An ASSERT placed directly in this body would end the
// whole test at the first bad row and skip the free of the record at hand.
TEST(BlockSchemaEdges, each_case_reads_its_fields_or_fails_with_its_message)
{
    // The rows share no state, since the error pointer and the record are local to one pass. Rows
    // can be added, removed or moved without affecting their neighbours, and a new case needs no
    // code here as long as its record type offers the visit and free functions.
    for (const EdgeCase &c : EDGE_CASES) {
        // The trace lasts until the end of this pass and also covers failures raised inside the
        // row's lambda, which run in the same thread. Without it a failure in the shared lines
        // below would point at the loop and not say which row caused it.
        SCOPED_TRACE(c.what);
        // Declared inside the loop so that each read starts with a null error. Kept outside, an
        // error left over from one row could be mistaken for the result of the next.
        Error *err = nullptr;
        // Members are taken in the order of the schema, not of the JSON text, and the first one
        // that fails decides the message. That is why {"file": 5} for the throttle driver reports
        // the missing 'throttle-group' and not the wrong type of 'file'. Keys that nobody asked
        // for are reported after that: {"path": "/dev/sda"} for io_uring gives the missing
        // 'filename', not the unexpected 'path'.
        void *obj = read_json(c.type.visit, c.json, &err);
        // The whole message is compared, including how the member is named. A missing nested
        // member is given with its path, as in 'host-key-check.type' or 'set-state[0].new_state',
        // while a refused enumeration value carries the bare member name: the second error rule
        // with "l3_load" reports 'event', without list name or index. A list element at the top
        // level has no name, and its type error says 'null'. This comparison comes before the null
        // test below so that a row which should have read but did not is still reported.
        EXPECT_EQ(take_error(err), c.error);
        // A null record is the normal end of a row that expects an error, and there is nothing to
        // inspect, write or free. It also stops a row that failed against expectation, whose
        // mismatch has been recorded above; going on would hand a null pointer to the lambda,
        // which dereferences it at once. The test is on the record and not on c.error, so a row
        // that wrongly succeeds goes on to the write-back and has its record freed.
        if (!obj) {
            continue;
        }
        // Rows may leave this out when the write order and the round trip say enough, as "qcow2
        // keeps the dirty flag fourth" does. Calling a null function pointer would be undefined
        // behaviour, so the test is needed.
        if (c.fields) {
            // The lambdas made by FIELDS capture nothing, which is what lets them be stored as
            // plain function pointers. An ASSERT inside one returns from that lambda alone: it
            // guards a dereference or a union access there, for example checking that type is
            // YTYPE_YSTRING before reading u.reference. Control then comes back here, and the
            // order check, the write-back and the free still take place. The record is only lent
            // to the lambda, which must not free it or keep pointers into it.
            c.fields(obj);
        }
        // An empty list means that the row makes no statement about order, not that nothing should
        // be written. A record expected to write no members could therefore not be described by
        // this field; the round trip below would have to cover it.
        if (!c.order.empty()) {
            // The names listed are those of the outer record. For the rbd options that is pool,
            // namespace, image, encrypt, without the members inside encrypt, whereas the members
            // of a flat union's branch count as the record's own, as in driver, key-secret, size
            // for the LUKS image. The order need not be that of the input: the quorum row starts
            // with "read-pattern" and is written as blkverify, children, vote-threshold,
            // read-pattern. An absent optional member is not listed, but one that is present as
            // null is, which tells "backing absent" from "backing null".
            EXPECT_EQ(visit_order(c.type.visit, obj), c.order);
        }
        /* What was read is written back as it came. */
        EXPECT_TRUE(same_json(write_value(c.type.visit, obj), c.json));
        // Comes last because the lambda, the recording visit and the write-back all work on this
        // same record. The free function is the one that belongs to the row's type, as a void
        // pointer alone does not say which nested strings, lists and branches have to go with it.
        // A check that left the pass early between the read and this line would leak the record.
        c.type.free(obj);
    }
}

// Parses names directly through the enumeration's lookup table, without a record or a JSON reader
// around it. Names such as "144" look like numbers but are matched as text, so the test sets
// accepted spellings beside near misses and checks both the value returned and whether an error
// was set.
TEST(BlockSchemaEdges, floppy_drive_kinds_are_names_made_of_digits)
{
    // The values mix enumerators and bare numbers on purpose of coverage: an enumerator shows that
    // the name belongs to that constant, a number that its position has not moved. The last three
    // rows are refusals. "1.44" has a dot, "0144" would equal 144 if it were read as a number, and
    // "AUTO" differs from "auto" in case alone.
    struct Case {
        // Has to match a name in the table character for character to be accepted. It doubles as
        // the trace text, so no separate description is needed.
        const char *text;
        // The expected result, or -1 for a name that must be refused. That is the same -1 handed
        // to the parser as its fallback, and since the accepted names here have no negative value,
        // the sign alone tells the two kinds of row apart.
        int value;
    } cases[] = {{"144", FLOPPY_DRIVE_TYPE_144},   {"288", 1},   {"120", 2},   {"none", 3},
                 {"auto", FLOPPY_DRIVE_TYPE_AUTO}, {"1.44", -1}, {"0144", -1}, {"AUTO", -1}};
    // Fixes the number of the constant that the "auto" row uses by name. Together they show that
    // "auto" parses to 4; the row by itself would still pass if the enumeration were reordered and
    // the constant changed along with it.
    EXPECT_EQ(FLOPPY_DRIVE_TYPE_AUTO, 4);
    // As above, the checks inside are EXPECT ones, so a wrong result for one name does not hide
    // the results of the others.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // Starts at null for each name, which the check of err against c.value relies on: an error
        // left from "1.44" would otherwise still be there when "0144" is tried.
        Error *err = nullptr;
        // The third argument is what comes back when the text matches no name. With -1 a refusal
        // cannot be confused with a real drive kind; with a fallback of 3, for example, a refused
        // "AUTO" would look the same as "none".
        EXPECT_EQ(yapi_enum_parse(&FloppyDriveType_lookup, c.text, -1, &err), c.value);
        // Checks both directions in one comparison. For "288" both sides are false, as 1 is not
        // negative and no error may be set; for "AUTO" both are true. A parser that returned -1
        // without setting an error, or set one along with a valid value, would fail here although
        // the value check above had passed. The text of the message is not compared.
        EXPECT_EQ(err != nullptr, c.value < 0);
        // The error belongs to this loop, so a refused name would leak one if this were dropped.
        // It runs for accepted names too, where err is still null. It has to follow the check
        // above, which looks at the pointer.
        error_free(err);
    }
}

} // namespace

} // namespace schema_block_edges_test
