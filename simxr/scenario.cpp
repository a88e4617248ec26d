/*
 * Turns the JSON text of a scenario into a Scenario, or into one message that names the field at
 * fault. The text comes from the file SIMXR_SCENARIO names; it is parsed while a position tracker
 * follows along, then read section by section over a base of defaults. The helpers that check a
 * value's type and range throw ScenarioError, which parseScenario catches, so the first fault
 * found ends the read and the caller gets no half-filled scenario. Sections are read in a fixed
 * order whatever order the file has: system comes before events, because a recentre is checked
 * against the reference spaces, and the replay comes last.
 */
#include "scenario.h"

#include <nlohmann/json.hpp>
#include <openxr/openxr_reflection.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>

#include <unistd.h>

namespace simxr {

namespace {

using nlohmann::json;

// Thrown by fail and turned into "field: problem" by parseScenario. It does not derive from json's
// exceptions, so neither the handlers in parseJson nor the second one in parseScenario can take it
// by mistake.
struct ScenarioError {
    std::string field;
    std::string problem;
};

// As it never returns, the code after a failed check may rely on the check having held, and a
// function may end with it instead of a return.
[[noreturn]] void fail(const std::string& field, const std::string& problem) { throw ScenarioError{field, problem}; }

// An empty prefix stands for the top level: "" and "log" give "log", "left" and "path" give
// "left.path".
std::string join(const std::string& prefix, const std::string& key) {
    return prefix.empty() ? key : prefix + "." + key;
}
// Counts from 0 as the JSON list does: "events" and 2 give "events[2]".
std::string index(const std::string& prefix, size_t i) { return prefix + "[" + std::to_string(i) + "]"; }

// Where the parser is, as a field name, for the faults found while it reads:
// a key given twice, nesting deeper than any scenario's, a number beyond a
// double.
class ParsePosition {
public:
    // Runs as the parser's callback, once for each event, and keeps one Level per object or array
    // still open. Returning true tells the parser to keep the value; faults leave by exception,
    // straight through the parser.
    bool step(json::parse_event_t event, const json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start:
            case json::parse_event_t::array_start:
                // Checked before the push, so eight levels may be open, the root among them, and
                // the ninth opening bracket is refused.
                if (levels_.size() == kMaxDepth) fail(field(), "nested deeper than any scenario field");
                // The path is taken from field() while the parent is still on top: the second
                // object of the events list gets the path "events[1]", and the root gets an empty
                // one.
                levels_.push_back({event == json::parse_event_t::array_start, field(), {}, 0, {}});
                break;
            case json::parse_event_t::key: {
                // A key comes only inside an object, whose start has pushed a level, so there is a
                // top to read.
                Level& top = levels_.back();
                top.key = parsed.get<std::string>();
                // The parsed object would hold just one value for the key, so a repeat can be seen
                // only here. The set belongs to one object: the same key in two different objects
                // is no repeat.
                if (!top.keys.insert(top.key).second) fail(join(top.path, top.key), "given twice");
                break;
            }
            case json::parse_event_t::object_end:
            case json::parse_event_t::array_end:
                // The pop must come first: the closed container is one finished item of its
                // parent, so it is the parent's index that moves. In [{...}, {...}] the first
                // closing brace takes the index from 0 to 1.
                levels_.pop_back();
                next();
                break;
            // Arrives after the value has been read. A number that overflows throws before this
            // event, so the index still points at that number when parseJson asks for the field.
            case json::parse_event_t::value:
                next();
                break;
        }
        return true;
    }

    // The field whose value is being read.
    std::string field() const {
        // Nothing is open before the root starts or when the root is a bare value; callers that
        // print the field put "(top level)" in place of the empty name.
        if (levels_.empty()) return "";
        const Level& top = levels_.back();
        return top.array ? index(top.path, top.index) : join(top.path, top.key);
    }

private:
    static constexpr size_t kMaxDepth = 8;
    // One open object or array. An object uses key, and keys to find repeats; an array uses index.
    // The path is that of the container itself, without the member being read.
    struct Level {
        bool array;
        std::string path;
        std::string key;
        size_t index;
        std::set<std::string> keys;
    };
    // Only arrays count their items; in an object the next key event moves the position.
    void next() {
        if (!levels_.empty() && levels_.back().array) ++levels_.back().index;
    }
    std::vector<Level> levels_;
};

// Gives the parsed document or throws ScenarioError. The position is declared outside the try
// block so that it is still there to be asked in the handlers.
json parseJson(const std::string& content) {
    ParsePosition position;
    try {
        return json::parse(content,
                           [&](int, json::parse_event_t event, json& parsed) { return position.step(event, parsed); });
    } catch (const json::parse_error& e) {
        // The parser's own message says where the syntax broke, so no field is named.
        fail("(top level)", std::string("not JSON: ") + e.what());
    } catch (const json::out_of_range&) {
        // json throws out_of_range for a number too large for a double, such as 1e999; the tracker
        // stopped at that number and so names it.
        const std::string field = position.field();
        fail(field.empty() ? "(top level)" : field, "a number beyond the range of a double");
    }
}

// An object whose every key must be known: the unknown ones are faults, so a
// misspelt field never silently falls back to a default.
void checkKeys(const json& object, const std::string& field, std::initializer_list<const char*> known) {
    // An empty field means the root. The type is checked here, so callers may use contains and []
    // on the object afterwards.
    if (!object.is_object()) fail(field.empty() ? "(top level)" : field, "expected an object");
    std::set<std::string> names(known.begin(), known.end());
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (names.count(it.key()) == 0) fail(join(field, it.key()), "unknown field");
    }
}

