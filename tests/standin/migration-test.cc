/*
 * The migration stream in-process: a machine's state written and loaded
 * into another, in pieces of any size; every fault of the stream refused
 * before the machine changes; devices without saved state blocking.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "standin/board.h"
#include "standin/hw/pci.h"
#include "standin/machine.h"
#include "standin/migration-messages.h"
#include "standin/migration.h"
#include "standin/options-messages.h"
#include "standin/options.h"
#include "tests/support/alloc-peak.h"
#include "standin/board-messages.h"
#include "tests/support/error.h"
#include "tests/support/string-printf.h"

namespace migration_test {

namespace {

// Far above the 16 MiB of RAM these machines have, so accesses to the BAR cannot land in memory.
constexpr uint64_t BAR = 0xE0000000;
// Slot 4, function 0, matching addr=04.0 on the command lines below.
constexpr uint8_t TESTDEV_DEVFN = 4 << 3;

/* A machine built from a command line, as the stand-in builds it. */
class Machine {
public:
    // The arguments are taken by value because the program name is inserted in front, and the
    // shared WITH_TESTDEV must stay unchanged.
    explicit Machine(std::vector<const char *> args)
    {
        args.insert(args.begin(), "yova-system-x86_64");
        EXPECT_TRUE(
            standin_options_parse(&opts_, args.size(), (char **)args.data(), &error_abort));
        m_ = standin_machine_new(opts_.machine, opts_.ram_size);
        EXPECT_TRUE(standin_board_init(m_, &opts_, nullptr, &error_abort));
    }
    ~Machine()
    {
        // Teardown runs in the reverse order of construction: the machine goes before the options
        // its board was set up from.
        standin_machine_free(m_);
        standin_options_clear(&opts_);
    }
    Machine(const Machine &) = delete;
    Machine &operator=(const Machine &) = delete;

    StandinMachine *get() const { return m_; }
    StandinMachine *operator->() const { return m_; }

    void write(uint64_t addr, const std::string &bytes)
    {
        // The cast drops const because one function serves both directions; with true it copies
        // out of the buffer into guest memory.
        standin_mem_rw(m_, addr, (void *)bytes.data(), bytes.size(), true);
    }
    std::string read(uint64_t addr, size_t len)
    {
        std::string bytes(len, '\0');
        standin_mem_rw(m_, addr, bytes.data(), len, false);
        return bytes;
    }

private:
    StandinOptions opts_;
    StandinMachine *m_;
};

const std::vector<const char *> WITH_TESTDEV = {"-m", "16", "-device",
                                                "ytest-pci-device,addr=04.0"};

// Takes over the caller's reference: the bytes are copied and the array is released, so out must
// not be used afterwards.
std::string bytes_of(GByteArray *out)
{
    std::string s((const char *)out->data, out->len);
    g_byte_array_unref(out);
    return s;
}

/* The whole stream of a machine, as a source with nothing written meanwhile sends it. */
std::string stream_of(StandinMachine *m, bool running = true)
{
    GByteArray *out = g_byte_array_new();
    // The order matters: the header first, then the pages, then the device state, and the end
    // record last, since bytes after the end are refused as trailing.
    standin_migration_put_header(m, out);
    // Only pages that were written are sent. The loader must therefore clear whatever the
    // destination holds elsewhere.
    GArray *pages = standin_migration_written_pages(m);
    for (guint i = 0; i < pages->len; i++) {
        standin_migration_put_page(m, g_array_index(pages, uint64_t, i), out);
    }
    g_array_free(pages, true);
    standin_migration_put_state(m, out);
    standin_migration_put_end(running, out);
    return bytes_of(out);
}

struct LoadOutcome {
    StandinLoadResult result;
    std::string error;
    // Meaningful only when result is STANDIN_LOAD_DONE; false otherwise.
    bool running;
};

/* Feeds the stream in pieces of chunk bytes (0: all at once). */
LoadOutcome load(StandinMachine *m, const std::string &stream, size_t chunk = 0)
{
    StandinLoader *l = standin_loader_new(m);
    Error *err = nullptr;
    // An empty stream never enters the loop, so this is also its result: still waiting for more.
    StandinLoadResult r = STANDIN_LOAD_MORE;
    size_t step = chunk ? chunk : MAX(stream.size(), (size_t)1);
    // Feeding stops at the first result other than MORE, so nothing reaches the loader after it
    // has finished or failed.
    for (size_t at = 0; at < stream.size() && r == STANDIN_LOAD_MORE; at += step) {
        // The last piece is cut to what remains: 10 bytes in chunks of 7 go as 7 and 3.
        size_t n = MIN(step, stream.size() - at);
        r = standin_loader_feed(l, (const uint8_t *)stream.data() + at, n, &err);
    }
    // The loader is asked about the source only after success, and before it is freed below.
    LoadOutcome o = {r, take_error(err),
                     r == STANDIN_LOAD_DONE && standin_loader_source_running(l)};
    standin_loader_free(l);
    return o;
}

