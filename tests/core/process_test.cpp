/*
 * Runs real child processes, mostly small sh scripts, to pin down how run_process and
 * spawn_detached start, feed, limit, stop and reap them. Scripts report back through captured
 * output, exit codes, or files in a temporary folder that the test polls with eventually and reads
 * with slurp. Tests that need a process to be gone look at its entry under /proc, so they depend
 * on Linux. Time limits are far wider than the expected run time and only catch a hang, so a slow
 * machine does not fail them.
 */
#include "core/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace zolmi::core {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

// Builds an `sh -c` command. The word after the script becomes $0, so the first entry of args is
// $1 in the script; without that filler every argument would shift down by one. Paths passed this
// way need no quoting inside the script text.
ProcessCommand shell(std::string script, std::vector<std::string> args = {}) {
    ProcessCommand command{"sh", {"-c", std::move(script), "sh"}, {}, {}};
    for (auto& arg : args) command.args.push_back(std::move(arg));
    return command;
}

// Waits for a condition with a generous limit; true when it came true.
bool eventually(const std::function<bool()>& condition) {
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < limit) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    // One last look, for a condition that came true during the final sleep.
    return condition();
}

// A file that is missing or cannot be opened gives an empty string, which callers use to mean "not
// there yet" or "no such process".
std::string slurp(const stdfs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Gone, or a zombie that only its (foreign) parent can reap.
bool process_ended(pid_t pid) {
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return true;
    // The line reads `pid (name) state ...`, and the name may itself hold spaces or parentheses.
    // Searching from the right finds the real end of the name: in `42 (a) b) Z 1` the last
    // parenthesis is followed by a space and then the state, two characters on.
    const auto close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

TEST(RunProcess, CapturesBothLargeStreamsWithoutDeadlock) {
    // Standard error first: a reader that drains standard output to its end
    // before looking at standard error would hang here.
    const auto result = run_process(shell(
        "head -c 1048576 /dev/zero | tr '\\0' e >&2; head -c 1048576 /dev/zero | tr '\\0' o; "
        "printf 'tail' >&2; exit 7"));
    ASSERT_TRUE(result.has_value()) << result.error().chain();
    EXPECT_EQ(result->status.code, 7);
    EXPECT_FALSE(result->status.success());
    // 1 << 20 is 1048576, the byte count the script asks of head.
    EXPECT_EQ(result->standard_output, std::string(1 << 20, 'o'));
    std::string expected_error(1 << 20, 'e');
    expected_error += "tail";
    EXPECT_EQ(result->standard_error, expected_error);
}

TEST(RunProcess, KeepsAtMostTheCapOfEachStreamAndStillRunsTheChildToItsEnd) {
    // 1 MiB on each stream, then an exit code: the child must not stall on a
    // full pipe once the cap is reached.
    const auto result = run_process(shell("head -c 1048576 /dev/zero | tr '\\0' o; "
                                          "head -c 1048576 /dev/zero | tr '\\0' e >&2; exit 3"),
                                    {.cancel = std::nullopt, .timeout = std::nullopt, .max_output_bytes = 1000});
    ASSERT_TRUE(result.has_value()) << result.error().chain();
    EXPECT_EQ(result->status.code, 3);
    EXPECT_EQ(result->standard_output, std::string(1000, 'o'));
    EXPECT_EQ(result->standard_error, std::string(1000, 'e'));
}

TEST(RunProcess, PassesArgumentsVerbatimWithoutAShell) {
    // printf repeats its format for each argument, so every one comes back followed by a bar. The
    // final empty argument shows up as the second of the two closing bars; had it been dropped,
    // there would be one. A shell in between would have expanded `$(id)` and `*`.
    const auto result =
        run_process({"printf", {"%s|", "a b", "$(id)", "; rm -rf /tmp/x", "'q'\"", "*", ""}, {}, {}});
    ASSERT_TRUE(result.has_value()) << result.error().chain();
    EXPECT_TRUE(result->status.success());
    EXPECT_EQ(result->standard_output, "a b|$(id)|; rm -rf /tmp/x|'q'\"|*||");
}

TEST(RunProcess, UsesWorkingFolderEnvironmentAndClosedInput) {
    TempDir dir;
    ::setenv("ZOLMI_TEST_INHERITED", "inherited", 1);
    ::setenv("ZOLMI_TEST_REPLACED", "old", 1);
    ProcessCommand command = shell(
        "pwd; echo \"$ZOLMI_TEST_INHERITED\"; echo \"$ZOLMI_TEST_REPLACED\"; echo \"$ZOLMI_TEST_EXTRA\"; "
        "readlink /proc/self/fd/0; ls /proc/self/fd");
    command.working_dir = dir.path();
    command.extra_env = {{"ZOLMI_TEST_REPLACED", "new"}, {"ZOLMI_TEST_EXTRA", "a=b"}};

    // A descriptor opened without close-on-exec must not reach the child.
    const int stray = ::open("/dev/null", O_RDONLY);
    // dup2 leaves close-on-exec off on the new descriptor, so 57 would survive an exec unless
    // run_process deals with it. A high fixed number is easy to look for in the listing the child
    // prints.
    const int high = ::dup2(stray, 57);
    const auto result = run_process(command);
    ::close(stray);
    ::close(high);

    ASSERT_TRUE(result.has_value()) << result.error().chain();
    // The lines come in the order of the script: folder, three variables, the target of standard
    // input, then one descriptor number per line until the end.
    std::istringstream lines(result->standard_output);
    std::string line;
    std::getline(lines, line);
    // canonical resolves symbolic links, since the temporary folder may be reached through one
    // while pwd prints the resolved path.
    EXPECT_EQ(stdfs::path(line), stdfs::canonical(dir.path()));
    std::getline(lines, line);
    EXPECT_EQ(line, "inherited");
    std::getline(lines, line);
    EXPECT_EQ(line, "new");
    std::getline(lines, line);
    EXPECT_EQ(line, "a=b");
    std::getline(lines, line);
    EXPECT_EQ(line, "/dev/null");
    while (std::getline(lines, line)) EXPECT_NE(line, "57");
    ::unsetenv("ZOLMI_TEST_INHERITED");
    ::unsetenv("ZOLMI_TEST_REPLACED");
}

TEST(RunProcess, ReportsTheSignalThatEndedTheChild) {
    // The shell signals itself, so it has no exit code, and the status must carry the signal
    // instead.
    const auto result = run_process(shell("kill -TERM $$"));
    ASSERT_TRUE(result.has_value()) << result.error().chain();
    EXPECT_FALSE(result->status.code.has_value());
    EXPECT_EQ(result->status.signal, SIGTERM);
    EXPECT_FALSE(result->status.success());
}

TEST(RunProcess, StartFailuresGiveTheSystemText) {
    TempDir dir;
    // A newly created file has no execute bit, which is what makes the last case fail with a
    // permission error.
    std::ofstream(dir / "not-executable") << "#!/bin/sh\n";

    struct Case {
        ProcessCommand command;
        const char* text;
        IoErrorKind kind;
    };
    // The third case names a program that exists, so its error can only come from entering the
    // working folder.
    Case cases[] = {
        {{"zolmi-no-such-program", {}, {}, {}}, "No such file or directory (os error 2)", IoErrorKind::NotFound},
        {{"/nonexistent/node", {"script.cjs"}, {}, {}}, "No such file or directory (os error 2)",
         IoErrorKind::NotFound},
        {{"true", {}, dir / "missing-folder", {}}, "No such file or directory (os error 2)", IoErrorKind::NotFound},
        {{(dir / "not-executable").string(), {}, {}, {}}, "Permission denied (os error 13)",
         IoErrorKind::PermissionDenied},
    };
    // The lookup of a bare name must meet only readable folders, or the
    // system answers "Permission denied" instead.
    const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", "/usr/bin:/bin", 1);
    // Both ways of starting must report the same text for the same failure, including errors that
    // arise after the fork but before the program runs.
    for (const Case& c : cases) {
        const auto result = run_process(c.command);
        ASSERT_FALSE(result.has_value()) << c.command.program;
        EXPECT_EQ(result.error().to_string(), c.text) << c.command.program;
        ASSERT_NE(result.error().find<IoError>(), nullptr);
        EXPECT_EQ(result.error().find<IoError>()->kind, c.kind);

        const auto detached = spawn_detached(c.command);
        ASSERT_FALSE(detached.has_value()) << c.command.program;
        EXPECT_EQ(detached.error().to_string(), c.text) << c.command.program;
    }
    ::setenv("PATH", saved_path.c_str(), 1);
}

TEST(RunProcess, CancelKillsTheChildAndWhatItStarted) {
    TempDir dir;
    CancelToken token;
    std::thread canceller([&] {
        // Cancel once the child (and its own child) are surely running.
        if (eventually([&] { return !slurp(dir / "grandchild").empty(); })) token.cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    // The script writes the process id to a side file and renames it, so the polling thread never
    // reads a half-written number. The closing wait keeps the shell alive, leaving two processes
    // to kill. This call blocks until the canceller thread acts.
    const auto result = run_process(
        shell("sleep 300 & echo $! > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"; wait", {(dir / "grandchild").string()}),
        RunOptions{token, std::nullopt, std::nullopt});
    const auto elapsed = std::chrono::steady_clock::now() - started;
    canceller.join();

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), "child process cancelled");
    EXPECT_EQ(result.error().find<IoError>()->kind, IoErrorKind::Interrupted);
    EXPECT_LT(elapsed, 60s);  // far below the child's 300 s
    const pid_t grandchild = std::stoi(slurp(dir / "grandchild"));
    // The orphaned sleep is not our child, so we cannot reap it, and its end may show a little
    // after run_process returns. Hence the polling, and a check that accepts a zombie.
    EXPECT_TRUE(eventually([&] { return process_ended(grandchild); }));
}

TEST(RunProcess, TimeoutKillsTheChild) {
    const auto started = std::chrono::steady_clock::now();
    // exec puts sleep in place of the shell, so the process that is timed out is the direct child.
    // The output already written does not turn the timeout into a success.
    const auto result = run_process(shell("echo partial; exec sleep 300"), RunOptions{std::nullopt, 100ms, std::nullopt});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), "child process timed out after 100 ms");
    EXPECT_EQ(result.error().find<IoError>()->kind, IoErrorKind::TimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
}

TEST(RunProcess, AlreadyCancelledTokenStartsNothing) {
    TempDir dir;
    CancelToken token;
    token.cancel();
    // The script would leave a file behind, so its absence shows that the child never ran, not
    // just that the result was an error.
    const auto result = run_process(shell("touch \"$1\"", {(dir / "ran").string()}), RunOptions{token, std::nullopt, std::nullopt});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), "child process cancelled");
    EXPECT_FALSE(stdfs::exists(dir / "ran"));
}

