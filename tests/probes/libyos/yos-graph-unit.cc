/*
 * The guest driver graph on small fixture graphs: registration, queries,
 * the walk and its limits, availability, the dump, the object helpers, the
 * availability and objects along a path that the emulator's answers and a
 * test run produce, and the command-line rule of the test runner.
 *
 * A program of its own: the graph's tables are process-wide, and every case
 * here starts from a fresh yos_graph_init and ends with yos_graph_destroy
 * (never running the registered guest-driver list). A GLib test program,
 * because objects along a path are queued for destruction with GLib's test
 * framework. Aborting paths run in a test subprocess, whose standard error
 * is matched exactly where the graph prints a message of its own.
 */
#include <glib.h>
#include <string.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "probes/libyos/yos-graph-messages.h"
#include "probes/libyos/yos-graph-path.h"
#include "probes/libyos/yos-graph.h"
#include "tests/probes/libyos/yos-test-runner.h"
#include "tests/support/capture.h"
#include "util/exec-path.h"

namespace {

/* A fresh graph for the length of one case. */
class GraphScope {
public:
    // Init keeps tables that already exist, so scopes must not be nested: the inner one would work
    // on the outer one's nodes and then destroy them.
    GraphScope() { yos_graph_init(); }
    ~GraphScope() { yos_graph_destroy(); }
    // A copy would run the destructor a second time and tear down the process-wide graph while the
    // other holder still uses it.
    GraphScope(const GraphScope &) = delete;
    GraphScope &operator=(const GraphScope &) = delete;
};

// Accepts null on either side: two nulls compare equal, and a null against a string is a failed
// assertion rather than a crash. A failure names this line, so look at the two texts it prints to
// find the caller.
void assert_text(const char *actual, const char *expected)
{
    g_assert_cmpstr(actual, ==, expected);
}

/* ---- Registration ---------------------------------------------------- */

void test_machine_fragment_and_root_edge()
{
    // The part after the first slash becomes the machine type, so "arm/a/b" gives "a/b". Options
    // are joined with a comma and otherwise taken verbatim, which is why " -cpu max" yields "-M
    // virt, -cpu max". Only a fragment without options ends in a space.
    static const struct {
        const char *name;
        const char *opts;
        const char *fragment;
    } cases[] = {
        {"x86_64/pc", nullptr, "-M pc "},
        {"x86_64/pc", "accel=x", "-M pc,accel=x"},
        {"aarch64/virt", " -cpu max", "-M virt, -cpu max"},
        {"arm/a/b", nullptr, "-M a/b "},
    };
    for (const auto &c : cases) {
        GraphScope graph;
        yos_node_create_machine_args(c.name, nullptr, c.opts);
        YOSGraphNode *node = yos_graph_get_node(c.name);
        g_assert_nonnull(node);
        g_assert_cmpint(node->type, ==, YNODE_MACHINE);
        g_assert_false(node->available);
        assert_text(node->command_line, c.fragment);

        // The node with the empty name is the root. Creating a machine also links it from there,
        // and that edge is what lets the walk find it.
        YOSGraphEdge *edge = yos_graph_get_edge("", c.name);
        g_assert_cmpint(yos_graph_edge_get_type(edge), ==, YEDGE_CONTAINS);
        assert_text(yos_graph_edge_get_name(edge), c.name);
        g_assert_null(yos_graph_edge_get_arg(edge));
        g_assert_null(yos_graph_edge_get_extra_device_opts(edge));
        g_assert_true(yos_graph_get_machine(c.name) == node);
        g_assert_true(yos_graph_has_machine(c.name));
    }
    // No scope is open here, so the type has to come from the string alone and not from a
    // registered node.
    assert_text(yos_get_machine_type("x86_64/pc"), "pc");
}

void test_driver_fragments_and_type_names()
{
    GraphScope graph;
    yos_node_create_driver("plain", nullptr);
    yos_node_create_driver_named("node-name", "type-name", nullptr);

    // A driver's fragment starts with a space so that it can be appended straight to what precedes
    // it. After a machine fragment without options this gives two spaces, as the command-line
    // cases further down expect.
    assert_text(yos_graph_get_node("plain")->command_line, " -device plain");
    g_assert_null(yos_graph_get_node("plain")->yova_name);
    YOSGraphNode *named = yos_graph_get_node("node-name");
    assert_text(named->command_line, " -device type-name");
    assert_text(named->yova_name, "type-name");
    g_assert_cmpint(named->type, ==, YNODE_DRIVER);

    /* Availability follows the emulator's type name, not the node name. */
    yos_graph_node_set_availability("node-name", true);
    g_assert_false(named->available);
    yos_graph_node_set_availability("type-name", true);
    g_assert_true(named->available);
    yos_graph_node_set_availability("type-name", false);
    g_assert_false(named->available);
}

void test_consumes_creates_the_interface()
{
    GraphScope graph;
    yos_node_create_driver("drv", nullptr);
    // The consumer may be registered before anything produces the interface; the consumes call
    // creates the missing node itself.
    g_assert_false(yos_graph_has_node("iface"));
    yos_node_consumes("drv", "iface", nullptr);
    g_assert_cmpint(yos_graph_get_node_type("iface"), ==, YNODE_INTERFACE);
    // The edge runs from the interface to its consumer, the reverse of the call's argument order,
    // so that a walk from the root passes through the bus before it reaches the driver on it.
    g_assert_cmpint(yos_graph_edge_get_type(yos_graph_get_edge("iface", "drv")), ==,
                    YEDGE_CONSUMED_BY);
    g_assert_false(yos_graph_has_edge("drv", "iface"));

    /* An existing interface is reused, by producers and consumers alike. */
    yos_node_create_driver("dev", nullptr);
    yos_node_produces("dev", "iface");
    g_assert_cmpint(yos_graph_edge_get_type(yos_graph_get_edge("dev", "iface")), ==,
                    YEDGE_PRODUCES);
    g_assert_cmpint(yos_graph_get_node_type("iface"), ==, YNODE_INTERFACE);
}

void test_edge_options_are_copied()
{
    GraphScope graph;
    // Seven letters and a terminator, of which size_arg hands over four. The copy must hold "abcd"
    // and is compared by length, since nothing terminates it.
    char buffer[8] = "abcdefg";
    char before[] = "-object x";
    YOSGraphEdgeOptions opts = {
        .arg = buffer,
        .size_arg = 4,
        .extra_device_opts = "addr=04.0",
        .before_cmd_line = before,
        .after_cmd_line = "-global y",
        .edge_name = nullptr,
    };
    yos_node_create_driver("drv", nullptr);
    yos_node_consumes("drv", "bus", &opts);
    // Overwriting the caller's buffers after registration shows that the edge kept the bytes and
    // the text, not the pointers. The new text fits: "changed" needs 8 bytes and the array has 10.
    memset(buffer, 'z', sizeof(buffer));
    strcpy(before, "changed");

    YOSGraphEdge *edge = yos_graph_get_edge("bus", "drv");
    g_assert_nonnull(edge->arg);
    g_assert_true(edge->arg != buffer);
    g_assert_cmpmem(edge->arg, 4, "abcd", 4);
    // Separators are added at registration: a comma before device options, a space before the
    // texts that go ahead of or behind the device. Without an edge name the destination's name is
    // used.
    assert_text(yos_graph_edge_get_extra_device_opts(edge), ",addr=04.0");
    assert_text(yos_graph_edge_get_before_cmd_line(edge), " -object x");
    assert_text(yos_graph_edge_get_after_cmd_line(edge), " -global y");
    assert_text(yos_graph_edge_get_name(edge), "drv");
    assert_text(yos_graph_edge_get_dest(edge), "drv");

    /* A name of its own; no argument without a size; one edge per record. */
    YOSGraphEdgeOptions named = {.arg = buffer, .size_arg = 0, .edge_name = "drv-second"};
    YOSGraphEdgeOptions third = {.extra_device_opts = "x=1"};
    yos_node_create_driver("host", nullptr);
    // The option records are a list ended by nullptr, and each one makes an edge of its own, so
    // host and drv are now joined twice.
    yos_node_contains("host", "drv", &named, &third, nullptr);
    // Edges of one source are chained newest first, and the lookup returns the first match. The
    // record passed last is therefore found here and the earlier one follows through next.
    YOSGraphEdge *newest = yos_graph_get_edge("host", "drv");
    assert_text(newest->extra_device_opts, ",x=1");
    assert_text(newest->edge_name, "drv");
    YOSGraphEdge *oldest = newest->next;
    g_assert_nonnull(oldest);
    assert_text(oldest->edge_name, "drv-second");
    g_assert_null(oldest->arg);
    g_assert_null(oldest->extra_device_opts);
    g_assert_null(oldest->before_cmd_line);
    g_assert_null(oldest->next);
}

// Does nothing, since only its address matters: the cases compare it with what the test node
// stores.
void fixture_test_func(void *, void *, YGuestAllocator *) {}

// Has the signature of a before hook and hands its argument through unchanged. The case below
// compares only its address.
void *fixture_before(GString *, void *arg)
{
    return arg;
}

void test_add_test_node()
{
    GraphScope graph;
    // Left unset on purpose, because only the address is compared and the value is never read.
    int arg;
    YOSGraphTestOptions opts = {
        .edge = {.extra_device_opts = "t=1"},
        .arg = &arg,
        .before = fixture_before,
        .subprocess = true,
    };
    yos_add_test("check", "iface", fixture_test_func, &opts);
    // The node's name is built as "<interface>-tests/<test>", so tests with the same short name
    // can sit on different nodes without clashing.
    YOSGraphNode *test = yos_graph_get_node("iface-tests/check");
    g_assert_nonnull(test);
    g_assert_cmpint(test->type, ==, YNODE_TEST);
    // A test node is available from the start and has no command line. Whether it is reached
    // depends on the nodes before it.
    g_assert_true(test->available);
    g_assert_null(test->command_line);
    g_assert_true(test->u.test.function == fixture_test_func);
    // The test's argument is kept as the caller's pointer, unlike an edge argument, which is
    // copied. Whatever it points to must therefore live until the test has run.
    g_assert_true(test->u.test.arg == &arg);
    g_assert_true(test->u.test.before == fixture_before);
    g_assert_true(test->u.test.subprocess);
    YOSGraphEdge *edge = yos_graph_get_edge("iface", "iface-tests/check");
    g_assert_cmpint(yos_graph_edge_get_type(edge), ==, YEDGE_CONSUMED_BY);
    assert_text(edge->extra_device_opts, ",t=1");

    yos_add_test("plain", "iface", fixture_test_func, nullptr);
    YOSGraphNode *plain = yos_graph_get_node("iface-tests/plain");
    // Null options leave the argument empty and the subprocess flag off.
    g_assert_null(plain->u.test.arg);
    g_assert_false(plain->u.test.subprocess);
    g_assert_true(plain->available);
}

void test_queries_on_what_is_absent()
{
    GraphScope graph;
    // An absent node is reported as -1, false or null and never aborts, so callers can probe for
    // names freely.
    g_assert_cmpint(yos_graph_get_node_type("nothing"), ==, -1);
    g_assert_false(yos_graph_get_node_availability("nothing"));
    g_assert_null(yos_graph_get_node("nothing"));
    g_assert_false(yos_graph_has_node("nothing"));

    yos_node_create_driver("lonely", nullptr);
    g_assert_false(yos_graph_get_node_availability("lonely"));
    g_assert_null(yos_graph_get_edge("lonely", "anything"));
    g_assert_false(yos_graph_has_edge("lonely", "anything"));
    g_assert_null(yos_graph_get_edge("nothing", "anything"));
    // The edge getters accept null, so the result of a failed lookup can be passed straight to
    // them.
    g_assert_cmpint(yos_graph_edge_get_type(nullptr), ==, -1);
    g_assert_null(yos_graph_edge_get_dest(nullptr));
    g_assert_null(yos_graph_edge_get_arg(nullptr));
    g_assert_null(yos_graph_edge_get_after_cmd_line(nullptr));
    g_assert_null(yos_graph_edge_get_before_cmd_line(nullptr));
    g_assert_null(yos_graph_edge_get_extra_device_opts(nullptr));
    g_assert_null(yos_graph_edge_get_name(nullptr));

    /* Only a machine node with an edge from the root is a machine. */
    yos_node_contains("", "lonely", nullptr);
    g_assert_null(yos_graph_get_machine("lonely"));
    yos_node_create_machine("x86_64/pc", nullptr);
    // Drops the edges leaving the root, while the machine's node stays. The lookup must now fail
    // although the node still has the machine type.
    yos_edge_destroy("");
    g_assert_null(yos_graph_get_machine("x86_64/pc"));
    g_assert_false(yos_graph_has_machine("x86_64/pc"));
    g_assert_null(yos_graph_get_machine("nothing"));
    // The root is registered as a driver with an empty name, so code that selects nodes by type
    // alone meets it too.
    g_assert_cmpint(yos_graph_get_node_type(""), ==, YNODE_DRIVER);
}

void test_destroy_releases_nodes_and_edges()
{
    /* Everything these leave behind would be reported by LeakSanitizer. */
    for (int round = 0; round < 2; round++) {
        // The second round registers the same names again, and a duplicate name aborts, so
        // anything left over from the first round would stop the program here.
        GraphScope graph;
        YOSGraphEdgeOptions opts = {.arg = &round, .size_arg = sizeof(round)};
        yos_node_create_machine_args("x86_64/pc", nullptr, "a=b");
        yos_node_create_driver_named("drv", "type", nullptr);
        yos_node_consumes("drv", "bus", &opts);
        yos_node_produces("drv", "iface");
        yos_add_test("t", "iface", fixture_test_func, nullptr);

        // Destroying a node leaves the edges that start at it, and they have to be removed by a
        // call of their own with the source's name. The two assertions in between pin that
        // separation.
        yos_node_destroy("drv");
        g_assert_false(yos_graph_has_node("drv"));
        g_assert_true(yos_graph_has_edge("drv", "iface"));
        yos_edge_destroy("drv");
        g_assert_false(yos_graph_has_edge("drv", "iface"));
        /* The name is free again. */
        yos_node_create_driver("drv", nullptr);
    }
    /* A second init keeps what exists. */
    GraphScope graph;
    yos_node_create_driver("kept", nullptr);
    // Must find the tables in place and leave them alone: both the new driver and the root have to
    // survive.
    yos_graph_init();
    g_assert_true(yos_graph_has_node("kept"));
    g_assert_true(yos_graph_has_node(""));
}

/* ---- The walk -------------------------------------------------------- */

struct WalkedPath {
    // Node names in walking order, starting with the machine; the root is not among them.
    std::vector<std::string> nodes;
    // The length the walk itself passed to the callback, kept so that it can be checked against
    // the number of nodes.
    int length;
};

// The walk's callback receives only the root and a length, with no user pointer, so results are
// gathered at file scope.
std::vector<WalkedPath> walked;

void collect_path(YOSGraphNode *root, int length)
{
    g_assert_true(root == yos_graph_get_node(""));
    // The path is read from the graph while the walk still stands on it. The names are copied into
    // strings because the path object is freed before the callback returns.
    YOSTestPath *path = yos_test_path_new(root);
    walked.push_back(
        {std::vector<std::string>(path->nodes, path->nodes + g_strv_length(path->nodes)),
         length});
    yos_test_path_free(path);
}

// Clears earlier results first and returns a copy, so one case can walk several times and compare
// each result by itself.
std::vector<WalkedPath> walk()
{
    walked.clear();
    yos_graph_foreach_test_path(collect_path);
    return walked;
}

// Compares the order of the paths as well as their content. The names are joined into one text so
// that a failure prints both whole paths instead of a single differing element.
void assert_paths(const std::vector<WalkedPath> &actual,
                  const std::vector<std::vector<std::string>> &expected)
{
    g_assert_cmpuint(actual.size(), ==, expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        std::string got, want;
        for (const auto &n : actual[i].nodes) {
            got += n + " ";
        }
        for (const auto &n : expected[i]) {
            want += n + " ";
        }
        g_assert_cmpstr(got.c_str(), ==, want.c_str());
        /* Edges from the root: one per node of the path. */
        g_assert_cmpint(actual[i].length, ==, (int)expected[i].size());
    }
}

/* A machine whose host produces "bus", marked available with all it holds. */
void machine_with_bus(void)
{
    yos_node_create_machine("x/m", nullptr);
    // An edge holds names, so "host" may be linked before it is registered. It only has to exist
    // by the time the graph is walked.
    yos_node_contains("x/m", "host", nullptr);
    yos_node_create_driver("host", nullptr);
    yos_node_produces("host", "bus");
    // Comes last because the mark spreads along the edges that exist: from the machine by contains
    // to "host", and from there by produces to "bus".
    yos_graph_node_set_availability("x/m", true);
}

void test_walk_two_drivers_first_registered_first()
{
    GraphScope graph;
    machine_with_bus();
    for (const char *drv : {"d1", "d2"}) {
        yos_node_create_driver(drv, nullptr);
        yos_node_consumes(drv, "bus", nullptr);
        yos_node_produces(drv, "iface");
        // Each driver needs its own mark, since availability does not cross from "bus" to its
        // consumers. Each call also reaches "iface", which both drivers produce.
        yos_graph_node_set_availability(drv, true);
    }
    yos_add_test("t", "iface", fixture_test_func, nullptr);

    // The paths come in registration order, although the edge lookup returns the newest edge
    // first.
    assert_paths(walk(), {
                             {"x/m", "host", "bus", "d1", "iface", "iface-tests/t"},
                             {"x/m", "host", "bus", "d2", "iface", "iface-tests/t"},
                         });
}

// "i" is reached through both "a" and "b", so a node shared by two branches must be entered once
// for each of them: two paths, not one.
void test_walk_diamond_and_repeated_walks()
{
    GraphScope graph;
    yos_node_create_machine("x/m", nullptr);
    yos_node_contains("x/m", "a", nullptr);
    yos_node_contains("x/m", "b", nullptr);
    for (const char *dev : {"a", "b"}) {
        yos_node_create_driver(dev, nullptr);
        yos_node_produces(dev, "i");
    }
    yos_node_create_driver("d", nullptr);
    yos_node_consumes("d", "i", nullptr);
    yos_node_produces("d", "j");
    /* A way back to "i": the walk never enters a node already on the path. */
    yos_node_produces("d", "i");
    yos_add_test("t", "j", fixture_test_func, nullptr);
    yos_graph_node_set_availability("x/m", true);
    yos_graph_node_set_availability("d", true);

    const std::vector<std::vector<std::string>> expected = {
        {"x/m", "a", "i", "d", "j", "j-tests/t"},
        {"x/m", "b", "i", "d", "j", "j-tests/t"},
    };
    assert_paths(walk(), expected);
    // The same walk again has to give the same result, which holds only if the first one reset
    // every mark it set on the nodes. The loop after it checks those marks directly.
    assert_paths(walk(), expected);
    for (const char *name : {"", "x/m", "a", "b", "i", "d", "j", "j-tests/t"}) {
        g_assert_false(yos_graph_get_node(name)->visited);
    }
}

// Three tests share the short name "t" but hang off different nodes. While "d2" is unavailable,
// both its own test and the one behind its interface are unreachable, which leaves one path out of
// three.
void test_walk_unavailable_driver_cuts_its_paths()
{
    GraphScope graph;
    machine_with_bus();
    yos_node_create_driver("d1", nullptr);
    yos_node_consumes("d1", "bus", nullptr);
    yos_node_create_driver_named("d2", "d2-type", nullptr);
    yos_node_consumes("d2", "bus", nullptr);
    yos_node_contains("d2", "d2-part", nullptr);
    yos_node_create_driver("d2-part", nullptr);
    yos_node_produces("d2", "iface2");
    yos_node_create_driver("d3", nullptr);
    yos_node_consumes("d3", "iface2", nullptr);
    yos_add_test("t", "d1", fixture_test_func, nullptr);
    yos_add_test("t", "d2", fixture_test_func, nullptr);
    yos_add_test("t", "iface2", fixture_test_func, nullptr);
    yos_graph_node_set_availability("d1", true);

    assert_paths(walk(), {{"x/m", "host", "bus", "d1", "d1-tests/t"}});

    // Set by type name, since "d2" was registered with one. The mark goes on to "d2-part" by
    // contains and to "iface2" by produces, but stops before "d3", which merely consumes.
    yos_graph_node_set_availability("d2-type", true);
    g_assert_true(yos_graph_get_node_availability("d2"));
    g_assert_true(yos_graph_get_node_availability("d2-part"));
    g_assert_true(yos_graph_get_node_availability("iface2"));
    g_assert_false(yos_graph_get_node_availability("d3"));
    // "d2-part" is available but leads to no test, so it adds no path. "iface2" comes before the
    // driver's own test because its edge was registered earlier.
    assert_paths(walk(), {
                             {"x/m", "host", "bus", "d1", "d1-tests/t"},
                             {"x/m", "host", "bus", "d2", "iface2", "iface2-tests/t"},
                             {"x/m", "host", "bus", "d2", "d2-tests/t"},
                         });
}

/* A machine and then drivers, each containing the next, up to a test. */
void build_chain(int edges)
{
    yos_node_create_machine("x/m", nullptr);
    std::string previous = "x/m";
    /* The root's edge, the chain's edges and the test's edge. */
    for (int i = 0; i < edges - 2; i++) {
        std::string name = "n" + std::to_string(i);
        yos_node_create_driver(name.c_str(), nullptr);
        yos_node_contains(previous.c_str(), name.c_str(), nullptr);
        previous = name;
    }
    yos_add_test("t", previous.c_str(), fixture_test_func, nullptr);
    // One call is enough for the whole chain, because contains edges carry the mark from each
    // driver to the next.
    yos_graph_node_set_availability("x/m", true);
}

// The longest chain that still works. With the root left out, 127 edges lead to 127 nodes; the
// abort case with 128 edges pins the other side of the limit.
void test_walk_chain_of_127_edges()
{
    GraphScope graph;
    build_chain(127);
    std::vector<WalkedPath> paths = walk();
    g_assert_cmpuint(paths.size(), ==, 1);
    g_assert_cmpint(paths[0].length, ==, 127);
    g_assert_cmpuint(paths[0].nodes.size(), ==, 127);
}

// All children hang directly off the machine, so they wait on the walk's stack at the same time.
// This tests its capacity by breadth, where the chain does it by depth.
void build_wide(int children)
{
    yos_node_create_machine("x/m", nullptr);
    for (int i = 0; i < children; i++) {
        std::string name = "c" + std::to_string(i);
        yos_node_create_driver(name.c_str(), nullptr);
        yos_node_contains("x/m", name.c_str(), nullptr);
    }
    yos_graph_node_set_availability("x/m", true);
}

void test_walk_wide_node_at_the_limit()
{
    GraphScope graph;
    /* The root, the machine and its children fill the stack exactly. */
    build_wide(126);
    // No test is registered, so there is nothing to collect. What counts is that the walk returns
    // at all: 1 root, 1 machine and 126 children make 128 entries, and one more child aborts.
    g_assert_cmpuint(walk().size(), ==, 0);
}

/* ---- Availability ---------------------------------------------------- */

void test_availability_follows_contains_and_produces()
{
    GraphScope graph;
    machine_with_bus();
    yos_node_create_driver("consumer", nullptr);
    yos_node_consumes("consumer", "bus", nullptr);
    for (const char *name : {"x/m", "host", "bus"}) {
        g_assert_true(yos_graph_get_node_availability(name));
    }
    g_assert_false(yos_graph_get_node_availability("consumer"));
    // Taking the mark away spreads along the same edges as setting it.
    yos_graph_node_set_availability("x/m", false);
    for (const char *name : {"x/m", "host", "bus"}) {
        g_assert_false(yos_graph_get_node_availability(name));
    }
    /* A missing destination is passed over. */
    yos_node_contains("host", "ghost", nullptr);
    yos_graph_node_set_availability("host", true);
    g_assert_true(yos_graph_get_node_availability("bus"));

    yos_delete_cmd_line("host");
    g_assert_null(yos_graph_get_node("host")->command_line);
    // An unknown name is ignored, which lets a caller pass names that have no node.
    yos_delete_cmd_line("nothing");
}

/* ---- The dump -------------------------------------------------------- */

std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(text.substr(start, nl - start));
    }
    g_assert_cmpuint(start, ==, text.size());
    return lines;
}

