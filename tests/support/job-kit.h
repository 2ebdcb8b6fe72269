/*
 * The kit the block job tests share for their data checks, over the format
 * kit (format-kit.h) and the scripted block job (test-block-job.h):
 *
 * - JobKitChain: a backing chain of layers over files in the test's
 *   temporary directory, built from a seeded layout of data, zero and
 *   unallocated runs per layer (units of JOB_KIT_UNIT bytes). The bottom
 *   layer is a "file" node or, like every layer above it, a node of the
 *   test format driver kept in a sparse file, whose holes read from the
 *   layer below. model() is what the top shows; write_model() puts it in
 *   a raw file.
 * - job_kit_dump: a node's whole view, read through a fresh backend, into
 *   a raw file.
 * - JobKitWriter: a seeded script of writes and zero writes (each with its
 *   own pattern byte, JOB_KIT_ALIGN-aligned so that a sparse layer's
 *   holes stay holes around them) applied through a backend, one write per
 *   turn of the main loop so a job runs between them, and applied alike to
 *   a model raw file. It can hold before its first write until a
 *   condition holds (a job status, a recorded event).
 * - job_kit_compare: two files compared by cmp (diffutils), failing with
 *   the first differing byte offset.
 * - JobKitQcow2Chain: the same seeded layouts as qcow2 images the fixture
 *   module writes (tests/support/fixtures/qcow2.py), data clusters stored
 *   plain or zlib-compressed, opened through the "qcow2" driver; with
 *   job_kit_qcow2_view (the qcow2 oracle's decoding of an image over its
 *   backing files), job_kit_qcow2_refcounts_agree and
 *   job_kit_qcowinfo_backing (libqcow's "Backing filename") to check the
 *   images a job left once the graph let go of them.
 * - Waiting: job_kit_run_until_status and job_kit_run_until_event poll the
 *   main loop until a job reaches a status or an event line is recorded
 *   (JobEventLog of test-job.h, made WITH_BLOCK_JOB_EVENTS).
 *
 *     class MyJob : public JobKitTest {};
 *     TEST_F(MyJob, copies)
 *     {
 *         REQUIRE_PEER("cmp");
 *         JobKitChain chain(dir_, "c", 7, {false, true}, 16);   // file bottom, sparse top
 *         std::string model = chain.write_model(dir_.path("model.raw"));
 *         ...
 *         job_kit_dump(target, dir_.path("out.raw"));
 *         EXPECT_TRUE(job_kit_compare(dir_.path("out.raw"), model));
 *     }
 *
 * Main thread only.
 */
#ifndef TESTS_SUPPORT_JOB_KIT_H
#define TESTS_SUPPORT_JOB_KIT_H

#include <assert.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "block/io/block-backend.h"
#include "tests/support/format-fixtures.h"
#include "tests/support/format-kit.h"
#include "tests/support/libqcow-peer.h"
#include "tests/support/peer.h"
#include "tests/support/test-block-job.h"
#include "tests/support/test-job.h"

/* The layout's unit, and the alignment of the writer's requests (a file system block). */
inline constexpr int64_t JOB_KIT_UNIT = 65536;
inline constexpr int64_t JOB_KIT_ALIGN = 4096;

/* Block job tests with the registered drivers, a temporary directory and no job left behind. */
class JobKitTest : public FormatKitTest {
protected:
    void TearDown() override
    {
        settle();
        if (job_next(nullptr)) {
            ADD_FAILURE() << "jobs left behind";
            job_cancel_sync_all();
        }
        FormatKitTest::TearDown();
    }

    /* Runs what the main context has to do now. */
    static void settle()
    {
        while (aio_poll(yova_get_aio_context(), false)) {
        }
    }
};

/* ---- Files ---- */

/* Writes len bytes of byte at offset of the open file fd. */
inline void job_kit_fill(int fd, int64_t offset, int64_t len, uint8_t byte)
{
    std::vector<uint8_t> buf(len, byte);
    ssize_t put = pwrite(fd, buf.data(), len, offset);
    ASSERT_EQ(put, (ssize_t)len);
}

