/*
 * The texts the placeholders of emulator services report, shared with their
 * tests.
 */
#ifndef STUBS_EMULATOR_MESSAGES_H
#define STUBS_EMULATOR_MESSAGES_H

/* Instruction counting needs an accelerator these programs do not have. */
inline constexpr char ICOUNT_MSG_NO_TCG[] =
    "cannot configure icount, TCG support not available";
/* Descriptor sets belong to the emulator's monitor. */
inline constexpr char MONITOR_MSG_NO_FD_PASSING[] =
    "only YOVA supports file descriptor passing";

#endif