// The dump's addresses differ from run to run, so the expected text is formatted from the live
// pointers, null included. The string is built before the buffer is released.
std::string pointer_text(const void *p)
{
    g_autofree char *text = g_strdup_printf("%p", p);
    return text;
}

void test_dump_prints_edges_and_nodes()
{
    GraphScope graph;
    yos_node_create_machine("x/m", nullptr);
    yos_node_contains("x/m", "ghost", nullptr);
    yos_node_create_driver_named("d", "dtype", nullptr);
    yos_graph_node_set_availability("x/m", true);

    // The capture starts after the graph is built, so it holds the dump alone.
    CapturedOutput out(STDOUT_FILENO);
    yos_dump_graph();
    std::vector<std::string> lines = split_lines(out.take());

    /* Sources and nodes come in hash-table order: compare them as sets. */
    std::map<std::string, std::vector<std::string>> edges;
    std::set<std::string> nodes;
    size_t i = 0;
    g_assert_cmpstr(lines.at(i++).c_str(), ==, "# ALL YGRAPH EDGES: {");
    std::string source;
    for (; lines.at(i) != "# }"; i++) {
        if (g_str_has_prefix(lines[i].c_str(), "# \t src=")) {
            source = lines[i];
            // Creates an empty entry, so a source printed without any edges still shows up in the
            // comparison.
            edges[source];
        } else {
            // Throws if an edge line comes before any source line, so a misplaced line cannot go
            // unnoticed. The checked access to the lines does the same when a closing brace is
            // missing.
            edges.at(source).push_back(lines[i]);
        }
    }
    // Steps over the closing brace of the edge section; the node section must follow at once.
    g_assert_cmpstr(lines.at(++i).c_str(), ==, "# ALL YGRAPH NODES: {");
    for (i++; lines.at(i) != "# }"; i++) {
        nodes.insert(lines[i]);
    }
    // The closing brace of the node section has to be the last line of the output.
    g_assert_cmpuint(i + 1, ==, lines.size());

    // "ghost" is linked but never registered, so its edge is printed with a null node and the
    // error mark. "d" has no outgoing edge and must not appear as a source.
    const std::map<std::string, std::vector<std::string>> want_edges = {
        {"# \t src=''",
         {"# \t\t|-> dest='x/m' type=0 (node=" + pointer_text(yos_graph_get_node("x/m")) +
          ")"}},
        {"# \t src='x/m'",
         {"# \t\t|-> dest='ghost' type=0 (node=" + pointer_text(nullptr) +
          ") <------- ERROR !"}},
    };
    // The type name is printed only for the node that has one. Both "d" and the root stay
    // unavailable, since the mark on the machine has no edge leading to them.
    const std::set<std::string> want_nodes = {
        "# \t name='' type=1 cmd_line='(null)' [UNAVAILABLE]",
        "# \t name='x/m' type=0 cmd_line='-M m ' [available]",
        "# \t name='d' yova_name='dtype' type=1 cmd_line=' -device dtype' [UNAVAILABLE]",
    };
    g_assert_true(edges == want_edges);
    g_assert_true(nodes == want_nodes);
}

