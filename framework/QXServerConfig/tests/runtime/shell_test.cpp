// Environment cache and %NAME% expansion through the exported functions.
#include "QXServerConfigShell.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Defines values in the per-configuration environment cache and checks how texts with %NAME%
// expand against it. A name is looked up in the cache under the given configuration first, then in
// the process environment, and becomes empty if neither has it. The expand helper turns a null
// result into "<null>", so it cannot pass for an empty text, checks the reported length and frees
// the buffer. The cache is shared by the whole process, so the fixture empties it around each
// test.
std::string expand(const char *configuration, const char *text) {
    qx_string_t result = {0, nullptr};
    createShellString(configuration, &result, text);
    std::string out(result.data ? result.data : "<null>");
    EXPECT_EQ(result.length, out.size());
    qx_destroyQXSTRING(&result);
    return out;
}

class Shell : public ::testing::Test {
  protected:
    void SetUp() override {
        resetCacheEnv();
        unsetenv("X");
        unsetenv("");
    }
    void TearDown() override { resetCacheEnv(); }
};

TEST_F(Shell, ExpansionCases) {
    // X is set in both places with different values, so each result shows which one was used.
    setenv("X", "env", 1);
    addCacheEnv("default", "X", "1", QX_POSITION_REPLACE);
    addCacheEnv("default", "PCT", "50%", QX_POSITION_REPLACE);
    // Percent signs pair up from left to right. In "%X%%X%%X%" the middle signs close one name and
    // open the next, giving 111 and no empty name. In "a%X%b%c" the third sign has no partner, so
    // it and the c stay as they are.
    struct Case {
        const char *configuration, *text, *expected;
    } cases[] = {
        {"default", "a%X%b", "a1b"},
        {"other", "a%X%b", "aenvb"},    // another configuration falls back to the process
        {"default", "50%", "50%"},       // a lone final percent survives
        {"default", "a%X%b%c", "a1b%c"},
        {"default", "a%%b", "ab"},       // the empty name
        {"default", "", ""},
        {"default", "%X%%X%%X%", "111"},
        {"default", "%PCT%X%", "50%X%"}, // values are not expanded again
        {"default", "%UNDEFINED_QXT%!", "!"},
        {"default", "no names", "no names"},
        {"defaultx", "%X%", "env"},      // configuration names compare whole
        {"Default", "%X%", "env"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(expand(c.configuration, c.text), c.expected) << c.text << " in " << c.configuration;
    // A null text must still produce a real, empty string; a null result would show as "<null>".
    EXPECT_EQ(expand("default", nullptr), "");
}

TEST_F(Shell, LaterDefinitionsCombineWithTheStoredValue) {
    const char *cfg = "default";
    addCacheEnv(cfg, "A", "x", QX_POSITION_APPEND);
    // Appending to a name not yet stored saves the bare value, with no leading colon. The pointer
    // to a cached value is not freed here, unlike the process values tested below.
    EXPECT_STREQ(getCacheEnv(cfg, "A"), "x");
    addCacheEnv(cfg, "A", "y", QX_POSITION_APPEND);
    EXPECT_STREQ(getCacheEnv(cfg, "A"), "x:y");
    addCacheEnv(cfg, "A", "z", QX_POSITION_PREPEND);
    EXPECT_STREQ(getCacheEnv(cfg, "A"), "z:x:y");
    addCacheEnv(cfg, "A", "w", QX_POSITION_REPLACE);
    EXPECT_STREQ(getCacheEnv(cfg, "A"), "w");
    addCacheEnv(cfg, "A", "v", static_cast<_position>(7)); // any other position prepends
    EXPECT_STREQ(getCacheEnv(cfg, "A"), "v:w");
}

TEST_F(Shell, EachConfigurationKeepsItsOwnEntries) {
    addCacheEnv("one", "A", "1", QX_POSITION_APPEND);
    addCacheEnv("two", "A", "2", QX_POSITION_APPEND);
    addCacheEnv("two", "A", "3", QX_POSITION_APPEND);
    EXPECT_STREQ(getCacheEnv("one", "A"), "1");
    EXPECT_STREQ(getCacheEnv("two", "A"), "2:3");
}

TEST_F(Shell, ProcessEnvironmentValuesOfAnyLengthBelongToTheCaller) {
    // Past the first 1024-byte buffer and several doublings.
    for (size_t length : {0u, 1023u, 1024u, 5000u, 100000u}) {
        // 1023 characters and the terminating zero just fill 1024 bytes; 1024 characters are the
        // first length that needs more room.
        std::string value(length, 'e');
        setenv("QXT_BIG", value.c_str(), 1);
        char *got = getCacheEnv("default", "QXT_BIG");
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(std::string(got), value);
        qx_free(got);
        // Within the limit of an expanded value, the whole value.
        EXPECT_EQ(expand("default", "<%QXT_BIG%>"),
                  length + 2 <= QX_EXPANDED_VALUE_LIMIT ? "<" + value + ">" : "");
    }
    // An unset name gives an allocated empty string and not null, so it is freed like any other
    // process value.
    char *unset = getCacheEnv("default", "QXT_NOT_SET_ANYWHERE");
    ASSERT_NE(unset, nullptr);
    EXPECT_STREQ(unset, "");
    qx_free(unset);
}

TEST_F(Shell, ResetForgetsEveryEntry) {
    setenv("X", "env", 1);
    addCacheEnv("default", "X", "cached", QX_POSITION_REPLACE);
    resetCacheEnv();
    // A second reset finds the cache already empty and must cope with that.
    resetCacheEnv();
    EXPECT_EQ(expand("default", "%X%"), "env");
    // Append would give "cached:again" if the old entry had survived the reset.
    addCacheEnv("default", "X", "again", QX_POSITION_APPEND);
    EXPECT_EQ(expand("default", "%X%"), "again");
}

TEST_F(Shell, LongValuesGrowTheOutputWhole) {
    std::string big(30000, 'v');
    addCacheEnv("default", "BIG", big.c_str(), QX_POSITION_REPLACE);
    // Two values of 30000 and three literal characters make 60003, so the output has to grow in
    // the middle of the text.
    EXPECT_EQ(expand("default", "[%BIG%|%BIG%]"), "[" + big + "|" + big + "]");
}

TEST_F(Shell, ExpansionBeyondTheLimitGivesTheEmptyText) {
    // A value that refers to itself twice doubles at every definition.
    std::string half(QX_EXPANDED_VALUE_LIMIT / 2, 'h');
    addCacheEnv("default", "H", half.c_str(), QX_POSITION_REPLACE);
    EXPECT_EQ(expand("default", "%H%%H%"), half + half); // exactly the limit
    // One literal character past the limit, behind or in front of the names, empties the result;
    // it is not cut to fit.
    EXPECT_EQ(expand("default", "%H%%H%!"), "");
    EXPECT_EQ(expand("default", "!%H%%H%"), "");
    // A text without names keeps its own length, however long.
    std::string literal(QX_EXPANDED_VALUE_LIMIT + 10, 'l');
    EXPECT_EQ(expand("default", literal.c_str()), literal);
}

} // namespace
