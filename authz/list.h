/*
 * "authz-list": an ordered list of match rules (exact or glob) with a
 * default policy. The first rule that matches decides; no match answers
 * the default policy.
 *
 *     YAuthZList *l = yauthz_list_new("acl0", YAUTHZ_LIST_POLICY_DENY, errp);
 *     yauthz_list_append_rule(l, "*.example.net", YAUTHZ_LIST_POLICY_ALLOW,
 *                             YAUTHZ_LIST_FORMAT_GLOB, errp);
 */
#ifndef AUTHZ_LIST_H
#define AUTHZ_LIST_H

#include "authz/base.h"
#include "yapi/yapi-types-authz.h"

#define TYPE_YAUTHZ_LIST "authz-list"

typedef struct YAuthZList {
    YAuthZ parent_obj;
    YAuthZListPolicy policy;
    YAuthZListRuleList *rules;
} YAuthZList;

#define YAUTHZ_LIST(obj) OBJECT_CHECK(YAuthZList, obj, TYPE_YAUTHZ_LIST)

/* A new empty list filed under "objects" as id, or null with errp set. */
YAuthZList *yauthz_list_new(const char *id, YAuthZListPolicy policy, Error **errp);
/* Each returns the new rule's index. */
size_t yauthz_list_append_rule(YAuthZList *auth, const char *match, YAuthZListPolicy policy,
                               YAuthZListFormat format, Error **errp);
size_t yauthz_list_insert_rule(YAuthZList *auth, const char *match, YAuthZListPolicy policy,
                               YAuthZListFormat format, size_t index, Error **errp);
/* The index of the first rule whose match is exactly match, removed; -1 when none is. */
ssize_t yauthz_list_delete_rule(YAuthZList *auth, const char *match);

#endif
