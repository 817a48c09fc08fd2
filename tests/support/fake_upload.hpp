#pragma once

// The raw-upload endpoints of the fake web service: initiate, chunk,
// finalize, complete, abort and cursor, with state. Built on a FakeService:
// answers queued with FakeService::enqueue for a route come first; then a
// fault chosen for the request (per part for chunks, or by the fault
// picker); then the endpoint's normal answer computed from what it holds.
//
// The fake keeps the bytes of every accepted part by part number and can
// tell whether they put together give a file byte for byte.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "support/fake_service.hpp"

namespace zolmi::test {

enum class UploadEndpoint { initiate, chunk, finalize, complete, abort, cursor };

inline constexpr std::string_view kInitiatePath = "/api/videos/raw-upload/initiate";
inline constexpr std::string_view kChunkPath = "/api/videos/raw-upload/chunk";
inline constexpr std::string_view kFinalizePath = "/api/videos/raw-upload/finalize";
inline constexpr std::string_view kCompletePath = "/api/videos/raw-upload/complete";
inline constexpr std::string_view kAbortPath = "/api/videos/raw-upload/abort";
inline constexpr std::string_view kCursorPath = "/api/videos/raw-upload/cursor";

class FakeUpload {
public:
    // Installs the endpoints on `service`, which must outlive this fake.
    explicit FakeUpload(FakeService& service);
    // Takes its endpoints off the service, waiting out calls still running.
    ~FakeUpload();
    FakeUpload(const FakeUpload&) = delete;
    FakeUpload& operator=(const FakeUpload&) = delete;

    // What the initiate answer offers.
    void set_upload_token(std::string token);
    void set_out_of_order_parts(std::optional<bool> allowed);  // none: key left out
    void set_direct_upload_base(std::optional<std::string> base);
    void set_complete_ids(std::string id, std::string public_id);

    // Answers for the next requests of one part, used in order before the
    // part is accepted normally.
    void script_part(std::uint64_t part_number, std::deque<FakeAnswer> answers);
    // Whether requests have taken every answer scripted for the part, within
    // `timeout`. A request is listed before it takes its answer, so a test
    // that makes the client send a part again waits for this first: the
    // answer is then the first request's, whichever arrives first.
    bool wait_for_script_taken(std::uint64_t part_number,
                               std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

    // Chooses a fault (or none) for any request not answered by a script;
    // `part_number` is 0 for requests that are not chunks. A fault with
    // status 0 stands for the normal answer sent after the fault's delay.
    // Runs on a server thread.
    using FaultPicker = std::function<std::optional<FakeAnswer>(UploadEndpoint, std::uint64_t part_number)>;
    void set_fault_picker(FaultPicker picker);

    // Keeps no request log in the service (large uploads).
    void forget_requests(bool forget);

    // Accepted parts.
    std::map<std::uint64_t, std::uint64_t> accepted_sizes() const;
    std::uint64_t accepted_bytes() const;
    // True when parts 1..N were all accepted and nothing else.
    bool parts_contiguous() const;
    // The accepted parts put together in part order.
    std::string reassembled() const;
    bool matches_file(const std::filesystem::path& file) const;

    std::size_t completes() const;  // complete requests answered with success
    std::size_t aborts() const;     // abort requests seen

private:
    FakeAnswer answer_chunk(const RecordedRequest& request);
    std::optional<FakeAnswer> picked(UploadEndpoint endpoint, std::uint64_t part_number);

    FakeService& service_;
    mutable std::mutex mutex_;
    std::string upload_token_ = "upload-token-1";
    std::optional<bool> out_of_order_;
    std::optional<std::string> direct_base_;
    std::string video_id_ = "video-1";
    std::string public_id_ = "public-1";
    std::map<std::uint64_t, std::deque<FakeAnswer>> part_scripts_;
    FaultPicker picker_;
    bool forget_ = false;
    std::map<std::uint64_t, std::string> parts_;
    std::size_t completes_ = 0;
    std::size_t aborts_ = 0;
};

}  // namespace zolmi::test
