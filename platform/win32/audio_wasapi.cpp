// The audio output device on Windows: the default render endpoint through
// WASAPI in shared mode, event-driven so that the audio thread sleeps until
// the device has room for another period.
#include <windows.h>
// windows.h first: the COM headers rely on its types.
#include <audioclient.h>
#include <mmdeviceapi.h>
#include <propidl.h>

#include <atomic>

#include "platform/audio_device.h"

struct PlatformAudioDevice {
    IMMDeviceEnumerator* enumerator;
    IMMDevice* endpoint;
    IAudioClient* audioClient;
    IAudioRenderClient* renderClient;
    HANDLE spaceEvent;  // set by the audio service when a period has been played
    uint32_t bufferFrames;
};

namespace {

// The published identifiers, spelled out so no GUID library is needed.
const CLSID kClsidMMDeviceEnumerator = {0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};
const IID kIidIMMDeviceEnumerator = {0xA95664D2, 0x9614, 0x4F35, {0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6}};
const IID kIidIAudioClient = {0x1CB9AD4C, 0xDBFA, 0x4C32, {0xB1, 0x78, 0xC2, 0xF5, 0x68, 0xA7, 0x03, 0xB2}};
const IID kIidIAudioRenderClient = {0xF294ACFC, 0x3146, 0x4483, {0xA7, 0xBF, 0xAD, 0xDC, 0xA7, 0xC2, 0x60, 0xE2}};
const PROPERTYKEY kPkeyDeviceFriendlyName = {
    {0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 14};
const GUID kSubtypeIeeeFloat = {0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
const GUID kSubtypePcm = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

constexpr REFERENCE_TIME kBufferDuration = 100000;  // 10 ms in 100 ns units
constexpr DWORD kWaitMilliseconds = 100;
constexpr WORD kFormatPcm = 1;
constexpr WORD kFormatIeeeFloat = 3;
constexpr WORD kFormatExtensible = 0xFFFE;

// A record is taken by an open that succeeded and kept: an opened device is
// never closed.
PlatformAudioDevice g_devices[kPlatformAudioDevices];
std::atomic<bool> g_deviceTaken[kPlatformAudioDevices];

PlatformAudioDevice* takeDeviceRecord() {
    for (uint32_t i = 0; i < kPlatformAudioDevices; ++i) {
        if (!g_deviceTaken[i].exchange(true)) return &g_devices[i];
    }
    return nullptr;
}

// The texts the audio engine prints for the two ways an open fails.
constexpr char kNoEndpointText[] = "GetDefaultAudioEndpoint";
constexpr char kNoClientText[] = "initClientShared";

void setFailure(PlatformAudioOpen* result, PlatformAudioFailure failure, const char* text) {
    result->failure = failure;
    uint32_t n = 0;
    for (; text[n] != '\0' && n + 1 < kPlatformAudioFailureChars; ++n) result->failureText[n] = text[n];
    result->failureText[n] = '\0';
}

// Everything a failed open made, in the reverse order of making it.
void releaseDevice(PlatformAudioDevice* device) {
    if (device->renderClient != nullptr) device->renderClient->Release();
    if (device->audioClient != nullptr) device->audioClient->Release();
    if (device->spaceEvent != nullptr) CloseHandle(device->spaceEvent);
    if (device->endpoint != nullptr) device->endpoint->Release();
    if (device->enumerator != nullptr) device->enumerator->Release();
    *device = PlatformAudioDevice{};
}

PlatformSampleType sampleTypeOf(const WAVEFORMATEX* format) {
    WORD tag = format->wFormatTag;
    if (tag == kFormatExtensible && format->cbSize >= 22) {
        const GUID& subtype = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(format)->SubFormat;
        if (IsEqualGUID(subtype, kSubtypeIeeeFloat)) tag = kFormatIeeeFloat;
        if (IsEqualGUID(subtype, kSubtypePcm)) tag = kFormatPcm;
    }
    if (tag == kFormatIeeeFloat) return kPlatformSampleFloat;
    if (tag == kFormatPcm) return kPlatformSampleInteger;
    return kPlatformSampleUnknown;
}

void readFriendlyName(IMMDevice* endpoint, PlatformAudioOpen* result) {
    IPropertyStore* store = nullptr;
    if (FAILED(endpoint->OpenPropertyStore(STGM_READ, &store)) || store == nullptr) return;
    PROPVARIANT value;
    PropVariantInit(&value);
    if (SUCCEEDED(store->GetValue(kPkeyDeviceFriendlyName, &value)) && value.vt == VT_LPWSTR &&
        value.pwszVal != nullptr) {
        uint32_t n = 0;
        while (value.pwszVal[n] != L'\0' && n + 1 < kPlatformAudioNameChars) {
            result->name[n] = static_cast<char16_t>(value.pwszVal[n]);
            ++n;
        }
        result->name[n] = u'\0';
        result->named = true;
    }
    PropVariantClear(&value);
    store->Release();
}

// The client half of opening: everything after the endpoint.
bool openClient(PlatformAudioDevice* device, PlatformAudioOpen* result) {
    if (FAILED(device->endpoint->Activate(kIidIAudioClient, CLSCTX_ALL, nullptr,
                                          reinterpret_cast<void**>(&device->audioClient))) ||
        device->audioClient == nullptr) {
        return false;
    }
    WAVEFORMATEX* mixFormat = nullptr;
    if (FAILED(device->audioClient->GetMixFormat(&mixFormat)) || mixFormat == nullptr) return false;
    result->format = PlatformAudioFormat{mixFormat->nChannels, mixFormat->wBitsPerSample, mixFormat->nSamplesPerSec,
                                         sampleTypeOf(mixFormat)};
    const HRESULT initialized = device->audioClient->Initialize(
        AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, kBufferDuration, 0, mixFormat, nullptr);
    CoTaskMemFree(mixFormat);
    if (FAILED(initialized)) return false;

    device->spaceEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (device->spaceEvent == nullptr || FAILED(device->audioClient->SetEventHandle(device->spaceEvent))) return false;
    UINT32 frames = 0;
    if (FAILED(device->audioClient->GetBufferSize(&frames)) || frames == 0) return false;
    device->bufferFrames = frames;
    if (FAILED(
            device->audioClient->GetService(kIidIAudioRenderClient, reinterpret_cast<void**>(&device->renderClient))) ||
        device->renderClient == nullptr) {
        return false;
    }
    result->bufferFrames = frames;
    // The audio service signals the event once per engine period.
    REFERENCE_TIME period = 0;
    uint64_t periodFrames = frames;
    if (SUCCEEDED(device->audioClient->GetDevicePeriod(&period, nullptr)) && period > 0) {
        periodFrames = static_cast<uint64_t>(period) * result->format.sampleRate / 10000000u;
    }
    result->periodFrames = periodFrames == 0 || periodFrames > frames ? frames : static_cast<uint32_t>(periodFrames);
    return true;
}

}  // namespace

bool platformAudioThreadInit() { return CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED) == S_OK; }

void platformAudioOpenDefault(PlatformAudioOpen* result) {
    // Nothing opened until the device is really there; the objects are made
    // in a record of this call's own and kept only when all of them are.
    *result = PlatformAudioOpen{};
    setFailure(result, kPlatformAudioNoEndpoint, kNoEndpointText);

    PlatformAudioDevice device{};
    if (FAILED(CoCreateInstance(kClsidMMDeviceEnumerator, nullptr, CLSCTX_ALL, kIidIMMDeviceEnumerator,
                                reinterpret_cast<void**>(&device.enumerator))) ||
        device.enumerator == nullptr) {
        releaseDevice(&device);
        return;
    }
    if (FAILED(device.enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &device.endpoint)) ||
        device.endpoint == nullptr) {
        releaseDevice(&device);
        return;
    }
    readFriendlyName(device.endpoint, result);

