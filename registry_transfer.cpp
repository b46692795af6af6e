// Registry transfer: builds one write record per value and sends it, one
// synchronous write request each, to the registry service of the target.
#include "registry_transfer.h"

#include "client_library.h"
#include "hints.h"
#include "main.h"
#include "verbose_listings.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>

#include <signal.h>
#include <unistd.h>

volatile sig_atomic_t g_stop_signal = 0;

namespace {

const int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

// The names of the stop signals, for the lines that the handler writes.
struct stop_signal_name {
    int signal_number;
    const char* name;
};

const stop_signal_name stop_signal_names[] = {
    {SIGINT, "SIGINT"},
    {SIGTERM, "SIGTERM"},
    {SIGHUP, "SIGHUP"},
};

// How far the transfer got, for the line that a second stop signal writes from
// its handler; only between writes, as inside one nobody knows yet. next is
// the value that the next write sends.
struct transfer_progress {
    std::atomic<bool> between_writes{false};
    std::atomic<size_t> written{0};
    std::atomic<size_t> total{0};
    std::atomic<const std::string*> next{nullptr};
};
transfer_progress g_progress;
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<size_t>::is_always_lock_free &&
                  std::atomic<const std::string*>::is_always_lock_free,
              "a signal handler reads them");

// The line of how far the transfer got and the first value it did not write.
void build_progress_line(message_line& line, size_t written, size_t total, const std::string& next)
{
    line.number(written)
        .text(" of ")
        .number(total)
        .text(total == 1 ? " value was written; <" : " values were written; <")
        .visible(next)
        .text(written + 1 == total ? "> was not" : "> and the values after it were not");
}

// The line of how far the transfer got, from the handler: print_stopped_transfer's.
void write_progress()
{
    const std::string* next = g_progress.next.load();
    if (!g_progress.between_writes.load() || !next)
        return;
    message_line line;
    build_progress_line(line, g_progress.written.load(), g_progress.total.load(), *next);
    line.write_now();
}

// Ends the process by signal_number at once, from inside its handler.
void die_by(int signal_number)
{
    struct sigaction default_action;
    memset(&default_action, 0, sizeof default_action);
    default_action.sa_handler = SIG_DFL;
    sigaction(signal_number, &default_action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal_number);
}

// The first stop signal is noted and told; a second ends the run at once.
// Each line is one write, so that it never lands inside a line that the
// run is writing, nor that one inside it.
extern "C" void note_stop_signal(int signal_number)
{
    const int saved_errno = errno;
    const char* name = "a stop signal";
    for (const auto& known : stop_signal_names)
        if (known.signal_number == signal_number)
            name = known.name;
    if (g_stop_signal != 0) {
        message_line().text("interrupted again, by ").text(name).text(": stopping at once").write_now();
        write_progress();
        die_by(signal_number);
    }
    g_stop_signal = signal_number;
    message_line()
        .text("interrupted by ")
        .text(name)
        .text(": stopping once the value in progress is done; a second signal stops at once")
        .write_now();
    errno = saved_errno;
}

} // namespace

stop_signal_catcher::stop_signal_catcher()
{
    static_assert(sizeof stop_signals / sizeof stop_signals[0] ==
                      sizeof caught_ / sizeof caught_[0],
                  "one slot for each stop signal");
    struct sigaction catching;
    memset(&catching, 0, sizeof catching);
    catching.sa_handler = note_stop_signal;
    // The client library's calls and a write to a slow pipe are not to see an
    // interrupted system call: the first signal only takes note.
    catching.sa_flags = SA_RESTART;
    sigemptyset(&catching.sa_mask);
    for (const int signal_number : stop_signals)
        sigaddset(&catching.sa_mask, signal_number);
    for (size_t i = 0; i < sizeof caught_ / sizeof caught_[0]; ++i) {
        caught_[i] = false;
        if (sigaction(stop_signals[i], nullptr, &previous_[i]) != 0 ||
            previous_[i].sa_handler == SIG_IGN)
            continue;
        caught_[i] = sigaction(stop_signals[i], &catching, nullptr) == 0;
    }
}

stop_signal_catcher::~stop_signal_catcher()
{
    for (size_t i = 0; i < sizeof caught_ / sizeof caught_[0]; ++i)
        if (caught_[i])
            sigaction(stop_signals[i], &previous_[i], nullptr);
}

namespace {

// Closes the port on every path out of the transfer of one value.
class port_guard {
public:
    explicit port_guard(vexo_i32 port) : port_(port) {}
    ~port_guard()
    {
        if (port_)
            g_vexo_client.VexoPortCloseEx(port_);
    }
    port_guard(const port_guard&) = delete;
    port_guard& operator=(const port_guard&) = delete;

