/*
 * Connects the program to the OpenXR runtime and asks that runtime what the Vulkan renderer must
 * enable. initOpenXr creates the instance, then looks for a headset, leaving the handle, the
 * system id and the found flag in the shared XrContext. The two requirement queries come later:
 * they return at once unless that flag is 1, fetch the runtime's Vulkan functions if their own is
 * still null, and cut the space-separated answer into name pointers. The device query takes a
 * VkInstance, so it follows the instance query. Failures go to the console and live on as a null
 * handle, a null function pointer or a zero flag, which later steps test.
 */
#include "xr/openxr_instance.h"

#include <cstring>

namespace {

// xrResultToString may write this many characters, terminator included, so the text handed to it
// must have at least this capacity.
constexpr uint16_t kResultTextChars = XR_MAX_RESULT_STRING_SIZE;
// A runtime that does not support this version refuses the instance with
// XR_ERROR_API_VERSION_UNSUPPORTED.
constexpr XrVersion kRequestedApiVersion = XR_MAKE_VERSION(1, 0, 25);

// Major, minor and patch, as "1.0.25".
ConsoleStream& writeVersion(ConsoleStream& console, XrVersion version) {
    // Handing the stream back lets a caller go on writing after the version, or nest one version
    // inside the next.
    return console.writeNumber(XR_VERSION_MAJOR(version))
        .write(".")
        .writeNumber(XR_VERSION_MINOR(version))
        .write(".")
        .writeNumber(XR_VERSION_PATCH(version));
}

// A failed xrCreateInstance has no instance to name its result, so the names
// it can give are the program's own.
const char* instanceFailureName(XrResult result) {
    // The names are literals, so the pointer stays valid and is not to be freed. A result outside
    // this list prints as the default text, while createXrInstance still returns the code itself.
    switch (result) {
        case XR_ERROR_VALIDATION_FAILURE:
            return "XR_ERROR_VALIDATION_FAILURE";
        case XR_ERROR_RUNTIME_FAILURE:
            return "XR_ERROR_RUNTIME_FAILURE";
        case XR_ERROR_OUT_OF_MEMORY:
            return "XR_ERROR_OUT_OF_MEMORY";
        case XR_ERROR_API_VERSION_UNSUPPORTED:
            return "XR_ERROR_API_VERSION_UNSUPPORTED";
        case XR_ERROR_INITIALIZATION_FAILED:
            return "XR_ERROR_INITIALIZATION_FAILED";
        case XR_ERROR_EXTENSION_NOT_PRESENT:
            return "XR_ERROR_EXTENSION_NOT_PRESENT";
        case XR_ERROR_LIMIT_REACHED:
            return "XR_ERROR_LIMIT_REACHED";
        case XR_ERROR_API_LAYER_NOT_PRESENT:
            return "XR_ERROR_API_LAYER_NOT_PRESENT";
        case XR_ERROR_NAME_INVALID:
            return "XR_ERROR_NAME_INVALID";
        case XR_ERROR_RUNTIME_UNAVAILABLE:
            return "XR_ERROR_RUNTIME_UNAVAILABLE";
        default:
            return "UNKNOWN ERROR.";
    }
}

// Two-call enumeration into a zero-filled, typed array; false when the two
// counts differ.
template <typename T, typename Enumerate>
bool enumerateTyped(FixedArray<T>* list, XrStructureType type, Enumerate enumerate) {
    // Starts at zero so that a first call which writes no count gives an empty list.
    uint32_t count = 0;
    enumerate(0u, &count, static_cast<T*>(nullptr));
    list->init(count);
    list->clear();
    // The runtime expects the type of each element to be set before it fills the array, so this
    // comes after the clear and before the second call.
    for (uint32_t i = 0; i < count; ++i) list->at(i)->type = type;
    uint32_t again = 0;
    enumerate(count, &again, list->data());
    // The array has room for the first count and no more. With 5 and then 3 the list ends at 3;
    // with 3 and then 5 it stays at 3; both return false.
    list->count = again < count ? again : count;
    return again == count;
}

// Needs no instance, so it can run before xrCreateInstance. The lists are dropped at the end: the
// one visible effect is a line for a count that changed between the two calls.
void enumerateApiLayersAndExtensions(ConsoleStream& console) {
    FixedArray<XrApiLayerProperties> layers;
    const bool sameLayers = enumerateTyped(&layers, XR_TYPE_API_LAYER_PROPERTIES,
                                           [](uint32_t capacity, uint32_t* count, XrApiLayerProperties* items) {
                                               return xrEnumerateApiLayerProperties(capacity, count, items);
                                           });
    if (!sameLayers) console.write("\nDiff number of layers");

    FixedArray<XrExtensionProperties> extensions;
    const bool sameExtensions =
        enumerateTyped(&extensions, XR_TYPE_EXTENSION_PROPERTIES,
                       [](uint32_t capacity, uint32_t* count, XrExtensionProperties* items) {
                           // A null layer name asks for the extensions of the runtime and its
                           // implicitly enabled layers, not those of one named layer.
                           return xrEnumerateInstanceExtensionProperties(nullptr, capacity, count, items);
                       });
    if (!sameExtensions) console.write("\nDiff number of ext");

    extensions.release();
    layers.release();
}

// Runs after a failed creation too, and then adds its own failure line below the one
// createXrInstance wrote.
void printInstanceProperties(ConsoleStream& console, XrContext* xr) {
    static const char kFailure[] = "\nFailed to get OpenXR instance props. ";
    // Without an instance there is nothing to ask, and nothing to name the
    // result with: the message stands alone.
    if (xr->m_instance == XR_NULL_HANDLE) {
        console.write(kFailure);
        return;
    }
    XrInstanceProperties properties{};
    properties.type = XR_TYPE_INSTANCE_PROPERTIES;
    const XrResult result = xrGetInstanceProperties(xr->m_instance, &properties);
    if (XR_FAILED(result)) {
        reportXrResult(console, kFailure, xr->m_instance, result);
        return;
    }
    // Guarantees an end to the text before it is printed, even if the runtime filled the whole
    // field.
    properties.runtimeName[XR_MAX_RUNTIME_NAME_SIZE - 1] = '\0';
    // The label and name are written while the argument is evaluated, so they come out ahead of
    // the version.
    writeVersion(console.write("\nRuntime: ").write(properties.runtimeName).write(", ver: "),
                 properties.runtimeVersion);
}

// Relies on the system id getSystem has just stored. A failure here is reported but leaves the
// system counted as found.
void printSystemProperties(ConsoleStream& console, XrContext* xr) {
    XrSystemProperties properties{};
    properties.type = XR_TYPE_SYSTEM_PROPERTIES;
    const XrResult result = xrGetSystemProperties(xr->m_instance, xr->m_systemId, &properties);
    if (XR_FAILED(result)) {
        reportXrResult(console, "\nFailed to get OpenXR system props. ", xr->m_instance, result);
        return;
    }
    properties.systemName[XR_MAX_SYSTEM_NAME_SIZE - 1] = '\0';
    console.write("\nSystem: ").write(properties.systemName);
    console.write("\nSwapchain: ")
        .writeNumber(properties.graphicsProperties.maxSwapchainImageWidth)
        .write("x")
        .writeNumber(properties.graphicsProperties.maxSwapchainImageHeight);
    console.write(", max layers: ").writeNumber(properties.graphicsProperties.maxLayerCount);
    // The tracking flags are XrBool32, so they print as 1 or 0.
    console.write("\nTracking: Orientation ").writeNumber(properties.trackingProperties.orientationTracking);
    console.write(", Position ").writeNumber(properties.trackingProperties.positionTracking);
}

// The runtime's answer to one of the two extension questions, as the
// space-separated text in `text`. False (reported) when it could not be had.
// The runtime never gets more room than the buffer has, so a longer answer is
// the runtime's own failure, reported as such.
using ExtensionQuery = XrResult(XRAPI_PTR*)(XrInstance, XrSystemId, uint32_t, uint32_t*, char*);

// One text for each of the two calls. The fill text also serves when the function itself is
// missing.
struct ExtensionQueryMessages {
    const char* size;
    const char* fill;
};

bool queryExtensionText(ConsoleStream& console, XrContext* xr, ExtensionQuery query,
                        const ExtensionQueryMessages& messages, ScratchString* text) {
    // The capacity leaves out the terminator: a text of capacity 1024 offers 1025 bytes.
    const uint32_t bufferBytes = uint32_t{text->capacity} + 1;
    uint32_t required = 0;
    // A capacity of zero asks for the needed size alone, terminator included.
    const XrResult sized = query(xr->m_instance, xr->m_systemId, 0, &required, nullptr);
    // Not the end of the attempt: the second call is still made, with the whole buffer on offer.
    if (XR_FAILED(sized)) reportXrResult(console, messages.size, xr->m_instance, sized);

    // With 1025 bytes, a required size of 40 offers 40. A failed size call, a size of 0 or one of
    // 2000 offers all 1025, and an answer that really needs 2000 then fails in the second call.
    const uint32_t capacity = XR_FAILED(sized) || required == 0 || required > bufferBytes ? bufferBytes : required;
    uint32_t written = 0;
    const XrResult filled = query(xr->m_instance, xr->m_systemId, capacity, &written, text->chars());
    if (XR_FAILED(filled)) {
        reportXrResult(console, messages.fill, xr->m_instance, filled);
        return false;
    }
    // Keeps the length within what was offered, whatever count the runtime gives back.
    if (written > capacity) written = capacity;
    text->chars()[bufferBytes - 1] = '\0';
    // The count includes the terminator, so "A B" gives 4; splitExtensionNames takes that last
    // character for a gap, and it yields no name.
    text->setLength(static_cast<uint16_t>(written));
    return true;
}

// Spaces become terminators; every run of other characters is one name. An
// empty name would make the Vulkan create call fail, so runs of spaces, and
// spaces at either end, give none.
void splitExtensionNames(ScratchString* text, FixedArray<const char*>* names) {
    char* chars = text->chars();
    const uint16_t length = text->length;
    for (uint16_t i = 0; i < length; ++i) {
        if (chars[i] == ' ') chars[i] = '\0';
    }
    // Needs the first pass finished, since a name starts where the character before it is a
    // terminator. For " A  B" the pointers go to positions 1 and 4. Testing for position 0 first
    // avoids reading before the buffer. The pointers lead into the text, so it must outlive the
    // names and stay unchanged.
    for (uint16_t i = 0; i < length; ++i) {
        if (chars[i] != '\0' && (i == 0 || chars[i - 1] == '\0')) names->push(chars + i);
    }
}

// A requirement query whose function could not be fetched is not called; it
// fails as the runtime would for a function it does not offer.
bool functionAvailable(ConsoleStream& console, XrContext* xr, PFN_xrVoidFunction function, const char* message) {
    if (function != nullptr) return true;
    reportXrResult(console, message, xr->m_instance, XR_ERROR_FUNCTION_UNSUPPORTED);
    return false;
}

// The tail both requirement queries share: the required extension names
// through `query` into `names`, none when the function is missing or the
// answer could not be had.
void queryExtensionNames(ConsoleStream& console, XrContext* xr, ExtensionQuery query,
                         const ExtensionQueryMessages& messages, ScratchString* text, FixedArray<const char*>* names) {
    // The cast serves the null test alone; the call itself goes through the typed pointer.
    if (!functionAvailable(console, xr, reinterpret_cast<PFN_xrVoidFunction>(query), messages.fill)) return;
    if (queryExtensionText(console, xr, query, messages, text)) splitExtensionNames(text, names);
}

}  // namespace

