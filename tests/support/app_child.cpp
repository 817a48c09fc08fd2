/*
 * Starts a program as a child process with pipes on its standard input and output and talks to it
 * in lines of JSON. Output passes through one buffer: next_text cuts it into lines, and read_one
 * sorts them into answers by id, events in order of arrival, and the exit line, so waiting for one
 * kind keeps the others for later calls. A line returned by next or next_text directly never
 * reaches that sorting. The launch helpers at the end prepare arguments and environment for a
 * child with its own profile directory.
 */
#include "support/app_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#if !defined(ZOLMI_APP_PATH) || !defined(ZOLMI_FAKE_SERVICE_PATH)
#error "ZOLMI_APP_PATH and ZOLMI_FAKE_SERVICE_PATH name the programs tests start"
#endif

extern char** environ;

namespace zolmi::test {

std::filesystem::path fake_service_program() { return ZOLMI_FAKE_SERVICE_PATH; }

AppChild::AppChild(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env,
                   std::filesystem::path stderr_path, std::filesystem::path program) {
    // Without a runtime directory from the caller the child gets a fresh one, which runtime_dir_
    // keeps while this object lives.
    bool own_runtime_dir = true;
    for (const auto& [name, value] : env) own_runtime_dir = own_runtime_dir && name != "XDG_RUNTIME_DIR";
    if (own_runtime_dir) {
        runtime_dir_ = std::make_unique<TempDir>();
        env.emplace_back("XDG_RUNTIME_DIR", runtime_dir_->path().string());
    }
    int in[2], out[2];
    // Close-on-exec keeps these ends out of children started later: one that inherited the write
    // end of this input would hold it open after close_stdin. The copies that dup2 makes as 0 and
    // 1 do stay open across exec.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string err = stderr_path.empty() ? "/dev/null" : stderr_path.string();
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

    std::vector<std::string> owned_env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        bool replaced = false;
        // The "=" is part of the match, so replacing HOME leaves a name that merely starts with
        // HOME alone.
        for (const auto& [name, value] : env) replaced = replaced || entry.starts_with(name + "=");
        if (!replaced) owned_env.push_back(std::move(entry));
    }
    for (const auto& [name, value] : env) owned_env.push_back(name + "=" + value);
    // envp, like argv below, only points into the strings, so their owners must not change once
    // the pointers are taken.
    std::vector<char*> envp;
    for (auto& e : owned_env) envp.push_back(e.data());
    envp.push_back(nullptr);

    // A test never lets the program reach the build's real service: without
    // an origin of its own the child talks to a closed loopback port.
    const bool has_origin = std::ranges::any_of(args, [](const std::string& a) {
        return a.starts_with("--service-origin=") || a.starts_with("--crash-reporter-server");
    });
    // This has to come before program gets its default, since an empty program is what marks the
    // app itself. Other programs get their arguments unchanged.
    if (program.empty() && !has_origin) args.push_back("--service-origin=http://127.0.0.1:9");
    if (program.empty()) program = ZOLMI_APP_PATH;
    args.insert(args.begin(), program.string());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Signals as a program started from a desktop gets them: the test process
    // ignores SIGPIPE for its own sockets, and that must not carry over.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Without these flags posix_spawn ignores the mask and the default set given above.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (spawned != 0) throw std::runtime_error(std::string("spawn failed: ") + std::strerror(spawned));
}

AppChild::~AppChild() {
    close_stdin();
    // After wait_exit the pid is reaped and may belong to another process, so it must not be
    // signalled. Otherwise the wait after the kill keeps a zombie from staying behind.
    if (pid_ > 0 && !exited_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) ::close(stdout_);
}

void AppChild::send(const nlohmann::json& message) { send_text(message.dump()); }

