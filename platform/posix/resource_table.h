// The layout of the generated resource table.
#pragma once

#include <cstdint>

constexpr uint32_t kResourceTypeData = 10;  // RCDATA
constexpr uint32_t kResourceTypeIcon = 14;  // an icon group

struct EmbeddedResource {
    uint32_t id;
    uint32_t type;
    const uint8_t* begin;
    const uint8_t* end;
};

extern const EmbeddedResource g_embeddedResources[];
extern const uint32_t g_embeddedResourceCount;

// The entry of this id and type, or null.
const EmbeddedResource* findEmbeddedResource(uint32_t id, uint32_t type);
