#include "tests/support/session_run.h"

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/program_run.h"
#include "tests/support/vulkan_driver.h"
#include "tests/support/vulkan_validation.h"

namespace qmx_test {

namespace {

constexpr auto kShutdownTimeout = std::chrono::seconds(30);
constexpr const char* kVkLayer = "VK_LAYER_KHRONOS_validation";
constexpr const char* kVkFaultLayer = "VK_LAYER_QMX_fault";
constexpr const char* kXrTraceLayer = "XR_APILAYER_QMX_call_trace";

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

// The libraries from outside whose own allocations may stay behind.
constexpr const char* kOutsideLibraries[] = {
    "libopenxr_loader.so",
    "libvulkan.so",
    "libvulkan_lvp.so",
    "libVkLayer_khronos_validation.so",
    "libXrApiLayer_core_validation.so",
    "libLLVM",
    "libdrm",
    "libxcb",
    "libX11",
    "libasound",
};
// Frames that only pass an allocation on: the sanitizer, the C and C++ runtimes.
constexpr const char* kPassingOn[] = {"libasan.so", "libsanitizer", "libstdc++.so",
                                      "libc.so",    "libgcc_s.so",  "/usr/include/c++/"};

bool mentionsAny(const std::string& line, const auto& names) {
    for (const char* name : names) {
        if (line.find(name) != std::string::npos) return true;
    }
    return false;
}

// A leak belongs to whoever made the first frame that is not the allocator's.
bool isOutsideLeak(const std::vector<std::string>& frames) {
    for (size_t i = 1; i < frames.size(); ++i) {
        if (mentionsAny(frames[i], kPassingOn)) continue;
        return mentionsAny(frames[i], kOutsideLibraries);
    }
    return false;
}

std::vector<std::string> leaksOfOurs(const TempDir& dir) {
    std::vector<std::string> leaks;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path)) {
        if (entry.path().filename().string().rfind("leaks.", 0) != 0) continue;
        const std::string text = readText(entry.path().string());
        std::istringstream report(text);
        std::string block;
        std::vector<std::string> frames;
        const auto finish = [&] {
            if (!block.empty() && !isOutsideLeak(frames)) leaks.push_back(block);
            block.clear();
            frames.clear();
        };
        for (std::string line; std::getline(report, line);) {
            if (line.find("leak of") != std::string::npos) {
                finish();
                block = line + "\n";
            } else if (!block.empty() && line.find("    #") == 0) {
                block += line + "\n";
                frames.push_back(line);
            } else if (!block.empty() &&
                       (line.find("SUMMARY") != std::string::npos || line.find("ERROR:") != std::string::npos)) {
                finish();
            }
        }
        finish();
        // Anything else the sanitizer found (not a leak) fails as it is.
        if (text.find("LeakSanitizer") == std::string::npos && text.find("ERROR") != std::string::npos) {
            leaks.push_back(text);
        }
    }
    return leaks;
}

}  // namespace

ProgramUnderTest programUnderTest(const std::string& defaultProgram, const std::string& defaultRuntimeJson,
                                  const std::string& keepLoaded) {
    ProgramUnderTest program;
    std::istringstream launcher(environmentOr("QMX_E2E_LAUNCHER", ""));
    for (std::string word; launcher >> word;) program.command.push_back(word);
    // A launcher (Wine) is no program the shim can go into.
    if (program.command.empty()) program.keepLoaded = keepLoaded;
    program.command.push_back(environmentOr("QMX_E2E_PROGRAM", defaultProgram));
    program.runtimeJson = environmentOr("QMX_E2E_RUNTIME_JSON", defaultRuntimeJson);
    return program;
}

std::string consoleLine(const std::string& console, const std::string& text) {
    const size_t at = console.find(text);
    if (at == std::string::npos) return "";
    return console.substr(at, console.find('\n', at) - at);
}

int firstGreenFrame(const std::vector<nlohmann::json>& frames) {
    for (const nlohmann::json& frame : frames) {
        if (!frame["probes"].is_object()) continue;
        const nlohmann::json& rgba = frame["probes"]["left"][0];
        if (rgba.is_array() && rgba[0] <= 1 && rgba[1] >= 254 && rgba[2] <= 1) return frame["frame"].get<int>();
    }
    return -1;
}

