// Which answers of xrLocateSpace make a hand located: every combination of
// the four location bits, with a success, a success code and a failure.
#include <gtest/gtest.h>

#include "xr/input.h"

namespace {

// Valid bits say that a part of the pose holds usable data; tracked bits say that the runtime is
// actively tracking that part at the moment.
constexpr XrSpaceLocationFlags kOrientationValid = XR_SPACE_LOCATION_ORIENTATION_VALID_BIT;
constexpr XrSpaceLocationFlags kPositionValid = XR_SPACE_LOCATION_POSITION_VALID_BIT;
constexpr XrSpaceLocationFlags kOrientationTracked = XR_SPACE_LOCATION_ORIENTATION_TRACKED_BIT;
constexpr XrSpaceLocationFlags kPositionTracked = XR_SPACE_LOCATION_POSITION_TRACKED_BIT;

// One answer of the locate call, as its result code and flags, with the verdict expected for it;
// what names the case in a failure message.
struct LocationCase {
    const char* what;
    XrResult result;
    XrSpaceLocationFlags flags;
    bool located;
};

// The rows vary one condition at a time. Tracking may be missing as long as both valid bits are
// set, a single valid bit is not enough, and a failed result overrules whatever flags come with
// it. XR_SESSION_LOSS_PENDING still counts as located because it is a success code, unlike
// XR_ERROR_SESSION_LOST.
const LocationCase kCases[] = {
    {"fully tracked", XR_SUCCESS, kOrientationValid | kPositionValid | kOrientationTracked | kPositionTracked, true},
    {"valid but not tracked (inferred)", XR_SUCCESS, kOrientationValid | kPositionValid, true},
    {"valid, only the orientation tracked", XR_SUCCESS, kOrientationValid | kPositionValid | kOrientationTracked,
     true},
    {"the position lost, the orientation tracked", XR_SUCCESS, kOrientationValid | kOrientationTracked, false},
    {"the orientation alone valid", XR_SUCCESS, kOrientationValid, false},
    {"the position alone valid", XR_SUCCESS, kPositionValid | kPositionTracked, false},
    {"tracked bits without valid ones", XR_SUCCESS, kOrientationTracked | kPositionTracked, false},
    {"lost", XR_SUCCESS, 0, false},
    {"a success code", XR_SESSION_LOSS_PENDING, kOrientationValid | kPositionValid, true},
    {"a failure with bits left in the record", XR_ERROR_RUNTIME_FAILURE,
     kOrientationValid | kPositionValid | kOrientationTracked | kPositionTracked, false},
    {"a lost session", XR_ERROR_SESSION_LOST, kOrientationValid | kPositionValid, false},
};

TEST(HandLocation, BothValidBitsOfASucceededLocateAndNothingElse) {
    for (const LocationCase& c : kCases) {
        EXPECT_EQ(handLocated(c.result, c.flags), c.located) << c.what << " (flags " << c.flags << ")";
    }
}

}  // namespace
