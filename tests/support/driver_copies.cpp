/*
 * Finds the manifest of the Vulkan driver in use and copies the library it names into folders
 * gpu0, gpu1 and so on, each with a manifest that points at its own copy. The manifest is parsed
 * once and only its library path changes from copy to copy, so its other fields carry over. The
 * result is a colon-separated list of manifests, or an empty list with the reason for the failure.
 */
#include "tests/support/driver_copies.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>

namespace qmx_test {

namespace {

constexpr const char* kSystemLavapipe = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";

// "a.json:b.json" gives "a.json"; without a colon, find returns npos and substr keeps the whole
// text.
std::string firstOf(const char* list) {
    const std::string text = list;
    return text.substr(0, text.find(':'));
}

}  // namespace

std::string driverManifestInEffect() {
    // The first variable that is not empty wins; an empty one counts as unset.
    for (const char* name : {"VK_ICD_FILENAMES", "VK_DRIVER_FILES"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return firstOf(value);
    }
    return kSystemLavapipe;
}

DriverCopies copyDriver(const TempDir& dir, int count) {
    namespace fs = std::filesystem;
    DriverCopies copies;
    const fs::path manifest = driverManifestInEffect();
    // With exceptions off, malformed text gives a discarded value, which the next check reports
    // together with missing keys.
    nlohmann::json icd = nlohmann::json::parse(readText(manifest.string()), nullptr, false);
    if (icd.is_discarded() || !icd.contains("ICD") || !icd["ICD"].contains("library_path")) {
        copies.failure = "no driver manifest with a library path at " + manifest.string();
        return copies;
    }
    // A bare file name is the dynamic linker's to find; a copy needs the file.
    fs::path library = icd["ICD"]["library_path"].get<std::string>();
    if (!library.has_parent_path()) {
        copies.failure = "the driver of " + manifest.string() + " is named without a path: " + library.string();
        return copies;
    }
    // A relative path counts from the manifest's folder: "../lib/x.so" in /a/icd.d becomes
    // /a/icd.d/../lib/x.so.
    if (library.is_relative()) library = manifest.parent_path() / library;
    for (int i = 0; i < count; ++i) {
        // Each copy keeps the library's file name, by which the leak reports
        // are sorted.
        const fs::path folder = fs::path(dir.path) / ("gpu" + std::to_string(i));
        std::error_code error;
        // The error is not looked at here: without the folder the copy below fails and reports its
        // own.
        fs::create_directories(folder, error);
        const fs::path copy = folder / library.filename();
        if (!fs::copy_file(library, copy, fs::copy_options::overwrite_existing, error)) {
            copies.failure = "cannot copy " + library.string() + ": " + error.message();
            // All or nothing: the manifests already listed are dropped, so no caller runs with
            // fewer devices than it asked for.
            copies.icdFilenames.clear();
            return copies;
        }
        icd["ICD"]["library_path"] = copy.string();
        const fs::path copyManifest = folder / manifest.filename();
        writeText(copyManifest.string(), icd.dump(4));
        if (!copies.icdFilenames.empty()) copies.icdFilenames += ":";
        copies.icdFilenames += copyManifest.string();
    }
    return copies;
}

}  // namespace qmx_test
