// The SCHED_FIFO priority the audio thread asks for on Linux.
#pragma once

#include <cstdint>

// Above every ordinary thread and low among real-time ones: the kernel's own
// and a sound server's data thread (PipeWire's, JACK's) stay above it.
constexpr uint64_t kAudioThreadPriority = 10;

// The priority to ask for under the RLIMIT_RTPRIO soft limit `allowance`
// (RLIM_INFINITY as it stands; 0 also when the limit could not be read): the
// modest priority, or less when that is all the allowance grants. No
// allowance at all still asks for the modest one, which a privileged process
// gets without any.
int platformAudioPriority(uint64_t allowance);
