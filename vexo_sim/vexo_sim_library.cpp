// The Vexo client library simulator: the four calls of libMoVexoDll.so,
// served by simulated Morvane systems whose registry service appends every
// accepted write to a journal in the state directory.
// It needs only the C library (no exceptions, RTTI, iostreams, containers or
// global constructors), and nothing happens before the first call.
#include "sim_common.h"
#include "visible_text.h"
#include "zelm_net_id.h"
#include "vexo_sim_mark.h"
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
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

#ifdef VEXO_SIM_SHARED_LIBRARY
constexpr bool shared_library = true;
#else
constexpr bool shared_library = false;
#endif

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

// Everything the library keeps for the process, zero-initialised so that no
// constructor runs.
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
    sim_state_place state_place;  // which variable named state_dir
    char state_dir[PATH_MAX];  // or, without one, why there is none
    bool journal_open;  // journal_fd is the journal, opened in a checked state directory
    int journal_fd;
    off_t journal_end;  // where this process's last line ended (0: not known)
    bool reported_refusal;  // the line about a refused state directory or journal was printed
    bool dry_run;  // VEXO_SIM_EXEC: run by vexo-sim exec, or by a program it ran
    bool announced;  // the line that the writes are simulated was printed
};

sim_state g_sim;
pthread_mutex_t g_sim_mutex = PTHREAD_MUTEX_INITIALIZER;

// Registered once per process, at the first port that opens; survives
// vexo_sim_reload, as atexit registrations do.
bool g_exit_check_registered;

// The start of the journal line of the last write's address, up to the
// record length, kept because a program sends its values to one address:
// formatting it anew for every write costs 10,000 small values 30% more user
// time and 5% more wall time.
struct line_head {
    bool valid;
    uint8_t net_id[6];
    uint32_t port;
    uint32_t index_group;
    uint32_t index_offset;
    char text[sim_net_id_text_max + 3 * (1 + 10) + 2];  // net id, " N N N ", zero
    size_t length;
};
line_head g_line_head;  // guarded by g_sim_mutex

// Where a journal line is formatted and written from, piece by piece, so that
// a record of any length needs no memory of its own (guarded by g_sim_mutex).
char g_piece[sim_journal_piece];

// One write that the registry service accepted, as the journal records it.
struct accepted_write {
    const ZelmAddr* addr;
    vexo_ui32 index_group;
    vexo_ui32 index_offset;
    vexo_ui32 length;
    const uint8_t* bytes;
};

// Holds the library's mutex for the rest of a call.
class state_lock {
public:
    state_lock() { pthread_mutex_lock(&g_sim_mutex); }
    ~state_lock() { pthread_mutex_unlock(&g_sim_mutex); }
    state_lock(const state_lock&) = delete;
    state_lock& operator=(const state_lock&) = delete;
};

// Reads one number of a fault entry, decimal or, with any_base, also 0x hex
// and 0 octal, refusing an empty text, anything but digits, 0 and anything
// beyond 32 bits.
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

// The call named by [s, end), or -1.
int fault_call_named(const char* s, const char* end)
{
    for (int call = 0; call < fault_call_count; ++call) {
        const size_t length = strlen(fault_call_names[call]);
        if (static_cast<size_t>(end - s) == length && memcmp(s, fault_call_names[call], length) == 0)
            return call;
    }
    return -1;
}