    vexo_i32 get() const { return port_; }

private:
    vexo_i32 port_;
};

// Writes one record to the system b_zelm_id names (nullptr: the local one);
// returns false after printing why the transfer stops.
bool write_record(const std::vector<uint8_t>& record, const ZelmNetId* b_zelm_id)
{
    port_guard port(g_vexo_client.VexoPortOpenEx());
    if (!port.get()) {
        printf("VEXO port open failed!\n");
        return false;
    }

    ZelmAddr addr;
    memset(&addr, 0, sizeof addr);
    if (b_zelm_id) {
        addr.netId = *b_zelm_id;
    } else {
        const vexo_i32 result = g_vexo_client.VexoGetLocalAddressEx(port.get(), &addr);
        if (result != 0) {
            printf("VEXO get local address failed with 0x%x\n", static_cast<unsigned>(result));
            return false;
        }
    }
    addr.port = SYSTEMSERVICE_REG_PORT;

    const vexo_i32 result = g_vexo_client.VexoSyncWriteReqEx(
        port.get(), &addr, SYSTEMSERVICE_REG_HKEYLOCALMACHINE, SYSTEMSERVICE_REG_INDEX_OFFSET,
        static_cast<vexo_ui32>(record.size()), const_cast<uint8_t*>(record.data()));
    if (result != 0) {
        printf("VexoSyncWriteReq failed with 0x%x\n", static_cast<unsigned>(result));
        return false;
    }
    return true;
}

bool is_ascii_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Reads one field of a net id, one to three digits worth 0 to 255, and moves
// s past it. False when there is no such field at s.
bool read_net_id_field(const char*& s, vexo_ui8& field)
{
    unsigned value = 0;
    int digits = 0;
    for (; digits < 3 && is_ascii_digit(s[digits]); ++digits)
        value = value * 10 + static_cast<unsigned>(s[digits] - '0');
    if (digits == 0 || is_ascii_digit(s[digits]) || value > 255)
        return false;
    s += digits;
    field = static_cast<vexo_ui8>(value);
    return true;
}

} // namespace

int string_to_zelm_id(const char* s_zelm_id, ZelmNetId& b_zelm_id)
{
    ZelmNetId parsed;
    const char* s = s_zelm_id;
    for (size_t i = 0; i < sizeof parsed.b; ++i) {
        if (i > 0 && *s++ != '.')
            return 0;
        if (!read_net_id_field(s, parsed.b[i]))
            return 0;
    }
    if (*s != '\0')
        return 0;
    b_zelm_id = parsed;
    return 1;
}

bool key_path_below_hive(const reg_cert_key& cert, std::string& path)
{
    path.clear();
    if (!cert.path)
        return false;
    const size_t backslash = cert.path->find('\\');
    if (backslash == std::string::npos)
        return false;
    path = cert.path->substr(backslash + 1);
    return true;
}

std::vector<uint8_t> build_registry_record(const std::string& path, const reg_cert_value& value)
{
    const size_t L = path.size();
    const size_t N = value.name.size();
    const size_t S = value.val.size();
    // Filled part by part instead of zero-filled first: the data of a large
    // value are then written to the record's memory once, not twice.
    std::vector<uint8_t> buffer;
    buffer.reserve(L + N + S + 6);
    advise_huge_pages(buffer.data(), buffer.capacity());
    buffer.insert(buffer.end(), path.begin(), path.end());
    buffer.push_back(0);
    buffer.insert(buffer.end(), value.name.begin(), value.name.end());
    buffer.push_back(0);
    uint8_t type[4];
    put_le32(type, value.type);
    buffer.insert(buffer.end(), type, type + sizeof type);
    buffer.insert(buffer.end(), value.val.begin(), value.val.end());
    return buffer;
}

size_t certificate_name_length(const reg_cert_value& value)
{
    const auto end = std::find(value.val.begin(), value.val.end(), uint8_t{0});
    return static_cast<size_t>(end - value.val.begin());
}

namespace {

// Builds and sends the record of one value; false after printing why the
// transfer stops. A record that cannot be held in memory stops it like a
// refused write: the values sent before stay written.
bool send_value(const std::string& path, const reg_cert_value& value, const ZelmNetId* b_zelm_id)
{
    std::vector<uint8_t> record;
    try {
        record = build_registry_record(path, value);
    } catch (const std::bad_alloc&) {
        printf("Registry value <%s> is too large to write!\n", value.name.c_str());
        return false;
    }
    if (record.size() > UINT32_MAX) {
        printf("Registry value <%s> is too large to write!\n", value.name.c_str());
        return false;
    }
    if (g_verbose) {
        printf("Writing registry value <%s> \n", value.name.c_str());
        dump_bytes(record.data(), static_cast<uint32_t>(record.size()));
        // What the client library says on standard error about this write
        // then follows its dump in a log of both streams.
        fflush(stdout);
    }
    g_progress.between_writes = false;
    return write_record(record, b_zelm_id);
}

} // namespace

