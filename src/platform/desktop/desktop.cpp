/*
 * Holds an in-memory desktop, seeded from a Scenario, that answers questions about monitors,
 * windows, input, registry, shell, pixels and system values in the manner of Windows. Shared state
 * sits behind mutex_, and the helpers ending in _locked expect the caller to hold it. Nothing runs
 * in the background: scripted input is applied by the input reads themselves, each catching up
 * with the clock first. Foreground observers and window painters are called with the lock
 * released, so they may call back into the desktop. A screen read copies what it needs under the
 * lock, then draws the background and the windows from bottom to top. The fail_ switches make
 * their matching calls report an error until they are switched off again.
 */
#include "platform/desktop/desktop.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "core/fs.hpp"

namespace zolmi::platform::desktop {
namespace {

// Shared by the status-returning window methods, so an unknown handle reads the same whichever of
// them was called.
constexpr const char* kInvalidWindow = "Invalid window handle. (os error 1400)";

// The size test comes first because std::equal walks b by the length of a and would run past a
// shorter b. Characters are folded one byte at a time, and the casts matter because std::tolower
// is undefined for negative values.
bool same_text_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Splits windows_ into its two groups: create_window and bring_to_top keep topmost windows ahead
// of the ordinary ones by this test.
bool is_topmost(const DesktopWindow& window) { return (window.ex_style & kExStyleTopmost) != 0; }

// The program's process id on this desktop: the real one, unless a window of
// another application in the scenario happens to carry that number (their ids
// are made up), which would make the program take that window for its own.
// Then an id above any the kernel hands out.
std::uint32_t own_process_id(const Scenario& scenario) {
    const auto taken = [&](std::uint32_t id) {
        return std::any_of(scenario.windows.begin(), scenario.windows.end(),
                           [&](const DesktopWindow& w) { return w.process_id == id; });
    };
    std::uint32_t id = static_cast<std::uint32_t>(::getpid());
    if (!taken(id)) return id;
    // If the real id is 5000 and a scenario window also has 5000, the search starts at 4194305 and
    // moves to 4194306 should that be used as well.
    constexpr std::uint32_t kAboveKernelIds = 4194304 + 1;  // the kernel's largest pid is 2^22
    for (id = kAboveKernelIds; taken(id); ++id) {
    }
    return id;
}

}  // namespace

// The order of the steps matters: the process id is settled before windows are made, and windows
// exist before the foreground index is turned into a handle.
Desktop::Desktop(const Scenario& scenario)
    : cursor_(scenario.cursor),
      registry_(scenario.registry),
      system_(scenario.system),
      devices_(scenario.devices),
      cameras_(scenario.cameras),
      taken_hotkeys_(scenario.taken_hotkeys),
      adapters_(scenario.adapters) {
    // Zero means the scenario gave no id. It is filled in now because create_window hands this id
    // to windows that have none of their own.
    if (system_.process_id == 0) system_.process_id = own_process_id(scenario);
    // Going through add_monitor gives scenario monitors the same handles, defaults and primary
    // rule as monitors added later.
    for (const auto& monitor : scenario.monitors) add_monitor(monitor);
    // The scenario lists the top window first; creating bottom-up keeps that order.
    std::vector<WindowHandle> handles(scenario.windows.size());
    // The test runs before the decrement, so for three windows i takes 2, 1, 0 and the unsigned
    // index stops without being used after wrapping. Storing by i keeps handles lined up with the
    // scenario's own numbering.
    for (std::size_t i = scenario.windows.size(); i-- > 0;) handles[i] = create_window(scenario.windows[i]);
    // The scenario names its foreground window by position in its list, not by handle. A position
    // past the end leaves no window in the foreground.
    if (scenario.foreground && *scenario.foreground < handles.size()) foreground_ = handles[*scenario.foreground];
    // An entry without a byte count stands for a volume that is not ready; free_disk_space reports
    // an error for it.
    for (const auto& [volume, bytes] : scenario.free_disk_space) free_disk_space_[volume] = bytes;
    // The process id in the default name keeps programs running at the same time from sharing one
    // folder.
    trash_folder_ = scenario.trash_folder.value_or(std::filesystem::temp_directory_path() /
                                                   ("zolmi-recycle-bin-" + std::to_string(::getpid())));
    // Comes last because steps due at time zero are applied during this call.
    if (!scenario.input.empty()) script_input(scenario.input, core::Clock::system());
}

// ---- monitors -------------------------------------------------------------

std::vector<Monitor> Desktop::monitors() const {
    // Hands out a copy, so the caller can walk the list after the lock is released.
    std::lock_guard lock(mutex_);
    return monitors_;
}

std::optional<Monitor> Desktop::monitor(MonitorHandle handle) const {
    std::lock_guard lock(mutex_);
    for (const auto& m : monitors_) {
        if (m.handle == handle) return m;
    }
    return std::nullopt;
}

// Empty only while there are no monitors, since add_monitor and remove_monitor keep one marked as
// primary.
std::optional<Monitor> Desktop::primary_monitor() const {
    std::lock_guard lock(mutex_);
    for (const auto& m : monitors_) {
        if (m.primary) return m;
    }
    return std::nullopt;
}

// Where monitors overlap, the one added first wins. A point in a gap between monitors gives
// nothing; there is no fallback to the primary one.
std::optional<Monitor> Desktop::monitor_from_point(Point point) const {
    std::lock_guard lock(mutex_);
    for (const auto& m : monitors_) {
        if (m.bounds.contains(point)) return m;
    }
    return std::nullopt;
}

// Picks the monitor sharing the largest area with the rectangle, and the primary one if none
// shares any. With monitors meeting at x = 1920, a 100 by 50 window at x = 1860 shares 3000 pixels
// with the left one and 2000 with the right, so the left is chosen.
std::optional<Monitor> Desktop::monitor_from_rect(const Rect& rect) const {
    std::lock_guard lock(mutex_);
    const Monitor* best = nullptr;
    std::int64_t best_area = 0;
    for (const auto& m : monitors_) {
        Rect overlap = m.bounds.intersect(rect);
        // Widened before multiplying so the product is not computed in 32 bits.
        std::int64_t area = static_cast<std::int64_t>(overlap.width) * overlap.height;
        // The strict comparison leaves a tie with the monitor that was added earlier.
        if (area > best_area) {
            best = &m;
            best_area = area;
        }
    }
    if (best) return *best;
    for (const auto& m : monitors_) {
        if (m.primary) return m;
    }
    return std::nullopt;
}

// Fills in what the caller left out and keeps the rule that exactly one monitor is primary
// whenever there is at least one.
MonitorHandle Desktop::add_monitor(Monitor monitor) {
    std::lock_guard lock(mutex_);
    monitor.handle = next_monitor_++;
    // Without a work area the whole monitor counts as usable, which means no room is set aside for
    // a taskbar.
    if (monitor.work_area.empty()) monitor.work_area = monitor.bounds;
    if (monitor.scale <= 0) monitor.scale = 1.0;
    // Zero means unset; the low 16 bits of the handle serve instead, so handle 0x10003 would give
    // 3.
    if (monitor.display_config_id == 0) monitor.display_config_id = static_cast<std::uint32_t>(monitor.handle & 0xFFFF);
    // A new primary monitor takes the role over, so the flag is cleared on the others before it
    // joins them.
    if (monitor.primary) {
        for (auto& m : monitors_) m.primary = false;
    }
    // The first monitor becomes primary whatever its flag says.
    if (monitors_.empty()) monitor.primary = true;
    monitors_.push_back(std::move(monitor));
    return monitors_.back().handle;
}

core::Status Desktop::remove_monitor(MonitorHandle handle) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(monitors_.begin(), monitors_.end(), [&](const Monitor& m) { return m.handle == handle; });
    if (it == monitors_.end()) return core::fail("no such monitor");
    // Read before the erase, which invalidates the iterator.
    bool was_primary = it->primary;
    monitors_.erase(it);
    // The role passes to the monitor that has been in the list longest.
    if (was_primary && !monitors_.empty()) monitors_.front().primary = true;
    return {};
}