/* A device set up through configuration space and its BAR, as a guest does. */
void program_testdev(StandinMachine *m, uint32_t value)
{
    // The address is set before memory decoding is turned on, and only then can the write at BAR +
    // 8 reach the device's register.
    standin_pci_config_write(m->pci, 0, TESTDEV_DEVFN, STANDIN_PCI_BAR0, BAR, 4);
    standin_pci_config_write(m->pci, 0, TESTDEV_DEVFN, STANDIN_PCI_COMMAND,
                             STANDIN_PCI_COMMAND_MEMORY, 2);
    standin_mem_write(m, BAR + 8, value, 4);
}

TEST(MigrationStream, ram_devices_and_clock_arrive_in_pieces_of_any_size)
{
    // 0 sends everything at once, 1 splits at every byte, and the other sizes make pieces that
    // begin and end in the middle of records.
    for (size_t chunk : {0, 1, 7, 4096, 5000}) {
        Machine src(WITH_TESTDEV), dst(WITH_TESTDEV);
        src.write(0, "first page");
        // The last three bytes of RAM, so the final page is covered as well as the first.
        src.write((16 << 20) - 3, "end");
        // The run starts 0x456 bytes into a 4096-byte page and is 9000 long, so it covers parts of
        // two pages and the whole of one between them.
        src.write(0x123456, std::string(9000, 'x'));
        program_testdev(src.get(), 0xfeedbeef);
        standin_clock_advance_to(src.get(), 5000);
        dst.write(0x700000, "dropped: the source never wrote here");

        LoadOutcome o = load(dst.get(), stream_of(src.get(), false), chunk);
        ASSERT_EQ(o.result, STANDIN_LOAD_DONE) << chunk << ": " << o.error;
        EXPECT_FALSE(o.running);
        EXPECT_EQ(dst.read(0, 10), "first page");
        EXPECT_EQ(dst.read((16 << 20) - 3, 3), "end");
        EXPECT_EQ(dst.read(0x123456, 9000), std::string(9000, 'x'));
        EXPECT_EQ(dst.read(0x700000, 8), std::string(8, '\0'));
        // Equal counts show that the destination's own page was dropped and that no extra pages
        // were created.
        EXPECT_EQ(g_hash_table_size(dst->ram_pages), g_hash_table_size(src->ram_pages));
        EXPECT_EQ(standin_mem_read(dst.get(), BAR + 8, 4), 0xfeedbeefu);
        EXPECT_EQ(standin_pci_config_read(dst->pci, 0, TESTDEV_DEVFN, STANDIN_PCI_BAR0, 4),
                  BAR);
        EXPECT_EQ(dst->clock_ns, 5000);
    }
}

TEST(MigrationStream, a_clock_ahead_of_the_stream_stays_where_it_is)
{
    Machine src(WITH_TESTDEV), dst(WITH_TESTDEV);
    // The source's clock is still at 0. Loading may move the clock forward but never back, so time
    // does not run backwards on the destination.
    standin_clock_advance_to(dst.get(), 9000);
    ASSERT_EQ(load(dst.get(), stream_of(src.get())).result, STANDIN_LOAD_DONE);
    EXPECT_EQ(dst->clock_ns, 9000);
}

/* Offsets in the stream of a plain PC: header, then the first record. */
size_t header_size(StandinMachine *m)
{
    // The size is measured on a real header, so the insertion point of the faulty records follows
    // the format without a fixed number.
    GByteArray *out = g_byte_array_new();
    standin_migration_put_header(m, out);
    return bytes_of(out).size();
}

std::string page_record(uint64_t addr)
{
    GByteArray *out = g_byte_array_new();
    standin_put_u8(out, STANDIN_MIG_PAGE);
    standin_put_u64(out, addr);
    // The record is one type byte, eight address bytes and a full page. Only the address matters
    // to the tests, so the page's content is not filled in.
    g_byte_array_set_size(out, out->len + STANDIN_PAGE_SIZE);
    return bytes_of(out);
}

struct Fault {
    const char *name;
    std::vector<const char *> dst_args;
    // Gets the source too, because some faults need its header size or its device state to build
    // the altered stream.
    std::function<std::string(StandinMachine *src, std::string stream)> mutate;
    std::string error;
};

