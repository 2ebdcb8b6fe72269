/*
 * The "thread-context" object: its properties before and after completion,
 * and the CPU affinity of the threads it creates, as the kernel reports it
 * in /proc/self/task/<tid>/status.
 */
#include "yom/thread-context.h"

#include <gtest/gtest.h>
#include <numa.h>
#include <sched.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/cpus.h"
#include "tests/support/error.h"
#include "tests/support/yobject-json.h"
#include "tests/support/yom.h"
#include "util/oslib-posix.h"
#include "yom/thread-context-messages.h"
#include "yapi/visitor.h"
#include "yapi/yobject-input-visitor.h"
#include "yom/user-creatable.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>

namespace thread_context_test {
#endif

namespace {

/* The kernel's list form: "0-3,6". */
std::string cpu_list_text(const std::vector<int> &cpus)
{
    // Expects ascending CPU numbers and folds runs of neighbours. For {0, 1, 2, 3, 6} the first
    // pass moves j from 0 to 3 and writes "0-3", then i becomes 4 and ",6" follows. Two neighbours
    // such as {4, 5} also become a range, "4-5", and an empty vector gives "".
    std::string text;
    for (size_t i = 0; i < cpus.size();) {
        size_t j = i;
        while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) {
            j++;
        }
        text += (text.empty() ? "" : ",") + std::to_string(cpus[i]);
        if (j > i) {
            text += "-" + std::to_string(cpus[j]);
        }
        i = j + 1;
    }
    return text;
}

/* Cpus_allowed_list of one thread of this process, or "" when it is gone. */
std::string cpus_allowed_list(int tid)
{
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    const std::string key = "Cpus_allowed_list:";
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, key.size(), key) == 0) {
            // White space separates the colon from the list, so the search starts past the key and
            // skips blanks and tabs; the result can then be compared directly with cpu_list_text.
            size_t start = line.find_first_not_of(" \t", key.size());
            return line.substr(start);
        }
    }
    return "";
}

/* What a thread created through a context saw of itself. */
struct ThreadProbe {
    int tid = 0;
    std::string allowed;
    YovaSemaphore *hold = nullptr; /* when set, waits on it before returning */
    // When set, posted once tid and allowed are filled in, so that a waiter may read both while
    // the thread is still running.
    YovaSemaphore *started = nullptr;
};

// Body of the probing threads. It reads its own status from inside, because the /proc entry
// disappears when the thread ends. The results are stored before the post on started, and only
// then does the thread block on hold.
void *probe_run(void *opaque)
{
    ThreadProbe *probe = static_cast<ThreadProbe *>(opaque);
    probe->tid = yova_get_thread_id();
    probe->allowed = cpus_allowed_list(probe->tid);
    if (probe->started) {
        yova_sem_post(probe->started);
    }
    if (probe->hold) {
        yova_sem_wait(probe->hold);
    }
    return NULL;
}

/* Creates a thread through tc and waits for it to end. */
ThreadProbe probe_through(ThreadContext *tc)
{
    // The probe and the handle are locals that the new thread uses, so the join has to come before
    // the return; it also guarantees that the results are complete when they are handed back.
    ThreadProbe probe;
    YovaThread thread;
    thread_context_create_thread(tc, &thread, "probe", probe_run, &probe, YOVA_THREAD_JOINABLE);
    yova_thread_join(&thread);
    return probe;
}

// Fixture whose helpers reach properties by name with JSON values, while the tests also look
// straight into ThreadContext for the affinity kept until completion.
class ThreadContextTest : public ::testing::Test {
protected:
    void SetUp() override { yom_test_init(); }

    /* A new, not yet completed context with the properties of a JSON object. */
    static ObjectRef new_context(const char *props = "{}")
    {
        ObjectRef obj(object_new(TYPE_THREAD_CONTEXT));
        YRef<YDict> dict = test_json_dict(props);
        // The true flag says that the dictionary holds typed JSON values and not key-value
        // strings. A property that is refused here aborts the test program, so refusals are tested
        // through set_json instead.
        object_set_properties_from_keyval(obj.get(), dict.get(), true, &error_abort);
        return obj;
    }

    static bool set_json(Object *obj, const char *name, const char *json, Error **errp)
    {
        YRef<YObject> value = test_json(json);
        return object_property_set_yobject(obj, name, value.get(), errp);
    }

