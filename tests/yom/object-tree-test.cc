/*
 * The composition tree: child properties, detaching, walking, the root and
 * its containers, canonical paths and path resolution.
 *
 * Every test builds its objects under its own container below the root and
 * detaches it at the end, so the root keeps exactly its three standard
 * containers between tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "tests/support/error.h"
#include "tests/support/yom.h"
#include "yom/object.h"

namespace object_tree_test {

namespace {

// Filled by the unparent hooks in detach order and cleared by SetUp. An entry may point to an
// object that has since been freed, so tests compare these pointers and must not dereference them.
std::vector<Object *> unparented;

void leaf_unparent(Object *obj)
{
    unparented.push_back(obj);
}

// Set on tree-leaf alone. tree-leaf-sub has no class_init, so a hook call on one of its objects
// shows that the class field was inherited.
void leaf_class_init(ObjectClass *klass, void *)
{
    klass->unparent = leaf_unparent;
}

/* An unparent hook that detaches its object once more. */
void reentrant_unparent(Object *obj)
{
    unparented.push_back(obj);
    object_unparent(obj);
}

void reentrant_class_init(ObjectClass *klass, void *)
{
    klass->unparent = reentrant_unparent;
}

void register_tree_types(void)
{
    // tree-other and the plain containers have no recording hook, so detaching one of them adds
    // nothing to unparented.
    static const TypeInfo infos[] = {
        {.name = "tree-leaf", .parent = TYPE_OBJECT, .class_init = leaf_class_init},
        {.name = "tree-leaf-sub", .parent = "tree-leaf"},
        {.name = "tree-other", .parent = TYPE_OBJECT},
        {.name = "tree-reentrant", .parent = TYPE_OBJECT, .class_init = reentrant_class_init},
    };
    type_register_static_array(infos, G_N_ELEMENTS(infos));
}

// Returns 0 because a non-zero result would end the walk early. opaque must point to a
// std::vector<std::string>.
int collect_child(Object *child, void *opaque)
{
    ((std::vector<std::string> *)opaque)->push_back(object_get_canonical_path_component(child));
    return 0;
}

// Lists direct children only. The result is a set, so comparisons do not depend on the order in
// which the walk visits the children.
std::set<std::string> child_names(Object *obj)
{
    std::vector<std::string> names;
    object_child_foreach(obj, collect_child, &names);
    return std::set<std::string>(names.begin(), names.end());
}

/* Adds a new object of type under parent, held only by the parent. */
Object *add_new(Object *parent, const char *name, const char *type)
{
    // The count goes from 1 (object_new) to 2 (the parent's reference) and back to 1. The returned
    // pointer is therefore borrowed and is valid only while the object stays attached or someone
    // else holds a reference.
    Object *obj = object_new(type);
    object_property_add_child(parent, name, obj);
    object_unref(obj);
    return obj;
}

} // namespace

module_init(register_tree_types, MODULE_INIT_OBJECT_TYPE)

    class ObjectTreeTest : public testing::Test {
protected:
    void SetUp() override
    {
        yom_test_init();
        unparented.clear();
        // The name is part of the expected paths, such as "/tree-test/a/b", so renaming the
        // container means changing those strings too.
        base_ = object_property_add_new_container(object_get_root(), "tree-test");
    }
    // Leaves still below the container may run their hooks here, after the test body. SetUp's
    // clear keeps those entries out of the next test.
    void TearDown() override { object_unparent(base_); }

    Object *base_;
};

using ObjectTreeDeathTest = ObjectTreeTest;

