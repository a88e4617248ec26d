// A small OpenXR application for starting many at the same moment: it says
// it is ready (creates the file its third argument names), waits at a gate
// (one byte from the FIFO its second argument names), then creates an
// instance named after its first argument, asks for the system and ends the
// instance. Exit code 0 when every call succeeded.
#include <fcntl.h>
#include <unistd.h>

#include <openxr/openxr.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <application name> <gate fifo> <ready file>\n", argv[0]);
        return 2;
    }
    const int gate = open(argv[2], O_RDONLY);
    if (gate < 0) return 3;
    const int ready = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (ready < 0) return 3;
    close(ready);
    char go = 0;
    if (read(gate, &go, 1) != 1) return 3;
    close(gate);

    XrInstanceCreateInfo info{XR_TYPE_INSTANCE_CREATE_INFO};
    std::snprintf(info.applicationInfo.applicationName, sizeof info.applicationInfo.applicationName, "%s", argv[1]);
    info.applicationInfo.apiVersion = XR_MAKE_VERSION(1, 0, 20);
    XrInstance instance = XR_NULL_HANDLE;
    if (XrResult r = xrCreateInstance(&info, &instance); XR_FAILED(r)) {
        std::fprintf(stderr, "xrCreateInstance: %d\n", r);
        return 1;
    }
    XrSystemGetInfo system{XR_TYPE_SYSTEM_GET_INFO};
    system.formFactor = XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY;
    XrSystemId id = XR_NULL_SYSTEM_ID;
    const XrResult got = xrGetSystem(instance, &system, &id);
    if (XR_FAILED(got)) std::fprintf(stderr, "xrGetSystem: %d\n", got);
    const XrResult ended = xrDestroyInstance(instance);
    if (XR_FAILED(ended)) std::fprintf(stderr, "xrDestroyInstance: %d\n", ended);
    return XR_SUCCEEDED(got) && XR_SUCCEEDED(ended) ? 0 : 1;
}

// The sanitizer build: the Khronos loader 1.0.20 leaks a little per instance.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
    return "leak:libopenxr_loader.so\n";
}
