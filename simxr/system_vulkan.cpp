// Where the system's Vulkan loader comes from: the system folder on
// Windows, the linked libvulkan elsewhere.
#include "system_vulkan.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace simxr {

namespace {

SystemVulkan load() {
#ifdef _WIN32
    // LoadLibrary's own search would start in the application's folder.
    HMODULE loader = LoadLibraryExW(L"vulkan-1.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (loader == nullptr) return {};
    return {
        .getInstanceProcAddr = reinterpret_cast<PFN_vkGetInstanceProcAddr>(
            reinterpret_cast<void*>(GetProcAddress(loader, "vkGetInstanceProcAddr"))),
        .createDevice =
            reinterpret_cast<PFN_vkCreateDevice>(reinterpret_cast<void*>(GetProcAddress(loader, "vkCreateDevice"))),
    };
#else
    return {.getInstanceProcAddr = &vkGetInstanceProcAddr, .createDevice = &vkCreateDevice};
#endif
}

}  // namespace

const SystemVulkan& systemVulkan() {
    static const SystemVulkan loaded = load();
    return loaded;
}

}  // namespace simxr
