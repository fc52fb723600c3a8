// SPDX-License-Identifier: GPL-3.0-or-later
// The control messages the timer thread reads: any text in the control and heartbeat channels,
// one tick each. The runtime obeys with direct_process_action off, so nothing here suspends or
// ends the process; what is checked is that reading them is safe and the counters stay sane.
#include <unistd.h>

#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "platform/platform.h"
#include "runtime/grelt_api.h"
#include "runtime/shmem.h"

namespace {

SHARED_MEM* client = nullptr;
platform::shared_memory_owner shm_owner;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet();
    fuzz::enter_scratch_dir("zv_fuzz_control");
    const std::string comm_obj_name = "zvfuzz_" + std::to_string(getpid());
    const std::string shm_name = "/shm_" + comm_obj_name;
    if (platform::create_shared_memory(shm_name.c_str(), SHM_MIN_SIZE, shm_owner) != 0) fuzz::fail("shared memory");
    atexit([] { platform::remove_shared_memory(shm_owner); });
    size_t mapped = 0;
    client = static_cast<SHARED_MEM*>(platform::map_shared_memory(shm_name.c_str(), SHM_MIN_SIZE, mapped));
    if (!client) fuzz::fail("mapping");
    FILE* f = fopen("init_data.xml", "w");
    if (!f) fuzz::fail("init data");
    fprintf(f, "<app_init_data>\n<comm_obj_name>%s</comm_obj_name>\n</app_init_data>\n", comm_obj_name.c_str());
    fclose(f);
    GRELT_OPTIONS options;
    options.is_main_program = 0;
    options.direct_process_action = 0;
    options.check_heartbeat = 0;
    runtime_start_up(options);
    if (standalone) fuzz::fail("the runtime did not attach the shared memory");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    // The control text, then after a zero byte the heartbeat text; each cut to the channel's size.
    const char* text = reinterpret_cast<const char*>(data);
    const size_t control_len = strnlen(text, size);
    const std::string control(text, control_len);
    const std::string heartbeat = control_len < size ? std::string(text + control_len + 1, size - control_len - 1)
                                                     : std::string();
    client->process_control_request.send_msg(control.c_str());
    if (!heartbeat.empty()) client->heartbeat.send_msg(heartbeat.c_str());
    timer_tick();
    fuzz::check(suspended.load() == 0 || suspended.load() == 1, "suspension is on or off");
    fuzz::check(client->process_control_request.full.load() == 0, "the control message was taken");
    char status[MSG_TEXT_SIZE];
    client->app_status.get_msg(status);  // make room for the next status message
    return 0;
}
