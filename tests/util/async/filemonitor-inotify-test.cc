/*
 * The file monitor against real inotify events in a temporary directory,
 * driven through the I/O-handler context. Records the kernel cannot be made
 * to produce (malformed ones, unmount notices) come through the host seam's
 * read.
 *
 * Inotify queues events while the file operation runs, and in order, so a
 * test that expects no event makes a later "sentinel" event and waits for
 * that one instead of waiting for nothing.
 */
#include "util/async/filemonitor.h"

#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/capture.h"
#include "tests/support/error.h"
#include "tests/support/fd-info.h"
#include "tests/support/host-os.h"
#include "tests/support/temp-dir.h"
#include "trace/control.h"
#include "util/async/aio-posix.h"
#include "util/log.h"
#include "util/async/main-loop.h"
#include "util/module.h"

namespace filemonitor_inotify_test {

namespace {

using testing::ElementsAre;

// One callback as the monitor delivered it. The name is a copy, so it stays valid after the
// callback has returned.
struct Seen {
    int64_t id;
    YovaFileMonitorEvent event;
    std::string name;

    // ElementsAre and EXPECT_EQ compare whole entries through this operator.
    bool operator==(const Seen &o) const
    {
        return id == o.id && event == o.event && name == o.name;
    }
};

// Used by googletest in failure messages. The id is printed in hex because its upper 32 bits hold
// the inotify watch descriptor and its lower 32 bits a counter; std::dec then restores the base
// for the event number.
std::ostream &operator<<(std::ostream &os, const Seen &s)
{
    return os << "{" << std::hex << s.id << std::dec << ", " << s.event << ", '" << s.name
              << "'}";
}

// The callback given to the monitor; opaque must point to the vector that collects the entries and
// has to outlive the watch. The filename must not be null, as it becomes a std::string; an event
// without a name arrives as "".
void record(int64_t id, YovaFileMonitorEvent event, const char *filename, void *opaque)
{
    static_cast<std::vector<Seen> *>(opaque)->push_back({id, event, filename});
}

/* Runs the I/O-handler context until pred holds, for a bounded number of rounds. */
template <typename Pred>
bool pump_until(Pred pred)
{
    AioContext *io = iohandler_get_aio_context();
    // The condition is tested before each poll, so one that already holds runs no round. The polls
    // do not block, and after 1000 of them the loop gives up, so a missing event fails the test
    // instead of hanging it.
    for (int i = 0; i < 1000 && !pred(); i++) {
        aio_poll(io, false);
    }
    // Evaluated once more so that the outcome of the last round counts; pred must therefore bear
    // being called repeatedly.
    return pred();
}

/* Live handlers for fd on the I/O-handler context (0 or 1). */
int io_handlers(int fd)
{
    int n = 0;
    AioHandler *node;
    YLIST_FOREACH (node, &iohandler_get_aio_context()->aio_handlers, node) {
        // A removed handler can stay linked in the list for a while, marked as deleted, so being
        // in the list is not enough to count as live.
        if (node->pfd.fd == fd && !aio_node_is_deleted(node)) {
            n++;
        }
    }
    return n;
}

/* Frees mon and runs the GLib default context until its idle release ran. */
void free_monitor(YovaFileMonitor *mon)
{
    yova_file_monitor_free(mon);
    // Stops as soon as an iteration dispatches nothing; the limit of 100 keeps a source that is
    // always ready from looping here for ever.
    for (int i = 0; i < 100 && g_main_context_iteration(NULL, FALSE); i++) {
    }
}

// With an empty text nothing is written, so creating a new file this way gives a create event and
// no modify event. Tests that expect exactly one entry rely on that.
void write_file(const std::string &path, const char *text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // A failed ASSERT leaves only this helper; the calling test records the failure but carries
    // on.
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, text, strlen(text)), (ssize_t)strlen(text));
    close(fd);
}