TEST(MigrationStream, faults_are_refused_and_leave_the_machine_as_it_was)
{
    static const std::string pci = "/machine/peripheral-anon/device[0]";
    const std::vector<Fault> faults = {
        {"magic", WITH_TESTDEV,
         [](StandinMachine *, std::string s) {
             s[0] ^= 1;
             return s;
         },
         STANDIN_MIG_MSG_BAD_MAGIC},
        {"version", WITH_TESTDEV,
         [](StandinMachine *, std::string s) {
             // This makes the version read as 2, the number the expected message repeats.
             s[8] = 2;
             return s;
         },
         string_printf(STANDIN_MIG_MSG_BAD_VERSION, 2)},
        {"machine type",
         {"-machine", "standin-pc-11.0", "-m", "16"},
         [](StandinMachine *, std::string s) { return s; },
         string_printf(STANDIN_MIG_MSG_MACHINE, "standin-pc-1", "standin-pc-11.0")},
        {"ram size",
         {"-m", "32", "-device", "ytest-pci-device,addr=04.0"},
         [](StandinMachine *, std::string s) { return s; },
         string_printf(STANDIN_MIG_MSG_RAM_SIZE, (uint64_t)16 << 20, (uint64_t)32 << 20)},
        {"page past ram", WITH_TESTDEV,
         [](StandinMachine *m, std::string s) {
             // 16 MiB is the first address past RAM, and it is page-aligned, so only the range
             // check can refuse it.
             return s.insert(header_size(m), page_record(16 << 20));
         },
         string_printf(STANDIN_MIG_MSG_BAD_PAGE, (uint64_t)16 << 20)},
        {"unaligned page", WITH_TESTDEV,
         [](StandinMachine *m, std::string s) {
             // Address 8 lies inside RAM, so alignment is its only fault.
             return s.insert(header_size(m), page_record(8));
         },
         string_printf(STANDIN_MIG_MSG_BAD_PAGE, (uint64_t)8)},
        {"unknown record", WITH_TESTDEV,
         [](StandinMachine *m, std::string s) { return s.insert(header_size(m), "\x09"); },
         string_printf(STANDIN_MIG_MSG_BAD_RECORD, 9)},
        {"device not here",
         {"-m", "16"},
         [](StandinMachine *, std::string s) { return s; },
         string_printf(STANDIN_MIG_MSG_NO_SECTION, pci.c_str(), "pci-function")},
        {"device not sent",
         {"-m", "16", "-device", "ytest-pci-device,addr=04.0", "-device",
          "ytest-pci-device,addr=05.0"},
         [](StandinMachine *, std::string s) { return s; },
         string_printf(STANDIN_MIG_MSG_SECTION_MISSING, "/machine/peripheral-anon/device[1]")},
        {"device elsewhere",
         {"-m", "16", "-device", "ytest-pci-device,addr=05.0"},
         [](StandinMachine *, std::string s) { return s; },
         string_printf(STANDIN_MSG_PCI_STATE_MISMATCH, pci.c_str())},
        {"trailing bytes", WITH_TESTDEV,
         [](StandinMachine *, std::string s) { return s + "x"; }, STANDIN_MIG_MSG_TRAILING},
        {"section twice", WITH_TESTDEV,
         [](StandinMachine *m, std::string s) {
             GByteArray *state = g_byte_array_new();
             standin_migration_put_state(m, state);
             // Two bytes before the end is just ahead of the end record, so the loader meets the
             // repeated sections while it still accepts records. Placed after it, they would be
             // refused as trailing bytes instead.
             return s.insert(s.size() - 2, bytes_of(state));
         },
         string_printf(STANDIN_MIG_MSG_SECTION_TWICE, STANDIN_IOAPIC_PATH)},
    };
    for (const Fault &f : faults) {
        // The source is the same in each case; a fault comes either from the altered stream or
        // from a destination that does not match it.
        Machine src(WITH_TESTDEV), dst(f.dst_args);
        src.write(0x100000, "source");
        dst.write(0x200000, "kept");
        program_testdev(src.get(), 7);
        LoadOutcome o = load(dst.get(), f.mutate(src.get(), stream_of(src.get())));
        EXPECT_EQ(o.result, STANDIN_LOAD_FAILED) << f.name;
        if (!f.error.empty()) {
            EXPECT_EQ(o.error, f.error) << f.name;
        }
        EXPECT_EQ(dst.read(0x200000, 4), "kept") << f.name;
        // The source's page was valid and in many cases came before the fault, so its absence
        // shows that pages are held back until the whole stream has been accepted.
        EXPECT_EQ(dst.read(0x100000, 6), std::string(6, '\0')) << f.name;
        EXPECT_EQ(dst->clock_ns, 0) << f.name;
    }
}

TEST(MigrationStream, a_cut_stream_never_completes)
{
    Machine src(WITH_TESTDEV);
    src.write(0x100000, "source");
    std::string stream = stream_of(src.get());
    // Every cut in the first 64 bytes is tried. After that the step of 97, which does not divide
    // the page size, makes the cuts fall at varying offsets within the records.
    for (size_t len = 0; len < stream.size(); len += len < 64 ? 1 : 97) {
        Machine dst(WITH_TESTDEV);
        // A cut stream is unfinished, not wrong, so the loader must go on asking for more without
        // reporting failure.
        EXPECT_EQ(load(dst.get(), stream.substr(0, len)).result, STANDIN_LOAD_MORE) << len;
        EXPECT_EQ(g_hash_table_size(dst->ram_pages), 0u) << len;
    }
}

