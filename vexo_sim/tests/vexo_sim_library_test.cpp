// Tests of libMoVexoDll.so, the simulator, through its four calls: the
// journal, refusals, handles, fault injection, the environment and
// concurrent writers.
#include "sim_test_support.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <limits.h>

#include <map>
#include <set>
#include <sstream>

using namespace sim_test;

TEST(vexo_sim_library, journals_each_accepted_write_as_one_exact_line)
{
    temp_dir tmp;
    const std::string state = tmp / "state";
    const ZelmNetId remote = net_id(5, 23, 1, 7, 1, 1);
    const std::string flags =
        make_record("SOFTWARE\\Example\\Certificates", "Flags", 4, "\x10\0\0\0"s);
    const run_result r = run_library({{"VEXO_SIM_DIR", state}}, [&] {
        std::string trace = transfer(dev_record) + "\n";
        return trace + transfer(flags, &remote) + "\n";
    });
    EXPECT_EQ(r.out, "1 0 0\n2 - 0\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(state + "/journal"),
              "127.0.0.1.1.1 10000 200 0 43 534f4654574152455c4578616d706c655c43657274696669"
              "6361746573004e616d65000100000044657600\n"
              "5.23.1.7.1.1 10000 200 0 44 534f4654574152455c4578616d706c655c43657274696669"
              "636174657300466c616773000400000010000000\n");
    EXPECT_EQ(mode_of(state), 0700u);
    EXPECT_EQ(mode_of(state + "/journal"), 0600u);
}

// Every number of a net id is written in decimal without leading zeros, at
// each width from one to three digits: for the local system (VEXO_SIM_NETID)
// and for a remote target given in the address.
TEST(vexo_sim_library, writes_net_ids_of_every_width)
{
    struct test_case {
        std::optional<std::string> netid_env;
        std::string expected_local;
        ZelmNetId remote;
        std::string expected_remote;
    };
    const test_case cases[] = {
        {std::nullopt, "127.0.0.1.1.1", net_id(0, 9, 10, 99, 100, 199), "0.9.10.99.100.199"},
        {""s, "127.0.0.1.1.1", net_id(200, 255, 0, 0, 0, 0), "200.255.0.0.0.0"},  // empty counts as unset
        {"10.1.2.3.4.5"s, "10.1.2.3.4.5", net_id(100, 1, 1, 1, 1, 1), "100.1.1.1.1.1"},
        {"0.0.0.0.0.0"s, "0.0.0.0.0.0", net_id(255, 200, 199, 100, 99, 10), "255.200.199.100.99.10"},
        {"255.255.255.255.255.255"s, "255.255.255.255.255.255", net_id(9, 0, 9, 0, 9, 0), "9.0.9.0.9.0"},
        {"010.001.2.3.4.5"s, "10.1.2.3.4.5", net_id(5, 23, 1, 7, 1, 1), "5.23.1.7.1.1"},
        {"0.9.10.99.100.199"s, "0.9.10.99.100.199", net_id(1, 1, 1, 1, 1, 1), "1.1.1.1.1.1"},
        {"200.255.100.99.10.9"s, "200.255.100.99.10.9", net_id(1, 1, 1, 1, 1, 1), "1.1.1.1.1.1"},
        {"100.1.1.1.1.1"s, "100.1.1.1.1.1", net_id(199, 1, 1, 1, 1, 1), "199.1.1.1.1.1"},
    };
    for (const test_case& c : cases) {
        SCOPED_TRACE(c.netid_env.value_or("<unset>"));
        temp_dir tmp;
        const run_result r =
            run_library({{"VEXO_SIM_DIR", tmp / "state"}, {"VEXO_SIM_NETID", c.netid_env}}, [&] {
                const vexo_i32 port = VexoPortOpenEx();
                ZelmAddr addr;
                memset(&addr, 0xee, sizeof addr);
                const vexo_i32 result = VexoGetLocalAddressEx(port, &addr);
                std::string trace = hex_code(result) + " " + net_id_text(addr.netId) + " " +
                                    std::to_string(addr.port) + "\n";
                trace += transfer(dev_record) + "\n";
                return trace + transfer(dev_record, &c.remote);
            });
        EXPECT_EQ(r.out, "0 " + c.expected_local + " 0\n2 0 0\n3 - 0");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(tmp / "state/journal"),
                  journal_line(c.expected_local, dev_record) + journal_line(c.expected_remote, dev_record));
    }
}

namespace {

// A write request, and how it differs from a good one.
struct malformed_request {
    const char* what;
    vexo_i32 expected;
    std::string record = dev_record;
    bool closed_port = false;
    vexo_i32 port_override = 0;  // nonzero: use this handle instead
    bool null_addr = false;
    bool null_data = false;
    vexo_ui16 port_number = 10000;
    vexo_ui32 index_group = 200;
    vexo_ui32 index_offset = 0;
};

// Sends the request through a port of its own; returns the write's result.
vexo_i32 send_request(const malformed_request& c)
{
    vexo_i32 port = VexoPortOpenEx();
    if (c.closed_port)
        VexoPortCloseEx(port);
    ZelmAddr addr;
    memset(&addr, 0, sizeof addr);
    VexoGetLocalAddressEx(port, &addr);
    addr.port = c.port_number;
    const vexo_i32 used = c.port_override ? c.port_override : port;
    const vexo_i32 result = VexoSyncWriteReqEx(
        used, c.null_addr ? nullptr : &addr, c.index_group, c.index_offset,
        static_cast<vexo_ui32>(c.record.size()),
        c.null_data ? nullptr : const_cast<char*>(c.record.data()));
    VexoPortCloseEx(port);
    return result;
}

} // namespace

