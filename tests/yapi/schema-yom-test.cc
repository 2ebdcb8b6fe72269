/*
 * The object schema module: introspection records and object-command
 * arguments, the creation properties of the object types with the
 * deprecated "opened" member under the compatibility policy, and the
 * object-creation options that choose their properties by "yom-type".
 */
#include <gtest/gtest.h>

#include <string>

#include "tests/support/error.h"
#include "tests/support/schema-json.h"
#include "tests/support/yobject-json.h"
#include "yapi/yapi-visit-yom.h"
#include "yobject/ydict.h"

namespace schema_yom_test {

namespace {

// Each record is zeroed first, so false has_ flags and null pointers mark the members that the
// writer must leave out.
TEST(SchemaIntrospection, absent_members_are_left_out)
{
    ObjectTypeInfo info = {};
    // The name field is a plain char pointer, hence the cast. The record lives on the stack and is
    // only written, never handed to a yapi_free function, so nothing tries to free the literal.
    info.name = const_cast<char *>("memory-backend-ram");
    ObjectTypeInfo *p = &info;
    EXPECT_TRUE(same_json(write_value(visit_type_ObjectTypeInfo, p),
                          R"({"name": "memory-backend-ram"})"));
    // The flag alone decides whether the member is written. The value is still false from the
    // zeroing, and it comes out as "abstract": false instead of being dropped.
    info.has_abstract = true;
    EXPECT_TRUE(same_json(write_value(visit_type_ObjectTypeInfo, p),
                          R"({"name": "memory-backend-ram", "abstract": false})"));

    // Only the two strings that are set may show up. A further member in the output would mean
    // that the writer takes a zeroed field for a present one.
    ObjectPropertyInfo prop = {};
    prop.name = const_cast<char *>("size");
    prop.type = const_cast<char *>("size");
    ObjectPropertyInfo *pp = &prop;
    EXPECT_TRUE(same_json(write_value(visit_type_ObjectPropertyInfo, pp),
                          R"({"name": "size", "type": "size"})"));
}

TEST(SchemaIntrospection, list_types_arguments_may_be_empty)
{
    y_obj_yom_list_types_arg arg = {};
    /* The input sets the flag from the data, whatever it held. */
    arg.has_abstract = true;
    // The members visitor fills a struct the caller owns, so arg can stay on the stack. An empty
    // object succeeds because no argument is required here.
    EXPECT_EQ(read_members(visit_type_y_obj_yom_list_types_arg_members, "{}", &arg),
              TEST_NO_ERROR);
    // The string is marked as not given by its null pointer, the boolean by its has_ flag.
    EXPECT_EQ(arg.implements, nullptr);
    EXPECT_FALSE(arg.has_abstract);
}

TEST(SchemaIntrospection, empty_property_list_reads_null_and_writes_empty)
{
    // An empty list has no node at all, so its head pointer is null. The writer has to turn that
    // null back into [] because the member itself is required.
    ObjectPropertiesValues *values =
        read_json(visit_type_ObjectPropertiesValues, R"({"properties": []})", &error_abort);
    EXPECT_EQ(values->properties, nullptr);
    EXPECT_TRUE(same_json(write_value(visit_type_ObjectPropertiesValues, values),
                          R"({"properties": []})"));
    yapi_free_ObjectPropertiesValues(values);
    // Leaving the member out is an error, although an empty list and a missing one would both
    // leave a null pointer behind. The two can only be told apart while reading.
    EXPECT_EQ(read_error(visit_type_ObjectPropertiesValues, "{}"),
              "Parameter 'properties' is missing");
}

TEST(SchemaIntrospection, set_arguments_take_any_value_but_need_one)
{
    y_obj_yom_set_arg arg = {};
    // The value is a nested object with a mixed array, to show that "value" is kept as a tree of
    // whatever shape and is not converted to a fixed type.
    EXPECT_EQ(read_members(visit_type_y_obj_yom_set_arg_members,
                           R"({"path": "/objects/m", "property": "size",
                               "value": {"a": [1, "b"]}})",
                           &arg),
              TEST_NO_ERROR);
    EXPECT_STREQ(arg.property, "size");
    EXPECT_TRUE(test_tree_equal(arg.value, R"({"a": [1, "b"]})"));
    // This releases what the members hold, the strings and the value tree, but not arg itself,
    // which is on the stack.
    free_members(visit_type_y_obj_yom_set_arg_members, &arg);

