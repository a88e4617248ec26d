// A small OpenXR Vulkan application for testing simxr through the Khronos
// loader, on lavapipe, with the validation layers when asked.
#pragma once

#define XR_USE_GRAPHICS_API_VULKAN
#include <vulkan/vulkan.h>
#include <openxr/openxr.h>
#include <openxr/openxr_platform.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/session_run.h"
#include "tests/support/temp_dir.h"

namespace simxr_test {

// A private directory for one test's scenario, log and captures.
using qmx_test::readText;
using qmx_test::TempDir;
using qmx_test::writeText;

std::vector<nlohmann::json> readLog(const std::string& file);

// The Khronos core validation layer of OpenXR.
using qmx_test::kXrValidationLayer;

struct ClientOptions {
    bool xrValidation = true;     // XR_APILAYER_LUNARG_core_validation through XR_ENABLE_API_LAYERS
    bool xrLayerByName = false;   // ... or named in the instance's enabledApiLayerNames instead
    bool vkValidation = true;     // VK_LAYER_KHRONOS_validation with a messenger that counts
    std::string scenario;         // file for SIMXR_SCENARIO; empty for the built-in one
    std::string xrValidationLog;  // where the core validation layer writes
};

// Points the loader at simxr and the given scenario, before xrCreateInstance.
void setEnvironment(const ClientOptions& options);

struct Rgba {
    float r, g, b, a;
};

struct Client {
    explicit Client(ClientOptions options);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    ClientOptions options;
    XrInstance instance = XR_NULL_HANDLE;
    XrSystemId system = XR_NULL_SYSTEM_ID;
    XrSession session = XR_NULL_HANDLE;
    XrSpace stage = XR_NULL_HANDLE;
    XrSwapchain swapchain = XR_NULL_HANDLE;
    uint32_t width = 0, height = 0;
    std::vector<VkImage> images;
    std::vector<std::array<VkImageView, 2>> layerViews;
    std::vector<VkCommandPool> pools;
    std::vector<VkCommandBuffer> commands;
    // Per image, signalled when its last submission is done: the runtime's
    // image wait does not wait for the client's work.
    std::vector<VkFence> done;
    XrSessionState state = XR_SESSION_STATE_UNKNOWN;
    std::vector<XrSessionState> states;                                // every state reported, in order
    std::vector<XrStructureType> events;                               // every event type, in order
    std::vector<XrEventDataReferenceSpaceChangePending> spaceChanges;  // each reference space change
    bool running = false;

    PFN_xrGetVulkanGraphicsRequirementsKHR getRequirements = nullptr;
    PFN_xrGetVulkanInstanceExtensionsKHR getInstanceExtensions = nullptr;
    PFN_xrGetVulkanDeviceExtensionsKHR getDeviceExtensions = nullptr;
    PFN_xrGetVulkanGraphicsDeviceKHR getGraphicsDevice = nullptr;

    VkInstance vkInstance = VK_NULL_HANDLE;
    VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    uint32_t queueFamily = 0;
    VkQueue queue = VK_NULL_HANDLE;
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    std::vector<std::string> vkMessages;

    // Actions of the client: grip poses without subaction paths, the A button,
    // and a trigger, a thumbstick and a haptic output per hand.
    XrActionSet actionSet = XR_NULL_HANDLE;
    XrAction gripPose[2] = {XR_NULL_HANDLE, XR_NULL_HANDLE};
    XrAction startTest = XR_NULL_HANDLE;
    XrAction trigger = XR_NULL_HANDLE;
    XrAction thumbstick = XR_NULL_HANDLE;
    XrAction haptic = XR_NULL_HANDLE;
    XrSpace handSpace[2] = {XR_NULL_HANDLE, XR_NULL_HANDLE};
    XrPath handPath[2] = {XR_NULL_PATH, XR_NULL_PATH};

    XrResult createInstance(const char* extension = XR_KHR_VULKAN_ENABLE_EXTENSION_NAME);
    void getSystem();
    // Graphics requirements, then a Vulkan 1.3 instance and device with the
    // extensions and the GPU that the runtime names.
    void createVulkan(bool queryRequirements = true);
    // The same through XR_KHR_vulkan_enable2: the runtime creates both,
    // through the entry point the client hands it.
    void createVulkan2(PFN_vkGetInstanceProcAddr entry = vkGetInstanceProcAddr);

