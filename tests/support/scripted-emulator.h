/*
 * A scripted fake emulator for tests of the emulator driver: the Python
 * peer tests/probes/core/fake-emulator.py, started by the driver in place of
 * the stand-in. The test lists what the fake must receive on each socket
 * (compared byte for byte) and what it sends back; the fake also checks its
 * argument words and records the contents of descriptors passed to it.
 *
 *     ScriptedEmulator fake;
 *     fake.handshake().t_recv("inb 0x10\n").t_send("OK 0x5\n");
 *     YTestState *s = fake.start("");
 *     ...
 *     ytest_quit(s);
 *     EXPECT_EQ(fake.errors(), "");
 *
 * Needs FAKE_EMULATOR, the path of the installed fake, from the build.
 */
#ifndef TESTS_SUPPORT_SCRIPTED_EMULATOR_H
#define TESTS_SUPPORT_SCRIPTED_EMULATOR_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "probes/core/libytest.h"
#include "tests/support/build-paths.h"
#include "tests/support/temp-dir.h"
#include "yobject/json-parser.h"
#include "yobject/json-writer.h"
#include "yobject/ydict.h"
#include "yobject/ylist.h"
#include "yobject/ystring.h"

#define SCRIPTED_GREETING "{\"YMP\": {\"version\": {}, \"capabilities\": []}}\n"

class ScriptedEmulator {
public:
    ScriptedEmulator() : steps_(ylist_new())
    {
        const char *binary = getenv("YTEST_YOVA_BINARY");
        saved_binary_ = binary ? binary : "";
    }

    ~ScriptedEmulator()
    {
        yobject_unref(steps_);
        yobject_unref(report_);
        unsetenv("FAKE_EMULATOR_SCRIPT");
        unsetenv("FAKE_EMULATOR_ARGV");
        unsetenv("FAKE_EMULATOR_REPORT");
        setenv("YTEST_YOVA_BINARY", saved_binary_.c_str(), 1);
    }

    ScriptedEmulator(const ScriptedEmulator &) = delete;
    ScriptedEmulator &operator=(const ScriptedEmulator &) = delete;

    ScriptedEmulator &t_recv(const std::string &text) { return step("t_recv", text); }
    ScriptedEmulator &t_send(const std::string &text) { return step("t_send", text); }
    ScriptedEmulator &m_recv(const std::string &text) { return step("m_recv", text); }
    ScriptedEmulator &m_send(const std::string &text) { return step("m_send", text); }
    ScriptedEmulator &m_recv_fds(const std::string &text) { return step("m_recv_fds", text); }
    /* Takes a "dump-guest-memory" command and writes these bytes as its dump file. */
    ScriptedEmulator &m_recv_dump(const std::string &bytes)
    {
        g_autofree char *b64 = g_base64_encode((const guchar *)bytes.data(), bytes.size());
        return step("m_recv_dump", b64);
    }
    ScriptedEmulator &close_sockets() { return step("close", "yes"); }

    /* What every instance goes through before a test's own commands. */
    ScriptedEmulator &handshake()
    {
        return t_recv("endianness\n")
            .t_send("OK little\n")
            .m_send(SCRIPTED_GREETING)
            .m_recv("{\"execute\": \"ymp_capabilities\"}\n")
            .m_send("{\"return\": {}}\n");
    }

    void expect_argv(const std::vector<std::string> &argv)
    {
        YList *list = ylist_new();
        for (const std::string &word : argv) {
            ylist_append_str(list, word.c_str());
        }
        GString *json = yobject_to_json(YOBJECT(list));
        setenv("FAKE_EMULATOR_ARGV", json->str, 1);
        g_string_free(json, true);
        yobject_unref(list);
    }

    /*
     * Points the driver at the fake (or another name for it); the ytest_*
     * start functions, or a check program started with this environment,
     * then start it.
     */
    void install(const char *binary = FAKE_EMULATOR)
    {
        GString *json = yobject_to_json(YOBJECT(steps_));
        setenv("FAKE_EMULATOR_SCRIPT", json->str, 1);
        g_string_free(json, true);
        setenv("FAKE_EMULATOR_REPORT", report_path_.c_str(), 1);
        setenv("YTEST_YOVA_BINARY", binary, 1);
    }

    YTestState *start(const char *extra_args)
    {
        install();
        return ytest_init(extra_args);
    }

    /* Mismatches the fake found, one per line; empty when all went as scripted. */
    std::string errors() { return strings("errors"); }
    /* Contents of the descriptors the fake received, in order. */
    std::string fds() { return strings("fds"); }

private:
    ScriptedEmulator &step(const char *kind, const std::string &text)
    {
        YDict *dict = ydict_new();
        ydict_put_str(dict, kind, text.c_str());
        ylist_append_obj(steps_, YOBJECT(dict));
        return *this;
    }

    std::string strings(const char *key)
    {
        if (!report_) {
            gchar *contents = nullptr;
            if (!g_file_get_contents(report_path_.c_str(), &contents, nullptr, nullptr) ||
                !*contents) {
                g_free(contents);
                return "(no report from the fake emulator)";
            }
            report_ = yobject_to<YDict>(yobject_from_json(contents, &error_abort));
            g_free(contents);
        }
        std::string out;
        YList *list = ydict_get_ylist(report_, key);
        for (const YListEntry *e = list ? ylist_first(list) : nullptr; e; e = ylist_next(e)) {
            out += ystring_get_str(yobject_to<YString>(ylist_entry_obj(e)));
            out += "\n";
        }
        return out;
    }

    YList *steps_;
    YDict *report_ = nullptr;
    std::string saved_binary_;
    TempDir report_dir_;
    std::string report_path_ = report_dir_.path("report");
};

#endif
