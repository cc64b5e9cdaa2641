// The configuration root and the validity flag, in a process of their own
// (nothing else has created a root here).
#include "QXServerConfigBinding2.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Has to run before the other tests here: they create the process-wide root, and after that the
// null checks below could no longer hold. GoogleTest keeps definition order unless shuffling is
// on.
TEST(ConfigurationRoot, StartsAbsentAndInvalid) {
    EXPECT_EQ(qx_getAgentControllerConfiguration(), nullptr);
    EXPECT_EQ(qx_isConfigurationValid(), 0);
    EXPECT_EQ(activeConfiguration, nullptr);
    EXPECT_EQ(qx_loadConfigurationByName("default"), 0); // no root yet
}

TEST(ConfigurationRoot, NewRootHasItsInitialValues) {
    agentControllerConfiguration_t *root = qx_newAgentControllerConfiguration();
    ASSERT_NE(root, nullptr);
    // The getter and the global baseConfig name the same record, so a caller may use either.
    EXPECT_EQ(qx_getAgentControllerConfiguration(), root);
    EXPECT_EQ(baseConfig, root);
    EXPECT_EQ(root->users.head, nullptr);
    EXPECT_EQ(root->groups.head, nullptr);
    ASSERT_NE(root->networks, nullptr);
    EXPECT_EQ(root->networks->head, nullptr);
    ASSERT_NE(root->configurations, nullptr);
    EXPECT_EQ(root->configurations->head, nullptr);
    EXPECT_STREQ(root->nodeUUID.data, "");
    EXPECT_EQ(root->nodeUUID.length, 0u);
    EXPECT_STREQ(root->jvm.data, "");
    EXPECT_EQ(root->version, nullptr);
    EXPECT_EQ(root->security, nullptr);
    EXPECT_EQ(root->loggingDirectory, nullptr);
    EXPECT_EQ(root->pluginDirectory, nullptr);
    EXPECT_EQ(root->processPolling, nullptr);
    EXPECT_EQ(root->port, 10002);
    EXPECT_EQ(root->securedPort, 10003);
    EXPECT_EQ(root->filePort, 10005);
    EXPECT_EQ(root->aclEnabled, 0);
    EXPECT_EQ(root->securityEnabled, 0);
    EXPECT_EQ(root->loadedConfiguration, nullptr);
    EXPECT_EQ(root->loggingLevel, 55);
    EXPECT_EQ(root->loggingDetail, 0);
    EXPECT_EQ(root->options.count, 0);
    EXPECT_EQ(root->options.head, nullptr);
}

// Relies on an earlier test having created a root, because the record is dereferenced at once. Run
// alone through a filter, it would read through null.
TEST(ConfigurationRoot, SecondRootReplacesTheFirst) {
    agentControllerConfiguration_t *first = qx_getAgentControllerConfiguration();
    // Only the record goes: what it pointed to outlives it (released here).
    agentControllerConfiguration_t old = *first;
    // From this call on, first points to a released record. Only the copy in old may be used,
    // which is why it was taken beforehand.
    agentControllerConfiguration_t *second = qx_newAgentControllerConfiguration();
    EXPECT_EQ(baseConfig, second);
    EXPECT_NE(second->configurations, old.configurations);
    // No test here adds a network or configuration, so both lists are empty and freeing their
    // heads leaves no nodes behind.
    free(old.configurations);
    free(old.networks);
    qx_destroyQXSTRING(&old.nodeUUID);
    qx_destroyQXSTRING(&old.jvm);
}

// Checks both directions and ends with the flag at 0, the value the process started with.
TEST(ConfigurationRoot, ValidityFlagFollowsTheReader) {
    qx_configurationValid();
    EXPECT_EQ(qx_isConfigurationValid(), 1);
    qx_configurationInvalid();
    EXPECT_EQ(qx_isConfigurationValid(), 0);
}

} // namespace
