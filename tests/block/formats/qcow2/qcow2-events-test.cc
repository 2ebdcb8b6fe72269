/*
 * An I/O error at every debug event the qcow2 driver raises on its file
 * child. The workload of tests/block/formats/qcow2/qcow2-events.in runs on a qcow2 node
 * over "blkdebug" over "file", in this process through the I/O command
 * interpreter (yovaio_command) and, for what the interpreter has no command
 * for, through the test's own steps. A content model follows it: for every
 * guest byte, what its last change wrote, whether that change was
 * acknowledged, and whether a flush has succeeded since.
 *
 * For each event the workload runs twice with an "inject-error" rule (errno
 * 5) on the event:
 *   - "once": one request after the event fails, and the workload goes on
 *     to its end; the image is examined after the node is closed;
 *   - "armed": every request after the event fails, the workload stops at
 *     its first failing step, and the image file is copied as it is then,
 *     before the close writes anything back: a crash at that point.
 * Either way a check without repair of the image finds no corruption and no
 * check error (leaks are allowed), and every byte whose last change was
 * acknowledged before the last successful flush reads back as the model
 * says. An image left with the dirty bit set has stale counts by the
 * format's rules: a writable open must repair it, and then the check must
 * find it clean. Without lazy refcounts only an interrupted emptying may
 * leave the bit set.
 *
 * The matrix runs once with lazy refcounts off and once with them on; each
 * half of the events, injection and mode is a suite of its own, so CTest
 * runs them side by side. Debug events are counted by wrapping the
 * "blkdebug" record's event slot for the duration of a run; the workload
 * suite fails when any of the events is not raised, so coverage does not
 * shrink unnoticed. A node the driver gave up on (an interrupted emptying)
 * is examined as its file was left, before its close.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "block/graph/graph-lock.h"
#include "block/io/block-backend.h"
#include "block/monitor/yova-io-cmds.h"
#include "tests/support/blkdebug.h"
#include "tests/support/build-paths.h"
#include "tests/support/capture.h"
#include "tests/support/error.h"
#include "tests/support/format-kit.h"
#include "tests/support/peer.h"
#include "tests/support/qcow2-workload.h"
#include "util/cutils.h"
#include "yapi/yapi-util.h"

namespace qcow2_events_test {

namespace {

constexpr int64_t KiB = 1024;
constexpr int64_t MiB = 1024 * KiB;

/* The disk never grows past this; the backing file covers its first MiB. */
constexpr int64_t DISK_SIZE = 1 * MiB;
constexpr int64_t MODEL_CAPACITY = 2 * MiB;
constexpr int64_t BACKING_SIZE = 1 * MiB;
constexpr uint8_t BACKING_BYTE = 0x5a;

const char WORKLOAD[] = "tests/block/formats/qcow2/qcow2-events.in";

/*
 * The events the qcow2 driver raises on its file child, and the flush's
 * two, in two halves that run as suites of their own: table maintenance
 * and guest I/O, then reference counts, emptying, shrinking and flushes.
 */
const char *const TABLE_EVENTS[] = {
    "l1_update",
    "l1_grow_alloc_table",
    "l1_grow_write_table",
    "l1_grow_activate_table",
    "l2_load",
    "l2_update",
    "l2_update_compressed",
    "l2_alloc_cow_read",
    "l2_alloc_write",
    "read_aio",
    "read_backing_aio",
    "read_compressed",
    "write_aio",
    "write_compressed",
    "vmstate_load",
    "vmstate_save",
    "cow_read",
    "cow_write",
};
const char *const REFCOUNT_EVENTS[] = {
    "reftable_load",
    "reftable_grow",
    "reftable_update",
    "refblock_load",
    "refblock_update_part",
    "refblock_alloc",
    "refblock_alloc_hookup",
    "refblock_alloc_write",
    "refblock_alloc_write_blocks",
    "refblock_alloc_write_table",
    "refblock_alloc_switch_table",
    "cluster_alloc",
    "cluster_alloc_bytes",
    "cluster_free",
    "empty_image_prepare",
    "l1_shrink_write_table",
    "l1_shrink_free_l2_clusters",
    "cluster_alloc_space",
    "flush_to_os",
    "flush_to_disk",
};

