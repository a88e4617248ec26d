/*
 * Drives an OpenXR runtime the way a Vulkan application does and gathers its results, events and
 * validation messages for tests to check. Constructing a client sets the process environment;
 * startAll then makes the instance, system, Vulkan objects, session, swapchain, reference space
 * and actions, in that order because later steps use handles stored by earlier ones. From there
 * pumpEvents follows the session state and begins or ends the session, frame submits one stereo
 * frame and readHands samples the input. ScenarioClient first writes a scenario file and points
 * its client at it. destroyExpectingSilence tears down and then checks that no validation message
 * was collected.
 */
#include "client.h"

#include <gtest/gtest.h>
#include <openxr/openxr_reflection.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/vulkan_driver.h"

namespace simxr_test {

namespace {

// Splits on runs of whitespace, so leading, trailing or doubled spaces give no empty words.
// createVulkan uses it on the extension lists the runtime returns as one string.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string word;
    while (in >> word) out.push_back(word);
    return out;
}

// VK_FALSE lets the Vulkan call that caused the message go on; VK_TRUE would abort it. The user
// pointer is the Client that messengerInfo stored, so the client has to keep its address while the
// messenger exists. A message without text is stored as an empty string and so still breaks the
// silence check.
VKAPI_ATTR VkBool32 VKAPI_CALL onVulkanMessage(VkDebugUtilsMessageSeverityFlagBitsEXT, VkDebugUtilsMessageTypeFlagsEXT,
                                               const VkDebugUtilsMessengerCallbackDataEXT* data, void* user) {
    static_cast<Client*>(user)->vkMessages.push_back(data->pMessage != nullptr ? data->pMessage : "");
    return VK_FALSE;
}

}  // namespace

// Expects one JSON value per line. A file that can't be opened yields no lines and so an empty
// vector, while a line that isn't complete JSON makes parse throw to the caller.
std::vector<nlohmann::json> readLog(const std::string& file) {
    std::vector<nlohmann::json> lines;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
    }
    return lines;
}

// The cases come from the list in the OpenXR reflection header, so the names follow the headers in
// use. A value they don't list comes back as its decimal number.
std::string resultName(XrResult r) {
    switch (r) {
#define SIMXR_TEST_RESULT(n, v) \
    case n:                     \
        return #n;
        XR_LIST_ENUM_XrResult(SIMXR_TEST_RESULT)
#undef SIMXR_TEST_RESULT
            default : return std::to_string(static_cast<int>(r));
    }
}

// Changes the environment of the whole process, which the loaders read later, so it has to run
// before createInstance. The scenario and the layer list are unset when not wanted, so that a
// client doesn't inherit them from an earlier one in the same process.
void setEnvironment(const ClientOptions& o) {
    setenv("XR_RUNTIME_JSON", SIMXR_MANIFEST, 1);
    // A driver chosen from outside through either variable wins; the test driver is the fallback
    // when both are unset.
    if (getenv("VK_ICD_FILENAMES") == nullptr && getenv("VK_DRIVER_FILES") == nullptr) {
        setenv("VK_ICD_FILENAMES", qmx_test::kTestVulkanIcd, 1);
    }
    if (o.scenario.empty()) {
        unsetenv("SIMXR_SCENARIO");
    } else {
        setenv("SIMXR_SCENARIO", o.scenario.c_str(), 1);
    }
    if (o.xrValidation || o.xrLayerByName) {
        setenv("XR_CORE_VALIDATION_EXPORT_TYPE", "text", 1);
        setenv("XR_CORE_VALIDATION_FILE_NAME", o.xrValidationLog.c_str(), 1);
    }
    // This variable makes the loader add the layer without the application asking. With
    // xrLayerByName, createInstance names the layer itself, so the variable is cleared to leave
    // that as the one route.
    if (o.xrValidation && !o.xrLayerByName) {
        setenv("XR_ENABLE_API_LAYERS", kXrValidationLayer, 1);
    } else {
        unsetenv("XR_ENABLE_API_LAYERS");
    }
}

// setEnvironment gets the member and not the parameter, which has been moved from by then.
Client::Client(ClientOptions o) : options(std::move(o)) {
    setEnvironment(options);
    // Keep the driver and the layers mapped after their loaders close them, so
    // that the sanitizer build can name what they leave behind.
    for (const char* lib : {qmx_test::kTestVulkanDriver, "libVkLayer_khronos_validation.so",
                            "/usr/lib/x86_64-linux-gnu/openxr/1/api_layers/libXrApiLayer_core_validation.so"}) {
        // The result is ignored: a library that can't be loaded is passed over without failing the
        // test.
        dlopen(lib, RTLD_LAZY | RTLD_NODELETE);
    }
}

// After a test's own destroy this second pass finds null handles and empty lists and has nothing
// left to do.
Client::~Client() { destroy(); }

// Gives an empty string without reading the file when the layer wasn't asked for or no log was
// named, so a client without it passes this part of the silence check.
std::string Client::xrValidationOutput() const {
    if (!(options.xrValidation || options.xrLayerByName) || options.xrValidationLog.empty()) return "";
    return readText(options.xrValidationLog);
}

// Teardown comes first because validation reports objects left alive while their parent is being
// destroyed; an earlier check would miss those messages. Comparing with empty values makes a
// failure print the messages themselves.
void Client::destroyExpectingSilence() {
    destroy();
    EXPECT_EQ(vkMessages, std::vector<std::string>{});
    EXPECT_EQ(xrValidationOutput(), "");
}

