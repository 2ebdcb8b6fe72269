/*
 * The NBD client handshake against the scripted server: one table of
 * server scripts with the outcome each must give (the mode reached and the
 * export's details, or the exact error and hint), whether the abort
 * courtesy followed and which client flags were written. Every successful
 * row ends with a read request and its reply, so a byte left unread or
 * read too many by the handshake shows as a broken reply. Then the export
 * listing against scripts, the discard helper's pieces and the send
 * buffer.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "crypto/tlscreds.h"
#include "io/channel-socket.h"
#include "nbd/nbd-messages.h"
#include "nbd/nbd.h"
#include "tests/support/channel-pair.h"
#include "tests/support/error.h"
#include "tests/support/nbd-server.h"
#include "tests/support/socket-address.h"
#include "tests/support/string-printf.h"
#include "tests/support/trace-capture.h"
#include "tests/support/yom-create.h"
#include "util/module.h"
#include "yom/object.h"

namespace client_test {

namespace {

using Script = std::vector<NbdStep>;

// Joins script fragments into one script. The parts are copied in the order given, which is the
// order the server plays them, so moving an argument changes the conversation the client must
// hold.
Script cat(std::initializer_list<Script> parts)
{
    Script out;
    for (const Script &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// The two low server flag bits, so the value is 3. The client answers with the same two bits in
// its own 32-bit flags, which is why the rows that greet with this expect client flags of 3.
constexpr uint16_t FIXED_NO_ZEROES = NBD_FLAG_FIXED_NEWSTYLE | NBD_FLAG_NO_ZEROES;
// 1 MiB, seen as 1048576 in the expected trace text further down, so a change here must be made
// there too.
constexpr uint64_t SIZE = 1 << 20;
// Bits 0 and 2, so the value is 5 and the traces show it as 0x5.
constexpr uint16_t FLAGS = NBD_FLAG_HAS_FLAGS | NBD_FLAG_SEND_FLUSH;
// Four bytes long, and the option lengths written out in the expected traces count on that. A GO
// without block sizes, for example, is 4 bytes of name length, 4 of name and 2 of request count,
// which makes 10.
const std::string NAME = "disk";
// The payload the server sends for the closing read. It is one repeated non-zero letter, so zeroes
// left over from the reserved block of EXPORT_NAME cannot pass for it.
const std::string SECTOR(512, 'd');

/* The greeting with its flags, and the client flags the client must answer with. */
Script greet(uint16_t server_flags, uint32_t client_flags)
{
    // The widths differ on purpose: the server's flags are 16 bits on the wire and the client's
    // are 32, so exactly four bytes are expected back.
    return {nbd_send(nbd_newstyle_greeting(server_flags)),
            nbd_expect_bytes(nbd_be32_bytes(client_flags))};
}

// One option and its single reply. What the option carries is not stated here, so this serves both
// the options without data and SET_META_CONTEXT, which comes with an export name and a query.
Script answer(uint32_t opt, uint32_t type, const std::string &data = "")
{
    return {nbd_expect_option(opt), nbd_send(nbd_option_reply(opt, type, data))};
}

/* EXTENDED_HEADERS refused, STRUCTURED_REPLY accepted: mode 3. */
Script structured()
{
    // The client tries the better mode first, so the two options must stay in this order. Rows
    // that use this need a max_mode that allows both upgrades, because with a lower one the client
    // does not ask and the script stalls on its first step.
    return cat({answer(NBD_OPT_EXTENDED_HEADERS, NBD_REP_ERR_UNSUP),
                answer(NBD_OPT_STRUCTURED_REPLY, NBD_REP_ACK)});
}

/* ack false: the client gives up before the end, so the server sends no ACK. */
Script go(const std::vector<std::string> &infos, bool request_sizes = false, bool ack = true)
{
    // The option's data is given in full here, so the name and the block size request must match
    // what the row puts in NBDExportInfo. A row that passes request_sizes as true must also set
    // its own request_sizes field.
    Script s = {nbd_expect_option(NBD_OPT_GO, nbd_go_data(NAME, request_sizes))};
    // Each info travels in an INFO reply of its own, in list order. The order counts: an export
    // size is judged against a minimum block size only if that has already arrived.
    for (const std::string &info : infos) {
        s.push_back(nbd_send(nbd_option_reply(NBD_OPT_GO, NBD_REP_INFO, info)));
    }
    if (ack) {
        s.push_back(nbd_send(nbd_option_reply(NBD_OPT_GO, NBD_REP_ACK)));
    }
    return s;
}

/*
 * An option reply header announcing length bytes, followed by only what the
 * client reads before it gives up.
 */
std::string reply_head(uint32_t opt, uint32_t type, uint32_t length,
                       const std::string &some = "")
{
    // Builds the 20 byte header by hand: 8 bytes of magic, then 4 each for option, type and
    // length. The length is taken as given and not worked out from the data, so a reply can
    // announce 5004 bytes and carry 4.
    return nbd_be64_bytes(NBD_REP_MAGIC) + nbd_be32_bytes(opt) + nbd_be32_bytes(type) +
           nbd_be32_bytes(length) + some;
}

/* The reply to GO alone: the error type with a message, or any raw reply. */
Script go_answered(const std::string &reply)
{
    // The GO expected here has no block size request, so rows built on this leave request_sizes
    // false.
    return {nbd_expect_option(NBD_OPT_GO, nbd_go_data(NAME)), nbd_send(reply)};
}

// EXPORT_NAME has no option reply header: the size and flags come back bare, followed by the
// reserved block. Pass zeroes as true only when the greeting did not offer NO_ZEROES. A wrong
// choice leaves the client out of step with the stream, and the closing read shows it.
Script export_name_answer(bool zeroes)
{
    return {nbd_expect_option(NBD_OPT_EXPORT_NAME, NAME),
            nbd_send(nbd_be64_bytes(SIZE) + nbd_be16_bytes(FLAGS) +
                     (zeroes ? std::string(NBD_RESERVED_BLOCK_SIZE, '\0') : ""))};
}

// Grants the listed contexts, whatever the client asked for, so a row can answer with a wrong name
// or with the same name twice. With ack false the script stops after the contexts, for rows in
// which the client gives up on them.
Script set_meta(const std::vector<std::string> &contexts, bool ack = true)
{
    const char *query = "base:allocation";
    Script s = {nbd_expect_option(NBD_OPT_SET_META_CONTEXT, nbd_meta_query_data(NAME, query))};
    // Ids count up from 7, so the first context granted has id 7. The handshake test looks for
    // that number in context_id, and it is non-zero so that a field never filled in cannot match.
    uint32_t id = 7;
    for (const std::string &c : contexts) {
        s.push_back(nbd_send(nbd_option_reply(NBD_OPT_SET_META_CONTEXT, NBD_REP_META_CONTEXT,
                                              nbd_meta_context_data(id++, c))));
    }
    if (ack) {
        s.push_back(nbd_send(nbd_option_reply(NBD_OPT_SET_META_CONTEXT, NBD_REP_ACK)));
    }
    return s;
}

/* A read of the first sector, which must come back whole. */
const Script READ_TAIL = {nbd_expect_request(NBD_CMD_READ, 0, 512),
                          nbd_reply_simple(0, 0, SECTOR)};

