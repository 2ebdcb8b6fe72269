/*
 * The quorum driver's voting read: 64 KiB reads, one at a time from one
 * coroutine, of a quorum node over three children that serve from memory,
 * each against an anchor measured in the same run:
 *
 *   equal copies: against the same memory work in a plain loop (three
 *   64 KiB copies out of the children's memory, two comparisons, one copy
 *   into the caller's buffer);
 *
 *   one differing copy (the vote falls back to digests and reports the odd
 *   child): against that loop plus three SHA-256 digests of 64 KiB through
 *   the crypto layer, which dominate.
 */
#include <benchmark/benchmark.h>
#include <string.h>

#include <vector>

#include "bench/bench-start.h"
#include "bench/ratio-reporter.h"
#include "block/graph/block.h"
#include "block/graph/graph-lock.h"
#include "block/graph/permission.h"
#include "block/io/block-backend.h"
#include "block/io/io.h"
#include "crypto/hash.h"
#include "tests/support/string-printf.h"
#include "util/async/main-loop.h"
#include "util/iov.h"
#include "util/module.h"
#include "yobject/ydict.h"

namespace {

constexpr int KIDS = 3;
constexpr int64_t CHUNK = 64 * 1024;
/* The first chunk is equal everywhere; in the second, the last child differs. */
constexpr int64_t DISK = 2 * CHUNK;

uint8_t disks[KIDS][DISK];

/* A child's state: the memory it serves. */
struct ReplicaState {
    uint8_t *data;
};

int replica_read(BlockDriverState *bs, int64_t offset, int64_t bytes, YOVAIOVector *yiov,
                 size_t yiov_offset, BdrvRequestFlags)
{
    ReplicaState *s = static_cast<ReplicaState *>(bs->opaque);
    yova_iovec_from_buf(yiov, yiov_offset, s->data + offset, bytes);
    return 0;
}

int64_t replica_getlength(BlockDriverState *)
{
    return DISK;
}

BlockDriver replica_driver = {
    .format_name = "bench-replica",
    .instance_size = sizeof(ReplicaState),
    .protocol_name = "bench-replica",
    .bdrv_co_preadv_part = replica_read,
    .bdrv_co_getlength = replica_getlength,
};

/* The quorum node over the three children, and an edge that reads it. */
struct BenchQuorum {
    BlockDriverState *bs;
    BlockBackend *blk;

    BenchQuorum()
    {
        YDict *opts = ydict_new();
        ydict_put_str(opts, "driver", "quorum");
        ydict_put_str(opts, "vote-threshold", "2");
        for (int i = 0; i < KIDS; i++) {
            /* Formatted: GCC 12 at -O3 warns of an overlap inside "literal" + string. */
            ydict_put_str(opts, string_printf("children.%d.driver", i).c_str(),
                          "bench-replica");
            ydict_put_str(opts, string_printf("children.%d.node-name", i).c_str(),
                          string_printf("r%d", i).c_str());
        }
        bs = bdrv_open(nullptr, nullptr, opts, BDRV_O_RDWR, &error_abort);
        for (int i = 0; i < KIDS; i++) {
            BlockDriverState *kid = bdrv_find_node(string_printf("r%d", i).c_str());
            static_cast<ReplicaState *>(kid->opaque)->data = disks[i];
        }
        blk = blk_new_with_bs(bs, BLK_PERM_READ_CONSISTENT, BLK_PERM_MASK_ALL, &error_abort);
    }
};

std::vector<uint8_t> caller(CHUNK);
std::vector<uint8_t> copies[KIDS] = {std::vector<uint8_t>(CHUNK), std::vector<uint8_t>(CHUNK),
                                     std::vector<uint8_t>(CHUNK)};

BenchQuorum *quorum;

int vote_read(int64_t offset)
{
    struct iovec iov = {caller.data(), (size_t)CHUNK};
    YOVAIOVector yiov;
    yova_iovec_init_external(&yiov, &iov, 1);
    return bdrv_co_preadv(blk_root(quorum->blk), offset, CHUNK, &yiov, BdrvRequestFlags(0));
}

void vote_loop(benchmark::State &state, int64_t offset)
{
    in_coroutine([&] {
        for (auto _ : state) {
            if (vote_read(offset) < 0) {
                state.SkipWithError("the read failed");
                break;
            }
        }
    });
    state.SetBytesProcessed(state.iterations() * CHUNK);
}

/* What a vote over equal copies must do at least, with the digests of a split vote if asked. */
void anchor_loop(benchmark::State &state, int64_t offset, bool digests)
{
    for (auto _ : state) {
        for (int i = 0; i < KIDS; i++) {
            memcpy(copies[i].data(), disks[i] + offset, CHUNK);
        }
        benchmark::DoNotOptimize(memcmp(copies[0].data(), copies[1].data(), CHUNK));
        benchmark::DoNotOptimize(memcmp(copies[0].data(), copies[2].data(), CHUNK));
        if (digests) {
            for (int i = 0; i < KIDS; i++) {
                uint8_t digest[32];
                uint8_t *out = digest;
                size_t len = sizeof(digest);
                ycrypto_hash_bytes(YCRYPTO_HASH_ALGO_SHA256, copies[i].data(), CHUNK, &out,
                                   &len, &error_abort);
                benchmark::DoNotOptimize(digest);
            }
        }
        memcpy(caller.data(), copies[0].data(), CHUNK);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * CHUNK);
}

void BM_vote_equal_copies(benchmark::State &state)
{
    vote_loop(state, 0);
}

void BM_anchor_equal_copies(benchmark::State &state)
{
    anchor_loop(state, 0, false);
}

void BM_vote_one_differing_copy(benchmark::State &state)
{
    vote_loop(state, CHUNK);
}

void BM_anchor_one_differing_copy(benchmark::State &state)
{
    anchor_loop(state, CHUNK, true);
}

BENCHMARK(BM_vote_equal_copies);
BENCHMARK(BM_anchor_equal_copies);
BENCHMARK(BM_vote_one_differing_copy);
BENCHMARK(BM_anchor_one_differing_copy);

} // namespace

int main(int argc, char **argv)
{
    /* No bench_keep_buffers_in_heap(): the driver keeps its copies itself, which this shows. */
    if (!bench_init_main_loop()) {
        return 1;
    }
    bdrv_init();
    bdrv_register(&replica_driver);
    /* Pre-touched, so that no run pays for first faults. */
    for (int i = 0; i < KIDS; i++) {
        memset(disks[i], 0x5a, DISK);
        memset(copies[i].data(), 0, CHUNK);
    }
    disks[KIDS - 1][CHUNK + 100] = 0xa5;
    memset(caller.data(), 0, CHUNK);
    quorum = new BenchQuorum();
    /* Warm-up: the coroutine pool, the allocator and the digest code. */
    in_coroutine([] {
        for (int i = 0; i < 100; i++) {
            vote_read(0);
            vote_read(CHUNK);
        }
    });

    RatioReporter reporter;
    ratio_run_benchmarks(argc, argv, &reporter);
    ratio_print_times(reporter,
                      {
                          {"BM_vote_equal_copies", "BM_anchor_equal_copies",
                           "64 KiB voting read, equal copies, vs the memory work"},
                          {"BM_vote_one_differing_copy", "BM_anchor_one_differing_copy",
                           "64 KiB voting read, one copy differs, vs memory work and "
                           "three SHA-256 digests"},
                      });
    benchmark::Shutdown();
    return 0;
}
