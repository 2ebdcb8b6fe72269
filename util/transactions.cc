/*
 * Transactions. Both endings make two newest-first passes over the same
 * list: first commit (or abort) every action, then clean and free each, so
 * that a clean step never sees a sibling that has not been finished yet.
 */
#include "util/transactions.h"

#include <glib.h>

#include "util/queue.h"

typedef struct TransactionEntry TransactionEntry;
struct TransactionEntry {
    const TransactionActionDrv *drv;
    void *opaque;
    YSLIST_ENTRY(TransactionEntry) entry;
};

struct Transaction {
    YSLIST_HEAD(, TransactionEntry) actions;
};

Transaction *tran_new(void)
{
    Transaction *tran = g_new(Transaction, 1);

    YSLIST_INIT(&tran->actions);
    return tran;
}

void tran_add(Transaction *tran, const TransactionActionDrv *drv, void *opaque)
{
    TransactionEntry *act = g_new(TransactionEntry, 1);

    act->drv = drv;
    act->opaque = opaque;
    YSLIST_INSERT_HEAD(&tran->actions, act, entry);
}

static void tran_end(Transaction *tran, bool commit)
{
    TransactionEntry *act, *next;

    YSLIST_FOREACH (act, &tran->actions, entry) {
        void (*finish)(void *) = commit ? act->drv->commit : act->drv->abort;
        if (finish) {
            finish(act->opaque);
        }
    }

    YSLIST_FOREACH_SAFE (act, &tran->actions, entry, next) {
        if (act->drv->clean) {
            act->drv->clean(act->opaque);
        }
        g_free(act);
    }

    g_free(tran);
}

void tran_commit(Transaction *tran)
{
    tran_end(tran, true);
}

void tran_abort(Transaction *tran)
{
    tran_end(tran, false);
}
