/*
 * Connects front-end calls to the clipboard library. Apart from the key clash query, the bodies
 * first fetch the shared ClipboardHistory, then read their arguments, and end with a rejection at
 * the first step that fails, so the library's functions do not run on half-read input. Bodies that
 * take the Invoke by value own the call and answer it themselves; those that take a reference
 * answer before they return. Pasting goes one step further and moves the call on to a second job.
 */
#include "commands/clipboard_commands.hpp"

#include "clipboard/clipboard_history.hpp"
#include "clipboard/clipboard_window.hpp"
#include "clipboard/history_commands.hpp"
#include "commands/answers.hpp"
#include "commands/arguments.hpp"
#include "core/runtime.hpp"

namespace zolmi::commands {

namespace {

using clipboard::ClipboardHistory;

// The result wraps a shared pointer, so a body keeps its own reference to the history while it
// works. Check the result before writing `**history`: the first star opens the result, the second
// the pointer.
core::Result<std::shared_ptr<ClipboardHistory>> history_of(const fw::Invoke& call) {
    return injected_state<ClipboardHistory>(call, "history");
}

// Success leaves as a raw response rather than JSON; a failure becomes an ordinary rejection. The
// result is taken by value so that its bytes can be moved on to the responder.
template <class T>
void answer_bytes(fw::Invoke& call, core::Result<T> bytes) {
    if (!bytes) return reject(call, bytes.error());
    answer_raw(call.responder(), std::move(*bytes));
}

}  // namespace

void get_clipboard_history_task(fw::Invoke call) {
    auto history = history_of(call);
    if (!history) return reject(call, history.error());
    answer_json(call.responder(), clipboard::clip_entries_json(clipboard::list_clip_entries(**history)));
}

void handle_get_clipboard_history_enabled(fw::Invoke& call) {
    auto history = history_of(call);
    if (!history) return reject(call, history.error());
    // A single load() of the flag, with no lock taken here, which suits a handler that answers on
    // the calling thread.
    answer_value(call, (*history)->enabled.load());
}

// Every change rewrites the history file (up to tens of megabytes) and
// switching and clearing may delete thousands of image files: they run as
// tasks, off the event loop.
void set_clipboard_history_enabled_task(fw::Invoke call) {
    auto history = history_of(call);
    if (!history) return reject(call, history.error());
    auto enabled = read_arg(call, "enabled", args::flag());
    // An unreadable flag ends the call here, before the switch has changed anything.
    if (!enabled) return reject(call, enabled.error());
    answer(call, clipboard::set_clipboard_history_enabled(injected_app(call), **history, *enabled));
}

void clear_clipboard_history_task(fw::Invoke call) {
    auto history = history_of(call);
    if (!history) return reject(call, history.error());
    answer(call, clipboard::clear_clipboard_history(**history));
}

void delete_clipboard_entry_task(fw::Invoke call) {
    auto history = history_of(call);
    if (!history) return reject(call, history.error());
    auto id = read_arg(call, "id", args::count());
    if (!id) return reject(call, id.error());
    answer(call, clipboard::delete_clipboard_entry(**history, *id));
}

void edit_clipboard_entry_task(fw::Invoke call) {
    auto history = history_of(call);
    if (!history) return reject(call, history.error());
    // Both arguments are read before the edit starts, the id first: if both are bad, the caller
    // sees the error for "id".
    auto id = read_arg(call, "id", args::count());
    if (!id) return reject(call, id.error());
    auto text = read_arg(call, "text", args::text());
    if (!text) return reject(call, text.error());
    answer(call, clipboard::edit_clipboard_entry(**history, *id, *text));
}

void set_clipboard_entry_favorite_task(fw::Invoke call) {
    auto history = history_of(call);
    if (!history) return reject(call, history.error());
    auto id = read_arg(call, "id", args::count());
    if (!id) return reject(call, id.error());
    auto favorite = read_arg(call, "favorite", args::flag());
    if (!favorite) return reject(call, favorite.error());
    // The time is taken here, once the arguments are known to be good, and handed to the library
    // as a parameter.
    answer(call, clipboard::set_clipboard_entry_favorite(**history, *id, *favorite, clipboard::now_unix_ms()));
}

void clipboard_image_task(fw::Invoke call) {
    auto history = history_of(call);
    if (!history) return reject(call, history.error());
    auto id = read_arg(call, "id", args::count());
    if (!id) return reject(call, id.error());
    // Bytes and error travel in one result; answer_bytes decides between the raw answer and the
    // rejection.
    answer_bytes(call, clipboard::clipboard_image(**history, *id));
}

void clipboard_image_thumbnail_task(fw::Invoke call) {
    auto history = history_of(call);
    if (!history) return reject(call, history.error());
    auto id = read_arg(call, "id", args::count());
    if (!id) return reject(call, id.error());
    answer_bytes(call, clipboard::clipboard_image_thumbnail(**history, *id));
}

void copy_clipboard_entry_task(fw::Invoke call) {
    auto history = history_of(call);
    if (!history) return reject(call, history.error());
    auto id = read_arg(call, "id", args::count());
    if (!id) return reject(call, id.error());
    answer(call, clipboard::copy_clipboard_entry(injected_app(call), **history, *id));
}

void paste_clipboard_entry_task(fw::Invoke call) {
    auto history = history_of(call);
    if (!history) return reject(call, history.error());
    auto id = read_arg(call, "id", args::count());
    // Errors up to this point are answered here, while the call is still owned by this function.
    // Once it is moved into the job below, only the job may answer it.
    if (!id) return reject(call, id.error());
    // The paste waits up to about a second for the target window: on the
    // blocking pool, so no worker is held that long.
    auto job = core::spawn_blocking([call = std::move(call), history = std::move(*history), id = *id]() mutable {
        // The job owns the call, the history pointer and a copy of the id, because this function
        // does not join it and its locals may be gone by now. The pointer was already taken out of
        // its result, hence one star here and two in the other bodies.
        answer(call, clipboard::paste_clipboard_entry(injected_app(call), *history, id));
    });
    (void)job;
}

void handle_hide_clipboard_history(fw::Invoke& call) {
    auto history = history_of(call);
    if (!history) return reject(call, history.error());
    clipboard::hide_clipboard_history(injected_app(call), **history);
    // The hide call's outcome is not examined, so a failed history lookup is the only rejection
    // this handler sends itself.
    answer_null(call.responder());
}

// Answers null whatever the call holds; neither the history nor an argument is read.
void get_clipboard_key_clash(fw::Invoke& call) { answer_null(call.responder()); }

}  // namespace zolmi::commands