// Every number of a scenario has its range, so that what it becomes (a float
// pose, a period in nanoseconds, a frame count) is finite and cannot overflow.
double number(const json& v, const std::string& field, double lo, double hi) {
    // Whole numbers count as numbers too: 90 and 90.0 read the same.
    if (!v.is_number()) fail(field, "expected a number");
    double d = v.get<double>();
    // Written as the negation of "within range" so that a NaN, for which each comparison is false,
    // would be refused as well. Both ends are allowed.
    if (!(d >= lo && d <= hi)) {
        char range[64];
        std::snprintf(range, sizeof range, "%g to %g", lo, hi);
        fail(field, std::string("expected a number from ") + range);
    }
    return d;
}

int64_t integer(const json& v, const std::string& field, int64_t lo, int64_t hi) {
    // Goes by how the number is written: 3 passes, while 3.0 is stored as a floating-point value
    // and is refused.
    if (!v.is_number_integer()) fail(field, "expected an integer");
    // json keeps non-negative integers as unsigned 64-bit. Converting one above the signed maximum
    // would wrap, so that 18446744073709551615 would read as -1 and might pass a range that allows
    // it; such a value is caught before the conversion.
    const bool beyond =
        v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    const int64_t i = beyond ? 0 : v.get<int64_t>();
    if (beyond || i < lo || i > hi) {
        fail(field, "expected an integer from " + std::to_string(lo) + " to " + std::to_string(hi));
    }
    return i;
}

uint32_t u32(const json& v, const std::string& field, uint32_t lo, uint32_t hi) {
    // The bounds are 32-bit themselves, so what passes integer() fits and the cast loses nothing.
    return static_cast<uint32_t>(integer(v, field, lo, hi));
}

bool boolean(const json& v, const std::string& field) {
    if (!v.is_boolean()) fail(field, "expected true or false");
    return v.get<bool>();
}

std::string text(const json& v, const std::string& field) {
    if (!v.is_string()) fail(field, "expected a string");
    return v.get<std::string>();
}

// Positions in the stage, in metres.
constexpr double kMaxDistance = 1000;

double coordinate(const json& v, const std::string& field) { return number(v, field, -kMaxDistance, kMaxDistance); }

Vec3 vec3(const json& v, const std::string& field) {
    if (!v.is_array() || v.size() != 3) fail(field, "expected [x, y, z]");
    return {coordinate(v[0], index(field, 0)), coordinate(v[1], index(field, 1)), coordinate(v[2], index(field, 2))};
}

// Takes a quaternion whose length is within 0.01 of 1, as rounded decimals give, and returns it
// scaled to unit length. For example [0, 0.7, 0, 0.71] has length 0.997 and becomes about [0,
// 0.702, 0, 0.712].
Quat quat(const json& v, const std::string& field) {
    if (!v.is_array() || v.size() != 4) fail(field, "expected [x, y, z, w]");
    auto part = [&](size_t i) { return number(v[i], index(field, i), -2, 2); };
    Quat q{part(0), part(1), part(2), part(3)};
    double n = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    // All zeros have length 0 and stop here, so the division below never has a zero divisor.
    if (std::fabs(n - 1.0) > 0.01) fail(field, "expected a unit quaternion");
    return {q.x / n, q.y / n, q.z / n, q.w / n};
}

// Frames, calls and counts; at 1 Hz, 68 years of display.
constexpr int64_t kMaxFrame = int64_t{1} << 31;

// Accepts segments of a-z, 0-9, '-', '_' and '.', each after a single slash. "/a/b" passes; "/",
// "a/b", "/a/", "/a//b" and "/A" do not.
bool isWellFormedPath(const std::string& p) {
    if (p.size() < 2 || p[0] != '/' || p.back() == '/') return false;
    // The first character is already known to be a slash and the loop starts after it, so "//a" is
    // refused at its second one.
    bool lastSlash = true;
    for (size_t i = 1; i < p.size(); ++i) {
        char c = p[i];
        if (c == '/') {
            if (lastSlash) return false;
            lastSlash = true;
            continue;
        }
        lastSlash = false;
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.')) return false;
    }
    return true;
}

// An input of a hand, the head or a gamepad ("/user/hand/left/input/..."), well formed.
bool isUserInputPath(const std::string& p) {
    for (const std::string prefix :
         {"/user/hand/left/input", "/user/hand/right/input", "/user/head/input", "/user/gamepad/input"}) {
        // The slash is part of what is compared, so "/user/hand/left/inputs/a" does not match, and
        // the length test asks for at least one character after it.
        if (p.size() > prefix.size() + 1 && p.compare(0, prefix.size() + 1, prefix + "/") == 0) {
            return isWellFormedPath(p);
        }
    }
    return false;
}

// A narrowed list: some of what simxr can give, each once, in the runtime's
// order of preference.
std::vector<int64_t> swapchainFormats(const json& v) {
    const std::string field = "system.swapchain_formats";
    if (!v.is_array() || v.empty()) fail(field, "expected a list of one or more VkFormat values");
    std::vector<int64_t> formats;
    for (size_t i = 0; i < v.size(); ++i) {
        // The type and range are checked first, so a string or a negative number gets its own
        // message and only a plausible value is looked up in the table.
        const int64_t format = integer(v[i], index(field, i), 0, std::numeric_limits<int32_t>::max());
        if (std::find(std::begin(kSwapchainFormats), std::end(kSwapchainFormats), format) ==
            std::end(kSwapchainFormats)) {
            fail(index(field, i), "not a format simxr can give");
        }
        if (std::find(formats.begin(), formats.end(), format) != formats.end()) fail(index(field, i), "listed twice");
        formats.push_back(format);
    }
    return formats;
}

