/*
 * Identifiers of user-named things: the rule they follow, and generated
 * identifiers, which start with '#' so they can never clash with a
 * well-formed one.
 */
#ifndef UTIL_ID_H
#define UTIL_ID_H

#include <stdbool.h>

typedef enum IdSubSystems {
    ID_YDEV = 0,
    ID_BLOCK = 1,
    ID_CHR = 2,
    ID_NET = 3,
    ID_MAX = 4,
} IdSubSystems;

/* A letter, then letters, digits, '-', '.' and '_'. */
bool id_wellformed(const char *id);

/* "#<kind><counter><two random digits>", newly allocated (g_free). */
char *id_generate(IdSubSystems id);

#endif