// One row of the handshake table. The defaults describe the commonest success, structured mode
// with SIZE and FLAGS, so a row names only what differs. The rows use designated initializers,
// which C++ requires in declaration order, so a field moved here must be moved in the rows as
// well. The outputs are compared only when the row expects success.
struct HandshakeCase {
    const char *name;
    Script script;
    // Also decides what kind of row this is: TEST_NO_ERROR means that negotiation must succeed and
    // that the closing read is played. Any other text must match the error exactly.
    std::string error = TEST_NO_ERROR;
    // Compared for each row, so a row that leaves it empty also states that no hint may be given.
    std::string hint = "";
    // Whether the last bytes the client writes are an abort request. It is no step of the script,
    // but is looked for in the written bytes afterwards. Rows that fail once GO has been
    // acknowledged have false, because option haggling is over by then and an abort option would
    // have no meaning.
    bool abort = false;
    // Signed and wider than the 32 bits on the wire, so that -1 stays apart from 0, which is a
    // real answer to a greeting without flags.
    int64_t client_flags = -1; /* -1: the server is old style, nothing is written */
    /* Inputs. */
    NBDMode max_mode = NBD_MODE_EXTENDED;
    // The GO, EXPORT_NAME and meta context fragments spell out NAME, so only rows without them,
    // here the old style ones, can use another name.
    std::string export_name = NAME;
    bool tls = false;
    bool base_allocation = false;
    bool request_sizes = false;
    /* Outputs on success. */
    NBDMode mode = NBD_MODE_STRUCTURED;
    uint64_t size = SIZE;
    uint16_t flags = FLAGS;
    // All three stay 0 when the server sends no block size info, and the test checks for that too.
    uint32_t min_block = 0, opt_block = 0, max_block = 0;
    // What base_allocation must be after the call. It differs from the request in the row where
    // the server refuses the context: asked for, yet not granted, and still a success.
    bool granted = false;
};

