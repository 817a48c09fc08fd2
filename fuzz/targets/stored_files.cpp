// Files the program reads back from its folders (the session file, a local
// recording's status), planted as anything a hostile or broken disk can hold:
// plain bytes, a link to a file elsewhere, a link to an endless device, a FIFO
// nobody writes, a file far larger than any such document, a folder. Reading
// must neither crash, nor hang, nor take memory beyond the reader's cap, and
// nothing outside the folder may be read or changed.
//
// The viewer's documents are planted one at a time, each also as the densest
// document just inside its cap (the shape that once ran the memory out).
//
// Input: byte 0 picks the shape, byte 1 the reader (and for the viewer, the
// document), the rest is the content.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "core/fs.hpp"
#include "driver.hpp"
#include "local/listing.hpp"
#include "local/viewer.hpp"
#include "service/auth_state.hpp"

namespace {

namespace stdfs = std::filesystem;

enum class Shape { bytes, link_elsewhere, link_to_device, fifo, huge, folder, dense, count };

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
        case Shape::dense: {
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
        default:
            stdfs::create_directories(path / "inside", ec);
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const auto shape = static_cast<Shape>(data[0] % static_cast<std::uint8_t>(Shape::count));
    const int reader = data[1] % 3;
    const bool session = reader == 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);

    const Folders& f = folders();
    const stdfs::path outside = f.top / "outside.json";
    if (session) {
        const stdfs::path file = f.top / "data" / "session.json";
        stdfs::create_directories(file.parent_path());
        plant(shape, file, outside, bytes);
        if (auto text = zolmi::service::read_session_file(file); text && *text) {
            if (shape != Shape::bytes && shape != Shape::dense) std::abort();  // only a plain file is read
            (void)zolmi::service::parse_desktop_session(**text);
        }
    } else if (reader == 2) {
        // The viewer: one document planted, the status always there.
        const ViewerDocument& document = kViewerDocuments[(data[1] / 3) % std::size(kViewerDocuments)];
        const stdfs::path folder = f.top / "viewer" / "3f2a0c1e-0000-4000-8000-000000000002";
        std::error_code ec;
        stdfs::remove_all(folder, ec);
        stdfs::create_directories(folder);
        write_bytes(folder / "status.json", R"({"stage":"ready","updated_at_ms":1})");
        plant(shape, folder / document.name, outside, bytes, document.max_bytes - 16);
        auto view = zolmi::local::read_local_recording_view(folder, "3f2a0c1e-0000-4000-8000-000000000002");
        // Only a document that is a plain file is read; the status is required.
        if (view && shape != Shape::bytes && shape != Shape::dense && document.name == std::string_view("status.json")) {
            std::abort();
        }
    } else {
        const stdfs::path root = f.top / "local-recordings";
        const stdfs::path folder = root / "3f2a0c1e-0000-4000-8000-000000000001";
        stdfs::create_directories(folder);
        plant(shape, folder / "status.json", outside, bytes);
        auto listed = zolmi::local::list_local_recording_statuses(
            root, true, 0, [](const stdfs::path&) -> zolmi::core::Status { std::abort(); });
        if (listed && !listed->empty() && shape != Shape::bytes && shape != Shape::dense) std::abort();
    }
    // What sits outside the folder was never written through.
    if (zolmi::core::read_file(outside, size).value_or("") != bytes) std::abort();
    return 0;
}

namespace zolmi::fuzz {
std::vector<std::string> target_dictionary() {
    return {"{", "}", "\"token\"", "\"expires_at\"", "\"user\"", "\"id\"", "\"email\"", "\"stage\"", "\"ready\"",
            "\"updated_at_ms\"", "\"2999-01-01T00:00:00Z\"", "\\r\\n", "\\u0000", "\x00", "\x01", "\x02", "\x03"};
}
std::size_t target_max_length() { return 64 * 1024; }
}  // namespace zolmi::fuzz
