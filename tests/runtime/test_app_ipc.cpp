// SPDX-License-Identifier: GPL-3.0-or-later
#include "runtime/app_ipc.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/fault_injection.h"
#include "platform/platform.h"
#include "test_support.h"

namespace {

// Every field set, with texts that need escaping only where the writer escapes.
APP_INIT_DATA sample_record() {
    // Neighbouring numbers differ, so two swapped fields would show in the text, and each number
    // is exact within the decimals the writer prints.
    APP_INIT_DATA aid;
    aid.major_version = 7;
    aid.minor_version = 20;
    aid.release = 4;
    aid.app_version = 812;
    strcpy(aid.app_name, "zelvane");
    strcpy(aid.acct_mgr_url, "http://am.example/");
    strcpy(aid.user_name, "Ann");
    strcpy(aid.team_name, "Team");
    strcpy(aid.project_dir, "/proj");
    strcpy(aid.grelt_dir, "/client");
    strcpy(aid.authenticator, "k3y");
    strcpy(aid.wu_name, "wu_1");
    strcpy(aid.comm_obj_name, "zv_1");
    aid.slot = 2;
    aid.wu_cpu_time = 12.5;
    aid.user_total_credit = 1;
    aid.user_expavg_credit = 2;
    aid.host_total_credit = 3;
    aid.host_expavg_credit = 4;
    aid.resource_share_fraction = 0.5;
    aid.checkpoint_period = 60;
    aid.fraction_done_update_period = 1;
    aid.fraction_done_start = 0.25;
    aid.fraction_done_end = 0.75;
    aid.rsc_fpops_est = 1000;
    aid.rsc_fpops_bound = 2000;
    aid.rsc_memory_bound = 3000;
    aid.rsc_disk_bound = 4000;

    HOST_INFO& h = aid.host_info;
    h.timezone = 3600;
    strcpy(h.domain_name, "box");
    strcpy(h.ip_addr, "127.0.0.2");
    strcpy(h.host_cpid, "c1d");
    h.p_ncpus = 4;
    strcpy(h.p_vendor, "Vendor");
    strcpy(h.p_model, "Model 9");
    strcpy(h.p_features, "fpu sse2");
    h.p_fpops = 1.5;
    h.p_iops = 2.5;
    h.p_membw = 3.5;
    h.p_calculated = 4.5;
    h.m_nbytes = 5;
    h.m_cache = 6;
    h.m_swap = 7;
    h.d_total = 8;
    h.d_free = 9;
    strcpy(h.os_name, "Linux");
    strcpy(h.os_version, "6.1");
    strcpy(h.accelerators, "none");

    PROXY_INFO& p = aid.proxy_info;
    p.use_http_proxy = true;
    p.use_http_auth = true;
    p.socks_version = 5;
    strcpy(p.socks_server_name, "socks");
    p.socks_server_port = 1080;
    strcpy(p.http_server_name, "proxy");
    p.http_server_port = 8080;
    strcpy(p.socks5_user_name, "su");
    strcpy(p.socks5_user_passwd, "sp");
    strcpy(p.http_user_name, "hu");
    // This text holds both characters that get escaped, and comes out as h&lt;p&amp; in the
    // sample.
    strcpy(p.http_user_passwd, "h<p&");

    GLOBAL_PREFS& g = aid.global_prefs;
    g.mod_time = 1700000000;
    // Flags are written as an empty element when true and left out when false. This one is
    // therefore missing from SAMPLE_TEXT, while run_on_batteries and confirm_before_connecting
    // appear there from their defaults.
    g.run_if_user_active = false;
    g.leave_apps_in_memory = true;
    g.max_cpus = 2;
    // The index is the day of the week, 0 to 6, and the first member marks the span as present.
    // Day 1 prints as 8.00 to 17.50; a day with neither a computing nor a network span gets no
    // day_prefs element.
    g.cpu_times[1] = TIME_SPAN{true, 8, 17.5};
    g.net_times[6] = TIME_SPAN{true, 1.25, 2};
    return aid;
}

const char* SAMPLE_TEXT =
    "<app_init_data>\n"
    "<major_version>7</major_version>\n"
    "<minor_version>20</minor_version>\n"
    "<release>4</release>\n"
    "<app_version>812</app_version>\n"
    "<app_name>zelvane</app_name>\n"
    "<acct_mgr_url>http://am.example/</acct_mgr_url>\n"
    "<team_name>Team</team_name>\n"
    "<user_name>Ann</user_name>\n"
    "<project_dir>/proj</project_dir>\n"
    "<grelt_dir>/client</grelt_dir>\n"
    "<authenticator>k3y</authenticator>\n"
    "<wu_name>wu_1</wu_name>\n"
    "<comm_obj_name>zv_1</comm_obj_name>\n"
    "<slot>2</slot>\n"
    "<wu_cpu_time>12.500000</wu_cpu_time>\n"
    "<user_total_credit>1.000000</user_total_credit>\n"
    "<user_expavg_credit>2.000000</user_expavg_credit>\n"
    "<host_total_credit>3.000000</host_total_credit>\n"
    "<host_expavg_credit>4.000000</host_expavg_credit>\n"
    "<resource_share_fraction>0.500000</resource_share_fraction>\n"
    "<checkpoint_period>60.000000</checkpoint_period>\n"
    "<fraction_done_update_period>1.000000</fraction_done_update_period>\n"
    "<fraction_done_start>0.250000</fraction_done_start>\n"
    "<fraction_done_end>0.750000</fraction_done_end>\n"
    "<rsc_fpops_est>1000.000000</rsc_fpops_est>\n"
    "<rsc_fpops_bound>2000.000000</rsc_fpops_bound>\n"
    "<rsc_memory_bound>3000.000000</rsc_memory_bound>\n"
    "<rsc_disk_bound>4000.000000</rsc_disk_bound>\n"
    "<host_info>\n"
    "    <timezone>3600</timezone>\n"
    "    <domain_name>box</domain_name>\n"
    "    <ip_addr>127.0.0.2</ip_addr>\n"
    "    <host_cpid>c1d</host_cpid>\n"
    "    <p_ncpus>4</p_ncpus>\n"
    "    <p_vendor>Vendor</p_vendor>\n"
    "    <p_model>Model 9</p_model>\n"
    "    <p_features>fpu sse2</p_features>\n"
    "    <p_fpops>1.500000</p_fpops>\n"
    "    <p_iops>2.500000</p_iops>\n"
    "    <p_membw>3.500000</p_membw>\n"
    "    <p_calculated>4.500000</p_calculated>\n"
    "    <m_nbytes>5.000000</m_nbytes>\n"
    "    <m_cache>6.000000</m_cache>\n"
    "    <m_swap>7.000000</m_swap>\n"
    "    <d_total>8.000000</d_total>\n"
    "    <d_free>9.000000</d_free>\n"
    "    <os_name>Linux</os_name>\n"
    "    <os_version>6.1</os_version>\n"
    "    <accelerators>none</accelerators>\n"
    "</host_info>\n"
    "<proxy_info>\n"
    "    <use_http_proxy/>\n"
    "    <use_http_auth/>\n"
    "    <socks_version>5</socks_version>\n"
    "    <socks_server_name>socks</socks_server_name>\n"
    "    <socks_server_port>1080</socks_server_port>\n"
    "    <http_server_name>proxy</http_server_name>\n"
    "    <http_server_port>8080</http_server_port>\n"
    "    <socks5_user_name>su</socks5_user_name>\n"
    "    <socks5_user_passwd>sp</socks5_user_passwd>\n"
    "    <http_user_name>hu</http_user_name>\n"
    "    <http_user_passwd>h&lt;p&amp;</http_user_passwd>\n"
    "</proxy_info>\n"
    "<global_preferences>\n"
    "   <mod_time>1700000000</mod_time>\n"
    "   <run_on_batteries/>\n"
    "   <suspend_if_no_recent_input>0.000000</suspend_if_no_recent_input>\n"
    "   <start_hour>0.000000</start_hour>\n"
    "   <end_hour>0.000000</end_hour>\n"
    "   <net_start_hour>0.000000</net_start_hour>\n"
    "   <net_end_hour>0.000000</net_end_hour>\n"
    "   <leave_apps_in_memory/>\n"
    "   <confirm_before_connecting/>\n"
    "   <work_buf_min_days>0.100000</work_buf_min_days>\n"
    "   <work_buf_additional_days>0.250000</work_buf_additional_days>\n"
    "   <max_cpus>2</max_cpus>\n"
    "   <cpu_scheduling_period_minutes>60.000000</cpu_scheduling_period_minutes>\n"
    "   <disk_interval>60.000000</disk_interval>\n"
    "   <disk_max_used_gb>10.000000</disk_max_used_gb>\n"
    "   <disk_max_used_pct>50.000000</disk_max_used_pct>\n"
    "   <disk_min_free_gb>0.100000</disk_min_free_gb>\n"
    "   <vm_max_used_pct>75.000000</vm_max_used_pct>\n"
    "   <ram_max_used_busy_pct>50.000000</ram_max_used_busy_pct>\n"
    "   <ram_max_used_idle_pct>90.000000</ram_max_used_idle_pct>\n"
    "   <idle_time_to_run>3.000000</idle_time_to_run>\n"
    "   <max_bytes_sec_up>0.000000</max_bytes_sec_up>\n"
    "   <max_bytes_sec_down>0.000000</max_bytes_sec_down>\n"
    "   <cpu_usage_limit>100.000000</cpu_usage_limit>\n"
    "   <day_prefs>\n"
    "      <day_of_week>1</day_of_week>\n"
    "      <start_hour>8.00</start_hour>\n"
    "      <end_hour>17.50</end_hour>\n"
    "   </day_prefs>\n"
    "   <day_prefs>\n"
    "      <day_of_week>6</day_of_week>\n"
    "      <net_start_hour>1.25</net_start_hour>\n"
    "      <net_end_hour>2.00</net_end_hour>\n"
    "   </day_prefs>\n"
    "</global_preferences>\n"
    "</app_init_data>\n";

std::string written(const APP_INIT_DATA& aid) {
    FILE* f = tmpfile();
    write_init_data_file(f, aid);
    std::string text;
    // A stream must be repositioned between writing and reading; this also goes back to the first
    // byte.
    rewind(f);
    // The int holds EOF apart from every byte value; a char could confuse it with byte 255.
    for (int c; (c = fgetc(f)) != EOF;) text += static_cast<char>(c);
    fclose(f);
    return text;
}

// Reads text as an init data file; the messages on standard error go to *err.
int parsed(const std::string& text, APP_INIT_DATA& aid, std::string* err = nullptr) {
    FILE* f = tmpfile();
    fputs(text.c_str(), f);
    rewind(f);
    // The capture is always ended below, even when err is null, because gtest allows one capture
    // of standard error at a time and a second start would abort the run.
    testing::internal::CaptureStderr();
    int retval = parse_init_data_file(f, aid);
    std::string messages = testing::internal::GetCapturedStderr();
    if (err) *err = messages;
    fclose(f);
    return retval;
}

// The line feed after the start tag is supplied here, but the body has to bring its own before the
// end tag.
std::string doc(const std::string& body) { return "<app_init_data>\n" + body + "</app_init_data>\n"; }

TEST(InitDataWrite, ExactTextOfAFullRecord) { EXPECT_EQ(written(sample_record()), SAMPLE_TEXT); }

TEST(InitDataRead, FullRecordRoundTrips) {
    APP_INIT_DATA aid;
    std::string err;
    ASSERT_EQ(parsed(SAMPLE_TEXT, aid, &err), 0);
    EXPECT_EQ(err, "");
    // Writing the record again compares all the written fields at once, without naming them one by
    // one.
    EXPECT_EQ(written(aid), SAMPLE_TEXT);
    EXPECT_STREQ(aid.proxy_info.http_user_passwd, "h<p&");  // unescaped on reading
    // The file says 75 and the reader scales it to a fraction; the writer scales it back.
    EXPECT_EQ(aid.global_prefs.vm_max_used_pct, 0.75);
    // The sample text has no element for this field, so it keeps its zero.
    EXPECT_EQ(aid.ncpus_available, 0);
}

TEST(InitDataRead, EmptyDocumentGivesZeros) {
    APP_INIT_DATA aid;
    ASSERT_EQ(parsed("<app_init_data></app_init_data>", aid), 0);
    // Zero periods are what the reader leaves when the document names none. The stand-alone values
    // of 300 and 1 come from grelt_parse_init_data_file instead.
    EXPECT_EQ(aid.checkpoint_period, 0);
    EXPECT_EQ(aid.fraction_done_update_period, 0);
    EXPECT_EQ(aid.fraction_done_start, 0);
    // The one number here that is not zero: without an element the range of the fraction done is
    // the full 0 to 1.
    EXPECT_EQ(aid.fraction_done_end, 1);
    EXPECT_EQ(aid.wu_cpu_time, 0);
    EXPECT_STREQ(aid.comm_obj_name, "");
    EXPECT_EQ(aid.project_preferences, nullptr);
}

TEST(InitDataRead, FieldsAndDeclaration) {
    APP_INIT_DATA aid;
    // The declaration before the root and the comment inside it are passed over without harm to
    // the fields around them. Blanks around a text are trimmed, and integers may be hexadecimal,
    // so 0x10 is 16.
    ASSERT_EQ(parsed("<?xml version=\"1.0\"?>\n" +
                         doc("<wu_cpu_time>12.5</wu_cpu_time>\n<comm_obj_name> shm7 </comm_obj_name>\n"
                             "<ncpus_available>3</ncpus_available>\n<slot>0x10</slot>\n"
                             "<!-- a comment -->\n<checkpoint_period>30</checkpoint_period>\n"),
                     aid),
              0);
    EXPECT_EQ(aid.wu_cpu_time, 12.5);
    EXPECT_STREQ(aid.comm_obj_name, "shm7");
    EXPECT_EQ(aid.ncpus_available, 3);
    EXPECT_EQ(aid.slot, 16);
    EXPECT_EQ(aid.checkpoint_period, 30);
}

TEST(InitDataRead, OverlongTextsAreCut) {
    APP_INIT_DATA aid;
    std::string name(400, 'w');
    std::string cpid(100, 'c');
    ASSERT_EQ(parsed(doc("<wu_name>" + name + "</wu_name>\n<host_info>\n<host_cpid>" + cpid +
                         "</host_cpid>\n</host_info>\n"),
                     aid),
              0);
    // Cutting is no error. Of 400 characters the first 255 stay, and of 100 the first 63, each
    // followed by the terminating null.
    EXPECT_EQ(std::string(aid.wu_name), name.substr(0, 255));
    EXPECT_EQ(std::string(aid.host_info.host_cpid), cpid.substr(0, 63));
}

// A missing root tag, or a document or section that ends before its end tag, gives -112. Stray
// text, a bad number and an unknown element only cause messages, and the reading goes on to 0. In
// the two section cases doc() does add the root's end tag, but that does not close the section,
// which fails without a message of its own. For "abc" the text was already consumed by the number
// reader, so just /slot is left to skip; for "red" the text itself is skipped too.
TEST(InitDataRead, MalformedDocuments) {
    struct Case {
        std::string text;
        int result;
        std::string messages;
    } cases[] = {
        {"<init>\n</init>\n", -112, "no start tag in app init data\n"},
        {"", -112, "no start tag in app init data\n"},
        {"<app_init_data>\n<slot>3</slot>\n", -112, "parse_init_data_file: no end tag\n"},
        {doc("<global_preferences>\n<mod_time>1</mod_time>\n"), -112, ""},
        {doc("<project_preferences>\n<a/>\n"), -112, ""},
        {doc("stray words\n<slot>1</slot>\n"), 0, "unexpected text in init_data.xml: stray words\n"},
        // A reader that took the tag but failed hands the element on to be skipped.
        {doc("<slot>abc</slot>\n"), 0, "Unrecognized XML in parse_init_data_file: slot\nSkipping: /slot\n"},
        {doc("<color>red</color>\n"), 0,
         "Unrecognized XML in parse_init_data_file: color\nSkipping: red\nSkipping: /color\n"},
    };
    for (const Case& c : cases) {
        APP_INIT_DATA aid;
        std::string err;
        // Non-fatal checks, so one failing case does not hide the others; the text identifies it.
        EXPECT_EQ(parsed(c.text, aid, &err), c.result) << c.text;
        EXPECT_EQ(err, c.messages) << c.text;
    }
}

TEST(InitDataRead, UnknownElementsAreSkippedWithTheirChildren) {
    APP_INIT_DATA aid;
    std::string err;
    // The slot of 9 lies inside an unknown element and must not reach the record; the one after it
    // must. Skipping is nested: each child start tag is reported and skipped up to its own end
    // tag, so /slot or /x cannot end the skipping of extra.
    ASSERT_EQ(parsed(doc("<extra>\n<slot>9</slot>\n<deeper><x>1</x></deeper>\n</extra>\n<slot>4</slot>\n"), aid, &err),
              0);
    EXPECT_EQ(aid.slot, 4);
    EXPECT_EQ(err,
              "Unrecognized XML in parse_init_data_file: extra\n"
              "Skipping: slot\n"
              "Unrecognized XML in parse_init_data_file: slot\n"
              "Skipping: 9\n"
              "Skipping: /slot\n"
              "Skipping: deeper\n"
              "Unrecognized XML in parse_init_data_file: deeper\n"
              "Skipping: x\n"
              "Unrecognized XML in parse_init_data_file: x\n"
              "Skipping: 1\n"
              "Skipping: /x\n"
              "Skipping: /deeper\n"
              "Skipping: /extra\n");
}

// An element no reader knows, with attributes, is skipped up to its own end tag; a known one
// is read whatever attributes it carries, sections included, and so reaches the written-back
// file.
TEST(InitDataRead, ElementsWithAttributes) {
    APP_INIT_DATA aid;
    std::string err;
    ASSERT_EQ(parsed("<app_init_data version=\"2\">\n<foo a=\"1\">x</foo>\n"
                     "<authenticator q=\"1\">k3y</authenticator>\n"
                     "<comm_obj_name>zv_9</comm_obj_name>\n"
                     "<host_info id=\"h\">\n<p_vendor a=\"x>y\">V</p_vendor>\n<p_ncpus\tn='2' >4</p_ncpus>\n"
                     "</host_info>\n"
                     "<proxy_info v=\"2\">\n<http_server_port v=\"1\">3128</http_server_port>\n"
                     "<use_socks_proxy on=\"1\" />\n</proxy_info>\n"
                     "<global_preferences v=\"1\">\n<max_cpus a=\"b\">3</max_cpus>\n"
                     "<day_prefs d=\"x\">\n<day_of_week>2</day_of_week>\n<start_hour>1</start_hour>\n"
                     "</day_prefs>\n</global_preferences>\n"
                     "<project_preferences a=\"1\">\n<c>1</c>\n</project_preferences>\n"
                     "<checkpoint_period a=\"x\">60</checkpoint_period>\n<run a=\"1\"/>\n"
                     "</app_init_data>\n",
                     aid, &err),
              0);
    EXPECT_EQ(err,
              "Unrecognized XML in parse_init_data_file: foo a=\"1\"\nSkipping: x\nSkipping: /foo\n"
              "Unrecognized XML in parse_init_data_file: run a=\"1\"/\n");
    EXPECT_STREQ(aid.comm_obj_name, "zv_9");
    EXPECT_STREQ(aid.host_info.p_vendor, "V");
    EXPECT_EQ(aid.host_info.p_ncpus, 4);
    EXPECT_EQ(aid.proxy_info.http_server_port, 3128);
    EXPECT_TRUE(aid.proxy_info.use_socks_proxy);
    EXPECT_EQ(aid.global_prefs.max_cpus, 3);
    EXPECT_TRUE(aid.global_prefs.cpu_times[2].present);
    ASSERT_NE(aid.project_preferences, nullptr);
    EXPECT_STREQ(aid.project_preferences, "\n<c>1</c>\n");
    EXPECT_EQ(aid.checkpoint_period, 60);
    EXPECT_STREQ(aid.authenticator, "k3y");
    const std::string text = written(aid);
    EXPECT_NE(text.find("<authenticator>k3y</authenticator>\n"), std::string::npos);
    EXPECT_NE(text.find("<checkpoint_period>60.000000</checkpoint_period>\n"), std::string::npos);
}

TEST(InitDataRead, SecretsNeverReachStandardError) {
    // The marker stands in each place from which a skipping message could repeat it: in nested
    // children, in attributes, in a section that is itself unknown because of its attribute, in a
    // section that is never closed, and in password elements outside their section.
    const std::string cases[] = {
        doc("<authenticator>s3cret <b>s3cret</b> s3cret</authenticator>\n<slot>1</slot>\n"),
        doc("<authenticator kind=\"s3cret\">s3cret<x>s3cret</x></authenticator>\n"),
        doc("<proxy_info version=\"2\">\n<http_user_passwd>s3cret</http_user_passwd>\n</proxy_info>\n"),
        doc("<proxy_info>\n<http_user_passwd>s3cret</http_user_passwd>\n"),
        doc("<socks5_user_passwd>s3cret</socks5_user_passwd>x<http_user_passwd a=\"s3cret\"/>\n"),
    };
    for (const std::string& text : cases) {
        APP_INIT_DATA aid;
        std::string err;
        // The result is ignored on purpose, as this loop is about the messages alone.
        parsed(text, aid, &err);
        EXPECT_EQ(err.find("s3cret"), std::string::npos) << text << "\n--- gave ---\n" << err;
    }
    // The reading goes on after the malformed secret.
    APP_INIT_DATA aid;
    ASSERT_EQ(parsed(cases[0], aid), 0);
    EXPECT_EQ(aid.slot, 1);
}

// What the client wrote comes back the same after any number of write-backs: every text that
// the writer escapes is unescaped on reading, all five entities and numeric references.
TEST(InitDataRead, EscapedTextsKeepTheirValueAcrossWriteBacks) {
    APP_INIT_DATA aid;
    ASSERT_EQ(parsed(doc("<team_name>A&amp;B &gt; C&#x21;</team_name>\n<user_name>&lt;u&gt;</user_name>\n"
                         "<host_info>\n<p_vendor>Ven &amp; dor &lt;x&gt;</p_vendor>\n"
                         "<os_name>&quot;Deb&quot; &apos;12&apos;</os_name>\n</host_info>\n"
                         "<proxy_info>\n<http_user_passwd>p&gt;w&#38;</http_user_passwd>\n</proxy_info>\n"),
                     aid),
              0);
    EXPECT_STREQ(aid.team_name, "A&B > C!");
    EXPECT_STREQ(aid.user_name, "<u>");
    EXPECT_STREQ(aid.host_info.p_vendor, "Ven & dor <x>");
    EXPECT_STREQ(aid.host_info.os_name, "\"Deb\" '12'");
    EXPECT_STREQ(aid.proxy_info.http_user_passwd, "p>w&");
    const std::string once = written(aid);
    EXPECT_NE(once.find("<team_name>A&amp;B > C!</team_name>\n<user_name>&lt;u></user_name>\n"), std::string::npos);
    EXPECT_NE(once.find("    <p_vendor>Ven &amp; dor &lt;x></p_vendor>\n"), std::string::npos);
    APP_INIT_DATA back;
    ASSERT_EQ(parsed(once, back), 0);
    EXPECT_STREQ(back.team_name, aid.team_name);
    EXPECT_STREQ(back.user_name, aid.user_name);
    EXPECT_STREQ(back.host_info.p_vendor, aid.host_info.p_vendor);
    EXPECT_STREQ(back.host_info.os_name, aid.host_info.os_name);
    EXPECT_STREQ(back.proxy_info.http_user_passwd, aid.proxy_info.http_user_passwd);
}

TEST(InitDataRead, ProjectPreferencesKeepTheRawBody) {
    APP_INIT_DATA aid;
    ASSERT_EQ(parsed(doc("<project_preferences>\n<color>blue</color>\n  <max_x>3</max_x>\n</project_preferences>\n"
                         "<slot>5</slot>\n"),
                     aid),
              0);
    ASSERT_NE(aid.project_preferences, nullptr);
    // The body is kept unparsed from directly behind the start tag to the end tag, so its leading
    // line feed belongs to it.
    EXPECT_STREQ(aid.project_preferences, "\n<color>blue</color>\n  <max_x>3</max_x>\n");
    EXPECT_EQ(aid.slot, 5);
    // The writer puts a line feed of its own after the start tag, ahead of the one stored in the
    // body; hence the two in a row.
    EXPECT_NE(written(aid).find("<project_preferences>\n\n<color>blue</color>\n  <max_x>3</max_x>\n"
                                "</project_preferences>\n<slot>"),
              std::string::npos);

    // Copying must duplicate the text: the pointers differ while the characters agree. With a
    // shared pointer the two records would depend on one buffer.
    APP_INIT_DATA copy(aid);
    ASSERT_NE(copy.project_preferences, nullptr);
    EXPECT_NE(copy.project_preferences, aid.project_preferences);
    EXPECT_STREQ(copy.project_preferences, aid.project_preferences);
}

TEST(InitDataRead, HostAndProxyLines) {
    APP_INIT_DATA aid;
    ASSERT_EQ(parsed(doc("<host_info>\n"
                         "  <p_fpops>-2.5e9</p_fpops>\n"
                         "  <p_iops>-7</p_iops>\n"
                         "  <m_nbytes>1e999</m_nbytes>\n"
                         "  <p_ncpus>0x8</p_ncpus>\n"
                         "  <os_name>Deb &amp; Co</os_name>\n"
                         "  <unknown>1</unknown>\n"
                         "</host_info>\n"
                         "<proxy_info>\n"
                         "  <use_socks_proxy/>\n"
                         "  <http_server_port>3128</http_server_port>\n"
                         "  <socks5_user_passwd>a&lt;b</socks5_user_passwd>\n"
                         "</proxy_info>\n"
                         "<slot>6</slot>\n"),
                     aid),
              0);
    // Benchmark values are stored without their sign, so -2.5e9 becomes 2.5e9 and -7 becomes 7.
    EXPECT_EQ(aid.host_info.p_fpops, 2.5e9);
    EXPECT_EQ(aid.host_info.p_iops, 7);
    // 1e999 is beyond the range of a double, and the field ends up as 0 instead of infinity.
    EXPECT_EQ(aid.host_info.m_nbytes, 0);
    EXPECT_EQ(aid.host_info.p_ncpus, 8);
    EXPECT_STREQ(aid.host_info.os_name, "Deb & Co");
    EXPECT_TRUE(aid.proxy_info.use_socks_proxy);
    // An absent flag element means false; the presence of use_socks_proxy does not touch this one.
    EXPECT_FALSE(aid.proxy_info.use_http_proxy);
    EXPECT_EQ(aid.proxy_info.http_server_port, 3128);
    EXPECT_STREQ(aid.proxy_info.socks5_user_passwd, "a<b");
    // The unknown line in the host section did not disturb what follows that section.
    EXPECT_EQ(aid.slot, 6);
    EXPECT_NE(written(aid).find("    <socks5_user_passwd>a&lt;b</socks5_user_passwd>\n"), std::string::npos);
    // Host texts are unescaped on reading, so they are escaped again on writing.
    EXPECT_NE(written(aid).find("    <os_name>Deb &amp; Co</os_name>\n"), std::string::npos);
}

TEST(InitDataRead, GlobalPreferencesRules) {
    // One section with values at or beyond their limits, to fix what each is turned into. Two
    // elements that the section passes over, source_project aside, and three kinds of day entry
    // follow: one with just an end hour, one with a network hour, and one whose day is out of
    // range.
    APP_INIT_DATA aid;
    std::string err;
    ASSERT_EQ(parsed(doc("<global_preferences>\n"
                         "<run_on_batteries/>\n"
                         "<work_buf_min_days>0</work_buf_min_days>\n"
                         "<work_buf_additional_days>-1</work_buf_additional_days>\n"
                         "<max_cpus>0</max_cpus>\n"
                         "<cpu_scheduling_period_minutes>0</cpu_scheduling_period_minutes>\n"
                         "<disk_interval>-5</disk_interval>\n"
                         "<vm_max_used_pct>80</vm_max_used_pct>\n"
                         "<ram_max_used_busy_pct>0</ram_max_used_busy_pct>\n"
                         "<ram_max_used_idle_pct>40</ram_max_used_idle_pct>\n"
                         "<max_bytes_sec_up>-1</max_bytes_sec_up>\n"
                         "<cpu_usage_limit>150</cpu_usage_limit>\n"
                         "<source_project>http://p/</source_project>\n"
                         "<mystery><a>1</a></mystery>\n"
                         "<day_prefs><day_of_week>2</day_of_week><end_hour>6</end_hour></day_prefs>\n"
                         "<day_prefs><day_of_week>3</day_of_week><net_start_hour>1</net_start_hour>"
                         "<odd>1</odd></day_prefs>\n"
                         "<day_prefs><day_of_week>9</day_of_week><start_hour>1</start_hour></day_prefs>\n"
                         "</global_preferences>\n"),
                     aid, &err),
              0);
    const GLOBAL_PREFS& g = aid.global_prefs;
    EXPECT_TRUE(g.run_on_batteries);
    EXPECT_FALSE(g.run_if_user_active);         // cleared because a section was read
    EXPECT_FALSE(g.confirm_before_connecting);  // likewise
    EXPECT_EQ(g.idle_time_to_run, 3.0);         // default kept
    // Zero is raised to a tiny positive value here, whereas the additional days below may be 0,
    // with negatives raised to that.
    EXPECT_EQ(g.work_buf_min_days, 0.00001);
    EXPECT_EQ(g.work_buf_additional_days, 0);
    // At least one processor remains, and for the period in the next check 0 selects the default
    // of 60.
    EXPECT_EQ(g.max_cpus, 1);
    EXPECT_EQ(g.cpu_scheduling_period_minutes, 60);
    EXPECT_EQ(g.disk_interval, 0);
    // Written as a product because the comparison is exact and the reader's scaled value need not
    // equal the literal 0.8 to the last bit.
    EXPECT_EQ(g.vm_max_used_pct, 80 * 0.01);
    // A limit of 0 percent is taken as 100 percent, which is 1.0 as a fraction.
    EXPECT_EQ(g.ram_max_used_busy_pct, 1.0);
    EXPECT_EQ(g.ram_max_used_idle_pct, 40 * 0.01);
    EXPECT_EQ(g.max_bytes_sec_up, 0);
    EXPECT_EQ(g.cpu_usage_limit, 100);
    EXPECT_STREQ(g.source_project, "http://p/");
    // Any hour of a kind marks that day's span of the kind as present, and the hour not given
    // stays 0: day 2 has just an end hour and becomes 0 to 6. The network span of the same day is
    // independent and stays absent.
    EXPECT_TRUE(g.cpu_times[2].present);
    EXPECT_EQ(g.cpu_times[2].start_hour, 0);
    EXPECT_EQ(g.cpu_times[2].end_hour, 6);
    EXPECT_FALSE(g.net_times[2].present);
    EXPECT_FALSE(g.cpu_times[3].present);
    EXPECT_TRUE(g.net_times[3].present);
    EXPECT_EQ(g.net_times[3].start_hour, 1);
    // The entry for day 9 is dropped, so none of the remaining days may have picked up its start
    // hour.
    for (int day : {0, 1, 4, 5, 6}) EXPECT_FALSE(g.cpu_times[day].present || g.net_times[day].present) << day;
    // Only the unknown element inside day_prefs is reported; the one directly in the section,
    // mystery, is skipped without a message.
    EXPECT_EQ(err,
              "Unrecognized XML in GLOBAL_PREFS::parse_day: odd\n"
              "Skipping: 1\n"
              "Skipping: /odd\n");

    std::string text = written(aid);
    EXPECT_NE(text.find("   <ram_max_used_busy_pct>100.000000</ram_max_used_busy_pct>\n"), std::string::npos);
    EXPECT_EQ(text.find("source_project"), std::string::npos);  // read, not written
    // Days come out in ascending order at the end of the section, each with the hours of its
    // present spans alone. The end hour that day 3 never had is printed as 0.00.
    EXPECT_NE(text.find("   <day_prefs>\n      <day_of_week>2</day_of_week>\n      <start_hour>0.00</start_hour>\n"
                        "      <end_hour>6.00</end_hour>\n   </day_prefs>\n   <day_prefs>\n"
                        "      <day_of_week>3</day_of_week>\n      <net_start_hour>1.00</net_start_hour>\n"
                        "      <net_end_hour>0.00</net_end_hour>\n   </day_prefs>\n</global_preferences>\n"),
              std::string::npos);
}

TEST(InitDataRead, Venues) {
    // Another host's venue is passed over; the values outside it stay.
    APP_INIT_DATA home;
    // A named venue is skipped as a whole, so its 9 does not replace the 3 and disk_interval keeps
    // its default of 60. Elements after it still count.
    ASSERT_EQ(parsed(doc("<global_preferences>\n<max_cpus>3</max_cpus>\n"
                         "<venue name=\"home\">\n<max_cpus>9</max_cpus>\n<disk_interval>5</disk_interval>\n</venue>\n"
                         "<disk_max_used_gb>4</disk_max_used_gb>\n</global_preferences>\n<slot>1</slot>\n"),
                     home),
              0);
    EXPECT_EQ(home.global_prefs.max_cpus, 3);
    EXPECT_EQ(home.global_prefs.disk_interval, 60);
    EXPECT_EQ(home.global_prefs.disk_max_used_gb, 4);
    EXPECT_EQ(home.slot, 1);

    // The unnamed venue replaces what was read before it and ends the section at its end tag.
    APP_INIT_DATA host;
    std::string err;
    ASSERT_EQ(parsed(doc("<global_preferences>\n<max_cpus>3</max_cpus>\n<disk_interval>7</disk_interval>\n"
                         "<venue>\n<max_cpus>9</max_cpus>\n<run_on_batteries/>\n</venue>\n"
                         "</global_preferences>\n<slot>1</slot>\n"),
                     host, &err),
              0);
    EXPECT_EQ(host.global_prefs.max_cpus, 9);
    // The 7 read before the venue is gone although the venue does not mention the interval: the
    // start of an unnamed venue sets the preferences back to their defaults.
    EXPECT_EQ(host.global_prefs.disk_interval, 60);
    EXPECT_TRUE(host.global_prefs.run_on_batteries);
    EXPECT_FALSE(host.global_prefs.run_if_user_active);
    EXPECT_EQ(host.slot, 1);
    // Since the section already ended at the venue's end tag, the section's own end tag reaches
    // the outer reader, which reports it as unknown and goes on to the slot.
    EXPECT_EQ(err, "Unrecognized XML in parse_init_data_file: /global_preferences\n");

    APP_INIT_DATA cut;
    // Here the skipped venue never ends, and running out of text while skipping is a failure too.
    EXPECT_EQ(parsed(doc("<global_preferences>\n<venue name=\"work\">\n<max_cpus>9</max_cpus>\n"), cut), -112);
}

// Runs each test in a fresh temporary directory, as the program runs in its slot.
class InitDataFile : public testing::Test {
protected:
    // The old directory must be known before the change, because TearDown returns to it. The paths
    // are handled as UTF-8, hence u8path.
    void SetUp() override {
        dir = test_support::make_temp_dir("zv_app_ipc");
        ASSERT_NE(dir, "");
        ASSERT_EQ(platform::current_directory(old_cwd), 0);
        std::filesystem::current_path(std::filesystem::u8path(dir));
    }
    void TearDown() override {
        // Leaves the temporary directory before removing it; Windows refuses to delete the current
        // directory of a process.
        std::filesystem::current_path(std::filesystem::u8path(old_cwd));
        ASSERT_TRUE(test_support::remove_tree(dir));
    }
    static void put(const std::string& text) { test_support::write_file("init_data.xml", text); }
    static std::string get() {
        // A marker for a missing file keeps it apart from an empty one in a comparison.
        if (!test_support::file_exists("init_data.xml")) return "(none)";
        return test_support::read_file("init_data.xml");
    }

