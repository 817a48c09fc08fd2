#include "core/log.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "core/text.hpp"

namespace zolmi::core::log {
namespace {

std::atomic<Level> g_level{Level::info};
std::atomic<bool> g_off{false};

// Threads of the runtime may still log while the process ends, after `main`
// has returned and static objects are being destroyed: what they write
// through is never destroyed.
struct Sinks {
    std::mutex logger_mutex;
    std::shared_ptr<spdlog::logger> logger;
    std::mutex hook_mutex;
    std::condition_variable hook_released;  // a copy of a hook was dropped
    std::shared_ptr<const Hook> hook;
};

Sinks& sinks() {
    static Sinks* const state = new Sinks();
    return *state;
}

// Set while this thread runs a hook (a hook that replaces the hook must not
// wait for itself).
thread_local bool t_in_hook = false;

std::shared_ptr<spdlog::logger> make_logger(bool to_stderr) {
    std::shared_ptr<spdlog::logger> logger;
    if (to_stderr) {
        logger = std::make_shared<spdlog::logger>("zolmi", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    } else {
        logger = std::make_shared<spdlog::logger>("zolmi", std::make_shared<spdlog::sinks::stdout_sink_mt>());
    }
    logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %v", spdlog::pattern_time_type::utc);
    logger->set_level(spdlog::level::trace);  // our own filter decides
    logger->flush_on(spdlog::level::trace);
    return logger;
}

std::shared_ptr<spdlog::logger> logger() {
    Sinks& state = sinks();
    std::lock_guard lock(state.logger_mutex);
    if (!state.logger) state.logger = make_logger(false);
    return state.logger;
}

// Plain printable UTF-8 needs no rewriting (the common case).
bool text_is_clean(std::string_view text) {
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || byte >= 0x80) return false;
    }
    return true;
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::trace: return "TRACE";
        case Level::debug: return "DEBUG";
        case Level::info: return "INFO";
        case Level::warn: return "WARN";
        case Level::error: return "ERROR";
    }
    return "INFO";
}

Level parse_level(std::string_view text) {
    if (text == "trace") return Level::trace;
    if (text == "debug") return Level::debug;
    if (text == "info") return Level::info;
    if (text == "warn" || text == "warning") return Level::warn;
    if (text == "error" || text == "err" || text == "critical") return Level::error;
    return Level::info;
}

void init(bool to_stderr) {
    const char* env = std::getenv("SPDLOG_LEVEL");
    std::string_view text = env ? env : "";
    g_off = text == "off";
    g_level = parse_level(text);
    auto made = make_logger(to_stderr);
    Sinks& state = sinks();
    std::lock_guard lock(state.logger_mutex);
    state.logger = std::move(made);
}

void set_level(Level level) {
    g_off = false;
    g_level = level;
}

bool enabled(Level level) { return !g_off && level >= g_level.load(); }

// Returns once no call of the previous hook runs on another thread, so what
// that hook captured may go away then.
void set_hook(Hook hook) {
    auto next = hook ? std::make_shared<const Hook>(std::move(hook)) : nullptr;
    Sinks& state = sinks();
    std::unique_lock lock(state.hook_mutex);
    std::shared_ptr<const Hook> previous = std::exchange(state.hook, std::move(next));
    // Calls of the previous hook still running on other threads end first, so
    // whatever it reaches may be destroyed once this returns. Each copy is
    // taken and dropped under the lock, so the count is exact here.
    if (previous && !t_in_hook) {
        state.hook_released.wait(lock, [&] { return previous.use_count() == 1; });
    }
}

std::string one_line(std::string_view text) {
    const std::string valid = text_is_clean(text) ? std::string(text) : utf8_lossy(text);
    std::string out;
    out.reserve(valid.size());
    for (char c : valid) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    out += fmt::format("\\x{:02x}", byte);
                } else {
                    out += c;
                }
        }
    }
    return out;
}

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    if (!enabled(level)) return;
    std::string line = fmt::format("{:>5} {}: {}", level_name(level), one_line(target), one_line(message));
    for (const Field& field : fields) {
        line += ' ';
        line += one_line(field.name);
        line += '=';
        line += one_line(field.value);
    }
    logger()->info(line);

    Sinks& state = sinks();
    std::shared_ptr<const Hook> hook;
    {
        std::lock_guard lock(state.hook_mutex);
        hook = state.hook;
    }
    if (!hook) return;
    struct Release {
        Sinks& state;
        std::shared_ptr<const Hook>& hook;
        bool outer = t_in_hook;  // a hook that logs calls it again
        ~Release() {
            t_in_hook = outer;
            std::lock_guard lock(state.hook_mutex);
            hook.reset();
            state.hook_released.notify_all();
        }
    } release{state, hook};
    t_in_hook = true;
    (*hook)(Record{level, std::string(target), std::string(message), std::vector<Field>(fields)});
}

}  // namespace zolmi::core::log