/* ---- Objects --------------------------------------------------------- */

std::vector<std::string> events;

struct FixtureBus {
    int marker;
};

// The object record must stay the first member here, as in the machine and driver fixtures below:
// the slots receive a pointer to it and cast that to the whole struct.
struct FixtureHost {
    YOSGraphObject obj;
    FixtureBus bus;
};

struct FixtureMachine {
    YOSGraphObject obj;
    YTestState *yts;
    YGuestAllocator *alloc_marker;
    // Embedded, so the host lives and dies with the machine. Its record gets neither a destructor
    // nor a free slot.
    FixtureHost host;
};

// Set by the machine constructor, because allocating along a path returns the last object and
// gives no other way to reach the machine. Valid only until that machine is destroyed.
FixtureMachine *last_machine;

struct FixtureDriver {
    YOSGraphObject obj;
    void *parent;
    YGuestAllocator *alloc;
    int arg;
};

// Answers with the address of the embedded bus, which differs from the host's own address, so a
// case can tell which of the two a driver received. Any other interface name fails.
void *fixture_host_get_driver(void *obj, const char *interface)
{
    g_assert_cmpstr(interface, ==, "bus");
    return &((FixtureHost *)obj)->bus;
}

// "memory" is the name under which a machine is asked for its allocator; any other question fails
// here.
void *fixture_machine_get_driver(void *obj, const char *interface)
{
    g_assert_cmpstr(interface, ==, "memory");
    return ((FixtureMachine *)obj)->alloc_marker;
}

