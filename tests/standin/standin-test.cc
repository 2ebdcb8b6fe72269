/*
 * The stand-in emulator: its command line, its machine, its two protocol
 * interpreters fed directly, the in-process variant driven by the emulator
 * driver, and the executable's exit statuses.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "probes/core/libytest.h"
#include "standin/board.h"
#include "standin/fw-cfg.h"
#include "standin/inventory.h"
#include "standin/machine.h"
#include "standin/options.h"
#include "standin/standin.h"
#include "standin/ymp-server.h"
#include "standin/ytest-server.h"
#include "tests/support/error.h"
#include "tests/support/peer.h"
#include "yobject/json-parser.h"
#include "yobject/ybool.h"
#include "yobject/ydict.h"
#include "yobject/ylist.h"

namespace {

bool parse(std::vector<const char *> args, StandinOptions *opts, std::string *error)
{
    args.insert(args.begin(), "yova-system-x86_64");
    Error *err = nullptr;
    bool ok = standin_options_parse(opts, args.size(), (char **)args.data(), &err);
    *error = take_error(err);
    return ok;
}

TEST(StandinOptions, the_driver_command_line_parses)
{
    StandinOptions opts;
    std::string error;
    ASSERT_TRUE(parse({"-trace", "x", "-ytest", "unix:/tmp/a,,b.sock", "-ytest-log", "/dev/null",
                       "-chardev", "socket,path=/tmp/c,,d.ymp,id=char0", "-mon",
                       "chardev=char0,mode=control", "-display", "none", "-audio", "none",
                       "-machine", "none", "-m", "16", "-accel", "ytest", "-accel", "ytest"},
                      &opts, &error))
        << error;
    EXPECT_STREQ(opts.ytest_path, "/tmp/a,b.sock");
    EXPECT_STREQ(standin_options_chardev(&opts, "char0")->path, "/tmp/c,d.ymp");
    EXPECT_STREQ(opts.mon_chardev, "char0");
    EXPECT_EQ(opts.machine, STANDIN_MACHINE_NONE);
    EXPECT_EQ(opts.ram_size, 16u << 20);
    standin_options_clear(&opts);

    ASSERT_TRUE(parse({"-m", "1G", "-device", "ytest-irq-trigger,id=t,iobase=0x700"}, &opts,
                      &error));
    EXPECT_EQ(opts.machine, STANDIN_MACHINE_PC);
    EXPECT_STREQ(opts.machine_type->name, "pc-i440fx-11.0");
    EXPECT_EQ(opts.ram_size, 1u << 30);
    ASSERT_EQ(opts.devices->len, 1u);
    standin_options_clear(&opts);
}

TEST(StandinOptions, bad_options_are_refused)
{
    static const struct {
        std::vector<const char *> args;
        const char *error;
    } cases[] = {
        {{"-bogus"}, "'-bogus' is not a valid option"},
        {{"-m"}, "'-m' requires an argument"},
        {{"-m", "0"}, "'0': invalid RAM size"},
        {{"-display", "gtk"}, "'-display gtk' is not supported"},
        {{"-machine", "pseries"}, "unsupported machine type 'pseries'"},
        {{"-machine", "q35,accel=kvm"}, "'-machine': unexpected parameter 'accel'"},
        {{"-accel", "kvm"}, "invalid accelerator 'kvm'"},
        {{"-ytest", "tcp:localhost:4444"}, "'-ytest tcp:localhost:4444' is not supported"},
        {{"-ytest", "unix:/a,server=on"}, "'-ytest unix:/a,server=on' is not supported"},
        {{"-chardev", "file,id=f,path=/x"}, "'-chardev file,id=f,path=/x' is not supported"},
        {{"-chardev", "socket,id=f"}, "'-chardev': parameter 'path' is missing"},
        {{"-chardev", "socket,id=f,path=/a", "-chardev", "socket,id=f,path=/b"},
         "duplicate chardev id 'f'"},
        {{"-mon", "chardev=c,mode=readline"}, "'-mon chardev=c,mode=readline' is not supported"},
        {{"-mon", "chardev=nope,mode=control"}, "chardev 'nope' not found"},
        {{"-serial", "stdio"}, "'-serial stdio' is not supported"},
        {{"-device", "id=x"}, "'-device': parameter 'driver' is missing"},
    };
    for (const auto &c : cases) {
        StandinOptions opts;
        std::string error;
        EXPECT_FALSE(parse(c.args, &opts, &error)) << c.error;
        EXPECT_EQ(error, c.error);
        standin_options_clear(&opts);
    }
}

TEST(StandinOptions, machine_types_are_taken_by_name_or_alias)
{
    static const struct {
        const char *arg;
        const char *name;
        StandinMachineKind kind;
    } cases[] = {
        {"q35", "pc-q35-11.0", STANDIN_MACHINE_PC},
        {"pc-i440fx-9.2", "pc-i440fx-9.2", STANDIN_MACHINE_PC},
        {"type=isapc", "isapc", STANDIN_MACHINE_PC},
        {"none", "none", STANDIN_MACHINE_NONE},
        {"xenfv", "xenfv-4.2", STANDIN_MACHINE_NONE},
    };
    for (const auto &c : cases) {
        StandinOptions opts;
        std::string error;
        ASSERT_TRUE(parse({"-machine", c.arg}, &opts, &error)) << error;
        EXPECT_STREQ(opts.machine_type->name, c.name);
        EXPECT_EQ(opts.machine, c.kind);
        standin_options_clear(&opts);
    }
}

TEST(StandinOptions, unknown_devices_are_refused_when_the_board_is_built)
{
    static const struct {
        const char *device;
        const char *error;
    } cases[] = {
        {"nosuch", "'nosuch' is not a valid device model name"},
        {"ytest-irq-trigger,color=red", "'ytest-irq-trigger': unexpected parameter 'color'"},
        {"ytest-irq-trigger,iobase=0x10000", "'iobase 0x10000' is not supported"},
        {"ytest-irq-trigger,id=a -device ytest-irq-trigger,id=a", "Duplicate device ID 'a'"},
        {"vmcoreinfo -device vmcoreinfo", "at most one vmcoreinfo device is permitted"},
        {"ytest-fw-cfg-mmio", "'addr ' is not supported"},
        {"ytest-fw-cfg-mmio,addr=-1", "'addr -1' is not supported"},
    };
    for (const auto &c : cases) {
        StandinOptions opts;
        std::string error;
        g_auto(GStrv) words = g_strsplit(c.device, " -device ", -1);
        std::vector<const char *> args;
        for (char **w = words; *w; w++) {
            args.push_back("-device");
            args.push_back(*w);
        }
        ASSERT_TRUE(parse(args, &opts, &error));
        StandinMachine *m = standin_machine_new(opts.machine, opts.ram_size);
        Error *err = nullptr;
        EXPECT_FALSE(standin_board_init(m, &opts, nullptr, &err));
        ASSERT_TRUE(err);
        EXPECT_STREQ(error_get_pretty(err), c.error);
        error_free(err);
        standin_machine_free(m);
        standin_options_clear(&opts);
    }
}

TEST(StandinOptions, vmcoreinfo_needs_firmware_configuration)
{
    StandinOptions opts;
    std::string error;
    ASSERT_TRUE(parse({"-machine", "none", "-device", "vmcoreinfo"}, &opts, &error));
    StandinMachine *m = standin_machine_new(opts.machine, opts.ram_size);
    Error *err = nullptr;
    EXPECT_FALSE(standin_board_init(m, &opts, nullptr, &err));
    EXPECT_STREQ(error_get_pretty(err), "vmcoreinfo needs a firmware configuration device");
    error_free(err);
    standin_machine_free(m);
    standin_options_clear(&opts);
}

TEST(StandinMachine, ram_is_sparse)
{
    StandinMachine *m = standin_machine_new(STANDIN_MACHINE_NONE, 16 << 20);
    std::vector<uint8_t> buf(1 << 20, 0xee);
    standin_mem_rw(m, 0, buf.data(), buf.size(), false);
    EXPECT_EQ(buf, std::vector<uint8_t>(1 << 20, 0));
    standin_mem_fill(m, 0x1000, 0, 8 << 20);
    EXPECT_EQ(g_hash_table_size(m->ram_pages), 0u);

    /* A write across the end of RAM keeps the part inside and drops the rest. */
    uint8_t bytes[4] = {1, 2, 3, 4};
    standin_mem_rw(m, (16 << 20) - 2, bytes, 4, true);
    EXPECT_EQ(standin_mem_read(m, (16 << 20) - 2, 4), 0x0201u);
    EXPECT_EQ(g_hash_table_size(m->ram_pages), 1u);
    standin_machine_free(m);
}

