/*
 * What `cryptsetup luksDump` prints, parsed: the header fields, the key
 * slots in order with their fields, and the volume key that
 * "--dump-volume-key" adds at the end (hex digits, lower case).
 *
 *     LuksDump d = parse_luks_dump(run_peer({"cryptsetup", "luksDump", path}).out);
 *     EXPECT_EQ(d.fields["Payload offset"], "4096");
 */
#ifndef TESTS_SUPPORT_LUKS_DUMP_H
#define TESTS_SUPPORT_LUKS_DUMP_H

#include <glib.h>

#include <map>
#include <string>
#include <vector>

/* What `cryptsetup luksDump` prints: the header fields and the slots in order. */
struct LuksDump {
    struct Slot {
        bool enabled = false;
        std::map<std::string, std::string> fields;
    };
    std::map<std::string, std::string> fields;
    std::vector<Slot> slots;
};

inline std::string luks_dump_trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t");
    size_t e = s.find_last_not_of(" \t");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

inline LuksDump parse_luks_dump(const std::string &text)
{
    LuksDump d;
    g_auto(GStrv) lines = g_strsplit(text.c_str(), "\n", -1);
    for (char **l = lines; *l; l++) {
        std::string line = *l;
        size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue; /* continuation of a salt or digest */
        }
        std::string key = luks_dump_trim(line.substr(0, colon)),
                    value = luks_dump_trim(line.substr(colon + 1));
        if (key.rfind("Key Slot ", 0) == 0) {
            d.slots.push_back({value == "ENABLED", {}});
        } else if (line[0] == '\t' && !d.slots.empty()) {
            d.slots.back().fields[key] = value;
        } else {
            d.fields[key] = value;
        }
    }
    return d;
}

/* The hex digits of the volume key that luksDump --dump-volume-key prints last. */
inline std::string luks_dumped_key(const std::string &text)
{
    size_t at = text.find("MK dump:");
    std::string out;
    for (size_t i = at == std::string::npos ? text.size() : at + 8; i < text.size(); i++) {
        if (g_ascii_isxdigit(text[i])) {
            out += g_ascii_tolower(text[i]);
        }
    }
    return out;
}

#endif
