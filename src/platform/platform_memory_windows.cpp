// Windows implementation of the aligned allocate/free pair: the C runtime's aligned blocks,
// which free() must not be given.
#include <malloc.h>

#include <cstring>

#include "platform/platform.h"

namespace platform {

void* aligned_allocate(size_t bytes, size_t alignment, fill contents) {
    if (alignment < sizeof(void*)) alignment = sizeof(void*);
    const size_t rounded = (bytes + alignment - 1) / alignment * alignment;
    const size_t size = rounded == 0 ? alignment : rounded;
    if (size < bytes) return nullptr;  // the rounding overflowed
    void* p = _aligned_malloc(size, alignment);
    if (p && contents == fill::zero) std::memset(p, 0, size);
    return p;
}

void aligned_free(void* block) { _aligned_free(block); }

}  // namespace platform
