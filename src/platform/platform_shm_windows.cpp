// SPDX-License-Identifier: GPL-3.0-or-later
// Named shared memory on Windows: file mappings backed by the paging file, opened by name.
#include <cstring>

#include "platform/handles.h"
#include "platform/windows_text.h"

namespace platform {

void* map_shared_memory(const char* name, size_t min_size, size_t& mapped_size) {
    mapped_size = 0;
    windows::wide_path w(name);
    if (!w.ok) return nullptr;
    HANDLE h = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, w.text);
    if (!h) return nullptr;
    void* addr = MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    // The view keeps the object alive; the handle is not needed any more.
    CloseHandle(h);
    if (!addr) return nullptr;
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(addr, &info, sizeof(info)) == 0 || info.RegionSize < min_size) {
        UnmapViewOfFile(addr);
        return nullptr;
    }
    mapped_size = info.RegionSize;
    return addr;
}

void unmap_shared_memory(void* addr, size_t) {
    if (addr) UnmapViewOfFile(addr);
}

int create_shared_memory(const char* name, size_t size, shared_memory_owner& owner) {
    windows::wide_path w(name);
    if (!w.ok || strlen(name) >= handle_access::name_size) return -EINVAL;
    const unsigned long long bytes = size;
    HANDLE h = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                  static_cast<DWORD>(bytes >> 32), static_cast<DWORD>(bytes), w.text);
    if (!h) return windows::last_error();
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(h);
        return -EEXIST;
    }
    owner = shared_memory_owner();
    handle_access::system(owner) = reinterpret_cast<uintptr_t>(h);
    strcpy(handle_access::name(owner), name);
    return 0;
}

// The object goes with its last handle or view: the owner's handle is the one that kept it.
int remove_shared_memory(shared_memory_owner& owner) {
    if (owner.empty()) return -ENOENT;
    HANDLE h = reinterpret_cast<HANDLE>(handle_access::system(owner));
    owner = shared_memory_owner();
    return CloseHandle(h) ? 0 : windows::last_error();
}

}  // namespace platform