TEST(RunProcess, ChildThatClosesItsStreamsEarlyIsStillAwaited) {
    // The streams end long before the child does; the exit code must still
    // be the real one.
    const auto result = run_process(shell("exec >&- 2>&-; sleep 0.2; exit 4"));
    ASSERT_TRUE(result.has_value()) << result.error().chain();
    EXPECT_EQ(result->status.code, 4);
}

TEST(SpawnDetached, ReturnsAtOnceAndLeavesNoZombie) {
    TempDir dir;
    // The child runs until the test lets it go, so a start that waited for it
    // would never return.
    const auto started = spawn_detached(shell(
        "echo $$ > \"$1/pid.tmp\"; mv \"$1/pid.tmp\" \"$1/pid\"; echo out; echo err >&2; "
        "while [ ! -e \"$1/go\" ]; do sleep 0.01; done",
        {dir.path().string()}));
    ASSERT_TRUE(started.has_value()) << started.error().chain();

    // spawn_detached can return before the script has got as far as writing its id, so the test
    // waits for the file.
    ASSERT_TRUE(eventually([&] { return !slurp(dir / "pid").empty(); }));
    const pid_t child = std::stoi(slurp(dir / "pid"));
    EXPECT_FALSE(process_ended(child));
    // Creating this file ends the loop in the script. The wait that follows looks for the /proc
    // entry itself instead of calling process_ended, which would also be content with a zombie.
    std::ofstream(dir / "go") << "go";
    // Reaped by us: the entry disappears instead of lingering as a zombie.
    EXPECT_TRUE(eventually([&] { return !stdfs::exists("/proc/" + std::to_string(child)); }));
}

}  // namespace
}  // namespace zolmi::core