TEST(vexo_sim_library, refuses_each_malformed_request_with_its_code_and_journals_nothing)
{
    const std::vector<malformed_request> cases = {
        {"closed handle", err_port_not_open, dev_record, true},
        {"never opened handle", err_port_not_open, dev_record, false, 1000},
        {"handle -1", err_port_not_open, dev_record, false, -1},
        {"null address", err_null_pointer, dev_record, false, 0, true},
        {"null data", err_null_pointer, dev_record, false, 0, false, true},
        {"port 10001", err_wrong_port, dev_record, false, 0, false, false, 10001},
        {"port 0", err_wrong_port, dev_record, false, 0, false, false, 0},
        {"index group 201", err_index_group, dev_record, false, 0, false, false, 10000, 201},
        {"index group 0", err_index_group, dev_record, false, 0, false, false, 10000, 0},
        {"index offset 1", err_index_offset, dev_record, false, 0, false, false, 10000, 200, 1},
        {"empty record", err_path_unterminated, ""},
        {"no zero at all", err_path_unterminated, "SOFTWARE"},
        {"name without zero", err_name_unterminated, "P\0Name"s},
        {"path zero only at the end", err_name_unterminated, "P\0"s},
        {"type of 3 bytes", err_type_incomplete, "P\0N\0\x01\0\0"s},
        {"no type", err_type_incomplete, "P\0N\0"s},
        {"string without zero", err_string_unterminated, make_record("P", "N", 1, "Dev")},
        {"string without data", err_string_unterminated, make_record("P", "N", 1, "")},
        {"dword of 3 bytes", err_dword_size, make_record("P", "N", 4, "\1\2\3")},
        {"dword of 5 bytes", err_dword_size, make_record("P", "N", 4, "\1\2\3\4\5")},
        {"dword without data", err_dword_size, make_record("P", "N", 4, "")},
    };
    temp_dir tmp;
    const run_result r = run_library({{"VEXO_SIM_DIR", tmp / "state"}}, [&] {
        std::string trace;
        for (const malformed_request& c : cases)
            trace += std::string(c.what) + ": " + hex_code(send_request(c)) + "\n";
        return trace;
    });
    std::string expected;
    for (const malformed_request& c : cases)
        expected += std::string(c.what) + ": " + hex_code(c.expected) + "\n";
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(exists(tmp / "state")) << "a refused write created the state directory";
}

// The length is checked before any byte is read, so a short buffer shows the
// limit without allocating a gigabyte.
TEST(vexo_sim_library, refuses_a_record_over_one_gibibyte)
{
    temp_dir tmp;
    const run_result r = run_library({{"VEXO_SIM_DIR", tmp / "state"}}, [&] {
        const std::string record = make_record("P", "N", 3, "x");
        const vexo_i32 port = VexoPortOpenEx();
        ZelmAddr addr;
        memset(&addr, 0, sizeof addr);
        VexoGetLocalAddressEx(port, &addr);
        addr.port = 10000;
        const vexo_i32 over = VexoSyncWriteReqEx(port, &addr, 200, 0, (1u << 30) + 1,
                                                 const_cast<char*>(record.data()));
        VexoPortCloseEx(port);
        return hex_code(over) + "\n";
    });
    EXPECT_EQ(r.out, hex_code(err_record_too_long) + "\n");
    EXPECT_FALSE(exists(tmp / "state"));
}

TEST(vexo_sim_library, accepts_well_formed_records_of_any_type)
{
    std::vector<std::string> records = {
        make_record("", "Name", 1, "Dev\0"s),             // L = 0
        make_record("P", "", 1, "x\0"s),                  // empty name
        make_record("P", "N", 1, "a\0b\0"s),              // a zero inside the string
        make_record("P", "N", 1, "\0"s),                  // empty string
        make_record("P", "N", 3, ""),                     // empty binary
        make_record("P", "N", 3, std::string(2000, '\xff')),  // a line beyond the stack buffer
        make_record("P", "N", 7, "a\0\0"s),
        make_record("P", "N", 0xffffffff, "\1"),
        // Lines of about one piece (1 MiB): the hex digits end just before,
        // just at and just after the end of the first piece; and three pieces.
        make_record("P", "N", 3, std::string(524270 - 8, '\xa5')),
        make_record("P", "N", 3, std::string(524271 - 8, '\x5a')),
        make_record("P", "N", 3, std::string(524272 - 8, '\x0f')),
        make_record("P", "N", 3, std::string(1500000, '\xf0')),
    };
    // Every byte value, in records whose lengths leave 0 to 15 bytes after
    // the digits that are written sixteen bytes at a time.
    std::string every_byte;
    for (int b = 0; b < 256; ++b)
        every_byte += static_cast<char>(b);
    for (size_t extra = 0; extra < 16; ++extra)
        records.push_back(make_record("P", "N", 3, every_byte + every_byte.substr(0, extra)));
    temp_dir tmp;
    const run_result r = run_library({{"VEXO_SIM_DIR", tmp / "state"}}, [&] {
        std::string trace;
        for (const std::string& record : records) {
            const std::string t = transfer(record);
            trace += t.substr(t.find(' ')) + "\n";
        }
        return trace;
    });
    std::string expected_trace, expected_journal;
    for (const std::string& record : records) {
        expected_trace += " 0 0\n";
        expected_journal += journal_line("127.0.0.1.1.1", record);
    }
    EXPECT_EQ(r.out, expected_trace);
    EXPECT_EQ(read_file(tmp / "state/journal"), expected_journal);
}