void copyName(char* destination, size_t capacity, const char* name) {
    // strncpy adds no terminator when the name fills the space, hence the line below. The capacity
    // must be at least 1, because 0 - 1 wraps round to a huge size.
    std::strncpy(destination, name, capacity - 1);
    destination[capacity - 1] = '\0';
}

// The messages passed in here bring their own leading line break and closing space, so the name
// follows directly and no line break is written after it.
void reportXrResult(ConsoleStream& console, const char* message, XrInstance instance, XrResult result) {
    ScratchString text;
    text.init(kResultTextChars);
    // Without an instance the runtime cannot name the result: the text stays
    // empty.
    if (instance != XR_NULL_HANDLE) xrResultToString(instance, result, text.chars());
    console.write(message).write(text.chars());
    text.release();
}

// The result is that of xrCreateInstance alone; trouble in listing layers or reading properties
// does not change it.
XrResult createXrInstance(XrContext* xr) {
    ConsoleStream console = openConsole();
    enumerateApiLayersAndExtensions(console);

    XrInstanceCreateInfo createInfo{};
    createInfo.type = XR_TYPE_INSTANCE_CREATE_INFO;
    copyName(createInfo.applicationInfo.applicationName, XR_MAX_APPLICATION_NAME_SIZE, "Brisvaloment");
    createInfo.applicationInfo.applicationVersion = 1;
    copyName(createInfo.applicationInfo.engineName, XR_MAX_ENGINE_NAME_SIZE, "No Engine");
    createInfo.applicationInfo.engineVersion = 0;
    createInfo.applicationInfo.apiVersion = kRequestedApiVersion;
    writeVersion(console.write("\nOpenXR API ver: "), createInfo.applicationInfo.apiVersion);

    // Without this extension the Vulkan functions fetched later are not available. A runtime
    // lacking it fails the creation with XR_ERROR_EXTENSION_NOT_PRESENT, for which startAdvice has
    // a line.
    const char* const extensions[] = {XR_KHR_VULKAN_ENABLE_EXTENSION_NAME};
    createInfo.enabledExtensionCount = 1;
    createInfo.enabledExtensionNames = extensions;
    const XrResult result = xrCreateInstance(&createInfo, &xr->m_instance);
    if (XR_FAILED(result)) {
        // The null handle is how getSystem and the reports recognise that there is no instance.
        xr->m_instance = XR_NULL_HANDLE;
        console.write("\nFailed to create OpenXR instance. ").write(instanceFailureName(result));
    }
    printInstanceProperties(console, xr);
    return result;
}

