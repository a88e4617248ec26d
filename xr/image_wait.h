// How the frame loop waits for a swapchain image.
#pragma once

// XR_TIMEOUT_EXPIRED is a success code that leaves the image unwaited; a
// runtime may answer it even to an infinite timeout, so the wait is tried
// again, this many times in all, before the frame gives up on the image.
constexpr int kImageWaitTries = 8;
