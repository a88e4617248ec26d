#include "tests/support/vulkan_validation.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <filesystem>

#include "tests/support/temp_dir.h"
#include "tests/support/vulkan_driver.h"

namespace qmx_test {

namespace {

// Lives as long as the process: the layer keeps the paths it read.
TempDir& validationDirectory() {
    static TempDir directory;
    return directory;
}

// Hazards between commands, and between the submissions of the program and
// of the runtime on the one queue. Not under the sanitizers: there the
// layer's synchronization validation leaks blocks of its own whose stacks
// the sanitizer cannot follow out of it, which would read as ours. Work
// still in use when it is reused is the core validation's to see.
constexpr const char* kSynchronizationValidation =
    QMX_SANITIZED ? ""
                  : "khronos_validation.enables = VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT,"
                    "VALIDATION_CHECK_ENABLE_SYNCHRONIZATION_VALIDATION_QUEUE_SUBMIT\n";

}  // namespace

void writeVulkanLayerSettings(const std::string& directory, const std::string& log) {
    writeText(directory + "/vk_layer_settings.txt",
              "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
              "khronos_validation.log_filename = " +
                  log +
                  "\n"
                  "khronos_validation.report_flags = error,warn,perf\n" +
                  kSynchronizationValidation);
}

std::string enableVulkanValidation() {
    TempDir& directory = validationDirectory();
    const std::string log = directory.file("validation.log");
    static bool written = false;
    if (!written) {
        writeVulkanLayerSettings(directory.path, log);
        written = true;
    }
    // The layer makes the log anew with each instance; one left from an
    // earlier instance must not be read as this one's.
    std::error_code ignored;
    std::filesystem::remove(log, ignored);
    setenv("VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation", 1);
    setenv("VK_LAYER_SETTINGS_PATH", directory.path.c_str(), 1);
    setenv("VK_ICD_FILENAMES", kTestVulkanIcd, 1);
    // lavapipe starts a rasterizer thread per core in every process; tests
    // run side by side, and their small draws need no more than two.
    setenv("LP_NUM_THREADS", "2", 0);
    // Keeps the driver's and the layer's leaks nameable for the sanitizer
    // after the loader unloads them.
    dlopen(kTestVulkanDriver, RTLD_NOW | RTLD_NODELETE);
    dlopen("libVkLayer_khronos_validation.so", RTLD_NOW | RTLD_NODELETE);
    return log;
}

std::string vulkanValidationMessages() {
    const std::string log = validationDirectory().file("validation.log");
    if (!std::filesystem::exists(log)) return "(no validation log: the layer never ran for this instance)";
    return readText(log);
}

}  // namespace qmx_test
