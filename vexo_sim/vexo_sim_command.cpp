// The vexo-sim command: shows the registry of a simulated Morvane system as
// a registration file, derived from the journal, or forgets that registry;
// exec, which runs a program against the simulator, is vexo_sim_exec.cpp.
#include "sim_common.h"
#include "visible_text.h"
#include "zelm_net_id.h"
#include "vexo_sim_exec.h"
#include "vexo_client.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace {

const char usage_line[] =
    "usage: vexo-sim show [NETID] | vexo-sim reset [NETID] | vexo-sim exec COMMAND [ARG...]\n";
// What --help prints after the usage line: the commands and the variables
// that steer the simulator, for the command and for the library alike.
const char help_text[] =
    "       vexo-sim --help | vexo-sim --version\n"
    "\n"
    "  show [NETID]           print a simulated system's registry (default: local)\n"
    "  reset [NETID]          make the system forget its registry\n"
    "  exec COMMAND [ARG...]  run COMMAND against the simulator, not the real library:\n"
    "                         a guard the kernel keeps (seccomp) answers every open\n"
    "                         of a client library by COMMAND or any process below\n"
    "                         it, whatever it does to its environment, descriptors\n"
    "                         or namespaces, with the simulator library; at the\n"
    "                         end one line says how many writes went to the\n"
    "                         simulated registry and that none reached a Morvane\n"
    "                         system (not covered: a hand-off to a service outside\n"
    "                         the process tree, such as systemd-run, cron, at or\n"
    "                         ssh, and a program that carries a client library\n"
    "                         inside itself)\n"
    "\n"
    "environment (empty counts as unset):\n"
    "  VEXO_SIM_DIR    the state directory\n"
    "  XDG_STATE_HOME  without VEXO_SIM_DIR: $XDG_STATE_HOME/vexo-sim\n"
    "  HOME            without both: $HOME/.local/state/vexo-sim\n"
    "  VEXO_SIM_NETID  the local system's net id (default 127.0.0.1.1.1)\n"
    "  VEXO_SIM_FAULT  calls to fail on purpose, such as write@2=0x99\n"
    "  VEXO_SIM_EXEC   set by exec: a dry run, which the library need not announce\n"
    "\n"
    "man vexo-sim has the details.\n";
const size_t max_columns = 80;

struct reg_value {
    std::string name;
    uint32_t type;
    std::string data;
};

// One key and its values, in order of their first write.
struct reg_key {
    std::string path;
    std::vector<reg_value> values;
    std::unordered_map<std::string, size_t> index_of;
};

// The registry of one system, keys in order of their first write; a later
// write of the same key and name replaces the data in place.
class registry {
public:
    void write(const sim_record& record)
    {
        const std::string path(reinterpret_cast<const char*>(record.path), record.path_length);
        const std::string name(reinterpret_cast<const char*>(record.name), record.name_length);
        const std::string data(reinterpret_cast<const char*>(record.data), record.data_length);
        const auto key_slot = key_index_.emplace(path, keys_.size());
        if (key_slot.second)
            keys_.push_back(reg_key{path, {}, {}});
        reg_key& key = keys_[key_slot.first->second];
        const auto value_slot = key.index_of.emplace(name, key.values.size());
        if (value_slot.second)
            key.values.push_back(reg_value{name, record.type, data});
        else
            key.values[value_slot.first->second] = reg_value{name, record.type, data};
    }

    const std::vector<reg_key>& keys() const { return keys_; }

private:
    std::vector<reg_key> keys_;
    std::unordered_map<std::string, size_t> key_index_;
};

// The state directory, opened and found safe (fd -1 when it is missing),
// whose files are all opened relative to fd, and the name of the system's
// reset mark in it.
struct state_dir {
    std::string path;
    int fd = -1;
    std::string reset_name;  // reset.<net id>

    state_dir() = default;
    state_dir(const state_dir&) = delete;
    state_dir& operator=(const state_dir&) = delete;
    ~state_dir()
    {
        if (fd >= 0)
            close(fd);
    }
};

const char journal_name[] = "journal";

// Room for a path, what is wrong with it, and the advice to set VEXO_SIM_DIR.
const size_t why_capacity = 2 * PATH_MAX + 256;