core::Status Desktop::set_monitor_scale(MonitorHandle handle, double scale) {
    std::lock_guard lock(mutex_);
    for (auto& m : monitors_) {
        if (m.handle == handle) {
            m.scale = scale;
            return {};
        }
    }
    return core::fail("no such monitor");
}

// The smallest rectangle around all monitors, gaps included. A 1920 by 1080 monitor at the origin
// with a 1280 by 1024 one at x = -1280 gives left -1280, right 1920 and bottom 1080, so the result
// is {-1280, 0, 3200, 1080}.
Rect Desktop::virtual_screen() const {
    std::lock_guard lock(mutex_);
    if (monitors_.empty()) return {};
    // Starting from the first monitor instead of zero keeps a layout that lies away from the
    // origin from being stretched to reach it.
    std::int32_t left = monitors_.front().bounds.x, top = monitors_.front().bounds.y;
    std::int32_t right = monitors_.front().bounds.right(), bottom = monitors_.front().bounds.bottom();
    for (const auto& m : monitors_) {
        left = std::min(left, m.bounds.x);
        top = std::min(top, m.bounds.y);
        right = std::max(right, m.bounds.right());
        bottom = std::max(bottom, m.bounds.bottom());
    }
    return {left, top, right - left, bottom - top};
}

// Same list as monitors(), but able to fail: the switch below affects this call alone, and
// monitors() goes on answering.
core::Result<std::vector<Monitor>> Desktop::enumerate_monitors() const {
    std::lock_guard lock(mutex_);
    if (fail_monitor_enumeration_) return core::fail("The parameter is incorrect. (os error 87)");
    return monitors_;
}

void Desktop::fail_monitor_enumeration(bool fail) {
    std::lock_guard lock(mutex_);
    fail_monitor_enumeration_ = fail;
}

// ---- windows --------------------------------------------------------------

DesktopWindow* Desktop::find_locked(WindowHandle handle) {
    // The caller must hold mutex_. The pointer leads into windows_, so it is good only until the
    // list changes or the lock is released.
    for (auto& w : windows_) {
        if (w.handle == handle) return &w;
    }
    return nullptr;
}

const DesktopWindow* Desktop::find_locked(WindowHandle handle) const {
    for (const auto& w : windows_) {
        if (w.handle == handle) return &w;
    }
    return nullptr;
}

std::vector<DesktopWindow> Desktop::windows() const {
    std::lock_guard lock(mutex_);
    return windows_;
}

// The list runs from the top of the z-order to the bottom. windows() gives the same list but
// ignores the failure switch.
core::Result<std::vector<DesktopWindow>> Desktop::enumerate_windows() const {
    std::lock_guard lock(mutex_);
    if (fail_window_enumeration_) return core::fail("Access is denied. (os error 5)");
    return windows_;
}

void Desktop::fail_window_enumeration(bool fail) {
    std::lock_guard lock(mutex_);
    fail_window_enumeration_ = fail;
}

std::optional<DesktopWindow> Desktop::window(WindowHandle handle) const {
    std::lock_guard lock(mutex_);
    if (const auto* w = find_locked(handle)) return *w;
    return std::nullopt;
}

bool Desktop::is_window(WindowHandle handle) const {
    std::lock_guard lock(mutex_);
    return find_locked(handle) != nullptr;
}

// Puts the window in front of its group, topmost or ordinary, and returns the handle assigned
// here; a handle set by the caller is overwritten.
WindowHandle Desktop::create_window(DesktopWindow window) {
    std::lock_guard lock(mutex_);
    window.handle = next_window_;
    // Handles only grow, so the handle of a destroyed window does not come to name a newer one.
    next_window_ += 4;
    // A window without an owner belongs to this program. The real process id steps in when
    // set_system has stored a zero.
    if (window.process_id == 0) window.process_id = system_.process_id ? system_.process_id : ::getpid();
    // The client area is in the window's own coordinates and covers all of it, with nothing taken
    // off for a frame or title bar. set_window_rect keeps the same relation.
    window.client_rect = {0, 0, window.rect.width, window.rect.height};
    auto pos = windows_.begin();
    if (!is_topmost(window)) {
        // With two topmost windows followed by ordinary ones, a new ordinary window goes in at
        // index 2. If there are no ordinary windows the search gives the end, and the window is
        // appended.
        pos = std::find_if(windows_.begin(), windows_.end(), [](const DesktopWindow& w) { return !is_topmost(w); });
    }
    // The handle is read from the inserted element because the local window has been moved from.
    return windows_.insert(pos, std::move(window))->handle;
}

// No other window is promoted when the foreground one goes; the observer is told there is none.
core::Status Desktop::destroy_window(WindowHandle handle) {
    bool lost = false;
    {
        std::lock_guard lock(mutex_);
        auto it =
            std::find_if(windows_.begin(), windows_.end(), [&](const DesktopWindow& w) { return w.handle == handle; });
        if (it == windows_.end()) return core::fail(kInvalidWindow);
        windows_.erase(it);
        // An empty foreground_ compares unequal to any handle, so no separate check is needed.
        lost = foreground_ == handle;
        if (lost) foreground_.reset();
    }
    // Must stay outside the block above, because notify_foreground takes mutex_ itself.
    if (lost) notify_foreground(std::nullopt);
    return {};
}

void Desktop::set_foreground_observer(std::function<void(std::optional<WindowHandle>)> observer) {
    std::lock_guard lock(mutex_);
    // Shared ownership lets notify_foreground hold on to the function while it runs, even if the
    // observer is replaced meanwhile. An empty function is stored as null, so one null check
    // covers both cases.
    foreground_observer_ =
        observer ? std::make_shared<std::function<void(std::optional<WindowHandle>)>>(std::move(observer)) : nullptr;
}

