/*
 * The texts the stand-in process itself reports, shared with its tests.
 */
#ifndef STANDIN_STANDIN_MESSAGES_H
#define STANDIN_STANDIN_MESSAGES_H

inline constexpr char STANDIN_MSG_CONNECT[] = "Failed to connect to '%s'";
inline constexpr char STANDIN_MSG_TERMINATING[] = "ending on signal %d sent by process %d";

#endif
