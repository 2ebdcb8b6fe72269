/*
 * The SCSI helpers as tables: every exported sense value, every command
 * name with the gaps that have none, CDB lengths, transfer lengths and
 * block addresses by group, sense parsing, building and conversion between
 * the fixed and descriptor forms, and the errno, host-status and
 * guest-recoverable maps row by row. sg_decode_sense (sg3-utils), an
 * independent decoder, reads each sense value as built here in both forms.
 */
#include "scsi/utils.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scsi/utils-messages.h"
#include "tests/support/hex-bytes.h"
#include "tests/support/peer.h"

namespace utils_test {

namespace {

// One expected sense value with the name under which the library's table lists it.
struct SenseRow {
    const char *name;
    uint8_t key, asc, ascq;
};

// The rows stand in the order of scsi_sense_names, because the test below pairs the two tables by
// index. A new exported value needs its row at the same position.
const SenseRow sense_rows[] = {
    {"NO_SENSE", 0x00, 0x00, 0x00},
    {"NOT_READY", 0x02, 0x04, 0x00},
    {"LUN_NOT_READY", 0x02, 0x04, 0x03},
    {"NO_MEDIUM", 0x02, 0x3a, 0x00},
    {"NOT_READY_REMOVAL_PREVENTED", 0x02, 0x53, 0x02},
    {"READ_ERROR", 0x03, 0x11, 0x00},
    {"TARGET_FAILURE", 0x04, 0x44, 0x00},
    {"INVALID_PARAM_LEN", 0x05, 0x1a, 0x00},
    {"INVALID_OPCODE", 0x05, 0x20, 0x00},
    {"LBA_OUT_OF_RANGE", 0x05, 0x21, 0x00},
    {"INVALID_FIELD", 0x05, 0x24, 0x00},
    {"LUN_NOT_SUPPORTED", 0x05, 0x25, 0x00},
    {"INVALID_PARAM", 0x05, 0x26, 0x00},
    {"INVALID_PARAM_VALUE", 0x05, 0x26, 0x01},
    {"INCOMPATIBLE_FORMAT", 0x05, 0x30, 0x00},
    {"SAVING_PARAMS_NOT_SUPPORTED", 0x05, 0x39, 0x00},
    {"INVALID_TAG", 0x05, 0x4b, 0x01},
    {"ILLEGAL_REQ_REMOVAL_PREVENTED", 0x05, 0x53, 0x02},
    {"MEDIUM_CHANGED", 0x06, 0x28, 0x00},
    {"RESET", 0x06, 0x29, 0x00},
    {"SCSI_BUS_RESET", 0x06, 0x29, 0x02},
    {"DEVICE_INTERNAL_RESET", 0x06, 0x29, 0x04},
    {"CAPACITY_CHANGED", 0x06, 0x2a, 0x09},
    {"UNIT_ATTENTION_NO_MEDIUM", 0x06, 0x3a, 0x00},
    {"REPORTED_LUNS_CHANGED", 0x06, 0x3f, 0x0e},
    {"WRITE_PROTECTED", 0x07, 0x27, 0x00},
    {"SPACE_ALLOC_FAILED", 0x07, 0x27, 0x07},
    {"IO_ERROR", 0x0b, 0x00, 0x06},
    {"LUN_NOT_RESPONDING", 0x0b, 0x05, 0x00},
    {"LUN_COMM_FAILURE", 0x0b, 0x08, 0x00},
    {"I_T_NEXUS_LOSS", 0x0b, 0x29, 0x07},
    {"COMMAND_TIMEOUT", 0x0b, 0x2e, 0x02},
    {"COMMAND_ABORTED", 0x0b, 0x2f, 0x02},
    {"LUN_FAILURE", 0x0b, 0x3e, 0x01},
    {"OVERLAPPED_COMMANDS", 0x0b, 0x4e, 0x00},
};

// Besides comparing constants, this tells whether an output was left alone, by comparing it with
// the marker value it was given beforehand.
bool same_sense(SCSISense a, SCSISense b)
{
    return a.key == b.key && a.asc == b.asc && a.ascq == b.ascq;
}

TEST(ScsiSense, all_constants_in_order)
{
    // Stops the test on a mismatch, because the loop runs to the library's count and would read
    // past the end of sense_rows if that were larger. The number has to change together with the
    // table.
    ASSERT_EQ(scsi_sense_names_count, 35);
    for (int i = 0; i < scsi_sense_names_count; i++) {
        const SenseRow &r = sense_rows[i];
        EXPECT_STREQ(scsi_sense_names[i].name, r.name);
        EXPECT_TRUE(same_sense(*scsi_sense_names[i].sense, SCSISense{r.key, r.asc, r.ascq}))
            << r.name;
    }
    // Checks the exported constant directly, where the loop goes through the pointers held in the
    // name table.
    EXPECT_TRUE(same_sense(sense_code_LUN_COMM_FAILURE, SCSISense{0x0b, 0x08, 0x00}));
}

TEST(ScsiCommandName, names_by_opcode_and_the_gaps)
{
    // The rows sample both ends and the inside: 0x02 is a gap between named opcodes, 0xbf still
    // has a name, and 0xc0 and 0xff are unknown.
    const struct {
        uint8_t op;
        const char *name;
    } cases[] = {
        {0x00, "TEST_UNIT_READY"},
        {0x02, SCSI_MSG_UNKNOWN_COMMAND},
        {0x07, "REASSIGN_BLOCKS/INITIALIZE ELEMENT STATUS"},
        {0x12, "INQUIRY"},
        {0x37, "READ_DEFECT_DATA/INITIALIZE_ELEMENT_STATUS_WITH_RANGE"},
        {0x5e, "PERSISTENT_RESERVE_IN"},
        {0x5f, "PERSISTENT_RESERVE_OUT"},
        {0x88, "READ_16"},
        {0xa6, "EXCHANGE MEDIUM"},
        {0xbf, "SEND_DVD_STRUCTURE"},
        {0xc0, SCSI_MSG_UNKNOWN_COMMAND},
        {0xff, SCSI_MSG_UNKNOWN_COMMAND},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(scsi_command_name(c.op), c.name) << std::hex << (int)c.op;
    }
    // Counts over the whole opcode range, so a name gained or lost outside the sampled rows is
    // noticed too. 106 named opcodes leave 150 without a name.
    int named = 0;
    for (int op = 0; op < 256; op++) {
        named += strcmp(scsi_command_name(op), SCSI_MSG_UNKNOWN_COMMAND) != 0;
    }
    EXPECT_EQ(named, 106);
    // Pins the text itself, since the checks above compare against the same macro and would pass
    // with any wording.
    EXPECT_STREQ(SCSI_MSG_UNKNOWN_COMMAND, "*UNKNOWN*");
}

TEST(ScsiCdb, length_transfer_and_lba_by_group)
{
    // The top three bits of the opcode give its group: 0x28 >> 5 is 1 and 0xa8 >> 5 is 5. The
    // group decides the length and where the other fields lie. Every row has at least 16 bytes,
    // enough for the longest form here. An unknown group yields all ones in each result, which is
    // -1 as a signed length.
    const struct {
        Bytes cdb;
        int length;
        uint32_t xfer;
        uint64_t lba;
    } cases[] = {
        /* READ(6): 21-bit LBA, one-byte length */
        {unhex("08ff123405000000000000000000000000"), 6, 5, 0x1f1234},
        /* READ(10) */
        {unhex("280001020304000102000000000000000000"), 10, 0x0102, 0x01020304},
        /* group 2: PERSISTENT RESERVE IN */
        {unhex("5e0000000000000200000000000000000000"), 10, 0x0200, 0},
        /* group 3: unknown */
        {unhex("600000000000000000000000000000000000"), -1, 0xffffffff, ~0ULL},
        /* READ(16) */
        {unhex("8800010203040506070800010203000000"), 16, 0x00010203, 0x0102030405060708ULL},
        /* READ(12) */
        {unhex("a800a1a2a3a4b1b2b3b4000000000000"), 12, 0xb1b2b3b4, 0xa1a2a3a4},
        /* groups 6 and 7: unknown */
        {unhex("c00000000000000000000000000000000000"), -1, 0xffffffff, ~0ULL},
        {unhex("ff0000000000000000000000000000000000"), -1, 0xffffffff, ~0ULL},
    };
    // In the READ(6) row, byte 1 is ff but only its low five bits belong to the address, so ff 12
    // 34 reads as 0x1f1234. In READ(10) the address is in bytes 2 to 5 and the length in 7 and 8;
    // READ(16) has them in bytes 2 to 9 and 10 to 13.
    for (const auto &c : cases) {
        SCOPED_TRACE(hex(c.cdb.data(), c.cdb.size()));
        EXPECT_EQ(scsi_cdb_length(c.cdb.data()), c.length);
        EXPECT_EQ(scsi_cdb_xfer(c.cdb.data()), c.xfer);
        EXPECT_EQ(scsi_cmd_lba(c.cdb.data()), c.lba);
    }

    // A length of zero in a six-byte read means 256 blocks. scsi_cdb_xfer returns the field as it
    // stands, and scsi_data_cdb_xfer applies this meaning.
    const uint8_t read6_zero[6] = {0x08, 0, 0, 0, 0, 0};
    EXPECT_EQ(scsi_cdb_xfer(read6_zero), 0u);
    EXPECT_EQ(scsi_data_cdb_xfer(read6_zero), 256u);
    // The bytes without an initializer are zero, so the length field is zero. In the ten-byte form
    // that really means no blocks, hence 0 and not 256.
    const uint8_t read10_zero[10] = {0x28};
    EXPECT_EQ(scsi_data_cdb_xfer(read10_zero), 0u);
}

TEST(ScsiSense, parse_build_and_convert)
{
    uint8_t buf[32];
    // The fill shows where writing stopped: each comparison below that takes in one byte more than
    // the result expects to find ee there.
    memset(buf, 0xee, sizeof(buf));
    EXPECT_EQ(scsi_build_sense(buf, sense_code_INVALID_FIELD), 18);
    // Fixed form: 70 opens it, the key 05 is in byte 2 and the additional code 24 in byte 12, with
    // its qualifier in byte 13. Byte 7 holds 0a, the ten bytes that follow the first eight, which
    // makes 18 in all.
    EXPECT_EQ(hex(buf, 19), "700005000000000a00000000240000000000ee");

    memset(buf, 0xee, sizeof(buf));
    EXPECT_EQ(scsi_build_sense_buf(buf, sizeof(buf), sense_code_INVALID_FIELD, false), 8);
    // Descriptor form: 72 opens it, and key, code and qualifier follow directly in bytes 1 to 3.
    // The header alone is 8 bytes.
    EXPECT_EQ(hex(buf, 9), "7205240000000000ee");
    /* cut to the caller's size */
    memset(buf, 0xee, sizeof(buf));
    EXPECT_EQ(scsi_build_sense_buf(buf, 5, sense_code_INVALID_FIELD, true), 5);
    EXPECT_EQ(hex(buf, 6), "7000050000ee");

    /* parse: fixed needs 14 bytes, descriptor 4 */
    const Bytes fixed14 = unhex("7000060000000000000000002800");
    EXPECT_TRUE(
        same_sense(scsi_parse_sense_buf(fixed14.data(), 14), sense_code_MEDIUM_CHANGED));
    // With 13 bytes the qualifier in byte 13 is missing. The parser then gives up the whole value
    // and returns IO_ERROR instead of a partly read one, although the key and code are there.
    EXPECT_TRUE(same_sense(scsi_parse_sense_buf(fixed14.data(), 13), sense_code_IO_ERROR));
    const Bytes desc4 = unhex("72053a00");
    EXPECT_TRUE(same_sense(scsi_parse_sense_buf(desc4.data(), 4), SCSISense{5, 0x3a, 0}));
    // The same rule for the descriptor form, whose qualifier is in byte 3.
    EXPECT_TRUE(same_sense(scsi_parse_sense_buf(desc4.data(), 3), sense_code_IO_ERROR));

    /* 14-byte fixed to descriptor: 8 bytes */
    memset(buf, 0xee, sizeof(buf));
    EXPECT_EQ(scsi_convert_sense(fixed14.data(), 14, buf, sizeof(buf), false), 8);
    // The key 06 moves from byte 2 to byte 1 and the code 28 from byte 12 to byte 2.
    EXPECT_EQ(hex(buf, 9), "7206280000000000ee");
    /* already in the wanted form: copied, as much as fits */
    memset(buf, 0xee, sizeof(buf));
    EXPECT_EQ(scsi_convert_sense(fixed14.data(), 14, buf, 10, true), 10);
    // The input has 14 bytes and the output room for 10, so the copy ends before the additional
    // code in byte 12. The returned length tells the caller how much is valid.
    EXPECT_EQ(hex(buf, 11), hex(fixed14.data(), 10) + "ee");
    /* empty input: NO SENSE in the wanted form */
    EXPECT_EQ(scsi_convert_sense(fixed14.data(), 0, buf, sizeof(buf), true), 18);
    // Key, code and qualifier are all zero, yet the result is a complete 18-byte value, including
    // the length 0a in byte 7.
    EXPECT_EQ(hex(buf, 18), "700000000000000a00000000000000000000");
    /* descriptor to fixed */
    EXPECT_EQ(scsi_convert_sense(desc4.data(), 4, buf, sizeof(buf), true), 18);
    EXPECT_TRUE(same_sense(scsi_parse_sense_buf(buf, 18), SCSISense{5, 0x3a, 0}));

    /* a 3-byte fixed buffer parses as IO_ERROR, hence ABORTED COMMAND */
    const Bytes fixed3 = unhex("700005");
    EXPECT_EQ(scsi_sense_buf_to_errno(fixed3.data(), 3), ECANCELED);
    // An empty buffer is not treated like a short one here: no sense at all gives EIO, while a
    // short one takes the errno of IO_ERROR.
    EXPECT_EQ(scsi_sense_buf_to_errno(fixed3.data(), 0), EIO);
}

TEST(ScsiSense, errno_of_sense_row_by_row)
{
    // Keys 0, 1 and 6 give EAGAIN and key b gives ECANCELED in their rows, even with codes such as
    // 12/34. In the rows with keys 2, 5 and 7 the code and qualifier decide, so 04/01 and 04/02
    // differ. The match is exact: 26/00 is EINVAL but 26/01 is EIO, and 3a/03, one past the last
    // no-medium row, is EIO as well.
    const struct {
        int key, asc, ascq, err;
    } cases[] = {
        {0x0, 0x00, 0x00, EAGAIN},      {0x1, 0x12, 0x34, EAGAIN},
        {0x6, 0x29, 0x00, EAGAIN},      {0xb, 0x08, 0x00, ECANCELED},
        {0x2, 0x04, 0x01, EINPROGRESS}, {0x5, 0x04, 0x02, ENOTCONN},
        {0x7, 0x1a, 0x00, EINVAL},      {0x5, 0x20, 0x00, EINVAL},
        {0x5, 0x24, 0x00, EINVAL},      {0x5, 0x26, 0x00, EINVAL},
        {0x5, 0x21, 0x00, ENOSPC},      {0x7, 0x27, 0x07, ENOSPC},
        {0x5, 0x25, 0x00, ENOTSUP},     {0x7, 0x27, 0x00, EACCES},
        {0x2, 0x3a, 0x00, ENOMEDIUM},   {0x2, 0x3a, 0x01, ENOMEDIUM},
        {0x2, 0x3a, 0x02, ENOMEDIUM},   {0x2, 0x3a, 0x03, EIO},
        {0x5, 0x26, 0x01, EIO},         {0x3, 0x11, 0x00, EIO},
        {0x4, 0x44, 0x00, EIO},         {0x8, 0x00, 0x00, EIO},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(scsi_sense_to_errno(c.key, c.asc, c.ascq), c.err)
            << std::hex << c.key << "/" << c.asc << "/" << c.ascq;
    }
}

TEST(ScsiSense, guest_recoverable_row_by_row)
{
    // Neighbouring rows mark the borders: 04/01 and 04/02 are recoverable but 04/00 is not, and
    // 21/04 to 21/06 are but 21/00, the plain out-of-range address, is not.
    const struct {
        SCSISense sense;
        bool recoverable;
    } cases[] = {
        {{0x0, 0x00, 0x00}, true},  {{0x1, 0x17, 0x00}, true},  {{0x6, 0x29, 0x00}, true},
        {{0xb, 0x08, 0x00}, true},  {{0x2, 0x04, 0x01}, true},  {{0x2, 0x04, 0x02}, true},
        {{0x5, 0x1a, 0x00}, true},  {{0x5, 0x20, 0x00}, true},  {{0x5, 0x21, 0x04}, true},
        {{0x5, 0x21, 0x05}, true},  {{0x7, 0x21, 0x06}, true},  {{0x5, 0x24, 0x00}, true},
        {{0x5, 0x26, 0x00}, true},  {{0x5, 0x55, 0x0e}, true},  {{0x2, 0x04, 0x00}, false},
        {{0x5, 0x21, 0x00}, false}, {{0x2, 0x3a, 0x00}, false}, {{0x3, 0x11, 0x00}, false},
        {{0x4, 0x44, 0x00}, false}, {{0x7, 0x27, 0x00}, false},
    };
    uint8_t buf[SCSI_SENSE_LEN];
    for (const auto &c : cases) {
        for (bool fixed : {true, false}) {
            // Each row goes through both forms, since the function under test takes raw bytes and
            // has to find the key and codes in either layout. The length comes from the builder,
            // 18 or 8 bytes.
            int len = scsi_build_sense_buf(buf, sizeof(buf), c.sense, fixed);
            EXPECT_EQ(scsi_sense_buf_is_guest_recoverable(buf, len), c.recoverable)
                << hex(buf, len);
        }
    }
    // The buffer still holds the last row's sense, so it is the length of zero that gives the
    // answer.
    EXPECT_FALSE(scsi_sense_buf_is_guest_recoverable(buf, 0));
    /* too short to parse: IO_ERROR, an aborted command */
    const uint8_t short_fixed[3] = {0x70, 0x03, 0x11};
    EXPECT_TRUE(scsi_sense_buf_is_guest_recoverable(short_fixed, 3));
}

TEST(ScsiSense, status_and_sense_of_errno_and_host_status)
{
    // No expected sense equals this marker. A row that lists it states that the function must
    // leave the caller's sense untouched, as it does with a status that carries none.
    const SCSISense unset = {0xaa, 0xaa, 0xaa};
    // This mapping is not the inverse of scsi_sense_to_errno. ENOSPC becomes 07/27/07 and would
    // come back as ENOSPC, but ENOMEM becomes 04/44/00, which reads back as EIO.
    const struct {
        int err, status;
        SCSISense sense;
    } errnos[] = {
        {0, SCSI_STATUS_GOOD, unset},
        {EDOM, SCSI_STATUS_TASK_SET_FULL, unset},
        {EBADE, SCSI_STATUS_RESERVATION_CONFLICT, unset},
        {ENOMEM, SCSI_STATUS_CHECK_CONDITION, sense_code_TARGET_FAILURE},
        {ENODEV, SCSI_STATUS_CHECK_CONDITION, sense_code_TARGET_FAILURE},
        {EREMOTEIO, SCSI_STATUS_CHECK_CONDITION, sense_code_TARGET_FAILURE},
        {ENODATA, SCSI_STATUS_CHECK_CONDITION, sense_code_READ_ERROR},
        {ENOMEDIUM, SCSI_STATUS_CHECK_CONDITION, sense_code_NO_MEDIUM},
        {EINVAL, SCSI_STATUS_CHECK_CONDITION, sense_code_INVALID_FIELD},
        {ENOSPC, SCSI_STATUS_CHECK_CONDITION, sense_code_SPACE_ALLOC_FAILED},
        {EPERM, SCSI_STATUS_CHECK_CONDITION, sense_code_IO_ERROR},
    };
    for (const auto &c : errnos) {
        // A fresh marker for every row keeps a value written by the row before from hiding a
        // missing write.
        SCSISense sense = unset;
        EXPECT_EQ(scsi_sense_from_errno(c.err, &sense), c.status) << c.err;
        EXPECT_TRUE(same_sense(sense, c.sense)) << c.err;
    }

    // The host codes are written as plain numbers, so the rows do not depend on the constants of a
    // header. 0, 6 and 255 give GOOD, and 2 and 17 give a status of their own; those five leave
    // the sense alone. The other rows give CHECK CONDITION with a sense.
    const struct {
        int host, status;
        SCSISense sense;
    } hosts[] = {
        {0, SCSI_STATUS_GOOD, unset},
        {1, SCSI_STATUS_CHECK_CONDITION, sense_code_LUN_NOT_RESPONDING},
        {2, SCSI_STATUS_BUSY, unset},
        {3, SCSI_STATUS_CHECK_CONDITION, sense_code_COMMAND_TIMEOUT},
        {4, SCSI_STATUS_CHECK_CONDITION, sense_code_LUN_COMM_FAILURE},
        {5, SCSI_STATUS_CHECK_CONDITION, sense_code_COMMAND_ABORTED},
        {6, SCSI_STATUS_GOOD, unset},
        {8, SCSI_STATUS_CHECK_CONDITION, sense_code_RESET},
        {14, SCSI_STATUS_CHECK_CONDITION, sense_code_I_T_NEXUS_LOSS},
        {16, SCSI_STATUS_CHECK_CONDITION, sense_code_TARGET_FAILURE},
        {17, SCSI_STATUS_RESERVATION_CONFLICT, unset},
        {18, SCSI_STATUS_CHECK_CONDITION, sense_code_SPACE_ALLOC_FAILED},
        {19, SCSI_STATUS_CHECK_CONDITION, sense_code_READ_ERROR},
        {255, SCSI_STATUS_GOOD, unset},
    };
    for (const auto &c : hosts) {
        SCSISense sense = unset;
        EXPECT_EQ(scsi_sense_from_host_status(c.host, &sense), c.status) << c.host;
        EXPECT_TRUE(same_sense(sense, c.sense)) << c.host;
    }
}

/* The sense-key names of SPC, as an independent decoder prints them. */
const char *const key_names[16] = {
    "No Sense",       "Recovered Error", "Not Ready",      "Medium Error",
    "Hardware Error", "Illegal Request", "Unit Attention", "Data Protect",
    "Blank Check",    "Vendor specific", "Copy Aborted",   "Aborted Command",
    "Reserved",       "Volume Overflow", "Miscompare",     "Completed",
};

// The decoder takes the sense on its command line, one argument for each byte, so 70 00 05 becomes
// three words.
std::vector<std::string> hex_words(const uint8_t *buf, int len)
{
    std::vector<std::string> words;
    for (int i = 0; i < len; i++) {
        words.push_back(hex(buf + i, 1));
    }
    return words;
}

TEST(ScsiSenseDecoder, every_constant_decodes_in_both_forms)
{
    // Stands before the loop because everything below depends on running this outside program.
    REQUIRE_PEER("sg_decode_sense");
    for (int i = 0; i < scsi_sense_names_count; i++) {
        const SCSISense &sense = *scsi_sense_names[i].sense;
        for (bool fixed : {true, false}) {
            uint8_t buf[SCSI_SENSE_LEN];
            // Only the len bytes just built are passed on. The rest of buf is uninitialized and
            // must not reach the decoder.
            int len = scsi_build_sense_buf(buf, sizeof(buf), sense, fixed);
            std::vector<std::string> argv = {"sg_decode_sense"};
            for (const std::string &w : hex_words(buf, len)) {
                argv.push_back(w);
            }
            PeerResult r = run_peer(argv);
            // A failed run ends the test here, as the text searched below would mean nothing.
            ASSERT_TRUE(r.ok()) << r;
            SCOPED_TRACE(std::string(scsi_sense_names[i].name) + ": " + r.out);
            // The decoder has to recognize the layout by itself from the first byte, so this shows
            // that the two forms are really told apart.
            EXPECT_NE(r.out.find(fixed ? "Fixed format" : "Descriptor format"),
                      std::string::npos);
            // The key is the index into key_names, so LUN_COMM_FAILURE with key 0b must be printed
            // as "Aborted Command". The keys of the exported values stay below the table's 16
            // entries.
            EXPECT_NE(r.out.find(std::string("Sense key: ") + key_names[sense.key]),
                      std::string::npos);
        }
    }

    /* Two measured full decodings, additional sense text included. */
    const struct {
        SCSISense sense;
        const char *key, *additional;
    } full[] = {
        {sense_code_LUN_COMM_FAILURE, "Aborted Command", "Logical unit communication failure"},
        {sense_code_INVALID_FIELD, "Illegal Request", "Invalid field in cdb"},
    };
    for (const auto &f : full) {
        uint8_t buf[SCSI_SENSE_LEN];
        // Builds the 18-byte fixed form, where the additional code is far from the key, in byte
        // 12.
        int len = scsi_build_sense(buf, f.sense);
        std::vector<std::string> argv = {"sg_decode_sense"};
        for (const std::string &w : hex_words(buf, len)) {
            argv.push_back(w);
        }
        PeerResult r = run_peer(argv);
        ASSERT_TRUE(r.ok()) << r;
        EXPECT_NE(r.out.find(f.key), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(f.additional), std::string::npos) << r.out;
    }
}

} // namespace

} // namespace utils_test
