// Each step of opening ALSA's default PCM (reaching a PulseAudio server the
// test starts) failing in turn: the failure line names that step's own call
// and its error. The steps are made to fail by this executable's definitions
// of the ALSA functions, which stand in front of alsa-lib's and hand every
// call on to it except the one the row chooses.
#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/audio_device.h"
#include "tests/support/pulse_server.h"

namespace {

// The call to fail ("" for none) and the error it returns.
const char* g_failing = "";
int g_error = 0;

template <typename Function>
Function real(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// alsa-lib calls some of these itself (snd_pcm_hw_params installs the
// software parameters through snd_pcm_sw_params): only the program's own
// calls fail.
bool fromAlsaLib(const void* caller) {
    Dl_info info{};
    return dladdr(caller, &info) != 0 && info.dli_fname != nullptr &&
           std::strstr(info.dli_fname, "libasound") != nullptr;
}

}  // namespace

// name, parameters, arguments
#define QMX_ALSA_STEPS(X)                                                                                            \
    X(snd_pcm_open, (snd_pcm_t * *pcm, const char* name, snd_pcm_stream_t stream, int mode),                         \
      (pcm, name, stream, mode))                                                                                     \
    X(snd_pcm_hw_params_any, (snd_pcm_t * pcm, snd_pcm_hw_params_t * hw), (pcm, hw))                                 \
    X(snd_pcm_hw_params_set_access, (snd_pcm_t * pcm, snd_pcm_hw_params_t * hw, snd_pcm_access_t access),            \
      (pcm, hw, access))                                                                                             \
    X(snd_pcm_hw_params_set_format, (snd_pcm_t * pcm, snd_pcm_hw_params_t * hw, snd_pcm_format_t format),            \
      (pcm, hw, format))                                                                                             \
    X(snd_pcm_hw_params_set_channels_near, (snd_pcm_t * pcm, snd_pcm_hw_params_t * hw, unsigned* channels),          \
      (pcm, hw, channels))                                                                                           \
    X(snd_pcm_hw_params_set_rate_near, (snd_pcm_t * pcm, snd_pcm_hw_params_t * hw, unsigned* rate, int* dir),        \
      (pcm, hw, rate, dir))                                                                                          \
    X(snd_pcm_hw_params_set_buffer_time_near, (snd_pcm_t * pcm, snd_pcm_hw_params_t * hw, unsigned* time, int* dir), \
      (pcm, hw, time, dir))                                                                                          \
    X(snd_pcm_hw_params, (snd_pcm_t * pcm, snd_pcm_hw_params_t * hw), (pcm, hw))                                     \
    X(snd_pcm_sw_params_current, (snd_pcm_t * pcm, snd_pcm_sw_params_t * sw), (pcm, sw))                             \
    X(snd_pcm_sw_params, (snd_pcm_t * pcm, snd_pcm_sw_params_t * sw), (pcm, sw))

#define QMX_ALSA_STEP(name, parameters, arguments)                                             \
    extern "C" int name parameters {                                                           \
        if (std::strcmp(g_failing, #name) == 0 && !fromAlsaLib(__builtin_return_address(0))) { \
            return g_error;                                                                    \
        }                                                                                      \
        static const auto next = real<int(*) parameters>(#name);                               \
        return next arguments;                                                                 \
    }
QMX_ALSA_STEPS(QMX_ALSA_STEP)
#undef QMX_ALSA_STEP

namespace {

struct StepCase {
    const char* call;   // the function made to fail
    int error;          // what it returns
    const char* named;  // the call the failure line names
    PlatformAudioFailure failure;
};

const StepCase kSteps[] = {
    {"snd_pcm_open", -ENOENT, "snd_pcm_open \"default\"", kPlatformAudioNoEndpoint},
    {"snd_pcm_hw_params_any", -EIO, "snd_pcm_hw_params_any", kPlatformAudioNoClient},
    {"snd_pcm_hw_params_set_access", -EINVAL, "snd_pcm_hw_params_set_access", kPlatformAudioNoClient},
    // Every format refused: the line names the three that were asked for.
    {"snd_pcm_hw_params_set_format", -EINVAL, "snd_pcm_hw_params_set_format (FLOAT_LE, S32_LE, S16_LE)",
     kPlatformAudioNoClient},
    {"snd_pcm_hw_params_set_channels_near", -EBUSY, "snd_pcm_hw_params_set_channels_near", kPlatformAudioNoClient},
    {"snd_pcm_hw_params_set_rate_near", -ENODEV, "snd_pcm_hw_params_set_rate_near", kPlatformAudioNoClient},
    {"snd_pcm_hw_params_set_buffer_time_near", -ENOMEM, "snd_pcm_hw_params_set_buffer_time_near",
     kPlatformAudioNoClient},
    {"snd_pcm_hw_params", -EPIPE, "snd_pcm_hw_params", kPlatformAudioNoClient},
    {"snd_pcm_sw_params_current", -EBADFD, "snd_pcm_sw_params_current", kPlatformAudioNoClient},
    {"snd_pcm_sw_params", -ENXIO, "snd_pcm_sw_params", kPlatformAudioNoClient},
};

TEST(AlsaSteps, EachFailingStepNamesItsOwnCallAndError) {
    qmx_test::PulseServer server;
    ASSERT_TRUE(server.start()) << "the sound server did not start; see " << server.dir << "/pulse.log";
    ASSERT_TRUE(platformAudioThreadInit());
    for (const StepCase& step : kSteps) {
        SCOPED_TRACE(step.call);
        g_failing = step.call;
        g_error = step.error;
        PlatformAudioOpen open{};
        platformAudioOpenDefault(&open);
        g_failing = "";
        EXPECT_EQ(open.device, nullptr);
        EXPECT_EQ(open.failure, step.failure);
        EXPECT_EQ(std::string(open.failureText),
                  std::string("ALSA ") + step.named + " failed: " + snd_strerror(step.error));
    }
    // With no step failing the same device opens: every row above reached
    // its step on a device that works.
    PlatformAudioOpen open{};
    platformAudioOpenDefault(&open);
    EXPECT_NE(open.device, nullptr) << open.failureText;
    EXPECT_EQ(open.failure, kPlatformAudioOpened);
    EXPECT_STREQ(open.failureText, "");
}

}  // namespace