    setFailure(result, kPlatformAudioNoClient, kNoClientText);
    PlatformAudioDevice* record = nullptr;
    if (!openClient(&device, result) || (record = takeDeviceRecord()) == nullptr) {
        releaseDevice(&device);
        return;
    }
    *record = device;
    result->device = record;
    setFailure(result, kPlatformAudioOpened, "");
}

uint32_t platformAudioFreeFrames(PlatformAudioDevice* device) {
    UINT32 padding = 0;
    if (FAILED(device->audioClient->GetCurrentPadding(&padding)) || padding > device->bufferFrames) return 0;
    return device->bufferFrames - padding;
}

uint8_t* platformAudioGetBuffer(PlatformAudioDevice* device, uint32_t frames) {
    BYTE* data = nullptr;
    if (FAILED(device->renderClient->GetBuffer(frames, &data))) return nullptr;
    return data;
}

bool platformAudioReleaseBuffer(PlatformAudioDevice* device, uint32_t frames) {
    return SUCCEEDED(device->renderClient->ReleaseBuffer(frames, 0));
}

bool platformAudioStart(PlatformAudioDevice* device) { return SUCCEEDED(device->audioClient->Start()); }

void platformAudioWaitForSpace(PlatformAudioDevice* device) {
    WaitForSingleObject(device->spaceEvent, kWaitMilliseconds);
}