// The options are completed inside the initializer because the Client constructor already puts the
// scenario path into the environment. The lambda uses dir, and members are initialized in
// declaration order, so dir has to be declared before client.
ScenarioClient::ScenarioClient(const nlohmann::json& scenario, ClientOptions options)
    : client([&] {
          nlohmann::json s = scenario;
          // Paths the scenario gives itself are kept. Capture is tested with contains first
          // because indexing a missing key would create it.
          if (!s.contains("log")) s["log"] = logFile();
          if (s.contains("capture") && !s["capture"].contains("dir")) s["capture"]["dir"] = dir.path;
          writeText(dir.file("s.json"), s.dump());
          options.scenario = dir.file("s.json");
          if (options.xrValidationLog.empty()) options.xrValidationLog = dir.file("xrvalidation.txt");
          return options;
      }()) {}

// The true argument merges nested objects instead of replacing them: an extra of {"system":
// {"recommended_width": 128}} gives width 128 and keeps height 64, where a plain update would lose
// the height. extra has to be a JSON object, or update throws.
nlohmann::json fastScenario(const nlohmann::json& extra) {
    nlohmann::json s = {{"pacing", "fast"}, {"system", {{"recommended_width", 64}, {"recommended_height", 64}}}};
    s.update(extra, true);
    return s;
}

// Returns the result instead of asserting, so a test can expect a failure. On success it looks up
// the extension functions createVulkan needs, as these are reached through xrGetInstanceProcAddr;
// createVulkan2 fetches its own set.
XrResult Client::createInstance(const char* extension) {
    const char* extensions[] = {extension};
    XrInstanceCreateInfo ci{XR_TYPE_INSTANCE_CREATE_INFO};
    // strcpy checks no length; both names are far below the 128 bytes OpenXR reserves for each.
    std::strcpy(ci.applicationInfo.applicationName, "simxr client");
    std::strcpy(ci.applicationInfo.engineName, "none");
    ci.applicationInfo.apiVersion = XR_MAKE_VERSION(1, 0, 25);
    ci.enabledExtensionCount = 1;
    ci.enabledExtensionNames = extensions;
    const char* layers[] = {kXrValidationLayer};
    if (options.xrLayerByName) {
        ci.enabledApiLayerCount = 1;
        ci.enabledApiLayerNames = layers;
    }
    XrResult r = xrCreateInstance(&ci, &instance);
    if (r != XR_SUCCESS) return r;
    xrGetInstanceProcAddr(instance, "xrGetVulkanGraphicsRequirementsKHR",
                          reinterpret_cast<PFN_xrVoidFunction*>(&getRequirements));
    xrGetInstanceProcAddr(instance, "xrGetVulkanInstanceExtensionsKHR",
                          reinterpret_cast<PFN_xrVoidFunction*>(&getInstanceExtensions));
    xrGetInstanceProcAddr(instance, "xrGetVulkanDeviceExtensionsKHR",
                          reinterpret_cast<PFN_xrVoidFunction*>(&getDeviceExtensions));
    xrGetInstanceProcAddr(instance, "xrGetVulkanGraphicsDeviceKHR",
                          reinterpret_cast<PFN_xrVoidFunction*>(&getGraphicsDevice));
    return r;
}

// A failed ASSERT leaves just this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE, as
// startAll does, to stop as well. The stored id goes into the later Vulkan, session and view
// queries.
void Client::getSystem() {
    XrSystemGetInfo gi{XR_TYPE_SYSTEM_GET_INFO};
    gi.formFactor = XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY;
    ASSERT_EQ(xrGetSystem(instance, &gi, &system), XR_SUCCESS);
}

// Dynamic rendering is core in Vulkan 1.3, so frame can call vkCmdBeginRendering without an
// extension once fillDeviceRequest has turned the feature on.
VkApplicationInfo Client::applicationInfo() {
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "simxr client";
    app.apiVersion = VK_API_VERSION_1_3;
    return app;
}

// Warnings and errors of every kind reach the counting callback.
VkDebugUtilsMessengerCreateInfoEXT Client::messengerInfo() {
    VkDebugUtilsMessengerCreateInfoEXT mi{};
    mi.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
    mi.messageSeverity =
        VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    mi.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                     VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    mi.pfnUserCallback = onVulkanMessage;
    mi.pUserData = this;
    return mi;
}

// The function belongs to VK_EXT_debug_utils and is found just when the instance enabled that
// extension, which is why createVulkan calls this under vkValidation alone.
void Client::createMessenger(const VkDebugUtilsMessengerCreateInfoEXT& mi) {
    auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(vkInstance, "vkCreateDebugUtilsMessengerEXT"));
    ASSERT_NE(create, nullptr);
    ASSERT_EQ(create(vkInstance, &mi, nullptr, &messenger), VK_SUCCESS);
}

// One graphics queue and dynamic rendering; the caller adds extensions.
void Client::fillDeviceRequest(DeviceRequest& request, uint32_t family) {
    // The structures point at one another inside request: device to features and queue, queue to
    // priority. The request therefore has to stay in place until the device is created; a copy
    // would still point into the original.
    request.queue = VkDeviceQueueCreateInfo{};
    request.queue.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    request.queue.queueFamilyIndex = family;
    request.queue.queueCount = 1;
    request.queue.pQueuePriorities = &request.priority;
    request.features = VkPhysicalDeviceVulkan13Features{};
    request.features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
    request.features.dynamicRendering = VK_TRUE;
    request.device = VkDeviceCreateInfo{};
    request.device.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    request.device.pNext = &request.features;
    request.device.queueCreateInfoCount = 1;
    request.device.pQueueCreateInfos = &request.queue;
}

