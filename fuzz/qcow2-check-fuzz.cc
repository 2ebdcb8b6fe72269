/*
 * libFuzzer target for the qcow2 image check and its repairs over an
 * in-memory node of the test block driver. Each input is a whole image,
 * zero-padded to whole clusters, its disk cut to at most 1 MiB (see
 * qcow2-fuzz.h):
 *   - a check with BDRV_FIX_ERRORS | BDRV_FIX_LEAKED on a writable
 *     check-mode open: it returns 0 only when it left no corruption, and
 *     -EIO without a check error when it left only corruptions it has no
 *     repair for. In both cases (no check error counted, which some steps
 *     count and go on) a second check without repairs of what it left must
 *     return 0 and find no leak, no check error and no more corruptions
 *     than the first one left, every one of them a finding the check has
 *     no repair for (listed below);
 *   - then the input as a dirty image (the dirty bit set on version 3)
 *     opened writable outside check mode, which repairs it with the same
 *     check (findings without repair do not fail it); when the open succeeded, a
 *     check without repairs of what the close left finds no leak, no check
 *     error and only findings without repair.
 * Checks compare stored counts only below the file's end; count findings
 * on clusters past the end the file had before a repair are not held
 * against it (see sort_findings). Images whose tables may overlap are
 * exempt (see shared_clusters). Checks print their findings; the text is
 * kept (Qcow2FuzzStderr) to sort them. Opens and checks may fail; after
 * every input no node may be left. Any broken rule aborts, printing the
 * texts of both checks.
 *
 * Seeds: /usr/bin/python3 fuzz/qcow2-seeds.py.
 */
#include <errno.h>
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

#include "block/formats/qcow2/qcow2-messages.h"
#include "fuzz/qcow2-fuzz.h"

namespace {

constexpr size_t INPUT_CAP = 256 * 1024;
constexpr uint64_t DISK_CAP = 1024 * 1024;

Qcow2Fuzz q{{"qcow2-check-fuzz", "qcow2", {}}, DISK_CAP};

/*
 * Findings the check counts as corruptions and has no repair for: reserved
 * bits in L1 and L2 entries, a compressed entry's copied flag or subcluster
 * bitmap, a compressed entry with an external data file, an unaligned data
 * cluster, contradicting subcluster bits, snapshots with an external data
 * file, snapshot L1 tables that cannot be walked, an unaligned L2 table,
 * and a table or cluster one cluster or more past the end of the file. The
 * same set is pinned by the tests of tests/block/formats/qcow2/qcow2-check-test.cc.
 */
const char *const UNREPAIRABLE[] = {
    QCOW2_MSG_CHECK_L1_RESERVED,
    QCOW2_MSG_CHECK_L2_RESERVED,
    QCOW2_MSG_CHECK_COMPRESSED_COPIED,
    QCOW2_MSG_CHECK_COMPRESSED_BITMAP,
    QCOW2_MSG_CHECK_COMPRESSED_DATA_FILE,
    QCOW2_MSG_CHECK_DATA_UNALIGNED,
    QCOW2_MSG_CHECK_BITMAP_CORRUPTED,
    QCOW2_MSG_CHECK_UNALLOCATED_BITMAP,
    QCOW2_MSG_CHECK_SNAPSHOTS_DATA_FILE,
    QCOW2_MSG_CHECK_SNAPSHOT_L1_UNALIGNED,
    QCOW2_MSG_CHECK_SNAPSHOT_L1_TOO_LARGE,
    QCOW2_MSG_CHECK_L2_TABLE_UNALIGNED,
    QCOW2_MSG_IMRT_PAST_END,
};

/* Whether line is what the printf format prints: its literal pieces in order, anchored at both ends. */
bool printed_by(const std::string &line, const char *format)
{
    std::vector<std::string> pieces(1);
    for (const char *p = format; *p; p++) {
        if (*p != '%') {
            pieces.back() += *p;
            continue;
        }
        /* Skip flags, width, length and the conversion letter. */
        while (p[1] && !strchr("diouxXsc", p[1])) {
            p++;
        }
        if (p[1]) {
            p++;
        }
        pieces.emplace_back();
    }
    std::string text = line + "\n";
    if (text.compare(0, pieces.front().size(), pieces.front()) != 0) {
        return false;
    }
    size_t at = pieces.front().size();
    for (size_t i = 1; i < pieces.size(); i++) {
        size_t found =
            i + 1 == pieces.size() ? text.rfind(pieces[i]) : text.find(pieces[i], at);
        if (found == std::string::npos || found < at) {
            return false;
        }
        at = found + pieces[i].size();
    }
    return at == text.size();
}

/*
 * The findings of a check without repairs, sorted: those without repair,
 * and the count mismatches ("ERROR" a corruption, "Leaked" a leak) of
 * clusters at or past end_cluster. The check compares stored counts only
 * below the file's end, so counts a repair exposed by growing the file
 * were never before it; they are not the repair's doing.
 */
struct Findings {
    int unrepairable = 0;
    int corruptions_past_end = 0;
    int leaks_past_end = 0;
    int space_leaks = 0;
};

Findings sort_findings(const std::string &text, uint64_t end_cluster)
{
    Findings f;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        for (const char *format : UNREPAIRABLE) {
            if (printed_by(line, format)) {
                f.unrepairable++;
                break;
            }
        }
        if (printed_by(line, QCOW2_MSG_CHECK_SPACE_LEAKED)) {
            f.space_leaks++;
        }
        char prefix[16];
        unsigned long cluster, stored, referenced;
        if (sscanf(line.c_str(), "%15s cluster %lu refcount=%lu reference=%lu", prefix,
                   &cluster, &stored, &referenced) == 4 &&
            cluster >= end_cluster) {
            if (strcmp(prefix, QCOW2_CHECK_LEAKED) == 0) {
                f.leaks_past_end++;
            } else if (strcmp(prefix, QCOW2_CHECK_ERROR) == 0) {
                f.corruptions_past_end++;
            }
        }
    }
    return f;
}

