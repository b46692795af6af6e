/* Preloaded into keystow by changing_file.sh: changes the registration file
 * under a running read, at a chosen moment, so that what happens to a file
 * that a pipeline is still writing, or that is cut or rewritten underneath,
 * can be shown without a race; and makes fstat of it fail. Only the file
 * that KEYSTOW_TEST_FILE names (the same device and inode) is acted on:
 * every other stream, the coverage counts written at exit among them, is
 * read and examined as usual. KEYSTOW_TEST_CHANGE holds one or more of
 * these, separated by commas:
 *
 *   end-early  from the second read on, every read reports the end of the
 *              file, which stays as it is
 *   truncate   before the second read, the file is cut to half its size
 *   append     before the second read, a line is appended to the file
 *   append-at-end  once a read has found the end, a line is appended
 *   fill       before the first read, the bytes of the file that
 *              KEYSTOW_TEST_CONTENT names are written into the file (which
 *              the script leaves empty): a writer that starts late
 *   rewrite    before the second read, the bytes of KEYSTOW_TEST_CONTENT
 *              (of the same size) are written over the file from its start,
 *              as cp onto it does
 *   grow       before every read, a block of comment lines is appended; a
 *              reader still reading after grow_limit blocks would read for
 *              ever, and the run ends there with status 125 and a line that
 *              says so, before the disk fills
 *   rewrite-keep-times  as rewrite, then the access and modification
 *              times are put back as they were, as cp --preserve=timestamps
 *              onto the file does
 *   rename     before the second read, the bytes of KEYSTOW_TEST_CONTENT are
 *              written to a new file beside it, which is renamed over its path
 *   chmod      before the second read, the file's mode becomes 0400
 *   chown      before the second read, the file's owner becomes user 1
 *   link       before the second read, the file gets a second name
 *   touch-a    before the second read, its access time is set to now
 *   fstat-at-open  the first fstat of the file fails (EIO)
 *   fstat-at-end   every later fstat of the file fails (EIO)
 *   securityfs     the file reports size 0 and no blocks, on a file system
 *              of securityfs's type without storage, as files there do
 *   storage-less   the same, with a file system type no list names
 *
 * Without the variables everything passes through unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

typedef size_t fread_fn(void*, size_t, size_t, FILE*);
typedef int fstat_fn(int, struct stat*);

enum { grow_block = 128 * 1024, grow_limit = 512 };

static int reads;
static int appended;
static int fstats;
static int blocks_grown;

static fstat_fn* real_fstat_fn(void)
{
    static fstat_fn* real;
    if (!real)
        real = (fstat_fn*)dlsym(RTLD_NEXT, "fstat");
    return real;
}

/* Whether KEYSTOW_TEST_CHANGE lists mode. */
static int has_mode(const char* mode)
{
    const char* list = getenv("KEYSTOW_TEST_CHANGE");
    if (!list)
        return 0;
    const size_t length = strlen(mode);
    for (const char* p = list; (p = strstr(p, mode)) != NULL; p += length) {
        if ((p == list || p[-1] == ',') && (p[length] == '\0' || p[length] == ','))
            return 1;
    }
    return 0;
}

/* Whether fd is the registration file that KEYSTOW_TEST_FILE names. */
static int is_target(int fd)
{
    const char* path = getenv("KEYSTOW_TEST_FILE");
    if (!path || !getenv("KEYSTOW_TEST_CHANGE") || fd < 0)
        return 0;
    struct stat target, st;
    return stat(path, &target) == 0 && real_fstat_fn()(fd, &st) == 0 &&
           st.st_dev == target.st_dev && st.st_ino == target.st_ino;
}

/* The file behind the descriptor, by a name that reaches it even when the
 * stream is open for reading only. */
static int open_for_writing(int fd, int flags)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return open(path, O_WRONLY | flags);
}

/* Appends a comment line: the run must notice the change. A failure here
 * leaves the file as it was, and the check that follows fails. */
