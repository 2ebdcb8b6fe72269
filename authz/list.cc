/*
 * "authz-list": rules tried in order, then the default policy.
 *
 * The "rules" property replaces the whole list only when the new one was
 * read completely: a failed update keeps the rules in force, so that a bad
 * request cannot leave the default policy (which may be "allow") deciding
 * for identities the rules denied.
 */
#include "authz/list.h"

#include <glib.h>

#include "authz/trace.h"
#include "util/module.h"
#include "yapi/visitor.h"
#include "yapi/yapi-visit-authz.h"
#include "yom/user-creatable.h"

// Decides for an identity by walking a singly linked list of rules from its head, and lets callers
// edit that list rule by rule or replace it through the "rules" property. The list object owns the
// chain and each rule in it: edits relink elements in place, and a removed or replaced element is
// freed at once. Position is therefore meaning, since an earlier rule hides later ones that match
// the same identity. No lock is taken here, so a walk and an edit must not overlap.
static bool yauthz_list_rule_matches(const YAuthZListRule *rule, const char *identity)
{
    // The format is optional in a rule; one without it is compared exactly, so a "*" in its match
    // is an ordinary character.
    YAuthZListFormat format = rule->has_format ? rule->format : YAUTHZ_LIST_FORMAT_EXACT;
    switch (format) {
    case YAUTHZ_LIST_FORMAT_EXACT:
        return g_str_equal(rule->match, identity);
    case YAUTHZ_LIST_FORMAT_GLOB:
        // The pattern must cover the whole identity, and "*" also spans dots: "*.example.net"
        // matches "a.b.example.net" but not "example.net".
        return g_pattern_match_simple(rule->match, identity);
    default:
        // A value outside the two formats counts as no match, so the walk goes on to the next
        // rule.
        g_warn_if_reached();
        return false;
    }
}

// With the rules "fred" deny and "fr*" allow (glob), in that order, "fred" is refused by the first
// and "frank" allowed by the second; "bob" falls through to the default policy. Swapped, the glob
// would let "fred" in. No error is ever set: false is a plain refusal.
static bool yauthz_list_is_allowed(YAuthZ *authz, const char *identity, Error **)
{
    YAuthZList *lauthz = YAUTHZ_LIST(authz);

    for (YAuthZListRuleList *r = lauthz->rules; r; r = r->next) {
        YAuthZListRule *rule = r->value;
        trace_yauthz_list_check_rule(authz, rule->match, identity,
                                     rule->has_format ? rule->format : YAUTHZ_LIST_FORMAT_EXACT,
                                     rule->policy);
        if (yauthz_list_rule_matches(rule, identity)) {
            return rule->policy == YAUTHZ_LIST_POLICY_ALLOW;
        }
    }
    trace_yauthz_list_default_policy(authz, identity, lauthz->policy);
    return lauthz->policy == YAUTHZ_LIST_POLICY_ALLOW;
}

/* ---- Rule operations ---- */

static YAuthZListRuleList *yauthz_list_rule_new(const char *match, YAuthZListPolicy policy,
                                                YAuthZListFormat format)
{
    YAuthZListRule *rule = g_new0(YAuthZListRule, 1);
    rule->match = g_strdup(match);
    rule->policy = policy;
    // Without this flag the format set below would be ignored and a glob rule compared exactly.
    rule->has_format = true;
    rule->format = format;

    YAuthZListRuleList *elt = g_new0(YAuthZListRuleList, 1);
    elt->value = rule;
    return elt;
}

size_t yauthz_list_append_rule(YAuthZList *auth, const char *match, YAuthZListPolicy policy,
                               YAuthZListFormat format, Error **errp)
{
    // No list reaches SIZE_MAX elements, so the walk ends at the tail.
    return yauthz_list_insert_rule(auth, match, policy, format, SIZE_MAX, errp);
}

size_t yauthz_list_insert_rule(YAuthZList *auth, const char *match, YAuthZListPolicy policy,
                               YAuthZListFormat format, size_t index, Error **)
{
    YAuthZListRuleList *elt = yauthz_list_rule_new(match, policy, format);
    // link points at the pointer that leads to the current element, at first the list head, so
    // inserting at the front or into an empty list needs no case of its own.
    YAuthZListRuleList **link = &auth->rules;
    size_t i = 0;
    while (*link && i < index) {
        link = &(*link)->next;
        i++;
    }
    elt->next = *link;
    *link = elt;
    // This is the position reached, not the one asked for: index 5 in a list of two rules appends
    // and returns 2, while index 1 puts the rule between them and returns 1.
    return i;
}

