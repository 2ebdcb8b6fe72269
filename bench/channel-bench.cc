/*
 * The socket channel's transfers against the same system calls made
 * directly: one write and one read of the same bytes over a Unix-domain
 * socket pair, through the single transfers, through the complete
 * transfers (working copy of the vector, slow-write clock), and as bare
 * sendmsg/recvmsg. Prints the ratios at the end.
 */
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "bench/ratio-reporter.h"
#include "io/channel-socket.h"
#include "util/module.h"
#include "util/oslib-posix.h"

namespace {

struct Pair {
    int sv[2];
    YIOChannelSocket *a;
    YIOChannelSocket *b;
    std::vector<char> out, in;

    explicit Pair(size_t len) : out(len, 'x'), in(len)
    {
        yova_socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        a = yio_channel_socket_new_fd(sv[0], &error_abort);
        b = yio_channel_socket_new_fd(sv[1], &error_abort);
    }

    ~Pair()
    {
        object_unref(a);
        object_unref(b);
    }
};

void BM_channel_single(benchmark::State &state)
{
    Pair p(state.range(0));
    for (auto _ : state) {
        yio_channel_write(&p.a->parent, p.out.data(), p.out.size(), &error_abort);
        yio_channel_read(&p.b->parent, p.in.data(), p.in.size(), &error_abort);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_channel_all(benchmark::State &state)
{
    Pair p(state.range(0));
    for (auto _ : state) {
        yio_channel_write_all(&p.a->parent, p.out.data(), p.out.size(), &error_abort);
        yio_channel_read_all(&p.b->parent, p.in.data(), p.in.size(), &error_abort);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_anchor_sendmsg_recvmsg(benchmark::State &state)
{
    Pair p(state.range(0));
    for (auto _ : state) {
        struct iovec out = {p.out.data(), p.out.size()};
        struct iovec in = {p.in.data(), p.in.size()};
        struct msghdr msg = {};
        msg.msg_iov = &out;
        msg.msg_iovlen = 1;
        benchmark::DoNotOptimize(sendmsg(p.sv[0], &msg, MSG_NOSIGNAL));
        msg.msg_iov = &in;
        benchmark::DoNotOptimize(recvmsg(p.sv[1], &msg, 0));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

#define SIZES Arg(64)->Arg(4096)->Arg(65536)
BENCHMARK(BM_channel_single)->SIZES;
BENCHMARK(BM_channel_all)->SIZES;
BENCHMARK(BM_anchor_sendmsg_recvmsg)->SIZES;

} // namespace

int main(int argc, char **argv)
{
    module_call_init(MODULE_INIT_OBJECT_TYPE);
    RatioReporter reporter;
    ratio_run_benchmarks(argc, argv, &reporter);
    for (const char *size : {"64", "4096", "65536"}) {
        std::string anchor = std::string("BM_anchor_sendmsg_recvmsg/") + size;
        printf("ratio single transfers, %s bytes: %.2fx the speed of bare sendmsg/recvmsg\n",
               size, reporter.ratio(std::string("BM_channel_single/") + size, anchor));
        printf("ratio complete transfers, %s bytes: %.2fx the speed of bare sendmsg/recvmsg\n",
               size, reporter.ratio(std::string("BM_channel_all/") + size, anchor));
    }
    benchmark::Shutdown();
    return 0;
}