TEST(vexo_sim_library, checks_handles)
{
    temp_dir tmp;
    const run_result r = run_library({{"VEXO_SIM_DIR", tmp / "state"}}, [] {
        std::ostringstream trace;
        std::vector<vexo_i32> open_ports;
        for (int i = 0; i < 64; ++i)
            open_ports.push_back(VexoPortOpenEx());
        std::set<vexo_i32> distinct(open_ports.begin(), open_ports.end());
        trace << "distinct " << distinct.size() << " zero " << distinct.count(0) << "\n";
        trace << "65th " << VexoPortOpenEx() << "\n";
        trace << "close " << hex_code(VexoPortCloseEx(open_ports[10])) << "\n";
        trace << "close again " << hex_code(VexoPortCloseEx(open_ports[10])) << "\n";
        ZelmAddr addr;
        trace << "address on closed " << hex_code(VexoGetLocalAddressEx(open_ports[10], &addr)) << "\n";
        trace << "address null " << hex_code(VexoGetLocalAddressEx(open_ports[11], nullptr)) << "\n";
        trace << "close 0 " << hex_code(VexoPortCloseEx(0)) << "\n";
        trace << "close unknown " << hex_code(VexoPortCloseEx(100000)) << "\n";
        const vexo_i32 reopened = VexoPortOpenEx();
        trace << "reopened new " << (reopened != 0 && !distinct.count(reopened)) << "\n";
        for (vexo_i32 port : open_ports)
            VexoPortCloseEx(port);
        trace << "other still open " << hex_code(VexoPortCloseEx(reopened)) << "\n";
        return trace.str();
    });
    EXPECT_EQ(r.out,
              "distinct 64 zero 0\n65th 0\nclose 0\nclose again 748\naddress on closed 748\n"
              "address null 741\nclose 0 748\nclose unknown 748\nreopened new 1\n"
              "other still open 0\n");
    EXPECT_EQ(r.err, "");
}

namespace {

std::string fault_record(int i)
{
    return make_record("P", "V" + std::to_string(i), 4, le32(i));
}

// Three transfers like keystow's, each shown as "<handle> <address> <write>",
// after a write on a handle never opened when bad_handle_first is set.
std::string three_transfers(bool bad_handle_first)
{
    std::string trace;
    if (bad_handle_first) {
        ZelmAddr addr = {net_id(127, 0, 0, 1, 1, 1), 10000};
        trace = hex_code(VexoSyncWriteReqEx(77, &addr, 200, 0, static_cast<vexo_ui32>(dev_record.size()),
                                            const_cast<char*>(dev_record.data()))) + "; ";
    }
    for (int i = 0; i < 3; ++i)
        trace += (i ? ", " : "") + transfer(fault_record(i));
    return trace;
}

} // namespace

TEST(vexo_sim_library, injects_faults)
{
    struct test_case {
        const char* fault;
        const char* trace;
        int journaled;  // bit i: transfer i was journaled
        bool bad_handle_first = false;  // a write on a handle never opened comes first: "748; "
    };
    const test_case cases[] = {
        {"", "1 0 0, 2 0 0, 3 0 0", 7},
        {"open", "0 - -, 0 - -, 0 - -", 0},
        {"open@2", "1 0 0, 0 - -, 2 0 0", 5},
        {"address", "1 745 -, 2 745 -, 3 745 -", 0},
        {"address@2=0x99", "1 0 0, 2 99 -, 3 0 0", 5},
        {"write", "1 0 746, 2 0 746, 3 0 746", 0},
        {"write@2=26", "1 0 0, 2 0 1a, 3 0 0", 5},
        {"write@1=0x1A,write@3=7", "1 0 1a, 2 0 0, 3 0 7", 2},
        {"write=010", "1 0 8, 2 0 8, 3 0 8", 0},
        {"write@3=4294967295", "1 0 0, 2 0 0, 3 0 ffffffff", 3},
        {"write=0xffffffff,write@1=5", "1 0 ffffffff, 2 0 ffffffff, 3 0 ffffffff", 0},
        {"open@1,address@2=0x10,write@1", "0 - -, 1 0 746, 2 10 -", 0},
        {"write@4294967295", "1 0 0, 2 0 0, 3 0 0", 7},
        {"open=5", "0 - -, 0 - -, 0 - -", 0},
        // A write refused for its handle still counts, and the handle is checked first.
        {"write@2", "748; 1 0 746, 2 0 0, 3 0 0", 6, true},
        {"write@1", "748; 1 0 0, 2 0 0, 3 0 0", 7, true},
    };
    for (const test_case& c : cases) {
        SCOPED_TRACE(c.fault);
        temp_dir tmp;
        const run_result r = run_library({{"VEXO_SIM_DIR", tmp / "state"}, {"VEXO_SIM_FAULT", c.fault}},
                                         [&] { return three_transfers(c.bad_handle_first); });
        EXPECT_EQ(r.out, c.trace);
        EXPECT_EQ(r.err, "");
        std::string journal;
        for (int i = 0; i < 3; ++i) {
            if (c.journaled >> i & 1)
                journal += journal_line("127.0.0.1.1.1", fault_record(i));
        }
        EXPECT_EQ(read_file(tmp / "state/journal"), journal.empty() ? "<missing>" : journal);
    }
}