BlkdebugEvent event_number(const char *name)
{
    return BlkdebugEvent(yapi_enum_parse(&BlkdebugEvent_lookup, name, -1, &error_abort));
}

/* ---- Counting the events that reach the blkdebug node ---- */

std::atomic<uint64_t> raised[BLKDBG__MAX];
decltype(BlockDriver::bdrv_co_debug_event) blkdebug_event_slot;

void counting_debug_event(BlockDriverState *bs, BlkdebugEvent event)
{
    raised[event].fetch_add(1, std::memory_order_relaxed);
    blkdebug_event_slot(bs, event);
}

/* Wraps the "blkdebug" record's event slot while it lives; counts start at zero. */
class EventCounter {
public:
    EventCounter() : drv_(bdrv_find_format("blkdebug"))
    {
        for (std::atomic<uint64_t> &n : raised) {
            n.store(0);
        }
        blkdebug_event_slot = drv_->bdrv_co_debug_event;
        drv_->bdrv_co_debug_event = counting_debug_event;
    }
    ~EventCounter() { drv_->bdrv_co_debug_event = blkdebug_event_slot; }
    EventCounter(const EventCounter &) = delete;
    EventCounter &operator=(const EventCounter &) = delete;

    uint64_t count(BlkdebugEvent event) const { return raised[event].load(); }

private:
    BlockDriver *drv_;
};

/* ---- The content model ---- */

/*
 * Every guest byte: its expected value when known, and whether it changed
 * since the last successful flush. A byte not changed since then holds what
 * the flush made durable, so a crash copy must still read it.
 */
class ContentModel {
public:
    ContentModel() : value_(MODEL_CAPACITY), known_(MODEL_CAPACITY), dirty_(MODEL_CAPACITY, 0)
    {
        fill_backing();
    }

    int64_t size() const { return size_; }

    void wrote(int64_t offset, int64_t bytes, uint8_t byte, bool acknowledged)
    {
        set(offset, bytes, byte, acknowledged);
    }
    void lost(int64_t offset, int64_t bytes) { set(offset, bytes, 0, false); }
    void flushed() { memset(dirty_.data(), 0, dirty_.size()); }

    void resized(int64_t new_size, bool ok)
    {
        int64_t lo = MIN(size_, new_size), hi = MAX(size_, new_size);
        /* Whatever lies past the shorter size is nothing the guest wrote. */
        lost(lo, hi - lo);
        size_ = ok ? new_size : hi;
    }

    void emptied(bool ok)
    {
        if (!ok) {
            lost(0, size_);
            return;
        }
        /* Every cluster is gone: the backing file shows through, zeroes past its end. */
        fill_backing();
        memset(dirty_.data(), 1, size_);
    }

    void snapshot_saved(const std::string &name) { snapshots_[name] = {value_, known_}; }

    void snapshot_applied(const std::string &name, bool ok)
    {
        auto it = snapshots_.find(name);
        if (!ok || it == snapshots_.end()) {
            lost(0, size_);
            return;
        }
        value_ = it->second.first;
        known_ = it->second.second;
        memset(dirty_.data(), 1, size_);
    }