// Takes the route where the runtime names the extensions and the application creates the Vulkan
// instance and device itself. createInstance and getSystem have to come first. OpenXR demands the
// requirements query before xrCreateSession, so with queryRequirements false a conforming runtime
// answers that later call with XR_ERROR_GRAPHICS_REQUIREMENTS_CALL_MISSING.
void Client::createVulkan(bool queryRequirements) {
    ASSERT_NE(getRequirements, nullptr);
    if (queryRequirements) {
        XrGraphicsRequirementsVulkanKHR req{XR_TYPE_GRAPHICS_REQUIREMENTS_VULKAN_KHR};
        ASSERT_EQ(getRequirements(instance, system, &req), XR_SUCCESS);
    }
    uint32_t n = 0;
    // A capacity of 0 asks for the size, terminating null included; the second call then fills a
    // buffer of that size.
    ASSERT_EQ(getInstanceExtensions(instance, system, 0, &n, nullptr), XR_SUCCESS);
    std::string text(n, '\0');
    ASSERT_EQ(getInstanceExtensions(instance, system, n, &n, text.data()), XR_SUCCESS);
    // c_str cuts the text at the null that n counts. Passing text itself would carry the null into
    // the last word, and an empty list would become one word holding just the null.
    std::vector<std::string> names = split(text.c_str());
    if (options.vkValidation) names.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    std::vector<const char*> ext;
    // ext points into the strings of names, so names must not change until vkCreateInstance
    // returns; the debug extension is added before this loop for that reason.
    for (auto& s : names) ext.push_back(s.c_str());
    const char* layers[] = {"VK_LAYER_KHRONOS_validation"};
    const VkApplicationInfo app = applicationInfo();
    const VkDebugUtilsMessengerCreateInfoEXT mi = messengerInfo();
    VkInstanceCreateInfo ici{};
    ici.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    // Chained here, the same settings also report on vkCreateInstance and vkDestroyInstance, which
    // run while no messenger exists.
    ici.pNext = options.vkValidation ? &mi : nullptr;
    ici.pApplicationInfo = &app;
    ici.enabledLayerCount = options.vkValidation ? 1 : 0;
    ici.ppEnabledLayerNames = layers;
    ici.enabledExtensionCount = static_cast<uint32_t>(ext.size());
    ici.ppEnabledExtensionNames = ext.data();
    ASSERT_EQ(vkCreateInstance(&ici, nullptr, &vkInstance), VK_SUCCESS);
    if (options.vkValidation) createMessenger(mi);
    // The runtime chooses the physical device, and the session has to be created on that one.
    ASSERT_EQ(getGraphicsDevice(instance, system, vkInstance, &physicalDevice), XR_SUCCESS);
    uint32_t familyCount = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(physicalDevice, &familyCount, nullptr);
    std::vector<VkQueueFamilyProperties> families(familyCount);
    vkGetPhysicalDeviceQueueFamilyProperties(physicalDevice, &familyCount, families.data());
    // Takes the lowest-numbered family with graphics: if family 0 does compute alone and family 1
    // does graphics, queueFamily becomes 1.
    for (uint32_t i = 0; i < familyCount; ++i) {
        if (families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) {
            queueFamily = i;
            break;
        }
    }
    ASSERT_EQ(getDeviceExtensions(instance, system, 0, &n, nullptr), XR_SUCCESS);
    std::string dtext(n, '\0');
    ASSERT_EQ(getDeviceExtensions(instance, system, n, &n, dtext.data()), XR_SUCCESS);
    std::vector<std::string> dnames = split(dtext.c_str());
    std::vector<const char*> dext;
    for (auto& s : dnames) dext.push_back(s.c_str());
    DeviceRequest request;
    fillDeviceRequest(request, queueFamily);
    VkDeviceCreateInfo& di = request.device;
    di.enabledExtensionCount = static_cast<uint32_t>(dext.size());
    di.ppEnabledExtensionNames = dext.data();
    ASSERT_EQ(vkCreateDevice(physicalDevice, &di, nullptr, &device), VK_SUCCESS);
    vkGetDeviceQueue(device, queueFamily, 0, &queue);
}

