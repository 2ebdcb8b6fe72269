/*
 * Migration of a booted guest between two stand-in processes with the
 * guest helper migrate: RAM, the PCI test device's BAR and registers, the
 * virtual clock and the allocator's state arrive; failures leave the
 * source in the run state it had. Where migrate itself ends the check the
 * case is a death test that boots both guests inside the child.
 */
#include <gtest/gtest.h>
#include <linux/pci_regs.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "probes/core/libytest.h"
#include "probes/libyos/libyos-pc.h"
#include "probes/libyos/libyos.h"
#include "probes/libyos/pci.h"
#include "standin/migration-messages.h"
#include "tests/support/ahci-guest.h"
#include "tests/support/scripted-emulator.h"
#include "tests/support/temp-dir.h"
#include "yobject/ydict.h"

namespace migrate_test {

namespace {

// The leading space lets it be appended directly to other arguments. The slot 04.0 is the one the
// test looks up as YPCI_DEVFN(4, 0).
constexpr char TESTDEV[] = " -device ytest-pci-device,addr=04.0";
// Has to agree with the "-m 16" of the guests, since the last page of RAM is found from it.
constexpr uint64_t RAM_SIZE = 16 << 20;
constexpr uint64_t PAGE = 4096;
/* Paces a source so that a check sees the migration under way. */
constexpr char PACED[] = " -ytest-migrate-delay 200";

/* A source and a destination that waits on a socket of a private directory. */
class GuestPair {
public:
    // The initialiser of uri_ uses dir_, which works because dir_ is declared first and so
    // constructed first.
    GuestPair(const std::string &src_args, const std::string &dst_args)
        : uri_("unix:" + dir_.path("migration.sock"))
    {
        // The arguments are passed through "%s", so a percent sign in them is not taken as a
        // format.
        src_ = ytest_pc_boot("%s", src_args.c_str());
        dst_ = ytest_pc_boot("%s -incoming %s", dst_args.c_str(), uri_.c_str());
    }
    // Both guests are shut down in the body, before the members are destroyed, so the socket's
    // directory outlives the processes that use it.
    ~GuestPair()
    {
        ytest_shutdown(src_);
        ytest_shutdown(dst_);
    }
    // A copy would shut the same two guests down again.
    GuestPair(const GuestPair &) = delete;
    GuestPair &operator=(const GuestPair &) = delete;

