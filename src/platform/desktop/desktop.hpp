#pragma once

// The simulated Windows desktop: monitors, top-level windows, input state,
// the clipboard, registry values, the shell, screen pixels and system values.
// One object per process (the executable loads it from a scenario file; tests
// build their own). Every member is safe to call from any thread; the desktop
// holds its one lock only for the moment it reads or changes its own state
// and never calls out while holding it.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "platform/desktop/clipboard.hpp"
#include "platform/desktop/geometry.hpp"
#include "platform/desktop/thread_modes.hpp"

namespace zolmi::platform::desktop {

using MonitorHandle = std::uint64_t;
using WindowHandle = std::uint64_t;

struct Monitor {
    MonitorHandle handle = 0;     // given by the desktop
    std::string device_name;      // "\\.\DISPLAY1"; empty when it cannot be read
    std::string friendly_name;    // empty when the system has none
    Rect bounds;                  // physical pixels of the virtual screen
    Rect work_area;               // bounds without the taskbar
    double scale = 1.0;
    bool primary = false;
    std::uint32_t display_config_id = 0;  // target id of the monitor's display path
};

// The taskbar of a monitor sits on the edge where its work area leaves room
// (bottom when the work area is the whole monitor); its notification area,
// with the tray icons, at the far end: the right of a horizontal taskbar, the
// bottom of a vertical one.
enum class TaskbarEdge { bottom, top, left, right };
inline constexpr std::int32_t kTaskbarThickness = 48;
TaskbarEdge taskbar_edge(const Monitor& monitor);
// The work area of a monitor whose taskbar is on `edge`.
Rect work_area_for_taskbar(const Rect& bounds, TaskbarEdge edge);
// A tray icon's 24 x 24 rectangle in the notification area.
Rect notification_icon_rect(const Monitor& monitor);

// Window style bits the product looks at.
inline constexpr std::uint32_t kStyleChild = 0x40000000;
inline constexpr std::uint32_t kExStyleToolWindow = 0x00000080;
inline constexpr std::uint32_t kExStyleTopmost = 0x00000008;

enum class DisplayAffinity { none, exclude_from_capture };

// A 32-bit top-down bitmap: blue, green, red and the fourth byte the screen
// held (the alpha byte of what was drawn there; 0 off the monitors).
struct Bitmap {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Bytes bgra;
};

// What a window's content has drawn: blue, green, red and alpha (not
// premultiplied) over `area`, relative to the window's corner; nothing is
// drawn outside it.
struct WindowPicture {
    Rect area;
    Bitmap pixels;  // area.width x area.height
};

// Asked at every screen read for what the window's content shows now, given
// the window's rectangle; null when nothing is drawn. Called from any thread,
// never under the desktop's lock, so it may read the desktop.
using WindowPainter = std::function<std::shared_ptr<const WindowPicture>(const Rect& window_rect)>;

struct DesktopWindow {
    WindowHandle handle = 0;       // given by the desktop
    WindowHandle owner = 0;
    std::string title;
    std::string app_name;          // executable base name ("notepad.exe"); empty: unreadable
    std::uint32_t process_id = 0;
    std::uint32_t style = 0;
    std::uint32_t ex_style = 0;
    bool visible = true;
    bool minimized = false;
    bool cloaked = false;
    Rect rect;                     // outer rectangle, screen coordinates
    Rect client_rect;              // relative to the window: 0, 0, width, height
    DisplayAffinity affinity = DisplayAffinity::none;
    std::optional<std::vector<Rect>> region;  // window-relative; none: the whole rectangle
    std::uint32_t colour = 0xFF808080;        // ARGB fill of the window in screen reads
    // A transparent window has no fill: only what its painter draws shows,
    // blended by its alpha over what lies beneath. An opaque window's painter
    // draws over its fill.
    bool transparent = false;
    std::shared_ptr<const WindowPainter> painter;
};

enum class RegistryRoot { local_machine, current_user };
using RegistryValue = std::variant<std::string, std::uint32_t>;

struct KeyInput {
    std::uint16_t virtual_key = 0;
    bool key_up = false;
    friend bool operator==(const KeyInput&, const KeyInput&) = default;
};

// Virtual key codes of the mouse buttons (their held state is read like keys).
inline constexpr std::uint8_t kVkLeftButton = 0x01;
inline constexpr std::uint8_t kVkRightButton = 0x02;
inline constexpr std::uint8_t kVkMiddleButton = 0x04;
inline constexpr std::uint8_t kVkXButton1 = 0x05;
inline constexpr std::uint8_t kVkXButton2 = 0x06;
inline constexpr std::uint8_t kVkControl = 0x11;

// One turn of the mouse wheel: positive y away from the user, positive x right.
struct WheelInput {
    std::int32_t delta_x = 0;
    std::int32_t delta_y = 0;
    Point at;  // where the pointer stood
    friend bool operator==(const WheelInput&, const WheelInput&) = default;
};

// One step of a scripted input timeline: at `at` after the script starts,
// the pointer moves and keys (or mouse buttons) go down or up; the wheel
// turns, and the shell's annotation drawing is switched on or off
// (platform/desktop/input_timeline.hpp builds these from gestures).
struct InputStep {
    std::chrono::milliseconds at{0};
    std::optional<Point> pointer;
    std::vector<std::pair<std::uint8_t, bool>> keys;  // virtual key, held
    std::optional<WheelInput> wheel = std::nullopt;  // `at` of the wheel is filled by the desktop
    std::optional<bool> annotation_mode = std::nullopt;
};

// A display adapter as the system enumerates it.
struct DisplayAdapter {
    std::string device_name;  // "\\.\DISPLAY1": the monitor it drives
    std::string description;  // "Contoso Graphics"
    bool attached_to_desktop = true;
};

struct Device {
    std::string kind;  // "microphone", "speaker" (system sound) or "camera"
    std::string id;
    std::string name;
    bool is_default = false;
};

// One native mode of a simulated camera: frame size, frame rate as a
// fraction and the subtype's name ("NV12", "YUY2", "RGB32" or "MJPG").
struct CameraMode {
    std::uint32_t width = 1280;
    std::uint32_t height = 720;
    std::uint32_t fps_numerator = 30;
    std::uint32_t fps_denominator = 1;
    std::string subtype = "NV12";
    friend bool operator==(const CameraMode&, const CameraMode&) = default;
};

// A simulated webcam as the camera system enumerates it. It shows a moving
// test pattern with a person-shaped region (platform/camera/pattern.hpp).
struct Camera {
    std::string name;           // friendly name
    std::string symbolic_link;  // the device's id
    std::vector<CameraMode> modes;
    bool two_d_buffers = true;           // samples offer a 2D buffer; else a plain one
    std::uint32_t row_padding_bytes = 0;  // 2D buffers: pitch beyond the row's bytes
    bool reports_stride = true;          // the current type carries its default stride
    std::uint32_t reads_before_first_frame = 0;  // reads that give no sample at first
    // After this many frames the camera switches to `switch_to` (a media-type
    // change in the middle of the stream).
    std::optional<std::uint64_t> switch_after_frames;
    std::optional<CameraMode> switch_to;
    std::optional<std::uint64_t> error_after_frames;  // then a stream error flag
    std::optional<std::uint64_t> end_after_frames;    // then end of stream
    bool name_unreadable = false;
};

struct SystemValues {
    std::uint32_t process_id = 0;       // 0: the real process id
    std::optional<std::uint32_t> session_id = 1;  // none: the query fails
    bool remote_session = false;
    bool composition_enabled = true;
    std::uint64_t total_memory_bytes = 16ULL << 30;
    std::uint64_t available_memory_bytes = 8ULL << 30;
};

struct ProcessUsage {
    std::uint64_t working_set_bytes = 0;
    std::uint64_t user_time_ms = 0;
    std::uint64_t kernel_time_ms = 0;
};

struct Hotkey {
    std::uint32_t modifiers = 0;
    std::string key;
    friend bool operator==(const Hotkey&, const Hotkey&) = default;
};

struct RegistryEntry {
    RegistryRoot root = RegistryRoot::local_machine;
    std::string key;
    std::string name;
    RegistryValue value;
};

// What a desktop starts with. Handles in it are ignored; the desktop gives
// its own in order.
struct Scenario {
    std::vector<Monitor> monitors;
    std::vector<DesktopWindow> windows;  // top of the z-order first
    std::optional<std::size_t> foreground;  // index into windows
    Point cursor;
    std::vector<RegistryEntry> registry;
    std::vector<Device> devices;
    SystemValues system;
    std::map<std::string, std::uint64_t> free_disk_space;  // volume path -> bytes
    std::optional<std::filesystem::path> trash_folder;
    std::vector<Hotkey> taken_hotkeys;
    std::vector<DisplayAdapter> adapters;  // in enumeration order
    std::vector<Camera> cameras;  // enumeration order
    // A person's input from the moment the desktop is created (real time).
    std::vector<InputStep> input;

