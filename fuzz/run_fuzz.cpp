// Fuzz target: a whole run (parse, listing, transfer to the simulator) on an
// arbitrary file, in a mode and with a simulator fault chosen by the input.
//
// Input layout: byte 0 chooses the mode (plain, verbose, or remote), byte 1 a
// fault; for the remote mode the net id text follows, up to a line break; the
// rest is the registration file. After each run the journal is checked
// against the values the file holds: a run that ends with status 0 has written
// every value exactly as built, and any other run has written a prefix of them.
#include "main.h"
#include "reg_file_parser.h"
#include "registry_transfer.h"
#include "vexo_sim_control.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string g_dir;
std::string g_reg_file;
std::string g_journal;

void fail(const char* what)
{
    fprintf(stderr, "run_fuzz: %s\n", what);
    __builtin_trap();
}

std::string hex_of(const std::vector<uint8_t>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (uint8_t byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0f]);
    }
    return text;
}

std::vector<std::string> read_lines(const std::string& path)
{
    std::vector<std::string> lines;
    FILE* f = fopen(path.c_str(), "r");
    if (!f)
        return lines;
    std::string line;
    for (int c; (c = getc(f)) != EOF;) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line.push_back(static_cast<char>(c));
        }
    }
    if (!line.empty())
        fail("journal line without line break");
    fclose(f);
    return lines;
}

std::string fault_for(uint8_t selector)
{
    static const char* const calls[] = {"open", "address", "write"};
    const unsigned kind = selector % 8;
    if (kind < 4)
        return std::string();
    const unsigned nth = (selector >> 3) % 4 + 1;
    if (kind == 7)
        return "write=0x1f";
    return std::string(calls[kind - 4]) + "@" + std::to_string(nth) + "=0x2a";
}

// The values the file holds, as records, in the order the run sends them.
bool expected_records(std::vector<std::vector<uint8_t>>& records)
{
    FILE* f = fopen(g_reg_file.c_str(), "r");
    if (!f)
        return false;
    const bool verbose = g_verbose;
    g_verbose = false;
    reg_cert_key cert;
    const int parsed = parse_reg_file(f, cert);
    g_verbose = verbose;
    fclose(f);
    if (parsed != 0)
        return false;
    std::string path;
    if (!key_path_below_hive(cert, path))
        return false;
    for (const auto& value : cert.values)
        records.push_back(build_registry_record(path, *value));
    return true;
}

// The files of the runs go with the process.
void remove_work_dir()
{
    unlink(g_reg_file.c_str());
    unlink(g_journal.c_str());
    rmdir((g_dir + "/state").c_str());
    rmdir(g_dir.c_str());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (!freopen("/dev/null", "w", stdout))
        return 1;
    char dir_template[] = "/tmp/keystow-run-fuzz.XXXXXX";
    if (!mkdtemp(dir_template))
        return 1;
    g_dir = dir_template;
    g_reg_file = g_dir + "/input.reg";
    g_journal = g_dir + "/state/journal";
    setenv("VEXO_SIM_DIR", (g_dir + "/state").c_str(), 1);
    unsetenv("VEXO_SIM_NETID");
    atexit(remove_work_dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const unsigned mode = data[0] % 3;
    const std::string fault = fault_for(data[1]);
    size_t at = 2;
    std::string net_id;
    if (mode == 2) {
        while (at < size && data[at] != '\n' && net_id.size() < 64)
            net_id.push_back(static_cast<char>(data[at++]));
        if (at < size)
            ++at;
        // Command-line arguments cannot hold a zero byte.
        net_id.resize(strnlen(net_id.c_str(), net_id.size()));
    }

    FILE* f = fopen(g_reg_file.c_str(), "w");
    if (!f || fwrite(data + at, 1, size - at, f) != size - at || fclose(f) != 0)
        fail("cannot write the input file");

    if (fault.empty())
        unsetenv("VEXO_SIM_FAULT");
    else
        setenv("VEXO_SIM_FAULT", fault.c_str(), 1);
    vexo_sim_reload();
    unlink(g_journal.c_str());

    std::vector<std::string> argv_text = {"keystow"};
    if (mode == 1)
        argv_text.push_back("-v");
    if (mode == 2) {
        argv_text.push_back("-r");
        argv_text.push_back(net_id);
    }
    argv_text.push_back(g_reg_file);
    std::vector<char*> argv;
    for (std::string& arg : argv_text)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);

    g_verbose = false;
    const int status = keystow_main(static_cast<int>(argv.size() - 1), argv.data());
    g_verbose = false;
    fflush(stdout);

    std::vector<std::vector<uint8_t>> records;
    const bool has_records = expected_records(records);
    const std::vector<std::string> journal = read_lines(g_journal);
    if (status != 0 && status != -3 && status != -4)
        fail("unexpected exit status");
    if (!has_records && !journal.empty())
        fail("a journal was written for a file that holds nothing to write");
    if (status == 0 && journal.size() != records.size())
        fail("a successful run did not write every value");
    if (journal.size() > records.size())
        fail("more writes than values");
    for (size_t i = 0; i < journal.size(); ++i) {
        const std::string& line = journal[i];
        const size_t hex_at = line.rfind(' ');
        if (hex_at == std::string::npos || line.compare(hex_at + 1, std::string::npos,
                                                        hex_of(records[i])) != 0)
            fail("a journal record differs from the value the file holds");
        if (line.find(" 10000 200 0 " + std::to_string(records[i].size()) + " ") ==
            std::string::npos)
            fail("a journal line has the wrong port, group, offset or length");
    }
    return 0;
}
