/* A vulkan-1.dll such as could lie in a Downloads folder beside the program:
   whoever loads it leaves a marker file beside it. It offers no Vulkan. */
#include <string.h>
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
    static const wchar_t kMarker[] = L"planted-vulkan-was-loaded";
    wchar_t path[MAX_PATH];
    DWORD n;
    HANDLE marker;
    (void)reserved;
    if (reason != DLL_PROCESS_ATTACH) return TRUE;
    n = GetModuleFileNameW(self, path, MAX_PATH);
    while (n > 0 && path[n - 1] != L'\\') --n;
    if (n + sizeof(kMarker) / sizeof(kMarker[0]) > MAX_PATH) return TRUE;
    memcpy(path + n, kMarker, sizeof(kMarker));
    marker = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (marker != INVALID_HANDLE_VALUE) CloseHandle(marker);
    return TRUE;
}