// Adds a watch that records into seen and returns its id. The error check is an EXPECT because a
// fatal assertion cannot be used in a function that returns a value.
int64_t watch_of(YovaFileMonitor *mon, const std::string &dirpath, const char *filename,
                 std::vector<Seen> *seen)
{
    Error *err = nullptr;
    int64_t id =
        yova_file_monitor_add_watch(mon, dirpath.c_str(), filename, record, seen, &err);
    EXPECT_EQ(take_error(err), "(no error)");
    return id;
}

int64_t watch_of(YovaFileMonitor *mon, const TempDir &dir, const char *filename,
                 std::vector<Seen> *seen)
{
    return watch_of(mon, dir.root(), filename, seen);
}

class FileMonitor : public testing::Test {
protected:
    void SetUp() override { mon_ = yova_file_monitor_new(&error_abort); }
    // Runs before the members are destroyed, so the monitor is gone before dir_ is.
    void TearDown() override { free_monitor(mon_); }

    YovaFileMonitor *mon_ = nullptr;
    TempDir dir_;
};

TEST_F(FileMonitor, directory_watch_reports_create_modify_attributes_delete)
{
    std::vector<Seen> seen;
    int64_t id = watch_of(mon_, dir_, nullptr, &seen);
    std::string f = dir_.path("f");

    // Each step below causes one expected event: the open creates, the write modifies, chmod
    // changes attributes and unlink deletes. The close adds none.
    int fd = open(f.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "x", 1), 1);
    close(fd);
    ASSERT_EQ(chmod(f.c_str(), 0644), 0);
    ASSERT_EQ(unlink(f.c_str()), 0);

    // Waiting for at least four entries and then matching the exact list also catches an extra
    // event delivered in the same rounds.
    ASSERT_TRUE(pump_until([&] { return seen.size() >= 4; }));
    EXPECT_THAT(seen, ElementsAre(Seen{id, YOVA_FILE_MONITOR_EVENT_CREATED, "f"},
                                  Seen{id, YOVA_FILE_MONITOR_EVENT_MODIFIED, "f"},
                                  Seen{id, YOVA_FILE_MONITOR_EVENT_ATTRIBUTES, "f"},
                                  Seen{id, YOVA_FILE_MONITOR_EVENT_DELETED, "f"}));
}

TEST_F(FileMonitor, rename_reports_deleted_old_name_then_created_new_name)
{
    std::vector<Seen> all, old_name, new_name;
    // Created before any watch exists, so that its own creation is not among the recorded events.
    write_file(dir_.path("old"), "x");
    int64_t all_id = watch_of(mon_, dir_, nullptr, &all);
    int64_t old_id = watch_of(mon_, dir_, "old", &old_name);
    int64_t new_id = watch_of(mon_, dir_, "new", &new_name);

    ASSERT_EQ(rename(dir_.path("old").c_str(), dir_.path("new").c_str()), 0);

    ASSERT_TRUE(pump_until([&] { return all.size() >= 2; }));
    EXPECT_THAT(all, ElementsAre(Seen{all_id, YOVA_FILE_MONITOR_EVENT_DELETED, "old"},
                                 Seen{all_id, YOVA_FILE_MONITOR_EVENT_CREATED, "new"}));
    // No further wait is needed: the condition is looked at only between polls, so when the last
    // record has reached the first watch, the handler has also finished with the other two.
    EXPECT_THAT(old_name, ElementsAre(Seen{old_id, YOVA_FILE_MONITOR_EVENT_DELETED, "old"}));
    EXPECT_THAT(new_name, ElementsAre(Seen{new_id, YOVA_FILE_MONITOR_EVENT_CREATED, "new"}));
}

