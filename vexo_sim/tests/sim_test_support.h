// Helpers of the simulator tests: temporary directories, forked children
// with their own environment, the vexo-sim command, records and journal lines.
// The library reads its environment once per process, so every call into it
// runs in a forked child; the test process itself never calls it.
#ifndef VEXO_SIM_TESTS_SIM_TEST_SUPPORT_H
#define VEXO_SIM_TESTS_SIM_TEST_SUPPORT_H

#include "vexo_client.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace sim_test {

// The lines of a text, without their line breaks.
inline std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

using namespace std::string_literals;

// The documented refusal codes (vexo_sim/README.md), spelled out here so
// that a change of the table shows up as a failing test.
inline const vexo_i32 err_wrong_port = 0x6;
inline const vexo_i32 err_index_group = 0x702;
inline const vexo_i32 err_index_offset = 0x703;
inline const vexo_i32 err_record_too_long = 0x705;
inline const vexo_i32 err_path_unterminated = 0x710;
inline const vexo_i32 err_name_unterminated = 0x711;
inline const vexo_i32 err_type_incomplete = 0x712;
inline const vexo_i32 err_string_unterminated = 0x713;
inline const vexo_i32 err_dword_size = 0x714;
inline const vexo_i32 err_null_pointer = 0x741;
inline const vexo_i32 err_port_not_open = 0x748;
inline const vexo_i32 err_state_dir = 0x750;
inline const vexo_i32 err_journal = 0x751;

inline const char usage_line[] =
    "usage: vexo-sim show [NETID] | vexo-sim reset [NETID] | vexo-sim exec COMMAND [ARG...]\n";
inline const char reg_header[] = "Windows Registry Editor Version 5.00\n\n";

using test_support::temp_dir;

// Environment changes for a child: a value to set, or nullopt to unset.
using env_list = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Gives a child a known environment: none of the simulator's variables and
// no real HOME, then the changes of the test.
inline void apply_env(const env_list& env)
{
    for (const char* name : {"VEXO_SIM_DIR", "VEXO_SIM_NETID", "VEXO_SIM_FAULT", "XDG_STATE_HOME"})
        unsetenv(name);
    setenv("HOME", "/dev/null/no-home", 1);  // can never be created
    for (const auto& [name, value] : env) {
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
}

inline std::string read_fd_from_start(int fd)
{
    std::string content;
    char chunk[65536];
    off_t offset = 0;
    ssize_t n;
    while ((n = pread(fd, chunk, sizeof chunk, offset)) > 0) {
        content.append(chunk, static_cast<size_t>(n));
        offset += n;
    }
    return content;
}

inline void write_all(int fd, const std::string& text)
{
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            _exit(99);
        done += static_cast<size_t>(n);
    }
}

struct run_result {
    int status;       // exit status, or -1 when the child did not exit normally
    std::string out;  // the body's trace, or the command's standard output
    std::string err;  // standard error
};

// Runs child_main in a forked child with its standard output and error sent
// to temporary files.
inline run_result run_forked(const std::function<void()>& child_main)
{
    FILE* out = tmpfile();
    FILE* err = tmpfile();
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fileno(out), STDOUT_FILENO);
        dup2(fileno(err), STDERR_FILENO);
        child_main();
        _exit(98);
    }
    int wait_status = 0;
    waitpid(pid, &wait_status, 0);
    run_result r{WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1,
                 read_fd_from_start(fileno(out)), read_fd_from_start(fileno(err))};
    fclose(out);
    fclose(err);
    return r;
}

// Calls into the library from a fresh child process; body returns a trace
// of what it saw, which comes back as out.
inline run_result run_library(const env_list& env, const std::function<std::string()>& body)
{
    return run_forked([&] {
        apply_env(env);
        const std::string trace = body();
        write_all(STDOUT_FILENO, trace);
        _exit(0);
    });
}

// In a forked child: runs the program with the given arguments, or ends
// with status 97.
[[noreturn]] inline void exec_program(const std::string& program, const std::vector<std::string>& args)
{
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(97);
}

