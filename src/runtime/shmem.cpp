// SPDX-License-Identifier: GPL-3.0-or-later
#include "runtime/shmem.h"

#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "support/parse.h"

// Indexed by mode number, so the order must match the MODE_ constants.
const char* const xml_graphics_modes[NGRAPHICS_MSGS] = {
    "<mode_unsupported/>", "<mode_hide_graphics/>", "<mode_window/>", "<mode_fullscreen/>",
    "<mode_blankscreen/>", "<reread_prefs/>",       "<mode_quit/>",
};

bool MSG_CHANNEL::send_msg(const char* msg) {
    if (full.load(std::memory_order_acquire)) return false;
    strlcpy(text, msg, sizeof(text));
    full.store(1, std::memory_order_release);
    return true;
}

// buffer must hold MSG_TEXT_SIZE bytes, terminator included.
bool MSG_CHANNEL::get_msg(char* buffer) {
    if (!full.load(std::memory_order_acquire)) return false;
    // The other side may leave the text unterminated: never read past the slot.
    size_t n = strnlen(text, MSG_TEXT_SIZE - 1);
    memcpy(buffer, text, n);
    buffer[n] = 0;
    // Cleared only after the copy, because the sender may overwrite text as soon as it sees 0.
    full.store(0, std::memory_order_release);
    return true;
}

int grelt_graphics_mode(const char* msg) {
    int mode = MODE_UNSUPPORTED;
    // The last matching tag wins.
    for (int i = 0; i < NGRAPHICS_MSGS; ++i)
        if (match_tag(msg, xml_graphics_modes[i])) mode = i;
    return mode;
}

SHARED_MEM* attach_shmem(const char* name) {
    size_t size = 0;
    return static_cast<SHARED_MEM*>(platform::map_shared_memory(name, SHM_MIN_SIZE, size));
}

int setup_shared_mem(const char* comm_obj_name, APP_CLIENT_SHM*& out) {
    // Stays null when attaching fails, which ticks take as having no channels.
    out = nullptr;
    char name[256];
    snprintf(name, sizeof(name), "%s%s", "shm_", comm_obj_name);
    SHARED_MEM* shm = attach_shmem(name);
    if (!shm) return -1;
    out = new APP_CLIENT_SHM;
    out->shm = shm;
    return 0;
}
