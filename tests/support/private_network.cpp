#include "support/private_network.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace depot::testing {
namespace {

std::string errorText(int error) {
    return std::strerror(error);
}

// Writes `text` to the file at `path` in one write; the error number, or 0.
int writeFile(const char* path, std::string_view text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    const ssize_t written = ::write(fd, text.data(), text.size());
    const int error = written < 0 ? errno : written == static_cast<ssize_t>(text.size()) ? 0 : EIO;
    ::close(fd);
    return error;
}

// Maps the caller's user and group in the user namespace it has just made to themselves, so that
// the files it creates and the programs it starts are owned as before. The error number, or 0.
int mapOwnIdentity(uid_t uid, gid_t gid) {
    // Without "deny" here an unprivileged process may not write its group map.
    if (const int error = writeFile("/proc/self/setgroups", "deny"); error != 0) {
        return error;
    }
    const std::string user = std::to_string(uid);
    if (const int error = writeFile("/proc/self/uid_map", user + " " + user + " 1"); error != 0) {
        return error;
    }
    const std::string group = std::to_string(gid);
    return writeFile("/proc/self/gid_map", group + " " + group + " 1");
}

// A new network namespace comes with its loopback interface down. The error number, or 0.
int bringLoopbackUp() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return errno;
    }
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    int error = 0;
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
        error = errno;
    } else {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
        if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) {
            error = errno;
        }
    }
    ::close(fd);
    return error;
}

// Binds port 8080 as depot does (all addresses, IPv6 and IPv4 on one socket, SO_REUSEADDR), and
// lets it go at once. The error number, or 0.
int bindPort8080() {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool ipv6 = fd >= 0;
    if (!ipv6) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return errno;
        }
    }
    const int on = 1;
    const int off = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int result = 0;
    if (ipv6) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(8080);
        address.sin6_addr = in6addr_any;
        result = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(8080);
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        result = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    const int error = result == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

// The empty string when the loopback interface is up, else why not.
std::string loopbackUp() {
    const int error = bringLoopbackUp();
    return error == 0 ? ""
                      : "port 8080: the loopback interface of the test's network namespace "
                        "does not come up: " +
                            errorText(error);
}

}  // namespace

std::string claimPort8080() {
    if (::unshare(CLONE_NEWNET) == 0) {
        return loopbackUp();
    }
    std::string refused = "unshare(CLONE_NEWNET): " + errorText(errno);
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    // The kernel refuses a new user namespace to a process with more than one thread.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0) {
        // Already in the new namespaces: there is no way back to the host's network.
        if (const int error = mapOwnIdentity(uid, gid); error != 0) {
            return "port 8080: the test's user namespace cannot map its user: " + errorText(error);
        }
        return loopbackUp();
    }
    refused += "; unshare(CLONE_NEWUSER | CLONE_NEWNET): " + errorText(errno);

    const int error = bindPort8080();
    if (error == 0) {
        return "";
    }
    std::string message = "port 8080 of this host cannot be bound (" + errorText(error) + ")";
    message += ", and this test runs the depot binary, which always listens there. A network ";
    message += "namespace of the test's own would leave the host's port alone, but none could ";
    message += "be made (" + refused + "): run the tests as root, or free port 8080 ";
    message += "(`ss -ltnp 'sport = :8080'` shows what holds it).";
    return message;
}

}  // namespace depot::testing
