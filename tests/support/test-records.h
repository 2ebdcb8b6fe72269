/*
 * Hand-written schema records shaped exactly like generated ones, for
 * testing the visitors without the generator: an enumeration with special
 * features, structs with optional members of every kind, lists, a union
 * and two alternates. The functions follow the generated shapes step by
 * step, including freeing a partial record after a failed input visit.
 *
 *   enum TestEnum { one, two, three (deprecated), four (unstable) }
 *   struct TestInner { integer: int, string: str }
 *   struct TestBranch { port: uint16 }
 *   union TestUnion { kind: TestEnum, *name: str }
 *       one -> TestInner, two -> TestBranch, three, four -> nothing
 *   alternate TestStrOrNull { s: str, n: null }
 *   alternate TestEnumOrInner { e: TestEnum, st: TestInner }
 *   struct TestStruct {
 *       integer: int, boolean: bool, string: str,
 *       *small: uint8, *tiny: int8, *opt-str: str, *mode: TestEnum,
 *       *ratio: number, *size: size, *inner: TestInner,
 *       *inners: [TestInner], *names: [str], *bytes: [int8], *extra: any,
 *       *nothing: null, *alt: TestStrOrNull, *choice: TestEnumOrInner,
 *       *u: TestUnion, *old: int (deprecated), *x-new: int (unstable)
 *   }
 */
#ifndef TESTS_SUPPORT_TEST_RECORDS_H
#define TESTS_SUPPORT_TEST_RECORDS_H

#include <assert.h>
#include <glib.h>
#include <stdlib.h>

#include "yapi/visitor-messages.h"
#include "yapi/visitor.h"
#include "yapi/yapi-dealloc-visitor.h"
#include "yobject/ynull.h"

/* The values serve as array indexes into the two tables below and as the tag that selects a branch
   of TestUnion, so the order here, in the tables and in the schema must agree. TEST_ENUM__MAX is
   no value of its own: coming last, it equals the number of real values, here 4. */
typedef enum TestEnum {
    TEST_ENUM_ONE,
    TEST_ENUM_TWO,
    TEST_ENUM_THREE,
    TEST_ENUM_FOUR,
    TEST_ENUM__MAX,
} TestEnum;

inline const char *const TestEnum_strings[] = {"one", "two", "three", "four"};
/* Runs parallel to the strings: index 2 ("three") is deprecated, index 3 ("four") is unstable, and
   0 means no special feature. A value inserted in the enumeration needs an entry at the same place
   in both arrays. */
inline const uint64_t TestEnum_features[] = {0, 0, YAPI_FEATURE_DEPRECATED,
                                             YAPI_FEATURE_UNSTABLE};
inline const YEnumLookup TestEnum_lookup = {
    .array = TestEnum_strings,
    .special_features = TestEnum_features,
    .size = TEST_ENUM__MAX,
};

typedef struct TestInner {
    int64_t integer;
    char *string;
} TestInner;

/* The next pointer has to stay the first field: test_visit_list casts these nodes to GenericList
   and walks them through that link. The same holds for the other list types here. */
typedef struct TestInnerList {
    struct TestInnerList *next;
    TestInner *value;
} TestInnerList;

typedef struct TestStrList {
    struct TestStrList *next;
    char *value;
} TestStrList;

/* The value is stored in the node itself, not behind a pointer, so node sizes can differ between
   list types. That is why test_visit_list passes sizeof(L) along. */
typedef struct TestInt8List {
    struct TestInt8List *next;
    int8_t value;
} TestInt8List;

typedef struct TestBranch {
    uint16_t port;
} TestBranch;

/* The two branches share storage, and kind alone tells which one is live, also when the record is
   freed. Changing kind after filling a branch makes the deallocator walk the wrong one. For three
   and four, u holds nothing. */
typedef struct TestUnion {
    TestEnum kind;
    char *name;
    union {
        TestInner one;
        TestBranch two;
    } u;
} TestUnion;

/* The tag is the type of the value, not an enumeration from the schema: YTYPE_YSTRING means u.s is
   live, YTYPE_YNULL means u.n is. */
typedef struct TestStrOrNull {
    YType type;
    union {
        char *s;
        YNull *n;
    } u;
} TestStrOrNull;

/* A string selects the enumeration and a dictionary selects the struct. The struct is embedded,
   not pointed to, so it has no allocation of its own to make or free. */
