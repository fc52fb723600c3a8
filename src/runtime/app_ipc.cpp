// SPDX-License-Identifier: GPL-3.0-or-later
#include "runtime/app_ipc.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/platform.h"
#include "runtime/filesys.h"
#include "support/mfile.h"

// Loads the init_data.xml record into one process-wide structure and writes such records back. At
// start-up grelt_parse_init_data_file fills app_init_data with stand-alone defaults, parses the
// file into a local record and copies that over on success; grelt_get_init_data then hands out
// copies. parse_init_data_file walks the tags and passes sections to the preference, host and
// proxy readers, which all go on from the same file position, so each must consume its own closing
// tag. Writing mirrors this: write_init_data prints the plain fields and calls the section
// writers, and grelt_write_init_data_file puts the result in place by a rename.
APP_INIT_DATA app_init_data;
// Set here by grelt_parse_init_data_file alone: false at the start of an attempt, true after the
// complete record has been copied in. While it is false, app_init_data does not hold the contents
// of a file that was read to its end.
bool init_data_whole = false;

// The records are copied and cleared bytewise: they hold only numbers and fixed arrays.
static_assert(std::is_trivially_copyable<HOST_INFO>::value, "HOST_INFO is copied bytewise");
// An owning member such as std::string added to one of these records stops the build here, before
// memset or memcpy could damage it at run time.
static_assert(std::is_trivially_copyable<PROXY_INFO>::value, "PROXY_INFO is copied bytewise");
// APP_INIT_DATA cannot pass such a check because it owns project_preferences, but its assignment
// still copies these three records bytewise as part of itself.
static_assert(std::is_trivially_copyable<GLOBAL_PREFS>::value, "GLOBAL_PREFS is copied bytewise");

namespace {

const char* INIT_DATA_FILENAME = "init_data.xml";
// Both names have no directory part, so the temporary file lies beside its target and the final
// rename stays within one directory.
const char* INIT_DATA_TMP_NAME = "init_data.xml.tmp";
// 256 * 6 + 1 = 1537 bytes. A 256-byte field holds at most 255 characters before its terminator,
// so the widest result is 1530 bytes and a terminator.
const int ESCAPED_SIZE = 256 * 6 + 1;  // xml_escape of a 256-byte field

// Elements whose text is a secret: nothing read inside one reaches standard error.
bool is_secret_element(const char* tag) {
    // Skipping the slash makes a closing tag count like its opening one: "/proxy_info" is compared
    // as "proxy_info".
    if (*tag == '/') tag++;
    // The name ends at a blank, a line end or a slash, so an element is recognised with attributes
    // or in its empty form too.
    size_t n = strcspn(tag, " \t\r\n/");
    std::string name(tag, n);
    // The first two names must match exactly. The "passwd" test is a substring search, so it
    // covers both socks5_user_passwd and http_user_passwd, and a new password element whose name
    // contains that word.
    return name == "authenticator" || name == "proxy_info" || name.find("passwd") != std::string::npos;
}

// Takes the attributes out of the start tags of a host or proxy line (<p_vendor id="1"> becomes
// <p_vendor>, <use_http_proxy on="1"/> becomes <use_http_proxy/>), so that the line readers,
// which look for a tag as it is written, read an element whatever attributes the client gave
// it. A value holds no '<' (it would be escaped), so every '<' opens a tag.
void drop_attributes(char* line) {
    // The line is rewritten in place. Bytes are dropped or copied but none are added, so out
    // cannot overtake p and no second buffer is needed.
    char* out = line;
    for (const char* p = line; *p;) {
        // Text between tags is copied untouched, blanks included; blanks are dropped only inside a
        // start tag, after its name.
        if (*p != '<') {
            *out++ = *p++;
            continue;
        }
        *out++ = *p++;
        while (*p && !std::isspace(static_cast<unsigned char>(*p)) && *p != '>' && *p != '/') *out++ = *p++;
        // No blank after the name means no attributes, and the rest of the tag is copied as
        // ordinary text. A closing tag such as "</p_vendor>" takes this way too, because the name
        // loop stops at once on its slash.
        if (!std::isspace(static_cast<unsigned char>(*p))) continue;
        char quote = 0, last = 0;
        // Quotes are tracked so that a '>' inside an attribute value does not end the tag. The
        // loop stops on the closing '>' without consuming it, and the outer loop then copies it.
        for (; *p && (quote || *p != '>'); p++) {
            if (quote) {
                if (*p == quote) quote = 0;
            } else if (*p == '"' || *p == '\'') {
                quote = *p;
            } else if (!std::isspace(static_cast<unsigned char>(*p))) {
                // The last unquoted character that is not a blank tells whether the tag was an
                // empty element. A slash inside a quoted value is not recorded here.
                last = *p;
            }
        }
        // For <use_http_proxy on="1"/> last ends as '/', which is put back to give
        // <use_http_proxy/>. For <p_vendor id="1"> it ends as '=', and nothing is added before the
        // '>'.
        if (last == '/') *out++ = '/';
    }
    *out = 0;
}

}  // namespace

// ---- host description -----------------------------------------------------------------------

HOST_INFO::HOST_INFO() { clear(); }

// All-zero bytes are the empty record: numbers are 0 and texts end at their first byte.
void HOST_INFO::clear() { memset(static_cast<void*>(this), 0, sizeof(*this)); }

