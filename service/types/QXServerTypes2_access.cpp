// Users and groups of the access list, which is the beginning of the
// configuration root (or of any record that begins with the same two lists).
#include "QXServerTypes2_internal.h"

#include <cstddef>

using namespace qxsert;

namespace {

// Keeps the users and groups of an access list on two linked lists and finds them by name prefix.
// The caller's untyped pointer is viewed as this record, so the same calls serve the configuration
// root and a bare access list. New records arrive zero-filled and already linked, while the add
// calls that take a record only link it through a fresh node. Searches run from the head and stop
// at the first match, so list order decides between names that share a prefix.
struct AccessList {
    qx_list_t users;
    qx_list_t groups;
};
// The cast in accessList holds only while both offsets agree. Moving either list in the
// configuration root stops the build here instead of letting qx_addUser write into another field.
static_assert(offsetof(agentControllerConfiguration_t, users) == offsetof(AccessList, users),
              "the access list is the head of the configuration root");
static_assert(offsetof(agentControllerConfiguration_t, groups) == offsetof(AccessList, groups),
              "the access list is the head of the configuration root");

AccessList *accessList(void *acl) { return static_cast<AccessList *>(acl); }

// Appends a zero-filled node holding `item`; false when memory runs out.
bool appendItem(qx_list_t *list, void *item) {
    auto *node = allocateZeroed<qx_list_node_t>();
    if (node == nullptr)
        return false;
    node->item = item;
    append(list, node);
    return true;
}

template <class T>
T *addZeroed(qx_list_t *list) {
    auto *record = allocateZeroed<T>();
    // A record that could not be linked is released, so the caller gets a record that is on the
    // list or null.
    if (record != nullptr && !appendItem(list, record)) {
        std::free(record);
        return nullptr;
    }
    return record;
}

} // namespace

// Users, groups and members are matched by their whole name: matching by a
// prefix gave the user "admin2" the record of "admin", and the user "ro" the
// membership of "root".

extern "C" {

// The user is on the list before the caller fills it in; until then its authenticationType is 0,
// DENY.
qx_user_t *qx_addUser(void *acl) {
    if (acl == nullptr)
        return nullptr;
    return addZeroed<qx_user_t>(&accessList(acl)->users);
}

qx_group_t *qx_groupCreate(void *acl) {
    if (acl == nullptr)
        return nullptr;
    return addZeroed<qx_group_t>(&accessList(acl)->groups);
}

void addUserToAcl(void *acl, qx_user_t *user) {
    if (acl != nullptr)
        appendItem(&accessList(acl)->users, user);
}

void addGroupToAcl(void *acl, qx_group_t *group) {
    if (acl != nullptr)
        appendItem(&accessList(acl)->groups, group);
}

qx_user_t *qx_getUser(void *acl, const char *name) {
    if (acl == nullptr)
        return nullptr;
    for (qx_list_node_t *node = accessList(acl)->users.head; node != nullptr; node = node->next) {
        auto *user = static_cast<qx_user_t *>(node->item);
        if (user != nullptr && sameName(user->name, name))
            return user;
    }
    return nullptr;
}

qx_group_t *qx_getGroup(void *acl, const qx_string_t *name) {
    if (acl == nullptr)
        return nullptr;
    for (qx_list_node_t *node = accessList(acl)->groups.head; node != nullptr; node = node->next) {
        auto *group = static_cast<qx_group_t *>(node->item);
        if (group != nullptr && sameName(group->name, name))
            return group;
    }
    return nullptr;
}

int32_t qx_isMemberOfGroup(qx_group_t *group, const qx_string_t *userName) {
    if (group == nullptr)
        return 0;
    for (qx_list_node_t *node = group->members.head; node != nullptr; node = node->next) {
        auto *user = static_cast<qx_user_t *>(node->item);
        if (user != nullptr && sameName(user->name, userName))
            return 1;
    }
    return 0;
}

void qx_addMemberToGroup(qx_group_t *group, qx_user_t *user) {
    if (group != nullptr)
        appendItem(&group->members, user);
}

} // extern "C"
