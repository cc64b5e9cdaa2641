/* A communications library written elsewhere: it knows the shared tables
 * only by their description (records, hash, growth, and an entry that is a
 * record plus a key copy of its own) and carries its own table functions, so
 * whatever it puts it allocates, and whatever it removes it frees, the way
 * such a library does. It drives the agent like an ordinary one: walks the
 * tree level by level, wants every id it is told of, asks for the tree again
 * every few samples and ends the run after a number of samples. Meanwhile,
 * from a thread of its own and from inside DC_SendMessage, it puts, removes
 * and clears entries of all three shared tables, the agent's own control
 * entries among them, while the agent and the collector use them, and once
 * halfway it switches monitoring off and on so that the agent clears the
 * filter table.
 *
 * It checks that the agent samples on time: each results pass starts one
 * interval after the last one or, when that cycle's work ran longer, as soon
 * as the work was done. Settings from the environment:
 *   PEER_INTERVAL  sampling interval in ms (300)
 *   PEER_SAMPLES   results passes after which the run ends (16)
 *   PEER_REFRESH   the tree is asked for again every this many samples (3)
 *   PEER_REPORT    file that receives the run's figures at shutdown
 */
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define EXPORT __attribute__((visibility("default")))

/* --- the shared tables, from their description -------------------------- */

typedef struct HashEntry {
    int32_t hash;
    char *key;
    int64_t value;
    struct HashEntry *next;
} HashEntry;

typedef struct HashTable {
    HashEntry **buckets;
    int32_t bucketCount;
    int32_t count;
    int32_t threshold;
    pthread_mutex_t mutex;
} HashTable;

static int32_t getHash(const char *key) {
    uint32_t h = 0, i;
    for (i = 0; key[i]; ++i)
        h = h * i + (uint32_t)(int32_t)(signed char)key[i];
    return (int32_t)h;
}

static int32_t bucketOf(int32_t hash, int32_t count) {
    return (hash & 0x7FFFFFFF) % count;
}

static int match(HashEntry *e, const char *key) {
    return strcmp(e->key, key) == 0;
}

static HashEntry *createEntry(int32_t hash, const char *key, int64_t value, HashEntry *next) {
    size_t length = strlen(key) + 1;
    HashEntry *e = malloc(sizeof *e);
    if (!e)
        return NULL;
    e->key = malloc(length);
    if (!e->key) {
        free(e);
        return NULL;
    }
    memcpy(e->key, key, length);
    e->hash = hash;
    e->value = value;
    e->next = next;
    return e;
}

static void deleteEntry(HashEntry *e) {
    while (e) {
        HashEntry *next = e->next;
        free(e->key);
        free(e);
        e = next;
    }
}

static HashTable *tableCreate(void) {
    HashTable *t = malloc(sizeof *t);
    t->bucketCount = 11;
    t->buckets = calloc((size_t)t->bucketCount, sizeof(HashEntry *));
    t->count = 0;
    t->threshold = (int32_t)(t->bucketCount * 0.75);
    pthread_mutex_init(&t->mutex, NULL);
    return t;
}

static void freeChains(HashTable *t) {
    int32_t i;
    for (i = 0; i < t->bucketCount; ++i) {
        deleteEntry(t->buckets[i]);
        t->buckets[i] = NULL;
    }
}

static void tableDelete(HashTable *t) {
    pthread_mutex_destroy(&t->mutex);
    freeChains(t);
    free(t->buckets);
    free(t);
}

static void tableClear(HashTable *t) {
    pthread_mutex_lock(&t->mutex);
    freeChains(t);
    t->count = 0;
    pthread_mutex_unlock(&t->mutex);
}

static HashEntry *find(HashTable *t, int32_t hash, const char *key) {
    HashEntry *e;
    for (e = t->buckets[bucketOf(hash, t->bucketCount)]; e; e = e->next)
        if (e->hash == hash && match(e, key))
            return e;
    return NULL;
}

static int64_t tableGet(HashTable *t, const char *key) {
    int32_t hash = getHash(key);
    HashEntry *e;
    int64_t v;
    pthread_mutex_lock(&t->mutex);
    e = find(t, hash, key);
    v = e ? e->value : 0;
    pthread_mutex_unlock(&t->mutex);
    return v;
}

