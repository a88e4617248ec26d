// The Vulkan driver every test draws on (lavapipe from the release's
// backports suite unless the build was told otherwise); the wrapper ctest
// starts each test with selects it too, with the libraries it needs.
#pragma once

namespace qmx_test {

// Its ICD manifest, for VK_ICD_FILENAMES.
constexpr const char* kTestVulkanIcd = QMX_TEST_VULKAN_ICD;
// The driver library the manifest names.
constexpr const char* kTestVulkanDriver = QMX_TEST_VULKAN_DRIVER;

}  // namespace qmx_test
