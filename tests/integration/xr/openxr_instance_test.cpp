// The OpenXR instance, the system and the Vulkan requirement queries against
// the simulated headset, through the Khronos loader.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/globals.h"
#include "core/memory.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vulkan_driver.h"
#include "xr/openxr_instance.h"

namespace {

using qmx_test::captureStandardOutput;

// The whole of what a faultless start prints. The tests compare it exactly: every line opens with
// its newline and nothing follows the last one, so a changed word or a trailing newline fails the
// comparison.
const char kInstanceLines[] =
    "\nOpenXR API ver: 1.0.25"
    "\nRuntime: simxr, ver: 0.1.0"
    "\nSystem: simxr simulated headset"
    "\nSwapchain: 4096x4096, max layers: 16"
    "\nTracking: Orientation 1, Position 1";

// Each test writes a scenario with useScenario, calls init to fill `xr` from it, then runs the
// requirement queries on that same `xr`. The environment variables belong to the process and
// outlive a test, while the members start anew with each one.
class OpenXrInstance : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        reserveMemory(40, 40);
        // Keeps the driver's leaks nameable after the Vulkan loader unloads it.
        dlopen(qmx_test::kTestVulkanDriver, RTLD_NOW | RTLD_NODELETE);
    }

    void SetUp() override {
        xr = XrContext{};
        // Set again for every test, because the test without a runtime points this variable at a
        // missing file and the change would otherwise carry over to the next.
        setenv("XR_RUNTIME_JSON", SIMXR_MANIFEST, 1);
        setenv("VK_ICD_FILENAMES", qmx_test::kTestVulkanIcd, 1);
        // API layers named in the caller's environment would sit between the program and simxr and
        // could change results or output.
        unsetenv("XR_ENABLE_API_LAYERS");
        shortTopAtStart = g_app.shortArena->top;
    }

    void TearDown() override {
        // This runs even when an ASSERT ended the test early, so either handle may still be null.
        if (xr.m_instance != XR_NULL_HANDLE) xrDestroyInstance(xr.m_instance);
        if (vkInstance != VK_NULL_HANDLE) vkDestroyInstance(vkInstance, nullptr);
        // Every block the operations took is given back.
        EXPECT_EQ(g_app.shortArena->top, shortTopAtStart);
    }

    // A scenario of simxr's, in fast pacing, with `system` as its system part.
    void useScenario(const std::string& system, const std::string& faults = "[]") {
        // `system` is spliced in between braces, so it holds bare members, while `faults` is a
        // complete array. `"physical_device_index": 0` with the default faults gives {"pacing":
        // "fast", "system": {"physical_device_index": 0}, "faults": []}. Nothing is escaped, so
        // quotes inside a value must already be valid JSON.
        qmx_test::writeText(dir.file("scenario.json"),
                            R"({"pacing": "fast", "system": {)" + system + R"(}, "faults": )" + faults + "}");
        setenv("SIMXR_SCENARIO", dir.file("scenario.json").c_str(), 1);
    }

    std::string init() {
        return captureStandardOutput([&] { initOpenXr(&xr); });
    }

    // What one query printed and the names it listed, held as strings of their own so that they
    // outlive the query's containers.
    struct Requirements {
        std::string console;
        std::vector<std::string> names;
    };

    // `query` on fresh containers of the sizes the renderer hands over.
    template <typename Query>
    Requirements requirements(Query query) {
        Requirements r;
        ScratchString text;
        FixedArray<const char*> names;
        text.init(kRequiredExtensionTextChars);
        names.init(kRequiredExtensionNames);
        r.console = captureStandardOutput([&] { query(&text, &names); });
        // Copied before the releases below, after which the pointers in the list must not be read.
        for (uint32_t i = 0; i < names.size(); ++i) r.names.emplace_back(*names.at(i));
        // Released in the reverse order of their init; TearDown expects the short arena's top back
        // where the test found it.
        names.release();
        text.release();
        return r;
    }

    Requirements instanceRequirements() {
        return requirements([&](ScratchString* text, FixedArray<const char*>* names) {
            getVulkanInstanceRequirements(&xr, text, names);
        });
    }

    // `vkInstance` is passed as it stands, null if the test has not called createVulkanInstance.
    // `device` is the caller's, so a test can preset it and see whether the query wrote to it.
    Requirements deviceRequirements(VkPhysicalDevice* device) {
        return requirements([&](ScratchString* text, FixedArray<const char*>* names) {
            getVulkanDeviceRequirements(&xr, vkInstance, device, text, names);
        });
    }

    // A fresh context for the next case; the last one's instance goes.
    void resetXr() {
        // The handle has to be destroyed before the assignment overwrites it. `vkInstance` is left
        // alone, so one Vulkan instance can serve several cases.
        if (xr.m_instance != XR_NULL_HANDLE) xrDestroyInstance(xr.m_instance);
        xr = XrContext{};
    }

    // ASSERT macros only compile in functions returning void, so the result goes into the member
    // instead of being returned.
    void createVulkanInstance() {
        // volk's function pointers are null until loaded: this call supplies vkCreateInstance, and
        // volkLoadInstanceOnly at the end supplies the instance functions, among them
        // vkEnumeratePhysicalDevices and the vkDestroyInstance that TearDown calls.
        ASSERT_EQ(volkInitialize(), VK_SUCCESS);
        VkApplicationInfo app{};
        app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
        // Within the range the tests expect simxr to report, 1.0.0 to 1.3.0.
        app.apiVersion = VK_API_VERSION_1_3;
        VkInstanceCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
        info.pApplicationInfo = &app;
        ASSERT_EQ(vkCreateInstance(&info, nullptr, &vkInstance), VK_SUCCESS);
        volkLoadInstanceOnly(vkInstance);
    }

    qmx_test::TempDir dir;
    XrContext xr;
    VkInstance vkInstance = VK_NULL_HANDLE;
    uint32_t shortTopAtStart = 0;
};