static int containsKey(HashTable *t, const char *key) {
    int32_t hash = getHash(key);
    int found;
    pthread_mutex_lock(&t->mutex);
    found = find(t, hash, key) != NULL;
    pthread_mutex_unlock(&t->mutex);
    return found;
}

static void tableRehash(HashTable *t) {
    int32_t n = t->bucketCount, fresh = 2 * n + 1, i;
    HashEntry **old = t->buckets;
    t->buckets = calloc((size_t)fresh, sizeof(HashEntry *));
    t->bucketCount = fresh;
    t->threshold = (int32_t)(fresh * 0.75);
    for (i = n - 1; i >= 0; --i) {
        HashEntry *e = old[i];
        while (e) {
            HashEntry *next = e->next;
            int32_t b = bucketOf(e->hash, fresh);
            e->next = t->buckets[b];
            t->buckets[b] = e;
            e = next;
        }
    }
    free(old);
}

static int64_t tablePut(HashTable *t, const char *key, int64_t value) {
    int32_t hash = getHash(key), b;
    HashEntry *e;
    int64_t previous = 0;
    pthread_mutex_lock(&t->mutex);
    e = find(t, hash, key);
    if (e) {
        previous = e->value;
        e->value = value;
    } else {
        if (t->count >= t->threshold)
            tableRehash(t);
        b = bucketOf(hash, t->bucketCount);
        e = createEntry(hash, key, value, t->buckets[b]);
        if (e) {
            t->buckets[b] = e;
            t->count++;
        }
    }
    pthread_mutex_unlock(&t->mutex);
    return previous;
}

static void tableRemove(HashTable *t, const char *key) {
    int32_t hash = getHash(key);
    HashEntry **link, *e;
    pthread_mutex_lock(&t->mutex);
    for (link = &t->buckets[bucketOf(hash, t->bucketCount)]; (e = *link) != NULL; link = &e->next) {
        if (e->hash == hash && match(e, key)) {
            *link = e->next;
            free(e->key);
            free(e);
            t->count--;
            break;
        }
    }
    pthread_mutex_unlock(&t->mutex);
}

/* Copies of every key (the caller frees them and the array). */
static char **tableKeyCopies(HashTable *t, int32_t *n) {
    char **keys;
    int32_t i, k = 0;
    HashEntry *e;
    pthread_mutex_lock(&t->mutex);
    keys = malloc(((size_t)t->count + 1) * sizeof(char *));
    for (i = 0; i < t->bucketCount; ++i)
        for (e = t->buckets[i]; e; e = e->next)
            keys[k++] = strdup(e->key);
    pthread_mutex_unlock(&t->mutex);
    *n = k;
    return keys;
}

static void freeKeys(char **keys, int32_t n) {
    int32_t i;
    for (i = 0; i < n; ++i)
        free(keys[i]);
    free(keys);
}

/* --- the library's state ------------------------------------------------- */

static HashTable *control, *filter, *tree;
static HashTable *known;         /* ids described: 1 a group, 2 a counter */
static pthread_mutex_t peerLock; /* the library's own sequences of calls */
static pthread_t churner;
static atomic_int stopping;

static int64_t interval, samplesWanted, refresh;
static int64_t samples, lastStamp, lastMessageAt, latest, earliest, checked;
static atomic_llong putCount, removeCount, clearCount;
static int64_t goneSeen, pauses;
static int pausedSincePrune;
static atomic_int pauseState; /* 0 none yet, 1 asked for, 2 done */

static int64_t nowMs(void) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static void sleepMs(int ms) {
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}

static int64_t setting(const char *name, int64_t fallback) {
    const char *v = getenv(name);
    return v && *v ? atoll(v) : fallback;
}

static void put(HashTable *t, const char *key, int64_t value) {
    tablePut(t, key, value);
    ++putCount;
}

static void removeKey(HashTable *t, const char *key) {
    tableRemove(t, key);
    ++removeCount;
}

/* Ids the agent has taken out of the filter table are gone from the tree:
 * the library forgets them too. Those are counted unless a pause came in
 * between (the agent then cleared the whole table). */