XrResult getSystem(XrContext* xr) {
    ConsoleStream console = openConsole();
    static const char kFailure[] = "\nFailed to get OpenXR system. ";
    if (xr->m_instance == XR_NULL_HANDLE) {
        console.write(kFailure);
        xr->m_systemFound = 0;
        // Success here does not mean a headset was found: m_systemFound tells that. The failure
        // belongs to the instance, so startAdvice finds nothing to match in this result.
        return XR_SUCCESS;
    }
    XrSystemGetInfo getInfo{};
    getInfo.type = XR_TYPE_SYSTEM_GET_INFO;
    getInfo.formFactor = XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY;
    const XrResult result = xrGetSystem(xr->m_instance, &getInfo, &xr->m_systemId);
    if (XR_FAILED(result)) {
        reportXrResult(console, kFailure, xr->m_instance, result);
        xr->m_systemFound = 0;
        return result;
    }
    // Opens the way for both Vulkan requirement queries, which return at once on any other value.
    xr->m_systemFound = 1;
    printSystemProperties(console, xr);
    return result;
}

namespace {

// What follows the failure's own lines when the instance or the system could
// not be had for a reason the user can mend; null when there is none.
const char* startAdvice(XrResult instanceResult, XrResult systemResult) {
    // The first matching row wins. With XR_ERROR_RUNTIME_UNAVAILABLE from the instance, getSystem
    // gives XR_SUCCESS, so the first row matches and its line is returned.
    struct Advice {
        XrResult result;
        bool ofInstance;  // else of the system query
        const char* line;
    };
    static const Advice kAdvice[] = {
        {XR_ERROR_RUNTIME_UNAVAILABLE, true,
         "\nNo OpenXR runtime is running: start your headset's OpenXR runtime (SteamVR, or the app of the "
         "headset's maker) and run again, or try the program without a headset on simxr "
         "(try-without-headset.bat on Windows, scripts/run.sh on Linux)."},
        {XR_ERROR_EXTENSION_NOT_PRESENT, true,
         "\nThe OpenXR runtime does not offer XR_KHR_vulkan_enable, which this program needs to draw into the "
         "headset: use a runtime that does."},
        {XR_ERROR_FORM_FACTOR_UNAVAILABLE, false, "\nThe headset is off or asleep: turn it on and run again."},
    };
    for (const Advice& advice : kAdvice) {
        // The flag picks which of the two results a row is compared with, so a code meant for one
        // call is not matched against the other.
        if (advice.result == (advice.ofInstance ? instanceResult : systemResult)) return advice.line;
    }
    return nullptr;
}

}  // namespace

