/*
 * Runs the program under strace with its output in a file, then turns that file into a list of
 * calls in the order they were entered. Reading joins calls that strace split in two because
 * threads overlapped, and gathers thread names by thread id, so a clone call's result can later be
 * looked up as a name.
 */
#include "support/call_trace.hpp"

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <regex>

namespace zolmi::test {
namespace {

constexpr const char* kStrace = "/usr/bin/strace";
// Files opened, looked up and replaced, threads started and named, lines
// written.
constexpr const char* kTracedCalls = "trace=openat,openat2,newfstatat,readlink,rename,renameat,renameat2,clone,clone3,prctl,write";

// Searches from the end because the arguments may hold " = " too. Text ending in " = -1 ENOENT
// (...)" gives -1, since strtol stops at the space; " = ?" gives none.
std::optional<long> trailing_result(const std::string& text) {
    const auto at = text.rfind(" = ");
    if (at == std::string::npos) return std::nullopt;
    char* end = nullptr;
    const char* start = text.c_str() + at + 3;
    const long value = std::strtol(start, &end, 10);
    if (end == start) return std::nullopt;
    return value;
}

}  // namespace

std::vector<const TracedCall*> CallTrace::main_thread() const {
    std::vector<const TracedCall*> out;
    for (const auto& call : calls) {
        if (call.tid == main_tid) out.push_back(&call);
    }
    return out;
}

std::string TracedCall::path() const {
    const auto open = text.find('"');
    if (open == std::string::npos) return {};
    const auto close = text.find('"', open + 1);
    return close == std::string::npos ? std::string() : text.substr(open + 1, close - open - 1);
}

std::string CallTrace::started_thread(const TracedCall& call) const {
    // In the parent, clone returns the new thread's id, which is the key its name is kept under. A
    // failed clone's -1 matches no thread.
    if (!call.name.starts_with("clone") || !call.result) return {};
    auto found = thread_names.find(*call.result);
    return found == thread_names.end() ? std::string() : found->second;
}

bool call_tracer_available() {
    // Tracing a trivial program shows both that strace is installed and that ptrace is permitted;
    // either lacking gives a nonzero status.
    const std::string command = std::string(kStrace) + " -qq -o /dev/null /bin/true >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::unique_ptr<AppChild> launch_traced_in_profile(const TempDir& home, Environment env,
                                                   const std::filesystem::path& log,
                                                   const std::filesystem::path& trace) {
    // -f follows new threads and puts the thread id before each line, which read_call_trace relies
    // on; --seccomp-bpf works only together with it. -s 4096 keeps long paths and written lines
    // from being cut at strace's short default.
    std::vector<std::string> args = {"-f",  "-qq", "--seccomp-bpf", "-s", "4096", "-e", kTracedCalls,
                                     "-e",  "signal=none", "-o", trace.string(), "--", ZOLMI_APP_PATH,
                                     "--bridge=stdio", "--service-origin=http://127.0.0.1:9"};
    return std::make_unique<AppChild>(std::move(args), profile_environment(home, std::move(env)), log, kStrace);
}

CallTrace read_call_trace(const std::filesystem::path& trace) {
    static const std::regex kLine(R"(^(\d+) +(.*)$)");
    static const std::regex kResumed(R"(^<\.\.\. (\w+) resumed>(.*)$)");
    static const std::regex kName(R"(^prctl\(PR_SET_NAME, "([^"]*)\")");
    CallTrace out;
    // Holds indexes rather than pointers, because `calls` may reallocate as other threads' calls
    // are added before this one resumes.
    std::map<long, std::size_t> unfinished;  // tid -> index of its call waiting to resume
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);) {
        std::smatch parts;
        if (!std::regex_match(line, parts, kLine)) continue;
        const long tid = std::stol(parts[1]);
        std::string rest = parts[2];
        if (out.main_tid == 0) out.main_tid = tid;
        std::smatch resumed;
        if (std::regex_match(rest, resumed, kResumed)) {
            auto waiting = unfinished.find(tid);
            if (waiting == unfinished.end()) continue;
            auto& call = out.calls[waiting->second];
            // For example, "(3, "hi", 2 <unfinished ...>" followed by "<... write resumed>) = 2"
            // becomes "(3, "hi", 2) = 2" with result 2. The call keeps its place from when it was
            // entered.
            call.text += resumed[2].str();
            call.result = trailing_result(call.text);
            unfinished.erase(waiting);
            continue;
        }
        const auto open = rest.find('(');
        if (open == std::string::npos) continue;
        TracedCall call{tid, rest.substr(0, open), rest.substr(open), std::nullopt};
        constexpr std::string_view kUnfinished = " <unfinished ...>";
        if (rest.ends_with(kUnfinished)) {
            call.text.resize(call.text.size() - kUnfinished.size());
            unfinished[tid] = out.calls.size();
        } else {
            call.result = trailing_result(call.text);
        }
        std::smatch named;
        // A thread names itself, so the caller's id is the key; a later name replaces an earlier
        // one.
        if (std::regex_search(rest, named, kName)) out.thread_names[tid] = named[1];
        out.calls.push_back(std::move(call));
    }
    return out;
}

}  // namespace zolmi::test
