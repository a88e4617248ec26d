// A second GPU on a machine with one: copies of the Vulkan driver the tests
// use, each with a manifest of its own, make the loader list one physical
// device per copy.
#pragma once

#include <string>

#include "tests/support/temp_dir.h"

namespace qmx_test {

struct DriverCopies {
    std::string icdFilenames;  // the manifests, for VK_ICD_FILENAMES; empty on failure
    std::string failure;       // what went wrong
};

// The driver manifest the tests use: the first of VK_ICD_FILENAMES (or
// VK_DRIVER_FILES) when set, else the system's lavapipe.
std::string driverManifestInEffect();

// `count` copies of that driver's library and manifest in `dir`.
DriverCopies copyDriver(const TempDir& dir, int count);

}  // namespace qmx_test