// Takes the route where the runtime creates the Vulkan instance and device from the infos given
// here and adds the extensions it needs, so no lists are fetched. The instance must have been
// created with the extension that has these functions, or the null checks stop the test. entry is
// the lookup function the runtime gets for its Vulkan calls. Validation is on here whatever
// options.vkValidation says.
void Client::createVulkan2(PFN_vkGetInstanceProcAddr entry) {
    PFN_xrGetVulkanGraphicsRequirements2KHR requirements2 = nullptr;
    PFN_xrCreateVulkanInstanceKHR createInstance2 = nullptr;
    PFN_xrGetVulkanGraphicsDevice2KHR device2 = nullptr;
    PFN_xrCreateVulkanDeviceKHR createDevice2 = nullptr;
    xrGetInstanceProcAddr(instance, "xrGetVulkanGraphicsRequirements2KHR",
                          reinterpret_cast<PFN_xrVoidFunction*>(&requirements2));
    xrGetInstanceProcAddr(instance, "xrCreateVulkanInstanceKHR",
                          reinterpret_cast<PFN_xrVoidFunction*>(&createInstance2));
    xrGetInstanceProcAddr(instance, "xrGetVulkanGraphicsDevice2KHR", reinterpret_cast<PFN_xrVoidFunction*>(&device2));
    xrGetInstanceProcAddr(instance, "xrCreateVulkanDeviceKHR", reinterpret_cast<PFN_xrVoidFunction*>(&createDevice2));
    ASSERT_NE(requirements2, nullptr);
    ASSERT_NE(createInstance2, nullptr);
    ASSERT_NE(device2, nullptr);
    ASSERT_NE(createDevice2, nullptr);
    XrGraphicsRequirementsVulkan2KHR req{XR_TYPE_GRAPHICS_REQUIREMENTS_VULKAN2_KHR};
    ASSERT_EQ(requirements2(instance, system, &req), XR_SUCCESS);
    const char* layers[] = {"VK_LAYER_KHRONOS_validation"};
    const char* ext[] = {VK_EXT_DEBUG_UTILS_EXTENSION_NAME};
    const VkApplicationInfo app = applicationInfo();
    const VkDebugUtilsMessengerCreateInfoEXT mi = messengerInfo();
    VkInstanceCreateInfo ici{};
    ici.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    ici.pNext = &mi;
    ici.pApplicationInfo = &app;
    ici.enabledLayerCount = 1;
    ici.ppEnabledLayerNames = layers;
    ici.enabledExtensionCount = 1;
    ici.ppEnabledExtensionNames = ext;
    XrVulkanInstanceCreateInfoKHR xi{XR_TYPE_VULKAN_INSTANCE_CREATE_INFO_KHR};
    xi.systemId = system;
    xi.pfnGetInstanceProcAddr = entry;
    xi.vulkanCreateInfo = &ici;
    // Two results come back: the XrResult for the OpenXR call and vr for the Vulkan creation
    // inside it, and both have to be good before the handle is used. Starting from an error makes
    // the check fail if vr is never written.
    VkResult vr = VK_ERROR_UNKNOWN;
    ASSERT_EQ(createInstance2(instance, &xi, &vkInstance, &vr), XR_SUCCESS);
    ASSERT_EQ(vr, VK_SUCCESS);
    createMessenger(mi);
    XrVulkanGraphicsDeviceGetInfoKHR gi{XR_TYPE_VULKAN_GRAPHICS_DEVICE_GET_INFO_KHR};
    gi.systemId = system;
    gi.vulkanInstance = vkInstance;
    ASSERT_EQ(device2(instance, &gi, &physicalDevice), XR_SUCCESS);
    // Family 0 is taken without a search, so this route needs a device whose first family can do
    // graphics.
    queueFamily = 0;
    DeviceRequest request;
    fillDeviceRequest(request, queueFamily);
    VkDeviceCreateInfo& di = request.device;
    XrVulkanDeviceCreateInfoKHR xd{XR_TYPE_VULKAN_DEVICE_CREATE_INFO_KHR};
    xd.systemId = system;
    xd.pfnGetInstanceProcAddr = entry;
    xd.vulkanPhysicalDevice = physicalDevice;
    xd.vulkanCreateInfo = &di;
    ASSERT_EQ(createDevice2(instance, &xd, &device, &vr), XR_SUCCESS);
    ASSERT_EQ(vr, VK_SUCCESS);
    vkGetDeviceQueue(device, queueFamily, 0, &queue);
}

// Works on the handles from either createVulkan or createVulkan2; queue index 0 is the one queue
// fillDeviceRequest asks for. The new session isn't running until pumpEvents sees READY and begins
// it.
XrResult Client::createSession() {
    XrGraphicsBindingVulkanKHR binding{XR_TYPE_GRAPHICS_BINDING_VULKAN_KHR};
    binding.instance = vkInstance;
    binding.physicalDevice = physicalDevice;
    binding.device = device;
    binding.queueFamilyIndex = queueFamily;
    binding.queueIndex = 0;
    XrSessionCreateInfo ci{XR_TYPE_SESSION_CREATE_INFO};
    ci.next = &binding;
    ci.systemId = system;
    return xrCreateSession(instance, &ci, &session);
}

// Uses EXPECT because gtest's fatal assertions need a function returning void. A failed conversion
// is recorded with its text and the test goes on.
XrPath Client::path(const char* text) {
    XrPath p = XR_NULL_PATH;
    EXPECT_EQ(xrStringToPath(instance, text, &p), XR_SUCCESS) << text;
    return p;
}