TEST(vexo_sim_library, fails_closed_on_a_malformed_variable_with_one_line_naming_it)
{
    struct test_case {
        const char* variable;
        const char* value;
    };
    const test_case cases[] = {
        {"VEXO_SIM_FAULT", "write@0"},       {"VEXO_SIM_FAULT", "write@"},
        {"VEXO_SIM_FAULT", "write="},        {"VEXO_SIM_FAULT", "write=0"},
        {"VEXO_SIM_FAULT", "write=0x100000000"}, {"VEXO_SIM_FAULT", "write@4294967296"},
        {"VEXO_SIM_FAULT", "write=12x"},     {"VEXO_SIM_FAULT", "write=0x"},
        {"VEXO_SIM_FAULT", "write=08"},      {"VEXO_SIM_FAULT", "write=-1"},
        {"VEXO_SIM_FAULT", "write=+1"},      {"VEXO_SIM_FAULT", "write= 1"},
        {"VEXO_SIM_FAULT", "write@1@2"},     {"VEXO_SIM_FAULT", "write@0x2"},
        {"VEXO_SIM_FAULT", "read"},          {"VEXO_SIM_FAULT", "Write"},
        {"VEXO_SIM_FAULT", " write"},        {"VEXO_SIM_FAULT", "write,,open"},
        {"VEXO_SIM_FAULT", ",write"},        {"VEXO_SIM_FAULT", "write,"},
        {"VEXO_SIM_FAULT", "close"},         {"VEXO_SIM_FAULT", "write\n=1"},
        {"VEXO_SIM_NETID", "1.2.3.4.5"},     {"VEXO_SIM_NETID", "1.2.3.4.5.256"},
        {"VEXO_SIM_NETID", "1.2.3.4.5.6.7"}, {"VEXO_SIM_NETID", "1.2.3.4.5.6 "},
        {"VEXO_SIM_NETID", " 1.2.3.4.5.6"},  {"VEXO_SIM_NETID", "1..2.3.4.5"},
        {"VEXO_SIM_NETID", "-1.2.3.4.5.6"},  {"VEXO_SIM_NETID", "1.2.3.4.5.0006"},
        {"VEXO_SIM_NETID", "a.b.c.d.e.f"},   {"VEXO_SIM_NETID", "1.2.3.4.5.6."},
    };
    for (const test_case& c : cases) {
        SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
        temp_dir tmp;
        const run_result r =
            run_library({{"VEXO_SIM_DIR", tmp / "state"}, {c.variable, c.value}}, [] {
                std::string trace;
                for (int i = 0; i < 3; ++i)
                    trace += transfer(dev_record) + ", ";
                ZelmAddr addr;
                return trace + hex_code(VexoGetLocalAddressEx(1, &addr));
            });
        EXPECT_EQ(r.out, "0 - -, 0 - -, 0 - -, 748");
        ASSERT_FALSE(r.err.empty());
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        EXPECT_NE(r.err.find(c.variable), std::string::npos) << r.err;
        EXPECT_FALSE(exists(tmp / "state"));
    }

    // The value shown with control bytes as \xNN, and only those, as keystow
    // shows them.
    temp_dir tmp;
    const run_result shown = run_library(
        {{"VEXO_SIM_DIR", tmp / "state"}, {"VEXO_SIM_NETID", "1.2\x1b]0;x\x07\\\xc3\xa9\x7f"}},
        [] { return transfer(dev_record); });
    EXPECT_EQ(shown.err, "libMoVexoDll (Vexo simulator): VEXO_SIM_NETID=\"1.2\\x1b]0;x\\x07\\\xc3\xa9\\x7f\" "
                         "is malformed (expected six dot-separated numbers 0..255); every port open fails\n");
}

namespace {

// Two transfers of dev_record in a child with the environment, shown as
// "<handle> <address> <write>, <handle> <address> <write>".
run_result two_transfers(const env_list& env)
{
    return run_library(env, [] {
        std::string trace = transfer(dev_record);  // before the second, whatever the order of operands
        return trace + ", " + transfer(dev_record);
    });
}

} // namespace