// Reads one CALL[@N][=CODE] entry from [s, end).
bool parse_fault_entry(const char* s, const char* end, fault_entry* entry)
{
    const char* call_end = s;
    while (call_end != end && *call_end != '@' && *call_end != '=')
        ++call_end;
    entry->call = fault_call_named(s, call_end);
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

// Reads the entries of VEXO_SIM_FAULT into g_sim.faults; false for a
// malformed entry or more than max_faults of them.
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

// Prints one line on standard error, with the library's prefix, in a single
// write(2), cut to fit.
__attribute__((format(printf, 1, 2))) void report(const char* format, ...)
{
    static const char prefix[] = "libMoVexoDll (Vexo simulator): ";
    char line[2 * PATH_MAX + 1024];
    memcpy(line, prefix, sizeof prefix - 1);
    va_list args;
    va_start(args, format);
    const int length = vsnprintf(line + sizeof prefix - 1, sizeof line - sizeof prefix, format, args);
    va_end(args);
    if (length < 0)
        return;
    size_t n = sizeof prefix - 1 + static_cast<size_t>(length);
    if (n > sizeof line - 2)
        n = sizeof line - 2;  // cut, but still one line
    line[n++] = '\n';
    const ssize_t ignored = write(STDERR_FILENO, line, n);
    (void)ignored;
}

// Prints the one line that names a malformed variable, its value cut after
// 160 bytes, with control bytes shown as \xNN.
void report_malformed(const char* variable, const char* value, const char* expected)
{
    const size_t max_shown = 160;
    char shown[max_shown * 4 + 1];
    const size_t length = strnlen(value, max_shown + 1);
    const size_t i = length < max_shown ? length : max_shown;
    visible_buffer out = {shown, sizeof shown - 1, 0, false};
    write_visible_to(put_in_visible_buffer, &out, value, i);
    shown[out.used] = '\0';
    report("%s=\"%s%s\" is malformed (expected %s); every port open fails", variable, shown,
           value[i] ? "..." : "", expected);
}

// Reads the environment once per process, on the first call of any function.
void load_environment()
{
    if (g_sim.loaded)
        return;
    g_sim.loaded = true;

    memcpy(g_sim.local_net_id, sim_default_net_id, sizeof g_sim.local_net_id);
    if (const char* net_id = sim_getenv("VEXO_SIM_NETID")) {
        if (!zelm_read_net_id(net_id, strlen(net_id), g_sim.local_net_id, nullptr)) {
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

    g_sim.dry_run = sim_getenv("VEXO_SIM_EXEC") != nullptr;
    g_sim.have_state_dir =
        sim_state_dir(g_sim.state_dir, sizeof g_sim.state_dir, &g_sim.state_place);
    if (!g_sim.have_state_dir)
        sim_explain_no_state_dir(g_sim.state_dir, sizeof g_sim.state_dir);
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

// Writes all of [data, data + length) to fd; false on a failed or empty write.
bool write_all(int fd, const char* data, size_t length)
{
    while (length > 0) {
        const ssize_t written = write(fd, data, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

bool is_address_of(const line_head& head, const accepted_write& w)
{
    return head.valid && memcmp(head.net_id, w.addr->netId.b, sizeof head.net_id) == 0 &&
           head.port == w.addr->port && head.index_group == w.index_group &&
           head.index_offset == w.index_offset;
}

// Returns the start of the write's journal line, formatted anew only when its
// address is not the last write's.
const line_head& line_head_of(const accepted_write& w)
{
    line_head& head = g_line_head;
    if (is_address_of(head, w))
        return head;
    memcpy(head.net_id, w.addr->netId.b, sizeof head.net_id);
    head.port = w.addr->port;
    head.index_group = w.index_group;
    head.index_offset = w.index_offset;
    head.length = sim_format_net_id(head.net_id, head.text);
    head.length += static_cast<size_t>(snprintf(head.text + head.length, sizeof head.text - head.length,
                                                " %u %u %u ", static_cast<unsigned>(head.port),
                                                static_cast<unsigned>(head.index_group),
                                                static_cast<unsigned>(head.index_offset)));
    head.valid = true;
    return head;
}

#ifdef __SSE2__
// Writes the 32 lowercase hex digits of the 16 bytes at b to p, all at once,
// which takes 8% off the 100 MB hex import.
inline void hex_digits_of_16(const uint8_t* b, char* p)
{
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
    const __m128i nibble = _mm_set1_epi8(0x0f);
    const __m128i high = _mm_and_si128(_mm_srli_epi16(bytes, 4), nibble);
    const __m128i low = _mm_and_si128(bytes, nibble);
    // '0' + n, and 'a' - 10 + n for the nibbles above nine.
    const auto digits = [](__m128i n) {
        const __m128i letter = _mm_cmpgt_epi8(n, _mm_set1_epi8(9));
        return _mm_add_epi8(_mm_add_epi8(n, _mm_set1_epi8('0')),
                            _mm_and_si128(letter, _mm_set1_epi8('a' - '0' - 10)));
    };
    const __m128i high_digits = digits(high);
    const __m128i low_digits = digits(low);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_unpacklo_epi8(high_digits, low_digits));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16), _mm_unpackhi_epi8(high_digits, low_digits));
}
#endif

// Appends the bytes as hex digits after the *used bytes of g_piece, writing
// g_piece out to fd whenever another byte would not fit; false when a write
// fails.
bool write_hex_digits(int fd, const uint8_t* bytes, size_t length, size_t* used)
{
    for (size_t done = 0; done < length;) {
        size_t n = (sizeof g_piece - *used) / 2;
        if (n > length - done)
            n = length - done;
        char* p = g_piece + *used;
        const uint8_t* b = bytes + done;
        const uint8_t* const end = b + n;
#ifdef __SSE2__
        for (; end - b >= 16; b += 16, p += 32)
            hex_digits_of_16(b, p);
#endif
        for (; b != end; ++b, p += 2)
            memcpy(p, sim_hex_pairs.digits[*b], 2);
        *used += 2 * n;
        done += n;
        if (sizeof g_piece - *used < 2) {
            if (!write_all(fd, g_piece, *used))
                return false;
            *used = 0;
        }
    }
    return true;
}

// Writes the journal line of the write to fd; returns its length, or 0 when
// a write fails or lands only partly.
size_t write_journal_line(int fd, const accepted_write& w)
{
    const line_head& head = line_head_of(w);
    memcpy(g_piece, head.text, head.length);
    size_t used = head.length + static_cast<size_t>(snprintf(g_piece + head.length, sizeof g_piece - head.length,
                                                             "%u ", static_cast<unsigned>(w.length)));
    const size_t line_length = used + 2 * static_cast<size_t>(w.length) + 1;
    if (!write_hex_digits(fd, w.bytes, w.length, &used))
        return 0;
    g_piece[used++] = '\n';
    return write_all(fd, g_piece, used) ? line_length : 0;
}

void close_journal()
{
    if (g_sim.journal_open)
        close(g_sim.journal_fd);
    g_sim.journal_open = false;
    g_sim.journal_end = 0;
}

// Prints, once per process, why the state directory or the journal was
// refused: not named, missing, not a directory, unsafe, or not to be opened.
void report_refusal(const char* why)
{
    if (g_sim.reported_refusal)
        return;
    g_sim.reported_refusal = true;
    report("%s; every write is refused", why);
}

// Opens the journal, to append to and to read its last line back, in a state
// directory checked (and made when missing) first; returns 0 or a refusal
// code, told once on standard error.
uint32_t open_journal()
{
    if (!g_sim.have_state_dir) {
        report_refusal(g_sim.state_dir);
        return SIM_ERR_STATE_DIR;
    }
    char why[2 * PATH_MAX + 256];  // the directory, its home, and the advice
    const int dir_fd = sim_open_state_dir(g_sim.state_dir, g_sim.state_place, true, why,
                                          sizeof why);
    if (dir_fd < 0) {
        report_refusal(why);
        return SIM_ERR_STATE_DIR;
    }
    const int fd = sim_open_state_file(dir_fd, g_sim.state_dir, "journal",
                                       O_RDWR | O_APPEND | O_CREAT, why, sizeof why);
    const int error = errno;
    close(dir_fd);
    if (fd < 0) {
        report_refusal(why);
        return sim_refused_as_unsafe(error) ? SIM_ERR_STATE_DIR : SIM_ERR_JOURNAL;
    }
    g_sim.journal_open = true;
    g_sim.journal_fd = fd;
    return 0;
}

// Says once, before the first write, where the writes go, so that a program
// that finds this library by itself (the build tree's keystow, through its
// RUNPATH) does not pass for a real import; a dry run and the static
// simulator of the test programs keep quiet.
void announce_simulation()
{
    if (g_sim.announced || g_sim.dry_run || !shared_library)
        return;
    g_sim.announced = true;
    report("this program writes to the simulated registry in %s, not to a Morvane system",
           g_sim.state_dir);
}

// Like sim_whole_lines_length, but reads nothing when the journal still ends
// where this process's last line ended (under the lock, writers only append
// or cut back to a line end no earlier than that): the pread it spares makes
// 10,000 small values take 1.29 times as long, with 5 system calls a value
// instead of 4.
bool whole_lines_length(int fd, off_t size, off_t* whole)
{
    if (size == g_sim.journal_end) {
        *whole = size;
        return true;
    }
    return sim_whole_lines_length(fd, size, g_piece, sizeof g_piece, whole);
}

// Takes the write lock on the whole journal and its status into *st, opening
// the journal first, and once more when it was removed since it was opened
// (the state directory may be removed to start over); returns 0 or a refusal
// code.
uint32_t lock_journal(struct stat* st)
{
    for (int attempt = 0;; ++attempt) {
        if (!g_sim.journal_open) {
            if (const uint32_t code = open_journal())
                return code;
        }
        announce_simulation();
        if (!sim_lock_whole_file(g_sim.journal_fd, F_WRLCK))
            return SIM_ERR_JOURNAL;
        if (fstat(g_sim.journal_fd, st) != 0) {
            sim_lock_whole_file(g_sim.journal_fd, F_UNLCK);
            return SIM_ERR_JOURNAL;
        }
        if (st->st_nlink > 0 || attempt > 0)
            return 0;
        close_journal();  // also releases the lock
    }
}

// Appends the write's line to the locked journal, size bytes long, after
// cutting off a torn last line that a dead writer left, and takes the line
// back when it fails or lands only partly; returns 0 or a refusal code.
uint32_t append_to_locked_journal(int fd, off_t size, const accepted_write& w)
{
    off_t start = 0;
    if (!whole_lines_length(fd, size, &start) || (start != size && ftruncate(fd, start) != 0)) {
        g_sim.journal_end = 0;
        return SIM_ERR_JOURNAL;
    }
    const size_t written = write_journal_line(fd, w);
    if (written == 0) {
        // Nobody else wrote meanwhile; if this fails too, the next writer cuts it off.
        g_sim.journal_end = ftruncate(fd, start) == 0 ? start : 0;
        return SIM_ERR_JOURNAL;
    }
    g_sim.journal_end = start + static_cast<off_t>(written);
    return 0;
}

// Appends the write's line under a write lock on the whole journal for all of
// its pieces, so that no other writer's line comes between them and "vexo-sim
// reset" sees whole lines; returns 0 or a refusal code.
uint32_t append_journal_line(const accepted_write& w)
{
    struct stat st;
    if (const uint32_t code = lock_journal(&st))
        return code;
    const uint32_t code = append_to_locked_journal(g_sim.journal_fd, st.st_size, w);
    sim_lock_whole_file(g_sim.journal_fd, F_UNLCK);
    return code;
}

// Prints how many ports the process left open, when it exits with any.
void report_ports_left_open()
{
    state_lock guard;
    int open = 0;
    for (vexo_i32 port : g_sim.open_ports)
        open += port != 0;
    if (open > 0)
        report("%d port%s still open at exit", open, open == 1 ? "" : "s");
}

} // namespace

extern "C" {

const char vexo_sim_library_mark[9] = "vexo-sim";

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
            if (!g_exit_check_registered)
                g_exit_check_registered = atexit(report_ports_left_open) == 0;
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
    if (pAddr->port != SYSTEMSERVICE_REG_PORT)
        return result(SIM_ERR_WRONG_PORT);
    if (indexGroup != SYSTEMSERVICE_REG_HKEYLOCALMACHINE)
        return result(SIM_ERR_INDEX_GROUP);
    if (indexOffset != SYSTEMSERVICE_REG_INDEX_OFFSET)
        return result(SIM_ERR_INDEX_OFFSET);
    const auto* bytes = static_cast<const uint8_t*>(pData);
    if (const uint32_t refusal = check_record(bytes, length))
        return result(refusal);
    return result(append_journal_line({pAddr, indexGroup, indexOffset, length, bytes}));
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
    close_journal();
    memset(&g_sim, 0, sizeof g_sim);
}
#endif

} // extern "C"
