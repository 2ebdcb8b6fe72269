/*
 * The stand-in's SD host controller and SD card, driven register by
 * register the way a guest driver does: the identification sequence of
 * the physical layer up to the transfer state, block writes and reads
 * through the data port that land in the card's file, a read ended early
 * by CMD12, the capability and version registers, and the registers'
 * access rules (write-one-to-clear status, read-only fields, resets).
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "standin/hw/sdhci.h"
#include "tests/support/error.h"
#include "tests/support/temp-dir.h"

namespace sdhci_test {

namespace {

// Given to the controller at init and expected back unchanged at 0x40. It is wider than 32 bits,
// so the 8-byte and 4-byte reads differ.
constexpr uint64_t CAPS = 0x280737EC6481ULL;
constexpr uint16_t INT_ENABLE_ALL = 0xFFFF;

/* Command register values: index, data present, response type. */
constexpr uint16_t command(unsigned index, bool data, unsigned response)
{
    // For example, command(17, true, R_48) is 0x1100 | 0x20 | 2 = 0x1122.
    return (uint16_t)(index << 8 | (data ? 0x20 : 0) | response);
}
constexpr unsigned R_NONE = 0, R_136 = 1, R_48 = 2, R_48B = 3;

// A controller with a card backed by a zeroed file in a temporary directory. The host keeps using
// the card, so the card is freed only in TearDown, after the test body is done with both.
class SdHost : public testing::Test {
protected:
    void SetUp() override
    {
        path_ = dir_.path("card.img");
        // The temporary stream closes at the end of this statement, so all 64 KiB are in the file
        // before the card opens it.
        std::ofstream(path_, std::ios::binary) << std::string(64 * 1024, '\0');
        Error *err = nullptr;
        card_ = standin_sd_card_open(path_.c_str(), &err);
        ASSERT_NE(card_, nullptr) << take_error(err);
        standin_sdhci_init(&host_, CAPS, 3, card_);
        // Enables the normal (0x34) and error (0x36) status bits; without them the checks of 0x30
        // and 0x32 would find nothing latched.
        write(0x34, INT_ENABLE_ALL, 2);
        write(0x36, INT_ENABLE_ALL, 2);
    }
    void TearDown() override { standin_sd_card_free(card_); }

    uint64_t read(uint64_t off, unsigned size) { return standin_sdhci_read(&host_, off, size); }
    void write(uint64_t off, uint64_t v, unsigned size)
    {
        standin_sdhci_write(&host_, off, v, size);
    }

    void cmd(uint16_t blksz, uint16_t blkcnt, uint32_t arg, uint16_t mode, uint16_t command)
    {
        // The command register goes last because writing it issues the command, which uses the
        // block size, count, argument and mode already set.
        write(0x04, blksz, 2);
        write(0x06, blkcnt, 2);
        write(0x08, arg, 4);
        write(0x0C, mode, 2);
        write(0x0E, command, 2);
    }
    uint32_t response() { return (uint32_t)read(0x10, 4); }

    /* The physical layer's sequence from power-up to the transfer state. */
    void to_transfer_state()
    {
        // CMD0 puts the card in idle, CMD8 has to echo its argument, and CMD55 must come right
        // before CMD41, since it marks the next command as application-specific. CMD2 and CMD3
        // then identify the card and give it an address, and CMD7 selects it by that address.
        cmd(0, 0, 0, 0, command(0, false, R_NONE));
        cmd(0, 0, 0x1AA, 0, command(8, false, R_48));
        ASSERT_EQ(response(), 0x1AAu);
        cmd(0, 0, 0, 0, command(55, false, R_48));
        cmd(0, 0, 0x00FF8000, 0, command(41, false, R_48));
        ASSERT_NE(response() & 0x80000000u, 0u) << "powered up";
        cmd(0, 0, 0, 0, command(2, false, R_136));
        cmd(0, 0, 0, 0, command(3, false, R_48));
        // The card returns its relative address in the upper 16 bits; later commands pass it back
        // in the same position.
        rca_ = response() >> 16;
        cmd(0, 0, rca_ << 16, 0, command(7, false, R_48B));
        ASSERT_EQ(standin_sd_card_state(card_), STANDIN_SD_TRAN);
    }