TEST(vexo_sim_library, resolves_and_creates_the_state_directory)
{
    temp_dir tmp;
    for (const char* dir : {"open", "h2", "h3"}) {
        mkdir((tmp / dir).c_str(), 0755);
        chmod((tmp / dir).c_str(), 0755);  // whatever the umask
    }
    struct test_case {
        const char* what;
        env_list env;
        std::string journal;                    // where the lines must land
        std::vector<std::string> private_dirs;  // created with mode 0700
    };
    const test_case cases[] = {
        {"VEXO_SIM_DIR", {{"VEXO_SIM_DIR", tmp / "own"}, {"XDG_STATE_HOME", tmp / "xdg"}},
         tmp / "own/journal", {tmp / "own"}},
        {"VEXO_SIM_DIR existing", {{"VEXO_SIM_DIR", tmp / "open"}}, tmp / "open/journal", {}},
        {"XDG_STATE_HOME", {{"VEXO_SIM_DIR", ""}, {"XDG_STATE_HOME", tmp / "x/state"}, {"HOME", tmp / "h1"}},
         tmp / "x/state/vexo-sim/journal", {tmp / "x", tmp / "x/state", tmp / "x/state/vexo-sim"}},
        {"HOME", {{"HOME", tmp / "h2"}}, tmp / "h2/.local/state/vexo-sim/journal",
         {tmp / "h2/.local", tmp / "h2/.local/state", tmp / "h2/.local/state/vexo-sim"}},
        {"HOME empty XDG", {{"XDG_STATE_HOME", ""}, {"HOME", tmp / "h3"}},
         tmp / "h3/.local/state/vexo-sim/journal", {tmp / "h3/.local/state/vexo-sim"}},
    };
    for (const test_case& c : cases) {
        SCOPED_TRACE(c.what);
        const run_result r = two_transfers(c.env);
        EXPECT_EQ(r.out, "1 0 0, 2 0 0");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(c.journal), journal_line("127.0.0.1.1.1", dev_record) +
                                            journal_line("127.0.0.1.1.1", dev_record));
        for (const std::string& dir : c.private_dirs)
            EXPECT_EQ(mode_of(dir), 0700u) << dir;
    }
    for (const char* dir : {"open", "h2", "h3"})
        EXPECT_EQ(mode_of(tmp / dir), 0755u) << dir << ": an existing directory keeps its mode";
    EXPECT_FALSE(exists(tmp / "xdg"));

    // The command finds the same directory.
    const run_result shown = run_command({{"HOME", tmp / "h2"}}, {"show"});
    EXPECT_EQ(shown.out, std::string(reg_header) +
                             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Example\\Certificates]\n\"Name\"=\"Dev\"\n\n");
}


// Told once, however many writes are refused.
TEST(vexo_sim_library, refuses_every_write_in_one_line_without_a_usable_state_directory)
{
    const std::string prefix = "libMoVexoDll (Vexo simulator): ";
    const std::string refused = "; every write is refused\n";
    const std::string own_dir = " (set VEXO_SIM_DIR to a directory of your own)";
    temp_dir tmp;
    write_file(tmp / "file", "x");
    mkdir((tmp / "journal-is-dir").c_str(), 0755);
    mkdir((tmp / "journal-is-dir/journal").c_str(), 0755);
    struct test_case {
        const char* what;
        env_list env;
        vexo_i32 expected;
        std::string err;
    };
    const std::string too_long = tmp / std::string(PATH_MAX, 'x');
    const test_case cases[] = {
        {"VEXO_SIM_DIR parent missing", {{"VEXO_SIM_DIR", tmp / "no/such"}}, err_state_dir,
         prefix + tmp / "no/such" + ": No such file or directory" + refused},
        // A relative name is named as it was given.
        {"VEXO_SIM_DIR relative, parent missing", {{"VEXO_SIM_DIR", "vexo-sim-test-no-such-dir/state"}},
         err_state_dir, prefix + "vexo-sim-test-no-such-dir/state: No such file or directory" + refused},
        {"VEXO_SIM_DIR a file", {{"VEXO_SIM_DIR", tmp / "file"}}, err_state_dir,
         prefix + tmp / "file" + ": Not a directory" + refused},
        {"VEXO_SIM_DIR too long", {{"VEXO_SIM_DIR", too_long}}, err_state_dir,
         prefix + "the state directory's name is too long" + refused},
        {"journal a directory", {{"VEXO_SIM_DIR", tmp / "journal-is-dir"}}, err_journal,
         prefix + tmp / "journal-is-dir/journal" + ": Is a directory" + refused},
        {"nothing set", {{"HOME", std::nullopt}}, err_state_dir,
         prefix + "no state directory: set VEXO_SIM_DIR, XDG_STATE_HOME or HOME" + refused},
        // An empty variable names nothing.
        {"all three empty", {{"VEXO_SIM_DIR", ""}, {"XDG_STATE_HOME", ""}, {"HOME", ""}}, err_state_dir,
         prefix + "no state directory: set VEXO_SIM_DIR, XDG_STATE_HOME or HOME" + refused},
        // The state directory is made in a home, never the home itself.
        {"HOME missing", {{"HOME", tmp / "no-home"}}, err_state_dir,
         prefix + tmp / "no-home/.local/state/vexo-sim" + ": the home directory " + tmp / "no-home" +
             " does not exist" + own_dir + refused},
        {"HOME a file", {{"HOME", tmp / "file"}}, err_state_dir,
         prefix + tmp / "file/.local/state/vexo-sim" + ": the home directory " + tmp / "file" +
             " is not a directory" + own_dir + refused},
        {"XDG_STATE_HOME a file", {{"XDG_STATE_HOME", tmp / "file"}}, err_state_dir,
         prefix + tmp / "file/vexo-sim" + ": Not a directory" + own_dir + refused},
    };
    for (const test_case& c : cases) {
        SCOPED_TRACE(c.what);
        const run_result r = two_transfers(c.env);
        EXPECT_EQ(r.out, "1 0 " + hex_code(c.expected) + ", 2 0 " + hex_code(c.expected));
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_FALSE(exists(tmp / "no"));
    EXPECT_FALSE(exists(tmp / "no-home"));
}

// The journal is read back right after the failed write, and not only after
// a later one, which would cut a torn line off anyway.
TEST(vexo_sim_library, takes_back_a_short_write)
{
    temp_dir tmp;
    const std::string small = make_record("P", "A", 4, le32(1));
    const std::string big = make_record("P", "B", 3, std::string(1000, '\x5a'));
    const run_result r = run_library({{"VEXO_SIM_DIR", tmp.path()}}, [&] {
        signal(SIGXFSZ, SIG_IGN);
        std::string trace = transfer(small);
        const struct rlimit limit = {200, 200};  // room for the first line and part of the next
        setrlimit(RLIMIT_FSIZE, &limit);
        trace += ", " + transfer(big) + "\n";
        trace += read_file(tmp / "journal");
        return trace + transfer(small);
    });
    EXPECT_EQ(r.out, "1 0 0, 2 0 751\n" + journal_line("127.0.0.1.1.1", small) + "3 0 0");
    EXPECT_EQ(read_file(tmp / "journal"),
              journal_line("127.0.0.1.1.1", small) + journal_line("127.0.0.1.1.1", small));
}

namespace {

const int concurrent_writes = 200;

// The i-th value of a concurrent writer; the first makes a line of two pieces.
std::string concurrent_record(int writer, int i)
{
    const size_t length = i == 0 ? 700000 : static_cast<size_t>(i % 50 + 1);
    return make_record("SOFTWARE\\W" + std::to_string(writer), "V" + std::to_string(i), 3,
                       std::string(length, static_cast<char>(writer)));
}

// Forks a writer of its concurrent_writes values, which exits with status 1
// at the first that is refused.
pid_t start_writer(const env_list& env, int writer)
{
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        apply_env(env);
        for (int i = 0; i < concurrent_writes; ++i) {
            const std::string t = transfer(concurrent_record(writer, i));
            if (t.substr(t.find(' ')) != " 0 0")
                _exit(1);
        }
        _exit(0);
    }
    return pid;
}

} // namespace