typedef struct TestEnumOrInner {
    YType type;
    union {
        TestEnum e;
        TestInner st;
    } u;
} TestEnumOrInner;

/* Optional scalars and lists carry a has_ flag, since no value of theirs can stand for "absent".
   Other optional members are pointers, and a null pointer itself means absent. */
typedef struct TestStruct {
    int64_t integer;
    bool boolean;
    char *string;
    bool has_small;
    uint8_t small;
    bool has_tiny;
    int8_t tiny;
    char *opt_str;
    bool has_mode;
    TestEnum mode;
    bool has_ratio;
    double ratio;
    bool has_size;
    uint64_t size;
    TestInner *inner;
    /* A null list pointer is a valid empty list, so only the flag separates the two cases:
       has_inners true with inners null is [], has_inners false is no member at all. */
    bool has_inners;
    TestInnerList *inners;
    bool has_names;
    TestStrList *names;
    bool has_bytes;
    TestInt8List *bytes;
    YObject *extra;
    YNull *nothing;
    TestStrOrNull *alt;
    TestEnumOrInner *choice;
    TestUnion *u;
    bool has_old;
    int64_t old;
    bool has_x_new;
    int64_t x_new;
} TestStruct;

/* The pattern every generated deallocator follows. */
template <typename T>
inline void test_free(T *obj, bool (*visit)(Visitor *, const char *, T **, Error **))
{
    /* A null record is accepted, which lets the failure paths below call this without checking
       whether anything was allocated. */
    if (!obj) {
        return;
    }
    Visitor *v = yapi_dealloc_visitor_new();
    /* The visitor gets the address of this function's own copy of the pointer, so the caller's
       pointer is not cleared. Callers that keep theirs must null it themselves, as the visiting
       helpers do. */
    visit(v, nullptr, &obj, nullptr);
    visit_free(v);
}

/* An enumeration member, copied in and out as generated code does. */
inline bool test_visit_enum(Visitor *v, const char *name, TestEnum *obj, Error **errp)
{
    /* The visitor works on an int, so the value goes through a local instead of casting the
       enumeration's address. It starts from *obj because an output visit reads it; the copy back
       happens even when the visit fails. */
    int value = *obj;
    bool ok = visit_type_enum(v, name, &value, &TestEnum_lookup, errp);
    *obj = (TestEnum)value;
    return ok;
}

inline bool visit_type_TestEnum(Visitor *v, const char *name, TestEnum *obj, Error **errp)
{
    return test_visit_enum(v, name, obj, errp);
}

/* Steps 1-7 of a struct or union visiting function. */
template <typename T>
inline bool test_visit_struct(Visitor *v, const char *name, T **obj, Error **errp,
                              bool (*members)(Visitor *, T *, Error **),
                              bool (*visit)(Visitor *, const char *, T **, Error **))
{
    /* A failed start returns at once, without visit_end_struct: the end call pairs only with a
       start that succeeded. */
    if (!visit_start_struct(v, name, reinterpret_cast<void **>(obj), sizeof(T), errp)) {
        return false;
    }
    bool ok;
    /* Only a dealloc visit may meet a null record here, as a partially built parent can hold one.
       There are no members to walk then, and it counts as success. */
    if (!*obj) {
        assert(visit_is_dealloc(v));
        ok = true;
    } else {
        /* The check runs only after all members succeeded, so an earlier error in errp is not
           followed by a second one. */
        ok = members(v, *obj, errp) && visit_check_struct(v, errp);
    }
    /* This runs on success and failure alike, and before the record is freed, because it is still
       handed the record's address. */
    visit_end_struct(v, reinterpret_cast<void **>(obj));
    /* Only an input visit built the record, so only then is the partial result freed and the
       caller's pointer nulled. After a failed output visit the record still belongs to the caller
       and stays untouched. */
    if (!ok && visit_is_input(v)) {
        test_free(*obj, visit);
        *obj = nullptr;
    }
    return ok;
}

