/*
 * What the test block driver's units share (test-block-driver.cc holds the
 * slot table, test-block-driver-io-ops.cc the implementations of the flush,
 * discard, truncate, copy-range, VM-state and pass-through slots,
 * and the debug-breakpoint slots).
 */
#ifndef TESTS_SUPPORT_TEST_BLOCK_DRIVER_INTERNAL_H
#define TESTS_SUPPORT_TEST_BLOCK_DRIVER_INTERNAL_H

#include "block/io/passthrough.h"
#include "tests/support/test-block-driver.h"

/* Parks the calling coroutine while the slot's gate is closed (test_block_driver_close_gate). */
void test_slot_gate(TestBlockDriver *t, const char *slot);

/* Node name, "-" when unnamed or none. */
const char *test_node_label(const BlockDriverState *bs);

/* Returns null when the slot is scripted to fail, and cb is then not called. Otherwise the request
   answers 0 through cb, from a bottom half. */
BlockAIOCB *test_aio_flush(BlockDriverState *bs, BlockCompletionFunc *cb, void *opaque);
int test_co_pdiscard(BlockDriverState *bs, int64_t offset, int64_t bytes);
/* Waits at the slot's gate before taking its answer. The node's size changes to offset only when
   that answer is 0. */
int test_co_truncate(BlockDriverState *bs, int64_t offset, bool exact, PreallocMode prealloc,
                     BdrvRequestFlags flags, Error **errp);
/* src must be given, since its node is logged. dst may be null and is then logged as "-". */
int test_co_copy_range_from(BlockDriverState *bs, BdrvChild *src, int64_t src_offset,
                            BdrvChild *dst, int64_t dst_offset, int64_t bytes,
                            BdrvRequestFlags read_flags, BdrvRequestFlags write_flags);
/* The mirror case: dst must be given and src may be null. */
int test_co_copy_range_to(BlockDriverState *bs, BdrvChild *src, int64_t src_offset,
                          BdrvChild *dst, int64_t dst_offset, int64_t bytes,
                          BdrvRequestFlags read_flags, BdrvRequestFlags write_flags);
int test_co_ioctl(BlockDriverState *bs, unsigned long int req, void *buf);
BlockAIOCB *test_aio_ioctl(BlockDriverState *bs, unsigned long int req, void *buf,
                           BlockCompletionFunc *cb, void *opaque);
/* On entry *nr_zones is the room in zones. On success it becomes the number of descriptors filled
   in, which is 0 when offset lies past the last zone. */
int test_co_zone_report(BlockDriverState *bs, int64_t offset, unsigned int *nr_zones,
                        BlockZoneDescriptor *zones);
int test_co_zone_mgmt(BlockDriverState *bs, BlockZoneOp op, int64_t offset, int64_t len);
/* On entry *offset may be any byte of the target zone. On success it is the position the zone's
   write pointer had before the append. */
int test_co_zone_append(BlockDriverState *bs, int64_t *offset, YOVAIOVector *yiov,
                        BdrvRequestFlags flags);
/* True means success; a negative answer also sets errp. */
bool test_register_buf(BlockDriverState *bs, void *host, size_t size, Error **errp);
void test_unregister_buf(BlockDriverState *bs, void *host, size_t size);
int test_co_save_vmstate(BlockDriverState *bs, YOVAIOVector *yiov, int64_t pos);
int test_co_load_vmstate(BlockDriverState *bs, YOVAIOVector *yiov, int64_t pos);
int test_co_preadv_snapshot(BlockDriverState *bs, int64_t offset, int64_t bytes,
                            YOVAIOVector *yiov, size_t yiov_offset);
/* Sets *pnum to bytes even when it returns an error, and leaves map and file untouched. */
int test_co_snapshot_block_status(BlockDriverState *bs, unsigned int mode, int64_t offset,
                                  int64_t bytes, int64_t *pnum, int64_t *map,
                                  BlockDriverState **file);
int test_co_pdiscard_snapshot(BlockDriverState *bs, int64_t offset, int64_t bytes);
int test_co_pull_bitmap(BlockDriverState *bs, const char *name, BdrvDirtyBitmap *bitmap,
                        bool remove_after_pull, Error **errp);
int test_co_push_bitmap(BlockDriverState *bs, const char *name, BdrvDirtyBitmap *bitmap,
                        int flags, Error **errp);
/* True only when the slot's answer is 0. */
bool test_co_can_store_new_dirty_bitmap(BlockDriverState *bs, const char *name,
                                        uint32_t granularity, Error **errp);
int test_co_remove_persistent_dirty_bitmap(BlockDriverState *bs, const char *name,
                                           Error **errp);

/* Returns -ENOENT for a null or unknown event name, and then sets no breakpoint. */
int test_debug_breakpoint(BlockDriverState *bs, const char *event, const char *tag);
/* Also wakes every request parked under the tag; -ENOENT when the tag matched neither a breakpoint
   nor a request. */
int test_debug_remove_breakpoint(BlockDriverState *bs, const char *tag);
/* Wakes one parked request; -ENOENT when none has the tag. */
int test_debug_resume(BlockDriverState *bs, const char *tag);
/* Does not log its call, so polling it leaves the call log unchanged. */
bool test_debug_is_suspended(BlockDriverState *bs, const char *tag);
/* Parks the calling coroutine when a breakpoint is set on the event. */
void test_debug_event_suspend(TestBlockDriver *t, BlkdebugEvent event);
int test_co_get_info(BlockDriverState *bs, BlockDriverInfo *bdi);

#endif
