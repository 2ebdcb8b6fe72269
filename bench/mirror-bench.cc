/*
 * The mirror job in mode "full", against an anchor measured in the same run:
 *
 *   a fully allocated 1 GiB idle source file mirrored to a fresh file
 *   (start, run until ready, complete, wait for the job's end), against
 *   dd copying the same file in 1 MiB blocks;
 *
 *   a 1 GiB source file with 10% allocated in scattered 1 MiB runs,
 *   mirrored the same way, against cp --sparse=always: the time should
 *   follow the allocated data, not the file's size.
 *
 *   guest write latency in copy mode "write-blocking" (a job in mode
 *   "none" above a raw source with a raw target in the same directory):
 *   4 KiB and 64 KiB writes at queue depth 1 through a backend on the
 *   source, against one write to each file made directly through a
 *   backend of its own: the job should add little to the two writes.
 *
 * Both anchors of the copies run as child processes (their start is part of their time)
 * and write a fresh file of the same directory. The job flushes its target
 * before it reports ready, so the anchors sync theirs too (dd conv=fsync,
 * cp followed by sync --data): without that the comparison would set a
 * flushed copy against one left in the page cache. The sources are read
 * once before any run, so that they are in the page cache for everyone.
 */
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "bench/bench-start.h"
#include "bench/bench-tool.h"
#include "bench/ratio-reporter.h"
#include "block/graph/block.h"
#include "block/io/block-backend.h"
#include "block/io/co-wrappers.h"
#include "block/jobs/blockjob.h"
#include "block/jobs/mirror.h"
#include "util/async/aio.h"
#include "yobject/ydict.h"


namespace {

constexpr int64_t SOURCE_SIZE = 1LL << 30;
constexpr int64_t RUN = 1 << 20;

std::string bench_dir;

std::string path_of(const char *name)
{
    return bench_dir + "/" + name;
}

/* The full source: every byte written. The sparse one: every tenth 1 MiB run, scattered. */
bool make_sources(void)
{
    std::vector<uint8_t> buf(RUN, 0x5a);
    int full =
        open(path_of("full.raw").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int sparse =
        open(path_of("sparse.raw").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (full < 0 || sparse < 0 || ftruncate(sparse, SOURCE_SIZE) != 0) {
        return false;
    }
    std::mt19937 rng(94);
    const int64_t runs = SOURCE_SIZE / RUN;
    for (int64_t i = 0; i < runs; i++) {
        if (pwrite(full, buf.data(), RUN, i * RUN) != RUN) {
            return false;
        }
    }
    for (int64_t n = 0; n < runs / 10; n++) {
        int64_t i = rng() % runs;
        if (pwrite(sparse, buf.data(), RUN, i * RUN) != RUN) {
            return false;
        }
    }
    close(full);
    close(sparse);
    return true;
}

/* Reads a file once so that every run finds it in the page cache. */
void pre_touch(const std::string &path)
{
    std::vector<uint8_t> buf(RUN);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd >= 0 && read(fd, buf.data(), buf.size()) > 0) {
    }
    if (fd >= 0) {
        close(fd);
    }
}

/* A fresh sparse target of the source's size. */
void fresh_target(const std::string &path)
{
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, SOURCE_SIZE) != 0) {
        perror(path.c_str());
        exit(1);
    }
    close(fd);
}

/* Mirrors source into a fresh target: start, ready, complete, end. */
bool mirror_once(BlockDriverState *source, const std::string &target_path)
{
    BlockDriverState *target = bench_open_file(target_path, "bench-target");
    Error *err = nullptr;
    mirror_start("bench", source, target, nullptr, 0, 0, 0, 0, MIRROR_SYNC_MODE_FULL,
                 BACKING_LEAVE, false, BLOCKDEV_ON_ERROR_REPORT, BLOCKDEV_ON_ERROR_REPORT, true,
                 nullptr, MIRROR_COPY_MODE_BACKGROUND, &err);
    if (err) {
        error_report_err(err);
        bdrv_unref(target);
        return false;
    }
    BlockJob *job = block_job_get("bench");
    while (!job_is_ready(&job->job) && !job_is_completed(&job->job)) {
        aio_poll(yova_get_aio_context(), true);
    }
    {
        JobLockGuard lock;
        job_complete_locked(&job->job, &error_abort);
    }
    while (block_job_get("bench")) {
        aio_poll(yova_get_aio_context(), true);
    }
    /*
     * The target took the source's place; the source has no other user, so
     * it stays where it is: only the target's reference goes.
     */
    bdrv_unref(target);
    return true;
}

