// Files the program reads back from its folders (the session file, a local
// recording's status, the clipboard history), planted as anything a hostile
// or broken disk can hold: plain bytes, a link to a file elsewhere, a link to
// an endless device, a FIFO nobody writes, a file far larger than any such
// document, a folder, and the content repeated up to just inside the reader's
// cap (the dense shape that once expanded into memory). Reading must neither
// crash, nor hang, nor take memory beyond the reader's cap, and nothing
// outside the folder may be read or changed.
//
// Studio records are planted the same way, with their companions beside
// them and a folder swapped for a link to one outside. The viewer's documents
// are planted one at a time, each also as the densest document just inside
// its cap (the shape that once ran the memory out).
//
// Input: byte 0 picks the shape, byte 1 the reader (session, local status,
// clipboard history, studio record, viewer; for the viewer byte 1 / 5 picks
// the document), the rest is the content.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "clipboard/clip_files.hpp"
#include "clipboard/clipboard_history.hpp"
#include "core/fs.hpp"
#include "driver.hpp"
#include "local/listing.hpp"
#include "projects/studio_files.hpp"
#include "projects/studio_records.hpp"
#include "local/viewer.hpp"
#include "service/auth_state.hpp"

namespace {

namespace stdfs = std::filesystem;

enum class Shape { bytes, link_elsewhere, link_to_device, fifo, huge, folder, dense, padded, count };

// The viewer's documents and their caps (local/viewer.cpp).
struct ViewerDocument {
    const char* name;
    std::size_t max_bytes;
};
constexpr ViewerDocument kViewerDocuments[] = {{"status.json", 64 * 1024},
                                               {"metadata.json", 64 * 1024},
                                               {"transcript.json", 1024 * 1024},
                                               {"frames.json", 1024 * 1024},
                                               {"recording.cursor.json", 32 * 1024 * 1024}};

struct Folders {
    stdfs::path top;
    Folders() {
        char name[] = "/tmp/zolmi-fuzz-stored-XXXXXX";
        top = ::mkdtemp(name);
    }
    ~Folders() {
        std::error_code ec;
        stdfs::remove_all(top, ec);
    }
};

Folders& folders() {
    static Folders f;
    return f;
}

void write_bytes(const stdfs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Only these shapes leave a plain file that a reader may take.
bool plain_file(Shape shape) { return shape == Shape::bytes || shape == Shape::dense || shape == Shape::padded; }

// Puts the shape at `path`; the bytes also go to a file outside the folder
// that a link may point at, which must stay as it was.
void plant(Shape shape, const stdfs::path& path, const stdfs::path& outside, std::string_view bytes,
           std::size_t dense_bytes = 64 * 1024) {
    std::error_code ec;
    stdfs::remove_all(path, ec);
    write_bytes(outside, bytes);
    switch (shape) {
        case Shape::bytes:
            write_bytes(path, bytes);
            break;
        case Shape::link_elsewhere:
            stdfs::create_symlink(outside, path, ec);
            break;
        case Shape::link_to_device:
            stdfs::create_symlink("/dev/zero", path, ec);
            break;
        case Shape::fifo:
            (void)::mkfifo(path.c_str(), 0600);
            break;
        case Shape::padded: {
            // The content as the head of an object whose "pad" is `[0,0,...]`
            // up to the cap.
            std::string text = "{\"pad\":[0";
            text.reserve(dense_bytes);
            while (text.size() + 3 <= dense_bytes) text += ",0";
            text += "]}";
            write_bytes(path, text);
            break;
        }
        case Shape::huge:
            write_bytes(path, bytes);
            stdfs::resize_file(path, 512ULL * 1024 * 1024, ec);  // sparse: costs no disk
            break;
        case Shape::dense: {
            // The first byte once (an opening bracket), the rest repeated.
            if (bytes.empty()) break;
            std::string content(bytes.substr(0, 1));
            const std::string_view rest = bytes.substr(1);
            while (!rest.empty() && content.size() + rest.size() <= dense_bytes) content += rest;
            write_bytes(path, content);
            break;
        }
        default:
            stdfs::create_directories(path / "inside", ec);
            break;
    }
}

// A studio record planted as the shape at "f.studio.json" and its companions
// planted the same way in "sub", which is then swapped for a link to a folder
// outside holding the same bytes: a record is only ever read from a plain
// file, and nothing outside is read through or written.
void studio_record(Shape shape, std::string_view input, const stdfs::path& top) {
    const stdfs::path root = top / "recordings";
    // "@ROOT@" stands for the folder, whose name changes from run to run.
    std::string content(input);
    for (auto at = content.find("@ROOT@"); at != std::string::npos; at = content.find("@ROOT@", at)) {
        content.replace(at, 6, root.string());
    }
    const std::string_view bytes = content;
    const stdfs::path sub = root / "sub";
    const stdfs::path outside = top / "studio-outside";
    std::error_code ec;
    stdfs::remove_all(root, ec);
    stdfs::remove_all(outside, ec);
    stdfs::create_directories(sub);
    stdfs::create_directories(outside);
    const stdfs::path outside_record = top / "studio-outside.json";
    plant(shape, root / "f.studio.json", outside_record, bytes);
    for (const char* name : {"f.mp4", "f.cursor.json", "f.oblaro.json", "f.project.json", "f.camera.webm"}) {
        write_bytes(sub / name, bytes);
        write_bytes(outside / name, bytes);
    }
    auto folder = zolmi::core::ConfinedDir::open(root);
    if (!folder) std::abort();
    auto record = zolmi::projects::read_studio_record(*folder, "f.studio.json");
    if (record && !plain_file(shape)) std::abort();  // only a plain file is read
    (void)zolmi::projects::decode_studio_record_text(bytes);
    if (zolmi::core::read_file(outside_record, bytes.size() + 1).value_or("") != bytes) std::abort();
    if (!record) return;
    stdfs::remove_all(sub, ec);
    stdfs::create_directory_symlink(outside, sub, ec);
    zolmi::projects::refresh_studio_recording(*folder, *record);
    if ((record->oblaro_path && record->oblaro_json) || (record->cursor_path && record->cursor_json) ||
        record->camera_path) {
        std::abort();
    }
    for (const auto& entry : stdfs::directory_iterator(outside)) {
        if (zolmi::core::read_file(entry.path(), bytes.size() + 1).value_or("") != bytes) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const auto shape = static_cast<Shape>(data[0] % static_cast<std::uint8_t>(Shape::count));
    const int reader = data[1] % 5;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);

    const Folders& f = folders();
    const stdfs::path outside = f.top / "outside.json";
    if (reader == 3) {
        studio_record(shape, bytes, f.top);
        return 0;
    }
    if (reader == 0) {
        const stdfs::path file = f.top / "data" / "session.json";
        stdfs::create_directories(file.parent_path());
        plant(shape, file, outside, bytes);
        if (auto text = zolmi::service::read_session_file(file); text && *text) {
            if (!plain_file(shape)) std::abort();  // only a plain file is read
            (void)zolmi::service::parse_desktop_session(**text);
        }
    } else if (reader == 2) {
        const stdfs::path file = f.top / "data" / zolmi::clipboard::kHistoryFileName;
        stdfs::create_directories(file.parent_path());
        // A sixteenth of the cap: the whole of it takes longer than the
        // driver's limit for one input on a loaded machine (the unit tests
        // read a dense file under an address-space limit).
        plant(shape, file, outside, bytes, zolmi::clipboard::files::kMaxHistoryFileBytes / 16);
        auto loaded = zolmi::clipboard::load_clip_history(file);
        if (!loaded.entries.empty() && !plain_file(shape)) std::abort();
        // The first save moves an unreadable file aside and writes beside it,
        // never through what the name held.
        zolmi::clipboard::ClipboardHistory history(file, std::move(loaded.entries), true, loaded.unreadable);
        auto locked = history.lock_entries();
        (void)zolmi::clipboard::commit_clip_entries(locked, {zolmi::clipboard::ClipEntry{1, "x", std::nullopt, false, 1}});
        for (const auto& entry : stdfs::directory_iterator(file.parent_path())) stdfs::remove_all(entry.path());
    } else if (reader == 4) {
        // The viewer: one document planted, the status always there.
        const ViewerDocument& document = kViewerDocuments[(data[1] / 5) % std::size(kViewerDocuments)];
        const stdfs::path folder = f.top / "viewer" / "3f2a0c1e-0000-4000-8000-000000000002";
        std::error_code ec;
        stdfs::remove_all(folder, ec);
        stdfs::create_directories(folder);
        write_bytes(folder / "status.json", R"({"stage":"ready","updated_at_ms":1})");
        plant(shape, folder / document.name, outside, bytes, document.max_bytes - 16);
        auto view = zolmi::local::read_local_recording_view(folder, "3f2a0c1e-0000-4000-8000-000000000002");
        // Only a document that is a plain file is read; the status is required.
        if (view && !plain_file(shape) && document.name == std::string_view("status.json")) {
            std::abort();
        }
    } else {
        const stdfs::path root = f.top / "local-recordings";
        const stdfs::path folder = root / "3f2a0c1e-0000-4000-8000-000000000001";
        stdfs::create_directories(folder);
        plant(shape, folder / "status.json", outside, bytes);
        auto listed = zolmi::local::list_local_recording_statuses(
            root, true, 0, [](const stdfs::path&) -> zolmi::core::Status { std::abort(); });
        if (listed && !listed->empty() && !plain_file(shape)) std::abort();
    }
    // What sits outside the folder was never written through.
    if (zolmi::core::read_file(outside, size).value_or("") != bytes) std::abort();
    return 0;
}

namespace zolmi::fuzz {
std::vector<std::string> target_dictionary() {
    return {"{", "}", "\"token\"", "\"expires_at\"", "\"user\"", "\"id\"", "\"email\"", "\"stage\"", "\"ready\"",
            "\"updated_at_ms\"", "\"2999-01-01T00:00:00Z\"", "\"copiedAt\":", "\"favorite\":true", "[{},{}]",
            "\"recording_id\"", "\"public_id\"", "\"local_file_path\"", "\"cursor_path\"", "\"cursor_json\"",
            "\"oblaro_path\"", "\"oblaro_json\"", "@ROOT@/sub/f", "\"project_path\"", "\"bytes\"", "\"duration_ms\"",
            "\\r\\n", "\\u0000", "\x00", "\x01", "\x02", "\x03"};
}
std::size_t target_max_length() { return 64 * 1024; }
}  // namespace zolmi::fuzz
