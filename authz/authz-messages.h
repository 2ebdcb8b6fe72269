/*
 * The texts the authorization objects report, shared with their tests; the
 * arguments of each format are listed above it.
 */
#ifndef AUTHZ_AUTHZ_MESSAGES_H
#define AUTHZ_AUTHZ_MESSAGES_H

/* id */
inline constexpr char YAUTHZ_MSG_NOT_FOUND[] = "Cannot find YAuthZ object ID %s";
inline constexpr char YAUTHZ_MSG_NOT_AUTHZ[] = "Object '%s' is not a YAuthZ subclass";
inline constexpr char YAUTHZ_MSG_NO_IDENTITY[] = "The 'identity' property must be set";
inline constexpr char YAUTHZ_MSG_NO_FILENAME[] = "filename not provided";
/* file name, reader's text */
inline constexpr char YAUTHZ_MSG_READ[] = "Unable to read '%s': %s";
/* file name */
inline constexpr char YAUTHZ_MSG_NOT_OBJECT[] = "File '%s' must contain a JSON object";
inline constexpr char YAUTHZ_MSG_NOT_ABSOLUTE[] = "Filename must be an absolute path";
inline constexpr char YAUTHZ_MSG_NO_TRAILING[] = "Path has no trailing filename component";

#endif
