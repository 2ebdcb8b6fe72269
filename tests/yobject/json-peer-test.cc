/*
 * The parser and writer against independent peers: Python's json module
 * writes samples that must parse to the values it describes, loads our
 * output back to the same samples, and jq must accept and agree with what
 * we write.
 */
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/build-paths.h"
#include "tests/support/error.h"
#include "tests/support/python-peer.h"
#include "tests/support/temp-dir.h"
#include "yobject/json-parser.h"
#include "yobject/json-writer.h"
#include "yobject/ybool.h"
#include "yobject/ydict.h"
#include "yobject/ylist.h"
#include "yobject/ynull.h"
#include "yobject/ynum.h"
#include "yobject/ystring.h"

namespace json_peer_test {

namespace {

const char JQ[] = "jq";
const char PEER_SCRIPT[] = YOVA_SOURCE_ROOT "/tests/yobject/json-peer.py";

// Decodes two hex digits per byte, so c3a9 gives the bytes C3 A9; a leftover single digit is
// ignored. Hex keeps texts with line breaks on one line of the exchange with the script.
std::string from_hex(const std::string &hex)
{
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += (char)std::stoi(hex.substr(i, 2), nullptr, 16);
    }
    return bytes;
}

std::string to_hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    // The unsigned type matters: a byte such as C3 in a signed char would be negative and index
    // outside the digits.
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

/* Builds the value a sample's description names, without the JSON parser. */
class DescReader {
public:
    explicit DescReader(const std::string &desc) : in_(desc) {}

    // Reads one value in prefix order: a type character, a separator and an argument. Containers
    // give a count and then that many children, which the recursive calls take from the same
    // stream, so {:1 k:61 i:5 builds {"a": 5}. The caller owns the returned object.
    YObject *value()
    {
        std::string tok;
        in_ >> tok;
        std::string arg = tok.size() > 2 ? tok.substr(2) : "";
        switch (tok[0]) {
        case 'n':
            return YOBJECT(ynull());
        case 't':
            return YOBJECT(ybool_from_bool(true));
        case 'f':
            return YOBJECT(ybool_from_bool(false));
        case 'i':
            return YOBJECT(ynum_from_int(std::stoll(arg)));
        case 'u':
            return YOBJECT(ynum_from_uint(std::stoull(arg)));
        case 'd': {
            // The double comes as the hex of its 64 bits, so no decimal rounding can creep in:
            // 3ff0000000000000 is exactly 1.0.
            uint64_t bits = std::stoull(arg, nullptr, 16);
            double d;
            memcpy(&d, &bits, sizeof(d));
            return YOBJECT(ynum_from_double(d));
        }
        case 's':
            return YOBJECT(ystring_from_str(from_hex(arg).c_str()));
        case '[': {
            YList *list = ylist_new();
            for (int n = std::stoi(arg); n > 0; n--) {
                ylist_append_obj(list, value());
            }
            return YOBJECT(list);
        }
        case '{': {
            YDict *dict = ydict_new();
            for (int n = std::stoi(arg); n > 0; n--) {
                std::string key;
                in_ >> key;
                EXPECT_EQ(key.substr(0, 2), "k:");
                std::string k = from_hex(key.substr(2));
                ydict_put_obj(dict, k.c_str(), value());
            }
            return YOBJECT(dict);
        }
        }
        // Reached for an unknown token and also at the end of the stream, where tok is empty and
        // tok[0] is a zero byte.
        ADD_FAILURE() << "bad description token " << tok;
        return YOBJECT(ynull());
    }

private:
    std::istringstream in_;
};

struct Sample {
    std::string name;
    std::vector<std::string> texts;
    std::string desc;
};

class JsonPeerTest : public testing::Test {
protected:
    // A sample line opens a record and the json and desc lines after it fill the newest one, so
    // that order is required. A sample may have several json lines, which all stand for the one
    // value in its desc line.
    void SetUp() override
    {
        REQUIRE_PEER(PYTHON3);
        PeerResult r = run_peer({PYTHON3, PEER_SCRIPT, "samples"});
        ASSERT_TRUE(r.ok()) << r;
        std::istringstream lines(r.out);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.rfind("sample ", 0) == 0) {
                samples_.push_back({line.substr(7), {}, ""});
            } else if (line.rfind("json ", 0) == 0) {
                samples_.back().texts.push_back(from_hex(line.substr(5)));
            } else if (line.rfind("desc ", 0) == 0) {
                samples_.back().desc = line.substr(5);
            }
        }
        // Guards against an empty or shortened sample list, with which the loops of the tests
        // would pass while checking little.
        ASSERT_GE(samples_.size(), 8u);
    }

    std::vector<Sample> samples_;
};

