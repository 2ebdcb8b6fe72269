/*
 * What the copy benchmarks share: the directories of the file systems they
 * compare on, files filled and pre-touched once, and a peer tool (cp, dd)
 * run as a child process, whose start is part of its time.
 */
#ifndef BENCH_BENCH_TOOL_H
#define BENCH_BENCH_TOOL_H

#include <fcntl.h>
#include <linux/magic.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "block/graph/block.h"
#include "block/io/co-wrappers.h"
#include "util/error.h"
#include "util/yova-option.h"
#include "yobject/ydict.h"

extern char **environ;

/* A file system a benchmark copies on, and a scratch directory made in it. */
struct BenchFs {
    const char *name;
    std::string dir; /* empty: not available here */
};

/*
 * A scratch directory under base, when base lies on a file system of the
 * given magic (EXT4_SUPER_MAGIC, TMPFS_MAGIC); empty otherwise.
 */
inline std::string bench_scratch_dir(const char *base, long magic, const char *prefix)
{
    struct statfs st;
    if (!base || statfs(base, &st) != 0 || st.f_type != magic) {
        return "";
    }
    std::string tmpl = std::string(base) + "/" + prefix + "-XXXXXX";
    return mkdtemp(tmpl.data()) ? tmpl : "";
}

/* ext4 under $TMPDIR (else /tmp), tmpfs under /dev/shm: whichever exist here. */
inline std::vector<BenchFs> bench_copy_file_systems(const char *prefix)
{
    const char *tmp = getenv("TMPDIR");
    return {
        {"ext4", bench_scratch_dir(tmp && *tmp ? tmp : "/tmp", EXT4_SUPER_MAGIC, prefix)},
        {"tmpfs", bench_scratch_dir("/dev/shm", TMPFS_MAGIC, prefix)},
    };
}

/*
 * Prepares a benchmark's files on each of the file systems there are here
 * (set_up), and says which are absent: false, after tear_down, when one
 * cannot be prepared.
 */
template <typename SetUp, typename TearDown>
inline bool bench_set_up_file_systems(const char *program, SetUp set_up, TearDown tear_down)
{
    for (const BenchFs &fs : bench_copy_file_systems(program)) {
        if (fs.dir.empty()) {
            printf("%s: no %s scratch directory here; its rows are left out\n", program,
                   fs.name);
            continue;
        }
        if (!set_up(fs)) {
            fprintf(stderr, "%s: cannot prepare the files in %s\n", program, fs.dir.c_str());
            tear_down();
            return false;
        }
    }
    return true;
}

/*
 * Writes size bytes of byte into path (made or overwritten), syncs them, so
 * that their writeback does not throttle the runs, then reads them once:
 * false on failure.
 */
inline bool bench_fill_file(const std::string &path, int64_t size, int byte)
{
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        perror(path.c_str());
        return false;
    }
    std::vector<char> chunk(1 << 20, (char)byte);
    bool ok = true;
    for (int64_t off = 0; ok && off < size; off += chunk.size()) {
        ok = pwrite(fd, chunk.data(), chunk.size(), off) == (ssize_t)chunk.size();
    }
    ok = ok && fsync(fd) == 0;
    for (int64_t off = 0; ok && off < size; off += chunk.size()) {
        ok = pread(fd, chunk.data(), chunk.size(), off) == (ssize_t)chunk.size();
    }
    close(fd);
    return ok;
}

/* Syncs the file at path and reads it once, so its pages are in the page cache: false on failure. */
inline bool bench_sync_and_read(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        perror(path.c_str());
        return false;
    }
    std::vector<char> chunk(1 << 20);
    bool ok = fsync(fd) == 0;
    for (ssize_t n = 1; ok && n > 0;) {
        n = read(fd, chunk.data(), chunk.size());
        ok = n >= 0;
    }
    close(fd);
    return ok;
}

/* Writes back what the file system of dir holds dirty, so that every run starts alike. */
inline void bench_settle_fs(const std::string &dir)
{
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        syncfs(fd);
        close(fd);
    }
}

