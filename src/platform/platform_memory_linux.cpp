// Linux implementation of the aligned allocate/free pair.
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace platform {

void* aligned_allocate(size_t bytes, size_t alignment, fill contents) {
    if (alignment < sizeof(void*)) alignment = sizeof(void*);
    const size_t rounded = (bytes + alignment - 1) / alignment * alignment;
    const size_t size = rounded == 0 ? alignment : rounded;
    if (size < bytes) return nullptr;  // the rounding overflowed
    void* p = nullptr;
    if (posix_memalign(&p, alignment, size) != 0) return nullptr;
    if (contents == fill::zero) std::memset(p, 0, size);
    return p;
}

void aligned_free(void* block) { std::free(block); }

}  // namespace platform
