#pragma once
// Child processes for tests that run programs: a run to completion with its output, or a peer that
// lives as long as its owner and is read line by line.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace test {

struct Finished {
    int exit_code = -1;  // -1 when the child did not exit normally
    std::string out;
    std::string err;
};

// Runs argv[0] (a path) with the arguments and the extra environment, feeds `input` to its standard
// input and waits for it to end.
Finished run_process(const std::vector<std::string>& argv, const std::string& input = "",
                     const std::map<std::string, std::string>& environment = {});

// A child whose standard input stays open while this object lives; closing it asks the child to end.
class Child {
public:
    // `environment` is added to this process's; standard error stays ours.
    explicit Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The next line of the child's standard output, without its line feed; nullopt at its end or
    // when nothing came within the limit.
    std::optional<std::string> read_line(std::chrono::milliseconds limit);
    // One line (a line feed is added) to the child's standard input; false once it is gone.
    bool write_line(const std::string& line);
    // Ends the child at once with SIGTERM (and SIGKILL if it does not go within 5 s); a child
    // that does not end when its input closes is ended this way before the object goes.
    void terminate();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string buffered_;
};

}  // namespace test
