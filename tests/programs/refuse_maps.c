// Loaded into a program with LD_PRELOAD: memory that runs out part-way through a load. Maps
// asked to be filled in at once (MAP_POPULATE, as the lane rooms are) succeed
// REFUSE_MAPS_AFTER times, then fail with ENOMEM; each refusal writes "refused a map" to
// standard error, so that a test knows whether the program met one. Other maps, and all of
// them without the variable, go through untouched.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

typedef void* (*MapFunction)(void*, size_t, int, int, int, off_t);

static int maps;

void* mmap(void* address, size_t bytes, int protection, int flags, int fd, off_t offset) {
    static MapFunction next;
    if (!next) next = (MapFunction)dlsym(RTLD_NEXT, "mmap");
    const char* allowed = getenv("REFUSE_MAPS_AFTER");
    if (allowed && (flags & MAP_POPULATE) && __atomic_fetch_add(&maps, 1, __ATOMIC_RELAXED) >= atoi(allowed)) {
        static const char line[] = "refused a map\n";
        ssize_t written = write(2, line, sizeof line - 1);
        (void)written;
        errno = ENOMEM;
        return MAP_FAILED;
    }
    return next(address, bytes, protection, flags, fd, offset);
}

void* mmap64(void* address, size_t bytes, int protection, int flags, int fd, off_t offset) {
    return mmap(address, bytes, protection, flags, fd, offset);
}
