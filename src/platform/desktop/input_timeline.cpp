/*
 * Turns gestures such as glides, clicks and chords into timed InputStep values, either through
 * chained calls or from a JSON list. Each gesture appends its steps to steps_ in call order, often
 * including a release that lies later than the next gesture's start. steps() therefore sorts a
 * copy before handing it out, and the timeline itself can still be extended afterwards.
 * parse_input_timeline drives the same gesture methods from JSON and turns what its helpers throw
 * into a failed result.
 */
#include "platform/desktop/input_timeline.hpp"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace zolmi::platform::desktop {

namespace {

// The generic key a side-specific modifier also holds down.
std::optional<std::uint8_t> generic_of(std::uint8_t virtual_key) {
    switch (virtual_key) {
        case kVkLeftShift:
        case kVkRightShift: return kVkShift;
        case kVkLeftControl:
        case kVkRightControl: return kVkControl;
        case kVkLeftMenu:
        case kVkRightMenu: return kVkMenu;
        default: return std::nullopt;
    }
}

}  // namespace

// The reference points into steps_, so the caller must finish with it before the next add, which
// may move the elements.
InputStep& InputTimeline::add(Ms at) {
    InputStep step;
    step.at = at;
    steps_.push_back(std::move(step));
    return steps_.back();
}

void InputTimeline::set_key(InputStep& step, std::uint8_t virtual_key, bool held) {
    step.keys.emplace_back(virtual_key, held);
    // Both entries go into one step, so the side key and its generic key change together: pressing
    // kVkLeftShift also records kVkShift as held.
    if (auto generic = generic_of(virtual_key)) step.keys.emplace_back(*generic, held);
}

InputTimeline& InputTimeline::move(Ms at, Point to) {
    add(at).pointer = to;
    return *this;
}

InputTimeline& InputTimeline::glide(Ms start, Ms end, Point from, Point to, Ms every) {
    // A zero interval would never end the loop below and an empty span would divide by zero, so
    // these cases become a single jump at end.
    if (every <= Ms(0) || end <= start) return move(end, to);
    const double span = static_cast<double>((end - start).count());
    for (Ms t = start; t < end; t += every) {
        const double share = static_cast<double>((t - start).count()) / span;
        // Fractions are cut off toward zero. Gliding x from 0 to 101 over 0 to 32 ms, every 16 ms,
        // gives 0 at 0 and 50 at 16.
        move(t, {from.x + static_cast<std::int32_t>((to.x - from.x) * share),
                 from.y + static_cast<std::int32_t>((to.y - from.y) * share)});
    }
    // The loop stops short of end, so this step lands exactly on the target whatever the interval
    // or rounding.
    return move(end, to);
}

InputTimeline& InputTimeline::press(Ms at, std::uint8_t virtual_key) {
    set_key(add(at), virtual_key, true);
    return *this;
}

InputTimeline& InputTimeline::release(Ms at, std::uint8_t virtual_key) {
    set_key(add(at), virtual_key, false);
    return *this;
}

InputTimeline& InputTimeline::hold(Ms at, std::uint8_t virtual_key, Ms duration) {
    press(at, virtual_key);
    return release(at + duration, virtual_key);
}

InputTimeline& InputTimeline::click(Ms at, std::uint8_t button, Ms duration) { return hold(at, button, duration); }

InputTimeline& InputTimeline::chord(Ms at, std::vector<std::uint8_t> virtual_keys, Ms duration) {
    // All keys share one step down and one step up, so no read can see half a chord. The down step
    // is filled before the second add, which may invalidate its reference.
    InputStep& down = add(at);
    for (std::uint8_t key : virtual_keys) set_key(down, key, true);
    InputStep& up = add(at + duration);
    for (std::uint8_t key : virtual_keys) set_key(up, key, false);
    return *this;
}

InputTimeline& InputTimeline::scroll(Ms at, std::int32_t delta_x, std::int32_t delta_y) {
    add(at).wheel = WheelInput{delta_x, delta_y, {}};
    return *this;
}

InputTimeline& InputTimeline::annotation(Ms at, bool active) {
    add(at).annotation_mode = active;
    return *this;
}

std::vector<InputStep> InputTimeline::steps() const {
    std::vector<InputStep> out = steps_;
    // Stability keeps call order at equal times, so a hold of 0 ms still presses before it
    // releases. A click at 100 for 48 ms followed by a move at 120 comes out as 100, 120, 148.
    std::stable_sort(out.begin(), out.end(), [](const InputStep& a, const InputStep& b) { return a.at < b.at; });
    return out;
}

