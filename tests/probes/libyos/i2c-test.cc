/*
 * The adapter-independent I2C layer against a recording bus: which
 * messages each register helper sends and receives, byte for byte, and how
 * the edge argument of an I2C device is handed over.
 */
#include <gtest/gtest.h>

#include <vector>

#include "probes/libyos/i2c.h"

namespace i2c_test {

namespace {

using Bytes = std::vector<uint8_t>;

// The defaulted equality compares direction, address and bytes, so one EXPECT_EQ on a whole log
// checks the order, number and content of the messages together.
struct Message {
    bool is_send;
    uint8_t addr;
    Bytes data;
    bool operator==(const Message &) const = default;
};

/* Records every message; receives answer from a queue of scripted bytes. */
struct RecordingBus {
    // Must stay the first member: recorder() casts the bus pointer that a callback receives
    // straight back to the RecordingBus around it.
    YI2CBus bus;
    std::vector<Message> log;
    Bytes answers;
};

RecordingBus *recorder(YI2CBus *bus)
{
    return reinterpret_cast<RecordingBus *>(bus);
}

void record_send(YI2CBus *bus, uint8_t addr, const uint8_t *buf, uint16_t len)
{
    recorder(bus)->log.push_back({true, addr, Bytes(buf, buf + len)});
}

void record_recv(YI2CBus *bus, uint8_t addr, uint8_t *buf, uint16_t len)
{
    RecordingBus *r = recorder(bus);
    // A failed assertion returns from this callback only. With too few answers queued, buf stays
    // untouched and nothing is logged, and the calling test goes on with a recorded failure.
    ASSERT_GE(r->answers.size(), len);
    std::copy_n(r->answers.begin(), len, buf);
    r->answers.erase(r->answers.begin(), r->answers.begin() + len);
    r->log.push_back({false, addr, Bytes(buf, buf + len)});
}

class I2CLayer : public testing::Test {
protected:
    void SetUp() override
    {
        rec_.bus.send = record_send;
        rec_.bus.recv = record_recv;
        // This address is gone once SetUp returns, so the tests depend on the device holding the
        // value 0x50 itself.
        YI2CAddress addr = {0x50};
        obj_ = static_cast<YOSGraphObject *>(i2c_device_create(&rec_.bus, nullptr, &addr));
        dev_ = reinterpret_cast<YI2CDevice *>(obj_);
    }
    void TearDown() override { g_free(obj_); }

    RecordingBus rec_{};
    YOSGraphObject *obj_ = nullptr;
    YI2CDevice *dev_ = nullptr;
};

TEST_F(I2CLayer, DeviceKeepsBusAndAddress)
{
    EXPECT_EQ(dev_->bus, &rec_.bus);
    EXPECT_EQ(dev_->addr, 0x50);

    YI2CDevice *bare =
        static_cast<YI2CDevice *>(i2c_device_create(&rec_.bus, nullptr, nullptr));
    // A null address is accepted and reads back as 0.
    EXPECT_EQ(bare->addr, 0);
    g_free(bare);
}

TEST_F(I2CLayer, Get16IsBigEndian)
{
    rec_.answers = {0x12, 0x34};
    EXPECT_EQ(i2c_get16(dev_, 0x07), 0x1234);
    // A register read takes two messages: the register number goes out, then the data comes in.
    // The first byte received is the high one, so 0x12, 0x34 gives 0x1234.
    std::vector<Message> want = {{true, 0x50, {0x07}}, {false, 0x50, {0x12, 0x34}}};
    EXPECT_EQ(rec_.log, want);
}

TEST_F(I2CLayer, Get8SendsRegisterThenReceivesOne)
{
    rec_.answers = {0x9C};
    EXPECT_EQ(i2c_get8(dev_, 0x21), 0x9C);
    std::vector<Message> want = {{true, 0x50, {0x21}}, {false, 0x50, {0x9C}}};
    EXPECT_EQ(rec_.log, want);
}

TEST_F(I2CLayer, SetsSendOneMessageWithRegisterInFront)
{
    i2c_set16(dev_, 0x10, 0xABCD);
    i2c_set8(dev_, 0x11, 0x5A);
    std::vector<Message> want = {{true, 0x50, {0x10, 0xAB, 0xCD}}, {true, 0x50, {0x11, 0x5A}}};
    EXPECT_EQ(rec_.log, want);
}

TEST_F(I2CLayer, WriteBlockOfLengthZeroSendsRegisterAlone)
{
    // With length 0 a null buffer is allowed, and the register number still goes out.
    i2c_write_block(dev_, 0x33, nullptr, 0);
    std::vector<Message> want = {{true, 0x50, {0x33}}};
    EXPECT_EQ(rec_.log, want);
}

TEST_F(I2CLayer, BlocksCarryTheirData)
{
    Bytes data(17);
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = (uint8_t)(0xA0 + i);
    }
    i2c_write_block(dev_, 0x40, data.data(), (uint16_t)data.size());
    rec_.answers = data;
    Bytes back(17);
    i2c_read_block(dev_, 0x40, back.data(), (uint16_t)back.size());

    // The write is one message of 18 bytes, register plus 17 data bytes. The read is a send of the
    // register followed by a receive of 17.
    Bytes sent = {0x40};
    sent.insert(sent.end(), data.begin(), data.end());
    std::vector<Message> want = {{true, 0x50, sent}, {true, 0x50, {0x40}}, {false, 0x50, data}};
    EXPECT_EQ(rec_.log, want);
    EXPECT_EQ(back, data);
}

TEST(I2CAddress, EdgeOptionsCarryTheAddress)
{
    YOSGraphEdgeOptions opts = {};
    YI2CAddress addr = {0x1D};
    add_yi2c_address(&opts, &addr);
    // The edge holds the caller's pointer, so the address must outlive the options.
    EXPECT_EQ(opts.arg, &addr);
    EXPECT_EQ(opts.size_arg, 1u);
}

TEST(I2CAddressDeathTest, MissingAddressFails)
{
    YOSGraphEdgeOptions opts = {};
    EXPECT_DEATH(add_yi2c_address(&opts, nullptr), "addr");
}

} // namespace

} // namespace i2c_test