// Builds the table in three groups: rows written out in full, malformed replies, and the error
// types a server may give to GO. The last two hold failures only and share one set of client
// flags, so they are kept as short tables and turned into full rows by loops.
std::vector<HandshakeCase> handshake_cases()
{
    const std::string export_info = nbd_info_export(SIZE, FLAGS);
    // The 16 bytes that open an old style greeting. The cut row keeps 12 of them, the whole first
    // magic and half of the second, so the first check passes and the end of file falls in the
    // second read.
    const std::string old_magics =
        nbd_be64_bytes(NBD_INIT_MAGIC) + nbd_be64_bytes(NBD_CLIENT_MAGIC);
    // Rows do not depend on one another, as each gets its own server and connection. Some come in
    // pairs that show when a check is made. A size of 1000 fails if the minimum block size of 4096
    // came first and passes if it comes after. INT64_MAX is accepted as a size, while 2 to the 63,
    // one more, is refused. The 40 MiB error message is announced but not sent, so the client has
    // to refuse it from the header alone.
    std::vector<HandshakeCase> cases = {
        {.name = "newstyle_without_fixed_is_export_name_only",
         .script = cat({greet(0, 0), export_name_answer(true)}),
         .client_flags = 0,
         .mode = NBD_MODE_EXPORT_NAME},
        {.name = "newstyle_without_fixed_cannot_starttls",
         .script = greet(0, 0),
         .error = NBD_MSG_NO_STARTTLS,
         .client_flags = 0,
         .tls = true},
        {.name = "no_zeroes_sets_client_bit_1_and_skips_the_reserved_block",
         .script =
             cat({greet(NBD_FLAG_NO_ZEROES, NBD_FLAG_C_NO_ZEROES), export_name_answer(false)}),
         .client_flags = NBD_FLAG_C_NO_ZEROES,
         .mode = NBD_MODE_EXPORT_NAME},
        {.name = "oldstyle_with_a_name",
         .script = {nbd_send(nbd_oldstyle_greeting(SIZE, FLAGS))},
         .error = NBD_MSG_OLDSTYLE_NAME},
        {.name = "oldstyle_with_the_empty_name",
         .script = {nbd_send(nbd_oldstyle_greeting(SIZE, FLAGS))},
         .export_name = "",
         .mode = NBD_MODE_OLDSTYLE},
        {.name = "oldstyle_flags_above_16_bits",
         .script = {nbd_send(nbd_oldstyle_greeting(SIZE, 0x10003))},
         .error = "Unexpected export flags 10003x",
         .export_name = ""},
        {.name = "oldstyle_cannot_starttls",
         .script = {nbd_send(nbd_oldstyle_greeting(SIZE, FLAGS))},
         .error = NBD_MSG_NO_STARTTLS,
         .tls = true},
        {.name = "go_never_discards",
         .script = cat({greet(NBD_FLAG_FIXED_NEWSTYLE, NBD_FLAG_C_FIXED_NEWSTYLE), structured(),
                        go({export_info})}),
         .client_flags = NBD_FLAG_C_FIXED_NEWSTYLE},
        {.name = "extended_headers_refused_with_any_error_still_asks_for_structured",
         .script = cat({greet(FIXED_NO_ZEROES, 3),
                        answer(NBD_OPT_EXTENDED_HEADERS, NBD_REP_ERR_POLICY, "no"),
                        answer(NBD_OPT_STRUCTURED_REPLY, NBD_REP_ACK), go({export_info})}),
         .client_flags = 3},
        {.name = "both_upgrades_refused_is_simple",
         .script = cat(
             {greet(FIXED_NO_ZEROES, 3), answer(NBD_OPT_EXTENDED_HEADERS, NBD_REP_ERR_INVALID),
              answer(NBD_OPT_STRUCTURED_REPLY, NBD_REP_ERR_UNSUP), go({export_info})}),
         .client_flags = 3,
         .mode = NBD_MODE_SIMPLE},
        {.name = "extended_headers_accepted",
         .script = cat({greet(FIXED_NO_ZEROES, 3),
                        answer(NBD_OPT_EXTENDED_HEADERS, NBD_REP_ACK), go({export_info})}),
         .client_flags = 3,
         .mode = NBD_MODE_EXTENDED},
        {.name = "highest_mode_2_asks_for_no_upgrade",
         .script = cat({greet(FIXED_NO_ZEROES, 3), go({export_info})}),
         .client_flags = 3,
         .max_mode = NBD_MODE_SIMPLE,
         .mode = NBD_MODE_SIMPLE},
        {.name = "go_acked_before_export_info",
         .script = cat({greet(FIXED_NO_ZEROES, 3), structured(), go({})}),
         .error = NBD_MSG_NO_INFO_EXPORT,
         .client_flags = 3},
        {.name = "preferred_block_size_below_minimum",
         .script = cat({greet(FIXED_NO_ZEROES, 3), structured(),
                        go({nbd_info_block_size(512, 256, 65536)}, true, false)}),
         .error = "server preferred block size 256 is not valid",
         .abort = true,
         .client_flags = 3,
         .request_sizes = true},
        {.name = "minimum_block_size_0",
         .script = cat({greet(FIXED_NO_ZEROES, 3), structured(),
                        go({nbd_info_block_size(0, 512, 65536)}, true, false)}),
         .error = "server minimum block size 0 is not a power of two",
         .abort = true,
         .client_flags = 3,
         .request_sizes = true},
        {.name = "minimum_block_size_3",
         .script = cat({greet(FIXED_NO_ZEROES, 3), structured(),
                        go({nbd_info_block_size(3, 512, 65536)}, true, false)}),
         .error = "server minimum block size 3 is not a power of two",
         .abort = true,
         .client_flags = 3,
         .request_sizes = true},
        {.name = "maximum_block_size_below_minimum",
         .script = cat({greet(FIXED_NO_ZEROES, 3), structured(),
                        go({nbd_info_block_size(4096, 4096, 512)}, true, false)}),
         .error = "server maximum block size 512 is not valid",
         .abort = true,
         .client_flags = 3,
         .request_sizes = true},
        {.name = "odd_size_after_block_sizes",
         .script =
             cat({greet(FIXED_NO_ZEROES, 3), structured(),
                  go({nbd_info_block_size(4096, 65536, 1 << 20), nbd_info_export(1000, FLAGS)},
                     true, false)}),
         .error = "export size 1000 is not multiple of minimum block size 4096",
         .abort = true,
         .client_flags = 3,
         .request_sizes = true},
        /* Sizes the block layer's signed offsets cannot hold, in each way a size arrives. */
        {.name = "go_with_a_size_of_2_to_the_64_minus_512",
         .script = cat({greet(FIXED_NO_ZEROES, 3), structured(),
                        go({nbd_info_export(UINT64_MAX - 511, FLAGS)})}),
         .error = string_printf(NBD_MSG_SIZE_TOO_LARGE, UINT64_MAX - 511, INT64_MAX),
         .client_flags = 3},
        {.name = "export_name_with_a_size_of_2_to_the_63",
         .script = cat({greet(NBD_FLAG_NO_ZEROES, NBD_FLAG_C_NO_ZEROES),
                        {nbd_expect_option(NBD_OPT_EXPORT_NAME, NAME),
                         nbd_send(nbd_be64_bytes(uint64_t{1} << 63) + nbd_be16_bytes(FLAGS))}}),
         .error = string_printf(NBD_MSG_SIZE_TOO_LARGE, uint64_t{1} << 63, INT64_MAX),
         .client_flags = NBD_FLAG_C_NO_ZEROES},
        {.name = "oldstyle_with_a_size_of_2_to_the_64_minus_1",
         .script = {nbd_send(nbd_oldstyle_greeting(UINT64_MAX, FLAGS))},
         .error = string_printf(NBD_MSG_SIZE_TOO_LARGE, UINT64_MAX, INT64_MAX),
         .export_name = ""},
        {.name = "go_with_the_largest_size_the_block_layer_holds",
         .script = cat({greet(FIXED_NO_ZEROES, 3), structured(),
                        go({nbd_info_export(INT64_MAX, FLAGS)})}),
         .client_flags = 3,
         .size = INT64_MAX},
        {.name = "odd_size_before_block_sizes",
         .script =
             cat({greet(FIXED_NO_ZEROES, 3), structured(),
                  go({nbd_info_export(1000, FLAGS), nbd_info_block_size(4096, 65536, 1 << 20)},
                     true)}),
         .client_flags = 3,
         .request_sizes = true,
         .size = 1000,
         .min_block = 4096,
         .opt_block = 65536,
         .max_block = 1 << 20},
        {.name = "name_and_description_infos_are_skipped",
         .script = cat({greet(FIXED_NO_ZEROES, 3), structured(),
                        go({nbd_be16_bytes(NBD_INFO_NAME) + "a name",
                            nbd_be16_bytes(NBD_INFO_DESCRIPTION) + std::string(3000, 'x'),
                            export_info})}),
         .client_flags = 3},
        {.name = "meta_context_granted",
         .script = cat({greet(FIXED_NO_ZEROES, 3), structured(), set_meta({"base:allocation"}),
                        go({export_info})}),
         .client_flags = 3,
         .base_allocation = true,
         .granted = true},
        {.name = "meta_context_refused",
         .script =
             cat({greet(FIXED_NO_ZEROES, 3), structured(),
                  answer(NBD_OPT_SET_META_CONTEXT, NBD_REP_ERR_POLICY), go({export_info})}),
         .client_flags = 3,
         .base_allocation = true},
        {.name = "meta_context_answered_with_another",
         .script =
             cat({greet(FIXED_NO_ZEROES, 3), structured(), set_meta({"yova:other"}, false)}),
         .error = "Failed to negotiate meta context 'base:allocation', server answered with "
                  "different context 'yova:other'",
         .abort = true,
         .client_flags = 3,
         .base_allocation = true},
        {.name = "meta_context_answered_twice",
         .script = cat({greet(FIXED_NO_ZEROES, 3), structured(),
                        set_meta({"base:allocation", "base:allocation"}, false)}),
         .error = NBD_MSG_META_MORE_THAN_ONE,
         .abort = true,
         .client_flags = 3,
         .base_allocation = true},
        {.name = "error_message_of_40_mib",
         .script =
             cat({greet(FIXED_NO_ZEROES, 3), structured(),
                  go_answered(nbd_be64_bytes(NBD_REP_MAGIC) + nbd_be32_bytes(NBD_OPT_GO) +
                              nbd_be32_bytes(NBD_REP_ERR_POLICY) + nbd_be32_bytes(40 << 20))}),
         .error = "server error 2147483650 (denied by policy) message is too long",
         .abort = true,
         .client_flags = 3},
        {.name = "error_message_of_10_bytes",
         .script =
             cat({greet(FIXED_NO_ZEROES, 3), structured(),
                  go_answered(nbd_option_reply(NBD_OPT_GO, NBD_REP_ERR_POLICY, "0123456789"))}),
         .error = "Denied by server for option 7 (go)",
         .hint = "server reported: 0123456789\n",
         .abort = true,
         .client_flags = 3},
        {.name = "starttls_unsupported",
         .script =
             cat({greet(FIXED_NO_ZEROES, 3), answer(NBD_OPT_STARTTLS, NBD_REP_ERR_UNSUP)}),
         .error = NBD_MSG_STARTTLS_REFUSED,
         .abort = true,
         .client_flags = 3,
         .tls = true},
        {.name = "go_refused_and_empty_list_goes_on_with_export_name",
         .script = cat({greet(FIXED_NO_ZEROES, 3), structured(),
                        go_answered(nbd_option_reply(NBD_OPT_GO, NBD_REP_ERR_UNSUP)),
                        answer(NBD_OPT_LIST, NBD_REP_ACK), export_name_answer(false)}),
         .client_flags = 3},
        {.name = "go_refused_and_list_has_the_export",
         .script = cat({greet(FIXED_NO_ZEROES, 3),
                        structured(),
                        go_answered(nbd_option_reply(NBD_OPT_GO, NBD_REP_ERR_UNSUP)),
                        {nbd_expect_option(NBD_OPT_LIST, ""),
                         nbd_send(nbd_option_reply(NBD_OPT_LIST, NBD_REP_SERVER,
                                                   nbd_server_data("other"))),
                         nbd_send(nbd_option_reply(NBD_OPT_LIST, NBD_REP_SERVER,
                                                   nbd_server_data(NAME, "described"))),
                         nbd_send(nbd_option_reply(NBD_OPT_LIST, NBD_REP_ACK))},
                        export_name_answer(false)}),
         .client_flags = 3},
        {.name = "go_refused_and_list_lacks_the_export",
         .script = cat({greet(FIXED_NO_ZEROES, 3),
                        structured(),
                        go_answered(nbd_option_reply(NBD_OPT_GO, NBD_REP_ERR_UNSUP)),
                        {nbd_expect_option(NBD_OPT_LIST, ""),
                         nbd_send(nbd_option_reply(NBD_OPT_LIST, NBD_REP_SERVER,
                                                   nbd_server_data("other"))),
                         nbd_send(nbd_option_reply(NBD_OPT_LIST, NBD_REP_ACK))}}),
         .error = "No export with name 'disk' available",
         .abort = true,
         .client_flags = 3},
        {.name = "bad_option_reply_magic",
         .script = cat({greet(FIXED_NO_ZEROES, 3),
                        {nbd_expect_option(NBD_OPT_EXTENDED_HEADERS),
                         nbd_send(nbd_be64_bytes(NBD_OPTS_MAGIC) +
                                  nbd_be32_bytes(NBD_OPT_EXTENDED_HEADERS) +
                                  nbd_be32_bytes(NBD_REP_ACK) + nbd_be32_bytes(0))}}),
         .error = NBD_MSG_BAD_REPLY_MAGIC,
         .abort = true,
         .client_flags = 3},
        {.name = "option_reply_for_another_option",
         .script = cat({greet(FIXED_NO_ZEROES, 3),
                        {nbd_expect_option(NBD_OPT_EXTENDED_HEADERS),
                         nbd_send(nbd_option_reply(NBD_OPT_GO, NBD_REP_ACK))}}),
         .error = "Unexpected option type 7 (go), expected 11 (extended headers)",
         .abort = true,
         .client_flags = 3},
        {.name = "bad_initial_magic",
         .script = {nbd_send("NBDMAGIX" + nbd_be64_bytes(NBD_OPTS_MAGIC))},
         .error = "Bad initial magic received: 0x4e42444d41474958"},
        {.name = "bad_server_magic",
         .script = {nbd_send(nbd_be64_bytes(NBD_INIT_MAGIC) + nbd_be64_bytes(0x1234))},
         .error = "Bad server magic received: 0x1234"},
        {.name = "greeting_cut_short",
         .script = {nbd_send(old_magics.substr(0, 12)), nbd_close()},
         .error =
             "Failed to read server magic: Unexpected end-of-file before all data were read"},
    };

    /* Malformed replies to each option, each with its message. */
    const Script start = cat({greet(FIXED_NO_ZEROES, 3), structured()});
    // Leads the client to the point where it waits for the list: GO is answered as unsupported, so
    // it falls back to LIST. Each row adds one bad entry. An entry of 8 bytes with a name length
    // of 5 fails since only 4 bytes follow the length field, and one of 5008 with a 4 byte name
    // leaves a description of 5000, over the limit of 4096.
    const Script go_refused = cat({start,
                                   go_answered(nbd_option_reply(NBD_OPT_GO, NBD_REP_ERR_UNSUP)),
                                   {nbd_expect_option(NBD_OPT_LIST, "")}});
    // Stops right after the option, so that each row supplies the bad reply. The client sends this
    // option only when asked for a context, so rows built on it must set base_allocation.
    const Script meta = cat({start, {nbd_expect_option(NBD_OPT_SET_META_CONTEXT)}});
    // The initializers are positional, so the order of fields matters. In the info rows the
    // announced length includes the 2 byte info type: 11 announced leaves 9, where an export info
    // needs 10 (8 of size, 2 of flags), and 10 announced leaves 8, where block sizes need 12.
    struct {
        const char *name;
        Script script;
        std::string error;
        // False only for the ACK to GO that carries data: the server has already left the option
        // phase, so no abort may follow. The other rows fail while options are still being
        // exchanged.
        bool abort;
        // Last and with a default, so that only the rows that need a meta context have to name it.
        bool base_allocation = false;
    } malformed[] = {
        {"go_ack_with_data", cat({start, go_answered(reply_head(NBD_OPT_GO, NBD_REP_ACK, 3))}),
         NBD_MSG_INFO_ACK_LENGTH, false},
        {"go_answered_with_server",
         cat({start, go_answered(reply_head(NBD_OPT_GO, NBD_REP_SERVER, 0))}),
         "unexpected reply type 2 (server), expected 3 (info)", true},
        {"info_too_short", cat({start, go_answered(reply_head(NBD_OPT_GO, NBD_REP_INFO, 1))}),
         "NBD_REP_INFO length 1 is too short", true},
        {"export_info_of_9_bytes",
         cat({start, go_answered(reply_head(NBD_OPT_GO, NBD_REP_INFO, 11,
                                            nbd_be16_bytes(NBD_INFO_EXPORT)))}),
         "remaining export info len 9 is unexpected size", true},
        {"block_size_info_of_8_bytes",
         cat({start, go_answered(reply_head(NBD_OPT_GO, NBD_REP_INFO, 10,
                                            nbd_be16_bytes(NBD_INFO_BLOCK_SIZE)))}),
         "remaining export info len 8 is unexpected size", true},
        {"structured_reply_acked_with_data",
         cat({greet(FIXED_NO_ZEROES, 3),
              answer(NBD_OPT_EXTENDED_HEADERS, NBD_REP_ERR_UNSUP),
              {nbd_expect_option(NBD_OPT_STRUCTURED_REPLY),
               nbd_send(reply_head(NBD_OPT_STRUCTURED_REPLY, NBD_REP_ACK, 3))}}),
         "Option 8 ('structured reply') response length is 3 (it should be zero)", true},
        {"structured_reply_answered_with_info",
         cat({greet(FIXED_NO_ZEROES, 3), answer(NBD_OPT_EXTENDED_HEADERS, NBD_REP_ERR_UNSUP),
              answer(NBD_OPT_STRUCTURED_REPLY, NBD_REP_INFO)}),
         "Server answered option 8 (structured reply) with unexpected reply 3 (info)", true},
        {"list_entry_of_3_bytes",
         cat({go_refused, {nbd_send(reply_head(NBD_OPT_LIST, NBD_REP_SERVER, 3))}}),
         "incorrect option length 3", true},
        {"list_name_longer_than_4096",
         cat({go_refused,
              {nbd_send(
                  reply_head(NBD_OPT_LIST, NBD_REP_SERVER, 5004, nbd_be32_bytes(5000)))}}),
         NBD_MSG_LIST_BAD_NAME_LENGTH, true},
        {"list_name_longer_than_the_entry",
         cat({go_refused,
              {nbd_send(reply_head(NBD_OPT_LIST, NBD_REP_SERVER, 8, nbd_be32_bytes(5)))}}),
         NBD_MSG_LIST_BAD_NAME_LENGTH, true},
        {"list_description_longer_than_4096",
         cat({go_refused,
              {nbd_send(reply_head(NBD_OPT_LIST, NBD_REP_SERVER, 8 + 5000,
                                   nbd_be32_bytes(4) + NAME))}}),
         NBD_MSG_LIST_BAD_DESC_LENGTH, true},
        {"list_ack_with_data",
         cat({go_refused, {nbd_send(reply_head(NBD_OPT_LIST, NBD_REP_ACK, 2))}}),
         NBD_MSG_LIST_ACK_LENGTH, true},
        {"list_answered_with_info",
         cat({go_refused, {nbd_send(reply_head(NBD_OPT_LIST, NBD_REP_INFO, 0))}}),
         "Unexpected reply type 3 (info), expected 2 (server)", true},
        {"meta_context_of_4_bytes",
         cat({meta, {nbd_send(reply_head(NBD_OPT_SET_META_CONTEXT, NBD_REP_META_CONTEXT, 4))}}),
         "Failed to negotiate meta context, server answered with unexpected length 4", true,
         true},
        {"meta_ack_with_data",
         cat({meta, {nbd_send(reply_head(NBD_OPT_SET_META_CONTEXT, NBD_REP_ACK, 1))}}),
         NBD_MSG_META_ACK_LENGTH, true, true},
        {"meta_answered_with_info",
         cat({meta, {nbd_send(reply_head(NBD_OPT_SET_META_CONTEXT, NBD_REP_INFO, 0))}}),
         "Unexpected reply type 3 (info), expected 4 (meta context)", true, true},
    };
    // The scripts in this table all greet with both flags, so 3 is right for each of them. A row
    // with another greeting would need its own field for it.
    for (const auto &m : malformed) {
        cases.push_back({.name = m.name,
                         .script = m.script,
                         .error = m.error,
                         .abort = m.abort,
                         .client_flags = 3,
                         .base_allocation = m.base_allocation});
    }

    /* Each strict error type to GO, with its message. */
    struct {
        const char *name;
        // The unsupported type is missing because it is no failure for GO: the client falls back
        // to LIST and EXPORT_NAME, which the first table covers. The policy type is covered there
        // as well, along with its message.
        uint32_t type;
        std::string error;
        // Set only for the TLS row. The server sends no text with these errors, so there is no
        // "server reported" line to expect, and this hint comes from the client itself.
        std::string hint;
    } errors[] = {
        {"go_invalid", NBD_REP_ERR_INVALID, "Invalid parameters for option 7 (go)", ""},
        {"go_platform", NBD_REP_ERR_PLATFORM, "Server lacks support for option 7 (go)", ""},
        {"go_tls_required", NBD_REP_ERR_TLS_REQD,
         "TLS negotiation required before option 7 (go)", NBD_HINT_TLS_REQD},
        {"go_unknown_export", NBD_REP_ERR_UNKNOWN, NBD_MSG_ERR_UNKNOWN, ""},
        {"go_shutdown", NBD_REP_ERR_SHUTDOWN, "Server shutting down before option 7 (go)", ""},
        {"go_block_size_required", NBD_REP_ERR_BLOCK_SIZE_REQD,
         "Server requires INFO_BLOCK_SIZE for option 7 (go)", ""},
        {"go_unlisted_error", NBD_REP_ERR_TOO_BIG,
         "Unknown error code when asking for option 7 (go)", ""},
    };
    // After these errors the server is still in the option phase, so each row expects the abort.
    for (const auto &e : errors) {
        cases.push_back({.name = e.name,
                         .script = cat({greet(FIXED_NO_ZEROES, 3), structured(),
                                        go_answered(nbd_option_reply(NBD_OPT_GO, e.type))}),
                         .error = e.error,
                         .hint = e.hint,
                         .abort = true,
                         .client_flags = 3});
    }
    return cases;
}

