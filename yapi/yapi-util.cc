/*
 * Enumeration lookup, boolean and schema-name parsing, and the input side of
 * the compatibility policy.
 */
#include "yapi/yapi-util.h"

#include <assert.h>
#include <stdlib.h>
#include <string.h>

#include "util/macros.h"
#include "yapi/visitor-messages.h"

// Maps enumeration members between index and string, measures schema names and judges features
// against an input policy. The enumeration functions rely on a member's value being its index in
// the table. The policy check takes the policy from its caller and does not read the global
// defined here, which starts out all zero and so accepts everything.
CompatibilityPolicy compat_policy;

const char *yapi_enum_lookup(const YEnumLookup *lookup, int val)
{
    assert(val >= 0 && val < lookup->size);
    return lookup->array[val];
}

int yapi_enum_parse(const YEnumLookup *lookup, const char *buf, int def, Error **errp)
{
    // Null means no value was given, which is no error; unknown text also returns def but sets
    // one.
    if (!buf) {
        return def;
    }
    for (int i = 0; i < lookup->size; i++) {
        if (!strcmp(buf, lookup->array[i])) {
            return i;
        }
    }
    error_setg(errp, YAPI_MSG_INVALID_VALUE, buf);
    return def;
}

static bool yapi_is_ascii_alpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

static bool yapi_is_ascii_alnum(char c)
{
    return yapi_is_ascii_alpha(c) || (c >= '0' && c <= '9');
}

// For "__v.1_disk-0:x" the prefix takes 6 characters and the name 6 more, so the result is 12;
// with complete set it is -1 because ":x" is left over.
int parse_yapi_name(const char *str, bool complete)
{
    const char *p = str;

    if (*p == '_') {
        /* "__vendor.name_" in front of the name proper */
        p++;
        if (*p != '_') {
            return -1;
        }
        // An underscore is not accepted inside the vendor part, so the first one met ends the
        // prefix.
        while (*++p) {
            if (!yapi_is_ascii_alnum(*p) && *p != '-' && *p != '.') {
                break;
            }
        }
        if (*p != '_') {
            return -1;
        }
        p++;
    }

    if (!yapi_is_ascii_alpha(*p)) {
        return -1;
    }
    while (*++p) {
        if (!yapi_is_ascii_alnum(*p) && *p != '-' && *p != '_') {
            break;
        }
    }

    if (complete && *p) {
        return -1;
    }
    return p - str;
}

/* One input policy for one feature: true passes, false rejects. */
static bool compat_policy_input_one(CompatPolicyInput policy, const char *feature,
                                    ErrorClass error_class, const char *kind, const char *name,
                                    Error **errp)
{
    switch (policy) {
    case COMPAT_POLICY_INPUT_ACCEPT:
        return true;
    case COMPAT_POLICY_INPUT_REJECT:
        error_set(errp, error_class, YAPI_MSG_DISABLED_BY_POLICY, feature, kind, name);
        return false;
    default:
        // COMPAT_POLICY_INPUT_CRASH ends here, as does a value outside the enumeration.
        abort();
    }
}

bool compat_policy_input_ok(uint64_t features, const CompatibilityPolicy *policy,
                            ErrorClass error_class, const char *kind, const char *name,
                            Error **errp)
{
    // Deprecated is tested first and a rejection returns at once, so at most one error is set when
    // both bits are present.
    if ((features & YAPI_FEATURE_DEPRECATED) &&
        !compat_policy_input_one(policy->deprecated_input, "Deprecated", error_class, kind,
                                 name, errp)) {
        return false;
    }
    if ((features & YAPI_FEATURE_UNSTABLE) &&
        !compat_policy_input_one(policy->unstable_input, "Unstable", error_class, kind, name,
                                 errp)) {
        return false;
    }
    return true;
}