TEST(vexo_sim_library, keeps_every_line_whole_under_concurrent_writers)
{
    const int writers = 16;
    const int writes = concurrent_writes;
    temp_dir tmp;
    const env_list env = {{"VEXO_SIM_DIR", tmp.path()}};
    std::vector<pid_t> children;
    for (int w = 0; w < writers; ++w)
        children.push_back(start_writer(env, w));
    // A reader meanwhile must never see a torn line.
    const run_result shown = run_command(env, {"show"});
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(shown.status, 0);
    EXPECT_EQ(shown.err, "");

    std::istringstream journal(read_file(tmp / "journal"));
    std::set<std::string> expected, seen;
    for (int w = 0; w < writers; ++w) {
        for (int i = 0; i < writes; ++i)
            expected.insert(journal_line("127.0.0.1.1.1", concurrent_record(w, i)));
    }
    std::string line;
    int lines = 0;
    while (std::getline(journal, line)) {
        ++lines;
        ASSERT_TRUE(expected.count(line + "\n")) << "torn or foreign line " << lines;
        seen.insert(line + "\n");
    }
    EXPECT_EQ(lines, writers * writes);
    EXPECT_EQ(seen, expected);
}

namespace {

const std::string message_prefix = "libMoVexoDll (Vexo simulator): ";
const size_t piece = 1u << 20;  // the longest single write of a journal line

void make_link(const char* target, const std::string& path)
{
    if (symlink(target, path.c_str()) != 0)
        ADD_FAILURE() << "cannot make the link " << path;
}

// A state directory that someone else could change, or a link in place of it
// or of its journal, below a temporary directory that also holds
// outside/file, which stands for what a link could lead to.
struct unsafe_state {
    const char* what;
    mode_t mode;               // of state, unless it is a link
    const char* journal_link;  // the target of state/journal, or null
    const char* link_suffix;   // not null: state is a link to outside, named with this suffix
    std::string named;         // the path the line names, relative to the temporary directory
    std::string wrong;
};

// Builds the case below tmp; returns its VEXO_SIM_DIR.
std::string make_unsafe_state(const std::string& tmp, const unsafe_state& c)
{
    mkdir((tmp + "/outside").c_str(), 0700);
    write_file(tmp + "/outside/file", "untouched\n");
    if (c.link_suffix) {
        make_link("outside", tmp + "/state");
        return tmp + "/state" + c.link_suffix;
    }
    mkdir((tmp + "/state").c_str(), 0700);
    chmod((tmp + "/state").c_str(), c.mode);  // whatever the umask
    if (c.journal_link)
        make_link(c.journal_link, tmp + "/state/journal");
    return tmp + "/state";
}

} // namespace

// One line names what is unsafe, every write fails with 0x750, and nothing is
// written, neither there nor where a link points.
TEST(vexo_sim_library, refuses_an_unsafe_state_directory_and_writes_nothing)
{
    const std::string writable = "writable by group or others ";
    const unsafe_state cases[] = {
        {"world-writable, with a linked journal", 0777, "../outside/file", nullptr, "/state",
         writable + "(mode 0777)"},
        {"group-writable", 0770, nullptr, nullptr, "/state", writable + "(mode 0770)"},
        {"writable by others", 0702, nullptr, nullptr, "/state", writable + "(mode 0702)"},
        {"sticky and world-writable", 01777, nullptr, nullptr, "/state", writable + "(mode 1777)"},
        {"the directory a link", 0, nullptr, "", "/state", "is a symbolic link"},
        {"the directory a link, named with trailing slashes", 0, nullptr, "//", "/state",
         "is a symbolic link"},
        {"the journal a link", 0700, "../outside/file", nullptr, "/state/journal", "is a symbolic link"},
        {"the journal a dangling link", 0700, "../outside/new", nullptr, "/state/journal",
         "is a symbolic link"},
    };
    for (const unsafe_state& c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir tmp;
        const std::string dir = make_unsafe_state(tmp.path(), c);
        const std::map<std::string, std::string> before = snapshot(tmp.path());
        const run_result r = two_transfers({{"VEXO_SIM_DIR", dir}});
        EXPECT_EQ(r.out, "1 0 750, 2 0 750");
        EXPECT_EQ(r.err, message_prefix + tmp.path() + c.named + ": " + c.wrong +
                             "; every write is refused\n");
        EXPECT_EQ(snapshot(tmp.path()), before);
    }
}

