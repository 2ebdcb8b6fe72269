/*
 * The machine protocol at the level of an instance: replies are told from
 * events by the "event" key; events that arrive while a reply is awaited go
 * through the instance's filter and, unless it consumes them, wait in the
 * instance's queue (oldest first, each holding one reference) until someone
 * asks for them by name or the instance ends.
 */
#include <string.h>

#include "probes/core/libytest.h"
#include "yobject/json-writer.h"
#include "yobject/ydict.h"
#include "yobject/yobject.h"

// Sends commands on the instance's protocol descriptor, which must be open, and sorts what comes
// back. The variadic calls wrap the va_list ones, which send and then take the first message that
// is not an event; the asserting forms also check for "return" or "error". That message is assumed
// to answer the last command, so each reply must be collected before the next command is sent.
// Dictionaries are returned with a reference that the caller must drop.
static int ytest_ymp_fd(YTestState *s)
{
    g_assert(s->ymp_fd >= 0);
    return s->ymp_fd;
}

void ytest_ymp_vsend_fds(YTestState *s, int *fds, size_t fds_num, const char *fmt, va_list ap)
{
    ymp_fd_vsend_fds(ytest_ymp_fd(s), fds, fds_num, fmt, ap);
}

void ytest_ymp_vsend(YTestState *s, const char *fmt, va_list ap)
{
    ymp_fd_vsend(ytest_ymp_fd(s), fmt, ap);
}

void ytest_ymp_send(YTestState *s, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    ytest_ymp_vsend(s, fmt, ap);
    va_end(ap);
}

void ytest_ymp_send_raw(YTestState *s, const char *fmt, ...)
{
    va_list ap;
    int fd = ytest_ymp_fd(s);
    va_start(ap, fmt);
    ymp_fd_vsend_raw(fd, fmt, ap);
    va_end(ap);
}

YDict *ytest_vymp_fds(YTestState *s, int *fds, size_t fds_num, const char *fmt, va_list ap)
{
    ytest_ymp_vsend_fds(s, fds, fds_num, fmt, ap);
    return ytest_ymp_receive(s);
}

YDict *ytest_vymp(YTestState *s, const char *fmt, va_list ap)
{
    ytest_ymp_vsend(s, fmt, ap);
    return ytest_ymp_receive(s);
}

YDict *ytest_ymp_fds(YTestState *s, int *fds, size_t fds_num, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    YDict *response = ytest_vymp_fds(s, fds, fds_num, fmt, ap);
    va_end(ap);
    return response;
}

YDict *ytest_ymp(YTestState *s, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    YDict *response = ytest_vymp(s, fmt, ap);
    va_end(ap);
    return response;
}

// The lowest level: returns the next message of either kind and bypasses both the filter and the
// queue.
YDict *ytest_ymp_receive_dict(YTestState *s)
{
    return ymp_fd_receive(ytest_ymp_fd(s));
}

YDict *ytest_ymp_receive(YTestState *s)
{
    for (;;) {
        YDict *response = ytest_ymp_receive_dict(s);

        if (!ydict_haskey(response, "event")) {
            return response;
        }
        // The filter sees an event before it is queued. If it returns true the event is dropped
        // here; otherwise the queue takes over this reference.
        if (s->event_callback &&
            s->event_callback(s, ydict_get_str(response, "event"), response, s->event_data)) {
            yobject_unref(response);
            continue;
        }
        g_queue_push_tail(&s->pending_events, response);
    }
}

// There is one filter at a time; a null cb turns it off. The opaque pointer is stored as it is and
// must stay valid while the filter is set.
void ytest_ymp_set_event_callback(YTestState *s, YTestYMPEventCallback cb, void *opaque)
{
    s->event_callback = cb;
    s->event_data = opaque;
}

static bool ytest_ymp_is_event(YDict *response, const char *event)
{
    // A plain reply has no "event" string, and g_strcmp0 accepts the null and reports a
    // difference.
    return g_strcmp0(ydict_get_try_str(response, "event"), event) == 0;
}

// Events ahead of the match are discarded: with STOP, RESET and RESUME queued, asking for RESET
// drops STOP, returns RESET and leaves RESUME. If there is no match the queue ends up empty and
// the result is null.
YDict *ytest_ymp_event_ref(YTestState *s, const char *event)
{
    while (!g_queue_is_empty(&s->pending_events)) {
        YDict *response = (YDict *)g_queue_pop_head(&s->pending_events);
        if (ytest_ymp_is_event(response, event)) {
            return response;
        }
        yobject_unref(response);
    }
    return nullptr;
}

