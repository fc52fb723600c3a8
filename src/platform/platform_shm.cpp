// Named shared memory: POSIX objects under /dev/shm, opened by name ("/name").
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"

namespace platform {

void* map_shared_memory(const char* name, size_t min_size, size_t& mapped_size) {
    mapped_size = 0;
    int fd = shm_open(name, O_RDWR, 0);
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

int create_shared_memory(const char* name, size_t size) {
    int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return -errno;
    int rc = 0;
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        rc = -errno;
        shm_unlink(name);
    }
    close(fd);
    return rc;
}

int remove_shared_memory(const char* name) {
    if (shm_unlink(name) != 0) return -errno;
    return 0;
}

}  // namespace platform
