/*
 * Looks up data embedded in the test executable and compares it with the fixture in the source
 * tree, which must therefore be present when the test runs.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "platform/platform.h"

namespace {

TEST(EmbeddedResources, FindsTheBytesOfAnIdInTheRunningExecutable) {
    std::ifstream file(QMX_SOURCE_DIR "/tests/fixtures/resource.bin", std::ios::binary);
    const std::string expected((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // An unreadable fixture would leave an empty string to compare with.
    ASSERT_FALSE(expected.empty());

    PlatformResource resource{};
    ASSERT_TRUE(platformFindResource(9001, &resource));
    ASSERT_EQ(resource.size, expected.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(resource.data), resource.size), expected);

    // The same bytes each time: a pointer into the image, never a copy.
    PlatformResource again{};
    ASSERT_TRUE(platformFindResource(9001, &again));
    EXPECT_EQ(again.data, resource.data);
}

TEST(EmbeddedResources, AnUnknownIdIsNotFound) {
    // Starts with a pointer and size that are not empty, so the test sees that a failed lookup
    // clears both. The pointer is never followed.
    PlatformResource resource{reinterpret_cast<const uint8_t*>(1), 5};
    EXPECT_FALSE(platformFindResource(9002, &resource));
    EXPECT_EQ(resource.data, nullptr);
    EXPECT_EQ(resource.size, 0u);
}

}  // namespace
