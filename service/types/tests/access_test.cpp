/*
 * Exercises the user and group lists of an access list: appending, lookup by name and membership.
 * Each test but the last fills an Acl, whose helpers add named records to its root, and then
 * compares list contents or lookup results by pointer. The Acl's destructor frees nodes, texts and
 * records, so a record linked into its lists must come from the C allocator and must not be freed
 * by the test. User lookup and group lookup compare prefixes in opposite directions, which the
 * case tables pin down.
 */
#include "model_test_util.h"

namespace {

// An access list is any record that begins with the users and groups lists;
// the configuration root is the usual one.
struct Acl {
    // Zeroed so that both lists start empty; the destructor walks them even when a test added
    // nothing.
    agentControllerConfiguration_t root = {};

    ~Acl() {
        releaseList(root.groups, [](void *item) {
            auto *group = static_cast<qx_group_t *>(item);
            qx_destroyQXSTRING(&group->name);
            // Frees the member nodes only. The users they point to are also on root.users and are
            // released from there, once.
            freeNodes(group->members);
            std::free(group);
        });
        releaseList(root.users, [](void *item) {
            auto *user = static_cast<qx_user_t *>(item);
            qx_destroyQXSTRING(&user->name);
            qx_destroyQXSTRING(&user->authenticationModulePath);
            std::free(user);
        });
    }

    // Collects the distinct items before freeing the nodes, because the items can be reached only
    // through them. A record linked twice is released once, where a plain walk would free it
    // twice.
    template <class Release>
    static void releaseList(qx_list_t &list, Release release) {
        std::vector<void *> seen;
        for (qx_list_node_t *n = list.head; n != nullptr; n = n->next)
            if (std::find(seen.begin(), seen.end(), n->item) == seen.end())
                seen.push_back(n->item);
        freeNodes(list);
        for (void *item : seen)
            release(item);
    }

    static void freeNodes(qx_list_t &list) {
        qx_list_node_t *n = list.head;
        while (n != nullptr) {
            // The next pointer is read before the node that holds it is freed.
            qx_list_node_t *next = n->next;
            std::free(n);
            n = next;
        }
        list.head = list.tail = nullptr;
    }

    qx_user_t *user(const char *name) {
        qx_user_t *u = qx_addUser(&root);
        setText(u->name, name);
        return u;
    }

    qx_group_t *group(const char *name) {
        qx_group_t *g = qx_groupCreate(&root);
        setText(g->name, name);
        return g;
    }
};

} // namespace

TEST(Access, AddedUsersAndGroupsAreZeroAndInOrder) {
    Acl acl;
    // Calls qx_addUser directly, since acl.user would set the name that must still be null here.
    qx_user_t *u1 = qx_addUser(&acl.root);
    qx_user_t *u2 = qx_addUser(&acl.root);
    qx_group_t *g = qx_groupCreate(&acl.root);
    EXPECT_EQ(items(acl.root.users), itemsOf({u1, u2}));
    EXPECT_EQ(items(acl.root.groups), itemsOf({g}));
    EXPECT_EQ(u1->name.data, nullptr);
    EXPECT_EQ(u1->authenticationType, 0);
    EXPECT_EQ(u1->authenticationModulePath.data, nullptr);
    EXPECT_EQ(g->name.data, nullptr);
    EXPECT_EQ(g->members.head, nullptr);
}

TEST(Access, AclAppendOperationsLinkRecordsMadeElsewhere) {
    Acl acl;
    // Zeroed memory matters at the end too: the destructor reads the group's members list, and a
    // null head makes that walk do nothing.
    auto *user = static_cast<qx_user_t *>(std::calloc(1, sizeof(qx_user_t)));
    auto *group = static_cast<qx_group_t *>(std::calloc(1, sizeof(qx_group_t)));
    qx_user_t *first = acl.user("first");
    addUserToAcl(&acl.root, user);
    addGroupToAcl(&acl.root, group);
    EXPECT_EQ(items(acl.root.users), itemsOf({first, user}));
    EXPECT_EQ(items(acl.root.groups), itemsOf({group}));
}

