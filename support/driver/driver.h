// The driving core shared by the communications libraries: it keeps the
// agent's three tables, runs the control thread that takes SIGINT, SIGTERM
// and SIGHUP (SIGPIPE is ignored meanwhile), and in the ordinary mode sets
// the interval, walks the counter tree, selects the counters of
// QXC_COUNTERS, counts complete samples and refreshes the tree
// (QXC_INTERVAL, QXC_COUNTERS, QXC_SAMPLES, QXC_TREE_REFRESH). It knows no
// output format: each library adds its own sink.
#ifndef SUPPORT_DRIVER_DRIVER_H
#define SUPPORT_DRIVER_DRIVER_H

#include <cstddef>
#include <string>

#include "hashtable.h"
#include "messages.h"

namespace qxc {

// What the library using the driver runs on the control thread.
struct DriverHooks {
    void (*control)() = nullptr; // runs first (a script); signals are taken meanwhile
    // Ids the library has no use for, whatever QXC_COUNTERS says: a counter
    // it names is not wanted, a group it names is not walked below.
    bool (*unused)(const char *id) = nullptr;
    // Counters the library wants below a described group that no
    // descriptor names (the collector sends them when asked by id): up to
    // `room` ids written into `ids`; their number. They leave the filter
    // table with the group.
    size_t (*extra)(const char *group, std::string *ids, size_t room) = nullptr;
};

// Keeps the agent's name (DC_TransferSetAgentName) for the library; never
// fails.
void driverSetAgentName(const char *name);
const std::string &driverAgentName();

// Keeps the tables and starts the control thread. In the ordinary mode the
// interval, monitoring and the first tree request are set before the
// agent's first cycle. 0, or -1 with a message when it cannot start.
int driverStart(const Settings &settings, HashTable *control, HashTable *filter, HashTable *tree,
                bool ordinary, DriverHooks hooks);
// Stops the control thread and restores the signal handlers.
void driverStop();

// Follows the descriptors of one message of the agent (ordinary mode):
// marks them in the tree table, wants the selected counters, asks for the
// next tree pass while the walk lasts. True when the results pass the
// message belongs to is a complete sample (the walk was done by then).
bool driverFollow(const char *text, size_t length);

// For the control hook.
HashTable *driverControl();
HashTable *driverFilter();
HashTable *driverTree();
// Puts 1 under "DC_FINISHED": the agent ends after its current cycle.
void driverFinish();
// Wakes a wait of the control thread that waits for messages.
void driverNudge();

enum class Woken { timeout, stop, readable, received };
// Waits up to ms for a stop, for fd (when not -1) to become readable or,
// with messages, for a driverNudge. A signal is taken at once and ends the
// wait as a stop.
Woken driverWait(int ms, int fd, bool messages = false);

} // namespace qxc

#endif
