/* Preloaded into the sanitizer build's programs under test: libraries stay
   mapped when the Vulkan or OpenXR loader closes them, so that what they
   leave behind at exit still has a module name for the leak suppressions
   (tests/support/outside_leaks.supp) to match. */
int dlclose(void* handle) {
    (void)handle;
    return 0;
}