// Reads on from the current position, expecting one element per line, until the closing tag. Lines
// that no reader takes are ignored, and elements that do not occur keep the zero or empty text
// from clear().
int HOST_INFO::parse(MIOFILE& in) {
    clear();
    char line[1024];
    while (in.fgets(line, sizeof(line))) {
        // Has to run before the tests below, since they look for tags such as "<p_vendor>" with no
        // attributes.
        drop_attributes(line);
        if (match_tag(line, "</host_info>")) return 0;
        if (parse_int(line, "<timezone>", timezone)) continue;
        if (parse_str(line, "<domain_name>", domain_name, sizeof(domain_name))) continue;
        if (parse_str(line, "<ip_addr>", ip_addr, sizeof(ip_addr))) continue;
        if (parse_str(line, "<host_cpid>", host_cpid, sizeof(host_cpid))) continue;
        if (parse_int(line, "<p_ncpus>", p_ncpus)) continue;
        if (parse_str(line, "<p_vendor>", p_vendor, sizeof(p_vendor))) continue;
        if (parse_str(line, "<p_model>", p_model, sizeof(p_model))) continue;
        if (parse_str(line, "<p_features>", p_features, sizeof(p_features))) continue;
        if (parse_double(line, "<p_fpops>", p_fpops)) {
            // The sign of a speed figure is discarded here and for the two below: -2000000000 is
            // stored as 2000000000.
            p_fpops = std::fabs(p_fpops);
            continue;
        }
        if (parse_double(line, "<p_iops>", p_iops)) {
            p_iops = std::fabs(p_iops);
            continue;
        }
        if (parse_double(line, "<p_membw>", p_membw)) {
            p_membw = std::fabs(p_membw);
            continue;
        }
        if (parse_double(line, "<p_calculated>", p_calculated)) continue;
        if (parse_double(line, "<m_nbytes>", m_nbytes)) continue;
        if (parse_double(line, "<m_cache>", m_cache)) continue;
        if (parse_double(line, "<m_swap>", m_swap)) continue;
        if (parse_double(line, "<d_total>", d_total)) continue;
        if (parse_double(line, "<d_free>", d_free)) continue;
        if (parse_str(line, "<os_name>", os_name, sizeof(os_name))) continue;
        if (parse_str(line, "<os_version>", os_version, sizeof(os_version))) continue;
        if (parse_str(line, "<accelerators>", accelerators, sizeof(accelerators))) continue;
    }
    // The input ended before </host_info>. The fields read up to then stay in the record.
    return -112;
}

void HOST_INFO::write(MIOFILE& out) const {
    // The host lines are read back with the unescaping line reader, so every text is escaped:
    // a vendor "Ven & dor" written raw would not be XML.
    auto esc = [](const char* text) {
        // Sized from the text itself, so it fits fields of differing lengths: "A&B" gets 3 * 6 + 1
        // = 19 bytes.
        std::vector<char> buf(strlen(text) * 6 + 1);  // xml_escape's widest form is 6 bytes a byte
        xml_escape(text, buf.data());
        return std::string(buf.data());
    };
    out.printf("<host_info>\n    <timezone>%d</timezone>\n", timezone);
    out.printf("    <domain_name>%s</domain_name>\n    <ip_addr>%s</ip_addr>\n", esc(domain_name).c_str(),
               esc(ip_addr).c_str());
    // The strings returned by esc live until the end of this whole statement, so their c_str()
    // pointers remain valid while printf runs. Storing such a pointer in a variable first would
    // leave it dangling.
    out.printf(
        "    <host_cpid>%s</host_cpid>\n"
        "    <p_ncpus>%d</p_ncpus>\n"
        "    <p_vendor>%s</p_vendor>\n"
        "    <p_model>%s</p_model>\n"
        "    <p_features>%s</p_features>\n"
        "    <p_fpops>%f</p_fpops>\n"
        "    <p_iops>%f</p_iops>\n"
        "    <p_membw>%f</p_membw>\n"
        "    <p_calculated>%f</p_calculated>\n"
        "    <m_nbytes>%f</m_nbytes>\n"
        "    <m_cache>%f</m_cache>\n"
        "    <m_swap>%f</m_swap>\n"
        "    <d_total>%f</d_total>\n"
        "    <d_free>%f</d_free>\n"
        "    <os_name>%s</os_name>\n"
        "    <os_version>%s</os_version>\n"
        "    <accelerators>%s</accelerators>\n",
        esc(host_cpid).c_str(), p_ncpus, esc(p_vendor).c_str(), esc(p_model).c_str(), esc(p_features).c_str(),
        p_fpops, p_iops, p_membw, p_calculated, m_nbytes, m_cache, m_swap, d_total, d_free, esc(os_name).c_str(),
        esc(os_version).c_str(), esc(accelerators).c_str());
    out.printf("</host_info>\n");
}

// ---- proxy settings -------------------------------------------------------------------------

PROXY_INFO::PROXY_INFO() { clear(); }

void PROXY_INFO::clear() { memset(static_cast<void*>(this), 0, sizeof(*this)); }