TEST(vexo_sim_library, refuses_a_state_directory_of_another_user_and_writes_nothing)
{
    temp_dir tmp;
    std::string dir = "/";  // root's, which is another user's unless this is root
    std::string wrong = "/: owned by uid 0, not " + std::to_string(geteuid());
    if (geteuid() == 0) {
        dir = tmp / "state";
        mkdir(dir.c_str(), 0700);
        ASSERT_EQ(chown(dir.c_str(), 1, 1), 0);
        wrong = dir + ": owned by uid 1, not 0";
    }
    const std::map<std::string, std::string> before = snapshot(tmp.path());
    const run_result r = two_transfers({{"VEXO_SIM_DIR", dir}});
    EXPECT_EQ(r.out, "1 0 750, 2 0 750");
    EXPECT_EQ(r.err, message_prefix + wrong + "; every write is refused\n");
    EXPECT_EQ(snapshot(tmp.path()), before);
}

TEST(vexo_sim_library, makes_a_new_state_directory_private_whatever_the_umask)
{
    temp_dir tmp;
    mkdir((tmp / "home").c_str(), 0700);
    struct test_case {
        env_list env;
        std::string dir;
        std::vector<std::string> made;
    };
    const test_case cases[] = {
        {{{"VEXO_SIM_DIR", tmp / "state"}}, tmp / "state", {tmp / "state"}},
        {{{"HOME", tmp / "home"}}, tmp / "home/.local/state/vexo-sim",
         {tmp / "home/.local", tmp / "home/.local/state", tmp / "home/.local/state/vexo-sim"}},
    };
    for (const test_case& c : cases) {
        SCOPED_TRACE(c.dir);
        const run_result r = run_library(c.env, [] {
            umask(0377);
            return transfer(dev_record);
        });
        EXPECT_EQ(r.out, "1 0 0");
        EXPECT_EQ(r.err, "");
        for (const std::string& dir : c.made)
            EXPECT_EQ(mode_of(dir), 0700u) << dir;
        EXPECT_EQ(read_file(c.dir + "/journal"), journal_line("127.0.0.1.1.1", dev_record));
    }
}

// A writer that died in the middle of its line left text without a line
// break; it never reported success, so the next writer cuts it off.
TEST(vexo_sim_library, cuts_off_a_torn_last_line_before_appending)
{
    const std::string whole = journal_line("127.0.0.1.1.1", make_record("P", "A", 4, le32(1)));
    auto tail = [](size_t length) { return std::string(length, '5'); };
    struct test_case {
        const char* what;
        std::string before;
        std::string kept;
    };
    const test_case cases[] = {
        {"whole lines", whole + whole, whole + whole},
        {"empty", "", ""},
        {"torn after a whole line", whole + "127.0.0.1.1.1 10000 200 0 43 534f", whole},
        {"torn with no line before it", "127.0.0.1.1.1 100", ""},
        // The line break is looked for a piece at a time from the end.
        {"torn, a piece less one long", whole + tail(piece - 1), whole},
        {"torn, a piece long", whole + tail(piece), whole},
        {"torn, a piece and one long", whole + tail(piece + 1), whole},
        {"torn, two pieces and more, alone", tail(2 * piece + 5), ""},
    };
    for (const test_case& c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir tmp;
        write_file(tmp / "journal", c.before);
        const run_result r = two_transfers({{"VEXO_SIM_DIR", tmp.path()}});
        EXPECT_EQ(r.out, "1 0 0, 2 0 0");
        EXPECT_EQ(r.err, "");
        const std::string journal = read_file(tmp / "journal");
        EXPECT_TRUE(journal == c.kept + journal_line("127.0.0.1.1.1", dev_record) +
                                   journal_line("127.0.0.1.1.1", dev_record))
            << journal.size() << " bytes: " << journal.substr(0, 200);
    }
}

// The same when the torn line comes after this process's own last line.
TEST(vexo_sim_library, cuts_off_a_torn_line_after_its_own_last_line)
{
    temp_dir tmp;
    const std::string first = make_record("P", "A", 4, le32(1));
    const run_result r = run_library({{"VEXO_SIM_DIR", tmp.path()}}, [&] {
        std::string trace = transfer(first);
        const int fd = open((tmp / "journal").c_str(), O_WRONLY | O_APPEND);
        write_all(fd, "127.0.0.1.1.1 10000 200 0 43 53");
        close(fd);
        return trace + ", " + transfer(dev_record);
    });
    EXPECT_EQ(r.out, "1 0 0, 2 0 0");
    EXPECT_EQ(read_file(tmp / "journal"),
              journal_line("127.0.0.1.1.1", first) + journal_line("127.0.0.1.1.1", dev_record));
}