nlohmann::json fastScenario(const nlohmann::json& overrides) {
    // Both controllers held up in front of the eyes, where both eyes see
    // them.
    nlohmann::json scenario = {
        {"pacing", "fast"},
        {"system", {{"recommended_width", 128}, {"recommended_height", 128}}},
        {"left", {{"position", {-0.1, 1.6, -0.4}}}},
        {"right", {{"position", {0.1, 1.6, -0.4}}}},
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
        launch.set.emplace_back("VK_ICD_FILENAMES", kTestVulkanIcd);
    }
    // The images are small: one rasteriser thread of lavapipe's is plenty,
    // and runs side by side do not crowd out the machine's other tests.
    if (std::getenv("LP_NUM_THREADS") == nullptr) launch.set.emplace_back("LP_NUM_THREADS", "1");
    // An audio device that cannot open (the program's own path), so that its
    // console holds exactly one line of the audio thread; a window only when
    // asked for.
    launch.unset.push_back("WAYLAND_DISPLAY");
    if (options.display.empty()) {
        launch.unset.push_back("DISPLAY");
    } else {
        launch.set.emplace_back("DISPLAY", options.display);
    }
    writeText(dir.file("alsa.conf"), "");
    launch.set.emplace_back("ALSA_CONFIG_PATH", dir.file("alsa.conf"));
    launch.unset.push_back("XR_LOADER_DEBUG");
    if (options.traceFrameCalls) {
        launch.set.emplace_back("XR_API_LAYER_PATH",
                                std::string(QMX_CALL_TRACE_LAYER_DIR) + ":" + kSystemXrLayerManifests);
    }
    const std::string traceLayer = options.traceFrameCalls ? std::string(kXrTraceLayer) + ":" : "";
    if (options.validation) {
        launch.set.emplace_back("XR_ENABLE_API_LAYERS", traceLayer + kXrValidationLayer);
        launch.set.emplace_back("XR_CORE_VALIDATION_EXPORT_TYPE", "text");
        launch.set.emplace_back("XR_CORE_VALIDATION_FILE_NAME", dir.file("xr_validation.txt"));
        // The failing layer goes first, nearest the program: the validation
        // layer below it never sees the call it fails.
        launch.set.emplace_back("VK_INSTANCE_LAYERS",
                                options.vulkanFault.empty() ? kVkLayer : std::string(kVkFaultLayer) + ":" + kVkLayer);
        // The layer opens its log file when it starts, so the file's
        // existence shows that it ran.
        writeVulkanLayerSettings(dir.path, dir.file("vk_validation.txt"));
        launch.set.emplace_back("VK_LAYER_SETTINGS_PATH", dir.path);
    } else {
        if (options.traceFrameCalls) {
            launch.set.emplace_back("XR_ENABLE_API_LAYERS", kXrTraceLayer);
        } else {
            launch.unset.push_back("XR_ENABLE_API_LAYERS");
        }
        launch.unset.push_back("VK_INSTANCE_LAYERS");
    }
    // Under the sanitizers: leaks go to files the run sorts (the exit code
    // stays the program's own), and no library is unloaded before the exit.
    launch.set.emplace_back("LSAN_OPTIONS", "exitcode=0:log_path=" + dir.file("leaks"));
    launch.set.emplace_back("ASAN_OPTIONS", "verify_asan_link_order=0:log_path=" + dir.file("leaks"));
    if (!program.keepLoaded.empty()) launch.set.emplace_back("LD_PRELOAD", program.keepLoaded);
    if (!options.vulkanFault.empty()) {
        launch.set.emplace_back("VK_ADD_LAYER_PATH", QMX_VULKAN_FAULT_LAYER_DIR);
        launch.set.emplace_back("QMX_VK_FAULT", options.vulkanFault);
        // The runtime draws nothing, but it submits on the same device.
        launch.set.emplace_back("QMX_VK_FAULT_PASS", "libsimxr");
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
    if (run.reached && options.whileRunning && isRunning(running)) options.whileRunning();
    if (run.reached && options.settle.count() > 0 && isRunning(running)) {
        std::this_thread::sleep_for(options.settle);
    }
    run.exitCode = stopProgram(running, options.stopSignal, kShutdownTimeout);

    run.console = readText(launch.console);
    run.errors = readText(launch.errors);
    run.frames = readFrameLog(dir.file("frames.jsonl"));
    run.xrMessages = readText(dir.file("xr_validation.txt"));
    run.vkMessages = readText(dir.file("vk_validation.txt"));
    // The layer names its output type on standard error when it starts, in
    // pieces: under Wine its audio driver's lines from another thread can
    // land between them, so only the first piece is looked for.
    run.xrLayerLoaded = run.errors.find("Core Validation output type: ") != std::string::npos;
    run.vkLayerLoaded = std::ifstream(dir.file("vk_validation.txt")).good();
    run.leaks = leaksOfOurs(dir);
    return run;
}

}  // namespace qmx_test