/*
 * Whether a repairing check's findings show a cluster referenced more than
 * once but counted less, or more often than the refcount width can count
 * (with 1-bit counts, more than once), or a refcount block counted more
 * than once, or it reported its rebuilt structure still broken. Tables may then overlap each
 * other or the header (the check cannot tell such a cluster from a shared
 * one that lost a count, and raises its count), and a repair that writes
 * one of them changes what another reads: a second check then finds other
 * things. The rule is not applied to such images.
 */
bool shared_clusters(const std::string &text)
{
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        char prefix[16];
        unsigned long cluster, stored, referenced;
        if (sscanf(line.c_str(), "%15s cluster %lu refcount=%lu reference=%lu", prefix,
                   &cluster, &stored, &referenced) == 4 &&
            referenced >= 2 && stored < referenced) {
            return true;
        }
        if (printed_by(line, QCOW2_MSG_CHECK_REFBLOCK_REFCOUNT) ||
            printed_by(line, QCOW2_MSG_CHECK_STILL_BROKEN) ||
            printed_by(line, QCOW2_MSG_IMRT_OVERFLOW)) {
            return true;
        }
    }
    return false;
}

std::string counts(const Qcow2FuzzCheck &c)
{
    char s[160];
    snprintf(s, sizeof(s),
             "opened=%d ret=%d corruptions=%" PRId64 " leaks=%" PRId64 " check_errors=%" PRId64
             " corruptions_fixed=%" PRId64 " leaks_fixed=%" PRId64,
             c.opened, c.ret, c.res.corruptions, c.res.leaks, c.res.check_errors,
             c.res.corruptions_fixed, c.res.leaks_fixed);
    return s;
}

[[noreturn]] void fail(const char *what, const Qcow2FuzzCheck &first,
                       const Qcow2FuzzCheck &next)
{
    fprintf(stderr, "--- first check: %s\n%s--- next check: %s\n%s", counts(first).c_str(),
            first.text.c_str(), counts(next).c_str(), next.text.c_str());
    q.fz.fail(what);
}

