// Standard output of the code under test, caught without ever catching
// gtest's own output: the test main (main.cpp) lets gtest print past any
// capture, and a capture that ends in a failed test prints what it caught.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qmx_test {

// A sequenced-packet socket on which every write(2) arrives as one packet.
// A thread of its own reads it, so a writer never blocks on a full socket.
class WriteRecorder {
public:
    WriteRecorder();
    ~WriteRecorder();
    WriteRecorder(const WriteRecorder&) = delete;
    WriteRecorder& operator=(const WriteRecorder&) = delete;

    // The descriptor the code under test writes to.
    int fd() const { return sockets_[0]; }
    // Every write made before the call, one string each, and forgets them.
    std::vector<std::string> take();

private:
    void readLoop();
    bool readPacket();  // false when the socket is empty
    void askReader(bool stop);

    int sockets_[2] = {-1, -1};
    int wake_[2] = {-1, -1};  // a pipe: each byte asks the reader to catch up
    std::mutex mutex_;
    std::condition_variable caughtUp_;
    uint64_t asked_ = 0;
    uint64_t answered_ = 0;
    std::vector<std::string> writes_;
    std::vector<char> buffer_;
    std::thread reader_;
};

// Points standard output at a WriteRecorder until finished. One at a time.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // Ends the capture (later calls return the same) and gives what the
    // process wrote meanwhile, as one text or one string per write call.
    std::string finish();
    const std::vector<std::string>& finishWrites();

    // Standard output as it was, around gtest's own printing (main.cpp).
    static void suspendActive();
    static void resumeActive();

private:
    void stop();

    WriteRecorder recorder_;
    int saved_ = -1;
    bool running_ = false;
    std::vector<std::string> writes_;
};

// Runs `step` with standard output captured and returns its writes.
template <typename Step>
std::vector<std::string> captureWrites(Step step) {
    StdoutCapture capture;
    step();
    return capture.finishWrites();
}

// The same, as one text.
std::string captureStandardOutput(const std::function<void()>& run);

// What `run` writes to standard error (where the POSIX "Fatal Error" boxes
// go), as one text. gtest prints to standard output, so nothing of its is
// caught.
std::string captureStandardError(const std::function<void()>& run);

}  // namespace qmx_test
