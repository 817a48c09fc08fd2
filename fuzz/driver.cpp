// The g++ fuzz driver for in-process targets.
//
//   <target> replay PATH...        runs every file (folders walked); fails on
//                                   a crash or an input slower than the limit
//   <target> campaign [--seconds N] [--max-inputs N] [--seed N]
//            [--timeout-ms N] [--rss-limit-mb N] --crashes DIR CORPUS...
//                                   mutates the corpus until the time or the
//                                   input count is reached
//
// A crashing input is written to the crashes folder before the process dies
// (signal handler, or the sanitizers' death callback); an input running past
// the time limit is written there by a watchdog, which then ends the run.
// The campaign prints one summary line of JSON.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "driver.hpp"
#include "mutate.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace zolmi::fuzz {
namespace {

using Clock = std::chrono::steady_clock;

// The input being run, for the crash and timeout paths.
std::atomic<const std::uint8_t*> current_data{nullptr};
std::atomic<std::size_t> current_size{0};
std::atomic<std::int64_t> current_started_ns{0};
char crash_path[4096] = {};  // where a crash writes the input ("" in replay)

void write_current(const char* path) {
    if (path[0] == '\0') return;
    const std::uint8_t* data = current_data.load();
    std::size_t size = current_size.load();
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    while (size > 0 && data != nullptr) {
        ssize_t n = ::write(fd, data, size);
        if (n <= 0) break;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    ::close(fd);
}

void on_fatal_signal(int signal) {
    write_current(crash_path);
    const char note[] = "fuzz: the input that crashed is saved\n";
    if (crash_path[0] != '\0') (void)!::write(2, note, sizeof note - 1);
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

void on_sanitizer_death() { write_current(crash_path); }

void install_crash_handlers() {
    for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
#if defined(__SANITIZE_ADDRESS__)
        // The sanitizer reports faults itself and calls the death callback.
        if (signal != SIGABRT) continue;
#endif
        ::signal(signal, on_fatal_signal);
    }
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_set_death_callback(on_sanitizer_death);
#else
    (void)on_sanitizer_death;
#endif
}

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Ends the process when one input runs longer than the limit.
void start_watchdog(std::chrono::milliseconds limit, std::filesystem::path timeout_folder) {
    std::thread([limit, timeout_folder] {
        while (true) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::int64_t started = current_started_ns.load();
            if (started == 0) continue;
            if (now_ns() - started > std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count()) {
                std::string where = "(replay)";
                if (!timeout_folder.empty()) {
                    const std::uint8_t* data = current_data.load();
                    where = save_input(timeout_folder, "timeout", Bytes(data, data + current_size.load())).string();
                }
                std::fprintf(stderr, "fuzz: an input ran longer than %lld ms: %s\n",
                             static_cast<long long>(limit.count()), where.c_str());
                std::_Exit(3);
            }
        }
    }).detach();
}

// Runs one input and returns its duration.
std::chrono::nanoseconds run_one(const Bytes& input) {
    current_data = input.data();
    current_size = input.size();
    std::int64_t start = now_ns();
    current_started_ns = start;
    LLVMFuzzerTestOneInput(input.data(), input.size());
    current_started_ns = 0;
    return std::chrono::nanoseconds(now_ns() - start);
}

int replay(const std::vector<std::filesystem::path>& paths, std::chrono::milliseconds limit) {
    start_watchdog(limit, {});
    auto inputs = list_inputs(paths);
    for (const auto& path : inputs) {
        std::fprintf(stderr, "fuzz: %s\n", path.c_str());
        run_one(read_bytes(path));
    }
    std::printf("replayed %zu inputs\n", inputs.size());
    return 0;
}

struct CampaignOptions {
    double seconds = 60;
    std::uint64_t max_inputs = 0;  // 0: no count limit
    std::uint64_t seed = 1;
    std::chrono::milliseconds timeout{1000};
    double rss_limit_mib = 2048;
    std::filesystem::path crashes;
    std::vector<std::filesystem::path> corpus;
};

int campaign(const CampaignOptions& options) {
    std::filesystem::create_directories(options.crashes);
    std::vector<Bytes> seeds;
    for (const auto& path : list_inputs(options.corpus)) seeds.push_back(read_bytes(path));
    Mutator mutator(options.seed, std::move(seeds), target_dictionary(), target_max_length());
    start_watchdog(options.timeout, options.crashes);

    const auto start = Clock::now();
    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
    std::uint64_t count = 0;
    std::chrono::nanoseconds slowest{0};
    // The seeds first, then mutations.
    for (const Bytes& seed : mutator.corpus()) {
        slowest = std::max(slowest, run_one(seed));
        ++count;
    }
    while (Clock::now() < deadline && (options.max_inputs == 0 || count < options.max_inputs)) {
        Bytes input = mutator.next();
        // Where a crash would leave it.
        std::snprintf(crash_path, sizeof crash_path, "%s/crash-%llu", options.crashes.c_str(),
                      static_cast<unsigned long long>(count));
        slowest = std::max(slowest, run_one(input));
        ++count;
        if (count % 1024 == 0 && peak_rss_mib() > options.rss_limit_mib) {
            auto saved = save_input(options.crashes, "memory", input);
            std::fprintf(stderr, "fuzz: resident memory passed %.0f MiB near %s\n", options.rss_limit_mib,
                         saved.c_str());
            return 4;
        }
    }
    crash_path[0] = '\0';
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%s\n", fmt::format(R"({{"inputs":{},"seconds":{:.1f},"slowest_ms":{:.1f},"peak_rss_mib":{:.0f}}})",
                                    count, elapsed, std::chrono::duration<double, std::milli>(slowest).count(),
                                    peak_rss_mib())
                            .c_str());
    return 0;
}

int usage() {
    std::fprintf(stderr,
                 "usage: <target> replay PATH...\n"
                 "       <target> campaign [--seconds N] [--max-inputs N] [--seed N] [--timeout-ms N]\n"
                 "                [--rss-limit-mb N] --crashes DIR CORPUS...\n");
    return 2;
}

}  // namespace
}  // namespace zolmi::fuzz

int main(int argc, char** argv) {
    using namespace zolmi::fuzz;
    if (argc < 2) return usage();
    install_crash_handlers();
    std::string mode = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    if (mode == "replay") {
        std::vector<std::filesystem::path> paths(args.begin(), args.end());
        // A hang, not a slow machine: the densest documents just inside
        // their caps take seconds each on a loaded two-core machine.
        return replay(paths, std::chrono::milliseconds(120'000));
    }
    if (mode != "campaign") return usage();
    CampaignOptions options;
    for (std::size_t k = 0; k < args.size(); ++k) {
        auto value = [&]() -> std::string { return k + 1 < args.size() ? args[++k] : std::string(); };
        if (args[k] == "--seconds") {
            options.seconds = std::atof(value().c_str());
        } else if (args[k] == "--max-inputs") {
            options.max_inputs = std::strtoull(value().c_str(), nullptr, 10);
        } else if (args[k] == "--seed") {
            options.seed = std::strtoull(value().c_str(), nullptr, 10);
        } else if (args[k] == "--timeout-ms") {
            options.timeout = std::chrono::milliseconds(std::atoll(value().c_str()));
        } else if (args[k] == "--rss-limit-mb") {
            options.rss_limit_mib = std::atof(value().c_str());
        } else if (args[k] == "--crashes") {
            options.crashes = value();
        } else {
            options.corpus.emplace_back(args[k]);
        }
    }
    if (options.crashes.empty()) return usage();
    return campaign(options);
}