/*
 * What a repair left, as a check without repairs sees it: no check error,
 * no leak, and no corruption but those without repair; with a repairing
 * check's result, no more corruptions than it left. Findings on clusters
 * at or past end_cluster, the file's end before the repair, do not count.
 */
void expect_only_unrepairable(const Qcow2FuzzCheck &before, const Qcow2FuzzCheck &next,
                              uint64_t end_cluster, bool compare_counts)
{
    if (!next.opened) {
        fail("a repaired image does not open for a check", before, next);
    }
    if (next.ret != 0 || next.res.check_errors != 0) {
        fail("a check of a repaired image fails", before, next);
    }
    Findings f = sort_findings(next.text, end_cluster);
    /*
     * The space past the last used cluster is measured before the repair
     * frees anything: clusters it frees at the end (an old refcount
     * structure, leaks) leave space that only the next check sees.
     */
    bool freed = before.text.find(QCOW2_CHECK_REPAIRING) != std::string::npos;
    if (next.res.leaks != f.leaks_past_end + (freed ? f.space_leaks : 0)) {
        fail("a repaired image has leaks", before, next);
    }
    int64_t corruptions = next.res.corruptions - f.corruptions_past_end;
    if (corruptions != f.unrepairable) {
        fail("a repaired image has corruptions a repair should have fixed", before, next);
    }
    if (compare_counts && corruptions > before.res.corruptions) {
        fail("a second check finds corruptions the repairing check did not leave", before,
             next);
    }
}

/* The first cluster index at or past the end of image, when its header names a cluster size. */
uint64_t end_cluster(const std::vector<uint8_t> &image)
{
    uint32_t bits = qcow2_ld_be32(&image[QCOW2_FUZZ_CLUSTER_BITS]);
    if (bits < MIN_CLUSTER_BITS || bits > QCOW2_FUZZ_LARGEST_BITS) {
        return UINT64_MAX;
    }
    return (image.size() + ((size_t)1 << bits) - 1) >> bits;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    q.init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < QCOW2_FUZZ_FIELDS_END || size > INPUT_CAP) {
        return 0;
    }
    std::vector<uint8_t> image = q.start(data, size);

    Qcow2FuzzCheck repair = qcow2_fuzz_check(q, image, BDRV_FIX_ERRORS | BDRV_FIX_LEAKED);
    if (repair.opened && repair.ret == 0 && repair.res.corruptions) {
        fail("a repair that left corruptions reports success", repair, repair);
    }
    /* Only corruptions left: the repair fails, and what it did is judged all the same. */
    bool left_corruptions = repair.ret == -EIO && repair.res.corruptions;
    if (repair.opened && (repair.ret == 0 || left_corruptions) &&
        repair.res.check_errors == 0 && !shared_clusters(repair.text)) {
        Qcow2FuzzCheck next = qcow2_fuzz_check(q, q.image(), 0);
        expect_only_unrepairable(repair, next, end_cluster(image), true);
    }
    q.fz.finish();

    /* The same input left dirty: a writable open repairs it. */
    if (qcow2_ld_be32(&image[QCOW2_FUZZ_VERSION]) >= 3) {
        uint64_t incompatible = qcow2_ld_be64(&image[QCOW2_FUZZ_INCOMPATIBLE]);
        qcow2_st_be64(&image[QCOW2_FUZZ_INCOMPATIBLE], incompatible | QCOW2_INCOMPAT_DIRTY);
        q.reset_files();
        Qcow2FuzzCheck opening;
        {
            Qcow2FuzzStderr out;
            BlockDriverState *bs = q.open(image, BDRV_O_RDWR);
            opening.opened = bs != nullptr;
            if (bs) {
                q.close(bs);
            }
            opening.text = out.take();
        }
        if (opening.opened && !shared_clusters(opening.text)) {
            Qcow2FuzzCheck next = qcow2_fuzz_check(q, q.image(), 0);
            expect_only_unrepairable(opening, next, end_cluster(image), false);
        }
        q.fz.finish();
    }
    return 0;
}