bool starts_with(const std::string& text, const char* prefix)
{
    return text.compare(0, strlen(prefix), prefix) == 0;
}

// Whether keystow's reader gets the data of a type 1 value back from
// "name"="text": a non-empty text whose only zero byte is its last, without
// the characters that end a value text and without a typed prefix.
bool shows_as_string(const std::string& data)
{
    if (data.size() < 2 || data.back() != '\0' || data.find('\0') != data.size() - 1)
        return false;
    const std::string text = data.substr(0, data.size() - 1);
    return text.find_first_of("\"=\r\n") == std::string::npos && !starts_with(text, "dword:") &&
           !starts_with(text, "hex:");
}

// Appends the bytes as comma-separated hex pairs to out, whose last line holds
// column characters already, wrapping after a comma with a backslash and two
// blanks so that no line passes max_columns, but for a line's first byte,
// since keystow reads a backslash right after "hex:" as a byte.
void append_hex_bytes(std::string& out, size_t column, const std::string& data)
{
    bool line_has_byte = false;
    for (size_t i = 0; i < data.size(); ++i) {
        const bool last = i + 1 == data.size();
        const size_t room = last ? 2 : 4;  // the byte, and ",\" unless it is the last
        if (line_has_byte && column + room > max_columns) {
            out += "\\\n  ";
            column = 2;
        }
        const auto byte = static_cast<unsigned char>(data[i]);
        out.append(sim_hex_pairs.digits[byte], 2);
        column += 2;
        line_has_byte = true;
        if (!last) {
            out += ',';
            ++column;
        }
    }
}

// Appends the text of a key path, value name or string to out: as it is,
// or, with visible, each control byte as \xNN, as keystow shows them, so
// that none can drive the terminal or end a line.
void append_text(std::string& out, const char* text, size_t length, bool visible)
{
    if (!visible) {
        out.append(text, length);
        return;
    }
    write_visible_to(
        [](void* to, const char* piece, size_t n) { static_cast<std::string*>(to)->append(piece, n); },
        &out, text, length);
}

void append_text(std::string& out, const std::string& text, bool visible)
{
    append_text(out, text.data(), text.size(), visible);
}

void append_value(std::string& out, const reg_value& value, bool visible)
{
    const size_t line_start = out.size();
    out += '"';
    append_text(out, value.name, visible);
    out += "\"=";
    char head[32];
    if (value.type == 1 && shows_as_string(value.data)) {
        out += '"';
        append_text(out, value.data.data(), value.data.size() - 1, visible);
        out += "\"\n";
        return;
    }
    if (value.type == 4 && value.data.size() == 4) {
        const auto* b = reinterpret_cast<const unsigned char*>(value.data.data());
        const uint32_t number = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                                static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
        snprintf(head, sizeof head, "dword:%08x\n", number);
        out += head;
        return;
    }
    if (value.type == 3)
        snprintf(head, sizeof head, "hex:");
    else
        snprintf(head, sizeof head, "hex(%x):", value.type);
    out += head;
    append_hex_bytes(out, out.size() - line_start, value.data);
    out += '\n';
}

// The registration file of the registry; with visible, for a terminal, the
// control bytes of its texts shown as \xNN.
std::string format_registry(const registry& reg, bool visible)
{
    std::string out = "Windows Registry Editor Version 5.00\n\n";
    for (const reg_key& key : reg.keys()) {
        out += "[HKEY_LOCAL_MACHINE\\";
        append_text(out, key.path, visible);
        out += "]\n";
        for (const reg_value& value : key.values)
            append_value(out, value, visible);
        out += '\n';
    }
    return out;
}

// Reads a decimal number of at most 32 bits that fills [s, end) exactly.
bool parse_u32(const char* s, const char* end, uint32_t* number)
{
    if (s == end || end - s > 10)
        return false;
    uint64_t value = 0;
    for (; s != end; ++s) {
        if (*s < '0' || *s > '9')
            return false;
        value = value * 10 + static_cast<uint64_t>(*s - '0');
    }
    if (value > UINT32_MAX)
        return false;
    *number = static_cast<uint32_t>(value);
    return true;
}