/* A register block that answers with its offset and keeps the last write. */
struct TestRegs {
    uint64_t last_offset = 0, last_value = 0;
    unsigned last_size = 0, writes = 0;
};

uint64_t test_regs_read(void *, uint64_t offset, unsigned)
{
    return 0xa0 + offset;
}

void test_regs_write(void *opaque, uint64_t offset, uint64_t value, unsigned size)
{
    TestRegs *regs = (TestRegs *)opaque;
    regs->last_offset = offset;
    regs->last_value = value;
    regs->last_size = size;
    regs->writes++;
}

const StandinIoOps test_regs_ops = {.read = test_regs_read, .write = test_regs_write};

TEST(StandinMachine, mapped_regions_take_accesses_before_ram)
{
    StandinMachine *m = standin_machine_new(STANDIN_MACHINE_NONE, 16 << 20);
    TestRegs regs;
    standin_mmio_map(m, 0x2000, 4, &test_regs_ops, &regs);
    standin_port_map(m, 0x100, 8, &test_regs_ops, &regs);

    standin_mem_write(m, 0x2002, 0x1234, 2);
    EXPECT_EQ(regs.last_offset, 2u);
    EXPECT_EQ(regs.last_value, 0x1234u);
    EXPECT_EQ(regs.last_size, 2u);
    EXPECT_EQ(standin_mem_read(m, 0x2001, 1), 0xa1u);
    standin_port_write(m, 0x107, 0x1ff, 1);
    EXPECT_EQ(regs.last_value, 0xffu);
    EXPECT_EQ(standin_port_read(m, 0x103, 4), 0xa3u);

    /* A bulk read across RAM and the region: RAM around it, registers inside. */
    standin_mem_write(m, 0x1fff, 0x11, 1);
    standin_mem_write(m, 0x2004, 0x22, 1);
    uint8_t buf[6];
    standin_mem_rw(m, 0x1fff, buf, sizeof(buf), false);
    const uint8_t expected[6] = {0x11, 0xa0, 0xa1, 0xa2, 0xa3, 0x22};
    EXPECT_EQ(memcmp(buf, expected, 6), 0);
    unsigned before = regs.writes;
    standin_mem_fill(m, 0x1ffe, 0, 8);
    EXPECT_EQ(regs.writes, before + 4);
    EXPECT_EQ(standin_mem_read(m, 0x1fff, 1), 0u);
    standin_machine_free(m);
}

