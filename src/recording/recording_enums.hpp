#pragma once

// The small enumerations of the recorder's objects. Each is written as one of
// its lower-case spellings, in declaration order (the first is code 0).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/record_decoder.hpp"

namespace zolmi::recording {

enum class RecordingPhase : std::uint8_t { Idle, Countdown, Recording, Paused, Stopping, Uploading };
enum class WebcamLayoutDto : std::uint8_t { Bubble, Left, Right, Top, Bottom };
enum class WebcamShapeDto : std::uint8_t { Square, Pill, Circle };
enum class WebcamSizeDto : std::uint8_t { Small, Medium, Large };
enum class RecordingMode : std::uint8_t { Instant, Studio, Local };
enum class RecordingSourceTab : std::uint8_t { Display, Window, Area };
enum class ShareScopeDto : std::uint8_t { Public, Restricted, Private };
enum class WindowCaptureModeDto : std::uint8_t { Window, Area };
enum class AreaSelectPurposeDto : std::uint8_t { Video, Screenshot };

// The spellings of each enumeration, in declaration order.
template <class Enum>
struct EnumSpellings;

#define ZOLMI_RECORDING_SPELLINGS(Enum, ...)                                 \
    template <>                                                              \
    struct EnumSpellings<Enum> {                                             \
        static constexpr auto values = std::to_array<std::string_view>({__VA_ARGS__}); \
    }

ZOLMI_RECORDING_SPELLINGS(RecordingPhase, "idle", "countdown", "recording", "paused", "stopping", "uploading");
ZOLMI_RECORDING_SPELLINGS(WebcamLayoutDto, "bubble", "left", "right", "top", "bottom");
ZOLMI_RECORDING_SPELLINGS(WebcamShapeDto, "square", "pill", "circle");
ZOLMI_RECORDING_SPELLINGS(WebcamSizeDto, "small", "medium", "large");
ZOLMI_RECORDING_SPELLINGS(RecordingMode, "instant", "studio", "local");
ZOLMI_RECORDING_SPELLINGS(RecordingSourceTab, "display", "window", "area");
ZOLMI_RECORDING_SPELLINGS(ShareScopeDto, "public", "restricted", "private");
ZOLMI_RECORDING_SPELLINGS(WindowCaptureModeDto, "window", "area");
ZOLMI_RECORDING_SPELLINGS(AreaSelectPurposeDto, "video", "screenshot");

#undef ZOLMI_RECORDING_SPELLINGS

template <class Enum>
constexpr std::string_view spelling(Enum value) {
    return EnumSpellings<Enum>::values[static_cast<std::size_t>(value)];
}

namespace detail {
template <class Enum, std::size_t... I>
core::json::Enumeration<Enum> make_enumeration(std::index_sequence<I...>) {
    return core::json::Enumeration<Enum>(
        {std::pair<std::string, Enum>(std::string(EnumSpellings<Enum>::values[I]), static_cast<Enum>(I))...});
}
}  // namespace detail

// The reader and writer of an enumeration: its spelling, or on input an
// object whose one key is the spelling and whose value is null.
template <class Enum>
const core::json::Enumeration<Enum>& enumeration() {
    static const auto table =
        detail::make_enumeration<Enum>(std::make_index_sequence<EnumSpellings<Enum>::values.size()>{});
    return table;
}

// Log-line forms: "Instant", "Studio", "Local"; "Video", "Screenshot".
std::string_view display_name(RecordingMode mode);
std::string_view display_name(AreaSelectPurposeDto purpose);

}  // namespace zolmi::recording
