/*
 * Intrusive lists in the BSD style: the link lives in the element, the head
 * is a small record, nothing is allocated.
 *
 *   YLIST    doubly linked, O(1) removal, insertion at the head
 *   YSLIST   singly linked, insertion at the head
 *   YSIMPLEQ singly linked with a tail pointer, insertion at either end
 *   YTAILQ   doubly linked with a tail pointer, reverse walks
 *
 * The _SAFE walks allow removing the current element.
 */
#ifndef UTIL_QUEUE_H
#define UTIL_QUEUE_H

#include <stddef.h>

/* ---- YLIST ---- */
#define YLIST_HEAD(name, type) \
    struct name { \
        struct type *lh_first; \
    }
#define YLIST_HEAD_INITIALIZER(head) \
    { \
        NULL \
    }
/* le_prev holds the address of whichever pointer leads to this element, either the head's lh_first
   or the previous element's le_next. That lets removal work without the head, but a first element
   points into its head, so moving a list to another head means redirecting that le_prev. */
#define YLIST_ENTRY(type) \
    struct { \
        struct type *le_next; \
        struct type **le_prev; \
    }

/* Only the head is reset; elements still linked keep their old le_next and le_prev. */
#define YLIST_INIT(head) \
    do { \
        (head)->lh_first = NULL; \
    } while (0)
#define YLIST_EMPTY(head) ((head)->lh_first == NULL)
#define YLIST_FIRST(head) ((head)->lh_first)
#define YLIST_NEXT(elm, field) ((elm)->field.le_next)
/* Relies on le_prev being null off the list, so an element must start with a cleared link;
   YLIST_REMOVE restores that state. */
#define YLIST_IS_INSERTED(elm, field) ((elm)->field.le_prev != NULL)

/* The old first element is redirected while lh_first still names it, so the head is overwritten
   only afterwards. */
#define YLIST_INSERT_HEAD(head, elm, field) \
    do { \
        if (((elm)->field.le_next = (head)->lh_first) != NULL) \
            (head)->lh_first->field.le_prev = &(elm)->field.le_next; \
        (head)->lh_first = (elm); \
        (elm)->field.le_prev = &(head)->lh_first; \
    } while (0)

#define YLIST_INSERT_AFTER(listelm, elm, field) \
    do { \
        if (((elm)->field.le_next = (listelm)->field.le_next) != NULL) \
            (listelm)->field.le_next->field.le_prev = &(elm)->field.le_next; \
        (listelm)->field.le_next = (elm); \
        (elm)->field.le_prev = &(listelm)->field.le_next; \
    } while (0)

/* Needs no head: if listelm is first, its le_prev is the address of lh_first, and the store
   through it updates the head. That store must come before listelm's le_prev is changed. */
#define YLIST_INSERT_BEFORE(listelm, elm, field) \
    do { \
        (elm)->field.le_prev = (listelm)->field.le_prev; \
        (elm)->field.le_next = (listelm); \
        *(listelm)->field.le_prev = (elm); \
        (listelm)->field.le_prev = &(elm)->field.le_next; \
    } while (0)

/* The element must be on a list, because the unlinking store goes through le_prev. Clearing both
   pointers afterwards is what YLIST_IS_INSERTED and YLIST_SAFE_REMOVE depend on. */
#define YLIST_REMOVE(elm, field) \
    do { \
        if ((elm)->field.le_next != NULL) \
            (elm)->field.le_next->field.le_prev = (elm)->field.le_prev; \
        *(elm)->field.le_prev = (elm)->field.le_next; \
        (elm)->field.le_next = NULL; \
        (elm)->field.le_prev = NULL; \
    } while (0)

/* Removes elm if it is on a list; harmless otherwise. */
#define YLIST_SAFE_REMOVE(elm, field) \
    do { \
        if ((elm)->field.le_prev != NULL) { \
            YLIST_REMOVE(elm, field); \
        } \
    } while (0)

/* Removing var in the body clears its le_next, so the walk would stop there and skip the rest. */
#define YLIST_FOREACH(var, head, field) \
    for ((var) = (head)->lh_first; (var); (var) = (var)->field.le_next)