// Works like HOST_INFO::parse, line by line up to its own closing tag. The three flags are set by
// the presence of an empty element, so one that does not occur stays false from clear().
int PROXY_INFO::parse(MIOFILE& in) {
    clear();
    char line[256];
    while (in.fgets(line, sizeof(line))) {
        drop_attributes(line);
        if (match_tag(line, "</proxy_info>")) return 0;
        // The match includes the slash, which is why drop_attributes restores it after removing
        // attributes.
        if (match_tag(line, "<use_http_proxy/>")) {
            use_http_proxy = true;
            continue;
        }
        if (match_tag(line, "<use_socks_proxy/>")) {
            use_socks_proxy = true;
            continue;
        }
        if (match_tag(line, "<use_http_auth/>")) {
            use_http_auth = true;
            continue;
        }
        if (parse_int(line, "<socks_version>", socks_version)) continue;
        if (parse_str(line, "<socks_server_name>", socks_server_name, sizeof(socks_server_name))) continue;
        if (parse_int(line, "<socks_server_port>", socks_server_port)) continue;
        if (parse_str(line, "<http_server_name>", http_server_name, sizeof(http_server_name))) continue;
        if (parse_int(line, "<http_server_port>", http_server_port)) continue;
        if (parse_str(line, "<socks5_user_name>", socks5_user_name, sizeof(socks5_user_name))) continue;
        if (parse_str(line, "<socks5_user_passwd>", socks5_user_passwd, sizeof(socks5_user_passwd))) continue;
        if (parse_str(line, "<http_user_name>", http_user_name, sizeof(http_user_name))) continue;
        if (parse_str(line, "<http_user_passwd>", http_user_passwd, sizeof(http_user_passwd))) continue;
    }
    // As for the host section, input that ends before the closing tag gives -112 and leaves the
    // fields already read in place.
    return -112;
}

void PROXY_INFO::write(MIOFILE& out) const {
    // Four separate buffers are needed because one printf below uses all four escaped texts at
    // once.
    char s5un[ESCAPED_SIZE], s5up[ESCAPED_SIZE], hun[ESCAPED_SIZE], hup[ESCAPED_SIZE];
    xml_escape(socks5_user_name, s5un);
    xml_escape(socks5_user_passwd, s5up);
    xml_escape(http_user_name, hun);
    xml_escape(http_user_passwd, hup);
    out.printf("<proxy_info>\n");
    // A false flag is left out altogether rather than written as 0, because the reader takes the
    // element's presence as true.
    if (use_http_proxy) out.printf("    <use_http_proxy/>\n");
    if (use_socks_proxy) out.printf("    <use_socks_proxy/>\n");
    if (use_http_auth) out.printf("    <use_http_auth/>\n");
    out.printf(
        "    <socks_version>%d</socks_version>\n"
        "    <socks_server_name>%s</socks_server_name>\n"
        "    <socks_server_port>%d</socks_server_port>\n"
        "    <http_server_name>%s</http_server_name>\n"
        "    <http_server_port>%d</http_server_port>\n"
        "    <socks5_user_name>%s</socks5_user_name>\n"
        "    <socks5_user_passwd>%s</socks5_user_passwd>\n"
        "    <http_user_name>%s</http_user_name>\n"
        "    <http_user_passwd>%s</http_user_passwd>\n",
        socks_version, socks_server_name, socks_server_port, http_server_name, http_server_port, s5un, s5up,
        hun, hup);
    out.printf("</proxy_info>\n");
}

// ---- global preferences ---------------------------------------------------------------------

GLOBAL_PREFS::GLOBAL_PREFS() { defaults(); }

void GLOBAL_PREFS::defaults() {
    // Besides the numbers this empties the source texts and clears the present mark of each
    // weekday's time spans, so no day has hours of its own after defaults().
    memset(static_cast<void*>(this), 0, sizeof(*this));
    mod_time = 0;
    run_on_batteries = true;
    run_if_user_active = true;
    idle_time_to_run = 3.0;
    suspend_if_no_recent_input = 0;
    start_hour = 0;
    end_hour = 0;
    net_start_hour = 0;
    net_end_hour = 0;
    leave_apps_in_memory = false;
    confirm_before_connecting = true;
    hangup_if_dialed = false;
    dont_verify_images = false;
    work_buf_min_days = 0.1;
    work_buf_additional_days = 0.25;
    max_cpus = 16;
    cpu_scheduling_period_minutes = 60;
    disk_interval = 60;
    disk_max_used_gb = 10;
    disk_max_used_pct = 50;
    disk_min_free_gb = 0.1;
    // The vm and ram limits are held as fractions, 0.75 for 75 percent, whereas disk_max_used_pct
    // above is held as a percentage.
    vm_max_used_pct = 0.75;
    ram_max_used_busy_pct = 0.5;
    ram_max_used_idle_pct = 0.9;
    max_bytes_sec_up = 0;
    max_bytes_sec_down = 0;
    cpu_usage_limit = 100;
    host_specific = false;
}

// Lowers the three flags that defaults() raises. write() leaves out a flag that is false, so a
// reader must start from false for absence to count; otherwise a preference that was switched off
// would come back on.
void GLOBAL_PREFS::clear_bools() {
    run_on_batteries = false;
    run_if_user_active = false;
    confirm_before_connecting = false;
}