void run_mirror(benchmark::State &st, const char *source_name)
{
    std::string target_path = path_of("mirror-target.raw");
    BlockDriverState *source = bench_open_file(path_of(source_name), "bench-source");
    for (auto _ : st) {
        st.PauseTiming();
        fresh_target(target_path);
        st.ResumeTiming();
        if (!mirror_once(source, target_path)) {
            st.SkipWithError("mirror failed");
            break;
        }
    }
    bdrv_unref(source);
    st.SetBytesProcessed(st.iterations() * SOURCE_SIZE);
}

void BM_mirror_full_1g(benchmark::State &st)
{
    run_mirror(st, "full.raw");
}

void BM_dd_1m_1g(benchmark::State &st)
{
    std::string target = path_of("dd-target.raw");
    for (auto _ : st) {
        st.PauseTiming();
        unlink(target.c_str());
        st.ResumeTiming();
        if (!bench_run_tool({"dd", "if=" + path_of("full.raw"), "of=" + target, "bs=1M",
                             "conv=fsync", "status=none"})) {
            st.SkipWithError("dd failed");
            break;
        }
    }
    st.SetBytesProcessed(st.iterations() * SOURCE_SIZE);
}

void BM_mirror_sparse_1g(benchmark::State &st)
{
    run_mirror(st, "sparse.raw");
}

void BM_cp_sparse_1g(benchmark::State &st)
{
    std::string target = path_of("cp-target.raw");
    for (auto _ : st) {
        st.PauseTiming();
        unlink(target.c_str());
        st.ResumeTiming();
        if (!bench_run_tool({"cp", "--sparse=always", path_of("sparse.raw"), target}) ||
            !bench_run_tool({"sync", "--data", target})) {
            st.SkipWithError("cp failed");
            break;
        }
    }
    st.SetBytesProcessed(st.iterations() * SOURCE_SIZE);
}

constexpr int64_t WB_FILE_SIZE = 64 << 20;

/* The next offset of a queue-depth-1 walk over the file in steps of bytes. */
int64_t wb_next(int64_t *offset, int64_t bytes)
{
    int64_t at = *offset;
    *offset = (at + bytes) % WB_FILE_SIZE;
    return at;
}

BlockBackend *wb_backend(BlockDriverState *bs)
{
    return blk_new_with_bs(bs, BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE, BLK_PERM_MASK_ALL,
                           &error_abort);
}

void wb_fresh(const char *name)
{
    std::string path = path_of(name);
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, WB_FILE_SIZE) != 0) {
        perror(path.c_str());
        exit(1);
    }
    close(fd);
}

void BM_write_blocking_qd1(benchmark::State &st)
{
    const int64_t bytes = st.range(0);
    wb_fresh("wb-source.raw");
    wb_fresh("wb-target.raw");
    BlockDriverState *source = bench_open_file(path_of("wb-source.raw"), "wb-source");
    BlockDriverState *target = bench_open_file(path_of("wb-target.raw"), "wb-target");
    /* Made before the job, so that the job's filter goes in between. */
    BlockBackend *guest = wb_backend(source);
    std::vector<uint8_t> buf(bytes, 0x6b);

    mirror_start("wb", source, target, nullptr, 0, 0, 0, 0, MIRROR_SYNC_MODE_NONE,
                 BACKING_LEAVE, false, BLOCKDEV_ON_ERROR_REPORT, BLOCKDEV_ON_ERROR_REPORT, true,
                 nullptr, MIRROR_COPY_MODE_WRITE_BLOCKING, &error_abort);
    BlockJob *job = block_job_get("wb");
    while (!job_is_ready(&job->job)) {
        aio_poll(yova_get_aio_context(), true);
    }
    int64_t offset = 0;
    for (auto _ : st) {
        if (blk_pwrite(guest, wb_next(&offset, bytes), bytes, buf.data(), BdrvRequestFlags(0)) <
            0) {
            st.SkipWithError("guest write failed");
            break;
        }
    }
    {
        /* A ready job that is cancelled softly leaves the source in place. */
        JobLockGuard lock;
        job_cancel_locked(&job->job, false);
    }
    while (block_job_get("wb")) {
        aio_poll(yova_get_aio_context(), true);
    }
    blk_unref(guest);
    bdrv_unref(target);
    bdrv_unref(source);
    st.SetBytesProcessed(st.iterations() * bytes);
}

