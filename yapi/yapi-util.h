/*
 * Schema utilities shared by the visitors and the generated schema code:
 * enumeration tables and their lookup, boolean and schema-name parsing, and
 * the compatibility policy that decides how deprecated and unstable members,
 * values and commands are treated.
 *
 * Enumeration tables are read-only and shared by every thread.
 */
#ifndef YAPI_YAPI_UTIL_H
#define YAPI_YAPI_UTIL_H

#include <stdbool.h>
#include <stdint.h>

#include "util/error.h"

/* Bits of a special-feature mask carried by members, values and commands. */
enum {
    YAPI_FEATURE_DEPRECATED = 1u << 0,
    YAPI_FEATURE_UNSTABLE = 1u << 1,
};

typedef enum CompatPolicyInput {
    COMPAT_POLICY_INPUT_ACCEPT = 0,
    COMPAT_POLICY_INPUT_REJECT = 1,
    COMPAT_POLICY_INPUT_CRASH = 2,
    COMPAT_POLICY_INPUT__MAX = 3,
} CompatPolicyInput;

typedef enum CompatPolicyOutput {
    COMPAT_POLICY_OUTPUT_ACCEPT = 0,
    COMPAT_POLICY_OUTPUT_HIDE = 1,
    COMPAT_POLICY_OUTPUT__MAX = 2,
} CompatPolicyOutput;

/* Only the four policies are consulted; the presence flags are carried along. */
typedef struct CompatibilityPolicy {
    bool has_deprecated_input;
    CompatPolicyInput deprecated_input;
    bool has_deprecated_output;
    CompatPolicyOutput deprecated_output;
    bool has_unstable_input;
    CompatPolicyInput unstable_input;
    bool has_unstable_output;
    CompatPolicyOutput unstable_output;
} CompatibilityPolicy;

/* All zero: accept everything on input, show everything on output. */
extern CompatibilityPolicy compat_policy;

/*
 * A generated enumeration's table. The value of a member is the index of its
 * string; special_features is null when no member carries a feature.
 */
typedef struct YEnumLookup {
    const char *const *array;
    const uint64_t *special_features;
    const int size;
} YEnumLookup;

/* The member string of val, which must lie in [0, size). */
const char *yapi_enum_lookup(const YEnumLookup *lookup, int val);

/* The index of buf in lookup; def without an error when buf is null. */
int yapi_enum_parse(const YEnumLookup *lookup, const char *buf, int def, Error **errp);

/*
 * Length of the schema name at the start of str (an optional "__vendor_"
 * prefix, a letter, then letters, digits, '-' and '_'), or -1. With complete
 * set the name must fill the whole text.
 */
int parse_yapi_name(const char *str, bool complete);

/*
 * Checks features against the input policies; a rejection fails with
 * error_class and "<Deprecated|Unstable> <kind> <name> disabled by policy".
 */
bool compat_policy_input_ok(uint64_t features, const CompatibilityPolicy *policy,
                            ErrorClass error_class, const char *kind, const char *name,
                            Error **errp);

#endif
