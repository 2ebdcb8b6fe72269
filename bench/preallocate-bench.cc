/*
 * Appending writes through the preallocate filter over a "file" node with
 * cache.direct=on, against the same writes on a "file" node alone (the
 * anchor), measured in the same run: 100,000 writes of 4 KiB, 8 in
 * flight, each to the next 4 KiB past what was handed out so far, into a
 * file that starts empty. Without the filter every write extends the file;
 * with it the file grows in 128 MiB steps of zeroes.
 *
 * Each repetition writes a fresh file in YOVA_BENCH_DIR (else the current
 * directory, which must allow O_DIRECT) and removes it afterwards; only the
 * writes are timed. The program also prints how many preallocating steps
 * the file node saw (it grows only through them under the filter); issued
 * one at a time, the writes make exactly 4.
 */
#include <benchmark/benchmark.h>
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "bench/bench-start.h"
#include "bench/ratio-reporter.h"
#include "block/graph/block.h"
#include "block/io/block-backend.h"
#include "util/async/coroutine.h"
#include "util/memalign.h"
#include "yobject/ydict.h"

namespace {

constexpr int WRITES = 100000;
constexpr int64_t REQUEST = 4096;

std::string image_path;

struct Run {
    BlockBackend *blk;
    BlockDriverState *file; /* the file node, whose growth counts the preallocations */
    int next;               /* writes handed out */
    int running;
    int errors;
    int64_t file_sectors;
    int steps;
};

void writer_co(void *opaque)
{
    Run *run = static_cast<Run *>(opaque);
    void *buf = yova_memalign(4096, REQUEST);
    memset(buf, 0x5a, REQUEST);
    while (run->next < WRITES) {
        int64_t offset = run->next++ * REQUEST;
        if (blk_co_pwrite(run->blk, offset, REQUEST, buf, BdrvRequestFlags(0)) < 0) {
            run->errors++;
            break;
        }
        if (run->file->total_sectors != run->file_sectors) {
            run->file_sectors = run->file->total_sectors;
            run->steps++;
        }
    }
    yova_vfree(buf);
    run->running--;
}

BlockBackend *open_image(bool filtered)
{
    g_file_set_contents(image_path.c_str(), "", 0, nullptr);
    YDict *options = ydict_new();
    const char *prefix = filtered ? "file." : "";
    if (filtered) {
        ydict_put_str(options, "driver", "preallocate");
    }
    ydict_put_str(options, (std::string(prefix) + "driver").c_str(), "file");
    ydict_put_str(options, (std::string(prefix) + "filename").c_str(), image_path.c_str());
    ydict_put_str(options, (std::string(prefix) + "cache.direct").c_str(), "on");
    BlockBackend *blk =
        blk_new_open(nullptr, nullptr, options, BDRV_O_RDWR | BDRV_O_WANT_RESIZE, &error_abort);
    blk_set_allow_write_beyond_eof(blk, true);
    return blk;
}

/* Opens a fresh file, writes it and removes it again: the preallocating steps, -1 on errors. */
int write_image(benchmark::State *state, bool filtered, int in_flight)
{
    BlockBackend *blk = open_image(filtered);
    BlockDriverState *bs = blk_bs(blk);
    Run run = {blk, filtered ? bs->file->bs : bs, 0, in_flight, 0, 0, 0};
    run.file_sectors = run.file->total_sectors;

    if (state) {
        state->ResumeTiming();
    }
    for (int i = 0; i < in_flight; i++) {
        yova_aio_coroutine_enter(yova_get_aio_context(),
                                 yova_coroutine_create(writer_co, &run));
    }
    while (run.running) {
        aio_poll(yova_get_aio_context(), true);
    }
    if (state) {
        state->PauseTiming();
    }
    blk_unref(blk);
    unlink(image_path.c_str());
    return run.errors ? -1 : run.steps;
}

/* The preallocating steps of the last filtered run. */
int last_steps;

void run_writes(benchmark::State &state, bool filtered)
{
    for (auto _ : state) {
        state.PauseTiming();
        int steps = write_image(&state, filtered, 8);
        if (steps < 0) {
            state.SkipWithError("write failed");
        }
        if (filtered) {
            last_steps = steps;
        }
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * WRITES * REQUEST);
}

void BM_file_appending_writes(benchmark::State &state)
{
    run_writes(state, false);
}
BENCHMARK(BM_file_appending_writes)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_preallocate_appending_writes(benchmark::State &state)
{
    run_writes(state, true);
}
BENCHMARK(BM_preallocate_appending_writes)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    bench_keep_buffers_in_heap();
    if (!bench_init_main_loop()) {
        return 1;
    }
    bdrv_init();
    const char *dir = getenv("YOVA_BENCH_DIR");
    image_path = std::string(dir ? dir : ".") + "/preallocate-bench.img";

    RatioReporter reporter;
    ratio_run_benchmarks(argc, argv, &reporter);
    printf(
        "preallocate over file, 4 KiB appending writes, 8 in flight: ratio %.2f (aim >= 1.0), "
        "%d preallocating steps; one at a time: %d steps\n",
        reporter.ratio("BM_preallocate_appending_writes/iterations:1",
                       "BM_file_appending_writes/iterations:1"),
        last_steps, write_image(nullptr, true, 1));
    return 0;
}