// Takes one element and returns true when its name is known, even if the value was adjusted or
// ignored. Preferences that are not mentioned keep their values, so elements can be laid over an
// existing set. The caller skips the element on false.
bool GLOBAL_PREFS::parse_override(XML_PARSER& xp, const char* tag) {
    double d;
    int n;
    if (xp.parse_int(tag, "mod_time", mod_time)) return true;
    if (xp.parse_bool(tag, "run_on_batteries", run_on_batteries)) return true;
    if (xp.parse_bool(tag, "run_if_user_active", run_if_user_active)) return true;
    if (xp.parse_double(tag, "idle_time_to_run", idle_time_to_run)) return true;
    if (xp.parse_double(tag, "suspend_if_no_recent_input", suspend_if_no_recent_input)) return true;
    if (xp.parse_double(tag, "start_hour", start_hour)) return true;
    if (xp.parse_double(tag, "end_hour", end_hour)) return true;
    if (xp.parse_double(tag, "net_start_hour", net_start_hour)) return true;
    if (xp.parse_double(tag, "net_end_hour", net_end_hour)) return true;
    if (xp.parse_bool(tag, "leave_apps_in_memory", leave_apps_in_memory)) return true;
    if (xp.parse_bool(tag, "confirm_before_connecting", confirm_before_connecting)) return true;
    if (xp.parse_bool(tag, "hangup_if_dialed", hangup_if_dialed)) return true;
    if (xp.parse_bool(tag, "dont_verify_images", dont_verify_images)) return true;
    if (xp.parse_double(tag, "work_buf_min_days", d)) {
        // Values below the floor are raised to it, so 0 is stored as 0.00001 and the field stays
        // positive.
        work_buf_min_days = d < 0.00001 ? 0.00001 : d;
        return true;
    }
    if (xp.parse_double(tag, "work_buf_additional_days", d)) {
        work_buf_additional_days = d < 0 ? 0 : d;
        return true;
    }
    if (xp.parse_int(tag, "max_cpus", n)) {
        max_cpus = n < 1 ? 1 : n;
        return true;
    }
    if (xp.parse_double(tag, "cpu_scheduling_period_minutes", d)) {
        // Too small a period falls back to the default instead of being raised to the limit: 0
        // becomes 60 minutes, not 0.0001.
        cpu_scheduling_period_minutes = d < 0.0001 ? 60 : d;
        return true;
    }
    if (xp.parse_double(tag, "disk_interval", d)) {
        disk_interval = d < 0 ? 0 : d;
        return true;
    }
    if (xp.parse_double(tag, "disk_max_used_gb", disk_max_used_gb)) return true;
    if (xp.parse_double(tag, "disk_max_used_pct", disk_max_used_pct)) return true;
    if (xp.parse_double(tag, "disk_min_free_gb", disk_min_free_gb)) return true;
    if (xp.parse_double(tag, "vm_max_used_pct", d)) {
        // Percent in the file, fraction in memory: 75 is stored as 0.75, and write() multiplies by
        // 100 again. A change to one side needs the same change to the other.
        vm_max_used_pct = d * 0.01;
        return true;
    }
    if (xp.parse_double(tag, "ram_max_used_busy_pct", d)) {
        // Zero stands for no limit here: 0 is taken as 100 and stored as 1.0, while 50 is stored
        // as 0.5. The idle limit below follows the same rule.
        ram_max_used_busy_pct = (d == 0 ? 100 : d) * 0.01;
        return true;
    }
    if (xp.parse_double(tag, "ram_max_used_idle_pct", d)) {
        ram_max_used_idle_pct = (d == 0 ? 100 : d) * 0.01;
        return true;
    }
    if (xp.parse_double(tag, "max_bytes_sec_up", d)) {
        max_bytes_sec_up = d < 0 ? 0 : d;
        return true;
    }
    if (xp.parse_double(tag, "max_bytes_sec_down", d)) {
        max_bytes_sec_down = d < 0 ? 0 : d;
        return true;
    }
    if (xp.parse_double(tag, "cpu_usage_limit", d)) {
        // A value outside the range above 0 up to 100 leaves the earlier setting alone: after
        // defaults(), reading 150 or 0 keeps 100. The element still counts as handled.
        if (d > 0 && d <= 100) cpu_usage_limit = d;
        return true;
    }
    if (xp.parse_str(tag, "source_project", source_project, sizeof(source_project))) return true;
    if (xp.parse_str(tag, "source_scheduler", source_scheduler, sizeof(source_scheduler))) return true;
    if (xp.parse_bool(tag, "host_specific", host_specific)) return true;
    return false;
}

// Collects one day_prefs element in local variables and stores it at the end, because day_of_week
// may come after the hours it applies to. The start_hour and end_hour met here belong to that day,
// not to the general preferences of the same names.
void GLOBAL_PREFS::parse_day(XML_PARSER& xp) {
    int day_of_week = -1;
    double cpu_start = 0, cpu_end = 0, net_start = 0, net_end = 0;
    bool has_cpu = false, has_net = false;
    char tag[256];
    bool is_tag;
    while (!xp.get(tag, sizeof(tag), is_tag)) {
        if (!is_tag) continue;
        if (strcmp(tag, "/day_prefs") == 0) break;
        if (xp.parse_int(tag, "day_of_week", day_of_week)) continue;
        // Either hour alone is enough to create the span, and the other one stays 0: a lone
        // start_hour of 22 gives a span from 22 to 0.
        if (xp.parse_double(tag, "start_hour", cpu_start) || xp.parse_double(tag, "end_hour", cpu_end)) {
            has_cpu = true;
            continue;
        }
        if (xp.parse_double(tag, "net_start_hour", net_start) || xp.parse_double(tag, "net_end_hour", net_end)) {
            has_net = true;
            continue;
        }
        xp.skip_unexpected(tag, true, "GLOBAL_PREFS::parse_day");
    }
    // Keeps the index within the seven entries. It also discards an element that had no
    // day_of_week, since day_of_week then still holds -1.
    if (day_of_week < 0 || day_of_week > 6) return;
    // Processor and network hours are stored independently, so a day that gives one kind leaves
    // the other as it was.
    if (has_cpu) cpu_times[day_of_week] = TIME_SPAN{true, cpu_start, cpu_end};
    if (has_net) net_times[day_of_week] = TIME_SPAN{true, net_start, net_end};
}

