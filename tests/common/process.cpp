/*
 * Starts programs with fork and execv and talks to them through pipes. run_process serves all
 * three standard streams from one poll loop and reaps the child after both outputs have ended.
 * Child keeps the input open and hands out output line by line, holding back what came after the
 * line feed. In Child, a negative pid_ means the process has already been reaped, so its number
 * must not be signalled or waited for again.
 */
#include "tests/common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace test {
namespace {

struct Pipe {
    int read = -1;
    int write = -1;
};

// Close-on-exec keeps the parent's ends out of the started program. A child holding the write end
// of its own input would never see that input end. The copies made by dup2 do not inherit the
// flag.
Pipe make_pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    return {fds[0], fds[1]};
}

pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment, Pipe in,
            Pipe out, std::optional<Pipe> err) {
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in.read, 0);
        dup2(out.write, 1);
        if (err) dup2(err->write, 2);
        // Runs after the fork, so only the child's environment changes.
        for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only when execv fails; _exit skips the exit handlers and stream buffers copied
        // from the parent.
        _exit(127);
    }
    // The parent must drop the child's ends: while it holds a write end itself, reading the output
    // never reaches its end.
    close(in.read);
    close(out.write);
    if (err) close(err->write);
    return pid;
}

int wait_for(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

Finished run_process(const std::vector<std::string>& argv, const std::string& input,
                     const std::map<std::string, std::string>& environment) {
    // Writing to a child that has gone then returns an error instead of killing the test process.
    // The setting is process-wide and stays.
    signal(SIGPIPE, SIG_IGN);
    Pipe in = make_pipe(), out = make_pipe(), err = make_pipe();
    pid_t pid = spawn(argv, environment, in, out, err);

    Finished result;
    std::size_t written = 0;
    int in_fd = in.write;
    // With nothing to send, closing now lets the child see the end of its input.
    if (input.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    int out_fd = out.read, err_fd = err.read;
    // Both outputs are drained together, because a child blocked on one full pipe would never
    // finish the other.
    while (out_fd >= 0 || err_fd >= 0) {
        // Closed descriptors are -1, which poll ignores and reports without events.
        std::array<pollfd, 3> fds{{{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {in_fd, POLLOUT, 0}}};
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
        if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = write(in_fd, input.data() + written, input.size() - written);
            if (n > 0) written += static_cast<std::size_t>(n);
            if (n < 0 || written == input.size()) {
                close(in_fd);
                in_fd = -1;
            }
        }
        for (auto [fd, text] : {std::pair{&out_fd, &result.out}, std::pair{&err_fd, &result.err}}) {
            pollfd& p = fd == &out_fd ? fds[0] : fds[1];
            // A hangup counts as readable: the read then gives the remaining data or 0, and 0
            // closes the descriptor.
            if (*fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[4096];
            ssize_t n = read(*fd, buffer, sizeof buffer);
            if (n > 0) {
                text->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(*fd);
                *fd = -1;
            }
        }
    }
    if (in_fd >= 0) close(in_fd);
    result.exit_code = wait_for(pid);
    return result;
}

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment) {
    signal(SIGPIPE, SIG_IGN);
    Pipe in = make_pipe(), out = make_pipe();
    pid_ = spawn(argv, environment, in, out, std::nullopt);
    input_ = in.write;
    output_ = out.read;
}

Child::~Child() {
    // terminate() has already reaped the child and closed the input, so only the output is left.
    if (pid_ < 0) {
        close(output_);
        return;
    }
    close(input_);
    close(output_);
    // It ends when its input closes; one that does not is not waited for long.
    for (int i = 0; i < 100; ++i) {
        // 100 looks 50 ms apart allow about 5 s before the kill.
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        usleep(50'000);
    }
    kill(pid_, SIGKILL);
    wait_for(pid_);
}

bool Child::write_line(const std::string& line) {
    const std::string text = line + "\n";
    std::size_t written = 0;
    // A pipe may accept only part of the text, so the rest is sent from where the last write
    // stopped.
    while (written < text.size()) {
        ssize_t n = write(input_, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += static_cast<std::size_t>(n);
    }
    return true;
}

void Child::terminate() {
    if (pid_ < 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 500; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        }
        usleep(10'000);
    }
    if (pid_ >= 0) {
        kill(pid_, SIGKILL);
        wait_for(pid_);
        pid_ = -1;
    }
    // The output stays open, so lines the child wrote before it ended can still be read.
    close(input_);
    input_ = -1;
}

std::optional<std::string> Child::read_line(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        // The buffer is searched before the clock is checked, so a line that has already arrived
        // is returned even with a limit of 0. From "a\nb" the caller gets "a", and "b" waits for
        // its line feed.
        if (auto end = buffered_.find('\n'); end != std::string::npos) {
            std::string line = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{output_, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the top, where the deadline decides.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        ssize_t n = read(output_, buffer, sizeof buffer);
        if (n == 0) return std::nullopt;
        if (n > 0) buffered_.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace test
