// SPDX-License-Identifier: GPL-3.0-or-later
// Named shared memory: POSIX objects under /dev/shm; the name "x" is the object "/x".
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/handles.h"

namespace platform {

namespace {

// Fails (false) on a name that does not fit: a cut name would be another object.
bool object_name(const char* name, char (&out)[258]) {
    int n = snprintf(out, sizeof(out), "/%s", name);
    return n > 1 && static_cast<size_t>(n) < sizeof(out);
}

}  // namespace

void* map_shared_memory(const char* name, size_t min_size, size_t& mapped_size) {
    mapped_size = 0;
    char object[258];
    if (!object_name(name, object)) return nullptr;
    int fd = shm_open(object, O_RDWR, 0);
    if (fd < 0) return nullptr;
    struct stat st;
    void* addr = nullptr;
    if (fstat(fd, &st) == 0 && st.st_size > 0 && static_cast<size_t>(st.st_size) >= min_size) {
        addr = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED,
                    fd, 0);
        if (addr == MAP_FAILED)
            addr = nullptr;
        else
            mapped_size = static_cast<size_t>(st.st_size);
    }
    // The mapping keeps the object alive; the descriptor is not needed any more.
    close(fd);
    return addr;
}

void unmap_shared_memory(void* addr, size_t size) {
    if (addr) munmap(addr, size);
}

int create_shared_memory(const char* name, size_t size, shared_memory_owner& owner) {
    char object[258];
    if (!object_name(name, object) || strlen(name) >= handle_access::name_size) return -ENAMETOOLONG;
    int fd = shm_open(object, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return -errno;
    int rc = 0;
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        rc = -errno;
        shm_unlink(object);
    }
    close(fd);
    if (rc == 0) {
        owner = shared_memory_owner();
        strcpy(handle_access::name(owner), name);
    }
    return rc;
}

int remove_shared_memory(shared_memory_owner& owner) {
    if (owner.empty()) return -ENOENT;
    char object[258];
    object_name(handle_access::name(owner), object);
    owner = shared_memory_owner();
    if (shm_unlink(object) != 0) return -errno;
    return 0;
}

}  // namespace platform