/* Puts an access record at addr and starts it through the port registers. */
uint32_t fw_cfg_dma(StandinMachine *m, uint64_t record, uint32_t control, uint32_t length,
                    uint64_t data)
{
    uint8_t bytes[16];
    for (int i = 0; i < 4; i++) {
        bytes[i] = control >> (24 - 8 * i);
        bytes[4 + i] = length >> (24 - 8 * i);
    }
    for (int i = 0; i < 8; i++) {
        bytes[8 + i] = data >> (56 - 8 * i);
    }
    standin_mem_rw(m, record, bytes, sizeof(bytes), true);
    standin_port_write(m, STANDIN_FW_CFG_PORT + 4, GUINT32_TO_BE((uint32_t)(record >> 32)), 4);
    standin_port_write(m, STANDIN_FW_CFG_PORT + 8, GUINT32_TO_BE((uint32_t)record), 4);
    uint8_t back[4];
    standin_mem_rw(m, record, back, sizeof(back), false);
    return (uint32_t)back[0] << 24 | back[1] << 16 | back[2] << 8 | back[3];
}

TEST(StandinFwCfg, dma_stays_inside_the_item_and_guest_ram)
{
    StandinMachine *m = standin_machine_new(STANDIN_MACHINE_PC, 16 << 20);
    standin_pc_init(m, nullptr);
    StandinFwCfgFile *small = standin_fw_cfg_find_file(m->fw_cfg, STANDIN_FW_CFG_TEST_SMALL);
    StandinFwCfgFile *readable =
        standin_fw_cfg_find_file(m->fw_cfg, STANDIN_FW_CFG_TEST_READABLE);
    ASSERT_TRUE(small && readable);
    const uint32_t sel_small = (uint32_t)small->key << 16 | STANDIN_FW_CFG_DMA_SELECT;
    const uint32_t sel_readable = (uint32_t)readable->key << 16 | STANDIN_FW_CFG_DMA_SELECT;
    const uint64_t ram_end = 16 << 20;
    static const uint32_t E = STANDIN_FW_CFG_DMA_ERROR;

    static const struct {
        uint32_t control;
        uint32_t length;
        uint64_t data;
        bool refused;
    } cases[] = {
        {STANDIN_FW_CFG_DMA_READ, 100, 0x2000, false},
        {STANDIN_FW_CFG_DMA_READ, 101, 0x2000, true},          /* past the item */
        {STANDIN_FW_CFG_DMA_READ, 100, ram_end - 99, true},     /* past guest RAM */
        {STANDIN_FW_CFG_DMA_READ, 100, UINT64_MAX - 10, true},  /* wraps */
        {STANDIN_FW_CFG_DMA_WRITE, 4, 0x2000, true},            /* not writable */
        {STANDIN_FW_CFG_DMA_SKIP, 100, ram_end + 0x1000, false}, /* skips touch no RAM */
    };
    for (const auto &c : cases) {
        uint32_t control = sel_readable | c.control;
        uint32_t expected = c.refused ? control | E : control;
        EXPECT_EQ(fw_cfg_dma(m, 0x1000, control, c.length, c.data), expected)
            << c.control << " " << c.length << " " << c.data;
    }
    EXPECT_EQ(standin_mem_read(m, 0x2000 + 99, 1), (uint64_t)(uint8_t)(1 + 7 * 99));

    /* Writes land in a writable file; reading on continues where they ended. */
    standin_mem_write(m, 0x3000, 0x44332211, 4);
    EXPECT_EQ(fw_cfg_dma(m, 0x1000, sel_small | STANDIN_FW_CFG_DMA_WRITE, 2, 0x3000),
              sel_small | STANDIN_FW_CFG_DMA_WRITE);
    EXPECT_EQ(fw_cfg_dma(m, 0x1000, STANDIN_FW_CFG_DMA_WRITE, 2, 0x3002),
              (uint32_t)STANDIN_FW_CFG_DMA_WRITE);
    EXPECT_EQ(memcmp(small->data, "\x11\x22\x33\x44", 4), 0);
    EXPECT_EQ(fw_cfg_dma(m, 0x1000, STANDIN_FW_CFG_DMA_WRITE, 1, 0x3000),
              STANDIN_FW_CFG_DMA_WRITE | E);

    /* A record outside RAM has nowhere to report to and changes nothing. */
    standin_port_write(m, STANDIN_FW_CFG_PORT + 8, GUINT32_TO_BE((uint32_t)ram_end), 4);
    EXPECT_EQ(memcmp(small->data, "\x11\x22\x33\x44", 4), 0);
    standin_machine_free(m);
}