int GLOBAL_PREFS::parse(XML_PARSER& xp) {
    // The host's venue is the unnamed one: its section replaces everything read before it,
    // and its end closes the whole reading.
    bool in_venue = false;
    char tag[256];
    char venue_name[256];
    bool is_tag;
    for (;;) {
        // Running out of input before a closing tag is an error, though preferences already taken
        // stay in the object.
        if (xp.get(tag, sizeof(tag), is_tag)) return -112;
        if (!is_tag) continue;
        if (strcmp(tag, "/global_preferences") == 0) return 0;
        if (in_venue && strcmp(tag, "/venue") == 0) return 0;
        // The opening tag may already have been consumed, as parse_init_data_file does, or may
        // still be ahead; passing over it here allows both.
        if (opens_element(tag, "global_preferences")) continue;
        // A substring search is used because the tag text carries its attributes, as in venue
        // name="home". The test for "/venue" above has to come first, or the end of the host's
        // section would be taken for another opening.
        if (strstr(tag, "venue")) {
            parse_attr(tag, "name", venue_name, sizeof(venue_name));
            if (venue_name[0] == 0) {
                // The order matters: defaults() raises three flags that clear_bools() must then
                // lower, so that the section's own elements alone decide them.
                defaults();
                clear_bools();
                in_venue = true;
                continue;
            }
            // A named section belongs to another venue. It is consumed whole so that its elements
            // do not reach parse_override and replace the host's values.
            int retval = skip_venue(xp);
            if (retval) return retval;
            continue;
        }
        if (opens_element(tag, "day_prefs")) {
            // Handled before parse_override so that the day's start_hour and end_hour are not
            // taken as the general ones.
            parse_day(xp);
            continue;
        }
        if (parse_override(xp, tag)) continue;
        xp.skip_unexpected(tag, false, "GLOBAL_PREFS::parse_override");
    }
}

// Reads and drops everything up to the next closing venue tag. Input that ends first gives -112,
// which parse passes on.
int GLOBAL_PREFS::skip_venue(XML_PARSER& xp) {
    char tag[256];
    bool is_tag;
    for (;;) {
        if (xp.get(tag, sizeof(tag), is_tag)) return -112;
        if (is_tag && strcmp(tag, "/venue") == 0) return 0;
    }
}

// Prints the preferences in the form parse reads: flags as empty elements when true, numbers as
// text. The source_project, source_scheduler and host_specific fields are not part of the output.
void GLOBAL_PREFS::write(MIOFILE& out) const {
    out.printf("<global_preferences>\n   <mod_time>%d</mod_time>\n", mod_time);
    if (run_on_batteries) out.printf("   <run_on_batteries/>\n");
    if (run_if_user_active) out.printf("   <run_if_user_active/>\n");
    out.printf(
        "   <suspend_if_no_recent_input>%f</suspend_if_no_recent_input>\n"
        "   <start_hour>%f</start_hour>\n"
        "   <end_hour>%f</end_hour>\n"
        "   <net_start_hour>%f</net_start_hour>\n"
        "   <net_end_hour>%f</net_end_hour>\n",
        suspend_if_no_recent_input, start_hour, end_hour, net_start_hour, net_end_hour);
    if (leave_apps_in_memory) out.printf("   <leave_apps_in_memory/>\n");
    if (confirm_before_connecting) out.printf("   <confirm_before_connecting/>\n");
    if (hangup_if_dialed) out.printf("   <hangup_if_dialed/>\n");
    if (dont_verify_images) out.printf("   <dont_verify_images/>\n");
    // The vm and ram limits go out as percentages again, so 0.75 is written as 75.000000;
    // disk_max_used_pct is already a percentage and is written as it stands.
    out.printf(
        "   <work_buf_min_days>%f</work_buf_min_days>\n"
        "   <work_buf_additional_days>%f</work_buf_additional_days>\n"
        "   <max_cpus>%d</max_cpus>\n"
        "   <cpu_scheduling_period_minutes>%f</cpu_scheduling_period_minutes>\n"
        "   <disk_interval>%f</disk_interval>\n"
        "   <disk_max_used_gb>%f</disk_max_used_gb>\n"
        "   <disk_max_used_pct>%f</disk_max_used_pct>\n"
        "   <disk_min_free_gb>%f</disk_min_free_gb>\n"
        "   <vm_max_used_pct>%f</vm_max_used_pct>\n"
        "   <ram_max_used_busy_pct>%f</ram_max_used_busy_pct>\n"
        "   <ram_max_used_idle_pct>%f</ram_max_used_idle_pct>\n"
        "   <idle_time_to_run>%f</idle_time_to_run>\n"
        "   <max_bytes_sec_up>%f</max_bytes_sec_up>\n"
        "   <max_bytes_sec_down>%f</max_bytes_sec_down>\n"
        "   <cpu_usage_limit>%f</cpu_usage_limit>\n",
        work_buf_min_days, work_buf_additional_days, max_cpus, cpu_scheduling_period_minutes, disk_interval,
        disk_max_used_gb, disk_max_used_pct, disk_min_free_gb, vm_max_used_pct * 100, ram_max_used_busy_pct * 100,
        ram_max_used_idle_pct * 100, idle_time_to_run, max_bytes_sec_up, max_bytes_sec_down, cpu_usage_limit);
    for (int day = 0; day < 7; day++) {
        const TIME_SPAN& cpu = cpu_times[day];
        const TIME_SPAN& net = net_times[day];
        // A day without hours of its own gets no element, so after reading back it is still marked
        // as not present.
        if (!cpu.present && !net.present) continue;
        out.printf("   <day_prefs>\n      <day_of_week>%d</day_of_week>\n", day);
        if (cpu.present) {
            // Hours are rounded to two decimals: 22.5 is written as 22.50.
            out.printf("      <start_hour>%.02f</start_hour>\n      <end_hour>%.02f</end_hour>\n", cpu.start_hour,
                       cpu.end_hour);
        }
        if (net.present) {
            out.printf("      <net_start_hour>%.02f</net_start_hour>\n      <net_end_hour>%.02f</net_end_hour>\n",
                       net.start_hour, net.end_hour);
        }
        out.printf("   </day_prefs>\n");
    }
    out.printf("</global_preferences>\n");
}