TEST_F(ObjectTreeTest, root_has_the_three_standard_containers)
{
    Object *root = object_get_root();
    EXPECT_EQ(object_get_root(), root);
    // The comparison is exact: "tree-test" is the fixture's own container, and an object left
    // below the root by another test would fail here.
    EXPECT_EQ(child_names(root),
              (std::set<std::string>{"chardevs", "objects", "backend", "tree-test"}));
    for (const char *name : {"chardevs", "objects", "backend"}) {
        Object *container = object_get_container(name);
        ASSERT_NE(object_dynamic_cast(container, TYPE_CONTAINER), nullptr);
        EXPECT_EQ(container->parent, root);
        EXPECT_TRUE(child_names(container).empty()) << name;
    }
    EXPECT_EQ(object_get_objects_root(), object_get_container("objects"));
    g_autofree char *path = object_get_canonical_path(object_get_objects_root());
    EXPECT_STREQ(path, "/objects");

    /* The internal root is a second container attached nowhere. */
    Object *internal = object_get_internal_root();
    EXPECT_EQ(object_get_internal_root(), internal);
    EXPECT_NE(internal, root);
    EXPECT_EQ(internal->parent, nullptr);
    // Having no parent is not enough to be "/". Only the tree's own root has that path, so this
    // second root has none.
    EXPECT_EQ(object_get_canonical_path(internal), nullptr);
}

TEST_F(ObjectTreeDeathTest, missing_or_wrong_containers_abort)
{
    // Both lookups below end in the same container check, one because the name is absent and the
    // other because the child has a different type.
    add_new(object_get_root(), "not-a-container", "tree-leaf");
    EXPECT_DEATH(object_get_container("nope"),
                 "object_dynamic_cast\\(container, TYPE_CONTAINER\\)");
    EXPECT_DEATH(object_get_container("not-a-container"), "TYPE_CONTAINER");
    // This object hangs from the root and not from base_, so TearDown would not remove it. The
    // death statements ran in child processes and left it attached here.
    object_unparent(object_resolve_path_component(object_get_root(), "not-a-container"));
}

TEST_F(ObjectTreeTest, canonical_paths)
{
    g_autofree char *root_path = object_get_canonical_path(object_get_root());
    EXPECT_STREQ(root_path, "/");
    Object *a = add_new(base_, "a", TYPE_CONTAINER);
    Object *b = add_new(a, "b", "tree-leaf");
    // The full path is a new string that the caller frees, while the last component is read below
    // without taking ownership.
    g_autofree char *path = object_get_canonical_path(b);
    EXPECT_STREQ(path, "/tree-test/a/b");
    EXPECT_STREQ(object_get_canonical_path_component(b), "b");

    ObjectRef detached(object_new("tree-leaf"));
    // A null result means "not in the tree" and is not an error, so callers have to check it
    // before using the path as a string.
    EXPECT_EQ(object_get_canonical_path(detached.get()), nullptr);
    EXPECT_EQ(object_get_canonical_path_component(detached.get()), nullptr);

    /* Below a detached object there is no path either. */
    Object *under = add_new(detached.get(), "under", "tree-leaf");
    EXPECT_EQ(object_get_canonical_path(under), nullptr);
    // The component needs only the direct parent, whereas the full path needs an unbroken chain up
    // to the root.
    EXPECT_STREQ(object_get_canonical_path_component(under), "under");
}

TEST_F(ObjectTreeTest, child_property_reads_as_the_child_path_and_has_no_setter)
{
    Object *leaf = add_new(base_, "leaf", "tree-leaf");
    // The property's type is built from the type of the child: "child<" plus "tree-leaf" plus ">".
    EXPECT_STREQ(object_property_get_type(base_, "leaf", &error_abort), "child<tree-leaf>");
    g_autofree char *text = object_property_get_str(base_, "leaf", &error_abort);
    EXPECT_STREQ(text, "/tree-test/leaf");

    ErrorCatch e;
    EXPECT_FALSE(object_property_set_str(base_, "leaf", "/objects", &e.err));
    EXPECT_EQ(e.text(), "Property 'container.leaf' is not writable");
    // Of these three names only a child property resolves. An existing property of another kind
    // gives null, just like an unknown name. This line also shows that the refused write left the
    // child in place.
    EXPECT_EQ(object_resolve_path_component(base_, "leaf"), leaf);
    EXPECT_EQ(object_resolve_path_component(base_, "type"), nullptr) << "no resolve hook";
    EXPECT_EQ(object_resolve_path_component(base_, "nope"), nullptr);
}

