/*
 * The image-format kit's Python fixtures: one module per format under
 * tests/support/fixtures/ (qcow2.py, ...), each written from the published
 * on-disk description of its format and never from our drivers, run under
 * /usr/bin/python3 (the interpreter that sees Debian's Python packages).
 * A module writes small images, well-formed or broken on purpose, and
 * parses what a driver wrote; its docstring lists its commands.
 *
 *     REQUIRE_FORMAT_FIXTURE("qcow2");
 *     PeerResult r = run_format_fixture("qcow2", {"parse", path});
 *     ASSERT_TRUE(r.ok()) << r;
 *     YObject *header = format_fixture_json(r);        // yobject_unref when done
 *
 * Modules that need packages beyond the standard library name them in
 * format_fixture_modules() below, so REQUIRE_FORMAT_FIXTURE can say which
 * Debian package is missing.
 */
#ifndef TESTS_SUPPORT_FORMAT_FIXTURES_H
#define TESTS_SUPPORT_FORMAT_FIXTURES_H

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/build-paths.h"
#include "tests/support/python-peer.h"
#include "yobject/json-parser.h"
#include "yobject/ydict.h"
#include "yobject/ylist.h"
#include "yobject/yobject.h"

/* tests/support/fixtures/<module>.py of this checkout. */
inline std::string format_fixture_path(const char *module)
{
    return std::string(YOVA_SOURCE_ROOT) + "/tests/support/fixtures/" + module + ".py";
}

/* The Python modules (and their Debian packages) a fixture module imports beyond the standard library. */
inline std::vector<std::pair<std::string, std::string>>
format_fixture_modules(const char *module)
{
    if (std::string(module) == "qcow2") {
        return {{"zstandard", "python3-zstandard"}, {"cryptography", "python3-cryptography"}};
    }
    return {};
}

/*
 * What the fixture module lacks to run ("" when nothing), asked once per
 * module and process: every test of a format asks, and starting the
 * interpreter costs more than most of those tests.
 */
inline std::string format_fixture_missing(const char *module)
{
    static std::map<std::string, std::string> known;
    auto it = known.find(module);
    if (it != known.end()) {
        return it->second;
    }
    std::string missing;
    if (!peer_installed(PYTHON3)) {
        missing = "python3 is not installed";
    }
    for (const auto &[mod, pkg] : format_fixture_modules(module)) {
        if (missing.empty() && !python_has_module(mod)) {
            missing = pkg + " is not installed";
        }
    }
    known[module] = missing;
    return missing;
}

/* The interpreter and what the fixture module needs, or PEER_MISSING. */
#define REQUIRE_FORMAT_FIXTURE(module) \
    do { \
        std::string missing_ = format_fixture_missing(module); \
        if (!missing_.empty()) { \
            PEER_MISSING(missing_); \
        } \
    } while (0)

/* Runs "<module>.py args..." under PYTHON3. */
inline PeerResult run_format_fixture(const char *module, const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {PYTHON3, format_fixture_path(module)};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_peer(argv);
}

/* The JSON a fixture printed, as a value tree (null, with a test failure, when it is no JSON). */
inline YObject *format_fixture_json(const PeerResult &r)
{
    Error *err = nullptr;
    YObject *obj = yobject_from_json(r.out.c_str(), &err);
    if (!obj) {
        ADD_FAILURE() << "fixture output is no JSON: " << r.out;
        error_free(err);
    }
    return obj;
}

/* A 64-bit table word that a fixture printed as hex text. */
inline uint64_t format_fixture_word(const char *hex)
{
    return g_ascii_strtoull(hex, nullptr, 16);
}

#endif
