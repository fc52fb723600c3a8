// The implementations' view into the opaque handles of platform.h. Included only by the
// platform's own source files.
#pragma once

#include "platform/platform.h"

namespace platform {

struct handle_access {
    template <class Handle>
    static auto& system(Handle& h) {
        return h.system_;
    }
    static int& id(thread_handle& h) { return h.id_; }
    static int id(const thread_handle& h) { return h.id_; }
    static char* name(shared_memory_owner& o) { return o.name_; }
    static constexpr size_t name_size = sizeof(shared_memory_owner::name_);
};

}  // namespace platform