TEST(vexo_sim_library, makes_a_new_journal_when_the_state_directory_is_removed_between_writes)
{
    temp_dir tmp;
    const std::string state = tmp / "state";
    const std::string first = make_record("P", "A", 4, le32(1));
    const run_result r = run_library({{"VEXO_SIM_DIR", state}}, [&] {
        std::string trace = transfer(first);
        unlink((state + "/journal").c_str());
        rmdir(state.c_str());
        return trace + ", " + transfer(dev_record);
    });
    EXPECT_EQ(r.out, "1 0 0, 2 0 0");
    EXPECT_EQ(read_file(state + "/journal"), journal_line("127.0.0.1.1.1", dev_record));
}

// A process that ends with ports still open says how many, so that a caller
// that forgets to close one on some path is noticed.
TEST(vexo_sim_library, reports_ports_left_open_at_exit)
{
    const run_result started = run_command({}, {}, SIM_CLIENT);
    ASSERT_EQ(started.status, 0) << started.err;
    struct test_case {
        const char* program;
        std::vector<std::string> steps;
        std::string err;
    };
    const std::string one = message_prefix + "1 port still open at exit\n";
    const std::string notice = message_prefix + "this program writes to the simulated registry in ";
    const test_case cases[] = {
        {SIM_CLIENT, {}, ""},
        {SIM_CLIENT, {"open", "close"}, ""},
        {SIM_CLIENT, {"open"}, one},
        {SIM_CLIENT, {"open", "open", "open", "close"}, message_prefix + "2 ports still open at exit\n"},
        {SIM_CLIENT, {"write", "10"}, notice + "STATE, not to a Morvane system\n"},
        {SIM_CLIENT, {"open", "write", "10"}, notice + "STATE, not to a Morvane system\n" + one},
        // A reload forgets the open ports, as a new process would; the check
        // at exit stays registered once.
        {SIM_CLIENT_CONTROL, {"open", "reload"}, ""},
        {SIM_CLIENT_CONTROL, {"open", "open", "reload", "open"}, one},
        {SIM_CLIENT_CONTROL, {"reload", "open", "close", "reload", "open", "close"}, ""},
    };
    for (const test_case& c : cases) {
        std::string steps;
        for (const std::string& step : c.steps)
            steps += " " + step;
        SCOPED_TRACE(std::string(c.program) + steps);
        temp_dir tmp;
        // Without VEXO_SIM_EXEC, which the suite's guard sets, as a program
        // that loads the simulator by itself.
        const run_result r =
            run_command({{"VEXO_SIM_DIR", tmp / "state"}, {"VEXO_SIM_EXEC", std::nullopt}}, c.steps, c.program);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        std::string err = c.err;
        const size_t state = err.find("STATE");
        if (state != std::string::npos)
            err.replace(state, 5, tmp / "state");
        EXPECT_EQ(r.err, err);
    }
}

// A program that the shared library answers without vexo-sim exec is told,
// once, before its first write, that the writes are simulated; under exec,
// also in a child of its program, it is a dry run, the library says nothing
// and vexo-sim's end-of-run line is all (under the suite's own guard, the
// outer one prints it); and the static simulator of the test programs
// (this one's) says nothing. The runs "by itself" drop VEXO_SIM_EXEC, which
// the suite's guard sets.
TEST(vexo_sim_shared_library, says_once_that_writes_are_simulated_unless_vexo_sim_exec_ran_the_program)
{
    temp_dir tmp;
    const std::string state = tmp / "state";
    const std::string notice = message_prefix + "this program writes to the simulated registry in " +
                               state + ", not to a Morvane system\n";
    const std::string dry_run = "vexo-sim: dry run: 1 write went to the simulated registry in " + state +
                                ", none to a Morvane system; 1 open of a client library was answered by "
                                "the simulator\n";
    const std::string sim_client = SIM_CLIENT;
    struct test_case {
        const char* what;
        std::vector<std::string> args;  // for vexo-sim, or sim_client itself
        bool through_vexo_sim;
        std::string err;
    };
    const test_case cases[] = {
        {"run by itself", {"write", "10", "write", "10"}, false, notice},
        {"run by itself, writing nothing", {"open", "close"}, false, ""},
        {"run by vexo-sim exec", {"exec", sim_client, "write", "10"}, true, dry_run},
        {"run by a program that vexo-sim exec ran",
         {"exec", "sh", "-c", "\"$0\" write 10; exit $?", sim_client}, true, dry_run},
    };
    for (const test_case& c : cases) {
        SCOPED_TRACE(c.what);
        const run_result r =
            c.through_vexo_sim
                ? run_command({{"VEXO_SIM_DIR", state}}, c.args)
                : run_command({{"VEXO_SIM_DIR", state}, {"VEXO_SIM_EXEC", std::nullopt}}, c.args, SIM_CLIENT);
        EXPECT_EQ(r.status, 0);
        if (c.through_vexo_sim)
            EXPECT_TRUE(r.err.empty() || r.err == c.err) << r.err;
        else
            EXPECT_EQ(r.err, c.err);
    }
    const run_result no_state =
        run_command({{"HOME", std::nullopt}, {"VEXO_SIM_EXEC", std::nullopt}}, {"write", "10"}, SIM_CLIENT);
    EXPECT_EQ(no_state.err, message_prefix + "no state directory: set VEXO_SIM_DIR, XDG_STATE_HOME "
                                             "or HOME; every write is refused\n")
        << "where nothing is written, nothing is said but why";
    const run_result carried = run_library({{"VEXO_SIM_DIR", state}}, [] { return transfer(dev_record); });
    EXPECT_EQ(carried.out, "1 0 0");
    EXPECT_EQ(carried.err, "");
}
