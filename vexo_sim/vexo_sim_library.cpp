// The Vexo client library simulator: the four calls of libMoVexoDll.so,
// served by simulated Morvane systems whose registry service appends every
// accepted write to a journal in the state directory.
//
// It needs only the C library: no exceptions, RTTI, iostreams or containers,
// no global constructors, and nothing happens before the first call.
#include "sim_common.h"
#ifdef VEXO_SIM_CONTROL
#include "vexo_sim_control.h"
#endif

#pragma GCC visibility push(default)
#include "vexo_client.h"
#pragma GCC visibility pop

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

enum fault_call { fault_open, fault_address, fault_write, fault_call_count };

const char* const fault_call_names[fault_call_count] = {"open", "address", "write"};
const uint32_t fault_default_codes[fault_call_count] = {
    0, SIM_FAULT_DEFAULT_ADDRESS, SIM_FAULT_DEFAULT_WRITE};

const int max_faults = 16;
const int max_open_ports = 64;

// One entry of VEXO_SIM_FAULT: which call fails, on which of its calls
// (0: every call), with which code.
struct fault_entry {
    int call;
    uint64_t nth;
    uint32_t code;
};

// Everything the library keeps for the process. Zero-initialised, so it
// needs no constructor; the environment is read on the first call.
struct sim_state {
    bool loaded;
    bool fail_closed;  // a malformed variable: every open fails
    uint8_t local_net_id[6];
    int fault_count;
    fault_entry faults[max_faults];
    uint64_t calls[fault_call_count];
    vexo_i32 last_handle;
    vexo_i32 open_ports[max_open_ports];  // 0 marks a free slot
    bool have_state_dir;
    bool state_dir_with_parents;
    char state_dir[PATH_MAX];
    char journal[PATH_MAX + 16];
};

sim_state g_sim;
pthread_mutex_t g_sim_mutex = PTHREAD_MUTEX_INITIALIZER;

// Holds the library's mutex for the rest of a call.
class state_lock {
public:
    state_lock() { pthread_mutex_lock(&g_sim_mutex); }
    ~state_lock() { pthread_mutex_unlock(&g_sim_mutex); }
    state_lock(const state_lock&) = delete;
    state_lock& operator=(const state_lock&) = delete;
};

// Reads one number of a fault entry: decimal, or with base 0 rules (0x hex,
// leading 0 octal). Rejects an empty text, anything but digits, 0 and
// anything beyond 32 bits.
bool parse_fault_number(const char* s, const char* end, bool any_base, uint64_t* number)
{
    unsigned base = 10;
    if (any_base && end - s >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s += 2;
    } else if (any_base && end - s >= 2 && s[0] == '0') {
        base = 8;
        ++s;
    }
    if (s == end)
        return false;
    uint64_t value = 0;
    for (; s != end; ++s) {
        const int digit = sim_hex_digit(*s);
        if (digit < 0 || static_cast<unsigned>(digit) >= base)
            return false;
        value = value * base + digit;
        if (value > UINT32_MAX)
            return false;
    }
    if (value == 0)
        return false;
    *number = value;
    return true;
}

// Reads one CALL[@N][=CODE] entry from [s, end).
bool parse_fault_entry(const char* s, const char* end, fault_entry* entry)
{
    const char* call_end = s;
    while (call_end != end && *call_end != '@' && *call_end != '=')
        ++call_end;
    entry->call = -1;
    for (int call = 0; call < fault_call_count; ++call) {
        const size_t length = strlen(fault_call_names[call]);
        if (static_cast<size_t>(call_end - s) == length &&
            memcmp(s, fault_call_names[call], length) == 0)
            entry->call = call;
    }
    if (entry->call < 0)
        return false;
    s = call_end;
    entry->nth = 0;
    entry->code = fault_default_codes[entry->call];
    if (s != end && *s == '@') {
        const char* nth_end = ++s;
        while (nth_end != end && *nth_end != '=')
            ++nth_end;
        if (!parse_fault_number(s, nth_end, false, &entry->nth))
            return false;
        s = nth_end;
    }
    if (s != end) {  // an '=' is all that can be left
        uint64_t code = 0;
        if (!parse_fault_number(s + 1, end, true, &code))
            return false;
        entry->code = static_cast<uint32_t>(code);
    }
    return true;
}

bool parse_fault_list(const char* text)
{
    const char* s = text;
    for (;;) {
        const char* part_end = strchr(s, ',');
        if (!part_end)
            part_end = s + strlen(s);
        if (g_sim.fault_count == max_faults ||
            !parse_fault_entry(s, part_end, &g_sim.faults[g_sim.fault_count]))
            return false;
        ++g_sim.fault_count;
        if (*part_end == '\0')
            return true;
        s = part_end + 1;
    }
}

