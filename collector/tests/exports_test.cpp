// The exported set of libprocsift.so is exactly the names a host may bind.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

// Lists the library's defined dynamic symbols with nm and compares them as a set, so an extra name
// fails just as a missing one does.
TEST(Exports, ExactlyTheCollectorAndHashTableNames) {
    std::string command = std::string("nm -D --defined-only ") + PROCSIFT_LIBRARY;
    FILE *nm = popen(command.c_str(), "r");
    ASSERT_NE(nm, nullptr);
    std::set<std::string> names;
    char line[512];
    while (fgets(line, sizeof line, nm)) {
        char address[64], type[8], name[400];
        // Each line is address, type and name; the widths leave room for the closing NUL.
        if (sscanf(line, "%63s %7s %399s", address, type, name) == 3)
            names.insert(name);
    }
    // A failed nm is caught by its exit status before the names are compared.
    ASSERT_EQ(pclose(nm), 0);
    std::set<std::string> expected = {
        "DC_CollectionStartup", "DC_CollectionShutdown", "DC_CollectionGetTree", "DC_CollectionGetResults",
        "DC_CollectionGetAgentName", "getTree", "getResults", "addToTreeArray", "addToResultsArray",
        "addDoubleCounter", "addLongCounter", "addUnsignedCounter", "addToArray", "freeArray", "crash",
        "tableCreate", "tableDelete", "tableClear", "tableSize", "tableGet", "containsKey", "tablePut",
        "tableRemove", "tableKeysAsList", "getHash", "match", "tableRehash", "createEntry", "deleteEntry"};
    EXPECT_EQ(names, expected);
}
