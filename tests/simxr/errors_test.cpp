// What the runtime answers to wrong handles, wrong structure types, short
// buffers, bad paths and bindings, calls out of order, and injected faults.
// The core validation layer stays off here: it would answer first.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <tuple>

#include "client.h"

namespace simxr_test {
namespace {

using nlohmann::json;

// The runtime's own answers: the core validation layer would answer first.
struct Fixture : ScenarioClient {
    // Only the OpenXR layer is turned off. The other options keep their defaults, so Vulkan
    // validation stays on and destroyExpectingSilence still has a layer to listen to. The extra
    // JSON goes into the fast scenario before the client exists.
    explicit Fixture(const json& extra = json::object())
        : ScenarioClient(fastScenario(extra), {.xrValidation = false}) {}
};

// Each row passes one handle the runtime must not accept, while the other arguments stay usable,
// so XR_ERROR_HANDLE_INVALID can only be about that handle.
TEST(SimxrErrors, WrongAndDestroyedHandlesAreInvalid) {
    Fixture fx;
    Client& c = fx.client;
    ASSERT_NO_FATAL_FAILURE(c.startAll());
    // Created and destroyed at once, which gives a handle value that was good a moment ago. A
    // runtime that merely checks for a plausible value would still accept it.
    const XrSpace view = c.referenceSpace(XR_REFERENCE_SPACE_TYPE_VIEW);
    ASSERT_NE(view, XR_NULL_HANDLE);
    ASSERT_EQ(xrDestroySpace(view), XR_SUCCESS);
    // Non-null values that came from no create call. The runtime has to look them up among its
    // live objects rather than follow them as pointers.
    XrSpace bogusSpace = reinterpret_cast<XrSpace>(uint64_t{0xdead0000});
    XrSession bogusSession = reinterpret_cast<XrSession>(uint64_t{0xdead0010});
    // A space handle is not a session handle, nor the other way round.
    XrSession spaceAsSession = reinterpret_cast<XrSession>(c.stage);
    // The reverse mix-up: a live handle of the wrong kind. Being alive is not enough, the lookup
    // has to check the kind of object as well.
    XrSwapchain sessionAsSwapchain = reinterpret_cast<XrSwapchain>(c.session);
    XrSpaceLocation loc{XR_TYPE_SPACE_LOCATION};
    XrFrameState fs{XR_TYPE_FRAME_STATE};
    uint32_t index = 0;
    uint32_t n = 0;
    // The lambdas capture by reference and run in the loop below, not here. The locate calls pass
    // time 1 because OpenXR refuses times of zero or less with a different code, which would hide
    // the answer about the handle.
    const std::vector<std::pair<const char*, std::function<XrResult()>>> cases = {
        {"destroyed space", [&] { return xrLocateSpace(view, c.stage, 1, &loc); }},
        {"destroyed base space", [&] { return xrLocateSpace(c.stage, view, 1, &loc); }},
        {"destroy twice", [&] { return xrDestroySpace(view); }},
        {"made-up space", [&] { return xrLocateSpace(bogusSpace, c.stage, 1, &loc); }},
        {"made-up session", [&] { return xrWaitFrame(bogusSession, nullptr, &fs); }},
        {"space as session", [&] { return xrBeginFrame(spaceAsSession, nullptr); }},
        {"session as swapchain", [&] { return xrAcquireSwapchainImage(sessionAsSwapchain, nullptr, &index); }},
        {"null session", [&] { return xrEnumerateReferenceSpaces(XR_NULL_HANDLE, 0, &n, nullptr); }},
    };
    for (const auto& [what, call] : cases) EXPECT_EQ(call(), XR_ERROR_HANDLE_INVALID) << what;
}

// Every structure is filled in as a valid call would need it, except for its type field. The
// result can then not come from a bad value, a short array or a missing handle.
TEST(SimxrErrors, WrongStructureTypesFailValidation) {
    Fixture fx;
    Client& c = fx.client;
    ASSERT_NO_FATAL_FAILURE(c.startAll());
    XrSystemGetInfo gi{XR_TYPE_SYSTEM_GET_INFO};
    // The braces set the right type and this overwrites it. The form factor below is a supported
    // one, so the type is the sole thing wrong.
    gi.type = XR_TYPE_SESSION_BEGIN_INFO;
    gi.formFactor = XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY;
    XrSystemId sys = 0;
    XrInstanceProperties ip{XR_TYPE_SYSTEM_PROPERTIES};
    XrReferenceSpaceCreateInfo rci{XR_TYPE_ACTION_SPACE_CREATE_INFO};
    rci.referenceSpaceType = XR_REFERENCE_SPACE_TYPE_STAGE;
    // Value initialization leaves the orientation all zero, which is no unit quaternion. Without w
    // = 1 the call would have a bad pose as a second reason to fail.
    rci.poseInReferenceSpace.orientation.w = 1;
    XrSpace s = XR_NULL_HANDLE;
    XrSpaceLocation loc{XR_TYPE_VIEW};
    XrFrameState fs{XR_TYPE_FRAME_WAIT_INFO};
    XrActionsSyncInfo sync{XR_TYPE_ACTION_STATE_GET_INFO};
    XrActionStateBoolean bs{XR_TYPE_ACTION_STATE_FLOAT};
    // This input structure is correct and names a real boolean action. The row is about the output
    // structure `bs`, whose type says float.
    XrActionStateGetInfo agi{XR_TYPE_ACTION_STATE_GET_INFO};
    agi.action = c.startTest;
    // Two elements for the two views of stereo, passed with capacity 2, so the call cannot stop at
    // XR_ERROR_SIZE_INSUFFICIENT before it looks at the element types.
    std::vector<XrViewConfigurationView> views(2, {XR_TYPE_VIEW});
    // As many elements as the swapchain has images, for the same reason: the capacity is enough
    // and the element type is what remains to refuse.
    std::vector<XrSwapchainImageVulkanKHR> images(c.images.size(), {XR_TYPE_SWAPCHAIN_IMAGE_OPENGL_KHR});
    uint32_t n = 0;
    XrGraphicsRequirementsVulkanKHR req{XR_TYPE_GRAPHICS_REQUIREMENTS_OPENGL_KHR};
    const std::vector<std::pair<const char*, std::function<XrResult()>>> cases = {
        {"xrGetSystem", [&] { return xrGetSystem(c.instance, &gi, &sys); }},
        {"xrGetInstanceProperties", [&] { return xrGetInstanceProperties(c.instance, &ip); }},
        {"xrCreateReferenceSpace", [&] { return xrCreateReferenceSpace(c.session, &rci, &s); }},
        {"xrLocateSpace", [&] { return xrLocateSpace(c.handSpace[0], c.stage, 1, &loc); }},
        {"xrWaitFrame", [&] { return xrWaitFrame(c.session, nullptr, &fs); }},
        {"xrSyncActions", [&] { return xrSyncActions(c.session, &sync); }},
        {"xrGetActionStateBoolean", [&] { return xrGetActionStateBoolean(c.session, &agi, &bs); }},
        {"xrEnumerateViewConfigurationViews",
         [&] {
             return xrEnumerateViewConfigurationViews(c.instance, c.system, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO,
                                                      2, &n, views.data());
         }},
        {"xrEnumerateSwapchainImages",
         [&] {
             return xrEnumerateSwapchainImages(c.swapchain, static_cast<uint32_t>(images.size()), &n,
                                               reinterpret_cast<XrSwapchainImageBaseHeader*>(images.data()));
         }},
        {"xrGetVulkanGraphicsRequirementsKHR", [&] { return c.getRequirements(c.instance, c.system, &req); }},
    };
    for (const auto& [what, call] : cases) EXPECT_EQ(call(), XR_ERROR_VALIDATION_FAILURE) << what;
    // The refused xrCreateReferenceSpace must not have written a handle to its output.
    EXPECT_EQ(s, XR_NULL_HANDLE);
}

// Misuse the specification gives a result code of its own.
TEST(SimxrErrors, EachMisuseGetsItsSpecifiedResult) {
    Fixture fx;
    Client& c = fx.client;
    ASSERT_NO_FATAL_FAILURE(c.startAll());
    XrSystemId sys = 0;
    // The helpers in this test build a request that is valid apart from their arguments, so a
    // table row shows just the value that is wrong.
    auto system = [&](XrFormFactor f) {
        XrSystemGetInfo gi{XR_TYPE_SYSTEM_GET_INFO};
        gi.formFactor = f;
        return xrGetSystem(c.instance, &gi, &sys);
    };
    XrActionSet set = XR_NULL_HANDLE;
    auto actionSet = [&](const char* name, const char* localized) {
        XrActionSetCreateInfo si{XR_TYPE_ACTION_SET_CREATE_INFO};
        // The names are copied into fixed arrays inside the structure with no length check, so
        // rows added here must keep them short.
        std::strcpy(si.actionSetName, name);
        std::strcpy(si.localizedActionSetName, localized);
        return xrCreateActionSet(c.instance, &si, &set);
    };
    XrActionSet fresh = XR_NULL_HANDLE;
    ASSERT_EQ(actionSet("fresh", "Fresh"), XR_SUCCESS);
    // `set` is the output of each actionSet call, including the rows that run later. The good
    // handle is kept apart so that makeAction has a live set whatever those calls do to `set`.
    fresh = set;
    XrAction action = XR_NULL_HANDLE;
    auto makeAction = [&](const char* name, const char* localized) {
        XrActionCreateInfo ai{XR_TYPE_ACTION_CREATE_INFO};
        std::strcpy(ai.actionName, name);
        std::strcpy(ai.localizedActionName, localized);
        ai.actionType = XR_ACTION_TYPE_BOOLEAN_INPUT;
        return xrCreateAction(fresh, &ai, &action);
    };
    XrSwapchain sc = XR_NULL_HANDLE;
    // One sample, face, array layer and mip level at 16 by 16 is a plain request. What is left to
    // refuse is the format, the usage or the create flags, which are the parameters.
    auto swapchain = [&](int64_t format, XrSwapchainUsageFlags usage, XrSwapchainCreateFlags flags = 0) {
        XrSwapchainCreateInfo ci{XR_TYPE_SWAPCHAIN_CREATE_INFO};
        ci.createFlags = flags;
        ci.usageFlags = usage;
        ci.format = format;
        ci.sampleCount = 1;
        ci.width = ci.height = 16;
        ci.faceCount = ci.arraySize = ci.mipCount = 1;
        return xrCreateSwapchain(c.session, &ci, &sc);
    };
    const XrSwapchainUsageFlags color = XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT;
    // The expected code is part of the row because similar mistakes get different answers. An
    // empty name is XR_ERROR_NAME_INVALID, an empty localized name has a code of its own, and a
    // name with a space breaks the path format.
    const std::vector<std::tuple<const char*, std::function<XrResult()>, XrResult>> cases = {
        {"form factor outside the enumeration", [&] { return system(static_cast<XrFormFactor>(0x7777)); },
         XR_ERROR_FORM_FACTOR_UNSUPPORTED},
        {"handheld display", [&] { return system(XR_FORM_FACTOR_HANDHELD_DISPLAY); }, XR_ERROR_FORM_FACTOR_UNSUPPORTED},
        {"empty action set name", [&] { return actionSet("", "Empty"); }, XR_ERROR_NAME_INVALID},
        {"empty localized action set name", [&] { return actionSet("empty", ""); }, XR_ERROR_LOCALIZED_NAME_INVALID},
        {"action set name with a space", [&] { return actionSet("a set", "A Set"); }, XR_ERROR_PATH_FORMAT_INVALID},
        {"empty action name", [&] { return makeAction("", "Empty"); }, XR_ERROR_NAME_INVALID},
        {"empty localized action name", [&] { return makeAction("empty", ""); }, XR_ERROR_LOCALIZED_NAME_INVALID},
        {"format not listed", [&] { return swapchain(VK_FORMAT_R16G16B16A16_SFLOAT, color); },
         XR_ERROR_SWAPCHAIN_FORMAT_UNSUPPORTED},
        {"storage on sRGB", [&] { return swapchain(VK_FORMAT_R8G8B8A8_SRGB, XR_SWAPCHAIN_USAGE_UNORDERED_ACCESS_BIT); },
         XR_ERROR_FEATURE_UNSUPPORTED},
        {"colour usage on depth", [&] { return swapchain(VK_FORMAT_D32_SFLOAT, color); }, XR_ERROR_FEATURE_UNSUPPORTED},
        {"protected content",
         [&] { return swapchain(VK_FORMAT_R8G8B8A8_SRGB, color, XR_SWAPCHAIN_CREATE_PROTECTED_CONTENT_BIT); },
         XR_ERROR_FEATURE_UNSUPPORTED},
    };
    // Comparing the names instead of the numbers makes a failed expectation print readable result
    // codes.
    for (const auto& [what, call, want] : cases) EXPECT_EQ(resultName(call()), resultName(want)) << what;
    // None of the refused swapchain rows may have handed out a handle.
    EXPECT_EQ(sc, XR_NULL_HANDLE);
}

// Submissions xrEndFrame must refuse, each a change to one valid submission:
// a projection layer of both eyes and a quad, in the stage.
struct Submission {
    // The structures here point at each other: projection.views at this array, `layers` at
    // projection and quad. A copy would still point into the original, so a Submission is built in
    // place and passed by reference.
    XrCompositionLayerProjectionView views[2];
    XrCompositionLayerProjection projection{XR_TYPE_COMPOSITION_LAYER_PROJECTION};
    XrCompositionLayerQuad quad{XR_TYPE_COMPOSITION_LAYER_QUAD};
    std::vector<const XrCompositionLayerBaseHeader*> layers;
    XrFrameEndInfo info{XR_TYPE_FRAME_END_INFO};

