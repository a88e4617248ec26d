// The one record of every OpenXR object of the program and of the headset's
// Vulkan objects. Carved zero-filled from the global block: every handle
// starts null and every count and flag at zero.
#pragma once

#include <cstdint>

#include "render/vulkan_context.h"

#define XR_USE_GRAPHICS_API_VULKAN
#include <openxr/openxr.h>
#include <openxr/openxr_platform.h>

// Room for the swapchain's images and the per-image resources. Runtimes make
// two to four; one that makes more than this gets only this many drawn, and
// the frames that acquire one of the rest go without a layer.
constexpr uint32_t kHeadsetImageSlots = 8;
constexpr uint32_t kHeadsetShaderStages = 4;
constexpr uint32_t kEyeCount = 2;
constexpr uint32_t kHandCount = 2;  // left, right
// The pose of a space made at its reference's origin: no rotation, no offset.
constexpr XrPosef kIdentityPose{{0.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 0.0f}};

// The calls every frame makes, each with the message its failure is
// reported with, said once per run of the same failure (xr_report.h).
#define QMX_FRAME_CALLS(X)                              \
    X(waitFrame, "\nError during xrWaitFrame. ")        \
    X(beginFrame, "\nError during xrBeginFrame. ")      \
    X(endFrame, "\nError during xrEndFrame. ")          \
    X(acquireImage, "\nxrAcquireSwapchainImage col ")   \
    X(waitImage, "\nxrWaitSwapchainImage col ")         \
    X(releaseImage, "\nxrReleaseSwapchainImage col ")   \
    X(locateViews, "\nError during xrLocateViews. ")    \
    X(syncActions, "\nError xrSyncActions. ")           \
    X(leftPoseState, "\nError xrGetActionStatePose. ")  \
    X(rightPoseState, "\nError xrGetActionStatePose. ") \
    X(startTestState, "\nError xrGetActionStateBoolean. ")
#define QMX_FRAME_CALL_NAME(call, message) call,
enum class FrameCall : uint8_t { QMX_FRAME_CALLS(QMX_FRAME_CALL_NAME) count };
#undef QMX_FRAME_CALL_NAME
constexpr uint32_t kFrameCallCount = static_cast<uint32_t>(FrameCall::count);

// A run of one call's failures: the first is said, the rest are counted.
struct RepeatedFailure {
    XrResult result;  // the failure being counted; meaningful while count > 0
    uint32_t count;   // failures in a row, 0 while the call works
};

struct XrContext {
    uint8_t m_systemFound;  // 1 once xrGetSystem succeeded: gates the requirement queries, session and events
    XrInstance m_instance;
    XrSystemId m_systemId;
    XrSession m_session;
    XrSessionState m_sessionState;  // the last recognised state the runtime reported
    uint8_t m_sessionRunning;       // 1 between a successful begin and a successful end
    XrSwapchain m_swapchain;
    SwapchainImage m_swapchainImages[kHeadsetImageSlots];  // 2D-array views of the swapchain's images
    VkImage m_depth;                                       // two layers, one per eye
    VkImageView m_depthView;
    VkDeviceMemory m_depthMemory;
    uint32_t m_swapchainImageCount;
    VkPipeline m_pipelines[2];  // [0] draws every frame
    VkPipelineLayout m_pipelineLayout;
    VkPipelineShaderStageCreateInfo m_shaders[kHeadsetShaderStages];  // each owns its module
    VkCommandPool m_commandPools[kHeadsetImageSlots];
    VkCommandBuffer m_commandBuffers[kHeadsetImageSlots];
    // Signalled once the slot's last draw is done, so that its pool and
    // upload buffer may be reused: the runtime's image wait promises only
    // that its compositor is done with the image. Made signalled.
    VkFence m_drawFences[kHeadsetImageSlots];
    BufferAllocation m_uploadBuffers[kHeadsetImageSlots];
    uint32_t m_width;  // per eye: view 0's recommended size
    uint32_t m_height;
    VkFormat m_colorFormat;               // chooseColorFormat's; VK_FORMAT_UNDEFINED when the runtime lists none to use
    VkFormat m_depthFormat;               // always VK_FORMAT_D32_SFLOAT
    uint32_t m_sampleCount;               // view 0's recommended swapchain sample count
    XrSpace m_appSpace;                   // the stage space: everything is located and drawn in it
    XrReferenceSpaceType m_appSpaceType;  // the stage, or the local space where there is no stage
    XrCompositionLayerProjection m_projectionLayer;
    XrCompositionLayerProjectionView m_projectionViews[kEyeCount];  // left, right
    XrActionSet m_actionSet;
    XrAction m_gripPoseActions[kHandCount];
    XrSpace m_handSpaces[kHandCount];
    XrAction m_startTestAction;
    XrAction m_feedbackActions[kHandCount];
    PFN_xrGetVulkanGraphicsRequirementsKHR m_pfnGetVulkanGraphicsRequirements;
    PFN_xrGetVulkanInstanceExtensionsKHR m_pfnGetVulkanInstanceExtensions;
    PFN_xrGetVulkanGraphicsDeviceKHR m_pfnGetVulkanGraphicsDevice;
    PFN_xrGetVulkanDeviceExtensionsKHR m_pfnGetVulkanDeviceExtensions;
    // A swapchain image acquired but not yet waited on: the next frame waits
    // on it rather than acquire another, so that the program and the runtime
    // stay on the same image.
    uint8_t m_imageUnwaited;
    uint32_t m_unwaitedImage;
    uint8_t m_headsetDrawFailed;  // 1 after a Vulkan failure in a frame: frames end with no layer
    // Successful action syncs while focused, counted up to the one after which the
    // controllers' profiles are looked at (once).
    uint32_t m_focusedSyncs;
    uint8_t m_controllersUnbound;  // 1 while the advice that no controller is bound stands
    // A frame waited for and not yet begun: the runtime's next wait would
    // block until it is, so it is begun (tried again each loop iteration)
    // before any other wait.
    uint8_t m_frameWaited;
    XrFrameState m_waitedFrame;
    // A press read in a frame that was not shown, for the next shown one.
    uint8_t m_pressCarried;
    // The text of the box a Vulkan failure in a frame calls for, shown once
    // that frame is over; null for none.
    const char16_t* m_drawFailureBox;
    RepeatedFailure m_frameCallFailures[kFrameCallCount];
};
