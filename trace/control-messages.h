/*
 * The texts trace-event control prints, shared with its tests.
 */
#ifndef TRACE_CONTROL_MESSAGES_H
#define TRACE_CONTROL_MESSAGES_H

/* Printf-style formats whose single %s each caller must fill; the warnings get the requested name
   without its leading "-", and only for non-pattern names. */
inline constexpr char TRACE_WARN_NOT_TRACEABLE[] = "trace event '%s' is not traceable";
inline constexpr char TRACE_WARN_NO_SUCH_EVENT[] = "trace event '%s' does not exist";
/* The %s takes GLib's program name, or an empty string when none is set. */
inline constexpr char TRACE_LIST_EVENTS_NOTE[] =
    "This list of names of trace points may be incomplete when using the "
    "DTrace/SystemTap backends.\nRun 'yova-trace-stap list %s' to print the full list.\n";

#endif
