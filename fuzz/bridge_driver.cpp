// Fuzzing the whole program through its front-end bridge: lines go to a real
// `zolmi-desktop --bridge=stdio` child, which must answer, stay alive (or end
// through an exit it announces) and write only well-formed JSON lines.
//
//   fuzz_bridge replay --exe PATH SESSION...
//       each session file (one bridge line per line) in a fresh child, then a
//       probe call; the probe and every line of the session must be answered
//   fuzz_bridge campaign --exe PATH [--seconds N] [--max-lines N] [--seed N]
//       [--batch N] [--timeout-ms N] [--call-timeout-ms N] --crashes DIR CORPUS...
//       mutated lines (corpus lines and calls of every catalogue command and
//       every plug-in command the capability table grants) in batches, each
//       followed by a probe; a batch after which the child died, did not
//       answer the probe within --timeout-ms or one of the batch's calls
//       within --call-timeout-ms, or wrote a broken line is saved as a
//       session file
//
// The bridge answers every non-empty line exactly once (with its id, or null
// when the line has none that can be read), so the answers are counted: a
// call that hangs inside a batch leaves the count short. Some calls wait for
// the person on purpose (an area selection, a window pick): once the probe is
// answered and calls are still open, the driver gives up as a person would
// (Escape held, the area selection and the window picker cancelled, again
// every second), lets go of Escape when every call has answered, and only a
// call still open at the bound is a hang.
//
// The child runs with its home and data folders in a fresh temporary folder.
// Generated lines never carry an absolute or climbing path (see `defuse`).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_context/capabilities.hpp"
#include "commands/catalogue.hpp"
#include "mutate.hpp"

