/*
 * A persistent-reservation manager type for tests, "test-pr-manager": it
 * records each command it runs (descriptor and opcode) and completes it
 * with status GOOD. It has no is_connected operation, so it always counts
 * as connected. The type is registered on first use, not by a module-init
 * constructor, so programs' init-list counts do not see it.
 *
 *     Object *obj = test_pr_manager_create("pr0");   // under "objects"
 *     ... a node opened with "pr-manager": "pr0" ...
 *     EXPECT_EQ(test_pr_manager_calls().size(), 1u);
 *     object_unparent(obj); object_unref(obj);
 */
#ifndef TESTS_SUPPORT_TEST_PR_MANAGER_H
#define TESTS_SUPPORT_TEST_PR_MANAGER_H

#include <mutex>
#include <utility>
#include <vector>

#include "scsi/pr-manager.h"
#include "scsi/utils.h"
#include "util/error.h"
#include "yom/object.h"

#define TYPE_TEST_PR_MANAGER "test-pr-manager"

struct TestPrManagerLog {
    std::mutex lock;
    std::vector<std::pair<int, uint8_t>> calls; /* descriptor, opcode */
};

inline TestPrManagerLog &test_pr_manager_log()
{
    static TestPrManagerLog log;
    return log;
}

/* The commands run so far (a copy); calls from worker threads are done by the time it is read. */
inline std::vector<std::pair<int, uint8_t>> test_pr_manager_calls()
{
    std::lock_guard<std::mutex> guard(test_pr_manager_log().lock);
    return test_pr_manager_log().calls;
}

inline int test_pr_manager_run(PRManager *, int fd, struct sg_io_hdr *hdr)
{
    std::lock_guard<std::mutex> guard(test_pr_manager_log().lock);
    test_pr_manager_log().calls.push_back({fd, hdr->cmdp[0]});
    hdr->status = SCSI_STATUS_GOOD;
    return 0;
}

inline void test_pr_manager_class_init(ObjectClass *klass, void *)
{
    PR_MANAGER_CLASS(klass)->run = test_pr_manager_run;
}

/* Creates a manager filed under "objects" as id; the caller holds a reference. */
inline Object *test_pr_manager_create(const char *id)
{
    static const TypeInfo info = {
        .name = TYPE_TEST_PR_MANAGER,
        .parent = TYPE_PR_MANAGER,
        .instance_size = sizeof(PRManager),
        .class_init = test_pr_manager_class_init,
    };
    if (!object_class_by_name(TYPE_TEST_PR_MANAGER)) {
        type_register_static(&info);
    }
    {
        std::lock_guard<std::mutex> guard(test_pr_manager_log().lock);
        test_pr_manager_log().calls.clear();
    }
    Object *obj = object_new(TYPE_TEST_PR_MANAGER);
    object_property_add_child(object_get_objects_root(), id, obj);
    return obj;
}

#endif
