/*
 * Reads through a block backend on an "nbd" node served by nbdkit's memory
 * plugin (1 GiB, filled with pseudo-random data first, over a Unix
 * socket), against libnbd's nbdcopy and fio's nbd engine on the same
 * export, measured in the same run:
 *
 *   1 MiB sequential reads, one connection, 16 in flight: the whole export
 *   read once per iteration; against "nbdcopy -C 1 -T 1
 *   --request-size=1048576 -R 16 <uri> null:" (timed from start to exit,
 *   the aim being at least 0.9x its throughput) and against fio's nbd
 *   engine reading it once at queue depth 16 (fio's own bandwidth);
 *   4 KiB random reads with 16 in flight against fio's nbd engine at queue
 *   depth 16 (fio's IOPS; reported without an aim);
 *   the sequential pattern over "multi-conn" 4 against one connection
 *   (reported without an aim).
 *
 * Every iteration is timed by hand (UseManualTime); the benchmarks run
 * interleaved in random order, five repetitions each, and ratios are taken
 * between medians. Our requests are coroutines that keep reading until the
 * pattern is done, so their number is the number in flight.
 */
#include <benchmark/benchmark.h>
#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "bench/bench-start.h"
#include "bench/ratio-reporter.h"
#include "block/graph/block.h"
#include "block/io/block-backend.h"
#include "tests/support/bounded-wait.h"
#include "util/async/aio.h"
#include "util/async/coroutine.h"
#include "util/host-os.h"
#include "util/memalign.h"
#include "yobject/json-parser.h"
#include "yobject/ydict.h"
#include "yobject/ylist.h"

namespace {

constexpr int64_t EXPORT_SIZE = 1LL << 30;
constexpr int IN_FLIGHT = 16;
constexpr int64_t SEQ_BLOCK = 1 << 20;
constexpr int64_t RAND_BLOCK = 4096;
/* Random reads per iteration of ours; fio runs for RAND_SECONDS and reports its rate. */
constexpr int64_t RAND_READS = 32768;
constexpr int RAND_SECONDS = 2;

/* nbdkit in the background, stopped at exit. */
struct Server {
    std::string dir, sock, pidfile, uri;
    GPid pid = 0;