TEST_F(OpenXrInstance, PrintsTheRequestedVersionTheRuntimeAndTheSystem) {
    useScenario(R"("name": "simxr simulated headset")");
    EXPECT_EQ(init(), kInstanceLines);
    EXPECT_EQ(xr.m_systemFound, 1);
    EXPECT_NE(xr.m_instance, XR_NULL_HANDLE);
    EXPECT_NE(xr.m_systemId, XR_NULL_SYSTEM_ID);
}

TEST_F(OpenXrInstance, WithoutARuntimeTheMessagesStandAloneAndTheQueriesReturnEmpty) {
    setenv("XR_RUNTIME_JSON", dir.file("missing.json").c_str(), 1);
    // The second and third failures end after their space with no result name, unlike the same
    // messages in the fault table below, where the call itself returned an error. The closing
    // advice belongs to this result: the other instance failures in that table print none.
    EXPECT_EQ(init(),
              "\nOpenXR API ver: 1.0.25"
              "\nFailed to create OpenXR instance. XR_ERROR_RUNTIME_UNAVAILABLE"
              "\nFailed to get OpenXR instance props. "
              "\nFailed to get OpenXR system. "
              // Then what to do about it.
              "\nNo OpenXR runtime is running: start your headset's OpenXR runtime (SteamVR, or the app of the "
              "headset's maker) and run again, or try the program without a headset on simxr "
              "(try-without-headset.bat on Windows, scripts/run.sh on Linux). Ctrl+C ends the program.");
    EXPECT_EQ(xr.m_instance, XR_NULL_HANDLE);
    EXPECT_EQ(xr.m_systemFound, 0);

    const Requirements instance = instanceRequirements();
    EXPECT_EQ(instance.console, "");
    EXPECT_TRUE(instance.names.empty());
    // Starts null and must still be null afterwards: without a runtime the query may not choose a
    // GPU.
    VkPhysicalDevice device = VK_NULL_HANDLE;
    const Requirements forDevice = deviceRequirements(&device);
    EXPECT_EQ(forDevice.console, "");
    EXPECT_TRUE(forDevice.names.empty());
    EXPECT_EQ(device, VK_NULL_HANDLE);
}

// `faults` is the JSON array handed to useScenario, and `console` is the complete expected output,
// not an excerpt.
struct FaultCase {
    const char* name;
    const char* faults;
    const char* console;
    uint8_t systemFound;
};