// Called for a device the machine contains. It returns the host's object record, whose own slots
// then answer for the bus.
YOSGraphObject *fixture_machine_get_device(void *obj, const char *name)
{
    g_assert_cmpstr(name, ==, "host");
    return &((FixtureMachine *)obj)->host.obj;
}

void log_start(const char *what)
{
    events.push_back(std::string("start ") + what);
}

void *fixture_machine_new(YTestState *yts)
{
    FixtureMachine *m = g_new0(FixtureMachine, 1);
    // The free slot is left empty here on purpose: the helper that calls this constructor fills it
    // in, and the helper case checks that.
    m->obj.get_driver = fixture_machine_get_driver;
    m->obj.get_device = fixture_machine_get_device;
    m->obj.start_hw = [](YOSGraphObject *) { log_start("machine"); };
    m->obj.destructor = [](YOSGraphObject *) { events.push_back("destroy machine"); };
    m->yts = yts;
    // The field's own address serves as a unique non-null allocator pointer. It is only compared,
    // never dereferenced.
    m->alloc_marker = (YGuestAllocator *)&m->alloc_marker;
    m->host.obj.get_driver = fixture_host_get_driver;
    m->host.obj.start_hw = [](YOSGraphObject *) { log_start("host"); };
    events.push_back("new machine");
    last_machine = m;
    return m;
}