    YOSState *src() { return src_; }
    YOSState *dst() { return dst_; }
    const char *uri() const { return uri_.c_str(); }

private:
    // Keep this ahead of uri_: members are constructed in the order of their declaration.
    TempDir dir_;
    std::string uri_;
    YOSState *src_;
    YOSState *dst_;
};

// The bytes depend on the C library's random numbers, so a second call goes on in that sequence
// and does not repeat the first. Tests use this to tell an old page from a new one.
std::vector<uint8_t> pattern(size_t len)
{
    std::vector<uint8_t> bytes(len);
    generate_pattern(bytes.data(), len, 512);
    return bytes;
}

std::vector<uint8_t> read_back(YTestState *yts, uint64_t addr, size_t len)
{
    std::vector<uint8_t> bytes(len);
    ytest_memread(yts, addr, bytes.data(), len);
    return bytes;
}

/* "query-status": whether it runs, and its status text. */
std::pair<bool, std::string> run_state(YTestState *yts)
{
    YDict *ret = ytest_ymp_assert_success_ref(yts, "{ 'execute': 'query-status' }");
    // Both values are copied into the pair before the reply is released, so no text of the reply
    // is used afterwards.
    std::pair<bool, std::string> state = {ydict_get_bool(ret, "running"),
                                          ydict_get_str(ret, "status")};
    yobject_unref(ret);
    return state;
}

std::string migration_status(YTestState *yts)
{
    YDict *ret = ytest_ymp_assert_success_ref(yts, "{ 'execute': 'query-migrate' }");
    // A guest that has started no migration answers without a status. That becomes the empty text,
    // which the failure tests use to show that nothing began.
    const char *status = ydict_get_try_str(ret, "status");
    std::string text = status ? status : "";
    yobject_unref(ret);
    return text;
}

/* Polls until the migration has ended; every status seen on the way is one of a run. */
std::string wait_migration_end(YTestState *yts)
{
    // Only completed or failed ends the loop.
    for (;;) {
        std::string status = migration_status(yts);
        if (status == STANDIN_MIG_COMPLETED || status == STANDIN_MIG_FAILED) {
            return status;
        }
        // The function returns a value, so a fatal assertion cannot be used here. An unexpected
        // status is recorded and the polling goes on.
        EXPECT_TRUE(status == STANDIN_MIG_SETUP || status == STANDIN_MIG_ACTIVE ||
                    status == STANDIN_MIG_DEVICE)
            << status;
        g_usleep(2000);
    }
}

/* The allocator has nothing in use and one free block over its whole range. */
void expect_whole(const YGuestAllocator *alloc)
{
    // Fatal assertions protect the uses of the pointers below. They leave this helper only, and
    // the calling test continues.
    ASSERT_NE(alloc->free, nullptr);
    EXPECT_EQ(YTAILQ_FIRST(alloc->used), nullptr);
    const YGuestBlock *block = YTAILQ_FIRST(alloc->free);
    ASSERT_NE(block, nullptr);
    // One block without a successor, starting at start and spanning the whole range, proves that
    // no gap was left unmerged.
    EXPECT_EQ(YTAILQ_NEXT(block, link), nullptr);
    EXPECT_EQ(block->addr, alloc->start);
    EXPECT_EQ(block->size, alloc->end - alloc->start);
}

TEST(MigrateRunning, memory_device_clock_and_allocator_arrive)
{
    GuestPair g(std::string("-m 16") + TESTDEV, std::string("-m 16") + TESTDEV);
    YOSState *src = g.src(), *dst = g.dst();
    // Until a stream arrives the destination does not run, and it refuses "cont" with the message
    // checked below.
    EXPECT_EQ(run_state(dst->yts), std::make_pair(false, std::string("inmigrate")));
    YDict *err = ytest_ymp_assert_failure_ref(dst->yts, "{ 'execute': 'cont' }");
    EXPECT_STREQ(ydict_get_str(err, "desc"), STANDIN_MIG_MSG_INCOMING);
    yobject_unref(err);

    // 12388 bytes, so the allocator hands out four pages and the last one is only partly written.
    std::vector<uint8_t> block = pattern(3 * PAGE + 100);
    uint64_t addr = guest_alloc(&src->alloc, block.size());
    // These go to the very first and the very last page of RAM, so a transfer that misses either
    // end is noticed.
    std::vector<uint8_t> first = pattern(PAGE), last = pattern(PAGE);
    ytest_memwrite(src->yts, addr, block.data(), block.size());
    ytest_memwrite(src->yts, 0, first.data(), first.size());
    ytest_memwrite(src->yts, RAM_SIZE - PAGE, last.data(), last.size());

    YPCIDevice *dev = ypci_device_find(src->pcibus, YPCI_DEVFN(4, 0));
    ASSERT_NE(dev, nullptr);
    // The BAR gets its address here and the device is enabled next; the register write needs both.
    // The result is held by value, so bar.addr stays usable after dev is freed.
    YPCIBar bar = ypci_iomap(dev, 0, nullptr);
    ypci_device_enable(dev);
    ypci_io_writel(dev, bar, 8, 0xcafe1234);
    g_free(dev);
    // Keeps the source's virtual time from before the migration as the lower bound for the
    // destination's.
    int64_t clock = ytest_clock_step(src->yts, 123456789);

    migrate(src, dst, g.uri());

    EXPECT_EQ(read_back(dst->yts, addr, block.size()), block);
    EXPECT_EQ(read_back(dst->yts, 0, PAGE), first);
    EXPECT_EQ(read_back(dst->yts, RAM_SIZE - PAGE, PAGE), last);
    YPCIDevice *moved = ypci_device_find(dst->pcibus, YPCI_DEVFN(4, 0));
    ASSERT_NE(moved, nullptr);
    // The low four bits of a memory BAR are flags and not address, so they are masked off before
    // comparing.
    EXPECT_EQ(ypci_config_readl(moved, PCI_BASE_ADDRESS_0) & ~0xfu, bar.addr);
    // Reads through the address the source assigned, without mapping or enabling anything on the
    // destination. It works only if the BAR, the device's enabled state and the register all
    // arrived.
    EXPECT_EQ(ytest_readl(dst->yts, bar.addr + 8), 0xcafe1234u);
    g_free(moved);
    // The value returned by setting the clock to 0 tells the current time, which must not lie
    // behind the source's.
    EXPECT_GE(ytest_clock_set(dst->yts, 0), clock);

    // The source was running when migrate began, so the destination runs by itself, while the
    // source stays stopped for good.
    EXPECT_EQ(run_state(dst->yts), std::make_pair(true, std::string("running")));
    EXPECT_EQ(run_state(src->yts), std::make_pair(false, std::string("postmigrate")));
    EXPECT_EQ(migration_status(src->yts), STANDIN_MIG_COMPLETED);

    /* The block allocated through the source goes back through the destination. */
    expect_whole(&src->alloc);
    // This succeeds only if the destination's books contain the block, although it was never
    // allocated there.
    guest_free(&dst->alloc, addr);
    expect_whole(&dst->alloc);
    // GuestPair's destructor shuts both guests down, and with these flags a leaked block or a
    // broken free list would end the test.
    alloc_set_flags(&src->alloc, ALLOC_LEAK_FAIL | ALLOC_PARANOID_CHECK);
    alloc_set_flags(&dst->alloc, ALLOC_LEAK_FAIL | ALLOC_PARANOID_CHECK);
}

/* migrate's polls, echoed by YTEST_LOG, show the migration under way before its end. */
TEST(MigratePausedDeathTest, polls_see_the_migration_under_way)
{
    // The log goes to stderr, which is what the pattern is matched against, and the variable is
    // set in the child only. The source is stopped first because migrate polls a paused guest,
    // while it waits for events with a running one.
    EXPECT_EXIT(
        {
            setenv("YTEST_LOG", "1", 1);
            GuestPair g(std::string("-m 16") + PACED, "-m 16");
            ytest_memwrite(g.src()->yts, 0x200000, "moved", 6);
            ytest_ymp_assert_success(g.src()->yts, "{ 'execute': 'stop' }");
            migrate(g.src(), g.dst(), g.uri());
            exit(0);
        },
        testing::ExitedWithCode(0),
        "\"return\": \\{\"status\": \"(setup|active|device)\"\\}.*"
        "\"return\": \\{\"status\": \"completed\"\\}");
}

TEST(MigratePaused, allocator_moves_and_the_destination_waits_for_cont)
{
    GuestPair g("-m 16", "-m 16");
    YOSState *src = g.src(), *dst = g.dst();
    uint64_t addr = guest_alloc(&src->alloc, 100);
    ytest_writeq(src->yts, addr, 0x1122334455667788ULL);
    ytest_ymp_assert_success(src->yts, "{ 'execute': 'stop' }");
    // Takes the STOP event off the queue, so the guest is known to be paused before the migration
    // starts.
    yobject_unref(ytest_ymp_eventwait_ref(src->yts, "STOP"));

    migrate(src, dst, g.uri());

    EXPECT_EQ(ytest_readq(dst->yts, addr), 0x1122334455667788ULL);
    // A paused source leaves the destination paused as well, instead of running as in the test
    // above.
    EXPECT_EQ(run_state(dst->yts), std::make_pair(false, std::string("paused")));
    // Asks for a RESUME event without waiting for one. Null shows that the destination did not
    // start on its own.
    EXPECT_EQ(ytest_ymp_event_ref(dst->yts, "RESUME"), nullptr);
    EXPECT_EQ(run_state(src->yts), std::make_pair(false, std::string("postmigrate")));
    expect_whole(&src->alloc);
    guest_free(&dst->alloc, addr);

    // The destination has the complete state by now, so "cont" is accepted where it was refused
    // before the stream arrived.
    ytest_ymp_assert_success(dst->yts, "{ 'execute': 'cont' }");
    yobject_unref(ytest_ymp_eventwait_ref(dst->yts, "RESUME"));
    EXPECT_EQ(run_state(dst->yts), std::make_pair(true, std::string("running")));
}

/* Pages written after the first pass took them go again at the switch-over. */
TEST(MigratePaused, pages_written_during_the_migration_arrive)
{
    // The delay keeps the migration active long enough for the writes below to fall inside it.
    GuestPair g(std::string("-m 16") + PACED, "-m 16");
    YOSState *src = g.src(), *dst = g.dst();
    std::vector<uint8_t> before = pattern(3 * PAGE);
    ytest_memwrite(src->yts, 0x300000, before.data(), before.size());
    ytest_ymp_assert_success(src->yts, "{ 'execute': 'stop' }");

    // The command is sent directly, since migrate() would return only after the end and leave no
    // chance to write in between.
    ytest_ymp_assert_success(src->yts, "{ 'execute': 'migrate', 'arguments': { 'uri': %s }}",
                             g.uri());
    // Waits for the active status, so that the writes below are made during the migration and not
    // before it.
    while (migration_status(src->yts) != STANDIN_MIG_ACTIVE) {
        g_usleep(2000);
    }
    // A second migrate command is refused while one is under way, and the first goes on
    // undisturbed.
    YDict *busy = ytest_ymp_assert_failure_ref(
        src->yts, "{ 'execute': 'migrate', 'arguments': { 'uri': %s }}", g.uri());
    EXPECT_STREQ(ydict_get_str(busy, "desc"), STANDIN_MIG_MSG_BUSY);
    yobject_unref(busy);
    /* An old page written again, and one never written before the migration. */
    std::vector<uint8_t> again = pattern(PAGE), fresh = pattern(PAGE);
    ytest_memwrite(src->yts, 0x300000, again.data(), again.size());
    ytest_memwrite(src->yts, 0x800000, fresh.data(), fresh.size());
    // Confirms that both writes were done before the migration ended; otherwise the test would
    // prove nothing about late pages.
    EXPECT_EQ(migration_status(src->yts), STANDIN_MIG_ACTIVE);
    EXPECT_EQ(wait_migration_end(src->yts), STANDIN_MIG_COMPLETED);

    std::vector<uint8_t> expected = before;
    // Only the first of the three pages was written again, so the other two must still hold their
    // old bytes.
    std::copy(again.begin(), again.end(), expected.begin());
    EXPECT_EQ(read_back(dst->yts, 0x300000, expected.size()), expected);
    EXPECT_EQ(read_back(dst->yts, 0x800000, PAGE), fresh);
    // With the command sent by hand, the allocator's books have to be moved by hand as well.
    migrate_allocator(&src->alloc, &dst->alloc);
}

/* ---- The helper against a scripted emulator ------------------------------ */

constexpr char QUERY_STATUS[] = "{\"execute\": \"query-status\"}\n";
// The commands in the tests use single quotes, but this is the text on the wire, with double
// quotes and a newline at the end.
constexpr char QUERY_MIGRATE[] = "{\"execute\": \"query-migrate\"}\n";
// Nobody has to listen at this path, because the scripted source only answers and never connects.
constexpr char MIGRATE[] =
    "{\"execute\": \"migrate\", \"arguments\": {\"uri\": \"unix:/nowhere\"}}\n";
constexpr char EMPTY_RETURN[] = "{\"return\": {}}\n";

std::string status_reply(const std::string &status)
{
    return "{\"return\": {\"status\": \"" + status + "\"}}\n";
}

// The status text is a dummy: migrate chooses between waiting for events and polling by "running"
// alone.
std::string run_state_reply(bool running)
{
    return std::string("{\"return\": {\"running\": ") + (running ? "true" : "false") +
           ", \"status\": \"x\"}}\n";
}

/*
 * Two scripted instances booted without operations, with allocators over
 * the same range; the driver is pointed back at the stand-in afterwards.
 */
class ScriptedPair {
public:
    // Start with the scripts empty: each test fills in from and to first and then calls start().
    ScriptedPair()
    {
        // The value is copied into a string, since the pointer from getenv may not stay valid once
        // the environment is changed.
        const char *binary = getenv("YTEST_YOVA_BINARY");
        binary_ = binary ? binary : "";
    }
    ~ScriptedPair()
    {
        // The allocators are destroyed separately, because these instances were not booted through
        // the boot operations and end with ytest_quit and not ytest_shutdown.
        alloc_destroy(&from_.alloc);
        alloc_destroy(&to_.alloc);
        ytest_quit(from_.yts);
        ytest_quit(to_.yts);
        setenv("YTEST_YOVA_BINARY", binary_.c_str(), 1);
        // Checked after both instances have quit, so a step that was never reached or did not
        // match is reported for either side.
        EXPECT_EQ(from.errors(), "");
        EXPECT_EQ(to.errors(), "");
    }
    void start()
    {
        // The scripts must be complete by now, as the handshake takes place inside start().
        from_.yts = from.start("");
        to_.yts = to.start("");
        // Both ranges are equal because migrate hands the books over, and that asserts matching
        // ranges.
        alloc_init(&from_.alloc, ALLOC_NO_FLAGS, 0x100000, 0x200000, 4096);
        alloc_init(&to_.alloc, ALLOC_NO_FLAGS, 0x100000, 0x200000, 4096);
    }

