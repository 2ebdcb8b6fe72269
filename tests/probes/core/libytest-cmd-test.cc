/*
 * The text test protocol: every command against the stand-in emulator, the
 * exact command texts and reply handling against the scripted Python fake,
 * and the failures a broken or dead peer must cause.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "probes/core/libytest.h"
#include "tests/support/capture.h"
#include "tests/support/process-exit.h"
#include "tests/support/scripted-emulator.h"

namespace libytest_cmd_test {

namespace {

#define TRIGGER_PORT 0x6f0
#define TRIGGER_LEVEL 0x100

class StandinProtocol : public testing::Test {
protected:
    void SetUp() override
    {
        // The id makes the trigger reachable as /machine/peripheral/trig, and 16 MiB of memory
        // ends at 0x1000000; tests below depend on both.
        s_ = ytest_init("-machine q35 -device ytest-irq-trigger,id=trig -m 16");
    }
    void TearDown() override { ytest_quit(s_); }

    /* The raw reply line to a command, for replies that are not "OK". */
    std::string raw(const char *command)
    {
        // The command goes in as an argument, so a percent sign in it is not read as a format. It
        // must bring its own newline, while the returned line has none.
        ytest_sendf(s_, "%s", command);
        // The string object copies the line before g_autofree releases it.
        g_autofree char *line = s_->ops.recv_line(s_);
        return line;
    }

    YTestState *s_ = nullptr;
};

TEST_F(StandinProtocol, ports_of_every_width)
{
    // A read from this port gives all ones at whatever width is asked for.
    EXPECT_EQ(ytest_inb(s_, 0x80), 0xff);
    EXPECT_EQ(ytest_inw(s_, 0x80), 0xffff);
    EXPECT_EQ(ytest_inl(s_, 0x80), 0xffffffffu);
    /* The serial port's scratch register keeps what is written. */
    ytest_outb(s_, 0x3ff, 0x5a);
    EXPECT_EQ(ytest_inb(s_, 0x3ff), 0x5a);
    // Only the low byte, 0x34, belongs to this port; the high byte goes to the next one.
    ytest_outw(s_, 0x3ff, 0x1234);
    EXPECT_EQ(ytest_inb(s_, 0x3ff), 0x34);
    ytest_outl(s_, 0x80, 0xdeadbeef);
}

TEST_F(StandinProtocol, memory_of_every_width_is_little_endian)
{
    ytest_writeq(s_, 0x1000, 0x1122334455667788ull);
    // In memory the bytes run 88 77 66 55 44 33 22 11 from 0x1000, so the word at 0x1002 is made
    // of 66 55 and reads as 0x5566.
    EXPECT_EQ(ytest_readq(s_, 0x1000), 0x1122334455667788ull);
    EXPECT_EQ(ytest_readl(s_, 0x1004), 0x11223344u);
    EXPECT_EQ(ytest_readw(s_, 0x1002), 0x5566);
    EXPECT_EQ(ytest_readb(s_, 0x1000), 0x88);
    // The three narrower writes replace bytes 1 to 7 and leave 0x88 at 0x1000, which is why the
    // final value still ends in 88.
    ytest_writeb(s_, 0x1001, 0xab);
    ytest_writew(s_, 0x1002, 0xcdef);
    ytest_writel(s_, 0x1004, 0x01020304);
    EXPECT_EQ(ytest_readq(s_, 0x1000), 0x01020304cdefab88ull);
    /* Memory never written reads as zeros; past the end of RAM too. */
    EXPECT_EQ(ytest_readq(s_, 0x500000), 0u);
    // 0x2000000 is 32 MiB, beyond the fixture's memory: the write is accepted but nothing is
    // stored.
    ytest_writel(s_, 0x2000000, 0xffffffff);
    EXPECT_EQ(ytest_readl(s_, 0x2000000), 0u);
}

