#include "PrivateNetwork.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream file(path);
    file << text;
}

bool BringUpLoopback() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    ifreq request;
    std::memset(&request, 0, sizeof request);
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    close(fd);
    return up;
}

}  // namespace

bool UnsharePrivateNetwork(std::string& why) {
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (uid == 0) {
        if (unshare(CLONE_NEWNET) != 0) {
            why = std::string("unshare(CLONE_NEWNET) failed as root: ") + std::strerror(errno);
            return false;
        }
    } else {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
            why = std::string("unshare(CLONE_NEWUSER | CLONE_NEWNET) failed: ") + std::strerror(errno) +
                  " (unprivileged user namespaces are off on this machine)";
            return false;
        }
        // Root inside the new user namespace, so that it may bind port 23
        // in the network namespace it owns.
        WriteFile("/proc/self/setgroups", "deny");
        WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n");
        WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n");
    }
    if (!BringUpLoopback()) {
        why = "could not bring up loopback in the private network namespace";
        return false;
    }
    return true;
}