namespace zolmi::fuzz {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kProbeCommand = "ping";

// What became of a batch.
enum class Outcome { Answered, Exited, Crashed, Hung, BadOutput };

const char* outcome_name(Outcome outcome) {
    switch (outcome) {
        case Outcome::Answered: return "answered";
        case Outcome::Exited: return "exited";
        case Outcome::Crashed: return "crashed";
        case Outcome::Hung: return "hung";
        case Outcome::BadOutput: return "bad-output";
    }
    return "?";
}

// What a person does to end what waits on them, and the key let go after.
constexpr const char* kGiveUpLines[] = {
    R"({"id":"give-up-escape","sim":"input","args":{"keys":{"escape":true}}})",
    R"({"id":"give-up-area","window":"area-select","cmd":"cancel_area_select","args":{}})",
    R"({"id":"give-up-picker","window":"main","cmd":"cancel_window_picker","args":{}})",
};
constexpr const char* kLetGoLine = R"({"id":"let-go-escape","sim":"input","args":{"keys":{"escape":false}}})" "\n";

class Child {
public:
    Child(const std::filesystem::path& exe, const std::filesystem::path& home) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 2);
            ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
            for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR",
                                     "XDG_STATE_HOME", "TMPDIR"}) {
                auto folder = home / name;
                std::filesystem::create_directories(folder);
                ::setenv(name, folder.c_str(), 1);
            }
            ::setenv("ZOLMI_DESKTOP_SENTRY_DSN", "", 1);
            ::setenv("SPDLOG_LEVEL", "off", 1);
            // Nothing the child asks of the service may leave this machine.
            ::execl(exe.c_str(), exe.c_str(), "--bridge=stdio", "--service-origin=http://127.0.0.1:9",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        ::fcntl(stdin_, F_SETFL, O_NONBLOCK);
        ::fcntl(stdout_, F_SETFL, O_NONBLOCK);
    }
    ~Child() {
        if (stdin_ >= 0) ::close(stdin_);
        if (stdout_ >= 0) ::close(stdout_);
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    pid_t pid() const { return pid_; }

    // Sends the lines and reads until the line answering `probe_id` has come
    // and `answers` answers in all (the probe's included), or the exit line,
    // or the end of output. The probe must come within `probe_limit`, every
    // answer within `call_limit`.
    Outcome exchange(const std::string& lines, const std::string& probe_id, std::size_t answers,
                     std::chrono::milliseconds probe_limit, std::chrono::milliseconds call_limit,
                     std::string* detail) {
        std::string pending = lines;
        bool gave_up = false;
        bool let_go = false;
        auto next_give_up = Clock::now();
        const auto sent_at = Clock::now();
        const auto probe_deadline = sent_at + probe_limit;
        const auto deadline = sent_at + std::max(probe_limit, call_limit);
        bool probe_answered = false;
        std::size_t answered = 0;
        while (true) {
            auto line_end = buffer_.find('\n');
            while (line_end != std::string::npos) {
                std::string line = buffer_.substr(0, line_end);
                buffer_.erase(0, line_end + 1);
                auto message = nlohmann::json::parse(line, nullptr, false);
                if (message.is_discarded() || !message.is_object()) {
                    *detail = "not a JSON object: " + line.substr(0, 200);
                    return Outcome::BadOutput;
                }
                if (message.contains("exit")) {
                    exit_code_ = message["exit"].is_number_integer() ? message["exit"].get<int>() : -1;
                    return finish(detail);
                }
                if (message.contains("id") &&
                    (message.contains("ok") || message.contains("ok_base64") || message.contains("err"))) {
                    ++answered;
                    if (message["id"] == probe_id) probe_answered = true;
                }
                line_end = buffer_.find('\n');
            }
            if (probe_answered && answered >= answers) {
                if (!gave_up || let_go) return Outcome::Answered;
                let_go = true;
                pending += kLetGoLine;
                ++answers;
            }
            const auto now = Clock::now();
            // Again every second: a call may start waiting on the person
            // only after an earlier give-up (it queued behind another).
            if (probe_answered && answered < answers && pending.empty() && now >= next_give_up) {
                gave_up = true;
                next_give_up = now + 1s;
                for (const char* line : kGiveUpLines) pending += std::string(line) + "\n";
                answers += std::size(kGiveUpLines);
            }
            if (!probe_answered && now >= probe_deadline) {
                *detail = "no answer within the time limit";
                return Outcome::Hung;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
            if (left <= 0ms) {
                *detail = fmt::format("{} of {} calls unanswered after {} ms", answers - std::min(answers, answered),
                                      answers, std::chrono::duration_cast<std::chrono::milliseconds>(now - sent_at).count());
                return Outcome::Hung;
            }
            pollfd fds[2] = {{stdout_, POLLIN, 0}, {pending.empty() ? -1 : stdin_, POLLOUT, 0}};
            ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 100)));
            if (!pending.empty() && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
                ssize_t n = ::write(stdin_, pending.data(), pending.size());
                if (n > 0) pending.erase(0, static_cast<std::size_t>(n));
                if (n < 0 && errno != EAGAIN) pending.clear();  // the child closed its input
            }
            if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                char chunk[65536];
                ssize_t n = ::read(stdout_, chunk, sizeof chunk);
                if (n > 0) {
                    buffer_.append(chunk, static_cast<std::size_t>(n));
                } else if (n == 0) {
                    return finish(detail);  // output ended without an exit line
                }
            }
        }
    }

    // Closes the input (a quit) and waits for the end.
    Outcome close_and_wait(std::string* detail) {
        ::close(stdin_);
        stdin_ = -1;
        std::string ignored;
        // The program answers the calls still in flight before it quits, for
        // up to 30 s (a call that waits on the person, such as an area
        // selection, takes all of it).
        auto outcome = exchange("", "\x01never", SIZE_MAX, 45s, 45s, &ignored);
        if (outcome == Outcome::Hung) {
            *detail = "did not end after its input closed";
            return Outcome::Hung;
        }
        if (outcome == Outcome::BadOutput) {
            *detail = ignored;
            return outcome;
        }
        return outcome == Outcome::Exited ? Outcome::Answered : outcome;
    }

    // Peak resident memory of the child so far, in MiB (0 once it has ended).
    double peak_rss_mib() const {
        std::ifstream status(fmt::format("/proc/{}/status", pid_));
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
        }
        return 0;
    }

