// Embedded resources on POSIX: a table generated at build time and linked
// into the executable (see cmake/EmbeddedResources.cmake).
#include "platform/platform.h"
#include "platform/posix/resource_table.h"

bool platformFindResource(uint32_t id, PlatformResource* resource) {
    resource->data = nullptr;
    resource->size = 0;
    for (uint32_t i = 0; i < g_embeddedResourceCount; ++i) {
        const EmbeddedResource& entry = g_embeddedResources[i];
        if (entry.id == id && entry.type == kResourceTypeData) {
            resource->data = entry.begin;
            resource->size = static_cast<uint32_t>(entry.end - entry.begin);
            return true;
        }
    }
    return false;
}