    std::string dir;
    std::string old_cwd;
};

TEST_F(InitDataFile, MissingOrUnreadableFileKeepsTheStandaloneDefaults) {
    // A failed reading keeps the stand-alone defaults, however far the document got: a cut
    // file must not leave zero periods behind.
    struct Case {
        const char* text;  // null: no file
        int result;
        const char* messages;
    } cases[] = {
        {nullptr, -108, "Can't open init data file - running in standalone mode\n"},
        {"<other/>", -112, "no start tag in app init data\nCan't parse init data file - running in standalone mode\n"},
        {"<app_init_data>\n<checkpoint_period>5</checkpoint_period>\n<wu_name>w</wu_name>\n", -112,
         "parse_init_data_file: no end tag\nCan't parse init data file - running in standalone mode\n"},
    };
    for (const Case& c : cases) {
        // Removes what the previous case wrote, so that the case with a null text really runs
        // without a file.
        platform::delete_file("init_data.xml");
        if (c.text) put(c.text);
        // The record is global and lives on between calls. The old name shows whether a failed
        // reading really resets it.
        strcpy(app_init_data.wu_name, "stale");
        testing::internal::CaptureStderr();
        EXPECT_EQ(grelt_parse_init_data_file(), c.result);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.messages);
        EXPECT_STREQ(app_init_data.wu_name, "");
        // In the last case the file gave 5 before it broke off, so 300 proves that the partly read
        // record was dropped as a whole.
        EXPECT_EQ(app_init_data.checkpoint_period, 300);
        EXPECT_EQ(app_init_data.fraction_done_update_period, 1);
        EXPECT_FALSE(init_data_whole) << "not to be written back";
    }
    put(SAMPLE_TEXT);
    ASSERT_EQ(grelt_parse_init_data_file(), 0);
    // After the failures above, a complete reading must turn the flag on again.
    EXPECT_TRUE(init_data_whole);
}