/* A file of size bytes, all a hole. */
inline void job_kit_sparse_file(const std::string &path, int64_t size)
{
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
}

/* ---- Layers ---- */

enum class JobKitRun : uint8_t { UNALLOCATED, DATA, ZERO };

struct JobKitUnit {
    JobKitRun kind;
    uint8_t pattern; /* the byte of a DATA unit (never 0) */
};

/* A seeded layout of units: runs of data, zeroes and unallocated space. */
inline std::vector<JobKitUnit> job_kit_layout(uint32_t seed, int64_t units)
{
    std::mt19937 rng(seed);
    std::vector<JobKitUnit> out;
    while ((int64_t)out.size() < units) {
        JobKitRun kind = (JobKitRun)(rng() % 3);
        int64_t run = 1 + rng() % 4;
        for (int64_t i = 0; i < run && (int64_t)out.size() < units; i++) {
            out.push_back({kind, (uint8_t)(1 + rng() % 255)});
        }
    }
    return out;
}

/* What a layer of layout shows over model, which becomes what both show. */
inline void job_kit_apply_layout(std::vector<uint8_t> &model,
                                 const std::vector<JobKitUnit> &layout)
{
    for (size_t u = 0; u < layout.size(); u++) {
        if (layout[u].kind != JobKitRun::UNALLOCATED) {
            uint8_t byte = layout[u].kind == JobKitRun::DATA ? layout[u].pattern : 0;
            std::fill_n(model.begin() + u * JOB_KIT_UNIT, JOB_KIT_UNIT, byte);
        }
    }
}

/*
 * A backing chain over files, bottom first in the layer list: true makes
 * a layer a test-format node kept in a sparse file, false a "file" node
 * (only the bottom may be one). Each layer's layout comes from seed and
 * its index.
 */
class JobKitChain {
public:
    JobKitChain(const TempDir &dir, const std::string &name, uint32_t seed,
                const std::vector<bool> &sparse_layers, int64_t units)
        : size_(units * JOB_KIT_UNIT), model_(size_, 0)
    {
        for (size_t i = 0; i < sparse_layers.size(); i++) {
            std::string node_name = name + "-" + std::to_string(i);
            std::string path = dir.path(node_name + ".img");
            paths_.push_back(path);
            job_kit_sparse_file(path, size_);
            std::vector<JobKitUnit> layout = job_kit_layout(seed * 131 + i, units);
            fill_layer(path, layout);

            BlockDriverState *bs;
            if (sparse_layers[i]) {
                TestBlockDriver *t =
                    test_block_driver_new(TEST_DRIVER_FORMAT, ("kit-" + node_name).c_str());
                test_block_driver_fill_io(t, TEST_IO_PART);
                test_block_driver_fill(t, "bdrv_co_block_status");
                test_block_driver_fill(t, "bdrv_child_perm");
                test_block_driver_set_file(t, path.c_str());
                drivers_.push_back(t);
                YDict *options = ydict_new();
                ydict_put_int(options, "size", size_);
                bs = test_node_new(t, node_name.c_str(), BDRV_O_RDWR, options);
            } else {
                assert(i == 0 && "only the bottom layer can be a file node");
                std::string options =
                    "driver=file,node-name=" + node_name + ",filename=" + path;
                bs = bdrv_open(nullptr, nullptr, format_options(options.c_str()), BDRV_O_RDWR,
                               &error_abort);
            }
            if (!nodes_.empty()) {
                test_child_link(bs, nodes_.back(), "backing", BDRV_CHILD_COW);
            }
            if (sparse_layers[i]) {
                test_node_refresh(bs);
            }
            nodes_.push_back(bs);
            apply_to_model(layout);
        }
    }

    /* Jobs and commits edit the chain: whatever edges the layers have by now go. */
    ~JobKitChain()
    {
        test_nodes_release(std::vector<BlockDriverState *>(nodes_.rbegin(), nodes_.rend()));
        for (TestBlockDriver *t : drivers_) {
            test_block_driver_free(t);
        }
    }