// The order matters: actions are created and bindings suggested before the set is attached,
// because attaching makes the set immutable and later suggestions are refused. A session accepts
// one attach, so this can run once per session.
void Client::createActions(const std::vector<std::string>& profiles) {
    XrActionSetCreateInfo si{XR_TYPE_ACTION_SET_CREATE_INFO};
    std::strcpy(si.actionSetName, "client");
    std::strcpy(si.localizedActionSetName, "Client");
    si.priority = 1;
    ASSERT_EQ(xrCreateActionSet(instance, &si, &actionSet), XR_SUCCESS);
    handPath[0] = path("/user/hand/left");
    handPath[1] = path("/user/hand/right");
    // With perHand one action serves both hands, and readHands picks the hand by its subaction
    // path. The grip poses have an action for each hand instead and so carry no subaction paths.
    auto make = [&](const char* name, XrActionType type, bool perHand, XrAction& out) {
        XrActionCreateInfo ai{XR_TYPE_ACTION_CREATE_INFO};
        std::strcpy(ai.actionName, name);
        std::strcpy(ai.localizedActionName, name);
        ai.actionType = type;
        ai.countSubactionPaths = perHand ? 2 : 0;
        ai.subactionPaths = perHand ? handPath : nullptr;
        ASSERT_EQ(xrCreateAction(actionSet, &ai, &out), XR_SUCCESS) << name;
    };
    make("grip_pose_l", XR_ACTION_TYPE_POSE_INPUT, false, gripPose[0]);
    make("grip_pose_r", XR_ACTION_TYPE_POSE_INPUT, false, gripPose[1]);
    make("start_test", XR_ACTION_TYPE_BOOLEAN_INPUT, false, startTest);
    make("trigger", XR_ACTION_TYPE_FLOAT_INPUT, true, trigger);
    make("thumbstick", XR_ACTION_TYPE_VECTOR2F_INPUT, true, thumbstick);
    make("haptic", XR_ACTION_TYPE_VIBRATION_OUTPUT, true, haptic);
    for (const std::string& profile : profiles) {
        // The simple controller has no A button, trigger value or thumbstick, so start_test moves
        // to select and the other bindings are left out. One path the profile doesn't know would
        // make the whole suggestion fail.
        const bool simple = profile == "/interaction_profiles/khr/simple_controller";
        std::vector<XrActionSuggestedBinding> b{
            {gripPose[0], path("/user/hand/left/input/grip/pose")},
            {gripPose[1], path("/user/hand/right/input/grip/pose")},
            {startTest, path(simple ? "/user/hand/right/input/select/click" : "/user/hand/right/input/a/click")},
            {haptic, path("/user/hand/left/output/haptic")},
            {haptic, path("/user/hand/right/output/haptic")},
        };
        if (!simple) {
            b.push_back({trigger, path("/user/hand/left/input/trigger/value")});
            b.push_back({trigger, path("/user/hand/right/input/trigger/value")});
            b.push_back({thumbstick, path("/user/hand/left/input/thumbstick")});
            b.push_back({thumbstick, path("/user/hand/right/input/thumbstick")});
        }
        XrInteractionProfileSuggestedBinding sb{XR_TYPE_INTERACTION_PROFILE_SUGGESTED_BINDING};
        sb.interactionProfile = path(profile.c_str());
        sb.countSuggestedBindings = static_cast<uint32_t>(b.size());
        sb.suggestedBindings = b.data();
        ASSERT_EQ(xrSuggestInteractionProfileBindings(instance, &sb), XR_SUCCESS) << profile;
    }
    XrSessionActionSetsAttachInfo at{XR_TYPE_SESSION_ACTION_SETS_ATTACH_INFO};
    at.countActionSets = 1;
    at.actionSets = &actionSet;
    ASSERT_EQ(xrAttachSessionActionSets(session, &at), XR_SUCCESS);
    for (int h = 0; h < 2; ++h) {
        XrActionSpaceCreateInfo ci{XR_TYPE_ACTION_SPACE_CREATE_INFO};
        ci.action = gripPose[h];
        // The rest of the pose is zero, and an all-zero quaternion is no valid rotation; w of 1
        // makes it the identity.
        ci.poseInActionSpace.orientation.w = 1;
        ASSERT_EQ(xrCreateActionSpace(session, &ci, &handSpace[h]), XR_SUCCESS);
    }
}

// Makes one swapchain with an array layer per eye and, for each image, two views, a command pool
// with one buffer, and a fence. These lists run in parallel, and frame indexes them by the image
// index the runtime hands out. They are appended to, so they have to be empty on entry.
void Client::createSwapchain(int64_t format, uint32_t samples) {
    uint32_t n = 0;
    ASSERT_EQ(
        xrEnumerateViewConfigurationViews(instance, system, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, 0, &n, nullptr),
        XR_SUCCESS);
    // The runtime checks the type of each element it is to fill, so all of them are set before the
    // call.
    std::vector<XrViewConfigurationView> views(n, {XR_TYPE_VIEW_CONFIGURATION_VIEW});
    ASSERT_EQ(xrEnumerateViewConfigurationViews(instance, system, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, n, &n,
                                                views.data()),
              XR_SUCCESS);
    // Both eyes are layers of one image and so share one size, taken from the first view.
    width = views[0].recommendedImageRectWidth;
    height = views[0].recommendedImageRectHeight;
    XrSwapchainCreateInfo ci{XR_TYPE_SWAPCHAIN_CREATE_INFO};
    ci.usageFlags = XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT | XR_SWAPCHAIN_USAGE_SAMPLED_BIT;
    ci.format = format;
    ci.sampleCount = samples;
    ci.width = width;
    ci.height = height;
    ci.faceCount = 1;
    ci.arraySize = 2;
    ci.mipCount = 1;
    ASSERT_EQ(xrCreateSwapchain(session, &ci, &swapchain), XR_SUCCESS);
    ASSERT_EQ(xrEnumerateSwapchainImages(swapchain, 0, &n, nullptr), XR_SUCCESS);
    std::vector<XrSwapchainImageVulkanKHR> imgs(n, {XR_TYPE_SWAPCHAIN_IMAGE_VULKAN_KHR});
    ASSERT_EQ(xrEnumerateSwapchainImages(swapchain, n, &n, reinterpret_cast<XrSwapchainImageBaseHeader*>(imgs.data())),
              XR_SUCCESS);
    for (auto& i : imgs) images.push_back(i.image);
    for (VkImage image : images) {
        std::array<VkImageView, 2> v{};
        for (uint32_t layer = 0; layer < 2; ++layer) {
            VkImageViewCreateInfo vi{};
            vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
            vi.image = image;
            vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
            vi.format = static_cast<VkFormat>(format);
            // One mip level and the single layer of this eye, so clearing through one view leaves
            // the other eye's pixels alone.
            vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, layer, 1};
            ASSERT_EQ(vkCreateImageView(device, &vi, nullptr, &v[layer]), VK_SUCCESS);
        }
        layerViews.push_back(v);
        // A pool for each image lets frame reset one image's commands while another's are still
        // running on the GPU.
        VkCommandPoolCreateInfo pi{};
        pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        pi.queueFamilyIndex = queueFamily;
        VkCommandPool pool = VK_NULL_HANDLE;
        ASSERT_EQ(vkCreateCommandPool(device, &pi, nullptr, &pool), VK_SUCCESS);
        pools.push_back(pool);
        VkCommandBufferAllocateInfo ai{};
        ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        ai.commandPool = pool;
        ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ai.commandBufferCount = 1;
        VkCommandBuffer cmd = VK_NULL_HANDLE;
        ASSERT_EQ(vkAllocateCommandBuffers(device, &ai, &cmd), VK_SUCCESS);
        commands.push_back(cmd);
        VkFenceCreateInfo fi{};
        fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        // frame waits for the fence before its first submit as well; an unsignaled fence would
        // block there forever.
        fi.flags = VK_FENCE_CREATE_SIGNALED_BIT;
        VkFence fence = VK_NULL_HANDLE;
        ASSERT_EQ(vkCreateFence(device, &fi, nullptr, &fence), VK_SUCCESS);
        done.push_back(fence);
    }
}