static void pruneKnown(void) {
    int32_t n, i;
    char **keys = tableKeyCopies(known, &n);
    for (i = 0; i < n; ++i)
        if (!containsKey(filter, keys[i])) {
            tableRemove(known, keys[i]);
            goneSeen += !pausedSincePrune;
        }
    pausedSincePrune = 0;
    freeKeys(keys, n);
}

/* The filter or tree table emptied and filled again with what is known. */
static void clearAndRefill(HashTable *t, int64_t kind) {
    int32_t n, i;
    char **keys = tableKeyCopies(known, &n);
    tableClear(t);
    ++clearCount;
    for (i = 0; i < n; ++i)
        if (kind == 0 || tableGet(known, keys[i]) == kind)
            put(t, keys[i], 1);
    freeKeys(keys, n);
}

/* One known id, chosen by turn. */
static char *someKnown(unsigned turn) {
    char *id = NULL;
    int32_t i;
    pthread_mutex_lock(&known->mutex);
    for (i = 0; i < known->bucketCount && !id; ++i) {
        HashEntry *e = known->buckets[(turn + (unsigned)i) % (unsigned)known->bucketCount];
        if (e)
            id = strdup(e->key);
    }
    pthread_mutex_unlock(&known->mutex);
    return id;
}

static void churnOnce(unsigned turn) {
    char junk[32], *id;
    int64_t v;
    /* Entries of its own that the agent never looks at: the agent's
     * clearing of the filter table frees them. Value 2 in the tree table
     * selects nothing. */
    snprintf(junk, sizeof junk, "peer_%u", turn % 97);
    put(filter, junk, 1);
    put(tree, junk, 2);
    snprintf(junk, sizeof junk, "peer_%u", (turn + 40) % 97);
    removeKey(filter, junk);
    if (turn % 3 == 0)
        removeKey(tree, junk);
    /* A wanted id taken out and put back: the entry is then the library's. */
    id = someKnown(turn * 7919u);
    if (id && containsKey(filter, id)) {
        removeKey(filter, id);
        put(filter, id, 1);
    }
    free(id);
    /* The agent made the control entries: the library frees one and makes
     * it anew, and keeps a key of its own there too. */
    if (turn % 16 == 0) {
        v = tableGet(control, "DC_TREE_REQUESTED");
        removeKey(control, "DC_TREE_REQUESTED");
        put(control, "DC_TREE_REQUESTED", v);
    }
    put(control, "PEER_TURN", turn);
    if (turn % 5 == 0)
        removeKey(control, "PEER_TURN");
    if (turn % 400 == 200) {
        pruneKnown();
        clearAndRefill(tree, 1);
        clearAndRefill(filter, 0);
    }
}

/* Once halfway: monitoring off for two intervals (the agent then clearCount the
 * filter table and sends the tree afresh), then on again. */
static void pauseMonitoring(void) {
    put(control, "DC_MONITORING", 0);
    sleepMs((int)(2 * interval + 100));
    pthread_mutex_lock(&peerLock);
    lastStamp = 0; /* the pass after the pause is not held to the schedule */
    ++pauses;
    pausedSincePrune = 1;
    pthread_mutex_unlock(&peerLock);
    put(control, "DC_MONITORING", 1);
    atomic_store(&pauseState, 2);
}

static void *churn(void *unused) {
    unsigned turn = 0;
    (void)unused;
    while (!atomic_load(&stopping)) {
        if (atomic_load(&pauseState) == 1)
            pauseMonitoring();
        pthread_mutex_lock(&peerLock);
        churnOnce(turn++);
        pthread_mutex_unlock(&peerLock);
        sleepMs(2);
    }
    return NULL;
}

/* --- reading the agent's messages ---------------------------------------- */

/* The text of attribute name="..." within [at, end), copied into out. */
static int attribute(const char *at, const char *end, const char *name, char *out, size_t room) {
    size_t n = strlen(name), k = 0;
    const char *p;
    for (p = at; p + n < end; ++p)
        if (memcmp(p, name, n) == 0 && (p == at || p[-1] == ' ')) {
            p += n;
            while (p < end && *p != '"' && k + 1 < room)
                out[k++] = *p++;
            out[k] = 0;
            return 1;
        }
    return 0;
}

