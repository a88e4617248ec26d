// The interaction profiles of the OpenXR 1.0 core specification, and how a
// suggested binding turns into the sources an action reads.
#pragma once

#include <openxr/openxr.h>

#include <set>
#include <string>
#include <vector>

namespace simxr {

// The top-level user paths an interaction profile may serve.
enum UserPath { kLeftHand, kRightHand, kHead, kGamepad, kUserPathCount };
extern const char* const kUserPathNames[kUserPathCount];

// The top-level user path `path` is or starts with, or -1.
int userPathOf(const std::string& path);

// Whether `path` ends with `suffix` ("/click").
bool endsWith(const std::string& path, const char* suffix);

struct InteractionProfile {
    std::string path;               // "/interaction_profiles/oculus/touch_controller"
    const char* name;               // what xrGetInputSourceLocalizedName calls it
    unsigned users = 0;             // one bit per UserPath
    std::set<std::string> sources;  // whole paths: "/user/hand/left/input/x/click"
};

// The profile of that path, or nothing for a path outside the core specification.
const InteractionProfile* findProfile(const std::string& path);
const std::vector<InteractionProfile>& interactionProfiles();

// A binding may name one of the profile's sources, or an input identifier
// ("/user/hand/left/input/trigger") whose components the profile has.
bool profileAccepts(const InteractionProfile& profile, const std::string& binding);

// The sources an action of `type` reads through a suggested binding: a
// component of a fitting kind as it is, an identifier through its click,
// value, pose or x and y. Empty when the binding does not fit the type.
std::vector<std::string> resolveBinding(const InteractionProfile& profile, const std::string& binding,
                                        XrActionType type);

}  // namespace simxr