    std::string file_bytes(size_t n)
    {
        // Opens the file anew while the card still holds it, so written data must be visible
        // without closing the card. Bytes past the end of a short file stay zero.
        std::ifstream in(path_, std::ios::binary);
        std::string data(n, '\0');
        in.read(data.data(), (std::streamsize)n);
        return data;
    }

    TempDir dir_;
    std::string path_;
    StandinSdCard *card_ = nullptr;
    StandinSdhci host_;
    uint32_t rca_ = 0;
};

TEST_F(SdHost, CapabilitiesAndVersionReadAsGiven)
{
    EXPECT_EQ(read(0x40, 8), CAPS);
    EXPECT_EQ(read(0x40, 4), CAPS & 0xFFFFFFFF);
    EXPECT_EQ(read(0xFE, 2) & 0xFF, 2u) << "version 3.00 is encoded as 2";
    write(0x40, 0, 8);
    EXPECT_EQ(read(0x40, 8), CAPS) << "read-only";
}

TEST_F(SdHost, CardStatusFollowsTheIdentificationSequence)
{
    to_transfer_state();
    cmd(0, 0, rca_ << 16, 0, command(13, false, R_48));
    // Bits 9 to 12 of the card status hold its current state.
    EXPECT_EQ((response() >> 9) & 0xF, (uint32_t)STANDIN_SD_TRAN);
    EXPECT_NE(read(0x24, 4) & (1u << 16), 0u) << "card inserted";
}

TEST_F(SdHost, IllegalCommandGetsNoResponseAndIsReportedNext)
{
    // The card stays silent, which the controller can only report as a timeout. Clearing the error
    // bit also drops the summary bit in 0x30.
    cmd(0, 0, 0, 0, command(17, false, R_48)); /* a read in the idle state */
    EXPECT_NE(read(0x32, 2) & 1, 0u) << "command timeout";
    EXPECT_NE(read(0x30, 2) & 0x8000, 0u) << "error summary";
    write(0x32, 1, 2);
    EXPECT_EQ(read(0x30, 2) & 0x8000, 0u);
    // The first status after the refused command carries the flag and clears it, so the second
    // CMD55 reads it as zero.
    cmd(0, 0, 0, 0, command(55, false, R_48));
    EXPECT_NE(response() & (1u << 22), 0u) << "ILLEGAL_COMMAND in the next status";
    cmd(0, 0, 0, 0, command(55, false, R_48));
    EXPECT_EQ(response() & (1u << 22), 0u) << "and only there";
}

TEST_F(SdHost, MultipleBlockWriteLandsInTheFile)
{
    to_transfer_state();
    // Mode 0x22 is multiple blocks with the block count enabled; the read-direction bit 0x10 is
    // clear, so data goes to the card.
    cmd(512, 1, 0, 0x22, command(25, true, R_NONE));
    EXPECT_NE(read(0x24, 4) & (1u << 10), 0u) << "buffer write enable";
    write(0x20, 0x6C6C6548, 4); /* "Hell" */
    write(0x20, 0x6F, 4);       /* "o" */
    // Two words are already written, and 126 more make 128 words of 4 bytes, exactly one 512-byte
    // block.
    for (int i = 0; i < 126; i++) {
        write(0x20, 0, 4);
    }
    EXPECT_EQ(host_.data_port_writes, 128u);
    EXPECT_NE(read(0x30, 2) & 0x2, 0u) << "transfer complete";
    cmd(0, 0, 0, 0x22, command(12, false, R_NONE));
    EXPECT_EQ(standin_sd_card_state(card_), STANDIN_SD_TRAN);
    EXPECT_EQ(file_bytes(512), std::string("Hello") + std::string(507, '\0'));
}

TEST_F(SdHost, EarlyStopDropsTheRestAndTheNextReadStartsAfresh)
{
    {
        // Opening for both input and output keeps the image at its full size; output alone would
        // truncate it. The card is already open, so its reads must see this change.
        std::fstream f(path_, std::ios::in | std::ios::out | std::ios::binary);
        f.write("Hi\0there", 8);
    }
    to_transfer_state();
    for (int round = 0; round < 2; round++) {
        // Takes 4 of the 16 bytes and stops. Had the other 12 survived CMD12, the second round
        // would read "here" instead of "Hi\0t".
        cmd(16, 1, 0, 0x32, command(18, true, R_NONE));
        EXPECT_EQ(read(0x20, 4), 0x74006948u) << round; /* "Hi\0t" */
        cmd(0, 0, 0, 0x32, command(12, false, R_NONE));
        EXPECT_EQ(standin_sd_card_state(card_), STANDIN_SD_TRAN) << round;
        EXPECT_EQ(read(0x24, 4) & (1u << 11), 0u) << "buffer read enable is off";
    }
}