    bool start()
    {
        g_autofree char *d = g_dir_make_tmp("yova-nbd-bench-XXXXXX", nullptr);
        if (!d) {
            return false;
        }
        dir = d;
        sock = dir + "/nbdkit.sock";
        pidfile = dir + "/nbdkit.pid";
        uri = "nbd+unix:///?socket=" + sock;
        const char *argv[] = {
            "nbdkit", "-U", sock.c_str(), "-P", pidfile.c_str(), "--exit-with-parent",
            "memory", "1G", nullptr};
        if (!g_spawn_async(nullptr, (char **)argv, nullptr,
                           (GSpawnFlags)(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                           nullptr, nullptr, &pid, nullptr)) {
            return false;
        }
        /* nbdkit writes its pidfile once it accepts connections. */
        return wait_in_dir(dir, [this] {
            g_autofree char *text = nullptr;
            return g_file_get_contents(pidfile.c_str(), &text, nullptr, nullptr) &&
                   g_str_has_suffix(text, "\n");
        });
    }

    ~Server()
    {
        if (pid) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            g_spawn_close_pid(pid);
        }
        unlink(sock.c_str());
        unlink(pidfile.c_str());
        rmdir(dir.c_str());
    }
};

Server server;
BlockBackend *one_conn;
BlockBackend *four_conns;

BlockBackend *open_node(int connections)
{
    YDict *options = ydict_new();
    ydict_put_str(options, "driver", "nbd");
    ydict_put_str(options, "server.type", "unix");
    ydict_put_str(options, "server.path", server.sock.c_str());
    ydict_put_str(options, "multi-conn", std::to_string(connections).c_str());
    return blk_new_open(nullptr, nullptr, options, BDRV_O_RDWR, &error_abort);
}

/* One pass of IN_FLIGHT coroutines over a shared cursor (sequential) or at random. */
struct Pass {
    BlockBackend *blk;
    int64_t block;
    bool random;
    bool write;
    int64_t next; /* sequential: the next offset to take */
    int64_t left; /* random: reads still to issue */
    int running;
    int errors;
};

struct Worker {
    Pass *pass;
    std::mt19937_64 rng;
};

bool take_offset(Worker *w, int64_t *offset)
{
    Pass *p = w->pass;
    if (p->random) {
        if (p->left == 0) {
            return false;
        }
        p->left--;
        *offset = (int64_t)(w->rng() % (EXPORT_SIZE / p->block)) * p->block;
        return true;
    }
    if (p->next >= EXPORT_SIZE) {
        return false;
    }
    *offset = p->next;
    p->next += p->block;
    return true;
}

void worker_co(void *opaque)
{
    Worker *w = static_cast<Worker *>(opaque);
    Pass *p = w->pass;
    char *buf = static_cast<char *>(yova_memalign(4096, p->block));
    int64_t offset;
    while (take_offset(w, &offset)) {
        int ret;
        if (p->write) {
            /* Pseudo-random contents, so nothing along the way can take a shortcut. */
            for (int64_t i = 0; i < p->block; i += 8) {
                uint64_t v = w->rng();
                memcpy(buf + i, &v, 8);
            }
            ret = blk_co_pwrite(p->blk, offset, p->block, buf, {});
        } else {
            ret = blk_co_pread(p->blk, offset, p->block, buf, {});
        }
        if (ret < 0) {
            p->errors++;
            break;
        }
    }
    yova_vfree(buf);
    p->running--;
}

/* Runs one pass; its seconds, or a negative number after an error. */
double run_pass(BlockBackend *blk, int64_t block, bool random, bool write = false)
{
    Pass pass = {blk, block, random, write, 0, RAND_READS, IN_FLIGHT, 0};
    std::vector<Worker> workers(IN_FLIGHT);
    int64_t start = yova_host_monotonic_ns();
    for (int i = 0; i < IN_FLIGHT; i++) {
        workers[i] = {&pass, std::mt19937_64(g_random_int())};
        yova_aio_coroutine_enter(yova_get_aio_context(),
                                 yova_coroutine_create(worker_co, &workers[i]));
    }
    while (pass.running) {
        aio_poll(yova_get_aio_context(), true);
    }
    return pass.errors ? -1 : (yova_host_monotonic_ns() - start) / 1e9;
}

/* Runs a program to its end; its wall-clock seconds and standard output, or -1. */
double run_program(std::vector<std::string> argv, std::string *out = nullptr)
{
    std::vector<char *> args;
    for (std::string &a : argv) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    g_autofree char *text = nullptr;
    g_autofree char *err = nullptr;
    int status = -1;
    int64_t start = yova_host_monotonic_ns();
    if (!g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                      &text, &err, &status, nullptr) ||
        !g_spawn_check_wait_status(status, nullptr)) {
        fprintf(stderr, "nbd-bench: %s failed: %s\n", argv[0].c_str(), err ? err : "");
        return -1;
    }
    double seconds = (yova_host_monotonic_ns() - start) / 1e9;
    if (out) {
        *out = text ? text : "";
    }
    return seconds;
}

/* A number from fio's JSON report of its one job's reads ("bw_bytes", "iops"); 0: none. */
double fio_read_value(const std::string &text, const char *key)
{
    size_t brace = text.find('{');
    YObject *obj =
        brace == std::string::npos ? nullptr : yobject_from_json(text.c_str() + brace, nullptr);
    YDict *report = yobject_to<YDict>(obj);
    YList *jobs = report ? ydict_get_ylist(report, "jobs") : nullptr;
    YDict *job = jobs ? yobject_to<YDict>(ylist_peek(jobs)) : nullptr;
    YDict *read = job ? ydict_get_ydict(job, "read") : nullptr;
    double value = read ? ydict_get_double(read, key) : 0;
    yobject_unref(obj);
    return value;
}

/* fio's nbd engine on the export: its report, or "" after a failure. */
std::string run_fio(bool random)
{
    std::vector<std::string> argv = {
        "fio",
        "--name=anchor",
        "--ioengine=nbd",
        "--uri=" + server.uri,
        std::string("--rw=") + (random ? "randread" : "read"),
        "--bs=" + std::to_string(random ? RAND_BLOCK : SEQ_BLOCK),
        "--iodepth=" + std::to_string(IN_FLIGHT),
        "--size=" + std::to_string(EXPORT_SIZE),
        "--output-format=json",
    };
    if (random) {
        argv.insert(argv.end(),
                    {"--time_based=1", "--runtime=" + std::to_string(RAND_SECONDS)});
    }
    std::string out;
    return run_program(argv, &out) < 0 ? "" : out;
}

void report_pass(benchmark::State &state, double seconds, int64_t bytes)
{
    if (seconds <= 0) {
        state.SkipWithError("the pass failed");
        return;
    }
    state.SetIterationTime(seconds);
    state.SetBytesProcessed(bytes);
}