    // The struct is used again, so it is zeroed to start the second read without pointers from the
    // first.
    arg = {};
    EXPECT_EQ(read_members(visit_type_y_obj_yom_set_arg_members,
                           R"({"path": "/objects/m", "property": "size"})", &arg),
              "Parameter 'value' is missing");
    // The release is needed after a failed read too, as path and property may already have been
    // stored when the missing value was noticed.
    free_members(visit_type_y_obj_yom_set_arg_members, &arg);

    y_obj_yom_list_properties_arg props = {};
    EXPECT_EQ(read_members(visit_type_y_obj_yom_list_properties_arg_members,
                           R"({"typename": "iothread"})", &props),
              TEST_NO_ERROR);
    // The wire name "typename" is a C++ keyword, so the field is called y_typename.
    EXPECT_STREQ(props.y_typename, "iothread");
    free_members(visit_type_y_obj_yom_list_properties_arg_members, &props);
}

class SchemaRng : public testing::Test {
protected:
    // A zeroed policy accepts deprecated input. googletest builds a new fixture object for each
    // test, so a test may change the policy without affecting the next one.
    CompatibilityPolicy policy = {};
};

TEST_F(SchemaRng, opened_reads_like_a_boolean_when_accepted)
{
    RngEgdProperties *props =
        read_json(visit_type_RngEgdProperties, R"({"opened": false, "chardev": "c0"})",
                  &error_abort, &policy);
    // The given value is false, the same as the default of a zeroed record. Only has_opened shows
    // that the member was in the input.
    EXPECT_TRUE(props->has_opened);
    EXPECT_FALSE(props->opened);
    EXPECT_STREQ(props->chardev, "c0");
    yapi_free_RngEgdProperties(props);
}

TEST_F(SchemaRng, opened_fails_under_a_rejecting_policy_only_when_given)
{
    // The setting stays in force for the whole test, including the successful read at its end.
    policy.deprecated_input = COMPAT_POLICY_INPUT_REJECT;
    // The member is tried on the base record and then on a derived one, since both must apply the
    // policy to it. The second input is otherwise complete, so the policy is the only reason to
    // fail.
    EXPECT_EQ(read_error(visit_type_RngProperties, R"({"opened": true})", &policy),
              "Deprecated parameter opened disabled by policy");
    EXPECT_EQ(read_error(visit_type_RngRandomProperties,
                         R"({"opened": true, "filename": "/dev/urandom"})", &policy),
              "Deprecated parameter opened disabled by policy");

    // Under the same rejecting policy the read succeeds, because the check concerns a member that
    // is present and not the type that declares it.
    RngRandomProperties *props =
        read_json(visit_type_RngRandomProperties, R"({"filename": "/dev/urandom"})",
                  &error_abort, &policy);
    EXPECT_FALSE(props->has_opened);
    EXPECT_STREQ(props->filename, "/dev/urandom");
    yapi_free_RngRandomProperties(props);
}

TEST_F(SchemaRng, opened_is_skipped_when_deprecated_output_is_hidden)
{
    // No policy is passed for reading, so the record really holds opened with its flag set. What
    // is missing from the output later is then the work of the output policy alone.
    RngEgdProperties *props = read_json(visit_type_RngEgdProperties,
                                        R"({"opened": true, "chardev": "c0"})", &error_abort);
    policy.deprecated_output = COMPAT_POLICY_OUTPUT_HIDE;
    // The writer skips the member even though has_opened is true. The record is not changed by
    // this; chardev, which is not deprecated, is still written.
    EXPECT_TRUE(same_json(write_value(visit_type_RngEgdProperties, props, &policy),
                          R"({"chardev": "c0"})"));
    yapi_free_RngEgdProperties(props);
}