TEST_F(OpenXrInstance, EachFailingCallIsReportedAndStartUpGoesOn) {
    // Each case fails one call and shows how far the start still gets.
    // XR_ERROR_FORM_FACTOR_UNAVAILABLE prints as UNKNOWN ERROR. when creating the instance fails,
    // but by name when xrGetSystem returns it. Failed instance properties do not stop the search
    // for a system, and failed system properties still leave m_systemFound at 1, since the system
    // itself was found.
    const FaultCase cases[] = {
        {"instance, a result of the table", R"([{"function": "xrCreateInstance", "result": "XR_ERROR_LIMIT_REACHED"}])",
         "\nOpenXR API ver: 1.0.25"
         "\nFailed to create OpenXR instance. XR_ERROR_LIMIT_REACHED"
         "\nFailed to get OpenXR instance props. "
         "\nFailed to get OpenXR system. ",
         0},
        {"instance, another result",
         R"([{"function": "xrCreateInstance", "result": "XR_ERROR_FORM_FACTOR_UNAVAILABLE"}])",
         "\nOpenXR API ver: 1.0.25"
         "\nFailed to create OpenXR instance. UNKNOWN ERROR."
         "\nFailed to get OpenXR instance props. "
         "\nFailed to get OpenXR system. ",
         0},
        {"instance properties", R"([{"function": "xrGetInstanceProperties", "result": "XR_ERROR_RUNTIME_FAILURE"}])",
         "\nOpenXR API ver: 1.0.25"
         "\nFailed to get OpenXR instance props. XR_ERROR_RUNTIME_FAILURE"
         "\nSystem: simxr simulated headset"
         "\nSwapchain: 4096x4096, max layers: 16"
         "\nTracking: Orientation 1, Position 1",
         1},
        {"system", R"([{"function": "xrGetSystem", "result": "XR_ERROR_FORM_FACTOR_UNAVAILABLE"}])",
         "\nOpenXR API ver: 1.0.25"
         "\nRuntime: simxr, ver: 0.1.0"
         "\nFailed to get OpenXR system. XR_ERROR_FORM_FACTOR_UNAVAILABLE"
         "\nThe headset is off or asleep: turn it on and run again. Ctrl+C ends the program.",
         0},
        {"system properties", R"([{"function": "xrGetSystemProperties", "result": "XR_ERROR_RUNTIME_FAILURE"}])",
         "\nOpenXR API ver: 1.0.25"
         "\nRuntime: simxr, ver: 0.1.0"
         "\nFailed to get OpenXR system props. XR_ERROR_RUNTIME_FAILURE",
         1},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        resetXr();
        // With no system members simxr uses its defaults, which include the name and limits that
        // the instance properties case expects.
        useScenario("", c.faults);
        EXPECT_EQ(init(), c.console);
        EXPECT_EQ(xr.m_systemFound, c.systemFound);
    }
}

// `text` is the runtime's raw, space-separated answer and `names` is what the list must hold after
// splitting.
struct ExtensionCase {
    const char* name;
    std::string text;
    std::vector<std::string> names;
};

TEST_F(OpenXrInstance, RequiredExtensionTextBecomesNonEmptyNames) {
    // Forty names, of which the list keeps the first 32, VK_EXT_n0 to VK_EXT_n31. The text is 10
    // names of 9 characters, 30 of 10 and 39 spaces, 429 in all, well under the 1024 that fit, so
    // the list is what runs out and not the text.
    std::string many;
    std::vector<std::string> first32;
    for (int i = 0; i < 40; ++i) {
        const std::string name = "VK_EXT_n" + std::to_string(i);
        many += (i == 0 ? "" : " ") + name;
        if (i < 32) first32.push_back(name);
    }
    const ExtensionCase cases[] = {
        {"two names",
         "VK_KHR_external_memory_capabilities VK_KHR_get_physical_device_properties2",
         {"VK_KHR_external_memory_capabilities", "VK_KHR_get_physical_device_properties2"}},
        {"empty", "", {}},
        {"one space", " ", {}},
        {"doubled space", "A  B", {"A", "B"}},
        {"spaces around", " A ", {"A"}},
        {"more than the list holds", many, first32},
    };
    for (const ExtensionCase& c : cases) {
        SCOPED_TRACE(c.name);
        resetXr();
        useScenario(R"("instance_extensions": ")" + c.text + R"(", "device_extensions": ")" + c.text + "\"");
        init();
        // Without a system the queries could return empty lists for another reason, and the cases
        // that expect no names would prove nothing.
        ASSERT_EQ(xr.m_systemFound, 1);

        const Requirements instance = instanceRequirements();
        EXPECT_EQ(instance.console, "\nVulkan API Min/Max: 1.0.0/1.3.0");
        EXPECT_EQ(instance.names, c.names);

        // Created in the first case and reused by the rest; creating it again would overwrite a
        // live handle.
        if (vkInstance == VK_NULL_HANDLE) createVulkanInstance();
        VkPhysicalDevice device = VK_NULL_HANDLE;
        const Requirements forDevice = deviceRequirements(&device);
        EXPECT_EQ(forDevice.console, "");
        EXPECT_EQ(forDevice.names, c.names);
        EXPECT_NE(device, VK_NULL_HANDLE);
    }
}

