#pragma once

// The registered state that lets at most one local processing job run at a
// time. Created at start-up with `busy` false and no job.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

namespace zolmi::local {

// The running job: its cancel flag (shared with the job's thread) and the
// path of its cancel marker file.
struct LocalJob {
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    std::filesystem::path cancel_marker;
};

struct LocalState {
    // True from the moment a job is accepted until its thread has finished,
    // or until its start has failed.
    std::atomic<bool> busy{false};

    std::mutex job_mutex;  // guards `job`
    std::optional<LocalJob> job;
};

}  // namespace zolmi::local
