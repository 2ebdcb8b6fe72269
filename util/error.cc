/*
 * Error records: creation, amendment, copying, reporting and delivery.
 *
 * Every creator and error_propagate end in error_handle, which decides what a
 * new error becomes: stored in the caller's empty slot, dropped (null errp or
 * a slot that already holds the first error), printed as a warning, or turned
 * into an exit or an abort. Creators and error_append_hint leave errno as
 * they found it, so a failure path may set an error and then return -errno.
 * An Error belongs to one thread at a time; nothing here takes a lock.
 */
#include "util/error.h"

#include <assert.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "util/error-messages.h"
#include "util/error-report.h"

Error *error_abort;
Error *error_fatal;
Error *error_warn;

namespace {

/* Puts errno back on scope exit: allocation and formatting may change it. */
class ErrnoKeeper {
public:
    ErrnoKeeper() : saved_(errno) {}
    ~ErrnoKeeper() { errno = saved_; }
    ErrnoKeeper(const ErrnoKeeper &) = delete;
    ErrnoKeeper &operator=(const ErrnoKeeper &) = delete;

private:
    int saved_;
};

} // namespace

/*
 * The common body of the creators. @suffix, when given, is joined to the
 * formatted message as "%s: %s".
 */
static void G_GNUC_PRINTF(6, 0)
    error_create(Error **errp, const char *src, int line, const char *func,
                 ErrorClass err_class, const char *fmt, va_list ap, const char *suffix)
{
    if (!errp) {
        return;
    }
    assert(*errp == NULL);

    ErrnoKeeper keep;
    GString *msg = g_string_new(NULL);
    g_string_append_vprintf(msg, fmt, ap);
    if (suffix) {
        g_string_append_printf(msg, ": %s", suffix);
    }

    Error *err = g_new0(Error, 1);
    err->msg = g_string_free(msg, FALSE);
    err->err_class = err_class;
    err->src = src;
    err->src_len = -1;
    err->line = line;
    err->func = func;
    error_handle(errp, err);
}

void error_set_internal(Error **errp, const char *src, int line, const char *func,
                        ErrorClass err_class, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    error_create(errp, src, line, func, err_class, fmt, ap, nullptr);
    va_end(ap);
}

void error_setg_internal(Error **errp, const char *src, int line, const char *func,
                         const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    error_create(errp, src, line, func, ERROR_CLASS_GENERIC_ERROR, fmt, ap, nullptr);
    va_end(ap);
}

void error_setg_errno_internal(Error **errp, const char *src, int line, const char *func,
                               int os_errno, const char *fmt, ...)
{
    ErrnoKeeper keep;
    if (!errp) {
        return;
    }

    /* The GNU strerror_r returns either buf or a static text; both outlive the call. */
    char buf[128];
    const char *text = os_errno ? strerror_r(os_errno, buf, sizeof(buf)) : nullptr;

    va_list ap;
    va_start(ap, fmt);
    error_create(errp, src, line, func, ERROR_CLASS_GENERIC_ERROR, fmt, ap, text);
    va_end(ap);
}

void error_setg_file_open_internal(Error **errp, const char *src, int line, const char *func,
                                   int os_errno, const char *filename)
{
    error_setg_errno_internal(errp, src, line, func, os_errno, ERROR_FILE_OPEN_FMT, filename);
}

void error_vprepend(Error *const *errp, const char *fmt, va_list ap)
{
    if (!errp) {
        return;
    }
    Error *err = *errp;
    assert(err);

    GString *msg = g_string_new(NULL);
    g_string_append_vprintf(msg, fmt, ap);
    g_string_append(msg, err->msg);
    g_free(err->msg);
    err->msg = g_string_free(msg, FALSE);
}

void error_prepend(Error *const *errp, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    error_vprepend(errp, fmt, ap);
    va_end(ap);
}

void error_append_hint(Error *const *errp, const char *fmt, ...)
{
    if (!errp) {
        return;
    }
    ErrnoKeeper keep;
    Error *err = *errp;
    assert(err && errp != &error_abort && errp != &error_fatal);

    if (!err->hint) {
        err->hint = g_string_new(NULL);
    }
    va_list ap;
    va_start(ap, fmt);
    g_string_append_vprintf(err->hint, fmt, ap);
    va_end(ap);
}

Error *error_copy(const Error *err)
{
    Error *copy = g_new0(Error, 1);
    copy->msg = g_strdup(err->msg);
    copy->err_class = err->err_class;
    copy->func = err->func;
    copy->src = err->src;
    copy->src_len = err->src_len;
    copy->line = err->line;
    if (err->hint) {
        copy->hint = g_string_new_len(err->hint->str, err->hint->len);
    }
    return copy;
}

ErrorClass error_get_class(const Error *err)
{
    return err->err_class;
}

const char *error_get_pretty(const Error *err)
{
    return err->msg;
}

static void error_print_hint(const Error *err)
{
    if (err->hint) {
        error_printf("%s", err->hint->str);
    }
}

void error_report_err(Error *err)
{
    error_report("%s", error_get_pretty(err));
    error_print_hint(err);
    error_free(err);
}

void warn_report_err(Error *err)
{
    warn_report("%s", error_get_pretty(err));
    error_print_hint(err);
    error_free(err);
}

bool warn_report_err_once_cond(bool *printed, Error *err)
{
    assert(printed);
    if (*printed) {
        error_free(err);
        return false;
    }
    *printed = true;
    warn_report_err(err);
    return true;
}

void error_reportf_err(Error *err, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    error_vprepend(&err, fmt, ap);
    va_end(ap);
    error_report_err(err);
}

void warn_reportf_err(Error *err, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    error_vprepend(&err, fmt, ap);
    va_end(ap);
    warn_report_err(err);
}

void error_free(Error *err)
{
    if (!err) {
        return;
    }
    g_free(err->msg);
    if (err->hint) {
        g_string_free(err->hint, TRUE);
    }
    g_free(err);
}

void error_free_or_abort(Error **errp)
{
    assert(errp && *errp);
    error_free(*errp);
    *errp = NULL;
}

void error_propagate(Error **dst_errp, Error *local_err)
{
    if (!local_err) {
        return;
    }
    error_handle(dst_errp, local_err);
}

void error_propagate_prepend(Error **dst_errp, Error *err, const char *fmt, ...)
{
    if (dst_errp && !*dst_errp) {
        va_list ap;
        va_start(ap, fmt);
        error_vprepend(&err, fmt, ap);
        va_end(ap);
    }
    error_propagate(dst_errp, err);
}

/*
 * The location line goes straight to stderr, not through the error channel:
 * an abort must leave it where a developer looks even inside a test run.
 */
[[noreturn]] static void error_abort_with(Error *err)
{
    if (err->func) {
        fprintf(stderr, ERROR_ABORT_FUNC_FMT, err->func, err->src_len, err->src, err->line);
    } else {
        fprintf(stderr, ERROR_ABORT_FMT, err->src_len, err->src, err->line);
    }
    error_report("%s", error_get_pretty(err));
    error_print_hint(err);
    abort();
}

void error_handle(Error **errp, Error *err)
{
    if (errp == &error_abort) {
        error_abort_with(err);
    }
    if (errp == &error_fatal) {
        error_report_err(err);
        exit(1);
    }
    if (errp == &error_warn) {
        warn_report_err(err);
    } else if (errp && !*errp) {
        *errp = err;
    } else {
        error_free(err);
    }
}
