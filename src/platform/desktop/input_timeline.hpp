#pragma once

// A person's input as a script of gestures on the simulated desktop: pointer
// moves and glides, button and key presses, holds, clicks, key chords, wheel
// turns and the annotation switch, each at an instant counted from the start
// of the script. `steps()` gives what `Desktop::script_input` plays back; the
// scenario file's "input" list is read into the same steps.
//
//     auto steps = InputTimeline()
//                      .glide(0ms, 1000ms, {100, 100}, {500, 300}, 16ms)
//                      .click(1200ms)
//                      .chord(1500ms, {kVkLeftShift, kVkLeftControl}, 100ms)
//                      .steps();
//     desktop.script_input(steps, clock);

#include <chrono>
#include <cstdint>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "platform/desktop/desktop.hpp"

namespace zolmi::platform::desktop {

// Virtual key codes the recorder reads besides the mouse buttons.
inline constexpr std::uint8_t kVkShift = 0x10;
inline constexpr std::uint8_t kVkMenu = 0x12;  // Alt
inline constexpr std::uint8_t kVkCapsLock = 0x14;
inline constexpr std::uint8_t kVkEscape = 0x1B;
inline constexpr std::uint8_t kVkSpace = 0x20;
inline constexpr std::uint8_t kVkLeftWin = 0x5B;
inline constexpr std::uint8_t kVkRightWin = 0x5C;
inline constexpr std::uint8_t kVkLeftShift = 0xA0;
inline constexpr std::uint8_t kVkRightShift = 0xA1;
inline constexpr std::uint8_t kVkLeftControl = 0xA2;
inline constexpr std::uint8_t kVkRightControl = 0xA3;
inline constexpr std::uint8_t kVkLeftMenu = 0xA4;
inline constexpr std::uint8_t kVkRightMenu = 0xA5;

class InputTimeline {
public:
    using Ms = std::chrono::milliseconds;

    InputTimeline& move(Ms at, Point to);
    // Constant movement from `from` to `to`: one move every `every`, the
    // last one landing on `to` at `end`.
    InputTimeline& glide(Ms start, Ms end, Point from, Point to, Ms every);
    // A key or mouse button goes down (up). A left or right modifier also
    // sets its generic key, as the system does.
    InputTimeline& press(Ms at, std::uint8_t virtual_key);
    InputTimeline& release(Ms at, std::uint8_t virtual_key);
    InputTimeline& hold(Ms at, std::uint8_t virtual_key, Ms duration);
    InputTimeline& click(Ms at, std::uint8_t button = kVkLeftButton, Ms duration = Ms(48));
    // Keys going down in one step and up together after `duration`.
    InputTimeline& chord(Ms at, std::vector<std::uint8_t> virtual_keys, Ms duration);
    InputTimeline& scroll(Ms at, std::int32_t delta_x, std::int32_t delta_y);
    InputTimeline& annotation(Ms at, bool active);

    // The steps in time order (equal instants keep the order they were given in).
    std::vector<InputStep> steps() const;

private:
    InputStep& add(Ms at);
    void set_key(InputStep& step, std::uint8_t virtual_key, bool held);
    std::vector<InputStep> steps_;
};

// Reads a scenario's "input" list. Each entry has "at_ms" and one gesture:
//   {"at_ms": 0, "move": {"x": 10, "y": 20}}
//   {"at_ms": 0, "glide": {"to_ms": 900, "from": {"x":0,"y":0}, "to": {"x":90,"y":0}, "every_ms": 16}}
//   {"at_ms": 0, "press": "left_button"}          (or "release"; a key name or a virtual-key number)
//   {"at_ms": 0, "hold": "escape", "hold_ms": 200}
//   {"at_ms": 0, "click": "left_button", "hold_ms": 48}
//   {"at_ms": 0, "chord": ["left_shift", "left_control"], "hold_ms": 100}
//   {"at_ms": 0, "scroll": {"dx": 0, "dy": -120}}
//   {"at_ms": 0, "annotation": true}
// Key names: left_button, right_button, middle_button, x_button1, x_button2,
// shift, control, alt, escape, space, caps_lock, left_win, right_win,
// left_shift, right_shift, left_control, right_control, left_alt, right_alt.
core::Result<std::vector<InputStep>> parse_input_timeline(const nlohmann::json& list);

}  // namespace zolmi::platform::desktop