// Splits a journal line at its first five blanks into six fields; false when
// it has fewer.
bool split_fields(const char* s, const char* end, const char* fields[6], const char* field_ends[6])
{
    for (int i = 0; i < 5; ++i) {
        fields[i] = s;
        s = static_cast<const char*>(memchr(s, ' ', static_cast<size_t>(end - s)));
        if (!s)
            return false;
        field_ends[i] = s++;
    }
    fields[5] = s;
    field_ends[5] = end;
    return true;
}

// Decodes the hex digits of length bytes into record; false for anything
// but hex digits.
bool decode_hex(const char* digits, uint32_t length, std::string& record)
{
    record.resize(length);
    for (uint32_t i = 0; i < length; ++i) {
        const int high = sim_hex_digit(digits[2 * i]);
        const int low = sim_hex_digit(digits[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        record[i] = static_cast<char>(high << 4 | low);
    }
    return true;
}

// Decodes one journal line, without its line break, into the net id and the
// record bytes; false for a line that no accepted write can have left.
bool parse_journal_line(const char* s, const char* end, uint8_t net_id[6], std::string& record)
{
    const char* fields[6];
    const char* field_ends[6];
    uint32_t port, index_group, index_offset, length;
    return split_fields(s, end, fields, field_ends) &&
           zelm_read_net_id(fields[0], static_cast<size_t>(field_ends[0] - fields[0]), net_id, nullptr) &&
           parse_u32(fields[1], field_ends[1], &port) && port == SYSTEMSERVICE_REG_PORT &&
           parse_u32(fields[2], field_ends[2], &index_group) &&
           index_group == SYSTEMSERVICE_REG_HKEYLOCALMACHINE &&
           parse_u32(fields[3], field_ends[3], &index_offset) &&
           index_offset == SYSTEMSERVICE_REG_INDEX_OFFSET &&
           parse_u32(fields[4], field_ends[4], &length) &&
           static_cast<size_t>(field_ends[5] - fields[5]) == 2 * static_cast<size_t>(length) &&
           decode_hex(fields[5], length, record);
}

// Opens a file of the state directory, never through a symbolic link; -1
// with errno set on failure, reported unless the file is merely missing.
int open_state_file(const state_dir& state, const std::string& name, int flags)
{
    char why[why_capacity];
    const int fd = sim_open_state_file(state.fd, state.path.c_str(), name.c_str(), flags, why,
                                       sizeof why);
    if (fd < 0 && errno != ENOENT) {
        const int saved = errno;
        fprintf(stderr, "vexo-sim: %s\n", why);
        errno = saved;
    }
    return fd;
}

void report(const state_dir& state, const std::string& name, int error)
{
    fprintf(stderr, "vexo-sim: %s/%s: %s\n", state.path.c_str(), name.c_str(), strerror(error));
}

// Opens the journal for reading under a read lock, so that no write is half
// done while it is read; -1 with errno set on failure, reported unless the
// journal is missing.
int open_locked_journal(const state_dir& state)
{
    const int fd = open_state_file(state, journal_name, O_RDONLY);
    if (fd < 0)
        return -1;
    if (!sim_lock_whole_file(fd, F_RDLCK)) {
        const int saved = errno;
        report(state, journal_name, saved);
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

bool read_all(int fd, std::string& content)
{
    char chunk[65536];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        content.append(chunk, static_cast<size_t>(n));
    }
}

// Which journal a reset mark belongs to: the file (its device, inode and
// birth time, "-" where the file system keeps none) and the bytes before the
// mark (their FNV-1a hash). A journal removed and written anew is another
// file, even where its inode number comes back; one edited by hand has other
// bytes.
struct journal_identity {
    uint64_t device = 0;
    uint64_t inode = 0;
    std::string born;
    uint64_t prefix_hash = 0;
};

// Where the last reset of a system cut the journal, and for which journal.
struct reset_mark {
    bool present = false;  // the system was ever reset
    bool identified = false;  // the mark names its journal: not one of the older form
    uint64_t offset = 0;
    journal_identity journal;
};

const uint64_t fnv_offset_basis = 14695981039346656037ull;

uint64_t fnv1a(uint64_t hash, const char* bytes, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        hash ^= static_cast<unsigned char>(bytes[i]);
        hash *= 1099511628211ull;
    }
    return hash;
}

// Fills in the file part of the identity of the journal open as fd; false
// with errno set when fstat fails.
bool identify_file(int fd, journal_identity* id)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    id->device = static_cast<uint64_t>(st.st_dev);
    id->inode = static_cast<uint64_t>(st.st_ino);
    struct statx sx;
    id->born = "-";
    if (statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
        char born[48];
        snprintf(born, sizeof born, "%lld.%09u", static_cast<long long>(sx.stx_btime.tv_sec),
                 static_cast<unsigned>(sx.stx_btime.tv_nsec));
        id->born = born;
    }
    return true;
}

// The text of the mark: "<offset> <device> <inode> <birth> <hash>", the hash
// in 16 hexadecimal digits, and a line break.
std::string format_reset_mark(uint64_t offset, const journal_identity& id)
{
    char text[160];
    snprintf(text, sizeof text, "%llu %llu %llu %s %016llx\n", static_cast<unsigned long long>(offset),
             static_cast<unsigned long long>(id.device), static_cast<unsigned long long>(id.inode),
             id.born.c_str(), static_cast<unsigned long long>(id.prefix_hash));
    return text;
}

// Reads a decimal number of at most 64 bits that fills [s, end) exactly.
bool parse_u64(const char* s, const char* end, uint64_t* number)
{
    if (s == end)
        return false;
    uint64_t value = 0;
    for (; s != end; ++s) {
        if (*s < '0' || *s > '9')
            return false;
        const uint64_t digit = static_cast<uint64_t>(*s - '0');
        if (value > (UINT64_MAX - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    *number = value;
    return true;
}

// Reads a mark's text: its offset alone (the older form), or all of
// format_reset_mark's fields; false for anything else.
bool parse_reset_mark(const std::string& text, reset_mark* mark)
{
    if (text.empty() || text.back() != '\n')
        return false;
    std::vector<std::string> fields;
    for (size_t start = 0;;) {
        const size_t blank = text.find(' ', start);
        const size_t end = blank == std::string::npos ? text.size() - 1 : blank;
        fields.push_back(text.substr(start, end - start));
        if (blank == std::string::npos)
            break;
        start = blank + 1;
    }
    auto number = [](const std::string& field, uint64_t* value) {
        return parse_u64(field.data(), field.data() + field.size(), value);
    };
    if (fields.size() == 1)
        return number(fields[0], &mark->offset);
    if (fields.size() != 5 || !number(fields[0], &mark->offset) ||
        !number(fields[1], &mark->journal.device) || !number(fields[2], &mark->journal.inode) ||
        fields[3].empty() || fields[3].find_first_not_of("0123456789.-") != std::string::npos ||
        fields[4].size() != 16 || fields[4].find_first_not_of("0123456789abcdef") != std::string::npos)
        return false;
    mark->journal.born = fields[3];
    mark->journal.prefix_hash = std::stoull(fields[4], nullptr, 16);
    mark->identified = true;
    return true;
}

// Reads the system's reset mark, leaving mark->present false when it was
// never reset; false, reported, when the mark exists but cannot be read.
bool read_reset_mark(const state_dir& state, reset_mark* mark)
{
    const int fd = open_state_file(state, state.reset_name, O_RDONLY);
    if (fd < 0)
        return errno == ENOENT;
    std::string content;
    const bool read_ok = read_all(fd, content);
    close(fd);
    if (!read_ok || content.find('\0') != std::string::npos || !parse_reset_mark(content, mark)) {
        fprintf(stderr, "vexo-sim: %s/%s: cannot read the reset mark\n", state.path.c_str(),
                state.reset_name.c_str());
        return false;
    }
    mark->present = true;
    return true;
}

// Whether the mark was made for this journal, whose content and identity
// (without its hash) are given: the same file, at least as long as the
// mark's offset, with the same bytes before it.
bool mark_fits(const reset_mark& mark, const std::string& journal, const journal_identity& id)
{
    return mark.identified && mark.journal.device == id.device && mark.journal.inode == id.inode &&
           mark.journal.born == id.born && mark.offset <= journal.size() &&
           fnv1a(fnv_offset_basis, journal.data(), static_cast<size_t>(mark.offset)) ==
               mark.journal.prefix_hash;
}

// Writes the registration file on standard output: byte for byte to a file
// or a pipe, which may import it again, with control bytes visible to a
// terminal.
bool write_registry(const registry& reg)
{
    const std::string out = format_registry(reg, isatty(STDOUT_FILENO) == 1);
    if (fwrite(out.data(), 1, out.size(), stdout) != out.size() || fflush(stdout) != 0) {
        fprintf(stderr, "vexo-sim: cannot write the registry: %s\n", strerror(errno));
        return false;
    }
    return true;
}

// Reads the whole journal and the system's reset mark under the journal's
// read lock, which reset holds while it writes a mark, leaving *found false
// and journal empty when there is no journal; false, reported, when either
// cannot be read.
bool read_journal(const state_dir& state, std::string& journal, bool* found,
                  journal_identity* id, reset_mark* mark)
{
    *found = false;
    const int fd = open_locked_journal(state);
    if (fd < 0 && errno != ENOENT)
        return false;
    const bool mark_ok = read_reset_mark(state, mark);
    if (fd < 0)
        return mark_ok;
    *found = true;
    bool read_ok = mark_ok;
    if (read_ok && (!read_all(fd, journal) || !identify_file(fd, id))) {
        report(state, journal_name, errno);
        read_ok = false;
    }
    close(fd);
    return read_ok;
}

// Decodes one journal line into its net id and record, which points into
// record_bytes; false for a line that no accepted write can have left.
bool decode_line(const char* line, const char* end, uint8_t net_id[6], std::string& record_bytes,
                 sim_record* record)
{
    return parse_journal_line(line, end, net_id, record_bytes) &&
           sim_decode_record(reinterpret_cast<const uint8_t*>(record_bytes.data()),
                             record_bytes.size(), record) == 0;
}

// Replays the system's journal lines that start at or after reset_offset,
// warning of each malformed line.
registry replay(const state_dir& state, const std::string& journal, uint64_t reset_offset,
                const uint8_t net_id[6])
{
    registry reg;
    std::string record_bytes;
    size_t line_number = 0;
    for (size_t start = 0; start < journal.size();) {
        ++line_number;
        const size_t end = journal.find('\n', start);
        // A last line without its line break is a write still in flight, or
        // one whose writer died: no write that returned success left it.
        if (end == std::string::npos)
            break;
        const size_t line_start = start;
        start = end + 1;
        uint8_t line_net_id[6];
        sim_record record;
        if (!decode_line(journal.data() + line_start, journal.data() + end, line_net_id,
                         record_bytes, &record)) {
            fprintf(stderr, "vexo-sim: %s/%s: line %zu is malformed; skipped\n",
                    state.path.c_str(), journal_name, line_number);
            continue;
        }
        if (line_start >= reset_offset && memcmp(line_net_id, net_id, 6) == 0)
            reg.write(record);
    }
    return reg;
}

// The registry of the system, from its lines of the journal after the reset
// mark.
int show_journal(const state_dir& state, const uint8_t net_id[6])
{
    std::string journal;
    bool found = false;
    journal_identity id;
    reset_mark mark;
    if (!read_journal(state, journal, &found, &id, &mark))
        return 1;
    uint64_t reset_offset = 0;
    if (found && mark.present) {
        // A mark that belongs to no longer this journal could hide its writes.
        if (mark_fits(mark, journal, id))
            reset_offset = mark.offset;
        else
            fprintf(stderr, "vexo-sim: %s/%s: the reset mark was made for another journal; "
                            "ignored\n", state.path.c_str(), state.reset_name.c_str());
    }
    return write_registry(replay(state, journal, reset_offset, net_id)) ? 0 : 1;
}

// The registry of the system, empty in a missing state directory, whose name
// standard error gives since it may be mistyped.
int show(const state_dir& state, bool found, const uint8_t net_id[6])
{
    if (found)
        return show_journal(state, net_id);
    fprintf(stderr, "vexo-sim: %s: no such state directory; the registry is empty\n",
            state.path.c_str());
    return write_registry(registry()) ? 0 : 1;
}

// Puts the text into the state directory under name through a temporary file
// made with O_EXCL and renamed over it, so that a reader sees the old text or
// the new one and a link at name is replaced, never followed; false, reported,
// on failure, leaving nothing behind.
bool replace_state_file(const state_dir& state, const std::string& name, const std::string& text)
{
    char pid[24];
    snprintf(pid, sizeof pid, "%ld", static_cast<long>(getpid()));
    const std::string temporary = name + ".new." + pid;
    const int flags = O_WRONLY | O_CREAT | O_EXCL;
    int out = open_state_file(state, temporary, flags);
    if (out < 0 && errno == EEXIST && unlinkat(state.fd, temporary.c_str(), 0) == 0)
        out = open_state_file(state, temporary, flags);  // left by a killed reset of this pid
    if (out < 0) {
        if (errno == ENOENT)  // the directory went away meanwhile
            report(state, temporary, errno);
        return false;
    }
    const ssize_t n = write(out, text.data(), text.size());
    if (n != static_cast<ssize_t>(text.size())) {
        report(state, temporary, n < 0 ? errno : ENOSPC);
        close(out);
        unlinkat(state.fd, temporary.c_str(), 0);
        return false;
    }
    if (close(out) != 0 || renameat(state.fd, temporary.c_str(), state.fd, name.c_str()) != 0) {
        report(state, name, errno);
        unlinkat(state.fd, temporary.c_str(), 0);
        return false;
    }
    return true;
}

// Refuses, reported, a reset mark that is a symbolic link: renaming over it
// would be harmless, but whoever put it there meant something by it, and show
// refuses to read through it.
bool reset_mark_is_link(const state_dir& state)
{
    struct stat mark;
    if (fstatat(state.fd, state.reset_name.c_str(), &mark, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISLNK(mark.st_mode))
        return false;
    fprintf(stderr, "vexo-sim: %s/%s: is a symbolic link\n", state.path.c_str(),
            state.reset_name.c_str());
    return true;
}

// Sets *hash to the hash of the first length bytes of the journal open as
// fd, read through scratch; false with errno set when a read fails.
bool hash_prefix(int fd, off_t length, char* scratch, size_t scratch_size, uint64_t* hash)
{
    *hash = fnv_offset_basis;
    for (off_t at = 0; at < length;) {
        const size_t want = static_cast<size_t>(
            length - at < static_cast<off_t>(scratch_size) ? length - at : static_cast<off_t>(scratch_size));
        const ssize_t got = pread(fd, scratch, want, at);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            if (got == 0)
                errno = EIO;
            return false;
        }
        *hash = fnv1a(*hash, scratch, static_cast<size_t>(got));
        at += got;
    }
    return true;
}

// Writes the reset mark with the end of the last whole line of the journal
// open as fd, under its write lock, so that no line is in progress, and
// after cutting off a torn last line as the next writer would, so that the
// next line starts at the mark; with it, the journal's identity, so that
// show can tell a mark made for another journal.
int mark_journal_end(const state_dir& state, int fd)
{
    char piece[65536];
    struct stat st;
    off_t whole = 0;
    journal_identity id;
    if (!sim_lock_whole_file(fd, F_WRLCK) || fstat(fd, &st) != 0 ||
        !sim_whole_lines_length(fd, st.st_size, piece, sizeof piece, &whole) ||
        (whole != st.st_size && ftruncate(fd, whole) != 0) || !identify_file(fd, &id) ||
        !hash_prefix(fd, whole, piece, sizeof piece, &id.prefix_hash)) {
        report(state, journal_name, errno);
        return 1;
    }
    return replace_state_file(state, state.reset_name,
                              format_reset_mark(static_cast<uint64_t>(whole), id))
               ? 0
               : 1;
}

// Makes show ignore the system's journal lines so far, changing nothing else
// of the journal; a missing state directory or journal holds nothing to
// forget.
int reset(const state_dir& state, bool found)
{
    if (!found)
        return 0;
    if (reset_mark_is_link(state))
        return 1;
    const int fd = open_state_file(state, journal_name, O_RDWR);
    if (fd < 0 && errno == ENOENT) {  // nothing was ever written
        if (unlinkat(state.fd, state.reset_name.c_str(), 0) != 0 && errno != ENOENT) {
            report(state, state.reset_name, errno);
            return 1;
        }
        return 0;
    }
    if (fd < 0)
        return 1;
    const int status = mark_journal_end(state, fd);
    close(fd);  // and with it the lock
    return status;
}

// Tells which argument is wrong, then gives the usage line; status 2.
__attribute__((format(printf, 1, 2))) int wrong_arguments(const char* format, ...)
{
    fputs("vexo-sim: ", stderr);
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
    fputs(usage_line, stderr);
    return 2;
}

// An argument as it is named in a message; an empty one would vanish.
const char* shown(const char* argument)
{
    return *argument ? argument : "an empty argument";
}

bool is_help(const char* argument)
{
    return strcmp(argument, "-h") == 0 || strcmp(argument, "--help") == 0;
}

// Prints a fixed text on standard output; status 1 when it cannot be written.
int print_text(const char* first, const char* second)
{
    if (fputs(first, stdout) == EOF || fputs(second, stdout) == EOF || fflush(stdout) != 0) {
        fprintf(stderr, "vexo-sim: cannot write standard output: %s\n", strerror(errno));
        return 1;
    }
    return 0;
}

// Reads the net id of the system shown or reset: the argument, else
// VEXO_SIM_NETID, else the default. Returns 0, or the status to exit with,
// reported.
int read_net_id(const char* argument, uint8_t net_id[6])
{
    if (argument) {
        if (!zelm_read_net_id(argument, strlen(argument), net_id, nullptr))
            return wrong_arguments("%s is not a net id", shown(argument));
        return 0;
    }
    const char* local = sim_getenv("VEXO_SIM_NETID");
    if (!local) {
        memcpy(net_id, sim_default_net_id, sizeof sim_default_net_id);
        return 0;
    }
    if (!zelm_read_net_id(local, strlen(local), net_id, nullptr)) {
        std::string shown_value;
        append_text(shown_value, local, strlen(local), true);
        fprintf(stderr, "vexo-sim: VEXO_SIM_NETID=\"%s\" is malformed (expected six "
                        "dot-separated numbers 0..255)\n", shown_value.c_str());
        return 1;
    }
    return 0;
}

// Opens the state directory, which neither show nor reset makes, since a
// system never written needs none; false, reported, when it is refused, and
// state.fd -1 when it is missing.
bool open_state_dir(state_dir& state)
{
    char dir[PATH_MAX];
    sim_state_place place;
    char why[why_capacity];
    if (!sim_state_dir(dir, sizeof dir, &place)) {
        sim_explain_no_state_dir(why, sizeof why);
        fprintf(stderr, "vexo-sim: %s\n", why);
        return false;
    }
    state.path = dir;
    state.fd = sim_open_state_dir(dir, place, false, why, sizeof why);
    if (state.fd < 0 && errno != ENOENT) {
        fprintf(stderr, "vexo-sim: %s\n", why);
        return false;
    }
    return true;
}

// Runs show or reset, whose arguments are the command and an optional net id.
int show_or_reset(const std::string& command, const char* net_id_argument)
{
    uint8_t net_id[6];
    if (const int status = read_net_id(net_id_argument, net_id))
        return status;
    state_dir state;
    if (!open_state_dir(state))
        return 1;
    char net_id_text[sim_net_id_text_max + 1];
    sim_format_net_id(net_id, net_id_text);
    state.reset_name = std::string("reset.") + net_id_text;
    const bool found = state.fd >= 0;
    return command == "show" ? show(state, found, net_id) : reset(state, found);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && is_help(argv[1]))
        return print_text(usage_line, help_text);
    if (argc == 2 && strcmp(argv[1], "--version") == 0)
        return print_text("vexo-sim " VEXO_SIM_VERSION, "\n");
    if (argc < 2)
        return wrong_arguments("no command given");
    const std::string command = argv[1];
    if (command == "exec") {
        if (argc < 3)
            return wrong_arguments("exec needs a command to run");
        return exec_command(argv + 2);
    }
    if (command != "show" && command != "reset")
        return wrong_arguments("%s is not a command", shown(argv[1]));
    if (argc > 3)
        return wrong_arguments("%s is one argument too many", shown(argv[3]));
    return show_or_reset(command, argc == 3 ? argv[2] : nullptr);
}