private:
    // The child's end: an announced exit with its code is fine; a signal or
    // an unannounced end is a crash.
    Outcome finish(std::string* detail) {
        int status = 0;
        const auto deadline = Clock::now() + 20s;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                *detail = "announced its exit but did not end";
                return Outcome::Hung;
            }
            // Drain what is left so the child never blocks on its output.
            char chunk[65536];
            while (::read(stdout_, chunk, sizeof chunk) > 0) {
            }
            std::this_thread::sleep_for(5ms);
        }
        reaped_ = true;
        if (WIFSIGNALED(status)) {
            *detail = fmt::format("ended by signal {}", WTERMSIG(status));
            return Outcome::Crashed;
        }
        int code = WEXITSTATUS(status);
        // The exit line carries the code asked for; the process status keeps its low byte.
        if (!exit_code_ || (*exit_code_ & 0xff) != code) {
            *detail = fmt::format("exit code {} without a matching exit line", code);
            return Outcome::Crashed;
        }
        return Outcome::Exited;
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    bool reaped_ = false;
    std::string buffer_;
    std::optional<int> exit_code_;
};

std::string probe_line(const std::string& id) {
    return fmt::format(R"({{"id":"{}","window":"main","cmd":"{}","args":{{}}}})", id, kProbeCommand) + "\n";
}

// Generated lines stay inside the child's own folders: a string that starts
// a path at the root or the home folder, or climbs with "..", is bent out of
// shape. Escapes that could spell those are bent as well.
std::string defuse(std::string line) {
    for (char& c : line) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    for (std::size_t k = 0; k + 1 < line.size(); ++k) {
        if (line[k] == '.' && line[k + 1] == '.') line[k + 1] = '_';
        if (line[k] == '"' && (line[k + 1] == '/' || line[k + 1] == '~' || line[k + 1] == '\\')) line[k + 1] = '_';
        if (line[k] == '\\' && line[k + 1] == 'u') line[k + 1] = '_';
        if (line[k] == '\\' && line[k + 1] == '/') line[k + 1] = '_';
    }
    return line;
}

std::vector<std::string> read_lines(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) out.push_back(line);
    }
    return out;
}

// Calls of every command the program knows, with argument objects made of
// the keys commands commonly take.
std::vector<std::string> command_lines() {
    std::vector<std::string> names;
    for (const auto& entry : commands::command_catalogue()) names.emplace_back(entry.name);
    for (const auto& [name, grants] : app_context::capability_table()) names.push_back(name);
    static const char* kValues[] = {"null", "true", "0", "-1", "1.5", "4294967296", "\"\"", "\"main\"", "\"x\"",
                                    "[]", "{}", "[1,2]", R"({"a":1})", "\"settings.json\"", "1e308"};
    static const char* kKeys[] = {"path",  "key",   "value", "rid",      "event", "payload", "label",  "settings",
                                  "id",    "enabled", "deviceId", "url", "title", "x",       "y",      "width",
                                  "height", "target", "options", "muted", "text",  "shortcut", "code"};
    std::mt19937_64 random(7);
    std::vector<std::string> lines;
    int id = 1;
    for (const auto& name : names) {
        lines.push_back(fmt::format(R"({{"id":{},"window":"main","cmd":"{}","args":{{}}}})", id++, name));
        for (int variant = 0; variant < 3; ++variant) {
            std::string args = "{";
            int count = 1 + static_cast<int>(random() % 3);
            for (int k = 0; k < count; ++k) {
                if (k > 0) args += ",";
                args += fmt::format(R"("{}":{})", kKeys[random() % std::size(kKeys)],
                                    kValues[random() % std::size(kValues)]);
            }
            args += "}";
            lines.push_back(fmt::format(R"({{"id":{},"window":"main","cmd":"{}","args":{}}})", id++, name, args));
        }
    }
    return lines;
}

