// Which memory type each kind of buffer and image gets on the GPUs users
// have, with the memory types and heaps their drivers report (typed in from
// public device reports), and where a host-written buffer goes when the
// preferred type is missing or full. vkAllocateMemory is a stand-in that
// records the type asked for and fails on the types a case names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/globals.h"
#include "core/memory.h"
#include "render/memory.h"
#include "render/textures.h"
#include "tests/support/process.h"
#include "tests/support/stdout_capture.h"
#include "xr/headset_renderer.h"

namespace {

constexpr VkMemoryPropertyFlags kLocal = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
constexpr VkMemoryPropertyFlags kVisible = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
constexpr VkMemoryPropertyFlags kCoherent = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
constexpr VkMemoryPropertyFlags kCached = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
constexpr VkMemoryPropertyFlags kAmdCoherent =
    VK_MEMORY_PROPERTY_DEVICE_COHERENT_BIT_AMD | VK_MEMORY_PROPERTY_DEVICE_UNCACHED_BIT_AMD;
constexpr VkDeviceSize kMiB = 1024 * 1024;

struct Heap {
    VkDeviceSize size;
    VkMemoryHeapFlags flags;
};
struct Type {
    VkMemoryPropertyFlags flags;
    uint32_t heap;
};

VkPhysicalDeviceMemoryProperties memoryProperties(const std::vector<Heap>& heaps, const std::vector<Type>& types) {
    VkPhysicalDeviceMemoryProperties properties = {};
    properties.memoryHeapCount = uint32_t(heaps.size());
    for (size_t i = 0; i < heaps.size(); ++i) properties.memoryHeaps[i] = {heaps[i].size, heaps[i].flags};
    properties.memoryTypeCount = uint32_t(types.size());
    for (size_t i = 0; i < types.size(); ++i) properties.memoryTypes[i] = {types[i].flags, types[i].heap};
    return properties;
}

constexpr VkMemoryHeapFlags kVram = VK_MEMORY_HEAP_DEVICE_LOCAL_BIT;

struct Device {
    const char* name;
    VkPhysicalDeviceMemoryProperties memory;
    uint32_t bufferTypes;  // memoryTypeBits of the buffers
    uint32_t imageTypes;   // of the optimally tiled images
    uint32_t hostWritten;  // the type a host-written buffer gets
    bool preferredType;    // whether that type is device-local as well
    int whenFull;          // the type when that one's allocation fails; -1: none is left
    uint32_t image;        // the type every image gets
};

std::vector<Device> devices() {
    return {
        // 8 GiB of VRAM, of which the host sees a window of 214 MiB.
        {"NVIDIA GeForce RTX 3070, Windows, no resizable BAR",
         memoryProperties({{8192 * kMiB, kVram}, {16301 * kMiB, 0}, {214 * kMiB, kVram}},
                          {{0, 1},
                           {kLocal, 0},
                           {kLocal, 0},
                           {kVisible | kCoherent, 1},
                           {kVisible | kCoherent | kCached, 1},
                           {kLocal | kVisible | kCoherent, 2}}),
         0b111111, 0b000110, 5, true, 3, 1},
        {"AMD Radeon RX 6800 XT, Windows, no Smart Access Memory",
         memoryProperties({{16112 * kMiB, kVram}, {16312 * kMiB, 0}, {256 * kMiB, kVram}},
                          {{kLocal, 0},
                           {kVisible | kCoherent, 1},
                           {kLocal | kVisible | kCoherent, 2},
                           {kVisible | kCoherent | kCached, 1},
                           {kLocal | kAmdCoherent, 0},
                           {kVisible | kCoherent | kAmdCoherent, 1},
                           {kLocal | kVisible | kCoherent | kAmdCoherent, 2},
                           {kVisible | kCoherent | kCached | kAmdCoherent, 1}}),
         0b11111111, 0b11111111, 2, true, 1, 0},
        // The whole VRAM is host-visible.
        {"AMD Radeon RX 6800 XT, RADV, resizable BAR",
         memoryProperties({{16368 * kMiB, kVram}, {15974 * kMiB, 0}}, {{kLocal, 0},
                                                                       {kVisible | kCoherent, 1},
                                                                       {kLocal | kVisible | kCoherent, 0},
                                                                       {kVisible | kCoherent | kCached, 1}}),
         0b1111, 0b1111, 2, true, 1, 0},
        // Drivers of this age give the host no window into VRAM at all.
        {"NVIDIA GeForce GTX 1060, Linux driver 470",
         memoryProperties({{6144 * kMiB, kVram}, {15987 * kMiB, 0}},
                          {{0, 1}, {kLocal, 0}, {kVisible | kCoherent, 1}, {kVisible | kCoherent | kCached, 1}}),
         0b1111, 0b0010, 2, false, -1, 1},
        // One heap of shared system memory, all of it device-local.
        {"Intel UHD Graphics 630, Windows",
         memoryProperties(
             {{8079 * kMiB, kVram}},
             {{kLocal, 0}, {kLocal | kVisible | kCoherent, 0}, {kLocal | kVisible | kCoherent | kCached, 0}}),
         0b111, 0b111, 1, true, 2, 0},
        // One type for everything: a failed allocation has nowhere else to go.
        {"lavapipe (Mesa 22.3)",
         memoryProperties({{31835 * kMiB, kVram}}, {{kLocal | kVisible | kCoherent | kCached, 0}}), 0b1, 0b1, 0, true,
         -1, 0},
    };
}

struct BufferKind {
    const char* name;
    VkDeviceSize size;
};
const BufferKind kBufferKinds[] = {
    {"headset upload buffer", kUploadBufferBytes},
    {"uniform buffer", kUniformBufferBytes},
    {"texture staging buffer", VkDeviceSize{kPlaceholderTextureSize} * kPlaceholderTextureSize * 4},
};

// The stand-in's record: every type asked for, and which types fail.
std::vector<uint32_t> g_asked;
uint32_t g_failingTypes = 0;

VKAPI_ATTR VkResult VKAPI_CALL recordingAllocate(VkDevice, const VkMemoryAllocateInfo* info,
                                                 const VkAllocationCallbacks*, VkDeviceMemory* memory) {
    g_asked.push_back(info->memoryTypeIndex);
    if ((g_failingTypes >> info->memoryTypeIndex) & 1u) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    *memory = reinterpret_cast<VkDeviceMemory>(uintptr_t{0x1000} + info->memoryTypeIndex);
    return VK_SUCCESS;
}

class MemoryChoice : public ::testing::Test {
protected:
    void SetUp() override {
        if (g_app.shortArena == nullptr) reserveMemory(4, 4);
        saved_ = vkAllocateMemory;
        vkAllocateMemory = recordingAllocate;
    }
    void TearDown() override {
        vkAllocateMemory = saved_;
        *g_app.memoryProperties = {};
    }