// Returns the spaces in the file's order. "stage" is the one that may be left out;
// parseRecentreEvent later refuses a recentre of the stage if it was.
std::vector<XrReferenceSpaceType> referenceSpaces(const json& v) {
    const std::string field = "system.reference_spaces";
    if (!v.is_array()) fail(field, "expected a list of \"view\", \"local\" and \"stage\"");
    std::vector<XrReferenceSpaceType> spaces;
    for (size_t i = 0; i < v.size(); ++i) {
        const std::string name = text(v[i], index(field, i));
        const ReferenceSpaceName* known = std::find_if(std::begin(kReferenceSpaces), std::end(kReferenceSpaces),
                                                       [&](const ReferenceSpaceName& n) { return name == n.name; });
        if (known == std::end(kReferenceSpaces)) fail(index(field, i), "expected \"view\", \"local\" or \"stage\"");
        if (std::find(spaces.begin(), spaces.end(), known->type) != spaces.end()) fail(index(field, i), "listed twice");
        spaces.push_back(known->type);
    }
    // An empty list passes the checks above and is caught here, since neither of the two is in it.
    for (XrReferenceSpaceType required : {XR_REFERENCE_SPACE_TYPE_VIEW, XR_REFERENCE_SPACE_TYPE_LOCAL}) {
        if (std::find(spaces.begin(), spaces.end(), required) == spaces.end()) {
            fail(field, "must hold \"view\" and \"local\", which every runtime supports");
        }
    }
    return spaces;
}

// A per-axis rate, [x, y, z], each within `most` either way.
Vec3 rates(const json& v, const std::string& field, double most) {
    if (!v.is_array() || v.size() != 3) fail(field, "expected [x, y, z]");
    return {number(v[0], index(field, 0), -most, most), number(v[1], index(field, 1), -most, most),
            number(v[2], index(field, 2), -most, most)};
}

// The fields of a device's tracker, which the hands and the head share.
#define SIMXR_TRACKER_FIELDS                                                                                      \
    "jitter_mm", "jitter_shape", "orientation_jitter_deg", "seed", "drift_mm_per_min", "inferred_drift_mm_per_s", \
        "dropout_rate"

// Overwrites just the fields the file gives, so the rest keep what the caller's tracker already
// held. Unknown keys are refused earlier by the caller's checkKeys through SIMXR_TRACKER_FIELDS: a
// field added here must be added to that list too, or no file can use it.
void parseTracker(const json& v, const std::string& field, TrackerScenario& t) {
    if (v.contains("jitter_mm")) t.jitterMm = number(v["jitter_mm"], join(field, "jitter_mm"), 0, 1000);
    if (v.contains("jitter_shape")) {
        const std::string shape = text(v["jitter_shape"], join(field, "jitter_shape"));
        if (shape == "uniform") {
            t.jitterShape = JitterShape::Uniform;
        } else if (shape == "bell") {
            t.jitterShape = JitterShape::Bell;
        } else if (shape == "gaussian") {
            t.jitterShape = JitterShape::Gaussian;
        } else {
            fail(join(field, "jitter_shape"), "expected \"uniform\", \"bell\" or \"gaussian\"");
        }
    }
    if (v.contains("orientation_jitter_deg")) {
        t.orientationJitterDeg = number(v["orientation_jitter_deg"], join(field, "orientation_jitter_deg"), 0, 90);
    }
    if (v.contains("seed")) {
        // The range starts at 0 and ends at the signed maximum, so the cast to unsigned keeps the
        // value.
        t.seed = static_cast<uint64_t>(integer(v["seed"], join(field, "seed"), 0, std::numeric_limits<int64_t>::max()));
    }
    // Drift has a direction, so each axis runs from -1000 to 1000, unlike the jitter above, which
    // is a size and starts at 0.
    if (v.contains("drift_mm_per_min"))
        t.driftMmPerMin = rates(v["drift_mm_per_min"], join(field, "drift_mm_per_min"), 1000);
    if (v.contains("inferred_drift_mm_per_s")) {
        t.inferredDriftMmPerS = rates(v["inferred_drift_mm_per_s"], join(field, "inferred_drift_mm_per_s"), 1000);
    }
    if (v.contains("dropout_rate")) t.dropoutRate = number(v["dropout_rate"], join(field, "dropout_rate"), 0, 1);
}

// Fills one hand from "left" or "right". Fields the file leaves out keep the values parseScenario
// set, and the path is appended to, which relies on it being empty on entry.
void parseHand(const json& v, const std::string& field, HandScenario& hand) {
    checkKeys(v, field, {"position", "orientation", "path", "interpolate", "active_from_frame", SIMXR_TRACKER_FIELDS});
    if (v.contains("position")) hand.position = vec3(v["position"], join(field, "position"));
    if (v.contains("orientation")) hand.orientation = quat(v["orientation"], join(field, "orientation"));
    parseTracker(v, field, hand);
    if (v.contains("interpolate")) hand.interpolate = boolean(v["interpolate"], join(field, "interpolate"));
    if (v.contains("active_from_frame")) {
        hand.activeFromFrame = integer(v["active_from_frame"], join(field, "active_from_frame"), 0, kMaxFrame);
    }
    if (v.contains("path")) {
        const json& p = v["path"];
        std::string pf = join(field, "path");
        if (!p.is_array()) fail(pf, "expected a list of [frame, x, y, z]");
        // Below the lowest frame allowed, so a first keyframe at frame 0 passes.
        int64_t last = -1;
        for (size_t i = 0; i < p.size(); ++i) {
            const json& k = p[i];
            std::string kf = index(pf, i);
            if (!k.is_array() || k.size() != 4) fail(kf, "expected [frame, x, y, z]");
            Keyframe key;
            key.frame = integer(k[0], index(kf, 0), 0, kMaxFrame);
            // Strictly increasing, so a frame has at most one keyframe: with frames 0, 30, 30 the
            // third entry is refused.
            if (key.frame <= last) fail(kf, "keyframes must be in increasing frame order");
            last = key.frame;
            key.position = {coordinate(k[1], index(kf, 1)), coordinate(k[2], index(kf, 2)),
                            coordinate(k[3], index(kf, 3))};
            hand.path.push_back(key);
        }
    }
}

