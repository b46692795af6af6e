// What the simulator library and the vexo-sim command share: net id text,
// hex digits, the journal lock, the safe opening of the state directory and
// its files, and the splitting of a registry write record.
#include "sim_common.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

size_t sim_format_net_id(const uint8_t net_id[6], char* text)
{
    // Six numbers of at most 255 and five dots make 6 * 3 + 5 = 23 characters, so the text is
    // never cut and snprintf's result is its true length.
    const int length = snprintf(text, sim_net_id_text_max + 1, "%d.%d.%d.%d.%d.%d", net_id[0],
                                net_id[1], net_id[2], net_id[3], net_id[4], net_id[5]);
    return static_cast<size_t>(length);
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
    // The 1 is for the terminating zero. When the result does not fit, dir is left untouched.
    if (base_length + suffix_length + 1 > capacity)
        return false;
    memcpy(dir, base, base_length);
    memcpy(dir + base_length, suffix, suffix_length + 1);
    return true;
}

// Fills why with "<path>[/<name>]: <what>", cut to fit.
void explain(char* why, size_t capacity, const char* path, const char* name, const char* what)
{
    if (name)
        snprintf(why, capacity, "%s/%s: %s", path, name, what);
    else
        snprintf(why, capacity, "%s: %s", path, what);
}

// What open(2) means by the error, with O_NOFOLLOW's ELOOP said plainly.
const char* open_error_text(int error)
{
    return error == ELOOP ? "is a symbolic link" : strerror(error);
}

// Fails with errno set to error and why filled; returns -1 for the caller to pass on.
int refuse(int error, char* why, size_t capacity, const char* path, const char* name,
           const char* what)
{
    explain(why, capacity, path, name, what);
    // Set after explain, because formatting the message may itself change errno.
    errno = error;
    return -1;
}

// Makes the missing directory path with mode 0700, exactly, whatever the
// umask; false with errno set, unless it exists already.
bool make_private_directory(const char* path, bool* made)
{
    if (mkdir(path, 0700) != 0)
        return errno == EEXIST;
    *made = true;
    struct stat st;
    if (stat(path, &st) == 0 && (st.st_mode & 07777) != 0700)
        chmod(path, 0700);  // the umask took the owner's own access
    return true;
}

// Makes each missing parent of dir that ends after its first from bytes,
// leaving a failure to show when the directory itself is made.
void make_parents(char* dir, size_t from)
{
    const size_t length = strlen(dir);
    for (size_t i = from + 1; i < length; ++i) {
        if (dir[i] != '/' || dir[i - 1] == '/')
            continue;
        dir[i] = '\0';
        bool made = false;
        make_private_directory(dir, &made);
        dir[i] = '/';
    }
}

const int directory_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Copies dir without its trailing slashes into path, so that O_NOFOLLOW
// applies to its last name; false when it does not fit.
bool copy_without_trailing_slashes(const char* dir, char* path, size_t capacity)
{
    size_t length = strlen(dir);
    while (length > 1 && dir[length - 1] == '/')
        --length;
    if (length >= capacity)
        return false;
    memcpy(path, dir, length);
    path[length] = '\0';
    return true;
}

// Says in what why the home directory that begins path is missing or no
// directory; the state directory is made below an existing home only, never
// the home itself. Returns the errno value to fail with, or 0.
int check_home(char* path, size_t home_length, char* what, size_t capacity)
{
    const char kept = path[home_length];
    path[home_length] = '\0';
    struct stat st;
    int error = 0;
    if (stat(path, &st) != 0)
        error = errno;
    else if (!S_ISDIR(st.st_mode))
        error = ENOTDIR;
    if (error == ENOENT)
        snprintf(what, capacity, "the home directory %s does not exist", path);
    else if (error == ENOTDIR)
        snprintf(what, capacity, "the home directory %s is not a directory", path);
    else if (error)
        snprintf(what, capacity, "the home directory %s: %s", path, strerror(error));
    path[home_length] = kept;
    return error;
}