ssize_t yauthz_list_delete_rule(YAuthZList *auth, const char *match)
{
    ssize_t i = 0;
    for (YAuthZListRuleList **link = &auth->rules; *link; link = &(*link)->next, i++) {
        YAuthZListRuleList *elt = *link;
        // The match text is compared literally and the format is not looked at: deleting
        // "*.example.net" removes the rule written so, not the rules it would cover. A duplicate
        // further on stays.
        if (g_str_equal(elt->value->match, match)) {
            *link = elt->next;
            // The free function releases a whole chain, so the element is cut off first; otherwise
            // the rules after it, still linked in the list, would be freed too.
            elt->next = NULL;
            yapi_free_YAuthZListRuleList(elt);
            return i;
        }
    }
    return -1;
}

YAuthZList *yauthz_list_new(const char *id, YAuthZListPolicy policy, Error **errp)
{
    // Properties are passed as name and value strings closed by NULL, hence the policy goes in by
    // its enum name.
    return YAUTHZ_LIST(
        object_new_with_props(TYPE_YAUTHZ_LIST, object_get_objects_root(), id, errp, "policy",
                              yapi_enum_lookup(&YAuthZListPolicy_lookup, policy), NULL));
}

/* ---- Properties ---- */

static int yauthz_list_prop_get_policy(Object *obj, Error **)
{
    return YAUTHZ_LIST(obj)->policy;
}

static void yauthz_list_prop_set_policy(Object *obj, int value, Error **)
{
    YAUTHZ_LIST(obj)->policy = (YAuthZListPolicy)value;
}

static void yauthz_list_prop_get_rules(Object *obj, Visitor *v, const char *name, void *,
                                       Error **errp)
{
    visit_type_YAuthZListRuleList(v, name, &YAUTHZ_LIST(obj)->rules, errp);
}

static void yauthz_list_prop_set_rules(Object *obj, Visitor *v, const char *name, void *,
                                       Error **errp)
{
    YAuthZList *lauthz = YAUTHZ_LIST(obj);
    YAuthZListRuleList *rules = NULL;

    if (!visit_type_YAuthZListRuleList(v, name, &rules, errp)) {
        return;
    }
    // The old chain is freed only now that the new one is complete. An empty array gives a null
    // chain, which leaves the default policy to decide alone.
    yapi_free_YAuthZListRuleList(lauthz->rules);
    lauthz->rules = rules;
}

/* ---- The type ---- */

static void yauthz_list_finalize(Object *obj)
{
    yapi_free_YAuthZListRuleList(YAUTHZ_LIST(obj)->rules);
}

static void yauthz_list_class_init(ObjectClass *oc, void *)
{
    YAUTHZ_CLASS(oc)->is_allowed = yauthz_list_is_allowed;
    object_class_property_add_enum(oc, "policy", "YAuthZListPolicy", &YAuthZListPolicy_lookup,
                                   yauthz_list_prop_get_policy, yauthz_list_prop_set_policy);
    // The last two arguments, release callback and opaque pointer, are null: the rules belong to
    // the instance and its finalizer frees them.
    object_class_property_add(oc, "rules", "YAuthZListRule", yauthz_list_prop_get_rules,
                              yauthz_list_prop_set_rules, NULL, NULL);
}

static const InterfaceInfo yauthz_list_interfaces[] = {
    {TYPE_USER_CREATABLE},
    {},
};

static const TypeInfo yauthz_list_info = {
    .name = TYPE_YAUTHZ_LIST,
    .parent = TYPE_YAUTHZ,
    .instance_size = sizeof(YAuthZList),
    .instance_finalize = yauthz_list_finalize,
    .class_size = sizeof(YAuthZClass),
    .class_init = yauthz_list_class_init,
    .interfaces = yauthz_list_interfaces,
};

static void yauthz_list_register_types(void)
{
    type_register_static(&yauthz_list_info);
}

module_init(yauthz_list_register_types, MODULE_INIT_OBJECT_TYPE)