TEST_F(FileMonitor, file_watch_ignores_other_entries)
{
    std::vector<Seen> target, sentinel;
    int64_t id = watch_of(mon_, dir_, "target", &target);
    watch_of(mon_, dir_, "sentinel", &sentinel);

    write_file(dir_.path("other"), "x");
    ASSERT_EQ(mkdir(dir_.path("subdir").c_str(), 0700), 0);
    // Made last, so its arrival shows that the events for "other" and "subdir" have already been
    // handled.
    write_file(dir_.path("sentinel"), "");
    ASSERT_TRUE(pump_until([&] { return !sentinel.empty(); }));
    EXPECT_TRUE(target.empty());

    /* A directory entry of that name counts as well. */
    ASSERT_EQ(mkdir(dir_.path("target").c_str(), 0700), 0);
    ASSERT_TRUE(pump_until([&] { return !target.empty(); }));
    EXPECT_THAT(target, ElementsAre(Seen{id, YOVA_FILE_MONITOR_EVENT_CREATED, "target"}));
}

TEST_F(FileMonitor, watches_of_one_directory_share_its_inotify_watch)
{
    std::vector<Seen> named, all;
    int64_t named_id = watch_of(mon_, dir_, "f", &named);
    int64_t all_id = watch_of(mon_, dir_, nullptr, &all);

    // The upper half of an id is the inotify watch descriptor and the lower half counts the
    // watches within the directory. With descriptor 1, the two ids here would be 0x100000000 and
    // 0x100000001.
    EXPECT_EQ(named_id >> 32, all_id >> 32);
    EXPECT_EQ(named_id & 0xffffffff, 0);
    EXPECT_EQ(all_id & 0xffffffff, 1);
    // Two watches but one entry in each table, since both tables hold directories and not single
    // watches.
    EXPECT_EQ(g_hash_table_size(mon_->dirs), 1u);
    EXPECT_EQ(g_hash_table_size(mon_->idmap), 1u);
    EXPECT_EQ(io_handlers(mon_->fd), 1);

    yova_file_monitor_remove_watch(mon_, dir_.root().c_str(), named_id);
    // The directory record and the handler must outlive the first removal, because the second
    // watch still depends on them.
    EXPECT_EQ(g_hash_table_size(mon_->dirs), 1u);
    EXPECT_EQ(io_handlers(mon_->fd), 1);
    write_file(dir_.path("f"), "");
    ASSERT_TRUE(pump_until([&] { return !all.empty(); }));
    EXPECT_THAT(all, ElementsAre(Seen{all_id, YOVA_FILE_MONITOR_EVENT_CREATED, "f"}));
    EXPECT_TRUE(named.empty());

    yova_file_monitor_remove_watch(mon_, dir_.root().c_str(), all_id);
    EXPECT_EQ(g_hash_table_size(mon_->dirs), 0u);
    EXPECT_EQ(g_hash_table_size(mon_->idmap), 0u);
    // With the last watch gone nothing is left to monitor, so the descriptor's handler is
    // withdrawn from the context too.
    EXPECT_EQ(io_handlers(mon_->fd), 0);

    /* Watching again starts a new inotify watch, counted from 0 again. */
    int64_t again = watch_of(mon_, dir_, "f", &named);
    // The kernel does not hand out the old descriptor again straight away, so an id kept from
    // before the removal does not match the new watch.
    EXPECT_NE(again >> 32, named_id >> 32);
    EXPECT_EQ(again & 0xffffffff, 0);
    EXPECT_EQ(io_handlers(mon_->fd), 1);
    yova_file_monitor_remove_watch(mon_, dir_.root().c_str(), again);
}

