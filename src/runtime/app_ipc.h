// SPDX-License-Identifier: GPL-3.0-or-later
// The init data the client leaves in the slot ("init_data.xml"): who the run is for, the
// work unit, earlier CPU time, the checkpoint and status periods, the shared-memory name, and
// copies of the host description, proxy settings and global preferences. The runtime reads it
// at start-up and writes it back once, at finish. Passwords and the authenticator are written
// only back to that file, never to a log.
#pragma once

#include <cstdio>

#include "support/miofile.h"
#include "support/parse.h"

// The host description (element host_info). Read line by line.
struct HOST_INFO {
    int timezone;            // offset from UTC [s]
    char domain_name[256];
    char ip_addr[256];
    char host_cpid[64];
    int p_ncpus;
    char p_vendor[256];
    char p_model[256];
    char p_features[1024];
    double p_fpops;          // floating-point speed [ops/s], stored as absolute value
    double p_iops;           // integer speed [ops/s], stored as absolute value
    double p_membw;          // memory bandwidth [bytes/s], stored as absolute value
    double p_calculated;     // time of measurement [s since 1970]
    double m_nbytes;         // memory size [bytes]
    double m_cache;          // cache size [bytes]
    double m_swap;           // swap size [bytes]
    double d_total;          // disk total [bytes]
    double d_free;           // disk free [bytes]
    char os_name[256];
    char os_version[256];
    char accelerators[256];

    HOST_INFO();
    void clear();
    // Lines up to "</host_info>": 0, or -112 at end of file.
    int parse(MIOFILE& in);
    void write(MIOFILE& out) const;
};

// The proxy settings (element proxy_info). Read line by line; user names and passwords are
// unescaped on reading and escaped on writing.
struct PROXY_INFO {
    bool use_http_proxy;
    bool use_socks_proxy;
    bool use_http_auth;
    int socks_version;
    char socks_server_name[256];
    int socks_server_port;
    char http_server_name[256];
    int http_server_port;
    char socks5_user_name[256];
    char socks5_user_passwd[256];
    char http_user_name[256];
    char http_user_passwd[256];

    PROXY_INFO();
    void clear();
    // Lines up to "</proxy_info>": 0, or -112 at end of file.
    int parse(MIOFILE& in);
    void write(MIOFILE& out) const;
};

// One day's optional hour range (from day_prefs).
struct TIME_SPAN {
    bool present = false;
    double start_hour = 0;  // [h]
    double end_hour = 0;    // [h]
};

// The user's global preferences (element global_preferences). "pct" values are held as
// fractions and written as percentages.
struct GLOBAL_PREFS {
    int mod_time;
    bool run_on_batteries;
    bool run_if_user_active;
    double idle_time_to_run;            // [min]
    double suspend_if_no_recent_input;  // [min]
    double start_hour;                  // [h]
    double end_hour;                    // [h]
    TIME_SPAN cpu_times[7];             // per-day processor hours, Sunday = 0
    double net_start_hour;              // [h]
    double net_end_hour;                // [h]
    TIME_SPAN net_times[7];             // per-day network hours
    bool leave_apps_in_memory;
    bool confirm_before_connecting;
    bool hangup_if_dialed;
    bool dont_verify_images;
    double work_buf_min_days;           // [days]
    double work_buf_additional_days;    // [days]
    int max_cpus;
    double cpu_scheduling_period_minutes;  // [min]
    double disk_interval;               // [s]
    double disk_max_used_gb;            // [GB]
    double disk_max_used_pct;           // [%]
    double disk_min_free_gb;            // [GB]
    double vm_max_used_pct;             // fraction 0..1
    double ram_max_used_busy_pct;       // fraction 0..1
    double ram_max_used_idle_pct;       // fraction 0..1
    double max_bytes_sec_up;            // [bytes/s]
    double max_bytes_sec_down;          // [bytes/s]
    double cpu_usage_limit;             // [%]
    char source_project[256];
    char source_scheduler[256];
    bool host_specific;

    GLOBAL_PREFS();
    void defaults();
    // The flags that default to true but count as false unless the element is present.
    void clear_bools();
    // The section after its start tag up to "/global_preferences" (or the end of the host's
    // venue): 0, or -112 at end of input.
    int parse(XML_PARSER& xp);
    void write(MIOFILE& out) const;

private:
    // One item that is not a venue or day section; false when no field took it.
    bool parse_override(XML_PARSER& xp, const char* tag);
    // A day_prefs section after its start tag.
    void parse_day(XML_PARSER& xp);
    // Passes over a venue of another host up to its "/venue": 0, or -112 at end of input.
    int skip_venue(XML_PARSER& xp);
};

struct APP_INIT_DATA {
    int major_version;
    int minor_version;
    int release;
    int app_version;
    char app_name[256];
    char symstore[256];
    char acct_mgr_url[256];
    char* project_preferences;  // owned heap text or null: the element body, lines as read
    char user_name[256];
    char team_name[256];
    char project_dir[256];
    char grelt_dir[256];
    char wu_name[256];
    char authenticator[256];    // secret: never logged
    int slot;
    double user_total_credit;
    double user_expavg_credit;
    double host_total_credit;
    double host_expavg_credit;
    double resource_share_fraction;
    HOST_INFO host_info;
    PROXY_INFO proxy_info;
    GLOBAL_PREFS global_prefs;
    double rsc_fpops_est;
    double rsc_fpops_bound;
    double rsc_memory_bound;              // [bytes]
    double rsc_disk_bound;                // [bytes]
    double fraction_done_start;
    double fraction_done_end;
    double checkpoint_period;             // [s]
    char comm_obj_name[256];
    double wu_cpu_time;                   // CPU time of earlier runs [s]
    double fraction_done_update_period;   // [s]
    int ncpus_available;                  // read, not written

    APP_INIT_DATA();
    APP_INIT_DATA(const APP_INIT_DATA& other);             // duplicates project_preferences
    APP_INIT_DATA& operator=(const APP_INIT_DATA& other);  // duplicates project_preferences
    ~APP_INIT_DATA();
    // Frees project_preferences and sets every field to zero (texts empty).
    void clear();
};

// The runtime's own record, filled by grelt_parse_init_data_file and written back at finish.
extern APP_INIT_DATA app_init_data;
// Whether app_init_data holds a whole init data file as read. Only then is it written back at
// finish: a file read in part would be replaced by the part, losing the client's fields.
extern bool init_data_whole;

// Fills app_init_data from "init_data.xml" in the current directory: 0, -108 when there is no
// such file, or the reading error (-112, -101), each with its message on standard error. On an
// error the record keeps the stand-alone defaults (periods 300 s and 1 s).
int grelt_parse_init_data_file();
// Copies the runtime's record into copy (with its own project preferences text). Returns 0.
int grelt_get_init_data(APP_INIT_DATA& copy);
// Replaces "init_data.xml" with the record, atomically and durably (the file is the old one or
// the whole new one after any crash): 0, -108 when the new file cannot be opened, -105 when it
// cannot be written whole, -109 when it cannot be put in place.
int grelt_write_init_data_file(const APP_INIT_DATA& aid);

// Reads an open init data file into aid: 0, -112 (malformed), or -101.
int parse_init_data_file(FILE* f, APP_INIT_DATA& aid);
// Writes aid to an open file in the client's format. 0, or -105 when a write failed.
int write_init_data_file(FILE* f, const APP_INIT_DATA& aid);
// The same to a stream.
int write_init_data(MIOFILE& out, const APP_INIT_DATA& aid);