/* Holding the stream's data is bounded by this machine, whatever the stream claims. */
TEST(MigrationStream, claims_of_the_stream_do_not_size_allocations)
{
    Machine src(WITH_TESTDEV), dst(WITH_TESTDEV);
    std::string stream = stream_of(src.get());
    std::string header = stream.substr(0, header_size(src.get()));
    std::string repeated = header;
    for (int i = 0; i < 2000; i++) {
        // 2000 records for the same page come to about 8 MB. Keeping each copy would exceed the
        // limit below many times over, so a repeated page must replace the earlier one.
        repeated += page_record(0x1000);
    }
    GByteArray *huge = g_byte_array_new();
    standin_put_u8(huge, STANDIN_MIG_SECTION);
    // The name and the kind are each preceded by their length, 8 and 11 bytes, with no terminating
    // zero.
    standin_put_u16(huge, 8);
    g_byte_array_append(huge, (const uint8_t *)"pci-host", 8);
    standin_put_u16(huge, 11);
    g_byte_array_append(huge, (const uint8_t *)"pc-pci-host", 11);
    // The section claims 4 GiB less one byte, and no data follows it.
    standin_put_u32(huge, UINT32_MAX);
    std::string claim = header + bytes_of(huge);

    // Measuring begins once both streams are built, so their own memory does not count against the
    // limit.
    AllocationPeak peak;
    if (!peak.available()) {
        GTEST_SKIP() << "no sanitizer allocator to measure";
    }
    // 4096 + 9 is the size of one page record. The result is MORE because the stream has no end
    // record.
    EXPECT_EQ(load(dst.get(), repeated, 4096 + 9).result, STANDIN_LOAD_MORE);
    LoadOutcome o = load(dst.get(), claim);
    // Failing here, with no section data received, means the size was refused as soon as it was
    // read; a loader that believed it would still be waiting.
    EXPECT_EQ(o.result, STANDIN_LOAD_FAILED);
    EXPECT_EQ(o.error,
              string_printf(STANDIN_MIG_MSG_SECTION_SIZE, "pci-host", UINT32_MAX, (size_t)4));
    EXPECT_LT(peak.bytes(), 256 * 1024);
}

TEST(MigrationBlockers, a_device_without_saved_state_names_itself)
{
    Machine plain(WITH_TESTDEV);
    Error *err = nullptr;
    // Success leaves err unset, so the same variable can serve the second check.
    EXPECT_TRUE(standin_migration_check_blockers(plain.get(), &err));
    EXPECT_EQ(take_error(err), TEST_NO_ERROR);

    Machine blocked(
        {"-m", "16", "-device", "ytest-pci-device", "-device", "ytest-irq-trigger,id=trig"});
    // The PCI test device can be saved, so the interrupt trigger alone blocks, and the message
    // gives its id.
    EXPECT_FALSE(standin_migration_check_blockers(blocked.get(), &err));
    EXPECT_EQ(take_error(err), string_printf(STANDIN_MIG_MSG_BLOCKED, "trig"));
}

TEST(MigrationOptions, only_unix_paths_and_bounded_delays_are_taken)
{
    // The delays cover a value in range, one below, one above and a number followed by text. The
    // rejected -incoming values include the accepted scheme with an empty path.
    static const struct {
        const char *option, *value;
        bool ok;
    } cases[] = {
        {"-incoming", "unix:/tmp/x.sock", true},  {"-incoming", "unix:", false},
        {"-incoming", "tcp:0:4444", false},       {"-incoming", "defer", false},
        {"-ytest-migrate-delay", "50", true},     {"-ytest-migrate-delay", "-1", false},
        {"-ytest-migrate-delay", "60001", false}, {"-ytest-migrate-delay", "5ms", false},
    };
    for (const auto &c : cases) {
        const char *argv[] = {"yova-system-x86_64", c.option, c.value};
        StandinOptions opts;
        Error *err = nullptr;
        EXPECT_EQ(standin_options_parse(&opts, G_N_ELEMENTS(argv), (char **)argv, &err), c.ok)
            << c.option << " " << c.value;
        EXPECT_EQ(take_error(err),
                  c.ok ? std::string(TEST_NO_ERROR)
                       : string_printf(STANDIN_MSG_BAD_VALUE, c.option, c.value));
        // This runs after failed parses too, so standin_options_parse has to leave opts in a state
        // that can be cleared whatever it returns.
        standin_options_clear(&opts);
    }
}

} // namespace

} // namespace migration_test
