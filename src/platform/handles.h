// SPDX-License-Identifier: GPL-3.0-or-later
// The implementations' view into the opaque handles of platform.h, and what the
// implementation files of both systems share. Included only by the platform's own source files.
#pragma once

#include <cstddef>

#include "platform/platform.h"

namespace platform {

// Copies src into dst of size bytes, cut and terminated; no library call (usable anywhere).
inline void copy_text(char* dst, size_t size, const char* src) {
    if (size == 0) return;
    size_t i = 0;
    for (; src && src[i] && i + 1 < size; ++i) dst[i] = src[i];
    dst[i] = 0;
}

// The size aligned_allocate hands out: bytes rounded up to whole alignment units (at least
// one); 0 when the rounding overflows.
inline size_t aligned_size(size_t bytes, size_t alignment) {
    const size_t rounded = (bytes + alignment - 1) / alignment * alignment;
    if (rounded < bytes) return 0;
    return rounded == 0 ? alignment : rounded;
}

struct handle_access {
    template <class Handle>
    static auto& system(Handle& h) {
        return h.system_;
    }
    static int& id(thread_handle& h) { return h.id_; }
    static int id(const thread_handle& h) { return h.id_; }
    static char* name(shared_memory_owner& o) { return o.name_; }
    static auto& debug_output(debug_output_reader& r) { return r.parts_; }
    static constexpr size_t name_size = sizeof(shared_memory_owner::name_);
};

}  // namespace platform