// ---- the init data record -------------------------------------------------------------------

APP_INIT_DATA::APP_INIT_DATA() : project_preferences(nullptr) {
    // Relies on the null pointer set in the initialiser list, because clear() frees
    // project_preferences before wiping the record.
    clear();
    // clear() has just zeroed the bytes that the GLOBAL_PREFS constructor had filled, so the
    // defaults must be set again.
    global_prefs.defaults();
}

// The pointer starts as null because the assignment frees the old text first; an uninitialised
// pointer there would be passed to free.
APP_INIT_DATA::APP_INIT_DATA(const APP_INIT_DATA& other) : project_preferences(nullptr) { *this = other; }

APP_INIT_DATA& APP_INIT_DATA::operator=(const APP_INIT_DATA& other) {
    // Without this test a self-assignment would free the text and then duplicate the freed memory.
    if (this == &other) return *this;
    // Must come before the memcpy, which overwrites the pointer and would lose the old allocation.
    free(project_preferences);
    memcpy(static_cast<void*>(this), static_cast<const void*>(&other), sizeof(*this));
    // After the memcpy both records point to the same text. This gives the copy its own, so that
    // the two destructors do not free one block twice.
    project_preferences = other.project_preferences ? strdup(other.project_preferences) : nullptr;
    return *this;
}

APP_INIT_DATA::~APP_INIT_DATA() { free(project_preferences); }

// Releases the text and zeroes the whole record, global_prefs included. That leaves preferences of
// 0 rather than their defaults, so a caller that wants the defaults must call
// global_prefs.defaults() afterwards.
void APP_INIT_DATA::clear() {
    free(project_preferences);
    memset(static_cast<void*>(this), 0, sizeof(*this));
    project_preferences = nullptr;
}

namespace {

// The names are escaped when the record is written, so they are unescaped when it is read: a
// team "A&B" would otherwise come back as "A&amp;B" and grow an escape at every write-back.
// Returns true, for the reader chain.
bool unescape(char (&text)[256]) {
    char plain[256];
    xml_unescape(text, plain);
    strlcpy(text, plain, sizeof(text));
    return true;
}

// The element readers for the plain fields, in record order; false when none took tag.
bool parse_field(XML_PARSER& xp, const char* tag, APP_INIT_DATA& aid) {
    // Tries the readers in turn and stops at the first that accepts the tag. user_name and
    // team_name alone pass through unescape, matching the two plain fields that write_init_data
    // escapes. A new plain field needs a reader here and a line there.
    if (xp.parse_int(tag, "major_version", aid.major_version)) return true;
    if (xp.parse_int(tag, "minor_version", aid.minor_version)) return true;
    if (xp.parse_int(tag, "release", aid.release)) return true;
    if (xp.parse_int(tag, "app_version", aid.app_version)) return true;
    if (xp.parse_str(tag, "app_name", aid.app_name, sizeof(aid.app_name))) return true;
    if (xp.parse_str(tag, "symstore", aid.symstore, sizeof(aid.symstore))) return true;
    if (xp.parse_str(tag, "acct_mgr_url", aid.acct_mgr_url, sizeof(aid.acct_mgr_url))) return true;
    if (xp.parse_str(tag, "user_name", aid.user_name, sizeof(aid.user_name))) return unescape(aid.user_name);
    if (xp.parse_str(tag, "team_name", aid.team_name, sizeof(aid.team_name))) return unescape(aid.team_name);
    if (xp.parse_str(tag, "project_dir", aid.project_dir, sizeof(aid.project_dir))) return true;
    if (xp.parse_str(tag, "grelt_dir", aid.grelt_dir, sizeof(aid.grelt_dir))) return true;
    if (xp.parse_str(tag, "authenticator", aid.authenticator, sizeof(aid.authenticator))) return true;
    if (xp.parse_str(tag, "wu_name", aid.wu_name, sizeof(aid.wu_name))) return true;
    if (xp.parse_str(tag, "comm_obj_name", aid.comm_obj_name, sizeof(aid.comm_obj_name))) return true;
    if (xp.parse_int(tag, "slot", aid.slot)) return true;
    if (xp.parse_double(tag, "user_total_credit", aid.user_total_credit)) return true;
    if (xp.parse_double(tag, "user_expavg_credit", aid.user_expavg_credit)) return true;
    if (xp.parse_double(tag, "host_total_credit", aid.host_total_credit)) return true;
    if (xp.parse_double(tag, "host_expavg_credit", aid.host_expavg_credit)) return true;
    if (xp.parse_double(tag, "resource_share_fraction", aid.resource_share_fraction)) return true;
    if (xp.parse_double(tag, "rsc_fpops_est", aid.rsc_fpops_est)) return true;
    if (xp.parse_double(tag, "rsc_fpops_bound", aid.rsc_fpops_bound)) return true;
    if (xp.parse_double(tag, "rsc_memory_bound", aid.rsc_memory_bound)) return true;
    if (xp.parse_double(tag, "rsc_disk_bound", aid.rsc_disk_bound)) return true;
    if (xp.parse_double(tag, "wu_cpu_time", aid.wu_cpu_time)) return true;
    if (xp.parse_double(tag, "checkpoint_period", aid.checkpoint_period)) return true;
    if (xp.parse_double(tag, "fraction_done_update_period", aid.fraction_done_update_period)) return true;
    if (xp.parse_double(tag, "fraction_done_start", aid.fraction_done_start)) return true;
    if (xp.parse_double(tag, "fraction_done_end", aid.fraction_done_end)) return true;
    if (xp.parse_int(tag, "ncpus_available", aid.ncpus_available)) return true;
    return false;
}

}  // namespace