int replay(const std::filesystem::path& exe, const std::vector<std::filesystem::path>& paths) {
    auto sessions = list_inputs(paths);
    int failures = 0;
    for (const auto& path : sessions) {
        char name[] = "/tmp/zolmi-fuzz-bridge-XXXXXX";
        std::filesystem::path home = ::mkdtemp(name);
        std::string lines;
        std::size_t calls = 0;
        for (const auto& line : read_lines(path)) {
            lines += defuse(line) + "\n";
            ++calls;
        }
        std::string detail;
        Outcome outcome;
        {
            Child child(exe, home);
            // Sessions hold no call that waits on a person: 30 s is generous
            // for each on a loaded machine.
            outcome = child.exchange(lines + probe_line("replay-probe"), "replay-probe", calls + 1, 30s, 30s, &detail);
            if (outcome == Outcome::Answered) outcome = child.close_and_wait(&detail);
        }
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
        bool ok = outcome == Outcome::Answered || outcome == Outcome::Exited;
        std::fprintf(stderr, "%s: %s %s\n", path.c_str(), outcome_name(outcome), detail.c_str());
        if (!ok) ++failures;
    }
    std::printf("replayed %zu sessions, %d failed\n", sessions.size(), failures);
    return failures == 0 ? 0 : 1;
}

struct CampaignOptions {
    std::filesystem::path exe;
    double seconds = 60;
    std::uint64_t max_lines = 0;
    std::uint64_t seed = 1;
    std::size_t batch = 50;
    std::chrono::milliseconds timeout{10'000};
    std::chrono::milliseconds call_timeout{75'000};
    std::filesystem::path crashes;
    std::vector<std::filesystem::path> corpus;
};

int campaign(const CampaignOptions& options) {
    std::vector<Bytes> seeds;
    for (const auto& path : list_inputs(options.corpus)) {
        for (const auto& line : read_lines(path)) seeds.emplace_back(line.begin(), line.end());
    }
    for (const auto& line : command_lines()) seeds.emplace_back(line.begin(), line.end());
    std::vector<std::string> dictionary = {"{", "}", "[", "]", "\"", ":", ",", "null", "true", "\"args\":",
                                           "\"cmd\":", "\"sim\":", "\"window\":", "\"id\":", "\"origin\":",
                                           "\"headers\":", "\"body_base64\":", "\"plugin:", "|", "\\ud800", "\xff",
                                           "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[", "1e999", "-0", "18446744073709551616"};
    for (const auto& line : command_lines()) {
        auto at = line.find("\"cmd\":");
        if (at != std::string::npos) dictionary.push_back(line.substr(at, line.find(',', at) - at));
    }
    Mutator mutator(options.seed, std::move(seeds), dictionary, 64 * 1024);

    std::filesystem::create_directories(options.crashes);
    char name[] = "/tmp/zolmi-fuzz-bridge-XXXXXX";
    std::filesystem::path home = ::mkdtemp(name);
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
    std::uint64_t lines_sent = 0, batches = 0, children = 0, failures = 0;
    double peak_rss = 0;
    std::chrono::milliseconds slowest_batch{0};
    std::optional<Child> child;
    while (Clock::now() < deadline && (options.max_lines == 0 || lines_sent < options.max_lines)) {
        if (!child) {
            child.emplace(options.exe, home);
            ++children;
        }
        std::string batch;
        std::vector<std::string> batch_lines;
        for (std::size_t k = 0; k < options.batch; ++k) {
            Bytes input = mutator.next();
            std::string line = defuse(std::string(input.begin(), input.end()));
            if (line.empty()) continue;
            batch_lines.push_back(line);
            batch += line + "\n";
        }
        std::string probe_id = fmt::format("probe-{}", batches++);
        std::string detail;
        auto sent_at = Clock::now();
        Outcome outcome = child->exchange(batch + probe_line(probe_id), probe_id, batch_lines.size() + 1,
                                          options.timeout, options.call_timeout, &detail);
        slowest_batch = std::max(slowest_batch, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent_at));
        lines_sent += batch_lines.size();
        if (outcome == Outcome::Answered) {
            if (batches % 64 == 0) peak_rss = std::max(peak_rss, child->peak_rss_mib());
            continue;
        }
        if (outcome != Outcome::Exited) {
            ++failures;
            std::string session;
            for (const auto& line : batch_lines) session += line + "\n";
            auto saved = save_input(options.crashes, outcome_name(outcome), Bytes(session.begin(), session.end()));
            std::fprintf(stderr, "fuzz_bridge: %s (%s): %s\n", outcome_name(outcome), detail.c_str(), saved.c_str());
        }
        peak_rss = std::max(peak_rss, child->peak_rss_mib());
        child.reset();
    }
    if (child) {
        peak_rss = std::max(peak_rss, child->peak_rss_mib());
        std::string detail;
        if (child->close_and_wait(&detail) != Outcome::Answered) {
            ++failures;
            std::fprintf(stderr, "fuzz_bridge: the last child did not end cleanly: %s\n", detail.c_str());
        }
        child.reset();
    }
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%s\n", fmt::format(R"({{"lines":{},"batches":{},"children":{},"failures":{},"seconds":{:.1f},)"
                                    R"("slowest_batch_ms":{},"peak_child_rss_mib":{:.0f}}})",
                                    lines_sent, batches, children, failures, elapsed, slowest_batch.count(), peak_rss)
                            .c_str());
    return failures == 0 ? 0 : 1;
}

int usage() {
    std::fprintf(stderr,
                 "usage: fuzz_bridge replay --exe PATH SESSION...\n"
                 "       fuzz_bridge campaign --exe PATH [--seconds N] [--max-lines N] [--seed N] [--batch N]\n"
                 "                   [--timeout-ms N] [--call-timeout-ms N] --crashes DIR CORPUS...\n");
    return 2;
}

}  // namespace
}  // namespace zolmi::fuzz