// Call without holding mutex_. The lock is taken just long enough to copy the pointer, and the
// observer then runs unlocked. The value passed is the caller's, not a fresh read of foreground_.
void Desktop::notify_foreground(std::optional<WindowHandle> foreground) {
    std::shared_ptr<std::function<void(std::optional<WindowHandle>)>> observer;
    {
        std::lock_guard lock(mutex_);
        observer = foreground_observer_;
    }
    if (observer) (*observer)(foreground);
}

// Finds the window and runs change on it under the lock, so change must not call a method that
// locks. For an unknown handle change is not run at all, and flags its callers capture keep their
// starting values.
template <class F>
core::Status Desktop::change_window(WindowHandle handle, F&& change) {
    std::lock_guard lock(mutex_);
    DesktopWindow* w = find_locked(handle);
    if (w == nullptr) return core::fail(kInvalidWindow);
    change(*w);
    return {};
}

core::Status Desktop::set_window_title(WindowHandle handle, std::string title) {
    return change_window(handle, [&](DesktopWindow& w) { w.title = std::move(title); });
}

core::Status Desktop::set_window_rect(WindowHandle handle, const Rect& rect) {
    return change_window(handle, [&](DesktopWindow& w) {
        w.rect = rect;
        w.client_rect = {0, 0, rect.width, rect.height};
    });
}

// Hiding the foreground window also gives up the foreground. Showing a window changes neither the
// foreground nor the z-order.
core::Status Desktop::set_window_visible(WindowHandle handle, bool visible) {
    bool lost = false;
    auto status = change_window(handle, [&](DesktopWindow& w) {
        w.visible = visible;
        // Set inside the callback, so it stays false for an unknown handle and no notice goes out.
        lost = !visible && foreground_ == handle;
        if (lost) foreground_.reset();
    });
    if (lost) notify_foreground(std::nullopt);
    return status;
}

// A minimised window cannot stay in the foreground, so the role is cleared under the same lock as
// the flag and announced afterwards.
core::Status Desktop::minimize_window(WindowHandle handle) {
    bool lost = false;
    auto status = change_window(handle, [&](DesktopWindow& w) {
        w.minimized = true;
        lost = foreground_ == handle;
        if (lost) foreground_.reset();
    });
    if (lost) notify_foreground(std::nullopt);
    return status;
}

// Clears the flag alone: the window keeps its place in the z-order and does not regain the
// foreground. set_foreground_window restores as well as activates.
core::Status Desktop::restore_window(WindowHandle handle) {
    return change_window(handle, [](DesktopWindow& w) { w.minimized = false; });
}

// Separate from visible: a cloaked window keeps that flag and may stay in the foreground, but
// read_screen does not draw it.
core::Status Desktop::set_window_cloaked(WindowHandle handle, bool cloaked) {
    return change_window(handle, [&](DesktopWindow& w) { w.cloaked = cloaked; });
}

// Replaces both style words whole and leaves the z-order alone. set_topmost is the call that
// changes the topmost bit and the window's place together.
core::Status Desktop::set_window_style(WindowHandle handle, std::uint32_t style, std::uint32_t ex_style) {
    return change_window(handle, [&](DesktopWindow& w) {
        w.style = style;
        w.ex_style = ex_style;
    });
}

// Moves the window to the front of its own group, so an ordinary window still stays below the
// topmost ones. The foreground is not affected.
core::Status Desktop::bring_to_top(WindowHandle handle) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(windows_.begin(), windows_.end(), [&](const DesktopWindow& w) { return w.handle == handle; });
    if (it == windows_.end()) return core::fail(kInvalidWindow);
    // Taken out first, and the new place looked up only after the erase, since erasing shifts the
    // elements and invalidates iterators.
    DesktopWindow window = std::move(*it);
    windows_.erase(it);
    auto pos = windows_.begin();
    if (!is_topmost(window)) {
        pos = std::find_if(windows_.begin(), windows_.end(), [](const DesktopWindow& w) { return !is_topmost(w); });
    }
    windows_.insert(pos, std::move(window));
    return {};
}

// Whether the bit is set or cleared, the window ends at the front of the group it now belongs to.
core::Status Desktop::set_topmost(WindowHandle handle, bool topmost) {
    {
        std::lock_guard lock(mutex_);
        DesktopWindow* w = find_locked(handle);
        if (w == nullptr) return core::fail(kInvalidWindow);
        if (topmost) {
            w->ex_style |= kExStyleTopmost;
        } else {
            w->ex_style &= ~kExStyleTopmost;
        }
    }
    // The bit has to be changed first because bring_to_top chooses the group from it. The lock is
    // released before this call, which locks again; if the window is destroyed in between, the
    // invalid-handle error comes from here.
    return bring_to_top(handle);
}

std::optional<WindowHandle> Desktop::foreground_window() const {
    std::lock_guard lock(mutex_);
    return foreground_;
}

// Refuses unknown and hidden windows, and restores a minimised one. The z-order stays as it is;
// callers wanting the window in front also call bring_to_top.
bool Desktop::set_foreground_window(WindowHandle handle) {
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        DesktopWindow* w = find_locked(handle);
        if (w == nullptr || !w->visible) return false;
        w->minimized = false;
        // Compared before the assignment, so activating the window that is already in front sends
        // no notice.
        changed = foreground_ != handle;
        foreground_ = handle;
    }
    if (changed) notify_foreground(handle);
    return true;
}

core::Status Desktop::set_display_affinity(WindowHandle handle, DisplayAffinity affinity) {
    std::lock_guard lock(mutex_);
    DesktopWindow* w = find_locked(handle);
    if (w == nullptr) return core::fail(kInvalidWindow);
    // Handle 0 in the list stands for every window: after fail_display_affinity(0, true) each
    // change is refused, and the window keeps the affinity it had.
    auto failing = std::find_if(failing_affinity_.begin(), failing_affinity_.end(),
                                [&](WindowHandle h) { return h == handle || h == 0; });
    if (failing != failing_affinity_.end()) return core::fail("Access is denied. (os error 5)");
    w->affinity = affinity;
    return {};
}

core::Result<DisplayAffinity> Desktop::display_affinity(WindowHandle handle) const {
    std::lock_guard lock(mutex_);
    const DesktopWindow* w = find_locked(handle);
    if (w == nullptr) return core::fail(kInvalidWindow);
    return w->affinity;
}

// Clearing one handle does not lift a failure set for handle 0; that entry has to be cleared by
// itself.
void Desktop::fail_display_affinity(WindowHandle handle, bool fail) {
    std::lock_guard lock(mutex_);
    // Removing first keeps a handle in the list at most once, so one call with false undoes any
    // number of calls with true.
    std::erase(failing_affinity_, handle);
    if (fail) failing_affinity_.push_back(handle);
}