void *fixture_driver_new(void *parent, YGuestAllocator *alloc, void *arg)
{
    FixtureDriver *d = g_new0(FixtureDriver, 1);
    d->obj.start_hw = [](YOSGraphObject *) { log_start("driver"); };
    d->obj.destructor = [](YOSGraphObject *) { events.push_back("destroy driver"); };
    d->parent = parent;
    d->alloc = alloc;
    // Reads the value during construction, and -1 stands for a missing argument. In the path case
    // this shows that the 42 stored with the edge arrives.
    d->arg = arg ? *(int *)arg : -1;
    events.push_back("new driver");
    return d;
}

// Replaces the default free slot so that the release shows up in the log. It still has to free the
// memory, which the fixtures take from GLib.
void logging_free(YOSGraphObject *obj)
{
    events.push_back("free");
    g_free(obj);
}

void test_object_helpers()
{
    GraphScope graph;
    yos_node_create_machine("x/m", fixture_machine_new);
    yos_node_create_driver("drv", fixture_driver_new);
    // Any distinct address will do as the test state, because the fixtures store and compare it
    // without using it.
    YTestState *yts = (YTestState *)&events;
    int arg = 7;

    events.clear();
    YOSGraphObject *machine = yos_machine_new(yos_graph_get_node("x/m"), yts);
    g_assert_true(((FixtureMachine *)machine)->yts == yts);
    g_assert_nonnull(machine->free);
    YOSGraphObject *drv =
        yos_driver_new(yos_graph_get_node("drv"), machine, (YGuestAllocator *)&arg, &arg);
    FixtureDriver *d = (FixtureDriver *)drv;
    g_assert_true(d->parent == machine);
    g_assert_true(d->alloc == (YGuestAllocator *)&arg);
    g_assert_cmpint(d->arg, ==, 7);
    // The default free function is the same for machines and drivers, and comes from the helpers
    // rather than from the fixtures.
    g_assert_true(drv->free == machine->free);

    yos_object_start_hw(drv);
    drv->free = logging_free;
    yos_object_destroy(drv);
    yos_object_destroy(nullptr);
    machine->free = logging_free;
    // With no destructor, destruction must go straight to the free slot. That is why the expected
    // log ends in two "free" entries with no "destroy machine" between them.
    machine->destructor = nullptr;
    yos_object_destroy(machine);
    const std::vector<std::string> want = {"new machine",    "new driver", "start driver",
                                           "destroy driver", "free",       "free"};
    g_assert_true(events == want);

    /* No start_hw slot: nothing to do. */
    YOSGraphObject plain = {};
    yos_object_start_hw(&plain);
}