static void append_line(int fd)
{
    const int out = open_for_writing(fd, O_APPEND);
    if (out < 0)
        return;
    static const char line[] = ";appended while it was read\n";
    const ssize_t written = write(out, line, sizeof line - 1);
    (void)written;
    close(out);
}

/* Appends one block of 64-byte comment lines. */
static void append_block(int fd)
{
    static char block[grow_block];
    if (block[0] == '\0') {
        memset(block, 'g', sizeof block);
        for (size_t i = 0; i < sizeof block; i += 64) {
            block[i] = ';';
            block[i + 63] = '\n';
        }
    }
    const int out = open_for_writing(fd, O_APPEND);
    if (out < 0)
        return;
    const ssize_t written = write(out, block, sizeof block);
    (void)written;
    close(out);
}

/* Writes the bytes of the file KEYSTOW_TEST_CONTENT names over the file,
 * from its start. */
static void write_content(int fd)
{
    const char* source = getenv("KEYSTOW_TEST_CONTENT");
    const int in = source ? open(source, O_RDONLY) : -1;
    const int out = open_for_writing(fd, 0);
    if (in >= 0 && out >= 0) {
        char chunk[65536];
        ssize_t got;
        while ((got = read(in, chunk, sizeof chunk)) > 0) {
            if (write(out, chunk, (size_t)got) != got)
                break;
        }
    }
    if (in >= 0)
        close(in);
    if (out >= 0)
        close(out);
}

/* Cuts the file to half its size. */
static void truncate_to_half(int fd)
{
    struct stat st;
    if (real_fstat_fn()(fd, &st) == 0) {
        const int out = open_for_writing(fd, 0);
        if (out >= 0) {
            const int cut = ftruncate(out, st.st_size / 2);
            (void)cut;
            close(out);
        }
    }
}

/* Writes KEYSTOW_TEST_CONTENT beside the file and renames it over its path,
 * as the safe hand-over does. */
