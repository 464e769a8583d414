/* Preloaded into tessaroll-cli by the fault tests: a block device refuses O_DIRECT (EINVAL), as
 * some USB bridges and device-mapper targets do, so that a job writes and reads back through the
 * page cache of a real device. Everything else opens as usual. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

/* Each refusal is counted in NO_DIRECT_IO_LOG (a byte per refusal), so that a test can tell
 * that the shim was in effect. */
static int refuse_direct(int fd, int flags) {
    struct stat st;
    if (fd >= 0 && (flags & O_DIRECT) && fstat(fd, &st) == 0 && S_ISBLK(st.st_mode)) {
        close(fd);
        const char* log = getenv("NO_DIRECT_IO_LOG");
        if (log) {
            static int (*real_open)(const char*, int, ...);
            if (!real_open) real_open = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
            int out = real_open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
            if (out >= 0) {
                (void)!write(out, "x", 1);
                close(out);
            }
        }
        errno = EINVAL;
        return -1;
    }
    return fd;
}

static mode_t mode_of(int flags, va_list args) {
    return (flags & (O_CREAT | __O_TMPFILE)) ? (mode_t)va_arg(args, int) : 0;
}

#define OPEN_SHIM(name)                                                        \
    int name(const char* path, int flags, ...) {                               \
        static int (*real)(const char*, int, ...);                             \
        va_list args;                                                          \
        va_start(args, flags);                                                 \
        mode_t mode = mode_of(flags, args);                                    \
        va_end(args);                                                          \
        if (!real) real = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, #name); \
        return refuse_direct(real(path, flags, mode), flags);                  \
    }

#define OPENAT_SHIM(name)                                                      \
    int name(int dir, const char* path, int flags, ...) {                      \
        static int (*real)(int, const char*, int, ...);                        \
        va_list args;                                                          \
        va_start(args, flags);                                                 \
        mode_t mode = mode_of(flags, args);                                    \
        va_end(args);                                                          \
        if (!real) real = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, #name); \
        return refuse_direct(real(dir, path, flags, mode), flags);             \
    }

OPEN_SHIM(open)
OPEN_SHIM(open64)
OPENAT_SHIM(openat)
OPENAT_SHIM(openat64)

/* What _FORTIFY_SOURCE calls where the flags are not known at compile time. */
#define OPEN2_SHIM(name)                                                        \
    int name(const char* path, int flags) {                                     \
        static int (*real)(const char*, int);                                   \
        if (!real) real = (int (*)(const char*, int))dlsym(RTLD_NEXT, #name);   \
        return refuse_direct(real(path, flags), flags);                         \
    }
#define OPENAT2_SHIM(name)                                                      \
    int name(int dir, const char* path, int flags) {                            \
        static int (*real)(int, const char*, int);                              \
        if (!real) real = (int (*)(int, const char*, int))dlsym(RTLD_NEXT, #name); \
        return refuse_direct(real(dir, path, flags), flags);                    \
    }

OPEN2_SHIM(__open_2)
OPEN2_SHIM(__open64_2)
OPENAT2_SHIM(__openat_2)
OPENAT2_SHIM(__openat64_2)
