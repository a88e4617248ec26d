// Loading, instance, system, paths, strings, events and the Vulkan
// requirements of XR_KHR_vulkan_enable.
#include <algorithm>
#include <chrono>
#include <openxr/openxr_reflection.h>

#include <cstdio>
#include <ctime>
#include <string_view>
#include <type_traits>

#include "entry.h"
#include "openxr_shared/loader_interface.h"
#include "system_vulkan.h"

namespace simxr {

namespace {

// The table owns each object through its unique_ptr, keyed by handle. An object keeps its address
// while others come and go, so pointers from findObject last until that handle is erased. Being a
// function-local static, the map is built on first use, whatever the order of static
// initialisation.
std::map<uint64_t, std::unique_ptr<Object>>& objects() {
    static std::map<uint64_t, std::unique_ptr<Object>> table;
    return table;
}
// Handles only count up, 0x1000, 0x1010, 0x1020 and so on, and are not reused. A stale handle
// therefore finds nothing instead of a newer object.
uint64_t g_nextHandle = 0x1000;

const XrVersion kApiVersion = XR_MAKE_VERSION(1, 0, 20);

struct ExtensionInfo {
    const char* name;
    uint32_t version;
};
// Both the extension query and the check in xrCreateInstance read this one list, so an entry added
// here is offered and accepted together, unless the scenario withholds it.
const ExtensionInfo kExtensions[] = {
    {XR_KHR_VULKAN_ENABLE_EXTENSION_NAME, XR_KHR_vulkan_enable_SPEC_VERSION},
    {XR_KHR_VULKAN_ENABLE2_EXTENSION_NAME, XR_KHR_vulkan_enable2_SPEC_VERSION},
    {XR_KHR_CONVERT_TIMESPEC_TIME_EXTENSION_NAME, XR_KHR_convert_timespec_time_SPEC_VERSION},
#if defined(_WIN32)
    {XR_KHR_WIN32_CONVERT_PERFORMANCE_COUNTER_TIME_EXTENSION_NAME,
     XR_KHR_win32_convert_performance_counter_time_SPEC_VERSION},
#endif
};

}  // namespace

// Recursive, so that a thread already holding the lock can take it again without blocking itself.
// The object table and g_nextHandle do no locking of their own.
std::recursive_mutex& runtimeLock() {
    static std::recursive_mutex lock;
    return lock;
}

// Takes ownership and writes the new handle into the object before storing it, so an object in the
// table knows its own handle.
uint64_t addObject(std::unique_ptr<Object> object) {
    uint64_t h = g_nextHandle;
    g_nextHandle += 0x10;
    object->handle = h;
    objects()[h] = std::move(object);
    return h;
}

// Null for an unknown handle and also for a live one of another kind, so a handle passed as the
// wrong type is refused before any cast. The table keeps ownership of the result.
Object* findObject(uint64_t handle, Kind kind) {
    auto it = objects().find(handle);
    if (it == objects().end() || it->second->kind != kind) return nullptr;
    return it->second.get();
}

void removeObject(uint64_t handle) { objects().erase(handle); }

// Takes the handle out of the parent's list before destroying the object, so the list holds no
// dead handle. The handle comes by value because a reference into `siblings` would change while
// the elements shift.
void removeChild(std::vector<uint64_t>& siblings, uint64_t handle) {
    siblings.erase(std::remove(siblings.begin(), siblings.end(), handle), siblings.end());
    removeObject(handle);
}

// ---------------------------------------------------------------------------
// Faults of real runtimes

namespace {

// Calls on a session's objects: the session's end is the last chance for
// their faults to fire.
template <class Pfn>
struct OnSessionObject : std::false_type {};
// Matches an entry point's pointer type by its first parameter. xrEndFrame takes an XrSession and
// gives true; xrCreateSession takes an XrInstance and gives false, so its faults stay pending
// until the instance ends.
template <class Handle, class... Args>
struct OnSessionObject<XrResult(XRAPI_PTR*)(Handle, Args...)>
    : std::bool_constant<std::is_same_v<Handle, XrSession> || std::is_same_v<Handle, XrSpace> ||
                         std::is_same_v<Handle, XrSwapchain>> {};
#define SIMXR_ON_SESSION_OBJECT(name) OnSessionObject<PFN_##name>::value,
// One flag per function, in the order of SIMXR_FUNCTIONS. reportUnfiredFaults indexes it by the
// numeric value of Fn, so the enumeration must follow the same order.
constexpr bool kOnSessionObject[] = {SIMXR_FUNCTIONS(SIMXR_ON_SESSION_OBJECT)};
#undef SIMXR_ON_SESSION_OBJECT
// Catches a differing number of entries only; two functions swapped in order would still pass.
static_assert(std::size(kOnSessionObject) == kFunctionCount);

// A lost instance can still be taken apart, and results still be named.
bool answersWhenLost(Fn f) {
    return f == Fn::xrResultToString || f == Fn::xrStructureTypeToString ||
           std::string_view(functionName(f)).starts_with("xrDestroy");
}

// Success codes after which the call has done its work.
bool reportsCompletedCall(XrResult r) { return r == XR_SESSION_LOSS_PENDING || r == XR_FRAME_DISCARDED; }

}  // namespace

// Counts this call and returns the first fault in list order that matches it. Calls are numbered
// from 1 and a fault with call 0 matches each of them, so with call 0 listed before call 2 for the
// same function, the second fault stays pending. It must run once per API call, or the numbering
// shifts. When callRuns is false, the result stands in for the call.
std::optional<InjectedFault> injectedFault(Instance& instance, Fn function) {
    int64_t call = ++instance.callCounts[static_cast<size_t>(function)];
    const std::vector<Fault>& faults = instance.scenario.faults;
    // The fates run parallel to the scenario's faults. Resizing adds pending entries the first
    // time and keeps existing ones afterwards.
    instance.faultFates.resize(faults.size(), FaultFate::pending);
    for (size_t i = 0; i < faults.size(); ++i) {
        const Fault& f = faults[i];
        if (f.function != function || (f.call != 0 && f.call != call)) continue;
        // Only a pending fault becomes fired. One already reported keeps that fate, yet its result
        // is still returned.
        if (instance.faultFates[i] == FaultFate::pending) instance.faultFates[i] = FaultFate::fired;
        return InjectedFault{f.result, reportsCompletedCall(f.result)};
    }
    return std::nullopt;
}

// Tells whether this function must fail because the instance is lost. A negative instanceLostFrame
// turns the feature off. The loss latches in instance.lost, so it outlasts the session that caused
// it; without a session it cannot begin. The exempt functions get false but still update the
// latch.
bool instanceLost(Instance& instance, Fn function) {
    const int64_t from = instance.scenario.instanceLostFrame;
    if (from < 0) return false;
    if (!instance.lost) {
        // Between frames only: the frame before the loss still ends.
        const Session* s = lookup<Session, Kind::Session>(instance.session);
        // With a loss at frame 3, a counter of 3 is not enough while a frame is waited for or
        // begun: both fields must be negative first, which lets the application finish that frame.
        instance.lost = s != nullptr && s->frameCounter >= from && s->waitedFrame < 0 && s->begunFrame < 0;
    }
    return instance.lost && !answersWhenLost(function);
}

// Names the scenario faults that did not fire, so a test does not pass merely because its fault
// was never reached. At a session's end only faults on session, space and swapchain calls are due;
// at the instance's end all that are still pending are.
void reportUnfiredFaults(Instance& instance, bool sessionEnds) {
    const Scenario& s = instance.scenario;
    instance.faultFates.resize(s.faults.size(), FaultFate::pending);
    for (size_t i = 0; i < s.faults.size(); ++i) {
        const Fault& f = s.faults[i];
        if (instance.faultFates[i] != FaultFate::pending) continue;
        if (sessionEnds && !kOnSessionObject[static_cast<size_t>(f.function)]) continue;
        // Marked before printing, so the instance's end does not repeat what the session's end has
        // already said.
        instance.faultFates[i] = FaultFate::reported;
        const std::string what =
            f.call == 0 ? std::string(" was never called") : " call " + std::to_string(f.call) + " was never made";
        std::fprintf(stderr, "simxr: scenario %s: faults[%zu]: never fired: %s%s\n", s.file.c_str(), i,
                     functionName(f.function), what.c_str());
    }
    // A later session could still reach the loss frame, so this waits for the instance's end, and
    // lossReported keeps it to one line.
    if (!sessionEnds && s.instanceLostFrame >= 0 && !instance.lost && !instance.lossReported) {
        instance.lossReported = true;
        std::fprintf(stderr, "simxr: scenario %s: instance_lost_frame: never fired: frame %lld was never reached\n",
                     s.file.c_str(), static_cast<long long>(s.instanceLostFrame));
    }
}

// OpenXR's two-call idiom for strings, where the count includes the terminator. For "abc" the
// count is 4: capacity 0 succeeds with just the count, capacity 3 fails with the count still set,
// and capacity 4 copies. An empty value needs capacity 1.
XrResult fillString(uint32_t capacity, uint32_t* count, char* out, const std::string& value) {
    if (count == nullptr) return XR_ERROR_VALIDATION_FAILURE;
    if (capacity != 0 && out == nullptr) return XR_ERROR_VALIDATION_FAILURE;
    *count = static_cast<uint32_t>(value.size() + 1);
    if (capacity == 0) return XR_SUCCESS;
    if (capacity < value.size() + 1) return XR_ERROR_SIZE_INSUFFICIENT;
    std::memcpy(out, value.c_str(), value.size() + 1);
    return XR_SUCCESS;
}

// Checks a path in one pass, component by component. Each component needs at least one character
// that is not a dot, so "/a/b" and "/.a" pass while "/a//b", "/.." and "/A" fail.
bool wellFormedPath(const char* text, size_t maxLength) {
    size_t n = strnlen(text, maxLength);
    // strnlen returning maxLength means no terminator within the limit, so the longest accepted
    // path has maxLength - 1 characters. The n < 2 test refuses the empty string and a lone slash
    // before text[n - 1] is read.
    if (n == maxLength || n < 2 || text[0] != '/' || text[n - 1] == '/') return false;
    size_t componentStart = 1;
    bool onlyDots = true;
    // The loop goes one step past the text and treats that position as a slash, which closes the
    // last component by the same rule. In "/a/b" the real slash at index 2 closes "a" and the
    // imagined one at index 4 closes "b".
    for (size_t i = 1; i <= n; ++i) {
        char c = i < n ? text[i] : '/';
        if (c == '/') {
            // In "/a//b" the slash at index 2 moves componentStart to 3, and the next slash sits
            // at 3, so the component is empty.
            if (i == componentStart || onlyDots) return false;
            componentStart = i + 1;
            onlyDots = true;
            continue;
        }
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.')) return false;
        if (c != '.') onlyDots = false;
    }
    return true;
}

// Equal texts share one XrPath, so paths can be compared as numbers. The value is the text's index
// in pathStrings, so entries must not be removed or reordered once handed out.
XrPath internPath(Instance& instance, const std::string& text) {
    auto it = instance.paths.find(text);
    if (it != instance.paths.end()) return it->second;
    XrPath p = instance.pathStrings.size();
    instance.pathStrings.push_back(text);
    instance.paths[text] = p;
    return p;
}

// The result points at the stored string, not at a copy. Index 0 is refused because it is
// XR_NULL_PATH, and a number beyond the list was not handed out by this instance.
const std::string* pathString(const Instance& instance, XrPath path) {
    if (path == XR_NULL_PATH || path >= instance.pathStrings.size()) return nullptr;
    return &instance.pathStrings[path];
}

// Keeps at most kMaxEvents events, oldest first. The incoming event is always stored; lostEvents
// counts the ones that made room for it.
void queueEvent(Instance& instance, const XrEventDataBuffer& event) {
    if (instance.events.size() >= kMaxEvents) {
        // Drop the oldest and say so, as a runtime with a full queue must.
        instance.events.pop_front();
        ++instance.lostEvents;
    }
    instance.events.push_back(event);
}

// Queues the event without touching the session's queuedState; queueStateChange does both.
void queueStateEvent(Session& session, XrSessionState state) {
    XrEventDataBuffer buffer{};
    // The event is written in place over the generic buffer, which is large enough for any event.
    // Zeroing it first leaves `next` null, and setting the type last turns it into the specific
    // event.
    auto* e = reinterpret_cast<XrEventDataSessionStateChanged*>(&buffer);
    e->type = XR_TYPE_EVENT_DATA_SESSION_STATE_CHANGED;
    e->session = toHandle<XrSession>(session.handle);
    e->state = state;
    // Before the session has a display time the field is 0, which is not a valid XrTime, so the
    // clock supplies the time.
    e->time = session.currentDisplayTime != 0 ? session.currentDisplayTime : monotonicNow();
    queueEvent(*session.instance, buffer);
}

// Records the state as queued before the event goes out, so queuedState names the latest state put
// in the queue, whether or not the application has polled it.
void queueStateChange(Session& session, XrSessionState state) {
    session.queuedState = state;
    queueStateEvent(session, state);
}

XrResult checkViewConfiguration(XrViewConfigurationType type) {
    if (type == XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO) return XR_SUCCESS;
    // A configuration of the core the headset lacks; any other value is not one at all.
    return type == XR_VIEW_CONFIGURATION_TYPE_PRIMARY_MONO ? XR_ERROR_VIEW_CONFIGURATION_TYPE_UNSUPPORTED
                                                           : XR_ERROR_VALIDATION_FAILURE;
}

#if defined(_WIN32)
namespace {
int64_t counterFrequency() {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f.QuadPart;
}
// A performance counter reading in ns.
XrTime counterNs(int64_t counter) {
    // Whole seconds and the remainder are scaled apart, because counter * 1000000000 overflows 64
    // bits after about 15 minutes at 10 MHz. At that frequency a reading of 25000003 gives 2 s
    // plus 5000003 * 1000000000 / 10000000 = 500000300 ns, together 2500000300.
    const int64_t f = counterFrequency();
    return (counter / f) * 1000000000 + (counter % f) * 1000000000 / f;
}
}  // namespace

// The performance counter in ns, which
// XR_KHR_win32_convert_performance_counter_time then converts exactly.
XrTime monotonicNow() {
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return counterNs(counter.QuadPart);
}
#else
// steady_clock is CLOCK_MONOTONIC with libstdc++ on Linux, which the timespec
// conversion relies on.
XrTime monotonicNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
#endif

// ---------------------------------------------------------------------------
// Instance

// A runtime has no API layers of its own (the loader answers this call).
XrResult xrEnumerateApiLayerProperties(uint32_t, uint32_t* count, XrApiLayerProperties*) {
    if (count == nullptr) return XR_ERROR_VALIDATION_FAILURE;
    *count = 0;
    return XR_SUCCESS;
}

// The extensions the scenario lets the runtime offer. A scenario that does not
// load offers them all: instance creation reports that fault.
std::vector<const ExtensionInfo*> offeredExtensions() {
    // This query takes no instance, so there is no stored scenario to consult and the environment
    // is read on each call.
    const std::optional<Scenario> scenario = loadScenarioFromEnvironment(true);
    std::vector<const ExtensionInfo*> offered;
    for (const ExtensionInfo& e : kExtensions) {
        bool withheld = false;
        if (scenario) {
            for (const std::string& name : scenario->withheldExtensions) withheld = withheld || name == e.name;
        }
        // The pointers refer to the static kExtensions entries, so they stay valid after the
        // returned vector is gone.
        if (!withheld) offered.push_back(&e);
    }
    return offered;
}

// Follows the two-call idiom: the count is written before the capacity is judged, so a caller
// whose array is too small still learns the size it needs.
XrResult xrEnumerateInstanceExtensionProperties(const char* layerName, uint32_t capacity, uint32_t* count,
                                                XrExtensionProperties* props) {
    if (layerName != nullptr && layerName[0] != 0) return XR_ERROR_API_LAYER_NOT_PRESENT;
    if (count == nullptr) return XR_ERROR_VALIDATION_FAILURE;
    const std::vector<const ExtensionInfo*> offered = offeredExtensions();
    const uint32_t n = static_cast<uint32_t>(offered.size());
    *count = n;
    if (capacity == 0) return XR_SUCCESS;
    if (props == nullptr) return XR_ERROR_VALIDATION_FAILURE;
    if (capacity < n) return XR_ERROR_SIZE_INSUFFICIENT;
    // All types are checked before any element is filled, so a bad one leaves the whole array as
    // it was.
    for (uint32_t i = 0; i < n; ++i) {
        if (props[i].type != XR_TYPE_EXTENSION_PROPERTIES) return XR_ERROR_VALIDATION_FAILURE;
    }
    for (uint32_t i = 0; i < n; ++i) {
        std::snprintf(props[i].extensionName, XR_MAX_EXTENSION_NAME_SIZE, "%s", offered[i]->name);
        props[i].extensionVersion = offered[i]->version;
    }
    return XR_SUCCESS;
}

// The instance is built in a local unique_ptr and enters the object table only at the end, so each
// early return frees it and leaves `out` unwritten.
XrResult xrCreateInstance(const XrInstanceCreateInfo* info, XrInstance* out) {
    if (!typed(info, XR_TYPE_INSTANCE_CREATE_INFO) || out == nullptr) return XR_ERROR_VALIDATION_FAILURE;
    if (info->createFlags != 0) return XR_ERROR_VALIDATION_FAILURE;
    const XrApplicationInfo& app = info->applicationInfo;
    // The patch number is ignored: 1.0.0 and 1.0.34 pass, 1.1.0 does not.
    if (XR_VERSION_MAJOR(app.apiVersion) != 1 || XR_VERSION_MINOR(app.apiVersion) != 0) {
        return XR_ERROR_API_VERSION_UNSUPPORTED;
    }
    // Length 0 is an empty name; the full array size means there is no terminator in it, and the
    // later copy into a string would read past its end.
    if (strnlen(app.applicationName, XR_MAX_APPLICATION_NAME_SIZE) == 0 ||
        strnlen(app.applicationName, XR_MAX_APPLICATION_NAME_SIZE) == XR_MAX_APPLICATION_NAME_SIZE) {
        return XR_ERROR_NAME_INVALID;
    }
    // The loader has already loaded the layers the application named; their
    // names reach the runtime unchanged and are not the runtime's business.
    if (info->enabledExtensionCount != 0 && info->enabledExtensionNames == nullptr) return XR_ERROR_VALIDATION_FAILURE;
    auto instance = std::make_unique<Instance>();
    auto scenario = loadScenarioFromEnvironment();
    if (!scenario) return XR_ERROR_INITIALIZATION_FAILED;
    for (uint32_t i = 0; i < info->enabledExtensionCount; ++i) {
        const char* name = info->enabledExtensionNames[i];
        if (name == nullptr) return XR_ERROR_VALIDATION_FAILURE;
        bool known = false;
        for (const auto& e : kExtensions) known = known || std::strcmp(e.name, name) == 0;
        // A withheld extension counts as unknown even though it is in kExtensions, so creation
        // agrees with what the extension query offered.
        for (const std::string& withheld : scenario->withheldExtensions) known = known && withheld != name;
        if (!known) return XR_ERROR_EXTENSION_NOT_PRESENT;
        instance->extensions.insert(name);
    }
    // Moved only after the loop, which still reads the withheld names, and before injectedFault,
    // which looks for the faults in the instance.
    instance->scenario = std::move(*scenario);
    instance->applicationName = app.applicationName;
    const auto fault = injectedFault(*instance, Fn::xrCreateInstance);
    // A fault that replaces the call returns here, before a handle exists. One whose callRuns is
    // true goes on: the instance is created and the fault's code is returned in place of
    // XR_SUCCESS.
    if (fault && !fault->callRuns) return fault->result;
    *out = toHandle<XrInstance>(addObject(std::move(instance)));
    return fault ? fault->result : XR_SUCCESS;
}

void destroySessionObject(Session& session);  // session.cpp

// Takes everything down from the leaves: session, then actions, their sets, and the instance last.
// The session goes first because it points back to its instance, and the report must precede the
// removal because it reads the instance's scenario and fates.
XrResult xrDestroyInstance(Instance* instance) {
    if (Session* s = lookup<Session, Kind::Session>(instance->session)) destroySessionObject(*s);
    reportUnfiredFaults(*instance, false);
    for (uint64_t setHandle : instance->actionSets) {
        // The actions' handles are listed in their set, so they must be removed while the set
        // still exists.
        if (ActionSet* set = lookup<ActionSet, Kind::ActionSet>(setHandle)) {
            for (uint64_t a : set->actions) removeObject(a);
        }
        removeObject(setHandle);
    }
    // This destroys the object behind `instance`; the pointer must not be used afterwards.
    removeObject(instance->handle);
    return XR_SUCCESS;
}

XrResult xrGetInstanceProperties(Instance*, XrInstanceProperties* props) {
    if (!typed(props, XR_TYPE_INSTANCE_PROPERTIES)) return XR_ERROR_VALIDATION_FAILURE;
    // The runtime's own version, separate from kApiVersion, the API version that negotiate gives
    // to the loader.
    props->runtimeVersion = XR_MAKE_VERSION(0, 1, 0);
    std::snprintf(props->runtimeName, XR_MAX_RUNTIME_NAME_SIZE, "%s", "simxr");
    return XR_SUCCESS;
}

XrResult xrResultToString(Instance*, XrResult value, char buffer[XR_MAX_RESULT_STRING_SIZE]) {
    if (buffer == nullptr) return XR_ERROR_VALIDATION_FAILURE;
    const char* name = nullptr;
    switch (value) {
// The OpenXR reflection header lists each result code, and this macro turns every entry into a
// case that yields its spelling. Newer headers bring their new names along without a change here.
#define SIMXR_RESULT_CASE(n, v) \
    case n:                     \
        name = #n;              \
        break;
        XR_LIST_ENUM_XrResult(SIMXR_RESULT_CASE)
#undef SIMXR_RESULT_CASE
            default : break;
    }
    if (name != nullptr) {
        // An unlisted value keeps its number, and its sign picks the form: 12345 becomes
        // XR_UNKNOWN_SUCCESS_12345, while -12345 becomes XR_UNKNOWN_FAILURE_-12345.
        std::snprintf(buffer, XR_MAX_RESULT_STRING_SIZE, "%s", name);
    } else if (value >= 0) {
        std::snprintf(buffer, XR_MAX_RESULT_STRING_SIZE, "XR_UNKNOWN_SUCCESS_%d", static_cast<int>(value));
    } else {
        std::snprintf(buffer, XR_MAX_RESULT_STRING_SIZE, "XR_UNKNOWN_FAILURE_%d", static_cast<int>(value));
    }
    return XR_SUCCESS;
}

// Works as xrResultToString does, but structure types have no success or failure halves, so there
// is one form for unknown values.
XrResult xrStructureTypeToString(Instance*, XrStructureType value, char buffer[XR_MAX_STRUCTURE_NAME_SIZE]) {
    if (buffer == nullptr) return XR_ERROR_VALIDATION_FAILURE;
    const char* name = nullptr;
    switch (value) {
#define SIMXR_TYPE_CASE(n, v) \
    case n:                   \
        name = #n;            \
        break;
        XR_LIST_ENUM_XrStructureType(SIMXR_TYPE_CASE)
#undef SIMXR_TYPE_CASE
            default : break;
    }
    if (name != nullptr) {
        std::snprintf(buffer, XR_MAX_STRUCTURE_NAME_SIZE, "%s", name);
    } else {
        std::snprintf(buffer, XR_MAX_STRUCTURE_NAME_SIZE, "XR_UNKNOWN_STRUCTURE_TYPE_%d", static_cast<int>(value));
    }
    return XR_SUCCESS;
}

// ---------------------------------------------------------------------------
// System

XrResult xrGetSystem(Instance* instance, const XrSystemGetInfo* info, XrSystemId* systemId) {
    if (!typed(info, XR_TYPE_SYSTEM_GET_INFO) || systemId == nullptr) return XR_ERROR_VALIDATION_FAILURE;
    if (info->formFactor != XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY) return XR_ERROR_FORM_FACTOR_UNSUPPORTED;
    instance->systemQueried = true;
    *systemId = kSystemId;
    return XR_SUCCESS;
}

XrResult xrGetSystemProperties(Instance* instance, XrSystemId systemId, XrSystemProperties* props) {
    if (systemId != kSystemId) return XR_ERROR_SYSTEM_INVALID;
    if (!typed(props, XR_TYPE_SYSTEM_PROPERTIES)) return XR_ERROR_VALIDATION_FAILURE;
    // Name, limits and tracking flags come from the scenario, so one runtime can pose as different
    // headsets. The layer limit is fixed.
    const Scenario& s = instance->scenario;
    props->systemId = kSystemId;
    props->vendorId = 0x5158;
    std::snprintf(props->systemName, XR_MAX_SYSTEM_NAME_SIZE, "%s", s.systemName.c_str());
    props->graphicsProperties.maxSwapchainImageWidth = s.maxWidth;
    props->graphicsProperties.maxSwapchainImageHeight = s.maxHeight;
    props->graphicsProperties.maxLayerCount = kMaxLayers;
    props->trackingProperties.orientationTracking = s.orientationTracking ? XR_TRUE : XR_FALSE;
    props->trackingProperties.positionTracking = s.positionTracking ? XR_TRUE : XR_FALSE;
    return XR_SUCCESS;
}

// Offers the opaque mode alone. The view configuration is judged first, so asking about mono gives
// an error and not a list.
XrResult xrEnumerateEnvironmentBlendModes(Instance*, XrSystemId systemId, XrViewConfigurationType viewConfigurationType,
                                          uint32_t capacity, uint32_t* count, XrEnvironmentBlendMode* modes) {
    if (systemId != kSystemId) return XR_ERROR_SYSTEM_INVALID;
    if (XrResult r = checkViewConfiguration(viewConfigurationType); r != XR_SUCCESS) return r;
    return fillValues<XrEnvironmentBlendMode>(capacity, count, modes, {XR_ENVIRONMENT_BLEND_MODE_OPAQUE});
}

XrResult xrEnumerateViewConfigurations(Instance*, XrSystemId systemId, uint32_t capacity, uint32_t* count,
                                       XrViewConfigurationType* types) {
    if (systemId != kSystemId) return XR_ERROR_SYSTEM_INVALID;
    return fillValues<XrViewConfigurationType>(capacity, count, types, {XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO});
}

XrResult xrGetViewConfigurationProperties(Instance*, XrSystemId systemId, XrViewConfigurationType type,
                                          XrViewConfigurationProperties* props) {
    if (systemId != kSystemId) return XR_ERROR_SYSTEM_INVALID;
    if (!typed(props, XR_TYPE_VIEW_CONFIGURATION_PROPERTIES)) return XR_ERROR_VALIDATION_FAILURE;
    if (XrResult r = checkViewConfiguration(type); r != XR_SUCCESS) return r;
    props->viewConfigurationType = type;
    props->fovMutable = XR_FALSE;
    return XR_SUCCESS;
}

// Stereo has two views, and both get the same sizes and sample counts. The count of 2 is written
// before the capacity checks, and both types are verified before either view is filled.
XrResult xrEnumerateViewConfigurationViews(Instance* instance, XrSystemId systemId, XrViewConfigurationType type,
                                           uint32_t capacity, uint32_t* count, XrViewConfigurationView* views) {
    if (systemId != kSystemId) return XR_ERROR_SYSTEM_INVALID;
    if (XrResult r = checkViewConfiguration(type); r != XR_SUCCESS) return r;
    if (count == nullptr) return XR_ERROR_VALIDATION_FAILURE;
    *count = 2;
    if (capacity == 0) return XR_SUCCESS;
    if (views == nullptr) return XR_ERROR_VALIDATION_FAILURE;
    if (capacity < 2) return XR_ERROR_SIZE_INSUFFICIENT;
    for (uint32_t i = 0; i < 2; ++i) {
        if (views[i].type != XR_TYPE_VIEW_CONFIGURATION_VIEW) return XR_ERROR_VALIDATION_FAILURE;
    }
    const Scenario& s = instance->scenario;
    for (uint32_t i = 0; i < 2; ++i) {
        views[i].recommendedImageRectWidth = s.recommendedWidth;
        views[i].recommendedImageRectHeight = s.recommendedHeight;
        views[i].maxImageRectWidth = s.maxWidth;
        views[i].maxImageRectHeight = s.maxHeight;
        views[i].recommendedSwapchainSampleCount = s.recommendedSamples;
        views[i].maxSwapchainSampleCount = s.maxSamples;
    }
    return XR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Paths

XrResult xrStringToPath(Instance* instance, const char* text, XrPath* path) {
    if (text == nullptr || path == nullptr) return XR_ERROR_VALIDATION_FAILURE;
    // Checked before interning, so a malformed text gets no entry in pathStrings.
    if (!wellFormedPath(text, XR_MAX_PATH_LENGTH)) return XR_ERROR_PATH_FORMAT_INVALID;
    *path = internPath(*instance, text);
    return XR_SUCCESS;
}

// XR_NULL_PATH and numbers this instance has not handed out are refused before `count` is touched.
XrResult xrPathToString(Instance* instance, XrPath path, uint32_t capacity, uint32_t* count, char* buffer) {
    const std::string* s = pathString(*instance, path);
    if (s == nullptr) return XR_ERROR_PATH_INVALID;
    return fillString(capacity, count, buffer, *s);
}

// ---------------------------------------------------------------------------
// XR_KHR_vulkan_enable and XR_KHR_vulkan_enable2

PFN_vkGetInstanceProcAddr vulkanEntry(const Instance& instance, VkInstance vkInstance) {
    const auto made = instance.vulkanInstances.find(vkInstance);
    return made != instance.vulkanInstances.end() ? made->second : systemVulkan().getInstanceProcAddr;
}

namespace {

XrResult graphicsRequirements(Instance& instance, XrGraphicsRequirementsVulkanKHR* req) {
    if (!typed(req, XR_TYPE_GRAPHICS_REQUIREMENTS_VULKAN_KHR)) return XR_ERROR_VALIDATION_FAILURE;
    // These are XrVersion values, which pack their fields differently from Vulkan's own version
    // numbers.
    req->minApiVersionSupported = XR_MAKE_VERSION(1, 0, 0);
    req->maxApiVersionSupported = XR_MAKE_VERSION(1, 3, 0);
    // Noted only once the request has proved valid, so a refused call does not count as the query.
    instance.graphicsRequirementsQueried = true;
    return XR_SUCCESS;
}

// The headset's GPU: the scenario's index among the instance's devices.
XrResult headsetDevice(const Instance& instance, VkInstance vkInstance, VkPhysicalDevice* device) {
    const PFN_vkGetInstanceProcAddr getProc = vulkanEntry(instance, vkInstance);
    if (getProc == nullptr) return XR_ERROR_RUNTIME_FAILURE;
    auto enumerate =
        reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(getProc(vkInstance, "vkEnumeratePhysicalDevices"));
    if (enumerate == nullptr) return XR_ERROR_RUNTIME_FAILURE;
    uint32_t n = 0;
    if (enumerate(vkInstance, &n, nullptr) != VK_SUCCESS) return XR_ERROR_RUNTIME_FAILURE;
    std::vector<VkPhysicalDevice> devices(n);
    // VK_INCOMPLETE is accepted because a device may appear between the two calls. The second call
    // sets `n` to the number really written, and the index is checked against that: index 1 with a
    // single device fails.
    VkResult vr = enumerate(vkInstance, &n, devices.data());
    if (vr != VK_SUCCESS && vr != VK_INCOMPLETE) return XR_ERROR_RUNTIME_FAILURE;
    uint32_t want = instance.scenario.physicalDeviceIndex;
    if (want >= n) return XR_ERROR_RUNTIME_FAILURE;  // the headset's GPU is not in this instance
    *device = devices[want];
    return XR_SUCCESS;
}

// The application's extensions and the runtime's, each once.
std::vector<const char*> withExtensions(uint32_t count, const char* const* names, const std::string& required,
                                        std::vector<std::string>& storage) {
    std::vector<const char*> out(names, names + count);
    size_t at = 0;
    while (at < required.size()) {
        size_t end = required.find(' ', at);
        if (end == std::string::npos) end = required.size();
        // Two spaces in a row, or one at either end, give an empty piece, which is skipped.
        if (end > at) storage.push_back(required.substr(at, end - at));
        at = end + 1;
    }
    // A second loop, because pointers are taken only once `storage` has stopped growing; a
    // reallocation moves the strings, and short ones carry their characters with them.
    for (const std::string& name : storage) {
        bool present = false;
        for (const char* n : out) present = present || name == n;
        if (!present) out.push_back(name.c_str());
    }
    return out;
}

}  // namespace

XrResult xrGetVulkanGraphicsRequirementsKHR(Instance* instance, XrSystemId systemId,
                                            XrGraphicsRequirementsVulkanKHR* req) {
    if (systemId != kSystemId) return XR_ERROR_SYSTEM_INVALID;
    return graphicsRequirements(*instance, req);
}

// Returns the scenario's space-separated list as it stands. Under XR_KHR_vulkan_enable the
// application adds these names itself, while xrCreateVulkanInstanceKHR adds them for it.
XrResult xrGetVulkanInstanceExtensionsKHR(Instance* instance, XrSystemId systemId, uint32_t capacity, uint32_t* count,
                                          char* buffer) {
    if (systemId != kSystemId) return XR_ERROR_SYSTEM_INVALID;
    return fillString(capacity, count, buffer, instance->scenario.instanceExtensions);
}

XrResult xrGetVulkanDeviceExtensionsKHR(Instance* instance, XrSystemId systemId, uint32_t capacity, uint32_t* count,
                                        char* buffer) {
    if (systemId != kSystemId) return XR_ERROR_SYSTEM_INVALID;
    return fillString(capacity, count, buffer, instance->scenario.deviceExtensions);
}

XrResult xrGetVulkanGraphicsDeviceKHR(Instance* instance, XrSystemId systemId, VkInstance vkInstance,
                                      VkPhysicalDevice* device) {
    if (systemId != kSystemId) return XR_ERROR_SYSTEM_INVALID;
    if (vkInstance == VK_NULL_HANDLE || device == nullptr) return XR_ERROR_VALIDATION_FAILURE;
    return headsetDevice(*instance, vkInstance, device);
}

XrResult xrGetVulkanGraphicsRequirements2KHR(Instance* instance, XrSystemId systemId,
                                             XrGraphicsRequirementsVulkanKHR* req) {
    if (systemId != kSystemId) return XR_ERROR_SYSTEM_INVALID;
    return graphicsRequirements(*instance, req);
}

XrResult xrGetVulkanGraphicsDevice2KHR(Instance* instance, const XrVulkanGraphicsDeviceGetInfoKHR* info,
                                       VkPhysicalDevice* device) {
    if (!typed(info, XR_TYPE_VULKAN_GRAPHICS_DEVICE_GET_INFO_KHR) || device == nullptr)
        return XR_ERROR_VALIDATION_FAILURE;
    if (info->systemId != kSystemId) return XR_ERROR_SYSTEM_INVALID;
    if (info->vulkanInstance == VK_NULL_HANDLE) return XR_ERROR_VALIDATION_FAILURE;
    // Remembered for xrCreateVulkanDeviceKHR, whose create info carries a physical device but no
    // instance to look up vkCreateDevice with.
    instance->vulkanInstance = info->vulkanInstance;
    return headsetDevice(*instance, info->vulkanInstance, device);
}

XrResult xrCreateVulkanInstanceKHR(Instance* instance, const XrVulkanInstanceCreateInfoKHR* info,
                                   VkInstance* vkInstance, VkResult* vkResult) {
    if (!typed(info, XR_TYPE_VULKAN_INSTANCE_CREATE_INFO_KHR) || vkInstance == nullptr || vkResult == nullptr)
        return XR_ERROR_VALIDATION_FAILURE;
    if (info->systemId != kSystemId) return XR_ERROR_SYSTEM_INVALID;
    if (info->createFlags != 0 || info->pfnGetInstanceProcAddr == nullptr || info->vulkanCreateInfo == nullptr) {
        return XR_ERROR_VALIDATION_FAILURE;
    }
    // vkCreateInstance is one of the commands Vulkan resolves without an instance, hence the null
    // handle.
    auto create =
        reinterpret_cast<PFN_vkCreateInstance>(info->pfnGetInstanceProcAddr(VK_NULL_HANDLE, "vkCreateInstance"));
    if (create == nullptr) return XR_ERROR_RUNTIME_FAILURE;
    // A shallow copy, so the application's const structure keeps its own extension list. `names`
    // and `storage` must stay alive until the create call returns.
    VkInstanceCreateInfo ci = *info->vulkanCreateInfo;
    std::vector<std::string> storage;
    std::vector<const char*> names = withExtensions(ci.enabledExtensionCount, ci.ppEnabledExtensionNames,
                                                    instance->scenario.instanceExtensions, storage);
    ci.enabledExtensionCount = static_cast<uint32_t>(names.size());
    ci.ppEnabledExtensionNames = names.data();
    *vkResult = create(&ci, info->vulkanAllocator, vkInstance);
    // The detailed Vulkan error is already in vkResult; the OpenXR result only says that creation
    // failed.
    if (*vkResult != VK_SUCCESS) return XR_ERROR_RUNTIME_FAILURE;
    // Lets vulkanEntry reach this instance later through the same entry point that created it.
    instance->vulkanInstances[*vkInstance] = info->pfnGetInstanceProcAddr;
    return XR_SUCCESS;
}

XrResult xrCreateVulkanDeviceKHR(Instance* instance, const XrVulkanDeviceCreateInfoKHR* info, VkDevice* device,
                                 VkResult* vkResult) {
    if (!typed(info, XR_TYPE_VULKAN_DEVICE_CREATE_INFO_KHR) || device == nullptr || vkResult == nullptr)
        return XR_ERROR_VALIDATION_FAILURE;
    if (info->systemId != kSystemId) return XR_ERROR_SYSTEM_INVALID;
    if (info->createFlags != 0 || info->pfnGetInstanceProcAddr == nullptr || info->vulkanCreateInfo == nullptr ||
        info->vulkanPhysicalDevice == VK_NULL_HANDLE) {
        return XR_ERROR_VALIDATION_FAILURE;
    }
    // The application's own entry point when the instance is known, else the
    // loader's, which dispatches through the physical device.
    PFN_vkCreateDevice create = nullptr;
    if (instance->vulkanInstance != VK_NULL_HANDLE) {
        create = reinterpret_cast<PFN_vkCreateDevice>(
            info->pfnGetInstanceProcAddr(instance->vulkanInstance, "vkCreateDevice"));
    }
    // Also covers an application entry point that returned null for the name.
    if (create == nullptr) create = systemVulkan().createDevice;
    if (create == nullptr) return XR_ERROR_RUNTIME_FAILURE;
    VkDeviceCreateInfo ci = *info->vulkanCreateInfo;
    std::vector<std::string> storage;
    // The same merge as for the instance, here with the scenario's device extensions.
    std::vector<const char*> names = withExtensions(ci.enabledExtensionCount, ci.ppEnabledExtensionNames,
                                                    instance->scenario.deviceExtensions, storage);
    ci.enabledExtensionCount = static_cast<uint32_t>(names.size());
    ci.ppEnabledExtensionNames = names.data();
    *vkResult = create(info->vulkanPhysicalDevice, &ci, info->vulkanAllocator, device);
    if (*vkResult != VK_SUCCESS) return XR_ERROR_RUNTIME_FAILURE;
    return XR_SUCCESS;
}

// ---------------------------------------------------------------------------
// XR_KHR_convert_timespec_time: XrTime is CLOCK_MONOTONIC in nanoseconds.

XrResult xrConvertTimespecTimeToTimeKHR(Instance*, const struct timespec* ts, XrTime* time) {
    if (ts == nullptr || time == nullptr) return XR_ERROR_VALIDATION_FAILURE;
    if (ts->tv_sec < 0 || ts->tv_nsec < 0 || ts->tv_nsec >= 1000000000) return XR_ERROR_TIME_INVALID;
    // Tests for overflow before multiplying. With tv_nsec 854775807 the largest accepted tv_sec is
    // 9223372036, which gives exactly INT64_MAX; one nanosecond more lowers the limit to
    // 9223372035.
    if (ts->tv_sec > (INT64_MAX - ts->tv_nsec) / 1000000000) return XR_ERROR_TIME_INVALID;
    *time = static_cast<XrTime>(ts->tv_sec) * 1000000000 + ts->tv_nsec;
    return XR_SUCCESS;
}

XrResult xrConvertTimeToTimespecTimeKHR(Instance*, XrTime time, struct timespec* ts) {
    if (ts == nullptr) return XR_ERROR_VALIDATION_FAILURE;
    // Zero and negative values are not valid XrTime values. Past this check both parts are
    // non-negative: 1500000000 becomes 1 s and 500000000 ns.
    if (time <= 0) return XR_ERROR_TIME_INVALID;
    ts->tv_sec = static_cast<time_t>(time / 1000000000);
    ts->tv_nsec = static_cast<long>(time % 1000000000);
    return XR_SUCCESS;
}

#if defined(_WIN32)
// XR_KHR_win32_convert_performance_counter_time: XrTime is the counter in ns.
XrResult xrConvertWin32PerformanceCounterToTimeKHR(Instance*, const LARGE_INTEGER* counter, XrTime* time) {
    if (counter == nullptr || time == nullptr) return XR_ERROR_VALIDATION_FAILURE;
    if (counter->QuadPart <= 0) return XR_ERROR_TIME_INVALID;
    *time = counterNs(counter->QuadPart);
    return XR_SUCCESS;
}

XrResult xrConvertTimeToWin32PerformanceCounterKHR(Instance*, XrTime time, LARGE_INTEGER* counter) {
    if (counter == nullptr) return XR_ERROR_VALIDATION_FAILURE;
    if (time <= 0) return XR_ERROR_TIME_INVALID;
    const int64_t f = counterFrequency();
    // The inverse of counterNs, split in the same way against overflow. At 10 MHz, 2500000300
    // gives 20000000 + 500000300 * 10000000 / 1000000000 = 25000003 ticks, the reading that
    // example began with. A time between two ticks rounds down.
    counter->QuadPart = (time / 1000000000) * f + (time % 1000000000) * f / 1000000000;
    return XR_SUCCESS;
}
#endif

// ---------------------------------------------------------------------------
// Loading

XrResult xrGetInstanceProcAddr(XrInstance handle, const char* name, PFN_xrVoidFunction* function) {
    if (function == nullptr) return XR_ERROR_VALIDATION_FAILURE;
    *function = nullptr;
    if (name == nullptr) return XR_ERROR_VALIDATION_FAILURE;
    Instance* instance = nullptr;
    if (handle != XR_NULL_HANDLE) {
        instance = getInstance(handle);
        if (instance == nullptr) return XR_ERROR_HANDLE_INVALID;
    }
    // Starts as true, so a function counts as needing an instance unless findFunction says
    // otherwise. An unknown name is reported as unsupported before a missing instance is
    // considered.
    bool needsInstance = true;
    PFN_xrVoidFunction f = findFunction(name, instance, needsInstance);
    if (f == nullptr) return XR_ERROR_FUNCTION_UNSUPPORTED;
    if (needsInstance && instance == nullptr) return XR_ERROR_HANDLE_INVALID;
    *function = f;
    return XR_SUCCESS;
}

// The handshake in which loader and runtime agree on versions. The request is filled only after
// all checks have passed, so a refusal leaves it as the loader sent it.
XrResult negotiate(const XrNegotiateLoaderInfo* loaderInfo, XrNegotiateRuntimeRequest* request) {
    if (loaderInfo == nullptr || request == nullptr) return XR_ERROR_INITIALIZATION_FAILED;
    // Type, version and size must all match, since a structure of another layout would put the
    // fields read below in the wrong places.
    if (loaderInfo->structType != XR_LOADER_INTERFACE_STRUCT_LOADER_INFO ||
        loaderInfo->structVersion != XR_LOADER_INFO_STRUCT_VERSION ||
        loaderInfo->structSize != sizeof(XrNegotiateLoaderInfo)) {
        return XR_ERROR_INITIALIZATION_FAILED;
    }
    if (request->structType != XR_LOADER_INTERFACE_STRUCT_RUNTIME_REQUEST ||
        request->structVersion != XR_RUNTIME_INFO_STRUCT_VERSION ||
        request->structSize != sizeof(XrNegotiateRuntimeRequest)) {
        return XR_ERROR_INITIALIZATION_FAILED;
    }
    // The loader gives a range of interface versions, and the one spoken here must lie within it,
    // ends included.
    if (loaderInfo->minInterfaceVersion > XR_CURRENT_LOADER_RUNTIME_VERSION ||
        loaderInfo->maxInterfaceVersion < XR_CURRENT_LOADER_RUNTIME_VERSION) {
        return XR_ERROR_INITIALIZATION_FAILED;
    }
    // Only the major and minor numbers take part: the runtime speaks 1.0.
    auto majorMinor = [](XrVersion v) { return v & ~XrVersion{0xffffffff}; };
    // The mask clears the low 32 bits, which hold the patch number. A loader asking for at least
    // 1.0.30 is therefore accepted although kApiVersion is 1.0.20.
    if (majorMinor(loaderInfo->minApiVersion) > majorMinor(kApiVersion) ||
        majorMinor(loaderInfo->maxApiVersion) < majorMinor(kApiVersion)) {
        return XR_ERROR_INITIALIZATION_FAILED;
    }
    request->runtimeInterfaceVersion = XR_CURRENT_LOADER_RUNTIME_VERSION;
    request->runtimeApiVersion = kApiVersion;
    // The loader obtains the runtime's other functions by name through this pointer.
    request->getInstanceProcAddr = reinterpret_cast<PFN_xrGetInstanceProcAddr>(entryPoint(Fn::xrGetInstanceProcAddr));
    return XR_SUCCESS;
}

}  // namespace simxr

#if defined(_WIN32)
#define SIMXR_EXPORT __declspec(dllexport)
#else
#define SIMXR_EXPORT __attribute__((visibility("default")))
#endif

// The loader finds this function by its exact name in the shared library, so it needs C linkage
// and explicit export.
extern "C" SIMXR_EXPORT XRAPI_ATTR XrResult XRAPI_CALL
xrNegotiateLoaderRuntimeInterface(const XrNegotiateLoaderInfo* loaderInfo, XrNegotiateRuntimeRequest* runtimeRequest) {
    // An exception must not cross the C boundary into the loader, so any that arises becomes an
    // ordinary failure code.
    try {
        return simxr::negotiate(loaderInfo, runtimeRequest);
    } catch (...) {
        return XR_ERROR_INITIALIZATION_FAILED;
    }
}