/* Run in a subprocess: the parent reads the order from standard output. */
void test_queued_object_is_destroyed_when_the_case_ends()
{
    if (g_test_subprocess()) {
        // The scope ends when this function returns, and GLib runs its queue only after that, so a
        // queued object is destroyed when the graph no longer exists.
        GraphScope graph;
        YOSGraphObject *obj = g_new0(YOSGraphObject, 1);
        obj->destructor = [](YOSGraphObject *) { g_print("destroyed\n"); };
        obj->free = [](YOSGraphObject *o) { g_free(o); };
        yos_object_queue_destroy(obj);
        g_print("end of case\n");
        return;
    }
    // A null path makes GLib run this same test again in a child process, which takes the branch
    // above. The parent then requires "destroyed" directly after "end of case".
    g_test_trap_subprocess(nullptr, 0, G_TEST_SUBPROCESS_DEFAULT);
    g_test_trap_assert_passed();
    g_test_trap_assert_stdout("*end of case\ndestroyed\n*");
}

/* ---- Availability and objects along a path --------------------------- */

void test_machines_apply_to_node()
{
    GraphScope graph;
    for (const char *name : {"x86_64/m-1", "x86_64/m", "x86_64/n-2", "x86_64/o", "i386/m"}) {
        yos_node_create_machine(name, nullptr);
    }
    // One entry marks two nodes, "x86_64/m-1" by name and "x86_64/m" by alias. "i386/m" matches
    // the alias too but belongs to another architecture and must stay unmarked. The casts only
    // drop const for the plain char pointer fields.
    YOSMachineInfo m1 = {.name = (char *)"m-1", .alias = (char *)"m"};
    // A missing alias must be skipped rather than looked up.
    YOSMachineInfo n2 = {.name = (char *)"n-2", .alias = nullptr};
    YOSMachineInfoList second = {.next = nullptr, .value = &n2};
    YOSMachineInfoList first = {.next = &second, .value = &m1};
    machines_apply_to_node(&first);

    for (const char *name : {"x86_64/m-1", "x86_64/m", "x86_64/n-2"}) {
        g_assert_true(yos_graph_get_node_availability(name));
    }
    g_assert_false(yos_graph_get_node_availability("x86_64/o"));
    g_assert_false(yos_graph_get_node_availability("i386/m"));
}

void test_types_apply_to_node()
{
    GraphScope graph;
    yos_node_create_driver("concrete", nullptr);
    yos_node_create_driver("abstract", nullptr);
    yos_node_create_driver("unlisted", nullptr);
    ObjectTypeInfo concrete = {.name = (char *)"concrete", .has_abstract = true};
    ObjectTypeInfo abstract = {
        .name = (char *)"abstract", .has_abstract = true, .abstract = true};
    // An abstract type without a node, which must be passed over without an abort.
    ObjectTypeInfo unknown = {
        .name = (char *)"unknown", .has_abstract = true, .abstract = true};
    ObjectTypeInfoList l3 = {.next = nullptr, .value = &unknown};
    ObjectTypeInfoList l2 = {.next = &l3, .value = &abstract};
    ObjectTypeInfoList l1 = {.next = &l2, .value = &concrete};
    types_apply_to_node(&l1);

    g_assert_true(yos_graph_get_node_availability("concrete"));
    assert_text(yos_graph_get_node("concrete")->command_line, " -device concrete");
    // An abstract type counts as available, so paths run through it, but it loses its command line
    // because no device of that type can be created.
    g_assert_true(yos_graph_get_node_availability("abstract"));
    g_assert_null(yos_graph_get_node("abstract")->command_line);
    g_assert_false(yos_graph_get_node_availability("unlisted"));
}

/* machine -> host (contains) -> "bus" (produces) -> drv (consumed-by) -> test */
const char *fixture_path[] = {"x/m", "host", "bus", "drv", "drv-tests/t", nullptr};

void build_fixture_path_graph()
{
    // A local is enough here, since the edge copies the value at registration and the copy
    // outlives this function.
    int arg = 42;
    YOSGraphEdgeOptions opts = {.arg = &arg, .size_arg = sizeof(arg)};
    yos_node_create_machine("x/m", fixture_machine_new);
    yos_node_contains("x/m", "host", nullptr);
    yos_node_create_driver("host", nullptr);
    yos_node_produces("host", "bus");
    yos_node_create_driver("drv", fixture_driver_new);
    yos_node_consumes("drv", "bus", &opts);
    yos_add_test("t", "drv", fixture_test_func, nullptr);
}

void test_allocate_objects_along_a_path()
{
    for (bool want_alloc : {true, false}) {
        GraphScope graph;
        build_fixture_path_graph();
        // Needed in the second round above all, where the log still holds the entries of the
        // first.
        events.clear();
        YGuestAllocator *alloc = nullptr;
        YTestState *yts = (YTestState *)&events;

        // The last argument may be null when the caller has no use for the allocator. The driver
        // must be given it in both rounds.
        void *obj = allocate_objects(yts, fixture_path, want_alloc ? &alloc : nullptr);

        // The machine and its host are started before the driver is constructed, so a driver's
        // constructor can rely on hardware that is already running. The test at the end of the
        // path adds no entry.
        const std::vector<std::string> want = {"new machine", "start machine", "start host",
                                               "new driver", "start driver"};
        g_assert_true(events == want);
        FixtureDriver *d = (FixtureDriver *)obj;
        g_assert_cmpint(d->arg, ==, 42);
        /* The driver hangs off the host's "bus" record, not off the host. */
        g_assert_true(d->parent == &last_machine->host.bus);
        // The queued objects are destroyed only after the case ends, so the machine can still be
        // read here.
        g_assert_true(last_machine->yts == yts);
        g_assert_true(d->alloc == last_machine->alloc_marker);
        if (want_alloc) {
            g_assert_true(alloc == last_machine->alloc_marker);
        }
    }
}

/* ---- The command-line rule ------------------------------------------- */

std::vector<YOSTestPath *> runner_paths;

