/*
 * A host kernel with changed-block tracking, which no kernel here has,
 * answered behind the host-OS seam's ioctl entry for the files a test
 * names. It decodes every request on its own (the request numbers and
 * byte offsets are spelled out here, not taken from the code under test),
 * records it, and notes every byte that the record layout leaves 0 but the
 * request sets.
 *
 *     ScopedHostOs seam;
 *     CbtKernel &k = cbt_kernel_install({path});
 *     k.trackings["t0"].changed = {{0, 4096}, {65536, 10}};
 *     k.answers[CBT_SIM_GET] = {0, EIO};          // the second GET fails
 *     ... fz_cbt_pull(fd, "t0", bitmap, true, errp) ...
 *     EXPECT_THAT(k.layout_errors, IsEmpty());
 *     EXPECT_EQ(dirty_runs(bitmap), k.trackings["t0"].changed);  (whole granules)
 *
 * Trackings are known by name. START starts one (a stopped one starts
 * again; a started one gives EEXIST); STOP stops it; GET, SET and the
 * merge-back need a started one (else ENOENT). GET hands out the changed
 * extents that begin inside the asked range, in the order scripted, at
 * most as many as the request's capacity; a test that needs a reply no
 * sane kernel gives queues it in raw_replies (the next GET answers it
 * verbatim, count included). SET appends its extents to received. Any
 * request first takes the front of its answers queue: an errno fails it.
 *
 * Requests arrive on whatever thread issues them; the records are guarded
 * by lock and read by the test once no request is in flight.
 */
#ifndef TESTS_SUPPORT_CBT_KERNEL_H
#define TESTS_SUPPORT_CBT_KERNEL_H

#include <errno.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "block/io/dirty-bitmap.h"
#include "tests/support/string-printf.h"
#include "util/host-os.h"

inline constexpr unsigned long CBT_SIM_START = 0x80b012c8;
inline constexpr unsigned long CBT_SIM_STOP = 0x80b012c9;
inline constexpr unsigned long CBT_SIM_GET = 0xc0b012ca;
inline constexpr unsigned long CBT_SIM_SET = 0x80b012cb;
inline constexpr unsigned long CBT_SIM_MISC = 0xc09012cd;

inline constexpr size_t CBT_SIM_RECORD = 176;
inline constexpr size_t CBT_SIM_MISC_RECORD = 144;
inline constexpr size_t CBT_SIM_EXTENT = 24;
inline constexpr uint32_t CBT_SIM_CAPACITY = 512;

struct CbtExtent {
    uint64_t start;
    uint64_t length;
    bool operator==(const CbtExtent &o) const { return start == o.start && length == o.length; }
};

/* One request as the kernel read it. */
struct CbtRequest {
    unsigned long request;
    std::string name;
    std::vector<uint8_t> record;    /* the 176- or 144-byte record as sent */
    uint64_t start = 0;             /* GET */
    uint64_t length = 0;            /* GET */
    uint32_t count = 0;             /* SET: extents supplied */
    std::vector<CbtExtent> extents; /* SET */
};

struct CbtTracking {
    bool started = true;
    std::vector<CbtExtent> changed;
    std::vector<CbtExtent> received;
};

struct CbtKernel {
    std::mutex lock;
    std::vector<std::pair<dev_t, ino_t>> files;
    std::map<std::string, CbtTracking> trackings;
    std::map<unsigned long, std::deque<int>> answers;
    std::deque<std::vector<CbtExtent>> raw_replies;
    std::vector<CbtRequest> requests;
    std::vector<std::string> layout_errors;

    /* The request numbers in order, for compact checks. */
    std::vector<unsigned long> sequence()
    {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<unsigned long> out;
        for (const CbtRequest &r : requests) {
            out.push_back(r.request);
        }
        return out;
    }
};

/* The dirty runs of a bitmap as extents, to compare with what the kernel saw or handed out. */
inline std::vector<CbtExtent> dirty_runs(const BdrvDirtyBitmap *bitmap)
{
    std::vector<CbtExtent> out;
    int64_t start = 0, run_start, run_len;
    while (bdrv_dirty_bitmap_next_dirty_area(bitmap, start, bdrv_dirty_bitmap_size(bitmap),
                                             INT64_MAX, &run_start, &run_len)) {
        out.push_back({(uint64_t)run_start, (uint64_t)run_len});
        start = run_start + run_len;
    }
    return out;
}

