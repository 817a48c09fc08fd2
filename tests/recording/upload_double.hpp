#pragma once

// A streaming upload as the recorder holds it, answering from a script: its
// finish gives the scripted link or failure (or "upload cancelled" once
// aborted), its abort ends at once. Counts what the recorder asked of it.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "core/thread.hpp"
#include "recording/recording_controller.hpp"
#include "recording/recording_errors.hpp"
#include "support/checked.hpp"

namespace zolmi::recording::test {

class UploadDouble {
public:
    struct Control final : UploadControl {
        std::atomic<int> aborts{0};
        void abort() override { ++aborts; }
    };

    std::shared_ptr<Control> control = std::make_shared<Control>();
    std::atomic<int> finishes{0};
    std::atomic<int> abort_tasks{0};

    void answer_link(ShareLink link) {
        std::lock_guard lock(mutex_);
        link_ = std::move(link);
        failure_.reset();
    }
    void answer_failure(core::Error error) {
        std::lock_guard lock(mutex_);
        failure_ = std::move(error);
    }

    UploadHandle handle() {
        UploadHandle out;
        out.control = control;
        out.finish = [this] {
            ++finishes;
            auto task = core::spawn_thread({.name = "fake-finish"}, [this]() -> core::Result<ShareLink> {
                if (control->aborts.load() > 0) return core::fail(upload_cancelled_error());
                std::lock_guard lock(mutex_);
                if (failure_) return core::fail(*failure_);
                return link_;
            });
            return std::move(*task);
        };
        out.abort = [this] {
            ++abort_tasks;
            return CHECKED_VALUE(core::spawn_thread({.name = "fake-abort"}, []() -> core::Status { return {}; }));
        };
        out.status = [] { return UploadStatusSample{}; };
        return out;
    }

private:
    std::mutex mutex_;
    ShareLink link_{"video-1", "public-1", "https://zolmi.test/v/public-1"};
    std::optional<core::Error> failure_;
};

}  // namespace zolmi::recording::test
