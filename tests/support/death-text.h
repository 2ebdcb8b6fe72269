/*
 * A literal text as a death-test pattern: the characters that patterns
 * give a meaning are escaped, so an assertion's expression (parentheses,
 * operators, '|') is matched as it is printed.
 *
 *   EXPECT_DEATH(f(), death_text("!(features & BAD)"));
 */
#ifndef TESTS_SUPPORT_DEATH_TEXT_H
#define TESTS_SUPPORT_DEATH_TEXT_H

#include <string.h>

#include <string>

inline std::string death_text(const char *text)
{
    std::string out;
    for (const char *c = text; *c; c++) {
        if (strchr("()[]{}*+?.|^$\\", *c)) {
            out += '\\';
        }
        out += *c;
    }
    return out;
}

#endif
