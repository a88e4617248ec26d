// The program against the simulated headset (simxr): a scenario, both
// validation layers enabled from outside, and everything that came out of
// the run: console text, standard error, the frame log, the layers' messages.
#pragma once

#include <nlohmann/json.hpp>
#include <signal.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

namespace qmx_test {

// The OpenXR core validation layer, and where the loader finds the layers
// Debian installs (that one) once XR_API_LAYER_PATH names another directory.
inline constexpr const char* kXrValidationLayer = "XR_APILAYER_LUNARG_core_validation";
inline constexpr const char* kSystemXrLayerManifests = "/usr/share/openxr/1/api_layers/explicit.d";

// Which program and which runtime: the defaults given, unless
// QMX_E2E_PROGRAM (the executable), QMX_E2E_LAUNCHER (words put before it,
// e.g. "wine") or QMX_E2E_RUNTIME_JSON (the runtime manifest; empty leaves
// the runtime to the loader's own selection) say otherwise.
struct ProgramUnderTest {
    std::vector<std::string> command;
    std::string runtimeJson;
    // Preloaded into a native program (see keep_modules.c); empty for none.
    std::string keepLoaded;
};
ProgramUnderTest programUnderTest(const std::string& defaultProgram, const std::string& defaultRuntimeJson,
                                  const std::string& keepLoaded);

struct SessionRunOptions {
    // Null runs the built-in demonstration. The run adds its own "log" and
    // "capture.dir" in its directory.
    nlohmann::json scenario;
    // Console texts, awaited in this order; after the last one the program
    // is left running for `settle`, then stopped with SIGINT.
    std::vector<std::string> until;
    std::chrono::milliseconds settle{0};
    // Called once the last `until` text came, while the program still runs
    // (before `settle`): a look at what it holds from outside.
    std::function<void()> whileRunning;
    std::chrono::milliseconds timeout{std::chrono::seconds(120)};
    bool validation = true;
    // Replaces the runtime with a manifest that does not exist.
    bool noRuntime = false;
    // The X display the program opens its start-up window on; empty for
    // none.
    std::string display;
    // Set last: each replaces what the run would set itself.
    std::vector<std::pair<std::string, std::string>> environment;
    // "<function> <n> <result>": the n-th call of a Vulkan function by the
    // program fails (vulkan_fault_layer.cpp); empty for none.
    std::string vulkanFault;
    // What the program is stopped with: SIGKILL for a crash.
    int stopSignal = SIGINT;
    // Standard error gets a line as each frame call returns, nearest the
    // program ("xr call: xrEndFrame 0"; call_trace_layer.cpp).
    bool traceFrameCalls = false;
};

struct SessionRun {
    bool reached = false;  // every `until` text appeared
    std::string why;       // what went wrong when not
    int exitCode = -1;     // after the stop signal; -1 when it did not end in time
    std::string console;
    std::string errors;
    std::vector<nlohmann::json> frames;
    std::string xrMessages;  // OpenXR core validation layer
    std::string vkMessages;  // Vulkan validation layer
    // Leaks the sanitizer found in the program or simxr, each as it
    // reported it; those of the outside libraries (the Khronos loaders, the
    // layers, the driver) are left out.
    std::vector<std::string> leaks;
    bool xrLayerLoaded = false;
    bool vkLayerLoaded = false;
    std::string directory;  // the run's files, captures among them
};

SessionRun runSession(const ProgramUnderTest& program, const SessionRunOptions& options, const TempDir& dir);

// The console line that starts with `text`, up to its end; empty when the
// console has none.
std::string consoleLine(const std::string& console, const std::string& text);

// The first frame of a frame log whose room is green at the left eye's first
// probe, -1 for none. The left eye: a multiview pass of some lavapipe
// versions leaves the right one undrawn.
int firstGreenFrame(const std::vector<nlohmann::json>& frames);

// A scenario for a quick run: fast pacing, a small image and the
// controllers in view, the rest the runtime's defaults. `overrides` is
// merged over it.
nlohmann::json fastScenario(const nlohmann::json& overrides = nlohmann::json::object());

}  // namespace qmx_test
