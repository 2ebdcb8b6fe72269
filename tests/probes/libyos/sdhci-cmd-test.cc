/*
 * The SD host command helpers' multiple-block write: the data words it
 * sends for a message, the zero words that fill the block, and the
 * message that does not fit its block.
 */
#include <gtest/gtest.h>
#include <inttypes.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "probes/libyos/sdhci.h"
#include "tests/support/death-text.h"
#include "tests/support/inproc-standin.h"

namespace sdhci_cmd_test {

namespace {

/* Plain RAM of the board: the commands are what is checked, not a controller. */
constexpr uint64_t BASE = 0x40100000;

std::string data_word(uint32_t value)
{
    g_autofree char *text = g_strdup_printf("writel 0x%" PRIx64 " 0x%x\n", BASE + 0x20, value);
    return text;
}

/* The data-port words among the commands, in order. */
std::vector<std::string> data_words(const std::vector<std::string> &commands)
{
    g_autofree char *prefix = g_strdup_printf("writel 0x%" PRIx64 " ", BASE + 0x20);
    std::vector<std::string> words;
    for (const std::string &cmd : commands) {
        if (cmd.rfind(prefix, 0) == 0) {
            words.push_back(cmd);
        }
    }
    return words;
}

} // namespace

TEST(SdhciWriteCmd, the_message_and_zero_words_fill_the_block)
{
    static const struct {
        const char *msg;
        uint32_t len;
        uint16_t blksize;
        size_t message_words;
    } cases[] = {
        {"Hello", 5, 512, 2}, /* the second word holds one byte; 126 zero words */
        {"abcd", 4, 4, 1},    /* a full block: no zero word */
        {"", 0, 16, 0},       /* only zero words */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.msg);
        InprocStandin standin("aarch64", "-m 64");
        sdhci_write_cmd(standin.yts(), BASE, c.msg, c.len, c.blksize);
        std::vector<std::string> words = data_words(standin.take_commands());
        ASSERT_EQ(words.size(), c.message_words + (c.blksize - c.len) / 4);
        for (size_t i = c.message_words; i < words.size(); i++) {
            EXPECT_EQ(words[i], data_word(0)) << i;
        }
        if (c.len == 5) {
            EXPECT_EQ(words[0], data_word(0x6c6c6548)); /* "Hell" */
            EXPECT_EQ(words[1], data_word(0x6f));       /* "o" */
        }
    }
}

/*
 * One byte too many would make the count of zero words wrap to about a
 * billion; the alarm ends a helper that starts writing them instead.
 */
TEST(SdhciWriteCmdDeathTest, a_message_longer_than_the_block_is_refused)
{
    char msg[513] = {};
    EXPECT_DEATH(
        {
            alarm(20);
            InprocStandin standin("aarch64", "-m 64");
            sdhci_write_cmd(standin.yts(), BASE, msg, sizeof(msg), 512);
        },
        death_text("msg_len <= blksize"));
}

} // namespace sdhci_cmd_test