/* Collects what an interpreter sends. */
void collect(void *opaque, const char *text, size_t len)
{
    ((std::string *)opaque)->append(text, len);
}

TEST(StandinYtest, commands_arriving_in_pieces_are_assembled)
{
    StandinMachine *m = standin_machine_new(STANDIN_MACHINE_PC, 16 << 20);
    standin_pc_init(m, nullptr);
    std::string out;
    StandinYtest *t = standin_ytest_new(m, nullptr, collect, &out, &error_abort);

    standin_ytest_feed(t, "outb 0x3ff", 10);
    EXPECT_EQ(out, "");
    standin_ytest_feed(t, " 0x5a\ninb 0x3", 13);
    EXPECT_EQ(out, "OK\n");
    standin_ytest_feed(t, "ff\nendianness\n\n", 16);
    EXPECT_EQ(out, "OK\nOK 0x5a\nOK little\nFAIL Unknown command ''\n");

    standin_ytest_free(t);
    standin_machine_free(m);
}

/* The driver's in-process instance over the stand-in's interpreter. */
TEST(StandinInproc, driver_runs_the_protocol_in_process)
{
    YTestState *s = nullptr;
    Error *err = nullptr;
    ASSERT_TRUE(standin_inproc_start("-machine q35 -m 16", ytest_client_inproc_recv, &s, &err));
    ytest_inproc_init(&s, false, "x86_64", standin_inproc_send);
    EXPECT_FALSE(ytest_big_endian(s));

    ytest_writel(s, 0x1000, 0xcafef00d);
    EXPECT_EQ(ytest_readl(s, 0x1000), 0xcafef00du);
    uint8_t data[3] = {1, 2, 3}, back[3];
    ytest_bufwrite(s, 0x2000, data, 3);
    ytest_memread(s, 0x2000, back, 3);
    EXPECT_EQ(back[2], 3);
    EXPECT_EQ(ytest_clock_step(s, 10), 10);
    ytest_irq_intercept_in(s, "ioapic");
    ytest_set_irq_in(s, "ioapic", nullptr, 2, 1);
    EXPECT_TRUE(s->irq_level[2]);

    /* No child and no sockets: ending the instance signals no process. */
    EXPECT_EQ(ytest_pid(s), -1);
    ytest_quit(s);
    standin_inproc_stop();
}

