// What the program is for, shown as a person would use it from the panel:
// zolmi-desktop runs on the default simulated desktop against a fake Zolmi
// service on loopback; this program plays the panel (commands over the
// front-end bridge) and the person's browser (the sign-in page). It signs
// in, lists the sources, records the primary display with microphone and
// system sound for a few seconds, stops, and shows what came out: the local
// recording's folder and its processing, or (with --upload) the share link.
//
//     zolmi-demo            a local recording
//     zolmi-demo --upload   an instant recording streamed to the service

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/cancel.hpp"
#include "core/http.hpp"
#include "core/process.hpp"
#include "support/app_child.hpp"
#include "support/fake_auth.hpp"
#include "support/fake_local.hpp"
#include "support/fake_service.hpp"
#include "support/fake_upload.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using zolmi::test::AppChild;

// Counted from the answer to start_recording, so the time that command takes to answer is not part
// of it.
constexpr auto kRecordFor = 4s;

// Turns the single stream of lines from the program into two: answers, matched by id, and
// everything else, kept in arrival order. Without the buffer, an event that arrives while a
// command waits for its answer would be lost.
class Panel {
public:
    explicit Panel(AppChild& app) : app_(app) {}

    // Takes the message by value because it adds the id to it. Blocks until the answer with that
    // id arrives, and throws when the program goes quiet.
    json call(json message) {
        message["id"] = ++id_;
        app_.send(message);
        while (true) {
            // The 120 seconds apply to each line, not to the whole call, so a program that keeps
            // sending events can hold a call longer than that.
            auto line = app_.next(120s);
            if (line.is_null()) throw std::runtime_error("the program stopped answering");
            if (line.contains("id") && line["id"] == id_) return line;
            // Events are not handled here; next_event hands them out later, oldest first.
            pending_.push_back(std::move(line));
        }
    }
    json command(std::string name, json args = json::object()) {
        return call({{"cmd", std::move(name)}, {"args", std::move(args)}});
    }
    // Goes through the same id counter and the same wait as command, but under the key "sim",
    // which addresses the simulated desktop instead of the program's commands.
    json sim(std::string verb, json args = json::object()) {
        return call({{"sim", std::move(verb)}, {"args", std::move(args)}});
    }
    // The next event line (already read ones first), or null after `limit`.
    json next_event(std::chrono::seconds limit) {
        // Buffered lines are older than anything still unread, so taking them first keeps the
        // order. They come back at once; the limit counts only for a fresh read.
        if (!pending_.empty()) {
            json line = std::move(pending_.front());
            pending_.erase(pending_.begin());
            return line;
        }
        return app_.next(limit);
    }

private:
    // A reference, so the child must outlive the panel; run declares the child first for that
    // reason.
    AppChild& app_;
    // Raised before use, so the first message carries 1 and no two messages of one panel share an
    // id.
    int id_ = 0;
    std::vector<json> pending_;
};

// An answer without "ok" counts as a failure, and its "err" value goes into the exception text.
// The result is JSON text, so a string keeps its quotes; callers that want the bare string read it
// from the answer.
std::string ok_or_throw(const json& answer, std::string_view what) {
    if (!answer.contains("ok")) throw std::runtime_error(fmt::format("{} failed: {}", what, answer.value("err", json()).dump()));
    return answer["ok"].dump();
}

// Every part is cut off, not rounded: 83456 ms gives 1 minute, 83 % 60 = 23 seconds and 456 / 100
// = 4 tenths, so "01:23.4".
std::string clock_text(std::uint64_t ms) { return fmt::format("{:02}:{:02}.{}", ms / 60000, (ms / 1000) % 60, (ms % 1000) / 100); }

