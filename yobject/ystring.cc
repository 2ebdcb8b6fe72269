/*
 * String values.
 */
#include "yobject/ystring.h"

#include <string.h>

static YString *ystring_wrap(char *text)
{
    YString *ystring = g_new0(YString, 1);

    yobject_init(YOBJECT(ystring), YTYPE_YSTRING);
    ystring->string = text;
    return ystring;
}

YString *ystring_new(void)
{
    return ystring_wrap(g_strdup(""));
}

YString *ystring_from_str(const char *str)
{
    return ystring_wrap(g_strdup(str));
}

YString *ystring_from_substr(const char *str, size_t start, size_t end)
{
    assert(start <= end);
    char *text = (char *)g_malloc(end - start + 1);
    memcpy(text, str + start, end - start);
    text[end - start] = '\0';
    return ystring_wrap(text);
}

YString *ystring_from_gstring(GString *gstr)
{
    return ystring_wrap(g_string_free(gstr, FALSE));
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
    g_free(ystring->string);
    g_free(ystring);
}
