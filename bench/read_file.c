/* The start-up baseline of the whole-process benchmark: a process that opens
 * one file and reads it to the end, and does nothing else. */
#include <stdio.h>

int main(int argc, char* argv[])
{
    if (argc != 2)
        return 2;
    FILE* f = fopen(argv[1], "rb");
    if (!f)
        return 1;
    char buffer[65536];
    size_t total = 0;
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, f)) > 0)
        total += got;
    const int failed = ferror(f);
    fclose(f);
    /* The total goes nowhere but keeps the reads from looking unused. */
    return failed || total == (size_t)-1 ? 1 : 0;
}
