/* Preloaded into keystow by closed_descriptors.sh: opens the file named by
 * KEYSTOW_TEST_OPEN_AT_LOAD for writing as the library loads, as a client
 * library may open its log, and keeps it open. Whatever the program writes to
 * the descriptor this open got lands in the file. */
#include <fcntl.h>
#include <stdlib.h>

__attribute__((constructor)) static void open_at_load(void)
{
    const char* path = getenv("KEYSTOW_TEST_OPEN_AT_LOAD");
    if (path && *path)
        (void)open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}
