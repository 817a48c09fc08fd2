/*
 * Collects what an upload emits while it runs on other threads, so that a test can check it
 * afterwards. The log hook, the event emitter and the telemetry tracker each append to a vector
 * under their own mutex, and readers get copies. The wait_for calls sleep on a condition variable
 * that each append notifies. test_env puts the event and telemetry callbacks and the clock's
 * address into one environment, so the sinks and the clock have to outlive every upload that uses
 * it.
 */
#pragma once

// Shared pieces of the upload tests: captured log lines and events, an
// upload environment on a manual clock, and a driver that moves that clock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "service/upload.hpp"
#include "service/upload_shared.hpp"
#include "support/manual_clock.hpp"

namespace zolmi::test {

struct CapturedLog {
    core::log::Level level;
    std::string message;
    // Keyed by field name: if a record repeats a name, the later value replaces the earlier one.
    std::map<std::string, std::string> fields;
};

class UploadLogCapture {
public:
    UploadLogCapture() {
        // The hook captures this, so the object has to stay at its address until the destructor
        // clears the hook. The destructor sets no hook at all; it does not bring back one that was
        // set before.
        core::log::set_hook([this](const core::log::Record& record) {
            if (record.target != service::kUploadLogTarget) return;
            CapturedLog line{record.level, record.message, {}};
            for (const auto& field : record.fields) line.fields[field.name] = field.value;
            std::lock_guard lock(mutex_);
            lines_.push_back(std::move(line));
            changed_.notify_all();
        });
    }
    ~UploadLogCapture() { core::log::set_hook(nullptr); }

    std::vector<CapturedLog> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::vector<CapturedLog> starting(std::string_view prefix) const {
        std::vector<CapturedLog> out;
        // lines() returns a copy, so the filtering runs without the lock and logging threads are
        // not held up.
        for (auto& line : lines()) {
            if (line.message.starts_with(prefix)) out.push_back(line);
        }
        return out;
    }
    // Counts lines at exactly this level; more severe ones are not included.
    std::size_t count(core::log::Level level) const {
        std::size_t n = 0;
        for (auto& line : lines()) n += line.level == level ? 1 : 0;
        return n;
    }
    // Waits (real time, generously) until `count` lines start with `prefix`.
    bool wait_for(std::string_view prefix, std::size_t count, std::chrono::seconds timeout = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        // The condition is tested before the first sleep, so lines logged before the call count
        // too. It reads lines_ directly because the lock is already held and calling lines() would
        // lock the same mutex again. The result is false if the timeout passes first.
        return changed_.wait_for(lock, timeout, [&] {
            std::size_t n = 0;
            for (auto& line : lines_) n += line.message.starts_with(prefix) ? 1 : 0;
            return n >= count;
        });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<CapturedLog> lines_;
};

struct CapturedEvent {
    std::string name;
    std::string payload;  // compact text, keys in the order sent
};

class EventSink {
public:
    std::function<void(std::string_view, const core::json::OrderedValue&)> emitter() {
        return [this](std::string_view name, const core::json::OrderedValue& payload) {
            std::lock_guard lock(mutex_);
            // The payload becomes text during the call, so the stored event does not depend on the
            // caller's object.
            events_.push_back({std::string(name), core::json::to_text(payload)});
            changed_.notify_all();
        };
    }
    std::vector<CapturedEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<std::string> payloads(std::string_view name) const {
        std::vector<std::string> out;
        for (auto& event : events()) {
            if (event.name == name) out.push_back(event.payload);
        }
        return out;
    }
    bool wait_for(std::string_view name, std::size_t count, std::chrono::seconds timeout = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            std::size_t n = 0;
            for (auto& event : events_) n += event.name == name ? 1 : 0;
            return n >= count;
        });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<CapturedEvent> events_;
};

class TelemetrySink {
public:
    service::TrackEvent tracker() {
        return [this](service::TelemetryEvent event) {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
        };
    }
    std::vector<service::TelemetryEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<service::TelemetryEvent> events_;
};

// Moves the manual clock forward in small steps while the test runs, so
// retry waits of seconds pass in a few real milliseconds. Nothing in the
// tests depends on how fast.
class ClockDriver {
public:
    ClockDriver(ManualClock& clock, std::chrono::milliseconds step = std::chrono::milliseconds(250))
        : thread_([this, &clock, step] {
              while (!stop_.load()) {
                  // Time moves only while a timer is pending. With the default step, a wait of 2
                  // seconds takes 8 steps, or at least 1.6 ms of real sleep.
                  if (clock.pending_timers() > 0) clock.advance(step);
                  std::this_thread::sleep_for(std::chrono::microseconds(200));
              }
          }) {}
    ~ClockDriver() {
        // The flag has to be set before the join, or the loop would never end. The clock must
        // still exist here, since the thread uses it until it is joined.
        stop_.store(true);
        thread_.join();
    }

private:
    // Declared before thread_, so it is initialised before the new thread first reads it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

inline service::UploadEnv test_env(const core::Clock& clock, EventSink& events, TelemetrySink& telemetry) {
    service::UploadEnv env;
    env.emit = events.emitter();
    env.track_event = telemetry.tracker();
    env.clock = &clock;
    env.os_version = [] { return std::optional<std::string>("10.0.22631"); };
    env.classify_error = [](const core::Error& error, std::string_view fallback) {
        if (const auto* refusal = error.find<service::ApiRefusal>()) {
            // A 403 without a code of its own gives "recording_blocked" and "http_403"; a 500
            // gives "recording_failed" and "http_500".
            bool blocked = refusal->status == 401 || refusal->status == 403;
            return service::UploadErrorClass{blocked ? "recording_blocked" : "recording_failed",
                                             refusal->code.value_or(fmt::format("http_{}", refusal->status))};
        }
        return service::UploadErrorClass{"recording_failed", std::string(fallback)};
    };
    return env;
}

inline std::string pattern_bytes(std::size_t size, std::uint32_t seed = 7) {
    std::string out(size, '\0');
    std::uint32_t x = seed;
    for (auto& c : out) {
        x = x * 1664525u + 1013904223u;
        // The arithmetic wraps modulo 2^32, and the top byte is taken because the low bits of such
        // a generator repeat after short periods. Seed 7 gives 1025555898 first, so the first byte
        // is 61. The same seed always gives the same sequence, whatever the size.
        c = static_cast<char>(x >> 24);
    }
    return out;
}

inline void append_file(const std::filesystem::path& path, std::string_view bytes) {
    // Append mode creates a missing file and never touches earlier bytes. The stream closes on
    // return, so the bytes are visible to a reader from then on.
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace zolmi::test