    // One 1920 x 1080 primary monitor at scale 1, a few application windows,
    // a microphone, system sound and a camera, the registry values the
    // product reads.
    static Scenario builtin();
};

// Reads a scenario file (JSON; the format is documented in scenario.cpp).
core::Result<Scenario> load_scenario(const std::filesystem::path& path);
core::Result<Scenario> parse_scenario(std::string_view json_text);

class Desktop {
public:
    explicit Desktop(const Scenario& scenario = Scenario::builtin());
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    // Monitors, in enumeration order.
    std::vector<Monitor> monitors() const;
    std::optional<Monitor> monitor(MonitorHandle handle) const;
    std::optional<Monitor> primary_monitor() const;
    std::optional<Monitor> monitor_from_point(Point point) const;
    // The monitor with the largest share of the rectangle, else the primary.
    std::optional<Monitor> monitor_from_rect(const Rect& rect) const;
    MonitorHandle add_monitor(Monitor monitor);
    core::Status remove_monitor(MonitorHandle handle);
    core::Status set_monitor_scale(MonitorHandle handle, double scale);
    Rect virtual_screen() const;
    // Monitor enumeration can be made to fail.
    core::Result<std::vector<Monitor>> enumerate_monitors() const;
    void fail_monitor_enumeration(bool fail);

