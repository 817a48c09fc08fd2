/*
 * Carries one local recording from hand-over to finished report. run_local_processing_thread calls
 * process_local_recording, which has transcribe_local_recording fill the transcript, then asks for
 * a moment plan, merges in gestures, extracts frames and announces "ready". Steps hand errors back
 * as results instead of reporting them, so a failure is recorded in one place, record_job_failure,
 * before the job slot is freed. The stages pass data on in memory and also save it as JSON in the
 * recording folder, which is what a retry and the failure report start from. The job's cancel flag
 * is looked at between stages and during service calls.
 */
#include "local/pipeline.hpp"

#include <cmath>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "core/json_detail.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/timer.hpp"
#include "local/arec.hpp"
#include "local/evidence.hpp"
#include "local/frames_stage.hpp"
#include "local/handover.hpp"
#include "local/local_media.hpp"
#include "local/local_ops.hpp"
#include "local/moment_merge.hpp"
#include "local/service_clients.hpp"
#include "local/service_links.hpp"
#include "platform/framework/plugins/store.hpp"
#include "local/json_numbers.hpp"
#include "local/local_store.hpp"
#include "local/read_short.hpp"

namespace zolmi::local {

namespace fs = std::filesystem;
using Json = core::json::Value;
using namespace std::chrono_literals;

bool load_open_local_arec(const fw::AppHandle& app) {
    auto store = fw::open_store(app, "settings.json");
    if (!store) return true;
    auto value = (*store)->get("open_local_arec");
    // A store that cannot be opened, a key that is absent and a value that is not a boolean all
    // give true. The value is read as a boolean only after its type is known.
    return !(value && value->is_boolean()) || value->get<bool>();
}

namespace {

core::Error cancelled() { return core::Error(std::string(kCancelled)); }

// Runs a service call on the shared runtime and waits for it from this
// thread, looking at the cancel flag at once and then every 200 ms; when the
// flag wins, the call is abandoned (its token fires) and the job is cancelled.
template <class T>
core::Result<T> run_service_call(const LocalJob& job, std::function<core::Result<T>(const core::CancelToken&)> call) {
    // Only this child is fired below when the cancel flag is seen; job.token itself is left alone
    // here.
    core::CancelToken token = job.token.child();
    // The task owns the call and its own copy of the token, because after a cancel this function
    // returns without joining it.
    auto task = core::spawn([call = std::move(call), token] { return call(token); });
    for (;;) {
        if (job.cancel->load()) {
            token.cancel();
            return core::fail(cancelled());
        }
        // An empty result means the 200 ms ran out, and the loop goes round again.
        if (auto joined = task.join_for(200ms)) {
            if (!*joined) return core::fail(std::move(joined->error()));
            // The flag may have been set during the last wait, so a success that arrives together
            // with a cancel is dropped. A failure has already been passed on as it is.
            if (job.cancel->load()) return core::fail(cancelled());
            return std::move(**joined);
        }
    }
}

// For the stages before the end: the closing false is the argument the "ready" status uses to say
// whether the path was copied to the clipboard.
core::Status status(const fw::AppHandle& app, const fs::path& folder, std::string_view stage, std::string_view message) {
    return write_local_status(app, folder, stage, message, false);
}

// Both errors go back without added context; write_failed_job_report still has to recognise an
// out-of-memory failure in them.
core::Result<Json> read_json_file(const fs::path& path) {
    auto text = read_recording_file(path, kRecordingJsonMaxBytes);
    if (!text) return core::fail(std::move(text.error()));
    return core::json::parse(*text);
}

// Cuts off fractions of a millisecond: 12.3456 s gives 12345. NaN, zero and negative lengths give
// 0. The upper test comes before the cast because converting a double that does not fit the
// integer type is undefined behaviour.
std::uint64_t seconds_to_ms(double seconds) {
    double ms = seconds * 1000.0;
    if (std::isnan(ms) || ms <= 0) return 0;
    if (ms >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(ms);
}

// The job's last word. When "failed" cannot be saved either (a full disk, a
// folder no longer writable), the front end and the log still learn how the
// job ended, from memory; otherwise the recording would look as if it were
// being processed for ever.
void record_failed_status(const fw::AppHandle& app, const fs::path& folder, const LocalJob& job,
                          const std::string& message) {
    auto written = write_local_status(app, folder, "failed", message, false);
    // Set whether or not the write succeeded, since the event below stands in for the file when it
    // did not.
    job.last_status_given->store(true);
    if (written) return;
    core::log::error(kTarget, "local processing failed and its status could not be saved",
                     {{"id", folder_id(folder)}, {"failure", message}, {"write_error", written.error().chain()}});
    // Even when the clock is what failed the write, the event goes (timed 0).
    emit_local_progress(app, local_status(folder, "failed", message, false, unix_now_ms().value_or(0)));
}

}  // namespace

// Fills transcript in place and saves it. through_ms is the mark of completed work: it moves to
// the full duration when transcription succeeds, when there is no audio track and when the
// recording is too long to send. It stays as it was after a failure, so a later run transcribes
// again instead of stopping at step 4.
core::Status transcribe_local_recording(const fw::AppHandle& app, const fs::path& folder, const LocalJob& job,
                                        const fs::path& video, Transcript& transcript, const fs::path& transcript_path) {
    const core::Clock& clock = *job.clock;
    // 1. Wait for the hand-over.
    while (!exists_no_follow(folder / "metadata.json")) {
        // The wait has no time limit. It ends when metadata.json appears, whose content
        // process_local_recording reads later, or when the flag is set.
        if (job.cancel->load()) {
            return core::fail(fmt::format("Local processing cancelled. Saved files remain on this {}.", kPcName));
        }
        core::sleep_for(1s, job.token, clock);
    }
    // 2.-3. Back to normal priority, then the duration.
    if (auto fg = run_local_op(app.desktop(), Json{{"op", "foreground"}}); !fg) return core::fail(std::move(fg.error()));
    auto probed = run_local_op(app.desktop(), Json{{"op", "duration"}, {"video", path_text(video)}});
    if (!probed) return core::fail(std::move(probed.error()));
    // An answer without a numeric "seconds" is not a failure; the duration stays 0. Step 4 then
    // never applies, and server_segments_to_timeline takes 0 to mean that the end is unknown and
    // does not clip.
    double seconds = 0;
    if (auto it = probed->find("seconds"); it != probed->end() && it->is_number()) seconds = it->get<double>();
    const std::uint64_t duration_ms = seconds_to_ms(seconds);

    // 4. Already transcribed.
    if (duration_ms > 0 && transcript.through_ms >= duration_ms) return {};
    // 5. Too long to send.
    if (static_cast<double>(duration_ms) / 1000.0 > 1800.0) {
        // Exactly 1800 s is still sent; 1800001 ms, which is 1800.001 s, ends here. The job goes
        // on with the gap noted in place of a transcript.
        transcript.gaps.push_back(fmt::format(
            "0 ms: Recording is longer than {} minutes, so no transcript was requested from Zolmi; the recorded audio "
            "is unchanged.",
            30));
        // Marks the recording as dealt with. Without this a retry would pass step 4 and add the
        // same gap a second time.
        transcript.through_ms = duration_ms;
        return write_json_atomically(transcript_path, to_json(transcript));
    }
    // 6.-7. The audio copy and the service.
    if (auto written = status(app, folder, "transcribing", "Preparing audio for transcription"); !written) return written;
    const fs::path audio = folder / "audio" / "recording.m4a";
    // From here on failures are collected in outcome instead of returned, because step 8 has to
    // remove the audio copy on each of these paths.
    core::Status outcome;
    auto copy = extract_transcription_audio(video, audio, folder / "cancelled");
    if (!copy) {
        outcome = core::fail(std::move(copy.error()));
    } else if (!*copy) {
        // A recording without sound is a valid result: the gap is noted, outcome stays good and
        // the job goes on.
        transcript.gaps.push_back("0 ms: No audio track captured.");
    } else if (auto written = status(app, folder, "transcribing",
                                     "Transcribing through Zolmi; the audio copy is deleted afterwards");
               !written) {
        outcome = written;
    } else {
        const ServiceLinks links = service_links(app);
        // The length of the audio copy itself goes to the service, taken out as a plain number so
        // that the task does not refer back to copy.
        const double copy_seconds = (*copy)->duration_seconds;
        auto result = run_service_call<ServerResult>(job, [links, audio, copy_seconds, &clock](const core::CancelToken& token) {
            return transcribe_on_server(links, audio, copy_seconds, token, clock);
        });
        if (!result) {
            outcome = core::fail(std::move(result.error()));
        } else {
            // Silence is recorded as a gap too, so that a reader of the transcript can tell it
            // from a transcription that never took place.
            if (result->segments.empty()) {
                transcript.gaps.push_back("0 ms: Zolmi detected no speech; the recorded audio is unchanged.");
            }
            for (Json& segment : server_segments_to_timeline(result->segments, duration_ms)) {
                transcript.segments.push_back(std::move(segment));
            }
        }
    }
    // 8. The audio copy never stays.
    if (auto confined = open_recording_folder(folder)) (void)confined->remove_file(fs::path("audio") / "recording.m4a");
    // 9.
    if (!outcome) return outcome;
    // Reached only with a good outcome, after the audio copy has been dealt with.
    transcript.through_ms = duration_ms;
    return write_json_atomically(transcript_path, to_json(transcript));
}

// Runs the stages in order and returns at the first failure, with one exception: a failed moment
// plan is kept aside while gestures, sample moments and frames are still produced. It then ends as
// a failure whose cause is SelectionUnavailable, which record_job_failure treats differently from
// the rest.
core::Status process_local_recording(const fw::AppHandle& app, const fs::path& folder, const LocalJob& job) {
    const core::Clock& clock = *job.clock;
    // Lowers the priority while the capture may still be running; transcribe_local_recording sends
    // the matching "foreground" once the hand-over is there.
    if (auto bg = run_local_op(app.desktop(), Json{{"op", "background"}}); !bg) return core::fail(std::move(bg.error()));
    auto confined = open_recording_folder(folder);
    if (!confined) return core::fail(std::move(confined.error()));
    for (const char* name : {"audio", "frames"}) {
        if (auto made = confined->create_dirs(name); !made) return made;
    }
    const fs::path transcript_path = folder / "transcript.json";
    Transcript transcript;
    // A transcript saved by an earlier run is taken up again, and its through_ms decides whether
    // the service is asked at all. One that exists but cannot be read or parsed ends the job
    // instead of being replaced by an empty one.
    if (exists_no_follow(transcript_path)) {
        auto text = read_recording_file(transcript_path, kRecordingJsonMaxBytes);
        if (!text) return core::fail(std::move(text.error()));
        auto parsed = parse_transcript(*text);
        if (!parsed) return core::fail(std::move(parsed.error()));
        transcript = std::move(*parsed);
    }
    if (auto written = status(app, folder, "transcribing",
                              "Waiting for the recording to finish, then transcribing through Zolmi");
        !written) {
        return written;
    }
    if (auto transcribed = transcribe_local_recording(app, folder, job, folder / "recording.mp4", transcript,
                                                      transcript_path);
        !transcribed) {
        return transcribed;
    }
    if (auto saved = write_json_atomically(transcript_path, to_json(transcript)); !saved) return saved;
    auto metadata = read_json_file(folder / "metadata.json");
    if (!metadata) return core::fail(std::move(metadata.error()));
    // The duration in the metadata wins over the transcript's when it is an unsigned integer: with
    // through_ms 61000 and duration_ms 60500, the stages below work with 60500.
    std::uint64_t duration_ms = transcript.through_ms;
    if (metadata->is_object()) {
        if (auto it = metadata->find("duration_ms"); it != metadata->end() && is_u64(*it)) {
            duration_ms = it->get<std::uint64_t>();
        }
    }
    auto sidecar = read_cursor_sidecar(folder);
    if (!sidecar) return core::fail(std::move(sidecar.error()));
    // A first report without frames, marked as waiting for selection, is written before the
    // service is asked, so the transcript is already in a report if a later stage stops.
    if (auto report = write_arec(folder, *metadata, transcript, *sidecar, {}, kArecSelectionPending); !report) {
        return report;
    }
    if (job.cancel->load()) return core::fail(cancelled());
    if (auto written = status(app, folder, "selecting", "Selecting moments from text and interactions only"); !written) {
        return written;
    }
    const ServiceLinks links = service_links(app);
    // App and folder are captured by value because this runs inside the service task, not on this
    // thread.
    RetryStatusWriter retry = [app, folder](const std::string& message) {
        (void)write_local_status(app, folder, "selecting", message, false);  // a failed retry note is of no consequence
    };
    // Transcript and sidecar are copied into the call for the same reason as above: after a cancel
    // the task can still be at work when this function has returned.
    auto plan = run_service_call<std::vector<Moment>>(
        job, [links, transcript, sidecar = *sidecar, duration_ms, retry, &clock](const core::CancelToken& token) {
            return select_moments_on_server(links, transcript, sidecar, duration_ms, retry, token, clock);
        });
    // run_service_call hands back a cancel as an ordinary error. It has to be sorted out here, or
    // it would be taken for a missing plan and the job would carry on with sample moments.
    if (job.cancel->load()) return core::fail(cancelled());

    // plan itself is left untouched, since its success or failure is asked about several times
    // further down.
    std::vector<Moment> moments = plan ? *plan : std::vector<Moment>{};
    auto spans = collect_interaction_evidence(*sidecar, duration_ms, job.cancel.get());
    // The collector was given the flag as well, so its spans are used only once the flag is seen
    // to be still clear.
    if (job.cancel->load()) return core::fail(cancelled());
    std::size_t added = merge_gesture_moments(moments, spans, transcript, duration_ms);
    if (added > 0 || !plan) {
        core::log::info(kTarget, "local gesture guarantee added moments the plan did not cover",
                        {{"gestures", spans.size()}, {"added", added}, {"plan_available", plan.has_value()}});
    }
    // Samples are added whenever the plan failed, even if gestures gave some moments, and also
    // when a good plan and the gestures together gave none.
    if (!plan || moments.empty()) {
        for (Moment& sample : overview_sample_moments(std::min(transcript.through_ms, duration_ms))) {
            // A moment already present keeps its place: if a gesture stands at 5000 and a sample
            // falls on 5000 too, the gesture stays and the sample is dropped.
            bool taken = std::any_of(moments.begin(), moments.end(),
                                     [&](const Moment& m) { return m.timestamp_ms == sample.timestamp_ms; });
            if (!taken) moments.push_back(std::move(sample));
        }
        // The samples were appended at the end, so time order has to be restored before the list
        // is saved and frames are taken.
        std::stable_sort(moments.begin(), moments.end(),
                         [](const Moment& a, const Moment& b) { return a.timestamp_ms < b.timestamp_ms; });
    }
    if (auto saved = write_json_atomically(folder / "moments.json", moments_to_json(moments)); !saved) return saved;
    if (auto written = status(app, folder, "extracting", "Extracting frames locally"); !written) return written;
    if (auto frames = extract_moment_frames(app, folder, *metadata, transcript, *sidecar, moments, *job.cancel,
                                            plan.has_value());
        !frames) {
        return frames;
    }
    if (plan) {
        // A failed clipboard copy does not fail the job; it only changes the message and the flag
        // in the status.
        const bool copied = copy_arec_path_to_clipboard(app, folder);
        auto ready = write_local_status(app, folder, "ready",
                                        copied ? "Local AREC is ready; its path is on the clipboard"
                                               : "Local AREC is ready; copy its path from Zolmi to hand it to an agent",
                                        copied);
        if (!ready) return ready;
        // Comes after the "ready" status has been saved, so the viewer is not scheduled for a job
        // whose last status is missing.
        if (load_open_local_arec(app)) schedule_local_viewer_open(app, folder);
        return {};
    }
    std::string text = plan.error().chain();
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    std::string message = text + " The transcript and highlight frames are saved; Retry adds spoken references and clicks.";
    // The text is kept apart from the message in a typed cause, which record_job_failure looks for
    // by type instead of comparing words.
    return core::fail(core::Error::with_cause(std::move(message), SelectionUnavailable{text}));
}

core::Status write_failed_job_report(const fs::path& folder) {
    // Tells a document that memory did not suffice for from one that is absent or broken. Each
    // read below is tested with it before the code falls back to leaving the document out.
    const auto ran_short = [](const auto& result) { return !result && core::json::is_out_of_memory(result.error()); };
    auto metadata = read_json_file(folder / "metadata.json");
    if (ran_short(metadata)) return core::fail(memory_ran_short("metadata.json"));
    // Without metadata there is nothing to build a report on, and this counts as success.
    if (!metadata) return {};
    auto transcript = read_saved_transcript(folder);
    if (ran_short(transcript)) return core::fail(memory_ran_short("transcript.json"));
    auto sidecar = read_cursor_sidecar(folder);
    if (ran_short(sidecar)) return core::fail(memory_ran_short("recording.cursor.json"));
    auto frames = read_json_file(folder / "frames.json");
    if (ran_short(frames)) return core::fail(memory_ran_short("frames.json"));
    std::vector<Json> entries;
    if (frames && frames->is_array()) {
        for (const Json& entry : *frames) entries.push_back(entry);
    }
    // What could not be read is passed on as empty: a blank transcript, a null sidecar and no
    // frame entries.
    return write_arec(folder, *metadata, transcript ? *transcript : Transcript{}, sidecar ? *sidecar : Json(nullptr),
                      entries, kArecProcessingFailed);
}

namespace {

// What a failed job leaves: its diagnostic, the partial report and the
// "failed" status.
void record_job_failure(const fw::AppHandle& app, const fs::path& folder, const LocalJob& job,
                        const core::Error& failure) {
    // This one answer selects the kind of diagnostic, whether a failure report is written and
    // whether the message points to the diagnostic file.
    const bool selection_unavailable = failure.find<SelectionUnavailable>() != nullptr;
    const fs::path diagnostic = folder / "processing-diagnostic.json";
    // A cancelled job leaves an existing diagnostic in place, so the cancel does not overwrite
    // what was recorded earlier. With no such file, the cancel is written like other failures.
    if (!(job.cancel->load() && exists_no_follow(diagnostic))) {
        auto written = write_processing_diagnostic(folder, selection_unavailable ? kMomentSelectionFailed : kProcessingFailed,
                                                   failure);
        // Failing to save the diagnostic or the report is logged and no more, because the "failed"
        // status at the end must still be given.
        if (!written) {
            core::log::warn(kTarget,
                            fmt::format("local failure diagnostic could not be saved: {}", written.error().chain()));
        }
    }
    std::string message = failure.chain();
    // A job that lacked only the plan has its transcript, moments and frames on disk and is not
    // given the processing-failed report.
    if (!selection_unavailable) {
        if (auto report = write_failed_job_report(folder); !report) {
            core::log::warn(kTarget, fmt::format("local failure report could not be saved: {}", report.error().chain()));
        }
        auto confined = open_recording_folder(folder);
        // The check uses the bare file name, relative to the opened folder. If the folder could
        // not be opened, its error takes the place of the metadata and the hint is left out.
        auto meta = confined ? confined->metadata(diagnostic.filename())
                             : core::Result<core::Metadata>(core::fail(confined.error()));
        if (meta && meta->kind == core::FileKind::File) {
            while (!message.empty() && message.back() == '.') message.pop_back();
            // Final full stops were removed first, so "Disk is full." becomes "Disk is full. Open
            // the recording folder ..." with a single one.
            message += ". Open the recording folder for processing-diagnostic.json.";
        }
    }
    record_failed_status(app, folder, job, message);
}

}  // namespace

void run_local_processing_thread(fw::AppHandle app, fs::path folder, LocalJob job, std::shared_ptr<LocalState> state) {
    core::Status outcome;
    // An exception that left the thread's function would end the whole process, so it is turned
    // into an ordinary failure and recorded like one.
    try {
        outcome = process_local_recording(app, folder, job);
    } catch (const std::exception& e) {
        outcome = core::fail(std::string("local processing stopped: ") + e.what());
    }
    if (!outcome) {
        // A job stopped because its recording failed ends with that failure.
        std::optional<core::Error> reason;
        {
            // The lock covers just the copy; writing the failure to disk happens after it is
            // released.
            std::lock_guard lock(job.end_reason->mutex);
            reason = job.end_reason->failure;
        }
        // The reason set from outside replaces what the job itself returned, which would often be
        // no more than the cancelled message.
        if (reason) outcome = core::fail(std::move(*reason));
        try {
            record_job_failure(app, folder, job, outcome.error());
        } catch (const std::exception& e) {
            // Even then the slot is freed below: a job that keeps it blocks
            // every later one and leaves its recording "in processing".
            core::log::error(kTarget, "local processing failure could not be recorded",
                             {{"id", folder_id(folder)}, {"error", e.what()}});
        }
    }
    {
        // The slot is emptied before busy is cleared. In the other order, code that sees busy as
        // false could still find the old job in the slot.
        std::lock_guard lock(state->job_mutex);
        state->job.reset();
    }
    state->busy.store(false);
}

}  // namespace zolmi::local