    /* "" when buf (the image's first len bytes) agrees, else where it does not. */
    std::string mismatch(const uint8_t *buf, int64_t len) const
    {
        const uint8_t *value = value_.data(), *known = known_.data(), *dirty = dirty_.data();
        for (int64_t i = 0; i < len && i < MODEL_CAPACITY; i++) {
            if (known[i] && !dirty[i] && buf[i] != value[i]) {
                int64_t end = i;
                while (end < len && known[end] && !dirty[end] && buf[end] != value[end]) {
                    end++;
                }
                std::ostringstream out;
                out << "bytes " << i << ".." << end << " read 0x" << std::hex << int(buf[i])
                    << ", expected 0x" << int(value[i]);
                return out.str();
            }
        }
        return "";
    }

private:
    void fill_backing()
    {
        memset(value_.data(), 0, MODEL_CAPACITY);
        memset(value_.data(), BACKING_BYTE, BACKING_SIZE);
        memset(known_.data(), 1, MODEL_CAPACITY);
    }

    void set(int64_t offset, int64_t bytes, uint8_t byte, bool known)
    {
        if (offset >= MODEL_CAPACITY) {
            return;
        }
        bytes = MIN(bytes, MODEL_CAPACITY - offset);
        memset(value_.data() + offset, byte, bytes);
        memset(known_.data() + offset, known, bytes);
        memset(dirty_.data() + offset, 1, bytes);
    }

    std::vector<uint8_t> value_, known_, dirty_;
    std::map<std::string, std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> snapshots_;
    int64_t size_ = DISK_SIZE;
};

/* ---- The workload ---- */

/* What a line of the workload does to the guest disk. */
enum class StepKind {
    Command, /* an interpreter line that changes no guest byte */
    Write,   /* write, compressed or not */
    Zero,    /* write -z */
    Discard,
    Flush,
    Resize,
    Own, /* a step of the workload's own (qcow2-workload.h) */
};

struct Step {
    std::string line;
    StepKind kind = StepKind::Command;
    int64_t offset = 0, bytes = 0;
    uint8_t byte = 0xcd; /* the interpreter's pattern without -P */
    Qcow2WorkloadStep own;
};

/* What an interpreter line does to the guest disk. */
Step interpreter_step(const std::string &line)
{
    Step step{.line = line};
    std::vector<std::string> w = qcow2_workload_words(line), positional;
    bool zero = false, vmstate = false;
    for (size_t i = 1; i < w.size(); i++) {
        if (w[i] == "-P" && i + 1 < w.size()) {
            step.byte = uint8_t(strtol(w[++i].c_str(), nullptr, 0));
        } else if (w[i][0] == '-') {
            zero |= w[i].find('z') != std::string::npos;
            vmstate |= w[i].find('b') != std::string::npos;
        } else {
            positional.push_back(w[i]);
        }
    }
    if (w[0] == "flush") {
        step.kind = StepKind::Flush;
    } else if (w[0] == "truncate") {
        step.kind = StepKind::Resize;
        step.bytes = cvtnum(positional.back().c_str());
    } else if ((w[0] == "write" || w[0] == "discard") && !vmstate) {
        step.kind = w[0] == "discard" ? StepKind::Discard
                    : zero            ? StepKind::Zero
                                      : StepKind::Write;
        step.offset = cvtnum(positional.at(0).c_str());
        step.bytes = cvtnum(positional.at(1).c_str());
    }
    return step;
}

std::vector<Step> load_workload()
{
    std::vector<Step> steps;
    std::ifstream in(std::string(YOVA_SOURCE_ROOT) + "/" + WORKLOAD);
    EXPECT_TRUE(in) << WORKLOAD;
    for (std::string line; std::getline(in, line);) {
        if (qcow2_workload_idle(line)) {
            continue;
        }
        Qcow2WorkloadStep own = qcow2_workload_parse(line);
        if (own.verb != Qcow2WorkloadVerb::None) {
            steps.push_back({.line = line, .kind = StepKind::Own, .own = own});
        } else {
            steps.push_back(interpreter_step(line));
        }
    }
    return steps;
}

/* Runs one step: 0 or more on success, a negative errno on failure. */
int run_step(BlockBackend *blk, const Step &step)
{
    if (step.kind != StepKind::Own) {
        return yovaio_command(blk, step.line.c_str());
    }
    Error *err = nullptr;
    int ret = qcow2_workload_run(blk, step.own, &err);
    error_free(err);
    return ret;
}

