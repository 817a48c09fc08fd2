// The settings store's file: whatever bytes it holds, reading it (open and
// reload) and writing it back must neither crash nor throw, and what was
// written must read back. Raw bytes also go in as a value, so text that is
// not UTF-8 reaches the writer.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "core/json.hpp"

#include "driver.hpp"
#include "platform/framework/app.hpp"
#include "platform/framework/plugins/store.hpp"

namespace {

namespace fw = zolmi::platform::framework;

struct Session {
    std::filesystem::path folder;
    std::optional<fw::App> app;
    std::shared_ptr<fw::Store> store;
    std::filesystem::path file;

    Session() {
        char name[] = "/tmp/zolmi-fuzz-store-XXXXXX";
        folder = ::mkdtemp(name);
        ::setenv("XDG_DATA_HOME", folder.c_str(), 1);
        fw::Context context;
        context.identifier = "com.zolmi.desktopapp";
        context.package = {"Zolmi", "1.1.82", "zolmi-desktop", "fuzz"};
        fw::Builder builder;
        // No automatic save during a run: every write is the explicit one.
        builder.plugin(std::make_shared<fw::StorePlugin>(std::chrono::hours(1),
                                                         std::vector<std::string>{"recordings", "session.json"}));
        auto built = builder.build(context);
        if (!built) std::abort();
        app.emplace(std::move(*built));
        auto opened = fw::open_store(app->handle(), "settings.json");
        if (!opened) std::abort();
        store = *opened;
        file = store->path();
        std::filesystem::create_directories(file.parent_path());
    }
    ~Session() {
        store.reset();
        app.reset();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
};

Session& session() {
    static Session s;
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Session& s = session();
    static std::uint64_t runs = 0;
    // Saving syncs the disk; the reading side runs every time, the writing
    // side for every readable file and every 16th input.
    const bool write_raw = runs++ % 16 == 0;
    {
        std::ofstream out(s.file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    auto reloaded = s.store->reload();
    if (reloaded) {
        (void)s.store->entries();
        if (!s.store->save()) std::abort();
        if (!s.store->reload()) std::abort();  // what the store writes, it reads
    }
    if (runs % 16 == 2) {
        // A store opened on these bytes: what they held is either read or,
        // at the first save, kept aside byte for byte, never lost.
        const std::string name = "fresh-" + std::to_string(runs) + ".json";
        const std::filesystem::path fresh = s.file.parent_path() / name;
        std::ofstream(fresh, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        auto opened = fw::open_store(s.app->handle(), name);
        if (!opened) std::abort();
        const auto parsed = zolmi::core::json::parse_ordered(std::string_view(reinterpret_cast<const char*>(data), size));
        const bool readable = parsed && parsed->is_object();
        (*opened)->set("fuzz", 1);
        if (!(*opened)->save()) std::abort();
        bool kept = false;
        for (const auto& entry : std::filesystem::directory_iterator(s.file.parent_path())) {
            const std::string entry_name = entry.path().filename().string();
            if (!entry_name.starts_with(name + ".bad-")) continue;
            kept = zolmi::core::read_file(entry.path(), size + 1).value_or("") ==
                   std::string_view(reinterpret_cast<const char*>(data), size);
            std::filesystem::remove(entry.path());
        }
        if (kept == readable) std::abort();
        std::filesystem::remove(fresh);
    }
    {
        // The input's first line as a front end's store name: refused, or a
        // file beneath the data folder that is none of the program's own.
        const std::string_view bytes(reinterpret_cast<const char*>(data), size);
        const std::string name(bytes.substr(0, std::min<std::size_t>(bytes.find('\n'), 96)));
        auto stores = s.app->handle().try_state<fw::StoreCollection>();
        if (!stores) std::abort();
        if (auto named = stores->open(name, fw::StoreCollection::Opener::FrontEnd)) {
            const auto relative = (*named)->path().lexically_relative(s.file.parent_path());
            if (relative.empty() || *relative.begin() == ".." || relative.native().find('\\') != std::string::npos) {
                std::abort();
            }
            const std::string first = relative.begin()->string();
            if (first == "recordings" || first == "session.json") std::abort();
        }
    }
    if (!write_raw) return 0;
    s.store->set("raw", std::string(reinterpret_cast<const char*>(data), size));
    if (!s.store->save()) std::abort();
    if (!s.store->reload()) std::abort();
    return 0;
}

namespace zolmi::fuzz {
std::vector<std::string> target_dictionary() {
    return {"{", "}", "[", "]", "\"", ":", ",", "null", "true", "1e999", "\\ud800", "\xff", "\"hotkey\"",
            "\"recording_settings\"", "[[[[[[[[[[[[[[[[", "]]]]]]]]]]]]]]]]", "\\", "/", "..", ". ",
            "recordings", "session.json", "Settings.json", "nul", "com1", ":"};
}
std::size_t target_max_length() { return 256 * 1024; }
}  // namespace zolmi::fuzz
