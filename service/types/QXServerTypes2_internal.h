// Private helpers shared by the files of the data model: the one append and
// the one unlink every list uses, and the ways names are matched.
#ifndef QXSERVERTYPES2_INTERNAL_H
#define QXSERVERTYPES2_INTERNAL_H

#include "QXServerTypes2.h"

#include <cstdlib>
#include <cstring>

namespace qxsert {

// Appends at the tail: the node's next is null and its previous the old tail;
// the old tail's next, or the head when the list was empty, becomes the node.
// Works on qx_list_t and on qx_option_list_t alike.
template <class List>
inline void append(List *list, qx_list_node_t *node) {
    node->next = nullptr;
    node->previous = list->tail;
    if (list->tail != nullptr)
        list->tail->next = node;
    else
        list->head = node;
    list->tail = node;
}

// Unlinks by the first case that fits: a node between two others joins them;
// a first node hands the head to its next, a last one the tail to its
// previous; a node with neither empties the list only when it is the list's
// one node (a node that is on no list leaves the list alone).
inline void unlink(qx_list_t *list, qx_list_node_t *node) {
    if (node->previous != nullptr && node->next != nullptr) {
        node->previous->next = node->next;
        node->next->previous = node->previous;
    } else if (node->next != nullptr) {
        node->next->previous = nullptr;
        list->head = node->next;
    } else if (node->previous != nullptr) {
        node->previous->next = nullptr;
        list->tail = node->previous;
    } else if (list->head == node && list->tail == node) {
        list->head = nullptr;
        list->tail = nullptr;
    }
}

inline qx_list_node_t *asNode(qx_owned_node_t *node) {
    return reinterpret_cast<qx_list_node_t *>(node);
}

inline qx_owned_node_t *asOwned(qx_list_node_t *node) {
    return reinterpret_cast<qx_owned_node_t *>(node);
}

inline const char *textOf(const qx_string_t &string) {
    return string.data != nullptr ? string.data : "";
}

// The key's characters begin the stored text ("ab" matches "abc"; an empty
// key matches everything).  A null key matches nothing.
inline bool keyStartsStored(const qx_string_t *key, const qx_string_t &stored) {
    if (key == nullptr)
        return false;
    return std::strncmp(textOf(stored), textOf(*key), key->length) == 0;
}

// The whole stored name equals the key.  A null key matches nothing.
inline bool sameName(const qx_string_t &stored, const char *key) {
    return key != nullptr && std::strcmp(textOf(stored), key) == 0;
}

inline bool sameName(const qx_string_t &stored, const qx_string_t *key) {
    return key != nullptr && sameName(stored, textOf(*key));
}

template <class T>
inline T *allocateZeroed() {
    return static_cast<T *>(std::calloc(1, sizeof(T)));
}

} // namespace qxsert

#endif
