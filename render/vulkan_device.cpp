/*
 * Brings Vulkan up from nothing to one device with one graphics queue, leaving the handles in the
 * shared VulkanContext. createVulkanInstance has to run first: createVulkanDevice returns at once
 * while the instance is null. The second step picks the physical device, the queue family and the
 * logical device in that order, each needing the one before. Volk's function pointers follow the
 * same path: instance calls load once the instance exists, device calls once the device does. A
 * failed creation leaves its handle null, and later steps test for that before they go on.
 */
#include "render/vulkan_device.h"

#include "core/console.h"
#include "core/fatal_error.h"
#include "core/memory.h"
#include "platform/vulkan_surface.h"
#include "render/extension_names.h"

namespace {

constexpr uint32_t kExtensionListCapacity = 64;
constexpr uint32_t kPhysicalDeviceSlots = 4;
constexpr uint32_t kQueueFamilySlots = 12;

VulkanContext& context() { return *g_app.vulkanContext; }

// The loader is found at run time: without it there is no vkCreateInstance
// to call, which the program treats as the call failing.
VkResult createInstanceThroughLoader(const VkInstanceCreateInfo& info, VkInstance* instance) {
    // The null test keeps a loader that is already there from being loaded again.
    // platformLoadVulkan has to fill vkCreateInstance, which the next line calls.
    if (vkCreateInstance == nullptr && platformLoadVulkan() != VK_SUCCESS) return VK_ERROR_INITIALIZATION_FAILED;
    const VkResult result = vkCreateInstance(&info, nullptr, instance);
    // Instance-level pointers, vkEnumeratePhysicalDevices among them, cannot be called until volk
    // resolves them from this instance.
    if (result == VK_SUCCESS) volkLoadInstance(*instance);
    return result;
}

// The first physical devices, as many as the table holds; the warning boxes
// when there are more or the enumeration fails.
void enumerateFirstDevices(VkInstance instance, VkPhysicalDevice (&devices)[kPhysicalDeviceSlots]) {
    uint32_t count = 0;
    vkEnumeratePhysicalDevices(instance, &count, nullptr);
    if (count > kPhysicalDeviceSlots) showFatalErrorBox(u"Found more than 4 physical GPU's");
    // The table size goes in whatever the first call counted. Vulkan writes at most that many
    // handles, so the caller's zeroed slots beyond them stay null.
    count = kPhysicalDeviceSlots;
    // With more devices than slots the answer is VK_INCOMPLETE: the first
    // four are what was asked for, so that is no failure.
    const VkResult result = vkEnumeratePhysicalDevices(instance, &count, devices);
    if (result != VK_SUCCESS && result != VK_INCOMPLETE) showFatalErrorBox(u"Failed to Enumerate GPU's");
}

bool isEnumerated(VkPhysicalDevice device, const VkPhysicalDevice (&devices)[kPhysicalDeviceSlots]) {
    // An unused slot is null too, so without this test a null device would match a table with room
    // left.
    if (device == VK_NULL_HANDLE) return false;
    for (VkPhysicalDevice enumerated : devices) {
        if (enumerated == device) return true;
    }
    return false;
}

uint32_t chooseGraphicsQueueFamily(VkPhysicalDevice physicalDevice) {
    uint32_t count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(physicalDevice, &count, nullptr);
    if (count > kQueueFamilySlots) showFatalErrorBox(u"Found more than 12 queue families");
    VkQueueFamilyProperties families[kQueueFamilySlots] = {};
    // Clamped because the second query writes up to count entries and the array holds 12: with 15
    // families reported, the first 12 are looked at.
    count = count < kQueueFamilySlots ? count : kQueueFamilySlots;
    vkGetPhysicalDeviceQueueFamilyProperties(physicalDevice, &count, families);
    for (uint32_t i = 0; i < count; ++i) {
        if ((families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) != 0) return i;
    }
    showFatalErrorBox(u"Graphics Queue not found");
    return 0;
}

void createLogicalDevice(FixedArray<const char*>* runtimeExtensions) {
    VulkanContext& vk = context();
    const float priority = 0.0f;
    const VkDeviceQueueCreateInfo queueInfo = {
        .sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO,
        .flags = 0,
        .queueFamilyIndex = vk.graphicsQueueFamily,
        .queueCount = 1,
        .pQueuePriorities = &priority,
    };

    FixedArray<const char*> extensions;
    extensions.init(kExtensionListCapacity);
    extensions.push(VK_KHR_SWAPCHAIN_EXTENSION_NAME);
    if (runtimeExtensions != nullptr) mergeExtensionNames(&extensions, runtimeExtensions);

    // Passed through pEnabledFeatures, which Vulkan allows only while the pNext chain holds no
    // VkPhysicalDeviceFeatures2.
    const VkPhysicalDeviceFeatures features = {
        .sampleRateShading = VK_TRUE,
        .samplerAnisotropy = VK_TRUE,
        .shaderStorageImageMultisample = VK_TRUE,
    };
    // Not const because the pNext that points here is a plain void pointer. info leads to
    // features13 and that to features11, and all must stay alive until vkCreateDevice returns.
    VkPhysicalDeviceVulkan11Features features11 = {
        .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES,
        .pNext = nullptr,
        .multiview = VK_TRUE,
    };
    const VkPhysicalDeviceVulkan13Features features13 = {
        .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES,
        .pNext = &features11,
        .dynamicRendering = VK_TRUE,
    };
    const VkDeviceCreateInfo info = {
        .sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO,
        .pNext = &features13,
        .flags = 0,
        .queueCreateInfoCount = 1,
        .pQueueCreateInfos = &queueInfo,
        .enabledLayerCount = 0,
        .ppEnabledLayerNames = nullptr,
        .enabledExtensionCount = extensions.size(),
        .ppEnabledExtensionNames = extensions.data(),
        .pEnabledFeatures = &features,
    };
    if (vkCreateDevice(vk.physicalDevice, &info, nullptr, &vk.device) != VK_SUCCESS) {
        // createVulkanDevice tests this handle before it loads pointers or fetches the queue, so a
        // failed call must leave it null.
        vk.device = VK_NULL_HANDLE;
        showFatalErrorBox(u"Cannot create Logical Device");
    }
    // Not before vkCreateDevice has returned: info points straight at the list's storage.
    extensions.release();
}

}  // namespace

