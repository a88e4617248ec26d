// A private X server (Xvfb) for one test or suite: it picks a free display
// number itself, listens on no TCP port, and is stopped (and waited for) when
// the object goes.
#pragma once

#include <sys/types.h>

#include <string>

namespace qmx_test {

struct Xvfb {
    // Starts the server with one screen of `width` x `height`; `display` is
    // empty and `failure` says why when it did not come up.
    explicit Xvfb(int width = 1920, int height = 1080);
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    std::string display;  // ":<n>", for DISPLAY
    std::string failure;
    pid_t pid = -1;
};

}  // namespace qmx_test
