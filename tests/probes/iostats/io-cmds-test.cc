/*
 * iostats-probe carries the I/O command interpreter: this program links the
 * same libraries, and its table already holds the 30 commands, in name
 * order, when main starts, although nothing here dispatches.
 */
#include <gtest/gtest.h>
#include <string.h>

#include "block/monitor/yova-io-cmds.h"

namespace io_cmds_test {

namespace {

TEST(IostatsIoCmds, table_holds_thirty_commands_in_name_order_at_start)
{
    ASSERT_EQ(ncmds, 30);
    for (int i = 1; i < ncmds; i++) {
        EXPECT_LT(strcmp(cmdtab[i - 1].name, cmdtab[i].name), 0) << cmdtab[i].name;
    }
}

} // namespace

} // namespace io_cmds_test
