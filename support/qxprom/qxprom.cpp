// The communications library that serves the agent's counters to
// Prometheus: the shared driving core walks the tree and selects the
// counters, every message goes into the sample being built, and the
// listener serves the latest complete one.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "driver.h"
#include "qxprom_internal.h"
#include "transfer.h"

namespace {

bool started = false;

} // namespace

int DC_TransferSetAgentName(char *name) {
    qxc::driverSetAgentName(name);
    return 0;
}

int DC_TransferStartup(HashTable *variables, HashTable *filters, HashTable *tree) {
    if (started)
        return -1; // one agent per library
    try {
        qxc::Settings settings;
        // A refused setting fails start-up, as for libqxc.so: the agent ends.
        if (!qxc::readDrivingSettings(&settings))
            return -1;
        qxprom::HttpSettings http;
        if (!qxprom::readHttpSettings(&http))
            return -1;
        qxprom::sampleReset(qxc::driverAgentName());
        if (!qxprom::httpStart(http))
            return -1;
        if (qxc::driverStart(settings, variables, filters, tree, true, qxc::DriverHooks()) != 0) {
            qxprom::httpStop();
            return -1;
        }
        started = true;
        return 0;
    } catch (...) {
        qxprom::httpStop();
        return -1;
    }
}

int DC_TransferShutdown(void) {
    if (!started)
        return 0;
    qxc::driverStop();
    qxprom::httpStop();
    started = false;
    return 0;
}

int DC_SendMessage(char *text, int32_t, int32_t length) {
    if (!started || !text || length < 0)
        return 0;
    try {
        size_t n = static_cast<size_t>(length);
        bool counts = qxc::driverFollow(text, n);
        qxprom::sampleMessage(text, n, counts);
    } catch (...) {
    }
    return 0;
}