TEST(Access, GetUserMatchesWhenTheStoredNameBeginsTheKey) {
    Acl acl;
    qx_user_t *admin = acl.user("admin");
    qx_user_t *admin2 = acl.user("admin"); // same name, added later
    qx_user_t *root = acl.user("root");
    struct Case {
        const char *key;
        qx_user_t *expected;
    } cases[] = {
        {"admin", admin},  // the first of two with that name
        {"admin2", admin}, // the stored name is a prefix of the key
        {"adm", nullptr},  // a prefix of the stored name is not enough
        {"root", root},    {"nobody", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(qx_getUser(&acl.root, c.key), c.expected);
    }
    (void)admin2;
}

// "operator" does not begin "anyone" or the empty key, so the search passes it and reaches the
// empty name, which begins any key.
TEST(Access, UserWithAnEmptyNameMatchesEveryKey) {
    Acl acl;
    acl.user("operator");
    qx_user_t *empty = acl.user("");
    EXPECT_EQ(qx_getUser(&acl.root, "anyone"), empty);
    EXPECT_EQ(qx_getUser(&acl.root, ""), empty);
}

// Here the key must begin the stored name: "oper" finds "operators" but "operators2" does not, the
// reverse of user lookup. A group without members answers 0 even for the empty key.
TEST(Access, GetGroupAndMembershipMatchWhenTheKeyBeginsTheName) {
    Acl acl;
    qx_group_t *operators = acl.group("operators");
    qx_group_t *empty = acl.group("staff");
    qx_user_t *rootUser = acl.user("root");
    qx_addMemberToGroup(operators, rootUser);
    struct Case {
        const char *key;
        qx_group_t *expected;
    } groups[] = {
        {"oper", operators},     {"operators", operators},
        {"operators2", nullptr}, {"", operators}, // an empty key matches the first group
        {"staff", empty},
    };
    for (const Case &c : groups) {
        SCOPED_TRACE(c.key);
        qx_string_t k = key(c.key);
        EXPECT_EQ(qx_getGroup(&acl.root, &k), c.expected);
    }
    struct Member {
        qx_group_t *group;
        const char *key;
        int32_t expected;
    } members[] = {
        {operators, "ro", 1},    {operators, "root", 1}, {operators, "rooted", 0},
        {operators, "admin", 0}, {empty, "root", 0}, // a group with no members
        {empty, "", 0},
    };
    for (const Member &m : members) {
        SCOPED_TRACE(m.key);
        qx_string_t k = key(m.key);
        EXPECT_EQ(qx_isMemberOfGroup(m.group, &k), m.expected);
    }
}

// Membership is not made unique: two nodes point to one user.
TEST(Access, SameUserAddedTwiceIsAMemberTwice) {
    Acl acl;
    qx_group_t *g = acl.group("g");
    qx_user_t *u = acl.user("u");
    qx_addMemberToGroup(g, u);
    qx_addMemberToGroup(g, u);
    EXPECT_EQ(items(g->members), itemsOf({u, u}));
}

// Any record that begins with the two lists serves as an access list.
TEST(Access, WorksOnAnyRecordBeginningWithTheTwoLists) {
    struct {
        qx_list_t users;
        qx_list_t groups;
        int tail;
    } plain = {};
    qx_user_t *u = qx_addUser(&plain);
    setText(u->name, "solo");
    EXPECT_EQ(qx_getUser(&plain, "solo"), u);
    EXPECT_EQ(plain.groups.head, nullptr);
    // No Acl owns this record, so the test frees the text, the user and the list's single node
    // itself, the text first because the user holds it.
    qx_destroyQXSTRING(&u->name);
    std::free(u);
    std::free(plain.users.head);
}