// Tracking events: a hand's ("tracking", with "hand") and the head's
// ("head_tracking"), by the names of the states.
Tracking trackingLevel(const json& v, const std::string& field) {
    // Finds the state by its name in kTrackingNames. The names passed over are collected on the
    // way, so when none matches the list is complete for the message.
    const std::string t = text(v, field);
    std::vector<const char*> names;
    for (const TrackingName& n : kTrackingNames) {
        // Dropout cannot be asked for by an event: it is neither matched nor offered in the
        // message.
        if (n.tracking == Tracking::Dropout) continue;
        if (t == n.name) return n.tracking;
        names.push_back(n.name);
    }
    std::string expected = "expected";
    for (size_t i = 0; i < names.size(); ++i) {
        // Joins the names as a sentence does: three names a, b and c give: expected "a", "b" or
        // "c".
        expected.append(i == 0 ? " \"" : i + 1 == names.size() ? " or \"" : ", \"").append(names[i]).append("\"");
    }
    fail(field, expected);
}

// Millimetres a found device keeps beside its modelled place.
constexpr double kMaxOffsetMm = 10000;

// Relies on parseEvent having checked that exactly one of "tracking" and "head_tracking" is there,
// so the key chosen below is the one present.
void parseTrackingEvent(const json& v, const std::string& field, ScenarioEvent& e) {
    e.kind = EventKind::Tracking;
    const char* key = v.contains("head_tracking") ? "head_tracking" : "tracking";
    e.tracking = trackingLevel(v[key], join(field, key));
    if (v.contains("offset_mm")) {
        const std::string f = join(field, "offset_mm");
        // The level has to be read before this, as the offset is allowed only with Tracking::Full.
        if (e.tracking != Tracking::Full) fail(f, "only a found event carries an offset");
        e.offsetMm = rates(v["offset_mm"], f, kMaxOffsetMm);
    }
    if (v.contains("head_tracking")) {
        // The head uses the same field as the hands, with a value of its own. No "hand" can be
        // present here, because parseEvent refuses one without "tracking".
        e.hand = kHeadDevice;
        return;
    }
    if (!v.contains("hand")) fail(join(field, "hand"), "missing");
    std::string h = text(v["hand"], join(field, "hand"));
    if (h != "left" && h != "right") fail(join(field, "hand"), "expected \"left\" or \"right\"");
    // The same numbering as Scenario::hands: 0 is left, 1 is right.
    e.hand = h == "right" ? 1 : 0;
}

// A recentre of the stage or the local space: the new origin in the space
// as it was, level (STAGE and LOCAL keep +Y up, so only a turn about it).
void parseRecentreEvent(const json& v, const std::string& field, const Scenario& s, ScenarioEvent& e) {
    e.kind = EventKind::Recentre;
    const std::string f = join(field, "recentre");
    const std::string name = text(v["recentre"], f);
    if (name != "stage" && name != "local") fail(f, "expected \"stage\" or \"local\"");
    e.space = name == "stage" ? XR_REFERENCE_SPACE_TYPE_STAGE : XR_REFERENCE_SPACE_TYPE_LOCAL;
    // A list that came through referenceSpaces holds "local", so there only the stage can be
    // missing. The check sees the file's own list because parseInto reads the system section
    // before the events.
    if (std::find(s.referenceSpaces.begin(), s.referenceSpaces.end(), e.space) == s.referenceSpaces.end()) {
        fail(f, "the stage is not in system.reference_spaces");
    }
    if (v.contains("position")) e.origin = vec3(v["position"], join(field, "position"));
    if (v.contains("orientation")) {
        e.turn = quat(v["orientation"], join(field, "orientation"));
        constexpr double kLevel = 1e-6;
        // quat has already scaled the turn to unit length, so with x and z this small what is left
        // is a turn about Y. The tolerance lets through the rounding of values written in
        // decimals.
        if (std::fabs(e.turn.x) > kLevel || std::fabs(e.turn.z) > kLevel) {
            fail(join(field, "orientation"), "expected a turn about the vertical axis only (x and z 0)");
        }
    }
    if (v.contains("pose_valid")) e.poseValid = boolean(v["pose_valid"], join(field, "pose_valid"));
    // The notice may not start before frame 0, so the default is cut to the event's own frame: a
    // recentre at frame 3 gets at most 3 frames of notice. A value the file gives is not cut but
    // refused when it is greater than the frame. Both need e.frame to be set already.
    e.noticeFrames = std::min(kRecentreNoticeFrames, e.frame);
    if (v.contains("notice_frames"))
        e.noticeFrames = integer(v["notice_frames"], join(field, "notice_frames"), 0, e.frame);
}

