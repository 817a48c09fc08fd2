#include "projects/studio_files.hpp"

#include <unistd.h>

#include <array>
#include <cstring>
#include <cerrno>
#include <istream>
#include <set>
#include <streambuf>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "core/json_budget.hpp"
#include "core/text.hpp"

namespace zolmi::projects {

namespace {

using Value = core::json::Value;
namespace fs = std::filesystem;

core::Error outside_error(const fs::path& stored) {
    return core::io_error(core::IoErrorKind::InvalidFilename, stored.string() + " is not a path inside the folder");
}

fs::path with_extension(const fs::path& video, std::string_view extension) {
    fs::path out = video;
    out.replace_extension(std::string(extension));
    return out;
}

// Reads a descriptor in slices, never past `cap` bytes: a document that
// goes on past its cap ends early and fails to parse. It notes a NUL byte,
// which the parser would take for the end of the text (JSON text never holds
// one).
class CappedReader : public std::streambuf {
public:
    CappedReader(int fd, std::uint64_t cap) : fd_(fd), left_(cap) {}
    bool saw_nul() const { return saw_nul_; }

protected:
    int_type underflow() override {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        if (left_ == 0) return traits_type::eof();
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), left_));
        ssize_t got = 0;
        do {
            got = ::read(fd_, buffer_.data(), want);
        } while (got < 0 && errno == EINTR);
        if (got <= 0) return traits_type::eof();
        left_ -= static_cast<std::uint64_t>(got);
        if (std::memchr(buffer_.data(), 0, static_cast<std::size_t>(got)) != nullptr) saw_nul_ = true;
        setg(buffer_.data(), buffer_.data(), buffer_.data() + got);
        return traits_type::to_int_type(*gptr());
    }

private:
    int fd_;
    std::uint64_t left_;
    bool saw_nul_ = false;
    std::array<char, 1 << 16> buffer_{};
};

// Builds the record's value from parser events, leaving out the embedded
// companion copies whose path is set (null stands in their place): they
// can be hundreds of MB and are replaced by the companions right after.
class RecordBuilder {
public:
    using number_integer_t = Value::number_integer_t;
    using number_unsigned_t = Value::number_unsigned_t;
    using number_float_t = Value::number_float_t;
    using string_t = Value::string_t;
    using binary_t = Value::binary_t;

    bool null() { return put(Value(nullptr)); }
    bool boolean(bool value) { return put(Value(value)); }
    bool number_integer(number_integer_t value) { return put(Value(value)); }
    bool number_unsigned(number_unsigned_t value) { return put(Value(value)); }
    bool number_float(number_float_t value, const string_t&) { return put(Value(value)); }
    bool string(string_t& value) { return put(Value(std::move(value))); }
    bool binary(binary_t&) { return fail("binary values are not JSON"); }

    bool start_object(std::size_t) { return open(Value::object()); }
    bool start_array(std::size_t) { return open(Value::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& key) {
        if (skipped_depth_ > 0) return true;
        if (!keys_.back().insert(key).second) return fail(fmt::format("duplicate field `{}`", key));
        key_ = std::move(key);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        return fail(e.what());
    }

    core::Result<Value> take() {
        if (error_) return core::fail(*error_);
        return std::move(root_);
    }

private:
    static constexpr std::size_t kMaxDepth = 128;
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kEmbedded = {{
        {"cursor_json", "cursor_path"},
        {"zoom_json", "zoom_path"},
        {"project_json", "project_path"},
        {"oblaro_json", "oblaro_path"},
    }};
    // Positions in the array form: the contents (11-14) and their paths.
    static constexpr std::array<std::pair<std::size_t, std::size_t>, 4> kEmbeddedAt = {{{11, 6}, {12, 7}, {13, 9}, {14, 10}}};

    bool fail(std::string text) {
        if (!error_) error_ = std::move(text);
        return false;
    }

    // Whether the member about to start at the top is an embedded copy whose
    // companion path is already known.
    bool skip_here() const {
        if (stack_.size() != 1) return false;
        const Value& top = *stack_.front();
        if (top.is_object()) {
            for (const auto& [content, path] : kEmbedded) {
                if (key_ != content) continue;
                auto found = top.find(std::string(path));
                return found != top.end() && !found->is_null();
            }
            return false;
        }
        for (const auto& [content, path] : kEmbeddedAt) {
            if (top.size() == content) return top.size() > path && !top[path].is_null();
        }
        return false;
    }

    bool put(Value value) {
        if (skipped_depth_ > 0) return true;
        if (stack_.empty()) {
            root_ = std::move(value);
            return true;
        }
        if (skip_here()) value = nullptr;
        Value& parent = *stack_.back();
        if (parent.is_object()) {
            parent[key_] = std::move(value);
        } else {
            parent.push_back(std::move(value));
        }
        return true;
    }

    bool open(Value container) {
        if (++depth_ > kMaxDepth) return fail("recursion limit exceeded");
        if (skipped_depth_ > 0 || (!stack_.empty() && skip_here())) {
            if (skipped_depth_ == 0) put(Value(nullptr));
            ++skipped_depth_;
            return true;
        }
        Value* slot = nullptr;
        if (stack_.empty()) {
            root_ = std::move(container);
            slot = &root_;
        } else {
            Value& parent = *stack_.back();
            if (parent.is_object()) {
                slot = &(parent[key_] = std::move(container));
            } else {
                parent.push_back(std::move(container));
                slot = &parent.back();
            }
        }
        stack_.push_back(slot);
        keys_.emplace_back();
        return true;
    }

    bool close() {
        --depth_;
        if (skipped_depth_ > 0) {
            --skipped_depth_;
            return true;
        }
        stack_.pop_back();
        keys_.pop_back();
        return true;
    }

    Value root_;
    std::vector<Value*> stack_;
    std::vector<std::set<std::string>> keys_;
    std::string key_;
    std::size_t depth_ = 0;
    std::size_t skipped_depth_ = 0;
    std::optional<std::string> error_;
};

core::Result<recording::StudioRecordingDto> decode_built(RecordBuilder& builder, bool parsed) {
    auto value = builder.take();
    if (!value) return core::fail(std::move(value.error()));
    if (!parsed) return core::fail("the studio record does not parse");
    return recording::studio_recording_record().decode(*value);
}

}  // namespace