/* next_var is read before the body runs, so var may be removed or freed, but the element in
   next_var must stay linked. The trailing 1 keeps the condition true for the last element, whose
   successor is null. */
#define YLIST_FOREACH_SAFE(var, head, field, next_var) \
    for ((var) = (head)->lh_first; (var) && ((next_var) = (var)->field.le_next, 1); \
         (var) = (next_var))

/* ---- YSLIST ---- */
#define YSLIST_HEAD(name, type) \
    struct name { \
        struct type *slh_first; \
    }
#define YSLIST_HEAD_INITIALIZER(head) \
    { \
        NULL \
    }
#define YSLIST_ENTRY(type) \
    struct { \
        struct type *sle_next; \
    }

#define YSLIST_INIT(head) \
    do { \
        (head)->slh_first = NULL; \
    } while (0)
#define YSLIST_EMPTY(head) ((head)->slh_first == NULL)
#define YSLIST_FIRST(head) ((head)->slh_first)
#define YSLIST_NEXT(elm, field) ((elm)->field.sle_next)

#define YSLIST_INSERT_HEAD(head, elm, field) \
    do { \
        (elm)->field.sle_next = (head)->slh_first; \
        (head)->slh_first = (elm); \
    } while (0)

#define YSLIST_INSERT_AFTER(slistelm, elm, field) \
    do { \
        (elm)->field.sle_next = (slistelm)->field.sle_next; \
        (slistelm)->field.sle_next = (elm); \
    } while (0)

/* The list must not be empty, since the first element is dereferenced unchecked. */
#define YSLIST_REMOVE_HEAD(head, field) \
    do { \
        __typeof__((head)->slh_first) elm_ = (head)->slh_first; \
        (head)->slh_first = elm_->field.sle_next; \
        elm_->field.sle_next = NULL; \
    } while (0)

/* slistelm must have a successor, which is the element removed. */
#define YSLIST_REMOVE_AFTER(slistelm, field) \
    do { \
        __typeof__(slistelm) next_ = (slistelm)->field.sle_next; \
        (slistelm)->field.sle_next = next_->field.sle_next; \
        next_->field.sle_next = NULL; \
    } while (0)

/* Walks from the head to find the predecessor, so the cost grows with the position. With A, B, C
   and elm C, curelm_ stops at B. An elm that is not on the list runs the walk into a null pointer. */
#define YSLIST_REMOVE(head, elm, type, field) \
    do { \
        if ((head)->slh_first == (elm)) { \
            YSLIST_REMOVE_HEAD((head), field); \
        } else { \
            struct type *curelm_ = (head)->slh_first; \
            while (curelm_->field.sle_next != (elm)) \
                curelm_ = curelm_->field.sle_next; \
            curelm_->field.sle_next = curelm_->field.sle_next->field.sle_next; \
            (elm)->field.sle_next = NULL; \
        } \
    } while (0)

#define YSLIST_FOREACH(var, head, field) \
    for ((var) = (head)->slh_first; (var); (var) = (var)->field.sle_next)

#define YSLIST_FOREACH_SAFE(var, head, field, tvar) \
    for ((var) = YSLIST_FIRST((head)); (var) && ((tvar) = YSLIST_NEXT((var), field), 1); \
         (var) = (tvar))

/* ---- YSIMPLEQ ---- */
#define YSIMPLEQ_HEAD(name, type) \
    struct name { \
        struct type *sqh_first; \
        struct type **sqh_last; \
    }
/* Takes the head itself, not a pointer to it. sqh_last holds the address of the pointer the next
   tail insertion fills, which in an empty queue is the head's own sqh_first. */
#define YSIMPLEQ_HEAD_INITIALIZER(head) \
    { \
        NULL, &(head).sqh_first \
    }
#define YSIMPLEQ_ENTRY(type) \
    struct { \
        struct type *sqe_next; \
    }

