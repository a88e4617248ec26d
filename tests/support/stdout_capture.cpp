/*
 * Redirects descriptor 1 into a packet socket so that output can be read back write by write. A
 * capture holds a recorder whose thread drains the socket into a list; asking for the result
 * flushes stdio, puts the old descriptor back and waits until the thread has read everything sent
 * before. The list and the request counters are shared between the threads under one mutex.
 * Standard error takes a simpler route through a temporary file, without a thread.
 */
#include "tests/support/stdout_capture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qmx_test {

namespace {

// Larger than any single write the program makes (its console cuts at 2048
// units) or stdio flushes.
constexpr size_t kLargestWrite = 1 << 20;
constexpr auto kCatchUpLimit = std::chrono::seconds(30);

// Call it before anything else can change errno, which the message reads.
[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "output capture: %s failed: %s\n", what, std::strerror(errno));
    std::abort();
}

StdoutCapture* g_active = nullptr;

std::string joined(const std::vector<std::string>& writes) {
    std::string text;
    for (const std::string& w : writes) text += w;
    return text;
}

}  // namespace

WriteRecorder::WriteRecorder() : buffer_(kLargestWrite) {
    // SOCK_SEQPACKET keeps write boundaries, which a pipe would merge. Close-on-exec applies to
    // these descriptors only; the copy dup2 puts on descriptor 1 is inherited by child processes.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets_) != 0) broken("socketpair");
    if (pipe2(wake_, O_CLOEXEC) != 0) broken("pipe2");
    reader_ = std::thread([this] { readLoop(); });
}

WriteRecorder::~WriteRecorder() {
    // The reader must have answered and left its loop before the descriptors it polls are closed.
    askReader(true);
    reader_.join();
    for (int fd : {sockets_[0], sockets_[1], wake_[0], wake_[1]}) close(fd);
}

std::vector<std::string> WriteRecorder::take() {
    askReader(false);
    std::lock_guard<std::mutex> lock(mutex_);
    // Moving out leaves writes_ empty, so the next take starts afresh.
    return std::move(writes_);
}

// Writes made before this call are queued on the socket already; the reader
// answers once it has read the socket empty.
void WriteRecorder::askReader(bool stop) {
    // Held while the ticket is drawn and the byte sent; the wait releases it, which the reader
    // needs to store packets and to answer.
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t ticket = ++asked_;
    const char byte = stop ? 'q' : 'c';
    if (write(wake_[1], &byte, 1) != 1) broken("waking the reader");
    // Counting lets one answer serve several askers: with tickets 1 and 2 waiting, the reader may
    // read both bytes at once, raise answered_ from 0 to 2 and release both.
    if (!caughtUp_.wait_for(lock, kCatchUpLimit, [&] { return answered_ >= ticket; })) {
        std::fprintf(stderr, "output capture: the reader did not catch up within 30 s\n");
        std::abort();
    }
}

bool WriteRecorder::readPacket() {
    // MSG_TRUNC makes recv return the packet's real length even when it exceeds the buffer, which
    // is how a cut is noticed: 1048600 bytes sent leave 1048576 in the buffer.
    const ssize_t n = recv(sockets_[1], buffer_.data(), buffer_.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
        // An interrupted call says nothing about the socket being empty, so the caller is told to
        // try again.
        if (errno == EINTR) return true;
        broken("recv");
    }
    std::string packet(buffer_.data(), std::min(size_t(n), buffer_.size()));
    if (size_t(n) > buffer_.size()) packet += "<cut: the write was larger than the capture takes>";
    std::lock_guard<std::mutex> lock(mutex_);
    writes_.push_back(std::move(packet));
    return true;
}

void WriteRecorder::readLoop() {
    for (;;) {
        pollfd fds[2] = {{sockets_[1], POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            broken("poll");
        }
        if (fds[0].revents & POLLIN) readPacket();
        if (fds[1].revents & POLLIN) {
            char requests[64];
            const ssize_t n = read(wake_[0], requests, sizeof(requests));
            if (n <= 0) broken("reading the wake-up pipe");
            // The request byte was sent after the writes it asks about, so draining the socket
            // after reading the byte is sure to find them; the single read above would not be.
            while (readPacket()) {
            }
            bool stop = false;
            for (ssize_t i = 0; i < n; ++i) stop = stop || requests[i] == 'q';
            {
                // Each byte stands for one ticket, answered only now that the packets are stored.
                std::lock_guard<std::mutex> lock(mutex_);
                answered_ += uint64_t(n);
            }
            caughtUp_.notify_all();
            // Leaves only after answering, or the destructor would wait in vain.
            if (stop) return;
        }
    }
}

StdoutCapture::StdoutCapture() {
    if (g_active != nullptr) {
        std::fprintf(stderr, "output capture: captures do not nest\n");
        std::abort();
    }
    // Text printed earlier but still buffered belongs to the old output, not to the capture.
    std::fflush(stdout);
    saved_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    if (saved_ < 0) broken("saving standard output");
    if (dup2(recorder_.fd(), STDOUT_FILENO) < 0) broken("redirecting standard output");
    running_ = true;
    g_active = this;
}

StdoutCapture::~StdoutCapture() { stop(); }

void StdoutCapture::stop() {
    // A second pass would replace the kept writes with an empty list.
    if (!running_) return;
    // Pushes out what stdio still buffers while descriptor 1 is the socket; after the dup2 it
    // would miss the capture.
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    saved_ = -1;
    running_ = false;
    g_active = nullptr;
    writes_ = recorder_.take();
    // The test has failed: what the code under test printed may say why.
    if (::testing::Test::HasFailure()) {
        std::printf("--- standard output of the code under test (%zu writes) ---\n%s\n--- end of it ---\n",
                    writes_.size(), joined(writes_).c_str());
        std::fflush(stdout);
    }
}

std::string StdoutCapture::finish() {
    stop();
    return joined(writes_);
}

const std::vector<std::string>& StdoutCapture::finishWrites() {
    stop();
    return writes_;
}

std::string captureStandardOutput(const std::function<void()>& run) {
    StdoutCapture capture;
    run();
    return capture.finish();
}

std::string captureStandardError(const std::function<void()>& run) {
    std::fflush(stderr);
    FILE* file = std::tmpfile();
    if (file == nullptr) broken("a temporary file for standard error");
    const int saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    if (saved < 0) broken("saving standard error");
    dup2(fileno(file), STDERR_FILENO);
    run();
    // Must come before the descriptor is restored, so that buffered text lands in the file.
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string text;
    // The duplicated descriptor shares its file offset with this stream, so the position stands at
    // the end of what was written.
    std::rewind(file);
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), file)) > 0;) text.append(buffer, n);
    std::fclose(file);
    return text;
}

void StdoutCapture::suspendActive() {
    if (g_active == nullptr) return;
    // Flushing before the switch sends the tested code's buffered text to the recorder;
    // resumeActive flushes likewise so that gtest's text stays out of it.
    std::fflush(stdout);
    dup2(g_active->saved_, STDOUT_FILENO);
}

void StdoutCapture::resumeActive() {
    if (g_active == nullptr) return;
    std::fflush(stdout);
    dup2(g_active->recorder_.fd(), STDOUT_FILENO);
}

}  // namespace qmx_test
