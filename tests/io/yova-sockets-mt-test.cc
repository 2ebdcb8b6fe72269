/*
 * Socket addresses from several threads at once: parsing text shares no
 * option list between threads, and connecting and listening share only
 * the resolver flag.
 */
#include "io/yova-sockets.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/error.h"
#include "tests/support/socket-address.h"

namespace yova_sockets_mt_test {

TEST(SocketAddressThreads, parsing_in_several_threads_at_once)
{
    constexpr int THREADS = 4, ROUNDS = 500;
    std::vector<std::string> failures(THREADS);
    std::vector<std::thread> threads;

    for (int t = 0; t < THREADS; t++) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < ROUNDS; i++) {
                std::string port = std::to_string(t * ROUNDS + i);
                std::string text = "host" + std::to_string(t) + ":" + port + ",to=65535";
                Error *err = nullptr;
                SocketAddress *addr = socket_parse(text.c_str(), &err);
                if (!addr || addr->u.inet.port != port || !addr->u.inet.has_to) {
                    failures[t] = text + ": " + error_text(err);
                }
                error_free(err);
                yapi_free_SocketAddress(addr);
            }
        });
    }
    for (std::thread &th : threads) {
        th.join();
    }
    for (const std::string &f : failures) {
        EXPECT_EQ(f, "");
    }
}

TEST(SocketAddressThreads, connecting_from_several_threads_to_one_listener)
{
    constexpr int THREADS = 4;
    int listener = socket_listen(inet_address("127.0.0.1", "0").get(), THREADS, &error_abort);
    const std::string port = bound_port(listener);
    std::vector<int> fds(THREADS, -1);
    std::vector<std::thread> threads;

    for (int t = 0; t < THREADS; t++) {
        threads.emplace_back([t, &fds, &port] {
            SocketAddressPtr addr = parsed_address("127.0.0.1:" + port);
            fds[t] = socket_connect(addr.get(), nullptr);
        });
    }
    for (std::thread &th : threads) {
        th.join();
    }
    for (int fd : fds) {
        EXPECT_GE(fd, 0);
        close(fd);
    }
    close(listener);
}

} // namespace yova_sockets_mt_test