class StandinYmpTest : public testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(parse({"-m", "16"}, &opts_, &error)) << error;
        machine_ = standin_machine_new(opts_.machine, opts_.ram_size);
        ASSERT_TRUE(standin_board_init(machine_, &opts_, nullptr, &error_abort));
        ymp_ = standin_ymp_new(machine_, collect, &out_);
        standin_ymp_greet(ymp_);
        YDict *greeting = next();
        EXPECT_TRUE(ydict_haskey(greeting, "YMP"));
        yobject_unref(greeting);
    }
    void TearDown() override
    {
        standin_ymp_free(ymp_);
        standin_machine_free(machine_);
        standin_options_clear(&opts_);
    }

    YDict *next()
    {
        size_t eol = out_.find('\n');
        EXPECT_NE(eol, std::string::npos);
        YObject *obj = yobject_from_json(out_.substr(0, eol).c_str(), &error_abort);
        out_.erase(0, eol + 1);
        return yobject_to<YDict>(obj);
    }

    /* Feeds a command; the reply's error description, or "" on success. */
    std::string run(const char *command)
    {
        standin_ymp_feed(ymp_, command, strlen(command));
        YDict *reply = next();
        YDict *error = ydict_get_ydict(reply, "error");
        std::string desc = error ? ydict_get_str(error, "desc") : "";
        if (error) {
            class_ = ydict_get_str(error, "class");
        }
        yobject_unref(reply);
        return desc;
    }

    StandinOptions opts_ = {};
    StandinMachine *machine_ = nullptr;
    StandinYmp *ymp_ = nullptr;
    std::string out_;
    std::string class_;
};

TEST_F(StandinYmpTest, negotiation_gates_every_other_command)
{
    EXPECT_EQ(run("{\"execute\": \"query-status\"}"),
              "Expecting capabilities negotiation with 'ymp_capabilities'");
    EXPECT_EQ(class_, "CommandNotFound");
    EXPECT_EQ(run("{\"execute\": \"ymp_capabilities\", \"arguments\": {\"enable\": [\"oob\"]}}"),
              "Capability 'oob' not available");
    EXPECT_EQ(class_, "GenericError");
    EXPECT_EQ(run("{\"execute\": \"ymp_capabilities\", \"arguments\": {\"enable\": []}}"), "");
    EXPECT_EQ(run("{\"execute\": \"ymp_capabilities\"}"),
              "Capabilities negotiation is already complete, command ignored");
    EXPECT_EQ(run("{\"execute\": \"query-status\"}"),
              "The command query-status has not been found");
    EXPECT_EQ(class_, "CommandNotFound");
}

