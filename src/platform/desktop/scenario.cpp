// Scenario files describe the desktop the executable starts on. Format (every
// member optional; absent lists take the built-in defaults):
//
// {
//   "monitors": [{"device_name": "\\\\.\\DISPLAY1", "friendly_name": "...",
//                 "x": 0, "y": 0, "width": 1920, "height": 1080,
//                 "work_area": {"x": 0, "y": 0, "width": 1920, "height": 1032},
//                 "scale": 1.0, "primary": true}],
//   "windows": [{"title": "...", "app_name": "notepad.exe", "process_id": 4100,
//                "x": 100, "y": 100, "width": 800, "height": 600,
//                "visible": true, "minimized": false, "cloaked": false,
//                "style": 0, "ex_style": 0, "colour": "#3366cc"}],   // top first
//   "foreground": 0,                        // index into "windows"
//   "cursor": {"x": 960, "y": 540},
//   "registry": [{"root": "HKLM", "key": "...", "name": "...", "string": "..."},
//                {"root": "HKCU", "key": "...", "name": "...", "dword": 1}],
//   "devices": [{"kind": "microphone", "id": "...", "name": "...", "default": true}],
//   "system": {"session_id": 1, "remote_session": false, "composition": true,
//              "total_memory": 17179869184, "available_memory": 8589934592},
//   "free_disk_space": {"/": 536870912000},
//   "trash_folder": "/tmp/trash",
//   "taken_hotkeys": [{"modifiers": 9, "key": "KeyR"}],
//   "cameras": [{"name": "Integrated Webcam", "symbolic_link": "\\\\?\\usb#...",
//                "modes": [{"width": 1280, "height": 720, "fps": 30, "subtype": "NV12"},
//                          {"width": 640, "height": 480, "fps_numerator": 30000,
//                           "fps_denominator": 1001, "subtype": "MJPG"}],
//                "two_d_buffers": true, "row_padding": 0, "reports_stride": true,
//                "reads_before_first_frame": 0,
//                "switch_after_frames": 30, "switch_to": {"width": 640, "height": 480, "subtype": "YUY2"},
//                "error_after_frames": 100, "end_after_frames": 200, "name_unreadable": false}],
//   "input": [{"at_ms": 500, "move": {"x": 400, "y": 300}}, {"at_ms": 900, "click": "left_button"}]
//                                          // gestures: platform/desktop/input_timeline.hpp
// }

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/desktop/desktop.hpp"
#include "platform/desktop/input_timeline.hpp"