inline uint64_t cbt_sim_load(const uint8_t *p, size_t n)
{
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++) {
        v |= (uint64_t)p[i] << (8 * i);
    }
    return v;
}

inline void cbt_sim_store(uint8_t *p, size_t n, uint64_t v)
{
    for (size_t i = 0; i < n; i++) {
        p[i] = (uint8_t)(v >> (8 * i));
    }
}

/* Notes every non-zero byte of [from, to) of rec. */
inline void cbt_sim_expect_zero(CbtKernel &k, const char *what, const uint8_t *rec, size_t from,
                                size_t to)
{
    for (size_t i = from; i < to; i++) {
        if (rec[i]) {
            k.layout_errors.push_back(
                string_printf("%s: byte %zu is 0x%02x, not 0", what, i, rec[i]));
        }
    }
}

/* Version and name, common to both records; the name is zero-padded after its end. */
inline std::string cbt_sim_head(CbtKernel &k, const char *what, const uint8_t *rec)
{
    if (cbt_sim_load(rec, 4) != 2) {
        k.layout_errors.push_back(
            string_printf("%s: version %llu", what, (unsigned long long)cbt_sim_load(rec, 4)));
    }
    const char *name = reinterpret_cast<const char *>(rec + 4);
    size_t len = strnlen(name, 128);
    cbt_sim_expect_zero(k, what, rec, 4 + len, 136);
    return std::string(name, len);
}

/* The GET answer for tracking t over [start, start + length): extents that begin inside. */
inline std::vector<CbtExtent> cbt_sim_changes(const CbtTracking &t, uint64_t start,
                                              uint64_t length, uint32_t capacity)
{
    std::vector<CbtExtent> out;
    for (const CbtExtent &e : t.changed) {
        if (out.size() < capacity && e.start >= start && e.start - start < length) {
            out.push_back(e);
        }
    }
    return out;
}

inline int cbt_sim_fail(int err)
{
    errno = err;
    return -1;
}

