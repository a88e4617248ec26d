// A Vulkan layer that writes down every image barrier a command buffer
// records (vkCmdPipelineBarrier and vkCmdPipelineBarrier2), one JSON line
// each, into the file QMX_BARRIER_LOG names, and otherwise passes everything
// on. Tests load it from outside: VK_ADD_LAYER_PATH=<its manifest's
// directory> and VK_LOADER_LAYERS_ENABLE=VK_LAYER_QMX_barrier_record. It
// keeps nothing on the heap, so a leak check of the process sees nothing of
// it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>

#include "tests/support/vulkan_layer_core.h"

namespace {

// clang-format off
#define QMX_BARRIER_CALLS(X) X(CmdPipelineBarrier) X(CmdPipelineBarrier2) X(CmdPipelineBarrier2KHR)
// clang-format on
enum : std::size_t { QMX_BARRIER_CALLS(QMX_LAYER_INDEX) };

// Keeps the lines of threads that record command buffers at the same time apart; held from the
// open to the close of the log file.
std::mutex g_lock;

// Formats one line into a stack buffer before taking the lock, then appends it with a single
// write.
void record(const char* call, uint64_t srcStage, uint64_t dstStage, uint64_t srcAccess, uint64_t dstAccess,
            VkImageLayout oldLayout, VkImageLayout newLayout, const VkImageSubresourceRange& range) {
    // Looked up on every call, so the variable counts as it stands at that moment; unset or empty,
    // nothing is written.
    const char* file = std::getenv("QMX_BARRIER_LOG");
    if (file == nullptr || file[0] == '\0') return;
    // The longest line has about 305 characters, with four 20-digit numbers and the widest layouts
    // and counts. snprintf returns the length the full text needs even when it cuts the text, and
    // that length goes to write, so a longer format must still fit the buffer.
    char line[512];
    const int length = std::snprintf(
        line, sizeof line,
        "{\"call\": \"%s\", \"src_stage\": %llu, \"dst_stage\": %llu, \"src_access\": %llu, \"dst_access\": %llu, "
        "\"old_layout\": %d, \"new_layout\": %d, \"aspect\": %u, \"base_layer\": %u, \"layer_count\": %u}\n",
        call, static_cast<unsigned long long>(srcStage), static_cast<unsigned long long>(dstStage),
        static_cast<unsigned long long>(srcAccess), static_cast<unsigned long long>(dstAccess),
        static_cast<int>(oldLayout), static_cast<int>(newLayout), range.aspectMask, range.baseArrayLayer,
        range.layerCount);
    std::lock_guard<std::mutex> hold(g_lock);
    // O_APPEND puts the line after whatever this or another process wrote before, and O_CLOEXEC
    // keeps the descriptor out of programs started meanwhile. When the file cannot be opened, the
    // line is dropped.
    const int fd = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (write(fd, line, static_cast<size_t>(length)) != length) std::fputs("barrier layer: short write\n", stderr);
    close(fd);
}

VKAPI_ATTR void VKAPI_CALL CmdPipelineBarrier(VkCommandBuffer commands, VkPipelineStageFlags srcStage,
                                              VkPipelineStageFlags dstStage, VkDependencyFlags dependency,
                                              uint32_t memoryCount, const VkMemoryBarrier* memory, uint32_t bufferCount,
                                              const VkBufferMemoryBarrier* buffers, uint32_t imageCount,
                                              const VkImageMemoryBarrier* images) {
    // The stage masks belong to the whole call, so its lines repeat them, while access masks and
    // layouts are each image's own. Memory and buffer barriers are passed on without a line.
    for (uint32_t i = 0; i < imageCount; ++i) {
        record("vkCmdPipelineBarrier", srcStage, dstStage, images[i].srcAccessMask, images[i].dstAccessMask,
               images[i].oldLayout, images[i].newLayout, images[i].subresourceRange);
    }
    const auto next = QMX_LAYER_NEXT(CmdPipelineBarrier, commands);
    next(commands, srcStage, dstStage, dependency, memoryCount, memory, bufferCount, buffers, imageCount, images);
}

// Here each barrier carries its own stage masks, so the lines of one call can differ in them.
void recordDependency(const char* call, const VkDependencyInfo* info) {
    for (uint32_t i = 0; i < info->imageMemoryBarrierCount; ++i) {
        const VkImageMemoryBarrier2& b = info->pImageMemoryBarriers[i];
        record(call, b.srcStageMask, b.dstStageMask, b.srcAccessMask, b.dstAccessMask, b.oldLayout, b.newLayout,
               b.subresourceRange);
    }
}

VKAPI_ATTR void VKAPI_CALL CmdPipelineBarrier2(VkCommandBuffer commands, const VkDependencyInfo* info) {
    recordDependency("vkCmdPipelineBarrier2", info);
    QMX_LAYER_NEXT(CmdPipelineBarrier2, commands)(commands, info);
}

VKAPI_ATTR void VKAPI_CALL CmdPipelineBarrier2KHR(VkCommandBuffer commands, const VkDependencyInfo* info) {
    // Logged under the core name, so a reader of the log looks for one name whichever entry point
    // the program used.
    recordDependency("vkCmdPipelineBarrier2", info);
    // Goes on through the KHR name, since a device that has only the extension lacks the core
    // function.
    QMX_LAYER_NEXT(CmdPipelineBarrier2KHR, commands)(commands, info);
}

}  // namespace

// The Vulkan 1.3 and the extension's entry point may both be asked for.
qmx_test::vulkan_layer::DeviceFunctions qmx_test::vulkan_layer::layerDeviceFunctions() {
    // The enum above and this table come from the same list, so an entry's index and its place
    // agree. Static, because the table is still used after this function returns.
    static const DeviceFunction kOwn[] = {QMX_BARRIER_CALLS(QMX_LAYER_ENTRY)};
    // A call added to the list beyond the limit stops the build.
    static_assert(std::size(kOwn) <= kMaxDeviceFunctions);
    return {kOwn, std::size(kOwn)};
}
