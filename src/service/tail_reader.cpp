// The tail pump: cuts the growing recording file into parts every 250 ms and
// receives the upload's Finish and Abort signals.

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/select.hpp"
#include "core/timer.hpp"
#include "service/upload_shared.hpp"

namespace zolmi::service {

namespace {

// Closes the descriptor when the read ends.
struct FileDescriptor {
    // A negative value means there is nothing to close, so the result of a failed open can be
    // stored first and tested afterwards. Keep a single owner: a copy would close the same
    // descriptor again.
    int fd = -1;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// A read may return less than asked: for 10 bytes it may give 4, then 6, and `done` places the
// second piece after the first. An interrupted call is repeated without losing progress.
core::Status read_exactly(int fd, std::uint8_t* out, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        ssize_t n = ::read(fd, out + done, count - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return core::fail(core::io_error(errno));
        }
        // Zero means the file ended early, for instance because it was cut after its size was
        // taken.
        if (n == 0) return core::fail(core::io_error(core::IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Ends the upload locally: the flag, the wake-up, the workers, then the
// abort request on the service.
core::Status abort_locally(const std::shared_ptr<UploadShared>& shared, PartsSender& parts, core::Task<void>& uploader) {
    shared->abort.cancel();
    shared->wake.notify_waiters();
    // Must precede the join: a worker waiting for more parts may need the queue closed before it
    // can end.
    parts.reset();
    if (uploader.valid()) (void)uploader.join();
    // Sent after the join, so the workers have stopped before the service is told to drop the
    // upload.
    return abort_on_service_once(*shared);
}

}  // namespace

// The first caller sends the request and later callers get success at once. The flag is set before
// sending, so a failed request is not repeated.
core::Status abort_on_service_once(UploadShared& shared) {
    if (shared.abort_sent.exchange(true)) return {};
    // Copies both values out under the state's lock, so the network request runs without it.
    auto [recording_id, upload_token] =
        shared.with_state([](const UploadState& state) { return std::pair(state.recording_id, state.upload_token); });
    return abort_streaming_upload(shared.client, shared.origin, shared.token, recording_id, upload_token);
}

void abort_unfinished_on_service(UploadShared& shared) {
    if (shared.with_state([](const UploadState& state) { return state.status == UploadStatus::Completed; })) return;
    if (auto aborted = abort_on_service_once(shared); !aborted) {
        core::log::error(kUploadLogTarget, fmt::format("failed to abort raw streaming upload: {}", aborted.error().chain()));
    }
}

// Queues the bytes from `offset` to the size seen at entry; bytes written meanwhile wait for the
// next call. With a maximum of 8 and a minimum of 5, for illustration, 18 new bytes give parts of
// 8 and 8 and leave 2 for later, or a third part of 2 when `finished` is set.
core::Status read_upload_tail(const std::filesystem::path& path, std::uint64_t& offset, UploadShared& shared,
                              PartsSender& parts, bool finished) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        // A file that does not exist yet counts as having no new bytes.
        if (errno == ENOENT) return {};
        return core::fail(core::io_error(errno).context("stat recording file"));
    }
    auto size = static_cast<std::uint64_t>(info.st_size);
    // Also covers a file shorter than `offset`, where the unsigned subtraction below would wrap
    // around.
    if (size <= offset) return {};
    std::uint64_t available = size - offset;
    if (available < kMinRunningPartBytes && !finished) return {};

    FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return core::fail(core::io_error(errno).context("open recording file for tail read"));
    // One seek is enough, as each read moves the position on to the next part.
    if (::lseek(file.fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        return core::fail(core::io_error(errno).context("seek recording file"));
    }
    for (;;) {
        if (available == 0) return {};
        // Checked before each part, so a cancel stops the queueing without waiting for the whole
        // tail.
        if (shared.aborted()) return {};
        if (available < kMinRunningPartBytes && !finished) return {};
        std::uint64_t n = std::min(available, kMaxPartBytes);
        auto bytes = std::make_shared<core::http::Bytes>(n);
        if (auto read = read_exactly(file.fd, bytes->data(), n); !read) {
            return core::fail(std::move(read.error()).context("read recording file slice"));
        }
        // Counted only after the read succeeded, so a failed read leaves no gap in the part
        // numbers.
        std::uint64_t part_number = shared.with_state([](UploadState& state) { return ++state.parts_enqueued; });
        if (!parts.send(UploadPart{std::move(bytes), part_number})) {
            // No worker is left to take it: the upload cannot be whole.
            std::string text = fmt::format("part {} could not be queued: no upload worker is left", part_number);
            record_upload_failure_text(shared, text);
            return core::fail(std::move(text));
        }
        // Moves only once the part is queued, so after a failed read the next call starts at the
        // same byte.
        offset += n;
        available -= n;
    }
}

// Owns the read offset, the queue's sender and the worker task until a signal ends the loop. Ticks
// and signals are handled on this one thread, so no tick reads the file during a finish or an
// abort.
void pump_upload_tail(std::shared_ptr<UploadShared> shared, core::Receiver<UploadSignal> control, PartsSender parts,
                      core::Task<void> uploader) {
    std::uint64_t offset = 0;
    core::Interval ticker(kTailTick, core::Interval::FirstTick::at_once, shared->clock());
    for (;;) {
        // The result is the position in this list: 0 for the ticker, 1 for the control channel.
        std::size_t branch = core::select_unbiased({&ticker, &control});
        if (branch == 0) {
            ticker.tick();
            // Keeps looping after a cancel, because the Finish or Abort signal still has to be
            // received and answered.
            if (shared->aborted()) continue;
            // A failed read is only logged; the next tick tries again from the unmoved offset.
            if (auto read = read_upload_tail(shared->path, offset, *shared, parts, false); !read) {
                core::log::warn(kUploadLogTarget, fmt::format("upload tail pump error: {}", read.error().chain()));
            }
            continue;
        }
        auto signal = control.try_recv();
        if (!signal) {
            // Every control that could signal is gone: cancel quietly.
            (void)abort_locally(shared, parts, uploader);
            return;
        }
        if (auto* finish = std::get_if<FinishSignal>(&*signal)) {
            // Hands over the sender and the workers for good, along with the offset, so the last
            // read continues where the ticks stopped.
            auto result = finish_streaming_upload(shared, offset, std::move(parts), std::move(uploader));
            // A cancel that ended the finish (a slow complete, finalize, a part
            // still going) leaves the upload open on the service otherwise.
            if (!result && shared->aborted()) abort_unfinished_on_service(*shared);
            (void)finish->reply.send(std::move(result));
            return;
        }
        auto& abort = std::get<AbortSignal>(*signal);
        // The flag, the status and the progress event come before `abort_locally`, which can block
        // on the workers and the service, so the front end hears of the abort first.
        shared->abort.cancel();
        shared->with_state([](UploadState& state) { state.status = UploadStatus::Aborted; });
        emit_upload_progress(*shared);
        // A refused abort request is only logged: the upload has ended locally, and the reply
        // below reports success either way.
        if (auto aborted = abort_locally(shared, parts, uploader); !aborted) {
            core::log::error(kUploadLogTarget,
                             fmt::format("failed to abort raw streaming upload: {}", aborted.error().chain()));
        }
        (void)abort.reply.send(core::Status{});
        return;
    }
}

}  // namespace zolmi::service