/* What a step did to the guest disk, by its outcome. */
void model_step(ContentModel &model, const Step &step, bool ok)
{
    switch (step.kind) {
    case StepKind::Write:
        model.wrote(step.offset, step.bytes, step.byte, ok);
        break;
    case StepKind::Zero:
        model.wrote(step.offset, step.bytes, 0, ok);
        break;
    case StepKind::Discard:
        /* A discarded range may read as zeroes, as before, or as the backing file. */
        model.lost(step.offset, step.bytes);
        break;
    case StepKind::Flush:
        if (ok) {
            model.flushed();
        }
        break;
    case StepKind::Resize:
        model.resized(step.bytes, ok);
        break;
    case StepKind::Own:
        if (step.own.verb == Qcow2WorkloadVerb::SnapshotCreate) {
            model.snapshot_saved(step.own.arg);
        } else if (step.own.verb == Qcow2WorkloadVerb::SnapshotGoto) {
            model.snapshot_applied(step.own.arg, ok);
        } else if (step.own.verb == Qcow2WorkloadVerb::Empty) {
            model.emptied(ok);
        }
        break;
    case StepKind::Command:
        break;
    }
}

/* ---- The matrix ---- */

enum class Injection {
    None,  /* no rule: the workload's own run */
    Once,  /* one failure after the event; the workload goes on */
    Armed, /* every request fails from the event on; a crash at the first failure */
};

constexpr uint64_t QCOW2_INCOMPAT_DIRTY = 1;
constexpr int QCOW2_INCOMPATIBLE_FEATURES_OFFSET = 72;

uint64_t incompatible_features(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    f.seekg(QCOW2_INCOMPATIBLE_FEATURES_OFFSET);
    uint8_t b[8] = {};
    f.read(reinterpret_cast<char *>(b), sizeof(b));
    uint64_t v = 0;
    for (uint8_t byte : b) {
        v = v << 8 | byte;
    }
    return v;
}

class Qcow2Events : public FormatKitTest {
protected:
    void SetUp() override
    {
        FormatKitTest::SetUp();
        backing_ = dir_.path("backing.raw");
        base_ = dir_.path("base.qcow2");
        img_ = dir_.path("a.qcow2");
        crash_ = dir_.path("crash.qcow2");
        cfg_ = dir_.path("rules.cfg");
        steps_ = load_workload();
        std::ofstream(backing_, std::ios::binary)
            << std::string(BACKING_SIZE, char(BACKING_BYTE));
    }

    void create_base(bool lazy)
    {
        std::string opts =
            "size=1M,cluster_size=512,refcount_bits=64,compat=1.1,backing_file=" + backing_ +
            ",backing_fmt=raw,lazy_refcounts=" + (lazy ? "on" : "off");
        ASSERT_EQ(format_create("qcow2", base_.c_str(), opts.c_str(), &error_abort), 0);
        lazy_ = lazy;
    }

    /*
     * The host file skips its flushes: a crash is a copy of the file, which
     * holds every write the node made whether the host flushed it or not.
     * The blkdebug node still sees every flush.
     */
    BlockBackend *open_node(const std::string &cfg)
    {
        Error *err = nullptr;
        BlockBackend *blk = blkdebug_format_blk_open("qcow2", img_, cfg,
                                                     {{"l2-cache-size", "4096"},
                                                      {"refcount-cache-size", "4096"},
                                                      {"file.image.cache.no-flush", "on"},
                                                      {"file.image.aio", "io_uring"}},
                                                     &err);
        error_free(err);
        return blk;
    }