// Reads one event in three steps: its frame, the one kind it has, and the fields that belong to
// that kind. Fields of another kind are refused rather than ignored, so the kind parsers may
// assume that what they find is meant for them.
ScenarioEvent parseEvent(const json& v, const std::string& field, const Scenario& s) {
    checkKeys(v, field,
              {"frame", "press", "release", "tracking", "hand", "head_tracking", "offset_mm", "should_render", "state",
               "event", "recentre", "position", "orientation", "pose_valid", "notice_frames"});
    if (!v.contains("frame")) fail(join(field, "frame"), "missing");
    ScenarioEvent e;
    e.frame = integer(v["frame"], join(field, "frame"), 0, kMaxFrame);
    // Counted, not searched for, so that an event with two kinds is refused as well as one with
    // none. The chain of branches below relies on exactly one being present.
    int kinds = 0;
    for (const char* k :
         {"press", "release", "tracking", "head_tracking", "should_render", "state", "event", "recentre"})
        kinds += v.contains(k) ? 1 : 0;
    if (kinds != 1) {
        fail(field,
             "expected exactly one of press, release, tracking, head_tracking, should_render, state, event, "
             "recentre");
    }
    // This also refuses a hand beside head_tracking, since the two kinds cannot both be there.
    if (v.contains("hand") && !v.contains("tracking")) fail(join(field, "hand"), "only a tracking event names a hand");
    if (v.contains("offset_mm") && !v.contains("tracking") && !v.contains("head_tracking")) {
        fail(join(field, "offset_mm"), "only a found event carries an offset");
    }
    for (const char* k : {"position", "orientation", "pose_valid", "notice_frames"}) {
        if (v.contains(k) && !v.contains("recentre")) fail(join(field, k), "only a recentre event has it");
    }
    if (v.contains("recentre")) {
        parseRecentreEvent(v, field, s, e);
        return e;
    }
    if (v.contains("press") || v.contains("release")) {
        bool press = v.contains("press");
        std::string f = join(field, press ? "press" : "release");
        e.kind = press ? EventKind::Press : EventKind::Release;
        e.path = text(v[press ? "press" : "release"], f);
        // Only the form of the path is checked here, not whether the profile in use has such an
        // input.
        if (!isUserInputPath(e.path)) fail(f, "expected an input path such as /user/hand/right/input/a/click");
    } else if (v.contains("tracking") || v.contains("head_tracking")) {
        parseTrackingEvent(v, field, e);
    } else if (v.contains("should_render")) {
        e.kind = EventKind::ShouldRender;
        e.flag = boolean(v["should_render"], join(field, "should_render"));
    } else if (v.contains("state")) {
        e.kind = EventKind::State;
        // A whole number is taken as a raw state and leaves path unset. OpenXR's own states end at
        // 8, so 8 is refused with the range and 9 is the lowest accepted. A number such as 9.5
        // goes on to text() and is refused as not a string.
        if (v["state"].is_number_integer()) {
            // A value outside the enumeration, for applications to show how
            // they take a state they do not know.
            e.rawState = static_cast<int32_t>(integer(v["state"], join(field, "state"), 9, INT32_MAX));
            return e;
        }
        e.path = text(v["state"], join(field, "state"));
        if (e.path != "stopping" && e.path != "ready" && e.path != "exiting" && e.path != "loss_pending" &&
            e.path != "visible" && e.path != "focused") {
            fail(join(field, "state"),
                 "expected \"stopping\", \"ready\", \"exiting\", \"loss_pending\", \"visible\" or \"focused\"");
        }
    } else {
        // The other kinds have been ruled out and one is known to be present, so this is "event".
        e.kind = EventKind::Notify;
        e.path = text(v["event"], join(field, "event"));
        if (e.path != "events_lost" && e.path != "reference_space_change" && e.path != "interaction_profile_changed" &&
            e.path != "instance_loss_pending") {
            fail(join(field, "event"),
                 "expected \"events_lost\", \"reference_space_change\", \"interaction_profile_changed\" or "
                 "\"instance_loss_pending\"");
        }
    }
    return e;
}

// A recording played back; a relative folder is taken from the scenario
// file's own folder.
void parseReplay(const json& v, Scenario& s) {
    checkKeys(v, "replay", {"recording", "space", "base"});
    if (!v.contains("recording")) fail("replay.recording", "missing");
    ReplayRequest request;
    request.recording = text(v["recording"], "replay.recording");
    if (request.recording.empty()) fail("replay.recording", "empty");
    if (v.contains("space")) request.space = text(v["space"], "replay.space");
    if (request.space != "grip" && request.space != "aim" && request.space != "other") {
        fail("replay.space", "expected \"grip\", \"aim\" or \"other\"");
    }
    // Left out, the base stays unset, and loadReplay then refuses a recording whose poses of this
    // space lie in several base spaces.
    if (v.contains("base")) request.base = integer(v["base"], "replay.base", 0, std::numeric_limits<int32_t>::max());
    const std::filesystem::path folder(request.recording);
    // For a scenario file "scenes/a.json", a recording "run1" becomes "scenes/run1". An absolute
    // folder is kept as it is, and so is a relative one when the scenario has no file name.
    if (folder.is_relative() && !s.file.empty()) {
        request.recording = (std::filesystem::path(s.file).parent_path() / folder).string();
    }
    ReplayError error;
    s.replay = loadReplay(request, error);
    // loadReplay names the field without its section, so "base" is reported as "replay.base".
    if (!s.replay) fail("replay." + error.field, error.problem);
}

// Milliseconds as whole nanoseconds.
int64_t nanoseconds(double ms) { return static_cast<int64_t>(std::llround(ms * 1e6)); }

void parsePrediction(const json& v, Scenario& s) {
    checkKeys(v, "prediction", {"lag_ms", "history_ms"});
    // The conversion rounds instead of truncating, so a decimal that a double holds slightly too
    // low still gives the intended count: 16.7 ms is 16700000 ns.
    if (v.contains("lag_ms")) s.predictionLagNs = nanoseconds(number(v["lag_ms"], "prediction.lag_ms", 0, 1000));
    // A day of history is more than any session keeps.
    if (v.contains("history_ms")) {
        // The upper bound is 8.64e13 ns, far inside a signed 64-bit integer, so the conversion
        // cannot overflow.
        s.historyNs = nanoseconds(number(v["history_ms"], "prediction.history_ms", 0, 86400000));
    }
}

