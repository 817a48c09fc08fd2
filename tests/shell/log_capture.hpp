/*
 * Installs a log hook for the object's lifetime and keeps a copy of each record, so that a test
 * can ask afterwards what was logged.
 */
#pragma once

// Collects the log records written while it lives (replaces the log hook).

#include <mutex>
#include <string>
#include <vector>

#include "core/log.hpp"

namespace zolmi::shell::test {

class LogCapture {
public:
    LogCapture() {
        // The hook holds this object's address, which is why copying is deleted. The lock lets
        // records arrive from other threads.
        core::log::set_hook([this](const core::log::Record& record) {
            std::lock_guard lock(mutex_);
            records_.push_back(record);
        });
    }
    ~LogCapture() { core::log::set_hook(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<core::log::Record> records() const {
        std::lock_guard lock(mutex_);
        return records_;
    }
    // Works on the copy from records(), which takes the lock itself; holding the mutex here as
    // well would lock it twice on one thread.
    std::vector<core::log::Record> at_least(core::log::Level level) const {
        std::vector<core::log::Record> out;
        for (auto& record : records()) {
            if (record.level >= level) out.push_back(record);
        }
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<core::log::Record> records_;
};

}  // namespace zolmi::shell::test