TEST_F(FileMonitor, spellings_of_one_directory_share_its_record)
{
    TempDir links;
    std::string link = links.path("link");
    ASSERT_EQ(symlink(dir_.root().c_str(), link.c_str()), 0);

    // One alias differs only in a trailing slash, the other leads through a symbolic link. Both
    // reach the same inode, for which inotify returns the descriptor it has already given out.
    for (const std::string &alias : {dir_.root() + "/", link}) {
        SCOPED_TRACE(alias);
        std::vector<Seen> first, second;
        int64_t a = watch_of(mon_, dir_, nullptr, &first);
        int64_t b = watch_of(mon_, alias, nullptr, &second);
        EXPECT_EQ(a >> 32, b >> 32);
        // The counter belongs to the directory and not to the spelling; separate counters would
        // give both watches the same id.
        EXPECT_EQ(b, a + 1);
        EXPECT_EQ(g_hash_table_size(mon_->idmap), 1u);

        write_file(dir_.path("f"), "");
        ASSERT_TRUE(pump_until([&] { return !first.empty() && !second.empty(); }));
        EXPECT_THAT(first, ElementsAre(Seen{a, YOVA_FILE_MONITOR_EVENT_CREATED, "f"}));
        EXPECT_THAT(second, ElementsAre(Seen{b, YOVA_FILE_MONITOR_EVENT_CREATED, "f"}));

        /* Removing the watch of the first spelling leaves the other working. */
        yova_file_monitor_remove_watch(mon_, dir_.root().c_str(), a);
        EXPECT_EQ(io_handlers(mon_->fd), 1);
        // Deleting the file gives the remaining watch a second event and also clears the way for
        // the next alias, whose write_file has to create "f" anew.
        ASSERT_EQ(unlink(dir_.path("f").c_str()), 0);
        ASSERT_TRUE(pump_until([&] { return second.size() >= 2; }));
        EXPECT_EQ(second[1], (Seen{b, YOVA_FILE_MONITOR_EVENT_DELETED, "f"}));
        // Still only the creation: the removed watch did not see the deletion.
        EXPECT_EQ(first.size(), 1u);

        // Removed under the spelling it was added with. Only now do both tables become empty and
        // the handler go.
        yova_file_monitor_remove_watch(mon_, alias.c_str(), b);
        EXPECT_EQ(g_hash_table_size(mon_->dirs), 0u);
        EXPECT_EQ(g_hash_table_size(mon_->idmap), 0u);
        EXPECT_EQ(io_handlers(mon_->fd), 0);
    }
}

TEST_F(FileMonitor, descriptor_is_withdrawn_only_when_the_last_directory_goes)
{
    TempDir other;
    std::vector<Seen> seen;
    int64_t a = watch_of(mon_, dir_, nullptr, &seen);
    int64_t b = watch_of(mon_, other, nullptr, &seen);
    EXPECT_NE(a >> 32, b >> 32);
    // Each directory has its own counter, so the first watch of the second directory starts at 0
    // again.
    EXPECT_EQ(b & 0xffffffff, 0);
    EXPECT_EQ(g_hash_table_size(mon_->dirs), 2u);

    yova_file_monitor_remove_watch(mon_, dir_.root().c_str(), a);
    // The monitor has one inotify descriptor for all its directories, so the handler has to stay
    // while any of them is watched.
    EXPECT_EQ(io_handlers(mon_->fd), 1);
    write_file(other.path("g"), "");
    ASSERT_TRUE(pump_until([&] { return !seen.empty(); }));
    EXPECT_THAT(seen, ElementsAre(Seen{b, YOVA_FILE_MONITOR_EVENT_CREATED, "g"}));

    yova_file_monitor_remove_watch(mon_, other.root().c_str(), b);
    EXPECT_EQ(io_handlers(mon_->fd), 0);
    EXPECT_EQ(g_hash_table_size(mon_->dirs), 0u);
}