// Parses a complete record from f, which stays open for the caller to close. Without the start tag
// aid is left untouched; a later failure leaves it partly filled, so callers should pass a scratch
// record.
int parse_init_data_file(FILE* f, APP_INIT_DATA& aid) {
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    if (!xp.parse_start("app_init_data")) {
        fprintf(stderr, "no start tag in app init data\n");
        return -112;
    }
    // Also frees preferences text from an earlier use of aid, so one record can be parsed into
    // repeatedly.
    aid.clear();
    aid.fraction_done_start = 0;
    // The fraction range starts as 0 to 1, because the 0 left by clear() would make it empty when
    // the file gives no end.
    aid.fraction_done_end = 1;

    char tag[1024];
    bool is_tag;
    for (;;) {
        if (xp.get(tag, sizeof(tag), is_tag)) {
            fprintf(stderr, "parse_init_data_file: no end tag\n");
            return -112;
        }
        if (!is_tag) {
            fprintf(stderr, "unexpected text in init_data.xml: %s\n", tag);
            // Stray text between elements is reported and passed over; it does not make the parse
            // fail.
            continue;
        }
        if (strcmp(tag, "/app_init_data") == 0) return 0;
        if (opens_element(tag, "project_preferences")) {
            // A second project_preferences element replaces the first, whose text would leak
            // without this.
            free(aid.project_preferences);
            aid.project_preferences = nullptr;
            // Takes the contents directly from the file as raw text instead of tag by tag, so the
            // project's own XML is kept unparsed. The record owns the resulting text and releases
            // it with free.
            int retval = dup_element_contents(f, "</project_preferences>", &aid.project_preferences);
            if (retval) return retval;
            continue;
        }
        if (opens_element(tag, "global_preferences")) {
            // Starts from the defaults because aid.clear() left these fields at 0; preferences the
            // section does not mention then get usable values.
            aid.global_prefs.defaults();
            aid.global_prefs.clear_bools();
            int retval = aid.global_prefs.parse(xp);
            if (retval) return retval;
            continue;
        }
        if (opens_element(tag, "host_info")) {
            // Reads line by line from the stream the tag parser uses. If the closing tag is absent
            // it runs to the end of the input, and the next xp.get then ends the parse with -112.
            aid.host_info.parse(mf);
            continue;
        }
        if (opens_element(tag, "proxy_info")) {
            aid.proxy_info.parse(mf);
            continue;
        }
        if (parse_field(xp, tag, aid)) continue;
        // Tested after the known readers, so a secret element that was read normally does not
        // arrive here.
        if (is_secret_element(tag)) {
            // A malformed or unknown secret element: only its name is reported, since its
            // attributes and body may hold the secret.
            fprintf(stderr, "Unrecognized XML in %s: %.*s\n", "parse_init_data_file",
                    static_cast<int>(strcspn(tag, " \t\r\n")), tag);
            xp.skip_unexpected(tag, false, "parse_init_data_file");
            continue;
        }
        xp.skip_unexpected(tag, true, "parse_init_data_file");
    }
}

int write_init_data_file(FILE* f, const APP_INIT_DATA& aid) {
    MIOFILE mf;
    mf.init_file(f);
    return write_init_data(mf, aid);
}

