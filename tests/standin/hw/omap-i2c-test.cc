/*
 * The stand-in's OMAP I2C controller over its bus with the register-file
 * slave: what CNT, CON.STP and the status bits read at each step of a
 * receive as its FIFO drains, a send's transmit-ready and stop, an address
 * nobody answers, and a reset by clearing the enable bit.
 */
#include <gtest/gtest.h>

#include "standin/hw/omap-i2c.h"
#include "standin/machine.h"

namespace omap_i2c_test {

namespace {

constexpr unsigned REV = 0x00, STAT = 0x08, CNT = 0x18, DATA = 0x1C, CON = 0x24, SA = 0x2C;
constexpr uint16_t SBD = 0x8000, BB = 0x1000, XRDY = 0x10, RRDY = 0x08, ARDY = 0x04,
                   NACK = 0x02;
constexpr uint16_t STP = 0x0002;
constexpr uint16_t CON_RECV = 0x8403, CON_SEND = 0x8603;

class OmapI2C : public testing::Test {
protected:
    void SetUp() override
    {
        machine_ = standin_machine_new(STANDIN_MACHINE_NONE, 1 << 20);
        bus_ = standin_i2c_bus_new(machine_);
        standin_i2c_regfile_init(&rf_, 0x50);
        ASSERT_TRUE(standin_i2c_attach(bus_, &rf_.slave));
        standin_omap_i2c_init(&s_, bus_);
        for (int i = 0; i < 16; i++) {
            rf_.regs[i] = (uint8_t)(0xA0 + i);
        }
    }
    void TearDown() override { standin_machine_free(machine_); }

    uint16_t rd(unsigned off) { return (uint16_t)standin_omap_i2c_read(&s_, off, 2); }
    void wr(unsigned off, uint16_t v) { standin_omap_i2c_write(&s_, off, v, 2); }
    void begin(uint16_t addr, uint16_t len, uint16_t con)
    {
        wr(SA, addr);
        wr(CNT, len);
        wr(CON, con);
    }

    StandinMachine *machine_ = nullptr;
    StandinI2CBus *bus_ = nullptr;
    StandinI2CRegFile rf_;
    StandinOmapI2C s_;
};

TEST_F(OmapI2C, RevisionIs34)
{
    EXPECT_EQ(rd(REV), 0x34);
}

/* Per data read of a 9-byte receive: bytes left, then CNT, STP and SBD. */
TEST_F(OmapI2C, ReceiveCountAndStopFollowTheFifo)
{
    struct Step {
        uint16_t left, cnt;
        bool stp, single;
    };
    const Step steps[] = {
        {9, 5, true, false},  {7, 3, true, false}, {5, 1, true, false},
        {3, 9, false, false}, {1, 9, false, true},
    };
    begin(0x50, 9, CON_RECV);
    EXPECT_EQ(rd(STAT) & NACK, 0);
    uint8_t expect = 0xA0;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.left);
        EXPECT_EQ(rd(CNT), step.cnt);
        EXPECT_EQ((rd(CON) & STP) != 0, step.stp);
        EXPECT_NE(rd(STAT) & RRDY, 0);
        uint16_t word = rd(DATA);
        EXPECT_EQ(word & 0xFF, expect++);
        if (!step.single) {
            EXPECT_EQ(word >> 8, expect++);
        }
        EXPECT_EQ((rd(STAT) & SBD) != 0, step.single);
    }
    EXPECT_EQ(rd(STAT) & (RRDY | BB), 0) << "drained, and the stop went out";
    EXPECT_NE(rd(STAT) & ARDY, 0);
    EXPECT_EQ(rf_.pointer, 9);
}

TEST_F(OmapI2C, SendWritesWordsLowByteFirst)
{
    begin(0x50, 3, CON_SEND);
    EXPECT_NE(rd(CON) & STP, 0);
    EXPECT_EQ(rd(STAT) & (NACK | XRDY | BB), XRDY | BB);
    wr(DATA, 0x3404); /* pointer 4, then 0x34 */
    EXPECT_NE(rd(CON) & STP, 0);
    EXPECT_NE(rd(STAT) & XRDY, 0);
    wr(DATA, 0xFF12); /* one byte owed: the high byte is not sent */
    EXPECT_EQ(rd(CON) & STP, 0);
    EXPECT_EQ(rd(STAT) & (XRDY | BB | ARDY), ARDY);
    EXPECT_EQ(rf_.regs[4], 0x34);
    EXPECT_EQ(rf_.regs[5], 0x12);
    EXPECT_EQ(rf_.regs[6], 0xA6);
}

TEST_F(OmapI2C, AbsentAddressIsNotAcknowledged)
{
    for (uint16_t con : {CON_SEND, CON_RECV}) {
        begin(0x51, 2, con);
        EXPECT_NE(rd(STAT) & NACK, 0);
        EXPECT_EQ(rd(STAT) & (XRDY | RRDY), 0);
        EXPECT_NE(rd(CON) & STP, 0) << "the stop is left to the driver";
        wr(DATA, 0x1111); /* goes nowhere */
        wr(CON, 0x8402);  /* STP alone: the stop */
        EXPECT_EQ(rd(STAT) & BB, 0);
        EXPECT_EQ(rd(CON) & STP, 0);
        wr(STAT, NACK | ARDY);
        EXPECT_EQ(rd(STAT), 0);
    }
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(rf_.regs[i], 0xA0 + i) << "nothing reached the register file";
    }
}

TEST_F(OmapI2C, ClearingEnableResetsTheTransfer)
{
    begin(0x50, 8, CON_RECV);
    EXPECT_NE(rd(STAT) & RRDY, 0);
    wr(CON, 0);
    EXPECT_EQ(rd(STAT), 0);
    EXPECT_EQ(rd(DATA), 0);
    EXPECT_EQ(rd(CNT), 8) << "the programmed length stays";
    /* A new transfer starts from a clean state. */
    begin(0x50, 1, CON_RECV);
    EXPECT_EQ(rd(DATA) & 0xFF, 0xA4);
    EXPECT_NE(rd(STAT) & SBD, 0);
}

} // namespace

} // namespace omap_i2c_test