// The rectangles are relative to the window's top left corner. No region means the whole window is
// drawn, while an empty list means none of it is.
core::Status Desktop::set_window_region(WindowHandle handle, std::optional<std::vector<Rect>> region) {
    std::lock_guard lock(mutex_);
    DesktopWindow* w = find_locked(handle);
    if (w == nullptr) return core::fail(kInvalidWindow);
    w->region = std::move(region);
    return {};
}

// Two layers of absence: an error means there is no such window, and an empty optional means the
// window has no region.
core::Result<std::optional<std::vector<Rect>>> Desktop::window_region(WindowHandle handle) const {
    std::lock_guard lock(mutex_);
    const DesktopWindow* w = find_locked(handle);
    if (w == nullptr) return core::fail(kInvalidWindow);
    return w->region;
}

// ---- input ----------------------------------------------------------------

void Desktop::script_input(std::vector<InputStep> steps, const core::Clock& clock) {
    // A stable sort keeps steps with the same time in the order they were given. Ascending order
    // is also what lets apply_script_locked stop at the first step not yet due.
    std::stable_sort(steps.begin(), steps.end(), [](const InputStep& a, const InputStep& b) { return a.at < b.at; });
    std::lock_guard lock(mutex_);
    // Replaces any earlier script, including steps that had not come due.
    script_ = std::move(steps);
    script_next_ = 0;
    // Only the address is kept, so the clock must outlive the script.
    script_clock_ = &clock;
    script_start_ = clock.now();
    apply_script_locked();
}

// Const because const reads call it, so what it changes has to be mutable. The caller holds
// mutex_. Steps take effect at the first read after they come due, not at their exact time.
void Desktop::apply_script_locked() const {
    if (script_clock_ == nullptr || script_.empty()) return;
    auto elapsed = script_clock_->now() - script_start_;
    // Applied steps are passed over by index and dropped once all are done,
    // so a long script costs each read only the steps that came due.
    std::size_t done = script_next_;
    // With steps at 0, 100 and 250 ms and 120 ms elapsed, the first two are applied and done stops
    // at 2, where the next call goes on.
    for (; done < script_.size() && script_[done].at <= elapsed; ++done) {
        const auto& step = script_[done];
        if (step.pointer) cursor_ = *step.pointer;
        for (const auto& [key, held] : step.keys) set_key_locked(key, held);
        if (step.wheel) {
            WheelInput wheel = *step.wheel;
            // Uses the cursor after this step's own pointer move, which is why the pointer is
            // handled first. A position written in the script is overwritten.
            wheel.at = cursor_;
            wheel_journal_.push_back(wheel);
        }
        if (step.annotation_mode) annotation_mode_ = *step.annotation_mode;
    }
    script_next_ = done;
    if (script_next_ == script_.size()) {
        script_.clear();
        script_next_ = 0;
    }
}

core::Result<Point> Desktop::cursor_position() const {
    std::lock_guard lock(mutex_);
    apply_script_locked();
    // Checked after the script has been applied, so a failing read still moves keys, wheel and
    // cursor forward.
    if (fail_cursor_) return core::fail("Access is denied. (os error 5)");
    return cursor_;
}

// Holds until a script step with a pointer is applied.
void Desktop::set_cursor_position(Point point) {
    std::lock_guard lock(mutex_);
    cursor_ = point;
}

void Desktop::fail_cursor_position(bool fail) {
    std::lock_guard lock(mutex_);
    fail_cursor_ = fail;
}

bool Desktop::is_key_down(std::uint8_t virtual_key) const {
    std::lock_guard lock(mutex_);
    apply_script_locked();
    return keys_[virtual_key];
}

std::array<bool, 256> Desktop::key_states() const {
    std::lock_guard lock(mutex_);
    apply_script_locked();
    std::array<bool, 256> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = keys_[i];
    return out;
}

// Reading does not empty the journal, so callers see earlier wheel steps again.
std::vector<WheelInput> Desktop::wheel_journal() const {
    std::lock_guard lock(mutex_);
    apply_script_locked();
    return wheel_journal_;
}

bool Desktop::annotation_mode_active() const {
    std::lock_guard lock(mutex_);
    apply_script_locked();
    return annotation_mode_;
}

void Desktop::set_annotation_mode_active(bool active) {
    std::lock_guard lock(mutex_);
    annotation_mode_ = active;
}

void Desktop::set_key_down(std::uint8_t virtual_key, bool down) {
    std::lock_guard lock(mutex_);
    set_key_locked(virtual_key, down);
}

namespace {

// One modifier's three codes; set_key_locked keeps the generic one in step with the two sides.
struct ModifierKeys {
    std::uint8_t generic;
    std::uint8_t left;
    std::uint8_t right;
};
constexpr std::array<ModifierKeys, 3> kModifierKeys{{{0x10, 0xA0, 0xA1}, {0x11, 0xA2, 0xA3}, {0x12, 0xA4, 0xA5}}};

}  // namespace

// The key-state query reports a modifier under its generic code and its sided
// code together; a generic key sent alone acts as the left one.
void Desktop::set_key_locked(std::uint8_t virtual_key, bool down) const {
    keys_[virtual_key] = down;
    for (const auto& keys : kModifierKeys) {
        // Must come before the generic state is worked out below, which is derived from the two
        // sides and would otherwise undo a lone generic press.
        if (virtual_key == keys.generic) keys_[keys.left] = down;
        if (virtual_key == keys.generic || virtual_key == keys.left || virtual_key == keys.right) {
            // With both 0xA0 and 0xA1 held, releasing 0xA0 leaves 0x10 down, because 0xA1 still
            // holds it. It goes up only when both sides are up.
            keys_[keys.generic] = keys_[keys.left] || keys_[keys.right];
        }
    }
}

// Returns how many inputs were accepted: all of them, or 0 when the switch is on, in which case
// neither the journal nor the key states change.
std::uint32_t Desktop::send_input(const std::vector<KeyInput>& inputs) {
    std::lock_guard lock(mutex_);
    if (fail_send_input_) return 0;
    for (const auto& input : inputs) {
        input_journal_.push_back(input);
        // Only the low byte picks the key state, so the index stays within the 256 entries, while
        // the journal keeps the input as it was sent.
        set_key_locked(static_cast<std::uint8_t>(input.virtual_key & 0xFF), !input.key_up);
    }
    return static_cast<std::uint32_t>(inputs.size());
}

void Desktop::fail_send_input(bool fail) {
    std::lock_guard lock(mutex_);
    fail_send_input_ = fail;
}

std::vector<KeyInput> Desktop::input_journal() const {
    std::lock_guard lock(mutex_);
    return input_journal_;
}

// ---- registry -------------------------------------------------------------

