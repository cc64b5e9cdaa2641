// Private face of the Cadmeter module: the entry (command line and library
// binding), the sampling loop and the descriptor and observation messages.
#ifndef AGENT_CADMETER_H
#define AGENT_CADMETER_H

#include <stdint.h>

#include "dcinterface.h"
#include "hashtable.h"

#ifdef __cplusplus
extern "C" {
#endif

// 1 turns on the extra diagnostic lines ("-v").
extern int VERBOSE;

// Entry: scans the arguments and runs; returns the program's exit status
// (status 1 exits happen inside process).
int cadmeterMain(int argc, char **argv);
void showInfo(void);
int process(const char *resourcePath, const char *commPath);

// The nine entry points of the resource and communications libraries.
typedef struct AgentBinding {
    DC_CollectionStartupFn collectionStartup;
    DC_CollectionShutdownFn collectionShutdown;
    DC_CollectionGetTreeFn collectionGetTree;
    DC_CollectionGetResultsFn collectionGetResults;
    DC_CollectionGetAgentNameFn collectionGetAgentName;
    DC_TransferStartupFn transferStartup;
    DC_TransferShutdownFn transferShutdown;
    DC_SendMessageFn sendMessage;
    DC_TransferSetAgentNameFn transferSetAgentName;
} AgentBinding;

// Binds all nine by name. NULL when bound; otherwise the name of the first
// one missing, with the loader's text in *error (NULL when it gave none).
const char *bindEntryPoints(void *resource, void *comm, AgentBinding *b, const char **error);

// The sampling loop: 0 after an orderly end, 1 after an orderly end in which
// the communications library refused a message (its output failed), -1 when
// it fails to start or to shut down.
int manageResources(DC_CollectionStartupFn collectionStartup, DC_CollectionShutdownFn collectionShutdown,
                    DC_CollectionGetTreeFn collectionGetTree, DC_CollectionGetResultsFn collectionGetResults,
                    DC_TransferStartupFn transferStartup, DC_TransferShutdownFn transferShutdown,
                    DC_SendMessageFn sendMessage);

// Initial control values, in the order MONITORING, FINISHED, WAITTIME,
// TREE_REQUESTED.
void setVariables(HashTable *control);

enum {
    AGENT_BUFFER_SIZE = 204800, // initial message buffer
    AGENT_FLUSH_LIMIT = 10240,  // pending bytes above which a record flushes first
    AGENT_TIME_TEXT = 64,
};

// The sent table: ids described in the current monitoring period. It stays
// inside the agent, so it is no HashTable but a compact set: ids back to
// back in text, each behind a mark byte (whether the current tree pass met
// the id, and whether it was described in this monitoring period), found
// through slots holding the position of an id's text (0 = empty), probed
// linearly from a hash of the id.
typedef struct SentIds {
    char *text;
    uint32_t textUsed, textSize;
    uint32_t *slots;
    uint32_t slotCount; // a power of two, or 0 before the first id
    uint32_t count;     // ids held
} SentIds;

SentIds *sentCreate(void);
void sentDelete(SentIds *sent);
// Forgets every id and frees their memory.
void sentClear(SentIds *sent);
// A new monitoring period: every id is to be described again, but stays
// held until a sweep finds it gone.
void sentRestart(SentIds *sent);
// 1 when the id is held.
int sentContains(const SentIds *sent, const char *id);
// Marks a held id as met by this tree pass; with add non-zero an id not
// held is added, and an id held from an earlier period counts as described
// now (unless memory runs out). Returns 1 when the id was described already
// in this period, else 0.
int sentMark(SentIds *sent, const char *id, int add);
// Drops every id left unmarked since the last sweep, handing each to gone
// (its text is valid for the call), and unmarks the others.
void sentSweep(SentIds *sent, void (*gone)(const char *id, void *context), void *context);

// What the two passes share with the loop; one per loop run.
typedef struct AgentMessages {
    char *buffer;
    int32_t bufferSize;
    int32_t used;  // pending bytes at the start of the buffer
    int32_t total; // bytes handed over since the loop started
    int32_t firstTree;
    SentIds *sentIds;
    HashTable *treeHash;
    HashTable *filterHash; // may be null (then only the tree table forgets)
    DC_CollectionGetTreeFn getTree;
    DC_CollectionGetResultsFn getResults;
    DC_SendMessageFn sendMessage;
    int32_t sendFailed; // a hand-over was refused (a negative result)
} AgentMessages;

// One ContiguousObservation per result record, stamped with one time.
void resultsPass(AgentMessages *m);
// Descriptors of the selected tree records, each once per monitoring period.
// The sent table then holds the ids of this tree alone: an id the tree no
// longer returns leaves it, and the tree and filter tables, so that it is
// described afresh if it comes back.
void treePass(AgentMessages *m);
// Idle: the next monitoring period describes every id afresh and the
// filter table starts empty; the ids described so far are held on, so that
// those that end meanwhile still leave the tree table.
void pauseMessages(AgentMessages *m);
// Hands the pending text to the communications library.
void flushMessages(AgentMessages *m);

// Doubles the buffer keeping its whole old contents; returns the new size
// (the old one, buffer untouched, when memory runs out).
int32_t increaseBufferSize(char **buffer, int32_t *size);
// Frees count records and then the array.
void clearData(char **records, int32_t count);
// Decimal digits of value at the start of dest, without a terminating NUL.
void longToString(int64_t value, char *dest);

// Walks a record of count NUL-terminated texts in place: quotes and
// apostrophes become underscores, bytes of 0x80 or more spaces. Stores a
// pointer to each text in fields.
void walkRecord(char *record, int count, char **fields);
// Appends one element: format holds only %s placeholders, filled in order
// from fields with &, < and > written as entities. Grows the buffer until
// the text and its NUL fit. Returns 0, or -1 when the buffer cannot grow.
int appendElement(AgentMessages *m, const char *format, char *const *fields, int count);

#ifdef __cplusplus
}
#endif

#endif