std::string write(const YObject *obj, bool pretty)
{
    GString *text = yobject_to_json_pretty(obj, pretty);
    std::string out(text->str, text->len);
    g_string_free(text, TRUE);
    return out;
}

TEST_F(JsonPeerTest, python_output_parses_to_the_described_values)
{
    for (const auto &s : samples_) {
        YRef<YObject> want(DescReader(s.desc).value());
        for (const auto &text : s.texts) {
            Error *err = nullptr;
            YRef<YObject> got(yobject_from_json(text.c_str(), &err));
            ASSERT_EQ(err, nullptr) << s.name << ": " << take_error(err);
            EXPECT_TRUE(yobject_is_equal(got.get(), want.get()))
                << s.name << ": " << text.substr(0, 200);
        }
    }
}

TEST_F(JsonPeerTest, python_loads_our_output_back_to_the_samples)
{
    std::string lines;
    for (const auto &s : samples_) {
        YRef<YObject> value(DescReader(s.desc).value());
        // Each value goes out twice, compact and pretty, which is where the factor 2 below comes
        // from; hex hides the line breaks of the pretty form.
        lines += to_hex(write(value.get(), false)) + "\n";
        lines += to_hex(write(value.get(), true)) + "\n";
    }
    TempDir dir;
    std::string file = dir.path("ours");
    ASSERT_TRUE(g_file_set_contents(file.c_str(), lines.data(), lines.size(), nullptr));
    PeerResult r = run_peer({PYTHON3, PEER_SCRIPT, "check", file});
    EXPECT_TRUE(r.ok()) << r << r.out;
    EXPECT_EQ(r.out,
              "checked " + std::to_string(2 * samples_.size()) + " texts, 0 mismatches\n");
}

TEST_F(JsonPeerTest, jq_accepts_our_output_and_reads_the_same_values)
{
    REQUIRE_PEER(JQ);
    std::string ours, python;
    for (const auto &s : samples_) {
        if (s.name.rfind("deep", 0) == 0) {
            continue; /* beyond jq's own nesting limit of 256 */
        }
        YRef<YObject> value(DescReader(s.desc).value());
        ours += write(value.get(), false) + "\n" + write(value.get(), true) + "\n";
        // The same text goes in twice, to pair with the two forms written above.
        python += s.texts[0] + "\n" + s.texts[0] + "\n";
    }
    /* Strings that only our writer can hold: invalid UTF-8 and controls. */
    YRef<YList> odd(ylist_new());
    ylist_append_str(odd.get(), "bad \xFF\xC1\x81 utf-8 \x01\x7F\xC0\x80");
    ours += write(YOBJECT(odd.get()), true) + "\n";
    python += "[\"bad \\ufffd\\ufffd utf-8 \\u0001\\u007f\\u0000\"]\n";

    // -S sorts the keys and -c prints one line per value, so key order and layout drop out of the
    // comparison.
    PeerResult a = run_peer({JQ, "-S", "-c", "."}, {.input = ours});
    PeerResult b = run_peer({JQ, "-S", "-c", "."}, {.input = python});
    ASSERT_TRUE(a.ok()) << a;
    ASSERT_TRUE(b.ok()) << b;
    // Two lines per sample, less four for the two deep samples skipped, plus one for odd: eight
    // samples would give 13. Adding or removing a deep sample in the script means changing the 4.
    EXPECT_EQ(std::count(a.out.begin(), a.out.end(), '\n'), 2 * (long)samples_.size() - 4 + 1);
    EXPECT_EQ(a.out, b.out);
}

} // namespace

} // namespace json_peer_test