// Writes each section the file has over what s already holds, and finally sorts the events. A
// fault throws midway and leaves s partly filled, so the caller must drop it then. A new top-level
// field needs its name in the list below as well as its own branch.
void parseInto(const json& root, Scenario& s) {
    checkKeys(
        root, "",
        {"system", "pacing", "refresh_hz", "head", "withheld_extensions", "profile", "left", "right", "events",
         "faults", "capture", "probes", "prediction", "log", "stop_after_frames", "instance_lost_frame", "replay"});
    if (root.contains("system")) {
        const json& v = root["system"];
        checkKeys(
            v, "system",
            {"name", "recommended_width", "recommended_height", "max_width", "max_height", "recommended_samples",
             "max_samples", "swapchain_images", "orientation_tracking", "position_tracking", "instance_extensions",
             "device_extensions", "physical_device_index", "swapchain_formats", "reference_spaces"});
        if (v.contains("name")) {
            s.systemName = text(v["name"], "system.name");
            // OpenXR's limit of 256 counts the terminating zero, which leaves 255 bytes for the
            // name.
            if (s.systemName.size() >= XR_MAX_SYSTEM_NAME_SIZE) fail("system.name", "longer than 255 characters");
        }
        if (v.contains("max_width")) s.maxWidth = u32(v["max_width"], "system.max_width", 1, 16384);
        if (v.contains("max_height")) s.maxHeight = u32(v["max_height"], "system.max_height", 1, 16384);
        if (v.contains("recommended_width"))
            s.recommendedWidth = u32(v["recommended_width"], "system.recommended_width", 1, 16384);
        if (v.contains("recommended_height"))
            s.recommendedHeight = u32(v["recommended_height"], "system.recommended_height", 1, 16384);
        if (v.contains("max_samples")) s.maxSamples = u32(v["max_samples"], "system.max_samples", 1, 64);
        if (v.contains("recommended_samples"))
            s.recommendedSamples = u32(v["recommended_samples"], "system.recommended_samples", 1, 64);
        if (v.contains("swapchain_images"))
            s.swapchainImages = u32(v["swapchain_images"], "system.swapchain_images", 1, 8);
        if (v.contains("orientation_tracking"))
            s.orientationTracking = boolean(v["orientation_tracking"], "system.orientation_tracking");
        if (v.contains("position_tracking"))
            s.positionTracking = boolean(v["position_tracking"], "system.position_tracking");
        if (v.contains("instance_extensions"))
            s.instanceExtensions = text(v["instance_extensions"], "system.instance_extensions");
        if (v.contains("device_extensions"))
            s.deviceExtensions = text(v["device_extensions"], "system.device_extensions");
        if (v.contains("physical_device_index"))
            s.physicalDeviceIndex = u32(v["physical_device_index"], "system.physical_device_index", 0, 1024);
        if (v.contains("swapchain_formats")) s.swapchainFormats = swapchainFormats(v["swapchain_formats"]);
        if (v.contains("reference_spaces")) s.referenceSpaces = referenceSpaces(v["reference_spaces"]);
        // Compared only after the whole section is read, so the message does not depend on the
        // order of fields. A field the file leaves out takes part with its default: lowering
        // max_width alone below the default recommended width is refused.
        if (s.recommendedWidth > s.maxWidth) fail("system.recommended_width", "greater than system.max_width");
        if (s.recommendedHeight > s.maxHeight) fail("system.recommended_height", "greater than system.max_height");
        if (s.recommendedSamples > s.maxSamples) fail("system.recommended_samples", "greater than system.max_samples");
    }
    if (root.contains("pacing")) {
        std::string p = text(root["pacing"], "pacing");
        if (p != "realtime" && p != "fast") fail("pacing", "expected \"realtime\" or \"fast\"");
        s.realtime = p == "realtime";
    }
    // These bounds make the frame period run from 1 s down to 1 ms.
    if (root.contains("refresh_hz")) s.refreshHz = number(root["refresh_hz"], "refresh_hz", 1, 1000);
    if (root.contains("head")) {
        const json& v = root["head"];
        checkKeys(v, "head", {"position", "orientation", "ipd", "fov", SIMXR_TRACKER_FIELDS});
        parseTracker(v, "head", s.headTracker);
        if (v.contains("position")) s.headPosition = vec3(v["position"], "head.position");
        if (v.contains("orientation")) s.headOrientation = quat(v["orientation"], "head.orientation");
        if (v.contains("ipd")) s.ipd = number(v["ipd"], "head.ipd", 0, 0.2);
        if (v.contains("fov")) {
            const json& f = v["fov"];
            checkKeys(f, "head.fov", {"left", "right", "up", "down"});
            // The two arrays run in parallel: a name and the field it fills must have the same
            // place in both.
            double* out[] = {&s.fovLeft, &s.fovRight, &s.fovUp, &s.fovDown};
            const char* names[] = {"left", "right", "up", "down"};
            for (int i = 0; i < 4; ++i) {
                // A side not given keeps its default, and the sums below are then taken over the
                // mix of given and default angles.
                if (!f.contains(names[i])) continue;
                std::string field = std::string("head.fov.") + names[i];
                *out[i] = number(f[names[i]], field, -89, 89);
            }
            // One side alone may be negative: left -10 with right 30 leaves 20 degrees and passes,
            // while left -30 with right 30 leaves nothing and is refused.
            if (s.fovLeft + s.fovRight <= 0) fail("head.fov", "left + right must be greater than 0");
            if (s.fovUp + s.fovDown <= 0) fail("head.fov", "up + down must be greater than 0");
        }
    }
    if (root.contains("withheld_extensions")) {
        const json& v = root["withheld_extensions"];
        if (!v.is_array()) fail("withheld_extensions", "expected a list of extension names");
        // The file's list replaces the default one instead of adding to it, so an empty list means
        // that nothing is withheld.
        s.withheldExtensions.clear();
        for (size_t i = 0; i < v.size(); ++i) {
            s.withheldExtensions.push_back(text(v[i], index("withheld_extensions", i)));
            if (s.withheldExtensions.back().empty()) fail(index("withheld_extensions", i), "empty");
        }
    }
    if (root.contains("profile")) {
        s.profile = text(root["profile"], "profile");
        if (!isWellFormedPath(s.profile))
            fail("profile", "expected a path such as /interaction_profiles/khr/simple_controller");
    }
    if (root.contains("left")) parseHand(root["left"], "left", s.hands[0]);
    if (root.contains("right")) parseHand(root["right"], "right", s.hands[1]);
    if (root.contains("events")) {
        const json& v = root["events"];
        if (!v.is_array()) fail("events", "expected a list");
        s.events.clear();
        // The scenario is passed along for its reference spaces, which a recentre event is checked
        // against.
        for (size_t i = 0; i < v.size(); ++i) s.events.push_back(parseEvent(v[i], index("events", i), s));
    }
    if (root.contains("faults")) {
        const json& v = root["faults"];
        if (!v.is_array()) fail("faults", "expected a list");
        for (size_t i = 0; i < v.size(); ++i) {
            std::string f = index("faults", i);
            checkKeys(v[i], f, {"function", "result", "call"});
            Fault fault;
            if (!v[i].contains("function")) fail(join(f, "function"), "missing");
            auto function = functionByName(text(v[i]["function"], join(f, "function")));
            if (!function) fail(join(f, "function"), "not a function of this runtime");
            fault.function = *function;
            if (!v[i].contains("result")) fail(join(f, "result"), "missing");
            std::string r = text(v[i]["result"], join(f, "result"));
            // Any XrResult name is accepted, success codes included; only a name the OpenXR
            // headers do not list is a fault.
            auto result = resultFromName(r);
            if (!result) fail(join(f, "result"), "unknown XrResult name");
            fault.result = *result;
            // Calls are counted from 1. Without this field the fault keeps the default of its
            // type.
            if (v[i].contains("call")) fault.call = integer(v[i]["call"], join(f, "call"), 1, kMaxFrame);
            s.faults.push_back(fault);
        }
    }
    if (root.contains("capture")) {
        const json& v = root["capture"];
        checkKeys(v, "capture", {"frames", "dir"});
        if (v.contains("frames")) {
            const json& fr = v["frames"];
            if (!fr.is_array()) fail("capture.frames", "expected a list of frame numbers");
            for (size_t i = 0; i < fr.size(); ++i)
                s.captureFrames.push_back(integer(fr[i], index("capture.frames", i), 0, kMaxFrame));
        }
        if (v.contains("dir")) {
            s.captureDir = text(v["dir"], "capture.dir");
            if (s.captureDir.empty()) fail("capture.dir", "empty");
        }
    }
    if (root.contains("probes")) {
        const json& v = root["probes"];
        if (!v.is_array()) fail("probes", "expected a list of [x, y]");
        for (size_t i = 0; i < v.size(); ++i) {
            std::string f = index("probes", i);
            if (!v[i].is_array() || v[i].size() != 2) fail(f, "expected [x, y]");
            // Pixel positions count from 0, so 16383 is the last one in the widest image
            // system.max_width allows. The range also makes the casts to 32 bits lossless.
            s.probes.emplace_back(static_cast<int32_t>(integer(v[i][0], index(f, 0), 0, 16383)),
                                  static_cast<int32_t>(integer(v[i][1], index(f, 1), 0, 16383)));
        }
    }
    if (root.contains("prediction")) parsePrediction(root["prediction"], s);
    if (root.contains("log")) {
        s.logPath = text(root["log"], "log");
        if (s.logPath.empty()) fail("log", "empty");
    }
    if (root.contains("stop_after_frames"))
        s.stopAfterFrames = integer(root["stop_after_frames"], "stop_after_frames", 1, kMaxFrame);
    if (root.contains("instance_lost_frame"))
        s.instanceLostFrame = integer(root["instance_lost_frame"], "instance_lost_frame", 0, kMaxFrame);
    // Opens the recording's files, which happens only once every other section has passed its
    // checks.
    if (root.contains("replay")) parseReplay(root["replay"], s);
    // The world is read frame by frame in order; events of one frame keep the
    // order the file gives them.
    std::stable_sort(s.events.begin(), s.events.end(),
                     [](const ScenarioEvent& a, const ScenarioEvent& b) { return a.frame < b.frame; });
}

}  // namespace