/* Needed even for zero-filled heads, because YSIMPLEQ_INSERT_TAIL writes through sqh_last. */
#define YSIMPLEQ_INIT(head) \
    do { \
        (head)->sqh_first = NULL; \
        (head)->sqh_last = &(head)->sqh_first; \
    } while (0)
#define YSIMPLEQ_EMPTY(head) ((head)->sqh_first == NULL)
#define YSIMPLEQ_FIRST(head) ((head)->sqh_first)
#define YSIMPLEQ_NEXT(elm, field) ((elm)->field.sqe_next)

/* In an empty queue the new element is also the last, so the tail pointer moves to its link. */
#define YSIMPLEQ_INSERT_HEAD(head, elm, field) \
    do { \
        if (((elm)->field.sqe_next = (head)->sqh_first) == NULL) \
            (head)->sqh_last = &(elm)->field.sqe_next; \
        (head)->sqh_first = (elm); \
    } while (0)

/* No empty case is needed: *sqh_last is sqh_first in an empty queue and the last element's
   sqe_next otherwise. */
#define YSIMPLEQ_INSERT_TAIL(head, elm, field) \
    do { \
        (elm)->field.sqe_next = NULL; \
        *(head)->sqh_last = (elm); \
        (head)->sqh_last = &(elm)->field.sqe_next; \
    } while (0)

/* The queue must not be empty. Taking the last element returns sqh_last to the head; otherwise the
   next tail insertion would write into the removed element. */
#define YSIMPLEQ_REMOVE_HEAD(head, field) \
    do { \
        __typeof__((head)->sqh_first) elm_ = (head)->sqh_first; \
        if (((head)->sqh_first = elm_->field.sqe_next) == NULL) \
            (head)->sqh_last = &(head)->sqh_first; \
        elm_->field.sqe_next = NULL; \
    } while (0)

#define YSIMPLEQ_FOREACH(var, head, field) \
    for ((var) = ((head)->sqh_first); (var); (var) = ((var)->field.sqe_next))

#define YSIMPLEQ_FOREACH_SAFE(var, head, field, next) \
    for ((var) = ((head)->sqh_first); (var) && ((next = ((var)->field.sqe_next)), 1); \
         (var) = (next))

/* ---- YTAILQ ---- */
/*
 * The head and each link share one layout (YTailQLink), so the tail and the
 * previous element can be reached without knowing the head's type.
 */
typedef struct YTailQLink {
    /* Points to the next element itself, not to its link; null at the end. */
    void *tql_next;
    /* Points to the previous link, not to the element holding it: the head's link for the first
       element, and in the head, the last element's link. */
    struct YTailQLink *tql_prev;
} YTailQLink;

/* The union lays tqh_first over tql_next, giving typed access to the same pointer that generic
   link code writes. */
#define YTAILQ_HEAD(name, type) \
    union name { \
        struct type *tqh_first; \
        YTailQLink tqh_circ; \
    }
#define YTAILQ_HEAD_INITIALIZER(head) \
    { \
        .tqh_circ = { NULL, &(head).tqh_circ } \
    }
#define YTAILQ_ENTRY(type) \
    union { \
        struct type *tqe_next; \
        YTailQLink tqe_circ; \
    }

/* Pointing the head's tql_prev at itself makes YTAILQ_LAST yield null on an empty queue and lets
   YTAILQ_INSERT_TAIL work without a special case. */
#define YTAILQ_INIT(head) \
    do { \
        (head)->tqh_first = NULL; \
        (head)->tqh_circ.tql_prev = &(head)->tqh_circ; \
    } while (0)
#define YTAILQ_EMPTY(head) ((head)->tqh_first == NULL)
#define YTAILQ_FIRST(head) ((head)->tqh_first)
#define YTAILQ_NEXT(elm, field) ((elm)->field.tqe_next)
#define YTAILQ_IN_USE(elm, field) ((elm)->field.tqe_circ.tql_prev != NULL)
/* Goes back two links and forward one, since links do not know their elements. With A, B: from the
   head, back to B's link, back to A's, whose next is B, the last. From A, back to the head, back
   to B's link, whose next is null, so A has no predecessor. */