/* Steps 1-6 of a list visitor, with the element visit given. */
template <typename L, typename E>
inline bool test_visit_list(Visitor *v, const char *name, L **obj, Error **errp,
                            bool (*element)(Visitor *, const char *, E *, Error **),
                            bool (*visit)(Visitor *, const char *, L **, Error **))
{
    if (!visit_start_list(v, name, reinterpret_cast<GenericList **>(obj), sizeof(L), errp)) {
        return false;
    }
    bool ok = true;
    /* An empty list has a null head, so the body never runs and ok stays true. Each step asks the
       visitor for the next node instead of reading tail->next, which lets an input visit append
       nodes as it goes. */
    for (L *tail = *obj; tail; tail = reinterpret_cast<L *>(visit_next_list(
                                   v, reinterpret_cast<GenericList *>(tail), sizeof(L)))) {
        /* Elements have no name, hence the null. If the third of three elements fails, the loop
           stops, the list check is skipped, and an input visit then frees the whole list,
           including the two good elements. */
        if (!element(v, nullptr, &tail->value, errp)) {
            ok = false;
            break;
        }
    }
    if (ok) {
        ok = visit_check_list(v, errp);
    }
    visit_end_list(v, reinterpret_cast<void **>(obj));
    if (!ok && visit_is_input(v)) {
        test_free(*obj, visit);
        *obj = nullptr;
    }
    return ok;
}

inline bool visit_type_TestInner(Visitor *v, const char *name, TestInner **obj, Error **errp);

inline bool visit_type_TestInner_members(Visitor *v, TestInner *obj, Error **errp)
{
    return visit_type_int(v, "integer", &obj->integer, errp) &&
           visit_type_str(v, "string", &obj->string, errp);
}

inline bool visit_type_TestInner(Visitor *v, const char *name, TestInner **obj, Error **errp)
{
    /* The function passes itself along so that the helper can run it again with a dealloc visitor
       on a half-filled record. */
    return test_visit_struct(v, name, obj, errp, visit_type_TestInner_members,
                             visit_type_TestInner);
}

inline bool visit_type_TestInnerList(Visitor *v, const char *name, TestInnerList **obj,
                                     Error **errp)
{
    return test_visit_list(v, name, obj, errp, visit_type_TestInner, visit_type_TestInnerList);
}

inline bool visit_type_TestStrList(Visitor *v, const char *name, TestStrList **obj,
                                   Error **errp)
{
    return test_visit_list(v, name, obj, errp, visit_type_str, visit_type_TestStrList);
}

inline bool visit_type_TestInt8List(Visitor *v, const char *name, TestInt8List **obj,
                                    Error **errp)
{
    return test_visit_list(v, name, obj, errp, visit_type_int8, visit_type_TestInt8List);
}

inline bool visit_type_TestBranch_members(Visitor *v, TestBranch *obj, Error **errp)
{
    return visit_type_uint16(v, "port", &obj->port, errp);
}

inline bool visit_type_TestUnion_members(Visitor *v, TestUnion *obj, Error **errp)
{
    /* There is no has_name field, so presence is derived from the pointer for visitors that read
       the record. An input visit overwrites the flag through visit_optional. */
    bool has_name = obj->name != nullptr;

    /* The tag has to come first: the switch below depends on it, and a failure must return before
       a branch is chosen from an unusable value. */
    if (!test_visit_enum(v, "kind", &obj->kind, errp)) {
        return false;
    }
    if (visit_optional(v, "name", &has_name) && !visit_type_str(v, "name", &obj->name, errp)) {
        return false;
    }
    switch (obj->kind) {
    case TEST_ENUM_ONE:
        /* Branch members are visited directly, without a start and end of their own, so they sit
           beside kind and name in one flat object: kind "two" puts port at the same level as kind. */
        return visit_type_TestInner_members(v, &obj->u.one, errp);
    case TEST_ENUM_TWO:
        return visit_type_TestBranch_members(v, &obj->u.two, errp);
    case TEST_ENUM_THREE:
    case TEST_ENUM_FOUR:
        return true;
    /* Reached only when kind lies outside the four values, which means the record itself is
       corrupt. */
    default:
        abort();
    }
}

inline bool visit_type_TestUnion(Visitor *v, const char *name, TestUnion **obj, Error **errp)
{
    return test_visit_struct(v, name, obj, errp, visit_type_TestUnion_members,
                             visit_type_TestUnion);
}