TEST(SchemaObjectProperties, required_members_of_base_and_derived_record)
{
    static const struct {
        const char *json;
        const char *error;
    } cases[] = {
        {R"({"mem-path": "/dev/hugepages", "share": true})", "Parameter 'size' is missing"},
        {R"({"size": 4096, "share": true})", "Parameter 'mem-path' is missing"},
    };
    // Each row leaves out one required member and gives the other: first size, which the general
    // memory backend record has as well, then mem-path, which belongs to the file record.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(read_error(visit_type_MemoryBackendFileProperties, c.json), c.error);
    }

    // With just the two required members the read succeeds, which makes this the smallest valid
    // input for the record.
    MemoryBackendFileProperties *file =
        read_json(visit_type_MemoryBackendFileProperties,
                  R"({"size": 4096, "mem-path": "/dev/hugepages"})", &error_abort);
    EXPECT_EQ(file->size, 4096u);
    EXPECT_STREQ(file->mem_path, "/dev/hugepages");
    // All has_ flags are joined in one condition, so a new optional member with a flag has to be
    // added here by hand to be covered.
    EXPECT_FALSE(file->has_dump || file->has_host_nodes || file->has_merge ||
                 file->has_policy || file->has_prealloc || file->has_prealloc_threads ||
                 file->has_share || file->has_reserve ||
                 file->has_x_use_canonical_path_for_ramblock_id || file->has_align ||
                 file->has_offset || file->has_discard_data || file->has_readonly ||
                 file->has_rom);
    // This optional member is a string and is checked through its pointer, where null means not
    // given.
    EXPECT_EQ(file->prealloc_context, nullptr);
    yapi_free_MemoryBackendFileProperties(file);
}

TEST(SchemaObjectProperties, empty_uint16_lists_are_present_but_null)
{
    // For an optional list the pointer is null both when the list is empty and when it is absent.
    // The has_ flag keeps the two cases apart, and the writer relies on it to produce [].
    MemoryBackendProperties *mem = read_json(visit_type_MemoryBackendProperties,
                                             R"({"size": 1, "host-nodes": []})", &error_abort);
    EXPECT_TRUE(mem->has_host_nodes);
    EXPECT_EQ(mem->host_nodes, nullptr);
    EXPECT_TRUE(same_json(write_value(visit_type_MemoryBackendProperties, mem),
                          R"({"size": 1, "host-nodes": []})"));
    yapi_free_MemoryBackendProperties(mem);

    // The same rule is checked on a record with two optional lists, so that giving one as empty
    // does not mark the other as present.
    ThreadContextProperties *tc =
        read_json(visit_type_ThreadContextProperties, R"({"cpu-affinity": []})", &error_abort);
    EXPECT_TRUE(tc->has_cpu_affinity);
    EXPECT_EQ(tc->cpu_affinity, nullptr);
    EXPECT_FALSE(tc->has_node_affinity);
    EXPECT_TRUE(same_json(write_value(visit_type_ThreadContextProperties, tc),
                          R"({"cpu-affinity": []})"));
    yapi_free_ThreadContextProperties(tc);

    // Here cpu_affinity is not in the input, so the flag is false and the output is {} where the
    // read above led to an empty list.
    tc = read_json(visit_type_ThreadContextProperties, "{}", &error_abort);
    EXPECT_FALSE(tc->has_cpu_affinity);
    EXPECT_TRUE(same_json(write_value(visit_type_ThreadContextProperties, tc), "{}"));
    yapi_free_ThreadContextProperties(tc);
}

TEST(SchemaObjectProperties, thread_context_lists_keep_their_order)
{
    // The values are deliberately unsorted, so sorting or prepending while building the list would
    // be noticed. 65535 is the largest value a uint16 element can hold.
    ThreadContextProperties *tc =
        read_json(visit_type_ThreadContextProperties,
                  R"({"cpu-affinity": [3, 0, 65535], "node-affinity": [1]})", &error_abort);
    uint16List *cpus = tc->cpu_affinity;
    // A failed ASSERT leaves the test at once, which keeps the lines below from following a null
    // next pointer.
    ASSERT_TRUE(cpus && cpus->next && cpus->next->next);
    EXPECT_EQ(cpus->value, 3);
    EXPECT_EQ(cpus->next->value, 0);
    EXPECT_EQ(cpus->next->next->value, 65535);
    EXPECT_EQ(cpus->next->next->next, nullptr);
    EXPECT_TRUE(same_json(write_value(visit_type_ThreadContextProperties, tc),
                          R"({"cpu-affinity": [3, 0, 65535], "node-affinity": [1]})"));
    yapi_free_ThreadContextProperties(tc);

    // 65536 is one more than the largest uint16 value, so it must be refused and not wrapped to 0.
    EXPECT_EQ(read_error(visit_type_ThreadContextProperties, R"({"cpu-affinity": [65536]})"),
              /* list elements have no name of their own */
              "Parameter 'null' expects uint16_t");
}