    // Gives the value as JSON text or, if the read fails, the error message, so one string
    // comparison covers both outcomes.
    static std::string get_json(Object *obj, const char *name)
    {
        Error *err = nullptr;
        YObject *value = object_property_get_yobject(obj, name, &err);
        std::string text = value ? test_to_json(value) : take_error(err);
        yobject_unref(value);
        return text;
    }

    static void complete(Object *obj)
    {
        user_creatable_complete(USER_CREATABLE(obj), &error_abort);
    }
};

TEST_F(ThreadContextTest, before_completion_there_is_no_thread_to_read)
{
    ObjectRef obj = new_context();
    ThreadContext *tc = THREAD_CONTEXT(obj.get());

    EXPECT_EQ(tc->tid, -1);
    // The field holds -1, which read as an unsigned 32-bit number is 4294967295.
    EXPECT_EQ(object_property_get_uint(obj.get(), "thread-id", &error_abort), 4294967295u);
    EXPECT_EQ(get_json(obj.get(), "cpu-affinity"), THREAD_CONTEXT_MSG_NOT_STARTED);
    EXPECT_EQ(std::string(object_property_get_type(obj.get(), "node-affinity", &error_abort)),
              "int");
}

TEST_F(ThreadContextTest, cpu_affinity_set_before_completion_pins_created_threads)
{
    // Three CPUs are needed so that the first and third can be chosen with one left out between
    // them. With CPUs 0, 1 and 2 the kept set is {0, 2}, which tells real pinning from the default
    // of all CPUs.
    std::vector<int> cpus = allowed_cpus();
    if (cpus.size() < 3) {
        GTEST_SKIP() << "needs three usable CPUs";
    }
    const int a = cpus[0], b = cpus[2];
    g_autofree char *list = g_strdup_printf("[%d, %d]", a, b);
    ObjectRef obj = new_context();
    ThreadContext *tc = THREAD_CONTEXT(obj.get());

    ASSERT_TRUE(set_json(obj.get(), "cpu-affinity", list, &error_abort));
    ASSERT_NE(tc->pending_cpus, nullptr);
    // The kept bitmap reaches just past the highest CPU asked for. For CPUs 0 and 2 that is 3
    // bits, and the first word is 1 | 4 = 5.
    EXPECT_EQ(tc->pending_ncpus, (uint64_t)b + 1);
    EXPECT_EQ(tc->pending_cpus[0], (UINT64_C(1) << a) | (UINT64_C(1) << b));

    complete(obj.get());
    // Completion uses up the kept bitmap, and the getter now answers with the list instead of the
    // "not started" message.
    EXPECT_EQ(tc->pending_cpus, nullptr);
    EXPECT_EQ(get_json(obj.get(), "cpu-affinity"), list);

    const std::string want = cpu_list_text({a, b});
    const int tid = (int)object_property_get_uint(obj.get(), "thread-id", &error_abort);
    EXPECT_NE(tid, yova_get_thread_id());
    EXPECT_EQ(cpus_allowed_list(tid), want);

    // A new thread takes over the affinity of the thread that creates it, so the probe has its own
    // id but the same CPU list as the context thread.
    ThreadProbe probe = probe_through(tc);
    EXPECT_NE(probe.tid, tid);
    EXPECT_EQ(probe.allowed, want);
}

TEST_F(ThreadContextTest, node_affinity_pins_to_the_cpus_of_the_nodes)
{
    if (numa_available() < 0) {
        GTEST_SKIP() << "no NUMA support";
    }
    /* Node 0's CPUs as libnuma reports them, as far as a thread may be pinned to them. */
    struct bitmask *mask = numa_allocate_cpumask();
    // The expected list is the overlap of two sets: the CPUs of node 0 and those a thread can be
    // pinned to. Comparing with the node's full list would fail where some of its CPUs are not
    // usable.
    ASSERT_EQ(numa_node_to_cpus(0, mask), 0);
    std::vector<int> want;
    for (int cpu : pinnable_cpus()) {
        if (numa_bitmask_isbitset(mask, cpu)) {
            want.push_back(cpu);
        }
    }
    numa_bitmask_free(mask);
    ASSERT_FALSE(want.empty());

    /* A node that does not exist only adds nothing. */
    for (const char *nodes : {"[0]", "[0, 999]", "[999, 0]"}) {
        SCOPED_TRACE(nodes);
        ObjectRef obj = new_context();
        ThreadContext *tc = THREAD_CONTEXT(obj.get());
        ASSERT_TRUE(set_json(obj.get(), "node-affinity", nodes, &error_abort));
        // Unlike the cpu-affinity case, the size here is the number of possible CPUs and does not
        // depend on the highest bit set.
        EXPECT_EQ(tc->pending_ncpus, (uint64_t)numa_num_possible_cpus());

        complete(obj.get());
        ThreadProbe probe = probe_through(tc);
        EXPECT_EQ(probe.allowed, cpu_list_text(want));
    }
}

