/*
 * yova-io-shell: a test-only front end of the I/O command interpreter. It
 * opens one backend, reads command lines from standard input (or takes them
 * from -c arguments), hands each to yovaio_command and exits with 0 when
 * every command returned 0 or more and no asynchronous request failed
 * (yovaio_aio_failures, counted once all have completed), 1 otherwise, 2
 * for a bad command line or a backend that does not open.
 *
 *     yova-io-shell [-n] [-m] [-r] [-S step_ns] [-F file] [-j object] [-o options]
 *                   [-c line]...
 *     yova-io-shell -C format [-O create-options] file [size]
 *     yova-io-shell -M format [-O create-options] [-r] [-F file] [-o options]
 *     yova-io-shell -k [-R leaks|all] -o options
 *
 *     -n          no backend: commands that need one are refused
 *     -m          misaligned I/O buffers (yovaio_misalign)
 *     -o options  the backend's node, opened from an option string
 *                 ("driver=test-mem,size=1M"); without it the backend
 *                 has no node
 *     -r          open that node read-only (else read-write)
 *     -j object   a user-creatable object made before the node opens, from
 *                 its type and properties ("secret,id=k0,file=/path/key",
 *                 the key of an encrypted image); repeatable
 *     -F file     the test drivers keep their data in this host file
 *     -S step_ns  every reading of the monotonic clock first moves it on by
 *                 step_ns, so each timed command takes exactly one step
 *     -c line     run this line; repeatable, in order; no standard input then
 *     -k          check mode: open the node for an image check (read-only
 *                 unless repairing), check it instead of running commands,
 *                 and print the result's counts on standard output, one
 *                 "name=value" line each, after the findings on standard
 *                 error; exits 0 when the check returned 0, else 1
 *     -R what     in check mode, repair "leaks" or "all" (leaks and errors)
 *     -s op       snapshot mode: instead of command lines, one operation on
 *                 the internal snapshots of the backend's node:
 *                 "create=NAME", "list", "apply=ID_OR_NAME" or
 *                 "delete=ID_OR_NAME"
 *     -a options  amends the node -o describes with its format's amendment
 *                 options ("compat=0.10,refcount_bits=16"); exits with 0 on
 *                 success, 1 with the reason on standard error
 *     -W          workload mode: the lines may also be comments and the
 *                 steps of a qcow2 workload script that the interpreter has
 *                 no command for (tests/support/qcow2-workload.h:
 *                 snapshots, bitmaps, emptying, amendment)
 *
 * Two modes run no commands:
 *     -C format   creates the image file in format, with the creation
 *                 options of the format and of the file's protocol
 *                 ("cluster_size=64k,compat=1.1") and the size (suffixes
 *                 allowed), as creation from an option string does
 *     -M format   measures a new image of format with those creation
 *                 options ("size=1G" among them), or holding the contents
 *                 of the node -o describes, and prints "required: N" and
 *                 "fully-allocated: N" (and "bitmaps: N" when the format
 *                 counts them)
 * Both exit with 0 on success, 1 with the reason on standard error.
 *
 * The drivers it offers are variants of the test block driver, with their
 * request, flush, discard, truncate, block-status, VM-state, buffer and
 * debug-breakpoint slots filled:
 *     test-mem    a protocol whose data lives in memory (or in the -F file)
 *     test-zoned  the same as a host-managed zoned device of 16 zones of
 *                 1 MiB
 *     test-fmt    an image format over a "file" child, with driver
 *                 information (64 KiB clusters, VM state at 1 GiB)
 */
#include <glib.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <string>
#include <vector>

#include "block/graph/graph-lock.h"
#include "block/graph/image-file.h"
#include "block/graph/permission.h"
#include "block/graph/snapshot.h"
#include "block/io/block-backend.h"
#include "block/io/co-wrappers.h"
#include "block/io/io.h"
#include "block/monitor/image-info-dump.h"
#include "block/monitor/yova-io-cmds.h"
#include "config/yova-option-ydict.h"
#include "tests/support/qcow2-workload.h"
#include "tests/support/test-block-driver.h"
#include "util/async/main-loop.h"
#include "util/cutils.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/exec-path.h"
#include "util/host-os.h"
#include "util/module.h"
#include "util/string-utils.h"
#include "util/yova-option.h"
#include "yobject/ydict.h"
#include "yom/user-creatable.h"