// Makes the missing directory path with mode 0700, and first the missing
// parents that place allows; false with errno set, unless this call or
// someone else meanwhile made it.
bool make_directory(char* path, const sim_state_place& place, bool* made)
{
    if (place.origin == sim_origin_xdg)
        make_parents(path, 0);
    else if (place.origin == sim_origin_home)
        make_parents(path, place.home_length);
    return make_private_directory(path, made);
}

// Returns 0 when the open directory is the effective user's and writable by
// nobody else, and gives one made here exactly mode 0700 whatever the umask;
// otherwise the errno value to fail with, and what is wrong in what.
int check_private(int fd, bool made, char* what, size_t capacity)
{
    struct stat st;
    int error = 0;
    if (fstat(fd, &st) != 0) {
        error = errno;
        snprintf(what, capacity, "%s", strerror(error));
    } else if (st.st_uid != geteuid()) {
        error = EPERM;
        snprintf(what, capacity, "owned by uid %u, not %u", static_cast<unsigned>(st.st_uid),
                 static_cast<unsigned>(geteuid()));
    } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        error = EPERM;
        snprintf(what, capacity, "writable by group or others (mode %04o)",
                 static_cast<unsigned>(st.st_mode & 07777));
    } else if (made && (st.st_mode & 07777) != 0700 && fchmod(fd, 0700) != 0) {
        error = errno;  // the umask took the owner's own access
        snprintf(what, capacity, "%s", strerror(error));
    }
    return error;
}

} // namespace

bool sim_state_dir(char* dir, size_t capacity, sim_state_place* place)
{
    place->origin = sim_origin_own;
    place->home_length = 0;
    if (const char* own = sim_getenv("VEXO_SIM_DIR"))
        return join(dir, capacity, own, "");
    place->origin = sim_origin_xdg;
    if (const char* xdg = sim_getenv("XDG_STATE_HOME"))
        return join(dir, capacity, xdg, "/vexo-sim");
    place->origin = sim_origin_home;
    if (const char* home = sim_getenv("HOME")) {
        place->home_length = strlen(home);
        return join(dir, capacity, home, "/.local/state/vexo-sim");
    }
    return false;
}

void sim_explain_no_state_dir(char* why, size_t capacity)
{
    if (sim_getenv("VEXO_SIM_DIR") || sim_getenv("XDG_STATE_HOME") || sim_getenv("HOME"))
        snprintf(why, capacity, "the state directory's name is too long");
    else
        snprintf(why, capacity, "no state directory: set VEXO_SIM_DIR, XDG_STATE_HOME or HOME");
}

namespace {

// Like refuse, for the state directory, with the advice to name one's own
// when no VEXO_SIM_DIR named this one.
int refuse_state_dir(int error, char* why, size_t capacity, const char* path, const char* what,
                     const sim_state_place& place)
{
    refuse(error, why, capacity, path, nullptr, what);
    if (place.origin != sim_origin_own) {
        const size_t length = strlen(why);
        snprintf(why + length, capacity - length, " (set VEXO_SIM_DIR to a directory of your own)");
    }
    errno = error;
    return -1;
}

} // namespace

int sim_open_state_dir(const char* dir, const sim_state_place& place, bool create, char* why,
                       size_t why_capacity)
{
    char path[PATH_MAX];
    if (!copy_without_trailing_slashes(dir, path, sizeof path))
        return refuse(ENAMETOOLONG, why, why_capacity, dir, nullptr, strerror(ENAMETOOLONG));
    char what[PATH_MAX + 64];
    bool made = false;
    int fd = open(path, directory_flags);
    if (fd < 0 && (errno == ENOENT || errno == ENOTDIR) && create &&
        place.origin == sim_origin_home && place.home_length < strlen(path)) {
        const int open_error = errno;
        if (const int error = check_home(path, place.home_length, what, sizeof what))
            return refuse_state_dir(error, why, why_capacity, path, what, place);
        errno = open_error;
    }
    if (fd < 0 && errno == ENOENT && create) {
        if (!make_directory(path, place, &made))
            return refuse_state_dir(errno, why, why_capacity, path, strerror(errno), place);
        fd = open(path, directory_flags);
    }
    if (fd < 0) {
        struct stat st;
        if (errno == ENOTDIR && lstat(path, &st) == 0 && S_ISLNK(st.st_mode))
            errno = ELOOP;  // O_DIRECTORY refuses a link to a directory before O_NOFOLLOW can
        return refuse_state_dir(errno, why, why_capacity, path, open_error_text(errno), place);
    }
    if (const int error = check_private(fd, made, what, sizeof what)) {
        close(fd);
        return refuse_state_dir(error, why, why_capacity, path, what, place);
    }
    return fd;
}