// Makes anonymous credentials for the client side, held by the returned reference.
ObjectRef anon_client_creds()
{
    ErrorCatch e;
    ObjectRef creds =
        yom_test_create(TYPE_YCRYPTO_TLS_CREDS_ANON, nullptr, {{"endpoint", "client"}}, &e.err);
    // An EXPECT, since ASSERT can only be used in functions that return void. After a failure the
    // caller goes on with a null reference.
    EXPECT_NE(creds, nullptr) << e.text();
    return creds;
}

} // namespace

// Plays each row against a fresh server. The result, the error and its hint are compared first,
// then on success the export details and one read over the same connection. The bytes the client
// wrote are checked last, once its end of the connection is gone.
TEST(NbdHandshake, scripted_servers_give_their_mode_or_their_exact_error)
{
    // Made once and shared by the rows, but handed over only where tls is set.
    ObjectRef creds = anon_client_creds();
    for (const HandshakeCase &c : handshake_cases()) {
        SCOPED_TRACE(c.name);
        bool ok = c.error == TEST_NO_ERROR;
        // The read is added only to rows that succeed. After a failure the client sends no
        // request, and the server would be left with a step that is never met.
        ScriptedNbdServer server(ok ? cat({c.script, READ_TAIL}) : c.script);
        YIOChannelSocket *sioc = server.connect();
        YIOChannel *tioc = nullptr;
        // Works in both directions. On entry mode is the highest mode allowed and base_allocation
        // a wish; on return they hold what was agreed. That is why a new one is filled in for each
        // row. The name points into the row, which outlives the call.
        NBDExportInfo info = {.request_sizes = c.request_sizes,
                              .name = const_cast<char *>(c.export_name.c_str()),
                              .mode = c.max_mode,
                              .base_allocation = c.base_allocation};
        Error *err = nullptr;
        // Null credentials mean that the client does not ask for STARTTLS at all.
        YCryptoTLSCreds *tlscreds = c.tls ? YCRYPTO_TLS_CREDS(creds.get()) : nullptr;
        int ret =
            nbd_receive_negotiate(YIO_CHANNEL(sioc), tlscreds, "localhost", &tioc, &info, &err);
        // Holds for the TLS rows too: each of them is refused before any TLS session starts, so no
        // wrapped channel is ever handed out.
        EXPECT_EQ(tioc, nullptr);
        // Each failure in the table gives the same code, whether the stream was cut, the magic was
        // wrong or the server refused. Only the text tells them apart.
        EXPECT_EQ(ret, ok ? 0 : -EINVAL);
        // Read before the next line gives err away. A missing error and an error without a hint
        // both count as the empty string.
        EXPECT_EQ(err && err->hint ? std::string(err->hint->str) : "", c.hint);
        EXPECT_EQ(take_error(err), c.error);

        if (ok) {
            EXPECT_EQ(info.mode, c.mode);
            EXPECT_EQ(info.size, c.size);
            EXPECT_EQ(info.flags, c.flags);
            EXPECT_EQ(info.min_block, c.min_block);
            EXPECT_EQ(info.opt_block, c.opt_block);
            EXPECT_EQ(info.max_block, c.max_block);
            EXPECT_EQ(info.base_allocation, c.granted);
            // The id is compared only when a context was granted, as there is no expected value
            // for it otherwise.
            if (c.granted) {
                EXPECT_EQ(info.context_id, 7u);
            }
            // The offset is left out and so is 0, which together with the length of 512 matches
            // the request in READ_TAIL. The mode must be the one just agreed, not the one asked
            // for, as it decides the form of the request header.
            NBDRequest req = {
                .cookie = 42, .len = 512, .type = NBD_CMD_READ, .mode = info.mode};
            ASSERT_EQ(nbd_send_request(YIO_CHANNEL(sioc), &req), 0);
            NBDReply reply;
            ErrorCatch e;
            // A result of 1 means that a reply header was read. Stray handshake bytes in front of
            // it would be taken for its magic and fail here.
            ASSERT_EQ(nbd_receive_reply(YIO_CHANNEL(sioc), &reply, info.mode, &e.err), 1)
                << e.text();
            EXPECT_TRUE(nbd_reply_is_simple(&reply));
            // The script names no cookie, so 42 can come only from the request the server
            // received.
            EXPECT_EQ(reply.cookie, 42u);
            std::string data(512, '\0');
            // Reading the header leaves the payload of a simple reply in the stream, so the caller
            // fetches the 512 bytes itself.
            ASSERT_EQ(nbd_read(YIO_CHANNEL(sioc), data.data(), 512, "data", &e.err), 0)
                << e.text();
            EXPECT_EQ(data, SECTOR);
        }
        // The client's end goes first, so that nothing more can be written when finish() is called
        // and written() is looked at.
        object_unref(OBJECT(sioc));
        // An empty string means that the script was played to its end as written.
        EXPECT_EQ(server.finish(), "");
        const std::string &written = server.written();
        // Compared in both directions: a row with abort false fails if the client does send the
        // request last.
        EXPECT_EQ(ends_with(written, nbd_abort_request()), c.abort);
        if (c.client_flags >= 0) {
            // The flags are the first thing a new style client writes, before any option, so they
            // are the first four bytes.
            EXPECT_EQ(written.substr(0, 4), nbd_be32_bytes(c.client_flags));
        } else if (ok) {
            // An old style server gets no handshake bytes at all, so the first bytes are already
            // the magic of the read request, 0x25609513.
            EXPECT_EQ(written.substr(0, 4), std::string("\x25\x60\x95\x13", 4));
        } else {
            // A failure before the flags, such as a bad magic or a refused old style server, must
            // leave the connection without a single byte from the client.
            EXPECT_EQ(written, "");
        }
    }
}

