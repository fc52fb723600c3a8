// SPDX-License-Identifier: GPL-3.0-or-later
// The shared-memory block that the client creates before it starts the application: eight
// one-way message slots of 1024 bytes, and the vocabulary of the messages that pass.
//
// Each slot has exactly one writer and one reader, in different processes; its full flag is
// the only synchronisation. The writer stores the text and then publishes the flag (release);
// the reader sees the flag (acquire) before it copies the text and then clears the flag.
#pragma once

#include <atomic>
#include <cstddef>

constexpr size_t MSG_CHANNEL_SIZE = 1024;  // bytes of one slot: flag + text
constexpr size_t MSG_TEXT_SIZE = MSG_CHANNEL_SIZE - 1;  // text area, zero-terminated
constexpr size_t SHM_MIN_SIZE = 8 * MSG_CHANNEL_SIZE;   // a smaller object is refused

struct MSG_CHANNEL {
    std::atomic<char> full;      // 0 = empty, nonzero = holds an unread message
    char text[MSG_TEXT_SIZE];    // at most 1022 characters and the terminating zero

    // Places text (cut to 1022 characters) unless the slot still holds an unread message.
    bool send_msg(const char* msg);
    // Takes the message into buffer (at least MSG_TEXT_SIZE bytes) when there is one.
    bool get_msg(char* buffer);
};
static_assert(sizeof(MSG_CHANNEL) == MSG_CHANNEL_SIZE, "a slot is 1024 bytes");
static_assert(std::atomic<char>::is_always_lock_free, "the flag is shared with another process");

// The block, in slot order.
struct SHARED_MEM {
    MSG_CHANNEL process_control_request;  // client -> application: suspend, resume, quit, abort...
    MSG_CHANNEL process_control_reply;    // application -> client: unused
    MSG_CHANNEL graphics_request;         // client -> application: graphics mode
    MSG_CHANNEL graphics_reply;           // application -> client: graphics mode in effect
    MSG_CHANNEL heartbeat;                // client -> application: heartbeat, working-set figures
    MSG_CHANNEL app_status;               // application -> client: CPU times, progress, op counts
    MSG_CHANNEL trickle_up;               // application -> client: never raised here
    MSG_CHANNEL trickle_down;             // client -> application: incoming files, upload results
};
static_assert(sizeof(SHARED_MEM) == SHM_MIN_SIZE, "eight slots");

// The application's view of the block. Kept until the process ends; never unmapped.
struct APP_CLIENT_SHM {
    SHARED_MEM* shm = nullptr;
};

// Graphics modes, numbered in the order of their message texts.
enum {
    MODE_UNSUPPORTED = 0,
    MODE_HIDE_GRAPHICS = 1,
    MODE_WINDOW = 2,
    MODE_FULLSCREEN = 3,
    MODE_BLANKSCREEN = 4,
    MODE_REREAD_PREFS = 5,
    MODE_QUIT = 6,
    NGRAPHICS_MSGS = 7
};
extern const char* const xml_graphics_modes[NGRAPHICS_MSGS];

// The mode a graphics request asks for: the latest mode text of the table found in msg,
// MODE_UNSUPPORTED when there is none.
int grelt_graphics_mode(const char* msg);

// Opens the existing object "/" + name for read and write and maps all of it. Returns the
// block, or null when it is missing, cannot be mapped or is smaller than SHM_MIN_SIZE.
SHARED_MEM* attach_shmem(const char* name);

// Shared-memory set-up of start-up: maps "shm_" + comm_obj_name into a new APP_CLIENT_SHM
// stored in out. 0, or -1 with out left null.
int setup_shared_mem(const char* comm_obj_name, APP_CLIENT_SHM*& out);