namespace {

std::atomic<int64_t> stepped_now{1000LL * 1000000000};
int64_t clock_step;

int64_t stepped_monotonic_ns(void)
{
    return stepped_now.fetch_add(clock_step, std::memory_order_relaxed) + clock_step;
}

void usage(const char *argv0)
{
    fprintf(stderr,
            "usage: %s [-n] [-m] [-r] [-S step_ns] [-F file] [-j object] [-o options] "
            "[-c line]...\n"
            "       %s -C format [-O create-options] file [size]\n"
            "       %s -M format [-O create-options] [-r] [-F file] [-o options]\n",
            argv0, argv0, argv0);
}

/* The slots every driver of the shell has filled. */
const char *const shell_slots[] = {
    "bdrv_co_pwrite_zeroes", "bdrv_co_flush_to_disk",   "bdrv_co_pdiscard",
    "bdrv_co_truncate",      "bdrv_co_block_status",    "bdrv_co_save_vmstate",
    "bdrv_co_load_vmstate",  "bdrv_register_buf",       "bdrv_unregister_buf",
    "bdrv_reopen_prepare",   "bdrv_reopen_commit",      "bdrv_reopen_abort",
    "bdrv_co_debug_event",   "bdrv_debug_breakpoint",   "bdrv_debug_remove_breakpoint",
    "bdrv_debug_resume",     "bdrv_debug_is_suspended",
};

TestBlockDriver *shell_driver(TestDriverBase base, const char *name, const char *file)
{
    TestBlockDriver *t = test_block_driver_registered(base, name);
    test_block_driver_fill_io(t, TEST_IO_PART);
    for (const char *slot : shell_slots) {
        test_block_driver_fill(t, slot);
    }
    t->supported_write_flags = BDRV_REQ_FORCE_UNIT_ACCESS;
    t->supported_zero_flags =
        BDRV_REQ_FORCE_UNIT_ACCESS | BDRV_REQ_ALLOW_UNMAP | BDRV_REQ_NO_FALLBACK;
    if (file) {
        test_block_driver_set_file(t, file);
    }
    return t;
}

void register_shell_drivers(const char *file)
{
    shell_driver(TEST_DRIVER_PROTOCOL, "test-mem", file);
    TestBlockDriver *zoned = shell_driver(TEST_DRIVER_PROTOCOL, "test-zoned", file);
    test_block_driver_set_zoned(zoned, 1 << 20, 16);
    test_block_driver_fill(zoned, "bdrv_refresh_limits");
    TestBlockDriver *fmt = shell_driver(TEST_DRIVER_FORMAT, "test-fmt", file);
    test_block_driver_fill(fmt, "bdrv_co_get_info");
    fmt->info.cluster_size = 64 * 1024;
    fmt->info.vm_state_offset = 1LL << 30;
}

/* Any option: the drivers judge them. */
const YovaOptDesc shell_opts_desc[] = {{}};
YovaOptsList shell_opts = {
    .name = "yova-io-shell",
    .implied_opt_name = nullptr,
    .merge_lists = true,
    .head = {},
    .desc = shell_opts_desc,
};

/* A backend over the node the option string describes; null after reporting why not. */
BlockBackend *open_backend(const char *optstr, int flags)
{
    YovaOpts *opts = yova_opts_parse_noisily(&shell_opts, optstr, false);
    if (!opts) {
        return nullptr;
    }
    YDict *options = yova_opts_to_ydict(opts, nullptr);
    yova_opts_del(opts);
    Error *local_err = nullptr;
    BlockBackend *blk = blk_new_open(nullptr, nullptr, options, flags, &local_err);
    if (!blk) {
        error_report_err(local_err);
    }
    return blk;
}

/* The -j objects, in order; false after reporting the first that failed. */
bool make_objects(const std::vector<std::string> &objects)
{
    for (const std::string &text : objects) {
        Error *local_err = nullptr;
        if (!user_creatable_add_from_str(text.c_str(), &local_err)) {
            error_report_err(local_err);
            return false;
        }
    }
    return true;
}

/* The repair mode a -R argument names; false for an unknown one. */
bool parse_repair(const char *arg, BdrvCheckMode *fix)
{
    if (!strcmp(arg, "leaks")) {
        *fix = BDRV_FIX_LEAKED;
    } else if (!strcmp(arg, "all")) {
        *fix = BdrvCheckMode(BDRV_FIX_LEAKED | BDRV_FIX_ERRORS);
    } else {
        return false;
    }
    return true;
}

/* Checks the backend's node and prints the result; false when the check failed. */
bool run_check(BlockBackend *blk, BdrvCheckMode fix)
{
    BdrvCheckResult res = {};
    int ret;
    {
        GRAPH_RDLOCK_GUARD_MAINLOOP();
        ret = bdrv_check(blk_bs(blk), &res, fix);
    }
    fflush(stderr);
    printf("ret=%d\n", ret);
    printf("corruptions=%" PRId64 "\nleaks=%" PRId64 "\ncheck_errors=%" PRId64 "\n",
           res.corruptions, res.leaks, res.check_errors);
    printf("corruptions_fixed=%" PRId64 "\nleaks_fixed=%" PRId64 "\n", res.corruptions_fixed,
           res.leaks_fixed);
    printf("image_end_offset=%" PRId64 "\n", res.image_end_offset);
    printf("allocated_clusters=%" PRIu64 "\ntotal_clusters=%" PRIu64 "\n",
           res.allocated_clusters, res.total_clusters);
    printf("fragmented_clusters=%" PRIu64 "\ncompressed_clusters=%" PRIu64 "\n",
           res.fragmented_clusters, res.compressed_clusters);
    return ret == 0;
}

/* Runs the lines; false when any of them failed. */
bool run_lines(BlockBackend *blk, const std::vector<std::string> &lines)
{
    bool ok = true;
    for (const std::string &line : lines) {
        ok &= yovaio_command(blk, line.c_str()) >= 0;
    }
    return ok;
}

bool run_stdin(BlockBackend *blk)
{
    bool ok = true;
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n;

    while ((n = getline(&line, &cap, stdin)) >= 0) {
        if (n > 0 && line[n - 1] == '\n') {
            line[n - 1] = '\0';
        }
        ok &= yovaio_command(blk, line) >= 0;
    }
    free(line);
    return ok;
}

/* One line of a workload script (-W); false after reporting why it failed. */
bool workload_line(BlockBackend *blk, const std::string &line)
{
    Error *err = nullptr;
    int ret = qcow2_workload_line(blk, line, &err);
    if (err) {
        error_report_err(err);
    }
    return ret >= 0;
}

/* Runs the lines (or standard input's) as a workload script; false when any of them failed. */
bool run_workload(BlockBackend *blk, const std::vector<std::string> &lines)
{
    bool ok = true;
    for (const std::string &line : lines) {
        ok &= workload_line(blk, line);
    }
    if (lines.empty()) {
        for (std::string line; std::getline(std::cin, line);) {
            ok &= workload_line(blk, line);
        }
    }
    return ok;
}

/* Creates file in format ("create" mode): 0, or 1 after reporting why not. */
int run_create(const char *fmt, const char *create_opts, const char *file,
               const char *size_text)
{
    uint64_t size = UINT64_MAX;
    if (size_text && yova_strtosz(size_text, nullptr, &size) < 0) {
        error_report("Invalid image size specified: '%s'", size_text);
        return 1;
    }
    g_autofree char *options = g_strdup(create_opts);
    Error *local_err = nullptr;
    bdrv_img_create(file, fmt, nullptr, nullptr, options, size, 0, true, &local_err);
    if (local_err) {
        error_report_err(local_err);
        return 1;
    }
    return 0;
}

/* Measures a new image of format ("measure" mode): 0, or 1 after reporting why not. */
int run_measure(const char *fmt, const char *create_opts, BlockBackend *source)
{
    BlockDriver *drv = bdrv_find_format(fmt);
    if (!drv || !drv->bdrv_measure) {
        error_report("Format '%s' cannot measure images", fmt);
        return 1;
    }
    YovaOpts *opts = yova_opts_create(drv->create_opts, nullptr, false, &error_abort);
    Error *local_err = nullptr;
    BlockMeasureInfo *info = nullptr;
    if (!create_opts || yova_opts_do_parse(opts, create_opts, nullptr, &local_err)) {
        info = drv->bdrv_measure(opts, source ? blk_bs(source) : nullptr, &local_err);
    }
    yova_opts_del(opts);
    if (!info) {
        error_report_err(local_err);
        return 1;
    }
    printf("required: %" PRId64 "\nfully-allocated: %" PRId64 "\n", info->required,
           info->fully_allocated);
    if (info->has_bitmaps) {
        printf("bitmaps: %" PRId64 "\n", info->bitmaps);
    }
    yapi_free_BlockMeasureInfo(info);
    return 0;
}

/* The snapshot an operation names: by ID first, then by name. */
bool find_snapshot(BlockDriverState *bs, const char *id_or_name, YOVASnapshotInfo *sn,
                   Error **errp)
{
    return bdrv_snapshot_find_by_id_and_name(bs, id_or_name, nullptr, sn, nullptr) ||
           bdrv_snapshot_find_by_id_and_name(bs, nullptr, id_or_name, sn, errp);
}

int snapshot_list(BlockDriverState *bs)
{
    YOVASnapshotInfo *sn_tab = nullptr;
    int n = bdrv_snapshot_list(bs, &sn_tab);
    if (n < 0) {
        error_report("Could not list snapshots: %s", strerror(-n));
        return 1;
    }
    if (n > 0) {
        printf("Snapshot list:\n");
        bdrv_snapshot_dump(nullptr);
        printf("\n");
        for (int i = 0; i < n; i++) {
            bdrv_snapshot_dump(&sn_tab[i]);
            printf("\n");
        }
    }
    g_free(sn_tab);
    return 0;
}

/* One snapshot operation (see -s) on the backend's node: the exit status. */
int snapshot_mode(BlockBackend *blk, const char *op)
{
    BlockDriverState *bs = blk ? blk_bs(blk) : nullptr;
    Error *err = nullptr;
    const char *arg = nullptr;
    int ret = 0;

    if (!bs) {
        error_report("The snapshot mode needs a node");
        return 1;
    }
    if (!strcmp(op, "list")) {
        return snapshot_list(bs);
    }
    if (strstart(op, "create=", &arg)) {
        YOVASnapshotInfo sn = {};
        int64_t now = g_get_real_time();
        pstrcpy(sn.name, sizeof(sn.name), arg);
        sn.date_sec = now / G_USEC_PER_SEC;
        sn.date_nsec = (now % G_USEC_PER_SEC) * 1000;
        sn.icount = UINT64_MAX;
        ret = bdrv_snapshot_create(bs, &sn);
        if (ret < 0) {
            error_report("Could not create snapshot '%s': %s", arg, strerror(-ret));
        }
    } else if (strstart(op, "apply=", &arg)) {
        ret = bdrv_snapshot_goto(bs, arg, &err);
        if (ret < 0) {
            error_reportf_err(err, "Could not apply snapshot '%s': ", arg);
        }
    } else if (strstart(op, "delete=", &arg)) {
        YOVASnapshotInfo sn;
        if (!find_snapshot(bs, arg, &sn, &err)) {
            ret = -ENOENT;
        } else {
            bdrv_drained_begin(bs);
            ret = bdrv_snapshot_delete(bs, sn.id_str, sn.name, &err);
            bdrv_drained_end(bs);
        }
        if (ret < 0) {
            if (err) {
                error_reportf_err(err, "Could not delete snapshot '%s': ", arg);
            } else {
                error_report("Could not delete snapshot '%s': %s", arg, strerror(-ret));
            }
        }
    } else {
        error_report("Unknown snapshot operation '%s'", op);
        return 2;
    }
    return ret < 0 ? 1 : 0;
}

/* Amends the backend's node with options of its format (see -a): the exit status. */
int amend_mode(BlockBackend *blk, const char *options)
{
    BlockDriverState *bs = blk ? blk_bs(blk) : nullptr;
    if (!bs || !bs->drv || !bs->drv->bdrv_amend_options || !bs->drv->amend_opts) {
        error_report("The amend mode needs a node whose format can be amended");
        return 1;
    }
    Error *err = nullptr;
    YovaOpts *opts = yova_opts_create(bs->drv->amend_opts, nullptr, false, &error_abort);
    int ret = -EINVAL;
    if (yova_opts_do_parse(opts, options, nullptr, &err)) {
        ret = bs->drv->bdrv_amend_options(bs, opts, nullptr, nullptr, false, &err);
    }
    yova_opts_del(opts);
    if (ret < 0) {
        error_report_err(err);
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    bool with_backend = true, check = false, workload = false;
    BdrvCheckMode fix = BdrvCheckMode(0);
    const char *optstr = nullptr, *file = nullptr;
    const char *create_fmt = nullptr, *measure_fmt = nullptr, *create_opts = nullptr;
    const char *snapshot_op = nullptr, *amend_opts = nullptr;
    int flags = BDRV_O_RDWR;
    std::vector<std::string> lines, objects;
    int c;

    yova_init_exec_dir(argv[0]);
    error_init(argv[0]);
    while ((c = getopt(argc, argv, "a:c:C:F:j:kM:mno:O:rR:S:s:W")) != -1) {
        switch (c) {
        case 'W':
            workload = true;
            break;
        case 'a':
            amend_opts = optarg;
            break;
        case 'C':
            create_fmt = optarg;
            break;
        case 'M':
            measure_fmt = optarg;
            break;
        case 'O':
            create_opts = optarg;
            break;
        case 'c':
            lines.push_back(optarg);
            break;
        case 'F':
            file = optarg;
            break;
        case 'k':
            check = true;
            break;
        case 'R':
            if (!parse_repair(optarg, &fix)) {
                usage(argv[0]);
                return 2;
            }
            break;
        case 'm':
            yovaio_misalign = true;
            break;
        case 'n':
            with_backend = false;
            break;
        case 'j':
            objects.push_back(optarg);
            break;
        case 'o':
            optstr = optarg;
            break;
        case 'r':
            flags &= ~BDRV_O_RDWR;
            break;
        case 's':
            snapshot_op = optarg;
            break;
        case 'S':
            if (yova_strtoi64(optarg, nullptr, 0, &clock_step) < 0 || clock_step <= 0) {
                usage(argv[0]);
                return 2;
            }
            yova_host_clock_slot(&yova_host_os.monotonic_ns).store(stepped_monotonic_ns);
            break;
        default:
            usage(argv[0]);
            return 2;
        }
    }
    int positional = argc - optind;
    bool bad_create = create_fmt && (measure_fmt || optstr || !lines.empty() ||
                                     positional < 1 || positional > 2);
    bool bad_measure = measure_fmt && (positional || !lines.empty());
    if ((!create_fmt && !measure_fmt && (positional || create_opts)) || bad_create ||
        bad_measure || (optstr && !with_backend) || (fix && !check) ||
        (check && (!optstr || !lines.empty()))) {
        usage(argv[0]);
        return 2;
    }

    /*
     * Object types are there whatever the mode: drivers make objects at
     * open (the NBD client's socket channel) and options name them (the
     * secrets of encryption options).
     */
    module_call_init(MODULE_INIT_BLOCK_DRIVER);
    module_call_init(MODULE_INIT_OBJECT_TYPE);
    yova_init_main_loop(&error_abort);
    register_shell_drivers(file);
    if (!make_objects(objects)) {
        return 2;
    }
    if (create_fmt) {
        return run_create(create_fmt, create_opts, argv[optind],
                          positional > 1 ? argv[optind + 1] : nullptr);
    }
    if (measure_fmt) {
        BlockBackend *source = optstr ? open_backend(optstr, flags) : nullptr;
        if (optstr && !source) {
            return 1;
        }
        int ret = run_measure(measure_fmt, create_opts, source);
        if (source) {
            blk_unref(source);
        }
        return ret;
    }
    BlockBackend *blk = nullptr;
    if (check) {
        flags = BDRV_O_IMAGE_CHECK | (fix ? BDRV_O_RDWR : 0);
    }
    if (optstr) {
        blk = open_backend(optstr, flags);
        if (!blk) {
            return 2;
        }
    } else if (with_backend) {
        blk = blk_new(yova_get_aio_context(), 0, BLK_PERM_MASK_ALL);
    }

    if (snapshot_op || amend_opts) {
        int status =
            snapshot_op ? snapshot_mode(blk, snapshot_op) : amend_mode(blk, amend_opts);
        if (blk) {
            blk_unref(blk);
        }
        return status;
    }
    bool ok = check           ? run_check(blk, fix)
              : workload      ? run_workload(blk, lines)
              : lines.empty() ? run_stdin(blk)
                              : run_lines(blk, lines);
    /* Requests the last lines left running complete (and report) before they are counted. */
    blk_drain_all();
    if (blk) {
        blk_unref(blk);
    }
    return ok && yovaio_aio_failures == 0 ? 0 : 1;
}
