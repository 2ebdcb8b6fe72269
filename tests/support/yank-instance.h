/*
 * Yank instances for tests of the yank registry and of what registers in
 * it, owned by a smart pointer:
 *
 *     YankInstanceRef node = yank_block_node("disk0");
 *     yank_register_instance(node.get(), &error_abort);
 */
#ifndef TESTS_SUPPORT_YANK_INSTANCE_H
#define TESTS_SUPPORT_YANK_INSTANCE_H

#include <glib.h>

#include <memory>
#include <string>
#include <vector>

#include "yapi/yapi-types-yank.h"

struct YankInstanceDeleter {
    void operator()(YankInstance *instance) const { yapi_free_YankInstance(instance); }
};
using YankInstanceRef = std::unique_ptr<YankInstance, YankInstanceDeleter>;

struct YankInstanceListDeleter {
    void operator()(YankInstanceList *list) const { yapi_free_YankInstanceList(list); }
};
using YankInstanceListRef = std::unique_ptr<YankInstanceList, YankInstanceListDeleter>;

inline YankInstanceRef yank_block_node(const char *node_name)
{
    YankInstance *instance = g_new0(YankInstance, 1);
    instance->type = YANK_INSTANCE_TYPE_BLOCK_NODE;
    instance->u.block_node.node_name = g_strdup(node_name);
    return YankInstanceRef(instance);
}

inline YankInstanceRef yank_chardev(const char *id)
{
    YankInstance *instance = g_new0(YankInstance, 1);
    instance->type = YANK_INSTANCE_TYPE_CHARDEV;
    instance->u.chardev.id = g_strdup(id);
    return YankInstanceRef(instance);
}

inline YankInstanceRef yank_migration(void)
{
    YankInstance *instance = g_new0(YankInstance, 1);
    instance->type = YANK_INSTANCE_TYPE_MIGRATION;
    return YankInstanceRef(instance);
}

/* "block-node:NAME", "chardev:ID" or "migration". */
inline std::string yank_instance_text(const YankInstance *instance)
{
    switch (instance->type) {
    case YANK_INSTANCE_TYPE_BLOCK_NODE:
        return std::string("block-node:") + instance->u.block_node.node_name;
    case YANK_INSTANCE_TYPE_CHARDEV:
        return std::string("chardev:") + instance->u.chardev.id;
    default:
        return "migration";
    }
}

/* The instances of a list in order, as text; the list stays the caller's. */
inline std::vector<std::string> yank_list_texts(const YankInstanceList *list)
{
    std::vector<std::string> texts;
    for (; list; list = list->next) {
        texts.push_back(yank_instance_text(list->value));
    }
    return texts;
}

/* A list over instances the caller keeps: its nodes go with the object, the instances stay. */
class BorrowedYankList {
public:
    explicit BorrowedYankList(std::vector<const YankInstance *> instances)
    {
        for (auto it = instances.rbegin(); it != instances.rend(); ++it) {
            YankInstanceList *node = g_new0(YankInstanceList, 1);
            node->value = const_cast<YankInstance *>(*it);
            node->next = head_;
            head_ = node;
        }
    }
    ~BorrowedYankList()
    {
        while (head_) {
            YankInstanceList *next = head_->next;
            g_free(head_);
            head_ = next;
        }
    }
    BorrowedYankList(const BorrowedYankList &) = delete;
    BorrowedYankList &operator=(const BorrowedYankList &) = delete;

    YankInstanceList *get() const { return head_; }

private:
    YankInstanceList *head_ = nullptr;
};

#endif