TEST(SchemaObjectProperties, event_loop_members_are_set_one_by_one)
{
    MainLoopProperties *main =
        read_json(visit_type_MainLoopProperties, R"({"thread-pool-max": 16})", &error_abort);
    EXPECT_TRUE(main->has_thread_pool_max);
    EXPECT_EQ(main->thread_pool_max, 16);
    // Giving one of the thread pool limits must not mark the other, or the batch limit, as given.
    EXPECT_FALSE(main->has_aio_max_batch || main->has_thread_pool_min);
    EXPECT_TRUE(same_json(write_value(visit_type_MainLoopProperties, main),
                          R"({"thread-pool-max": 16})"));
    yapi_free_MainLoopProperties(main);

    // A member that the record does not know is an error and is not silently ignored.
    EXPECT_EQ(read_error(visit_type_MainLoopProperties, R"({"poll-grow": 2})"),
              "Parameter 'poll-grow' is unexpected");
    EXPECT_EQ(read_error(visit_type_PrManagerHelperProperties, "{}"),
              "Parameter 'path' is missing");
}

TEST(SchemaObjectProperties, netfilter_required_members_differ_by_type)
{
    // A redirector needs only netdev; both of its device ends may be left out and are then null.
    FilterRedirectorProperties *redir =
        read_json(visit_type_FilterRedirectorProperties, R"({"netdev": "n0"})", &error_abort);
    EXPECT_STREQ(redir->netdev, "n0");
    EXPECT_EQ(redir->indev, nullptr);
    EXPECT_EQ(redir->outdev, nullptr);
    yapi_free_FilterRedirectorProperties(redir);

    // The mirror takes the same input as the redirector above but insists on outdev, so the two
    // records cannot share one rule for it.
    EXPECT_EQ(read_error(visit_type_FilterMirrorProperties, R"({"netdev": "n0"})"),
              "Parameter 'outdev' is missing");
    // The interval alone is not enough, because the buffer filter also needs netdev.
    EXPECT_EQ(read_error(visit_type_FilterBufferProperties, R"({"interval": 10})"),
              "Parameter 'netdev' is missing");
}

TEST(SchemaObjectProperties, netfilter_insert_values)
{
    static const struct {
        const char *json;
        NetfilterInsert insert;
    } cases[] = {
        {R"({"netdev": "n0", "insert": "before"})", NETFILTER_INSERT_BEFORE},
        {R"({"netdev": "n0", "insert": "behind"})", NETFILTER_INSERT_BEHIND},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        NetfilterProperties *props =
            read_json(visit_type_NetfilterProperties, c.json, &error_abort);
        EXPECT_TRUE(props->has_insert);
        EXPECT_EQ(props->insert, c.insert);
        // The distance of c from the start of the table is the row number, so the rows must stay
        // in enum order: "before" is row 0 and "behind" is row 1. This pins the numeric values of
        // the enum. It works only while c is a reference, since a copy would have an unrelated
        // address.
        EXPECT_EQ(static_cast<int>(props->insert), static_cast<int>(&c - cases));
        EXPECT_TRUE(same_json(write_value(visit_type_NetfilterProperties, props), c.json));
        yapi_free_NetfilterProperties(props);
    }
    // An unknown enum text is reported with both the member name and the refused value.
    EXPECT_EQ(
        read_error(visit_type_NetfilterProperties, R"({"netdev": "n0", "insert": "after"})"),
        "Parameter 'insert' does not accept value 'after'");
}

TEST(SchemaObjectProperties, vfio_user_server_needs_a_socket_address)
{
    EXPECT_EQ(read_error(visit_type_VfioUserServerProperties, R"({"device": "d0"})"),
              "Parameter 'socket' is missing");

    /* The address is freed with the options (ASan). */
    VfioUserServerProperties *props = read_json(
        visit_type_VfioUserServerProperties,
        R"({"socket": {"type": "unix", "path": "/run/vfu"}, "device": "d0"})", &error_abort);
    // The address is a separate allocation behind a pointer, so the test stops here if it is null
    // and does not go on to dereference it.
    ASSERT_NE(props->socket, nullptr);
    EXPECT_EQ(props->socket->type, SOCKET_ADDRESS_TYPE_UNIX);
    // The type selects the union branch, so y_unix may be read only once the type is known to be
    // unix.
    EXPECT_STREQ(props->socket->u.y_unix.path, "/run/vfu");
    yapi_free_VfioUserServerProperties(props);

    // The error for a nested member gives the path from the outer object, "socket.path", and not
    // just "path".
    EXPECT_EQ(read_error(visit_type_VfioUserServerProperties,
                         R"({"socket": {"type": "unix"}, "device": "d0"})"),
              "Parameter 'socket.path' is missing");
}