TEST_F(ThreadContextTest, bad_affinities_are_refused_and_change_nothing)
{
    // The last case has a valid first element and a second one above 65535, the uint16_t limit, so
    // it also checks that a list failing halfway leaves nothing kept.
    static const struct {
        const char *property, *value, *message;
    } cases[] = {
        {"cpu-affinity", "[]", THREAD_CONTEXT_MSG_NO_CPUS},
        {"node-affinity", "[]", THREAD_CONTEXT_MSG_NO_NODES},
        {"node-affinity", "[999, 1000]", THREAD_CONTEXT_MSG_NODES_NO_CPUS},
        {"cpu-affinity", "[1, 65536]", "Parameter 'null' expects uint16_t"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.property) + "=" + c.value);
        // A fresh object per case, so that an earlier case cannot influence the check for a null
        // bitmap.
        ObjectRef obj = new_context();
        Error *err = nullptr;
        EXPECT_FALSE(set_json(obj.get(), c.property, c.value, &err));
        EXPECT_EQ(take_error(err), c.message);
        EXPECT_EQ(THREAD_CONTEXT(obj.get())->pending_cpus, nullptr);
    }
}

TEST_F(ThreadContextTest, cpu_and_node_affinity_do_not_mix_before_completion)
{
    ObjectRef obj = new_context("{'cpu-affinity': [0]}");
    ThreadContext *tc = THREAD_CONTEXT(obj.get());

    // Once an affinity is kept, both properties are refused, including a second use of the one
    // that was set first.
    for (const char *property : {"node-affinity", "cpu-affinity"}) {
        Error *err = nullptr;
        EXPECT_FALSE(set_json(obj.get(), property, "[1]", &err));
        EXPECT_EQ(take_error(err), THREAD_CONTEXT_MSG_MIXING) << property;
    }
    /* The first affinity is still the one kept. */
    ASSERT_NE(tc->pending_cpus, nullptr);
    // CPU 0 alone needs one bit with the value 1. Had one of the refused "[1]" lists been taken,
    // the size and the word would both be 2.
    EXPECT_EQ(tc->pending_ncpus, 1u);
    EXPECT_EQ(tc->pending_cpus[0], 1u);
}

TEST_F(ThreadContextTest, affinity_set_later_moves_only_the_context_thread)
{
    // With a single CPU the lists before and after the change would be equal, and the test could
    // not tell a moved thread from one left alone.
    std::vector<int> cpus = allowed_cpus();
    if (cpus.size() < 2) {
        GTEST_SKIP() << "needs two usable CPUs";
    }
    ObjectRef obj = new_context();
    ThreadContext *tc = THREAD_CONTEXT(obj.get());
    complete(obj.get());
    const std::string all = cpu_list_text(cpus);
    EXPECT_EQ(cpus_allowed_list(tc->tid), all);

    /* An earlier thread, still running when the affinity changes. */
    YovaSemaphore started, hold;
    // Both start at zero, so the wait on either one blocks until the other side posts.
    yova_sem_init(&started, 0);
    yova_sem_init(&hold, 0);
    ThreadProbe early;
    early.started = &started;
    early.hold = &hold;
    YovaThread early_thread;
    thread_context_create_thread(tc, &early_thread, "early", probe_run, &early,
                                 YOVA_THREAD_JOINABLE);
    // From here early.tid is valid, and the thread stays blocked on hold, which keeps its /proc
    // entry readable for the check after the change.
    yova_sem_wait(&started);

    const int last = cpus.back();
    g_autofree char *list = g_strdup_printf("[%d]", last);
    ASSERT_TRUE(set_json(obj.get(), "cpu-affinity", list, &error_abort));
    // On a running context the affinity is applied at once, so nothing is kept for later.
    EXPECT_EQ(tc->pending_cpus, nullptr);
    EXPECT_EQ(get_json(obj.get(), "cpu-affinity"), list);
    EXPECT_EQ(cpus_allowed_list(tc->tid), std::to_string(last));
    // Affinity belongs to the single thread and is copied only at creation, so the early thread
    // keeps all CPUs while one created afterwards gets the new list.
    EXPECT_EQ(cpus_allowed_list(early.tid), all);
    EXPECT_EQ(probe_through(tc).allowed, std::to_string(last));

    /* A CPU the host does not have: refused, the context thread stays put. */
    Error *err = nullptr;
    // 1000 fits uint16_t, so the value parses; the refusal comes from applying it, which is why
    // the message ends in the text for EINVAL.
    EXPECT_FALSE(set_json(obj.get(), "cpu-affinity", "[1000]", &err));
    EXPECT_EQ(take_error(err),
              std::string("Setting CPU affinity failed: ") + g_strerror(EINVAL));
    EXPECT_EQ(cpus_allowed_list(tc->tid), std::to_string(last));

    // The thread must be let go and joined before the semaphores are destroyed, since it still
    // uses hold until it returns.
    yova_sem_post(&hold);
    yova_thread_join(&early_thread);
    EXPECT_EQ(early.allowed, all);
    yova_sem_destroy(&started);
    yova_sem_destroy(&hold);
}

