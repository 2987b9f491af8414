/*
 * Compares what the BundleInfo getters return with the MR_CACHE_ macros the build must define for
 * this test, so a setting lost or altered on its way into the program shows up here.
 */
#include <gtest/gtest.h>

#include "platform/BundleInfo.h"

namespace {

TEST(BundleInfoTest, ValuesAreTheBuildsCacheOptions) {
    EXPECT_EQ(mr::BundleInfo::shortVersion(), MR_CACHE_SHORT_VERSION);
    EXPECT_EQ(mr::BundleInfo::updatePublicKey(), MR_CACHE_UPDATE_PUBLIC_KEY);
    EXPECT_EQ(mr::BundleInfo::automaticChecks(), bool(MR_CACHE_AUTOMATIC_CHECKS));
    EXPECT_EQ(mr::BundleInfo::updateFeedUrl(), MR_CACHE_UPDATE_FEED_URL);
    EXPECT_EQ(mr::BundleInfo::serverBase(), MR_CACHE_SERVER_BASE);
    EXPECT_EQ(mr::BundleInfo::webAddress(), MR_CACHE_WEB_ADDRESS);
    EXPECT_EQ(mr::BundleInfo::relyingParty(), MR_CACHE_RELYING_PARTY);
}

}  // namespace