// Adds the newline that ends a message and expects a single write to take it all; send_bytes adds
// nothing and continues after a partial write.
void AppChild::send_text(std::string_view text) {
    std::string line = std::string(text) + "\n";
    if (::write(stdin_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        throw std::runtime_error("write to the child failed");
    }
}

void AppChild::send_bytes(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(stdin_, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) throw std::runtime_error("write to the child failed");
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

void AppChild::close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
}

// A later write by the child hits a broken pipe. As the constructor put SIGPIPE back to its
// default, that ends the child unless the program changes the handling itself.
void AppChild::close_stdout() {
    if (stdout_ >= 0) ::close(stdout_);
    stdout_ = -1;
}

nlohmann::json AppChild::next(std::chrono::seconds limit) {
    auto line = next_text(limit);
    if (!line) return nullptr;
    return nlohmann::json::parse(*line);
}

// A complete line already in buffer_ is returned even with a limit of zero. Of "a\nb" this returns
// "a" and keeps "b" until its newline arrives; if the output ends before that, the result is
// nullopt.
std::optional<std::string> AppChild::next_text(std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        auto newline = buffer_.find('\n');
        if (newline != std::string::npos) {
            std::string line = buffer_.substr(0, newline);
            buffer_.erase(0, newline + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd fd{stdout_, POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        char chunk[4096];
        ssize_t n = ::read(stdout_, chunk, sizeof chunk);
        if (n <= 0) return std::nullopt;
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

// Does a single read and returns the raw bytes. They also go into buffer_, so the line methods
// still see them; what buffer_ held before is not returned.
std::string AppChild::read_output(std::size_t max_bytes, std::chrono::milliseconds limit) {
    pollfd fd{stdout_, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(limit.count())) <= 0) return {};
    std::string chunk(max_bytes, '\0');
    const ssize_t n = ::read(stdout_, chunk.data(), chunk.size());
    if (n <= 0) return {};
    chunk.resize(static_cast<std::size_t>(n));
    buffer_ += chunk;
    return chunk;
}

bool AppChild::read_one(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
    // The time left is cut to whole seconds and raised to at least one: with 0.4 s left this waits
    // up to 1 s, and a line that has already arrived is taken even after the deadline.
    auto text = next_text(std::max(left, std::chrono::seconds(1)));
    if (!text) return false;
    // A long answer is not parsed whole just to learn its id: the bridge
    // writes "id" first, so the id is read from the line's start.
    constexpr std::size_t kLongLineBytes = std::size_t{1} << 20;
    if (text->size() > kLongLineBytes && text->starts_with(R"({"id":)")) {
        // The prefix is 6 characters long, so in {"id":17,"result":1} the comma is found at 8 and
        // the 2 characters between are parsed. A string id could itself contain a comma, so only
        // numbers and null are settled here; the rest goes on to the full parse.
        const std::size_t end = text->find(',', 6);
        if (end != std::string::npos) {
            auto id = nlohmann::json::parse(std::string_view(*text).substr(6, end - 6), nullptr, false);
            if (id.is_number() || id.is_null()) {
                answers_.emplace(id.dump(), std::move(*text));
                return true;
            }
        }
    }
    // Text that is not JSON gives a discarded value instead of an exception. It lands in events_,
    // which is why the event searches check is_object().
    auto line = nlohmann::json::parse(*text, nullptr, false);
    if (line.is_object() && line.contains("exit")) {
        exit_text_ = std::move(*text);
    } else if (line.is_object() && line.contains("id") && !line.contains("event")) {
        answers_.emplace(line["id"].dump(), std::move(*text));
    } else {
        // Both lists grow together, so one index serves the parsed event and its text.
        events_.push_back(std::move(line));
        event_texts_.push_back(std::move(*text));
    }
    return true;
}

std::optional<std::string> AppChild::answer_text(const nlohmann::json& id, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The key is the id as JSON text, so 7 and "7" are different ids. Answers to other ids stay in
    // answers_, so they can be fetched in another order than they came.
    const std::string key = id.dump();
    while (true) {
        if (auto kept = answers_.find(key); kept != answers_.end()) {
            std::string text = std::move(kept->second);
            answers_.erase(kept);
            return text;
        }
        if (!read_one(deadline)) return std::nullopt;
    }
}

nlohmann::json AppChild::answer(const nlohmann::json& id, std::chrono::seconds limit) {
    auto text = answer_text(id, limit);
    if (!text) return nullptr;
    return nlohmann::json::parse(*text);
}

// events_returned_ holds, for each name, the index after the last event handed out. With a, b, a
// stored, asking for a gives 0 and then 2, and asking for b still gives 1.
std::optional<std::size_t> AppChild::find_event(std::string_view name, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto returned = events_returned_.find(name);
    std::size_t from = returned == events_returned_.end() ? 0 : returned->second;
    while (true) {
        for (; from < events_.size(); ++from) {
            const auto& event = events_[from];
            if (event.is_object() && event.value("event", "") == name) {
                events_returned_[std::string(name)] = from + 1;
                return from;
            }
        }
        if (!read_one(deadline)) return std::nullopt;
    }
}

nlohmann::json AppChild::wait_event(std::string_view name, std::chrono::seconds limit) {
    auto index = find_event(name, limit);
    if (!index) return nullptr;
    return events_[*index];
}

// Shares its position with wait_event: calling both for one name gives two successive events, not
// two views of the same one.
std::optional<std::string> AppChild::event_text(std::string_view name, std::chrono::seconds limit) {
    auto index = find_event(name, limit);
    if (!index) return std::nullopt;
    return event_texts_[*index];
}

// Looks only at events already sorted, not at output still unread. The scan from the end finds the
// newest match; index is one past its place, and max keeps the position from moving back.
void AppChild::skip_events_read(std::string_view name) {
    for (std::size_t index = events_.size(); index > 0; --index) {
        const auto& event = events_[index - 1];
        if (event.is_object() && event.value("event", "") == name) {
            auto& returned = events_returned_[std::string(name)];
            returned = std::max(returned, index);
            return;
        }
    }
}

// The line is kept, so later calls return it again without reading.
nlohmann::json AppChild::exit_line(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!exit_text_) {
        if (!read_one(deadline)) return nullptr;
    }
    return nlohmann::json::parse(*exit_text_);
}

// An existing settings file is left as it is. For a child in a launch_in_profile home, the data
// home is home / "data" unless the environment overrides it.
void finish_onboarding_in_profile(const std::filesystem::path& data_home) {
    const auto settings = data_home / "com.zolmi.desktopapp" / "settings.json";
    if (std::filesystem::exists(settings)) return;
    std::filesystem::create_directories(settings.parent_path());
    std::ofstream(settings) << R"({"onboarding_completed":true})";
}

std::unique_ptr<AppChild> launch_in_profile(const TempDir& home, const std::string& desktop_argument,
                                            const std::string& service_origin, const std::filesystem::path& log) {
    return launch_in_profile_with(home, {desktop_argument, "--service-origin=" + service_origin}, {}, log);
}

std::unique_ptr<AppChild> launch_in_profile_with(const TempDir& home, std::vector<std::string> args, Environment env,
                                                 const std::filesystem::path& log) {
    args.insert(args.begin(), "--bridge=stdio");
    return std::make_unique<AppChild>(std::move(args), profile_environment(home, std::move(env)), log);
}

// Values in extra replace defaults of the same name, and a repeated name ends with its last value.
// XDG_RUNTIME_DIR is part of the result, so the AppChild constructor makes no directory of its
// own, and children of one home share it unless extra says otherwise.
Environment profile_environment(const TempDir& home, Environment extra) {
    Environment profile = {{"HOME", (home / "home").string()},
                           {"XDG_DATA_HOME", (home / "data").string()},
                           {"XDG_RUNTIME_DIR", home.path().string()}};
    for (auto& [name, value] : extra) {
        auto same = std::find_if(profile.begin(), profile.end(), [&](const auto& entry) { return entry.first == name; });
        if (same != profile.end()) {
            same->second = std::move(value);
        } else {
            profile.emplace_back(std::move(name), std::move(value));
        }
    }
    return profile;
}

// Waits without a limit, so the child needs a reason to exit, such as close_stdin for a program
// that ends with its input. Death by a signal gives code -1 and the signal number: SIGKILL gives
// {-1, 9}.
ChildExit AppChild::wait_exit() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exited_ = true;
    if (WIFEXITED(status)) return {WEXITSTATUS(status), 0};
    return {-1, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

}  // namespace zolmi::test