TEST_F(InitDataFile, ReadCopyAndWriteBack) {
    put(SAMPLE_TEXT);
    ASSERT_EQ(grelt_parse_init_data_file(), 0);
    APP_INIT_DATA copy;
    // Copies the global record filled by the reading, without going back to the file.
    EXPECT_EQ(grelt_get_init_data(copy), 0);
    EXPECT_STREQ(copy.comm_obj_name, "zv_1");
    EXPECT_EQ(copy.wu_cpu_time, 12.5);

    // With the file deleted first, the text compared below can only come from the write.
    platform::delete_file("init_data.xml");
    EXPECT_EQ(grelt_write_init_data_file(app_init_data), 0);
    EXPECT_EQ(get(), SAMPLE_TEXT);
}

TEST_F(InitDataFile, WriteFailsWhenTheFileCannotBeOpenedOrPutInPlace) {
    // A directory cannot be opened for writing, nor replaced by a file.
    ASSERT_EQ(platform::make_directory("init_data.xml.tmp"), 0);
    EXPECT_EQ(grelt_write_init_data_file(app_init_data), -108);
    ASSERT_TRUE(std::filesystem::remove("init_data.xml.tmp"));
    ASSERT_EQ(platform::make_directory("init_data.xml"), 0);
    EXPECT_EQ(grelt_write_init_data_file(app_init_data), -109);
    EXPECT_FALSE(test_support::file_exists("init_data.xml.tmp"));
}