YDict *ytest_ymp_eventwait_ref(YTestState *s, const char *event)
{
    // The queue comes first, because the event may have arrived while an earlier reply was
    // awaited.
    YDict *response = ytest_ymp_event_ref(s, event);
    if (response) {
        return response;
    }
    for (;;) {
        // Reads directly, so the filter is not consulted and anything else, replies included, is
        // thrown away. No reply may be outstanding when this is called.
        response = ytest_ymp_receive_dict(s);
        if (ytest_ymp_is_event(response, event)) {
            return response;
        }
        yobject_unref(response);
    }
}

void ytest_ymp_eventwait(YTestState *s, const char *event)
{
    yobject_unref(ytest_ymp_eventwait_ref(s, event));
}

/* Logs the whole reply before an assertion about it fails. */
static void ytest_ymp_log_unexpected(YDict *response, const char *key)
{
    if (!ydict_haskey(response, key)) {
        GString *text = yobject_to_json_pretty(YOBJECT(response), true);
        g_test_message("%s", text->str);
        g_string_free(text, true);
    }
}

YDict *ytest_vymp_fds_assert_success_ref(YTestState *s, int *fds, size_t nfds, const char *fmt,
                                         va_list args)
{
    ytest_ymp_vsend_fds(s, fds, nfds, fmt, args);
    YDict *response = ytest_ymp_receive(s);

    g_assert(response);
    ytest_ymp_log_unexpected(response, "return");
    g_assert(ydict_haskey(response, "return"));

    // Null here is no failure: the "return" value may be something other than a dictionary.
    YDict *ret = ydict_get_ydict(response, "return");
    if (ret) {
        // The inner dictionary belongs to the reply, so it is referenced before the reply is
        // released.
        yobject_ref(ret);
    }
    yobject_unref(response);
    return ret;
}

void ytest_vymp_fds_assert_success(YTestState *s, int *fds, size_t nfds, const char *fmt,
                                   va_list args)
{
    // The check is done by the _ref form; only its result, which may be null, is left to drop.
    YDict *response = ytest_vymp_fds_assert_success_ref(s, fds, nfds, fmt, args);
    if (response) {
        yobject_unref(response);
    }
}

YDict *ytest_vymp_assert_success_ref(YTestState *s, const char *fmt, va_list args)
{
    return ytest_vymp_fds_assert_success_ref(s, nullptr, 0, fmt, args);
}

void ytest_vymp_assert_success(YTestState *s, const char *fmt, va_list args)
{
    ytest_vymp_fds_assert_success(s, nullptr, 0, fmt, args);
}

// The mirror image of the success form: it requires "error", rejects "return", and hands over the
// error dictionary so that the caller can examine it.
YDict *ytest_vymp_assert_failure_ref(YTestState *s, const char *fmt, va_list args)
{
    ytest_ymp_vsend(s, fmt, args);
    YDict *response = ytest_ymp_receive(s);

    g_assert(response);
    ytest_ymp_log_unexpected(response, "error");
    g_assert(ydict_haskey(response, "error"));
    g_assert(!ydict_haskey(response, "return"));

    YDict *ret = ydict_get_ydict(response, "error");
    if (ret) {
        yobject_ref(ret);
    }
    yobject_unref(response);
    return ret;
}

YDict *ytest_ymp_assert_success_ref(YTestState *s, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    YDict *response = ytest_vymp_assert_success_ref(s, fmt, ap);
    va_end(ap);
    return response;
}

void ytest_ymp_assert_success(YTestState *s, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    ytest_vymp_assert_success(s, fmt, ap);
    va_end(ap);
}

YDict *ytest_ymp_fds_assert_success_ref(YTestState *s, int *fds, size_t nfds, const char *fmt,
                                        ...)
{
    va_list ap;
    va_start(ap, fmt);
    YDict *response = ytest_vymp_fds_assert_success_ref(s, fds, nfds, fmt, ap);
    va_end(ap);
    return response;
}

void ytest_ymp_fds_assert_success(YTestState *s, int *fds, size_t nfds, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    ytest_vymp_fds_assert_success(s, fds, nfds, fmt, ap);
    va_end(ap);
}

// The caller owns the returned error dictionary and must release it.
YDict *ytest_ymp_assert_failure_ref(YTestState *s, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    YDict *response = ytest_vymp_assert_failure_ref(s, fmt, ap);
    va_end(ap);
    return response;
}