std::optional<RegistryValue> Desktop::registry_value(RegistryRoot root, std::string_view key,
                                                     std::string_view name) const {
    // The root must match exactly; key and name match regardless of case. The first match is
    // returned.
    std::lock_guard lock(mutex_);
    for (const auto& entry : registry_) {
        if (entry.root == root && same_text_ignoring_case(entry.key, key) && same_text_ignoring_case(entry.name, name)) {
            return entry.value;
        }
    }
    return std::nullopt;
}

// Updating an entry keeps the spelling of key and name it was first stored with; only the value
// changes.
void Desktop::set_registry_value(RegistryRoot root, std::string key, std::string name, RegistryValue value) {
    std::lock_guard lock(mutex_);
    for (auto& entry : registry_) {
        if (entry.root == root && same_text_ignoring_case(entry.key, key) && same_text_ignoring_case(entry.name, name)) {
            entry.value = std::move(value);
            return;
        }
    }
    registry_.push_back({root, std::move(key), std::move(name), std::move(value)});
}

// Removes all matching entries, and does nothing when there are none.
void Desktop::remove_registry_value(RegistryRoot root, std::string_view key, std::string_view name) {
    std::lock_guard lock(mutex_);
    std::erase_if(registry_, [&](const RegistryEntry& entry) {
        return entry.root == root && same_text_ignoring_case(entry.key, key) && same_text_ignoring_case(entry.name, name);
    });
}

// ---- shell ----------------------------------------------------------------

core::Status Desktop::start_program(std::vector<std::string> argv) {
    std::lock_guard lock(mutex_);
    // No process is started: the arguments are only recorded for started_programs. An empty list
    // is refused even when the failure switch is on, with its own message.
    if (argv.empty()) return core::fail("no program to start");
    if (fail_start_program_) return core::fail("The system cannot find the file specified. (os error 2)");
    started_.push_back(std::move(argv));
    return {};
}

std::vector<std::vector<std::string>> Desktop::started_programs() const {
    std::lock_guard lock(mutex_);
    return started_;
}

void Desktop::fail_start_program(bool fail) {
    std::lock_guard lock(mutex_);
    fail_start_program_ = fail;
}

// Moves a file or folder into the trash folder on the real file system. The lock covers only the
// settings, so slow file work does not hold up other calls.
core::Status Desktop::recycle(const std::filesystem::path& path) {
    std::filesystem::path folder;
    {
        std::lock_guard lock(mutex_);
        if (fail_recycle_) return core::fail("The Recycle Bin refused the operation (code 0x78)");
        folder = trash_folder_;
    }
    std::error_code ec;
    // symlink_status looks at a link itself, so a link whose target is gone still counts as
    // present and can be recycled.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
        return core::fail(core::io_error(ENOENT, "move to the Recycle Bin: " + path.string()));
    }
    // The folder is made on first use; nothing creates it when the path is set.
    std::filesystem::create_directories(folder, ec);
    if (ec) return core::fail(core::io_error(ec.value(), "create the Recycle Bin folder"));
    std::filesystem::path target = folder / path.filename();
    // Finds a free name, because rename would replace an existing file. With notes.txt and "notes
    // (1).txt" already in the folder, the next notes.txt becomes "notes (2).txt".
    for (int n = 1; std::filesystem::exists(std::filesystem::symlink_status(target, ec)); ++n) {
        target = folder / (path.stem().string() + " (" + std::to_string(n) + ")" + path.extension().string());
    }
    std::filesystem::rename(path, target, ec);
    // A rename cannot cross file systems, so the item is copied there and then deleted.
    if (ec == std::errc::cross_device_link) {
        ec.clear();
        std::filesystem::copy(path, target, std::filesystem::copy_options::recursive, ec);
        // The source is removed only once the copy has succeeded, so a copy that fails halfway
        // does not lose it.
        if (!ec) std::filesystem::remove_all(path, ec);
    }
    if (ec) return core::fail(core::io_error(ec.value(), "move to the Recycle Bin: " + path.string()));
    return {};
}

void Desktop::fail_recycle(bool fail) {
    std::lock_guard lock(mutex_);
    fail_recycle_ = fail;
}

std::filesystem::path Desktop::trash_folder() const {
    std::lock_guard lock(mutex_);
    return trash_folder_;
}

// Affects later calls to recycle; items already in the old folder stay there.
void Desktop::set_trash_folder(std::filesystem::path folder) {
    std::lock_guard lock(mutex_);
    trash_folder_ = std::move(folder);
}

// ---- screen pixels ------------------------------------------------------------

namespace {

// Takes the colour with alpha in its top byte and stores it lowest byte first: 0xFF204000 becomes
// 00, 40, 20, FF in memory.
void put_pixel(std::uint8_t* target, std::uint32_t argb) {
    target[0] = static_cast<std::uint8_t>(argb & 0xFF);
    target[1] = static_cast<std::uint8_t>((argb >> 8) & 0xFF);
    target[2] = static_cast<std::uint8_t>((argb >> 16) & 0xFF);
    target[3] = static_cast<std::uint8_t>((argb >> 24) & 0xFF);
}

// `source` over `target`, both blue, green, red, alpha (not premultiplied).
void blend_pixel(std::uint8_t* target, const std::uint8_t* source) {
    const unsigned alpha = source[3];
    // The two ends of the range skip the arithmetic; the formula below would give the same bytes.
    if (alpha == 0) return;
    if (alpha == 255) {
        std::memcpy(target, source, 4);
        return;
    }
    const unsigned rest = 255 - alpha;
    for (int c = 0; c < 3; ++c) {
        // Adding 127 rounds to the nearest value instead of down. Source 200 at alpha 128 over
        // target 100 gives (25600 + 12700 + 127) / 255 = 150.
        target[c] = static_cast<std::uint8_t>((source[c] * alpha + target[c] * rest + 127) / 255);
    }
    // An opaque target stays opaque: alpha 128 over 255 gives 128 + (255 * 127 + 127) / 255 = 128
    // + 127 = 255.
    target[3] = static_cast<std::uint8_t>(alpha + (target[3] * rest + 127) / 255);
}

// A run of `count` source pixels over the target: opaque runs are copied
// whole, clear ones passed over, only the pixels in between blended.
void blend_run(std::uint8_t* target, const std::uint8_t* source, std::size_t count) {
    std::size_t i = 0;
    while (i < count) {
        const std::uint8_t alpha = source[i * 4 + 3];
        // The first pixel's alpha decides how the run is handled, and j ends one past it. Alphas
        // 255, 255, 0, 90 become a copy of two pixels, a skip of one and a blend of one.
        std::size_t j = i + 1;
        if (alpha == 255) {
            while (j < count && source[j * 4 + 3] == 255) ++j;
            std::memcpy(target + i * 4, source + i * 4, (j - i) * 4);
        } else if (alpha != 0) {
            blend_pixel(target + i * 4, source + i * 4);
        } else {
            while (j < count && source[j * 4 + 3] == 0) ++j;
        }
        i = j;
    }
}

// Columns [from, to) of one row.
struct Span {
    std::int32_t from = 0;
    std::int32_t to = 0;
};

// The columns of screen row `sy` that the rectangles (moved by `dx`, `dy`)
// cover within [clip_from, clip_to): merged and in order, so every pixel is
// drawn once however the rectangles overlap.
void row_spans(const std::vector<Rect>& rects, std::int32_t dx, std::int32_t dy, std::int32_t sy,
               std::int32_t clip_from, std::int32_t clip_to, std::vector<Span>& spans) {
    // The caller passes the same vector for row after row, which reuses its memory; it has to be
    // emptied here.
    spans.clear();
    for (const Rect& r : rects) {
        if (r.empty()) continue;
        // Computed in 64 bits so that a rectangle far out plus its offset cannot overflow.
        const std::int64_t top = std::int64_t{r.y} + dy;
        if (sy < top || sy >= top + r.height) continue;
        // Clipping to 32-bit limits is what lets the results be narrowed again below.
        const std::int64_t left = std::max<std::int64_t>(std::int64_t{r.x} + dx, clip_from);
        const std::int64_t right = std::min<std::int64_t>(std::int64_t{r.x} + dx + r.width, clip_to);
        if (left < right) spans.push_back({static_cast<std::int32_t>(left), static_cast<std::int32_t>(right)});
    }
    // Nothing to merge, and it keeps the resize at the end from turning an empty list into one
    // span.
    if (spans.size() < 2) return;
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.from < b.from; });
    std::size_t kept = 0;
    for (std::size_t i = 1; i < spans.size(); ++i) {
        // Touching spans are joined too: [0, 10), [5, 20), [20, 25) and [30, 40) become [0, 25)
        // and [30, 40). Taking the larger end keeps a span that lies wholly inside another from
        // shortening it.
        if (spans[i].from <= spans[kept].to) {
            spans[kept].to = std::max(spans[kept].to, spans[i].to);
        } else {
            spans[++kept] = spans[i];
        }
    }
    spans.resize(kept + 1);
}

