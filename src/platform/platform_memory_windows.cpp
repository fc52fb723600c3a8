// Windows implementation of the aligned allocate/free pair: the C runtime's aligned blocks,
// which free() must not be given.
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

}  // namespace platform