void BM_direct_write_pair_qd1(benchmark::State &st)
{
    const int64_t bytes = st.range(0);
    wb_fresh("wb-source.raw");
    wb_fresh("wb-target.raw");
    BlockDriverState *source = bench_open_file(path_of("wb-source.raw"), "wb-source");
    BlockDriverState *target = bench_open_file(path_of("wb-target.raw"), "wb-target");
    BlockBackend *to_source = wb_backend(source);
    BlockBackend *to_target = wb_backend(target);
    std::vector<uint8_t> buf(bytes, 0x6b);
    int64_t offset = 0;
    for (auto _ : st) {
        int64_t at = wb_next(&offset, bytes);
        if (blk_pwrite(to_source, at, bytes, buf.data(), BdrvRequestFlags(0)) < 0 ||
            blk_pwrite(to_target, at, bytes, buf.data(), BdrvRequestFlags(0)) < 0) {
            st.SkipWithError("direct write failed");
            break;
        }
    }
    blk_unref(to_target);
    blk_unref(to_source);
    bdrv_unref(target);
    bdrv_unref(source);
    st.SetBytesProcessed(st.iterations() * bytes);
}

/* Real time for all: the anchors work in a child, whose CPU time the process does not see. */
BENCHMARK(BM_mirror_full_1g)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_dd_1m_1g)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_mirror_sparse_1g)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_cp_sparse_1g)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_write_blocking_qd1)->Arg(4096)->Arg(65536)->UseRealTime();
BENCHMARK(BM_direct_write_pair_qd1)->Arg(4096)->Arg(65536)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    bench_keep_buffers_in_heap();
    if (!bench_init_main_loop()) {
        return 1;
    }
    bdrv_init();

    const char *dir = getenv("YOVA_BENCH_DIR");
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(dir && *dir   ? dir
                                   : tmp && *tmp ? tmp
                                                 : "/tmp") +
                       "/mirror-bench-XXXXXX";
    if (!mkdtemp(tmpl.data())) {
        perror("mkdtemp");
        return 1;
    }
    bench_dir = tmpl;
    if (!make_sources()) {
        fprintf(stderr, "mirror-bench: cannot write the sources in %s\n", bench_dir.c_str());
        return 1;
    }
    pre_touch(path_of("full.raw"));
    pre_touch(path_of("sparse.raw"));

    RatioReporter reporter;
    ratio_run_benchmarks(argc, argv, &reporter);
    struct Row {
        const char *ours, *anchor, *label;
    };
    for (const Row &r :
         {Row{"BM_mirror_full_1g/iterations:2/real_time", "BM_dd_1m_1g/iterations:2/real_time",
              "1 GiB full source, mirror vs dd bs=1M"},
          Row{"BM_mirror_sparse_1g/iterations:4/real_time",
              "BM_cp_sparse_1g/iterations:4/real_time",
              "1 GiB 10% allocated, mirror vs cp --sparse=always"}}) {
        double speed = reporter.median_ratio(r.ours, r.anchor);
        if (speed > 0) {
            printf("ratio %-52s %.2fx the anchor's speed (median; aim >= 0.70)\n", r.label,
                   speed);
        }
    }
    for (const char *size : {"4096", "65536"}) {
        std::string ours = std::string("BM_write_blocking_qd1/") + size + "/real_time";
        std::string anchor = std::string("BM_direct_write_pair_qd1/") + size + "/real_time";
        double speed = reporter.median_ratio(ours.c_str(), anchor.c_str());
        if (speed > 0) {
            printf("ratio %s-byte write-blocking guest write vs source + target write %.2fx "
                   "the latency (median; aim <= 1.20)\n",
                   size, 1.0 / speed);
        }
    }
    benchmark::Shutdown();

    for (const char *name : {"full.raw", "sparse.raw", "mirror-target.raw", "dd-target.raw",
                             "cp-target.raw", "wb-source.raw", "wb-target.raw"}) {
        unlink(path_of(name).c_str());
    }
    rmdir(bench_dir.c_str());
    return 0;
}