// Whatever type is given, this becomes the base space in which frame locates the views and
// readHands the hands.
void Client::createStage(XrReferenceSpaceType type) {
    stage = referenceSpace(type);
    ASSERT_NE(stage, XR_NULL_HANDLE);
}

// The origin moves by at without turning: {0, 1, 0} puts it one metre above that of the reference
// space. The caller holds the handle, and destroying the session ends the space with it.
XrSpace Client::referenceSpace(XrReferenceSpaceType type, XrVector3f at) {
    XrReferenceSpaceCreateInfo ci{XR_TYPE_REFERENCE_SPACE_CREATE_INFO};
    ci.referenceSpaceType = type;
    ci.poseInReferenceSpace.orientation.w = 1;
    ci.poseInReferenceSpace.position = at;
    XrSpace space = XR_NULL_HANDLE;
    EXPECT_EQ(xrCreateReferenceSpace(session, &ci, &space), XR_SUCCESS) << type;
    return space;
}

// Expects exactly XR_SUCCESS, so the session has to be focused: otherwise OpenXR answers
// XR_SESSION_NOT_FOCUSED, which is a success code too but not an equal one.
void Client::syncActions() {
    XrActiveActionSet active{actionSet, XR_NULL_PATH};
    XrActionsSyncInfo si{XR_TYPE_ACTIONS_SYNC_INFO};
    si.countActiveActionSets = 1;
    si.activeActionSets = &active;
    EXPECT_EQ(xrSyncActions(session, &si), XR_SUCCESS);
}

