/*
 * The lines of a qcow2 workload script (tests/block/formats/qcow2/qcow2-events.in): I/O
 * command interpreter lines, and the steps the interpreter has no command
 * for, on the qcow2 node of the backend:
 *
 *     snapshot create|goto|delete NAME     internal snapshots
 *     bitmap add|store|remove NAME         a persistent dirty bitmap of 4 KiB
 *                                          granularity, stored into the image
 *     empty                                the emptying of the image
 *     amend OPTIONS                        qcow2 amendment options
 *
 * Blank lines and lines starting with '#' do nothing. Shared by the test
 * that runs the script in its process and by yova-io-shell -W. Main thread
 * only, as the interpreter.
 */
#ifndef TESTS_SUPPORT_QCOW2_WORKLOAD_H
#define TESTS_SUPPORT_QCOW2_WORKLOAD_H

#include <errno.h>

#include <sstream>
#include <string>
#include <vector>

#include "block/formats/qcow2/qcow2-internal.h"
#include "block/graph/graph-lock.h"
#include "block/graph/snapshot.h"
#include "block/io/block-backend.h"
#include "block/io/co-wrappers.h"
#include "block/io/dirty-bitmap.h"
#include "block/monitor/yova-io-cmds.h"
#include "util/error.h"
#include "util/string-utils.h"
#include "util/yova-option.h"

enum class Qcow2WorkloadVerb {
    None, /* an interpreter line, or nothing */
    SnapshotCreate,
    SnapshotGoto,
    SnapshotDelete,
    BitmapAdd,
    BitmapStore,
    BitmapRemove,
    Empty,
    Amend,
};

struct Qcow2WorkloadStep {
    Qcow2WorkloadVerb verb = Qcow2WorkloadVerb::None;
    std::string arg;
};

inline std::vector<std::string> qcow2_workload_words(const std::string &line)
{
    std::vector<std::string> w;
    std::istringstream in(line);
    for (std::string word; in >> word;) {
        w.push_back(word);
    }
    return w;
}

/* The step a line names; verb None for an interpreter line. */
inline Qcow2WorkloadStep qcow2_workload_parse(const std::string &line)
{
    static const struct {
        const char *first, *second;
        Qcow2WorkloadVerb verb;
    } named[] = {
        {"snapshot", "create", Qcow2WorkloadVerb::SnapshotCreate},
        {"snapshot", "goto", Qcow2WorkloadVerb::SnapshotGoto},
        {"snapshot", "delete", Qcow2WorkloadVerb::SnapshotDelete},
        {"bitmap", "add", Qcow2WorkloadVerb::BitmapAdd},
        {"bitmap", "store", Qcow2WorkloadVerb::BitmapStore},
        {"bitmap", "remove", Qcow2WorkloadVerb::BitmapRemove},
    };
    std::vector<std::string> w = qcow2_workload_words(line);
    if (w.size() == 3) {
        for (const auto &n : named) {
            if (w[0] == n.first && w[1] == n.second) {
                return {n.verb, w[2]};
            }
        }
    }
    if (w.size() == 1 && w[0] == "empty") {
        return {Qcow2WorkloadVerb::Empty, ""};
    }
    if (w.size() == 2 && w[0] == "amend") {
        return {Qcow2WorkloadVerb::Amend, w[1]};
    }
    return {};
}

inline int qcow2_workload_snapshot_create(BlockDriverState *bs, const std::string &name)
{
    YOVASnapshotInfo sn = {};
    pstrcpy(sn.name, sizeof(sn.name), name.c_str());
    sn.date_sec = 1000000000;
    sn.icount = UINT64_MAX;
    return bdrv_snapshot_create(bs, &sn);
}

inline int qcow2_workload_snapshot_delete(BlockDriverState *bs, const std::string &name,
                                          Error **errp)
{
    YOVASnapshotInfo sn;
    if (!bdrv_snapshot_find_by_id_and_name(bs, nullptr, name.c_str(), &sn, errp)) {
        return -ENOENT;
    }
    bdrv_drained_begin(bs);
    int ret = bdrv_snapshot_delete(bs, sn.id_str, sn.name, errp);
    bdrv_drained_end(bs);
    return ret;
}