namespace {

// The line after a stop of the transfer: how far it got, and the first value
// it did not write, its name shown as the other lines show names. The stop
// signals wait while it is written: a second one would end the run without
// it, and the handler, which writes it too between writes, is told that the
// transfer is no longer there.
void print_stopped_transfer(size_t written, size_t total, const std::string& first_not_written)
{
    sigset_t stops, before;
    sigemptyset(&stops);
    for (const int signal_number : stop_signals)
        sigaddset(&stops, signal_number);
    sigprocmask(SIG_BLOCK, &stops, &before);
    g_progress.between_writes = false;
    message_line line;
    build_progress_line(line, written, total, first_not_written);
    line.send();
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

// A stop signal that came during the transfer ends the run as that signal
// does, whatever else ended the transfer, so that a script stops too.
int status_at_end(int status)
{
    const int signal_number = g_stop_signal;
    return signal_number ? status_signal_base + signal_number : status;
}

} // namespace

namespace {

// The record names the key below its hive, the hive being the index group;
// false, said, when the key path has none and there are values to write.
bool has_key_below_hive(const reg_cert_key& cert, std::string& path)
{
    if (cert.values.empty() || key_path_below_hive(cert, path))
        return true;
    printf("Key path <%s> names no key below its hive!\n", cert.path ? cert.path->c_str() : "");
    return false;
}

// Sends every value in list order and keeps in name_value the last "Name"
// written; returns 0, or the status that a stop ends the run with.
int send_values(const reg_cert_key& cert, const std::string& path, const ZelmNetId* target,
                const reg_cert_value*& name_value)
{
    size_t written = 0;
    g_progress.total = cert.values.size();
    if (!cert.values.empty()) {
        g_progress.written = 0;
        g_progress.next = &cert.values.front()->name;
        g_progress.between_writes = true;
    }
    for (auto value = cert.values.begin(); value != cert.values.end(); ++value) {
        if (const int signal_number = g_stop_signal) {
            print_stopped_transfer(written, cert.values.size(), (*value)->name);
            return status_signal_base + signal_number;
        }
        if (!send_value(path, **value, target)) {
            print_stopped_transfer(written, cert.values.size(), (*value)->name);
            return status_at_end(status_transfer_failed);
        }
        ++written;
        if ((*value)->name == "Name")
            name_value = value->get();
        // Between this write and the next from the moment this one is done,
        // so that a second signal that comes now still says how far it got.
        const auto next = std::next(value);
        if (next != cert.values.end()) {
            g_progress.written = written;
            g_progress.next = &(*next)->name;
            g_progress.between_writes = true;
        }
    }
    return 0;
}

// The certificate name is printed from the value itself, never copied.
// To a terminal its control bytes are shown as \xNN, as the lines on
// standard error show names, so that none drives the terminal; to a pipe or
// a file the name goes byte for byte.
void print_success(const reg_cert_value* name_value)
{
    printf("Certificate data for <");
    if (name_value) {
        const auto* name = reinterpret_cast<const char*>(name_value->val.data());
        const size_t length = certificate_name_length(*name_value);
        if (isatty(STDOUT_FILENO))
            print_visible(stdout, name, length);
        else
            fwrite(name, 1, length, stdout);
    }
    printf("> added successfully!\n");
}

} // namespace

int add_certificate_to_morvane(const reg_cert_key& cert, const char* s_zelm_id)
{
    // A mistyped net id must reach no system at all, even with nothing to write.
    ZelmNetId b_zelm_id;
    if (s_zelm_id && !string_to_zelm_id(s_zelm_id, b_zelm_id)) {
        printf("Format of zelm net id <%s> is invalid!\n", s_zelm_id);
        print_net_id_hint(s_zelm_id);
        return status_transfer_failed;
    }
    std::string path;
    if (!has_key_below_hive(cert, path))
        return status_transfer_failed;
    if (!load_client_library())
        return status_no_client_library;
    verbose_print("Adding certificate data to Morvane registry: \n");
    // From here a stop signal lets the value in progress finish; what was
    // printed so far goes out before the line that the signal writes.
    fflush(stdout);
    catch_stop_signals_until_exit();
    const reg_cert_value* name_value = nullptr;
    if (const int stopped = send_values(cert, path, s_zelm_id ? &b_zelm_id : nullptr, name_value))
        return stopped;
    print_success(name_value);
    // A signal during the last value had nothing left to stop; it still ends the run.
    return status_at_end(status_ok);
}

void catch_stop_signals_until_exit()
{
    static const stop_signal_catcher catcher;
}

int status_after_stop_signals(int status)
{
    sigset_t stops;
    sigemptyset(&stops);
    for (const int signal_number : stop_signals)
        sigaddset(&stops, signal_number);
    sigprocmask(SIG_BLOCK, &stops, nullptr);
    return status_at_end(status);
}
