/*
 * Error records handed back through an `Error **errp` out-parameter.
 *
 * Invariants: the first error delivered to a slot wins, later ones are
 * freed; creators never change errno as their caller sees it; the special
 * destinations error_abort, error_fatal and error_warn stay null for the
 * whole run, only their addresses matter.
 */
#ifndef UTIL_ERROR_H
#define UTIL_ERROR_H

#include <glib.h>
#include <stdarg.h>
#include <stdbool.h>

typedef enum ErrorClass {
    ERROR_CLASS_GENERIC_ERROR = 0,
    ERROR_CLASS_COMMAND_NOT_FOUND = 1,
    ERROR_CLASS_DEVICE_NOT_ACTIVE = 2,
    ERROR_CLASS_DEVICE_NOT_FOUND = 3,
    ERROR_CLASS_KVM_MISSING_CAP = 4,
    ERROR_CLASS__MAX = 5,
} ErrorClass;

typedef struct Error {
    char *msg;
    ErrorClass err_class;
    const char *func;
    const char *src;
    int src_len;
    int line;
    GString *hint;
} Error;

extern Error *error_abort;
extern Error *error_fatal;
extern Error *error_warn;

void error_set_internal(Error **errp, const char *src, int line, const char *func,
                        ErrorClass err_class, const char *fmt, ...) G_GNUC_PRINTF(6, 7);
void error_setg_internal(Error **errp, const char *src, int line, const char *func,
                         const char *fmt, ...) G_GNUC_PRINTF(5, 6);
void error_setg_errno_internal(Error **errp, const char *src, int line, const char *func,
                               int os_errno, const char *fmt, ...) G_GNUC_PRINTF(6, 7);
void error_setg_file_open_internal(Error **errp, const char *src, int line, const char *func,
                                   int os_errno, const char *filename);

#define error_set(errp, err_class, fmt, ...) \
    error_set_internal((errp), __FILE__, __LINE__, __func__, (err_class), (fmt), ##__VA_ARGS__)
#define error_setg(errp, fmt, ...) \
    error_setg_internal((errp), __FILE__, __LINE__, __func__, (fmt), ##__VA_ARGS__)
#define error_setg_errno(errp, os_errno, fmt, ...) \
    error_setg_errno_internal((errp), __FILE__, __LINE__, __func__, (os_errno), (fmt), \
                              ##__VA_ARGS__)
#define error_setg_file_open(errp, os_errno, filename) \
    error_setg_file_open_internal((errp), __FILE__, __LINE__, __func__, (os_errno), (filename))

void error_vprepend(Error *const *errp, const char *fmt, va_list ap) G_GNUC_PRINTF(2, 0);
void error_prepend(Error *const *errp, const char *fmt, ...) G_GNUC_PRINTF(2, 3);
void error_append_hint(Error *const *errp, const char *fmt, ...) G_GNUC_PRINTF(2, 3);

Error *error_copy(const Error *err);
ErrorClass error_get_class(const Error *err);
const char *error_get_pretty(const Error *err);

void error_report_err(Error *err);
void warn_report_err(Error *err);
bool warn_report_err_once_cond(bool *printed, Error *err);
void error_reportf_err(Error *err, const char *fmt, ...) G_GNUC_PRINTF(2, 3);
void warn_reportf_err(Error *err, const char *fmt, ...) G_GNUC_PRINTF(2, 3);

void error_free(Error *err);
void error_free_or_abort(Error **errp);
void error_propagate(Error **dst_errp, Error *local_err);
void error_propagate_prepend(Error **dst_errp, Error *err, const char *fmt, ...)
    G_GNUC_PRINTF(3, 4);
void error_handle(Error **errp, Error *err);

/* Reports a warning once per call site. */
#define warn_report_err_once(err) \
    ({ \
        static bool print_once_; \
        warn_report_err_once_cond(&print_once_, (err)); \
    })

#ifdef __cplusplus
/*
 * The caller-side guard for a function that looks at its own failure: a null
 * errp or &error_fatal is replaced by a local slot, propagated on scope exit.
 * &error_abort is kept, so such errors abort where they are made.
 *
 *     void f(Error **errp) { ERRP_GUARD(); g(errp); if (*errp) ... }
 */
class ErrorGuard {
public:
    explicit ErrorGuard(Error ***errp) : slot_(*errp), local_(nullptr), errp_(errp)
    {
        if (!slot_ || slot_ == &error_fatal) {
            *errp = &local_;
        }
    }
    ~ErrorGuard()
    {
        if (*errp_ == &local_) {
            *errp_ = slot_;
            error_propagate(slot_, local_);
        }
    }
    ErrorGuard(const ErrorGuard &) = delete;
    ErrorGuard &operator=(const ErrorGuard &) = delete;

private:
    Error **slot_;
    Error *local_;
    Error ***errp_;
};
#define ERRP_GUARD() ErrorGuard errp_guard_(&errp)

/* Owns an error until it is released; frees it on scope exit. */
struct ErrorFree {
    void operator()(Error *err) const { error_free(err); }
};
#endif

#endif