TEST_F(ThreadContextTest, completion_fails_when_the_kept_affinity_cannot_be_applied)
{
    // Setting the property succeeds because the list is only kept at this point; the CPU is first
    // tried when the object is completed.
    ObjectRef obj = new_context("{'cpu-affinity': [1000]}");
    ThreadContext *tc = THREAD_CONTEXT(obj.get());

    Error *err = nullptr;
    EXPECT_FALSE(user_creatable_complete(USER_CREATABLE(obj.get()), &err));
    EXPECT_EQ(take_error(err),
              std::string("Setting CPU affinity failed: ") + g_strerror(EINVAL));
    // The kept bitmap is released on the failing path too.
    EXPECT_EQ(tc->pending_cpus, nullptr);
    /* The thread did start; finalisation stops it. */
    EXPECT_NE(tc->tid, -1);
}

TEST_F(ThreadContextTest, created_as_a_user_object_and_deleted)
{
    YRef<YDict> props = test_json_dict("{'cpu-affinity': [0]}");
    Visitor *v = yobject_input_visitor_new(YOBJECT(props.get()));
    ObjectRef obj(
        user_creatable_add_type(TYPE_THREAD_CONTEXT, "tc0", props.get(), v, &error_abort));
    visit_free(v);
    ASSERT_TRUE(obj);
    EXPECT_EQ(object_resolve_path_component(object_get_objects_root(), "tc0"), obj.get());
    EXPECT_EQ(get_json(obj.get(), "cpu-affinity"), "[0]");
    // The test still holds its own reference in obj, so the deletion here takes the object out of
    // the container while obj keeps it alive until the end of its scope.
    EXPECT_TRUE(user_creatable_del("tc0", &error_abort));
    EXPECT_EQ(object_resolve_path_component(object_get_objects_root(), "tc0"), nullptr);

    /* A completion failure leaves nothing under "objects". */
    props = test_json_dict("{'cpu-affinity': [1000]}");
    v = yobject_input_visitor_new(YOBJECT(props.get()));
    Error *err = nullptr;
    EXPECT_EQ(user_creatable_add_type(TYPE_THREAD_CONTEXT, "tc1", props.get(), v, &err),
              nullptr);
    visit_free(v);
    EXPECT_EQ(take_error(err),
              std::string("Setting CPU affinity failed: ") + g_strerror(EINVAL));
    EXPECT_EQ(object_resolve_path_component(object_get_objects_root(), "tc1"), nullptr);
}

TEST_F(ThreadContextTest, affinity_kept_by_an_object_never_completed_is_released)
{
    {
        // The inner scope ends the object's life before the leak check runs, and the object is
        // never completed, so only finalisation can free the bitmap.
        ObjectRef obj = new_context("{'cpu-affinity': [0, 1]}");
        ASSERT_NE(THREAD_CONTEXT(obj.get())->pending_cpus, nullptr);
    }
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#else
    GTEST_SKIP() << "needs the leak checker";
#endif
}

// The context is never completed, so its tid is still -1 and the assertion fires. EXPECT_DEATH
// runs the call in a child process and looks for the assertion text in its error output.
TEST(ThreadContextDeathTest, creating_through_a_context_that_never_started_aborts)
{
    yom_test_init();
    ObjectRef obj(object_new(TYPE_THREAD_CONTEXT));
    YovaThread thread;
    EXPECT_DEATH(thread_context_create_thread(THREAD_CONTEXT(obj.get()), &thread, "x",
                                              probe_run, nullptr, YOVA_THREAD_JOINABLE),
                 "tc->tid != -1");
}

} // namespace

} // namespace thread_context_test
