// What the program records into its command buffers, read back by a layer of
// the tests' own (tests/support/barrier_layer.cpp) between the program and
// the driver: the depth image's barrier of every drawn frame.
#include <vulkan/vulkan.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace qmx_e2e {
namespace {

std::vector<json> readBarriers(const std::string& file) {
    std::vector<json> barriers;
    std::ifstream in(file);
    // With exceptions off, a malformed line becomes a discarded value instead of a throw, and the
    // test reports it when it finds no object. A file that cannot be opened gives an empty list,
    // which the count of depth barriers then exposes.
    for (std::string line; std::getline(in, line);) barriers.push_back(json::parse(line, nullptr, false));
    return barriers;
}

// Bits a field must hold, and why.
struct Needed {
    const char* field;
    uint64_t bits;
    const char* why;
};
// A field may have several rows, each checked by itself, so a failure names the one reason that is
// not met.
const Needed kDepthBarrier[] = {
    {"src_stage", VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT,
     "the previous frame's depth writes and its store end in the late fragment tests"},
    {"src_stage", VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT, "the previous frame's early depth tests write too"},
    {"dst_stage", VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT, "this frame's clear and early tests"},
    {"dst_stage", VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT, "this frame's late tests"},
    {"src_access", VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT, "the writes waited for"},
    {"dst_access", VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT, "the tests read the depth"},
    {"dst_access", VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT, "the clear and the tests write it"},
};

TEST(BarrierEndToEnd, EveryDrawnFrameWaitsForTheLastFramesDepthTests) {
    constexpr int kFrames = 30;
    qmx_test::TempDir dir;
    const std::string log = dir.file("barriers.jsonl");
    // VK_ADD_LAYER_PATH adds to the loader's search path rather than replacing it, and the enable
    // variable switches the layer on without the program asking for it.
    const auto result = run({.scenario = qmx_test::fastScenario({{"stop_after_frames", kFrames}}),
                             .until = {"[8] Exiting"},
                             .environment = {{"VK_ADD_LAYER_PATH", QMX_BARRIER_LAYER_DIR},
                                             {"VK_LOADER_LAYERS_ENABLE", "VK_LAYER_QMX_barrier_record"},
                                             {"QMX_BARRIER_LOG", log}}},
                            dir);
    expectCleanRun(result);
    int drawn = 0;
    for (const json& frame : result.frames) drawn += frame["layers"].empty() ? 0 : 1;
    // Guards the comparison of counts below, which 0 barriers for 0 drawn frames would also
    // satisfy.
    ASSERT_GT(drawn, kFrames / 2) << "frames with a layer";

    std::vector<json> depth;
    for (const json& barrier : readBarriers(log)) {
        ASSERT_TRUE(barrier.is_object()) << "a line of " << log << " is not JSON";
        // A bit test, so a barrier on depth and stencil together counts too.
        if (barrier["aspect"].get<uint32_t>() & VK_IMAGE_ASPECT_DEPTH_BIT) depth.push_back(barrier);
    }
    EXPECT_EQ(static_cast<int>(depth.size()), drawn) << "one depth barrier per drawn frame (" << log << ")";
    for (const json& barrier : depth) {
        SCOPED_TRACE(barrier.dump());
        for (const Needed& n : kDepthBarrier) {
            // Only the needed bits are compared; a barrier may hold more.
            EXPECT_EQ(barrier[n.field].get<uint64_t>() & n.bits, n.bits) << n.field << ": " << n.why;
        }
        // From this layout the driver may drop the old depth, which does no harm as each frame
        // clears it. The wait on the earlier writes is needed all the same.
        EXPECT_EQ(barrier["old_layout"], VK_IMAGE_LAYOUT_UNDEFINED) << "its content is not kept";
        EXPECT_EQ(barrier["new_layout"], VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
        EXPECT_EQ(barrier["base_layer"], 0);
        // One barrier has to cover both layers, as the count above allows only one for each drawn
        // frame.
        EXPECT_EQ(barrier["layer_count"], 2) << "both eyes' layers";
    }
}

}  // namespace
}  // namespace qmx_e2e