    // Top-level windows, top of the z-order first.
    std::vector<DesktopWindow> windows() const;
    core::Result<std::vector<DesktopWindow>> enumerate_windows() const;
    void fail_window_enumeration(bool fail);
    std::optional<DesktopWindow> window(WindowHandle handle) const;
    bool is_window(WindowHandle handle) const;
    // Adds the window at the top of the z-order (or of the non-topmost band).
    WindowHandle create_window(DesktopWindow window);
    core::Status destroy_window(WindowHandle handle);
    core::Status set_window_title(WindowHandle handle, std::string title);
    core::Status set_window_rect(WindowHandle handle, const Rect& rect);
    core::Status set_window_visible(WindowHandle handle, bool visible);
    core::Status minimize_window(WindowHandle handle);
    core::Status restore_window(WindowHandle handle);
    core::Status set_window_cloaked(WindowHandle handle, bool cloaked);
    core::Status set_window_style(WindowHandle handle, std::uint32_t style, std::uint32_t ex_style);
    // Moves the window to the top of its band (topmost or not).
    core::Status bring_to_top(WindowHandle handle);
    core::Status set_topmost(WindowHandle handle, bool topmost);

    std::optional<WindowHandle> foreground_window() const;
    // False when the window does not exist or is hidden.
    bool set_foreground_window(WindowHandle handle);
    // Told of every change of the foreground window (none: no window has it),
    // after the desktop's lock is released. One observer: the window framework.
    void set_foreground_observer(std::function<void(std::optional<WindowHandle>)> observer);

    core::Status set_display_affinity(WindowHandle handle, DisplayAffinity affinity);
    core::Result<DisplayAffinity> display_affinity(WindowHandle handle) const;
    // The next affinity change of this window (0: of any window) fails.
    void fail_display_affinity(WindowHandle handle, bool fail);

    core::Status set_window_region(WindowHandle handle, std::optional<std::vector<Rect>> region);
    core::Result<std::optional<std::vector<Rect>>> window_region(WindowHandle handle) const;

    // Pointer and keys.
    core::Result<Point> cursor_position() const;
    void set_cursor_position(Point point);
    void fail_cursor_position(bool fail);
    bool is_key_down(std::uint8_t virtual_key) const;
    void set_key_down(std::uint8_t virtual_key, bool down);
    // Synthetic input: every event is journaled and applied to the key state;
    // the answer is the number inserted (0 when injection fails).
    std::uint32_t send_input(const std::vector<KeyInput>& inputs);
    void fail_send_input(bool fail);
    std::vector<KeyInput> input_journal() const;
    // A person's input over time: steps take effect once their time has come
    // on `clock` (counted from this call), seen by the next pointer or key
    // read. The clock must outlive the script (tests pass a manual clock).
    void script_input(std::vector<InputStep> steps, const core::Clock& clock);
    // Every key's held state (virtual keys 0..255) in one read.
    std::array<bool, 256> key_states() const;
    // Wheel turns so far, oldest first.
    std::vector<WheelInput> wheel_journal() const;
    // The shell's annotation-mode switch: true while on-screen drawing is on.
    // Kept here so that the shell's overlay, a scripted person and the
    // cursor tracker all see the one switch.
    bool annotation_mode_active() const;
    void set_annotation_mode_active(bool active);

    Clipboard& clipboard() { return clipboard_; }

    // Priorities and background processing mode of the calling thread.
    ThreadModes& thread_modes() { return thread_modes_; }

    std::optional<RegistryValue> registry_value(RegistryRoot root, std::string_view key, std::string_view name) const;
    void set_registry_value(RegistryRoot root, std::string key, std::string name, RegistryValue value);
    void remove_registry_value(RegistryRoot root, std::string_view key, std::string_view name);