TEST_F(StandinProtocol, bulk_transfers_of_16_kib)
{
    std::vector<uint8_t> data(16384), back(16384);
    for (size_t i = 0; i < data.size(); i++) {
        // The shifted term makes each 256-byte block differ: index 0 gives 0 and index 256 gives
        // 1. Without it the pattern would repeat, and a block put in the wrong place could go
        // unnoticed.
        data[i] = (uint8_t)(i * 7 + (i >> 8));
    }
    // The address lies 16 bytes below a 4 KiB boundary, so the transfer crosses several pages.
    ytest_memwrite(s_, 0x10ff0, data.data(), data.size());
    ytest_memread(s_, 0x10ff0, back.data(), back.size());
    EXPECT_EQ(back, data);

    // Clears the first result, which would otherwise let the second comparison pass even if
    // nothing were read.
    std::fill(back.begin(), back.end(), 0);
    ytest_bufwrite(s_, 0x30001, data.data(), data.size());
    ytest_bufread(s_, 0x30001, back.data(), back.size());
    EXPECT_EQ(back, data);

    // Fills 0x30000 to 0x32fff. The read from 0x2fffe then shows two untouched bytes before the
    // fill, and 0x33000 still holds the earlier transfer's byte at 0x33000 - 0x30001 = 0x2fff.
    ytest_memset(s_, 0x30000, 0x5c, 0x3000);
    ytest_memread(s_, 0x2fffe, back.data(), 4);
    EXPECT_EQ(back[0], 0);
    EXPECT_EQ(back[1], 0);
    EXPECT_EQ(back[2], 0x5c);
    EXPECT_EQ(ytest_readb(s_, 0x32fff), 0x5c);
    EXPECT_EQ(ytest_readb(s_, 0x33000), data[0x3000 - 1]);
}

TEST_F(StandinProtocol, empty_transfers)
{
    uint8_t byte = 0x77;
    ytest_memwrite(s_, 0x1000, &byte, 0);
    ytest_memread(s_, 0x1000, &byte, 0);
    ytest_bufwrite(s_, 0x1000, &byte, 0);
    ytest_bufread(s_, 0x1000, &byte, 0);
    ytest_memset(s_, 0x1000, 0x11, 0);
    // The unchanged 0x77 shows that the empty reads stored nothing here, and the zero below that
    // the empty writes and fill left memory alone.
    EXPECT_EQ(byte, 0x77);
    EXPECT_EQ(ytest_readb(s_, 0x1000), 0);
}

TEST_F(StandinProtocol, clock_moves_only_when_told)
{
    // The result is the new absolute time, not the distance moved, so a step of 0 simply reads the
    // clock.
    EXPECT_EQ(ytest_clock_step(s_, 100), 100);
    EXPECT_EQ(ytest_clock_step(s_, 0), 100);
    /* No timer is pending, so stepping to the next deadline stays put. */
    EXPECT_EQ(ytest_clock_step_next(s_), 100);
    // The value does not fit in 32 bits, so a narrower type anywhere on the way would change it.
    EXPECT_EQ(ytest_clock_set(s_, 5000000000), 5000000000);
    /* The virtual clock never goes back. */
    EXPECT_EQ(ytest_clock_set(s_, 10), 5000000000);
    EXPECT_EQ(ytest_clock_step(s_, 1), 5000000001);
}

TEST_F(StandinProtocol, intercepted_inputs_report_levels)
{
    ytest_irq_intercept_in(s_, "ioapic");
    // A null group name means unnamed-gpio-in, so this call and the one lowering the line address
    // the same input, once by short name and once by full path.
    ytest_set_irq_in(s_, "ioapic", nullptr, 5, 1);
    EXPECT_TRUE(s_->irq_level[5]);
    ytest_set_irq_in(s_, "/machine/ioapic", "unnamed-gpio-in", 5, 0);
    EXPECT_FALSE(ytest_get_irq(s_, 5));

    /* The test-only trigger drives the I/O APIC's input 7. */
    ytest_outl(s_, TRIGGER_PORT, TRIGGER_LEVEL | 7);
    // The level is checked through ytest_get_irq because it exchanges another command first and so
    // also picks up a notice that came after the last reply.
    EXPECT_TRUE(ytest_get_irq(s_, 7));
    ytest_outl(s_, TRIGGER_PORT, 7);
    EXPECT_FALSE(ytest_get_irq(s_, 7));
    // Interception can be set up only once here; the second request is refused.
    EXPECT_EQ(raw("irq_intercept_in ioapic\n"), "FAIL Interrupt lines are intercepted already");
}

TEST_F(StandinProtocol, intercepted_outputs_report_levels)
{
    ytest_irq_intercept_out_named(s_, "/machine/peripheral/trig", "unnamed-gpio-out");
    // 0x100 | 200 is 0x1c8: the low eight bits carry the line number, the bit above them the
    // level.
    ytest_outl(s_, TRIGGER_PORT, TRIGGER_LEVEL | 200);
    EXPECT_TRUE(ytest_get_irq(s_, 200));
    ytest_outl(s_, TRIGGER_PORT, 200);
    EXPECT_FALSE(ytest_get_irq(s_, 200));
}

