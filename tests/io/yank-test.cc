/*
 * The yank registry on one thread: which instances collide, copies kept
 * and handed out, the all-or-nothing yank of a list, the order functions
 * run in, the order query lists instances in, and the misuses that stop
 * the program.
 */
#include "io/yank.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/error.h"
#include "tests/support/yank-instance.h"
#include "io/yank-messages.h"

namespace yank_test {

namespace {

/* What the yank functions of a test saw, in call order. */
std::vector<std::string> yanked;

void note_yank(void *opaque)
{
    yanked.push_back((const char *)opaque);
}

void note_yank_again(void *opaque)
{
    yanked.push_back(std::string("again:") + (const char *)opaque);
}

class Yank : public testing::Test {
protected:
    void SetUp() override { yanked.clear(); }
    /* Every test leaves the process-wide registry empty. */
    void TearDown() override { EXPECT_EQ(ymp_query_yank(&error_abort), nullptr); }

    Error *err_ = nullptr;
};

TEST_F(Yank, equal_instances_collide)
{
    const struct {
        const char *what;
        YankInstanceRef first, second;
        bool collide;
    } cases[] = {
        {"same node", yank_block_node("n0"), yank_block_node("n0"), true},
        {"other node", yank_block_node("n0"), yank_block_node("n1"), false},
        {"same device", yank_chardev("c0"), yank_chardev("c0"), true},
        {"other device", yank_chardev("c0"), yank_chardev("c1"), false},
        {"node and device of one name", yank_block_node("x"), yank_chardev("x"), false},
        {"two migrations", yank_migration(), yank_migration(), true},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(yank_register_instance(c.first.get(), &err_)) << c.what;
        EXPECT_EQ(yank_register_instance(c.second.get(), &err_), !c.collide) << c.what;
        EXPECT_EQ(take_error(err_), c.collide ? YANK_MSG_DUPLICATE : TEST_NO_ERROR) << c.what;
        if (!c.collide) {
            yank_unregister_instance(c.second.get());
        }
        yank_unregister_instance(c.first.get());
    }
}

TEST_F(Yank, the_registry_keeps_its_own_copy)
{
    YankInstanceRef node = yank_block_node("disk0");
    ASSERT_TRUE(yank_register_instance(node.get(), &err_));
    node.reset();

    YankInstanceListRef listed(ymp_query_yank(&err_));
    EXPECT_EQ(yank_list_texts(listed.get()), std::vector<std::string>{"block-node:disk0"});
    /* The copy handed out is the caller's to free, not the registry's. */
    listed.reset();
    listed.reset(ymp_query_yank(&err_));
    EXPECT_EQ(yank_list_texts(listed.get()), std::vector<std::string>{"block-node:disk0"});
    yank_unregister_instance(yank_block_node("disk0").get());
}

TEST_F(Yank, query_lists_in_registration_order)
{
    EXPECT_EQ(ymp_query_yank(&err_), nullptr);
    YankInstanceRef x = yank_chardev("x"), y = yank_block_node("y"), m = yank_migration();
    for (const YankInstance *i : {x.get(), y.get(), m.get()}) {
        ASSERT_TRUE(yank_register_instance(i, &err_));
    }

    YankInstanceListRef listed(ymp_query_yank(&err_));
    EXPECT_EQ(yank_list_texts(listed.get()),
              (std::vector<std::string>{"chardev:x", "block-node:y", "migration"}));
    EXPECT_EQ(err_, nullptr);
    for (const YankInstance *i : {x.get(), y.get(), m.get()}) {
        yank_unregister_instance(i);
    }
}

TEST_F(Yank, functions_run_newest_first_instance_by_instance)
{
    YankInstanceRef x = yank_block_node("x"), y = yank_chardev("y");
    ASSERT_TRUE(yank_register_instance(x.get(), &err_));
    ASSERT_TRUE(yank_register_instance(y.get(), &err_));
    char a[] = "a", b[] = "b", c[] = "c", d[] = "d";
    yank_register_function(x.get(), note_yank, a);
    yank_register_function(x.get(), note_yank, b);
    yank_register_function(x.get(), note_yank_again, c);
    yank_register_function(y.get(), note_yank, d);

    BorrowedYankList list({y.get(), x.get()});
    ymp_yank(list.get(), &err_);
    EXPECT_EQ(err_, nullptr);
    EXPECT_EQ(yanked, (std::vector<std::string>{"d", "again:c", "b", "a"}));

    yank_unregister_function(x.get(), note_yank, a);
    yank_unregister_function(x.get(), note_yank, b);
    yank_unregister_function(x.get(), note_yank_again, c);
    yank_unregister_function(y.get(), note_yank, d);
    yank_unregister_instance(x.get());
    yank_unregister_instance(y.get());
}

TEST_F(Yank, a_pair_registered_twice_runs_twice_until_unregistered_once)
{
    YankInstanceRef m = yank_migration();
    ASSERT_TRUE(yank_register_instance(m.get(), &err_));
    char p[] = "p";
    yank_register_function(m.get(), note_yank, p);
    yank_register_function(m.get(), note_yank, p);
    BorrowedYankList list({m.get()});

    ymp_yank(list.get(), &err_);
    EXPECT_EQ(yanked, (std::vector<std::string>{"p", "p"}));
    yank_unregister_function(m.get(), note_yank, p);
    yanked.clear();
    ymp_yank(list.get(), &err_);
    EXPECT_EQ(yanked, std::vector<std::string>{"p"});
    EXPECT_EQ(err_, nullptr);

    yank_unregister_function(m.get(), note_yank, p);
    yank_unregister_instance(m.get());
}

TEST_F(Yank, a_list_with_an_unknown_instance_yanks_nothing)
{
    YankInstanceRef known = yank_block_node("known"), unknown = yank_block_node("unknown");
    ASSERT_TRUE(yank_register_instance(known.get(), &err_));
    char k[] = "k";
    yank_register_function(known.get(), note_yank, k);

    ErrorCatch e;
    BorrowedYankList list({known.get(), unknown.get()});
    ymp_yank(list.get(), &e.err);
    EXPECT_EQ(e.text(), YANK_MSG_NOT_FOUND);
    EXPECT_EQ(e.err_class(), ERROR_CLASS_DEVICE_NOT_FOUND);
    EXPECT_TRUE(yanked.empty());

    /* An empty list yanks nothing and is no error. */
    ymp_yank(nullptr, &err_);
    EXPECT_EQ(err_, nullptr);
    EXPECT_TRUE(yanked.empty());

    yank_unregister_function(known.get(), note_yank, k);
    yank_unregister_instance(known.get());
}

/* ---- Misuse stops the program ---- */

using YankDeathTest = Yank;

TEST_F(YankDeathTest, unregistering_an_instance_that_still_has_functions)
{
    EXPECT_DEATH(
        {
            YankInstanceRef node = yank_block_node("busy");
            yank_register_instance(node.get(), &error_abort);
            yank_register_function(node.get(), note_yank, nullptr);
            yank_unregister_instance(node.get());
        },
        "YLIST_EMPTY");
}

TEST_F(YankDeathTest, unregistering_a_pair_that_is_not_registered)
{
    EXPECT_DEATH(
        {
            YankInstanceRef node = yank_block_node("n");
            static char a[] = "a";
            static char b[] = "b";
            yank_register_instance(node.get(), &error_abort);
            yank_register_function(node.get(), note_yank, a);
            yank_unregister_function(node.get(), note_yank, b);
        },
        "should not be reached");
}

TEST_F(YankDeathTest, instances_must_be_registered)
{
    YankInstanceRef node = yank_block_node("absent");
    EXPECT_DEATH(yank_unregister_instance(node.get()), "entry");
    EXPECT_DEATH(yank_register_function(node.get(), note_yank, nullptr), "entry");
    EXPECT_DEATH(yank_unregister_function(node.get(), note_yank, nullptr), "entry");
}

} // namespace

} // namespace yank_test