    JobKitChain(const JobKitChain &) = delete;
    JobKitChain &operator=(const JobKitChain &) = delete;

    BlockDriverState *top() const { return nodes_.back(); }
    BlockDriverState *layer(size_t i) const { return nodes_[i]; }
    const std::string &path(size_t i) const { return paths_[i]; }
    int64_t size() const { return size_; }
    /* What the top shows. */
    const std::vector<uint8_t> &model() const { return model_; }

    /* The model as a raw file at path; returns path. */
    std::string write_model(const std::string &path) const
    {
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0) << path;
        EXPECT_EQ(pwrite(fd, model_.data(), size_, 0), (ssize_t)size_);
        close(fd);
        return path;
    }

private:
    void fill_layer(const std::string &path, const std::vector<JobKitUnit> &layout)
    {
        int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0) << path;
        for (size_t u = 0; u < layout.size(); u++) {
            if (layout[u].kind == JobKitRun::DATA) {
                job_kit_fill(fd, u * JOB_KIT_UNIT, JOB_KIT_UNIT, layout[u].pattern);
            } else if (layout[u].kind == JobKitRun::ZERO) {
                /* Written zeroes: allocated, so they hide the layers below. */
                job_kit_fill(fd, u * JOB_KIT_UNIT, JOB_KIT_UNIT, 0);
            }
        }
        close(fd);
    }

    void apply_to_model(const std::vector<JobKitUnit> &layout)
    {
        job_kit_apply_layout(model_, layout);
    }

    int64_t size_;
    std::vector<uint8_t> model_;
    std::vector<std::string> paths_;
    std::vector<TestBlockDriver *> drivers_;
    std::vector<BlockDriverState *> nodes_;
};

/* ---- qcow2 chains ---- */

/*
 * layers qcow2 images of the given version with JOB_KIT_UNIT clusters,
 * written by the fixture module into the directory name of the test's
 * directory as layer0.qcow2 (the base) to layerN.qcow2, each naming the
 * one below (relative name, format "qcow2"). Layer i takes the layout
 * JobKitChain gives its layer i for the same seed: data clusters are stored
 * plain and zlib-compressed in turn, zero clusters as zero-flag entries
 * (version 2, which has none, stores data clusters of zeroes), and
 * unallocated ones stay so.
 *
 * open() opens the top ("qcow2" over "file", with the chain its images
 * name) as node name; close() gives it back, and what the jobs left of the
 * graph with it, so that outside readers see everything the driver wrote.
 */
class JobKitQcow2Chain {
public:
    JobKitQcow2Chain(const TempDir &dir, const std::string &name, uint32_t seed, int layers,
                     int64_t units, int version = 3)
        : name_(name), dir_(dir.path(name)), version_(version), size_(units * JOB_KIT_UNIT),
          model_(size_, 0)
    {
        EXPECT_EQ(mkdir(dir_.c_str(), 0700), 0) << dir_;
        std::string descs = "[";
        for (int i = 0; i < layers; i++) {
            std::vector<JobKitUnit> layout = job_kit_layout(seed * 131 + i, units);
            std::string clusters;
            for (size_t u = 0; u < layout.size(); u++) {
                std::string kind;
                int fill = layout[u].pattern;
                if (layout[u].kind == JobKitRun::DATA) {
                    kind = u % 2 ? "compressed" : "data";
                } else if (layout[u].kind == JobKitRun::ZERO) {
                    kind = version >= 3 ? "zero" : "data";
                    fill = 0;
                } else {
                    continue;
                }
                clusters += (clusters.empty() ? "" : ", ") + std::string("{\"guest\": ") +
                            std::to_string(u) + ", \"kind\": \"" + kind +
                            "\", \"fill\": " + std::to_string(fill) + "}";
            }
            descs += std::string(i ? ", " : "") + image_desc() + ", \"clusters\": [" +
                     clusters + "]}";
            job_kit_apply_layout(model_, layout);
            layouts_.push_back(layout);
            paths_.push_back(dir_ + "/layer" + std::to_string(i) + ".qcow2");
        }
        descs += "]";
        PeerResult r = run_format_fixture("qcow2", {"chain", dir_, descs});
        EXPECT_TRUE(r.ok()) << r;
    }

