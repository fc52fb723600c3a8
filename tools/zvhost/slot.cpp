// SPDX-License-Identifier: GPL-3.0-or-later
// Slot and project directories as a client lays them out: the work unit copied into the
// project, link files in the slot, and the init data.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "runtime/app_ipc.h"
#include "runtime/filesys.h"
#include "support/parse.h"
#include "support/tool_output.h"
#include "zvhost/zvhost.h"

namespace {

// Prepares the directories and files the application finds when it starts. prepare_slot creates
// both directories, copies the work unit into the project unless a copy is there, and writes link
// files in the slot that lead to the work unit and the result. It then writes init_data.xml from
// the configuration and some facts about the host, or deletes an old one. The steps run in this
// order because the later files need the directories, and the first failure ends the work with
// what was already made left in place.
bool make_dir(const std::string& path) {
    int rc = platform::make_directory(path.c_str());
    // A directory that exists counts as made, which lets a kept slot be used again. The platform
    // call returns a negated errno value, hence strerror(-rc) below.
    if (rc == 0 || rc == -EEXIST) return true;
    fprintf(stderr, "zvhost: can't create %s: %s\n", path.c_str(), strerror(-rc));
    return false;
}

// "/data/tiny.zvn" gives "tiny.zvn"; a path without a slash is returned whole.
std::string base_name(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A link file: "<soft_link>" + the escaped physical path + "</soft_link>".
bool write_link(const std::string& link, const std::string& target) {
    std::vector<char> escaped(target.size() * 6 + 1);
    xml_escape(target.c_str(), escaped.data());
    return write_whole_file("zvhost", link, "<soft_link>" + std::string(escaped.data()) + "</soft_link>\n");
}

// The host name, processor count, memory and system names come from the real machine; the other
// values are fixed. strlcpy cuts a text that is too long and still ends it with a zero.
void fill_host_info(HOST_INFO& h) {
    const platform::host_facts facts = platform::describe_host();
    h.timezone = 0;
    strlcpy(h.domain_name, facts.host_name.c_str(), sizeof(h.domain_name));
    strlcpy(h.ip_addr, "127.0.0.1", sizeof(h.ip_addr));
    strlcpy(h.host_cpid, "0123456789abcdef0123456789abcdef", sizeof(h.host_cpid));
    h.p_ncpus = facts.processors;
    strlcpy(h.p_vendor, "GenuineIntel", sizeof(h.p_vendor));
    strlcpy(h.p_model, "x86-64", sizeof(h.p_model));
    strlcpy(h.p_features, "fpu sse sse2", sizeof(h.p_features));
    h.p_fpops = 2e9;
    h.p_iops = 4e9;
    h.p_membw = 1e9;
    h.p_calculated = 0;
    // A memory size of 0 or less from the platform is replaced by 4e9 bytes.
    h.m_nbytes = facts.memory_bytes > 0 ? facts.memory_bytes : 4e9;
    h.m_cache = 1048576;
    h.m_swap = 0;
    h.d_total = 1e11;
    h.d_free = 5e10;
    strlcpy(h.os_name, facts.os_name.c_str(), sizeof(h.os_name));
    strlcpy(h.os_version, facts.os_version.c_str(), sizeof(h.os_version));
}

bool write_init_data(const host_config& cfg, const std::string& comm_obj_name) {
    APP_INIT_DATA aid;
    aid.clear();
    aid.global_prefs.defaults();
    aid.major_version = 7;
    aid.minor_version = 24;
    aid.release = 1;
    aid.app_version = 411;
    strlcpy(aid.app_name, "zelvane", sizeof(aid.app_name));
    strlcpy(aid.user_name, "zvhost", sizeof(aid.user_name));
    strlcpy(aid.project_dir, cfg.project.c_str(), sizeof(aid.project_dir));
    strlcpy(aid.grelt_dir, cfg.slot.c_str(), sizeof(aid.grelt_dir));
    strlcpy(aid.wu_name, base_name(cfg.workunit).c_str(), sizeof(aid.wu_name));
    aid.slot = 0;
    aid.resource_share_fraction = 1;
    fill_host_info(aid.host_info);
    aid.rsc_fpops_est = 1e13;
    aid.rsc_fpops_bound = 1e14;
    aid.rsc_memory_bound = 5e8;
    aid.rsc_disk_bound = 1e8;
    aid.fraction_done_start = 0;
    aid.fraction_done_end = 1;
    aid.checkpoint_period = cfg.checkpoint_period;
    strlcpy(aid.comm_obj_name, comm_obj_name.c_str(), sizeof(aid.comm_obj_name));
    aid.wu_cpu_time = cfg.wu_cpu_time;
    aid.fraction_done_update_period = cfg.status_period;
    return write_whole_file("zvhost", cfg.slot + "/init_data.xml", [&](FILE* f) {
        write_init_data_file(f, aid);
        return true;
    });
}

// Whether two files hold the same bytes; false when either cannot be read.
bool same_contents(const std::string& a, const std::string& b) {
    FILE* fa = platform::open_stream(a.c_str(), "rb");
    FILE* fb = platform::open_stream(b.c_str(), "rb");
    bool same = fa && fb;
    std::vector<char> ba(65536), bb(65536);
    while (same) {
        const size_t na = fread(ba.data(), 1, ba.size(), fa);
        const size_t nb = fread(bb.data(), 1, bb.size(), fb);
        same = na == nb && memcmp(ba.data(), bb.data(), na) == 0 && !ferror(fa) && !ferror(fb);
        if (na < ba.size()) break;
    }
    if (fa) fclose(fa);
    if (fb) fclose(fb);
    return same;
}

// The work unit the application reads is the project's copy, and every later run of the slot
// reads it again: a copy cut short by a full disk would be taken as the work unit for good. So
// it is made under another name, synced and renamed into place, and it is made again whenever
// it differs from its source (an older copy cut short, or damaged since). A state file in the
// slot then belongs to the copy it replaced: the unit starts afresh.
bool place_work_unit(const host_config& cfg, const std::string& wu) {
    if (grelt_file_exists(wu.c_str())) {
        if (same_contents(cfg.workunit, wu)) return true;
        fprintf(stderr, "zvhost: %s differs from %s: copying it again\n", wu.c_str(), cfg.workunit.c_str());
        platform::delete_file((cfg.slot + "/state.zvn").c_str());
    }
    const std::string tmp = wu + ".tmp";
    int rc = platform::copy_file(cfg.workunit.c_str(), tmp.c_str());
    if (rc == 0) rc = platform::replace_file(tmp.c_str(), wu.c_str());
    if (rc == 0) return true;
    platform::delete_file(tmp.c_str());
    fprintf(stderr, "zvhost: can't copy %s to %s: %s\n", cfg.workunit.c_str(), wu.c_str(), strerror(-rc));
    return false;
}

}  // namespace

int prepare_slot(const host_config& cfg, const std::string& comm_obj_name) {
    if (!make_dir(cfg.slot) || !make_dir(cfg.project)) return -1;
    std::string wu = cfg.project + "/" + base_name(cfg.workunit);
    if (!place_work_unit(cfg, wu)) return -1;
    if (!write_link(cfg.slot + "/work_unit.zvn", wu)) return -1;
    if (!write_link(cfg.slot + "/result.zvn", cfg.project + "/result.zvn")) return -1;
    std::string init = cfg.slot + "/init_data.xml";
    if (!cfg.write_init_data) {
        platform::delete_file(init.c_str());
        return 0;
    }
    return write_init_data(cfg, comm_obj_name) ? 0 : -1;
}