// Prints the one line that names a malformed variable, in a single write(2).
// The value is shown with its unprintable bytes escaped and cut after 160 bytes.
void report_malformed(const char* variable, const char* value, const char* expected)
{
    static const char hex[] = "0123456789abcdef";
    char line[1024];
    size_t n = 0;
    auto put = [&](const char* text) {
        for (; *text && n < sizeof line - 1; ++text)
            line[n++] = *text;
    };
    put("libMoVexoDll (Vexo simulator): ");
    put(variable);
    put("=\"");
    size_t shown = 0;
    for (; shown < 160 && value[shown]; ++shown) {
        const auto c = static_cast<unsigned char>(value[shown]);
        const char plain[2] = {static_cast<char>(c), '\0'};
        const char escaped[5] = {'\\', 'x', hex[c >> 4], hex[c & 15], '\0'};
        put(c >= 0x20 && c < 0x7f && c != '\\' ? plain : escaped);
    }
    if (value[shown])
        put("...");
    put("\" is malformed (expected ");
    put(expected);
    put("); every port open fails");
    line[n++] = '\n';
    const ssize_t ignored = write(STDERR_FILENO, line, n);
    (void)ignored;
}

// Reads the environment once per process, on the first call of any function.
void load_environment()
{
    if (g_sim.loaded)
        return;
    g_sim.loaded = true;

    memcpy(g_sim.local_net_id, sim_default_net_id, sizeof g_sim.local_net_id);
    if (const char* net_id = sim_getenv("VEXO_SIM_NETID")) {
        if (!sim_parse_net_id(net_id, strlen(net_id), g_sim.local_net_id)) {
            report_malformed("VEXO_SIM_NETID", net_id, "six dot-separated numbers 0..255");
            g_sim.fail_closed = true;
        }
    }
    if (const char* faults = sim_getenv("VEXO_SIM_FAULT")) {
        if (!parse_fault_list(faults)) {
            report_malformed("VEXO_SIM_FAULT", faults, "CALL[@N][=CODE],... with CALL open, address or write");
            g_sim.fail_closed = true;
            g_sim.fault_count = 0;
        }
    }

    g_sim.have_state_dir =
        sim_state_dir(g_sim.state_dir, sizeof g_sim.state_dir, &g_sim.state_dir_with_parents);
    if (g_sim.have_state_dir) {
        const size_t length = strlen(g_sim.state_dir);
        memcpy(g_sim.journal, g_sim.state_dir, length);
        memcpy(g_sim.journal + length, "/journal", sizeof "/journal");
    }
}

// Counts this call of the function and returns the code of the fault
// injected into it, or 0.
uint32_t injected_fault(int call)
{
    const uint64_t nth = ++g_sim.calls[call];
    for (int i = 0; i < g_sim.fault_count; ++i) {
        const fault_entry& entry = g_sim.faults[i];
        if (entry.call == call && (entry.nth == 0 || entry.nth == nth))
            return entry.code ? entry.code : 1;  // an open fault has no code of its own
    }
    return 0;
}

int find_open_port(vexo_i32 port)
{
    if (port == 0)
        return -1;
    for (int i = 0; i < max_open_ports; ++i) {
        if (g_sim.open_ports[i] == port)
            return i;
    }
    return -1;
}

vexo_i32 result(uint32_t code)
{
    return static_cast<vexo_i32>(code);
}

// Applies the registry service's rules to one record.
uint32_t check_record(const uint8_t* bytes, vexo_ui32 length)
{
    if (length > sim_max_record_length)
        return SIM_ERR_RECORD_TOO_LONG;
    sim_record record;
    const uint32_t fault = sim_decode_record(bytes, length, &record);
    if (fault)
        return fault;
    if (record.type == 1 && (record.data_length == 0 || record.data[record.data_length - 1] != 0))
        return SIM_ERR_STRING_UNTERMINATED;
    if (record.type == 4 && record.data_length != 4)
        return SIM_ERR_DWORD_SIZE;
    return 0;
}

char* put_decimal(char* p, uint32_t number)
{
    char digits[10];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number);
    while (n)
        *p++ = digits[--n];
    return p;
}

// Builds the journal line of one accepted write into line; returns its length.
size_t format_journal_line(char* line, const ZelmAddr* addr, vexo_ui32 index_group,
                           vexo_ui32 index_offset, vexo_ui32 length, const uint8_t* bytes)
{
    static const char hex[] = "0123456789abcdef";
    char* p = line + sim_format_net_id(addr->netId.b, line);
    *p++ = ' ';
    p = put_decimal(p, addr->port);
    *p++ = ' ';
    p = put_decimal(p, index_group);
    *p++ = ' ';
    p = put_decimal(p, index_offset);
    *p++ = ' ';
    p = put_decimal(p, length);
    *p++ = ' ';
    for (vexo_ui32 i = 0; i < length; ++i) {
        *p++ = hex[bytes[i] >> 4];
        *p++ = hex[bytes[i] & 15];
    }
    *p++ = '\n';
    return static_cast<size_t>(p - line);
}