TEST_F(ObjectTreeTest, adding_takes_a_reference_and_a_duplicate_leaves_the_child_alone)
{
    ObjectRef child(object_new("tree-leaf"));
    EXPECT_NE(object_property_try_add_child(base_, "c", child.get(), &error_abort), nullptr);
    // One reference belongs to the ObjectRef, which took over the one from object_new, and one to
    // the parent.
    EXPECT_EQ(child->ref, 2u);
    EXPECT_EQ(child->parent, base_);

    ObjectRef second(object_new("tree-leaf"));
    ErrorCatch e;
    // A failed add must leave the newcomer untouched. Its count stays 1 and its parent null, so
    // the caller still owns it and can add it under another name.
    EXPECT_EQ(object_property_try_add_child(base_, "c", second.get(), &e.err), nullptr);
    EXPECT_EQ(e.text(), "attempt to add duplicate property 'c' to object (type 'container')");
    EXPECT_EQ(second->ref, 1u);
    EXPECT_EQ(second->parent, nullptr);
}

TEST_F(ObjectTreeDeathTest, adding_an_attached_child_aborts)
{
    Object *leaf = add_new(base_, "leaf", "tree-leaf");
    // The name "again" is free, so it is the child's existing parent that trips the assertion. An
    // object has at most one parent and must be detached before it can move.
    EXPECT_DEATH(object_property_add_child(base_, "again", leaf), "!child->parent");
}

TEST_F(ObjectTreeTest, unparent_runs_the_hook_and_drops_the_parent_reference)
{
    ObjectRef kept(object_new("tree-leaf-sub"));
    object_property_add_child(base_, "kept", kept.get());
    // The count drops from 2 to 1, so the object outlives its detachment and its fields can still
    // be checked.
    object_unparent(kept.get());
    EXPECT_EQ(unparented, (std::vector<Object *>{kept.get()})) << "inherited hook";
    EXPECT_EQ(kept->parent, nullptr);
    EXPECT_EQ(kept->ref, 1u);
    EXPECT_EQ(object_property_find(base_, "kept"), nullptr);

    /* Without a parent nothing happens. */
    object_unparent(kept.get());
    // The size is still 1 from the first detachment, so the hook does not run for an object
    // without a parent.
    EXPECT_EQ(unparented.size(), 1u);

    /* Held only by its parent: finalised on the spot (ASan sees any later use). */
    Object *only = add_new(base_, "only", TYPE_CONTAINER);
    Object *grandchild = add_new(only, "g", "tree-leaf");
    // Dropping the parent's reference takes the container from 1 to 0. Its finalisation detaches
    // the grandchild, whose hook adds the second entry. The container itself has no recording
    // hook, so it does not appear in the list.
    object_unparent(only);
    EXPECT_EQ(unparented, (std::vector<Object *>{kept.get(), grandchild}))
        << "finalising a parent releases its children";
    EXPECT_TRUE(child_names(base_).empty());
}

TEST_F(ObjectTreeTest, unparent_hook_that_unparents_again_releases_once)
{
    ObjectRef kept(object_new("tree-reentrant"));
    object_property_add_child(base_, "r", kept.get());
    // The hook calls object_unparent on the same object while this call is still running. One
    // entry in the list shows that the hook is not entered again, and a count of 1 shows that the
    // parent's reference was dropped once, from 2 to 1.
    object_unparent(kept.get());
    EXPECT_EQ(unparented, (std::vector<Object *>{kept.get()}));
    EXPECT_EQ(kept->parent, nullptr);
    EXPECT_EQ(kept->ref, 1u);
    EXPECT_EQ(object_property_find(base_, "r"), nullptr);

    /* Held by the parent alone: finalised once, inside the nested call's wake. */
    Object *lone = add_new(base_, "lone", "tree-reentrant");
    object_unparent(lone);
    // One entry comes from kept and one from lone. A second release of lone would touch an object
    // that is already gone.
    EXPECT_EQ(unparented.size(), 2u);
    EXPECT_TRUE(child_names(base_).empty());
}

