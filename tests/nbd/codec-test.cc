/*
 * The NBD wire codec byte by byte: the compact and extended request
 * headers, the reply reader on simple, structured and extended headers
 * (what it hands out, what it traces, what it refuses and how much of the
 * stream it consumes), a header trickling in one byte at a time to a
 * coroutine, and the name tables with the error mapping.
 */
#include <gtest/gtest.h>

#include <string>

#include "io/channel-messages.h"
#include "nbd/nbd-messages.h"
#include "nbd/nbd.h"
#include "tests/support/channel-pair.h"
#include "tests/support/error.h"
#include "tests/support/event-loop.h"
#include "tests/support/nbd-server.h"
#include "tests/support/trace-capture.h"
#include "util/async/coroutine.h"

namespace codec_test {

namespace {

/* What is still readable on ioc (a non-blocking channel whose peer has closed). */
std::string drain(YIOChannel *ioc)
{
    std::string out;
    char buf[4096];
    ssize_t n;
    // Both 0, the end of file, and a negative result end the loop; no Error is passed in, so a
    // failed read looks like the end of the data.
    while ((n = yio_channel_read(ioc, buf, sizeof(buf), nullptr)) > 0) {
        out.append(buf, n);
    }
    return out;
}

// Carries the arguments of one nbd_receive_reply() call into the coroutine and the results back
// out. The coroutine uses it through a pointer, so it has to stay alive until done is true. No
// case expects 99, so a ret that was never stored shows up as a mismatch.
struct ReplyRun {
    YIOChannel *ioc;
    NBDMode mode;
    NBDReply reply = {};
    int ret = 99;
    Error *err = nullptr;
    bool done = false;
};

void receive_reply_entry(void *opaque)
{
    ReplyRun *run = static_cast<ReplyRun *>(opaque);
    run->ret = nbd_receive_reply(run->ioc, &run->reply, run->mode, &run->err);
    run->done = true;
}

// The magic picks the layout: the extended form is 4 + 2 + 2 + 8 + 8 + 8 = 32 bytes, and any other
// magic gives 4 + 2 + 2 + 8 + 4 = 20 bytes.
std::string chunk_header(uint32_t magic, uint16_t flags, uint16_t type, uint64_t cookie,
                         uint64_t length)
{
    std::string h = nbd_be32_bytes(magic) + nbd_be16_bytes(flags) + nbd_be16_bytes(type) +
                    nbd_be64_bytes(cookie);
    if (magic == NBD_EXTENDED_REPLY_MAGIC) {
        // An offset sits between cookie and length in the extended form. No expectation looks at
        // it, but a reader that took it for the length would fail the length and trace checks.
        return h + nbd_be64_bytes(0xdeadbeef) + nbd_be64_bytes(length);
    }
    return h + nbd_be32_bytes(length);
}

} // namespace

class NbdCodec : public testing::Test {
protected:
    void SetUp() override { yio_channel_set_follow_coroutine_ctx(pair_.a(), true); }

    /* Feeds input, closes the peer and reads one reply in a coroutine. */
    void receive(ReplyRun &run, const std::string &input)
    {
        // Nothing reads yet, so the whole input has to fit in the channel's buffer; a header plus
        // a few bytes does. A failing ASSERT_EQ returns from this helper only, not from the test
        // that called it.
        ASSERT_EQ(yio_channel_write_all(pair_.b(), input.data(), input.size(), &error_abort),
                  0);
        // Puts an end of file right behind the input. The truncated cases depend on it: the reader
        // would otherwise wait for bytes that never come and the loop below would not end.
        yio_channel_shutdown(pair_.b(), YIO_CHANNEL_SHUTDOWN_WRITE, &error_abort);
        run.ioc = pair_.a();
        // Entering runs the coroutine until it finishes or has to wait. done may therefore be true
        // at once, which skips the loop; otherwise each blocking aio_poll() waits for an event
        // that lets the reader go on.
        yova_coroutine_enter(yova_coroutine_create(receive_reply_entry, &run));
        while (!run.done) {
            aio_poll(ctx_, true);
        }
    }

