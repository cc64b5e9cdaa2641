// Helpers shared by the data-model tests: keys that point at literals, list
// walks that check both directions, and the clean-up of what the library
// leaves to its host.
#ifndef MODEL_TEST_UTIL_H
#define MODEL_TEST_UTIL_H

#include "QXServerTypes2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// A key record over a literal; never destroyed.
inline qx_string_t key(const char *text) {
    return qx_string_t{static_cast<uint32_t>(std::strlen(text)), const_cast<char *>(text)};
}

inline void setText(qx_string_t &s, const char *text) {
    qx_destroyQXSTRING(&s);
    qx_createQXSTRING(&s, text);
}

// The items of a list from the head, after checking that walking back from
// the tail over the previous links meets the same nodes.
template <class List>
std::vector<void *> items(const List &list) {
    std::vector<void *> forward;
    std::vector<qx_list_node_t *> nodes;
    for (qx_list_node_t *n = list.head; n != nullptr; n = n->next) {
        forward.push_back(n->item);
        nodes.push_back(n);
    }
    std::vector<qx_list_node_t *> backward;
    for (qx_list_node_t *n = list.tail; n != nullptr; n = n->previous)
        backward.insert(backward.begin(), n);
    EXPECT_EQ(nodes, backward) << "previous links disagree with next links";
    if (!nodes.empty()) {
        EXPECT_EQ(nodes.front()->previous, nullptr);
        EXPECT_EQ(nodes.back()->next, nullptr);
    } else {
        EXPECT_EQ(list.tail, nullptr);
    }
    return forward;
}

template <class T>
std::vector<void *> itemsOf(std::initializer_list<T *> records) {
    return std::vector<void *>(records.begin(), records.end());
}

#endif
