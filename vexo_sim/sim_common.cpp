// What the simulator library and the vexo-sim command share: net id text,
// hex digits, the journal lock, the state directory and the splitting of a
// registry write record.
#include "sim_common.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

bool sim_parse_net_id(const char* text, size_t length, uint8_t net_id[6])
{
    const char* s = text;
    const char* end = text + length;
    for (int i = 0; i < 6; ++i) {
        if (i > 0) {
            if (s == end || *s != '.')
                return false;
            ++s;
        }
        unsigned number = 0;
        int digits = 0;
        for (; s != end && *s >= '0' && *s <= '9' && digits < 3; ++s, ++digits)
            number = number * 10 + static_cast<unsigned>(*s - '0');
        if (digits == 0 || number > 255)
            return false;
        net_id[i] = static_cast<uint8_t>(number);
    }
    return s == end;
}

size_t sim_format_net_id(const uint8_t net_id[6], char* text)
{
    char* p = text;
    for (int i = 0; i < 6; ++i) {
        if (i > 0)
            *p++ = '.';
        const unsigned number = net_id[i];
        if (number >= 100)
            *p++ = static_cast<char>('0' + number / 100);
        if (number >= 10)
            *p++ = static_cast<char>('0' + number / 10 % 10);
        *p++ = static_cast<char>('0' + number % 10);
    }
    *p = '\0';
    return static_cast<size_t>(p - text);
}

const char* sim_getenv(const char* name)
{
    const char* value = getenv(name);
    return value && *value ? value : nullptr;
}

namespace {

// Joins base and suffix into dir; false when the result does not fit.
bool join(char* dir, size_t capacity, const char* base, const char* suffix)
{
    const size_t base_length = strlen(base);
    const size_t suffix_length = strlen(suffix);
    if (base_length + suffix_length + 1 > capacity)
        return false;
    memcpy(dir, base, base_length);
    memcpy(dir + base_length, suffix, suffix_length + 1);
    return true;
}

// mkdir with mode 0700 exactly (whatever the umask); an existing entry is fine.
bool make_private_dir(const char* dir)
{
    if (mkdir(dir, 0700) == 0)
        return chmod(dir, 0700) == 0;
    return errno == EEXIST;
}

} // namespace

bool sim_state_dir(char* dir, size_t capacity, bool* with_parents)
{
    *with_parents = false;
    if (const char* own = sim_getenv("VEXO_SIM_DIR"))
        return join(dir, capacity, own, "");
    *with_parents = true;
    if (const char* xdg = sim_getenv("XDG_STATE_HOME"))
        return join(dir, capacity, xdg, "/vexo-sim");
    if (const char* home = sim_getenv("HOME"))
        return join(dir, capacity, home, "/.local/state/vexo-sim");
    return false;
}

bool sim_make_state_dir(const char* dir, bool with_parents)
{
    if (with_parents) {
        char prefix[PATH_MAX];
        const size_t length = strlen(dir);
        if (length >= sizeof prefix)
            return false;
        memcpy(prefix, dir, length + 1);
        // Each parent in turn; a failure shows up when the directory itself is made.
        for (size_t i = 1; i < length; ++i) {
            if (prefix[i] != '/' || prefix[i - 1] == '/')
                continue;
            prefix[i] = '\0';
            make_private_dir(prefix);
            prefix[i] = '/';
        }
    }
    if (!make_private_dir(dir))
        return false;
    struct stat st;
    return stat(dir, &st) == 0 && S_ISDIR(st.st_mode);
}

uint32_t sim_decode_record(const uint8_t* bytes, size_t length, sim_record* record)
{
    const uint8_t* end = bytes + length;
    const auto* path_end = static_cast<const uint8_t*>(length ? memchr(bytes, 0, length) : nullptr);
    if (!path_end)
        return SIM_ERR_PATH_UNTERMINATED;
    const uint8_t* name = path_end + 1;
    const auto* name_end = static_cast<const uint8_t*>(
        name < end ? memchr(name, 0, static_cast<size_t>(end - name)) : nullptr);
    if (!name_end)
        return SIM_ERR_NAME_UNTERMINATED;
    const uint8_t* type = name_end + 1;
    if (end - type < 4)
        return SIM_ERR_TYPE_INCOMPLETE;
    record->path = bytes;
    record->path_length = static_cast<size_t>(path_end - bytes);
    record->name = name;
    record->name_length = static_cast<size_t>(name_end - name);
    record->type = static_cast<uint32_t>(type[0]) | static_cast<uint32_t>(type[1]) << 8 |
                   static_cast<uint32_t>(type[2]) << 16 | static_cast<uint32_t>(type[3]) << 24;
    record->data = type + 4;
    record->data_length = static_cast<size_t>(end - record->data);
    return 0;
}

int sim_hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool sim_lock_whole_file(int fd, short type)
{
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    int locked;
    while ((locked = fcntl(fd, F_SETLKW, &lock)) < 0 && errno == EINTR) {
    }
    return locked == 0;
}
