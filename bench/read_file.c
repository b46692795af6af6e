/* The C baseline of the whole-process benchmark on the large hex file: a
 * process that opens one file, reads its lines whole, whatever their length,
 * and does nothing else.
 *
 *   read_file FILE */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char* argv[])
{
    if (argc != 2)
        return 2;
    FILE* f = fopen(argv[1], "r");
    if (!f)
        return 1;
    size_t total = 0;
    char* line = NULL;
    size_t capacity = 0;
    ssize_t got;
    while ((got = getline(&line, &capacity, f)) >= 0)
        total += (size_t)got;
    free(line);
    const int failed = ferror(f);
    fclose(f);
    /* The total goes nowhere but keeps the reads from looking unused. */
    return failed || total == (size_t)-1 ? 1 : 0;
}