// Runs the program (by default the built vexo-sim) with the given arguments.
inline run_result run_command(const env_list& env, const std::vector<std::string>& args,
                              const std::string& program = VEXO_SIM_COMMAND)
{
    return run_forked([&] {
        apply_env(env);
        exec_program(program, args);
    });
}

inline std::string read_file(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return "<missing>";
    std::string content = read_fd_from_start(fd);
    close(fd);
    return content;
}

inline void write_file(const std::string& path, const std::string& content)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << path;
    write_all(fd, content);
    close(fd);
}

// Everything below root, by path relative to it: the mode and the content of
// a file, the target of a link, or "dir", to show that a test touched nothing.
inline std::map<std::string, std::string> snapshot(const std::string& root)
{
    static std::map<std::string, std::string>* tree;
    static size_t root_length;
    std::map<std::string, std::string> result;
    tree = &result;
    root_length = root.size();
    nftw(root.c_str(),
         [](const char* p, const struct stat* st, int, FTW*) {
             std::string entry = std::to_string(st->st_mode & 07777) + " ";
             if (S_ISLNK(st->st_mode)) {
                 char target[PATH_MAX];
                 const ssize_t n = readlink(p, target, sizeof target);
                 entry += "link " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
             } else if (S_ISREG(st->st_mode)) {
                 entry += "file " + read_file(p);
             } else {
                 entry += "dir";
             }
             (*tree)[std::string(p).substr(root_length)] = entry;
             return 0;
         },
         16, FTW_PHYS);
    return result;
}

inline bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

inline unsigned mode_of(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A registry write record: path, zero, name, zero, type (little endian), data.
inline std::string make_record(const std::string& path, const std::string& name, uint32_t type,
                        const std::string& data)
{
    std::string r = path + '\0' + name + '\0';
    for (int i = 0; i < 4; ++i)
        r += static_cast<char>(type >> (8 * i) & 0xff);
    return r + data;
}

inline std::string le32(uint32_t number)
{
    std::string bytes;
    for (int i = 0; i < 4; ++i)
        bytes += static_cast<char>(number >> (8 * i) & 0xff);
    return bytes;
}

inline std::string to_hex(const std::string& bytes)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

// The journal line of an accepted write, as the contract states it.
inline std::string journal_line(const std::string& net_id, const std::string& record)
{
    return net_id + " 10000 200 0 " + std::to_string(record.size()) + " " + to_hex(record) + "\n";
}

inline std::string hex_code(vexo_i32 code)
{
    char text[16];
    snprintf(text, sizeof text, "%x", static_cast<unsigned>(code));
    return text;
}

inline ZelmNetId net_id(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3, uint8_t b4, uint8_t b5)
{
    return ZelmNetId{{b0, b1, b2, b3, b4, b5}};
}

inline std::string net_id_text(const ZelmNetId& id)
{
    std::string text;
    for (int i = 0; i < 6; ++i)
        text += (i ? "." : "") + std::to_string(id.b[i]);
    return text;
}

// One transfer as keystow makes it: open, address (the local one unless a
// target is given), write unless the address failed, close; returns
// "<handle> <address> <write>", the codes in hex and "-" for calls not made.
inline std::string transfer(const std::string& record, const ZelmNetId* target = nullptr)
{
    const vexo_i32 port = VexoPortOpenEx();
    if (!port)
        return "0 - -";
    ZelmAddr addr;
    memset(&addr, 0, sizeof addr);
    std::string address_result = "-";
    if (target) {
        addr.netId = *target;
    } else {
        const vexo_i32 result = VexoGetLocalAddressEx(port, &addr);
        address_result = hex_code(result);
        if (result != 0) {
            VexoPortCloseEx(port);
            return std::to_string(port) + " " + address_result + " -";
        }
    }
    addr.port = 10000;
    const vexo_i32 written = VexoSyncWriteReqEx(port, &addr, 200, 0,
                                                static_cast<vexo_ui32>(record.size()),
                                                const_cast<char*>(record.data()));
    VexoPortCloseEx(port);
    return std::to_string(port) + " " + address_result + " " + hex_code(written);
}

inline const std::string dev_record = make_record("SOFTWARE\\Example\\Certificates", "Name", 1, "Dev\0"s);

} // namespace sim_test

#endif
