// Applications started at the same moment into one QMX_RECORDER_DIR, with
// the recording layer between each and simxr: each gets a recording of its
// own, the folder itself or an instance_<n> directly in it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/program_run.h"
#include "tests/support/recording.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(RecorderFolders, ApplicationsStartedTogetherRecordAFolderEach) {
    constexpr int kClients = 8;
    qmx_test::TempDir dir;
    const std::string gate = dir.file("gate");
    ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0) << gate;
    // Held open for writing, so that each client's open returns and its read
    // waits for the byte that lets it go.
    const int gateWriter = open(gate.c_str(), O_RDWR);
    ASSERT_GE(gateWriter, 0);
    const std::string output = dir.file("recording");
    std::vector<qmx_test::RunningProgram> clients;
    std::set<std::string> names;
    for (int i = 0; i < kClients; ++i) {
        const std::string name = "client " + std::to_string(i);
        names.insert(name);
        qmx_test::ProgramLaunch launch;
        launch.command = {QMX_START_CLIENT, name, gate, dir.file("ready_" + std::to_string(i))};
        launch.set = qmx_test::recorderEnvironment(QMX_RECORDER_LAYER_DIR, output, false);
        launch.set.emplace_back("XR_RUNTIME_JSON", SIMXR_MANIFEST);
        launch.unset = {"SIMXR_SCENARIO"};
        launch.console = dir.file("console_" + std::to_string(i));
        launch.errors = dir.file("errors_" + std::to_string(i));
        clients.push_back(qmx_test::startProgram(launch));
    }
    // All wait at the gate before any goes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int i = 0; i < kClients; ++i) {
        while (!fs::exists(dir.file("ready_" + std::to_string(i)))) {
            ASSERT_TRUE(qmx_test::isRunning(clients[i])) << "client " << i << " ended before the gate:\n"
                                                         << qmx_test::readText(dir.file("errors_" + std::to_string(i)));
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "client " << i << " never reached the gate";
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    const std::string go(kClients, 'g');
    ASSERT_EQ(write(gateWriter, go.data(), go.size()), static_cast<ssize_t>(go.size()));
    for (int i = 0; i < kClients; ++i) {
        // Signal 0 sends nothing: this only waits for the client's end.
        EXPECT_EQ(qmx_test::stopProgram(clients[i], 0, std::chrono::seconds(60)), 0)
            << "client " << i << ":\n"
            << qmx_test::readText(dir.file("errors_" + std::to_string(i)));
    }
    close(gateWriter);

    std::set<std::string> expectedFolders = {"."};
    for (int n = 2; n <= kClients; ++n) expectedFolders.insert("instance_" + std::to_string(n));
    std::set<std::string> folders, recorded;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(output)) {
        if (entry.path().filename() != "recording.json") continue;
        const std::string folder = fs::relative(entry.path().parent_path(), output).string();
        folders.insert(folder);
        const qmx_test::Recording rec = qmx_test::readRecording(entry.path().parent_path().string());
        ASSERT_FALSE(rec.header.is_null()) << folder << ": recording.json is not JSON:\n"
                                           << qmx_test::readText(entry.path().string());
        EXPECT_EQ(rec.header["complete"], true) << folder;
        const std::string name = rec.header["application"]["name"].get<std::string>();
        EXPECT_TRUE(recorded.insert(name).second) << name << " recorded twice, the second time in " << folder;
        EXPECT_EQ(rec.header["system"]["name"], "simxr simulated headset") << folder;
        // Nothing of another writer in its files: an instance without a
        // session writes no row.
        for (const auto* table : {&rec.poses, &rec.views, &rec.frames, &rec.states, &rec.actions, &rec.profiles}) {
            EXPECT_FALSE(table->columns.empty()) << folder;
            EXPECT_TRUE(table->rows.empty()) << folder;
        }
    }
    EXPECT_EQ(folders, expectedFolders) << "one folder per client, each directly in " << output;
    EXPECT_EQ(recorded, names);
}

}  // namespace
