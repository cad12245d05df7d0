// Memory for the format's code (the reader's name list, the seal's checksum),
// defined by each program that links it: the installer through its platform,
// so that its tests' allocation faults reach the reader and the seal too;
// mkinstall and the fuzzer with malloc. The three allocation functions are
// each program's; grow_buffer is format_memory.cpp's.
#pragma once

#include <cstddef>

// nullptr when there is no memory.
void* format_allocate(size_t size);
void* format_reallocate(void* block, size_t size);
void format_release(void* block);  // nullptr does nothing

// Grows a buffer of *capacity units, each unit bytes, by half its capacity
// (from 256 units when it has none) until needed units fit. False, the
// buffer left as it was, when the capacity would pass limit units or the
// memory is not there.
bool grow_buffer(void** block, size_t* capacity, size_t needed, size_t unit, size_t limit);
