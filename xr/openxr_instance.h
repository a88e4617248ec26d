// The OpenXR instance and the head-mounted display system, the result report
// every OpenXR failure goes through, and the two questions the runtime
// answers for the Vulkan renderer.
#pragma once

#include "core/console.h"
#include "core/memory.h"
#include "xr/xr_context.h"

// Capacities the renderer hands to the requirement queries.
constexpr uint16_t kRequiredExtensionTextChars = 1024;
constexpr uint32_t kRequiredExtensionNames = 32;

// Writes `message`, then the result's name (empty when the runtime cannot
// name it, for instance without an instance).
void reportXrResult(ConsoleStream& console, const char* message, XrInstance instance, XrResult result);

// Copies `name` into one of OpenXR's fixed-size name fields, cut to fit and
// always terminated.
void copyName(char* destination, size_t capacity, const char* name);

// Creates the instance and finds the system; where that fails for a reason a
// user can mend, says what to do after the failure's own lines.
void initOpenXr(XrContext* xr);
// Both return their call's result (XR_SUCCESS when the call was not made
// and nothing failed of its own).
XrResult createXrInstance(XrContext* xr);
XrResult getSystem(XrContext* xr);
void loadVulkanEnableFunctions(XrContext* xr);

// Fill `names` with pointers into `text`; both stay empty without a system
// or when the query fails.
void getVulkanInstanceRequirements(XrContext* xr, ScratchString* text, FixedArray<const char*>* names);
void getVulkanDeviceRequirements(XrContext* xr, VkInstance instance, VkPhysicalDevice* physicalDevice,
                                 ScratchString* text, FixedArray<const char*>* names);
