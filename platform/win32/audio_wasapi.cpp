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

constexpr uint32_t kDeviceRecords = 4;
PlatformAudioDevice g_devices[kDeviceRecords];
std::atomic<uint32_t> g_deviceCount{0};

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
    return true;
}

}  // namespace

bool platformAudioThreadInit() { return CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED) == S_OK; }

void platformAudioOpenDefault(PlatformAudioOpen* result) {
    // Nothing opened until the device is really there.
    *result = PlatformAudioOpen{};
    result->failure = kPlatformAudioNoEndpoint;

    const uint32_t index = g_deviceCount.fetch_add(1);
    if (index >= kDeviceRecords) return;
    PlatformAudioDevice* device = &g_devices[index];
    if (FAILED(CoCreateInstance(kClsidMMDeviceEnumerator, nullptr, CLSCTX_ALL, kIidIMMDeviceEnumerator,
                                reinterpret_cast<void**>(&device->enumerator))) ||
        device->enumerator == nullptr) {
        return;
    }
    if (FAILED(device->enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &device->endpoint)) ||
        device->endpoint == nullptr) {
        return;
    }
    readFriendlyName(device->endpoint, result);

    result->failure = kPlatformAudioNoClient;
    if (!openClient(device, result)) return;
    result->device = device;
    result->failure = kPlatformAudioOpened;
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