    // The pieces both Vulkan set-ups share.
    struct DeviceRequest {
        float priority = 1;
        VkDeviceQueueCreateInfo queue{};
        VkPhysicalDeviceVulkan13Features features{};
        VkDeviceCreateInfo device{};
        DeviceRequest() = default;
        DeviceRequest(const DeviceRequest&) = delete;  // holds pointers into itself
        DeviceRequest& operator=(const DeviceRequest&) = delete;
    };
    static VkApplicationInfo applicationInfo();
    VkDebugUtilsMessengerCreateInfoEXT messengerInfo();
    void createMessenger(const VkDebugUtilsMessengerCreateInfoEXT& mi);
    static void fillDeviceRequest(DeviceRequest& request, uint32_t family);
    XrResult createSession();
    XrPath path(const char* text);
    void createActions(const std::vector<std::string>& profiles);
    void createSwapchain(int64_t format = VK_FORMAT_R8G8B8A8_SRGB, uint32_t samples = 1);
    // Into `stage`: the space the frames are located in and submitted to.
    void createStage(XrReferenceSpaceType type = XR_REFERENCE_SPACE_TYPE_STAGE);
    // A reference space of the session, its origin at `at` of the type's,
    // unturned (expects success).
    XrSpace referenceSpace(XrReferenceSpaceType type, XrVector3f at = {0, 0, 0});
    // Syncs the client's action set (expects success).
    void syncActions();
    // Everything up to a session waiting for READY.
    void startAll(const std::vector<std::string>& profiles = {"/interaction_profiles/oculus/touch_controller"});

    // Handles every queued event: begins on READY, ends on STOPPING.
    void pumpEvents();

    struct Frame {
        XrResult wait = XR_SUCCESS, begin = XR_SUCCESS, end = XR_SUCCESS;
        XrFrameState state{XR_TYPE_FRAME_STATE};
        bool rendered = false;
    };
    // One frame: wait, begin, clear both eyes (with a small rectangle in
    // `mark` at x 8..15, y 4..11) when asked to render, end.
    Frame frame(Rgba left = {0.1f, 0.1f, 0.1f, 1}, Rgba right = {0.1f, 0.1f, 0.1f, 1}, Rgba mark = {1, 0, 0, 1});
    // Polls and runs frames until the session is in `target` (or gives up).
    bool runUntil(XrSessionState target, int maxIterations = 200);

    struct Hands {
        XrSpaceLocation location[2]{{XR_TYPE_SPACE_LOCATION}, {XR_TYPE_SPACE_LOCATION}};
        XrActionStateBoolean a{XR_TYPE_ACTION_STATE_BOOLEAN};
        XrActionStatePose pose[2]{{XR_TYPE_ACTION_STATE_POSE}, {XR_TYPE_ACTION_STATE_POSE}};
        XrActionStateFloat trigger[2]{{XR_TYPE_ACTION_STATE_FLOAT}, {XR_TYPE_ACTION_STATE_FLOAT}};
        XrResult sync = XR_SUCCESS;
    };
    Hands readHands(XrTime time);

    // Polls until the session runs (it begins on READY), at most `maxPolls` times.
    bool pollUntilRunning(int maxPolls = 100);

    void destroy();
    // Validation output of the OpenXR layer so far (empty when silent).
    std::string xrValidationOutput() const;
    // Destroys everything and expects not a word from either validation layer.
    void destroyExpectingSilence();
};

// A client on a scenario of its own: the scenario file, the frame log and the
// captures (unless the scenario names where) and the OpenXR layer's output
// live in a private directory.
struct ScenarioClient {
    explicit ScenarioClient(const nlohmann::json& scenario, ClientOptions options = {});
    TempDir dir;
    std::string logFile() const { return dir.file("log.jsonl"); }
    Client client;
};

// The scenario most tests start from: fast pacing and small eyes.
nlohmann::json fastScenario(const nlohmann::json& extra = nlohmann::json::object());

std::string resultName(XrResult r);

}  // namespace simxr_test
