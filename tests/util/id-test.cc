/*
 * Identifiers: the well-formedness rule and generated identifiers.
 */
#include "util/id.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>

namespace id_test {

// Only ASCII letters may come first. Digits, '.', '-' and '_' are accepted after that, so
// "a1.b-c_d" passes while "1a" and "_a" fail. The last case is a word whose accented letters are
// UTF-8 bytes outside ASCII, and it is refused too.
TEST(Id, wellformed_identifiers_start_with_a_letter)
{
    static const struct {
        const char *id;
        bool ok;
    } cases[] = {
        {"a", true},    {"a1.b-c_d", true}, {"Z9", true},        {"", false},
        {"1a", false},  {"-a", false},      {"a b", false},      {"_a", false},
        {"a/b", false}, {"a,b", false},     {"#block01", false}, {"\xc3\xa9t\xc3\xa9", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(id_wellformed(c.id), c.ok) << c.id;
    }
}

TEST(Id, generated_identifiers_count_per_kind)
{
    static const struct {
        IdSubSystems kind;
        const char *word;
    } kinds[] = {
        {ID_YDEV, "ydev"},
        {ID_BLOCK, "block"},
        {ID_CHR, "chr"},
        {ID_NET, "net"},
    };
    for (const auto &k : kinds) {
        // The pattern wants the count right after the word, then exactly two more digits, so
        // "#block042" would fit n = 0. Counts must start at 0 for each kind, so nothing may
        // generate identifiers in this process before this test.
        for (int n = 0; n < 2; n++) {
            g_autofree char *id = id_generate(k.kind);
            std::string expected =
                "^#" + std::string(k.word) + std::to_string(n) + "[0-9][0-9]$";
            EXPECT_TRUE(g_regex_match_simple(expected.c_str(), id, (GRegexCompileFlags)0,
                                             (GRegexMatchFlags)0))
                << id;
            // The leading '#' breaks the letter-first rule, so a generated identifier can't equal
            // a well-formed one.
            EXPECT_FALSE(id_wellformed(id));
        }
    }
}

TEST(IdDeathTest, unknown_kind_stops_the_program)
{
    EXPECT_DEATH(id_generate(ID_MAX), "ID_MAX");
    EXPECT_DEATH(id_generate((IdSubSystems)-1), "ID_MAX");
}

} // namespace id_test
