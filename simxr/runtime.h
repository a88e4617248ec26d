// The runtime's objects and the helpers its entry points share.
#pragma once

#include <vulkan/vulkan.h>

#include <ctime>

#if defined(_WIN32)
// The performance counter's conversion takes its LARGE_INTEGER.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#define XR_USE_PLATFORM_WIN32
#endif
#include <openxr/openxr.h>
#include <openxr/openxr_platform.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "profiles.h"
#include "scenario.h"
#include "world.h"

namespace simxr {

constexpr XrSystemId kSystemId = 0x51;
constexpr uint32_t kMaxLayers = 16;
constexpr size_t kMaxEvents = 64;

// One lock for the whole runtime: applications may call from several threads,
// and none of the calls is long except xrWaitFrame, which drops it to sleep.
std::recursive_mutex& runtimeLock();

enum class Kind { Instance, Session, Space, ActionSet, Action, Swapchain };

struct Object {
    explicit Object(Kind k) : kind(k) {}
    virtual ~Object() = default;
    Kind kind;
    uint64_t handle = 0;
};

struct Instance;
struct Session;

enum class FaultFate : uint8_t { pending, fired, reported };
struct ActionSet;

struct Action : Object {
    Action() : Object(Kind::Action) {}
    ActionSet* set = nullptr;
    std::string name, localizedName;
    XrActionType type = XR_ACTION_TYPE_BOOLEAN_INPUT;
    std::vector<XrPath> subactionPaths;
};

struct ActionSet : Object {
    ActionSet() : Object(Kind::ActionSet) {}
    Instance* instance = nullptr;
    std::string name, localizedName;
    uint32_t priority = 0;
    bool attached = false;
    std::vector<uint64_t> actions;  // handles
};

struct Instance : Object {
    Instance() : Object(Kind::Instance) {}
    Scenario scenario;
    std::set<std::string> extensions;
    std::string applicationName;
    bool graphicsRequirementsQueried = false;
    bool systemQueried = false;
    VkInstance vulkanInstance = VK_NULL_HANDLE;  // the last one xrGetVulkanGraphicsDevice2KHR was given
    // The Vulkan instances made by xrCreateVulkanInstanceKHR, each with the
    // application's entry point it was made through.
    std::map<VkInstance, PFN_vkGetInstanceProcAddr> vulkanInstances;
    std::vector<std::string> pathStrings{""};  // XrPath n is pathStrings[n]; 0 is XR_NULL_PATH
    std::map<std::string, XrPath> paths;
    std::deque<XrEventDataBuffer> events;
    uint32_t lostEvents = 0;
    std::array<int64_t, kFunctionCount> callCounts{};  // calls of each entry point, for the faults
    // What became of the scenario's faults, by their index, and of its loss
    // of the instance: a fault the application never gave the chance to fire
    // is said at the end.
    std::vector<FaultFate> faultFates;
    bool lost = false;
    bool lossReported = false;
    std::vector<uint64_t> actionSets;
    uint64_t session = 0;
    // Suggested bindings per interaction profile: (action handle, binding path).
    std::map<XrPath, std::vector<std::pair<uint64_t, XrPath>>> suggestions;
};

// Where a reference or action space sits.
struct Space : Object {
    Space() : Object(Kind::Space) {}
    Session* session = nullptr;
    bool isAction = false;
    XrReferenceSpaceType referenceType = XR_REFERENCE_SPACE_TYPE_STAGE;
    uint64_t action = 0;
    XrPath subactionPath = XR_NULL_PATH;
    XrPosef pose{{0, 0, 0, 1}, {0, 0, 0}};
};

struct Vulkan {
    VkInstance instance = VK_NULL_HANDLE;
    PFN_vkGetInstanceProcAddr getInstanceProcAddr = nullptr;  // where the instance's functions come from
    VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    uint32_t queueFamily = 0, queueIndex = 0;
    VkQueue queue = VK_NULL_HANDLE;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkPhysicalDeviceMemoryProperties memory{};
#define SIMXR_VK_FN(name) PFN_##name name = nullptr;
// clang-format off
#define SIMXR_VK_FUNCTIONS(X)                                                                                  \
    X(vkGetDeviceQueue) X(vkCreateImage) X(vkDestroyImage) X(vkGetImageMemoryRequirements) X(vkAllocateMemory) \
    X(vkFreeMemory) X(vkBindImageMemory) X(vkCreateBuffer) X(vkDestroyBuffer) X(vkGetBufferMemoryRequirements) \
    X(vkBindBufferMemory) X(vkMapMemory) X(vkUnmapMemory) X(vkCreateCommandPool) X(vkDestroyCommandPool)       \
    X(vkAllocateCommandBuffers) X(vkFreeCommandBuffers) X(vkBeginCommandBuffer) X(vkEndCommandBuffer)          \
    X(vkCmdPipelineBarrier) X(vkCmdCopyImageToBuffer) X(vkQueueSubmit) X(vkCreateFence) X(vkDestroyFence)      \
    X(vkWaitForFences) X(vkResetFences) X(vkResetCommandBuffer) X(vkInvalidateMappedMemoryRanges)
    // clang-format on
    SIMXR_VK_FUNCTIONS(SIMXR_VK_FN)
#undef SIMXR_VK_FN
};

struct SwapchainImage {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    bool fencePending = false;
    // Signalled once all work the application queued before its release is
    // done. Waited for only before it is used again and before the image is
    // destroyed: never in xrWaitSwapchainImage, which does not wait for the
    // application's work.
    VkFence releaseFence = VK_NULL_HANDLE;
    bool releasePending = false;
    bool everAcquired = false;
    // The compositor reads the image until this time (0: it does not): the
    // display time of the frame that last submitted it, in real-time mode.
    XrTime heldUntil = 0;
};

struct Swapchain : Object {
    Swapchain() : Object(Kind::Swapchain) {}
    Session* session = nullptr;
    XrSwapchainCreateInfo info{};
    VkFormat format = VK_FORMAT_UNDEFINED;
    bool depth = false;
    std::vector<SwapchainImage> images;
    std::deque<uint32_t> acquired;  // acquired, not yet waited
    std::deque<uint32_t> waited;    // waited, not yet released
    uint32_t nextImage = 0;
    int64_t lastReleased = -1;
    bool staticAcquired = false;
};

// What one frame reported, kept for its frame log line.
struct HandReport {
    bool located = false;
    XrSpaceLocationFlags flags = 0;
    XrPosef pose{{0, 0, 0, 1}, {0, 0, 0}};
};

struct FrameRecord {
    int64_t frame = -1;
    XrTime displayTime = 0;
    bool shouldRender = false;
    XrSessionState state = XR_SESSION_STATE_UNKNOWN;
    bool begun = false, ended = false;
    std::string beginResult;
    HandReport hands[2];
    std::map<std::string, nlohmann::json> actionStates;  // "action[/subaction]" -> the answer
    // Every xrLocateSpace and xrLocateViews answer made in the frame, when
    // there is a log.
    std::vector<nlohmann::json> locates, views;
    std::vector<nlohmann::json> haptics;
    nlohmann::json layers;  // null until ended with a log to write
    nlohmann::json probes;  // null when none
    std::vector<std::string> captures;
    // The application's timing: from xrWaitFrame's entry to its return, and
    // from that return to the xrEndFrame call.
    XrTime waitReturned = 0;
    int64_t waitBlockedNs = 0;
    int64_t appFrameNs = -1;  // -1 until ended
    bool closed = false;      // ended or discarded: written once the next wait has begun
};

struct ActionState {
    bool active = false;
    float value[2] = {0, 0};  // boolean and float use [0]; vector2 uses both
    bool changed = false;
    XrTime lastChange = 0;
};

struct Session : Object {
    Session() : Object(Kind::Session) {}
    Instance* instance = nullptr;
    Vulkan vk;
    bool running = false;
    bool exitPending = false;
    bool lost = false;  // LOSS_PENDING queued: frame calls answer XR_ERROR_SESSION_LOST
    XrSessionState queuedState = XR_SESSION_STATE_UNKNOWN;     // newest state queued
    XrSessionState deliveredState = XR_SESSION_STATE_UNKNOWN;  // newest state the application polled
    bool everBegun = false;
    bool everWaited = false;
    int64_t frameCounter = 0;  // frames of the display so far; the next xrWaitFrame gets this number
    int64_t eventsDone = -1;   // scenario events of frames up to this one have fired
    XrTime anchor = 0;         // display time of frame n is anchor + (n + 1) * period
    int64_t period = 0;
    // A pipelined application waits for the next frame while it renders the
    // last, so up to two frames are open at a time.
    int64_t waitedFrame = -1;   // a waited frame not yet begun
    int64_t begunFrame = -1;    // a begun frame not yet ended
    int64_t currentFrame = -1;  // the newest waited frame
    XrTime currentDisplayTime = 0;
    bool shouldRenderOverride = true;
    bool stopAfterDone = false;
    std::vector<uint64_t> attachedSets;
    // The controllers' profile per top-level user path, given at the first
    // xrSyncActions of a running session once the device is switched on.
    unsigned profileGivenUsers = 0;  // bit per user path whose turn has come
    XrPath currentProfile[kUserPathCount] = {};
    // Bindings of attached actions for that profile: action -> the sources it reads.
    std::map<uint64_t, std::vector<XrPath>> bindings;
    // Last synchronised state per (action, subaction path); XR_NULL_PATH is the aggregate.
    std::map<std::pair<uint64_t, XrPath>, ActionState> states;
    std::vector<uint64_t> swapchains;
    std::vector<uint64_t> spaces;
    std::map<int64_t, FrameRecord> records;  // frames not yet in the log, by number
    FrameRecord idleRecord;                  // what is said outside any frame, never logged
    std::FILE* log = nullptr;
    // Read-back staging, grown as needed.
    VkBuffer staging = VK_NULL_HANDLE;
    VkDeviceMemory stagingMemory = VK_NULL_HANDLE;
    VkDeviceSize stagingSize = 0;
    VkCommandBuffer readCmd = VK_NULL_HANDLE;
    VkFence readFence = VK_NULL_HANDLE;
};

// Handle table: handles are numbers that are never reused, so a destroyed
// handle stays invalid for good.
uint64_t addObject(std::unique_ptr<Object> object);
Object* findObject(uint64_t handle, Kind kind);
void removeObject(uint64_t handle);
// Removes an object that its parent lists among `siblings`.
void removeChild(std::vector<uint64_t>& siblings, uint64_t handle);

template <class T, Kind K>
T* lookup(uint64_t handle) {
    return static_cast<T*>(findObject(handle, K));
}
inline Instance* getInstance(XrInstance h) { return lookup<Instance, Kind::Instance>(reinterpret_cast<uint64_t>(h)); }
inline Session* getSession(XrSession h) { return lookup<Session, Kind::Session>(reinterpret_cast<uint64_t>(h)); }
inline Space* getSpace(XrSpace h) { return lookup<Space, Kind::Space>(reinterpret_cast<uint64_t>(h)); }
inline ActionSet* getActionSet(XrActionSet h) {
    return lookup<ActionSet, Kind::ActionSet>(reinterpret_cast<uint64_t>(h));
}
inline Action* getAction(XrAction h) { return lookup<Action, Kind::Action>(reinterpret_cast<uint64_t>(h)); }
inline Swapchain* getSwapchain(XrSwapchain h) {
    return lookup<Swapchain, Kind::Swapchain>(reinterpret_cast<uint64_t>(h));
}
template <class H>
H toHandle(uint64_t v) {
    return reinterpret_cast<H>(v);
}
template <class H>
uint64_t fromHandle(H h) {
    return reinterpret_cast<uint64_t>(h);
}

// What an injected fault makes of a call: its answer, and whether the call
// still does its work first (a success code that reports, not refuses).
struct InjectedFault {
    XrResult result = XR_ERROR_RUNTIME_FAILURE;
    bool callRuns = false;
};
// An injected fault for this call of `function`, counting the call.
std::optional<InjectedFault> injectedFault(Instance& instance, Fn function);
// True when the scenario has lost the instance and `function` is one that a
// lost instance refuses.
bool instanceLost(Instance& instance, Fn function);
// Says on standard error each fault that never fired: at the end of the
// session those of the session's own calls, at the end of the instance
// every one still unsaid.
void reportUnfiredFaults(Instance& instance, bool sessionEnds);

template <class T>
bool typed(const T* s, XrStructureType type) {
    return s != nullptr && s->type == type;
}

// The one view configuration the headset has.
XrResult checkViewConfiguration(XrViewConfigurationType type);

// Two-call idiom for plain values.
template <class T>
XrResult fillValues(uint32_t capacity, uint32_t* count, T* out, const std::vector<T>& values) {
    if (count == nullptr) return XR_ERROR_VALIDATION_FAILURE;
    if (capacity != 0 && out == nullptr) return XR_ERROR_VALIDATION_FAILURE;
    *count = static_cast<uint32_t>(values.size());
    if (capacity == 0) return XR_SUCCESS;
    if (capacity < values.size()) return XR_ERROR_SIZE_INSUFFICIENT;
    for (size_t i = 0; i < values.size(); ++i) out[i] = values[i];
    return XR_SUCCESS;
}

// Two-call idiom for strings; the count includes the terminating zero.
XrResult fillString(uint32_t capacity, uint32_t* count, char* out, const std::string& value);

// Paths.
bool wellFormedPath(const char* text, size_t maxLength);
XrPath internPath(Instance& instance, const std::string& text);
const std::string* pathString(const Instance& instance, XrPath path);

// Events.
void queueEvent(Instance& instance, const XrEventDataBuffer& event);
// A session state change for the application to poll; the second also makes
// it the session's newest queued state.
void queueStateEvent(Session& session, XrSessionState state);
void queueStateChange(Session& session, XrSessionState state);

// Time.
XrTime monotonicNow();
// Sleeps about `duration` with the runtime's lock (held once) released; other
// threads' calls may change anything meanwhile.
void sleepUnlocked(XrDuration duration);
int64_t frameAt(const Session& session, XrTime time);
Timeline timelineOf(const Session& session);

// Input.
// The hand an action space follows (its action's bound pose source; -1 for
// none), and whether that action is active.
int actionSpaceHand(Session& session, const Space& space, bool& active);
// Frame records: the frame the application is working on (begun, else
// waited, else the newest) and its record.
int64_t activeFrame(const Session& session);
FrameRecord& activeRecord(Session& session);
XrTime displayTimeOf(const Session& session, int64_t frame);

// Vulkan side of swapchains and read-back.
// The entry point for a Vulkan instance's functions: the application's for
// one made by xrCreateVulkanInstanceKHR, else the system loader's (null when
// there is none).
PFN_vkGetInstanceProcAddr vulkanEntry(const Instance& instance, VkInstance vkInstance);
bool loadVulkan(Session& session);
void destroyVulkan(Session& session);
XrResult createSwapchainImages(Session& session, Swapchain& swapchain);
void destroySwapchainImages(Session& session, Swapchain& swapchain);
bool prepareImageForApplication(Session& session, Swapchain& swapchain, uint32_t index);
bool markImageReleased(Session& session, Swapchain& swapchain, uint32_t index);
void readBackFrame(Session& session, const XrFrameEndInfo& info, FrameRecord& record);

// Entry points by name, for xrGetInstanceProcAddr and the fault list.
PFN_xrVoidFunction findFunction(const std::string& name, const Instance* instance, bool& needsInstance);
PFN_xrVoidFunction entryPoint(Fn f);

}  // namespace simxr
