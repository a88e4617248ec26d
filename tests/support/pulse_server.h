// A PulseAudio server of the test's own: a null sink whose monitor can be
// recorded, on a private socket under a private runtime directory and home,
// so that parallel tests never meet. ALSA's `default` PCM is pointed at it
// through the private home's .asoundrc.
#pragma once

#include <sys/types.h>

#include <string>

namespace qmxtest {

class PulseServer {
public:
    // Sets the test process's environment so that ALSA and the PulseAudio
    // tools in it (and its children) reach this server only. With
    // `startServer` false the socket stays dead: a machine without sound.
    // False when the server did not come up; its log is dir + "/pulse.log".
    bool start(bool startServer = true);
    // Stops the server, leaving the environment pointing at the dead socket.
    void stopServer();
    ~PulseServer();

    std::string dir;
    std::string socket;
    std::string server;  // "unix:" + socket, for --server=
    pid_t pid = -1;
};

}  // namespace qmxtest