    /*
     * The rule on the event, armed from its occurrence-th time on: before
     * that, each time counts the filter's state one up.
     */
    static std::vector<BlkdebugRuleText> rules(const char *event, Injection injection,
                                               int occurrence)
    {
        std::vector<BlkdebugRuleText> r = {
            {"inject-error",
             {{"event", event},
              {"errno", "5"},
              {"once", injection == Injection::Once ? "on" : "off"},
              {"state", occurrence > 1 ? std::to_string(occurrence) : "0"}}}};
        for (int state = 1; state < occurrence; state++) {
            r.push_back({"set-state",
                         {{"event", event},
                          {"state", std::to_string(state)},
                          {"new_state", std::to_string(state + 1)}}});
        }
        return r;
    }

    struct Run {
        std::string label;
        int failed_steps = 0;
        std::string first_failure; /* the first failing step's line, or "open" */
        bool emptying_failed = false;
    };

    /*
     * Runs the workload on a copy of the base image with the rule, and
     * leaves the image to examine at the path it returns.
     */
    std::string run_workload(const char *event, Injection injection, Run &run,
                             int occurrence = 1)
    {
        std::filesystem::copy_file(base_, img_,
                                   std::filesystem::copy_options::overwrite_existing);
        std::string cfg;
        if (injection != Injection::None) {
            blkdebug_write_rules(cfg_, rules(event, injection, occurrence));
            cfg = cfg_;
        }
        std::string examined = injection == Injection::Armed ? crash_ : img_;
        /* A failing step; with the rule armed the file as it is now is the crash, and the end. */
        auto failed = [&](const std::string &what) {
            run.failed_steps++;
            if (run.first_failure.empty()) {
                run.first_failure = what;
            }
            if (injection == Injection::Armed) {
                std::filesystem::copy_file(img_, crash_,
                                           std::filesystem::copy_options::overwrite_existing);
                return true;
            }
            return false;
        };

        CapturedOutput out(STDOUT_FILENO), err(STDERR_FILENO);
        BlockBackend *blk = open_node(cfg);
        if (!blk) {
            if (failed("open")) {
                return examined;
            }
            /* The one failure has happened: the workload opens the image again and goes on. */
            blk = open_node("");
            if (!blk) {
                ADD_FAILURE() << run.label << ": the image does not open again";
                return examined;
            }
        }
        bool stopped = false;
        for (const Step &step : steps_) {
            bool ok = run_step(blk, step) >= 0;
            model_step(model_, step, ok);
            if (!ok) {
                run.emptying_failed |= step.own.verb == Qcow2WorkloadVerb::Empty;
                if (failed(step.line)) {
                    stopped = true;
                    break;
                }
            }
        }
        BlockDriverState *bs = blk_bs(blk);
        if ((injection == Injection::Armed && !stopped) || !bs->drv) {
            std::filesystem::copy_file(img_, crash_,
                                       std::filesystem::copy_options::overwrite_existing);
            examined = crash_;
        }
        if (!bs->drv) {
            /*
             * The driver gave up on the node (an interrupted emptying): the
             * image is the file as it was left. Closing with the driver back
             * frees its state; what that writes is no longer looked at.
             */
            bs->drv = bdrv_find_format("qcow2");
        }
        blk_unref(blk);
        return examined;
    }