// Unlike the collector for the walk cases, this keeps the path object beyond the callback, so the
// case has to free it.
void collect_runner_path(YOSGraphNode *root, int)
{
    runner_paths.push_back(yos_test_path_new(root));
}

void test_command_line_rule()
{
    // The line is "-M m " followed by " -object o", " -device drv", ",a=1", ",t=2", " -global g",
    // " -tb" and " -ta". The name drops the architecture and uses the edge's name "drv-edge" in
    // place of "drv". Without a device fragment, "a=1" and "t=2" vanish with it, but the texts
    // before and after stay.
    static const struct {
        bool abstract_driver;
        const char *test_iface; /* the test sits on the driver or its interface */
        const char *name;
        const char *cmd_line;
    } cases[] = {
        {false, "drv", "m/host/bus/drv-edge/drv-tests/t",
         "-M m  -object o -device drv,a=1,t=2 -global g -tb -ta"},
        {false, "out", "m/host/bus/drv-edge/out/out-tests/t",
         "-M m  -object o -device drv,a=1,t=2 -global g -tb -ta"},
        {true, "drv", "m/host/bus/drv-edge/drv-tests/t", "-M m  -object o -global g -tb -ta"},
    };
    for (const auto &c : cases) {
        GraphScope graph;
        YOSGraphEdgeOptions drv_opts = {
            .extra_device_opts = "a=1",
            .before_cmd_line = "-object o",
            .after_cmd_line = "-global g",
            .edge_name = "drv-edge",
        };
        YOSGraphTestOptions test_opts = {
            .edge = {.extra_device_opts = "t=2",
                     .before_cmd_line = "-tb",
                     .after_cmd_line = "-ta"},
        };
        // These sit on a contains edge. Neither "h=1" nor "-hb" appears in any expected line, so
        // options count only on edges that lead to a consumer.
        YOSGraphEdgeOptions host_opts = {.extra_device_opts = "h=1", .before_cmd_line = "-hb"};
        yos_node_create_machine("x/m", nullptr);
        yos_node_contains("x/m", "host", &host_opts, nullptr);
        yos_node_create_driver("host", nullptr);
        yos_node_produces("host", "bus");
        yos_node_create_driver("drv", nullptr);
        yos_node_consumes("drv", "bus", &drv_opts);
        yos_node_produces("drv", "out");
        yos_add_test("t", c.test_iface, fixture_test_func, &test_opts);
        yos_graph_node_set_availability("x/m", true);
        yos_graph_node_set_availability("drv", true);
        if (c.abstract_driver) {
            // Leaves the driver available but without a fragment, the state an abstract type is
            // in.
            yos_delete_cmd_line("drv");
        }

        runner_paths.clear();
        yos_graph_foreach_test_path(collect_runner_path);
        g_assert_cmpuint(runner_paths.size(), ==, 1);
        assert_text(runner_paths[0]->name, c.name);
        assert_text(runner_paths[0]->cmd_line, c.cmd_line);
        assert_text(runner_paths[0]->nodes[0], "x/m");
        yos_test_path_free(runner_paths[0]);
    }
}

/* The options of the test go to the last driver, not to an earlier one. */
void test_command_line_two_drivers()
{
    GraphScope graph;
    YOSGraphEdgeOptions first = {.extra_device_opts = "f=1"};
    YOSGraphEdgeOptions second = {.extra_device_opts = "s=1"};
    // "t=1" has to land after "s=1" on the second device, since that is the one the test consumes.
    // "d1" keeps only its own "f=1".
    YOSGraphTestOptions test_opts = {.edge = {.extra_device_opts = "t=1"}};
    machine_with_bus();
    yos_node_create_driver("d1", nullptr);
    yos_node_consumes("d1", "bus", &first);
    yos_node_produces("d1", "i1");
    yos_node_create_driver_named("d2", "d2-type", nullptr);
    yos_node_consumes("d2", "i1", &second);
    yos_add_test("t", "d2", fixture_test_func, &test_opts);
    yos_graph_node_set_availability("d1", true);
    yos_graph_node_set_availability("d2-type", true);

    runner_paths.clear();
    yos_graph_foreach_test_path(collect_runner_path);
    g_assert_cmpuint(runner_paths.size(), ==, 1);
    assert_text(runner_paths[0]->cmd_line, "-M m  -device d1,f=1 -device d2-type,s=1,t=1");
    yos_test_path_free(runner_paths[0]);
}

/* ---- Aborting paths -------------------------------------------------- */

struct AbortCase {
    // Last part of the GLib test path, so it has to be unique within the table.
    const char *name;
    // A plain function pointer, so the bodies in the table cannot capture anything. Each runs in a
    // child process on a freshly initialised graph.
    void (*body)(void);
    // A pattern without a star must match all of the output, so an extra message also fails the
    // case. GLib's assertion text carries a file and line, hence the stars around it.
    const char *stderr_pattern; /* a glob over the whole standard error */
};