// The write-back replaces the client's file whole or not at all: a write, sync or rename that
// fails (a full disk; a crash there leaves the same files) leaves the file as the client wrote
// it and no temporary file beside it.
TEST_F(InitDataFile, FailedWriteBackLeavesTheClientsFile) {
    put(SAMPLE_TEXT);
    ASSERT_EQ(grelt_parse_init_data_file(), 0);
    APP_INIT_DATA changed = app_init_data;
    changed.wu_cpu_time = 99;
    const struct {
        platform::file_call call;
        int result;
    } cases[] = {
        {platform::file_call::write, -105},
        {platform::file_call::flush, -105},
        {platform::file_call::sync, -109},
        {platform::file_call::rename, -109},
    };
    for (const auto& c : cases) {
        platform::inject_fault(c.call, 1, EIO);
        testing::internal::CaptureStderr();
        EXPECT_EQ(grelt_write_init_data_file(changed), c.result) << platform::file_call_name(c.call);
        testing::internal::GetCapturedStderr();
        platform::inject_fault(c.call, 0, 0);
        EXPECT_EQ(get(), SAMPLE_TEXT) << platform::file_call_name(c.call);
        EXPECT_FALSE(test_support::file_exists("init_data.xml.tmp")) << platform::file_call_name(c.call);
    }
    EXPECT_EQ(grelt_write_init_data_file(changed), 0);
    EXPECT_NE(get().find("<wu_cpu_time>99.000000</wu_cpu_time>\n"), std::string::npos);
}

}  // namespace
