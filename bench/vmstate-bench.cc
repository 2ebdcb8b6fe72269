/*
 * Saving VM state, against an anchor measured in the same run:
 *
 *   a save of 64 MiB in 4 KiB pieces through the synchronous wrapper, as a
 *   migration stream hands them over, into a node of the test block driver
 *   kept in a host file (the batches reach the file in 1 MiB writes through
 *   the driver's write slot, the way an image format stores VM state in its
 *   image), then finalised;
 *
 *   dd writing 64 MiB in 1 MiB blocks into a file of the same directory,
 *   started as a child process (its start is part of its time).
 *
 * Both overwrite a file that already holds 64 MiB, and neither syncs: the
 * comparison is of the paths into the page cache. The source buffer is
 * touched before any run, and large allocations stay on the heap so that
 * the batch buffers do not fault in fresh pages every time.
 */
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "bench/bench-start.h"
#include "bench/bench-tool.h"
#include "bench/ratio-reporter.h"
#include "block/graph/block.h"
#include "block/io/co-wrappers.h"
#include "block/io/vmstate.h"
#include "tests/support/test-block-driver.h"
#include "util/iov.h"
#include "util/memalign.h"


namespace {

constexpr int64_t STATE_SIZE = 64 << 20;
constexpr int PIECE = 4096;

std::string bench_dir;
uint8_t *state;
TestBlockDriver *driver;
BlockDriverState *node;

/* The driver's VM state lives in its image: the write slot puts it in the host file. */
int save_into_image(BlockDriverState *bs, YOVAIOVector *yiov, int64_t pos)
{
    return bs->drv->bdrv_co_pwritev_part(bs, pos, yiov->size, yiov, 0, BdrvRequestFlags(0));
}

/* A file of the bench directory that already holds STATE_SIZE bytes. */
std::string prefilled_file(const char *name)
{
    std::string path = bench_dir + "/" + name;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || pwrite(fd, state, STATE_SIZE, 0) != STATE_SIZE) {
        perror(path.c_str());
        exit(1);
    }
    close(fd);
    return path;
}

void BM_vmstate_save_64m_in_4k(benchmark::State &st)
{
    for (auto _ : st) {
        for (int64_t pos = 0; pos < STATE_SIZE; pos += PIECE) {
            if (bdrv_save_vmstate(node, state + pos, pos, PIECE) != PIECE) {
                st.SkipWithError("save failed");
                return;
            }
        }
        if (bdrv_finalize_vmstate(node) < 0) {
            st.SkipWithError("finalisation failed");
            return;
        }
        st.PauseTiming();
        test_block_calls_clear(); /* the driver's call log would grow without end */
        st.ResumeTiming();
    }
    st.SetBytesProcessed(st.iterations() * STATE_SIZE);
}

void BM_dd_1m_64m(benchmark::State &st)
{
    std::string of = "of=" + prefilled_file("dd-target");

    for (auto _ : st) {
        if (!bench_run_tool({"dd", "if=/dev/zero", of, "bs=1M", "count=64", "conv=notrunc",
                             "status=none"})) {
            st.SkipWithError("dd failed");
            return;
        }
    }
    st.SetBytesProcessed(st.iterations() * STATE_SIZE);
}

/* Real time for both: dd works in a child, whose CPU time the process does not see. */
BENCHMARK(BM_vmstate_save_64m_in_4k)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_dd_1m_64m)->Unit(benchmark::kMillisecond)->UseRealTime();

void set_up_node(void)
{
    driver = test_block_driver_new(TEST_DRIVER_PROTOCOL, "bench-vmstate");
    test_block_driver_fill_io(driver, TEST_IO_PART);
    test_block_driver_set_file(driver, prefilled_file("vmstate-image").c_str());
    driver->drv.bdrv_co_save_vmstate = save_into_image;
    node = test_node_new_sized(driver, "vmstate", STATE_SIZE);
}

} // namespace

int main(int argc, char **argv)
{
    /* Batch buffers and the driver's staging copies. */
    bench_keep_buffers_in_heap();
    if (!bench_init_main_loop()) {
        return 1;
    }

    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vmstate-bench-XXXXXX";
    if (!mkdtemp(tmpl.data())) {
        perror("mkdtemp");
        return 1;
    }
    bench_dir = tmpl;
    state = static_cast<uint8_t *>(yova_memalign(4096, STATE_SIZE));
    memset(state, 0x5a, STATE_SIZE);
    set_up_node();

    RatioReporter reporter;
    ratio_run_benchmarks(argc, argv, &reporter);
    ratio_print_times(reporter,
                      {
                          {"BM_vmstate_save_64m_in_4k/real_time", "BM_dd_1m_64m/real_time",
                           "64 MiB VM-state save in 4 KiB pieces vs dd bs=1M"},
                      });
    benchmark::Shutdown();

    bdrv_unref(node);
    test_block_driver_free(driver);
    unlink((bench_dir + "/vmstate-image").c_str());
    unlink((bench_dir + "/dd-target").c_str());
    rmdir(bench_dir.c_str());
    yova_vfree(state);
    return 0;
}