// Used whole when no scenario file is named, and by parseScenario as the source of the values a
// file leaves out.
Scenario defaultScenario() {
    Scenario s;
    s.hands[0].position = {-0.2, 1.1, -0.35};
    s.hands[1].position = {0.2, 1.1, -0.35};
    for (int h = 0; h < 2; ++h) {
        s.hands[h].jitterMm = 0.3;
        // Gives the hands different seeds, 1 for the left and 2 for the right.
        s.hands[h].seed = static_cast<uint64_t>(h + 1);
    }
    // Frames at 90 Hz: A at 2 s; the test then waits 300 frames and records 301,
    // so it reports near frame 781; 5 s later the right controller moves 5 cm.
    s.events.push_back({180, EventKind::Press, "/user/hand/right/input/a/click", 0, false});
    // 18 frames after the press, which is 0.2 s at 90 Hz. These events do not pass through the
    // sort in parseInto, so they must be added here in frame order.
    s.events.push_back({198, EventKind::Release, "/user/hand/right/input/a/click", 0, false});
    // 5 s at 90 Hz is 450 frames, and 781 + 450 = 1231. The 5 cm are z going from -0.35 to -0.40.
    s.hands[1].path.push_back({1231, {0.2, 1.1, -0.40}});
    return s;
}

// Gives the scenario, or nothing with the reason in error. On success error is left untouched,
// which loadScenarioFromEnvironment relies on when it tests it afterwards. The file name is not
// opened here; it is kept in the scenario and used to place a relative recording folder.
std::optional<Scenario> parseScenario(const std::string& content, const std::string& file, std::string& error) {
    Scenario s = defaultScenario();
    // A file describes its own world: none of the demonstration's events, moves
    // or jitter carry over into it.
    s.events.clear();
    // Clears the path, jitter and seeds, but the positions with them, so the two resting places
    // have to be set again below.
    for (auto& h : s.hands) h = HandScenario{};
    s.hands[0].position = {-0.2, 1.1, -0.35};
    s.hands[1].position = {0.2, 1.1, -0.35};
    // Must be set before parseInto, because parseReplay resolves a relative folder against it.
    s.file = file;
    try {
        parseInto(parseJson(content), s);
    } catch (const ScenarioError& e) {
        error = e.field + ": " + e.problem;
        return std::nullopt;
    } catch (const json::exception& e) {
        // parseJson already turns syntax errors and numbers out of range into ScenarioError; this
        // catches any other exception of the json library, so that none reaches the caller.
        error = std::string("(top level): ") + e.what();
        return std::nullopt;
    }
    return s;
}

