/*
 * String values. Copies live in the record's own allocation: a parsed
 * document holds many short strings, and one allocation each instead of two
 * saves both time and memory.
 */
#include "yobject/ystring.h"

#include <string.h>

// Allocates, reads, compares and frees string values whose string pointer leads either to text
// stored behind the record or to a separate buffer. ystring_alloc sets up the first form and the
// copying creators fill it in, while ystring_from_gstring redirects the pointer. Readers just
// follow the pointer, and ystring_destroy_obj compares it with inline_text to see whether a second
// block must be freed.
static YString *ystring_alloc(size_t text_size)
{
    YString *ystring = (YString *)g_malloc(sizeof(YString) + text_size);

    yobject_init(YOBJECT(ystring), YTYPE_YSTRING);
    ystring->string = ystring->inline_text;
    return ystring;
}

static YString *ystring_copy(const char *str, size_t len)
{
    YString *ystring = ystring_alloc(len + 1);

    memcpy(ystring->inline_text, str, len);
    ystring->inline_text[len] = '\0';
    return ystring;
}

YString *ystring_new(void)
{
    return ystring_copy("", 0);
}

YString *ystring_from_str(const char *str)
{
    return ystring_copy(str, strlen(str));
}

// Copies from start up to but excluding end: "hello" with 1 and 3 gives "el", and equal bounds
// give an empty string.
YString *ystring_from_substr(const char *str, size_t start, size_t end)
{
    assert(start <= end);
    return ystring_copy(str + start, end - start);
}

YString *ystring_from_gstring(GString *gstr)
{
    YString *ystring = ystring_alloc(0);

    ystring->string = g_string_free(gstr, FALSE);
    return ystring;
}

const char *ystring_get_str(const YString *ystring)
{
    return ystring->string;
}

bool ystring_is_equal(const YObject *x, const YObject *y)
{
    return strcmp(yobject_to<YString>(x)->string, yobject_to<YString>(y)->string) == 0;
}

void ystring_destroy_obj(YObject *obj)
{
    assert(obj != NULL);
    YString *ystring = yobject_to<YString>(obj);
    if (ystring->string != ystring->inline_text) {
        g_free(ystring->string);
    }
    g_free(ystring);
}