TEST(SchemaObjectProperties, keyword_member_keeps_its_wire_name)
{
    // "if" is a C++ keyword, so the field is y_if. The renaming must stay inside the program: both
    // the reader and the writer use "if".
    CanHostSocketcanProperties *can =
        read_json(visit_type_CanHostSocketcanProperties, R"({"if": "can0", "canbus": "b0"})",
                  &error_abort);
    EXPECT_STREQ(can->y_if, "can0");
    EXPECT_TRUE(same_json(write_value(visit_type_CanHostSocketcanProperties, can),
                          R"({"if": "can0", "canbus": "b0"})"));
    yapi_free_CanHostSocketcanProperties(can);
}

TEST(SchemaObjectProperties, key_value_text_reads_sizes_and_flags)
{
    // The second argument is null, so no key is implied and each part must be written as
    // key=value. The key host-nodes.0 addresses element 0 of the list.
    Visitor *v = yobject_input_visitor_new_str("size=1G,prealloc=on,host-nodes.0=2", nullptr,
                                               &error_abort);
    MemoryBackendProperties *mem = nullptr;
    ASSERT_TRUE(visit_type_MemoryBackendProperties(v, nullptr, &mem, &error_abort));
    // The visitor is freed before the record is looked at, so the record must not depend on it.
    visit_free(v);
    // The suffix G stands for 2^30, so 1G is 1073741824 bytes.
    EXPECT_EQ(mem->size, UINT64_C(1) << 30);
    EXPECT_TRUE(mem->has_prealloc && mem->prealloc);
    // The flag and the list head are both asserted, since the next lines dereference the head.
    ASSERT_TRUE(mem->has_host_nodes && mem->host_nodes);
    EXPECT_EQ(mem->host_nodes->value, 2);
    EXPECT_EQ(mem->host_nodes->next, nullptr);
    yapi_free_MemoryBackendProperties(mem);
}

class SchemaObjectOptions : public testing::Test {
protected:
    // The policy starts out accepting. Tests here switch single settings on it, and each test gets
    // its own copy.
    CompatibilityPolicy policy = {};
};

TEST_F(SchemaObjectOptions, type_without_properties_takes_only_the_base)
{
    // This type has no members of its own, so the tag and the id make up the complete object.
    ObjectOptions *opts = read_json(visit_type_ObjectOptions,
                                    R"({"yom-type": "can-bus", "id": "bus0"})", &error_abort);
    EXPECT_EQ(opts->yom_type, OBJECT_TYPE_CAN_BUS);
    EXPECT_STREQ(opts->id, "bus0");
    EXPECT_TRUE(same_json(write_value(visit_type_ObjectOptions, opts),
                          R"({"yom-type": "can-bus", "id": "bus0"})"));
    yapi_free_ObjectOptions(opts);

    // The size would be valid for a memory backend, but the tag selects a type without it, and the
    // extra member is refused.
    EXPECT_EQ(read_error(visit_type_ObjectOptions,
                         R"({"yom-type": "pef-guest", "id": "g", "size": 1})"),
              "Parameter 'size' is unexpected");
    // The id belongs to the common part and is required even for a type that has no properties.
    EXPECT_EQ(read_error(visit_type_ObjectOptions, R"({"yom-type": "s390-pv-guest"})"),
              "Parameter 'id' is missing");
}

TEST_F(SchemaObjectOptions, branch_members_stand_beside_type_and_id)
{
    static const char JSON[] = R"({"yom-type": "main-loop", "id": "ml", "thread-pool-max": 8})";

    ObjectOptions *opts = read_json(visit_type_ObjectOptions, JSON, &error_abort);
    EXPECT_EQ(opts->yom_type, OBJECT_TYPE_MAIN_LOOP);
    // The union is read through the branch that yom_type names, which is why the tag is checked
    // just before. On the wire there is no nested object: thread-pool-max stands next to id, and
    // the round trip below must give the same flat form.
    const MainLoopProperties &ml = opts->u.main_loop;
    EXPECT_TRUE(ml.has_thread_pool_max);
    EXPECT_EQ(ml.thread_pool_max, 8);
    EXPECT_FALSE(ml.has_aio_max_batch || ml.has_thread_pool_min);
    EXPECT_TRUE(same_json(write_value(visit_type_ObjectOptions, opts), JSON));
    yapi_free_ObjectOptions(opts);
}