void initOpenXr(XrContext* xr) {
    // The instance comes first because the system query needs its handle. getSystem runs even
    // after a failure here, since it is what sets m_systemFound to 0.
    const XrResult instanceResult = createXrInstance(xr);
    const XrResult systemResult = getSystem(xr);
    // Without a system the program can only idle: the user is told how it ends.
    if (const char* advice = startAdvice(instanceResult, systemResult)) {
        openConsole().write(advice).write(" Ctrl+C ends the program.");
    }
}

void loadVulkanEnableFunctions(XrContext* xr) {
    // The function member points at the field inside XrContext, so the loop below fills the
    // context directly.
    struct Fetch {
        const char* name;
        PFN_xrVoidFunction* function;
        const char* failure;
    };
    const Fetch fetches[] = {
        {"xrGetVulkanGraphicsRequirementsKHR",
         reinterpret_cast<PFN_xrVoidFunction*>(&xr->m_pfnGetVulkanGraphicsRequirements),
         "\nFailed to function poiter to GetVulkanGraphReqs "},
        {"xrGetVulkanInstanceExtensionsKHR",
         reinterpret_cast<PFN_xrVoidFunction*>(&xr->m_pfnGetVulkanInstanceExtensions),
         "\nFailed to function poiter to GetVulkanReqInstanceExt "},
        {"xrGetVulkanGraphicsDeviceKHR", reinterpret_cast<PFN_xrVoidFunction*>(&xr->m_pfnGetVulkanGraphicsDevice),
         "\nFailed to function poiter to GetVulkanReqPhysDevice "},
        {"xrGetVulkanDeviceExtensionsKHR", reinterpret_cast<PFN_xrVoidFunction*>(&xr->m_pfnGetVulkanDeviceExtensions),
         "\nFailed to function poiter to GetVulkanReqDeviceExt "},
    };
    ConsoleStream console = openConsole();
    for (const Fetch& fetch : fetches) {
        const XrResult result = xrGetInstanceProcAddr(xr->m_instance, fetch.name, fetch.function);
        // Each fetch stands alone: a failed one is set to null and reported, and the loop goes on.
        // functionAvailable later finds the null and keeps it from being called.
        if (XR_FAILED(result)) {
            *fetch.function = nullptr;
            reportXrResult(console, fetch.failure, xr->m_instance, result);
        }
    }
}