TEST_F(FileMonitor, removing_what_was_never_added_changes_nothing)
{
    std::vector<Seen> seen;
    int64_t id = watch_of(mon_, dir_, nullptr, &seen);

    // Three ways to miss: a counter value not in use, a wrong descriptor, and a real id under an
    // unwatched path. Bit 40 is bit 8 of the upper half, so flipping it turns descriptor 1 into
    // 257.
    yova_file_monitor_remove_watch(mon_, dir_.root().c_str(), id + 1);
    yova_file_monitor_remove_watch(mon_, dir_.root().c_str(), id ^ (int64_t{1} << 40));
    yova_file_monitor_remove_watch(mon_, dir_.path("elsewhere").c_str(), id);
    EXPECT_EQ(g_hash_table_size(mon_->dirs), 1u);
    EXPECT_EQ(io_handlers(mon_->fd), 1);

    write_file(dir_.path("f"), "");
    ASSERT_TRUE(pump_until([&] { return !seen.empty(); }));
    // The watch still works after the three calls, so none of them removed it by mistake.
    EXPECT_THAT(seen, ElementsAre(Seen{id, YOVA_FILE_MONITOR_EVENT_CREATED, "f"}));
    yova_file_monitor_remove_watch(mon_, dir_.root().c_str(), id);
}

TEST_F(FileMonitor, missing_directory_is_refused_with_its_name_and_errno)
{
    std::string missing = dir_.path("missing");
    std::vector<Seen> seen;
    Error *err = nullptr;

    EXPECT_EQ(yova_file_monitor_add_watch(mon_, missing.c_str(), nullptr, record, &seen, &err),
              -1);
    EXPECT_EQ(take_error(err), "Unable to watch '" + missing + "': " + g_strerror(ENOENT));
    // The refused call must leave nothing behind, neither a directory record nor a registered
    // handler.
    EXPECT_EQ(g_hash_table_size(mon_->dirs), 0u);
    EXPECT_EQ(io_handlers(mon_->fd), 0);
}

TEST_F(FileMonitor, descriptor_is_nonblocking_and_close_on_exec)
{
    long flags = fdinfo_flags(mon_->fd);
    // Has to stop the test here: -1 has all bits set and would pass the O_NONBLOCK check below.
    ASSERT_NE(flags, -1);
    EXPECT_TRUE(flags & O_NONBLOCK);
    EXPECT_TRUE(fd_is_cloexec(mon_->fd));
}

int inotify_init1_fails(int)
{
    errno = EMFILE;
    return -1;
}

TEST(FileMonitorNew, inotify_failure_is_reported_with_errno)
{
    ScopedHostOs saved;
    yova_host_os.inotify_init1 = inotify_init1_fails;
    Error *err = nullptr;

    EXPECT_EQ(yova_file_monitor_new(&err), nullptr);
    EXPECT_EQ(take_error(err),
              std::string("Unable to initialize inotify: ") + g_strerror(EMFILE));
    // Freeing a null monitor is allowed, so a caller need not check after a failed creation.
    yova_file_monitor_free(nullptr);
}

TEST(FileMonitorFree, pending_events_are_not_delivered_after_free)
{
    TempDir dir;
    std::vector<Seen> freed, sentinel;
    YovaFileMonitor *mon = yova_file_monitor_new(&error_abort);
    // A second monitor with its own inotify descriptor on the same directory. It receives the same
    // events and so shows when the freed monitor would have received them.
    YovaFileMonitor *witness = yova_file_monitor_new(&error_abort);
    watch_of(mon, dir, nullptr, &freed);
    int64_t sid = watch_of(witness, dir, nullptr, &sentinel);
    // Kept because freeing sets mon->fd to -1, while the handler lookup below needs the old
    // number.
    int fd = mon->fd;

    write_file(dir.path("f"), "");
    // The create event is already queued in the kernel at this point and has not been read.
    yova_file_monitor_free(mon);
    EXPECT_EQ(mon->fd, -1); /* still allocated: released by the idle callback */
    EXPECT_EQ(io_handlers(fd), 0);

    /* The witness's descriptor has the same events ready as the freed one had. */
    ASSERT_TRUE(pump_until([&] { return !sentinel.empty(); }));
    EXPECT_TRUE(freed.empty());

    yova_file_monitor_remove_watch(witness, dir.root().c_str(), sid);
    free_monitor(witness);
}