inline int qcow2_workload_bitmap_add(BlockDriverState *bs, const std::string &name,
                                     Error **errp)
{
    BdrvDirtyBitmap *b = bdrv_create_dirty_bitmap(bs, 4096, name.c_str(), errp);
    if (!b) {
        return -EINVAL;
    }
    bdrv_dirty_bitmap_set_persistence(b, true);
    return 0;
}

inline int qcow2_workload_bitmap_remove(BlockDriverState *bs, const std::string &name,
                                        Error **errp)
{
    int ret;
    {
        GRAPH_RDLOCK_GUARD_MAINLOOP();
        ret = bdrv_remove_persistent_dirty_bitmap(bs, name.c_str(), errp);
    }
    /* Gone from memory either way, so the close does not store it again. */
    if (BdrvDirtyBitmap *b = bdrv_find_dirty_bitmap(bs, name.c_str())) {
        bdrv_release_dirty_bitmap(b);
    }
    return ret;
}

inline int qcow2_workload_amend(BlockDriverState *bs, const std::string &options, Error **errp)
{
    YovaOpts *opts = yova_opts_create(&qcow2_amend_opts, nullptr, false, &error_abort);
    int ret = -EINVAL;
    if (yova_opts_do_parse(opts, options.c_str(), nullptr, errp)) {
        ret = qcow2_amend_options(bs, opts, nullptr, nullptr, false, errp);
    }
    yova_opts_del(opts);
    return ret;
}

/* Runs one of the steps of the workload's own (not None): 0 or a negative errno. */
inline int qcow2_workload_run(BlockBackend *blk, const Qcow2WorkloadStep &step,
                              Error **errp = nullptr)
{
    BlockDriverState *bs = blk_bs(blk);
    /* A node the driver gave up on takes no more requests. */
    if (!bs || !bs->drv) {
        return -ENOMEDIUM;
    }
    switch (step.verb) {
    case Qcow2WorkloadVerb::SnapshotCreate:
        return qcow2_workload_snapshot_create(bs, step.arg);
    case Qcow2WorkloadVerb::SnapshotGoto:
        return bdrv_snapshot_goto(bs, step.arg.c_str(), errp);
    case Qcow2WorkloadVerb::SnapshotDelete:
        return qcow2_workload_snapshot_delete(bs, step.arg, errp);
    case Qcow2WorkloadVerb::BitmapAdd:
        return qcow2_workload_bitmap_add(bs, step.arg, errp);
    case Qcow2WorkloadVerb::BitmapStore:
        return qcow2_store_persistent_dirty_bitmaps(bs, false, errp) ? 0 : -EIO;
    case Qcow2WorkloadVerb::BitmapRemove:
        return qcow2_workload_bitmap_remove(bs, step.arg, errp);
    case Qcow2WorkloadVerb::Empty:
        return blk_make_empty(blk, errp);
    case Qcow2WorkloadVerb::Amend:
        return qcow2_workload_amend(bs, step.arg, errp);
    case Qcow2WorkloadVerb::None:
        break;
    }
    return -EINVAL;
}

/* Whether a line does nothing: blank, or a comment. */
inline bool qcow2_workload_idle(const std::string &line)
{
    std::vector<std::string> w = qcow2_workload_words(line);
    return w.empty() || w[0][0] == '#';
}

/* Runs any line of a workload script: 0 or more on success, a negative errno on failure. */
inline int qcow2_workload_line(BlockBackend *blk, const std::string &line,
                               Error **errp = nullptr)
{
    if (qcow2_workload_idle(line)) {
        return 0;
    }
    Qcow2WorkloadStep step = qcow2_workload_parse(line);
    if (step.verb == Qcow2WorkloadVerb::None) {
        return yovaio_command(blk, line.c_str());
    }
    return qcow2_workload_run(blk, step, errp);
}

#endif