int main(int argc, char** argv) {
    using namespace zolmi::fuzz;
    ::signal(SIGPIPE, SIG_IGN);
    if (argc < 2) return usage();
    std::string mode = argv[1];
    CampaignOptions options;
    std::vector<std::filesystem::path> paths;
    std::vector<std::string> args(argv + 2, argv + argc);
    for (std::size_t k = 0; k < args.size(); ++k) {
        auto value = [&]() -> std::string { return k + 1 < args.size() ? args[++k] : std::string(); };
        if (args[k] == "--exe") {
            options.exe = value();
        } else if (args[k] == "--seconds") {
            options.seconds = std::atof(value().c_str());
        } else if (args[k] == "--max-lines") {
            options.max_lines = std::strtoull(value().c_str(), nullptr, 10);
        } else if (args[k] == "--seed") {
            options.seed = std::strtoull(value().c_str(), nullptr, 10);
        } else if (args[k] == "--batch") {
            options.batch = std::max<std::size_t>(1, std::strtoull(value().c_str(), nullptr, 10));
        } else if (args[k] == "--timeout-ms") {
            options.timeout = std::chrono::milliseconds(std::atoll(value().c_str()));
        } else if (args[k] == "--call-timeout-ms") {
            options.call_timeout = std::chrono::milliseconds(std::atoll(value().c_str()));
        } else if (args[k] == "--crashes") {
            options.crashes = value();
        } else {
            paths.emplace_back(args[k]);
        }
    }
    if (options.exe.empty()) return usage();
    if (mode == "replay") return replay(options.exe, paths);
    if (mode != "campaign" || options.crashes.empty()) return usage();
    options.corpus = paths;
    return campaign(options);
}