/* Record bytes that the next read of any descriptor returns, once. */
std::string scripted_read_bytes;
// A nonzero value makes the next scripted read fail with it; the read sets it back to 0, which
// also tells a test that the failure has happened.
int scripted_read_errno;

// Stands in for the host's read. A pending errno comes first, then pending bytes, and with neither
// the call goes to the real read, so real events still arrive afterwards.
ssize_t scripted_read(int fd, void *buf, size_t count)
{
    if (scripted_read_errno) {
        errno = scripted_read_errno;
        scripted_read_errno = 0;
        return -1;
    }
    if (scripted_read_bytes.empty()) {
        // Goes through the default table, because yova_host_os.read points to this very function
        // and would recurse.
        return yova_host_os_default.read(fd, buf, count);
    }
    size_t n = std::min(count, scripted_read_bytes.size());
    memcpy(buf, scripted_read_bytes.data(), n);
    // All bytes are dropped, including those beyond count, so a script has to fit into one read of
    // the caller.
    scripted_read_bytes.clear();
    return n;
}

/* One inotify record; the name is padded with zero bytes to a multiple of 16. */
std::string inotify_record(int wd, uint32_t mask, const std::string &name)
{
    struct inotify_event ev = {};
    ev.wd = wd;
    ev.mask = mask;
    // The extra block guarantees at least one terminating zero: "name" gives 16 bytes, and a name
    // of 32 characters gives 48. An empty name has length 0 and no padding at all.
    ev.len = name.empty() ? 0 : (name.size() / 16 + 1) * 16;
    std::string bytes(reinterpret_cast<const char *>(&ev), sizeof(ev));
    bytes += name;
    bytes.append(ev.len - name.size() * (ev.len != 0), '\0');
    return bytes;
}

TEST_F(FileMonitor, event_masks_map_to_events_and_others_are_skipped)
{
    ScopedHostOs saved;
    std::vector<Seen> seen;
    int64_t id = watch_of(mon_, dir_, nullptr, &seen);
    // The scripted records have to carry the real descriptor, or the monitor would not find the
    // directory they belong to.
    int wd = (int)(id >> 32);

    // Extra bits such as IN_ISDIR or IN_OPEN do not change the result, and a move counts as a
    // deletion or a creation. Two change bits in one record match no event, and an unknown
    // descriptor is skipped. The two records without a name give one entry between them.
    struct {
        int wd;
        uint32_t mask;
        const char *name;
    } records[] = {
        {wd, IN_CREATE, "a"},
        {wd, IN_MOVED_TO | IN_ISDIR, "b"},
        {wd, IN_MODIFY | IN_OPEN, "c"},
        {wd, IN_DELETE | IN_ISDIR, "d"},
        {wd, IN_MOVED_FROM, "e"},
        {wd, IN_ATTRIB, "a-name-longer-than-sixteen-bytes"},
        {wd, IN_IGNORED, ""},
        {wd, IN_UNMOUNT, ""},
        {wd, IN_CREATE | IN_MODIFY, "two-events"},
        {wd + 1000, IN_CREATE, "unknown-watch"},
    };
    std::string bytes;
    for (const auto &r : records) {
        bytes += inotify_record(r.wd, r.mask, r.name);
    }
    // Set only after the watch was added, and joined into one string so that a single read returns
    // all the records.
    scripted_read_bytes = bytes;
    yova_host_os.read = scripted_read;

    /* A real event makes the descriptor readable; it is read after the scripted bytes. */
    write_file(dir_.path("trigger"), "");
    // Ten scripted records and one real event lead to eight entries. "trigger" comes last, so its
    // arrival shows that the absent records were skipped and not merely late.
    ASSERT_TRUE(pump_until([&] { return seen.size() >= 8; }));
    EXPECT_THAT(seen, ElementsAre(Seen{id, YOVA_FILE_MONITOR_EVENT_CREATED, "a"},
                                  Seen{id, YOVA_FILE_MONITOR_EVENT_CREATED, "b"},
                                  Seen{id, YOVA_FILE_MONITOR_EVENT_MODIFIED, "c"},
                                  Seen{id, YOVA_FILE_MONITOR_EVENT_DELETED, "d"},
                                  Seen{id, YOVA_FILE_MONITOR_EVENT_DELETED, "e"},
                                  Seen{id, YOVA_FILE_MONITOR_EVENT_ATTRIBUTES,
                                       "a-name-longer-than-sixteen-bytes"},
                                  Seen{id, YOVA_FILE_MONITOR_EVENT_IGNORED, ""},
                                  Seen{id, YOVA_FILE_MONITOR_EVENT_CREATED, "trigger"}));
}

