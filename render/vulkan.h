// The one way the portable code reaches Vulkan: volk's function pointers,
// loaded at run time, with the Khronos types.
#pragma once

#include <volk.h>
