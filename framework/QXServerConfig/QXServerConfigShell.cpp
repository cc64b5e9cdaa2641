// Environment cache and %NAME% expansion of attribute texts.
#include "QXServerConfigShell.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

namespace {

// Stays null until the first addCacheEnv and again after resetCacheEnv; qx_findEnvEntry accepts
// the null list, so lookups need no check of their own.
qx_list_t *cacheEnv = nullptr;
// A writable array because lookup returns char *. It is handed out only with the owned flag false,
// so the expansion never frees it.
char emptyString[] = "";

// The cache's entries by configuration and name: searching the list made a
// document of thousands of variables across configurations, or thousands
// of references to them, quadratic (5 s for 60 KB).  The list stays the
// record; this only finds its entries.
// Out of memory while indexing, the list is searched again until a reset.
std::unordered_map<std::string, qx_env_entry_t *> cacheIndex;
bool indexWhole = true;

std::string cacheKey(const char *configuration, const char *variable) {
    std::string key(configuration);
    key.push_back('\0');
    key.append(variable);
    return key;
}

qx_env_entry_t *cached(const char *configuration, const char *variable) {
    try {
        if (indexWhole) {
            auto found = cacheIndex.find(cacheKey(configuration, variable));
            return found == cacheIndex.end() ? nullptr : found->second;
        }
    } catch (...) {
    }
    return qx_findEnvEntry(cacheEnv, configuration, variable);
}

void index(const char *configuration, const char *variable, qx_env_entry_t *e) {
    try {
        if (indexWhole)
            cacheIndex[cacheKey(configuration, variable)] = e;
    } catch (...) {
        indexWhole = false;
    }
}

qx_string_t *newString(const char *text) {
    return qx_createQXSTRING2(text);
}

// Releases the contents and then the heap record itself. addCacheEnv does only the first step,
// because it refills the same record.
void destroyString(qx_string_t *s) {
    if (!s)
        return;
    qx_destroyQXSTRING(s);
    qx_free(s);
}

// Also takes half-built entries: calloc leaves unset fields null, and destroyString skips those.
void destroyEntry(qx_env_entry_t *e) {
    destroyString(e->configuration);
    destroyString(e->variable);
    destroyString(e->value);
    qx_free(e);
}

bool sameText(const qx_string_t *s, const char *text) {
    return s && s->data && strcmp(s->data, text) == 0;
}

// The combined value of a later definition, or null when memory runs out.
// With `skipEmpty`, no ":" stands next to an empty side (an empty entry in a
// list of directories means the working directory).
char *combine(const char *stored, const char *value, _position position, bool skipEmpty) {
    if (position == QX_POSITION_REPLACE)
        return strdup(value);
    const char *first = position == QX_POSITION_APPEND ? stored : value;
    const char *second = position == QX_POSITION_APPEND ? value : stored;
    size_t a = strlen(first), b = strlen(second);
    size_t separator = skipEmpty && (a == 0 || b == 0) ? 0 : 1;
    char *out = static_cast<char *>(malloc(a + separator + b + 1));
    if (!out)
        return nullptr;
    memcpy(out, first, a);
    if (separator)
        out[a] = ':';
    memcpy(out + a + separator, second, b + 1);
    return out;
}

// Records one definition; 0 recorded, 1 the value would pass `limit` bytes
// (nothing recorded), -1 out of memory or a null argument.
int define(const char *configuration, const char *variable, const char *value, _position position,
           bool skipEmpty, size_t limit, size_t *length) {
    if (length)
        *length = 0;
    if (!configuration || !variable || !value)
        return -1;
    if (!cacheEnv) {
        cacheEnv = static_cast<qx_list_t *>(calloc(1, sizeof *cacheEnv));
        if (!cacheEnv)
            return -1;
    }
    qx_env_entry_t *e = cached(configuration, variable);
    if (!e) {
        size_t n = strlen(value);
        if (n > limit)
            return 1;
        if (length)
            *length = n;
        e = qx_appendEnvEntry(cacheEnv, configuration, variable, value);
        if (!e)
            return -1;
        index(configuration, variable, e);
        return 0;
    }
    const char *stored = e->value->data ? e->value->data : "";
    size_t a = strlen(stored), b = strlen(value);
    size_t n = position == QX_POSITION_REPLACE ? b : a + (skipEmpty && (a == 0 || b == 0) ? 0 : 1) + b;
    // Refused before anything is copied: a refusal costs what the value is.
    if (n > limit)
        return 1;
    char *combined = combine(stored, value, position, skipEmpty);
    qx_string_t replacement;
    int result = -1; // out of memory: the stored value stays
    if (combined && qx_createQXSTRING(&replacement, combined) == 0) {
        qx_destroyQXSTRING(e->value);
        *e->value = replacement;
        if (length)
            *length = n;
        result = 0;
    }
    free(combined);
    return result;
}

// The process environment's value of `name` in a new block, 1024 bytes to
// start and doubled while the value does not fit with its terminator.
char *environmentValue(const char *name) {
    uint32_t size = 1024;
    for (;;) {
        char *buffer = static_cast<char *>(calloc(size, 1));
        if (!buffer)
            return nullptr;
        uint32_t length = qx_getEnvironmentVariable(name, buffer, size);
        if (length < size)
            return buffer;
        qx_free(buffer);
        // Sizes are powers of two, so 2^31 is the last one tried; doubling it would wrap the
        // 32-bit size to zero.
        if (size > UINT32_MAX / 2)
            return nullptr;
        size *= 2;
    }
}

// Appends n bytes, growing by doubling; the expansion's room rule below keeps
// this from growing in practice, but no write ever leaves the block.  False
// when memory runs out or the text would grow beyond `limit` bytes.
bool put(char **out, size_t *room, size_t *written, const char *text, size_t n, size_t limit) {
    // Callers keep *written at or below limit, otherwise this unsigned subtraction would wrap and
    // let any length through.
    if (n > limit - *written)
        return false;
    while (*written + n + 1 > *room) {
        char *grown = static_cast<char *>(realloc(*out, *room * 2));
        if (!grown)
            return false;
        *out = grown;
        *room *= 2;
    }
    memcpy(*out + *written, text, n);
    *written += n;
    (*out)[*written] = '\0';
    return true;
}

// The value of a name: the cache's entry for the configuration (owned by the
// cache), else the process environment's (a new block, *owned set).
char *lookup(const char *configuration, const char *variable, bool *owned) {
    *owned = false;
    if (configuration)
        if (qx_env_entry_t *e = cached(configuration, variable))
            return e->value->data ? e->value->data : emptyString;
    char *value = environmentValue(variable);
    *owned = value != nullptr;
    return value;
}

} // namespace