// What the window's content draws now. A painter that fails draws nothing:
// one page's fault must not fail every screen read.
std::shared_ptr<const WindowPicture> paint(const DesktopWindow& w) {
    // Covers both a missing painter and one that holds no function.
    if (!w.painter || !*w.painter) return nullptr;
    try {
        auto picture = (*w.painter)(w.rect);
        if (!picture || picture->area.empty()) return nullptr;
        const auto& pixels = picture->pixels;
        // draw_window works out raw offsets from the area's size, so a picture whose buffer does
        // not match exactly is dropped instead of being read out of bounds.
        const bool fits = pixels.width == static_cast<std::uint32_t>(picture->area.width) &&
                          pixels.height == static_cast<std::uint32_t>(picture->area.height) &&
                          pixels.bgra.size() == static_cast<std::size_t>(pixels.width) * pixels.height * 4;
        return fits ? picture : nullptr;
    } catch (...) {
        return nullptr;
    }
}

// Draws the window into `bitmap`, which holds the screen's `region`, a row
// at a time over the columns its region leaves it.
void draw_window(Bitmap& bitmap, const Rect& region, const DesktopWindow& w) {
    // Confining the work to this overlap keeps the row and column offsets below from going
    // negative or past the bitmap.
    const Rect area = w.rect.intersect(region);
    if (area.empty()) return;
    // Stands in when the window has no region. Like a region it is relative to the window, and
    // row_spans shifts both by the window's position.
    const std::vector<Rect> whole{{0, 0, w.rect.width, w.rect.height}};
    const std::vector<Rect>& shape = w.region ? *w.region : whole;
    const auto row_of = [&](std::int32_t sy) {
        return bitmap.bgra.data() + static_cast<std::size_t>(sy - region.y) * region.width * 4;
    };
    std::vector<Span> spans;
    // A transparent window gets no background, so what was drawn before it shows through wherever
    // its picture is clear.
    if (!w.transparent) {
        // One row of the window's colour is built once and copied for each span. It overwrites
        // what lies beneath, alpha byte included, without blending.
        std::vector<std::uint8_t> fill(static_cast<std::size_t>(area.width) * 4);
        for (std::size_t i = 0; i < fill.size(); i += 4) put_pixel(&fill[i], w.colour);
        for (std::int32_t sy = area.y; sy < area.bottom(); ++sy) {
            row_spans(shape, w.rect.x, w.rect.y, sy, area.x, area.right(), spans);
            std::uint8_t* row = row_of(sy);
            for (const Span& s : spans) {
                std::memcpy(row + static_cast<std::size_t>(s.from - region.x) * 4, fill.data(),
                            static_cast<std::size_t>(s.to - s.from) * 4);
            }
        }
    }
    // Painted after the background so that the content is blended over it.
    const auto picture = paint(w);
    if (!picture) return;
    // Only where the page draws.
    const Rect drawn = area.intersect(
        {w.rect.x + picture->area.x, w.rect.y + picture->area.y, picture->area.width, picture->area.height});
    if (drawn.empty()) return;
    const std::uint8_t* pixels = picture->pixels.bgra.data();
    for (std::int32_t sy = drawn.y; sy < drawn.bottom(); ++sy) {
        row_spans(shape, w.rect.x, w.rect.y, sy, drawn.x, drawn.right(), spans);
        // Turns a screen row into a picture row. For a window at y = 100 whose picture starts 20
        // down, screen row 130 is picture row 10.
        const std::int32_t py = sy - w.rect.y - picture->area.y;
        const std::uint8_t* source_row = pixels + static_cast<std::size_t>(py) * picture->area.width * 4;
        std::uint8_t* row = row_of(sy);
        for (const Span& s : spans) {
            const std::int32_t px = s.from - w.rect.x - picture->area.x;
            blend_run(row + static_cast<std::size_t>(s.from - region.x) * 4,
                      source_row + static_cast<std::size_t>(px) * 4, static_cast<std::size_t>(s.to - s.from));
        }
    }
}

// Everything a screen read draws, copied under the desktop's lock so that
// the drawing (and the painters it asks) runs without it.
struct ScreenScene {
    std::vector<Rect> monitors;
    std::vector<DesktopWindow> windows;  // bottom of the z-order first
    // How far the background bands have moved for this read.
    std::uint64_t counter = 0;
};

