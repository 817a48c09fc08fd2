#pragma once

// A real child process of zolmi-desktop driven through its front-end bridge:
// lines to standard input, answers and events from standard output, standard
// error kept in a file for assertions on the log.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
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
    // Bytes as given, no newline added (a long line sent in pieces).
    void send_bytes(std::string_view bytes);
    void close_stdin();
    // The front end stops listening: what the program writes next finds no reader.
    void close_stdout();

    // Reading what the program wrote. Its lines come in any order the
    // program chooses (start-up events, ticks and answers to other calls may
    // arrive first), so a test asks for the line it wants and the others are
    // kept for their own turn: answers by their id, events and the exit line
    // in order. Each limit is the whole wait, not a wait per line.

    // The answer to request `id` (null for the lines refused before their id
    // was read), or null when it never came.
    nlohmann::json answer(const nlohmann::json& id, std::chrono::seconds limit = kAnswerLimit);
    // The same answer as written, for checks on the wire form.
    std::optional<std::string> answer_text(const nlohmann::json& id, std::chrono::seconds limit = kAnswerLimit);
    // The next event named `name` after the last one of that name returned
    // here (events read on the way to other lines count), or null.
    nlohmann::json wait_event(std::string_view name, std::chrono::seconds limit = kAnswerLimit);
    // The same event as written.
    std::optional<std::string> event_text(std::string_view name, std::chrono::seconds limit = kAnswerLimit);
    // Counts every event named `name` read so far as returned: the next
    // wait_event for it gives one written after the lines read so far (after
    // the answer just read, say), however many came before.
    void skip_events_read(std::string_view name);
    // The line the bridge writes when the program leaves its loop
    // ({"exit":..,"restart":..}), or null.
    nlohmann::json exit_line(std::chrono::seconds limit = kAnswerLimit);
    // Every event line read so far, in order.
    const std::vector<nlohmann::json>& events() const { return events_; }

    // The next raw line, or null after the limit or at the end of output. Only
    // for tests that expect no output at all: to find a line, use the calls above.
    nlohmann::json next(std::chrono::seconds limit = std::chrono::seconds(20));
    std::optional<std::string> next_text(std::chrono::seconds limit = std::chrono::seconds(20));

    // Up to `max_bytes` of output as it comes (waiting at most `limit` for
    // any), also kept for the lines read after: for tests that read slowly.
    std::string read_output(std::size_t max_bytes, std::chrono::milliseconds limit);

    ChildExit wait_exit();
    // The child's process id (to signal it).
    pid_t pid() const { return pid_; }

    static constexpr std::chrono::seconds kAnswerLimit{120};

private:
    std::unique_ptr<TempDir> runtime_dir_;
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    bool exited_ = false;
    std::string buffer_;
    // Reads one more line and files it; false at the end of output or the deadline.
    bool read_one(std::chrono::steady_clock::time_point deadline);
    // The index in events_ of the next event of that name, reading on as needed.
    std::optional<std::size_t> find_event(std::string_view name, std::chrono::seconds limit);

    std::multimap<std::string, std::string> answers_;  // id as JSON text -> line as written
    std::vector<nlohmann::json> events_;
    std::vector<std::string> event_texts_;
    std::map<std::string, std::size_t, std::less<>> events_returned_;  // name -> index after the last returned
    std::optional<std::string> exit_text_;
};

// Gives the profile under `data_home` (the child's XDG_DATA_HOME) a user who
// went through the setup flow, so a signed-out launch brings the panel
// forward instead of the setup window. A profile with settings already is
// left as it is.
void finish_onboarding_in_profile(const std::filesystem::path& data_home);

// The program in its own profile under `home` (HOME, XDG_DATA_HOME and
// XDG_RUNTIME_DIR all inside it), on the given simulated desktop and service,
// with its log in `log`.
std::unique_ptr<AppChild> launch_in_profile(const TempDir& home, const std::string& desktop_argument,
                                            const std::string& service_origin, const std::filesystem::path& log);

// The same with the bridge and `args` as its arguments (the built-in desktop
// and service unless they name others) and `env` as profile_environment adds
// it. (A name of its own: braced arguments would otherwise pick the call above.)
using Environment = std::vector<std::pair<std::string, std::string>>;
std::unique_ptr<AppChild> launch_in_profile_with(const TempDir& home, std::vector<std::string> args, Environment env,
                                                 const std::filesystem::path& log);

// The variables that keep a launch in its own profile under `home`, with
// `extra` added to them or replacing one of them by name.
Environment profile_environment(const TempDir& home, Environment extra = {});

}  // namespace zolmi::test