    ~JobKitQcow2Chain() { close(); }

    JobKitQcow2Chain(const JobKitQcow2Chain &) = delete;
    JobKitQcow2Chain &operator=(const JobKitQcow2Chain &) = delete;

    /* The top with its chain, opened once. */
    BlockDriverState *open()
    {
        if (!top_) {
            std::string options =
                "driver=qcow2,node-name=" + name_ + ",file.filename=" + paths_.back();
            top_ = bdrv_open(nullptr, nullptr, format_options(options.c_str()), BDRV_O_RDWR,
                             &error_abort);
        }
        return top_;
    }

    /* Layer i of what the top's chain is now (0: its bottom). */
    BlockDriverState *layer(size_t i) const
    {
        std::vector<BlockDriverState *> chain;
        for (BlockDriverState *bs = top_; bs; bs = bdrv_cow_bs(bs)) {
            chain.insert(chain.begin(), bs);
        }
        return i < chain.size() ? chain[i] : nullptr;
    }

    void close()
    {
        if (top_) {
            bdrv_unref(top_);
            top_ = nullptr;
        }
    }

    /*
     * Writes an image of the chain's size and version at path, with nothing
     * allocated, naming backing_name (format "qcow2") as its backing file.
     */
    void write_overlay(const std::string &path, const std::string &backing_name) const
    {
        std::string desc = image_desc() + ", \"backing_file\": \"" + backing_name +
                           "\", \"extensions\": [{\"kind\": \"backing_format\", "
                           "\"name\": \"qcow2\"}]}";
        PeerResult r = run_format_fixture("qcow2", {"image", path, desc});
        EXPECT_TRUE(r.ok()) << r;
    }

    const std::string &path(size_t i) const { return paths_[i]; }
    /* What layer i was written with. */
    const std::vector<JobKitUnit> &layout(size_t i) const { return layouts_[i]; }
    /* The directory that holds the layers. */
    const std::string &dir() const { return dir_; }
    int64_t size() const { return size_; }
    /* What the top showed when written. */
    const std::vector<uint8_t> &model() const { return model_; }

    std::string write_model(const std::string &path) const
    {
        int fd = open_file(path);
        EXPECT_EQ(pwrite(fd, model_.data(), size_, 0), (ssize_t)size_);
        ::close(fd);
        return path;
    }

private:
    /* The JSON description of an empty layer, without its closing brace. */
    std::string image_desc() const
    {
        return "{\"version\": " + std::to_string(version_) +
               ", \"cluster_bits\": 16, \"size\": " + std::to_string(size_);
    }

    static int open_file(const std::string &path)
    {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0) << path;
        return fd;
    }

    std::string name_;
    std::string dir_;
    int version_;
    int64_t size_;
    std::vector<uint8_t> model_;
    std::vector<std::string> paths_;
    std::vector<std::vector<JobKitUnit>> layouts_;
    BlockDriverState *top_ = nullptr;
};

/*
 * The oracle's decoding of the image at path over its backing files (written
 * from the format alone, not from the driver), into out; out. The oracle
 * writes every view it decodes into a directory beside out (the test's
 * temporary directory removes it); the active one becomes out.
 */
inline std::string job_kit_qcow2_view(const std::string &path, const std::string &out)
{
    std::string views = out + ".views";
    EXPECT_TRUE(mkdir(views.c_str(), 0700) == 0 || errno == EEXIST)
        << views << ": " << strerror(errno);
    PeerResult r = run_format_fixture("qcow2", {"oracle", "decode", path, views});
    EXPECT_TRUE(r.ok()) << r;
    std::string active = views + "/view-active.bin";
    EXPECT_EQ(rename(active.c_str(), out.c_str()), 0) << active << ": " << strerror(errno);
    return out;
}