// The background: diagonal bands that move one pixel per frame, on the
// monitors only (0 elsewhere). A row of the pattern is a slice of one strip
// of every band followed by a row's width, copied span by span.
void draw_scene(Bitmap& bitmap, const Rect& region, const ScreenScene& scene) {
    bitmap.width = static_cast<std::uint32_t>(region.width);
    bitmap.height = static_cast<std::uint32_t>(region.height);
    // Starting from zero is what leaves places outside the monitors clear.
    bitmap.bgra.assign(static_cast<std::size_t>(region.width) * region.height * 4, 0);
    // A span starts at most 255 pixels into the strip and is no longer than the region is wide, so
    // a copy stays inside it.
    const std::size_t strip_pixels = 256 + static_cast<std::size_t>(region.width);
    std::vector<std::uint8_t> strip(strip_pixels * 4);
    for (std::size_t i = 0; i < strip_pixels; ++i) put_pixel(&strip[i * 4], 0xFF204000u | (i & 0xFF));
    std::vector<Span> spans;
    for (std::int32_t row = 0; row < region.height; ++row) {
        const std::int32_t sy = region.y + row;
        row_spans(scene.monitors, 0, 0, sy, region.x, region.right(), spans);
        std::uint8_t* line = bitmap.bgra.data() + static_cast<std::size_t>(row) * region.width * 4;
        for (const Span& s : spans) {
            // The band of column sx is (sx + sy + counter) mod 256.
            const auto band = static_cast<std::size_t>(
                (std::int64_t{s.from} + sy + static_cast<std::int64_t>(scene.counter & 0xFF)) & 0xFF);
            // From column 300 on row 10 with counter 5, the band is 315 & 255 = 59, and the
            // following strip pixels carry on with 60, 61 and so on. The mask also works left of
            // the origin, where -1 gives 255.
            std::memcpy(line + static_cast<std::size_t>(s.from - region.x) * 4, strip.data() + band * 4,
                        static_cast<std::size_t>(s.to - s.from) * 4);
        }
    }
    for (const auto& w : scene.windows) draw_window(bitmap, region, w);
}

}  // namespace

// Fails for an empty region, for the failure switch and for a region larger than the virtual
// screen. The drawing happens after the lock is released.
core::Result<Bitmap> Desktop::read_screen(const Rect& region) {
    if (region.empty()) return core::fail("The parameter is incorrect. (os error 87)");
    ScreenScene scene;
    {
        std::lock_guard lock(mutex_);
        if (fail_screen_read_) return core::fail("could not read the screen");
        // The system refuses a bitmap larger than the whole virtual screen.
        std::int64_t left = 0, top = 0, right = 0, bottom = 0;
        // Worked out here because virtual_screen() would lock mutex_ again. In 64 bits the
        // differences below cannot overflow. Without monitors the size is zero, so every region is
        // refused.
        for (std::size_t i = 0; i < monitors_.size(); ++i) {
            const Rect& b = monitors_[i].bounds;
            left = i == 0 ? b.x : std::min<std::int64_t>(left, b.x);
            top = i == 0 ? b.y : std::min<std::int64_t>(top, b.y);
            right = i == 0 ? b.right() : std::max<std::int64_t>(right, b.right());
            bottom = i == 0 ? b.bottom() : std::max<std::int64_t>(bottom, b.bottom());
        }
        // Only the size is limited, not the position: a region partly off the monitors is
        // accepted.
        if (region.width > right - left || region.height > bottom - top) {
            return core::fail("Not enough memory resources are available to process this command. (os error 8)");
        }
        for (const auto& m : monitors_) scene.monitors.push_back(m.bounds);
        // windows_ has the top window first, and drawing needs the bottom one first, hence the
        // reverse walk.
        for (auto it = windows_.rbegin(); it != windows_.rend(); ++it) {
            const DesktopWindow& w = *it;
            if (!w.visible || w.minimized || w.cloaked) continue;
            // Excluded windows are left out, as screen captures leave them out.
            if (w.affinity == DisplayAffinity::exclude_from_capture) continue;
            // Windows that miss the region are not copied, and their painters are not asked.
            if (w.rect.intersect(region).empty()) continue;
            scene.windows.push_back(w);
        }
        // Counts only reads that passed the checks above, so a refused read does not move the
        // background.
        scene.counter = frame_counter_++;
    }
    Bitmap bitmap;
    draw_scene(bitmap, region, scene);
    return bitmap;
}

// Refuses just minimised windows and those without area. Hidden, cloaked and capture-excluded
// windows are painted here, unlike in read_screen, and the frame counter is left alone.
core::Result<Bitmap> Desktop::read_window(WindowHandle handle) const {
    DesktopWindow w;
    {
        std::lock_guard lock(mutex_);
        const DesktopWindow* found = find_locked(handle);
        if (found == nullptr) return core::fail(kInvalidWindow);
        // A copy, so the painter runs without the lock and a window destroyed meanwhile does no
        // harm.
        w = *found;
    }
    if (w.minimized) return core::fail("the window is minimised");
    if (w.rect.empty()) return core::fail("the window has no area");
    // Painted on its own: at the origin, whole, with nothing beneath.
    const Rect own{w.rect.x, w.rect.y, w.rect.width, w.rect.height};
    // Changes only the local copy. Without a region draw_window falls back to the full rectangle.
    w.region.reset();
    Bitmap bitmap;
    bitmap.width = static_cast<std::uint32_t>(w.rect.width);
    bitmap.height = static_cast<std::uint32_t>(w.rect.height);
    bitmap.bgra.assign(static_cast<std::size_t>(bitmap.width) * bitmap.height * 4, 0);
    draw_window(bitmap, own, w);
    return bitmap;
}

void Desktop::fail_screen_read(bool fail) {
    std::lock_guard lock(mutex_);
    fail_screen_read_ = fail;
}

std::uint64_t Desktop::frame_counter() const {
    std::lock_guard lock(mutex_);
    return frame_counter_;
}

// ---- system values --------------------------------------------------------

SystemValues Desktop::system() const {
    std::lock_guard lock(mutex_);
    SystemValues values = system_;
    // The real id is filled into the copy; the stored value stays zero.
    if (values.process_id == 0) values.process_id = static_cast<std::uint32_t>(::getpid());
    return values;
}

// Replaces all values at once. Windows that already exist keep the process id they were given.
void Desktop::set_system(const SystemValues& values) {
    std::lock_guard lock(mutex_);
    system_ = values;
}

std::uint32_t Desktop::process_id() const { return system().process_id; }

// Reports the real process, not scenario values. A figure that cannot be read keeps the default it
// has in ProcessUsage.
ProcessUsage Desktop::process_usage() const {
    ProcessUsage usage;
    rusage ru{};
    if (::getrusage(RUSAGE_SELF, &ru) == 0) {
        // Seconds and microseconds are joined into whole milliseconds, rounding down: 2 s and
        // 345678 us give 2345.
        usage.user_time_ms = static_cast<std::uint64_t>(ru.ru_utime.tv_sec) * 1000 + ru.ru_utime.tv_usec / 1000;
        usage.kernel_time_ms = static_cast<std::uint64_t>(ru.ru_stime.tv_sec) * 1000 + ru.ru_stime.tv_usec / 1000;
    }
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size_pages = 0, resident_pages = 0;
    // The first two fields of statm are the total and the resident size in pages; the first is
    // read just to reach the second.
    if (statm >> size_pages >> resident_pages) {
        usage.working_set_bytes = resident_pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    }
    return usage;
}

