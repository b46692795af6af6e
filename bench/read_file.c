/* The C baselines of the whole-process benchmark: processes that open one
 * file, read it to the end and do nothing else.
 *
 *   read_file fgets FILE     line by line into a 1 KiB buffer
 *   read_file getline FILE   whole lines of any length */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char* argv[])
{
    if (argc != 3)
        return 2;
    const int with_getline = strcmp(argv[1], "getline") == 0;
    if (!with_getline && strcmp(argv[1], "fgets") != 0)
        return 2;
    FILE* f = fopen(argv[2], "r");
    if (!f)
        return 1;
    size_t total = 0;
    if (with_getline) {
        char* line = NULL;
        size_t capacity = 0;
        ssize_t got;
        while ((got = getline(&line, &capacity, f)) >= 0)
            total += (size_t)got;
        free(line);
    } else {
        char line[1024];
        while (fgets(line, sizeof line, f))
            total += strlen(line);
    }
    const int failed = ferror(f);
    fclose(f);
    /* The total goes nowhere but keeps the reads from looking unused. */
    return failed || total == (size_t)-1 ? 1 : 0;
}
