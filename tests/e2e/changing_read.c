/* Preloaded into keystow by changing_file.sh: changes the file under a
 * running read, at a chosen moment, so that what happens to a file that a
 * pipeline is still writing, or that is cut or replaced underneath, can be
 * shown without a race. Every fread of the registration file goes through
 * here; KEYSTOW_TEST_CHANGE says what happens to it:
 *
 *   end-early  from the second read on, every read reports the end of the
 *              file, which stays as it is
 *   truncate   before the second read, the file is cut to half its size
 *   append     before the second read, a line is appended to the file
 *   append-at-end  once a read has found the end, a line is appended
 *
 * Reads of any other stream, and all reads without the variable, pass
 * through unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

typedef size_t fread_fn(void*, size_t, size_t, FILE*);

static int reads;
static int appended;

/* The file behind the descriptor, by a name that reaches it even when the
 * stream is open for reading only. */
static void name_of(int fd, char* path, size_t size)
{
    snprintf(path, size, "/proc/self/fd/%d", fd);
}

/* Appends a comment line: the run must notice the change. A failure here
 * leaves the file as it was, and the check that follows fails. */
static void append_line(int fd)
{
    char path[64];
    name_of(fd, path, sizeof path);
    const int out = open(path, O_WRONLY | O_APPEND);
    if (out < 0)
        return;
    static const char line[] = ";appended while it was read\n";
    const ssize_t written = write(out, line, sizeof line - 1);
    (void)written;
    close(out);
}

/* Cuts the file to half its size. */
static void truncate_to_half(int fd)
{
    struct stat st;
    char path[64];
    name_of(fd, path, sizeof path);
    if (fstat(fd, &st) == 0) {
        const int cut = truncate(path, st.st_size / 2);
        (void)cut;
    }
}

static int is_regular_file(FILE* stream)
{
    struct stat st;
    return fstat(fileno(stream), &st) == 0 && S_ISREG(st.st_mode);
}

size_t fread(void* ptr, size_t size, size_t n, FILE* stream)
{
    static fread_fn* real_fread;
    if (!real_fread)
        real_fread = (fread_fn*)dlsym(RTLD_NEXT, "fread");
    const char* change = getenv("KEYSTOW_TEST_CHANGE");
    if (!change || !is_regular_file(stream))
        return real_fread(ptr, size, n, stream);

    const int fd = fileno(stream);
    ++reads;
    if (reads >= 2 && strcmp(change, "end-early") == 0)
        return 0;
    if (reads == 2 && strcmp(change, "truncate") == 0)
        truncate_to_half(fd);
    if (reads == 2 && strcmp(change, "append") == 0)
        append_line(fd);
    const size_t got = real_fread(ptr, size, n, stream);
    if (got < n && !appended && strcmp(change, "append-at-end") == 0) {
        appended = 1;
        append_line(fd);
    }
    return got;
}