// Prints the whole record in the layout parse_init_data_file accepts. Empty texts are left out,
// which reads back the same because the parser starts from a cleared record. The ncpus_available
// field is not written.
int write_init_data(MIOFILE& mf, const APP_INIT_DATA& aid) {
    mf.printf(
        "<app_init_data>\n<major_version>%d</major_version>\n<minor_version>%d</minor_version>\n"
        "<release>%d</release>\n<app_version>%d</app_version>\n",
        aid.major_version, aid.minor_version, aid.release, aid.app_version);
    if (aid.app_name[0]) mf.printf("<app_name>%s</app_name>\n", aid.app_name);
    if (aid.symstore[0]) mf.printf("<symstore>%s</symstore>\n", aid.symstore);
    if (aid.acct_mgr_url[0]) mf.printf("<acct_mgr_url>%s</acct_mgr_url>\n", aid.acct_mgr_url);
    if (aid.project_preferences && aid.project_preferences[0]) {
        // The preferences are already XML and go out unescaped, just as they were read. No line
        // break is added after them.
        mf.printf("<project_preferences>\n%s</project_preferences>\n", aid.project_preferences);
    }
    // One buffer serves both names because each is printed before the next is escaped.
    char escaped[ESCAPED_SIZE];
    if (aid.team_name[0]) {
        xml_escape(aid.team_name, escaped);
        mf.printf("<team_name>%s</team_name>\n", escaped);
    }
    if (aid.user_name[0]) {
        xml_escape(aid.user_name, escaped);
        mf.printf("<user_name>%s</user_name>\n", escaped);
    }
    if (aid.project_dir[0]) mf.printf("<project_dir>%s</project_dir>\n", aid.project_dir);
    if (aid.grelt_dir[0]) mf.printf("<grelt_dir>%s</grelt_dir>\n", aid.grelt_dir);
    if (aid.authenticator[0]) mf.printf("<authenticator>%s</authenticator>\n", aid.authenticator);
    if (aid.wu_name[0]) mf.printf("<wu_name>%s</wu_name>\n", aid.wu_name);
    if (aid.comm_obj_name[0]) mf.printf("<comm_obj_name>%s</comm_obj_name>\n", aid.comm_obj_name);
    mf.printf(
        "<slot>%d</slot>\n"
        "<wu_cpu_time>%f</wu_cpu_time>\n"
        "<user_total_credit>%f</user_total_credit>\n"
        "<user_expavg_credit>%f</user_expavg_credit>\n"
        "<host_total_credit>%f</host_total_credit>\n"
        "<host_expavg_credit>%f</host_expavg_credit>\n"
        "<resource_share_fraction>%f</resource_share_fraction>\n"
        "<checkpoint_period>%f</checkpoint_period>\n"
        "<fraction_done_update_period>%f</fraction_done_update_period>\n"
        "<fraction_done_start>%f</fraction_done_start>\n"
        "<fraction_done_end>%f</fraction_done_end>\n"
        "<rsc_fpops_est>%f</rsc_fpops_est>\n"
        "<rsc_fpops_bound>%f</rsc_fpops_bound>\n"
        "<rsc_memory_bound>%f</rsc_memory_bound>\n"
        "<rsc_disk_bound>%f</rsc_disk_bound>\n",
        aid.slot, aid.wu_cpu_time, aid.user_total_credit, aid.user_expavg_credit, aid.host_total_credit,
        aid.host_expavg_credit, aid.resource_share_fraction, aid.checkpoint_period, aid.fraction_done_update_period,
        aid.fraction_done_start, aid.fraction_done_end, aid.rsc_fpops_est, aid.rsc_fpops_bound, aid.rsc_memory_bound,
        aid.rsc_disk_bound);
    aid.host_info.write(mf);
    aid.proxy_info.write(mf);
    aid.global_prefs.write(mf);
    mf.printf("</app_init_data>\n");
    // Single prints are not checked; the stream's failed mark is looked at once, after the last of
    // them, and gives -105.
    return mf.failed ? -105 : 0;
}

// ---- the runtime's entry points -------------------------------------------------------------

int grelt_parse_init_data_file() {
    APP_INIT_DATA& aid = app_init_data;
    // Lowered before anything else, so both failure returns below leave it false.
    init_data_whole = false;
    aid.clear();
    aid.user_name[0] = 0;
    aid.team_name[0] = 0;
    // Stand-alone values: 300 seconds between checkpoints and 1 second between progress updates.
    // They remain in force when the file is absent or cannot be parsed.
    aid.checkpoint_period = 300;
    aid.fraction_done_update_period = 1;
    aid.wu_cpu_time = 0;
    aid.user_total_credit = aid.user_expavg_credit = 0;
    aid.host_total_credit = aid.host_expavg_credit = 0;

    FILE* f = grelt_file_exists(INIT_DATA_FILENAME) ? grelt_fopen(INIT_DATA_FILENAME, "r") : nullptr;
    if (!f) {
        fprintf(stderr, "Can't open init data file - running in standalone mode\n");
        // The caller gets -108 but app_init_data is usable, holding the defaults set above.
        return -108;
    }
    // Read into a copy: a file that fails part way must leave the stand-alone defaults, not
    // a record with zero periods (a checkpoint every second) and half the client's fields.
    APP_INIT_DATA read;
    int retval = parse_init_data_file(f, read);
    fclose(f);
    if (retval) {
        fprintf(stderr, "Can't parse init data file - running in standalone mode\n");
        return retval;
    }
    // The assignment duplicates the preferences text, so the local record can free its own on
    // return. The flag is raised after this, once the global record is complete.
    aid = read;
    init_data_whole = true;
    return 0;
}

int grelt_get_init_data(APP_INIT_DATA& copy) {
    // The copy owns its own preferences text and stays valid when the global record is read again.
    // The result is 0 even when no file was read, in which case the caller receives whatever the
    // global record holds.
    copy = app_init_data;
    return 0;
}

int grelt_write_init_data_file(const APP_INIT_DATA& aid) {
    // Written whole under another name, synced and renamed over the client's file, as the state
    // file is: a crash or a power loss while writing leaves the old file, never a cut one.
    MFILE out;
    // The client's file has not been touched at this point, so a failed open returns at once with
    // nothing to undo.
    if (out.open(INIT_DATA_TMP_NAME, "wb")) return -108;
    MIOFILE mf;
    mf.init_mfile(&out);
    int rc = write_init_data(mf, aid);
    // The file is closed even after a failed write, which releases the handle, and before the
    // rename, which must act on finished contents.
    int closed = out.close();
    // Buffered data may fail to reach the disk as late as the close, so that counts as a write
    // failure too. An earlier error code is kept.
    if (rc == 0 && closed != 0) rc = -105;
    // Reached with a complete temporary file only; after a write or close error the client's file
    // is not replaced.
    if (rc == 0 && platform::replace_file(INIT_DATA_TMP_NAME, INIT_DATA_FILENAME) != 0) rc = -109;
    // Removes the temporary file after a failed write, close or rename, so no partial copy is left
    // beside the real one.
    if (rc != 0) platform::delete_file(INIT_DATA_TMP_NAME);
    return rc;
}
