/*
 * The "trace" option group: trace events switched on from option text
 * ("enable", "events" naming a pattern file) and the trace log file
 * ("file"), opened by trace_init_file once the program is ready for it.
 * A unit of its own beside the event registry (trace/control.cc).
 */
#include "trace/control.h"
#include <stdlib.h>
#include <glib.h>
#include "util/error.h"
#include "util/log.h"
#include "util/yova-config-groups.h"
#include "util/yova-option.h"

static const YovaOptDesc trace_opt_desc[] = {
    {.name = "enable", .type = YOVA_OPT_STRING},
    {.name = "events", .type = YOVA_OPT_STRING},
    {.name = "file", .type = YOVA_OPT_STRING},
    {},
};

YovaOptsList yova_trace_opts = {
    .name = "trace",
    .implied_opt_name = "enable",
    .merge_lists = false,
    .head = {},
    .desc = trace_opt_desc,
};

/* The trace output file named by the last "trace" option text, or null. */
static char *trace_opts_file;

void trace_opt_parse(const char *optstr)
{
    YovaOptsList *list = yova_find_opts("trace");
    if (!list) {
        exit(1);
    }
    YovaOpts *opts = yova_opts_parse_noisily(list, optstr, true);
    if (!opts) {
        exit(1);
    }

    const char *enable = yova_opt_get(opts, "enable");
    if (enable) {
        trace_enable_events(enable);
    }
    const char *events = yova_opt_get(opts, "events");
    if (events) {
        trace_init_events(events);
    }
    g_free(trace_opts_file);
    trace_opts_file = g_strdup(yova_opt_get(opts, "file"));
    yova_opts_del(opts);
}

void trace_init_file(void)
{
    if (trace_opts_file) {
        yova_set_log_filename(trace_opts_file, &error_fatal);
    }
}
