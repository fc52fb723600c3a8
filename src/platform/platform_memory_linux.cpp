// SPDX-License-Identifier: GPL-3.0-or-later
// Linux implementation of the aligned allocate/free pair and the heap's use.
#include <malloc.h>
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZV_SANITIZER_ALLOCATOR 1
// The sanitizer runtime's own count (its header comes with clang only, not with g++).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <cstdlib>
#include <cstring>

#include "platform/handles.h"

namespace platform {

void* aligned_allocate(size_t bytes, size_t alignment, fill contents) {
    if (alignment < sizeof(void*)) alignment = sizeof(void*);
    const size_t size = aligned_size(bytes, alignment);
    if (size == 0) return nullptr;
    void* p = nullptr;
    if (posix_memalign(&p, alignment, size) != 0) return nullptr;
    if (contents == fill::zero) std::memset(p, 0, size);
    return p;
}

void aligned_free(void* block) { std::free(block); }

size_t heap_bytes_in_use() {
#ifdef ZV_SANITIZER_ALLOCATOR
    // A sanitizer's allocator replaces malloc's arenas, and mallinfo2 then reports nothing.
    return __sanitizer_get_current_allocated_bytes();
#else
    // Large blocks are mapped apart from the arena: hblkhd counts them.
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

}  // namespace platform
