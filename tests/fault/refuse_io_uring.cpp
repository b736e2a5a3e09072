// Runs a program where io_uring is refused, the way container runtimes' default seccomp profiles
// refuse it: io_uring_setup, io_uring_enter and io_uring_register fail with the given errno, and
// every other system call goes through. With "io_uring_enter:" in front of the errno only that call
// is refused, as by a hand-made profile that lets a ring be set up but never entered. The filter
// stays on across exec and is inherited by every thread and child of the program.
//
// Usage: refuse_io_uring [io_uring_enter:]EPERM|ENOSYS|NUMBER PROGRAM [ARGUMENT...]
// Exits 125 when it cannot install the filter, 127 when the program cannot be run.

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// The architecture the filter expects in every call's seccomp_data: a call made through another
// calling convention (32-bit calls on a 64-bit kernel) has other numbers, so it is not let through
// on the strength of a number that means something else there.
#if defined(__x86_64__)
constexpr std::uint32_t nativeArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t nativeArchitecture = AUDIT_ARCH_AARCH64;
#elif defined(__i386__)
constexpr std::uint32_t nativeArchitecture = AUDIT_ARCH_I386;
#elif defined(__riscv) && __riscv_xlen == 64
constexpr std::uint32_t nativeArchitecture = AUDIT_ARCH_RISCV64;
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr std::uint32_t nativeArchitecture = AUDIT_ARCH_PPC64LE;
#elif defined(__s390x__)
constexpr std::uint32_t nativeArchitecture = AUDIT_ARCH_S390X;
#else
#error "refuse_io_uring: add this architecture's AUDIT_ARCH value"
#endif

constexpr sock_filter statement(std::uint16_t code, std::uint32_t k) {
    return {code, 0, 0, k};
}

constexpr sock_filter jump(std::uint16_t code,
                           std::uint32_t k,
                           std::uint8_t ifTrue,
                           std::uint8_t ifFalse) {
    return {code, ifTrue, ifFalse, k};
}

int errnoNamed(std::string_view name) {
    if (name == "EPERM") {
        return EPERM;
    }
    if (name == "ENOSYS") {
        return ENOSYS;
    }
    char* end = nullptr;
    const long value = std::strtol(std::string(name).c_str(), &end, 10);
    return end != nullptr && *end == '\0' && value > 0 && value <= 4095 ? static_cast<int>(value)
                                                                        : -1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string_view refusal = argc >= 3 ? argv[1] : "";
    constexpr std::string_view enterOnly = "io_uring_enter:";
    const bool onlyEnter = refusal.starts_with(enterOnly);
    if (onlyEnter) {
        refusal.remove_prefix(enterOnly.size());
    }
    const int error = argc >= 3 ? errnoNamed(refusal) : -1;
    if (error < 0) {
        std::fprintf(stderr,
                     "usage: refuse_io_uring [io_uring_enter:]EPERM|ENOSYS|NUMBER PROGRAM "
                     "[ARGUMENT...]\n");
        return 125;
    }
    // A call number no system call has, in place of the calls that are let through.
    constexpr std::uint32_t noCall = 0xffffffff;
    const auto refuse = SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA);
    const std::array filter {
        statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            jump(BPF_JMP | BPF_JEQ | BPF_K, nativeArchitecture, 1, 0),
            statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
            statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#if defined(__x86_64__)
            // x32 calls share the architecture and carry the same numbers with this bit set.
            statement(BPF_ALU | BPF_AND | BPF_K, ~static_cast<std::uint32_t>(0x40000000)),
#endif
            jump(BPF_JMP | BPF_JEQ | BPF_K, onlyEnter ? noCall : __NR_io_uring_setup, 3, 0),
            jump(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_enter, 2, 0),
            jump(BPF_JMP | BPF_JEQ | BPF_K, onlyEnter ? noCall : __NR_io_uring_register, 1, 0),
            statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW), statement(BPF_RET | BPF_K, refuse),
    };
    const sock_fprog program{static_cast<unsigned short>(filter.size()),
                             const_cast<sock_filter*>(filter.data())};
    // Without this an unprivileged process may not install a filter.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        std::fprintf(stderr, "refuse_io_uring: cannot install the filter: %s\n",
                     std::strerror(errno));
        return 125;
    }
    ::execv(argv[2], argv + 2);
    std::fprintf(stderr, "refuse_io_uring: cannot run %s: %s\n", argv[2], std::strerror(errno));
    return 127;
}
