/*
 * Notifier lists: the newest notifier is called first with the caller's data, a notifier
 * may remove itself during the walk, and lists with a result stop at the first non-zero one.
 */
#include "util/notify.h"
#include "util/macros.h"

#include <gtest/gtest.h>

#include <string>

namespace notify_test {

namespace {

// The notifier is embedded, so the callback can get from the pointer it receives back to its
// record. Recorders share one log, and its letters therefore show the order of calls.
struct Recorder {
    Notifier notifier;
    std::string *log;
    char name;
    bool remove_self;
};

// Appends the name and then, if there is data, its first character: notifying C, B and A with '.'
// gives "C.B.A.".
void record(Notifier *notifier, void *data)
{
    Recorder *r = container_of(notifier, Recorder, notifier);
    *r->log += r->name;
    if (data) {
        *r->log += *static_cast<const char *>(data);
    }
    if (r->remove_self) {
        // Clears the link of the node being visited, so the walk must have read the next node
        // before calling this function.
        notifier_remove(notifier);
    }
}

// Each record has a fixed result, so a test can choose where the walk stops.
struct ReturnRecorder {
    NotifierWithReturn notifier;
    std::string *log;
    char name;
    int result;
};

// Uses neither the data nor the error pointer, which is why the tests can pass nullptr for both.
int record_with_return(NotifierWithReturn *notifier, void *, Error **)
{
    ReturnRecorder *r = container_of(notifier, ReturnRecorder, notifier);
    *r->log += r->name;
    return r->result;
}

} // namespace

TEST(Notifier, newest_is_notified_first_with_the_data)
{
    std::string log;
    NotifierList list;
    Recorder a = {{record, {}}, &log, 'A', false};
    Recorder b = {{record, {}}, &log, 'B', false};
    Recorder c = {{record, {}}, &log, 'C', false};
    // A single character without a terminator is enough, since record() reads just one.
    char data = '.';

    notifier_list_init(&list);
    EXPECT_TRUE(notifier_list_empty(&list));
    notifier_list_add(&list, &a.notifier);
    notifier_list_add(&list, &b.notifier);
    notifier_list_add(&list, &c.notifier);
    EXPECT_FALSE(notifier_list_empty(&list));

    notifier_list_notify(&list, &data);
    EXPECT_EQ(log, "C.B.A.");
}

// B is in the middle of the walk, so its removal has to join C to A as well as let the walk
// continue.
TEST(Notifier, removing_itself_does_not_stop_the_walk)
{
    std::string log;
    NotifierList list = NOTIFIER_LIST_INITIALIZER(list);
    Recorder a = {{record, {}}, &log, 'A', false};
    Recorder b = {{record, {}}, &log, 'B', true};
    Recorder c = {{record, {}}, &log, 'C', false};

    notifier_list_add(&list, &a.notifier);
    notifier_list_add(&list, &b.notifier);
    notifier_list_add(&list, &c.notifier);

    notifier_list_notify(&list, nullptr);
    EXPECT_EQ(log, "CBA");
    EXPECT_EQ(b.notifier.link.le_prev, nullptr);
    EXPECT_EQ(b.notifier.link.le_next, nullptr);

    log.clear();
    // The second walk shows that B is really gone and was not merely skipped once.
    notifier_list_notify(&list, nullptr);
    EXPECT_EQ(log, "CA");
}

// Removes the sole entry, so the list head itself has to become empty again.
TEST(Notifier, remove_unlinks_and_clears_the_link)
{
    std::string log;
    NotifierList list = NOTIFIER_LIST_INITIALIZER(list);
    Recorder a = {{record, {}}, &log, 'A', false};

    notifier_list_add(&list, &a.notifier);
    notifier_remove(&a.notifier);
    EXPECT_TRUE(notifier_list_empty(&list));
    EXPECT_EQ(a.notifier.link.le_prev, nullptr);
    notifier_list_notify(&list, nullptr);
    EXPECT_EQ(log, "");
}

TEST(NotifierWithReturn, first_non_zero_result_stops_the_walk)
{
    std::string log;
    NotifierWithReturnList list;
    /* Added in reverse so that the call order is 0, 5, 7. */
    ReturnRecorder seven = {{record_with_return, {}}, &log, '7', 7};
    ReturnRecorder five = {{record_with_return, {}}, &log, '5', 5};
    ReturnRecorder zero = {{record_with_return, {}}, &log, '0', 0};

    notifier_with_return_list_init(&list);
    // A list without notifiers gives 0, the same as one whose notifiers all return 0.
    EXPECT_EQ(notifier_with_return_list_notify(&list, nullptr, nullptr), 0);

    notifier_with_return_list_add(&list, &seven.notifier);
    notifier_with_return_list_add(&list, &five.notifier);
    notifier_with_return_list_add(&list, &zero.notifier);
    EXPECT_EQ(notifier_with_return_list_notify(&list, nullptr, nullptr), 5);
    // No '7': the walk ended at the 5 and did not reach the oldest notifier.
    EXPECT_EQ(log, "05");

    // With the 5 gone the same list returns 7, so that notifier was still linked and had only been
    // cut off by the earlier stop.
    notifier_with_return_remove(&five.notifier);
    log.clear();
    EXPECT_EQ(notifier_with_return_list_notify(&list, nullptr, nullptr), 7);
    EXPECT_EQ(log, "07");
}

// Nothing stops this walk, so both are called, newest first.
TEST(NotifierWithReturn, all_zero_results_give_zero)
{
    std::string log;
    NotifierWithReturnList list = NOTIFIER_WITH_RETURN_LIST_INITIALIZER(list);
    ReturnRecorder a = {{record_with_return, {}}, &log, 'a', 0};
    ReturnRecorder b = {{record_with_return, {}}, &log, 'b', 0};

    notifier_with_return_list_add(&list, &a.notifier);
    notifier_with_return_list_add(&list, &b.notifier);
    EXPECT_EQ(notifier_with_return_list_notify(&list, nullptr, nullptr), 0);
    EXPECT_EQ(log, "ba");
}

} // namespace notify_test