void createVulkanInstance(FixedArray<const char*>* runtimeExtensions) {
    VulkanContext& vk = context();
    const VkApplicationInfo application = {
        .sType = VK_STRUCTURE_TYPE_APPLICATION_INFO,
        .pNext = nullptr,
        .pApplicationName = "Quandelmoritex",
        .applicationVersion = VK_MAKE_VERSION(1, 0, 0),
        .pEngineName = "A",
        .engineVersion = 1,
        .apiVersion = VK_API_VERSION_1_3,
    };

    FixedArray<const char*> extensions;
    extensions.init(kExtensionListCapacity);
    extensions.push(VK_KHR_SURFACE_EXTENSION_NAME);
    extensions.push(kPlatformSurfaceExtension);
    if (runtimeExtensions != nullptr) mergeExtensionNames(&extensions, runtimeExtensions);

    const VkInstanceCreateInfo info = {
        .sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO,
        .pNext = nullptr,
        .flags = 0,
        .pApplicationInfo = &application,
        .enabledLayerCount = 0,
        .ppEnabledLayerNames = nullptr,
        .enabledExtensionCount = extensions.size(),
        .ppEnabledExtensionNames = extensions.data(),
    };
    if (createInstanceThroughLoader(info, &vk.instance) != VK_SUCCESS) {
        vk.instance = VK_NULL_HANDLE;
        showFatalErrorBox(u"vkCreateInstance not VK_SUCCESS");
    }

    extensions.release();
}

void createVulkanDevice(VkPhysicalDevice runtimeDevice, FixedArray<const char*>* runtimeExtensions) {
    VulkanContext& vk = context();
    if (vk.instance == VK_NULL_HANDLE) return;
    vk.physicalDevice = runtimeDevice;

    VkPhysicalDevice devices[kPhysicalDeviceSlots] = {};
    enumerateFirstDevices(vk.instance, devices);
    // A null runtimeDevice comes through here as well when a GPU was found: it fails isEnumerated
    // and the first device takes its place. A runtime GPU in slot 2 is kept.
    if (vk.physicalDevice != devices[0]) {
        openConsole().write("\nOpenXR wants different gpu");
        // The headset hangs on the runtime's GPU: any other would make the
        // runtime copy every frame between adapters, or refuse the session.
        if (!isEnumerated(vk.physicalDevice, devices)) vk.physicalDevice = devices[0];
    }

    // Without a device there is nothing to ask or to create.
    if (vk.physicalDevice != VK_NULL_HANDLE) {
        vkGetPhysicalDeviceMemoryProperties(vk.physicalDevice, g_app.memoryProperties);
        vk.graphicsQueueFamily = chooseGraphicsQueueFamily(vk.physicalDevice);
        createLogicalDevice(runtimeExtensions);
    }
    if (vk.device != VK_NULL_HANDLE) {
        // Replaces volk's device-level pointers by ones taken from this device, which skip the
        // loader's dispatch and from then on serve this device only.
        volkLoadDevice(vk.device);
        vkGetDeviceQueue(vk.device, vk.graphicsQueueFamily, 0, &vk.graphicsQueue);
    }
}
