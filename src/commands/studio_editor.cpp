#include "commands/studio_editor.hpp"

#include <clocale>
#include <cwctype>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <locale.h>

#include "core/text.hpp"
#include "platform/framework/window.hpp"

namespace zolmi::commands {
namespace fw = platform::framework;
namespace {

// Letters and digits of any script, without touching the process locale.
bool is_letter_or_digit(char32_t value) {
    if (value < 0x80) return (value >= '0' && value <= '9') || ((value | 0x20) >= 'a' && (value | 0x20) <= 'z');
    static const locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    // Without a Unicode character table, only ASCII passes: refusing is safe.
    if (unicode == static_cast<locale_t>(nullptr)) return false;
    return iswalnum_l(static_cast<wint_t>(value), unicode) != 0;
}

bool valid_public_id(std::string_view id) {
    if (id.empty()) return false;
    while (!id.empty()) {
        const core::Utf8Step step = core::decode_utf8_step(id);
        if (!step.valid) return false;
        if (step.value != U'-' && step.value != U'_' && !is_letter_or_digit(step.value)) return false;
        id.remove_prefix(step.length);
    }
    return true;
}

// The recording the editor window was last asked to show. The window keeps
// the address it was built with while its page moves on by itself, so the
// address cannot tell which recording it shows.
struct EditorWindowRecording {
    std::mutex mutex;
    std::optional<std::string> public_id;
};

std::shared_ptr<EditorWindowRecording> editor_window_recording(const fw::AppHandle& app) {
    if (auto state = app.try_state<EditorWindowRecording>()) return state;
    (void)app.manage(std::make_shared<EditorWindowRecording>());  // the first registration wins
    return app.try_state<EditorWindowRecording>();
}

void remember_editor_recording(const fw::AppHandle& app, std::string_view public_id) {
    auto shown = editor_window_recording(app);
    if (!shown) return;
    std::lock_guard lock(shown->mutex);
    shown->public_id = std::string(public_id);
}

std::string last_editor_address(const fw::AppHandle& app, const fw::Window& open) {
    if (auto shown = editor_window_recording(app)) {
        std::lock_guard lock(shown->mutex);
        if (shown->public_id) return "index.html#studio?publicId=" + *shown->public_id;
    }
    return open.config().url;
}

}  // namespace

core::Status open_studio_editor(const fw::AppHandle& app, std::string_view public_id) {
    if (!valid_public_id(public_id)) return core::fail("invalid public_id");
    const std::string url = "index.html#studio?publicId=" + std::string(public_id);
    if (auto open = app.get_window("editor")) {
        // The same recording: brought forward as it is.
        if (last_editor_address(app, *open) == url) {
            if (auto shown = open->show(); !shown) return core::fail("show editor: " + shown.error().to_string());
            (void)open->unminimize();
            (void)open->set_focus();
            return {};
        }
        // Another recording: closing the window would lose its unsaved edits.
        // The page is asked to save them and move to the new recording itself.
        core::json::OrderedValue request = core::json::OrderedValue::object();
        request["publicId"] = std::string(public_id);
        if (auto sent = app.emit_to("editor", "editor-open-requested", request); !sent) {
            return core::fail("open editor: " + sent.error().to_string());
        }
        remember_editor_recording(app, public_id);
        (void)open->show();
        (void)open->unminimize();
        (void)open->set_focus();
        return {};
    }
    auto built = fw::WindowBuilder(app, "editor", url)
                     .title("Zolmi Studio")
                     .inner_size(1280, 800)
                     .min_inner_size(900, 600)
                     .resizable(true)
                     .focused(true)
                     .build();
    if (!built) return core::fail("create editor window: " + built.error().to_string());
    remember_editor_recording(app, public_id);
    return {};
}

}  // namespace zolmi::commands
