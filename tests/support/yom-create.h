/*
 * Creates a user-creatable object from text properties, as the command
 * line would, and hands back the caller's reference (null and errp set on
 * failure). With an id the object is also filed under "objects".
 *
 *     ObjectRef creds = yom_test_create("tls-creds-anon", nullptr,
 *                                       {{"endpoint", "server"}}, &err);
 */
#ifndef TESTS_SUPPORT_YOM_CREATE_H
#define TESTS_SUPPORT_YOM_CREATE_H

#include <string>
#include <utility>
#include <vector>

#include "tests/support/yom.h"
#include "yapi/visitor.h"
#include "yapi/yobject-input-visitor.h"
#include "yobject/ydict.h"
#include "yom/user-creatable.h"

using YomProps = std::vector<std::pair<std::string, std::string>>;

inline ObjectRef yom_test_create(const char *type, const char *id, const YomProps &props,
                                 Error **errp)
{
    yom_test_init();
    YDict *dict = ydict_new();
    for (const auto &p : props) {
        ydict_put_str(dict, p.first.c_str(), p.second.c_str());
    }
    Visitor *v = yobject_input_visitor_new_keyval(YOBJECT(dict));
    Object *obj = user_creatable_add_type(type, id, dict, v, errp);
    visit_free(v);
    yobject_unref(dict);
    return ObjectRef(obj);
}

#endif
