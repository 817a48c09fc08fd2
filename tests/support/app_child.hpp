#pragma once

// A real child process of zolmi-desktop driven through its front-end bridge:
// lines to standard input, answers and events from standard output, standard
// error kept in a file for assertions on the log.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

namespace zolmi::test {

struct ChildExit {
    int code = -1;    // the exit code, -1 when ended by a signal
    int signal = 0;   // the ending signal, 0 for a normal exit
};

// The fake service as a program of its own (tests/support/fake_service_main.cpp).
std::filesystem::path fake_service_program();

class AppChild {
public:
    // `args` follow the program path; `env` is added to the inherited
    // environment; standard error goes to `stderr_path` (or nowhere). Unless
    // `env` names XDG_RUNTIME_DIR, the child gets a runtime folder of its own,
    // so its single-instance guard never meets another test's program.
    // `program` runs another program than zolmi-desktop (then no service
    // origin is added to its arguments).
    explicit AppChild(std::vector<std::string> args,
                      std::vector<std::pair<std::string, std::string>> env = {},
                      std::filesystem::path stderr_path = {}, std::filesystem::path program = {});
    ~AppChild();
    AppChild(const AppChild&) = delete;
    AppChild& operator=(const AppChild&) = delete;

    void send(const nlohmann::json& message);
    // One line exactly as given (a newline is added).
    void send_text(std::string_view line);
    void close_stdin();
    // The next output line, or null after the time limit or at the end of output.
    nlohmann::json next(std::chrono::seconds limit = std::chrono::seconds(20));
    // The next output line as written, or none after the time limit or at
    // the end of output.
    std::optional<std::string> next_text(std::chrono::seconds limit = std::chrono::seconds(20));
    // The line answering request `id` as written (none when it never came),
    // keeping the event lines seen on the way.
    std::optional<std::string> answer_text(int id);
    // The answer to request `id`, keeping the event lines seen on the way.
    nlohmann::json answer(int id);
    ChildExit wait_exit();
    const std::vector<nlohmann::json>& events() const { return events_; }
    // The child's process id (to signal it).
    pid_t pid() const { return pid_; }

private:
    std::unique_ptr<TempDir> runtime_dir_;
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    bool exited_ = false;
    std::string buffer_;
    std::vector<nlohmann::json> events_;
};

}  // namespace zolmi::test