int sim_open_state_file(int dir_fd, const char* dir, const char* name, int flags, char* why,
                        size_t why_capacity)
{
    const int fd = openat(dir_fd, name, flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0)
        return refuse(errno, why, why_capacity, dir, name, open_error_text(errno));
    return fd;
}

bool sim_refused_as_unsafe(int error)
{
    return error == ELOOP || error == EPERM;
}

uint32_t sim_decode_record(const uint8_t* bytes, size_t length, sim_record* record)
{
    const uint8_t* end = bytes + length;
    // An empty record skips memchr, so bytes is not read at all when length is 0.
    const auto* path_end = static_cast<const uint8_t*>(length ? memchr(bytes, 0, length) : nullptr);
    if (!path_end)
        return SIM_ERR_PATH_UNTERMINATED;
    const uint8_t* name = path_end + 1;
    // When the path's zero is the last byte, name equals end and there is nothing to search.
    const auto* name_end = static_cast<const uint8_t*>(
        name < end ? memchr(name, 0, static_cast<size_t>(end - name)) : nullptr);
    if (!name_end)
        return SIM_ERR_NAME_UNTERMINATED;
    const uint8_t* type = name_end + 1;
    if (end - type < 4)
        return SIM_ERR_TYPE_INCOMPLETE;
    // Filled only after all structural checks, so a refused record leaves it untouched. The ten
    // bytes "A", 0, "B", 0, 1, 0, 0, 0, "x", 0 give path "A", name "B", type 1 and two bytes of
    // data.
    record->path = bytes;
    record->path_length = static_cast<size_t>(path_end - bytes);
    record->name = name;
    record->name_length = static_cast<size_t>(name_end - name);
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would
    // overflow when shifted by 24.
    record->type = static_cast<uint32_t>(type[0]) | static_cast<uint32_t>(type[1]) << 8 |
                   static_cast<uint32_t>(type[2]) << 16 | static_cast<uint32_t>(type[3]) << 24;
    // May equal end: a record that stops after its type is valid and has data_length 0.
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
    // The zeroed l_start and l_len mean from the first byte to the end of the file, however far it
    // grows. Such a lock belongs to the process, and closing any of its descriptors for the file
    // drops it.
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    int locked;
    while ((locked = fcntl(fd, F_SETLKW, &lock)) < 0 && errno == EINTR) {
    }
    return locked == 0;
}

bool sim_whole_lines_length(int fd, off_t size, char* scratch, size_t scratch_size, off_t* whole)
{
    char last;
    // The usual case costs one byte read. Testing size first avoids an offset of -1, and a failed
    // read here falls through to the loop, which reads that byte again and reports the error.
    if (size == 0 || (pread(fd, &last, 1, size - 1) == 1 && last == '\n')) {
        *whole = size;
        return true;
    }
    // No line break lies between end and size. With size 10 and scratch_size 4 the pieces are 6 to
    // 10, 2 to 6 and 0 to 2. scratch_size must not be 0, or end would never move.
    for (off_t end = size; end > 0;) {
        const off_t piece = static_cast<off_t>(scratch_size);
        const off_t start = end > piece ? end - piece : 0;
        const size_t length = static_cast<size_t>(end - start);
        const ssize_t got = pread(fd, scratch, length, start);
        if (got != static_cast<ssize_t>(length)) {
            if (got >= 0)
                errno = EIO;  // the journal got shorter meanwhile
            return false;
        }
        // Searching from the back finds the last break, and the 1 added keeps it in the length: a
        // break at offset 7 gives 8.
        if (const void* line_break = memrchr(scratch, '\n', length)) {
            *whole = start + (static_cast<const char*>(line_break) - scratch) + 1;
            return true;
        }
        end = start;
    }
    *whole = 0;
    return true;
}
