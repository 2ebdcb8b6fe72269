/*
 * Running the driver graph's test paths as GLib test cases: what the guest
 * driver library leaves to a program that uses the graph. A reported path
 * becomes a record with its node names, its case name and its emulator
 * command line; a case built from it starts the emulator, builds the
 * objects along the path and runs the test function on the last one.
 *
 * The command line, taken from the fragments along the path:
 *   - it starts with the machine's fragment;
 *   - nodes reached by contains edges are built into the board and add
 *     nothing, nor do the interfaces reached by produces edges;
 *   - a driver reached by a consumed-by edge adds the edge's before
 *     fragment, its own fragment followed by the edge's extra device
 *     options, and the edge's after fragment;
 *   - the test's own edge adds its before and after fragments, and its
 *     extra device options go to the device the test sits on: right after
 *     the options of the last driver before the test.
 * Device options follow only a device fragment: a driver without one (an
 * abstract type) takes none, and options meant for it are left out.
 *
 * The case's objects are destroyed when the case ends, and the emulator
 * quits after them. A test whose subprocess flag is set runs in a GLib test
 * subprocess. Everything here runs on the program's one thread.
 */
#ifndef TESTS_PROBES_LIBYOS_YOS_TEST_RUNNER_H
#define TESTS_PROBES_LIBYOS_YOS_TEST_RUNNER_H

#include <glib.h>

#include "probes/libyos/yos-graph.h"

typedef struct YOSTestPath {
    char **nodes;   /* machine first, test last; null-terminated */
    char *name;     /* machine type, then the name of each edge, '/'-separated */
    char *cmd_line; /* before the test's before hook */
} YOSTestPath;

/* The path the walk reports to its callback; read only during the callback. */
YOSTestPath *yos_test_path_new(YOSGraphNode *root);
void yos_test_path_free(YOSTestPath *path);

/*
 * The walk callback that registers one case per path under
 * "/<arch>/<name>"; the registered paths stay listed until
 * yos_test_paths_free().
 */
void yos_register_test_path(YOSGraphNode *root, int length);
const GPtrArray *yos_test_paths(void);
void yos_test_paths_free(void);

#endif