TEST_F(ObjectTreeTest, deleting_the_child_property_detaches_the_child)
{
    ObjectRef child(object_new("tree-other"));
    object_property_add_child(base_, "c", child.get());
    // Removing the property is another way to detach: the link is cleared and the count falls from
    // 2 to 1, as with object_unparent.
    object_property_del(base_, "c");
    EXPECT_EQ(child->parent, nullptr);
    EXPECT_EQ(child->ref, 1u);
}

namespace {

// Returns 0 on the first call and 77 on the second. The value only has to be non-zero and
// recognisable, so that a test can tell that the walk hands back the callback's own result.
int stop_at_second(Object *, void *opaque)
{
    int *seen = (int *)opaque;
    return ++*seen == 2 ? 77 : 0;
}

int record_path(Object *child, void *opaque)
{
    // The path is null for an object outside the tree, and a std::string cannot be built from
    // null, so walks using this callback must start at or below the root.
    g_autofree char *path = object_get_canonical_path(child);
    ((std::vector<std::string> *)opaque)->push_back(path);
    return 0;
}

} // namespace

TEST_F(ObjectTreeTest, foreach_stops_at_the_first_non_zero_result)
{
    for (const char *name : {"x", "y", "z"}) {
        add_new(base_, name, "tree-leaf");
    }
    // An ordinary property with neither getter nor setter. The walks must skip it, which the final
    // comparison of names confirms.
    object_property_add_str(base_, "not-a-child", NULL, NULL);
    int seen = 0;
    EXPECT_EQ(object_child_foreach(base_, stop_at_second, &seen), 77);
    EXPECT_EQ(seen, 2);
    seen = 0;
    // The three leaves have no children, so the recursive walk must also stop after two calls.
    EXPECT_EQ(object_child_foreach_recursive(base_, stop_at_second, &seen), 77);
    EXPECT_EQ(seen, 2);
    EXPECT_EQ(child_names(base_), (std::set<std::string>{"x", "y", "z"}));
}

TEST_F(ObjectTreeTest, recursive_walk_visits_each_object_before_its_descendants)
{
    Object *a = add_new(base_, "a", TYPE_CONTAINER);
    Object *b = add_new(a, "b", TYPE_CONTAINER);
    add_new(b, "c", "tree-leaf");
    add_new(base_, "d", "tree-leaf");

    std::vector<std::string> paths;
    // The starting object is not visited itself: the four paths are a, b, c and d, without
    // /tree-test.
    EXPECT_EQ(object_child_foreach_recursive(base_, record_path, &paths), 0);
    ASSERT_EQ(paths.size(), 4u);
    // Gives the index of a path, or 4 (the size) when the path is missing.
    auto pos = [&](const char *p) {
        return std::find(paths.begin(), paths.end(), p) - paths.begin();
    };
    EXPECT_LT(pos("/tree-test/a"), pos("/tree-test/a/b"));
    // c is the only object below b, so a depth-first walk puts it directly after b. If b were
    // missing, its index would be 4 and this would demand an impossible index of 5.
    EXPECT_EQ(pos("/tree-test/a/b") + 1, pos("/tree-test/a/b/c"));
    // Siblings have no promised order, so this only checks that d was visited at all.
    EXPECT_LT(pos("/tree-test/d"), 4);
}

TEST_F(ObjectTreeTest, absolute_paths_resolve_by_type_and_skip_empty_components)
{
    Object *objects = object_get_objects_root();
    // Starts as true so that the false below must have been written by the call.
    bool ambiguous = true;
    EXPECT_EQ(object_resolve_path_type("/objects", TYPE_CONTAINER, &ambiguous), objects);
    EXPECT_FALSE(ambiguous);
    EXPECT_EQ(object_resolve_path("/", NULL), object_get_root());

    Object *a = add_new(base_, "a", TYPE_CONTAINER);
    Object *leaf = add_new(a, "leaf", "tree-leaf");
    EXPECT_EQ(object_resolve_path("/tree-test//a///leaf", NULL), leaf);
    EXPECT_EQ(object_resolve_path_type("/tree-test/a/leaf", "tree-leaf", NULL), leaf);
    // The path names an existing object, but one of another type counts as not found.
    EXPECT_EQ(object_resolve_path_type("/tree-test/a/leaf", TYPE_CONTAINER, NULL), nullptr);
    EXPECT_EQ(object_resolve_path("/tree-test/nope", NULL), nullptr);
    // "type" is a property of the leaf but not a child, so a path cannot pass through it.
    EXPECT_EQ(object_resolve_path("/tree-test/a/leaf/type", NULL), nullptr);

    EXPECT_EQ(object_resolve_path_at(base_, "a/leaf"), leaf);
    // A leading slash makes the search start at the root, whatever object is passed. The leaf has
    // no children that could match.
    EXPECT_EQ(object_resolve_path_at(leaf, "/tree-test/a"), a);
    EXPECT_EQ(object_resolve_path_at(a, "nope"), nullptr);
}