TEST_F(SchemaObjectOptions, thread_context_affinity_lists)
{
    ObjectOptions *opts = read_json(
        visit_type_ObjectOptions,
        R"({"yom-type": "thread-context", "id": "tc", "cpu-affinity": []})", &error_abort);
    // Inside the union the rule for optional lists is the same as for the record alone: flag set
    // and pointer null means an empty list.
    EXPECT_TRUE(opts->u.thread_context.has_cpu_affinity);
    EXPECT_EQ(opts->u.thread_context.cpu_affinity, nullptr);
    EXPECT_FALSE(opts->u.thread_context.has_node_affinity);
    EXPECT_TRUE(same_json(write_value(visit_type_ObjectOptions, opts),
                          R"({"yom-type": "thread-context", "id": "tc", "cpu-affinity": []})"));
    yapi_free_ObjectOptions(opts);

    // Without the member the flag in the branch must be false, so that the output has no empty
    // list that was never given.
    opts = read_json(visit_type_ObjectOptions, R"({"yom-type": "thread-context", "id": "tc"})",
                     &error_abort);
    EXPECT_FALSE(opts->u.thread_context.has_cpu_affinity);
    EXPECT_TRUE(same_json(write_value(visit_type_ObjectOptions, opts),
                          R"({"yom-type": "thread-context", "id": "tc"})"));
    yapi_free_ObjectOptions(opts);
}

TEST_F(SchemaObjectOptions, branch_decides_the_members)
{
    static const struct {
        const char *json;
        const char *error;
    } cases[] = {
        {R"({"yom-type": "pr-manager-helper", "id": "pr"})", "Parameter 'path' is missing"},
        {R"({"yom-type": "memory-backend-ram", "id": "m"})", "Parameter 'size' is missing"},
        {R"({"yom-type": "memory-backend-ram", "id": "m", "size": 1, "mem-path": "/m"})",
         "Parameter 'mem-path' is unexpected"},
        {R"({"yom-type": "authz-list-file", "id": "a", "filename": "/f"})",
         "Parameter 'yom-type' does not accept value 'authz-list-file'"},
        {R"({"yom-type": "tls-cipher-suites", "id": "t", "username": "u"})",
         "Parameter 'username' is unexpected"},
    };
    // The rows cover a required member of the branch being absent, a member that belongs to
    // another type (mem-path is refused for the RAM backend), and a misspelt tag. The tag error
    // names yom-type, as no branch can be chosen from it.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(read_error(visit_type_ObjectOptions, c.json), c.error);
    }

    // This is the accepted spelling of the tag that the table above refuses with one more hyphen.
    ObjectOptions *opts = read_json(
        visit_type_ObjectOptions,
        R"({"yom-type": "authz-listfile", "id": "a", "filename": "/etc/acl", "refresh": true})",
        &error_abort);
    EXPECT_EQ(opts->yom_type, OBJECT_TYPE_AUTHZ_LISTFILE);
    EXPECT_STREQ(opts->u.authz_listfile.filename, "/etc/acl");
    EXPECT_TRUE(opts->u.authz_listfile.has_refresh && opts->u.authz_listfile.refresh);
    yapi_free_ObjectOptions(opts);

    // The format is only recorded next to the data. Reading does not decode anything, so data must
    // come back as the same text.
    opts = read_json(visit_type_ObjectOptions,
                     R"({"yom-type": "secret", "id": "s", "format": "base64", "data": "eA=="})",
                     &error_abort);
    EXPECT_TRUE(opts->u.secret.has_format);
    EXPECT_EQ(opts->u.secret.format, YCRYPTO_SECRET_FORMAT_BASE64);
    EXPECT_STREQ(opts->u.secret.data, "eA==");
    yapi_free_ObjectOptions(opts);
}