    // Allocates for a buffer of `kind` on `device` with `failing` types
    // refused; returns the console text.
    std::string allocate(const Device& device, const BufferKind& kind, uint32_t failing, VkResult* result,
                         VkDeviceMemory* memory) {
        *g_app.memoryProperties = device.memory;
        g_asked.clear();
        g_failingTypes = failing;
        const VkMemoryRequirements requirements = {kind.size, 256, device.bufferTypes};
        return qmx_test::captureStandardOutput([&] { *result = allocateHostWrittenMemory(requirements, memory); });
    }

private:
    PFN_vkAllocateMemory saved_ = nullptr;
};

std::string inHostMemory(const char* why, VkDeviceSize size) {
    return std::string(why) + ": a buffer of " + std::to_string(size) + " bytes in host memory";
}

TEST_F(MemoryChoice, EveryKindOfBufferAndImageOnRealDevices) {
    for (const Device& device : devices()) {
        for (const BufferKind& kind : kBufferKinds) {
            SCOPED_TRACE(std::string(device.name) + ", " + kind.name);
            VkResult result = VK_ERROR_UNKNOWN;
            VkDeviceMemory memory = VK_NULL_HANDLE;
            const std::string console = allocate(device, kind, 0, &result, &memory);
            EXPECT_EQ(result, VK_SUCCESS);
            EXPECT_EQ(g_asked, std::vector<uint32_t>{device.hostWritten});
            EXPECT_EQ(console,
                      device.preferredType ? "" : inHostMemory("\nNo device-local host-visible memory", kind.size));
            const VkMemoryPropertyFlags flags = device.memory.memoryTypes[device.hostWritten].propertyFlags;
            EXPECT_EQ(flags & kHostVisibleMemory, kHostVisibleMemory) << "written in place, without flushes";
        }
        // The colour and depth images and the textures: device-local.
        SCOPED_TRACE(device.name);
        *g_app.memoryProperties = device.memory;
        EXPECT_EQ(findMemoryType(device.imageTypes, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT), device.image);
    }
}

TEST_F(MemoryChoice, AFullPreferredTypeSendsTheBufferToHostMemory) {
    for (const Device& device : devices()) {
        if (!device.preferredType) continue;
        for (const BufferKind& kind : kBufferKinds) {
            SCOPED_TRACE(std::string(device.name) + ", " + kind.name);
            VkResult result = VK_SUCCESS;
            VkDeviceMemory memory = VK_NULL_HANDLE;
            const std::string console = allocate(device, kind, 1u << device.hostWritten, &result, &memory);
            if (device.whenFull < 0) {
                // Nothing else to try: the caller reports the failure.
                EXPECT_EQ(result, VK_ERROR_OUT_OF_DEVICE_MEMORY);
                EXPECT_EQ(g_asked, std::vector<uint32_t>{device.hostWritten});
                EXPECT_EQ(console, "");
                continue;
            }
            EXPECT_EQ(result, VK_SUCCESS);
            EXPECT_EQ(g_asked, (std::vector<uint32_t>{device.hostWritten, uint32_t(device.whenFull)}));
            EXPECT_EQ(console, inHostMemory("\nDevice-local host-visible memory is full", kind.size));
            EXPECT_EQ(device.memory.memoryTypes[device.whenFull].propertyFlags & kHostVisibleMemory,
                      kHostVisibleMemory);
        }
    }
}

TEST_F(MemoryChoice, BothTypesFullGivesTheLastFailure) {
    const Device device = devices()[0];
    VkResult result = VK_SUCCESS;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    const std::string console =
        allocate(device, kBufferKinds[0], (1u << device.hostWritten) | (1u << device.whenFull), &result, &memory);
    EXPECT_EQ(result, VK_ERROR_OUT_OF_DEVICE_MEMORY);
    EXPECT_EQ(g_asked, (std::vector<uint32_t>{device.hostWritten, uint32_t(device.whenFull)}));
    EXPECT_EQ(console, inHostMemory("\nDevice-local host-visible memory is full", kBufferKinds[0].size));
}

TEST_F(MemoryChoice, NoHostVisibleTypeEndsTheProcessWithItsMessage) {
    // Device-local memory alone, as a driver might give a buffer that only
    // the GPU may touch.
    const Device device = devices()[3];
    const qmx_test::ChildResult child = qmx_test::runInChild([&] {
        *g_app.memoryProperties = device.memory;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        allocateHostWrittenMemory({kUploadBufferBytes, 256, 0b0010}, &memory);
    });
    EXPECT_EQ(child.exitCode, kNoMemoryTypeExitCode);
    // The last line is closed even on this way out.
    EXPECT_EQ(child.output, "\nCannot find memory type suitable for the request. SEGFAULT'ing\n");
}

}  // namespace
