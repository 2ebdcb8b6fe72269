/*
 * Marks writes on a node from an I/O thread, as completed writes mark its
 * dirty bitmaps: passes over the first length bytes in steps of write
 * bytes, then a signal. For tests that change the node's bitmaps from the
 * main thread meanwhile.
 *
 *     EventLoopThread loop;
 *     DirtyWriter w(bs, 4 << 20, 4096, 8);
 *     w.start(loop);
 *     while (!w.done()) { ... }
 *     w.wait();
 */
#ifndef TESTS_SUPPORT_DIRTY_WRITER_H
#define TESTS_SUPPORT_DIRTY_WRITER_H

#include <atomic>

#include "block/io/dirty-bitmap.h"
#include "util/async/aio.h"
#include "util/thread.h"

class DirtyWriter {
public:
    DirtyWriter(BlockDriverState *bs, int64_t length, int64_t write, int passes)
        : bs_(bs), length_(length), write_(write), passes_(passes)
    {
        yova_event_init(&finished_, false);
    }
    ~DirtyWriter() { yova_event_destroy(&finished_); }
    DirtyWriter(const DirtyWriter &) = delete;
    DirtyWriter &operator=(const DirtyWriter &) = delete;

    void start(AioContext *ctx)
    {
        aio_bh_schedule_oneshot_full(ctx, run, this, "dirty-writes");
    }
    bool done() const { return done_.load(std::memory_order_acquire); }
    void wait() { yova_event_wait(&finished_); }

private:
    /* Runs in the I/O thread. */
    static void run(void *opaque)
    {
        DirtyWriter *w = static_cast<DirtyWriter *>(opaque);
        for (int pass = 0; pass < w->passes_; pass++) {
            for (int64_t off = 0; off < w->length_; off += w->write_) {
                bdrv_set_dirty(w->bs_, off, w->write_);
            }
        }
        w->done_.store(true, std::memory_order_release);
        yova_event_set(&w->finished_);
    }

    BlockDriverState *bs_;
    int64_t length_;
    int64_t write_;
    int passes_;
    std::atomic<bool> done_{false};
    YovaEvent finished_;
};

#endif
