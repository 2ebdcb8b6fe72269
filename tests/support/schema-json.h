/*
 * Generated schema records to and from JSON text, for tests of schema
 * types: read a record with its visiting function, read one that must fail
 * and take its message, write a record out, list the members it visits in
 * order, and compare the result with a JSON text. An optional
 * compatibility policy goes to the visitor. Records that have only a
 * members function (command arguments, event data, union bases) are read
 * into a record of the caller's and freed member by member.
 *
 *     JobInfo *info = read_json(visit_type_JobInfo, R"({"id": "j", ...})", &error_abort);
 *     EXPECT_TRUE(same_json(write_value(visit_type_JobInfo, info), R"({...})"));
 *
 *     y_obj_job_pause_arg arg = {};
 *     EXPECT_EQ(read_members(visit_type_y_obj_job_pause_arg_members, "{'id': 'j'}", &arg),
 *               TEST_NO_ERROR);
 *     free_members(visit_type_y_obj_job_pause_arg_members, &arg);
 */
#ifndef TESTS_SUPPORT_SCHEMA_JSON_H
#define TESTS_SUPPORT_SCHEMA_JSON_H

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/error.h"
#include "tests/support/recording-visitor.h"
#include "yapi/visitor.h"
#include "yapi/yapi-dealloc-visitor.h"
#include "yapi/yobject-input-visitor.h"
#include "yapi/yobject-output-visitor.h"
#include "yobject/json-parser.h"
#include "yobject/json-writer.h"
#include "yobject/yobject.h"

/* Reads json into a T with its visiting function; errors go to errp. */
template <typename T>
T *read_json(bool (*visit)(Visitor *, const char *, T **, Error **), const char *json,
             Error **errp, const CompatibilityPolicy *policy = nullptr)
{
    YObject *value = yobject_from_json(json, &error_abort);
    Visitor *v = yobject_input_visitor_new(value);
    T *obj = reinterpret_cast<T *>(0x1);

    if (policy) {
        visit_set_policy(v, policy);
    }
    bool ok = visit(v, nullptr, &obj, errp);
    EXPECT_EQ(ok, obj != nullptr);
    visit_free(v);
    yobject_unref(value);
    return obj;
}

/* The error of reading json, which must fail; the record must be null. */
template <typename T>
std::string read_error(bool (*visit)(Visitor *, const char *, T **, Error **), const char *json,
                       const CompatibilityPolicy *policy = nullptr)
{
    Error *err = nullptr;
    EXPECT_EQ(read_json(visit, json, &err, policy), nullptr);
    return take_error(err);
}

template <typename T>
YObject *write_value(bool (*visit)(Visitor *, const char *, T **, Error **), T *obj,
                     const CompatibilityPolicy *policy = nullptr)
{
    YObject *out = nullptr;
    Visitor *v = yobject_output_visitor_new(&out);

    if (policy) {
        visit_set_policy(v, policy);
    }
    EXPECT_TRUE(visit(v, nullptr, &obj, &error_abort));
    visit_complete(v, &out);
    visit_free(v);
    return out;
}

/* The members an output walk of obj visits at one depth (1: its own), in order. */
template <typename T>
std::vector<std::string> visit_order(bool (*visit)(Visitor *, const char *, T **, Error **),
                                     T *obj, int depth = 1)
{
    Visitor *v = recording_visitor_new();
    EXPECT_TRUE(visit(v, nullptr, &obj, &error_abort));
    std::vector<std::string> names = recording_visitor_members(v, depth);
    visit_free(v);
    return names;
}

/*
 * Reads json into an argument record, which has only a members function;
 * returns the error message, or TEST_NO_ERROR on success with the record
 * filled. After a failure the record holds what was read before it.
 */
template <typename T>
std::string read_members(bool (*members)(Visitor *, T *, Error **), const char *json, T *obj,
                         const CompatibilityPolicy *policy = nullptr)
{
    YObject *value = yobject_from_json(json, &error_abort);
    Visitor *v = yobject_input_visitor_new(value);
    Error *err = nullptr;

    if (policy) {
        visit_set_policy(v, policy);
    }
    if (visit_start_struct(v, nullptr, nullptr, 0, &err)) {
        if (members(v, obj, &err)) {
            visit_check_struct(v, &err);
        }
        visit_end_struct(v, nullptr);
    }
    visit_free(v);
    yobject_unref(value);
    return take_error(err);
}

/* Frees what members read into obj, which itself stays the caller's. */
template <typename T>
void free_members(bool (*members)(Visitor *, T *, Error **), T *obj)
{
    Visitor *v = yapi_dealloc_visitor_new();
    members(v, obj, nullptr);
    visit_free(v);
}

/* Whether obj, which it releases, equals the value of the JSON text. */
inline testing::AssertionResult same_json(YObject *obj, const char *expected)
{
    YObject *want = yobject_from_json(expected, &error_abort);
    bool same = yobject_is_equal(obj, want);
    GString *json = yobject_to_json(obj);
    testing::AssertionResult result = same ? testing::AssertionSuccess()
                                           : testing::AssertionFailure()
                                                 << json->str << " is not " << expected;
    g_string_free(json, true);
    yobject_unref(want);
    yobject_unref(obj);
    return result;
}

#endif