void BM_ours_sequential(benchmark::State &state)
{
    BlockBackend *blk = state.range(0) == 4 ? four_conns : one_conn;
    for (auto _ : state) {
        report_pass(state, run_pass(blk, SEQ_BLOCK, false), EXPORT_SIZE);
    }
}

void BM_nbdcopy_sequential(benchmark::State &state)
{
    for (auto _ : state) {
        report_pass(state,
                    run_program({"nbdcopy", "-C", "1", "-T", "1", "--request-size=1048576",
                                 "-R", std::to_string(IN_FLIGHT), server.uri, "null:"}),
                    EXPORT_SIZE);
    }
}

void BM_fio_sequential(benchmark::State &state)
{
    for (auto _ : state) {
        double bw = fio_read_value(run_fio(false), "bw_bytes");
        report_pass(state, bw > 0 ? EXPORT_SIZE / bw : -1, EXPORT_SIZE);
    }
}

void BM_ours_random_4k(benchmark::State &state)
{
    for (auto _ : state) {
        report_pass(state, run_pass(one_conn, RAND_BLOCK, true), RAND_READS * RAND_BLOCK);
    }
}

/* The time fio would take for RAND_READS reads at the rate it reported. */
void BM_fio_random_4k(benchmark::State &state)
{
    for (auto _ : state) {
        double iops = fio_read_value(run_fio(true), "iops");
        report_pass(state, iops > 0 ? RAND_READS / iops : -1, RAND_READS * RAND_BLOCK);
    }
}

} // namespace

BENCHMARK(BM_ours_sequential)->Arg(1)->Arg(4)->Iterations(1)->UseManualTime();
BENCHMARK(BM_nbdcopy_sequential)->Iterations(1)->UseManualTime();
BENCHMARK(BM_fio_sequential)->Iterations(1)->UseManualTime();
BENCHMARK(BM_ours_random_4k)->Iterations(1)->UseManualTime();
BENCHMARK(BM_fio_random_4k)->Iterations(1)->UseManualTime();

int main(int argc, char **argv)
{
    bench_keep_buffers_in_heap();
    if (!bench_init_main_loop()) {
        return 1;
    }
    bdrv_init();
    for (const char *tool : {"nbdkit", "nbdcopy", "fio"}) {
        g_autofree char *path = g_find_program_in_path(tool);
        if (!path) {
            fprintf(stderr, "nbd-bench: %s is not installed (scripts/setup.sh installs it)\n",
                    tool);
            return 1;
        }
    }
    if (!server.start()) {
        fprintf(stderr, "nbd-bench: nbdkit did not start\n");
        return 1;
    }
    one_conn = open_node(1);
    four_conns = open_node(4);
    /* Fill the export once; the reads then move real data, not holes. */
    if (run_pass(one_conn, SEQ_BLOCK, false, true) < 0) {
        fprintf(stderr, "nbd-bench: cannot fill the export\n");
        return 1;
    }

    RatioReporter reporter;
    ratio_run_benchmarks(argc, argv, &reporter);
    const struct {
        const char *ours, *anchor, *label;
        double aim;
    } pairs[] = {
        {"BM_ours_sequential/1/iterations:1/manual_time",
         "BM_nbdcopy_sequential/iterations:1/manual_time",
         "1 MiB sequential, 16 in flight, against nbdcopy", 0.9},
        {"BM_ours_sequential/1/iterations:1/manual_time",
         "BM_fio_sequential/iterations:1/manual_time",
         "1 MiB sequential, 16 in flight, against fio's nbd engine", 0},
        {"BM_ours_random_4k/iterations:1/manual_time",
         "BM_fio_random_4k/iterations:1/manual_time",
         "4 KiB random, 16 in flight, against fio's nbd engine", 0},
        {"BM_ours_sequential/4/iterations:1/manual_time",
         "BM_ours_sequential/1/iterations:1/manual_time",
         "1 MiB sequential, multi-conn 4 against 1", 0},
    };
    for (const auto &p : pairs) {
        /* Both sides move the same bytes: the ratio of times is that of throughputs, inverted. */
        double ratio = reporter.median_ratio(p.ours, p.anchor);
        printf("ratio %-58s %.2fx the anchor's throughput", p.label, ratio);
        if (p.aim > 0) {
            printf(" (aim >= %.2f)", p.aim);
        }
        printf("\n");
    }
    blk_unref(four_conns);
    blk_unref(one_conn);
    benchmark::Shutdown();
    return 0;
}