// Credentials without a place to return the TLS channel are a caller's mistake and must be refused
// at once. Nobody plays the server on this pair, so the error has to come without a greeting
// having been read.
TEST(NbdHandshake, credentials_need_an_output_channel)
{
    ObjectRef creds = anon_client_creds();
    ChannelPair pair;
    NBDExportInfo info = {.name = const_cast<char *>("")};
    Error *err = nullptr;
    EXPECT_EQ(nbd_receive_negotiate(pair.a(), YCRYPTO_TLS_CREDS(creds.get()), nullptr, nullptr,
                                    &info, &err),
              -EINVAL);
    EXPECT_EQ(take_error(err), NBD_MSG_TLS_NEEDS_OUTIOC);
}

/* ---- Export lists against scripts ---- */

namespace {

// The contexts one query lists for the export. A null query asks without naming a context, and the
// ids are 0 because a listing only reports names. The closing ACK is sent even when no context is
// listed.
Script list_meta(const char *query, const std::vector<std::string> &contexts)
{
    Script s = {nbd_expect_option(NBD_OPT_LIST_META_CONTEXT, nbd_meta_query_data(NAME, query))};
    for (const std::string &c : contexts) {
        s.push_back(nbd_send(nbd_option_reply(NBD_OPT_LIST_META_CONTEXT, NBD_REP_META_CONTEXT,
                                              nbd_meta_context_data(0, c))));
    }
    s.push_back(nbd_send(nbd_option_reply(NBD_OPT_LIST_META_CONTEXT, NBD_REP_ACK)));
    return s;
}

// A whole listing of one export: LIST gives the name and description, then INFO for that name
// gives block sizes, size and flags. INFO asks for the block sizes, hence the true. The contexts
// are queried only after this, so list_meta steps come behind it.
Script list_one_export()
{
    return {
        nbd_expect_option(NBD_OPT_LIST, ""),
        nbd_send(
            nbd_option_reply(NBD_OPT_LIST, NBD_REP_SERVER, nbd_server_data(NAME, "the disk"))),
        nbd_send(nbd_option_reply(NBD_OPT_LIST, NBD_REP_ACK)),
        nbd_expect_option(NBD_OPT_INFO, nbd_go_data(NAME, true)),
        nbd_send(nbd_option_reply(NBD_OPT_INFO, NBD_REP_INFO,
                                  nbd_info_block_size(512, 4096, 65536))),
        nbd_send(nbd_option_reply(NBD_OPT_INFO, NBD_REP_INFO, nbd_info_export(SIZE, FLAGS))),
        nbd_send(nbd_option_reply(NBD_OPT_INFO, NBD_REP_ACK))};
}

// One listing. The mode is last and has a default, so that only the old style row needs to give
// it.
struct ListCase {
    const char *name;
    Script script;
    // The number of exports returned, or -1 on failure, when the list must stay null.
    int count;
    std::string error;
    // The names from both queries together, in the order in which the server gave them.
    std::vector<std::string> contexts;
    NBDMode mode = NBD_MODE_STRUCTURED;
};

} // namespace