/* Whether every stored reference count of the image at path matches the references it holds. */
inline testing::AssertionResult job_kit_qcow2_refcounts_agree(const std::string &path)
{
    PeerResult r = run_format_fixture("qcow2", {"check", path});
    if (r.ok() && r.out.find("\"mismatch\": []") != std::string::npos) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << path << ": " << r;
}

/* libqcow's "Backing filename" of the image at path ("" when it reports none). */
inline std::string job_kit_qcowinfo_backing(const std::string &path)
{
    PeerResult r;
    std::map<std::string, std::string> fields = qcowinfo_fields(path, &r);
    EXPECT_TRUE(r.ok()) << r;
    return fields["Backing filename"];
}

/* ---- Dump ---- */

/* The node's whole view, read through a backend of its own, into the raw file at path. */
inline void job_kit_dump(BlockDriverState *bs, const std::string &path)
{
    BlockBackend *blk =
        blk_new_with_bs(bs, BLK_PERM_READ_CONSISTENT, BLK_PERM_MASK_ALL, &error_abort);
    int64_t size = blk_getlength(blk);
    ASSERT_GE(size, 0);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    std::vector<uint8_t> buf(1 << 20);
    for (int64_t offset = 0; offset < size;) {
        int64_t n = std::min<int64_t>(buf.size(), size - offset);
        ASSERT_GE(blk_pread(blk, offset, n, buf.data(), BdrvRequestFlags(0)), 0) << offset;
        ASSERT_EQ(pwrite(fd, buf.data(), n, offset), (ssize_t)n);
        offset += n;
    }
    close(fd);
    blk_unref(blk);
}

/* ---- Comparison ---- */

/* Whether the two files are equal, by cmp; a failure names the first differing byte's offset. */
inline testing::AssertionResult job_kit_compare(const std::string &a, const std::string &b)
{
    PeerResult r = run_peer({"cmp", a, b});
    if (r.ok()) {
        return testing::AssertionSuccess();
    }
    /* "<a> <b> differ: byte N, line M", N counted from 1. */
    size_t at = r.out.find("differ: byte ");
    if (r.started && r.status == 1 && at != std::string::npos) {
        long long byte = atoll(r.out.c_str() + at + strlen("differ: byte "));
        return testing::AssertionFailure()
               << a << " and " << b << " differ at offset " << byte - 1;
    }
    return testing::AssertionFailure() << r;
}

/* ---- Writer ---- */

struct JobKitWrite {
    int64_t offset;
    int64_t bytes;
    bool zero;
    uint8_t pattern; /* of a write (never 0) */
};

/* A seeded script of count writes and zero writes inside size bytes, JOB_KIT_ALIGN-aligned. */
inline std::vector<JobKitWrite> job_kit_write_script(uint32_t seed, int64_t size, int count)
{
    std::mt19937 rng(seed);
    std::vector<JobKitWrite> out;
    const int64_t blocks = size / JOB_KIT_ALIGN;
    for (int i = 0; i < count; i++) {
        int64_t first = rng() % blocks;
        int64_t n = 1 + rng() % std::min<int64_t>(32, blocks - first);
        bool zero = rng() % 4 == 0;
        out.push_back({first * JOB_KIT_ALIGN, n * JOB_KIT_ALIGN, zero,
                       (uint8_t)(zero ? 0 : 1 + rng() % 255)});
    }
    return out;
}