TEST_F(StandinProtocol, commands_without_meaning_here_fail_defined)
{
    // Several rows sit just past a limit. Port 0x10000 needs 17 bits, 0x100 does not fit in a
    // byte, 0xabc has three digits where two bytes need four, and AAAA decodes to three bytes
    // where two were announced.
    static const struct {
        const char *command;
        const char *reply;
    } cases[] = {
        {"module_load block- curl\n", "FAIL Module loading is not supported"},
        {"rtas get-time-of-day 0 0x1000 8 0x2000\n",
         "FAIL RTAS is not available on this machine"},
        {"csr get 0x0 3 0x0\n", "FAIL CSR access is not available on this target"},
        {"irq_intercept_in nowhere\n", "FAIL No such object 'nowhere'"},
        {"set_irq_in ioapic other 1 1\n",
         "FAIL No interrupt lines 'other' on '/machine/ioapic'"},
        {"set_irq_in ioapic unnamed-gpio-in 24 1\n", "FAIL Invalid arguments for 'set_irq_in'"},
        {"outb 0x10000 0x1\n", "FAIL Invalid arguments for 'outb'"},
        {"outb 0x80 0x100\n", "FAIL Invalid arguments for 'outb'"},
        {"write 0x0 0x2 0xabc\n", "FAIL Invalid arguments for 'write'"},
        {"b64write 0x0 0x2 AAAA\n", "FAIL Invalid arguments for 'b64write'"},
        {"read 0x0 0x10000000\n", "FAIL Transfer too large"},
        {"readb\n", "FAIL Invalid arguments for 'readb'"},
        {"peek 0x0\n", "FAIL No command named 'peek'"},
    };
    for (const auto &c : cases) {
        // All rows use one emulator, so each refusal must also leave the connection fit for the
        // next command.
        EXPECT_EQ(raw(c.command), c.reply) << c.command;
    }
}

