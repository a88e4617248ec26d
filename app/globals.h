// The global record's making: the memory blocks reserved once and every
// subsystem's long-lived record carved from the global block. The one place
// that knows the records of every subsystem.
#pragma once

#include <cstdint>

#include "core/memory.h"

// Reserves the global block and the two regions (sizes in MiB), carves the
// global objects and initialises both arenas. A region that cannot be had is
// reported and ends the process with exit code 1.
void reserveMemory(uint32_t shortMiB, uint32_t longMiB);

// The carving of the global block, for reserveMemory and the tests.
void carveGlobals(uint8_t* block, AppGlobals* globals);
