/*
 * The texts the event-loop base object reports, shared with its tests.
 */
#ifndef EVENT_LOOP_BASE_MESSAGES_H
#define EVENT_LOOP_BASE_MESSAGES_H

/* With the property name and INT64_MAX. */
inline constexpr char EVENT_LOOP_BASE_MSG_RANGE[] = "%s value must be in range [0, %ld]";

#endif