TEST_F(FileMonitor, read_failure_is_reported_and_handles_nothing)
{
    ScopedHostOs saved;
    std::vector<Seen> seen;
    int64_t id = watch_of(mon_, dir_, nullptr, &seen);
    // Fails exactly one read; scripted_read clears it when used.
    scripted_read_errno = EIO;
    yova_host_os.read = scripted_read;

    write_file(dir_.path("f"), "");
    std::string text;
    {
        CapturedOutput err(STDERR_FILENO);
        // Waits for the failure to be consumed and not for an entry, since the failing round
        // delivers none. Standard error is captured only around this loop.
        pump_until([&] { return scripted_read_errno == 0; });
        text = err.take();
    }
    /* No program name is set in the tests, so the line starts with the message. */
    EXPECT_EQ(text, std::string("Failure monitoring inotify FD '") + g_strerror(EIO) +
                        "',disabling events\n");
    EXPECT_TRUE(seen.empty());

    /* The handler stays registered: the queued event arrives on the next read. */
    EXPECT_EQ(io_handlers(mon_->fd), 1);
    // The failed read took nothing from the descriptor, so the kernel still holds the create
    // event.
    ASSERT_TRUE(pump_until([&] { return !seen.empty(); }));
    EXPECT_THAT(seen, ElementsAre(Seen{id, YOVA_FILE_MONITOR_EVENT_CREATED, "f"}));
}

/* Feeds bytes to a watching monitor's handler; does not return when they are malformed. */
void feed_monitor(const std::string &bytes)
{
    TempDir dir;
    std::vector<Seen> seen;
    YovaFileMonitor *mon = yova_file_monitor_new(&error_abort);
    watch_of(mon, dir, nullptr, &seen);
    scripted_read_bytes = bytes;
    yova_host_os.read = scripted_read;
    // Something real has to make the descriptor readable, or the handler would not run and the
    // scripted bytes would stay unread.
    write_file(dir.path("trigger"), "");
    pump_until([&] { return !seen.empty(); });
}

using FileMonitorDeathTest = FileMonitor;

TEST_F(FileMonitorDeathTest, malformed_records_stop_the_program)
{
    ScopedHostOs saved;
    // A valid record of 32 bytes, a 16-byte header and a 16-byte padded name, which the checks
    // below cut short in two places.
    std::string record = inotify_record(1, IN_CREATE, "name");

    // 8 bytes are fewer than the 16 of the header, so the first length check stops the program.
    EXPECT_DEATH(feed_monitor(record.substr(0, 8)),
                 "len - used >= sizeof\\(struct inotify_event\\)");
    // 31 bytes hold a full header but leave 15 for a name that claims 16, so the header check
    // passes and the name check fails.
    EXPECT_DEATH(feed_monitor(record.substr(0, record.size() - 1)),
                 "len - used - sizeof\\(struct inotify_event\\) >= ev->len");
}