namespace {

std::uint8_t read_key(const nlohmann::json& value) {
    static const std::map<std::string, std::uint8_t> names = {
        {"left_button", kVkLeftButton},   {"right_button", kVkRightButton}, {"middle_button", kVkMiddleButton},
        {"x_button1", kVkXButton1},       {"x_button2", kVkXButton2},       {"shift", kVkShift},
        {"control", kVkControl},          {"alt", kVkMenu},                 {"escape", kVkEscape},
        {"space", kVkSpace},              {"caps_lock", kVkCapsLock},       {"left_win", kVkLeftWin},
        {"right_win", kVkRightWin},       {"left_shift", kVkLeftShift},     {"right_shift", kVkRightShift},
        {"left_control", kVkLeftControl}, {"right_control", kVkRightControl}, {"left_alt", kVkLeftMenu},
        {"right_alt", kVkRightMenu},
    };
    if (value.is_number_unsigned()) {
        auto code = value.get<std::uint64_t>();
        // Checked at 64 bits before narrowing, since 256 would otherwise wrap to key 0.
        if (code > 255) throw std::invalid_argument("virtual key out of range: " + value.dump());
        return static_cast<std::uint8_t>(code);
    }
    // Anything but an unsigned number must be a string here; a negative number or a boolean makes
    // get throw.
    auto it = names.find(value.get<std::string>());
    if (it == names.end()) throw std::invalid_argument("unknown key name: " + value.dump());
    return it->second;
}

Point read_point(const nlohmann::json& value) {
    return {value.at("x").get<std::int32_t>(), value.at("y").get<std::int32_t>()};
}

}  // namespace

// One bad entry rejects the whole list, and an empty list gives an empty timeline. The first
// gesture name found in the order tested below decides, so an entry with both "move" and "press"
// only moves.
core::Result<std::vector<InputStep>> parse_input_timeline(const nlohmann::json& list) {
    try {
        if (!list.is_array()) return core::fail("input must be a list of gestures");
        InputTimeline timeline;
        for (const auto& entry : list) {
            const InputTimeline::Ms at(entry.at("at_ms").get<std::int64_t>());
            if (at.count() < 0) return core::fail("input at_ms must not be negative");
            // Used by hold, click and chord; the other gestures ignore it.
            const InputTimeline::Ms hold_ms(entry.value("hold_ms", std::int64_t{48}));
            if (entry.contains("move")) {
                timeline.move(at, read_point(entry.at("move")));
            } else if (entry.contains("glide")) {
                const auto& g = entry.at("glide");
                // to_ms is a time on the script's clock like at_ms, not a duration: at_ms 1000
                // with to_ms 1500 glides for 500 ms.
                timeline.glide(at, InputTimeline::Ms(g.at("to_ms").get<std::int64_t>()), read_point(g.at("from")),
                               read_point(g.at("to")), InputTimeline::Ms(g.value("every_ms", std::int64_t{16})));
            } else if (entry.contains("press")) {
                timeline.press(at, read_key(entry.at("press")));
            } else if (entry.contains("release")) {
                timeline.release(at, read_key(entry.at("release")));
            } else if (entry.contains("hold")) {
                timeline.hold(at, read_key(entry.at("hold")), hold_ms);
            } else if (entry.contains("click")) {
                timeline.click(at, read_key(entry.at("click")), hold_ms);
            } else if (entry.contains("chord")) {
                std::vector<std::uint8_t> keys;
                for (const auto& key : entry.at("chord")) keys.push_back(read_key(key));
                timeline.chord(at, std::move(keys), hold_ms);
            } else if (entry.contains("scroll")) {
                const auto& s = entry.at("scroll");
                // A missing axis counts as no turn, so {"dy": 120} scrolls only vertically.
                timeline.scroll(at, s.value("dx", 0), s.value("dy", 0));
            } else if (entry.contains("annotation")) {
                timeline.annotation(at, entry.at("annotation").get<bool>());
            } else {
                return core::fail("input entry names no gesture: " + entry.dump());
            }
        }
        return timeline.steps();
    } catch (const std::exception& e) {
        // Missing fields, wrong JSON types and the key errors from read_key all end up here, with
        // their message kept.
        return core::fail(std::string("invalid input timeline: ") + e.what());
    }
}

}  // namespace zolmi::platform::desktop