static const char *lineEnd(const char *p, const char *end) {
    const char *nl = memchr(p, '\n', (size_t)(end - p));
    return nl ? nl : end;
}

static void newPass(int64_t stamp) {
    if (lastStamp != 0) {
        int64_t due = lastStamp + interval > lastMessageAt ? lastStamp + interval : lastMessageAt;
        if (stamp - due > latest)
            latest = stamp - due;
        if (lastStamp + interval - stamp > earliest)
            earliest = lastStamp + interval - stamp;
        ++checked;
    }
    lastStamp = stamp;
    ++samples;
    if (samples >= samplesWanted)
        put(control, "DC_FINISHED", 1);
    else if (samples % refresh == 0) {
        pruneKnown();
        put(control, "DC_TREE_REQUESTED", 1);
    }
    if (samples == samplesWanted / 2 && atomic_load(&pauseState) == 0)
        atomic_store(&pauseState, 1);
}

static void follow(const char *text, int32_t length) {
    const char *p = text, *end = text + length;
    char id[512], stamp[32];
    int described = 0;
    while (p < end) {
        const char *e = lineEnd(p, end);
        int group = strncmp(p, "<Descriptor ", 12) == 0;
        int counter = strncmp(p, "<CounterDescriptor ", 19) == 0;
        if ((group || counter) && attribute(p, e, "id=\"", id, sizeof id)) {
            put(known, id, group ? 1 : 2);
            put(filter, id, 1);
            if (group)
                put(tree, id, 1);
            described = 1;
        } else if (strncmp(p, "<ContiguousObservation ", 23) == 0 &&
                   attribute(p, e, "time=\"", stamp, sizeof stamp)) {
            int64_t t = atoll(stamp);
            if (t != lastStamp)
                newPass(t);
        }
        p = e + 1;
    }
    /* The next tree pass describes the children of what was described. */
    if (described)
        put(control, "DC_TREE_REQUESTED", 1);
}

/* --- the four calls ------------------------------------------------------ */

EXPORT int DC_TransferSetAgentName(char *name) {
    (void)name;
    return 0;
}

EXPORT int DC_TransferStartup(HashTable *variables, HashTable *filters, HashTable *treeTable) {
    control = variables;
    filter = filters;
    tree = treeTable;
    interval = setting("PEER_INTERVAL", 300);
    samplesWanted = setting("PEER_SAMPLES", 16);
    refresh = setting("PEER_REFRESH", 3);
    if (refresh < 1)
        refresh = 1;
    known = tableCreate();
    pthread_mutex_init(&peerLock, NULL);
    put(control, "DC_WAITTIME", interval);
    put(control, "DC_TREE_REQUESTED", 1);
    put(control, "DC_MONITORING", 1);
    atomic_store(&stopping, 0);
    return pthread_create(&churner, NULL, churn, NULL) == 0 ? 0 : 1;
}

EXPORT int DC_SendMessage(char *text, int32_t kind, int32_t length) {
    (void)kind;
    pthread_mutex_lock(&peerLock);
    follow(text, length);
    lastMessageAt = nowMs();
    pthread_mutex_unlock(&peerLock);
    return 0;
}

EXPORT int DC_TransferShutdown(void) {
    const char *path = getenv("PEER_REPORT");
    atomic_store(&stopping, 1);
    pthread_join(churner, NULL);
    if (path) {
        FILE *f = fopen(path, "w");
        if (f) {
            fprintf(f, "samples %lld\nchecked %lld\nlatest %lld\nearliest %lld\n", (long long)samples,
                    (long long)checked, (long long)latest, (long long)earliest);
            fprintf(f, "puts %lld\nremoves %lld\nclears %lld\ngone %lld\npauses %lld\n", (long long)putCount,
                    (long long)removeCount, (long long)clearCount, (long long)goneSeen, (long long)pauses);
            fclose(f);
        }
    }
    tableDelete(known);
    known = NULL;
    pthread_mutex_destroy(&peerLock);
    return 0;
}