TEST_F(SchemaObjectOptions, unstable_types_fail_under_a_rejecting_policy)
{
    static const struct {
        const char *json;
        const char *error;
    } cases[] = {
        {R"({"yom-type": "x-remote-object", "id": "r", "fd": "3", "devid": "d"})",
         "Unstable value x-remote-object disabled by policy"},
        {R"({"yom-type": "x-vfio-user-server", "id": "v", "device": "d",
             "socket": {"type": "fd", "str": "4"}})",
         "Unstable value x-vfio-user-server disabled by policy"},
    };
    // The first read in each pass needs the accepting policy and the second a rejecting one, so
    // the loop changes the shared policy and puts it back at the end. Without that, the first read
    // of the second row would fail.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        ObjectOptions *opts =
            read_json(visit_type_ObjectOptions, c.json, &error_abort, &policy);
        // The accepted object must also survive a round trip, which shows that the input was
        // complete and that the later error is due to the policy alone.
        EXPECT_TRUE(same_json(write_value(visit_type_ObjectOptions, opts), c.json));
        yapi_free_ObjectOptions(opts);

        policy.unstable_input = COMPAT_POLICY_INPUT_REJECT;
        // The error speaks of an unstable value and not of a parameter, because it is the tag's
        // enum value that carries the feature.
        EXPECT_EQ(read_error(visit_type_ObjectOptions, c.json, &policy), c.error);
        policy.unstable_input = COMPAT_POLICY_INPUT_ACCEPT;
    }
}

TEST_F(SchemaObjectOptions, branch_members_with_features_follow_the_policy)
{
    static const char THROTTLE[] =
        R"({"yom-type": "throttle-group", "id": "tg", "x-iops-total": 100})";
    static const char RNG[] = R"({"yom-type": "rng-builtin", "id": "rng", "opened": true})";

    // The unstable setting is still on when the deprecated one is added below. That does not
    // disturb the second check, whose input has no unstable member.
    policy.unstable_input = COMPAT_POLICY_INPUT_REJECT;
    EXPECT_EQ(read_error(visit_type_ObjectOptions, THROTTLE, &policy),
              "Unstable parameter x-iops-total disabled by policy");
    policy.deprecated_input = COMPAT_POLICY_INPUT_REJECT;
    EXPECT_EQ(read_error(visit_type_ObjectOptions, RNG, &policy),
              "Deprecated parameter opened disabled by policy");

    // No policy is passed for these reads, since the one in the fixture now rejects both members.
    // The objects therefore hold them, with their flags set, ready for the output check.
    ObjectOptions *tg = read_json(visit_type_ObjectOptions, THROTTLE, &error_abort);
    EXPECT_TRUE(tg->u.throttle_group.has_x_iops_total);
    ObjectOptions *rng = read_json(visit_type_ObjectOptions, RNG, &error_abort);
    EXPECT_TRUE(rng->u.rng_builtin.has_opened);

    policy.unstable_output = COMPAT_POLICY_OUTPUT_HIDE;
    policy.deprecated_output = COMPAT_POLICY_OUTPUT_HIDE;
    // Only the members with features disappear. The tag and the id remain, so the result is still
    // a valid object of its type.
    EXPECT_TRUE(same_json(write_value(visit_type_ObjectOptions, tg, &policy),
                          R"({"yom-type": "throttle-group", "id": "tg"})"));
    EXPECT_TRUE(same_json(write_value(visit_type_ObjectOptions, rng, &policy),
                          R"({"yom-type": "rng-builtin", "id": "rng"})"));
    yapi_free_ObjectOptions(tg);
    yapi_free_ObjectOptions(rng);
}

TEST_F(SchemaObjectOptions, key_value_text_names_the_type_first)
{
    // "yom-type" is the implied key, so the first part, which has no equals sign, becomes its
    // value. The remaining parts need their keys.
    Visitor *v = yobject_input_visitor_new_str("memory-backend-ram,id=mem0,size=2M,share=on",
                                               "yom-type", &error_abort);
    ObjectOptions *opts = nullptr;
    ASSERT_TRUE(visit_type_ObjectOptions(v, nullptr, &opts, &error_abort));
    visit_free(v);
    EXPECT_EQ(opts->yom_type, OBJECT_TYPE_MEMORY_BACKEND_RAM);
    EXPECT_STREQ(opts->id, "mem0");
    // 2M is 2 times 2^20, that is 2097152 bytes.
    EXPECT_EQ(opts->u.memory_backend_ram.size, UINT64_C(2) << 20);
    EXPECT_TRUE(opts->u.memory_backend_ram.has_share && opts->u.memory_backend_ram.share);
    yapi_free_ObjectOptions(opts);
}

} // namespace

} // namespace schema_yom_test