namespace {

constexpr uintmax_t kMaxScenarioBytes = uintmax_t{64} << 20;

// The file's text. What is not a regular file is refused before it is opened
// (a FIFO without a writer would block, a directory reads as nothing), and so
// is a file over 64 MiB, also one that grows while it is read.
std::optional<std::string> readScenarioFile(const std::string& file, std::string& error) {
    std::error_code ec;
    // Follows symbolic links, so a link to a regular file is accepted.
    const auto status = std::filesystem::status(file, ec);
    if (ec || !std::filesystem::exists(status)) {
        // The system's reason is added only when there is one.
        error = "(file): cannot be read" + (ec ? ": " + ec.message() : std::string());
        return std::nullopt;
    }
    if (!std::filesystem::is_regular_file(status)) {
        error = "(file): not a regular file";
        return std::nullopt;
    }
    const uintmax_t size = std::filesystem::file_size(file, ec);
    // Refuses a large file before reading any of it. If the size cannot be had, that is no fault
    // yet: the loop below keeps to the same limit by counting.
    if (!ec && size > kMaxScenarioBytes) {
        error = "(file): larger than 64 MiB";
        return std::nullopt;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        error = "(file): cannot be read";
        return std::nullopt;
    }
    std::string text;
    char chunk[1 << 16];
    // The last read is usually short, which makes the stream report failure though it delivered
    // bytes, so the count is asked too. A file of 70000 bytes gives 65536, then 4464 with failure,
    // then 0, which ends the loop.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        text.append(chunk, static_cast<size_t>(in.gcount()));
        // Tested after each chunk, so the text never grows more than one chunk past the limit.
        if (text.size() > kMaxScenarioBytes) {
            error = "(file): larger than 64 MiB";
            return std::nullopt;
        }
    }
    // Tells a read error from the plain end of the file; without it the part read so far would be
    // parsed as if it were the whole.
    if (in.bad()) {
        error = "(file): cannot be read";
        return std::nullopt;
    }
    return text;
}

// One line, of a length a terminal shows: fields and JSON errors may quote
// whatever the file holds.
std::string oneLine(std::string text) {
    // Counted in bytes and without the three dots, so a cut text is 403 long.
    constexpr size_t kMost = 400;
    if (text.size() > kMost) text = text.substr(0, kMost) + "...";
    for (char& c : text) {
        // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 text, would be
        // negative, count as below 0x20 and be blanked. Line breaks and escape codes do become
        // spaces, so the message stays on one line.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    }
    return text;
}

}  // namespace

// Gives nothing when a scenario is named but cannot be used; it does not fall back to the default
// one. The quiet flag drops only the message, not the failure.
std::optional<Scenario> loadScenarioFromEnvironment(bool quiet) {
    const char* name = std::getenv("SIMXR_SCENARIO");
    if (name == nullptr || name[0] == 0) return defaultScenario();
    std::string file = name;
    std::string error;
    std::optional<Scenario> s;
    // If the read fails, s stays empty and error holds the reason. If both steps succeed, error is
    // still empty, and the checks below use it to record their own findings.
    if (auto text = readScenarioFile(file, error)) s = parseScenario(*text, file, error);
    if (s) {
        // Where the runtime will write must be writable now, not at the first frame.
        if (!s->logPath.empty()) {
            // The folder of the log file: "run.log" gives ".", "out/run.log" gives "out", and
            // "/run.log" gives an empty string, which is then made "/".
            std::string dir =
                s->logPath.find('/') == std::string::npos ? "." : s->logPath.substr(0, s->logPath.rfind('/'));
            if (dir.empty()) dir = "/";
            if (access(dir.c_str(), W_OK) != 0) error = "log: cannot write into " + dir;
        }
        // The capture folder matters only when frames are to be captured. Testing error first
        // keeps a fault of the log from being overwritten by this one.
        if (error.empty() && !s->captureFrames.empty() && access(s->captureDir.c_str(), W_OK) != 0) {
            error = "capture.dir: cannot write into " + s->captureDir;
        }
        // Either fault makes the whole scenario unusable, so the caller gets nothing and the
        // message below is printed.
        if (!error.empty()) s.reset();
    }
    if (!s && !quiet) std::fprintf(stderr, "simxr: scenario %s: %s\n", file.c_str(), oneLine(error).c_str());
    return s;
}

// Compares the name with every XrResult the OpenXR headers list, exactly and with case, and gives
// nothing when none matches. The set of known names thus follows the headers the program is built
// with.
std::optional<XrResult> resultFromName(const std::string& name) {
// The list macro applies this to each name and value in turn, making one if statement per result;
// #n is the name as text.
#define SIMXR_RESULT_NAME(n, v) \
    if (name == #n) return static_cast<XrResult>(v);
    XR_LIST_ENUM_XrResult(SIMXR_RESULT_NAME)
#undef SIMXR_RESULT_NAME
        return std::nullopt;
}

}  // namespace simxr
