/*
 * Reads through a block backend on a "file" node with cache.direct=on,
 * against fio on the same file with the same pattern, measured in the
 * same run:
 *
 *   4 KiB random reads with 32 in flight: fio's psync engine with 32 jobs;
 *   1 MiB sequential reads with 8 in flight: 8 fio jobs, each reading its
 *   own eighth of the file;
 *   the two direct patterns through the io_uring and Linux AIO engines,
 *   against fio's io_uring and libaio engines with one job whose queue
 *   depth is the number in flight (one sequential stream for fio, eight
 *   slices for ours);
 *   the sequential pattern and the random one without direct I/O (fio
 *   --invalidate=0), where the per-request overhead shows (reported
 *   without an aim; the random one reads from the page cache once warm).
 *
 * An argument picks the patterns whose names hold it.
 *
 * The file (1 GiB, written once and removed when the program ends) lies in
 * YOVA_BENCH_DIR, the current directory by default. Each pattern runs for a
 * fixed time after a warm-up; the median of five runs of each
 * side is compared. Every request of ours is one coroutine that keeps
 * issuing reads until the time is up, so the number of coroutines is the
 * number in flight, as fio's job count is for its synchronous engine.
 */
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "bench/bench-start.h"
#include "block/graph/block.h"
#include "block/io/block-backend.h"
#include "block/graph/permission.h"
#include "util/async/coroutine.h"
#include "util/host-os.h"
#include "util/memalign.h"
#include "yobject/ydict.h"
#include "yobject/json-parser.h"
#include "yobject/ylist.h"