/* The alternate visiting function, steps 1-6. */
template <typename A>
inline bool test_visit_alternate(Visitor *v, const char *name, A **obj, Error **errp,
                                 const char *type_name,
                                 bool (*branch)(Visitor *, const char *, A *, Error **, bool *),
                                 bool (*visit)(Visitor *, const char *, A **, Error **))
{
    if (!visit_start_alternate(v, name, reinterpret_cast<GenericAlternate **>(obj), sizeof(A),
                               errp)) {
        return false;
    }
    bool ok = true;
    if (*obj) {
        bool matched = false;
        /* The tag must be settled before the branch function switches on it. */
        assert((*obj)->type != YTYPE_NONE);
        ok = branch(v, name, *obj, errp, &matched);
        /* A branch can fail in two ways. With matched true the value's own visit failed and has
           already reported it; with matched false no branch fits the type, and the error is set
           here. A dictionary given for TestStrOrNull takes the second way. */
        if (!matched) {
            assert(visit_is_input(v));
            error_setg(errp, YAPI_MSG_INVALID_TYPE, name ? name : YAPI_UNNAMED, type_name);
            /* A plain g_free is needed here: test_free would run the branch function again on the
               same unmatched type and hit the input assertion above in a dealloc visit. No branch
               was filled, so nothing inside needs freeing. */
            g_free(*obj);
            *obj = nullptr;
            ok = false;
        }
    } else {
        assert(visit_is_dealloc(v));
    }
    visit_end_alternate(v, reinterpret_cast<void **>(obj));
    if (!ok && visit_is_input(v)) {
        /* After a type mismatch the pointer is already null and this does nothing. It matters when
           a matching branch failed halfway. */
        test_free(*obj, visit);
        *obj = nullptr;
    }
    return ok;
}

inline bool test_str_or_null_branch(Visitor *v, const char *name, TestStrOrNull *obj,
                                    Error **errp, bool *matched)
{
    *matched = true;
    switch (obj->type) {
    case YTYPE_YSTRING:
        return visit_type_str(v, name, &obj->u.s, errp);
    case YTYPE_YNULL:
        return visit_type_null(v, name, &obj->u.n, errp);
    default:
        *matched = false;
        return false;
    }
}

inline bool visit_type_TestStrOrNull(Visitor *v, const char *name, TestStrOrNull **obj,
                                     Error **errp)
{
    return test_visit_alternate(v, name, obj, errp, "TestStrOrNull", test_str_or_null_branch,
                                visit_type_TestStrOrNull);
}

inline bool test_enum_or_inner_branch(Visitor *v, const char *name, TestEnumOrInner *obj,
                                      Error **errp, bool *matched)
{
    *matched = true;
    switch (obj->type) {
    /* An enumeration value travels as a string, so any string lands here, and an unknown name
       fails inside the enumeration visit, not as a type mismatch. */
    case YTYPE_YSTRING:
        return test_visit_enum(v, name, &obj->u.e, errp);
    case YTYPE_YDICT: {
        /* The null object and zero size go with the embedded struct: its storage is already part
           of the alternate, so there is nothing to allocate. */
        if (!visit_start_struct(v, name, nullptr, 0, errp)) {
            return false;
        }
        bool ok =
            visit_type_TestInner_members(v, &obj->u.st, errp) && visit_check_struct(v, errp);
        /* Closes the nested struct even when a member failed. Freeing is left to
           test_visit_alternate, which owns the enclosing record. */
        visit_end_struct(v, nullptr);
        return ok;
    }
    default:
        *matched = false;
        return false;
    }
}

inline bool visit_type_TestEnumOrInner(Visitor *v, const char *name, TestEnumOrInner **obj,
                                       Error **errp)
{
    return test_visit_alternate(v, name, obj, errp, "TestEnumOrInner",
                                test_enum_or_inner_branch, visit_type_TestEnumOrInner);
}

/* One optional member: its flag through visit_optional, then the visit. */
#define TEST_OPTIONAL(v, name, present, visit_expr) \
    do { \
        if (visit_optional((v), (name), (present)) && !(visit_expr)) { \
            return false; \
        } \
    } while (0)

/* An optional member with special features, checked before its value. */
#define TEST_OPTIONAL_FEATURED(v, name, present, features, errp, visit_expr) \
    do { \
        if (visit_optional((v), (name), (present))) { \
            if (visit_policy_reject((v), (name), (features), (errp))) { \
                return false; \
            } \
            if (!visit_policy_skip((v), (name), (features)) && !(visit_expr)) { \
                return false; \
            } \
        } \
    } while (0)

