#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace depot::testing {

ChildProcess::ChildProcess(const std::string& program,
                           const std::string& directory,
                           const std::vector<std::string>& environment,
                           OpenFileLimit maxOpenFiles,
                           StandardDescriptors standard)
    : ChildProcess(
          std::vector<std::string>{program}, directory, environment, maxOpenFiles, standard) {}

ChildProcess::ChildProcess(const std::vector<std::string>& command,
                           const std::string& directory,
                           const std::vector<std::string>& environment,
                           OpenFileLimit maxOpenFiles,
                           StandardDescriptors standard) {
    // Made before the fork: a child of a program with threads must not allocate.
    std::vector<char*> argv;
    for (const std::string& argument : command) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> env;
    for (const std::string& entry : environment) {
        env.push_back(const_cast<char*>(entry.c_str()));
    }
    env.push_back(nullptr);
    int outPipe[2];
    int errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error("fork");
    }
    if (pid == 0) {
        if (standard == StandardDescriptors::closed) {
            // The pipes are closed on exec, so nothing stays open below the program.
            ::close(0);
            ::close(1);
            ::close(2);
        } else {
            ::dup2(outPipe[1], 1);
            ::dup2(errPipe[1], 2);
        }
        if (maxOpenFiles.soft > 0) {
            const rlimit limit{static_cast<rlim_t>(maxOpenFiles.soft),
                               static_cast<rlim_t>(maxOpenFiles.hard)};
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        if (::chdir(directory.c_str()) != 0) {
            ::_exit(127);
        }
        ::execve(argv[0], argv.data(), env.data());
        ::_exit(127);
    }
    pid_ = pid;
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    out_ = outPipe[0];
    err_ = errPipe[0];
}

ChildProcess::~ChildProcess() {
    terminate();
    ::close(out_);
    ::close(err_);
}

void ChildProcess::terminate() {
    if (pid_ > 0 && !exited_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        exited_ = true;
    }
}

void ChildProcess::drain(int timeoutMs) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (::poll(fds, 2, timeoutMs) <= 0) {
        return;
    }
    char buffer[4096];
    if ((fds[0].revents & (POLLIN | POLLHUP)) != 0) {
        const ssize_t n = ::read(out_, buffer, sizeof buffer);
        if (n > 0) {
            output_.append(buffer, static_cast<std::size_t>(n));
        }
    }
    if ((fds[1].revents & (POLLIN | POLLHUP)) != 0) {
        const ssize_t n = ::read(err_, buffer, sizeof buffer);
        if (n > 0) {
            errors_.append(buffer, static_cast<std::size_t>(n));
        }
    }
}

std::string ChildProcess::waitForOutput(const std::string& text,
                                        std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (output_.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        drain(50);
    }
    return output_;
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        drain(20);
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            for (int i = 0; i < 20; ++i) {
                drain(5);
            }
            if (WIFEXITED(status)) {
                return WEXITSTATUS(status);
            }
            return std::nullopt;
        }
    }
    return std::nullopt;
}

const std::string& ChildProcess::output() {
    drain(0);
    return output_;
}

const std::string& ChildProcess::errors() {
    drain(0);
    return errors_;
}

std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "DEPOT_MODE=", 11) != 0) {
            environment.emplace_back(*entry);
        }
    }
    environment.insert(environment.end(), extra.begin(), extra.end());
    return environment;
}

}  // namespace depot::testing