class JobKitWriter {
public:
    /* Writes through blk and into the model raw file at model_path. */
    JobKitWriter(BlockBackend *blk, std::vector<JobKitWrite> script,
                 const std::string &model_path)
        : blk_(blk), script_(std::move(script))
    {
        model_fd_ = open(model_path.c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_GE(model_fd_, 0) << model_path;
    }

    ~JobKitWriter()
    {
        EXPECT_TRUE(done_ || !co_) << "the writer is still running";
        close(model_fd_);
    }

    JobKitWriter(const JobKitWriter &) = delete;
    JobKitWriter &operator=(const JobKitWriter &) = delete;

    /* No write before ready() holds (checked on every turn of the main loop). */
    void hold_until(std::function<bool()> ready) { hold_ = std::move(ready); }
    /* No write before the job's status is status. */
    void hold_at_status(Job *job, JobStatus status)
    {
        hold_until([job, status] { return test_job_status(job) == status; });
    }
    /* No write before events holds the line ("<id>:<EVENT>" or "<id>:<status>"). */
    void hold_at_event(const JobEventLog &events, std::string line)
    {
        hold_until([&events, line] {
            TestJobLines lines = events.lines();
            return std::find(lines.begin(), lines.end(), line) != lines.end();
        });
    }

    /* Starts the writes in a coroutine of the main context. */
    void start()
    {
        co_ = yova_coroutine_create(run, this);
        aio_co_enter(yova_get_aio_context(), co_);
    }

    /* Polls the main loop until every write was made. */
    void wait()
    {
        test_job_wait([this] { return done_; }, "JobKitWriter::wait");
    }

    bool done() const { return done_; }
    /* The first failed write's result, 0 when none failed. */
    int error() const { return error_; }
    size_t written() const { return written_; }

private:
    /* Gives the main loop a turn: a bottom half enters the coroutine again. */
    void next_turn()
    {
        aio_bh_schedule_oneshot_full(
            yova_get_aio_context(),
            [](void *opaque) {
                JobKitWriter *w = static_cast<JobKitWriter *>(opaque);
                aio_co_enter(yova_get_aio_context(), w->co_);
            },
            this, "job-kit-writer");
        yova_coroutine_yield();
    }

    static void run(void *opaque)
    {
        JobKitWriter *w = static_cast<JobKitWriter *>(opaque);
        while (w->hold_ && !w->hold_()) {
            w->next_turn();
        }
        for (const JobKitWrite &op : w->script_) {
            int ret;
            if (op.zero) {
                ret = blk_co_pwrite_zeroes(w->blk_, op.offset, op.bytes, BdrvRequestFlags(0));
            } else {
                std::vector<uint8_t> buf(op.bytes, op.pattern);
                ret = blk_co_pwrite(w->blk_, op.offset, op.bytes, buf.data(),
                                    BdrvRequestFlags(0));
            }
            if (ret < 0) {
                w->error_ = w->error_ ? w->error_ : ret;
            } else {
                std::vector<uint8_t> model(op.bytes, op.zero ? 0 : op.pattern);
                ssize_t put = pwrite(w->model_fd_, model.data(), op.bytes, op.offset);
                if (put != (ssize_t)op.bytes) {
                    w->error_ = w->error_ ? w->error_ : -EIO;
                }
            }
            w->written_++;
            w->next_turn();
        }
        w->done_ = true;
        aio_wait_kick();
    }

    BlockBackend *blk_;
    std::vector<JobKitWrite> script_;
    int model_fd_ = -1;
    std::function<bool()> hold_;
    Coroutine *co_ = nullptr;
    bool done_ = false;
    int error_ = 0;
    size_t written_ = 0;
};

/* ---- Waiting ---- */

/* Polls the main loop until the job's status is status. */
inline void job_kit_run_until_status(Job *job, JobStatus status)
{
    test_job_wait([job, status] { return test_job_status(job) == status; },
                  "job_kit_run_until_status");
}

/* Polls the main loop until events holds the line ("<id>:<EVENT>" or "<id>:<status>"). */
inline void job_kit_run_until_event(const JobEventLog &events, const std::string &line)
{
    test_job_wait(
        [&events, &line] {
            TestJobLines lines = events.lines();
            return std::find(lines.begin(), lines.end(), line) != lines.end();
        },
        "job_kit_run_until_event");
}

#endif