extern "C" {

qx_env_entry_t *qx_appendEnvEntry(qx_list_t *list, const char *configuration, const char *variable,
                                  const char *value) {
    qx_env_entry_t *e = static_cast<qx_env_entry_t *>(calloc(1, sizeof *e));
    qx_list_node_t *node = static_cast<qx_list_node_t *>(calloc(1, sizeof *node));
    if (e && node) {
        e->configuration = configuration ? newString(configuration) : nullptr;
        e->variable = newString(variable);
        e->value = value ? newString(value) : nullptr;
    }
    // A null configuration or value counts as a failure only when a text was given for it.
    if (!e || !node || (configuration && !e->configuration) || !e->variable || (value && !e->value)) {
        if (e)
            destroyEntry(e);
        qx_free(node);
        return nullptr;
    }
    // Linking starts only once every allocation has succeeded, so a failure leaves the list
    // untouched.
    node->item = e;
    node->previous = list->tail;
    if (list->tail)
        list->tail->next = node;
    else
        list->head = node;
    list->tail = node;
    return e;
}

qx_env_entry_t *qx_findEnvEntry(const qx_list_t *list, const char *configuration, const char *variable) {
    if (!list)
        return nullptr;
    // A linear scan from the head, so the oldest match wins. Entries stored without a
    // configuration are found only when the search gives none either.
    for (qx_list_node_t *n = list->head; n; n = n->next) {
        qx_env_entry_t *e = static_cast<qx_env_entry_t *>(n->item);
        if ((!configuration || sameText(e->configuration, configuration)) && sameText(e->variable, variable))
            return e;
    }
    return nullptr;
}

QXCONF_EXPORT void addCacheEnv(const char *configuration, const char *variable, const char *value,
                               _position position) {
    define(configuration, variable, value, position, false, SIZE_MAX, nullptr);
}

int qx_defineCacheEnv(const char *configuration, const char *variable, const char *value, _position position,
                      size_t limit, size_t *length) {
    return define(configuration, variable, value, position, true, limit, length);
}

QXCONF_EXPORT char *getCacheEnv(const char *configuration, const char *variable) {
    if (!variable)
        return nullptr;
    bool owned;
    return lookup(configuration, variable, &owned);
}

QXCONF_EXPORT void resetCacheEnv(void) {
    if (!cacheEnv)
        return;
    for (qx_list_node_t *n = cacheEnv->head, *next; n; n = next) {
        next = n->next;
        destroyEntry(static_cast<qx_env_entry_t *>(n->item));
        qx_free(n);
    }
    qx_free(cacheEnv);
    cacheEnv = nullptr;
    cacheIndex.clear();
    indexWhole = true;
}

int qx_expandShellString(const char *configuration, qx_string_t *result, const char *text, size_t limit) {
    if (!result)
        return -1;
    if (!text)
        text = "";
    const size_t textLength = strlen(text);
    // At least one byte, so an empty text has room for its terminator and doubling can make
    // progress.
    size_t room = textLength * 4 > 0 ? textLength * 4 : 1;
    size_t written = 0;
    char *out = static_cast<char *>(malloc(room));
    if (!out) {
        qx_createQXSTRING(result, "");
        return -1;
    }
    out[0] = '\0';
    const char *read = text;
    bool ok = true, tooLong = false;
    for (;;) {
        const char *open = strchr(read, '%');
        // Percent signs pair from left to right: with X set to "12", "a%X%b" gives "a12b". "%%" is
        // no escape but a lookup of the empty name.
        const char *close = open ? strchr(open + 1, '%') : nullptr;
        if (!close) {
            size_t rest = strlen(read);
            tooLong = rest > limit - written;
            ok = put(&out, &room, &written, read, rest, limit);
            break;
        }
        std::string_view name(open + 1, static_cast<size_t>(close - open - 1));
        char *nameText = strndup(name.data(), name.size());
        bool owned = false;
        const char *value = nameText ? lookup(configuration, nameText, &owned) : nullptr;
        if (!value)
            value = emptyString;
        free(nameText);
        const size_t valueLength = strlen(value);
        const size_t before = static_cast<size_t>(open - read);
        // Checked for both pieces together before either is copied: with limit 10, 4 bytes
        // written, 3 before the name and a value of 4, 7 exceeds the 6 left.
        tooLong = before + valueLength > limit - written;
        ok = !tooLong && put(&out, &room, &written, read, before, limit);
        const size_t distance = static_cast<size_t>(close - open);
        // Makes room for the value plus the rest of the text. For "a%X%b" room starts at 20; after
        // "a", a 16-byte value gives 1 + 16 + (5 - 2) = 20, so room doubles to 40.
        while (ok && written + valueLength + (textLength - distance) >= room) {
            char *grown = static_cast<char *>(realloc(out, room * 2));
            if (!grown)
                ok = false;
            else
                out = grown, room *= 2;
        }
        ok = ok && put(&out, &room, &written, value, valueLength, limit);
        // Released before the failure check below, so that leaving the loop does not leak an
        // environment value.
        if (owned)
            qx_free(const_cast<char *>(value));
        if (!ok)
            break;
        // Reading resumes in the source text, so percent signs inside an inserted value are never
        // looked at.
        read = close + 1;
    }
    // A failed expansion drops the partial text instead of handing out a truncated value.
    qx_createQXSTRING(result, ok ? out : "");
    free(out);
    return ok ? 0 : tooLong ? 1 : -1;
}

QXCONF_EXPORT void createShellString(const char *configuration, qx_string_t *result, const char *text) {
    // A text without names is as long as it is; names may not make it longer
    // than the limit.
    size_t length = text ? strlen(text) : 0;
    // A 100-byte text may grow to 65536 bytes, while one of 70000 may not exceed 70000. The status
    // is dropped, so callers see a failure only as an empty result.
    qx_expandShellString(configuration, result, text,
                         length > QX_EXPANDED_VALUE_LIMIT ? length : QX_EXPANDED_VALUE_LIMIT);
}

} // extern "C"