// Injected volumes are asked first, and the real file system only when none of them matches the
// path.
core::Result<std::uint64_t> Desktop::free_disk_space(const std::filesystem::path& path) const {
    {
        std::lock_guard lock(mutex_);
        std::string text = path.lexically_normal().string();
        const std::optional<std::uint64_t>* best = nullptr;
        std::size_t best_length = 0;
        for (const auto& [volume, bytes] : free_disk_space_) {
            // The longest matching volume wins: with "/data" and "/data/photos" listed,
            // "/data/photos/a.jpg" counts against the second. Map order therefore does not matter.
            if (text.rfind(volume, 0) == 0 && (best == nullptr || volume.size() > best_length)) {
                best = &bytes;
                best_length = volume.size();
            }
        }
        if (best != nullptr) {
            if (!*best) return core::fail("The device is not ready. (os error 21)");
            return **best;
        }
    }
    // Nothing injected: the real file system, from the nearest existing folder.
    std::filesystem::path probe = path;
    std::error_code ec;
    while (!probe.empty() && !std::filesystem::exists(probe, ec)) probe = probe.parent_path();
    // A relative path with no existing part runs out of parents and ends up empty; the current
    // folder is asked instead.
    if (probe.empty()) probe = ".";
    return core::with_context(core::free_space(probe), "read free disk space");
}

// Takes bytes from the injected figure that free_disk_space reports, choosing the volume by the
// same longest-prefix rule; the two must stay alike.
core::Status Desktop::claim_disk_space(const std::filesystem::path& path, std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    const std::string text = path.lexically_normal().string();
    std::optional<std::uint64_t>* best = nullptr;
    std::size_t best_length = 0;
    for (auto& [volume, free] : free_disk_space_) {
        if (text.rfind(volume, 0) == 0 && (best == nullptr || volume.size() > best_length)) {
            best = &free;
            best_length = volume.size();
        }
    }
    // With no injected figure there is nothing to count down, so the claim succeeds without
    // effect.
    if (best == nullptr || !*best) return {};
    // A claim that does not fit uses up what is left and then fails. From 1000 bytes, a claim of
    // 600 leaves 400, and a second one leaves 0 and returns ENOSPC. Claiming exactly what is left
    // succeeds.
    if (bytes > **best) {
        **best = 0;
        return std::unexpected(core::io_error(ENOSPC));
    }
    **best -= bytes;
    return {};
}

void Desktop::set_free_disk_space(std::filesystem::path volume, std::optional<std::uint64_t> bytes) {
    std::lock_guard lock(mutex_);
    // Normalised the same way as the paths looked up later, since the two are compared as text. An
    // empty count marks the volume as not ready.
    free_disk_space_[volume.lexically_normal().string()] = bytes;
}

std::vector<Device> Desktop::devices() const {
    std::lock_guard lock(mutex_);
    return devices_;
}

std::vector<DisplayAdapter> Desktop::display_adapters() const {
    std::lock_guard lock(mutex_);
    return adapters_;
}

void Desktop::set_display_adapters(std::vector<DisplayAdapter> adapters) {
    std::lock_guard lock(mutex_);
    adapters_ = std::move(adapters);
}

std::vector<Camera> Desktop::cameras() const {
    std::lock_guard lock(mutex_);
    return cameras_;
}

void Desktop::set_cameras(std::vector<Camera> cameras) {
    std::lock_guard lock(mutex_);
    cameras_ = std::move(cameras);
}

bool Desktop::hotkey_taken(const Hotkey& hotkey) const {
    std::lock_guard lock(mutex_);
    return std::find(taken_hotkeys_.begin(), taken_hotkeys_.end(), hotkey) != taken_hotkeys_.end();
}

void Desktop::take_hotkey(const Hotkey& hotkey, bool taken) {
    std::lock_guard lock(mutex_);
    // Removing first keeps a hotkey in the list once, so a single release frees it.
    std::erase(taken_hotkeys_, hotkey);
    if (taken) taken_hotkeys_.push_back(hotkey);
}

// Infers the edge from where the work area falls short of the bounds. Bounds 1920 by 1080 with a
// work area starting at y = 40 give top. Bottom is also the answer when the two are equal.
TaskbarEdge taskbar_edge(const Monitor& monitor) {
    const Rect& b = monitor.bounds;
    const Rect& w = monitor.work_area;
    if (w.y > b.y) return TaskbarEdge::top;
    if (w.x > b.x) return TaskbarEdge::left;
    if (w.x + w.width < b.x + b.width) return TaskbarEdge::right;
    return TaskbarEdge::bottom;
}

// The counterpart of taskbar_edge: it cuts the taskbar's thickness off one side, so that function
// finds the same edge again.
Rect work_area_for_taskbar(const Rect& b, TaskbarEdge edge) {
    const std::int32_t t = kTaskbarThickness;
    switch (edge) {
        case TaskbarEdge::top: return {b.x, b.y + t, b.width, b.height - t};
        case TaskbarEdge::left: return {b.x + t, b.y, b.width - t, b.height};
        case TaskbarEdge::right: return {b.x, b.y, b.width - t, b.height};
        case TaskbarEdge::bottom: break;
    }
    // Bottom leaves the switch and ends here, so a value outside the enum gets the same result and
    // every path returns.
    return {b.x, b.y, b.width, b.height - t};
}

// Places the icon a fixed distance from the far end of the taskbar and centres it across the bar's
// thickness.
Rect notification_icon_rect(const Monitor& monitor) {
    constexpr std::int32_t kIcon = 24;
    constexpr std::int32_t kFromEnd = 120;  // the clock and the overflow arrow sit further out
    const Rect& b = monitor.bounds;
    const Rect& w = monitor.work_area;
    switch (taskbar_edge(monitor)) {
        case TaskbarEdge::top:
            // For a 40 pixel bar on a 1920 wide monitor at the origin, x is 1920 - 120 = 1800 and
            // y is (40 - 24) / 2 = 8.
            return {b.x + b.width - kFromEnd, b.y + (w.y - b.y - kIcon) / 2, kIcon, kIcon};
        case TaskbarEdge::left:
            return {b.x + (w.x - b.x - kIcon) / 2, b.y + b.height - kFromEnd, kIcon, kIcon};
        case TaskbarEdge::right: {
            // The x where the work area ends and the taskbar begins.
            const std::int32_t band = w.x + w.width;
            return {band + (b.x + b.width - band - kIcon) / 2, b.y + b.height - kFromEnd, kIcon, kIcon};
        }
        case TaskbarEdge::bottom: break;
    }
    const std::int32_t band = w.y + w.height;
    // A monitor without room for a taskbar still shows the icon at its bottom edge.
    const std::int32_t thickness = std::max(b.y + b.height - band, kIcon);
    return {b.x + b.width - kFromEnd, b.y + b.height - thickness + (thickness - kIcon) / 2, kIcon, kIcon};
}

}  // namespace zolmi::platform::desktop