#define YTAILQ_LINK_PREV(link) ((link).tql_prev->tql_prev->tql_next)
#define YTAILQ_LAST(head) ((__typeof__((head)->tqh_first))YTAILQ_LINK_PREV((head)->tqh_circ))
#define YTAILQ_PREV(elm, field) ((__typeof__(elm))YTAILQ_LINK_PREV((elm)->field.tqe_circ))

#define YTAILQ_INSERT_HEAD(head, elm, field) \
    do { \
        if (((elm)->field.tqe_next = (head)->tqh_first) != NULL) \
            (head)->tqh_first->field.tqe_circ.tql_prev = &(elm)->field.tqe_circ; \
        else \
            (head)->tqh_circ.tql_prev = &(elm)->field.tqe_circ; \
        (head)->tqh_first = (elm); \
        (elm)->field.tqe_circ.tql_prev = &(head)->tqh_circ; \
    } while (0)

#define YTAILQ_INSERT_TAIL(head, elm, field) \
    do { \
        (elm)->field.tqe_next = NULL; \
        (elm)->field.tqe_circ.tql_prev = (head)->tqh_circ.tql_prev; \
        (head)->tqh_circ.tql_prev->tql_next = (elm); \
        (head)->tqh_circ.tql_prev = &(elm)->field.tqe_circ; \
    } while (0)

/* The head is needed because listelm may be last, and then the tail moves to elm. */
#define YTAILQ_INSERT_AFTER(head, listelm, elm, field) \
    do { \
        if (((elm)->field.tqe_next = (listelm)->field.tqe_next) != NULL) \
            (elm)->field.tqe_next->field.tqe_circ.tql_prev = &(elm)->field.tqe_circ; \
        else \
            (head)->tqh_circ.tql_prev = &(elm)->field.tqe_circ; \
        (listelm)->field.tqe_next = (elm); \
        (elm)->field.tqe_circ.tql_prev = &(listelm)->field.tqe_circ; \
    } while (0)

/* No head is needed: something always follows elm, so the tail stays put, and the preceding link
   may be the head's own. */
#define YTAILQ_INSERT_BEFORE(listelm, elm, field) \
    do { \
        (elm)->field.tqe_circ.tql_prev = (listelm)->field.tqe_circ.tql_prev; \
        (elm)->field.tqe_next = (listelm); \
        (listelm)->field.tqe_circ.tql_prev->tql_next = (elm); \
        (listelm)->field.tqe_circ.tql_prev = &(elm)->field.tqe_circ; \
    } while (0)

/* The element must be in this queue; if it is last, the tail falls back to the preceding link. The
   cleared tql_prev makes YTAILQ_IN_USE false. */
#define YTAILQ_REMOVE(head, elm, field) \
    do { \
        if (((elm)->field.tqe_next) != NULL) \
            (elm)->field.tqe_next->field.tqe_circ.tql_prev = (elm)->field.tqe_circ.tql_prev; \
        else \
            (head)->tqh_circ.tql_prev = (elm)->field.tqe_circ.tql_prev; \
        (elm)->field.tqe_circ.tql_prev->tql_next = (elm)->field.tqe_next; \
        (elm)->field.tqe_circ.tql_prev = NULL; \
        (elm)->field.tqe_circ.tql_next = NULL; \
    } while (0)

#define YTAILQ_FOREACH(var, head, field) \
    for ((var) = ((head)->tqh_first); (var); (var) = ((var)->field.tqe_next))

#define YTAILQ_FOREACH_SAFE(var, head, field, next_var) \
    for ((var) = ((head)->tqh_first); (var) && ((next_var) = ((var)->field.tqe_next), 1); \
         (var) = (next_var))

/* There is no saved neighbour here: the step reads var's tql_prev after the body, so the body must
   not remove or free var. */
#define YTAILQ_FOREACH_REVERSE(var, head, field) \
    for ((var) = YTAILQ_LAST(head); (var); (var) = YTAILQ_PREV(var, field))

#endif
