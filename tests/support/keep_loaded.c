/* Preloaded into a program under the leak checker: libraries are never
   unloaded, so that the checker can name the library behind every leak
   (a library unloaded before the exit shows as an unknown module). */
int dlclose(void* handle) {
    (void)handle;
    return 0;
}
