#include "tests/support/session_run.h"

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/program_run.h"
#include "tests/support/vulkan_validation.h"

namespace qmx_test {

namespace {

constexpr auto kShutdownTimeout = std::chrono::seconds(30);
constexpr const char* kXrLayer = "XR_APILAYER_LUNARG_core_validation";
constexpr const char* kVkLayer = "VK_LAYER_KHRONOS_validation";
constexpr const char* kLavapipe = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";

std::string environmentOr(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : fallback;
}

std::vector<nlohmann::json> readFrameLog(const std::string& file) {
    std::vector<nlohmann::json> frames;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        // A line cut short by the stop is not a frame.
        if (!line.empty()) frames.push_back(nlohmann::json::parse(line, nullptr, false));
        if (!frames.empty() && frames.back().is_discarded()) frames.pop_back();
    }
    return frames;
}

}  // namespace

ProgramUnderTest programUnderTest(const std::string& defaultProgram, const std::string& defaultRuntimeJson) {
    ProgramUnderTest program;
    std::istringstream launcher(environmentOr("QMX_E2E_LAUNCHER", ""));
    for (std::string word; launcher >> word;) program.command.push_back(word);
    program.command.push_back(environmentOr("QMX_E2E_PROGRAM", defaultProgram));
    program.runtimeJson = environmentOr("QMX_E2E_RUNTIME_JSON", defaultRuntimeJson);
    return program;
}

nlohmann::json fastScenario(const nlohmann::json& overrides) {
    nlohmann::json scenario = {
        {"pacing", "fast"},
        {"system", {{"recommended_width", 128}, {"recommended_height", 128}}},
    };
    scenario.merge_patch(overrides);
    return scenario;
}

SessionRun runSession(const ProgramUnderTest& program, const SessionRunOptions& options, const TempDir& dir) {
    SessionRun run;
    run.directory = dir.path;
    ProgramLaunch launch;
    launch.command = program.command;
    launch.console = dir.file("console.txt");
    launch.errors = dir.file("errors.txt");

    if (!options.scenario.is_null()) {
        nlohmann::json scenario = options.scenario;
        scenario["log"] = dir.file("frames.jsonl");
        if (scenario.contains("capture")) scenario["capture"]["dir"] = dir.path;
        writeText(dir.file("scenario.json"), scenario.dump(2));
        launch.set.emplace_back("SIMXR_SCENARIO", dir.file("scenario.json"));
    } else {
        launch.unset.push_back("SIMXR_SCENARIO");
    }
    if (options.noRuntime) {
        launch.set.emplace_back("XR_RUNTIME_JSON", dir.file("no_such_runtime.json"));
    } else if (!program.runtimeJson.empty()) {
        launch.set.emplace_back("XR_RUNTIME_JSON", program.runtimeJson);
    }
    if (std::getenv("VK_ICD_FILENAMES") == nullptr && std::getenv("VK_DRIVER_FILES") == nullptr) {
        launch.set.emplace_back("VK_ICD_FILENAMES", kLavapipe);
    }
    // No window, and an audio device that cannot open: the program's own
    // paths for both, so that its console holds exactly one line of the
    // audio thread.
    launch.unset.push_back("DISPLAY");
    launch.unset.push_back("WAYLAND_DISPLAY");
    writeText(dir.file("alsa.conf"), "");
    launch.set.emplace_back("ALSA_CONFIG_PATH", dir.file("alsa.conf"));
    // The OpenXR loader says on standard error which layers it loaded.
    launch.set.emplace_back("XR_LOADER_DEBUG", "info");
    if (options.validation) {
        launch.set.emplace_back("XR_ENABLE_API_LAYERS", kXrLayer);
        launch.set.emplace_back("XR_CORE_VALIDATION_EXPORT_TYPE", "text");
        launch.set.emplace_back("XR_CORE_VALIDATION_FILE_NAME", dir.file("xr_validation.txt"));
        launch.set.emplace_back("VK_INSTANCE_LAYERS", kVkLayer);
        // The layer opens its log file when it starts, so the file's
        // existence shows that it ran.
        writeVulkanLayerSettings(dir.path, dir.file("vk_validation.txt"));
        launch.set.emplace_back("VK_LAYER_SETTINGS_PATH", dir.path);
    } else {
        launch.unset.push_back("XR_ENABLE_API_LAYERS");
        launch.unset.push_back("VK_INSTANCE_LAYERS");
    }
    for (const auto& entry : options.environment) launch.set.push_back(entry);

    RunningProgram running = startProgram(launch);
    run.reached = true;
    size_t from = 0;
    for (const std::string& text : options.until) {
        if (!waitForConsole(running, text, from, options.timeout, &run.why)) {
            run.reached = false;
            break;
        }
        from = readText(launch.console).find(text, from) + text.size();
    }
    if (run.reached && options.settle.count() > 0 && isRunning(running)) {
        std::this_thread::sleep_for(options.settle);
    }
    run.exitCode = stopProgram(running, SIGINT, kShutdownTimeout);

    run.console = readText(launch.console);
    run.errors = readText(launch.errors);
    run.frames = readFrameLog(dir.file("frames.jsonl"));
    run.xrMessages = readText(dir.file("xr_validation.txt"));
    run.vkMessages = readText(dir.file("vk_validation.txt"));
    run.xrLayerLoaded = run.errors.find(std::string("succeeded loading layer ") + kXrLayer) != std::string::npos;
    run.vkLayerLoaded = std::ifstream(dir.file("vk_validation.txt")).good();
    return run;
}

}  // namespace qmx_test
