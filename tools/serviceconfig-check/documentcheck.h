// The checker's own reading of a configuration document: every value the
// service's reader accepts only by coercing it or by ignoring it, every
// element or attribute it does not know, and every plug-in requirement that
// cannot be met, each with the file and line it comes from.  The service's
// reader itself stays silent about most of these.
#ifndef SERVICECONFIG_CHECK_DOCUMENTCHECK_H
#define SERVICECONFIG_CHECK_DOCUMENTCHECK_H

#include <set>
#include <string>
#include <vector>

struct Finding {
    std::string file;
    long line;
    std::string text;
};

// What the checks know beyond the document in hand.
struct CheckContext {
    std::string pluginDirectory;         // as service start used it; empty when none
    std::set<std::string> failedPlugins; // plug-ins whose document failed to load
    std::set<std::string> users;         // users defined so far, across documents
    bool groupDefined = false;           // a "GroupDefinition" was read
    // Characters entity expansion may still give the documents checked, as
    // for the documents of one start (see QXServerConfigParser.h).
    unsigned long entityCharactersLeft = 4ul << 20;
};

// Reads `path` again (a document the service's reader accepted) and adds a
// finding for every problem; a document that cannot be read again adds one
// finding saying why.
void checkDocument(const std::string &path, CheckContext *context, std::vector<Finding> *findings);

#endif
