/*
 * The "blkdebug" filter: rules fire on the debug events that image formats
 * report on the node below them, arming error injection for the following
 * requests, switching the filter's state number or parking the reporting
 * coroutine until a check resumes it by tag. It can also impose request
 * limits and take or refuse to share extra permissions on its child.
 */
#ifndef BLOCK_BLKDEBUG_H
#define BLOCK_BLKDEBUG_H

/* The child's file name, as a "blkdebug:<config>:<image>" name gives it. */
inline constexpr char BLKDEBUG_OPT_IMAGE[] = "x-image";
inline constexpr char BLKDEBUG_OPT_CONFIG[] = "config";

/* Registers "blkdebug" (the registration table's blkdebug row). */
void bdrv_blkdebug_init(void);

#endif