TEST_F(StandinYmpTest, malformed_requests_get_errors)
{
    static const struct {
        const char *request;
        const char *desc;
    } cases[] = {
        {"[1]", "YMP input must be a JSON object"},
        {"{\"arguments\": {}}", "YMP input lacks member 'execute'"},
        {"{\"execute\": 1}", "YMP input member 'execute' must be a string"},
        {"{\"execute\": \"x\", \"arguments\": 2}",
         "YMP input member 'arguments' must be an object"},
        {"{\"execute\": \"x\", \"extra\": 2}", "YMP input member 'extra' is unexpected"},
        {"{\"execute\": \"ymp_capabilities\", \"arguments\": {\"x\": 1}}",
         "Parameter 'x' is unexpected"},
        {"{\"execute\": \"ymp_capabilities\", \"arguments\": {\"enable\": 1}}",
         "Parameter 'enable' expects a list of capability names"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(run(c.request), c.desc) << c.request;
    }
    EXPECT_NE(run("{\"execute\": @}").find("JSON parse error"), std::string::npos);
}

TEST_F(StandinYmpTest, replies_echo_the_id)
{
    standin_ymp_feed(ymp_, "{\"execute\": \"ymp_capabilities\", \"id\": [\"a\", 2]}", 47);
    YDict *reply = next();
    EXPECT_EQ(ylist_size(ydict_get_ylist(reply, "id")), 2u);
    EXPECT_TRUE(ydict_haskey(reply, "return"));
    yobject_unref(reply);
}

/* The machine's commands, after the negotiation. */
class StandinYmpMachineTest : public StandinYmpTest {
protected:
    void SetUp() override
    {
        StandinYmpTest::SetUp();
        EXPECT_EQ(run("{\"execute\": \"ymp_capabilities\"}"), "");
    }

    /* Feeds a command expected to succeed; its "return" value. */
    YObject *ok(const char *command)
    {
        standin_ymp_feed(ymp_, command, strlen(command));
        YDict *reply = next();
        YObject *ret = ydict_get(reply, "return");
        EXPECT_NE(ret, nullptr) << command;
        yobject_ref(ret);
        yobject_unref(reply);
        return ret;
    }

    std::vector<std::string> type_names(const char *command)
    {
        YObject *list = ok(command);
        std::vector<std::string> names;
        for (const YListEntry *e = ylist_first(yobject_to<YList>(list)); e; e = ylist_next(e)) {
            names.push_back(ydict_get_str(yobject_to<YDict>(ylist_entry_obj(e)), "name"));
        }
        yobject_unref(list);
        return names;
    }
};

TEST_F(StandinYmpMachineTest, malformed_commands_change_nothing)
{
    static const struct {
        const char *request;
        const char *desc;
        const char *error_class;
    } cases[] = {
        {"{\"execute\": \"query-machines\", \"arguments\": {\"x\": 1}}",
         "Parameter 'x' is unexpected", "GenericError"},
        {"{\"execute\": \"yom-get\", \"arguments\": {\"path\": \"/machine\"}}",
         "Parameter 'property' is missing", "GenericError"},
        {"{\"execute\": \"yom-get\", \"arguments\": {\"path\": 1, \"property\": \"type\"}}",
         "Invalid parameter type for 'path', expected: string", "GenericError"},
        {"{\"execute\": \"yom-get\", \"arguments\": {\"path\": \"/nowhere\", \"property\": \"x\"}}",
         "Device '/nowhere' not found", "DeviceNotFound"},
        {"{\"execute\": \"yom-get\", \"arguments\": {\"path\": \"/machine\", \"property\": \"x\"}}",
         "Property 'x' not found", "GenericError"},
        {"{\"execute\": \"yom-set\", \"arguments\": {\"path\": \"/machine\", \"property\": "
         "\"type\", \"value\": \"none\"}}",
         "Property 'type' is read-only", "GenericError"},
        {"{\"execute\": \"yom-set\", \"arguments\": {\"path\": \"/machine\", \"property\": "
         "\"dump-guest-core\", \"value\": \"no\"}}",
         "Property 'dump-guest-core' does not take a value of this type", "GenericError"},
        {"{\"execute\": \"device_add\", \"arguments\": {\"id\": \"x\"}}",
         "Parameter 'driver' is missing", "GenericError"},
        {"{\"execute\": \"device_add\", \"arguments\": {\"driver\": \"nosuch\"}}",
         "'nosuch' is not a valid device model name", "GenericError"},
        {"{\"execute\": \"device_add\", \"arguments\": {\"driver\": \"vmcoreinfo\"}}",
         "Device 'vmcoreinfo' can not be hotplugged on this machine", "GenericError"},
        {"{\"execute\": \"device_add\", \"arguments\": {\"driver\": \"ytest-irq-trigger\", "
         "\"iobase\": [1]}}",
         "Invalid parameter type for 'iobase', expected: scalar", "GenericError"},
        {"{\"execute\": \"device_del\", \"arguments\": {\"id\": \"x\"}}", "Device 'x' not found",
         "DeviceNotFound"},
        {"{\"execute\": \"getfd\", \"arguments\": {\"fdname\": \"f\"}}",
         "No file descriptor supplied via SCM_RIGHTS", "GenericError"},
        {"{\"execute\": \"add_client\", \"arguments\": {\"protocol\": \"ymp\", \"fdname\": \"f\"}}",
         "File descriptor named 'f' not found", "GenericError"},
        {"{\"execute\": \"human-monitor-command\"}", "Parameter 'command-line' is missing",
         "GenericError"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(run(c.request), c.desc) << c.request;
        EXPECT_EQ(class_, c.error_class) << c.request;
    }
    YObject *value = ok("{\"execute\": \"yom-get\", \"arguments\": "
                        "{\"path\": \"/machine\", \"property\": \"dump-guest-core\"}}");
    EXPECT_TRUE(ybool_get_bool(yobject_to<YBool>(value)));
    yobject_unref(value);
    EXPECT_EQ(machine_->objects->len, 2u); /* "/machine" and the I/O APIC, nothing more */
}

TEST_F(StandinYmpMachineTest, events_follow_the_reply)
{
    std::string command = "{\"execute\": \"system_reset\"}";
    standin_ymp_feed(ymp_, command.data(), command.size());
    YDict *reply = next();
    EXPECT_TRUE(ydict_haskey(reply, "return"));
    yobject_unref(reply);
    YDict *event = next();
    EXPECT_STREQ(ydict_get_str(event, "event"), "RESET");
    EXPECT_STREQ(ydict_get_str(ydict_get_ydict(event, "data"), "reason"),
                 STANDIN_YMP_RESET_REASON);
    EXPECT_TRUE(ydict_haskey(ydict_get_ydict(event, "timestamp"), "seconds"));
    yobject_unref(event);
    EXPECT_EQ(out_, "");

    /* A device that is there once: added, then a second id clash, then gone. */
    yobject_unref(ok("{\"execute\": \"device_add\", \"arguments\": "
                     "{\"driver\": \"ytest-irq-trigger\", \"id\": \"t\", \"iobase\": 1792}}"));
    EXPECT_EQ(standin_port_read(machine_, 0x700, 4), 0xffffffffu); /* write-only, but there */
    EXPECT_EQ(run("{\"execute\": \"device_add\", \"arguments\": "
                  "{\"driver\": \"ytest-irq-trigger\", \"id\": \"t\"}}"),
              "Duplicate device ID 't'");
    command = "{\"execute\": \"device_del\", \"arguments\": {\"id\": \"t\"}}";
    standin_ymp_feed(ymp_, command.data(), command.size());
    reply = next();
    EXPECT_TRUE(ydict_haskey(reply, "return"));
    yobject_unref(reply);
    event = next();
    EXPECT_STREQ(ydict_get_str(event, "event"), "DEVICE_DELETED");
    yobject_unref(event);
    EXPECT_EQ(standin_object_find(machine_, "/machine/peripheral/t"), nullptr);
    EXPECT_EQ(machine_->port_regions->len, 2u); /* the serial port and firmware configuration */
}

TEST_F(StandinYmpMachineTest, types_are_listed_by_ancestor_and_abstractness)
{
    EXPECT_EQ(type_names("{\"execute\": \"yom-list-types\", \"arguments\": "
                         "{\"implements\": \"device\"}}"),
              (std::vector<std::string>{"ytest-irq-trigger", "vmcoreinfo", "ytest-fw-cfg-mmio"}));
    EXPECT_EQ(type_names("{\"execute\": \"yom-list-types\", \"arguments\": "
                         "{\"implements\": \"device\", \"abstract\": true}}"),
              (std::vector<std::string>{"device", "sys-bus-device", "ytest-irq-trigger",
                                        "vmcoreinfo", "ytest-fw-cfg-mmio"}));
    EXPECT_EQ(type_names("{\"execute\": \"yom-list-types\", \"arguments\": "
                         "{\"implements\": \"accel\"}}"),
              (std::vector<std::string>{"ytest-accel"}));
    EXPECT_EQ(type_names("{\"execute\": \"yom-list-types\"}").size(), 4u);

    setenv(STANDIN_NO_VMCOREINFO_ENV, "1", 1);
    EXPECT_EQ(type_names("{\"execute\": \"yom-list-types\", \"arguments\": "
                         "{\"implements\": \"device\"}}"),
              (std::vector<std::string>{"ytest-irq-trigger", "ytest-fw-cfg-mmio"}));
    StandinOptions opts;
    std::string error;
    ASSERT_TRUE(parse({"-device", "vmcoreinfo"}, &opts, &error));
    StandinMachine *m = standin_machine_new(opts.machine, opts.ram_size);
    Error *err = nullptr;
    EXPECT_FALSE(standin_board_init(m, &opts, nullptr, &err));
    EXPECT_STREQ(error_get_pretty(err), "'vmcoreinfo' is not a valid device model name");
    error_free(err);
    standin_machine_free(m);
    standin_options_clear(&opts);
    unsetenv(STANDIN_NO_VMCOREINFO_ENV);
}

TEST_F(StandinYmpMachineTest, inventory_lists_machines_and_cpu_models)
{
    YObject *machines = ok("{\"execute\": \"query-machines\"}");
    size_t count;
    standin_machine_types(&count);
    EXPECT_EQ(ylist_size(yobject_to<YList>(machines)), count);
    YDict *first = yobject_to<YDict>(ylist_peek(yobject_to<YList>(machines)));
    EXPECT_STREQ(ydict_get_str(first, "alias"), "pc");
    EXPECT_TRUE(ydict_get_bool(first, "is-default"));
    yobject_unref(machines);

    YObject *cpus = ok("{\"execute\": \"query-cpu-definitions\"}");
    for (const YListEntry *e = ylist_first(yobject_to<YList>(cpus)); e; e = ylist_next(e)) {
        YDict *cpu = yobject_to<YDict>(ylist_entry_obj(e));
        EXPECT_NE(yobject_to<YBool>(ydict_get(cpu, "deprecated")), nullptr)
            << ydict_get_str(cpu, "name");
    }
    yobject_unref(cpus);
}

bool is_open(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

int handed_over = -1;

bool take_client(void *, int fd, Error **)
{
    handed_over = fd;
    return true;
}

TEST_F(StandinYmpMachineTest, descriptors_are_kept_by_name_and_handed_over)
{
    int unused[2], kept[2];
    ASSERT_EQ(pipe(unused), 0);
    ASSERT_EQ(pipe(kept), 0);

    /* One that no command claims is closed once its command has run. */
    standin_ymp_receive_fds(ymp_, &unused[0], 1);
    EXPECT_EQ(run("{\"execute\": \"human-monitor-command\", \"arguments\": "
                  "{\"command-line\": \"info version\"}}"),
              "");
    EXPECT_FALSE(is_open(unused[0]));
    close(unused[1]);

    standin_ymp_receive_fds(ymp_, &kept[0], 1);
    EXPECT_EQ(run("{\"execute\": \"getfd\", \"arguments\": {\"fdname\": \"f\"}}"), "");
    EXPECT_TRUE(is_open(kept[0]));
    EXPECT_EQ(run("{\"execute\": \"add_client\", \"arguments\": "
                  "{\"protocol\": \"ymp\", \"fdname\": \"f\"}}"),
              "protocol 'ymp' is invalid"); /* no hook: nothing to serve it with */
    standin_ymp_set_client_hook(ymp_, take_client, nullptr);
    EXPECT_EQ(run("{\"execute\": \"add_client\", \"arguments\": "
                  "{\"protocol\": \"vnc\", \"fdname\": \"f\"}}"),
              "protocol 'vnc' is invalid");
    EXPECT_EQ(run("{\"execute\": \"add_client\", \"arguments\": "
                  "{\"protocol\": \"ymp\", \"fdname\": \"f\"}}"),
              "");
    EXPECT_EQ(run("{\"execute\": \"add_client\", \"arguments\": "
                  "{\"protocol\": \"ymp\", \"fdname\": \"f\"}}"),
              "File descriptor named 'f' not found"); /* used up by the hand-over */
    EXPECT_EQ(handed_over, kept[0]);
    EXPECT_TRUE(is_open(kept[0]));
    close(kept[0]);
    close(kept[1]);
}

PeerResult run_standin(std::vector<std::string> args)
{
    args.insert(args.begin(), getenv("YTEST_YOVA_BINARY"));
    return run_peer(args);
}

TEST(StandinProgram, refuses_unknown_options_with_status_1)
{
    PeerResult r = run_standin({"-machine", "none", "-bogus"});
    EXPECT_EQ(r.err, "yova-system-x86_64: '-bogus' is not a valid option\n");
    EXPECT_EQ(r.status, 1);
    r = run_standin({"-ytest", "unix:/nonexistent/sock"});
    EXPECT_NE(r.err.find("Failed to connect to '/nonexistent/sock'"), std::string::npos);
    EXPECT_EQ(r.status, 1);
}

/*
 * A driver that vanishes with a reply pending makes the stand-in's write
 * fail; it ends with status 0 rather than dying of SIGPIPE.
 */
TEST(StandinProgram, survives_a_vanished_driver)
{
    YTestState *s = ytest_init("-machine none");
    ytest_sendf(s, "%s", "endianness\n");
    close(s->fd);
    s->fd = -1;
    ytest_quit(s);
}

} // namespace
