/*
 * The texts of the guest driver graph: the lines it prints before aborting
 * on a malformed graph, and the lines of its dump, shared with its tests.
 */
#ifndef PROBES_LIBYOS_YOS_GRAPH_MESSAGES_H
#define PROBES_LIBYOS_YOS_GRAPH_MESSAGES_H

inline constexpr char YOS_MSG_NODE_EXISTS[] = "Node %s already created\n";
inline constexpr char YOS_MSG_MACHINE_NAME[] =
    "Machine name has to be of the form <arch>/<machine>\n";
inline constexpr char YOS_MSG_NOT_INTERFACE[] = "Error: Node %s is not an interface\n";
inline constexpr char YOS_MSG_STACK_FULL[] = "YOSStack: full stack, cannot push";
inline constexpr char YOS_MSG_STACK_EMPTY[] = "YOSStack: empty stack, cannot pop";
inline constexpr char YOS_MSG_MISSING_NODE[] = "node %s in %s -> %s does not exist\n";

inline constexpr char YOS_DUMP_EDGES[] = "# ALL YGRAPH EDGES: {\n";
inline constexpr char YOS_DUMP_SOURCE[] = "# \t src='%s'\n";
inline constexpr char YOS_DUMP_EDGE[] = "# \t\t|-> dest='%s' type=%d (node=%p)";
inline constexpr char YOS_DUMP_EDGE_ERROR[] = " <------- ERROR !";
inline constexpr char YOS_DUMP_NODES[] = "# ALL YGRAPH NODES: {\n";
inline constexpr char YOS_DUMP_NODE[] = "# \t name='%s' ";
inline constexpr char YOS_DUMP_NODE_YOVA_NAME[] = "yova_name='%s' ";
inline constexpr char YOS_DUMP_NODE_TAIL[] = "type=%d cmd_line='%s' [%s]\n";
inline constexpr char YOS_DUMP_END[] = "# }\n";
inline constexpr char YOS_DUMP_AVAILABLE[] = "available";
inline constexpr char YOS_DUMP_UNAVAILABLE[] = "UNAVAILABLE";
/* What glibc prints for a null text, written out: printf of null is undefined. */
inline constexpr char YOS_DUMP_NO_CMD_LINE[] = "(null)";

#endif