core::Result<core::ConfinedDir> open_studio_folder(const fs::path& folder) { return core::ConfinedDir::open(folder); }

bool path_exists(const fs::path& path) { return static_cast<bool>(core::metadata(path)); }

bool studio_file_exists(const core::ConfinedDir& folder, const fs::path& stored) {
    const auto relative = folder.relative_inside(stored);
    if (!relative) return false;
    auto meta = folder.metadata(*relative);
    return meta && meta->kind == core::FileKind::File;
}

bool plain_file_stem(std::string_view stem) {
    if (stem.empty() || stem == "." || stem == "..") return false;
    if (stem.find_first_of("/\\:") != std::string_view::npos) return false;
    if (stem.find("..") != std::string_view::npos) return false;
    if (stem.find('\0') != std::string_view::npos) return false;
    return core::is_valid_utf8(stem);
}

bool studio_record_confined(const recording::StudioRecordingDto& record, const core::ConfinedDir& folder) {
    const fs::path& video = record.local_file_path;
    if (!video.is_absolute() || video.extension() != ".mp4" || !folder.relative_inside(video)) return false;
    const auto derived = [&](const std::optional<fs::path>& path, std::initializer_list<std::string_view> names) {
        if (!path) return true;
        // Whatever is there now is a plain file or nothing (a link planted
        // under a companion's name marks the record as not ours); each later
        // use opens it beneath the folder again.
        const auto relative = folder.relative_inside(*path);
        if (!relative) return false;
        if (auto meta = folder.metadata(*relative); meta && meta->kind != core::FileKind::File) return false;
        for (const std::string_view name : names) {
            if (*path == with_extension(video, name)) return true;
        }
        return false;
    };
    return derived(record.cursor_path, {"cursor.json"}) && derived(record.zoom_path, {"zoom.json"}) &&
           derived(record.camera_path, {"camera.webm", "camera.mp4"}) &&
           derived(record.project_path, {"project.json"}) && derived(record.oblaro_path, {"oblaro.json"});
}

core::Result<std::string> read_studio_file(const core::ConfinedDir& folder, const fs::path& stored,
                                           std::uint64_t max_bytes) {
    const auto relative = folder.relative_inside(stored);
    if (!relative) return core::fail(outside_error(stored));
    return folder.read_file(*relative, max_bytes);
}

core::Result<std::string> read_outside_studio_file(const fs::path& path, std::uint64_t max_bytes) {
    if (!path.has_filename()) {
        return core::fail(core::io_error(core::IoErrorKind::InvalidFilename, path.string() + " names no file"));
    }
    auto folder = core::ConfinedDir::open(path.has_parent_path() ? path.parent_path() : fs::path("."));
    if (!folder) return core::fail(std::move(folder.error()));
    return folder->read_file(path.filename(), max_bytes);
}

std::optional<Value> read_studio_json(const core::ConfinedDir& folder, const fs::path& stored,
                                      std::uint64_t max_bytes) {
    auto text = read_studio_file(folder, stored, max_bytes);
    if (!text) return std::nullopt;
    // The strict parser with its depth limit; the cap above is sized to the
    // format. An hour's compat document is ~130 MB of text and over a
    // gigabyte as a tree, past the default budget for any document: the
    // companions get one sized to long recordings, which still refuses the
    // densest text within their caps instead of running the memory out.
    constexpr core::json::Budget kCompanionBudget{std::size_t{48} << 20, std::size_t{2} << 30};
    auto value = core::json::parse(*text, kCompanionBudget);
    if (!value) return std::nullopt;
    return std::move(*value);
}

core::Status write_studio_file(const core::ConfinedDir& folder, const fs::path& stored, std::string_view bytes) {
    const auto relative = folder.relative_inside(stored);
    if (!relative) return core::fail(outside_error(stored));
    return folder.write_file_atomic(*relative, bytes);
}

core::Result<recording::StudioRecordingDto> read_studio_record_file(const core::ConfinedDir& folder,
                                                                    const fs::path& relative) {
    auto file = folder.open_read(relative);
    if (!file) return core::fail(std::move(file.error()));
    if (file->size > kMaxStudioRecordBytes) {
        return core::fail(core::io_error(core::IoErrorKind::FileTooLarge,
                                         fmt::format("file is larger than {} bytes", kMaxStudioRecordBytes)));
    }
    CappedReader reader(file->fd.get(), kMaxStudioRecordBytes);
    std::istream stream(&reader);
    RecordBuilder builder;
    const bool parsed = Value::sax_parse(stream, &builder, nlohmann::json::input_format_t::json, true);
    // Whatever follows the value must have been read too, and be no NUL.
    const bool whole = stream.rdbuf()->sgetc() == std::char_traits<char>::eof() && !reader.saw_nul();
    return decode_built(builder, parsed && whole);
}

core::Result<recording::StudioRecordingDto> decode_studio_record_text(std::string_view text) {
    RecordBuilder builder;
    const bool parsed = text.find('\0') == std::string_view::npos &&
                        Value::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true);
    return decode_built(builder, parsed);
}

}  // namespace zolmi::projects
