// The boundary every entry point of simxr passes: whatever an implementation
// throws stops there, is named on standard error and answers
// XR_ERROR_RUNTIME_FAILURE to the application.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "simxr/entry.h"

namespace {

using simxr::Fn;

// These stand where an implementation would. The entry templates take them as arguments, so each
// one gets an entry point of its own with the real signature.
XrResult throwsBadAlloc(simxr::Instance*, XrInstanceProperties*) { throw std::bad_alloc(); }
XrResult throwsSomething(simxr::Instance*, XrInstanceProperties*) { throw 42; }
XrResult throwsLogicError(const XrInstanceCreateInfo*, XrInstance*) { throw std::logic_error("broken"); }

// One row: a label for failure messages, the entry point to call, and the exact text it must write
// to standard error, newline included.
struct Thrown {
    const char* name;
    PFN_xrGetInstanceProperties entry;
    const char* line;
};

TEST(SimxrBoundary, NothingThrownInsideLeavesAnEntryPoint) {
    simxr::Instance* instance = nullptr;
    {
        auto made = std::make_unique<simxr::Instance>();
        // Ownership moves to the object table on the next line, so the plain pointer is taken
        // first; it is needed for the handle and for the removal at the end.
        instance = made.get();
        simxr::addObject(std::move(made));
    }
    const XrInstance handle = simxr::toHandle<XrInstance>(instance->handle);
    const Thrown cases[] = {
        {"std::bad_alloc",
         &simxr::ObjectEntry<PFN_xrGetInstanceProperties>::call<Fn::xrGetInstanceProperties, &throwsBadAlloc>,
         "simxr: xrGetInstanceProperties: internal error: std::bad_alloc\n"},
        {"not an exception class",
         &simxr::ObjectEntry<PFN_xrGetInstanceProperties>::call<Fn::xrGetInstanceProperties, &throwsSomething>,
         "simxr: xrGetInstanceProperties: internal error: unknown exception\n"},
    };
    for (const Thrown& t : cases) {
        XrInstanceProperties props{XR_TYPE_INSTANCE_PROPERTIES};
        ::testing::internal::CaptureStderr();
        // Standard error is captured around this one call, so the text compared below belongs to
        // this row alone.
        const XrResult r = t.entry(handle, &props);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, XR_ERROR_RUNTIME_FAILURE) << t.name;
        EXPECT_EQ(err, t.line) << t.name;
    }
    // The handle is looked up before the implementation runs.
    XrInstanceProperties props{XR_TYPE_INSTANCE_PROPERTIES};
    // throwsBadAlloc would have produced XR_ERROR_RUNTIME_FAILURE, so the invalid handle answer
    // shows that it was not reached.
    EXPECT_EQ(cases[0].entry(simxr::toHandle<XrInstance>(uint64_t{0xdead}), &props), XR_ERROR_HANDLE_INVALID);
    simxr::removeObject(instance->handle);

    // A global entry point takes no handle, so it works after the instance is removed. The
    // implementation throws before it looks at the null create info.
    auto global = &simxr::GlobalEntry<PFN_xrCreateInstance>::call<Fn::xrCreateInstance, &throwsLogicError>;
    XrInstance out = XR_NULL_HANDLE;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(global(nullptr, &out), XR_ERROR_RUNTIME_FAILURE);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "simxr: xrCreateInstance: internal error: broken\n");
}

// What a scenario's fault makes of the call behind the boundary: a code that
// tells of a finished call lets it run and stands in for its success only.
int g_runs = 0;
// Both implementations count their runs in g_runs, which tells a call that was replaced from one
// that ran and had its result replaced.
XrResult succeeds(simxr::Instance*, XrInstanceProperties*) {
    ++g_runs;
    return XR_SUCCESS;
}
XrResult fails(simxr::Instance*, XrInstanceProperties*) {
    ++g_runs;
    return XR_ERROR_VALIDATION_FAILURE;
}

// One row: the injected result, the implementation behind the entry point, the answer the
// application must see and how often the implementation must have run.
struct FaultedCall {
    XrResult fault;
    PFN_xrGetInstanceProperties entry;
    XrResult answer;
    int runs;
};

TEST(SimxrBoundary, FaultsStandInForTheCallOrForItsSuccess) {
    auto* ok = &simxr::ObjectEntry<PFN_xrGetInstanceProperties>::call<Fn::xrGetInstanceProperties, &succeeds>;
    auto* bad = &simxr::ObjectEntry<PFN_xrGetInstanceProperties>::call<Fn::xrGetInstanceProperties, &fails>;
    // An error or XR_TIMEOUT_EXPIRED replaces the call, so there are 0 runs.
    // XR_SESSION_LOSS_PENDING and XR_FRAME_DISCARDED come after a run, so 1. In the last row the
    // implementation fails by itself and its own error wins over the fault.
    const FaultedCall cases[] = {
        {XR_ERROR_RUNTIME_FAILURE, ok, XR_ERROR_RUNTIME_FAILURE, 0},    {XR_TIMEOUT_EXPIRED, ok, XR_TIMEOUT_EXPIRED, 0},
        {XR_SESSION_LOSS_PENDING, ok, XR_SESSION_LOSS_PENDING, 1},      {XR_FRAME_DISCARDED, ok, XR_FRAME_DISCARDED, 1},
        {XR_SESSION_LOSS_PENDING, bad, XR_ERROR_VALIDATION_FAILURE, 1},
    };
    for (const FaultedCall& c : cases) {
        auto made = std::make_unique<simxr::Instance>();
        // Each row has its own instance with one fault, so a fault used up in one row cannot
        // affect the next.
        made->scenario.faults.push_back({Fn::xrGetInstanceProperties, c.fault, 1});
        simxr::Instance* instance = made.get();
        simxr::addObject(std::move(made));
        const XrInstance handle = simxr::toHandle<XrInstance>(instance->handle);
        XrInstanceProperties props{XR_TYPE_INSTANCE_PROPERTIES};
        // The counter is shared by all rows and has to start at zero. It is compared before the
        // second call, which runs succeeds and raises it again.
        g_runs = 0;
        EXPECT_EQ(c.entry(handle, &props), c.answer) << c.fault;
        EXPECT_EQ(g_runs, c.runs) << c.fault;
        // The second call is not the faulted one.
        EXPECT_EQ(ok(handle, &props), XR_SUCCESS) << c.fault;
        simxr::removeObject(instance->handle);
    }
}

}  // namespace