// Checks what the listing collects from each kind of server, and above all when it asks a second
// time for contexts.
TEST(NbdExportList, scripted_listings)
{
    // The second query, for "yova:", is expected only if the first gave something but no name with
    // that prefix. So base:allocation alone leads to it, while an empty answer or one with
    // yova:allocation-depth does not. The old style server cannot take an abort option, so the
    // client leaves with a disconnect request instead: the request magic, zero flags and type 2.
    // Its string gives the length 8 because it contains zero bytes.
    ListCase cases[] = {
        {"second_query_when_no_own_context",
         cat({greet(FIXED_NO_ZEROES, 3), structured(), list_one_export(),
              list_meta(nullptr, {"base:allocation"}), list_meta("yova:", {"yova:dirty"})}),
         1,
         TEST_NO_ERROR,
         {"base:allocation", "yova:dirty"}},
        {"no_second_query_when_an_own_context_was_listed",
         cat({greet(FIXED_NO_ZEROES, 3), structured(), list_one_export(),
              list_meta(nullptr, {"base:allocation", "yova:allocation-depth"})}),
         1,
         TEST_NO_ERROR,
         {"base:allocation", "yova:allocation-depth"}},
        {"no_second_query_when_nothing_was_listed",
         cat({greet(FIXED_NO_ZEROES, 3), structured(), list_one_export(),
              list_meta(nullptr, {})}),
         1,
         TEST_NO_ERROR,
         {}},
        {"export_name_only_server", greet(0, 0), -1, NBD_MSG_NO_EXPORT_LISTS, {}},
        {"oldstyle_server",
         {nbd_send(nbd_oldstyle_greeting(SIZE, FLAGS)),
          nbd_expect_bytes(std::string("\x25\x60\x95\x13\x00\x00\x00\x02", 8))},
         1,
         TEST_NO_ERROR,
         {},
         NBD_MODE_OLDSTYLE},
    };
    for (const ListCase &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedNbdServer server(c.script);
        YIOChannelSocket *sioc = server.connect();
        NBDExportInfo *list = nullptr;
        Error *err = nullptr;
        int n = nbd_receive_export_list(YIO_CHANNEL(sioc), nullptr, nullptr, &list, &err);
        object_unref(OBJECT(sioc));
        EXPECT_EQ(server.finish(), "");
        EXPECT_EQ(n, c.count);
        EXPECT_EQ(take_error(err), c.error);
        // Without exactly one export there is no list[0] to look at. In this table that is the
        // refused row, which must also leave the list null.
        if (n != 1) {
            EXPECT_EQ(list, nullptr);
            continue;
        }
        EXPECT_EQ(list[0].mode, c.mode);
        EXPECT_EQ(list[0].size, SIZE);
        EXPECT_EQ(list[0].flags, FLAGS);
        // An old style server has no export names, so its single export is listed with an empty
        // name and a null description.
        if (c.mode == NBD_MODE_OLDSTYLE) {
            EXPECT_STREQ(list[0].name, "");
            EXPECT_EQ(list[0].description, nullptr);
        } else {
            EXPECT_STREQ(list[0].name, NAME.c_str());
            EXPECT_STREQ(list[0].description, "the disk");
            EXPECT_EQ(list[0].min_block, 512u);
            EXPECT_EQ(list[0].opt_block, 4096u);
            EXPECT_EQ(list[0].max_block, 65536u);
            // The client has no use for the connection after listing, so it takes leave with an
            // abort although nothing went wrong.
            EXPECT_TRUE(ends_with(server.written(), nbd_abort_request()));
        }
        // Copies the names into strings, which also allows for no contexts at all, where the range
        // is empty.
        std::vector<std::string> got(list[0].contexts, list[0].contexts + list[0].n_contexts);
        EXPECT_EQ(got, c.contexts);
        // Frees the whole list at once and needs the count for it. Nothing in the list may be used
        // after this.
        nbd_free_export_list(list, n);
    }
}

/* ---- nbd_drop ---- */

namespace {

#define TYPE_NBD_TEST_COUNTING_CHANNEL "nbd-test-counting-channel"

/* The sizes each read asked for, on the one counting channel a test uses. */
std::vector<size_t> counted_reads;
// The readv of the plain socket channel, kept so that the counting one can call it. It is set when
// the counting class is initialised, before any channel of that class can read.
ssize_t (*socket_readv)(YIOChannel *, const struct iovec *, size_t, int **, size_t *, int,
                        Error **);

// Passes the read on unchanged and notes how many bytes came back. That equals the size asked for
// only if enough data is waiting, which is why the test queues everything before it starts.
ssize_t counting_readv(YIOChannel *ioc, const struct iovec *iov, size_t niov, int **fds,
                       size_t *nfds, int flags, Error **errp)
{
    ssize_t ret = socket_readv(ioc, iov, niov, fds, nfds, flags, errp);
    // End of file and errors are left out, so the list holds only reads that moved data.
    if (ret > 0) {
        counted_reads.push_back(ret);
    }
    return ret;
}

// Replaces readv for the counting class alone, so other socket channels in this program are not
// counted.
void counting_class_init(ObjectClass *klass, void *)
{
    YIOChannelClass *k = YIO_CHANNEL_CLASS(klass);
    // Must come before the replacement. The other way round, counting_readv would be saved as the
    // function it calls and would call itself without end.
    socket_readv = k->ops.readv;
    k->ops.readv = counting_readv;
}

// Adds no fields, so the instance is as large as its parent and can be used wherever a
// YIOChannelSocket is wanted.
const TypeInfo counting_type = {
    .name = TYPE_NBD_TEST_COUNTING_CHANNEL,
    .parent = TYPE_YIO_CHANNEL_SOCKET,
    .instance_size = sizeof(YIOChannelSocket),
    .class_init = counting_class_init,
};

void register_counting_type(void)
{
    type_register_static(&counting_type);
}

// Registers the type by name, which object_new() needs before it can make a counting channel.
module_init(register_counting_type, MODULE_INIT_OBJECT_TYPE)

} // namespace

