// The Windows OpenXR loader built from Debian's source, under Wine. Which
// runtime the prefix names is set by the ctest entry (wine_program.sh), and
// the entry picks the tests that match it with --gtest_filter.
#include <gtest/gtest.h>
#include <vulkan/vulkan.h>
#define XR_USE_GRAPHICS_API_VULKAN
#include <openxr/openxr.h>
#include <openxr/openxr_platform.h>

#include <cstring>

namespace {

XrResult createInstance(XrInstance* instance, const char* extension = nullptr) {
    XrInstanceCreateInfo info{XR_TYPE_INSTANCE_CREATE_INFO};
    info.enabledExtensionCount = extension != nullptr ? 1 : 0;
    info.enabledExtensionNames = &extension;
    std::strcpy(info.applicationInfo.applicationName, "qmx loader test");
    info.applicationInfo.apiVersion = XR_MAKE_VERSION(1, 0, 0);
    return xrCreateInstance(&info, instance);
}

}  // namespace

TEST(LoaderWithoutRuntime, ListsNoLayersAndCreatesNoInstance) {
    uint32_t layers = 99;
    EXPECT_EQ(xrEnumerateApiLayerProperties(0, &layers, nullptr), XR_SUCCESS);
    EXPECT_EQ(layers, 0u);
    XrInstance instance = XR_NULL_HANDLE;
    EXPECT_EQ(createInstance(&instance), XR_ERROR_RUNTIME_UNAVAILABLE);
    EXPECT_EQ(instance, XR_NULL_HANDLE);
}

TEST(LoaderWithSimxr, ReachesTheSimulatedHeadset) {
    XrInstance instance = XR_NULL_HANDLE;
    ASSERT_EQ(createInstance(&instance, XR_KHR_VULKAN_ENABLE_EXTENSION_NAME), XR_SUCCESS);
    XrInstanceProperties properties{XR_TYPE_INSTANCE_PROPERTIES};
    EXPECT_EQ(xrGetInstanceProperties(instance, &properties), XR_SUCCESS);
    EXPECT_STREQ(properties.runtimeName, "simxr");

    XrSystemGetInfo systemInfo{XR_TYPE_SYSTEM_GET_INFO};
    systemInfo.formFactor = XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY;
    XrSystemId system = XR_NULL_SYSTEM_ID;
    EXPECT_EQ(xrGetSystem(instance, &systemInfo, &system), XR_SUCCESS);
    EXPECT_NE(system, XR_NULL_SYSTEM_ID);

    // An extension function comes from the runtime through the loader.
    PFN_xrVoidFunction requirements = nullptr;
    EXPECT_EQ(xrGetInstanceProcAddr(instance, "xrGetVulkanInstanceExtensionsKHR", &requirements), XR_SUCCESS);
    if (requirements != nullptr) {
        uint32_t chars = 0;
        EXPECT_EQ(
            reinterpret_cast<PFN_xrGetVulkanInstanceExtensionsKHR>(requirements)(instance, system, 0, &chars, nullptr),
            XR_SUCCESS);
        EXPECT_GT(chars, 1u);
    }
    EXPECT_EQ(xrDestroyInstance(instance), XR_SUCCESS);
}