// ASSERT_NO_FATAL_FAILURE carries a fatal failure out of a step, so the next ones don't run on
// null handles. The session is created but not yet begun at the end; pollUntilRunning or runUntil
// comes next.
void Client::startAll(const std::vector<std::string>& profiles) {
    ASSERT_EQ(createInstance(), XR_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(getSystem());
    ASSERT_NO_FATAL_FAILURE(createVulkan());
    ASSERT_EQ(createSession(), XR_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(createSwapchain());
    ASSERT_NO_FATAL_FAILURE(createStage());
    ASSERT_NO_FATAL_FAILURE(createActions(profiles));
}

// Drains the queue and keeps state, running and the event lists in step with it. Polling stops at
// the first result other than XR_SUCCESS, be it an empty queue or an error. The session is begun
// and ended from here, so it doesn't advance unless this is called.
void Client::pumpEvents() {
    // The runtime queues at most 64 events, and a poll of an idle session
    // passes one frame: far fewer than this come at once.
    const int kMostEvents = 1000;
    for (int i = 0;; ++i) {
        if (i == kMostEvents) {
            ADD_FAILURE() << "xrPollEvent still had events after " << kMostEvents << " polls";
            return;
        }
        // A fresh buffer for each poll, because the runtime overwrites type with that of the event
        // and expects the buffer type on the way in.
        XrEventDataBuffer e{XR_TYPE_EVENT_DATA_BUFFER};
        if (xrPollEvent(instance, &e) != XR_SUCCESS) return;
        events.push_back(e.type);
        if (e.type == XR_TYPE_EVENT_DATA_REFERENCE_SPACE_CHANGE_PENDING) {
            // The type tells which event the buffer holds, so the cast has to follow the check.
            // The event is copied out, as the buffer ends with this pass.
            spaceChanges.push_back(reinterpret_cast<const XrEventDataReferenceSpaceChangePending&>(e));
        }
        if (e.type != XR_TYPE_EVENT_DATA_SESSION_STATE_CHANGED) continue;
        state = reinterpret_cast<XrEventDataSessionStateChanged*>(&e)->state;
        states.push_back(state);
        // OpenXR allows beginning in READY and ending in STOPPING. running changes only if the
        // call succeeded, so runUntil sends no frames to a session that was not begun.
        if (state == XR_SESSION_STATE_READY) {
            XrSessionBeginInfo bi{XR_TYPE_SESSION_BEGIN_INFO};
            bi.primaryViewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
            XrResult r = xrBeginSession(session, &bi);
            if (r == XR_SUCCESS) running = true;
        } else if (state == XR_SESSION_STATE_STOPPING) {
            if (xrEndSession(session) == XR_SUCCESS) running = false;
        }
    }
}

// Runs one wait, begin and end cycle and, if the runtime wants an image, fills the eyes with left
// and right and puts a square of mark in both. The three cycle results are returned unchecked for
// the test to judge, while the acquire, wait, locate, submit and release calls are checked here.
Client::Frame Client::frame(Rgba left, Rgba right, Rgba mark) {
    Frame f;
    f.wait = xrWaitFrame(session, nullptr, &f.state);
    f.begin = xrBeginFrame(session, nullptr);
    XrCompositionLayerProjectionView pv[2]{{XR_TYPE_COMPOSITION_LAYER_PROJECTION_VIEW},
                                           {XR_TYPE_COMPOSITION_LAYER_PROJECTION_VIEW}};
    XrCompositionLayerProjection layer{XR_TYPE_COMPOSITION_LAYER_PROJECTION};
    const XrCompositionLayerBaseHeader* layers[] = {reinterpret_cast<XrCompositionLayerBaseHeader*>(&layer)};
    if (f.wait == XR_SUCCESS && f.state.shouldRender) {
        uint32_t index = 0;
        EXPECT_EQ(xrAcquireSwapchainImage(swapchain, nullptr, &index), XR_SUCCESS);
        // Acquiring just names the image; the runtime may still be reading it until this wait
        // returns.
        XrSwapchainImageWaitInfo wi{XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO};
        wi.timeout = XR_INFINITE_DURATION;
        EXPECT_EQ(xrWaitSwapchainImage(swapchain, &wi), XR_SUCCESS);
        XrViewLocateInfo li{XR_TYPE_VIEW_LOCATE_INFO};
        li.viewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
        // The views are located for the moment the frame will be shown, and the same poses go into
        // the layer below, so the runtime knows where the picture was drawn from.
        li.displayTime = f.state.predictedDisplayTime;
        li.space = stage;
        XrViewState vs{XR_TYPE_VIEW_STATE};
        XrView views[2]{{XR_TYPE_VIEW}, {XR_TYPE_VIEW}};
        uint32_t n = 0;
        EXPECT_EQ(xrLocateViews(session, &li, &vs, 2, &n, views), XR_SUCCESS);
        VkCommandBuffer cmd = commands[index];
        // The last submit for this image may still be running, and neither its fence nor its pool
        // may be reset before it has finished.
        EXPECT_EQ(vkWaitForFences(device, 1, &done[index], VK_TRUE, UINT64_MAX), VK_SUCCESS);
        vkResetFences(device, 1, &done[index]);
        vkResetCommandPool(device, pools[index], 0);
        VkCommandBufferBeginInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vkBeginCommandBuffer(cmd, &bi);
        for (uint32_t eye = 0; eye < 2; ++eye) {
            Rgba c = eye == 0 ? left : right;
            VkRenderingAttachmentInfo color{};
            color.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
            color.imageView = layerViews[index][eye];
            // OpenXR hands colour images over in this layout and takes them back in it, so no
            // barrier is recorded.
            color.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
            color.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
            color.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
            color.clearValue.color = {{c.r, c.g, c.b, c.a}};
            VkRenderingInfo ri{};
            ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
            ri.renderArea = {{0, 0}, {width, height}};
            ri.layerCount = 1;
            ri.colorAttachmentCount = 1;
            ri.pColorAttachments = &color;
            vkCmdBeginRendering(cmd, &ri);
            VkClearAttachment ca{};
            ca.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
            ca.clearValue.color = {{mark.r, mark.g, mark.b, mark.a}};
            // An 8 by 8 square covering x 8 to 15 and y 4 to 11. It sits off centre, so a flip
            // shows: in a 64 by 64 image a vertical one would move it to rows 52 to 59. It has to
            // lie inside the render area, so images need at least 16 by 12 pixels.
            VkClearRect rect{{{8, 4}, {8, 8}}, 0, 1};
            vkCmdClearAttachments(cmd, 1, &ca, 1, &rect);
            vkCmdEndRendering(cmd);
        }
        vkEndCommandBuffer(cmd);
        VkSubmitInfo si{};
        si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        si.commandBufferCount = 1;
        si.pCommandBuffers = &cmd;
        // The work has to be queued before the image is released. The fence signals when the GPU
        // is done, which the next use of this image waits for.
        EXPECT_EQ(vkQueueSubmit(queue, 1, &si, done[index]), VK_SUCCESS);
        EXPECT_EQ(xrReleaseSwapchainImage(swapchain, nullptr), XR_SUCCESS);
        for (uint32_t eye = 0; eye < 2; ++eye) {
            pv[eye].pose = views[eye].pose;
            pv[eye].fov = views[eye].fov;
            pv[eye].subImage.swapchain = swapchain;
            pv[eye].subImage.imageRect = {{0, 0}, {static_cast<int32_t>(width), static_cast<int32_t>(height)}};
            pv[eye].subImage.imageArrayIndex = eye;
        }
        layer.space = stage;
        layer.viewCount = 2;
        layer.views = pv;
        f.rendered = true;
    }
    XrFrameEndInfo ei{XR_TYPE_FRAME_END_INFO};
    ei.displayTime = f.state.predictedDisplayTime;
    ei.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
    // The layer is filled in just when something was rendered; a count of 0 keeps the runtime from
    // reading it otherwise.
    ei.layerCount = f.rendered ? 1 : 0;
    ei.layers = layers;
    f.end = xrEndFrame(session, &ei);
    return f;
}

// Submits no frames, as READY comes without them and pumpEvents begins the session there. maxPolls
// counts pumpEvents calls, which may take several events each.
bool Client::pollUntilRunning(int maxPolls) {
    for (int i = 0; i < maxPolls && !running; ++i) pumpEvents();
    return running;
}

// Frames are submitted while running because the session needs a working frame loop to get past
// READY. state holds the last event of a pump: if VISIBLE and FOCUSED arrive together, a wait for
// VISIBLE goes on, though states lists both.
bool Client::runUntil(XrSessionState target, int maxIterations) {
    for (int i = 0; i < maxIterations; ++i) {
        pumpEvents();
        if (state == target) return true;
        if (running) frame();
    }
    return state == target;
}

// Syncs first, since the getters return what the last sync captured. Its result is handed back
// unchecked, so this can also be called without focus, when the actions read as inactive. The
// hands are located at time, for example a frame's predictedDisplayTime.
Client::Hands Client::readHands(XrTime time) {
    Hands h;
    XrActiveActionSet active{actionSet, XR_NULL_PATH};
    XrActionsSyncInfo si{XR_TYPE_ACTIONS_SYNC_INFO};
    si.countActiveActionSets = 1;
    si.activeActionSets = &active;
    h.sync = xrSyncActions(session, &si);
    XrActionStateGetInfo gi{XR_TYPE_ACTION_STATE_GET_INFO};
    gi.action = startTest;
    EXPECT_EQ(xrGetActionStateBoolean(session, &gi, &h.a), XR_SUCCESS);
    for (int hand = 0; hand < 2; ++hand) {
        gi.action = gripPose[hand];
        // The trigger query of the previous hand left its path in gi; the pose actions have no
        // subaction paths and would refuse it.
        gi.subactionPath = XR_NULL_PATH;
        EXPECT_EQ(xrGetActionStatePose(session, &gi, &h.pose[hand]), XR_SUCCESS);
        gi.action = trigger;
        gi.subactionPath = handPath[hand];
        EXPECT_EQ(xrGetActionStateFloat(session, &gi, &h.trigger[hand]), XR_SUCCESS);
        // Success doesn't mean the hand is tracked; the flags in the location tell which parts of
        // the pose are valid.
        EXPECT_EQ(xrLocateSpace(handSpace[hand], stage, time, &h.location[hand]), XR_SUCCESS);
    }
    return h;
}

// Copes with a client that was only partly built by checking the handles for null. The GPU has to
// be idle before the views, pools and fences go, and these have to go before their device. The
// swapchain, spaces and actions aren't destroyed one by one, as they end with the session and
// instance.
void Client::destroy() {
    if (device != VK_NULL_HANDLE) vkDeviceWaitIdle(device);
    for (auto& v : layerViews) {
        for (VkImageView view : v) vkDestroyImageView(device, view, nullptr);
    }
    layerViews.clear();
    // Destroying a pool frees its command buffers, so the commands list just needs clearing.
    for (VkCommandPool p : pools) vkDestroyCommandPool(device, p, nullptr);
    pools.clear();
    commands.clear();
    for (VkFence fence : done) vkDestroyFence(device, fence, nullptr);
    done.clear();
    if (instance != XR_NULL_HANDLE) {
        // The session goes before the device its images live on.
        if (session != XR_NULL_HANDLE) xrDestroySession(session);
        xrDestroyInstance(instance);
    }
    session = XR_NULL_HANDLE;
    instance = XR_NULL_HANDLE;
    if (device != VK_NULL_HANDLE) vkDestroyDevice(device, nullptr);
    device = VK_NULL_HANDLE;
    // The messenger belongs to vkInstance and has to go first; messages from vkDestroyInstance
    // still arrive through the info chained at creation.
    if (messenger != VK_NULL_HANDLE) {
        auto destroyMessenger = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(vkInstance, "vkDestroyDebugUtilsMessengerEXT"));
        destroyMessenger(vkInstance, messenger, nullptr);
        messenger = VK_NULL_HANDLE;
    }
    if (vkInstance != VK_NULL_HANDLE) vkDestroyInstance(vkInstance, nullptr);
    vkInstance = VK_NULL_HANDLE;
}

}  // namespace simxr_test

// The sanitizer build: the Khronos loader 1.0.20 leaks a little per instance,
// and libraries it unloads leave their allocations without a name.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
    // LeakSanitizer reads one pattern per line and matches it against the modules on an
    // allocation's stack. That needs the library still mapped when leaks are checked, which is why
    // the Client constructor pins the driver and layers.
    return "leak:libopenxr_loader.so\nleak:libXrApiLayer_core_validation.so\nleak:libvulkan_lvp.so\nleak:libVkLayer_khronos_validation.so\n";
}
