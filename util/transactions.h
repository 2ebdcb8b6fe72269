/*
 * Transactions: undoable steps of a multi-part change, recorded newest
 * first. Ending a transaction commits or aborts every step, then cleans
 * every step; either ending frees the transaction.
 */
#ifndef UTIL_TRANSACTIONS_H
#define UTIL_TRANSACTIONS_H

/* Slots may be null; a null slot is skipped. */
typedef struct TransactionActionDrv {
    void (*abort)(void *opaque);
    void (*commit)(void *opaque);
    void (*clean)(void *opaque);
} TransactionActionDrv;

typedef struct Transaction Transaction;

Transaction *tran_new(void);
void tran_add(Transaction *tran, const TransactionActionDrv *drv, void *opaque);
void tran_commit(Transaction *tran);
void tran_abort(Transaction *tran);

#endif
