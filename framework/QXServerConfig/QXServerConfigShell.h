/* Environment cache and shell strings: expansion of %NAME% in attribute
 * texts against the variables read so far for a configuration, then the
 * process environment.  Used from the parsing thread only; not locked. */
#ifndef QXSERVERCONFIGSHELL_H
#define QXSERVERCONFIGSHELL_H

#include <stddef.h>

#include "QXServerTypes2.h"
#include "qvioco.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifndef QXCONF_EXPORT
#define QXCONF_EXPORT __attribute__((visibility("default")))
#endif

/* Library-internal: an entry of the environment cache, and of the record of
 * first values kept by environment management (which leaves `configuration`
 * null, and `value` null for a variable that was unset).  Each string is a
 * separate heap record. */
typedef struct qx_env_entry_t {
    qx_string_t *configuration;
    qx_string_t *variable;
    qx_string_t *value;
} qx_env_entry_t;

/* Library-internal: a new entry holding copies of the texts (a null
 * configuration or value stays null), appended at the tail of `list`; null
 * when memory runs out (nothing is appended then). */
qx_env_entry_t *qx_appendEnvEntry(qx_list_t *list, const char *configuration, const char *variable,
                                  const char *value);

/* Library-internal: the first entry of `list` whose configuration (when
 * `configuration` is not null) and variable equal the texts exactly. */
qx_env_entry_t *qx_findEnvEntry(const qx_list_t *list, const char *configuration, const char *variable);

/* Records one definition of `variable` for `configuration`.  The first
 * definition stores `value` as it is; a later one replaces the stored value
 * (QX_POSITION_REPLACE), appends ":" and `value` to it (QX_POSITION_APPEND)
 * or puts `value` and ":" in front of it (any other position).  Null
 * arguments record nothing. */
QXCONF_EXPORT void addCacheEnv(const char *configuration, const char *variable, const char *value,
                               _position position);

/* Library-internal, for the reader: addCacheEnv that puts no ":" next to an
 * empty side (appending to an empty value gives the value), and records the
 * definition only when the value it leaves is at most `limit` bytes long.
 * 0 recorded (*length, when not null, is that value's length); 1 too long,
 * nothing recorded; -1 out of memory or a null argument. */
int qx_defineCacheEnv(const char *configuration, const char *variable, const char *value, _position position,
                      size_t limit, size_t *length);

/* The value of `variable` for `configuration`.  A cached value stays owned
 * by the cache and is valid until the next definition of that name in that
 * configuration.  Otherwise the process environment's value (the empty text
 * when unset) in a new block the caller releases with qx_free.  Null when
 * memory runs out or an argument is null. */
QXCONF_EXPORT char *getCacheEnv(const char *configuration, const char *variable);

/* Empties the cache; the next definition starts a new one. */
QXCONF_EXPORT void resetCacheEnv(void);

/* Longest text, in bytes, that expanding names may make of a value (a text
 * already longer without expansion keeps its own length as the limit). */
#define QX_EXPANDED_VALUE_LIMIT 65536u

/* Expands every %NAME% of `text` against `configuration` into `result`
 * (filled with qx_createQXSTRING; its old characters are not released).
 * Names nobody defines expand to the empty text, values are not expanded
 * again and a final unpaired "%" stays.  A null text expands to the empty
 * string, and so does a text whose expansion would be longer than
 * QX_EXPANDED_VALUE_LIMIT: a value that refers to itself twice would
 * otherwise double at every definition. */
QXCONF_EXPORT void createShellString(const char *configuration, qx_string_t *result, const char *text);

/* Library-internal: createShellString with the longest result in bytes.
 * 0 expanded; 1 longer than `limit`, -1 out of memory (the result is then
 * the empty string). */
int qx_expandShellString(const char *configuration, qx_string_t *result, const char *text, size_t limit);

#ifdef __cplusplus
}
#endif

#endif