TEST_F(ObjectTreeTest, partial_paths_match_anywhere_and_two_matches_are_ambiguous)
{
    bool ambiguous = true;
    EXPECT_EQ(object_resolve_path_type("objects", TYPE_CONTAINER, &ambiguous),
              object_get_objects_root());
    EXPECT_FALSE(ambiguous);

    Object *deep = add_new(base_, "deep", TYPE_CONTAINER);
    add_new(deep, "objects", TYPE_CONTAINER);
    // Two containers now end in "objects", /objects and /tree-test/deep/objects. The result is
    // null as for a missing path, and only the flag tells the two cases apart.
    EXPECT_EQ(object_resolve_path_type("objects", TYPE_CONTAINER, &ambiguous), nullptr);
    EXPECT_TRUE(ambiguous);
    // One more leading component is enough to single out the nested container.
    EXPECT_EQ(object_resolve_path_type("deep/objects", TYPE_CONTAINER, &ambiguous),
              object_resolve_path_component(deep, "objects"));
    EXPECT_FALSE(ambiguous);
}

TEST_F(ObjectTreeTest, partial_match_of_another_type_is_not_counted)
{
    Object *p = add_new(base_, "p", TYPE_CONTAINER);
    Object *q = add_new(base_, "q", TYPE_CONTAINER);
    Object *leaf = add_new(p, "twin", "tree-leaf");
    add_new(q, "twin", "tree-other");

    bool ambiguous = true;
    // Both twins match by name, but the one under q is a tree-other. The type filter drops it
    // before matches are counted, so a single match remains.
    EXPECT_EQ(object_resolve_path_type("twin", "tree-leaf", &ambiguous), leaf);
    EXPECT_FALSE(ambiguous);
    // Both twins derive from TYPE_OBJECT, so with this wider filter the same name becomes
    // ambiguous.
    EXPECT_EQ(object_resolve_path_type("twin", TYPE_OBJECT, &ambiguous), nullptr);
    EXPECT_TRUE(ambiguous);
    // The untyped lookup also finds two. Passing NULL for the flag is allowed, but then the caller
    // cannot tell ambiguous from missing.
    EXPECT_EQ(object_resolve_path("twin", NULL), nullptr);
}

TEST_F(ObjectTreeTest, single_object_of_a_type)
{
    ErrorCatch e;
    EXPECT_EQ(object_resolve_type_unambiguous("tree-leaf-sub", &e.err), nullptr);
    EXPECT_EQ(e.text(), "No object found of type tree-leaf-sub");

    Object *first = add_new(base_, "first", "tree-leaf-sub");
    EXPECT_EQ(object_resolve_type_unambiguous("tree-leaf-sub", &error_abort), first);

    Object *nest = add_new(base_, "nest", TYPE_CONTAINER);
    // Placed one level deeper than the first, so finding it shows that the search covers the whole
    // tree and not just siblings.
    add_new(nest, "second", "tree-leaf-sub");
    // The error slot has to be empty again before another failing call can store into it.
    e.clear();
    EXPECT_EQ(object_resolve_type_unambiguous("tree-leaf-sub", &e.err), nullptr);
    EXPECT_EQ(e.text(), "More than one object of type tree-leaf-sub");
}

} // namespace object_tree_test
