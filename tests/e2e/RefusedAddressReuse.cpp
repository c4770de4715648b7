// Loaded into quillon ahead of the C library (LD_PRELOAD) by the test of a
// listener whose address reuse cannot be set: that one option fails as a
// kernel without it would refuse it, every other goes through.
#include <cerrno>

#include <dlfcn.h>
#include <sys/socket.h>

extern "C" int setsockopt(int fd, int level, int option, const void* value, socklen_t length) {
    if (level == SOL_SOCKET && option == SO_REUSEADDR) {
        errno = ENOPROTOOPT;
        return -1;
    }
    using SetOption = int (*)(int, int, int, const void*, socklen_t);
    static SetOption next = reinterpret_cast<SetOption>(dlsym(RTLD_NEXT, "setsockopt"));
    return next(fd, level, option, value, length);
}
