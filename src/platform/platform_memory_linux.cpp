// Linux implementation of the aligned allocate/free pair and the heap's use.
#include <malloc.h>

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
    // Large blocks are mapped apart from the arena: hblkhd counts them.
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

}  // namespace platform
