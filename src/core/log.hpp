#pragma once

// One structured logging call shape for the whole program:
//
//     core::log::warn("zolmi_desktop_lib::recording", "dropped frame",
//                     {{"frame", frame_number}, {"reason", "channel full"}});
//
// Lines are "<time> <LEVEL> <target>: <message> name=value ...". The level
// filter comes from SPDLOG_LEVEL (unset or unparsable: info). A hook sees every
// record that passes the filter (crash reporting attaches there).

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace zolmi::core::log {

enum class Level { trace, debug, info, warn, error };

std::string_view level_name(Level level);  // "TRACE" .. "ERROR"

struct Field {
    // What the value was before it became text, for consumers that keep
    // types (crash reports send booleans and numbers as such).
    enum class Kind { text, boolean, integer, floating };

    template <class T>
    Field(std::string_view field_name, const T& field_value) : name(field_name) {
        if constexpr (std::is_same_v<T, bool>) {
            value = field_value ? "true" : "false";
            kind = Kind::boolean;
        } else {
            value = fmt::format("{}", field_value);
            if constexpr (std::is_integral_v<T>) kind = Kind::integer;
            if constexpr (std::is_floating_point_v<T>) kind = Kind::floating;
        }
    }
    std::string name;
    std::string value;
    Kind kind = Kind::text;
};

struct Record {
    Level level;
    std::string target;
    std::string message;
    std::vector<Field> fields;
};

// Reads SPDLOG_LEVEL and sets up the formatter. Called once at start-up;
// logging before it works with the defaults. With `to_stderr` the lines go to
// standard error (standard output belongs to the front-end bridge).
void init(bool to_stderr = false);

// The level from an SPDLOG_LEVEL value: a level name ("trace", "debug",
// "info", "warn"/"warning", "error"/"err", "off"), else info.
Level parse_level(std::string_view text);
void set_level(Level level);
bool enabled(Level level);

// A message or field value as a log line carries it, so that one call is one
// line whatever the text holds: line breaks and other control characters
// escaped ("\n", "\r", "\t", "\x1b"), invalid UTF-8 replaced by U+FFFD.
std::string one_line(std::string_view text);

using Hook = std::function<void(const Record&)>;
// Replaces the hook; an empty function removes it.
void set_hook(Hook hook);

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    write(Level::trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    write(Level::debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    write(Level::info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    write(Level::warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    write(Level::error, target, message, fields);
}

}  // namespace zolmi::core::log