TEST(ScriptedProtocol, exact_command_texts_and_replies)
{
    ScriptedEmulator fake;
    fake.handshake()
        .t_recv("outb 0x80 0x12\n")
        .t_send("OK\n")
        .t_recv("outw 0xcf8 0x1234\n")
        .t_send("OK\n")
        .t_recv("outl 0x510 0x89abcdef\n")
        .t_send("OK\n")
        .t_recv("inb 0x61\n")
        .t_send("OK 0x20\n")
        .t_recv("inw 0xcfc\n")
        .t_send("OK 0x8086\n")
        .t_recv("inl 0x514\n")
        .t_send("OK 4294967295\n")
        .t_recv("writeb 0x1000 0x1\n")
        .t_send("OK\n")
        .t_recv("writew 0x1000 0xffff\n")
        .t_send("OK\n")
        .t_recv("writel 0xfee00000 0x0\n")
        .t_send("OK\n")
        .t_recv("writeq 0xffffffffffffffff 0x123456789abcdef0\n")
        .t_send("OK\n")
        .t_recv("readb 0x10\n")
        .t_send("OK 0x1ff\n")
        .t_recv("readw 0x10\n")
        .t_send("OK 0x12345\n")
        .t_recv("readl 0x10\n")
        .t_send("OK 0x123456789\n")
        .t_recv("readq 0x10\n")
        .t_send("OK 0xFEDCBA9876543210\n")
        .t_recv("read 0x2000 0x2\n")
        .t_send("OK 0xA0ff\n")
        .t_recv("write 0x3000 0x2 0x00ab\n")
        .t_send("OK\n")
        .t_recv("b64read 0x4000 0x3\n")
        .t_send("OK AQID\n")
        .t_recv("b64write 0x5000 0x3 ")
        .t_recv("AQID")
        .t_recv("\n")
        .t_send("OK\n")
        .t_recv("memset 0x6000 0x100 0x0a\n")
        .t_send("OK\n")
        .t_recv("clock_step\n")
        .t_send("OK 0x10\n")
        .t_recv("clock_step -5\n")
        .t_send("OK 11\n")
        .t_recv("clock_set 1000000000000\n")
        .t_send("OK 1000000000000\n")
        .t_recv("irq_intercept_out /machine/unattached/device[0]\n")
        .t_send("OK\n")
        .t_recv("irq_intercept_out /machine/pic out-group\n")
        .t_send("OK\n")
        .t_recv("irq_intercept_in ioapic\n")
        .t_send("OK\n")
        .t_recv("set_irq_in /machine/soc unnamed-gpio-in 3 1\n")
        .t_send("OK\n")
        .t_recv("set_irq_in /machine/soc gpio 4 0\n")
        .t_send("OK\n")
        .t_recv("module_load block- curl\n")
        .t_send("OK\n")
        .t_recv("rtas set-indicator 3 0x1000 1 0x2000\n")
        .t_send("OK 0\n")
        .t_recv("csr get 0x1 768 0x5\n")
        .t_send("OK 0 0x1234\n");
    YTestState *s = fake.start("-machine none");

    ytest_outb(s, 0x80, 0x12);
    ytest_outw(s, 0xcf8, 0x1234);
    ytest_outl(s, 0x510, 0x89abcdef);
    // Reply numbers may be hexadecimal or decimal: this one is 0x20, while the inl reply is
    // 4294967295.
    EXPECT_EQ(ytest_inb(s, 0x61), 0x20);
    EXPECT_EQ(ytest_inw(s, 0xcfc), 0x8086);
    EXPECT_EQ(ytest_inl(s, 0x514), 0xffffffffu);
    ytest_writeb(s, 0x1000, 1);
    ytest_writew(s, 0x1000, 0xffff);
    ytest_writel(s, 0xfee00000, 0);
    ytest_writeq(s, UINT64_MAX, 0x123456789abcdef0ull);
    /* Values are truncated to the width read. */
    EXPECT_EQ(ytest_readb(s, 0x10), 0xff);
    EXPECT_EQ(ytest_readw(s, 0x10), 0x2345);
    EXPECT_EQ(ytest_readl(s, 0x10), 0x23456789u);
    EXPECT_EQ(ytest_readq(s, 0x10), 0xfedcba9876543210ull);
    uint8_t two[2];
    // The reply 0xA0ff mixes upper and lower case, and both must decode.
    ytest_memread(s, 0x2000, two, 2);
    EXPECT_EQ(two[0], 0xa0);
    EXPECT_EQ(two[1], 0xff);
    const uint8_t written[2] = {0x00, 0xab};
    // Data is sent as two digits per byte, so the leading zero byte stays visible as 00.
    ytest_memwrite(s, 0x3000, written, 2);
    uint8_t three[3];
    // AQID is base64 for the bytes 1, 2, 3, and writing them back below must produce the same
    // text.
    ytest_bufread(s, 0x4000, three, 3);
    EXPECT_EQ(three[0], 1);
    EXPECT_EQ(three[2], 3);
    ytest_bufwrite(s, 0x5000, three, 3);
    ytest_memset(s, 0x6000, 0x0a, 0x100);
    EXPECT_EQ(ytest_clock_step_next(s), 16);
    // Clock values go out as signed decimals, so a negative step is passed on as it is.
    EXPECT_EQ(ytest_clock_step(s, -5), 11);
    EXPECT_EQ(ytest_clock_set(s, 1000000000000), 1000000000000);
    ytest_irq_intercept_out(s, "/machine/unattached/device[0]");
    ytest_irq_intercept_out_named(s, "/machine/pic", "out-group");
    ytest_irq_intercept_in(s, "ioapic");
    // With no name given the client writes unnamed-gpio-in into the command. The plain output
    // interception above differs: it sends no group at all.
    ytest_set_irq_in(s, "/machine/soc", nullptr, 3, 1);
    ytest_set_irq_in(s, "/machine/soc", "gpio", 4, 0);
    ytest_module_load(s, "block-", "curl");
    EXPECT_EQ(ytest_rtas_call(s, "set-indicator", 3, 0x1000, 1, 0x2000), 0u);
    // The variable is both input and output: 5 is sent as 0x5, then replaced by the reply's second
    // number. The first number becomes the return value.
    uint64_t value = 5;
    EXPECT_EQ(ytest_csr_call(s, "get", 1, 768, &value), 0u);
    EXPECT_EQ(value, 0x1234u);
    ytest_quit(s);
    EXPECT_EQ(fake.errors(), "");
}

