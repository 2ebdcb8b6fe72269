/*
 * The stand-in's i.MX I2C controller over its bus with the register-file
 * slave: the status bits after each step of a send and a receive, an
 * address nobody answers, and the register file's pointer rules.
 */
#include <gtest/gtest.h>

#include "standin/hw/imx-i2c.h"
#include "standin/machine.h"

namespace imx_i2c_test {

namespace {

// Drives the controller through its control, status and data registers, as a driver would, with a
// register-file slave at address 0x50 on the bus. The fixture's start() performs the address phase
// that each controller test begins with; the tests then move data bytes, clearing the interrupt
// flag between steps, and inspect the slave's memory and pointer directly. A last test uses the
// bus without a controller.
constexpr unsigned I2CR = 0x08, I2SR = 0x0C, I2DR = 0x10;
constexpr uint8_t IBB = 0x20, IIF = 0x02, RXAK = 0x01;

class ImxI2C : public testing::Test {
protected:
    void SetUp() override
    {
        machine_ = standin_machine_new(STANDIN_MACHINE_NONE, 1 << 20);
        bus_ = standin_i2c_bus_new(machine_);
        standin_i2c_regfile_init(&rf_, 0x50);
        ASSERT_TRUE(standin_i2c_attach(bus_, &rf_.slave));
        standin_imx_i2c_init(&s_, bus_);
    }
    // The machine goes while rf_, whose slave is attached to the bus, still exists, since members
    // are destroyed after TearDown.
    void TearDown() override { standin_machine_free(machine_); }

    uint8_t rd(unsigned off) { return (uint8_t)standin_imx_i2c_read(&s_, off, 2); }
    void wr(unsigned off, uint8_t v) { standin_imx_i2c_write(&s_, off, v, 2); }

    /* Start, address byte, and the address's acknowledge. */
    void start(uint8_t addr_byte, bool acked)
    {
        wr(I2CR, 0xF8);
        EXPECT_NE(rd(I2SR) & IBB, 0);
        wr(I2DR, addr_byte);
        EXPECT_NE(rd(I2SR) & IIF, 0);
        EXPECT_EQ(rd(I2SR) & RXAK, acked ? 0 : RXAK);
        // Clearing IIF after each step matters: a flag left over from this byte would make the
        // next check pass without a new transfer.
        wr(I2SR, 0);
        EXPECT_EQ(rd(I2SR) & IIF, 0);
    }

    StandinMachine *machine_ = nullptr;
    StandinI2CBus *bus_ = nullptr;
    StandinI2CRegFile rf_;
    StandinImxI2C s_;
};

TEST_F(ImxI2C, SendFillsRegistersFromThePointer)
{
    // The address byte is the 7-bit address shifted left, with the low bit giving the direction:
    // 0xA0 here to send, 0xA1 in the receive test.
    start(0x50 << 1, true);
    // The first byte sets the register pointer to 0x10. The following two are stored at 0x10 and
    // 0x11, each moving the pointer on, so it ends at 0x12.
    for (uint8_t byte : {0x10, 0xAB, 0xCD}) {
        wr(I2DR, byte);
        EXPECT_EQ(rd(I2SR) & (IIF | RXAK), IIF);
        wr(I2SR, 0);
    }
    wr(I2CR, 0xC8);
    EXPECT_EQ(rd(I2SR) & IBB, 0) << "stop frees the bus";
    EXPECT_EQ(rf_.regs[0x10], 0xAB);
    EXPECT_EQ(rf_.regs[0x11], 0xCD);
    EXPECT_EQ(rf_.pointer, 0x12);
}

TEST_F(ImxI2C, ReceiveStartsWithADummyRead)
{
    rf_.regs[0x20] = 0x12;
    rf_.regs[0x21] = 0x34;
    rf_.pointer = 0x20;
    start(0x50 << 1 | 1, true);
    wr(I2CR, 0xE0);
    rd(I2DR); /* dummy: clocks in the first byte */
    EXPECT_NE(rd(I2SR) & IIF, 0);
    wr(I2SR, 0);
    wr(I2CR, 0xE8);
    // Reading the data register returns the byte already received and starts the next one, so 0x12
    // comes out while 0x34 is fetched.
    EXPECT_EQ(rd(I2DR), 0x12);
    EXPECT_NE(rd(I2SR) & IIF, 0) << "the second byte is in";
    wr(I2SR, 0);
    // The stop comes before the last byte is read; otherwise that read would clock in a third
    // byte.
    wr(I2CR, 0xC8);
    EXPECT_EQ(rd(I2SR) & IBB, 0);
    EXPECT_EQ(rd(I2DR), 0x34);
    EXPECT_EQ(rd(I2SR) & IIF, 0) << "no further byte after the stop";
}

TEST_F(ImxI2C, AddressWithoutASlaveIsNotAcknowledged)
{
    start(0x51 << 1, false);
    wr(I2DR, 0x00);
    EXPECT_NE(rd(I2SR) & RXAK, 0);
}

TEST_F(ImxI2C, DisablingResetsTheBus)
{
    start(0x50 << 1, true);
    wr(I2CR, 0x00);
    EXPECT_EQ(rd(I2SR) & IBB, 0);
    // The slave must also be deselected on the bus, beyond the busy bit going away.
    EXPECT_EQ(bus_->current, nullptr);
}

TEST(I2CBus, AttachRefusesASecondSlaveAtOneAddress)
{
    StandinMachine *m = standin_machine_new(STANDIN_MACHINE_NONE, 1 << 20);
    StandinI2CBus *bus = standin_i2c_bus_new(m);
    StandinI2CRegFile a, b;
    standin_i2c_regfile_init(&a, 0x20);
    standin_i2c_regfile_init(&b, 0x20);
    EXPECT_TRUE(standin_i2c_attach(bus, &a.slave));
    EXPECT_FALSE(standin_i2c_attach(bus, &b.slave));
    // With no slave addressed the read gives all ones, as on an idle bus whose data line is pulled
    // high.
    EXPECT_EQ(standin_i2c_recv(bus), 0xFF) << "nobody addressed";
    standin_machine_free(m);
}

} // namespace

} // namespace imx_i2c_test
