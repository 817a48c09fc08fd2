// The fake Zolmi service as a program of its own, for trying the desktop
// program by hand (scripts/run) and for reproducing races with the service:
// serves every endpoint the test fakes know on a loopback port, prints its
// origin as the first line of standard output, and runs until standard input
// closes or it is told to stop (SIGINT, SIGTERM).
//
//     zolmi-fake-service
//     http://127.0.0.1:40123
//     zolmi-desktop --bridge=stdio --service-origin=http://127.0.0.1:40123
//
// Standard input takes one command a line; each is answered with one line:
//   delay <path> <ms>     every request of that path waits <ms> before its answer
//   fail <path> <status>  every request of that path is answered <status>
//   clear                 forgets every delay and failure
//   requests              the requests received so far, as a JSON array of
//                         {"method","path","query","body"} (multipart bodies empty)
// A path may hold ":name" segments that match any one segment
// ("/api/videos/:id"). Answers: "ok", the JSON array, or "error: ...".

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include <nlohmann/json.hpp>

#include "support/fake_auth.hpp"
#include "support/fake_local.hpp"
#include "support/fake_releases.hpp"
#include "support/fake_screenshots.hpp"
#include "support/fake_service.hpp"
#include "support/fake_studio.hpp"
#include "support/fake_upload.hpp"

namespace {

using zolmi::test::FakeService;

// The endpoint sets served; a new set is one line here.
template <class Fake>
std::shared_ptr<void> serve(FakeService& service) {
    return std::make_shared<Fake>(service);
}
const std::vector<std::function<std::shared_ptr<void>(FakeService&)>> kEndpointSets = {
    serve<zolmi::test::FakeAuth>,    // sign-in and analytics
    serve<zolmi::test::FakeUpload>,  // raw upload: initiate, chunk, finalize, complete, abort, cursor
    serve<zolmi::test::FakeLocal>,   // local processing: transcript ticket, storage, job, moments
    serve<zolmi::test::FakeStudio>,  // studio: share status and the studio endpoints
    serve<zolmi::test::FakeReleases>,  // releases: policy, updater manifest, package download
    serve<zolmi::test::FakeScreenshots>,  // screenshots: create, replace, delete
};

std::optional<long> number(const std::string& text) {
    long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
    return value;
}

// One command line; its answer line.
std::string run_command(FakeService& service, const std::string& line) {
    std::istringstream words(line);
    std::string verb;
    std::string path;
    std::string amount;
    std::string extra;
    words >> verb >> path >> amount >> extra;
    if (!extra.empty()) return "error: too many words: " + line;
    if (verb == "clear" && path.empty()) {
        service.clear_path_scripts();
        return "ok";
    }
    if (verb == "requests" && path.empty()) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& request : service.requests()) {
            list.push_back({{"method", request.method}, {"path", request.path}, {"query", request.query}, {"body", request.body}});
        }
        return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    if ((verb == "delay" || verb == "fail") && path.starts_with('/')) {
        const auto value = number(amount);
        if (!value) return "error: " + verb + " needs a path and a whole number: " + line;
        if (verb == "delay") {
            service.delay_path(path, std::chrono::milliseconds(*value));
        } else {
            if (*value < 100 || *value > 599) return "error: not an HTTP status: " + amount;
            service.fail_path(path, static_cast<int>(*value));
        }
        return "ok";
    }
    return "error: unknown command: " + line;
}

}  // namespace

int main() {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // the server's threads inherit the mask

    FakeService service;
    std::vector<std::shared_ptr<void>> endpoints;
    for (const auto& install : kEndpointSets) endpoints.push_back(install(service));
    std::cout << service.origin() << std::endl;

    // Commands until standard input closes (or a stop signal) ends the service.
    std::thread reader([&service] {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line.empty()) continue;
            std::cout << run_command(service, line) << std::endl;
        }
        ::kill(::getpid(), SIGTERM);
    });
    reader.detach();
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    service.stop();
    return 0;
}