TEST(ScriptedProtocol, notices_before_and_after_replies)
{
    ScriptedEmulator fake;
    fake.handshake()
        .t_recv("outb 0x10 0x1\n")
        .t_send("IRQ raise 5\nIRQ lower 7\nIRQ raise 0x0a\nOK\n")
        .t_recv("outb 0x10 0x2\n")
        .t_send("OK\nIRQ raise 9\n")
        .t_recv("inb 0x0\n")
        .t_send("OK 0xff\n");
    YTestState *s = fake.start("");
    s->irq_level[7] = true;

    ytest_outb(s, 0x10, 1);
    EXPECT_TRUE(s->irq_level[5]);
    EXPECT_FALSE(s->irq_level[7]);
    EXPECT_TRUE(s->irq_level[10]);
    /* A notice behind the last reply is read only by the next command. */
    ytest_outb(s, 0x10, 2);
    EXPECT_FALSE(s->irq_level[9]);
    // ytest_get_irq sends the script's last command, inb 0x0, and meets the waiting notice on the
    // way to that reply.
    EXPECT_TRUE(ytest_get_irq(s, 9));
    ytest_quit(s);
    EXPECT_EQ(fake.errors(), "");
}

TEST(ScriptedProtocol, short_base64_reply_fills_what_it_has)
{
    ScriptedEmulator fake;
    fake.handshake().t_recv("b64read 0x0 0x4\n").t_send("OK AQID\n");
    YTestState *s = fake.start("");
    // The filler 9 shows which bytes were written: only three are decoded, so the fourth keeps it.
    uint8_t buf[4] = {9, 9, 9, 9};
    CapturedOutput err(STDERR_FILENO);
    // A short reply gives a message on standard error and not an abort, unlike a short reply to
    // ytest_memread.
    ytest_bufread(s, 0, buf, 4);
    EXPECT_EQ(err.take(), "bufread: asked for 4 bytes but decoded 3\n");
    EXPECT_EQ(buf[0], 1);
    EXPECT_EQ(buf[2], 3);
    EXPECT_EQ(buf[3], 9);
    ytest_quit(s);
}

/* Runs one command against a fake that answers with the given reply. */
void reply_with(const char *command, const char *reply, void (*run)(YTestState *))
{
    ScriptedEmulator fake;
    fake.handshake().t_recv(command).t_send(reply);
    // The client is not shut down here, because the run is expected to abort inside its call.
    run(fake.start(""));
}

TEST(ScriptedProtocolDeathTest, bad_replies_fail_their_checks)
{
    static const struct {
        const char *command;
        const char *reply;
        void (*run)(YTestState *);
        // A regular expression, so brackets, plus signs and asterisks of the assertion text are
        // escaped.
        const char *assertion;
    } cases[] = {
        {"outb 0x1 0x1\n", "IRQ raise 256\nOK\n", [](YTestState *s) { ytest_outb(s, 1, 1); },
         "irq < MAX_IRQ"},
        {"outb 0x1 0x1\n", "IRQ raise -1\nOK\n", [](YTestState *s) { ytest_outb(s, 1, 1); },
         "irq >= 0"},
        {"outb 0x1 0x1\n", "IRQ raise\nOK\n", [](YTestState *s) { ytest_outb(s, 1, 1); },
         "words\\[2\\] != NULL"},
        {"outb 0x1 0x1\n", "IRQ raise 5x\nOK\n", [](YTestState *s) { ytest_outb(s, 1, 1); },
         "!ret"},
        {"inl 0x1\n", "OK 0x100000000\n", [](YTestState *s) { ytest_inl(s, 1); },
         "!ret && value <= UINT32_MAX"},
        {"inb 0x1\n", "OK\n", [](YTestState *s) { ytest_inb(s, 1); }, "words\\[i\\] != NULL"},
        {"inb 0x1\n", "FAIL nope\n", [](YTestState *s) { ytest_inb(s, 1); }, "\"OK\""},
        {"readq 0x1\n", "OK 12z\n", [](YTestState *s) { ytest_readq(s, 1); }, "!ret"},
        {"read 0x1 0x2\n", "OK 0xabc\n",
         [](YTestState *s) {
             // Two bytes need 2 + 2 * 2 = 6 characters with the prefix, and 0xabc has only 5.
             uint8_t buf[2];
             ytest_memread(s, 1, buf, 2);
         },
         "strlen\\(word\\) >= 2 \\+ 2 \\* size"},
        {"read 0x1 0x2\n", "OK 0xab1g\n",
         [](YTestState *s) {
             // This reply has the required 6 characters, so it passes the length check and fails
             // on the digit g.
             uint8_t buf[2];
             ytest_memread(s, 1, buf, 2);
         },
         "hi >= 0 && lo >= 0"},
        {"csr get 0x0 1 0x0\n", "OK 0 zz\n",
         [](YTestState *s) {
             // The first number parses, so the failure comes from zz, the value.
             uint64_t v = 0;
             ytest_csr_call(s, "get", 0, 1, &v);
         },
         "rc == 0"},
    };
    for (const auto &c : cases) {
        EXPECT_DEATH(reply_with(c.command, c.reply, c.run), c.assertion) << c.reply;
    }
}