namespace zolmi::platform::desktop {
namespace {

using nlohmann::json;

// "#3366cc" becomes 0xFF3366CC: the six hex digits fill the low 24 bits and the top byte is always
// full. The built-in windows write their colours in the same eight-digit form. Any exception from
// here is caught in `parse_scenario` and turned into a failed result.
std::uint32_t parse_colour(const std::string& text) {
    if (text.size() != 7 || text[0] != '#') throw std::invalid_argument("colour must be #rrggbb: " + text);
    return 0xFF000000u | static_cast<std::uint32_t>(std::stoul(text.substr(1), nullptr, 16));
}

// A member left out reads as 0, so {"width": 800} gives an 800 by 0 rectangle at the origin. A
// member of the wrong type, or a `j` that is not an object, throws.
Rect read_rect(const json& j) {
    return {j.value("x", 0), j.value("y", 0), j.value("width", 0), j.value("height", 0)};
}

// The match is exact and case-sensitive. Any other root throws, so a misspelt entry fails the
// whole scenario instead of being skipped.
RegistryRoot parse_root(const std::string& text) {
    if (text == "HKLM") return RegistryRoot::local_machine;
    if (text == "HKCU") return RegistryRoot::current_user;
    throw std::invalid_argument("registry root must be HKLM or HKCU: " + text);
}

// Width and height are required and throw when absent; the rest have defaults. The same reader
// serves a camera's "modes" and its "switch_to".
CameraMode read_camera_mode(const json& j) {
    CameraMode mode;
    mode.width = j.at("width").get<std::uint32_t>();
    mode.height = j.at("height").get<std::uint32_t>();
    // "fps_numerator" wins over "fps", and 30 is used when neither is given. {"fps": 25} gives
    // 25/1, while 30000 with a denominator of 1001 gives about 29.97 frames a second, a rate that
    // "fps" alone cannot express.
    mode.fps_numerator = j.value("fps_numerator", j.value("fps", 30u));
    mode.fps_denominator = j.value("fps_denominator", 1u);
    mode.subtype = j.value("subtype", std::string("NV12"));
    return mode;
}

// An absent member and an explicit null both give an empty optional. A value of the wrong type
// still throws. `T` appears only in the return type, so callers have to name it.
template <class T>
std::optional<T> optional_member(const json& j, const char* key) {
    if (!j.contains(key) || j.at(key).is_null()) return std::nullopt;
    return j.at(key).get<T>();
}

// Common prefix of the microphone and webcam consent keys, which are set under both registry roots
// below.
const char* kConsentStore = "Software\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore";

}  // namespace

// The desktop that `parse_scenario` starts from and then overlays. A value changed here also
// changes every scenario file that leaves the matching member out.
Scenario Scenario::builtin() {
    Scenario s;
    Monitor primary;
    primary.device_name = "\\\\.\\DISPLAY1";
    primary.friendly_name = "Generic PnP Monitor";
    primary.bounds = {0, 0, 1920, 1080};
    // The work area is 48 pixels shorter than the bounds (1080 - 1032), so code that confuses the
    // two gives visibly different results on the default desktop.
    primary.work_area = {0, 0, 1920, 1032};
    primary.scale = 1.0;
    primary.primary = true;
    s.monitors.push_back(primary);

    // Sets only what differs between the sample windows; style, visibility and the other fields
    // keep the defaults of `DesktopWindow`.
    auto app = [](std::string title, std::string exe, std::uint32_t pid, Rect rect, std::uint32_t colour) {
        DesktopWindow w;
        w.title = std::move(title);
        w.app_name = std::move(exe);
        w.process_id = pid;
        w.rect = rect;
        w.colour = colour;
        return w;
    };
    // Top first: Notepad lies over Mail, and both lie over Excel, which fills the whole 1920 by
    // 1032 work area.
    s.windows.push_back(app("Untitled - Notepad", "notepad.exe", 4100, {160, 120, 900, 640}, 0xFFF2F2F2));
    s.windows.push_back(app("Inbox - Mail", "olk.exe", 4200, {420, 200, 1200, 760}, 0xFF2B6CB0));
    s.windows.push_back(app("Project plan.xlsx - Excel", "EXCEL.EXE", 4300, {0, 0, 1920, 1032}, 0xFF217346));
    // An index into the list just filled, so it has to follow any reordering of the windows above.
    // 0 is Notepad.
    s.foreground = 0;
    s.cursor = {960, 540};

    // Each value is given its exact type, text as `std::string` and the session number as
    // `std::uint32_t`. These are the same two types that `parse_scenario` stores for "string" and
    // "dword".
    s.registry = {
        {RegistryRoot::local_machine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CurrentBuildNumber",
         std::string("22631")},
        {RegistryRoot::current_user, std::string(kConsentStore) + "\\microphone", "Value", std::string("Allow")},
        {RegistryRoot::current_user, std::string(kConsentStore) + "\\webcam", "Value", std::string("Allow")},
        {RegistryRoot::local_machine, std::string(kConsentStore) + "\\microphone", "Value", std::string("Allow")},
        {RegistryRoot::local_machine, std::string(kConsentStore) + "\\webcam", "Value", std::string("Allow")},
        {RegistryRoot::local_machine, "SYSTEM\\CurrentControlSet\\Control\\Terminal Server", "GlassSessionId",
         std::uint32_t{1}},
        {RegistryRoot::local_machine, "HARDWARE\\DESCRIPTION\\System\\BIOS", "SystemManufacturer",
         std::string("Contoso Computers")},
        {RegistryRoot::local_machine, "HARDWARE\\DESCRIPTION\\System\\BIOS", "SystemProductName",
         std::string("Workstation 5")},
        {RegistryRoot::local_machine, "HARDWARE\\DESCRIPTION\\System\\BIOS", "SystemFamily", std::string("Desktop")},
        {RegistryRoot::local_machine, "HARDWARE\\DESCRIPTION\\System\\BIOS", "BIOSVendor", std::string("Contoso")},
    };
    // The camera's id is the same text as the webcam's `symbolic_link` below, so change both
    // together. A scenario replaces "devices" and "cameras" separately; giving one list leaves the
    // other at its default.
    s.devices = {
        {"microphone", "{0.0.1.00000000}.{mic-1}", "Microphone (USB Audio Device)", true},
        {"speaker", "{0.0.0.00000000}.{spk-1}", "Speakers (High Definition Audio Device)", true},
        {"camera", "\\\\?\\usb#vid_046d&pid_0825#cam-1", "Integrated Webcam", true},
    };
    Camera webcam;
    webcam.name = "Integrated Webcam";
    webcam.symbolic_link = "\\\\?\\usb#vid_046d&pid_0825#cam-1";
    // Each mode is width, height, frame rate numerator, denominator and subtype.
    webcam.modes = {{1920, 1080, 30, 1, "MJPG"}, {1280, 720, 30, 1, "NV12"}, {640, 480, 30, 1, "YUY2"}};
    s.cameras.push_back(webcam);
    return s;
}

// Overlays the JSON on the built-in desktop. The window, monitor, device and camera lists are
// replaced whole, while registry entries and disk volumes are merged one by one. Members it does
// not know are ignored. Nothing is returned from a partly read scenario: the first error drops it.
core::Result<Scenario> parse_scenario(std::string_view json_text) {
    try {
        // Plain JSON only: comments like those in the format description above are a parse error
        // here. The exception is caught at the end of the function.
        json doc = json::parse(json_text);
        if (!doc.is_object()) return core::fail("a desktop scenario must be a JSON object");
        Scenario s = Scenario::builtin();
        if (doc.contains("monitors")) {
            // A given list replaces the default completely, so an empty "monitors" list leaves a
            // desktop with no monitor at all.
            s.monitors.clear();
            for (const auto& m : doc.at("monitors")) {
                Monitor monitor;
                monitor.device_name = m.value("device_name", "");
                monitor.friendly_name = m.value("friendly_name", "");
                monitor.bounds = read_rect(m);
                // Without "work_area" the whole monitor is usable. When it is given, its own
                // missing members read as 0 and are not filled in from the bounds.
                monitor.work_area = m.contains("work_area") ? read_rect(m.at("work_area")) : monitor.bounds;
                monitor.scale = m.value("scale", 1.0);
                // No monitor is promoted by its position in the list; a scenario has to mark its
                // primary one itself.
                monitor.primary = m.value("primary", false);
                monitor.display_config_id = m.value("display_config_id", 0u);
                s.monitors.push_back(monitor);
            }
        }
        if (doc.contains("windows")) {
            s.windows.clear();
            // The default index pointed into the list just cleared. A scenario that gives windows
            // but no "foreground" therefore starts with no foreground window. This must stay ahead
            // of the "foreground" step below, or it would wipe the scenario's own choice.
            s.foreground.reset();
            for (const auto& w : doc.at("windows")) {
                DesktopWindow window;
                window.title = w.value("title", "");
                window.app_name = w.value("app_name", "");
                window.process_id = w.value("process_id", 0u);
                window.rect = read_rect(w);
                window.visible = w.value("visible", true);
                window.minimized = w.value("minimized", false);
                window.cloaked = w.value("cloaked", false);
                window.style = w.value("style", 0u);
                window.ex_style = w.value("ex_style", 0u);
                // A window without a colour keeps the default of `DesktopWindow`.
                if (w.contains("colour")) window.colour = parse_colour(w.at("colour").get<std::string>());
                s.windows.push_back(window);
            }
        }
        // Null means that no window is in the foreground. An absent member keeps what the steps
        // above left: index 0 with the default windows, none with a list of its own.
        if (doc.contains("foreground")) {
            if (doc.at("foreground").is_null()) {
                s.foreground.reset();
            } else {
                s.foreground = doc.at("foreground").get<std::size_t>();
            }
        }
        // A coordinate left out becomes 0, not the built-in 960 or 540: {"x": 100} puts the cursor
        // at (100, 0).
        if (doc.contains("cursor")) s.cursor = {doc["cursor"].value("x", 0), doc["cursor"].value("y", 0)};
        // Unlike the lists above, the registry is not cleared: a scenario names only the values it
        // wants to change or add.
        if (doc.contains("registry")) {
            for (const auto& r : doc.at("registry")) {
                RegistryEntry entry;
                entry.root = parse_root(r.at("root").get<std::string>());
                entry.key = r.at("key").get<std::string>();
                entry.name = r.at("name").get<std::string>();
                // "dword" is taken when both kinds are present. With neither, reading "string"
                // throws.
                if (r.contains("dword")) {
                    entry.value = r.at("dword").get<std::uint32_t>();
                } else {
                    entry.value = r.at("string").get<std::string>();
                }
                // A scenario entry replaces a default of the same name.
                std::erase_if(s.registry, [&](const RegistryEntry& e) {
                    // Root, key and name all have to match exactly, including case. Setting the
                    // HKCU microphone "Value" to "Deny" leaves the HKLM one at "Allow". As each
                    // entry is added after the erase, the last of two equal entries in the file
                    // wins.
                    return e.root == entry.root && e.key == entry.key && e.name == entry.name;
                });
                s.registry.push_back(entry);
            }
        }
        if (doc.contains("devices")) {
            s.devices.clear();
            for (const auto& d : doc.at("devices")) {
                // Kind, id and name are required. A device is a default one only when it says so.
                s.devices.push_back({d.at("kind").get<std::string>(), d.at("id").get<std::string>(),
                                     d.at("name").get<std::string>(), d.value("default", false)});
            }
        }
        if (doc.contains("system")) {
            const auto& sys = doc.at("system");
            // Null clears the session id, while leaving the member out keeps the current one, so
            // the two cases are told apart here.
            if (sys.contains("session_id")) {
                if (sys.at("session_id").is_null()) {
                    s.system.session_id.reset();
                } else {
                    s.system.session_id = sys.at("session_id").get<std::uint32_t>();
                }
            }
            // The current value serves as the fallback, so a "system" object with one member
            // changes just that one.
            s.system.remote_session = sys.value("remote_session", s.system.remote_session);
            s.system.composition_enabled = sys.value("composition", s.system.composition_enabled);
            s.system.total_memory_bytes = sys.value("total_memory", s.system.total_memory_bytes);
            s.system.available_memory_bytes = sys.value("available_memory", s.system.available_memory_bytes);
        }
        if (doc.contains("free_disk_space")) {
            // Sets or replaces the volumes named and leaves other volumes as they are.
            for (const auto& [volume, bytes] : doc.at("free_disk_space").items()) {
                s.free_disk_space[volume] = bytes.get<std::uint64_t>();
            }
        }
        if (doc.contains("trash_folder")) s.trash_folder = doc.at("trash_folder").get<std::string>();
        if (doc.contains("taken_hotkeys")) {
            for (const auto& h : doc.at("taken_hotkeys")) {
                s.taken_hotkeys.push_back({h.at("modifiers").get<std::uint32_t>(), h.at("key").get<std::string>()});
            }
        }
        if (doc.contains("cameras")) {
            s.cameras.clear();
            for (const auto& c : doc.at("cameras")) {
                Camera camera;
                camera.name = c.at("name").get<std::string>();
                camera.symbolic_link = c.at("symbolic_link").get<std::string>();
                // "modes" must be present, though it may be empty. The order in the file is kept.
                for (const auto& m : c.at("modes")) camera.modes.push_back(read_camera_mode(m));
                camera.two_d_buffers = c.value("two_d_buffers", true);
                camera.row_padding_bytes = c.value("row_padding", 0u);
                camera.reports_stride = c.value("reports_stride", true);
                camera.reads_before_first_frame = c.value("reads_before_first_frame", 0u);
                // This and the two frame counts below stay empty when absent or null, which is not
                // the same as a count of 0.
                camera.switch_after_frames = optional_member<std::uint64_t>(c, "switch_after_frames");
                if (c.contains("switch_to")) camera.switch_to = read_camera_mode(c.at("switch_to"));
                camera.error_after_frames = optional_member<std::uint64_t>(c, "error_after_frames");
                camera.end_after_frames = optional_member<std::uint64_t>(c, "end_after_frames");
                camera.name_unreadable = c.value("name_unreadable", false);
                s.cameras.push_back(std::move(camera));
            }
        }
        if (doc.contains("input")) {
            // The timeline reader reports through its result, not by throwing, so its error is
            // passed on without the "invalid desktop scenario" prefix added below.
            auto steps = parse_input_timeline(doc.at("input"));
            if (!steps) return core::fail(steps.error());
            s.input = std::move(*steps);
        }
        return s;
    } catch (const std::exception& e) {
        // Syntax errors, missing members, wrong types, and bad colours or registry roots all
        // arrive here as exceptions, so callers have only a result to check.
        return core::fail(std::string("invalid desktop scenario: ") + e.what());
    }
}

// Errors from reading and from parsing both carry the path, so a failure names the file it came
// from.
core::Result<Scenario> load_scenario(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return core::fail(core::io_error(errno, "read desktop scenario " + path.string()));
    std::stringstream text;
    // An empty file gives empty text, which the JSON parser rejects, so it is reported as an
    // invalid scenario and not as a read error.
    text << file.rdbuf();
    return core::with_context(parse_scenario(text.str()), "load desktop scenario " + path.string());
}

}  // namespace zolmi::platform::desktop
