/*
 * The texts the guest-memory mapper prints, shared with its tests.
 */
#ifndef UTIL_MMAP_ALLOC_MESSAGES_H
#define UTIL_MMAP_ALLOC_MESSAGES_H

/* Formats for the mapper's refusals and warnings; in both swap-reservation texts %s is the path of
   the kernel's overcommit setting. */
inline constexpr char MMAP_ALLOC_MSG_NORESERVE_MODE_2[] =
    "Skipping reservation of swap space is not supported: \"%s\" is \"2\"";
inline constexpr char MMAP_ALLOC_MSG_NORESERVE_UNREADABLE[] =
    "Skipping reservation of swap space is not supported: Could not read: \"%s\"";
/* Goes to stderr through plain fprintf, hence its own newline; the name is empty when the
   descriptor's link cannot be read. */
inline constexpr char MMAP_ALLOC_MSG_NO_PERSISTENCE[] =
    "Warning: requesting persistence across crashes for backend file %s failed. "
    "Proceeding without persistence, data might become corrupted in case of host crash.\n";
inline constexpr char MMAP_ALLOC_MSG_PMEM_DEPRECATED[] =
    "Using non DAX backing file with 'pmem=on' option is deprecated";

#endif