/* Runs a tool found on PATH with its arguments and waits for it: whether it exited with 0. */
inline bool bench_run_tool(std::vector<std::string> args)
{
    std::vector<char *> argv;
    for (std::string &a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid;
    int status;
    return posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 &&
           waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/* A "file" node over path, read-write and without image locking. */
inline BlockDriverState *bench_open_file(const std::string &path, const char *node_name)
{
    YDict *options = ydict_new();
    ydict_put_str(options, "driver", "file");
    ydict_put_str(options, "filename", path.c_str());
    ydict_put_str(options, "node-name", node_name);
    ydict_put_str(options, "locking", "off");
    return bdrv_open(nullptr, nullptr, options, BDRV_O_RDWR, &error_abort);
}

/*
 * One file system's files of a copy benchmark ("source", filled, and
 * "target", sparse, both size bytes) and the "file" nodes over them; the
 * rows it registers carry the file system's name.
 */
struct BenchCopyRig {
    std::string fs;
    std::string dir;
    int64_t size = 0;
    BlockDriverState *src = nullptr;
    BlockDriverState *dst = nullptr;

    std::string path(const char *name) const { return dir + "/" + name; }
    std::string row(const char *name) const { return std::string(name) + "/" + fs; }
    /* The name a row's runs report under. */
    std::string run_name(const char *name) const
    {
        return row(name) + "/iterations:1/real_time";
    }

    /* Empties the target file and gives it its length back, as a fresh file. */
    bool reset_target() const
    {
        return truncate(path("target").c_str(), 0) == 0 &&
               truncate(path("target").c_str(), size) == 0;
    }

    /* Writes the files and opens nodes "src-<fs>" and "dst-<fs>" over them. */
    bool prepare()
    {
        if (!bench_fill_file(path("source"), size, 0x5c) ||
            !bench_fill_file(path("target"), 0, 0) || !reset_target()) {
            return false;
        }
        src = bench_open_file(path("source"), ("src-" + fs).c_str());
        dst = bench_open_file(path("target"), ("dst-" + fs).c_str());
        return true;
    }
};

/* The rows of the copy under test: once() on a fresh target per run, failing with what. */
template <typename Once>
void bench_copy_rows(benchmark::State &st, const BenchCopyRig &r, Once once, const char *what)
{
    for (auto _ : st) {
        st.PauseTiming();
        bool reset = r.reset_target();
        bench_settle_fs(r.dir);
        st.ResumeTiming();
        if (!reset || !once()) {
            st.SkipWithError(what);
            break;
        }
    }
    r.reset_target();
    st.SetBytesProcessed(st.iterations() * r.size);
}

/*
 * The copy benchmarks' anchor rows: cp (when cp is set, else dd) copying
 * dir/source to dir/copy, which is removed before each run and at the end.
 */
inline void bench_copy_tool_rows(benchmark::State &st, const std::string &dir, int64_t size,
                                 bool cp)
{
    std::string src = dir + "/source", out = dir + "/copy";
    std::vector<std::string> args =
        cp ? std::vector<std::string>{"cp", "--reflink=never", src, out}
           : std::vector<std::string>{"dd", "if=" + src, "of=" + out, "bs=1M", "status=none"};
    for (auto _ : st) {
        st.PauseTiming();
        unlink(out.c_str());
        bench_settle_fs(dir);
        st.ResumeTiming();
        if (!bench_run_tool(args)) {
            st.SkipWithError(cp ? "cp failed" : "dd failed");
            break;
        }
    }
    unlink(out.c_str());
    st.SetBytesProcessed(st.iterations() * size);
}

/* A new image at path made by format's driver from its creation options ("size=1G,..."). */
inline bool bench_create_image(const char *format, const std::string &path, const char *create)
{
    unlink(path.c_str());
    BlockDriver *drv = bdrv_find_format(format);
    YovaOpts *opts = yova_opts_create(drv->create_opts, nullptr, false, &error_abort);
    bool ok = yova_opts_do_parse(opts, create, nullptr, &error_abort) &&
              bdrv_create(drv, path.c_str(), opts, &error_abort) == 0;
    yova_opts_del(opts);
    return ok;
}

/* Removes a scratch directory and the given files in it. */
inline void bench_remove_scratch(const std::string &dir,
                                 std::initializer_list<const char *> files)
{
    for (const char *f : files) {
        unlink((dir + "/" + f).c_str());
    }
    rmdir(dir.c_str());
}

#endif