    // Starts a program with an argument vector (recorded; nothing runs).
    core::Status start_program(std::vector<std::string> argv);
    std::vector<std::vector<std::string>> started_programs() const;
    void fail_start_program(bool fail);
    // Moves a file or folder to the Recycle Bin (a trash folder).
    core::Status recycle(const std::filesystem::path& path);
    void fail_recycle(bool fail);
    std::filesystem::path trash_folder() const;
    void set_trash_folder(std::filesystem::path folder);

    // Screen pixels: the virtual screen as a background pattern that moves with
    // a frame counter (so successive reads differ), with the visible windows
    // drawn bottom-up as filled rectangles, or for transparent windows only
    // what their painters draw (clipped to their regions). Windows
    // excluded from capture by their display affinity are left out, as screen
    // captures and screen copies leave them out. Every screen read advances
    // the counter. A region wider or taller than the virtual screen is
    // refused, as the system refuses such a bitmap.
    core::Result<Bitmap> read_screen(const Rect& region);
    // Every later screen read fails ("could not read the screen") until cleared.
    void fail_screen_read(bool fail);
    // The window painted on its own (hidden by others or not; where a
    // transparent window draws nothing the pixels are all zero); fails for a
    // minimised or missing window.
    core::Result<Bitmap> read_window(WindowHandle handle) const;
    std::uint64_t frame_counter() const;

    SystemValues system() const;
    void set_system(const SystemValues& values);
    std::uint32_t process_id() const;
    ProcessUsage process_usage() const;
    // Injected per volume (the longest matching volume path wins); else the
    // real free space of the file system holding the path.
    core::Result<std::uint64_t> free_disk_space(const std::filesystem::path& path) const;
    // None makes the query fail.
    void set_free_disk_space(std::filesystem::path volume, std::optional<std::uint64_t> bytes);
    // A program's write of `bytes` to a file at `path`: on a volume whose
    // free space is injected the bytes are taken from it, and a write that no
    // longer fits fails as the system's does on a full disk (the volume is
    // then full). Elsewhere the file system alone decides.
    core::Status claim_disk_space(const std::filesystem::path& path, std::uint64_t bytes);

    std::vector<Device> devices() const;

    std::vector<DisplayAdapter> display_adapters() const;
    void set_display_adapters(std::vector<DisplayAdapter> adapters);
    // Webcams, in enumeration order; replacing the list plugs cameras in or
    // out (an open camera that is no longer listed fails its next read).
    std::vector<Camera> cameras() const;
    void set_cameras(std::vector<Camera> cameras);

    // Global hotkeys held by other programs.
    bool hotkey_taken(const Hotkey& hotkey) const;
    void take_hotkey(const Hotkey& hotkey, bool taken);

private:
    mutable std::mutex mutex_;
    std::vector<Monitor> monitors_;
    std::vector<DesktopWindow> windows_;  // z-order, top first
    MonitorHandle next_monitor_ = 0x10001;
    WindowHandle next_window_ = 0x20010;
    std::optional<WindowHandle> foreground_;
    std::shared_ptr<std::function<void(std::optional<WindowHandle>)>> foreground_observer_;
    void notify_foreground(std::optional<WindowHandle> foreground);
    bool fail_monitor_enumeration_ = false;
    bool fail_window_enumeration_ = false;
    std::vector<WindowHandle> failing_affinity_;
    mutable Point cursor_;
    bool fail_cursor_ = false;
    mutable std::vector<bool> keys_ = std::vector<bool>(256, false);
    void set_key_locked(std::uint8_t virtual_key, bool down) const;
    std::vector<KeyInput> input_journal_;
    mutable std::vector<WheelInput> wheel_journal_;
    mutable bool annotation_mode_ = false;
    mutable std::vector<InputStep> script_;  // in time order; those from script_next_ on not yet applied
    mutable std::size_t script_next_ = 0;
    const core::Clock* script_clock_ = nullptr;
    core::Instant script_start_{};
    void apply_script_locked() const;
    bool fail_send_input_ = false;
    Clipboard clipboard_;
    ThreadModes thread_modes_;
    std::vector<RegistryEntry> registry_;
    std::vector<std::vector<std::string>> started_;
    bool fail_start_program_ = false;
    bool fail_recycle_ = false;
    std::filesystem::path trash_folder_;
    std::uint64_t frame_counter_ = 0;
    bool fail_screen_read_ = false;
    SystemValues system_;
    std::map<std::string, std::optional<std::uint64_t>> free_disk_space_;
    std::vector<Device> devices_;
    std::vector<Camera> cameras_;
    std::vector<Hotkey> taken_hotkeys_;
    std::vector<DisplayAdapter> adapters_;

    template <class F>
    core::Status change_window(WindowHandle handle, F&& change);
    DesktopWindow* find_locked(WindowHandle handle);
    const DesktopWindow* find_locked(WindowHandle handle) const;
};

}  // namespace zolmi::platform::desktop
