/*
 * The trace-point generator refuses events files it cannot turn into
 * trace points, naming the file and line, so a bad line stops the build
 * instead of producing a header that misprints.
 */
#include <gtest/gtest.h>
#include <glib.h>

#include <string.h>

#include <string>

#include "tests/support/build-paths.h"
#include "tests/support/peer.h"
#include "tests/support/temp-dir.h"

namespace tracetool_test {

// Writes an events file, runs the generator on it as a separate process and judges it by exit
// status, messages and generated header.
class Tracetool : public ::testing::Test {
protected:
    /* Runs the generator on text; returns its exit status, its stderr in err. */
    int run(const char *text, std::string *err)
    {
        std::string events = dir_.path("trace-events");
        // The length -1 means that text ends at its NUL. A second run in the same test replaces
        // the file.
        EXPECT_TRUE(g_file_set_contents(events.c_str(), text, -1, NULL));

        // The source name is given apart from the real path, so messages start with
        // "test/trace-events" and not with a temporary directory.
        PeerResult r = run_peer({
            YOVA_PYTHON3,
            YOVA_TRACETOOL,
            "--group",
            "test",
            "--rank",
            "0",
            "--events",
            events,
            "--source-name",
            "test/trace-events",
            "--include",
            "test/trace.h",
            "--header",
            dir_.path("trace.h"),
            "--source",
            dir_.path("trace.cc"),
        });
        // An EXPECT, since ASSERT macros cannot be used in a function that returns a value.
        EXPECT_TRUE(r.started) << r;
        *err = r.err;
        return r.status;
    }

    TempDir dir_;
};

TEST_F(Tracetool, accepts_comments_blank_lines_and_events_without_arguments)
{
    std::string err;
    // After C unescaping, the last format holds \"q\", which tests escaped quotes inside a format.
    EXPECT_EQ(run("# comment\n\nfirst(void) \"no args\"\nsecond() \"none either\"\n"
                  "third(const char *name, void *p, uint64_t n) \"%s %p %lu \\\"q\\\"\"\n",
                  &err),
              0)
        << err;
}

TEST_F(Tracetool, accepts_capitals_inside_a_name_and_an_empty_format)
{
    std::string err;
    ASSERT_EQ(run("file_FindMedia(void) \"\"\n", &err), 0) << err;

    g_autofree char *header = NULL;
    ASSERT_TRUE(g_file_get_contents(dir_.path("trace.h").c_str(), &header, NULL, NULL));
    // The switch name is in capitals throughout, while the function and the printed name keep
    // their case.
    EXPECT_NE(strstr(header, "extern uint16_t _TRACE_FILE_FINDMEDIA_DSTATE;"), nullptr)
        << header;
    EXPECT_NE(strstr(header, "static inline void trace_file_FindMedia(void)"), nullptr)
        << header;
    EXPECT_NE(strstr(header, "yova_log(\"file_FindMedia \" \"\" \"\\n\");"), nullptr) << header;
}

TEST_F(Tracetool, refuses_what_it_cannot_generate)
{
    static const struct {
        const char *text, *message;
    } cases[] = {
        {"ok(int a) \"%d\"\nbroken line\n", "test/trace-events:2: not an event line"},
        {"Upper(int a) \"%d\"\n", "test/trace-events:1: not an event line"},
        {"no_format(int a)\n", "test/trace-events:1: not an event line"},
        {"twice(int a) \"%d\"\ntwice(int b) \"%d\"\n",
         "test/trace-events:2: event \"twice\" listed twice"},
        {"same_Switch(void) \"\"\nsame_switch(void) \"\"\n",
         "test/trace-events:2: event \"same_switch\" has the switch of \"same_Switch\""},
        {"bad_arg(int) \"%d\"\n", "test/trace-events:1: cannot read argument \"int\""},
    };
    for (const auto &c : cases) {
        std::string err;
        // The status must be nonzero as well, since that is what stops a build.
        EXPECT_NE(run(c.text, &err), 0) << c.text;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
}

} // namespace tracetool_test
