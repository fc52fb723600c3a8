// SPDX-License-Identifier: GPL-3.0-or-later
// Windows implementation of the aligned allocate/free pair: the C runtime's aligned blocks,
// which free() must not be given; the heap's use from a walk of the C runtime's heap.
#include <malloc.h>

#include <cstring>

#include "platform/handles.h"

namespace platform {

void* aligned_allocate(size_t bytes, size_t alignment, fill contents) {
    if (alignment < sizeof(void*)) alignment = sizeof(void*);
    const size_t size = aligned_size(bytes, alignment);
    if (size == 0) return nullptr;
    void* p = _aligned_malloc(size, alignment);
    if (p && contents == fill::zero) std::memset(p, 0, size);
    return p;
}

void aligned_free(void* block) { _aligned_free(block); }

size_t heap_bytes_in_use() {
    size_t used = 0;
    _HEAPINFO entry = {};
    while (_heapwalk(&entry) == _HEAPOK)
        if (entry._useflag == _USEDENTRY) used += entry._size;
    return used;
}

}  // namespace platform