static void rename_over(void)
{
    const char* path = getenv("KEYSTOW_TEST_FILE");
    char part[4096];
    snprintf(part, sizeof part, "%s.part", path);
    const int out = open(part, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (out < 0)
        return;
    const char* source = getenv("KEYSTOW_TEST_CONTENT");
    const int in = source ? open(source, O_RDONLY) : -1;
    char chunk[65536];
    ssize_t got;
    while (in >= 0 && (got = read(in, chunk, sizeof chunk)) > 0) {
        if (write(out, chunk, (size_t)got) != got)
            break;
    }
    if (in >= 0)
        close(in);
    close(out);
    rename(part, path);
}

/* Changes what fstat says of the file and none of its bytes, one way per mode. */
static void change_bookkeeping(int fd)
{
    const char* path = getenv("KEYSTOW_TEST_FILE");
    char second[4096];
    int done = 0;
    if (has_mode("chmod"))
        done = chmod(path, 0400);
    if (has_mode("chown"))
        done = chown(path, 1, 1);
    if (has_mode("link")) {
        snprintf(second, sizeof second, "%s.second", path);
        done = link(path, second);
    }
    if (has_mode("touch-a")) {
        const struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
        done = futimens(fd, times);
    }
    (void)done;
}

/* Writes KEYSTOW_TEST_CONTENT over the file and puts its times back. */
static void rewrite_keeping_times(int fd)
{
    struct stat st;
    if (real_fstat_fn()(fd, &st) != 0)
        return;
    write_content(fd);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    const int out = open_for_writing(fd, 0);
    if (out >= 0) {
        const int set = futimens(out, times);
        (void)set;
        close(out);
    }
}

size_t fread(void* ptr, size_t size, size_t n, FILE* stream)
{
    static fread_fn* real_fread;
    if (!real_fread)
        real_fread = (fread_fn*)dlsym(RTLD_NEXT, "fread");
    const int fd = fileno(stream);
    if (!is_target(fd))
        return real_fread(ptr, size, n, stream);

    ++reads;
    if (reads >= 2 && has_mode("end-early"))
        return 0;
    if (reads == 1 && has_mode("fill"))
        write_content(fd);
    if (reads == 2 && has_mode("rewrite"))
        write_content(fd);
    if (reads == 2 && has_mode("rewrite-keep-times"))
        rewrite_keeping_times(fd);
    if (reads == 2)
        change_bookkeeping(fd);
    if (reads == 2 && has_mode("rename"))
        rename_over();
    if (reads == 2 && has_mode("truncate"))
        truncate_to_half(fd);
    if (reads == 2 && has_mode("append"))
        append_line(fd);
    if (has_mode("grow")) {
        if (blocks_grown == grow_limit) {
            fprintf(stderr, "changing_read: still reading after %d blocks were appended\n",
                    grow_limit);
            _exit(125);
        }
        append_block(fd);
        ++blocks_grown;
    }
    const size_t got = real_fread(ptr, size, n, stream);
    if (got < n && !appended && has_mode("append-at-end")) {
        appended = 1;
        append_line(fd);
    }
    return got;
}

/* Whether an fstat of fd must fail, as KEYSTOW_TEST_CHANGE says. */
static int fstat_fails(int fd)
{
    if (!is_target(fd))
        return 0;
    ++fstats;
    return (fstats == 1 && has_mode("fstat-at-open")) || (fstats > 1 && has_mode("fstat-at-end"));
}

/* Whether the file is to look like one of a virtual file system. */
static int looks_virtual(int fd)
{
    return is_target(fd) && (has_mode("securityfs") || has_mode("storage-less"));
}

int fstat(int fd, struct stat* st)
{
    if (fstat_fails(fd)) {
        errno = EIO;
        return -1;
    }
    const int got = real_fstat_fn()(fd, st);
    if (got == 0 && looks_virtual(fd)) {
        st->st_size = 0;
        st->st_blocks = 0;
    }
    return got;
}

int fstat64(int fd, struct stat64* st)
{
    typedef int fstat64_fn(int, struct stat64*);
    static fstat64_fn* real_fstat64;
    if (!real_fstat64)
        real_fstat64 = (fstat64_fn*)dlsym(RTLD_NEXT, "fstat64");
    if (fstat_fails(fd)) {
        errno = EIO;
        return -1;
    }
    const int got = real_fstat64(fd, st);
    if (got == 0 && looks_virtual(fd)) {
        st->st_size = 0;
        st->st_blocks = 0;
    }
    return got;
}

/* Makes a virtual file system of the one the file is on, as its mode says. */
static void fake_file_system(int fd, unsigned long* type, unsigned long* blocks)
{
    if (!looks_virtual(fd))
        return;
    *type = has_mode("securityfs") ? 0x73636673ul : 0x6b73747ful;
    *blocks = 0;
}

int fstatfs(int fd, struct statfs* fs)
{
    typedef int fstatfs_fn(int, struct statfs*);
    static fstatfs_fn* real_fstatfs;
    if (!real_fstatfs)
        real_fstatfs = (fstatfs_fn*)dlsym(RTLD_NEXT, "fstatfs");
    const int got = real_fstatfs(fd, fs);
    if (got == 0) {
        unsigned long type = (unsigned long)fs->f_type, blocks = (unsigned long)fs->f_blocks;
        fake_file_system(fd, &type, &blocks);
        fs->f_type = (__fsword_t)type;
        fs->f_blocks = blocks;
    }
    return got;
}

int fstatfs64(int fd, struct statfs64* fs)
{
    typedef int fstatfs64_fn(int, struct statfs64*);
    static fstatfs64_fn* real_fstatfs64;
    if (!real_fstatfs64)
        real_fstatfs64 = (fstatfs64_fn*)dlsym(RTLD_NEXT, "fstatfs64");
    const int got = real_fstatfs64(fd, fs);
    if (got == 0) {
        unsigned long type = (unsigned long)fs->f_type, blocks = (unsigned long)fs->f_blocks;
        fake_file_system(fd, &type, &blocks);
        fs->f_type = (__fsword_t)type;
        fs->f_blocks = blocks;
    }
    return got;
}