void getVulkanInstanceRequirements(XrContext* xr, ScratchString* text, FixedArray<const char*>* names) {
    if (xr->m_systemFound != 1) return;
    // One null pointer triggers the fetch of all four. If this one still cannot be had, the test
    // below reports it.
    if (xr->m_pfnGetVulkanGraphicsRequirements == nullptr) loadVulkanEnableFunctions(xr);
    ConsoleStream console = openConsole();

    static const char kRequirementsFailure[] = "\nFailed to get OpenXR Vulkan Reqs. ";
    if (functionAvailable(console, xr, reinterpret_cast<PFN_xrVoidFunction>(xr->m_pfnGetVulkanGraphicsRequirements),
                          kRequirementsFailure)) {
        XrGraphicsRequirementsVulkanKHR requirements{};
        requirements.type = XR_TYPE_GRAPHICS_REQUIREMENTS_VULKAN_KHR;
        // Not just for the printout: OpenXR requires this call before a session is created with
        // Vulkan. The version range is printed but not compared with anything here.
        const XrResult result = xr->m_pfnGetVulkanGraphicsRequirements(xr->m_instance, xr->m_systemId, &requirements);
        if (XR_FAILED(result)) {
            reportXrResult(console, kRequirementsFailure, xr->m_instance, result);
        } else {
            // The inner call writes the minimum and the slash before the outer one adds the
            // maximum.
            writeVersion(
                writeVersion(console.write("\nVulkan API Min/Max: "), requirements.minApiVersionSupported).write("/"),
                requirements.maxApiVersionSupported);
        }
    }

    queryExtensionNames(console, xr, xr->m_pfnGetVulkanInstanceExtensions,
                        {"\nFailed to get OXR Inst Cap. ", "\nFailed to get OXR Inst Extension Reqs "}, text, names);
}

// The runtime picks the GPU that drives the headset. When the function is missing, physicalDevice
// keeps what the caller put there, so the caller should set it beforehand.
void getVulkanDeviceRequirements(XrContext* xr, VkInstance instance, VkPhysicalDevice* physicalDevice,
                                 ScratchString* text, FixedArray<const char*>* names) {
    if (xr->m_systemFound != 1) return;
    if (xr->m_pfnGetVulkanGraphicsDevice == nullptr) loadVulkanEnableFunctions(xr);
    ConsoleStream console = openConsole();

    static const char kDeviceFailure[] = "\nFailed to get OXR Prefered GPU ";
    if (functionAvailable(console, xr, reinterpret_cast<PFN_xrVoidFunction>(xr->m_pfnGetVulkanGraphicsDevice),
                          kDeviceFailure)) {
        const XrResult result =
            xr->m_pfnGetVulkanGraphicsDevice(xr->m_instance, xr->m_systemId, instance, physicalDevice);
        // A failure does not stop the extension query below, which asks by system id and needs no
        // physical device.
        if (XR_FAILED(result)) reportXrResult(console, kDeviceFailure, xr->m_instance, result);
    }

    queryExtensionNames(console, xr, xr->m_pfnGetVulkanDeviceExtensions,
                        {"\nFailed to get OXR Device Cap. ", "\nFailed to get OXR Dev Extension Reqs "}, text, names);
}
