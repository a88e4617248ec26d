// An executable without resources of its own links this empty table; the
// generated one overrides it. Kept apart so no caller sees these values.
#include "platform/posix/resource_table.h"

__attribute__((weak)) extern const EmbeddedResource g_embeddedResources[] = {{0, 0, nullptr, nullptr}};
__attribute__((weak)) extern const uint32_t g_embeddedResourceCount = 0;