TEST(FileMonitorTrace, trace_points_fire_with_their_texts)
{
    const char *names[] = {
        "yova_file_monitor_new",           "yova_file_monitor_enable_watch",
        "yova_file_monitor_add_watch",     "yova_file_monitor_event",
        "yova_file_monitor_dispatch",      "yova_file_monitor_remove_watch",
        "yova_file_monitor_disable_watch",
    };
    // Registers the trace events; it has to come before the lookups by name below.
    module_call_init(MODULE_INIT_TRACE_GROUP);
    for (const char *name : names) {
        TraceEvent *ev = trace_event_name(name);
        ASSERT_NE(ev, nullptr) << name;
        trace_event_set_state_dynamic(ev, true);
    }
    yova_set_log(0);

    TempDir dir;
    std::vector<Seen> seen;
    const char *path = dir.root().c_str();
    std::string text;
    YovaFileMonitor *mon;
    int64_t named = 0, all = 0;
    {
        CapturedOutput err(STDERR_FILENO);
        mon = yova_file_monitor_new(&error_abort);
        named = yova_file_monitor_add_watch(mon, path, "f", record, &seen, &error_abort);
        all = yova_file_monitor_add_watch(mon, path, nullptr, record, &seen, &error_abort);
        // An empty file gives a single create event, hence one event line but two dispatch lines
        // in the expected text, one for each watch.
        write_file(dir.path("f"), "");
        pump_until([&] { return seen.size() >= 2; });
        // The inotify watch is still in use by the second watch, so the disable line appears only
        // after the next removal.
        yova_file_monitor_remove_watch(mon, path, named);
        yova_file_monitor_remove_watch(mon, path, all);
        text = err.take();
    }
    // The trace states are global, so they are switched off again to keep later tests from
    // printing.
    for (const char *name : names) {
        trace_event_set_state_dynamic(trace_event_name(name), false);
    }
    // Read before the monitor is freed, as the expected text needs the number.
    int fd = mon->fd;
    free_monitor(mon);

    // The enable, event and disable lines print only this upper half of the id, while the add,
    // dispatch and remove lines print all of it.
    unsigned wd = (unsigned)(named >> 32);
    void *cb = (void *)record;
    // Addresses and descriptors differ from run to run, so the expected text is built from the
    // values of this run. The arguments must follow the order of the lines, and ev=0 is the number
    // of the create event.
    g_autofree char *expected = g_strdup_printf(
        "yova_file_monitor_new File monitor %p created fd=%d\n"
        "yova_file_monitor_enable_watch File monitor %p enable watch dir='%s' id=%u\n"
        "yova_file_monitor_add_watch File monitor %p add watch dir='%s' file='f' cb=%p "
        "opaque=%p id=%ld\n"
        "yova_file_monitor_add_watch File monitor %p add watch dir='%s' file='<none>' cb=%p "
        "opaque=%p id=%ld\n"
        "yova_file_monitor_event File monitor %p event dir='%s' file='f' mask=0x%x id=%u\n"
        "yova_file_monitor_dispatch File monitor %p dispatch dir='%s' file='f' ev=0 cb=%p "
        "opaque=%p id=%ld\n"
        "yova_file_monitor_dispatch File monitor %p dispatch dir='%s' file='f' ev=0 cb=%p "
        "opaque=%p id=%ld\n"
        "yova_file_monitor_remove_watch File monitor %p remove watch dir='%s' id=%ld\n"
        "yova_file_monitor_remove_watch File monitor %p remove watch dir='%s' id=%ld\n"
        "yova_file_monitor_disable_watch File monitor %p disable watch dir='%s' id=%u\n",
        mon, fd, mon, path, wd, mon, path, cb, &seen, (long)named, mon, path, cb, &seen,
        (long)all, mon, path, (unsigned)IN_CREATE, wd, mon, path, cb, &seen, (long)named, mon,
        path, cb, &seen, (long)all, mon, path, (long)named, mon, path, (long)all, mon, path,
        wd);
    EXPECT_EQ(text, expected);
}

} // namespace

} // namespace filemonitor_inotify_test