namespace {

constexpr int64_t FILE_SIZE = 1LL << 30;
constexpr int RUNS = 5;
constexpr double RUN_SECONDS = 3.0;
constexpr double WARMUP_SECONDS = 1.0;

struct Pattern {
    const char *name;
    int block;
    int in_flight;
    bool random;
    bool direct;
    double aim;         /* 0: reported without an aim */
    const char *aio;    /* the node's engine */
    const char *engine; /* fio's: psync runs one job per request in flight */
};

const Pattern patterns[] = {
    {"4k-random-qd32-direct", 4096, 32, true, true, 0.7, "threads", "psync"},
    {"1m-sequential-qd8-direct", 1 << 20, 8, false, true, 0.9, "threads", "psync"},
    {"1m-sequential-qd8-buffered", 1 << 20, 8, false, false, 0, "threads", "psync"},
    {"4k-random-qd32-buffered", 4096, 32, true, false, 0, "threads", "psync"},
    {"io_uring-4k-random-qd32-direct", 4096, 32, true, true, 0.95, "io_uring", "io_uring"},
    {"io_uring-1m-sequential-qd8-direct", 1 << 20, 8, false, true, 0.95, "io_uring",
     "io_uring"},
    {"native-4k-random-qd32-direct", 4096, 32, true, true, 0.8, "native", "libaio"},
    {"native-1m-sequential-qd8-direct", 1 << 20, 8, false, true, 0.9, "native", "libaio"},
};

std::string image_path;

/* Writes the image, or reuses the one a run that did not end left behind. */
bool make_image(void)
{
    int fd = open(image_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size == FILE_SIZE) {
        close(fd);
        return true;
    }
    std::vector<char> chunk(1 << 20, 'i');
    for (int64_t off = 0; off < FILE_SIZE; off += chunk.size()) {
        if (pwrite(fd, chunk.data(), chunk.size(), off) != (ssize_t)chunk.size()) {
            close(fd);
            return false;
        }
    }
    fsync(fd);
    close(fd);
    return true;
}

struct Run {
    const Pattern *p;
    BlockBackend *blk;
    int64_t deadline_ns;
    int64_t bytes;
    int running;
    int errors;
};

struct Reader {
    Run *run;
    int index;
    std::mt19937_64 rng;
};

void reader_co(void *opaque)
{
    Reader *r = static_cast<Reader *>(opaque);
    Run *run = r->run;
    const Pattern *p = run->p;
    void *buf = yova_memalign(4096, p->block);
    memset(buf, 0, p->block);
    /* Sequential readers each take their own slice of the file, as fio's jobs do. */
    int64_t slice = FILE_SIZE / p->in_flight;
    int64_t pos = r->index * slice;
    while (yova_host_monotonic_ns() < run->deadline_ns) {
        int64_t offset;
        if (p->random) {
            offset = (int64_t)(r->rng() % (FILE_SIZE / p->block)) * p->block;
        } else {
            offset = pos;
            pos += p->block;
            if (pos >= (r->index + 1) * slice) {
                pos = r->index * slice;
            }
        }
        if (blk_co_pread(run->blk, offset, p->block, buf, BdrvRequestFlags(0)) < 0) {
            run->errors++;
            break;
        }
        run->bytes += p->block;
    }
    yova_vfree(buf);
    run->running--;
}

/* Bytes per second of ours for seconds. */
double run_ours(const Pattern &p, BlockBackend *blk, double seconds)
{
    Run run = {&p, blk, yova_host_monotonic_ns() + (int64_t)(seconds * 1e9), 0, p.in_flight, 0};
    std::vector<Reader> readers(p.in_flight);
    int64_t start = yova_host_monotonic_ns();
    for (int i = 0; i < p.in_flight; i++) {
        readers[i] = {&run, i, std::mt19937_64(i + 1)};
        Coroutine *co = yova_coroutine_create(reader_co, &readers[i]);
        yova_aio_coroutine_enter(yova_get_aio_context(), co);
    }
    while (run.running) {
        aio_poll(yova_get_aio_context(), true);
    }
    double elapsed = (yova_host_monotonic_ns() - start) / 1e9;
    if (run.errors) {
        fprintf(stderr, "file-posix-bench: read errors in %s\n", p.name);
        return 0;
    }
    return run.bytes / elapsed;
}

/* Bytes per second fio reads with the same pattern, from its JSON report. */
double run_fio(const Pattern &p, double seconds)
{
    /* A synchronous engine needs a job per request in flight; an asynchronous one a queue depth. */
    bool sync = strcmp(p.engine, "psync") == 0;
    int jobs = sync ? p.in_flight : 1;
    std::vector<std::string> argv = {
        "fio",
        "--name=anchor",
        "--filename=" + image_path,
        std::string("--ioengine=") + p.engine,
        std::string("--direct=") + (p.direct ? "1" : "0"),
        std::string("--rw=") + (p.random ? "randread" : "read"),
        "--bs=" + std::to_string(p.block),
        "--numjobs=" + std::to_string(jobs),
        "--iodepth=" + std::to_string(sync ? 1 : p.in_flight),
        "--time_based=1",
        "--runtime=" + std::to_string((int)seconds),
        "--group_reporting=1",
        "--output-format=json",
        "--size=" + std::to_string(FILE_SIZE / (p.random ? 1 : jobs)),
    };
    if (!p.random && jobs > 1) {
        argv.push_back("--offset_increment=" + std::to_string(FILE_SIZE / p.in_flight));
    }
    if (!p.direct) {
        argv.push_back("--invalidate=0");
    }
    std::vector<char *> args;
    for (std::string &a : argv) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    g_autofree char *out = nullptr;
    g_autofree char *err = nullptr;
    int status = -1;
    if (!g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                      &out, &err, &status, nullptr) ||
        !g_spawn_check_wait_status(status, nullptr)) {
        fprintf(stderr, "file-posix-bench: fio failed: %s\n", err ? err : "");
        return 0;
    }
    std::string text = out;
    /* The JSON report follows whatever fio printed before it. */
    size_t brace = text.find('{');
    YObject *obj =
        brace == std::string::npos ? nullptr : yobject_from_json(text.c_str() + brace, nullptr);
    YDict *report = yobject_to<YDict>(obj);
    double bw = 0;
    if (report) {
        YList *jobs = ydict_get_ylist(report, "jobs");
        YDict *job = jobs ? yobject_to<YDict>(ylist_peek(jobs)) : nullptr;
        YDict *read = job ? ydict_get_ydict(job, "read") : nullptr;
        /* "bw_bytes": bytes per second over all jobs (group reporting). */
        bw = read ? ydict_get_double(read, "bw_bytes") : 0;
    }
    yobject_unref(obj);
    return bw;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    bench_keep_buffers_in_heap();
    if (!bench_init_main_loop()) {
        return 1;
    }
    bdrv_init();
    g_autofree char *fio = g_find_program_in_path("fio");
    if (!fio) {
        fprintf(stderr,
                "file-posix-bench: fio is not installed (scripts/setup.sh installs it)\n");
        return 1;
    }
    const char *dir = getenv("YOVA_BENCH_DIR");
    image_path = std::string(dir ? dir : ".") + "/file-posix-bench.img";
    if (!make_image()) {
        fprintf(stderr, "file-posix-bench: cannot write %s\n", image_path.c_str());
        return 1;
    }

    /* An argument left after the benchmark library's own picks the patterns whose names hold it. */
    const char *only = argc > 1 ? argv[1] : nullptr;
    for (const Pattern &p : patterns) {
        if (only && !strstr(p.name, only)) {
            continue;
        }
        YDict *options = ydict_new();
        ydict_put_str(options, "driver", "file");
        ydict_put_str(options, "filename", image_path.c_str());
        ydict_put_str(options, "cache.direct", p.direct ? "on" : "off");
        ydict_put_str(options, "aio", p.aio);
        BlockBackend *blk = blk_new_open(nullptr, nullptr, options, 0, &error_abort);

        run_ours(p, blk, WARMUP_SECONDS);
        run_fio(p, WARMUP_SECONDS);
        std::vector<double> ours, fio;
        for (int i = 0; i < RUNS; i++) {
            ours.push_back(run_ours(p, blk, RUN_SECONDS));
            fio.push_back(run_fio(p, RUN_SECONDS));
        }
        blk_unref(blk);

        double o = median(ours), f = median(fio);
        double ratio = f > 0 ? o / f : 0;
        printf("%-34s ours %8.1f MiB/s  fio %8.1f MiB/s  ratio %.2f", p.name, o / (1 << 20),
               f / (1 << 20), ratio);
        if (p.aim > 0) {
            printf("  (aim >= %.2f)", p.aim);
        }
        printf("\n");
    }
    unlink(image_path.c_str());
    benchmark::Shutdown();
    return 0;
}
