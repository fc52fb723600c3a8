// Linux implementation of the aligned allocate/free pair.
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

}  // namespace platform
