// The messages the service libraries log during a check, whatever the
// threshold the configuration sets for its log file (warnings and worse, and
// the lines naming the documents start read and the plug-in directory): the checker's own
// qx_logServiceMessage takes the library's place (ordinary ELF symbol
// interposition), keeps the message and hands it on unchanged.
#ifndef SERVICECONFIG_CHECK_READERMESSAGES_H
#define SERVICECONFIG_CHECK_READERMESSAGES_H

#include <cstdint>
#include <string>
#include <vector>

struct ReaderMessage {
    int32_t severity;
    std::string text;
};

// The messages kept so far, in order.
std::vector<ReaderMessage> &readerMessages();

// Severity name of the service log ("WARNING"), or "?".
const char *severityName(int32_t severity);

#endif
