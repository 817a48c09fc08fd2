/*
 * Plays the server side of a raw upload: the constructor registers a responder for each endpoint,
 * and these answer from state that the test sets and reads through the other methods. Responders
 * and test calls can run on different threads, so the fields they share are guarded by `mutex_`.
 * That mutex is not recursive, so nothing may hold it while calling a method that locks it, such
 * as picked() or accepted_bytes(). Chunks pass through answer_chunk(), which fills `parts_`;
 * finalize and the checks read it.
 */
#include "support/fake_upload.hpp"

#include <fstream>
#include <iterator>
#include <thread>

namespace zolmi::test {

FakeUpload::FakeUpload(FakeService& service) : service_(service) {
    service_.set_responder("POST", kInitiatePath, [this](const RecordedRequest&) {
        // Asked before the lock is taken, because picked() locks `mutex_` itself. A fault with a
        // status replaces the answer; one with status 0 falls through and lends just its delay.
        auto fault = picked(UploadEndpoint::initiate, 0);
        if (fault && fault->status != 0) return *fault;
        std::lock_guard lock(mutex_);
        nlohmann::json body = {{"uploadToken", upload_token_}};
        if (out_of_order_) body["outOfOrderParts"] = *out_of_order_;
        if (direct_base_) body["directUploadBase"] = *direct_base_;
        return FakeAnswer::json(200, body).after(fault ? fault->delay : std::chrono::milliseconds(0));
    });
    service_.set_responder("POST", kChunkPath, [this](const RecordedRequest& request) { return answer_chunk(request); });
    service_.set_responder("POST", kFinalizePath, [this](const RecordedRequest&) {
        auto fault = picked(UploadEndpoint::finalize, 0);
        if (fault && fault->status != 0) return *fault;
        return FakeAnswer::json(200, {{"totalBytes", accepted_bytes()}}).after(fault ? fault->delay : 0ms);
    });
    service_.set_responder("POST", kCompletePath, [this](const RecordedRequest&) {
        auto fault = picked(UploadEndpoint::complete, 0);
        if (fault && fault->status != 0) return *fault;
        std::lock_guard lock(mutex_);
        // Counted after the fault check, so a complete request answered with a fault status leaves
        // the count alone.
        ++completes_;
        return FakeAnswer::json(200, {{"id", video_id_}, {"public_id", public_id_}, {"processing_status", nullptr}})
            .after(fault ? fault->delay : 0ms);
    });
    service_.set_responder("POST", kAbortPath, [this](const RecordedRequest&) {
        {
            std::lock_guard lock(mutex_);
            // Counted before the picker is asked, so an abort answered with a fault counts too.
            ++aborts_;
        }
        if (auto fault = picked(UploadEndpoint::abort, 0)) return *fault;
        return FakeAnswer::json(200, {{"ok", true}});
    });
    service_.set_responder("POST", kCursorPath, [this](const RecordedRequest&) {
        if (auto fault = picked(UploadEndpoint::cursor, 0)) return *fault;
        return FakeAnswer::json(200, {{"ok", true}});
    });
}

FakeUpload::~FakeUpload() {
    // The responders captured `this`, so they have to be gone before the members they use are
    // destroyed.
    service_.remove_responders({{"POST", kInitiatePath}, {"POST", kChunkPath}, {"POST", kFinalizePath},
                                {"POST", kCompletePath}, {"POST", kAbortPath}, {"POST", kCursorPath}});
}

void FakeUpload::set_upload_token(std::string token) {
    std::lock_guard lock(mutex_);
    upload_token_ = std::move(token);
}

void FakeUpload::set_out_of_order_parts(std::optional<bool> allowed) {
    std::lock_guard lock(mutex_);
    out_of_order_ = allowed;
}

void FakeUpload::set_direct_upload_base(std::optional<std::string> base) {
    std::lock_guard lock(mutex_);
    direct_base_ = std::move(base);
}

void FakeUpload::set_complete_ids(std::string id, std::string public_id) {
    std::lock_guard lock(mutex_);
    video_id_ = std::move(id);
    public_id_ = std::move(public_id);
}

void FakeUpload::script_part(std::uint64_t part_number, std::deque<FakeAnswer> answers) {
    std::lock_guard lock(mutex_);
    auto& script = part_scripts_[part_number];
    // Appends, so a second call for the same part adds to the answers still waiting instead of
    // replacing them.
    for (auto& answer : answers) script.push_back(std::move(answer));
}

bool FakeUpload::wait_for_script_taken(std::uint64_t part_number, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        {
            // Locked for the look-up but not while sleeping, since answer_chunk() needs the mutex
            // to take an answer. A part with no script counts as taken, and the check comes before
            // the deadline, so a zero timeout still looks once.
            std::lock_guard lock(mutex_);
            auto script = part_scripts_.find(part_number);
            if (script == part_scripts_.end() || script->second.empty()) return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void FakeUpload::set_fault_picker(FaultPicker picker) {
    std::lock_guard lock(mutex_);
    picker_ = std::move(picker);
}

void FakeUpload::forget_requests(bool forget) {
    std::lock_guard lock(mutex_);
    forget_ = forget;
}

std::optional<FakeAnswer> FakeUpload::picked(UploadEndpoint endpoint, std::uint64_t part_number) {
    // Works on a copy so that the picker runs without the lock: it may then call this fake's own
    // methods, and a slow one does not hold up other requests.
    FaultPicker picker;
    {
        std::lock_guard lock(mutex_);
        picker = picker_;
    }
    if (!picker) return std::nullopt;
    return picker(endpoint, part_number);
}

FakeAnswer FakeUpload::answer_chunk(const RecordedRequest& request) {
    bool forget = false;
    {
        std::lock_guard lock(mutex_);
        forget = forget_;
    }
    if (forget) service_.clear_requests();
    const RecordedPart* number = request.part("partNumber");
    const RecordedPart* file = request.part("file");
    if (number == nullptr || file == nullptr) return FakeAnswer::json(400, {{"error", "missing part fields"}});
    std::uint64_t part_number = 0;
    try {
        part_number = std::stoull(number->bytes);
    } catch (const std::exception&) {
        return FakeAnswer::json(400, {{"error", "bad part number"}});
    }
    {
        std::lock_guard lock(mutex_);
        auto script = part_scripts_.find(part_number);
        if (script != part_scripts_.end() && !script->second.empty()) {
            FakeAnswer answer = std::move(script->second.front());
            script->second.pop_front();
            // The bytes are stored just for a 2xx answer on a kept connection. With 500 and then
            // 200 scripted, the first try stores nothing and the second stores the part.
            if (answer.status >= 200 && answer.status <= 299 && !answer.drop_connection) {
                parts_[part_number] = file->bytes;
            }
            return answer;
        }
    }
    auto fault = picked(UploadEndpoint::chunk, part_number);
    if (fault && fault->status != 0) return *fault;
    std::lock_guard lock(mutex_);
    // Assigning by number makes a part sent again replace itself, so 5 bytes sent twice count as 5
    // in accepted_bytes().
    parts_[part_number] = file->bytes;
    return FakeAnswer::json(200, {{"ok", true}}).after(fault ? fault->delay : 0ms);
}

std::map<std::uint64_t, std::uint64_t> FakeUpload::accepted_sizes() const {
    std::lock_guard lock(mutex_);
    std::map<std::uint64_t, std::uint64_t> sizes;
    for (const auto& [number, bytes] : parts_) sizes[number] = bytes.size();
    return sizes;
}

std::uint64_t FakeUpload::accepted_bytes() const {
    std::lock_guard lock(mutex_);
    std::uint64_t total = 0;
    for (const auto& [number, bytes] : parts_) total += bytes.size();
    return total;
}

// Compares the map's ascending keys with a counter from 1: with parts 1, 2 and 4, the third key
// meets 3 and fails. With no parts at all the result is true.
bool FakeUpload::parts_contiguous() const {
    std::lock_guard lock(mutex_);
    std::uint64_t expected = 1;
    for (const auto& [number, bytes] : parts_) {
        if (number != expected++) return false;
    }
    return true;
}

std::string FakeUpload::reassembled() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& [number, bytes] : parts_) out += bytes;
    return out;
}

bool FakeUpload::matches_file(const std::filesystem::path& file) const {
    std::ifstream in(file, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Each call locks for itself, so both see the same parts only if no chunk arrives in between;
    // check once the upload has ended.
    return parts_contiguous() && reassembled() == content;
}

std::size_t FakeUpload::completes() const {
    std::lock_guard lock(mutex_);
    return completes_;
}

std::size_t FakeUpload::aborts() const {
    std::lock_guard lock(mutex_);
    return aborts_;
}

}  // namespace zolmi::test
