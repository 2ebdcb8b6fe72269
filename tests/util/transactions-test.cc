/*
 * Transactions of actions: commit and abort run the actions newest first and then clean
 * them newest first, a missing step is skipped while its action is still cleaned, and an
 * empty transaction is only freed (the sanitizer build reports a leaked record).
 */
#include "util/transactions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace transactions_test {

namespace {

/* Each action logs "<step> <name>" into the shared log. */
struct Action {
    std::vector<std::string> *log;
    std::string name;
};

void log_step(void *opaque, const char *step)
{
    Action *a = static_cast<Action *>(opaque);
    a->log->push_back(std::string(step) + " " + a->name);
}

void act_abort(void *opaque)
{
    log_step(opaque, "abort");
}
void act_commit(void *opaque)
{
    log_step(opaque, "commit");
}
void act_clean(void *opaque)
{
    log_step(opaque, "clean");
}

const TransactionActionDrv full_drv = {
    .abort = act_abort,
    .commit = act_commit,
    .clean = act_clean,
};

const TransactionActionDrv no_abort_drv = {
    .abort = nullptr,
    .commit = act_commit,
    .clean = act_clean,
};

const TransactionActionDrv empty_drv = {};

} // namespace

TEST(Transaction, commit_runs_newest_first_then_cleans_newest_first)
{
    std::vector<std::string> log;
    Action x = {&log, "X"}, y = {&log, "Y"};
    Transaction *tran = tran_new();

    tran_add(tran, &full_drv, &x);
    tran_add(tran, &full_drv, &y);
    tran_commit(tran);

    EXPECT_EQ(log, (std::vector<std::string>{"commit Y", "commit X", "clean Y", "clean X"}));
}

TEST(Transaction, abort_runs_newest_first_then_cleans_newest_first)
{
    std::vector<std::string> log;
    Action x = {&log, "X"}, y = {&log, "Y"};
    Transaction *tran = tran_new();

    tran_add(tran, &full_drv, &x);
    tran_add(tran, &full_drv, &y);
    tran_abort(tran);

    EXPECT_EQ(log, (std::vector<std::string>{"abort Y", "abort X", "clean Y", "clean X"}));
}

TEST(Transaction, empty_slots_are_skipped_but_the_action_is_still_cleaned)
{
    std::vector<std::string> log;
    Action x = {&log, "X"}, y = {&log, "Y"}, z = {&log, "Z"};
    Transaction *tran = tran_new();

    tran_add(tran, &full_drv, &x);
    tran_add(tran, &no_abort_drv, &y);
    tran_add(tran, &empty_drv, &z);
    tran_abort(tran);

    EXPECT_EQ(log, (std::vector<std::string>{"abort X", "clean Y", "clean X"}));
}

TEST(Transaction, ending_an_empty_transaction_only_frees_it)
{
    /* The sanitizer build reports a leak if either ending forgets the record. */
    tran_commit(tran_new());
    tran_abort(tran_new());
}

} // namespace transactions_test
