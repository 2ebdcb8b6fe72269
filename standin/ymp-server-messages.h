/*
 * The texts of the stand-in's machine-protocol server: the errors of the
 * commands it refuses and the human-monitor replies, shared with its tests.
 */
#ifndef STANDIN_YMP_SERVER_MESSAGES_H
#define STANDIN_YMP_SERVER_MESSAGES_H

/* Requests and commands refused. */
inline constexpr char STANDIN_YMP_NEEDS_NEGOTIATION[] =
    "Negotiate capabilities with 'ymp_capabilities' first";
/* Sent when "ymp_capabilities" comes a second time. standin_ymp_lookup gives it the class
   "CommandNotFound", the same class an unknown name gets. */
inline constexpr char STANDIN_YMP_NEGOTIATED[] =
    "Capabilities are negotiated already on this connection";
/* Used only once negotiation is done; before that, an unknown name gets the negotiation text
   instead. */
inline constexpr char STANDIN_YMP_NOT_FOUND[] = "The command %s has not been found";
inline constexpr char STANDIN_YMP_NOT_OBJECT[] = "YMP input must be a JSON object";
inline constexpr char STANDIN_YMP_NO_EXECUTE[] = "YMP input lacks member 'execute'";
inline constexpr char STANDIN_YMP_BAD_EXECUTE[] = "YMP input member 'execute' must be a string";
inline constexpr char STANDIN_YMP_BAD_ARGUMENTS[] =
    "YMP input member 'arguments' must be an object";
/* The request check accepts "execute", "arguments" and "id"; the first other key it meets is named
   here. */
inline constexpr char STANDIN_YMP_BAD_MEMBER[] = "YMP input member '%s' is unexpected";
inline constexpr char STANDIN_YMP_BAD_PARAMETER[] = "Parameter '%s' is unexpected";
inline constexpr char STANDIN_YMP_MISSING_PARAMETER[] = "Parameter '%s' is missing";
inline constexpr char STANDIN_YMP_PARAMETER_TYPE[] =
    "Invalid parameter type for '%s', expected: %s";
/* Covers both an "enable" that is no list and a list entry that is no string. */
inline constexpr char STANDIN_YMP_BAD_ENABLE[] =
    "Parameter 'enable' expects a list of capability names";
/* Names the first entry of the list, since the check stops there. */
inline constexpr char STANDIN_YMP_NO_CAPABILITY[] = "The stand-in offers no capability '%s'";
inline constexpr char STANDIN_YMP_NO_DEVICE[] = "Device '%s' not found";
inline constexpr char STANDIN_YMP_NO_PROPERTY[] = "No property '%s' on this object";
inline constexpr char STANDIN_YMP_READ_ONLY[] = "Property '%s' is read-only";
inline constexpr char STANDIN_YMP_PROPERTY_TYPE[] =
    "Property '%s' does not take a value of this type";
inline constexpr char STANDIN_YMP_NOT_UNPLUGGABLE[] =
    "Device '%s' cannot be removed while the machine runs";
inline constexpr char STANDIN_YMP_NO_SCM_FD[] = "No descriptor came with the command";
inline constexpr char STANDIN_YMP_NO_NAMED_FD[] = "No descriptor is kept under the name '%s'";
/* The dump command fills in the whole protocol string here, path included, not just the part
   before the colon. */
inline constexpr char STANDIN_YMP_BAD_PROTOCOL[] = "No client protocol '%s' here";

/* Guest-memory dumps refused. */
inline constexpr char STANDIN_YMP_DUMP_BAD_FORMAT[] =
    "Parameter 'format' does not accept value '%s'";
/* The refusal of "paging": true; the dump command goes on when the member is false. */
inline constexpr char STANDIN_YMP_DUMP_PAGING[] = "paging is not supported by this machine";

/* Human-monitor replies. */
inline constexpr char STANDIN_HMP_UNKNOWN[] = "no monitor command '%s'\r\n";
/* Monitor replies carry their own line end, unlike the error texts above. */
inline constexpr char STANDIN_HMP_VERSION[] = "1.0.0\r\n";
inline constexpr char STANDIN_HMP_STATUS[] = "stand-in machine: running\r\n";

/* The reply with this text has no "id", as the one received could not be written back. */
inline constexpr char STANDIN_YMP_BAD_ID[] =
    "YMP input member 'id' holds a number out of range";

#endif
