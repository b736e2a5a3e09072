// An LD_PRELOAD shim for a release build of the server: after a thread receives bytes that hold
// the marker "X-Fail-Allocations", its next FAIL_ALLOCATIONS (3 unless set) calls of malloc,
// calloc or realloc fail with ENOMEM, as they do once the heap or the address space is exhausted.
// The real functions are looked up on first use; what the lookup itself allocates comes from a
// small static area, which free leaves alone.

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>

static void* (*realMalloc)(size_t);
static void* (*realCalloc)(size_t, size_t);
static void* (*realRealloc)(void*, size_t);
static void (*realFree)(void*);
static ssize_t (*realRecv)(int, void*, size_t, int);

static int failures = 3;
static __thread int failNext;
static __thread int resolving;

static _Alignas(16) char bootstrap[65536];
static size_t bootstrapUsed;

static int inBootstrap(const void* block) {
    return (const char*)block >= bootstrap && (const char*)block < bootstrap + sizeof bootstrap;
}

static void* fromBootstrap(size_t size) {
    size = (size + 15) & ~(size_t)15;
    if (size > sizeof bootstrap - bootstrapUsed) {
        return NULL;
    }
    void* block = bootstrap + bootstrapUsed;
    bootstrapUsed += size;
    return block;
}

static void resolve(void) {
    if (realMalloc != NULL || resolving) {
        return;
    }
    resolving = 1;
    realFree = (void (*)(void*))dlsym(RTLD_NEXT, "free");
    realCalloc = (void* (*)(size_t, size_t))dlsym(RTLD_NEXT, "calloc");
    realRealloc = (void* (*)(void*, size_t))dlsym(RTLD_NEXT, "realloc");
    realRecv = (ssize_t(*)(int, void*, size_t, int))dlsym(RTLD_NEXT, "recv");
    const char* count = getenv("FAIL_ALLOCATIONS");
    if (count != NULL) {
        failures = atoi(count);
    }
    realMalloc = (void* (*)(size_t))dlsym(RTLD_NEXT, "malloc");
    resolving = 0;
}

static int failsNow(void) {
    if (failNext > 0) {
        --failNext;
        errno = ENOMEM;
        return 1;
    }
    return 0;
}

void* malloc(size_t size) {
    resolve();
    if (realMalloc == NULL) {
        return fromBootstrap(size);
    }
    return failsNow() ? NULL : realMalloc(size);
}

void* calloc(size_t count, size_t size) {
    resolve();
    if (realCalloc == NULL) {
        return fromBootstrap(count * size);  // static storage: already zero
    }
    return failsNow() ? NULL : realCalloc(count, size);
}

void* realloc(void* block, size_t size) {
    resolve();
    if (failsNow()) {
        return NULL;
    }
    if (inBootstrap(block)) {
        void* moved = realMalloc(size);
        if (moved != NULL) {
            const size_t left = (size_t)(bootstrap + sizeof bootstrap - (char*)block);
            memcpy(moved, block, size < left ? size : left);
        }
        return moved;
    }
    return realRealloc(block, size);
}

void free(void* block) {
    if (block == NULL || inBootstrap(block)) {
        return;
    }
    resolve();
    realFree(block);
}

ssize_t recv(int fd, void* buffer, size_t length, int flags) {
    resolve();
    const ssize_t n = realRecv(fd, buffer, length, flags);
    if (n > 0 && memmem(buffer, (size_t)n, "X-Fail-Allocations", 18) != NULL) {
        failNext = failures;
    }
    return n;
}