TEST_F(OpenXrInstance, AnAnswerLongerThanTheBufferIsTheRuntimesFailure) {
    // 1024 characters fit with their terminator; 1025 do not.
    const std::string fits(1024, 'a');
    const std::string tooLong(1025, 'a');
    // The two queries take one side of the limit each: the instance answer is one character too
    // long, the device answer just fits.
    useScenario(R"("instance_extensions": ")" + tooLong + R"(", "device_extensions": ")" + fits + "\"");
    init();
    ASSERT_EQ(xr.m_systemFound, 1);

    const Requirements instance = instanceRequirements();
    // Only the fetch fails. Asking for the length succeeds, so the "Inst Cap." line, which appears
    // when the runtime fails both calls, is absent here.
    EXPECT_EQ(instance.console,
              "\nVulkan API Min/Max: 1.0.0/1.3.0"
              "\nFailed to get OXR Inst Extension Reqs XR_ERROR_SIZE_INSUFFICIENT");
    EXPECT_TRUE(instance.names.empty());

    createVulkanInstance();
    VkPhysicalDevice device = VK_NULL_HANDLE;
    const Requirements forDevice = deviceRequirements(&device);
    EXPECT_EQ(forDevice.console, "");
    EXPECT_EQ(forDevice.names, std::vector<std::string>{fits});
}

TEST_F(OpenXrInstance, TheRuntimesGpuIsWrittenAndItsFailuresAreReported) {
    createVulkanInstance();
    uint32_t count = 0;
    vkEnumeratePhysicalDevices(vkInstance, &count, nullptr);
    std::vector<VkPhysicalDevice> devices(count);
    vkEnumeratePhysicalDevices(vkInstance, &count, devices.data());
    ASSERT_GE(count, 1u);

    useScenario(R"("physical_device_index": 0)");
    init();
    VkPhysicalDevice device = VK_NULL_HANDLE;
    EXPECT_EQ(deviceRequirements(&device).console, "");
    // Handles can be compared directly because the query is given the same `vkInstance` that was
    // enumerated above.
    EXPECT_EQ(device, devices[0]);

    resetXr();
    // Valid indices end at count - 1, so `count` is the first one without a GPU: 1 on a machine
    // with a single device.
    useScenario(R"("physical_device_index": )" + std::to_string(count));
    init();
    // Cleared so that the handle from the successful query above cannot pass for a result of this
    // one.
    device = VK_NULL_HANDLE;
    EXPECT_EQ(deviceRequirements(&device).console, "\nFailed to get OXR Prefered GPU XR_ERROR_RUNTIME_FAILURE");
    EXPECT_EQ(device, VK_NULL_HANDLE);
}

TEST_F(OpenXrInstance, FailedRequirementQueriesAreReportedAndLeaveTheListEmpty) {
    struct QueryFault {
        const char* function;
        const char* instanceConsole;
        const char* deviceConsole;
    };
    // A faulted extension function fails both when asked for the length and when asked for the
    // text, hence two lines each. A failure of the graphics requirements only costs the version
    // line: the instance extensions are still fetched.
    const QueryFault cases[] = {
        {"xrGetVulkanGraphicsRequirementsKHR", "\nFailed to get OpenXR Vulkan Reqs. XR_ERROR_RUNTIME_FAILURE", ""},
        {"xrGetVulkanInstanceExtensionsKHR",
         "\nVulkan API Min/Max: 1.0.0/1.3.0"
         "\nFailed to get OXR Inst Cap. XR_ERROR_RUNTIME_FAILURE"
         "\nFailed to get OXR Inst Extension Reqs XR_ERROR_RUNTIME_FAILURE",
         ""},
        {"xrGetVulkanDeviceExtensionsKHR", "\nVulkan API Min/Max: 1.0.0/1.3.0",
         "\nFailed to get OXR Device Cap. XR_ERROR_RUNTIME_FAILURE"
         "\nFailed to get OXR Dev Extension Reqs XR_ERROR_RUNTIME_FAILURE"},
    };
    createVulkanInstance();
    for (const QueryFault& c : cases) {
        SCOPED_TRACE(c.function);
        resetXr();
        // Different names for the two lists, so an answer landing in the wrong one would show.
        useScenario(R"("instance_extensions": "VK_A", "device_extensions": "VK_B")",
                    std::string(R"([{"function": ")") + c.function + R"(", "result": "XR_ERROR_RUNTIME_FAILURE"}])");
        init();
        const Requirements instance = instanceRequirements();
        EXPECT_EQ(instance.console, c.instanceConsole);
        VkPhysicalDevice device = VK_NULL_HANDLE;
        const Requirements forDevice = deviceRequirements(&device);
        EXPECT_EQ(forDevice.console, c.deviceConsole);
        // Only the query whose own extension function fails comes back empty; in the graphics
        // requirements case both flags are false and both names are expected.
        const bool instanceFailed = std::string(c.function) == "xrGetVulkanInstanceExtensionsKHR";
        const bool deviceFailed = std::string(c.function) == "xrGetVulkanDeviceExtensionsKHR";
        EXPECT_EQ(instance.names, instanceFailed ? std::vector<std::string>{} : std::vector<std::string>{"VK_A"});
        EXPECT_EQ(forDevice.names, deviceFailed ? std::vector<std::string>{} : std::vector<std::string>{"VK_B"});
    }
}

}  // namespace