    TestAioContext ctx_{TestMonitor::POLL};
    ChannelPair pair_;
};

TEST_F(NbdCodec, requests_are_written_byte_exactly_in_both_header_forms)
{
    // The two forms differ only in the magic and in the width of the length: 65536 takes four
    // bytes in one and eight in the other. Strings with zero bytes need the explicit size, as a
    // plain literal would end at the first of them.
    struct Case {
        NBDMode mode;
        std::string want;
    } cases[] = {
        {NBD_MODE_STRUCTURED,
         std::string("\x25\x60\x95\x13", 4) + nbd_be16_bytes(NBD_CMD_FLAG_FUA) +
             nbd_be16_bytes(NBD_CMD_WRITE) + nbd_be64_bytes(0x0102030405060708) +
             nbd_be64_bytes(0x1000) + std::string("\x00\x01\x00\x00", 4)},
        {NBD_MODE_EXTENDED,
         std::string("\x21\xe4\x1c\x71", 4) + nbd_be16_bytes(NBD_CMD_FLAG_FUA) +
             nbd_be16_bytes(NBD_CMD_WRITE) + nbd_be64_bytes(0x0102030405060708) +
             nbd_be64_bytes(0x1000) + std::string("\x00\x00\x00\x00\x00\x01\x00\x00", 8)},
    };
    for (const Case &c : cases) {
        NBDRequest req = {.cookie = 0x0102030405060708,
                          .from = 0x1000,
                          .len = 65536,
                          .flags = NBD_CMD_FLAG_FUA,
                          .type = NBD_CMD_WRITE,
                          .mode = c.mode};
        TraceCapture trace({"nbd_send_request"});
        ASSERT_EQ(nbd_send_request(pair_.a(), &req), 0);
        EXPECT_EQ(trace.take(), "nbd_send_request Sending request to server: { .from = 4096, "
                                ".len = 65536, .cookie = 72623859790382856, .flags = 0x1, "
                                ".type = 1 (write) }\n");
        // One byte more than expected is asked for, so a header that is too long gives a larger
        // count instead of being cut to the right size: 29 bytes are requested for the 28-byte
        // form.
        std::string got(c.want.size() + 1, '\0');
        ASSERT_EQ(yio_channel_read(pair_.b(), got.data(), got.size(), &error_abort),
                  (ssize_t)c.want.size());
        got.resize(c.want.size());
        EXPECT_EQ(got, c.want) << nbd_mode_lookup(c.mode);
    }
    EXPECT_EQ(NBD_REQUEST_SIZE, 28);
    EXPECT_EQ(NBD_EXTENDED_REQUEST_SIZE, 32);
}

TEST_F(NbdCodec, a_failed_request_write_is_eio_without_error_text)
{
    // The peer goes away before anything is sent, so the write itself fails. nbd_send_request()
    // has no Error parameter, which leaves -EIO as all the caller learns.
    yio_channel_close(pair_.b(), &error_abort);
    NBDRequest req = {.type = NBD_CMD_DISC, .mode = NBD_MODE_SIMPLE};
    EXPECT_EQ(nbd_send_request(pair_.a(), &req), -EIO);
}

// One stream and what the reader should make of it. input and left are sent as one string, and
// left has to be still unread afterwards. magic is compared only when ret is 1, type and length
// only when the reply is also a chunk; elsewhere they are 0.
struct ReplyCase {
    const char *name;
    std::string input;
    NBDMode mode;
    int ret;
    std::string error;
    uint32_t magic; /* of the reply handed out, when ret is 1 */
    uint16_t type;
    uint32_t length;
    std::string trace;
    std::string left; /* bytes the reader must not consume */
};

// Each parameter runs on a fresh fixture, which matters because receive() shuts down one side of
// the pair and so uses it up.
class NbdReplyReader : public NbdCodec, public testing::WithParamInterface<ReplyCase> {};

TEST_P(NbdReplyReader, reads_traces_or_refuses_each_header)
{
    const ReplyCase &c = GetParam();
    ReplyRun run;
    run.mode = c.mode;
    TraceCapture trace({"nbd_receive_wrong_header", "nbd_receive_simple_reply",
                        "nbd_receive_reply_chunk_header"});
    // left goes in right behind the input, so a reader that takes too much finds real bytes to
    // swallow and the drain() check notices.
    receive(run, c.input + c.left);
    std::string traced = trace.take();

    EXPECT_EQ(run.ret, c.ret);
    EXPECT_EQ(take_error(run.err), c.error);
    EXPECT_EQ(traced, c.trace);
    EXPECT_EQ(drain(pair_.a()), c.left);
    if (c.ret == 1) {
        // An extended header is handed out with the structured magic, so callers see a single kind
        // of chunk; the extended cases therefore expect NBD_STRUCTURED_REPLY_MAGIC here.
        EXPECT_EQ(run.reply.magic, c.magic);
        EXPECT_EQ(run.reply.cookie, 0x1122334455667788u);
        if (nbd_reply_is_structured(&run.reply)) {
            EXPECT_EQ(run.reply.structured.flags, NBD_REPLY_FLAG_DONE);
            EXPECT_EQ(run.reply.structured.type, c.type);
            EXPECT_EQ(run.reply.structured.length, c.length);
        } else {
            EXPECT_TRUE(nbd_reply_is_simple(&run.reply));
            EXPECT_EQ(run.reply.simple.error, (uint32_t)NBD_ENOSPC);
        }
    }
}

// A whole simple reply of 4 + 4 + 8 = 16 bytes. One case cuts it after 8 bytes, and another uses
// it as the data that must stay unread behind an unknown magic.
static const std::string SIMPLE = nbd_be32_bytes(NBD_SIMPLE_REPLY_MAGIC) +
                                  nbd_be32_bytes(NBD_ENOSPC) +
                                  nbd_be64_bytes(0x1122334455667788);
static const std::string CHUNK_TRACE_DATA_16 =
    "nbd_receive_reply_chunk_header Got reply chunk header: { flags = 0x1, type = 1 (data), "
    "cookie = 1234605616436508552, length = 16 }\n";

// A known magic that does not fit the mode is traced but still accepted, while an unknown one is
// refused after its 4 bytes, with all 16 bytes of SIMPLE left unread. The longest payload taken is
// 33554440 bytes, 32 MiB plus the 8-byte offset that starts a data chunk; 33554441 gives -EINVAL
// without a chunk trace line. End of file before the first byte returns 0 and no error, but after
// 2 bytes of magic, 8 of 16 simple bytes or 19 of 20 chunk bytes it is -EIO.
INSTANTIATE_TEST_SUITE_P(
    Headers, NbdReplyReader,
    testing::Values(
        ReplyCase{"simple", SIMPLE, NBD_MODE_STRUCTURED, 1, TEST_NO_ERROR,
                  NBD_SIMPLE_REPLY_MAGIC, 0, 0,
                  "nbd_receive_simple_reply Got simple reply: { .error = 28 (ENOSPC), cookie = "
                  "1234605616436508552 }\n",
                  "next"},
        ReplyCase{"structured",
                  chunk_header(NBD_STRUCTURED_REPLY_MAGIC, NBD_REPLY_FLAG_DONE,
                               NBD_REPLY_TYPE_OFFSET_DATA, 0x1122334455667788, 16),
                  NBD_MODE_STRUCTURED, 1, TEST_NO_ERROR, NBD_STRUCTURED_REPLY_MAGIC,
                  NBD_REPLY_TYPE_OFFSET_DATA, 16, CHUNK_TRACE_DATA_16, "payload........."},
        ReplyCase{"extended",
                  chunk_header(NBD_EXTENDED_REPLY_MAGIC, NBD_REPLY_FLAG_DONE,
                               NBD_REPLY_TYPE_OFFSET_DATA, 0x1122334455667788, 16),
                  NBD_MODE_EXTENDED, 1, TEST_NO_ERROR, NBD_STRUCTURED_REPLY_MAGIC,
                  NBD_REPLY_TYPE_OFFSET_DATA, 16, CHUNK_TRACE_DATA_16, "payload........."},
        ReplyCase{"extended_in_mode_3",
                  chunk_header(NBD_EXTENDED_REPLY_MAGIC, NBD_REPLY_FLAG_DONE,
                               NBD_REPLY_TYPE_OFFSET_DATA, 0x1122334455667788, 16),
                  NBD_MODE_STRUCTURED, 1, TEST_NO_ERROR, NBD_STRUCTURED_REPLY_MAGIC,
                  NBD_REPLY_TYPE_OFFSET_DATA, 16,
                  "nbd_receive_wrong_header Server sent unexpected magic 0x6e8a278c for "
                  "negotiated mode structured replies\n" +
                      CHUNK_TRACE_DATA_16,
                  "payload........."},
        ReplyCase{"simple_in_mode_4", SIMPLE, NBD_MODE_EXTENDED, 1, TEST_NO_ERROR,
                  NBD_SIMPLE_REPLY_MAGIC, 0, 0,
                  "nbd_receive_wrong_header Server sent unexpected magic 0x67446698 for "
                  "negotiated mode extended headers\n"
                  "nbd_receive_simple_reply Got simple reply: { .error = 28 (ENOSPC), cookie = "
                  "1234605616436508552 }\n",
                  ""},
        ReplyCase{
            "largest_payload",
            chunk_header(NBD_STRUCTURED_REPLY_MAGIC, NBD_REPLY_FLAG_DONE,
                         NBD_REPLY_TYPE_OFFSET_DATA, 0x1122334455667788, 33554440),
            NBD_MODE_STRUCTURED, 1, TEST_NO_ERROR, NBD_STRUCTURED_REPLY_MAGIC,
            NBD_REPLY_TYPE_OFFSET_DATA, 33554440,
            "nbd_receive_reply_chunk_header Got reply chunk header: { flags = 0x1, type = 1 "
            "(data), cookie = 1234605616436508552, length = 33554440 }\n",
            ""},
        ReplyCase{"payload_too_long",
                  chunk_header(NBD_EXTENDED_REPLY_MAGIC, NBD_REPLY_FLAG_DONE,
                               NBD_REPLY_TYPE_OFFSET_DATA, 0x1122334455667788, 33554441),
                  NBD_MODE_EXTENDED, -EINVAL, "server chunk 1 (data) payload is too long", 0, 0,
                  0, "", "rest"},
        ReplyCase{"unknown_magic", nbd_be32_bytes(0x12345678), NBD_MODE_SIMPLE, -EINVAL,
                  "invalid magic (got 0x12345678)", 0, 0, 0,
                  "nbd_receive_wrong_header Server sent unexpected magic 0x12345678 for "
                  "negotiated mode simple headers\n",
                  SIMPLE},
        ReplyCase{"clean_end_of_file", "", NBD_MODE_STRUCTURED, 0, TEST_NO_ERROR, 0, 0, 0, "",
                  ""},
        ReplyCase{"torn_magic", std::string("\x67\x44", 2), NBD_MODE_STRUCTURED, -EIO,
                  NBD_MSG_READ_EOF, 0, 0, 0, "", ""},
        ReplyCase{"torn_simple_header", SIMPLE.substr(0, 8), NBD_MODE_SIMPLE, -EIO,
                  "Failed to read reply: " + std::string(YIO_MSG_UNEXPECTED_EOF), 0, 0, 0, "",
                  ""},
        ReplyCase{"torn_chunk_header",
                  chunk_header(NBD_STRUCTURED_REPLY_MAGIC, 0, 0, 1, 0).substr(0, 19),
                  NBD_MODE_STRUCTURED, -EIO,
                  "Failed to read structured chunk: " + std::string(YIO_MSG_UNEXPECTED_EOF), 0,
                  0, 0, "", ""}),
    [](const testing::TestParamInfo<ReplyCase> &info) { return std::string(info.param.name); });

TEST_F(NbdCodec, a_header_written_byte_by_byte_is_assembled_by_yielding)
{
    ReplyRun run;
    run.ioc = pair_.a();
    run.mode = NBD_MODE_STRUCTURED;
    std::string input = chunk_header(NBD_STRUCTURED_REPLY_MAGIC, NBD_REPLY_FLAG_DONE,
                                     NBD_REPLY_TYPE_OFFSET_HOLE, 0x1122334455667788, 12);
    yova_coroutine_enter(yova_coroutine_create(receive_reply_entry, &run));
    // The checks come before the write, so they cover 0 to 19 bytes received: no incomplete header
    // may finish the call.
    for (size_t i = 0; i < input.size(); i++) {
        /* Parked in a read wait: the magic's (nbd_read_eof) or the header's (read-all). */
        ASSERT_FALSE(run.done) << "after byte " << i;
        EXPECT_NE(pair_.a()->read_coroutine, nullptr) << "after byte " << i;
        ASSERT_EQ(yio_channel_write(pair_.b(), &input[i], 1, &error_abort), 1);
        // One byte makes the channel readable, and one blocking poll lets the coroutine take it
        // and wait again. After the 20th byte the same poll has to finish the read, as no further
        // one follows.
        aio_poll(ctx_, true);
    }
    ASSERT_TRUE(run.done);
    EXPECT_EQ(run.ret, 1);
    EXPECT_EQ(take_error(run.err), TEST_NO_ERROR);
    EXPECT_EQ(run.reply.structured.type, NBD_REPLY_TYPE_OFFSET_HOLE);
    EXPECT_EQ(run.reply.structured.length, 12u);
    EXPECT_EQ(run.reply.cookie, 0x1122334455667788u);
}

TEST(NbdTables, names_and_error_mapping)
{
    // code is the number used on the wire and host the errno it becomes, written as the host's own
    // macro so that the test does not assume equal numbers.
    struct ErrCase {
        int code;
        int host;
        const char *name;
    } errs[] = {
        {0, 0, "success"},
        {1, EPERM, "EPERM"},
        {5, EIO, "EIO"},
        {12, ENOMEM, "ENOMEM"},
        {22, EINVAL, "EINVAL"},
        {28, ENOSPC, "ENOSPC"},
        {75, EOVERFLOW, "EOVERFLOW"},
        {95, ENOTSUP, "ENOTSUP"},
        {108, ESHUTDOWN, "ESHUTDOWN"},
    };
    for (const ErrCase &c : errs) {
        // The empty trace shows that the code was really mapped and did not fall into the EINVAL
        // fallback; for 22 the returned value alone could not tell the two apart.
        TraceCapture trace({"nbd_unknown_error"});
        EXPECT_EQ(nbd_errno_to_system_errno(c.code), c.host) << c.code;
        EXPECT_STREQ(nbd_err_lookup(c.code), c.name);
        EXPECT_EQ(trace.take(), "") << c.code;
    }
    {
        // 13 is not among the mapped codes, so it becomes EINVAL. The trace line keeps the
        // original number, which the return value loses.
        TraceCapture trace({"nbd_unknown_error"});
        EXPECT_EQ(nbd_errno_to_system_errno(13), EINVAL);
        EXPECT_EQ(trace.take(), "nbd_unknown_error Squashing unexpected error 13 to EINVAL\n");
        EXPECT_STREQ(nbd_err_lookup(13), "<unknown>");
    }

    // The lambdas have no captures, so they all convert to one function pointer type although
    // nbd_mode_lookup() takes an enum. In a reply type bit 15 marks an error, so 0x8003 gets the
    // unknown error name where 3 gets the plain unknown one.
    struct NameCase {
        const char *(*lookup)(uint32_t);
        uint32_t value;
        const char *name;
    } names[] = {
        {[](uint32_t v) { return nbd_reply_type_lookup(v); }, 0x8003, "<unknown error>"},
        {[](uint32_t v) { return nbd_reply_type_lookup(v); }, 3, "<unknown>"},
        {[](uint32_t v) { return nbd_reply_type_lookup(v); }, 0x8002, "error at offset"},
        {[](uint32_t v) { return nbd_reply_type_lookup(v); }, 6, "block status (64-bit)"},
        {[](uint32_t v) { return nbd_mode_lookup((NBDMode)v); }, 5, "<unknown>"},
        {[](uint32_t v) { return nbd_mode_lookup((NBDMode)v); }, 1, "export name only"},
        {[](uint32_t v) { return nbd_opt_lookup(v); }, 4, "<unknown>"},
        {[](uint32_t v) { return nbd_opt_lookup(v); }, 11, "extended headers"},
        {[](uint32_t v) { return nbd_cmd_lookup(v); }, 6, "write zeroes"},
        {[](uint32_t v) { return nbd_cmd_lookup(v); }, 8, "<unknown>"},
        {[](uint32_t v) { return nbd_rep_lookup(v); }, 0x8000000a, "extended headers required"},
        {[](uint32_t v) { return nbd_rep_lookup(v); }, 5, "<unknown>"},
        {[](uint32_t v) { return nbd_info_lookup(v); }, 3, "block size"},
        {[](uint32_t v) { return nbd_info_lookup(v); }, 4, "<unknown>"},
    };
    for (const NameCase &c : names) {
        EXPECT_STREQ(c.lookup(c.value), c.name) << c.value;
    }
}

} // namespace codec_test
