/*
 * Bounded string copies, prefix tests, a token splitter and UTC calendar
 * arithmetic. None of these allocate; the copies never touch more than the
 * buffer size they are handed.
 */
#include "util/string-utils.h"

#include <glib.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

void pstrcpy(char *buf, int buf_size, const char *str)
{
    if (buf_size <= 0) {
        return;
    }
    size_t n = strnlen(str, (size_t)buf_size - 1);
    memcpy(buf, str, n);
    buf[n] = '\0';
}

char *pstrcat(char *buf, int buf_size, const char *s)
{
    int len = yova_strnlen(buf, buf_size);
    if (len < buf_size) {
        pstrcpy(buf + len, buf_size - len, s);
    }
    return buf;
}

void strpadcpy(char *buf, int buf_size, const char *str, char pad)
{
    if (buf_size <= 0) {
        return;
    }
    int len = yova_strnlen(str, buf_size);
    memcpy(buf, str, len);
    memset(buf + len, pad, buf_size - len);
}

int yova_strnlen(const char *s, int max_len)
{
    if (max_len <= 0) {
        return 0;
    }
    return (int)strnlen(s, (size_t)max_len);
}

int strstart(const char *str, const char *prefix, const char **ptr)
{
    const char *p = str;
    for (const char *q = prefix; *q; p++, q++) {
        if (*p != *q) {
            return 0;
        }
    }
    if (ptr) {
        *ptr = p;
    }
    return 1;
}

int stristart(const char *str, const char *prefix, const char **ptr)
{
    const char *p = str;
    for (const char *q = prefix; *q; p++, q++) {
        if (g_ascii_toupper(*p) != g_ascii_toupper(*q)) {
            return 0;
        }
    }
    if (ptr) {
        *ptr = p;
    }
    return 1;
}

char *yova_strsep(char **input, const char *delim)
{
    char *result = *input;
    if (!result) {
        return nullptr;
    }
    char *p = result + strcspn(result, delim);
    if (*p) {
        *p = '\0';
        *input = p + 1;
    } else {
        *input = nullptr;
    }
    return result;
}

/*
 * Days are counted from 1 March of year 0 so that the leap day falls at the
 * end of the counted year; 719469 moves the origin to 1970-01-01.
 */
time_t mktimegm(const struct tm *tm)
{
    int64_t y = tm->tm_year + 1900;
    int64_t m = tm->tm_mon + 1;
    int64_t d = tm->tm_mday;
    if (m < 3) {
        m += 12;
        y--;
    }
    int64_t days = d + (153 * m - 457) / 5 + 365 * y + y / 4 - y / 100 + y / 400 - 719469;
    return (time_t)(days * 86400 + 3600 * (int64_t)tm->tm_hour + 60 * (int64_t)tm->tm_min +
                    tm->tm_sec);
}

int yova_pstrcmp0(const char **str1, const char **str2)
{
    return g_strcmp0(*str1, *str2);
}

int yova_fdatasync(int fd)
{
    return fdatasync(fd);
}
