// The program's console control handling with its main thread inside
// lavapipe nearly all the time, as the program's is while its renderer
// compiles its pipelines on a loaded machine: a compute pipeline is made and
// destroyed over and over, each one new to the driver (a constant of its
// own), and the first Ctrl+C ends the loop and the program with exit code 0.
// Its window stands for the program's start-up window, which the harness's
// Ctrl+C listener comes with (ctrl_c_listener.cpp). QMX_SHADER_FILE names
// the compute shader's SPIR-V.
#include <windows.h>
// After windows.h: volk declares the Vulkan entry points for Win32.
#include <volk.h>

#include <cstdio>
#include <vector>

#include "platform/platform.h"

namespace {

HWND makeWindow() {
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = DefWindowProcW;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"QmxCtrlCInsideVulkan";
    RegisterClassW(&windowClass);
    return CreateWindowExW(0, windowClass.lpszClassName, L"", WS_OVERLAPPED, 0, 0, 64, 64, nullptr, nullptr,
                           windowClass.hInstance, nullptr);
}

std::vector<uint32_t> readShader(const char* path) {
    std::vector<uint32_t> words;
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return words;
    uint32_t word = 0;
    while (std::fread(&word, sizeof(word), 1, file) == 1) words.push_back(word);
    std::fclose(file);
    return words;
}

struct Compute {
    VkInstance instance = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkShaderModule shader = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
};

// An instance, the first device with its first queue family, the shader and
// an empty layout.
bool setUp(const std::vector<uint32_t>& code, Compute* compute) {
    const VkApplicationInfo application{
        VK_STRUCTURE_TYPE_APPLICATION_INFO, nullptr, "ctrl_c_inside_vulkan", 1, nullptr, 0, VK_API_VERSION_1_3};
    const VkInstanceCreateInfo instanceInfo{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO, nullptr, 0, &application};
    if (vkCreateInstance(&instanceInfo, nullptr, &compute->instance) != VK_SUCCESS) return false;
    volkLoadInstance(compute->instance);
    uint32_t count = 1;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    const VkResult listed = vkEnumeratePhysicalDevices(compute->instance, &count, &physical);
    if ((listed != VK_SUCCESS && listed != VK_INCOMPLETE) || count == 0) return false;
    const float priority = 1.0f;
    const VkDeviceQueueCreateInfo queue{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, nullptr, 0, 0, 1, &priority};
    const VkDeviceCreateInfo deviceInfo{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, nullptr, 0, 1, &queue};
    if (vkCreateDevice(physical, &deviceInfo, nullptr, &compute->device) != VK_SUCCESS) return false;
    volkLoadDevice(compute->device);
    const VkShaderModuleCreateInfo shaderInfo{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, nullptr, 0,
                                              code.size() * sizeof(uint32_t), code.data()};
    const VkPipelineLayoutCreateInfo layoutInfo{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    return vkCreateShaderModule(compute->device, &shaderInfo, nullptr, &compute->shader) == VK_SUCCESS &&
           vkCreatePipelineLayout(compute->device, &layoutInfo, nullptr, &compute->layout) == VK_SUCCESS;
}

bool compileAndDrop(const Compute& compute, int32_t round) {
    const VkSpecializationMapEntry entry{0, 0, sizeof(round)};
    const VkSpecializationInfo constants{1, &entry, sizeof(round), &round};
    const VkPipelineShaderStageCreateInfo stage{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO,
                                                nullptr,
                                                0,
                                                VK_SHADER_STAGE_COMPUTE_BIT,
                                                compute.shader,
                                                "main",
                                                &constants};
    const VkComputePipelineCreateInfo info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO, nullptr, 0, stage,
                                           compute.layout};
    VkPipeline pipeline = VK_NULL_HANDLE;
    if (vkCreateComputePipelines(compute.device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline) != VK_SUCCESS) {
        return false;
    }
    vkDestroyPipeline(compute.device, pipeline, nullptr);
    return true;
}

}  // namespace

int main() {
    platformInitMessageQueue();
    const std::vector<uint32_t> code = readShader(QMX_SHADER_FILE);
    HWND window = makeWindow();
    Compute compute;
    if (code.empty() || window == nullptr || volkInitialize() != VK_SUCCESS || !setUp(code, &compute)) {
        std::printf("no shader, window or Vulkan device\n");
        return 2;
    }
    std::printf("inside the driver\n");
    std::fflush(stdout);
    for (int32_t round = 1;; ++round) {
        if (!compileAndDrop(compute, round)) {
            std::printf("vkCreateComputePipelines failed\n");
            return 2;
        }
        bool quit = false;
        while (platformPumpMessage(&quit)) {
            if (!quit) continue;
            std::printf("ended after %d pipelines\n", round);
            vkDestroyPipelineLayout(compute.device, compute.layout, nullptr);
            vkDestroyShaderModule(compute.device, compute.shader, nullptr);
            vkDestroyDevice(compute.device, nullptr);
            vkDestroyInstance(compute.instance, nullptr);
            DestroyWindow(window);
            return 0;
        }
    }
}