const AbortCase abort_cases[] = {
    {"machine-without-arch", [] { yos_node_create_machine("pc", nullptr); },
     "Machine name has to be of the form <arch>/<machine>\n"},
    {"machine-without-name", [] { yos_node_create_machine("x86_64/", nullptr); },
     "Machine name has to be of the form <arch>/<machine>\n"},
    {"machine-type-without-arch", [] { yos_get_machine_type("pc"); },
     "Machine name has to be of the form <arch>/<machine>\n"},
    {"node-twice",
     [] {
         // Machines and drivers share one set of names, so a different type does not make a second
         // registration acceptable.
         yos_node_create_driver("twice", nullptr);
         yos_node_create_machine("twice", nullptr);
     },
     "Node twice already created\n"},
    {"consumes-a-driver",
     [] {
         yos_node_create_driver("drv", nullptr);
         yos_node_create_driver("user", nullptr);
         yos_node_consumes("user", "drv", nullptr);
     },
     "Error: Node drv is not an interface\n"},
    {"produces-a-machine",
     [] {
         yos_node_create_machine("x/m", nullptr);
         yos_node_create_driver("dev", nullptr);
         yos_node_produces("dev", "x/m");
     },
     "Error: Node x/m is not an interface\n"},
    {"test-edge-with-argument",
     [] {
         // An argument for a test belongs in the test options themselves, not in their edge part.
         // Its address alone is enough to trigger the assertion.
         int arg;
         YOSGraphTestOptions opts = {.edge = {.arg = &arg}};
         yos_add_test("t", "iface", fixture_test_func, &opts);
     },
     "*assertion failed: (!opts->edge.arg)*"},
    {"test-edge-with-size",
     [] {
         YOSGraphTestOptions opts = {.edge = {.size_arg = 4}};
         yos_add_test("t", "iface", fixture_test_func, &opts);
     },
     "*assertion failed: (!opts->edge.size_arg)*"},
    {"walk-chain-of-128-edges",
     [] {
         // One edge more than the longest chain that still walks.
         build_chain(128);
         walk();
     },
     "YOSStack: full stack, cannot push"},
    {"walk-wide-node",
     [] {
         // The root, the machine and 127 children make 129 entries, one more than the stack holds.
         build_wide(127);
         walk();
     },
     "YOSStack: full stack, cannot push"},
    {"walk-missing-node",
     [] {
         yos_node_create_machine("x/m", nullptr);
         yos_node_contains("x/m", "ghost", nullptr);
         // The machine must be available, or the walk would turn back before it reached the
         // missing node.
         yos_graph_node_set_availability("x/m", true);
         walk();
     },
     "node ghost in x/m -> ghost does not exist\n"},
    {"machine-new-on-a-driver",
     [] {
         yos_node_create_driver("drv", fixture_driver_new);
         yos_machine_new(yos_graph_get_node("drv"), nullptr);
     },
     "*assertion failed: (node->type == YNODE_MACHINE)*"},
    {"driver-new-on-a-machine",
     [] {
         yos_node_create_machine("x/m", fixture_machine_new);
         yos_driver_new(yos_graph_get_node("x/m"), nullptr, nullptr, nullptr);
     },
     "*assertion failed: (node->type == YNODE_DRIVER)*"},
    {"path-without-machine",
     [] {
         build_fixture_path_graph();
         // Skips "x/m", so the path begins with a driver where a machine is required.
         allocate_objects(nullptr, fixture_path + 1, nullptr);
     },
     "*assertion failed: (node->type == YNODE_MACHINE)*"},
    {"path-consumes-into-an-interface",
     [] {
         const char *path[] = {"x/m", "host", "bus", "other", nullptr};
         build_fixture_path_graph();
         // Creates "other" as an interface, so the consumes call that follows links "bus" to a
         // node that is no driver and cannot be constructed.
         yos_node_produces("host", "other");
         yos_node_consumes("other", "bus", nullptr);
         allocate_objects(nullptr, path, nullptr);
     },
     "*assertion failed: (node->type == YNODE_DRIVER)*"},
    {"path-test-not-consumed",
     [] {
         const char *path[] = {"x/m", "drv-tests/t", nullptr};
         build_fixture_path_graph();
         // Links the test by contains, so the path is valid edge by edge and yet reaches the test
         // by the wrong type of edge.
         yos_node_contains("x/m", "drv-tests/t", nullptr);
         allocate_objects(nullptr, path, nullptr);
     },
     "*assertion failed: (yos_graph_edge_get_type(edge) == YEDGE_CONSUMED_BY)*"},
};

void run_abort_case(const void *data)
{
    const AbortCase *c = (const AbortCase *)data;
    if (g_test_subprocess()) {
        // No scope object here, because the body is expected to abort before any cleanup could
        // run.
        yos_graph_init();
        c->body();
        // Reached only if the body returns. The child then ends normally, and the parent's check
        // for a failed child reports it.
        g_print("did not abort\n");
        return;
    }
    g_test_trap_subprocess(nullptr, 0, G_TEST_SUBPROCESS_DEFAULT);
    g_test_trap_assert_failed();
    g_test_trap_assert_stderr(c->stderr_pattern);
}

} // namespace

int main(int argc, char **argv)
{
    // Runs in each child as well, since GLib starts the program again from the top for a
    // subprocess case.
    yova_init_exec_dir(argv[0]);
    g_test_init(&argc, &argv, nullptr);

    g_test_add_func("/yos-graph/registration/machine-fragment-and-root-edge",
                    test_machine_fragment_and_root_edge);
    g_test_add_func("/yos-graph/registration/driver-fragments-and-type-names",
                    test_driver_fragments_and_type_names);
    g_test_add_func("/yos-graph/registration/consumes-creates-the-interface",
                    test_consumes_creates_the_interface);
    g_test_add_func("/yos-graph/registration/edge-options-are-copied",
                    test_edge_options_are_copied);
    g_test_add_func("/yos-graph/registration/add-test-node", test_add_test_node);
    g_test_add_func("/yos-graph/registration/queries-on-what-is-absent",
                    test_queries_on_what_is_absent);
    g_test_add_func("/yos-graph/registration/destroy-releases-nodes-and-edges",
                    test_destroy_releases_nodes_and_edges);
    g_test_add_func("/yos-graph/walk/two-drivers-first-registered-first",
                    test_walk_two_drivers_first_registered_first);
    g_test_add_func("/yos-graph/walk/diamond-and-repeated-walks",
                    test_walk_diamond_and_repeated_walks);
    g_test_add_func("/yos-graph/walk/unavailable-driver-cuts-its-paths",
                    test_walk_unavailable_driver_cuts_its_paths);
    g_test_add_func("/yos-graph/walk/chain-of-127-edges", test_walk_chain_of_127_edges);
    g_test_add_func("/yos-graph/walk/wide-node-at-the-limit", test_walk_wide_node_at_the_limit);
    g_test_add_func("/yos-graph/availability/follows-contains-and-produces",
                    test_availability_follows_contains_and_produces);
    g_test_add_func("/yos-graph/dump/edges-and-nodes", test_dump_prints_edges_and_nodes);
    g_test_add_func("/yos-graph/objects/helpers", test_object_helpers);
    g_test_add_func("/yos-graph/objects/queued-object-destroyed-when-the-case-ends",
                    test_queued_object_is_destroyed_when_the_case_ends);
    g_test_add_func("/yos-graph/path/machines-apply-to-node", test_machines_apply_to_node);
    g_test_add_func("/yos-graph/path/types-apply-to-node", test_types_apply_to_node);
    g_test_add_func("/yos-graph/path/allocate-objects", test_allocate_objects_along_a_path);
    g_test_add_func("/yos-graph/runner/command-line-rule", test_command_line_rule);
    g_test_add_func("/yos-graph/runner/command-line-two-drivers",
                    test_command_line_two_drivers);
    // Taken by reference because the address is handed to GLib and read once the tests run; a loop
    // copy would be gone by then.
    for (const AbortCase &c : abort_cases) {
        g_autofree char *path = g_strdup_printf("/yos-graph/aborts/%s", c.name);
        g_test_add_data_func(path, &c, run_abort_case);
    }
    return g_test_run();
}
