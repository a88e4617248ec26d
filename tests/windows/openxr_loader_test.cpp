// The Windows OpenXR loader built from Debian's source, under Wine. Which
// runtime the prefix names is set by the ctest entry (wine_program.sh), and
// the entry picks the tests that match it with --gtest_filter.
#include <gtest/gtest.h>
#include <openxr/openxr.h>

#include <cstring>

namespace {

XrResult createInstance(XrInstance* instance) {
    XrInstanceCreateInfo info{XR_TYPE_INSTANCE_CREATE_INFO};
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