inline bool visit_type_TestStruct_members(Visitor *v, TestStruct *obj, Error **errp)
{
    /* These flags stand in for the has_ fields that pointer members lack. They are not written
       back, since after an input visit the pointer itself shows whether the member was there. */
    bool has_opt_str = obj->opt_str != nullptr;
    bool has_inner = obj->inner != nullptr;
    bool has_extra = obj->extra != nullptr;
    bool has_nothing = obj->nothing != nullptr;
    bool has_alt = obj->alt != nullptr;
    bool has_choice = obj->choice != nullptr;
    bool has_u = obj->u != nullptr;

    /* Members are visited in schema order and the first failure returns at once. What was filled
       up to then is left in obj for test_visit_struct to free. */
    if (!visit_type_int(v, "integer", &obj->integer, errp) ||
        !visit_type_bool(v, "boolean", &obj->boolean, errp) ||
        !visit_type_str(v, "string", &obj->string, errp)) {
        return false;
    }
    TEST_OPTIONAL(v, "small", &obj->has_small, visit_type_uint8(v, "small", &obj->small, errp));
    TEST_OPTIONAL(v, "tiny", &obj->has_tiny, visit_type_int8(v, "tiny", &obj->tiny, errp));
    TEST_OPTIONAL(v, "opt-str", &has_opt_str,
                  visit_type_str(v, "opt-str", &obj->opt_str, errp));
    TEST_OPTIONAL(v, "mode", &obj->has_mode, test_visit_enum(v, "mode", &obj->mode, errp));
    TEST_OPTIONAL(v, "ratio", &obj->has_ratio,
                  visit_type_number(v, "ratio", &obj->ratio, errp));
    TEST_OPTIONAL(v, "size", &obj->has_size, visit_type_size(v, "size", &obj->size, errp));
    TEST_OPTIONAL(v, "inner", &has_inner, visit_type_TestInner(v, "inner", &obj->inner, errp));
    TEST_OPTIONAL(v, "inners", &obj->has_inners,
                  visit_type_TestInnerList(v, "inners", &obj->inners, errp));
    TEST_OPTIONAL(v, "names", &obj->has_names,
                  visit_type_TestStrList(v, "names", &obj->names, errp));
    TEST_OPTIONAL(v, "bytes", &obj->has_bytes,
                  visit_type_TestInt8List(v, "bytes", &obj->bytes, errp));
    TEST_OPTIONAL(v, "extra", &has_extra, visit_type_any(v, "extra", &obj->extra, errp));
    TEST_OPTIONAL(v, "nothing", &has_nothing,
                  visit_type_null(v, "nothing", &obj->nothing, errp));
    TEST_OPTIONAL(v, "alt", &has_alt, visit_type_TestStrOrNull(v, "alt", &obj->alt, errp));
    TEST_OPTIONAL(v, "choice", &has_choice,
                  visit_type_TestEnumOrInner(v, "choice", &obj->choice, errp));
    TEST_OPTIONAL(v, "u", &has_u, visit_type_TestUnion(v, "u", &obj->u, errp));
    /* A rejecting policy fails the whole visit before the value is looked at. A skipping policy
       passes over the value and goes on to the next member, and the macro does not clear has_old
       in that case. */
    TEST_OPTIONAL_FEATURED(v, "old", &obj->has_old, YAPI_FEATURE_DEPRECATED, errp,
                           visit_type_int(v, "old", &obj->old, errp));
    TEST_OPTIONAL_FEATURED(v, "x-new", &obj->has_x_new, YAPI_FEATURE_UNSTABLE, errp,
                           visit_type_int(v, "x-new", &obj->x_new, errp));
    return true;
}

inline bool visit_type_TestStruct(Visitor *v, const char *name, TestStruct **obj, Error **errp)
{
    return test_visit_struct(v, name, obj, errp, visit_type_TestStruct_members,
                             visit_type_TestStruct);
}

inline void yapi_free_TestStruct(TestStruct *obj)
{
    test_free(obj, visit_type_TestStruct);
}

inline void yapi_free_TestInner(TestInner *obj)
{
    test_free(obj, visit_type_TestInner);
}

/* Frees every node and its element from the given head on, so it should be given the head of a
   list that nothing else still points into. */
inline void yapi_free_TestInnerList(TestInnerList *obj)
{
    test_free(obj, visit_type_TestInnerList);
}

inline void yapi_free_TestStrList(TestStrList *obj)
{
    test_free(obj, visit_type_TestStrList);
}

/* Which branch gets freed follows from kind, so kind must still match what u holds. */
inline void yapi_free_TestUnion(TestUnion *obj)
{
    test_free(obj, visit_type_TestUnion);
}

#endif