    /* Check without repair (after the repair of a dirty image) and the model's bytes. */
    void examine(const std::string &path, const Run &run)
    {
        const std::string &label = run.label;
        std::string options = "driver=qcow2,file.filename=" + path;
        if (incompatible_features(path) & QCOW2_INCOMPAT_DIRTY) {
            EXPECT_TRUE(lazy_ || run.emptying_failed)
                << label << ": dirty image without lazy refcounts or an interrupted emptying";
            CapturedOutput err(STDERR_FILENO);
            Error *local_err = nullptr;
            BlockDriverState *bs = bdrv_open(nullptr, nullptr, format_options(options.c_str()),
                                             BDRV_O_RDWR, &local_err);
            std::string text = take_error(local_err);
            ASSERT_NE(bs, nullptr)
                << label << ": the repairing open failed: " << text << err.take();
            bdrv_unref(bs);
            ASSERT_FALSE(incompatible_features(path) & QCOW2_INCOMPAT_DIRTY) << label;
        }

        BdrvCheckResult res = {};
        int ret;
        std::string findings;
        {
            Error *local_err = nullptr;
            BlockDriverState *bs = bdrv_open(nullptr, nullptr, format_options(options.c_str()),
                                             BDRV_O_IMAGE_CHECK, &local_err);
            ASSERT_NE(bs, nullptr) << label << ": " << take_error(local_err);
            {
                CapturedOutput err(STDERR_FILENO);
                GRAPH_RDLOCK_GUARD_MAINLOOP();
                ret = bdrv_check(bs, &res, BdrvCheckMode(0));
                findings = err.take();
            }
            bdrv_unref(bs);
        }
        EXPECT_EQ(ret, 0) << label << "\n" << findings;
        EXPECT_EQ(res.corruptions, 0) << label << "\n" << findings;
        EXPECT_EQ(res.check_errors, 0) << label << "\n" << findings;

        BlockBackend *blk = format_blk_open(options.c_str(), 0);
        int64_t len = MIN(blk_getlength(blk), model_.size());
        std::vector<uint8_t> buf(len);
        EXPECT_GE(blk_pread(blk, 0, len, buf.data(), BdrvRequestFlags(0)), 0) << label;
        EXPECT_EQ(model_.mismatch(buf.data(), len), "") << label;
        blk_unref(blk);
    }

    void run_event(const char *event, Injection injection)
    {
        static const char *const names[] = {"no rule", "once", "armed"};
        model_ = ContentModel();
        Run run;
        run.label = std::string(event) + ", " + names[int(injection)] +
                    (lazy_ ? ", lazy refcounts" : "");
        EventCounter counter;
        std::string path = run_workload(event, injection, run);
        EXPECT_GT(counter.count(event_number(event)), 0u)
            << run.label << ": the event was not raised";
        examine(path, run);
    }

    void run_matrix(bool lazy, Injection injection, std::span<const char *const> events)
    {
        create_base(lazy);
        for (const char *event : events) {
            SCOPED_TRACE(event);
            run_event(event, injection);
        }
    }

    std::string backing_, base_, img_, crash_, cfg_;
    std::vector<Step> steps_;
    ContentModel model_;
    bool lazy_ = false;
};

/* ---- The workload itself ---- */

class Qcow2EventsWorkload : public Qcow2Events {};

TEST_F(Qcow2EventsWorkload, raises_every_event_and_leaves_a_sound_image)
{
    EXPECT_EQ(std::size(TABLE_EVENTS) + std::size(REFCOUNT_EVENTS), 38u);
    for (bool lazy : {false, true}) {
        create_base(lazy);
        model_ = ContentModel();
        Run run;
        run.label = lazy ? "lazy refcounts" : "no injection";
        EventCounter counter;
        std::string path = run_workload(nullptr, Injection::None, run);
        EXPECT_EQ(run.failed_steps, 0) << run.first_failure;
        for (std::span<const char *const> events :
             {std::span<const char *const>(TABLE_EVENTS),
              std::span<const char *const>(REFCOUNT_EVENTS)}) {
            for (const char *event : events) {
                EXPECT_GT(counter.count(event_number(event)), 0u)
                    << run.label << ": the workload never raises " << event;
            }
        }
        examine(path, run);
    }
}

/*
 * The front end runs the same script (-W): the image it leaves checks clean
 * and holds what the model of a run without failures says.
 */
TEST_F(Qcow2EventsWorkload, the_front_end_runs_the_script)
{
    create_base(false);
    std::filesystem::copy_file(base_, img_);
    PeerResult r = run_peer(
        {YOVA_IO_SHELL, "-W", "-o",
         "driver=qcow2,l2-cache-size=4096,refcount-cache-size=4096,file.driver=blkdebug,"
         "file.image.driver=file,file.image.cache.no-flush=on,file.image.filename=" +
             img_},
        {.input_file = std::string(YOVA_SOURCE_ROOT) + "/" + WORKLOAD});
    ASSERT_TRUE(r.ok()) << r;
    for (const Step &step : steps_) {
        model_step(model_, step, true);
    }
    Run run;
    run.label = "yova-io-shell -W";
    examine(img_, run);
}

