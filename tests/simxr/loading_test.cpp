// How the loader finds and talks to simxr: the manifest, the one exported
// function, the negotiation and xrGetInstanceProcAddr.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <ctime>

#include "client.h"

namespace simxr_test {
namespace {

using nlohmann::json;

// The negotiation structures, as the loader documentation gives them.
enum LoaderStructs { kLoaderInfo = 1, kRuntimeRequest = 3 };
// Field order and widths form a binary interface with the library, so they cannot change here
// alone. With an 8-byte size_t the struct takes 40 bytes without padding.
struct NegotiateLoaderInfo {
    int structType;
    uint32_t structVersion;
    size_t structSize;
    uint32_t minInterfaceVersion, maxInterfaceVersion;
    XrVersion minApiVersion, maxApiVersion;
};
// The caller fills in the first three fields and the runtime writes the last three. On a 64-bit
// platform 4 bytes of padding follow runtimeInterfaceVersion, which again gives 40 bytes.
struct NegotiateRuntimeRequest {
    int structType;
    uint32_t structVersion;
    size_t structSize;
    uint32_t runtimeInterfaceVersion;
    XrVersion runtimeApiVersion;
    PFN_xrGetInstanceProcAddr getInstanceProcAddr;
};
using Negotiate = XrResult (*)(const NegotiateLoaderInfo*, NegotiateRuntimeRequest*);

// Holds the library open for one test. RTLD_NOW resolves the functions during dlopen, so a missing
// one gives a null handle at once; RTLD_LOCAL keeps the library's names out of the global scope. A
// pointer got from dlsym must not be used after this object is gone.
struct Library {
    void* handle = dlopen(SIMXR_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ~Library() {
        if (handle != nullptr) dlclose(handle);
    }
};

// A valid starting point from which each refused case departs in one respect. The API range takes
// in every patch of 1.0, since the patch is the low 32 bits of an XrVersion.
NegotiateLoaderInfo goodInfo() {
    return {
        kLoaderInfo, 1, sizeof(NegotiateLoaderInfo), 1, 1, XR_MAKE_VERSION(1, 0, 0), XR_MAKE_VERSION(1, 0, 0xffffffff)};
}
// The three results start as zero and null, so the values checked after a successful negotiation
// must have been written by the runtime.
NegotiateRuntimeRequest goodRequest() { return {kRuntimeRequest, 1, sizeof(NegotiateRuntimeRequest), 0, 0, nullptr}; }

// m is not const, so a missing key reads as null and fails the comparison instead of being
// undefined.
TEST(SimxrLoading, ManifestNamesTheLibrary) {
    json m = json::parse(readText(SIMXR_MANIFEST));
    EXPECT_EQ(m["file_format_version"], "1.0.0");
    EXPECT_EQ(m["runtime"]["library_path"], SIMXR_LIBRARY);
}

TEST(SimxrLoading, OnlyTheNegotiationFunctionIsExported) {
    Library lib;
    // Has to stop the test on failure: in glibc a null handle is RTLD_DEFAULT, and dlsym would
    // then search the whole program instead of this library.
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    EXPECT_NE(dlsym(lib.handle, "xrNegotiateLoaderRuntimeInterface"), nullptr);
    // dlsym also looks through the libraries that this one depends on, so these names must not be
    // visible there either.
    for (const char* hidden :
         {"xrGetInstanceProcAddr", "xrCreateInstance", "xrWaitFrame", "xrGetVulkanGraphicsDeviceKHR"}) {
        EXPECT_EQ(dlsym(lib.handle, hidden), nullptr) << hidden;
    }
}

TEST(SimxrLoading, NegotiationChecksWhatTheLoaderSends) {
    Library lib;
    auto negotiate = reinterpret_cast<Negotiate>(dlsym(lib.handle, "xrNegotiateLoaderRuntimeInterface"));
    ASSERT_NE(negotiate, nullptr);
    NegotiateLoaderInfo info = goodInfo();
    NegotiateRuntimeRequest req = goodRequest();
    ASSERT_EQ(negotiate(&info, &req), XR_SUCCESS);
    EXPECT_EQ(req.runtimeInterfaceVersion, 1u);
    EXPECT_EQ(XR_VERSION_MAJOR(req.runtimeApiVersion), 1u);
    EXPECT_EQ(XR_VERSION_MINOR(req.runtimeApiVersion), 0u);
    ASSERT_NE(req.getInstanceProcAddr, nullptr);
    // Bad structures and ranges that leave out interface 1 or API 1.0.
    const std::vector<std::pair<const char*, std::function<void(NegotiateLoaderInfo&, NegotiateRuntimeRequest&)>>> bad =
        {
            {"info type", [](auto& i, auto&) { i.structType = kRuntimeRequest; }},
            {"info version", [](auto& i, auto&) { i.structVersion = 2; }},
            {"info size", [](auto& i, auto&) { i.structSize = 8; }},
            {"request type", [](auto&, auto& r) { r.structType = kLoaderInfo; }},
            {"request size", [](auto&, auto& r) { r.structSize = sizeof(r) + 8; }},
            {"interface 2 only", [](auto& i, auto&) { i.minInterfaceVersion = i.maxInterfaceVersion = 2; }},
            {"API 1.1 only", [](auto& i, auto&) { i.minApiVersion = i.maxApiVersion = XR_MAKE_VERSION(1, 1, 0); }},
            {"API 0.9 only", [](auto& i, auto&) { i.minApiVersion = i.maxApiVersion = XR_MAKE_VERSION(0, 9, 0); }},
        };
    // Each case starts from fresh structures, so a refusal can only come from its own change. For
    // "interface 2 only" both ends of the range become 2, which leaves out interface 1.
    for (const auto& [what, change] : bad) {
        NegotiateLoaderInfo i = goodInfo();
        NegotiateRuntimeRequest r = goodRequest();
        change(i, r);
        EXPECT_EQ(negotiate(&i, &r), XR_ERROR_INITIALIZATION_FAILED) << what;
    }
    // req keeps the function pointer from the successful negotiation, and the calls below use it,
    // so this refusal must not clear it.
    EXPECT_EQ(negotiate(nullptr, &req), XR_ERROR_INITIALIZATION_FAILED);
    // The runtime's own xrGetInstanceProcAddr.
    PFN_xrVoidFunction f = reinterpret_cast<PFN_xrVoidFunction>(&dlopen);
    EXPECT_EQ(req.getInstanceProcAddr(XR_NULL_HANDLE, "xrCreateInstance", &f), XR_SUCCESS);
    EXPECT_NE(f, nullptr);
    EXPECT_EQ(req.getInstanceProcAddr(XR_NULL_HANDLE, "xrEnumerateInstanceExtensionProperties", &f), XR_SUCCESS);
    // The name is known but needs an instance, so the handle is blamed; an unknown name is
    // unsupported even with a null handle. f still holds the pointer from the call above, so null
    // afterwards shows that the runtime cleared it.
    EXPECT_EQ(req.getInstanceProcAddr(XR_NULL_HANDLE, "xrGetSystem", &f), XR_ERROR_HANDLE_INVALID);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(req.getInstanceProcAddr(XR_NULL_HANDLE, "xrNoSuchFunction", &f), XR_ERROR_FUNCTION_UNSUPPORTED);
    EXPECT_EQ(f, nullptr);
    // 77 was never given out as an instance. A runtime that used it as a pointer would crash here,
    // so it has to recognise its own handles first.
    EXPECT_EQ(req.getInstanceProcAddr(reinterpret_cast<XrInstance>(uint64_t{77}), "xrGetSystem", &f),
              XR_ERROR_HANDLE_INVALID);
}

TEST(SimxrLoading, ThroughTheLoaderUnderCoreValidation) {
    TempDir dir;
    // dir is declared first and so destroyed last, which keeps the folder of the validation log
    // there for as long as the client lives.
    Client c({.scenario = "", .xrValidationLog = dir.file("xrvalidation.txt")});
    uint32_t n = 0;
    ASSERT_EQ(xrEnumerateInstanceExtensionProperties(nullptr, 0, &n, nullptr), XR_SUCCESS);
    // The first call had capacity 0 and returned just the count. Each element needs its type set
    // before the second call fills it in.
    std::vector<XrExtensionProperties> props(n, {XR_TYPE_EXTENSION_PROPERTIES});
    ASSERT_EQ(xrEnumerateInstanceExtensionProperties(nullptr, n, &n, props.data()), XR_SUCCESS);
    bool vulkan = false;
    for (const auto& p : props) vulkan = vulkan || std::string(p.extensionName) == XR_KHR_VULKAN_ENABLE_EXTENSION_NAME;
    EXPECT_TRUE(vulkan);
    ASSERT_EQ(c.createInstance(), XR_SUCCESS);
    XrInstanceProperties ip{XR_TYPE_INSTANCE_PROPERTIES};
    ASSERT_EQ(xrGetInstanceProperties(c.instance, &ip), XR_SUCCESS);
    EXPECT_STREQ(ip.runtimeName, "simxr");
    PFN_xrVoidFunction f = nullptr;
    EXPECT_EQ(xrGetInstanceProcAddr(c.instance, "xrNoSuchFunction", &f), XR_ERROR_FUNCTION_UNSUPPORTED);
    EXPECT_NE(c.getRequirements, nullptr);
    EXPECT_NE(c.getGraphicsDevice, nullptr);
    // Result and structure names.
    char text[XR_MAX_RESULT_STRING_SIZE];
    const std::vector<std::pair<XrResult, const char*>> results = {
        {XR_SUCCESS, "XR_SUCCESS"},
        {XR_SESSION_LOSS_PENDING, "XR_SESSION_LOSS_PENDING"},
        {XR_ERROR_RUNTIME_UNAVAILABLE, "XR_ERROR_RUNTIME_UNAVAILABLE"},
        {XR_ERROR_GRAPHICS_REQUIREMENTS_CALL_MISSING, "XR_ERROR_GRAPHICS_REQUIREMENTS_CALL_MISSING"},
    };
    for (const auto& [value, name] : results) {
        ASSERT_EQ(xrResultToString(c.instance, value, text), XR_SUCCESS);
        EXPECT_STREQ(text, name);
    }
    char stype[XR_MAX_STRUCTURE_NAME_SIZE];
    ASSERT_EQ(xrStructureTypeToString(c.instance, XR_TYPE_SWAPCHAIN_IMAGE_VULKAN_KHR, stype), XR_SUCCESS);
    EXPECT_STREQ(stype, "XR_TYPE_SWAPCHAIN_IMAGE_VULKAN_KHR");
    c.destroyExpectingSilence();
}

TEST(SimxrLoading, VulkanFunctionsNeedTheExtension) {
    Client c({.xrValidation = false, .vkValidation = false});
    // The instance is created by hand instead of through createInstance, with the extension count
    // left at zero, so that nothing is enabled.
    XrInstanceCreateInfo ci{XR_TYPE_INSTANCE_CREATE_INFO};
    std::strcpy(ci.applicationInfo.applicationName, "no vulkan");
    ci.applicationInfo.apiVersion = XR_MAKE_VERSION(1, 0, 25);
    ASSERT_EQ(xrCreateInstance(&ci, &c.instance), XR_SUCCESS);
    PFN_xrVoidFunction f = nullptr;
    EXPECT_EQ(xrGetInstanceProcAddr(c.instance, "xrGetVulkanGraphicsRequirementsKHR", &f),
              XR_ERROR_FUNCTION_UNSUPPORTED);
    EXPECT_EQ(f, nullptr);
    // Values the headers do not know (the core validation layer would refuse them).
    char text[XR_MAX_RESULT_STRING_SIZE];
    // The sign picks the word and the number follows in decimal: -999 gives FAILURE and 999 gives
    // SUCCESS.
    ASSERT_EQ(xrResultToString(c.instance, static_cast<XrResult>(-999), text), XR_SUCCESS);
    EXPECT_STREQ(text, "XR_UNKNOWN_FAILURE_-999");
    ASSERT_EQ(xrResultToString(c.instance, static_cast<XrResult>(999), text), XR_SUCCESS);
    EXPECT_STREQ(text, "XR_UNKNOWN_SUCCESS_999");
    char stype[XR_MAX_STRUCTURE_NAME_SIZE];
    ASSERT_EQ(xrStructureTypeToString(c.instance, static_cast<XrStructureType>(123456789), stype), XR_SUCCESS);
    EXPECT_STREQ(stype, "XR_UNKNOWN_STRUCTURE_TYPE_123456789");
    // The handle is cleared after the direct destroy so that the client does not keep a dead one;
    // the same variable is passed to the creations below.
    xrDestroyInstance(c.instance);
    c.instance = XR_NULL_HANDLE;
    // Unknown extensions and API versions are refused.
    const char* unknown[] = {"XR_ACME_teleport"};
    ci.enabledExtensionCount = 1;
    ci.enabledExtensionNames = unknown;
    EXPECT_EQ(xrCreateInstance(&ci, &c.instance), XR_ERROR_EXTENSION_NOT_PRESENT);
    // Back to no extensions, so that the version alone can cause the refusal. The names pointer is
    // not read when the count is 0.
    ci.enabledExtensionCount = 0;
    ci.applicationInfo.apiVersion = XR_MAKE_VERSION(2, 0, 0);
    EXPECT_NE(xrCreateInstance(&ci, &c.instance), XR_SUCCESS);
}

TEST(SimxrLoading, TimespecConversionIsTheMonotonicClock) {
    Client c({.xrValidation = false, .vkValidation = false});
    // Both conversion functions belong to this extension, so it must be enabled before they can be
    // looked up.
    const char* ext[] = {XR_KHR_CONVERT_TIMESPEC_TIME_EXTENSION_NAME};
    XrInstanceCreateInfo ci{XR_TYPE_INSTANCE_CREATE_INFO};
    std::strcpy(ci.applicationInfo.applicationName, "timespec");
    ci.applicationInfo.apiVersion = XR_MAKE_VERSION(1, 0, 25);
    ci.enabledExtensionCount = 1;
    ci.enabledExtensionNames = ext;
    ASSERT_EQ(xrCreateInstance(&ci, &c.instance), XR_SUCCESS);
    PFN_xrConvertTimespecTimeToTimeKHR toTime = nullptr;
    PFN_xrConvertTimeToTimespecTimeKHR toTimespec = nullptr;
    ASSERT_EQ(xrGetInstanceProcAddr(c.instance, "xrConvertTimespecTimeToTimeKHR",
                                    reinterpret_cast<PFN_xrVoidFunction*>(&toTime)),
              XR_SUCCESS);
    ASSERT_EQ(xrGetInstanceProcAddr(c.instance, "xrConvertTimeToTimespecTimeKHR",
                                    reinterpret_cast<PFN_xrVoidFunction*>(&toTimespec)),
              XR_SUCCESS);
    timespec ts{1234, 567890123};
    XrTime t = 0;
    ASSERT_EQ(toTime(c.instance, &ts, &t), XR_SUCCESS);
    // 1234 s is 1234000000000 ns, and adding 567890123 gives 1234567890123.
    EXPECT_EQ(t, XrTime{1234567890123});
    timespec back{};
    ASSERT_EQ(toTimespec(c.instance, t, &back), XR_SUCCESS);
    EXPECT_EQ(back.tv_sec, 1234);
    EXPECT_EQ(back.tv_nsec, 567890123);
    // One past the largest valid value, 999999999: the runtime must refuse it and not carry it
    // into the seconds.
    ts.tv_nsec = 1000000000;
    EXPECT_EQ(toTime(c.instance, &ts, &t), XR_ERROR_TIME_INVALID);
    // An XrTime must be positive, so 0 is refused instead of becoming a timespec of zero.
    EXPECT_EQ(toTimespec(c.instance, 0, &back), XR_ERROR_TIME_INVALID);
    xrDestroyInstance(c.instance);
    c.instance = XR_NULL_HANDLE;
}

// The checkers are live: silence in the other tests means something.
TEST(SimxrLoading, ValidationLayersReportMisuse) {
    ScenarioClient sc(json{{"pacing", "fast"}, {"system", {{"recommended_width", 64}, {"recommended_height", 64}}}});
    Client& c = sc.client;
    // A fatal assertion inside startAll leaves only startAll, so this macro is needed to stop the
    // test as well.
    ASSERT_NO_FATAL_FAILURE(c.startAll());
    // The type is wrong on purpose: a space location tagged as a view. The time 1 passed below is
    // positive, so it is not the mistake.
    XrSpaceLocation wrong{XR_TYPE_VIEW};
    EXPECT_NE(xrLocateSpace(c.handSpace[0], c.stage, 1, &wrong), XR_SUCCESS);
    VkImageViewCreateInfo vi{};
    vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vi.image = c.images[0];
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = VK_FORMAT_R8G8B8A8_SRGB;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 5, 1};  // the image has two layers
    VkImageView view = VK_NULL_HANDLE;
    // The result is ignored because the message is what counts. A view that was made all the same
    // is destroyed, so that none is left when the device goes.
    vkCreateImageView(c.device, &vi, nullptr, &view);
    if (view != VK_NULL_HANDLE) vkDestroyImageView(c.device, view, nullptr);
    c.destroy();
    EXPECT_FALSE(c.vkMessages.empty());
    EXPECT_NE(c.xrValidationOutput(), "");
}

}  // namespace
}  // namespace simxr_test

