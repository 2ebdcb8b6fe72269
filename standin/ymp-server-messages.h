/*
 * The texts of the stand-in's machine-protocol server: the errors of the
 * commands it refuses and the human-monitor replies, shared with its tests.
 */
#ifndef STANDIN_YMP_SERVER_MESSAGES_H
#define STANDIN_YMP_SERVER_MESSAGES_H

/* Requests and commands refused. */
inline constexpr char STANDIN_YMP_NEEDS_NEGOTIATION[] =
    "Expecting capabilities negotiation with 'ymp_capabilities'";
inline constexpr char STANDIN_YMP_NEGOTIATED[] =
    "Capabilities negotiation is already complete, command ignored";
inline constexpr char STANDIN_YMP_NOT_FOUND[] = "The command %s has not been found";
inline constexpr char STANDIN_YMP_NOT_OBJECT[] = "YMP input must be a JSON object";
inline constexpr char STANDIN_YMP_NO_EXECUTE[] = "YMP input lacks member 'execute'";
inline constexpr char STANDIN_YMP_BAD_EXECUTE[] = "YMP input member 'execute' must be a string";
inline constexpr char STANDIN_YMP_BAD_ARGUMENTS[] =
    "YMP input member 'arguments' must be an object";
inline constexpr char STANDIN_YMP_BAD_MEMBER[] = "YMP input member '%s' is unexpected";
inline constexpr char STANDIN_YMP_BAD_PARAMETER[] = "Parameter '%s' is unexpected";
inline constexpr char STANDIN_YMP_MISSING_PARAMETER[] = "Parameter '%s' is missing";
inline constexpr char STANDIN_YMP_PARAMETER_TYPE[] =
    "Invalid parameter type for '%s', expected: %s";
inline constexpr char STANDIN_YMP_BAD_ENABLE[] =
    "Parameter 'enable' expects a list of capability names";
inline constexpr char STANDIN_YMP_NO_CAPABILITY[] = "Capability '%s' not available";
inline constexpr char STANDIN_YMP_NO_DEVICE[] = "Device '%s' not found";
inline constexpr char STANDIN_YMP_NO_PROPERTY[] = "Property '%s' not found";
inline constexpr char STANDIN_YMP_READ_ONLY[] = "Property '%s' is read-only";
inline constexpr char STANDIN_YMP_PROPERTY_TYPE[] =
    "Property '%s' does not take a value of this type";
inline constexpr char STANDIN_YMP_NOT_UNPLUGGABLE[] = "Device '%s' does not support hot-unplugging";
inline constexpr char STANDIN_YMP_NO_SCM_FD[] = "No file descriptor supplied via SCM_RIGHTS";
inline constexpr char STANDIN_YMP_NO_NAMED_FD[] = "File descriptor named '%s' not found";
inline constexpr char STANDIN_YMP_BAD_PROTOCOL[] = "protocol '%s' is invalid";

/* Guest-memory dumps refused. */
inline constexpr char STANDIN_YMP_DUMP_BAD_FORMAT[] =
    "Parameter 'format' does not accept value '%s'";
inline constexpr char STANDIN_YMP_DUMP_PAGING[] = "paging is not supported by this machine";

/* Human-monitor replies. */
inline constexpr char STANDIN_HMP_UNKNOWN[] = "unknown command: '%s'\r\n";
inline constexpr char STANDIN_HMP_VERSION[] = "1.0.0\r\n";
inline constexpr char STANDIN_HMP_STATUS[] = "VM status: running\r\n";

#endif
