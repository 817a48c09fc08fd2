#pragma once

// The registered state that lets at most one local processing job run at a
// time. Created at start-up with `busy` false and no job. Background work
// reaches it with `try_state`: the application drops its state objects when
// it ends, and work still running then must not take the process down.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/cancel.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"

namespace zolmi::local {

// The running job: its cancel flag (shared with the job's thread) and the
// path of its cancel marker file. The token fires together with the flag so
// that sleeps and requests of the job end at once instead of at their next
// look at the flag.
struct LocalJob {
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    core::CancelToken token;
    std::filesystem::path folder;  // the recording folder the job works on
    std::filesystem::path cancel_marker;
    // The clock of the job's waits, taken from LocalState when it starts.
    const core::Clock* clock = &core::Clock::system();
    // Set when the job is stopped because its recording failed: the job then
    // ends with that failure, not as cancelled.
    struct EndReason {
        std::mutex mutex;
        std::optional<core::Error> failure;
    };
    std::shared_ptr<EndReason> end_reason = std::make_shared<EndReason>();
    // Set once the job has given its last status (saved or, when it could
    // not be saved, told to the front end): from then on a listing settles
    // the folder's stale stage as interrupted, as it will once the slot is
    // free, instead of showing a stage the front end already heard end.
    std::shared_ptr<std::atomic<bool>> last_status_given = std::make_shared<std::atomic<bool>>(false);
};

struct LocalState {
    // True from the moment a job is accepted until its thread has finished,
    // or until its start has failed.
    std::atomic<bool> busy{false};

    std::mutex job_mutex;  // guards `job`
    std::optional<LocalJob> job;

    // Whether a job may still write the status of the recording folder named
    // `name`: the running job's own folder, and every folder while a job is
    // accepted but its slot is not filled yet (or already emptied at its
    // end). Ask after reading the status: a start sets `busy` before its
    // first status write.
    bool may_write_status_of(std::string_view name);

    // The clock of every wait of a job (the capture wait, the transcription
    // polls, the moment-selection retries, the frame budget). Tests put a
    // manual clock here; it must outlive every job.
    const core::Clock* clock = &core::Clock::system();
};

}  // namespace zolmi::local
