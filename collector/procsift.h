// The Linux counter collector, loaded by the sampling agent by file name.
//
// The agent binds the five DC_Collection functions; the others are the
// record-array helpers the collectors use, exported so that a host can build
// and release records with the same functions. Every record is one block of
// NUL-separated texts (a tree record one malloc()ed block the caller frees; a
// result record stays the collector's and is never freed by the caller):
//   tree record:   parent \0 id \0 name \0 description \0 unit \0 flag \0 \0
//   result record: id \0 value \0 \0
// where flag is "1" when the id holds an upper-case 'C', else "0".
#ifndef PROCSIFT_H
#define PROCSIFT_H

#include <stdint.h>

#include "hashtable.h"

#define PROCSIFT_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

// Keeps the agent's three tables (not owned) and creates the collector's own
// state. Always returns 0.
PROCSIFT_API int32_t DC_CollectionStartup(HashTable *variables, HashTable *filters, HashTable *tree);
// Releases the collector's own state; the agent's tables are left alone.
// Always returns 0.
PROCSIFT_API int32_t DC_CollectionShutdown(void);
// Builds the whole counter tree. The array and every record pass to the
// caller, who frees each record and then the array. Frees the records of the
// last results call first.
PROCSIFT_API char **DC_CollectionGetTree(int32_t *count);
// Current values of the wanted counters, or null when there are none. The
// collector keeps the array; it stays valid until the next GetResults or
// GetTree call.
PROCSIFT_API char **DC_CollectionGetResults(int32_t *count);
// "LinuxAgent"; static, never freed.
PROCSIFT_API const char *DC_CollectionGetAgentName(void);

// The platform-neutral entries behind GetTree and GetResults.
PROCSIFT_API void getTree(void);
PROCSIFT_API void getResults(void);

// Appends a tree record built from copies of the five texts.
PROCSIFT_API void addToTreeArray(const char *parent, const char *id, const char *name,
                                 const char *description, const char *unit);
// Appends a result record built from copies of the two texts.
PROCSIFT_API void addToResultsArray(const char *id, const char *value);
// Formats the value as "%lf" (six decimals) into scratch and appends a result
// record with it. scratch must hold the text and its NUL (400 bytes always do).
PROCSIFT_API void addDoubleCounter(double value, const char *id, char *scratch);
// Format the 32-bit value as unsigned decimal ("%lu" of the 32 bits) into
// scratch (12 bytes suffice) and append a result record with it.
PROCSIFT_API void addLongCounter(int32_t value, const char *id, char *scratch);
PROCSIFT_API void addUnsignedCounter(uint32_t value, const char *id, char *scratch);
// Appends a record pointer to the array, growing it when the record would
// take its last free slot. A record that cannot be stored is freed.
PROCSIFT_API void addToArray(char *record);
// Frees every record of the current array and the array itself.
PROCSIFT_API void freeArray(void);
// Prints "Error - crash in <what>" and ends the process with status 1.
PROCSIFT_API void crash(const char *what) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif

#endif
