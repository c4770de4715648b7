/*
 * Moves the calling process into a network namespace of its own and can join a second one to it by
 * a veth pair. The second namespace lives in a forked shell, and two pipes carry the handshake:
 * the caller creates the pair and writes "go", the shell sets up its end and answers "ready", then
 * blocks on its input until the destructor closes it. Addresses and interface names derive from
 * the index, so two live objects need different ones. The constructor only records a failure, so
 * callers must ask Ready before they use the network.
 */
#include "PrivateNetwork.h"
#include "ExecChild.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include <fcntl.h>
#include <net/if.h>
#include <signal.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The short text stays in the stream's buffer until the file closes on return, so it reaches the
// kernel as one write, as the id map files require.
void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream file(path);
    file << text;
}

// A new network namespace starts with loopback down. The datagram socket carries no traffic; it
// only gives the ioctl calls a descriptor to work on.
bool BringUpLoopback() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    ifreq request;
    std::memset(&request, 0, sizeof request);
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // Reads the current flags first, so that adding IFF_UP keeps the others. If the read fails,
    // the short circuit below skips the write.
    bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    close(fd);
    return up;
}

}  // namespace

bool UnsharePrivateNetwork(std::string& why) {
    // Both ids are read before unshare: in a new user namespace without mappings they would come
    // back as the overflow id, and the maps below would name the wrong user.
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
        // Maps id 0 inside to the caller's id outside, for a range of one: user 1000 writes "0
        // 1000 1". The kernel accepts gid_map from an unprivileged process only once setgroups is
        // denied, so that write must stay ahead of the group map.
        WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n");
        WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n");
    }
    if (!BringUpLoopback()) {
        why = "could not bring up loopback in the private network namespace";
        return false;
    }
    return true;
}

namespace {

// Runs a program to its end; false with its error output when it fails.
bool RunProgram(const std::vector<std::string>& argv, std::string& why) {
    int errors[2];
    if (pipe(errors) != 0) return false;
    pid_t pid = fork();
    if (pid == 0) {
        int nothing = open("/dev/null", O_RDWR);
        dup2(nothing, 0);
        dup2(nothing, 1);
        dup2(errors[1], 2);
        // Runs after the dup2 calls, so the program keeps only its three standard streams and
        // inherits none of the caller's pipes.
        close_range(3, ~0U, 0);
        ExecChild(argv);
    }
    // The caller's copy of the write end must go, or the read loop would never see the end of the
    // output.
    close(errors[1]);
    std::string output;
    char buffer[256];
    // Drains the pipe before waitpid; a program with much to say would otherwise block on a full
    // pipe while the caller waited for it to exit.
    for (ssize_t got; (got = read(errors[0], buffer, sizeof buffer)) > 0;) output.append(buffer, got);
    close(errors[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    std::string command;
    for (const std::string& word : argv) command += (command.empty() ? "" : " ") + word;
    // Status 127 is what ExecChild ends with when it cannot start the program. Only the first line
    // of the error output is kept.
    why = command + " failed" + (WIFEXITED(status) && WEXITSTATUS(status) == 127 ? " (not installed?)" : "") +
          (output.empty() ? "" : ": " + output.substr(0, output.find('\n')));
    return false;
}

// The link's text identifies the namespace, so equal texts mean the same one. readlink adds no
// terminator, hence the explicit length; an unreadable link gives "".
std::string NamespaceOf(pid_t pid) {
    char target[128] = {0};
    std::string path = "/proc/" + std::to_string(pid) + "/ns/net";
    ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : "";
}

}  // namespace

LinkedNetwork::LinkedNetwork(int index) : index_(index) {
    int input[2], output[2];
    if (pipe(input) != 0 || pipe(output) != 0) {
        // holder_ is still -1 here, so Ready returns false and the destructor has no child to
        // stop.
        failure_ = "no pipes";
        return;
    }
    std::string inside = "qw" + std::to_string(index) + "in";
    // The holder sets up its side once the pair exists, says so, and keeps
    // the namespace until its input closes.
    std::string script = "read go && ip link set lo up && ip addr add " + InsideAddress() + "/24 dev " + inside +
                         " && ip link set " + inside + " up && echo ready && read stop";
    holder_ = fork();
    if (holder_ == 0) {
        dup2(input[0], 0);
        dup2(output[1], 1);
        close_range(3, ~0U, 0);  // holds nothing of the caller's open
        // unshare without --fork replaces itself with sh, so holder_ remains the process id of the
        // shell inside the new namespace.
        execlp("unshare", "unshare", "--net", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(input[0]);
    // With this copy closed, a holder that dies early ends the read of its reply instead of
    // leaving it waiting.
    close(output[1]);
    holderInput_ = input[1];
    std::string own = NamespaceOf(getpid());
    // Right after the fork the child is still in the caller's namespace, and "ip link ... netns
    // PID" would then put the inner end there. Polls every 10 ms, about five seconds in all, until
    // the child's namespace is readable and differs.
    for (int tries = 0; NamespaceOf(holder_) == own || NamespaceOf(holder_).empty(); ++tries) {
        if (tries == 500) {
            failure_ = "the namespace holder (unshare --net) did not start";
            close(output[0]);
            return;
        }
        usleep(10000);
    }
    std::string outside = "qw" + std::to_string(index) + "out";
    // The chain stops at the first command that fails, so failure_ keeps that command's message.
    bool made = RunProgram({"ip", "link", "add", outside, "type", "veth", "peer", "name", inside, "netns",
                            std::to_string(holder_)},
                           failure_) &&
                RunProgram({"ip", "addr", "add", OutsideAddress() + "/24", "dev", outside}, failure_) &&
                RunProgram({"ip", "link", "set", outside, "up"}, failure_);
    // The newline completes the shell's "read go". If a later step of the script fails, the shell
    // exits without "ready" and the read returns 0.
    if (made && write(holderInput_, "go\n", 3) == 3) {
        char reply[16] = {0};
        ssize_t got = read(output[0], reply, sizeof reply - 1);
        if (got <= 0 || std::string(reply).compare(0, 5, "ready") != 0)
            failure_ = "the namespace holder could not set up its side of the veth pair";
    }
    close(output[0]);
}

LinkedNetwork::~LinkedNetwork() {
    // At once, not when the kernel gets round to the namespace: the next one
    // may want the same names.
    std::string ignored;
    // Deleting the outer end removes its peer too. The result is ignored because the pair may
    // never have been made.
    if (holder_ > 0) RunProgram({"ip", "link", "del", "qw" + std::to_string(index_) + "out"}, ignored);
    // End of input finishes the script's "read stop"; the signal below also ends a holder that is
    // waiting elsewhere, and waitpid reaps it.
    if (holderInput_ >= 0) close(holderInput_);
    if (holder_ > 0) {
        kill(holder_, SIGTERM);
        waitpid(holder_, nullptr, 0);
    }
}

bool LinkedNetwork::Ready(std::string& why) const {
    why = failure_;
    return failure_.empty() && holder_ > 0;
}

// Valid only while the holder runs, that is, during the object's lifetime.
std::string LinkedNetwork::NamespacePath() const { return "/proc/" + std::to_string(holder_) + "/ns/net"; }
std::string LinkedNetwork::InsideAddress() const { return "10.77." + std::to_string(index_) + ".2"; }
std::string LinkedNetwork::OutsideAddress() const { return "10.77." + std::to_string(index_) + ".1"; }
