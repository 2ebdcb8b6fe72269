/*
 * Where the running executable lives, and the relocation of directories that
 * were fixed at build time (modules, local state) relative to it, so that an
 * installation moved as a whole, or laid out as a bundle beside the
 * executable, still finds its files.
 *
 * yova_init_exec_dir() runs once, early in main and before any thread that
 * could ask for a relocated path; the directory never changes afterwards.
 */
#ifndef UTIL_EXEC_PATH_H
#define UTIL_EXEC_PATH_H

/* Records the executable's directory; later calls do nothing. */
void yova_init_exec_dir(const char *argv0);

/* Whether yova_init_exec_dir() has run, so that paths can be relocated. */
bool yova_exec_dir_is_set(void);

/*
 * A new string (free with g_free) with dir relocated against the executable
 * directory. The directory must have been recorded first.
 */
char *get_relocated_path(const char *dir);

/*
 * get_relocated_path() against a given executable directory; lets the
 * layout rules be checked without moving the executable.
 */
char *yova_relocate_path_from(const char *exe_dir, const char *dir);

#endif
