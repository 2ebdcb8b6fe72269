/* Read-side sections of the calling thread, misuse, and fork. */
#include "util/rcu.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace rcu_test {

namespace {

uint64_t gp_ctr()
{
    return std::atomic_ref<uint64_t>(rcu_gp_ctr).load();
}

/* Runs body in a forked child; returns its exit status (or -signal). */
template <typename Body>
int in_child(Body body)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        alarm(20); /* a deadlock in the child fails the test instead of hanging it */
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

bool callback_ran;

void mark_ran(struct rcu_head *)
{
    callback_ran = true;
}

} // namespace

TEST(Rcu, counter_is_odd)
{
    EXPECT_EQ(gp_ctr() % 2, 1u);
}

TEST(Rcu, only_the_outermost_section_stores_and_clears_the_counter)
{
    struct rcu_reader_data *me = get_ptr_rcu_reader();

    /* No grace period may run meanwhile: it would touch our flag and the event. */
    YovaMutexGuard no_writers(&rcu_gp_lock);
    ASSERT_EQ(me->ctr, 0u);
    ASSERT_EQ(me->depth, 0u);

    rcu_read_lock();
    EXPECT_EQ(me->ctr, gp_ctr());
    EXPECT_EQ(me->depth, 1u);
    {
        RCU_READ_LOCK_GUARD();
        EXPECT_EQ(me->depth, 2u);
        EXPECT_EQ(me->ctr, gp_ctr());

        /* Pretend a writer waits for us. */
        me->waiting = true;
        yova_event_reset(&rcu_gp_event);
    }
    /* The inner unlock neither clears the counter nor answers the writer. */
    EXPECT_EQ(me->depth, 1u);
    EXPECT_EQ(me->ctr, gp_ctr());
    EXPECT_TRUE(me->waiting);
    EXPECT_EQ(rcu_gp_event.value, 1u);

    rcu_read_unlock();
    EXPECT_EQ(me->depth, 0u);
    EXPECT_EQ(me->ctr, 0u);
    EXPECT_FALSE(me->waiting);
    EXPECT_EQ(rcu_gp_event.value, 0u);
}

TEST(Rcu, accessors_copy_the_whole_record)
{
    struct rcu_reader_data saved = get_rcu_reader();
    struct rcu_reader_data changed = saved;

    changed.depth = 7;
    set_rcu_reader(changed);
    EXPECT_EQ(get_ptr_rcu_reader()->depth, 7u);
    set_rcu_reader(saved);
    EXPECT_EQ(get_ptr_rcu_reader()->depth, saved.depth);
}

TEST(Rcu, synchronize_counts_a_grace_period_for_registered_readers)
{
    uint64_t before = gp_ctr();
    synchronize_rcu();
    /* This thread and "call_rcu" are registered: a grace period was counted. */
    EXPECT_GE(gp_ctr(), before + 2);
}

TEST(RcuDeathTest, leaving_a_section_never_entered)
{
    EXPECT_DEATH(rcu_read_unlock(), "p_rcu_reader->depth != 0");
}

TEST(RcuDeathTest, registering_inside_a_section)
{
    EXPECT_DEATH(
        {
            rcu_read_lock();
            rcu_register_thread();
        },
        "get_ptr_rcu_reader\\(\\)->ctr == 0");
}

TEST(Rcu, forked_child_can_wait_for_grace_periods_and_run_callbacks)
{
    int status = in_child([] {
        struct rcu_head head = {};

        synchronize_rcu();
        callback_ran = false;
        call_rcu1(&head, mark_ran);
        drain_call_rcu();
        synchronize_rcu();
        return callback_ran ? 0 : 1;
    });
    EXPECT_EQ(status, 0);

    /* The parent's grace periods still work too. */
    synchronize_rcu();
}

namespace {

struct GpHolder {
    YovaEvent held;
    YovaSemaphore release;
};

void *hold_gp_lock(void *opaque)
{
    GpHolder *h = static_cast<GpHolder *>(opaque);

    yova_mutex_lock(&rcu_gp_lock);
    yova_event_set(&h->held);
    /* Bounded, so that hooks that wrongly wait for the lock cannot hang the test. */
    yova_sem_timedwait(&h->release, 5000);
    yova_mutex_unlock(&rcu_gp_lock);
    return nullptr;
}

} // namespace

TEST(Rcu, disabled_fork_hooks_do_nothing)
{
    GpHolder h;
    YovaThread holder;

    yova_event_init(&h.held, false);
    yova_sem_init(&h.release, 0);
    yova_thread_create(&holder, "gp-holder", hold_gp_lock, &h, YOVA_THREAD_JOINABLE);
    yova_event_wait(&h.held);

    /*
     * Enabled hooks would take rcu_gp_lock before forking and hand the child
     * fresh, unlocked mutexes. Disabled, the child sees the lock as it was:
     * held by a thread that does not exist there.
     */
    rcu_disable_atfork();
    int status = in_child([] { return yova_mutex_trylock(&rcu_gp_lock) == -EBUSY ? 0 : 1; });
    rcu_enable_atfork();
    yova_sem_post(&h.release);
    yova_thread_join(&holder);
    EXPECT_EQ(status, 0);

    /* Enabled again: the child gets an unlocked one. */
    status = in_child([] { return yova_mutex_trylock(&rcu_gp_lock) == 0 ? 0 : 1; });
    EXPECT_EQ(status, 0);

    yova_sem_destroy(&h.release);
    yova_event_destroy(&h.held);
}

} // namespace rcu_test