/*
 * Errors at later occurrences of an event, where the first ones are past:
 * crash windows of going to a snapshot and of taking one. Each case names
 * the step its error must hit, so that a change of the workload that moves
 * the occurrence elsewhere fails here instead of passing unseen.
 */
class Qcow2EventsLater : public Qcow2Events {};

TEST_F(Qcow2EventsLater, errors_inside_snapshot_operations_leave_a_sound_image)
{
    static const struct {
        const char *event;
        int occurrence;
        Injection injection;
        bool lazy;
        const char *failing_step;
    } cases[] = {
        /* The active table already holds the snapshot's, the flags not yet the counts. */
        {"flush_to_os", 10, Injection::Armed, false, "snapshot goto s1"},
        /* A new reference is counted, and the order of the writes cannot be taken. */
        {"refblock_load", 30, Injection::Once, true, "snapshot create s1"},
    };
    for (const auto &c : cases) {
        create_base(c.lazy);
        model_ = ContentModel();
        Run run;
        run.label = std::string(c.event) + " #" + std::to_string(c.occurrence) +
                    (c.injection == Injection::Once ? ", once" : ", armed") +
                    (c.lazy ? ", lazy refcounts" : "");
        std::string path = run_workload(c.event, c.injection, run, c.occurrence);
        EXPECT_EQ(run.first_failure, c.failing_step) << run.label;
        examine(path, run);
    }
}

/*
 * The matrix: one suite per half of the events, injection and refcount
 * mode, so that CTest runs them side by side.
 */
#define QCOW2_EVENTS_MATRIX(suite, lazy, injection, events, name) \
    class suite : public Qcow2Events {}; \
    TEST_F(suite, name) \
    { \
        run_matrix(lazy, injection, events); \
    }

/* ---- Lazy refcounts off ---- */

QCOW2_EVENTS_MATRIX(Qcow2EventsTablesOnce, false, Injection::Once, TABLE_EVENTS,
                    one_error_after_each_event_leaves_a_sound_image)
QCOW2_EVENTS_MATRIX(Qcow2EventsRefcountsOnce, false, Injection::Once, REFCOUNT_EVENTS,
                    one_error_after_each_event_leaves_a_sound_image)
QCOW2_EVENTS_MATRIX(Qcow2EventsTablesCrash, false, Injection::Armed, TABLE_EVENTS,
                    a_crash_at_the_first_error_after_each_event_leaves_a_sound_image)
QCOW2_EVENTS_MATRIX(Qcow2EventsRefcountsCrash, false, Injection::Armed, REFCOUNT_EVENTS,
                    a_crash_at_the_first_error_after_each_event_leaves_a_sound_image)

/* ---- Lazy refcounts on ---- */

QCOW2_EVENTS_MATRIX(Qcow2EventsLazyTablesOnce, true, Injection::Once, TABLE_EVENTS,
                    one_error_after_each_event_leaves_a_sound_image)
QCOW2_EVENTS_MATRIX(Qcow2EventsLazyRefcountsOnce, true, Injection::Once, REFCOUNT_EVENTS,
                    one_error_after_each_event_leaves_a_sound_image)
QCOW2_EVENTS_MATRIX(Qcow2EventsLazyTablesCrash, true, Injection::Armed, TABLE_EVENTS,
                    a_crash_at_the_first_error_after_each_event_leaves_a_sound_image)
QCOW2_EVENTS_MATRIX(Qcow2EventsLazyRefcountsCrash, true, Injection::Armed, REFCOUNT_EVENTS,
                    a_crash_at_the_first_error_after_each_event_leaves_a_sound_image)

} // namespace

} // namespace qcow2_events_test