TEST_F(SdHost, SingleBlockReadAndAutoStop)
{
    {
        std::fstream f(path_, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(1024);
        f.write("ABCDEFGH", 8);
    }
    to_transfer_state();
    cmd(0, 0, 8, 0, command(16, false, R_48)); /* block length 8 */
    // The argument is a byte offset, matching the seek to 1024 above. The port is little-endian,
    // so "ABCD" reads as 0x44434241.
    cmd(8, 1, 1024, 0x10, command(17, true, R_48));
    EXPECT_EQ(read(0x20, 4), 0x44434241u);
    EXPECT_EQ(read(0x20, 4), 0x48474645u);
    EXPECT_EQ(standin_sd_card_state(card_), STANDIN_SD_TRAN) << "one block and back";

    /* Two blocks with the controller's own CMD12 after the last. */
    cmd(4, 2, 1024, 0x36, command(18, true, R_48));
    EXPECT_EQ(read(0x20, 4), 0x44434241u);
    // The first 4-byte block is drained, so the count has gone from 2 to 1.
    EXPECT_EQ(read(0x06, 2), 1u) << "block count counts down";
    EXPECT_EQ(read(0x20, 4), 0x48474645u);
    // No CMD12 was sent by the test; the auto-stop bit in mode 0x36 brings the card back.
    EXPECT_EQ(standin_sd_card_state(card_), STANDIN_SD_TRAN);
}

TEST_F(SdHost, WritesPastTheCardAreRefused)
{
    to_transfer_state();
    // 64 * 1024 is the first byte after the image, so the command is refused in its response and
    // no data phase begins.
    cmd(512, 1, 64 * 1024, 0x22, command(25, true, R_48));
    EXPECT_NE(response() & 0x80000000u, 0u) << "out of range";
    EXPECT_EQ(standin_sd_card_state(card_), STANDIN_SD_TRAN);
}

TEST_F(SdHost, RegisterRules)
{
    write(0x2C, 0x0001, 2);
    EXPECT_EQ(read(0x2C, 2), 0x0003u) << "internal clock stable at once";
    write(0x10, 0xFFFFFFFF, 4);
    EXPECT_EQ(read(0x10, 4), 0u) << "responses are read-only";
    // Even a command without a response sets command complete, which gives the next write a bit to
    // clear.
    cmd(0, 0, 0, 0, command(0, false, R_NONE));
    EXPECT_EQ(read(0x30, 2) & 1, 1u);
    write(0x30, 1, 2);
    EXPECT_EQ(read(0x30, 2) & 1, 0u) << "write one to clear";
    // Leaves a nonzero argument so that the reset has something visible to wipe; the capabilities
    // must survive it.
    write(0x08, 0x12345678, 4);
    write(0x2F, 0x01, 1);
    EXPECT_EQ(read(0x08, 4), 0u) << "reset all";
    EXPECT_EQ(read(0x2F, 1), 0u) << "the reset bit clears itself";
    EXPECT_EQ(read(0x40, 8), CAPS);
}

TEST(SdHostEmpty, CommandsToAnEmptySlotTimeOut)
{
    StandinSdhci host;
    // A null card stands for an empty slot. The version argument 2 reads back as 1 from 0xFE, just
    // as 3 reads back as 2 in the fixture.
    standin_sdhci_init(&host, 0, 2, nullptr);
    standin_sdhci_write(&host, 0x36, 0xFFFF, 2);
    standin_sdhci_write(&host, 0x0E, command(8, false, R_48), 2);
    EXPECT_EQ(standin_sdhci_read(&host, 0x32, 2) & 1, 1u);
    EXPECT_EQ(standin_sdhci_read(&host, 0x24, 4) & (1u << 16), 0u);
    EXPECT_EQ(standin_sdhci_read(&host, 0xFE, 2), 1u);
    EXPECT_EQ(standin_sdhci_read(&host, 0x200, 4), 0u) << "outside the window";
}

} // namespace

} // namespace sdhci_test