    Submission(const Client& c, XrTime displayTime) {
        // The full image at array layer 0. Since it fills the swapchain exactly, moving it by one
        // pixel or growing it by one already puts it outside.
        const XrSwapchainSubImage whole{
            c.swapchain, {{0, 0}, {static_cast<int32_t>(c.width), static_cast<int32_t>(c.height)}}, 0};
        for (uint32_t eye = 0; eye < 2; ++eye) {
            views[eye] = {XR_TYPE_COMPOSITION_LAYER_PROJECTION_VIEW};
            views[eye].pose.orientation.w = 1;
            // Angles in radians in the order left, right, up, down: a symmetric view of about 40
            // degrees to each side.
            views[eye].fov = {-0.7f, 0.7f, 0.7f, -0.7f};
            views[eye].subImage = whole;
            // Each eye reads its own array layer, 0 for the left and 1 for the right, so the
            // swapchain needs two layers and index 2 is the first one past the end.
            views[eye].subImage.imageArrayIndex = eye;
        }
        projection.space = c.stage;
        projection.viewCount = 2;
        projection.views = views;
        quad.space = c.stage;
        quad.eyeVisibility = XR_EYE_VISIBILITY_BOTH;
        quad.subImage = whole;
        quad.pose.orientation.w = 1;
        quad.size = {1, 1};
        layers = {reinterpret_cast<const XrCompositionLayerBaseHeader*>(&projection),
                  reinterpret_cast<const XrCompositionLayerBaseHeader*>(&quad)};
        info.displayTime = displayTime;
        info.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
    }
    // Count and pointer are taken here and not in the constructor because a change may resize
    // `layers`. Growing it from 2 to 17 entries can move its storage, and a pointer stored earlier
    // would dangle.
    XrResult end(XrSession session) {
        info.layerCount = static_cast<uint32_t>(layers.size());
        info.layers = layers.data();
        return xrEndFrame(session, &info);
    }
};

// Runs one frame per row in a single session. This also shows that a refused submission leaves the
// session able to go on with the next frame.
TEST(SimxrErrors, BadFrameSubmissionsGetTheirResults) {
    Fixture fx;
    Client& c = fx.client;
    ASSERT_NO_FATAL_FAILURE(c.startAll());
    ASSERT_TRUE(c.runUntil(XR_SESSION_STATE_FOCUSED));
    c.frame();  // the swapchain has a released image from here on
    // A second swapchain whose images are never acquired or released. It is valid in itself, and a
    // layer that uses it has nothing to show.
    XrSwapchain unreleased = XR_NULL_HANDLE;
    XrSwapchainCreateInfo ci{XR_TYPE_SWAPCHAIN_CREATE_INFO};
    ci.usageFlags = XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT;
    ci.format = VK_FORMAT_R8G8B8A8_SRGB;
    ci.sampleCount = ci.faceCount = ci.arraySize = ci.mipCount = 1;
    ci.width = ci.height = 16;
    ASSERT_EQ(xrCreateSwapchain(c.session, &ci, &unreleased), XR_SUCCESS);
    const int32_t w = static_cast<int32_t>(c.width), h = static_cast<int32_t>(c.height);
    // Just the common header with the cube type, without the fields of a cube layer. The row
    // expects the runtime to turn it down by its type, before it reads further.
    const XrCompositionLayerBaseHeader cube{XR_TYPE_COMPOSITION_LAYER_CUBE_KHR};
    // Each function spoils one thing in a fresh valid submission. With a width of 64, for example,
    // offset x = 1 makes the rectangle end at 65. The layer limit row grows the list from 2 to 17
    // by repeating the quad. The unchanged submission comes last and must pass, which shows that
    // the refusals came from the changes.
    const std::vector<std::tuple<const char*, std::function<void(Submission&)>, XrResult>> cases = {
        {"rectangle past the right edge", [&](Submission& s) { s.views[1].subImage.imageRect.offset.x = 1; },
         XR_ERROR_SWAPCHAIN_RECT_INVALID},
        {"rectangle past the bottom", [&](Submission& s) { s.quad.subImage.imageRect.extent.height = h + 1; },
         XR_ERROR_SWAPCHAIN_RECT_INVALID},
        {"rectangle at a negative offset", [&](Submission& s) { s.views[0].subImage.imageRect.offset.y = -1; },
         XR_ERROR_SWAPCHAIN_RECT_INVALID},
        {"negatively sized rectangle", [&](Submission& s) { s.views[0].subImage.imageRect.extent.width = -w; },
         XR_ERROR_SWAPCHAIN_RECT_INVALID},
        {"empty rectangle",
         [&](Submission& s) {
             s.quad.subImage.imageRect.extent = {0, 0};
         },
         XR_ERROR_SWAPCHAIN_RECT_INVALID},
        {"null layer", [&](Submission& s) { s.layers[1] = nullptr; }, XR_ERROR_LAYER_INVALID},
        {"layer of an extension not enabled", [&](Submission& s) { s.layers[1] = &cube; }, XR_ERROR_LAYER_INVALID},
        {"swapchain with no image released", [&](Submission& s) { s.quad.subImage.swapchain = unreleased; },
         XR_ERROR_LAYER_INVALID},
        {"more layers than the system's maximum", [&](Submission& s) { s.layers.resize(17, s.layers[1]); },
         XR_ERROR_LAYER_LIMIT_EXCEEDED},
        {"view pose not a unit quaternion", [&](Submission& s) { s.views[1].pose.orientation.w = 2; },
         XR_ERROR_POSE_INVALID},
        {"quad pose not a unit quaternion",
         [&](Submission& s) {
             // A quaternion of length 0, where the projection row has one of length 2. Both lie
             // outside unit length, on either side of it.
             s.quad.pose.orientation = {0, 0, 0, 0};
         },
         XR_ERROR_POSE_INVALID},
        {"one view of two", [&](Submission& s) { s.projection.viewCount = 1; }, XR_ERROR_VALIDATION_FAILURE},
        {"array layer past the image's", [&](Submission& s) { s.views[1].subImage.imageArrayIndex = 2; },
         XR_ERROR_VALIDATION_FAILURE},
        {"layer in no space", [&](Submission& s) { s.projection.space = XR_NULL_HANDLE; }, XR_ERROR_HANDLE_INVALID},
        {"additive blending", [&](Submission& s) { s.info.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_ADDITIVE; },
         XR_ERROR_ENVIRONMENT_BLEND_MODE_UNSUPPORTED},
        {"no display time", [&](Submission& s) { s.info.displayTime = 0; }, XR_ERROR_TIME_INVALID},
        {"the valid submission itself", [&](Submission&) {}, XR_SUCCESS},
    };
    for (const auto& [what, change, want] : cases) {
        XrFrameState fs{XR_TYPE_FRAME_STATE};
        // Each pass needs its own wait: it allows the begin that follows and supplies the display
        // time the submission must carry.
        ASSERT_EQ(xrWaitFrame(c.session, nullptr, &fs), XR_SUCCESS) << what;
        // After a refused end the frame is still begun: this begin discards it.
        const XrResult begin = xrBeginFrame(c.session, nullptr);
        ASSERT_TRUE(begin == XR_SUCCESS || begin == XR_FRAME_DISCARDED) << what << ": " << resultName(begin);
        // Built anew on each pass, so that the change of one row does not leak into the next.
        Submission s(c, fs.predictedDisplayTime);
        change(s);
        EXPECT_EQ(resultName(s.end(c.session)), resultName(want)) << what;
    }
    // The client does not know this swapchain, so the test destroys it itself, and does so while
    // the session it belongs to still exists.
    EXPECT_EQ(xrDestroySwapchain(unreleased), XR_SUCCESS);
    c.destroyExpectingSilence();
}

// Follows the two-call pattern of OpenXR. Capacity 0 asks for the size, a capacity that is too
// small gives XR_ERROR_SIZE_INSUFFICIENT, and the buffers are filled with marks beforehand to show
// whether anything was written.
TEST(SimxrErrors, ShortBuffersAreNeverWrittenPast) {
    // The scenario fixes the extension string, so its length is known: 34 characters, or 35 with
    // the terminator.
    Fixture fx(json{{"system",
                     {{"recommended_width", 64},
                      {"recommended_height", 64},
                      {"instance_extensions", "VK_KHR_surface VK_KHR_xlib_surface"}}}});
    Client& c = fx.client;
    ASSERT_NO_FATAL_FAILURE(c.startAll());
    uint32_t n = 0;
    // Strings: the count includes the terminator; a short buffer is untouched.
    std::string buffer(64, 'x');
    // Capacity 0 with a null buffer is the question for the size and succeeds, unlike a capacity
    // that is above zero but too small.
    ASSERT_EQ(c.getInstanceExtensions(c.instance, c.system, 0, &n, nullptr), XR_SUCCESS);
    EXPECT_EQ(n, std::string("VK_KHR_surface VK_KHR_xlib_surface").size() + 1);
    // Capacity 34 holds all the characters but not the terminator, the closest a buffer can come
    // to being large enough. It must stay untouched, not be filled with a cut-off string.
    EXPECT_EQ(c.getInstanceExtensions(c.instance, c.system, n - 1, &n, buffer.data()), XR_ERROR_SIZE_INSUFFICIENT);
    EXPECT_EQ(buffer, std::string(64, 'x'));
    // Takes n as the refused call left it, so the needed size has to be 35 still after an error.
    ASSERT_EQ(c.getInstanceExtensions(c.instance, c.system, n, &n, buffer.data()), XR_SUCCESS);
    EXPECT_STREQ(buffer.c_str(), "VK_KHR_surface VK_KHR_xlib_surface");
    // The terminator is at index 34, so index 35 is the first byte past the stated capacity and
    // must keep its mark. The buffer itself is 64 long.
    EXPECT_EQ(buffer[n], 'x');
    // Arrays.
    int64_t formats[3] = {-1, -1, -1};
    // Room for two formats where the runtime lists more. The first element is checked afterwards
    // because a partial fill would show there.
    EXPECT_EQ(xrEnumerateSwapchainFormats(c.session, 2, &n, formats), XR_ERROR_SIZE_INSUFFICIENT);
    EXPECT_EQ(formats[0], -1);
    // Two elements exist but the call is told of one. That way both a partial fill and a write
    // past the capacity land in memory the test owns and can look at.
    XrViewConfigurationView one[2] = {{XR_TYPE_VIEW_CONFIGURATION_VIEW}, {XR_TYPE_VIEW_CONFIGURATION_VIEW}};
    EXPECT_EQ(
        xrEnumerateViewConfigurationViews(c.instance, c.system, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, 1, &n, one),
        XR_ERROR_SIZE_INSUFFICIENT);
    // Value initialization left these at zero, and a view that was written would carry the
    // scenario's recommended width.
    EXPECT_EQ(one[0].recommendedImageRectWidth, 0u);
    EXPECT_EQ(one[1].recommendedImageRectWidth, 0u);
    char path[8];
    std::memset(path, 'x', sizeof path);
    XrPath p = c.path("/user/hand/left");
    EXPECT_EQ(xrPathToString(c.instance, p, 8, &n, path), XR_ERROR_SIZE_INSUFFICIENT);
    // The path has 15 characters and a terminator, which makes 16, against the 8 bytes offered.
    // The needed size is reported although the call fails.
    EXPECT_EQ(n, 16u);
    EXPECT_EQ(std::string(path, 8), std::string(8, 'x'));
    ASSERT_TRUE(c.runUntil(XR_SESSION_STATE_FOCUSED));
    XrFrameState fs{XR_TYPE_FRAME_STATE};
    // Waited for just to get a display time at which the views can be located.
    ASSERT_EQ(xrWaitFrame(c.session, nullptr, &fs), XR_SUCCESS);
    XrViewLocateInfo li{XR_TYPE_VIEW_LOCATE_INFO};
    li.viewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
    li.displayTime = fs.predictedDisplayTime;
    li.space = c.stage;
    XrViewState vs{XR_TYPE_VIEW_STATE};
    XrView views[2] = {{XR_TYPE_VIEW}, {XR_TYPE_VIEW}};
    // A mark in the second view, which lies beyond the capacity of 1 given to the call.
    views[1].pose.position.x = 42;
    EXPECT_EQ(xrLocateViews(c.session, &li, &vs, 1, &n, views), XR_ERROR_SIZE_INSUFFICIENT);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(views[1].pose.position.x, 42);
}

// Paths, actions and suggested bindings belong to the instance, so this test creates neither a
// system, a Vulkan device nor a session.
TEST(SimxrErrors, PathsAndBindingsAreChecked) {
    Fixture fx;
    Client& c = fx.client;
    ASSERT_EQ(c.createInstance(), XR_SUCCESS);
    XrPath p = XR_NULL_PATH;
    // In order: nothing at all, no leading slash, the root alone, a trailing slash, an empty
    // component, an upper-case letter, a space, and components made of dots alone.
    for (const char* bad :
         {"", "user", "/", "/user/", "/user//hand", "/User/hand", "/user/hand left", "/user/..", "/user/./x"}) {
        EXPECT_EQ(xrStringToPath(c.instance, bad, &p), XR_ERROR_PATH_FORMAT_INVALID) << "'" << bad << "'";
    }
    // A slash and 256 letters make 257 characters, while XR_MAX_PATH_LENGTH is 256 and counts the
    // terminator. The characters are legal ones, so the length alone is at fault.
    std::string tooLong = "/" + std::string(XR_MAX_PATH_LENGTH, 'a');
    EXPECT_EQ(xrStringToPath(c.instance, tooLong.c_str(), &p), XR_ERROR_PATH_FORMAT_INVALID);
    // The same text must give the same path value in one instance, since applications compare
    // paths as numbers.
    XrPath a = c.path("/user/hand/left"), b = c.path("/user/hand/left");
    EXPECT_EQ(a, b);
    char text[32];
    uint32_t n = 0;
    EXPECT_EQ(xrPathToString(c.instance, 123456, sizeof text, &n, text), XR_ERROR_PATH_INVALID);
    // Bindings: the action set and actions of a small application.
    XrActionSetCreateInfo si{XR_TYPE_ACTION_SET_CREATE_INFO};
    std::strcpy(si.actionSetName, "set");
    std::strcpy(si.localizedActionSetName, "Set");
    XrActionSet set = XR_NULL_HANDLE;
    ASSERT_EQ(xrCreateActionSet(c.instance, &si, &set), XR_SUCCESS);
    // The second create repeats both names. It also gets the same `set` as its output, and the
    // actions below still need the first handle there, so a refused create has to leave it alone.
    EXPECT_EQ(xrCreateActionSet(c.instance, &si, &set), XR_ERROR_NAME_DUPLICATED);
    XrActionCreateInfo ai{XR_TYPE_ACTION_CREATE_INFO};
    std::strcpy(ai.actionName, "Bad Name");
    std::strcpy(ai.localizedActionName, "Button");
    ai.actionType = XR_ACTION_TYPE_BOOLEAN_INPUT;
    XrAction button = XR_NULL_HANDLE;
    EXPECT_EQ(xrCreateAction(set, &ai, &button), XR_ERROR_PATH_FORMAT_INVALID);
    std::strcpy(ai.actionName, "button");
    // Well formed as a path, so the string is accepted, but a subaction path has to be a top-level
    // one such as /user/hand/left. The refusal therefore comes from xrCreateAction.
    XrPath notTopLevel = c.path("/user/hand/left/input");
    ai.countSubactionPaths = 1;
    ai.subactionPaths = &notTopLevel;
    EXPECT_EQ(xrCreateAction(set, &ai, &button), XR_ERROR_PATH_UNSUPPORTED);
    // The structure is used again. With the subaction path taken out, the same name and type
    // succeed, which pins the refusal before on that path.
    ai.countSubactionPaths = 0;
    ai.subactionPaths = nullptr;
    ASSERT_EQ(xrCreateAction(set, &ai, &button), XR_SUCCESS);
    // Suggests one binding for the one action. No action set is ever attached to a session here,
    // so a profile may be suggested again and again; after attaching, OpenXR refuses further
    // suggestions.
    auto suggest = [&](const char* profile, const char* binding) {
        XrActionSuggestedBinding sb{button, c.path(binding)};
        XrInteractionProfileSuggestedBinding s{XR_TYPE_INTERACTION_PROFILE_SUGGESTED_BINDING};
        s.interactionProfile = c.path(profile);
        s.countSuggestedBindings = 1;
        s.suggestedBindings = &sb;
        return xrSuggestInteractionProfileBindings(c.instance, &s);
    };
    const char* touch = "/interaction_profiles/oculus/touch_controller";
    EXPECT_EQ(suggest(touch, "/user/hand/right/input/a/click"), XR_SUCCESS);
    EXPECT_EQ(suggest(touch, "/user/hand/right/input/trigger"), XR_SUCCESS);  // an identifier, its components resolved
    EXPECT_EQ(suggest(touch, "/user/hand/left/input/a/click"), XR_ERROR_PATH_UNSUPPORTED);  // A is on the right
    EXPECT_EQ(suggest(touch, "/user/hand/right/input/trackpad/x"), XR_ERROR_PATH_UNSUPPORTED);
    // A trackpad component is refused for the touch controller above but accepted here: what
    // counts is whether the named profile has the input, not whether the path is well formed.
    EXPECT_EQ(suggest("/interaction_profiles/valve/index_controller", "/user/hand/left/input/trackpad/x"), XR_SUCCESS);
    EXPECT_EQ(suggest("/interaction_profiles/khr/simple_controller", "/user/hand/left/input/a/click"),
              XR_ERROR_PATH_UNSUPPORTED);
    // An unknown profile is answered like an unknown input, by XR_ERROR_PATH_UNSUPPORTED, as its
    // path is well formed.
    EXPECT_EQ(suggest("/interaction_profiles/acme/nothing", "/user/hand/left/input/a/click"),
              XR_ERROR_PATH_UNSUPPORTED);
}

TEST(SimxrErrors, SessionBeforeGraphicsRequirementsIsRefused) {
    Fixture fx;
    Client& c = fx.client;
    ASSERT_EQ(c.createInstance(), XR_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(c.getSystem());
    // The argument leaves out the graphics requirements query, which an application must make
    // before it creates a session. The Vulkan instance and device are otherwise set up as usual.
    ASSERT_NO_FATAL_FAILURE(c.createVulkan(false));
    EXPECT_EQ(c.createSession(), XR_ERROR_GRAPHICS_REQUIREMENTS_CALL_MISSING);
    EXPECT_EQ(c.session, XR_NULL_HANDLE);
    XrGraphicsRequirementsVulkanKHR req{XR_TYPE_GRAPHICS_REQUIREMENTS_VULKAN_KHR};
    // This call makes up for the missing query, and the same createSession then succeeds further
    // down.
    ASSERT_EQ(c.getRequirements(c.instance, c.system, &req), XR_SUCCESS);
    EXPECT_EQ(req.minApiVersionSupported, XR_MAKE_VERSION(1, 0, 0));
    EXPECT_EQ(req.maxApiVersionSupported, XR_MAKE_VERSION(1, 3, 0));
    // No graphics binding at all: the device is missing.
    XrSessionCreateInfo ci{XR_TYPE_SESSION_CREATE_INFO};
    ci.systemId = c.system;
    XrSession s = XR_NULL_HANDLE;
    // With the requirements now queried, the next gap is reported: nothing is chained to the
    // create info, so there is no Vulkan device to use.
    EXPECT_EQ(xrCreateSession(c.instance, &ci, &s), XR_ERROR_GRAPHICS_DEVICE_INVALID);
    // An id the runtime did not give out. The graphics binding is still missing here, so the
    // answer also shows that the system is checked before the device.
    ci.systemId = c.system + 1;
    EXPECT_EQ(xrCreateSession(c.instance, &ci, &s), XR_ERROR_SYSTEM_INVALID);
    // Succeeds after three refusals, so a failed create does not use up the runtime's one session.
    // The next call finds it taken.
    EXPECT_EQ(c.createSession(), XR_SUCCESS);
    EXPECT_EQ(c.createSession(), XR_ERROR_LIMIT_REACHED);
}

TEST(SimxrErrors, ScenarioNamesAnotherGpuThatIsNotThere) {
    // Relies on the machine having no GPU at this index. The scenario is read without complaint
    // and the mistake comes out when the runtime is asked for the device.
    Fixture fx(json{{"system", {{"physical_device_index", 3}}}});
    Client& c = fx.client;
    ASSERT_EQ(c.createInstance(), XR_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(c.getSystem());
    // A bare Vulkan instance, without application info, layers or extensions, is enough because
    // the test does nothing but ask which GPU to use.
    VkInstanceCreateInfo ici{};
    ici.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    ASSERT_EQ(vkCreateInstance(&ici, nullptr, &c.vkInstance), VK_SUCCESS);
    VkPhysicalDevice pd = VK_NULL_HANDLE;
    EXPECT_EQ(c.getGraphicsDevice(c.instance, c.system, c.vkInstance, &pd), XR_ERROR_RUNTIME_FAILURE);
}

struct FaultCase {
    const char* function;
    int call;  // 0: every call
    const char* result;
};
// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter of a
// failed test, so it must stay in the namespace of FaultCase.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.function << " call " << c.call; }

class SimxrFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(SimxrFaults, InjectedFaultComesAtItsCall) {
    const FaultCase& fc = GetParam();
    json fault = {{"function", fc.function}, {"result", fc.result}};
    // The key is left out for 0, because a fault without a call number applies to every call.
    if (fc.call > 0) fault["call"] = fc.call;
    Fixture fx(json{{"faults", {fault}}});
    Client& c = fx.client;
    ASSERT_EQ(c.createInstance(), XR_SUCCESS);
    // The function under test is chosen by its name. A new row for another function needs a branch
    // here, or the test fails at the end of the chain instead of passing without a check.
    std::function<XrResult()> call;
    const std::string f = fc.function;
    XrPath p = XR_NULL_PATH;
    if (f == "xrStringToPath") {
        call = [&] { return xrStringToPath(c.instance, "/user/hand/left", &p); };
    } else if (f == "xrGetSystem") {
        call = [&] {
            XrSystemGetInfo gi{XR_TYPE_SYSTEM_GET_INFO};
            gi.formFactor = XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY;
            return xrGetSystem(c.instance, &gi, &c.system);
        };
    } else {
        FAIL() << "no call for " << f;
    }
    // Turns the result named in the row into its code. A name not listed here would be compared
    // with XR_ERROR_RUNTIME_FAILURE, so a row with a new result needs a line of its own.
    XrResult want = XR_ERROR_RUNTIME_FAILURE;
    if (std::string(fc.result) == "XR_ERROR_FORM_FACTOR_UNAVAILABLE") want = XR_ERROR_FORM_FACTOR_UNAVAILABLE;
    if (std::string(fc.result) == "XR_ERROR_TIME_INVALID") want = XR_ERROR_TIME_INVALID;
    std::vector<XrResult> got;
    // Counting starts with the instance, so createInstance must not have called the function
    // already. All four calls are made before the check, whatever they return.
    for (int i = 0; i < 4; ++i) got.push_back(call());
    for (int i = 0; i < 4; ++i) {
        // Calls count from 1 and i from 0. A fault at call 2 makes got[1] fail while got[0],
        // got[2] and got[3] succeed, so it fires once and does not stick.
        const bool faulty = fc.call == 0 || fc.call == i + 1;
        EXPECT_EQ(got[i], faulty ? want : XR_SUCCESS) << "call " << i + 1;
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, SimxrFaults,
                         ::testing::Values(FaultCase{"xrStringToPath", 2, "XR_ERROR_RUNTIME_FAILURE"},
                                           FaultCase{"xrStringToPath", 0, "XR_ERROR_RUNTIME_FAILURE"},
                                           FaultCase{"xrGetSystem", 3, "XR_ERROR_FORM_FACTOR_UNAVAILABLE"}));

// Faults on the frame loop, counted from the session's first frame.
TEST(SimxrErrors, FrameLoopFaultsComeAtTheirCalls) {
    // Each function has its own count: the fifth wait, the seventh end and the first session begin
    // are independent of each other.
    Fixture fx(json{{"faults",
                     {{{"function", "xrWaitFrame"}, {"result", "XR_ERROR_RUNTIME_FAILURE"}, {"call", 5}},
                      {{"function", "xrEndFrame"}, {"result", "XR_ERROR_TIME_INVALID"}, {"call", 7}},
                      {{"function", "xrBeginSession"}, {"result", "XR_ERROR_RUNTIME_FAILURE"}, {"call", 1}}}}});
    Client& c = fx.client;
    ASSERT_NO_FATAL_FAILURE(c.startAll());
    // Takes the READY event and tries to begin the session, which uses up the injected
    // xrBeginSession fault.
    c.pumpEvents();
    EXPECT_FALSE(c.running);  // the first begin failed
    XrSessionBeginInfo bi{XR_TYPE_SESSION_BEGIN_INFO};
    bi.primaryViewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
    // No second READY event is awaited, so the test begins the session by hand. This works because
    // the failed begin left it ready.
    ASSERT_EQ(xrBeginSession(c.session, &bi), XR_SUCCESS);
    // The client sets this flag when it begins the session itself. Here it did not, so the test
    // has to keep it in step.
    c.running = true;
    std::vector<XrResult> waits, ends;
    for (int i = 0; i < 10; ++i) {
        c.pumpEvents();
        Client::Frame f = c.frame();
        waits.push_back(f.wait);
        ends.push_back(f.end);
    }
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(waits[i], i == 4 ? XR_ERROR_RUNTIME_FAILURE : XR_SUCCESS) << "wait " << i + 1;
    }
    // The failed wait leaves its begin and end out of order; the seventh end is the injected one.
    EXPECT_EQ(ends[4], XR_ERROR_CALL_ORDER_INVALID);
    // The end refused at i = 4 counts as a call too: ends 1 to 7 belong to i = 0 to 6. Were it
    // left out of the count, the fault would come at i = 7.
    EXPECT_EQ(ends[6], XR_ERROR_TIME_INVALID);
    c.destroyExpectingSilence();
}

// A success code from a fault: XR_TIMEOUT_EXPIRED refuses the image wait,
// the codes that report on a finished call let it do its work first.
struct StatusFaultCase {
    const char* name;
    const char* function;
    const char* result;
    // What each step of one frame answers: wait, begin, acquire, image wait,
    // release, image wait, release, end.
    std::vector<XrResult> answers;
};
void PrintTo(const StatusFaultCase& c, std::ostream* os) { *os << c.name; }

class SimxrStatusFaults : public ::testing::TestWithParam<StatusFaultCase> {};

// Walks one frame step by step and compares each answer with the row. The steps after the fault
// tell whether the faulted call did its work, since a skipped call would put later ones out of
// order.
TEST_P(SimxrStatusFaults, AnswerTheCodeAndLeaveTheCallDoneOrUndone) {
    const StatusFaultCase& fc = GetParam();
    Fixture fx(json{{"faults", {{{"function", fc.function}, {"result", fc.result}, {"call", 1}}}}});
    Client& c = fx.client;
    ASSERT_NO_FATAL_FAILURE(c.startAll());
    // Begins the session without running a frame, so that the frame and image calls below are the
    // first of their kind and the fault at call 1 hits them.
    ASSERT_TRUE(c.pollUntilRunning());
    XrFrameState fs{XR_TYPE_FRAME_STATE};
    uint32_t index = 0;
    XrSwapchainImageWaitInfo wi{XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO};
    // With no time limit, XR_TIMEOUT_EXPIRED can come from the fault alone.
    wi.timeout = XR_INFINITE_DURATION;
    // The second wait and release serve two purposes. After an expired wait they are the retry
    // that must succeed; in the other rows the image is already released, so both must be out of
    // order.
    const std::vector<std::pair<const char*, std::function<XrResult()>>> steps = {
        {"xrWaitFrame", [&] { return xrWaitFrame(c.session, nullptr, &fs); }},
        {"xrBeginFrame", [&] { return xrBeginFrame(c.session, nullptr); }},
        {"xrAcquireSwapchainImage", [&] { return xrAcquireSwapchainImage(c.swapchain, nullptr, &index); }},
        {"xrWaitSwapchainImage", [&] { return xrWaitSwapchainImage(c.swapchain, &wi); }},
        {"xrReleaseSwapchainImage", [&] { return xrReleaseSwapchainImage(c.swapchain, nullptr); }},
        {"xrWaitSwapchainImage again", [&] { return xrWaitSwapchainImage(c.swapchain, &wi); }},
        {"xrReleaseSwapchainImage again", [&] { return xrReleaseSwapchainImage(c.swapchain, nullptr); }},
        {"xrEndFrame",
         [&] {
             // Submits no layers, so the end of the frame does not depend on what became of the
             // swapchain image.
             XrFrameEndInfo ei{XR_TYPE_FRAME_END_INFO};
             ei.displayTime = fs.predictedDisplayTime;
             ei.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
             return xrEndFrame(c.session, &ei);
         }},
    };
    // Both lists are matched by index. A row with too few answers would otherwise be read past its
    // end.
    ASSERT_EQ(steps.size(), fc.answers.size());
    for (size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(resultName(steps[i].second()), resultName(fc.answers[i])) << steps[i].first;
    }
    // Everything is torn down before the log is read. Its first entry must then show the frame as
    // begun and ended, even where a step answered with an unusual code.
    c.destroy();
    const std::vector<json> log = readLog(fx.logFile());
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(log[0]["begun"].get<bool>() && log[0]["ended"].get<bool>()) << log[0].dump();
}

// Short names keep the eight answers of a row readable side by side.
constexpr XrResult kOk = XR_SUCCESS, kOrder = XR_ERROR_CALL_ORDER_INVALID;
// In timeout_expired the fourth step answers the code, the release after it is refused, and the
// retried wait and release pass. In frame_discarded the begin reports the code but still begins
// the frame, so the end succeeds. The last argument names each test by its row, and such names may
// hold just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Codes, SimxrStatusFaults,
                         ::testing::Values(
                             // The image stays acquired and unwaited: its release is out of order
                             // until a wait succeeds.
                             StatusFaultCase{"timeout_expired",
                                             "xrWaitSwapchainImage",
                                             "XR_TIMEOUT_EXPIRED",
                                             {kOk, kOk, kOk, XR_TIMEOUT_EXPIRED, kOrder, kOk, kOk, kOk}},
                             StatusFaultCase{"frame_discarded",
                                             "xrBeginFrame",
                                             "XR_FRAME_DISCARDED",
                                             {kOk, XR_FRAME_DISCARDED, kOk, kOk, kOk, kOrder, kOrder, kOk}},
                             StatusFaultCase{"loss_pending_wait",
                                             "xrWaitFrame",
                                             "XR_SESSION_LOSS_PENDING",
                                             {XR_SESSION_LOSS_PENDING, kOk, kOk, kOk, kOk, kOrder, kOrder, kOk}},
                             StatusFaultCase{"loss_pending_end",
                                             "xrEndFrame",
                                             "XR_SESSION_LOSS_PENDING",
                                             {kOk, kOk, kOk, kOk, kOk, kOrder, kOrder, XR_SESSION_LOSS_PENDING}}),
                         [](const ::testing::TestParamInfo<StatusFaultCase>& i) { return std::string(i.param.name); });

// From the scenario's frame on, every call but the destroying ones and the
// names of results answers that the instance is lost; the frame before ends.
TEST(SimxrErrors, LostInstanceRefusesFrameAndEventCallsFromItsFrameOn) {
    constexpr int kLostFrame = 3;
    Fixture fx(json{{"instance_lost_frame", kLostFrame}});
    Client& c = fx.client;
    ASSERT_NO_FATAL_FAILURE(c.startAll());
    ASSERT_TRUE(c.pollUntilRunning());
    // Frames 0 to 2 must succeed and frames 3 and 4 must fail. The second lost frame shows that
    // the loss lasts, unlike a fault tied to one call.
    for (int i = 0; i < kLostFrame + 2; ++i) {
        const Client::Frame f = c.frame();
        const XrResult want = i < kLostFrame ? XR_SUCCESS : XR_ERROR_INSTANCE_LOST;
        EXPECT_EQ(resultName(f.wait), resultName(want)) << "wait of frame " << i;
        EXPECT_EQ(resultName(f.begin), resultName(want)) << "begin of frame " << i;
        EXPECT_EQ(resultName(f.end), resultName(want)) << "end of frame " << i;
    }
    // Events and swapchain images are not part of the wait, begin and end sequence, yet they must
    // report the loss as well.
    XrEventDataBuffer e{XR_TYPE_EVENT_DATA_BUFFER};
    EXPECT_EQ(resultName(xrPollEvent(c.instance, &e)), "XR_ERROR_INSTANCE_LOST");
    uint32_t index = 0;
    EXPECT_EQ(resultName(xrAcquireSwapchainImage(c.swapchain, nullptr, &index)), "XR_ERROR_INSTANCE_LOST");
    char name[XR_MAX_RESULT_STRING_SIZE] = {};
    // Naming a result still works, so an application can print why it is closing.
    EXPECT_EQ(xrResultToString(c.instance, XR_ERROR_INSTANCE_LOST, name), XR_SUCCESS);
    EXPECT_STREQ(name, "XR_ERROR_INSTANCE_LOST");
    // Destroying must work on a lost instance. Each handle is cleared after its call so that
    // destroy() does not destroy it a second time.
    EXPECT_EQ(xrDestroySwapchain(c.swapchain), XR_SUCCESS);
    c.swapchain = XR_NULL_HANDLE;
    EXPECT_EQ(xrDestroySession(c.session), XR_SUCCESS);
    c.session = XR_NULL_HANDLE;
    c.destroy();
    const std::vector<json> log = readLog(fx.logFile());
    // Three entries, for frames 0 to 2: the frames refused after the loss leave nothing in the
    // log.
    ASSERT_EQ(log.size(), static_cast<size_t>(kLostFrame));
    EXPECT_TRUE(log.back()["ended"].get<bool>()) << log.back().dump();
}

// A fault whose call never came is said when its last chance has gone: the
// session's end for calls on the session's objects, the instance's end for
// the rest; one that fired is not.
TEST(SimxrErrors, FaultsThatNeverFiredAreSaidAtTheEnd) {
    // The messages name faults by their index in this list. The first will fire, the second and
    // third concern objects of the session, and the fourth asks for a call number far beyond what
    // the test reaches, as does the lost frame.
    Fixture fx(json{{"faults",
                     {{{"function", "xrDestroySwapchain"}, {"result", "XR_ERROR_RUNTIME_FAILURE"}, {"call", 1}},
                      {{"function", "xrDestroySwapchain"}, {"result", "XR_ERROR_RUNTIME_FAILURE"}, {"call", 2}},
                      {{"function", "xrEndFrame"}, {"result", "XR_ERROR_RUNTIME_FAILURE"}},
                      {{"function", "xrStringToPath"}, {"result", "XR_ERROR_RUNTIME_FAILURE"}, {"call", 1000}}}},
                    {"instance_lost_frame", 1000}});
    Client& c = fx.client;
    ASSERT_NO_FATAL_FAILURE(c.startAll());
    // The first destroy takes faults[0], which must therefore be missing from both messages below.
    // No second call comes before the session ends, so faults[1] stays unused.
    EXPECT_EQ(xrDestroySwapchain(c.swapchain), XR_ERROR_RUNTIME_FAILURE);
    ::testing::internal::CaptureStderr();
    // Captured apart from the end of the instance, because the test checks when each message is
    // written and not just that it is.
    EXPECT_EQ(xrDestroySession(c.session), XR_SUCCESS);
    const std::string atSessionEnd = ::testing::internal::GetCapturedStderr();
    // Cleared so that destroy() does not end the session again and the second capture holds the
    // end of the instance.
    c.session = XR_NULL_HANDLE;
    ::testing::internal::CaptureStderr();
    c.destroy();
    const std::string atInstanceEnd = ::testing::internal::GetCapturedStderr();
    const std::string scenario = "simxr: scenario " + fx.dir.file("s.json") + ": ";
    // Compares the whole captured text, so order matters and one stray line on stderr would fail
    // the test. A fault with a call number says that call was never made; one without says the
    // function was never called.
    EXPECT_EQ(atSessionEnd, scenario + "faults[1]: never fired: xrDestroySwapchain call 2 was never made\n" + scenario +
                                "faults[2]: never fired: xrEndFrame was never called\n");
    // xrStringToPath works on the instance and stays possible after the session has gone, so its
    // message waits until here, together with the frame that was never reached.
    EXPECT_EQ(atInstanceEnd, scenario + "faults[3]: never fired: xrStringToPath call 1000 was never made\n" + scenario +
                                 "instance_lost_frame: never fired: frame 1000 was never reached\n");
}

}  // namespace
}  // namespace simxr_test
