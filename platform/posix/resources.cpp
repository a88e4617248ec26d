// Embedded resources on POSIX: a table generated at build time and linked
// into the executable (see cmake/EmbeddedResources.cmake).
#include "platform/platform.h"
#include "platform/posix/resource_table.h"

// The result is cleared first, so an absent id leaves null and 0. The data stays in the
// executable's own table, and the caller has nothing to free.
ResourceLookup platformLoadResource(uint32_t id, PlatformResource* resource) {
    resource->data = nullptr;
    resource->size = 0;
    const EmbeddedResource* entry = findEmbeddedResource(id, kResourceTypeData);
    if (entry == nullptr) return ResourceLookup::absent;
    resource->data = entry->begin;
    resource->size = static_cast<uint32_t>(entry->end - entry->begin);
    return ResourceLookup::found;
}

bool platformFindResource(uint32_t id, PlatformResource* resource) {
    return platformLoadResource(id, resource) == ResourceLookup::found;
}

// A linear search in which the first match wins. The count sets the limit, because the default
// table holds one placeholder row with a count of 0.
const EmbeddedResource* findEmbeddedResource(uint32_t id, uint32_t type) {
    for (uint32_t i = 0; i < g_embeddedResourceCount; ++i) {
        const EmbeddedResource& entry = g_embeddedResources[i];
        if (entry.id == id && entry.type == type) return &entry;
    }
    return nullptr;
}