// Units are powers of 1024 and the unit is chosen before rounding: 1536 gives "1.5 KB", while
// 1048575, one byte short of a megabyte, gives "1024.0 KB".
std::string size_text(std::uint64_t bytes) {
    if (bytes >= 1024 * 1024) return fmt::format("{:.1f} MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    if (bytes >= 1024) return fmt::format("{:.1f} KB", static_cast<double>(bytes) / 1024.0);
    return fmt::format("{} B", bytes);
}

// "4.1 s, h264 1920x1080, aac 48000 Hz stereo"
std::string mp4_summary(const std::filesystem::path& file) {
    zolmi::core::ProcessCommand command;
    command.program = "ffprobe";
    command.args = {"-v", "error", "-show_entries",
                    "format=duration:stream=codec_type,codec_name,width,height,sample_rate,channels", "-of", "json",
                    file.string()};
    auto out = zolmi::core::run_process(command);
    // A missing or failing ffprobe only changes the text shown, so the demo still finishes without
    // it.
    if (!out || !out->status.success()) return "ffprobe could not read it";
    auto probed = json::parse(out->standard_output);
    // ffprobe writes the duration as a JSON string, as it does the sample rate below, while width,
    // height and channels are numbers; hence the different conversions.
    std::string text = fmt::format("{:.1f} s", std::stod(probed["format"].value("duration", "0")));
    for (const auto& stream : probed["streams"]) {
        if (stream["codec_type"] == "video") {
            text += fmt::format(", {} {}x{}", stream["codec_name"].get<std::string>(), stream["width"].get<int>(),
                                stream["height"].get<int>());
        } else if (stream["codec_type"] == "audio") {
            text += fmt::format(", {} {} Hz {} channels", stream["codec_name"].get<std::string>(),
                                stream["sample_rate"].get<std::string>(), stream["channels"].get<int>());
        }
    }
    return text;
}

// Plays both sides of the sign-in: the panel starts it, then an HTTP client takes the browser's
// place, fetches the opened page and hands the link it gets back to the program. Returns only once
// the program itself reports a signed-in state.
void sign_in(Panel& panel, zolmi::test::FakeService& service) {
    std::cout << "Signing in through the browser\n";
    ok_or_throw(panel.command("begin_sign_in"), "begin_sign_in");
    const auto opened = panel.sim("opened_urls")["ok"];
    // An answer without "ok" yields null here, so this check catches a refused request as well as
    // an empty list.
    if (!opened.is_array() || opened.empty()) throw std::runtime_error("the program opened no sign-in page");
    // The last address is the one just opened. The lines printed for it and for the link stop at
    // the question mark, which keeps the challenge, code and state out of the output.
    const std::string page = opened.back();
    std::cout << "  the program opened " << page.substr(0, page.find('?')) << "?...\n";
    // The browser: load the page, which sends it on to the program's link.
    auto client = zolmi::core::http::Client::build();
    if (!client) throw std::runtime_error(client.error().chain());
    auto answer = client->send(zolmi::core::http::Request::get(page), zolmi::core::CancelToken());
    if (!answer || !answer->is_success()) throw std::runtime_error("the sign-in page did not load");
    const std::string link = answer->text(zolmi::core::http::kJsonAnswerMaxBytes).value_or("");
    std::cout << "  the browser came back with " << link.substr(0, link.find('?')) << "?code=...&state=...\n";
    panel.sim("deep_link", {{"args", {link}}});
    while (true) {
        // A state change that arrived while the deep_link call was waiting is in the panel's
        // buffer, so it is still seen here. The 30 seconds restart with each event.
        auto event = panel.next_event(30s);
        if (event.is_null()) throw std::runtime_error("the sign-in did not complete");
        if (event.value("event", "") != "auth-state-changed") continue;
        const auto& payload = event["payload"];
        // A change that still says signed out does not end the wait.
        if (payload.value("signed_in", false)) {
            std::cout << "  signed in as " << payload["user"].value("email", "?") << "\n";
            return;
        }
    }
    (void)service;
}

void list_sources(Panel& panel) {
    std::cout << "Sources\n";
    auto sources = panel.command("list_capture_sources");
    if (sources.contains("ok")) {
        for (const auto& display : sources["ok"].value("displays", json::array())) {
            std::cout << fmt::format("  display {}: {} ({}x{})\n", display.value("id", 0), display.value("name", ""),
                                     display.value("width", 0), display.value("height", 0));
        }
        for (const auto& window : sources["ok"].value("windows", json::array())) {
            std::cout << fmt::format("  window {}: {} - {}\n", window.value("id", 0), window.value("app_name", ""),
                                     window.value("title", ""));
        }
    } else {
        // The panel's source list is not served by this build; the desktop's monitors stand in.
        for (const auto& monitor : panel.sim("monitors").value("ok", json::array())) {
            std::cout << fmt::format("  display: {} ({}x{}{})\n", monitor.value("friendly_name", ""),
                                     monitor.value("width", 0), monitor.value("height", 0),
                                     monitor.value("primary", false) ? ", primary" : "");
        }
    }
    auto microphones = panel.command("list_audio_input_devices");
    for (const auto& device : microphones.value("ok", json::array())) {
        std::cout << "  microphone: " << device.value("name", "") << (device.value("is_default", false) ? " (default)" : "")
                  << "\n";
    }
}

// Sets up the service and its scripted answers before the program starts, then drives one
// recording from sign-in to result. The order matters: the child needs the service's address on
// its command line, and the recording comes after the sign-in.
int run(bool upload) {
    // The program's folders stay after the demo, so its files can be looked at.
    std::string home_template = (std::filesystem::temp_directory_path() / "zolmi-demo-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs a writable string, and
    // home_template holds the real folder name only after this call.
    if (::mkdtemp(home_template.data()) == nullptr) throw std::runtime_error("could not make a folder for the demo");
    const std::filesystem::path home = home_template;
    zolmi::test::FakeService service;
    zolmi::test::FakeAuth auth(service);
    zolmi::test::FakeUpload raw_upload(service);
    zolmi::test::FakeLocal local_processing(service);
    // The first two status requests answer "queued" and "active"; later ones answer "completed"
    // with one segment from 0.0 to 2.5 seconds.
    local_processing.script_job({"queued", "active"},
                                zolmi::test::FakeLocal::result({{0.0, 2.5, "This is the simulated microphone."}}));
    std::cout << "Zolmi desktop on the default simulated desktop; fake Zolmi service on " << service.origin() << "\n";
    const auto log = home / "zolmi-desktop.log";
    std::cout << "Its data and log: " << home.string() << "\n";
    // Declared after the service and its fakes, so it is destroyed before them and never outlives
    // the endpoints it calls. The environment keeps its files in the demo's folder; mkdtemp makes
    // that folder private to the user, as the XDG rules ask of a runtime directory.
    AppChild app({"--bridge=stdio", "--service-origin=" + service.origin()},
                 {{"HOME", (home / "home").string()},
                  {"XDG_DATA_HOME", (home / "data").string()},
                  {"XDG_RUNTIME_DIR", home.string()}},
                 log);
    Panel panel(app);
    sign_in(panel, service);
    list_sources(panel);

    const char* mode = upload ? "instant" : "local";
    std::cout << fmt::format("Recording the primary display with microphone and system sound ({} mode)\n", mode);
    auto started = panel.command("start_recording", {{"mode", mode},
                                                     {"countdownSeconds", 3},
                                                     {"audio", {{"includeMic", true}, {"includeSystemAudio", true}}}});
    std::string id = ok_or_throw(started, "start_recording");
    std::cout << "  recording " << started["ok"].get<std::string>() << "\n";
    const auto until = std::chrono::steady_clock::now() + kRecordFor;
    std::uint64_t last_second = 0;
    while (std::chrono::steady_clock::now() < until) {
        auto event = panel.next_event(1s);
        if (event.value("event", "") != "recording-state-changed") continue;
        const auto& state = event["payload"];
        // Other phases have no running clock to show, and elapsed_ms is checked because it may
        // hold something other than a number.
        if (state["phase"] != "recording" || !state["elapsed_ms"].is_number()) continue;
        const std::uint64_t elapsed = state["elapsed_ms"];
        // Prints about one line a second: after 1200 ms, 1700 is skipped and 2100 is shown. Below
        // 1000 the test lets events through, since last_second starts at 0 and would otherwise
        // hide the first second.
        if (elapsed / 1000 == last_second && elapsed >= 1000) continue;
        last_second = elapsed / 1000;
        std::cout << fmt::format("  {}  {}\n", clock_text(elapsed), size_text(state.value("bytes_written", 0ULL)));
    }

    std::cout << "Stopping\n";
    auto stopped = panel.command("stop_recording");
    // Checked before the fields below are read, since a refusal carries no file path, duration or
    // size.
    ok_or_throw(stopped, "stop_recording");
    const std::filesystem::path file = stopped["ok"]["file_path"].get<std::string>();
    std::cout << fmt::format("  {} recorded, {}\n", clock_text(stopped["ok"]["duration_ms"]),
                             size_text(stopped["ok"]["bytes"]));

    // The upload run ends here with the link; the processing loop and the folder listing belong to
    // the local mode.
    if (upload) {
        auto link = panel.command("get_last_share_link");
        std::cout << "Share link: " << link["ok"].value("url", "(none)") << "\n";
        return 0;
    }

    std::cout << "Local processing\n";
    std::string stage;
    // Any of the three final stages ends the loop, and the folder is listed after each of them.
    // Progress sent before stop_recording answered is read first, from the panel's buffer.
    while (stage != "ready" && stage != "failed" && stage != "cancelled") {
        auto event = panel.next_event(120s);
        // Two minutes of silence end the wait without an error, so whatever is already in the
        // folder is still shown.
        if (event.is_null()) {
            std::cout << "  (no more progress)\n";
            break;
        }
        if (event.value("event", "") != "local-recording-progress") continue;
        stage = event["payload"].value("stage", "");
        std::cout << "  " << stage << ": " << event["payload"].value("message", "") << "\n";
    }
    const auto folder = file.parent_path();
    std::cout << "Recording folder " << folder.string() << "\n";
    // The iterator gives entries in no fixed order, so the listing can differ between runs.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::cout << fmt::format("  {:<28} {}\n", entry.path().filename().string(),
                                 entry.is_regular_file() ? size_text(entry.file_size()) : "folder");
    }
    std::cout << "recording.mp4: " << mp4_summary(file) << "\n";
    std::cout << "Agent report: " << (folder / "recording.arec").string() << "\n";
    return 0;
}

}  // namespace

// Exits with 0 after a full run, 1 when a step threw and 2 for an unknown argument, which is
// refused before anything is started.
int main(int argc, char** argv) {
    bool upload = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--upload") {
            upload = true;
        } else {
            std::cerr << "usage: zolmi-demo [--upload]\n";
            return 2;
        }
    }
    // Catching here guarantees that the stack unwinds, so the child process object and the fake
    // service are destroyed before the exit.
    try {
        return run(upload);
    } catch (const std::exception& e) {
        std::cerr << "demo failed: " << e.what() << "\n";
        return 1;
    }
}