// Appends one line to the journal with a single write(2), holding a write
// lock on the journal so that a short write can be taken back and
// "vexo-sim reset" sees whole lines. Returns 0 or a refusal code.
uint32_t append_journal_line(const char* line, size_t length)
{
    if (!g_sim.have_state_dir)
        return SIM_ERR_STATE_DIR;
    const int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY;
    int fd = open(g_sim.journal, flags, 0600);
    if (fd < 0 && errno == ENOENT) {
        if (!sim_make_state_dir(g_sim.state_dir, g_sim.state_dir_with_parents))
            return SIM_ERR_STATE_DIR;
        fd = open(g_sim.journal, flags, 0600);
    }
    if (fd < 0)
        return errno == ENOENT || errno == ENOTDIR ? SIM_ERR_STATE_DIR : SIM_ERR_JOURNAL;

    if (!sim_lock_whole_file(fd, F_WRLCK)) {
        close(fd);
        return SIM_ERR_JOURNAL;
    }

    ssize_t written;
    while ((written = write(fd, line, length)) < 0 && errno == EINTR) {
    }
    uint32_t code = 0;
    if (written != static_cast<ssize_t>(length)) {
        code = SIM_ERR_JOURNAL;
        if (written > 0) {  // take the torn line back; nobody else wrote meanwhile
            const off_t end = lseek(fd, 0, SEEK_CUR);
            if (end >= written && ftruncate(fd, end - written) != 0)
                code = SIM_ERR_JOURNAL;  // nothing more can be done about it
        }
    }
    close(fd);  // also releases the lock
    return code;
}

} // namespace

extern "C" {

vexo_i32 VexoPortOpenEx(void)
{
    state_lock guard;
    load_environment();
    if (injected_fault(fault_open) || g_sim.fail_closed)
        return 0;
    if (g_sim.last_handle == INT32_MAX)
        return 0;
    for (int i = 0; i < max_open_ports; ++i) {
        if (g_sim.open_ports[i] == 0) {
            g_sim.open_ports[i] = ++g_sim.last_handle;
            return g_sim.last_handle;
        }
    }
    return 0;
}

vexo_i32 VexoGetLocalAddressEx(vexo_i32 port, ZelmAddr* pAddr)
{
    state_lock guard;
    load_environment();
    const uint32_t fault = injected_fault(fault_address);
    if (find_open_port(port) < 0)
        return result(SIM_ERR_PORT_NOT_OPEN);
    if (!pAddr)
        return result(SIM_ERR_NULL_POINTER);
    if (fault)
        return result(fault);
    memcpy(pAddr->netId.b, g_sim.local_net_id, sizeof pAddr->netId.b);
    pAddr->port = 0;
    return 0;
}

vexo_i32 VexoSyncWriteReqEx(vexo_i32 port, ZelmAddr* pAddr, vexo_ui32 indexGroup,
                            vexo_ui32 indexOffset, vexo_ui32 length, void* pData)
{
    state_lock guard;
    load_environment();
    const uint32_t fault = injected_fault(fault_write);
    if (find_open_port(port) < 0)
        return result(SIM_ERR_PORT_NOT_OPEN);
    if (!pAddr || !pData)
        return result(SIM_ERR_NULL_POINTER);
    if (fault)
        return result(fault);
    if (pAddr->port != sim_registry_port)
        return result(SIM_ERR_WRONG_PORT);
    if (indexGroup != sim_registry_index_group)
        return result(SIM_ERR_INDEX_GROUP);
    if (indexOffset != sim_registry_index_offset)
        return result(SIM_ERR_INDEX_OFFSET);
    const auto* bytes = static_cast<const uint8_t*>(pData);
    if (const uint32_t refusal = check_record(bytes, length))
        return result(refusal);

    // Net id, four numbers, five blanks, the hex digits and the line break.
    const size_t capacity = sim_net_id_text_max + 4 * 10 + 5 + 2 * static_cast<size_t>(length) + 1;
    char small[4096];
    char* line = capacity <= sizeof small ? small : static_cast<char*>(malloc(capacity));
    if (!line)
        return result(SIM_ERR_JOURNAL);
    const size_t line_length =
        format_journal_line(line, pAddr, indexGroup, indexOffset, length, bytes);
    const uint32_t code = append_journal_line(line, line_length);
    if (line != small)
        free(line);
    return result(code);
}

vexo_i32 VexoPortCloseEx(vexo_i32 port)
{
    state_lock guard;
    load_environment();
    const int slot = find_open_port(port);
    if (slot < 0)
        return result(SIM_ERR_PORT_NOT_OPEN);
    g_sim.open_ports[slot] = 0;
    return 0;
}

#ifdef VEXO_SIM_CONTROL
void vexo_sim_reload(void)
{
    state_lock guard;
    memset(&g_sim, 0, sizeof g_sim);
}
#endif

} // extern "C"