    ScriptedEmulator from, to;
    // Zeroed, with only the instance and the allocator filled in later, which is all that migrate
    // needs from a guest here.
    YOSState from_ = {}, to_ = {};

private:
    std::string binary_;
};

TEST(MigrateHelper, a_paused_guest_polls_through_every_status_under_way)
{
    ScriptedPair p;
    // The reply says not running, so migrate has to follow the migration by polling and not by
    // events.
    p.from.handshake()
        .m_recv(QUERY_STATUS)
        .m_send(run_state_reply(false))
        .m_recv(MIGRATE)
        .m_send(EMPTY_RETURN);
    // One poll for each status. The first four, "wait-unplug" among them, must make migrate ask
    // again, and "completed" ends the loop after five queries.
    for (const char *status : {"setup", "active", "device", "wait-unplug", "completed"}) {
        p.from.m_recv(QUERY_MIGRATE).m_send(status_reply(status));
    }
    p.to.handshake();
    p.start();
    // A block in use makes the hand-over visible: after migrate the source is whole, and the block
    // can be freed through the destination.
    uint64_t addr = guest_alloc(&p.from_.alloc, 100);
    migrate(&p.from_, &p.to_, "unix:/nowhere");
    expect_whole(&p.from_.alloc);
    guest_free(&p.to_.alloc, addr);
    expect_whole(&p.to_.alloc);
}

TEST(MigrateHelper, a_running_guest_waits_for_stop_and_resume)
{
    ScriptedPair p;
    // No query-migrate is scripted: with a running guest, migrate learns of the end from STOP on
    // the source and RESUME on the destination.
    p.from.handshake()
        .m_recv(QUERY_STATUS)
        .m_send(run_state_reply(true))
        .m_recv(MIGRATE)
        .m_send(EMPTY_RETURN)
        .m_send("{\"event\": \"RESUME\"}\n") /* not the one awaited: dropped */
        .m_send("{\"event\": \"STOP\"}\n");
    // Sent right after the handshake, long before migrate waits for it, so the event must be kept
    // until then.
    p.to.handshake().m_send("{\"event\": \"RESUME\"}\n");
    p.start();
    uint64_t addr = guest_alloc(&p.from_.alloc, 100);
    migrate(&p.from_, &p.to_, "unix:/nowhere");
    expect_whole(&p.from_.alloc);
    guest_free(&p.to_.alloc, addr);
}

TEST(MigrateHelperDeathTest, an_unknown_status_ends_the_check)
{
    // "cancelling" is neither the end nor one of the statuses under way, so migrate must give up
    // at once and name it, not poll on.
    EXPECT_DEATH(
        {
            ScriptedPair p;
            p.from.handshake()
                .m_recv(QUERY_STATUS)
                .m_send(run_state_reply(false))
                .m_recv(MIGRATE)
                .m_send(EMPTY_RETURN)
                .m_recv(QUERY_MIGRATE)
                .m_send(status_reply("cancelling"));
            p.to.handshake();
            p.start();
            migrate(&p.from_, &p.to_, "unix:/nowhere");
        },
        "Migration did not complete, status: cancelling\n.*code should not be reached");
    // The reply lacks "running", so migrate cannot tell which way to wait and stops at an
    // assertion before it sends the migrate command.
    EXPECT_DEATH(
        {
            ScriptedPair p;
            p.from.handshake().m_recv(QUERY_STATUS).m_send("{\"return\": {}}\n");
            p.to.handshake();
            p.start();
            migrate(&p.from_, &p.to_, "unix:/nowhere");
        },
        "assertion failed: \\(ydict_haskey\\(sub, \"running\"\\)\\)");
}

/* ---- Failures ------------------------------------------------------------ */

/* The source answers with the run state it had and goes on with "cont". */
void expect_source_usable(YTestState *yts, bool running)
{
    // Here running is the state from before the failed migration, which must have been restored by
    // now.
    EXPECT_EQ(run_state(yts).first, running);
    ytest_ymp_assert_success(yts, "{ 'execute': 'cont' }");
    // RESUME is awaited only when "cont" really starts a stopped guest; for one already running,
    // this helper waits for no event.
    if (!running) {
        yobject_unref(ytest_ymp_eventwait_ref(yts, "RESUME"));
    }
    EXPECT_TRUE(run_state(yts).first);
}

TEST(MigrateFailure, a_destination_with_other_ram_refuses_the_stream)
{
    // Both run states are tried, each with a new pair, since the destination does not survive a
    // refused stream.
    for (bool running : {true, false}) {
        GuestPair g("-m 16", "-m 32");
        YOSState *src = g.src(), *dst = g.dst();
        // The refusing destination exits with status 1. This has to be announced before the stream
        // is sent, so that the shutdown in GuestPair's destructor accepts it.
        ytest_set_expected_status(dst->yts, 1);
        ytest_writel(src->yts, 0x100000, 42);
        if (!running) {
            ytest_ymp_assert_success(src->yts, "{ 'execute': 'stop' }");
        }
        ytest_ymp_assert_success(
            src->yts, "{ 'execute': 'migrate', 'arguments': { 'uri': %s }}", g.uri());
        // The failure is read from the source, which stays alive and is then tested for further
        // use.
        EXPECT_EQ(wait_migration_end(src->yts), STANDIN_MIG_FAILED);
        expect_source_usable(src->yts, running);
    }
}

/* A destination that refuses the stream at its end: the source had stopped for it. */
TEST(MigrateFailure, a_source_stopped_for_the_switch_over_runs_again)
{
    // RAM sizes agree but only the destination has the test device, so the mismatch comes to light
    // after the memory has been sent.
    GuestPair g("-m 16", std::string("-m 16") + TESTDEV);
    YTestState *src = g.src()->yts;
    ytest_set_expected_status(g.dst()->yts, 1);
    ytest_ymp_assert_success(src, "{ 'execute': 'migrate', 'arguments': { 'uri': %s }}",
                             g.uri());
    // The order matters: STOP shows that the source had reached the switch-over, and the RESUME
    // after it that the failure started it again.
    yobject_unref(ytest_ymp_eventwait_ref(src, "STOP"));
    yobject_unref(ytest_ymp_eventwait_ref(src, "RESUME"));
    EXPECT_EQ(migration_status(src), STANDIN_MIG_FAILED);
    EXPECT_EQ(run_state(src), std::make_pair(true, std::string("running")));
}

TEST(MigrateFailure, uris_other_than_unix_paths_are_refused)
{
    // Other schemes, a scheme without a path, a bare word and an empty text. Each one is refused
    // by the command itself, before any migration exists.
    static const char *const uris[] = {
        "tcp:127.0.0.1:4444", "exec:cat", "unix:", "unix", "fd:3", "", "vsock:2:1234",
    };
    GuestPair g("-m 16", "-m 16");
    YTestState *src = g.src()->yts;
    for (const char *uri : uris) {
        YDict *err = ytest_ymp_assert_failure_ref(
            src, "{ 'execute': 'migrate', 'arguments': { 'uri': %s }}", uri);
        // The message is a format with a place for the URI, so the expected text is built anew for
        // each case.
        g_autofree char *expected = g_strdup_printf(STANDIN_MIG_MSG_BAD_URI, uri);
        EXPECT_STREQ(ydict_get_str(err, "desc"), expected);
        yobject_unref(err);
        // No status means that the refused command left no failed migration behind, and the next
        // URI starts from a fresh state.
        EXPECT_EQ(migration_status(src), "") << uri;
    }
    // After all the refusals the source is still running, as it was at the start.
    expect_source_usable(src, true);
    /* A path nobody listens on fails the connect and nothing starts. */
    g_autofree char *nowhere = g_strdup_printf("%s-none", g.uri());
    yobject_unref(ytest_ymp_assert_failure_ref(
        src, "{ 'execute': 'migrate', 'arguments': { 'uri': %s }}", nowhere));
    EXPECT_EQ(migration_status(src), "");
    /* The destination still waits for a stream and takes one. */
    migrate(g.src(), g.dst(), g.uri());
    // The source was running, so the destination runs after this last migration, which the earlier
    // attempts must not have spoiled.
    EXPECT_TRUE(run_state(g.dst()->yts).first);
}

TEST(MigrateFailure, a_device_without_saved_state_blocks)
{
    TempDir dir;
    std::string disk = make_raw_image(dir.path("disk.img"), 1 << 20);
    // The disk arguments are appended directly to the memory size, so they have to bring their own
    // leading space.
    YOSState *src = ytest_pc_boot("-machine q35 -m 64%s", ahci_disk_args(disk, 0).c_str());
    // Stopped first, to show at the end that a blocked migration does not start a paused guest.
    ytest_ymp_assert_success(src->yts, "{ 'execute': 'stop' }");
    g_autofree char *uri = g_strdup_printf("unix:%s", dir.path("none.sock").c_str());
    YDict *err = ytest_ymp_assert_failure_ref(
        src->yts, "{ 'execute': 'migrate', 'arguments': { 'uri': %s }}", uri);
    // The message must name the device that blocks, by its path in the machine.
    g_autofree char *expected =
        g_strdup_printf(STANDIN_MIG_MSG_BLOCKED, "/machine/q35/ich9-ahci");
    EXPECT_STREQ(ydict_get_str(err, "desc"), expected);
    yobject_unref(err);
    // The command is refused before a migration begins, so there is no status and no event to wait
    // for.
    EXPECT_EQ(migration_status(src->yts), "");
    expect_source_usable(src->yts, false);
    ytest_shutdown(src);
}

TEST(MigrateFailureDeathTest, migrate_ends_the_check)
{
    // Both guests are booted in the child, because migrate ends the process that calls it. The
    // source is stopped so that migrate polls and sees the "failed" status.
    EXPECT_DEATH(
        {
            GuestPair g("-m 16", "-m 32");
            ytest_set_expected_status(g.dst()->yts, 1);
            ytest_ymp_assert_success(g.src()->yts, "{ 'execute': 'stop' }");
            migrate(g.src(), g.dst(), g.uri());
        },
        "Migration did not complete, status: failed\n.*code should not be reached");
    // Here the migrate command itself is refused. The reply carries no "return", and the check
    // ends on that without any polling.
    EXPECT_DEATH(
        {
            GuestPair g("-m 16", "-m 16");
            migrate(g.src(), g.dst(), "tcp:127.0.0.1:4444");
        },
        "assertion failed: \\(ydict_haskey\\(rsp, \"return\"\\)\\)");
}

} // namespace

} // namespace migrate_test
