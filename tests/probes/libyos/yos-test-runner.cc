/*
 * Test paths of the driver graph as GLib test cases. The registered paths
 * belong to one process-wide array: GLib does not free the data of cases
 * it never runs (a subprocess run chooses one), so the program frees them
 * itself once the run is over.
 */
#include "tests/probes/libyos/yos-test-runner.h"

#include "probes/core/libytest.h"
#include "probes/libyos/yos-graph-path.h"

static GPtrArray *yos_registered_paths;

static void yos_append(GString *s, const char *text)
{
    if (text) {
        g_string_append(s, text);
    }
}

/*
 * Appends what one step of the path adds; device_end is where options for
 * the last device go, or -1 when the last driver put no device on the line.
 */
static void yos_append_step(GString *cmd, YOSGraphEdge *edge, YOSGraphNode *dest,
                            gssize *device_end)
{
    if (edge->type != YEDGE_CONSUMED_BY) {
        return;
    }
    yos_append(cmd, edge->before_cmd_line);
    if (dest->type == YNODE_TEST) {
        if (*device_end >= 0 && edge->extra_device_opts) {
            g_string_insert(cmd, *device_end, edge->extra_device_opts);
        }
    } else if (dest->command_line) {
        g_string_append(cmd, dest->command_line);
        yos_append(cmd, edge->extra_device_opts);
        *device_end = cmd->len;
    } else {
        *device_end = -1;
    }
    yos_append(cmd, edge->after_cmd_line);
}

YOSTestPath *yos_test_path_new(YOSGraphNode *root)
{
    YOSGraphNode *machine = yos_graph_get_node(root->path_edge->dest);
    g_autoptr(GPtrArray) nodes = g_ptr_array_new();
    g_autoptr(GString) name = g_string_new(yos_get_machine_type(machine->name));
    GString *cmd = g_string_new(machine->command_line);
    gssize device_end = -1;

    g_ptr_array_add(nodes, g_strdup(machine->name));
    for (YOSGraphNode *node = machine; node->path_edge;) {
        YOSGraphEdge *edge = node->path_edge;
        node = yos_graph_get_node(edge->dest);
        g_ptr_array_add(nodes, g_strdup(node->name));
        g_string_append_printf(name, "/%s", edge->edge_name);
        yos_append_step(cmd, edge, node, &device_end);
    }
    g_ptr_array_add(nodes, nullptr);

    YOSTestPath *path = g_new0(YOSTestPath, 1);
    path->nodes = (char **)g_ptr_array_steal(nodes, nullptr);
    path->name = g_strdup(name->str);
    path->cmd_line = g_string_free(cmd, false);
    return path;
}

void yos_test_path_free(YOSTestPath *path)
{
    g_strfreev(path->nodes);
    g_free(path->name);
    g_free(path->cmd_line);
    g_free(path);
}

static void yos_quit_instance(gpointer yts)
{
    ytest_quit((YTestState *)yts);
}

static void yos_run_test_path(const void *data)
{
    const YOSTestPath *path = (const YOSTestPath *)data;
    YOSGraphNode *test = yos_graph_get_node(path->nodes[g_strv_length(path->nodes) - 1]);

    if (test->u.test.subprocess && !g_test_subprocess()) {
        g_test_trap_subprocess(nullptr, 0, G_TEST_SUBPROCESS_INHERIT_STDERR);
        g_test_trap_assert_passed();
        return;
    }

    g_autoptr(GString) cmd = g_string_new(path->cmd_line);
    void *arg = test->u.test.arg;
    if (test->u.test.before) {
        arg = test->u.test.before(cmd, arg);
    }
    YTestState *yts = ytest_init(cmd->str);
    /* Queued first, so it runs last: after every object of the path. */
    g_test_queue_destroy(yos_quit_instance, yts);

    YGuestAllocator *alloc;
    void *obj = allocate_objects(yts, (const char **)path->nodes, &alloc);
    test->u.test.function(obj, arg, alloc);
}

void yos_register_test_path(YOSGraphNode *root, int)
{
    YOSTestPath *path = yos_test_path_new(root);
    if (!yos_registered_paths) {
        yos_registered_paths =
            g_ptr_array_new_with_free_func((GDestroyNotify)yos_test_path_free);
    }
    g_ptr_array_add(yos_registered_paths, path);
    ytest_add_data_func(path->name, path, yos_run_test_path);
}

const GPtrArray *yos_test_paths(void)
{
    return yos_registered_paths;
}

void yos_test_paths_free(void)
{
    if (yos_registered_paths) {
        g_ptr_array_free(yos_registered_paths, true);
        yos_registered_paths = nullptr;
    }
}
