/* Preloaded into a program under test: the kernel's random source fails, as it does
   where the getrandom system call is filtered out or missing. */

#include <errno.h>
#include <stddef.h>
#include <sys/types.h>

ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
    (void)buffer;
    (void)length;
    (void)flags;
    errno = ENOSYS;
    return -1;
}