inline int cbt_kernel_answer(CbtKernel &k, unsigned long request, uint8_t *rec)
{
    CbtRequest r;
    r.request = request;
    const char *what = request == CBT_SIM_START  ? "START"
                       : request == CBT_SIM_STOP ? "STOP"
                       : request == CBT_SIM_GET  ? "GET"
                       : request == CBT_SIM_SET  ? "SET"
                                                 : "MISC";
    r.name = cbt_sim_head(k, what, rec);
    if (request == CBT_SIM_MISC) {
        r.record.assign(rec, rec + CBT_SIM_MISC_RECORD);
        r.start = cbt_sim_load(rec + 136, 8); /* the operation */
    } else {
        r.record.assign(rec, rec + CBT_SIM_RECORD);
        cbt_sim_expect_zero(k, what, rec, 168, 176);
        if (request != CBT_SIM_GET) {
            cbt_sim_expect_zero(k, what, rec, 136, 152);
        }
        if (request != CBT_SIM_START) {
            cbt_sim_expect_zero(k, what, rec, 152, 160);
        }
        if (request != CBT_SIM_GET && request != CBT_SIM_SET) {
            cbt_sim_expect_zero(k, what, rec, 160, 168);
        }
    }
    switch (request) {
    case CBT_SIM_GET:
        r.start = cbt_sim_load(rec + 136, 8);
        r.length = cbt_sim_load(rec + 144, 8);
        cbt_sim_expect_zero(k, what, rec, 160, 164);
        if (cbt_sim_load(rec + 164, 4) != CBT_SIM_CAPACITY) {
            k.layout_errors.push_back("GET: capacity is not 512");
        }
        break;
    case CBT_SIM_SET:
        r.count = (uint32_t)cbt_sim_load(rec + 160, 4);
        if (cbt_sim_load(rec + 164, 4) != r.count || r.count > CBT_SIM_CAPACITY) {
            k.layout_errors.push_back("SET: count fields disagree or exceed 512");
            r.count = 0;
        }
        for (uint32_t i = 0; i < r.count; i++) {
            const uint8_t *e = rec + CBT_SIM_RECORD + i * CBT_SIM_EXTENT;
            r.extents.push_back({cbt_sim_load(e, 8), cbt_sim_load(e + 8, 8)});
            cbt_sim_expect_zero(k, "SET extent", e, 16, 24);
        }
        break;
    case CBT_SIM_START:
        if (cbt_sim_load(rec + 152, 8) != 65536) {
            k.layout_errors.push_back("START: block size is not 65536");
        }
        break;
    case CBT_SIM_MISC:
        cbt_sim_expect_zero(k, what, rec, 132, 136);
        break;
    }
    k.requests.push_back(r);

    std::deque<int> &scripted = k.answers[request];
    if (!scripted.empty()) {
        int err = scripted.front();
        scripted.pop_front();
        if (err) {
            return cbt_sim_fail(err);
        }
    }

    auto found = k.trackings.find(r.name);
    bool started = found != k.trackings.end() && found->second.started;
    switch (request) {
    case CBT_SIM_START:
        if (started) {
            return cbt_sim_fail(EEXIST);
        }
        k.trackings[r.name].started = true;
        return 0;
    case CBT_SIM_STOP:
    case CBT_SIM_MISC:
    case CBT_SIM_SET:
        if (!started) {
            return cbt_sim_fail(ENOENT);
        }
        if (request == CBT_SIM_STOP) {
            found->second.started = false;
        } else if (request == CBT_SIM_SET) {
            found->second.received.insert(found->second.received.end(), r.extents.begin(),
                                          r.extents.end());
        }
        return 0;
    case CBT_SIM_GET: {
        std::vector<CbtExtent> reply;
        if (!k.raw_replies.empty()) {
            reply = k.raw_replies.front();
            k.raw_replies.pop_front();
        } else if (!started) {
            return cbt_sim_fail(ENOENT);
        } else {
            reply = cbt_sim_changes(found->second, r.start, r.length, CBT_SIM_CAPACITY);
        }
        cbt_sim_store(rec + 160, 4, reply.size());
        for (size_t i = 0; i < reply.size() && i < CBT_SIM_CAPACITY; i++) {
            uint8_t *e = rec + CBT_SIM_RECORD + i * CBT_SIM_EXTENT;
            cbt_sim_store(e, 8, reply[i].start);
            cbt_sim_store(e + 8, 8, reply[i].length);
        }
        return 0;
    }
    }
    return cbt_sim_fail(EINVAL);
}

inline CbtKernel *&cbt_kernel_current()
{
    static CbtKernel *current = nullptr;
    return current;
}

inline bool cbt_sim_request(unsigned long request)
{
    return request == CBT_SIM_START || request == CBT_SIM_STOP || request == CBT_SIM_GET ||
           request == CBT_SIM_SET || request == CBT_SIM_MISC;
}

inline int cbt_kernel_ioctl(int fd, unsigned long request, void *arg)
{
    CbtKernel *k = cbt_kernel_current();
    struct stat st;
    if (k && cbt_sim_request(request) && fstat(fd, &st) == 0) {
        std::lock_guard<std::mutex> guard(k->lock);
        for (const auto &[dev, ino] : k->files) {
            if (st.st_dev == dev && st.st_ino == ino) {
                return cbt_kernel_answer(*k, request, static_cast<uint8_t *>(arg));
            }
        }
    }
    return ioctl(fd, request, arg);
}

/*
 * Answers the tracking requests on the files at paths from now on, through
 * yova_host_os.ioctl (put back by the test's ScopedHostOs); the kernel
 * lives until the next install.
 */
inline CbtKernel &cbt_kernel_install(const std::vector<std::string> &paths)
{
    static CbtKernel *k = nullptr;
    delete k;
    k = new CbtKernel;
    for (const std::string &path : paths) {
        struct stat st = {};
        stat(path.c_str(), &st);
        k->files.push_back({st.st_dev, st.st_ino});
    }
    cbt_kernel_current() = k;
    yova_host_os.ioctl = cbt_kernel_ioctl;
    return *k;
}

#endif