TEST(ScriptedProtocolDeathTest, end_of_stream_is_a_broken_pipe)
{
    // The fake takes the command before it closes, so the send succeeds and the failure comes from
    // reading the reply.
    EXPECT_DEATH(
        {
            ScriptedEmulator fake;
            fake.handshake().t_recv("inb 0x1\n").close_sockets();
            ytest_inb(fake.start(""), 1);
        },
        "Broken pipe");
}

/*
 * A send to an emulator that has died fails the send's assertion; the
 * process is not killed by SIGPIPE, so the abort hooks still run and
 * report the emulator's death.
 */
TEST(StandinProtocolDeathTest, send_to_a_dead_peer_fails_its_assertion)
{
    // The death must be complete before the send, or the write might still succeed. The pattern
    // wants the assertion first and the report of signal 9 after it.
    EXPECT_DEATH(
        {
            YTestState *s = ytest_init("-machine none");
            kill(ytest_pid(s), SIGKILL);
            siginfo_t info;
            waitid(P_PID, ytest_pid(s), &info, WEXITED | WNOWAIT);
            ytest_outb(s, 0x80, 1);
        },
        "res == size.*detected YOVA death from signal 9");
}

/*
 * Each instance's connections are closed across the next emulator's exec:
 * otherwise the second emulator would hold the first one's sockets open,
 * and the first emulator would never see its driver go away.
 */
TEST(StandinInstances, a_later_emulator_keeps_no_earlier_connection)
{
    // The order matters: only an emulator started second could inherit the first one's
    // connections.
    YTestState *a = ytest_init("-machine none");
    YTestState *b = ytest_init("-machine none");

    close(a->fd);
    close(a->ymp_fd);
    // Keeps ytest_quit from closing these numbers again, which may belong to other files by then.
    a->fd = a->ymp_fd = -1;
    // Must be checked before ytest_quit, so that the lost connection is what ends the emulator.
    EXPECT_TRUE(process_exits_within(ytest_pid(a), 10000));
    ytest_quit(a);
    ytest_quit(b);
}

TEST(StandinProtocolDeathTest, interrupt_level_outside_the_table_is_refused)
{
    EXPECT_DEATH(
        {
            YTestState *s = ytest_init("-machine none");
            ytest_get_irq(s, MAX_IRQ);
        },
        "num >= 0 && num < MAX_IRQ");
}

// Listing does not run the cases, so an empty body is enough.
void noop_case(void) {}

void noop_data_case(const void *) {}

/* Lists the registered cases on standard error, as the framework's "-l" does. */
void list_registered_cases()
{
    dup2(STDERR_FILENO, STDOUT_FILENO);
    // The architecture is taken from the end of this name. No emulator is started, so the path
    // need not exist.
    setenv("YTEST_YOVA_BINARY", "/opt/yova-system-x86_64", 1);
    // Writable arrays, because g_test_init takes the argument list by pointer and may change it.
    char arg0[] = "core-probe", arg1[] = "-l";
    char *args[] = {arg0, arg1, nullptr};
    char **argv = args;
    int argc = 2;
    g_test_init(&argc, &argv, nullptr);
    ytest_add_func("/dump/elf", noop_case);
    ytest_add_data_func("/dump/data", nullptr, noop_data_case);
    // The copied string is handed over together with g_free, its destroy function.
    ytest_add_data_func_full("/dump/full", g_strdup("x"), noop_data_case, g_free);
    // Ends the child with the framework's status; returning instead would fail EXPECT_EXIT.
    exit(g_test_run());
}

/*
 * Cases are registered as "/<arch>/<path>"; the framework folds the double
 * slash that paths beginning with '/' give.
 */
TEST(YtestRegistration, cases_go_under_the_architecture)
{
    // The pattern spans all three lines, so it also fixes the order of registration.
    EXPECT_EXIT(list_registered_cases(), testing::ExitedWithCode(0),
                "/x86_64/dump/elf\n/x86_64/dump/data\n/x86_64/dump/full\n");
}

} // namespace

} // namespace libytest_cmd_test
