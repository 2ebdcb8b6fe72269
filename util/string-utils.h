/*
 * Small text helpers shared by every module: bounded copies into fixed
 * buffers, prefix tests, a token splitter, UTC calendar arithmetic and the
 * comparison used to sort arrays of strings.
 *
 * The bounded copies truncate silently and never write past the size they
 * are given; only strpadcpy() leaves its buffer unterminated, by design, for
 * fixed-width fields padded with blanks or zeros.
 */
#ifndef UTIL_STRING_UTILS_H
#define UTIL_STRING_UTILS_H

#include <time.h>

void pstrcpy(char *buf, int buf_size, const char *str);
char *pstrcat(char *buf, int buf_size, const char *s);
void strpadcpy(char *buf, int buf_size, const char *str, char pad);
int yova_strnlen(const char *s, int max_len);

/*
 * True when str begins with prefix; *ptr (when ptr is given) then points
 * just after the prefix. stristart() ignores ASCII case.
 */
int strstart(const char *str, const char *prefix, const char **ptr);
int stristart(const char *str, const char *prefix, const char **ptr);

/*
 * Returns the text up to the first character of delim and moves *input past
 * that character, which is overwritten with a NUL; when no delimiter is
 * left, returns the rest and sets *input to null. A null *input gives null.
 */
char *yova_strsep(char **input, const char *delim);

/* Seconds since the epoch of a broken-down UTC time, independent of TZ. */
time_t mktimegm(const struct tm *tm);

/* Null-safe comparison of two pointed-to strings, for sorting string arrays. */
int yova_pstrcmp0(const char **str1, const char **str2);

int yova_fdatasync(int fd);

#endif
