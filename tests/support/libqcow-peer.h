/*
 * libqcow (20201213) as a test peer: `qcowinfo` of libqcow-utils, a qcow2
 * reader written apart from ours, reports an image's header fields one
 * "name : value" line each.
 *
 *     PeerResult run;
 *     std::map<std::string, std::string> info = qcowinfo_fields(path, &run);
 *     ASSERT_TRUE(run.ok()) << run;
 *     EXPECT_EQ(info["Format version"], "3");
 *
 * The Python binding (python3-libqcow, module pyqcow) runs under
 * /usr/bin/python3 through python-peer.h.
 */
#ifndef TESTS_SUPPORT_LIBQCOW_PEER_H
#define TESTS_SUPPORT_LIBQCOW_PEER_H

#include <map>
#include <string>

#include "tests/support/peer.h"

/*
 * qcowinfo's fields of the image at path by name ("Format version",
 * "Media size", "Encryption method", "Backing filename", "Number of
 * snapshots"); none when it refused the image. The whole run goes to *run
 * when given.
 */
inline std::map<std::string, std::string> qcowinfo_fields(const std::string &path,
                                                          PeerResult *run = nullptr)
{
    PeerResult r = run_peer({"qcowinfo", path});
    std::map<std::string, std::string> fields;
    size_t start = 0;
    while (start < r.out.size()) {
        size_t end = r.out.find('\n', start);
        std::string line = r.out.substr(start, end - start);
        start = end == std::string::npos ? r.out.size() : end + 1;
        /* "\tMedia size\t\t: 1.0 MiB (1048576 bytes)" */
        size_t colon = line.find("\t: ");
        if (line.empty() || line[0] != '\t' || colon == std::string::npos) {
            continue;
        }
        size_t key_end = line.find_last_not_of('\t', colon);
        fields[line.substr(1, key_end)] = line.substr(colon + 3);
    }
    if (run) {
        *run = r;
    }
    return fields;
}

#endif
