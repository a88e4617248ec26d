// The Khronos validation layer switched on from outside, as a user would:
// VK_INSTANCE_LAYERS and a settings file that enables synchronization
// validation (submit time included; not in the sanitizer build) and sends
// every error, warning and performance message to a log file, which the
// test reads back. The program
// enables no layer of its own.
//
// The layer reads its settings once per process and truncates its log at
// every vkCreateInstance: read the log after the instance under test is gone.
// A child process started after enable() inherits the same settings.
#pragma once

#include <string>

namespace qmx_test {

// Writes the layer's settings file into `directory` (for
// VK_LAYER_SETTINGS_PATH): synchronization validation on, every error,
// warning and performance message to the file `log`.
void writeVulkanLayerSettings(const std::string& directory, const std::string& log);

// Sets the environment for this process and its children and points the
// loader at lavapipe alone (on two threads); removes the last instance's log. Call it before
// each instance under test. Returns the log's path.
std::string enableVulkanValidation();

// Everything the layer logged for the last instance: empty when it was
// silent, a note saying so when the layer never ran.
std::string vulkanValidationMessages();

}  // namespace qmx_test
