// The names simxr's frame log and the recording layer give session states:
// the enumerant without its XR_SESSION_STATE_ prefix.
#pragma once

#include <openxr/openxr.h>
#include <openxr/openxr_reflection.h>

namespace openxr_shared {

// Null for a value outside the enumeration.
inline const char* sessionStateName(XrSessionState state) {
    switch (state) {
#define OPENXR_SHARED_STATE_CASE(name, value) \
    case value:                               \
        return &#name[sizeof "XR_SESSION_STATE_" - 1];
        XR_LIST_ENUM_XrSessionState(OPENXR_SHARED_STATE_CASE)
#undef OPENXR_SHARED_STATE_CASE
        default:
            return nullptr;
    }
}

}  // namespace openxr_shared