namespace simxr_test {
namespace {

// A runtime that keeps extensions to itself neither lists them nor creates an
// instance with them; the others stay as they were (and the loader adds its
// own, last).
TEST(SimxrLoading, WithheldExtensionsAreNeitherListedNorAccepted) {
    // One row: what the scenario withholds, the extension the client asks for, the full list
    // expected in order, and the result expected from creating the instance.
    struct Case {
        std::vector<std::string> withheld;
        const char* asked;
        std::vector<std::string> listed;
        XrResult created;
    };
    // The first row is the baseline, the second asks for what is withheld, and the third asks for
    // an extension that stays while two others are withheld.
    const Case cases[] = {
        {{},
         XR_KHR_VULKAN_ENABLE_EXTENSION_NAME,
         {XR_KHR_VULKAN_ENABLE_EXTENSION_NAME, XR_KHR_VULKAN_ENABLE2_EXTENSION_NAME,
          XR_KHR_CONVERT_TIMESPEC_TIME_EXTENSION_NAME, XR_EXT_DEBUG_UTILS_EXTENSION_NAME},
         XR_SUCCESS},
        {{XR_KHR_VULKAN_ENABLE_EXTENSION_NAME},
         XR_KHR_VULKAN_ENABLE_EXTENSION_NAME,
         {XR_KHR_VULKAN_ENABLE2_EXTENSION_NAME, XR_KHR_CONVERT_TIMESPEC_TIME_EXTENSION_NAME,
          XR_EXT_DEBUG_UTILS_EXTENSION_NAME},
         XR_ERROR_EXTENSION_NOT_PRESENT},
        {{XR_KHR_VULKAN_ENABLE_EXTENSION_NAME, XR_KHR_CONVERT_TIMESPEC_TIME_EXTENSION_NAME},
         XR_KHR_VULKAN_ENABLE2_EXTENSION_NAME,
         {XR_KHR_VULKAN_ENABLE2_EXTENSION_NAME, XR_EXT_DEBUG_UTILS_EXTENSION_NAME},
         XR_SUCCESS},
    };
    for (const Case& c : cases) {
        TempDir dir;
        writeText(dir.file("scenario.json"), nlohmann::json{{"withheld_extensions", c.withheld}}.dump());
        Client client({.xrValidation = false, .vkValidation = false, .scenario = dir.file("scenario.json")});
        uint32_t n = 0;
        // No instance exists yet, so the withholding must already work at this stage.
        ASSERT_EQ(xrEnumerateInstanceExtensionProperties(nullptr, 0, &n, nullptr), XR_SUCCESS);
        std::vector<XrExtensionProperties> props(n, {XR_TYPE_EXTENSION_PROPERTIES});
        ASSERT_EQ(xrEnumerateInstanceExtensionProperties(nullptr, n, &n, props.data()), XR_SUCCESS);
        std::vector<std::string> listed;
        for (const auto& p : props) listed.push_back(p.extensionName);
        // Comparing whole vectors also checks order and duplicates: in the last row exactly two
        // names must remain.
        EXPECT_EQ(listed, c.listed) << c.asked;
        EXPECT_EQ(resultName(client.createInstance(c.asked)), resultName(c.created)) << c.asked;
    }
}

}  // namespace
}  // namespace simxr_test