// The drop has to go through a buffer of limited size and must take exactly the bytes it was told
// to. The counting channel shows the pieces, and a marker behind the data shows where it stopped.
TEST(NbdDrop, discards_in_pieces_of_at_most_64_kib)
{
    yom_test_init();
    struct Case {
        size_t size;
        // For 200000 bytes there are three full pieces of 65536, together 196608, and a last one
        // of 3392. A size of 0 must not read at all, since a read could block or take bytes that
        // belong to what follows.
        std::vector<size_t> reads;
    } cases[] = {
        {0, {}},
        {100, {100}},
        {200000, {65536, 65536, 65536, 3392}},
    };
    for (const Case &c : cases) {
        UnixSocketPair sp;
        // The channel takes over one end of the pair, and the test writes to the other through the
        // bare descriptor.
        YIOChannelSocket *sioc = YIO_CHANNEL_SOCKET(object_new(TYPE_NBD_TEST_COUNTING_CHANNEL));
        ASSERT_EQ(yio_channel_socket_set_fd(sioc, sp.release(0), &error_abort), 0);
        /* The whole count plus a marker that must stay unread, queued before the drop. */
        std::string bytes(c.size, 'z');
        bytes += "end";
        // Nobody reads while the data is queued, as one thread does both, so the socket must hold
        // up to 200003 bytes at once. The send does not wait, so a buffer that is too small fails
        // the assertion instead of hanging the test.
        int room = 1 << 20;
        ASSERT_EQ(setsockopt(sp.fd[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof(room)), 0);
        ASSERT_EQ(send(sp.fd[1], bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT),
                  (ssize_t)bytes.size());
        // The list is shared by the rows, and reading the marker goes through the same channel, so
        // the row before has left its own pieces and a 3 in it.
        counted_reads.clear();
        EXPECT_EQ(nbd_drop(YIO_CHANNEL(sioc), c.size, &error_abort), 0);
        // Compared before the marker is read, which would add one more entry.
        EXPECT_EQ(counted_reads, c.reads) << c.size;
        // One byte more than the marker and zeroed, so that it ends as a string.
        char rest[4] = {};
        ASSERT_EQ(nbd_read(YIO_CHANNEL(sioc), rest, 3, nullptr, &error_abort), 0);
        // A drop that stops early would leave a 'z' here, and one that goes too far would have
        // eaten part of the marker.
        EXPECT_STREQ(rest, "end");
        object_unref(OBJECT(sioc));
    }
}

// The stream ends after 3 of the 10 bytes. Unlike the handshake, which turns failures into
// -EINVAL, the helper itself reports -EIO.
TEST(NbdDrop, a_short_stream_is_eio_with_the_read_error)
{
    ChannelPair pair;
    // Makes the read wait for data or the end of the stream.
    yio_channel_set_blocking(pair.a(), true, &error_abort);
    ASSERT_EQ(yio_channel_write_all(pair.b(), "abc", 3, &error_abort), 0);
    // Closes the writing side, so the reader finds the end after "abc". Without it the drop would
    // wait for the 7 missing bytes.
    yio_channel_shutdown(pair.b(), YIO_CHANNEL_SHUTDOWN_WRITE, &error_abort);
    Error *err = nullptr;
    EXPECT_EQ(nbd_drop(pair.a(), 10, &err), -EIO);
    // The bare text of the read, with nothing in front. The handshake adds its own words, as in
    // "Failed to read server magic: ", before the same text.
    EXPECT_EQ(take_error(err), "Unexpected end-of-file before all data were read");
}

/* ---- Send buffer ---- */

namespace {

// Returns the size as the kernel keeps it. Linux doubles the value set, to allow for its own
// bookkeeping, so 65536 reads back as 131072.
int send_buffer_of(YIOChannelSocket *sioc)
{
    int value = 0;
    socklen_t len = sizeof(value);
    EXPECT_EQ(getsockopt(sioc->fd, SOL_SOCKET, SO_SNDBUF, &value, &len), 0);
    return value;
}

/* What the kernel makes of a 2 MiB request: doubled, after the cap. */
int expected_unix_send_buffer()
{
    std::ifstream f("/proc/sys/net/core/wmem_max");
    // Stays 0 if the file cannot be read, and the result is then 0 as well.
    long wmem_max = 0;
    f >> wmem_max;
    // The cap comes before the doubling, as in the kernel. With a wmem_max of 212992 the result is
    // 425984; with 4194304 the request of 2097152 is the smaller and the result is 4194304, which
    // still fits an int.
    return 2 * (int)std::min(2097152L, wmem_max);
}

} // namespace

// Runs the same call on a Unix socket and on a TCP one. The first must get the large buffer, and
// the second must keep what it had.
TEST(NbdSendBuffer, grows_on_unix_sockets_only)
{
    ChannelPair pair;
    // Port 0 lets the kernel choose a free one, which bound_port() then finds out. The connection
    // is never accepted: the kernel completes it while it waits in the queue, and that is enough
    // for setting a socket option.
    int listener = socket_listen(inet_address("127.0.0.1", "0").get(), 1, &error_abort);
    YIOChannelSocket *tcp = yio_channel_socket_new();
    ASSERT_EQ(yio_channel_socket_connect_sync(
                  tcp, inet_address("127.0.0.1", bound_port(listener)).get(), &error_abort),
              0);

    struct Case {
        YIOChannelSocket *sioc;
        // For TCP this is the starting size read back, 65536 doubled, so any change made by the
        // call would show.
        int want;
    } cases[] = {
        {pair.socket_a(), expected_unix_send_buffer()},
        {tcp, 131072},
    };
    for (const Case &c : cases) {
        // Both sockets start from a known size below the one requested, so that growth and no
        // growth can be told apart. Setting the size by hand also stops Linux from tuning the TCP
        // buffer by itself.
        int start = 65536;
        ASSERT_EQ(setsockopt(c.sioc->fd, SOL_SOCKET, SO_SNDBUF, &start, sizeof(start)), 0);
        // Makes sure that the start value was really taken. A system with a smaller wmem_max stops
        // here and does not give a misleading result below.
        ASSERT_EQ(send_buffer_of(c.sioc), 131072);
        nbd_set_socket_send_buffer(c.sioc);
        EXPECT_EQ(send_buffer_of(c.sioc), c.want);
    }
    object_unref(OBJECT(tcp));
    close(listener);
}

/* ---- Trace points ---- */

TEST(NbdHandshake, traces_each_step)
{
    // The events to capture. Their order here has no effect on the expected text, which follows
    // the order in which they fire. Each of them fires in at least one of the two cases, so
    // together these cover the whole list.
    const std::vector<std::string> events = {
        "nbd_receive_negotiate_name",
        "nbd_start_negotiate",
        "nbd_receive_negotiate_magic",
        "nbd_receive_negotiate_server_flags",
        "nbd_send_option_request",
        "nbd_receive_option_reply",
        "nbd_server_error_msg",
        "nbd_reply_err_ignored",
        "nbd_opt_meta_request",
        "nbd_opt_meta_reply",
        "nbd_opt_info_go_start",
        "nbd_opt_info_unknown",
        "nbd_opt_info_block_size",
        "nbd_receive_negotiate_size_flags",
        "nbd_opt_info_go_success",
        "nbd_receive_query_exports_start",
        "nbd_receive_list",
        "nbd_receive_query_exports_success",
    };
    struct Case {
        const char *name;
        Script script;
        // Must agree with the script: a case with set_meta needs true here, and request_sizes must
        // match the flag given to go().
        bool base_allocation;
        bool request_sizes;
        // Compared as one string, so a missing, extra or moved event fails the case. The lengths
        // follow from the data. The meta context option is 31: 4 and 4 for the name, 4 for the
        // query count, 4 and 15 for the query. A GO is 10, or 12 with its one info request, and
        // the list entry is 17: 4 and 4 for the name, 9 for "described".
        std::string trace;
    } cases[] = {
        {"go_with_context_and_block_sizes",
         cat({greet(FIXED_NO_ZEROES, 3),
              answer(NBD_OPT_EXTENDED_HEADERS, NBD_REP_ERR_UNSUP, "no"),
              answer(NBD_OPT_STRUCTURED_REPLY, NBD_REP_ACK), set_meta({"base:allocation"}),
              go({nbd_be16_bytes(NBD_INFO_NAME) + NAME, nbd_info_block_size(512, 4096, 1 << 20),
                  nbd_info_export(SIZE, FLAGS)},
                 true)}),
         true, true,
         "nbd_receive_negotiate_name Requesting NBD export name 'disk'\n"
         "nbd_start_negotiate Receiving negotiation tlscreds=(nil) hostname=<null>\n"
         "nbd_receive_negotiate_magic Magic is 0x4e42444d41474943\n"
         "nbd_receive_negotiate_magic Magic is 0x49484156454f5054\n"
         "nbd_receive_negotiate_server_flags Global flags are 0x3\n"
         "nbd_send_option_request Sending option request 11 (extended headers), len 0\n"
         "nbd_receive_option_reply Received option reply 11 (extended headers), type 2147483649 "
         "(unsupported), len 2\n"
         "nbd_server_error_msg server reported error 0x80000001 (unsupported) with additional "
         "message: no\n"
         "nbd_reply_err_ignored server failed request 11 (extended headers) with error 0x80000001 "
         "(unsupported), attempting fallback\n"
         "nbd_send_option_request Sending option request 8 (structured reply), len 0\n"
         "nbd_receive_option_reply Received option reply 8 (structured reply), type 1 (ack), len "
         "0\n"
         "nbd_opt_meta_request Requesting set meta context base:allocation for export disk\n"
         "nbd_send_option_request Sending option request 10 (set meta context), len 31\n"
         "nbd_receive_option_reply Received option reply 10 (set meta context), type 4 (meta "
         "context), len 19\n"
         "nbd_opt_meta_reply Received set meta context mapping of base:allocation to id 7\n"
         "nbd_receive_option_reply Received option reply 10 (set meta context), type 1 (ack), len "
         "0\n"
         "nbd_opt_info_go_start Attempting go for export 'disk'\n"
         "nbd_send_option_request Sending option request 7 (go), len 12\n"
         "nbd_receive_option_reply Received option reply 7 (go), type 3 (info), len 6\n"
         "nbd_opt_info_unknown Ignoring unknown info 1 (name)\n"
         "nbd_receive_option_reply Received option reply 7 (go), type 3 (info), len 14\n"
         "nbd_opt_info_block_size Block sizes are 0x200, 0x1000, 0x100000\n"
         "nbd_receive_option_reply Received option reply 7 (go), type 3 (info), len 12\n"
         "nbd_receive_negotiate_size_flags Size is 1048576, export flags 0x5\n"
         "nbd_receive_option_reply Received option reply 7 (go), type 1 (ack), len 0\n"
         "nbd_opt_info_go_success Export is ready after go request\n"},
        {"go_refused_then_list_and_export_name",
         cat({greet(FIXED_NO_ZEROES, 3),
              structured(),
              go_answered(nbd_option_reply(NBD_OPT_GO, NBD_REP_ERR_UNSUP)),
              {nbd_expect_option(NBD_OPT_LIST, ""),
               nbd_send(nbd_option_reply(NBD_OPT_LIST, NBD_REP_SERVER,
                                         nbd_server_data(NAME, "described"))),
               nbd_send(nbd_option_reply(NBD_OPT_LIST, NBD_REP_ACK))},
              export_name_answer(false)}),
         false, false,
         "nbd_receive_negotiate_name Requesting NBD export name 'disk'\n"
         "nbd_start_negotiate Receiving negotiation tlscreds=(nil) hostname=<null>\n"
         "nbd_receive_negotiate_magic Magic is 0x4e42444d41474943\n"
         "nbd_receive_negotiate_magic Magic is 0x49484156454f5054\n"
         "nbd_receive_negotiate_server_flags Global flags are 0x3\n"
         "nbd_send_option_request Sending option request 11 (extended headers), len 0\n"
         "nbd_receive_option_reply Received option reply 11 (extended headers), type 2147483649 "
         "(unsupported), len 0\n"
         "nbd_reply_err_ignored server failed request 11 (extended headers) with error 0x80000001 "
         "(unsupported), attempting fallback\n"
         "nbd_send_option_request Sending option request 8 (structured reply), len 0\n"
         "nbd_receive_option_reply Received option reply 8 (structured reply), type 1 (ack), len "
         "0\n"
         "nbd_opt_info_go_start Attempting go for export 'disk'\n"
         "nbd_send_option_request Sending option request 7 (go), len 10\n"
         "nbd_receive_option_reply Received option reply 7 (go), type 2147483649 (unsupported), "
         "len 0\n"
         "nbd_reply_err_ignored server failed request 7 (go) with error 0x80000001 (unsupported), "
         "attempting fallback\n"
         "nbd_receive_query_exports_start Querying export list for 'disk'\n"
         "nbd_send_option_request Sending option request 3 (list), len 0\n"
         "nbd_receive_option_reply Received option reply 3 (list), type 2 (server), len 17\n"
         "nbd_receive_list export list includes 'disk', description 'described'\n"
         "nbd_receive_option_reply Received option reply 3 (list), type 1 (ack), len 0\n"
         "nbd_receive_query_exports_success Found desired export name 'disk'\n"
         "nbd_send_option_request Sending option request 1 (export name), len 4\n"
         "nbd_receive_negotiate_size_flags Size is 1048576, export flags 0x5\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedNbdServer server(c.script);
        YIOChannelSocket *sioc = server.connect();
        // The highest mode is allowed, so both expected texts begin their options with extended
        // headers, number 11.
        NBDExportInfo info = {.request_sizes = c.request_sizes,
                              .name = const_cast<char *>(NAME.c_str()),
                              .mode = NBD_MODE_EXTENDED,
                              .base_allocation = c.base_allocation};
        // Starts only once the connection is up, so that the text begins with the negotiation.
        TraceCapture trace(events);
        ErrorCatch e;
        // Null credentials and host name give the "(nil)" and "<null>" in the expected text. The
        // output channel may be null here because no TLS is asked for.
        EXPECT_EQ(
            nbd_receive_negotiate(YIO_CHANNEL(sioc), nullptr, nullptr, nullptr, &info, &e.err),
            0)
            << e.text();
        // Taken before the channel is released, so nothing that happens while closing can get into
        // the text.
        EXPECT_EQ(trace.take(), c.trace);
        object_unref(OBJECT(sioc));
        EXPECT_EQ(server.finish(), "");
    }
}

} // namespace client_test
