/*
 * Describes the inputs and outputs of each supported controller and decides what a suggested
 * binding means on it. A compact table with user masks is expanded on first use into profiles that
 * hold full source paths in an ordered set. The input code looks a profile up by path, asks
 * profileAccepts whether a suggestion is valid, and later has resolveBinding turn it into the
 * source an action of a given type reads. The expanded profiles are shared and not changed after
 * they are built.
 */
#include "profiles.h"

#include <cstring>

namespace simxr {

// The position in this array is the user index used throughout, in bit masks and in a session's
// current profiles, so the order must agree with kLeftHand, kRightHand, kHead and kGamepad.
const char* const kUserPathNames[kUserPathCount] = {"/user/hand/left", "/user/hand/right", "/user/head",
                                                    "/user/gamepad"};

namespace {

// One bit per user index, so that a single table row can cover both hands.
constexpr unsigned kLeft = 1u << kLeftHand, kRight = 1u << kRightHand, kHands = kLeft | kRight, kHeadset = 1u << kHead,
                   kPad = 1u << kGamepad;

struct Source {
    // Users that have this source. In the Touch Controller table "/input/x/click" is marked kLeft
    // and "/input/a/click" kRight.
    unsigned users;
    // Starts with a slash and is appended directly to the user path.
    const char* subpath;
};

struct ProfileTable {
    const char* path;
    const char* name;
    std::vector<Source> sources;
};

// Exactly the user paths and sources each profile lists in the specification.
const ProfileTable kProfileTable[] = {
    {"/interaction_profiles/khr/simple_controller",
     "Simple Controller",
     {{kHands, "/input/select/click"},
      {kHands, "/input/menu/click"},
      {kHands, "/input/grip/pose"},
      {kHands, "/input/aim/pose"},
      {kHands, "/output/haptic"}}},
    {"/interaction_profiles/google/daydream_controller",
     "Daydream Controller",
     {{kHands, "/input/select/click"},
      {kHands, "/input/trackpad/x"},
      {kHands, "/input/trackpad/y"},
      {kHands, "/input/trackpad/click"},
      {kHands, "/input/trackpad/touch"},
      {kHands, "/input/grip/pose"},
      {kHands, "/input/aim/pose"}}},
    {"/interaction_profiles/htc/vive_controller",
     "Vive Controller",
     {{kHands, "/input/system/click"},
      {kHands, "/input/squeeze/click"},
      {kHands, "/input/menu/click"},
      {kHands, "/input/trigger/click"},
      {kHands, "/input/trigger/value"},
      {kHands, "/input/trackpad/x"},
      {kHands, "/input/trackpad/y"},
      {kHands, "/input/trackpad/click"},
      {kHands, "/input/trackpad/touch"},
      {kHands, "/input/grip/pose"},
      {kHands, "/input/aim/pose"},
      {kHands, "/output/haptic"}}},
    {"/interaction_profiles/htc/vive_pro",
     "Vive Pro",
     {{kHeadset, "/input/system/click"},
      {kHeadset, "/input/volume_up/click"},
      {kHeadset, "/input/volume_down/click"},
      {kHeadset, "/input/mute_mic/click"}}},
    {"/interaction_profiles/microsoft/motion_controller",
     "Mixed Reality Motion Controller",
     {{kHands, "/input/menu/click"},
      {kHands, "/input/squeeze/click"},
      {kHands, "/input/trigger/value"},
      {kHands, "/input/thumbstick/x"},
      {kHands, "/input/thumbstick/y"},
      {kHands, "/input/thumbstick/click"},
      {kHands, "/input/trackpad/x"},
      {kHands, "/input/trackpad/y"},
      {kHands, "/input/trackpad/click"},
      {kHands, "/input/trackpad/touch"},
      {kHands, "/input/grip/pose"},
      {kHands, "/input/aim/pose"},
      {kHands, "/output/haptic"}}},
    {"/interaction_profiles/microsoft/xbox_controller",
     "Xbox Controller",
     {{kPad, "/input/menu/click"},
      {kPad, "/input/view/click"},
      {kPad, "/input/a/click"},
      {kPad, "/input/b/click"},
      {kPad, "/input/x/click"},
      {kPad, "/input/y/click"},
      {kPad, "/input/dpad_down/click"},
      {kPad, "/input/dpad_right/click"},
      {kPad, "/input/dpad_up/click"},
      {kPad, "/input/dpad_left/click"},
      {kPad, "/input/shoulder_left/click"},
      {kPad, "/input/shoulder_right/click"},
      {kPad, "/input/thumbstick_left/click"},
      {kPad, "/input/thumbstick_right/click"},
      {kPad, "/input/trigger_left/value"},
      {kPad, "/input/trigger_right/value"},
      {kPad, "/input/thumbstick_left/x"},
      {kPad, "/input/thumbstick_left/y"},
      {kPad, "/input/thumbstick_right/x"},
      {kPad, "/input/thumbstick_right/y"},
      {kPad, "/output/haptic_left"},
      {kPad, "/output/haptic_right"},
      {kPad, "/output/haptic_left_trigger"},
      {kPad, "/output/haptic_right_trigger"}}},
    {"/interaction_profiles/oculus/go_controller",
     "Go Controller",
     {{kHands, "/input/system/click"},
      {kHands, "/input/trigger/click"},
      {kHands, "/input/back/click"},
      {kHands, "/input/trackpad/x"},
      {kHands, "/input/trackpad/y"},
      {kHands, "/input/trackpad/click"},
      {kHands, "/input/trackpad/touch"},
      {kHands, "/input/grip/pose"},
      {kHands, "/input/aim/pose"}}},
    {"/interaction_profiles/oculus/touch_controller",
     "Touch Controller",
     {{kLeft, "/input/x/click"},           {kLeft, "/input/x/touch"},           {kLeft, "/input/y/click"},
      {kLeft, "/input/y/touch"},           {kLeft, "/input/menu/click"},        {kRight, "/input/a/click"},
      {kRight, "/input/a/touch"},          {kRight, "/input/b/click"},          {kRight, "/input/b/touch"},
      {kRight, "/input/system/click"},     {kHands, "/input/squeeze/value"},    {kHands, "/input/trigger/value"},
      {kHands, "/input/trigger/touch"},    {kHands, "/input/thumbstick/x"},     {kHands, "/input/thumbstick/y"},
      {kHands, "/input/thumbstick/click"}, {kHands, "/input/thumbstick/touch"}, {kHands, "/input/thumbrest/touch"},
      {kHands, "/input/grip/pose"},        {kHands, "/input/aim/pose"},         {kHands, "/output/haptic"}}},
    {"/interaction_profiles/valve/index_controller",
     "Index Controller",
     {{kHands, "/input/system/click"},   {kHands, "/input/system/touch"},     {kHands, "/input/a/click"},
      {kHands, "/input/a/touch"},        {kHands, "/input/b/click"},          {kHands, "/input/b/touch"},
      {kHands, "/input/squeeze/value"},  {kHands, "/input/squeeze/force"},    {kHands, "/input/trigger/click"},
      {kHands, "/input/trigger/value"},  {kHands, "/input/trigger/touch"},    {kHands, "/input/thumbstick/x"},
      {kHands, "/input/thumbstick/y"},   {kHands, "/input/thumbstick/click"}, {kHands, "/input/thumbstick/touch"},
      {kHands, "/input/trackpad/x"},     {kHands, "/input/trackpad/y"},       {kHands, "/input/trackpad/force"},
      {kHands, "/input/trackpad/touch"}, {kHands, "/input/grip/pose"},        {kHands, "/input/aim/pose"},
      {kHands, "/output/haptic"}}},
};

// Sources that are on or off. Together with isScalar this separates the sources a boolean or float
// action can read from poses and haptic outputs.
bool isBoolean(const std::string& source) { return endsWith(source, "/click") || endsWith(source, "/touch"); }
bool isScalar(const std::string& source) {
    return endsWith(source, "/value") || endsWith(source, "/force") || endsWith(source, "/x") || endsWith(source, "/y");
}

}  // namespace

bool endsWith(const std::string& path, const char* suffix) {
    const size_t n = std::strlen(suffix);
    // The size test comes first, since a path shorter than the suffix would make the subtraction
    // wrap around.
    return path.size() >= n && path.compare(path.size() - n, n, suffix) == 0;
}

int userPathOf(const std::string& path) {
    for (int u = 0; u < kUserPathCount; ++u) {
        const std::string top = kUserPathNames[u];
        // The added slash keeps a longer name from matching: "/user/headset" does not count as
        // "/user/head".
        if (path == top || path.rfind(top + "/", 0) == 0) return u;
    }
    return -1;
}

const std::vector<InteractionProfile>& interactionProfiles() {
    // Built once, on the first call. The vector is constant afterwards, so the pointers
    // findProfile returns stay valid for the rest of the program.
    static const std::vector<InteractionProfile> profiles = [] {
        std::vector<InteractionProfile> out;
        for (const ProfileTable& t : kProfileTable) {
            InteractionProfile p{t.path, t.name, 0, {}};
            for (const Source& s : t.sources) {
                for (int u = 0; u < kUserPathCount; ++u) {
                    if ((s.users & (1u << u)) == 0) continue;
                    // Collects the users over the rows: a table of kHands rows ends with both hand
                    // bits. selectProfile uses this mask to decide which user paths get the
                    // profile.
                    p.users |= 1u << u;
                    // A kHands row yields two sources, such as "/user/hand/left/input/grip/pose"
                    // and "/user/hand/right/input/grip/pose".
                    p.sources.insert(std::string(kUserPathNames[u]) + s.subpath);
                }
            }
            out.push_back(std::move(p));
        }
        return out;
    }();
    return profiles;
}

const InteractionProfile* findProfile(const std::string& path) {
    for (const InteractionProfile& p : interactionProfiles()) {
        if (p.path == path) return &p;
    }
    return nullptr;
}

// Accepts a listed source, or the parent of listed input components. Parents of outputs are not
// accepted, so "/output/haptic" has to be given exactly as listed.
bool profileAccepts(const InteractionProfile& profile, const std::string& binding) {
    if (profile.sources.count(binding) != 0) return true;
    if (binding.find("/input/") == std::string::npos) return false;
    // In the sorted set the first entry not below "<binding>/" is a child of the binding if it has
    // one. ".../input/trigger" finds ".../input/trigger/click" on the Index controller.
    // ".../input/trig" lands on the same entry, which does not start with ".../input/trig/", and
    // is refused.
    auto next = profile.sources.lower_bound(binding + "/");
    return next != profile.sources.end() && next->rfind(binding + "/", 0) == 0;
}

// Returns one source, or an empty list when the binding does not suit the action's type. A binding
// that names a component is kept or dropped as it stands; a parent is completed with the component
// that fits the type best.
std::vector<std::string> resolveBinding(const InteractionProfile& profile, const std::string& binding,
                                        XrActionType type) {
    const auto has = [&](const std::string& p) { return profile.sources.count(p) != 0; };
    const bool component = has(binding);
    const auto only = [&](bool fits) { return fits ? std::vector<std::string>{binding} : std::vector<std::string>{}; };
    // The order of the list is the order of preference.
    const auto first = [&](std::initializer_list<const char*> components) {
        for (const char* c : components) {
            if (has(binding + c)) return std::vector<std::string>{binding + c};
        }
        return std::vector<std::string>{};
    };
    switch (type) {
        case XR_ACTION_TYPE_BOOLEAN_INPUT:
            // A boolean prefers the click: the Vive trigger gives "/click". The Touch trigger has
            // none and gives "/value", which readSources compares with 0.5.
            return component ? only(isBoolean(binding) || isScalar(binding)) : first({"/click", "/value"});
        case XR_ACTION_TYPE_FLOAT_INPUT:
            // The preference is reversed, so the Vive trigger gives "/value" while its squeeze,
            // which has just a click, gives "/click".
            return component ? only(isBoolean(binding) || isScalar(binding)) : first({"/value", "/click"});
        case XR_ACTION_TYPE_VECTOR2F_INPUT:
            // Returns the parent itself, not its axes, because readSources appends "/x" and "/y".
            // A single axis cannot serve a vector action.
            return only(!component && has(binding + "/x") && has(binding + "/y"));
        case XR_ACTION_TYPE_POSE_INPUT:
            // ".../input/grip" is completed to ".../input/grip/pose".
            return component ? only(endsWith(binding, "/pose")) : first({"/pose"});
        case XR_ACTION_TYPE_VIBRATION_OUTPUT:
            // Vibration needs an output named in full; no component is filled in.
            return only(component && binding.find("/output/") != std::string::npos);
        default:
            return {};
    }
}

}  // namespace simxr
