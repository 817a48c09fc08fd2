/*
 * Tests the rule that one process holds a Unix socket in the runtime folder and later launches
 * pass it their arguments and working folder. Some tests call claim_single_instance directly with
 * a recording handler; others build an application with the plug-in here and start this same
 * executable again as a second process. The fixture sets XDG_RUNTIME_DIR to its temporary folder
 * before it derives the socket path, and children get the same value, so both sides meet at one
 * socket. Launches can be recorded on other threads, so the shared list is guarded by a mutex. A
 * child reports its outcome through its exit code or signal.
 */
#include "platform/framework/plugins/single_instance.hpp"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/process.hpp"
#include "platform/framework/app_fixture.hpp"
#include "support/temp_dir.hpp"

namespace zolmi::platform::framework {
namespace {

using test::eventually;

// The child side of the two-process tests: this same test program, started
// again with one of these disabled tests selected and its role in the
// environment.
constexpr const char* kRoleVariable = "ZOLMI_SINGLE_INSTANCE_ROLE";
constexpr const char* kArgsVariable = "ZOLMI_SINGLE_INSTANCE_ARGS";
constexpr const char* kLargeArgVariable = "ZOLMI_SINGLE_INSTANCE_LARGE_ARG";
// Kept apart from the other child outcomes: 0 after a hand-over, 1 when the launch could not be
// handed over, and 4 when the build returned an error.
constexpr int kBecameFirstExitCode = 3;

App build_child_app() {
    std::vector<std::string> args;
    // A JSON array in one variable keeps the argument boundaries, so "with space" stays a single
    // argument. Without the variable the list stays empty.
    if (const char* encoded = std::getenv(kArgsVariable)) args = nlohmann::json::parse(encoded);
    // Arguments too large for the environment are made here.
    if (const char* size = std::getenv(kLargeArgVariable)) args.emplace_back(std::stoul(size), 'a');
    Builder builder;
    builder.args(args).plugin(std::make_shared<SingleInstancePlugin>([](AppHandle&, auto, auto) {}));
    auto app = builder.build(test::test_context());
    if (!app) std::exit(4);
    return std::move(*app);
}

TEST(SingleInstanceChild, DISABLED_SecondLaunch) {
    // Someone may run all disabled tests by hand; without this check the exit below would end that
    // whole run.
    if (!std::getenv(kRoleVariable)) GTEST_SKIP();
    // A second launch ends inside the build; getting past it means this
    // process became the first instance.
    auto app = build_child_app();
    std::exit(kBecameFirstExitCode);
}

TEST(SingleInstanceChild, DISABLED_FirstLaunchCrashes) {
    if (!std::getenv(kRoleVariable)) GTEST_SKIP();
    // Held in a local so the instance is still alive when the signal arrives; an application that
    // ends normally takes its socket with it.
    auto app = build_child_app();
    std::raise(SIGKILL);  // ends like a crash: the socket file stays behind
}

struct Received {
    Launch launch;
    std::thread::id thread;
};

class SingleInstanceTest : public ::testing::Test {
protected:
    SingleInstanceTest() {
        ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
        auto path = single_instance_socket_path("com.zolmi.desktopapp");
        // EXPECT rather than ASSERT, because ASSERT returns from the function and a constructor
        // cannot use it. On failure socket_ is left empty.
        EXPECT_TRUE(path) << path.error().chain();
        socket_ = path.value_or(std::filesystem::path());
    }

    // Returning true accepts the launch. The handler captures the fixture, so a claim holding it
    // must end before the fixture does.
    PrimaryInstance::Handler recorder() {
        return [this](Launch launch) {
            std::lock_guard lock(mutex_);
            received_.push_back({std::move(launch), std::this_thread::get_id()});
            return true;
        };
    }
    // Hands out a copy, so a test can inspect the entries without the lock while more arrive.
    std::vector<Received> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }
    // Runs this test program again as the child of the given test.
    core::Result<core::ProcessOutput> run_child(const std::string& test_name, const std::vector<std::string>& args,
                                                const std::filesystem::path& folder, std::size_t large_arg = 0) {
        std::vector<std::pair<std::string, std::string>> env = {{kRoleVariable, "child"},
                                                                {kArgsVariable, nlohmann::json(args).dump()},
                                                                {"XDG_RUNTIME_DIR", dir_.path().string()}};
        // Only the size travels, as a short number; the child builds the argument itself.
        if (large_arg > 0) env.emplace_back(kLargeArgVariable, std::to_string(large_arg));
        return core::run_process(
            {.program = std::filesystem::read_symlink("/proc/self/exe").string(),
             .args = {"--gtest_filter=SingleInstanceChild." + test_name, "--gtest_also_run_disabled_tests"},
             .working_dir = folder,
             .extra_env = env},
            {.cancel = std::nullopt, .timeout = std::chrono::seconds(120), .max_output_bytes = std::nullopt});
    }
    void start_app() {
        Builder builder;
        builder.plugin(std::make_shared<SingleInstancePlugin>(
            [this](AppHandle& app, std::vector<std::string> args, std::string cwd) {
                EXPECT_TRUE(app.is_main_thread());
                std::lock_guard lock(mutex_);
                received_.push_back({{std::move(args), std::move(cwd)}, std::this_thread::get_id()});
            }));
        // The claim happens inside build, so the socket is already held when this function
        // returns, before the loop has handled anything.
        auto app = builder.build(test::test_context());
        ASSERT_TRUE(app) << app.error().chain();
        loop_.emplace(std::move(*app));
    }

    zolmi::test::TempDir dir_;
    std::filesystem::path socket_;
    std::mutex mutex_;
    std::vector<Received> received_;
    // Declared last so it is destroyed first, while the mutex, the list and the folder used by the
    // application still exist.
    std::optional<test::LoopThread> loop_;
};

TEST_F(SingleInstanceTest, SocketLivesInTheRuntimeFolderKeyedByTheIdentifier) {
    EXPECT_EQ(socket_, dir_ / "com.zolmi.desktopapp.sock");
    for (const char* bad : {"", "..", "com/zolmi", "com zolmi"}) {
        EXPECT_FALSE(single_instance_socket_path(bad)) << bad;
    }
    ::unsetenv("XDG_RUNTIME_DIR");
    const char* old_tmpdir = std::getenv("TMPDIR");
    // Copied because the setenv below may invalidate the pointer getenv returned.
    std::optional<std::string> saved = old_tmpdir ? std::optional<std::string>(old_tmpdir) : std::nullopt;
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
    // A destructor does the restoring, so TMPDIR is put back even when an ASSERT leaves the test
    // early. An originally unset variable is unset again, not set to empty.
    struct Restore {
        std::optional<std::string> value;
        ~Restore() { value ? (void)::setenv("TMPDIR", value->c_str(), 1) : (void)::unsetenv("TMPDIR"); }
    } restore{saved};
    auto fallback = single_instance_socket_path("com.zolmi.desktopapp");
    ASSERT_TRUE(fallback) << fallback.error().chain();
    // The user id is part of the folder name: user 1000 gets zolmi-runtime-1000.
    EXPECT_EQ(fallback->parent_path(), dir_ / ("zolmi-runtime-" + std::to_string(::geteuid())));
    struct stat st {};
    ASSERT_EQ(::stat(fallback->parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);  // private to this user
}

TEST_F(SingleInstanceTest, ASecondClaimHandsItsLaunchToTheFirst) {
    auto first = claim_single_instance(socket_, {}, recorder());
    ASSERT_TRUE(first) << first.error().chain();
    ASSERT_FALSE(first->handed_over());

    // Spaces, a non-ASCII letter and a newline must all arrive unchanged.
    Launch launch{{"--minimized", "zolmi://auth?code=a b", "naïve\nline"}, "/home/someone/Videos"};
    std::optional<core::Result<SingleInstanceClaim>> second;
    std::thread other([&] { second.emplace(claim_single_instance(socket_, launch, recorder())); });
    other.join();
    ASSERT_TRUE(*second) << second->error().chain();
    EXPECT_TRUE((*second)->handed_over());
    auto got = received();  // the hand-over is confirmed only after the handler ran
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].launch.args, launch.args);
    EXPECT_EQ(got[0].launch.cwd, launch.cwd);

    // Once the first instance stops, its socket is gone and the next launch is first.
    first->primary->stop();
    EXPECT_FALSE(std::filesystem::exists(socket_));
    auto next = claim_single_instance(socket_, {}, recorder());
    ASSERT_TRUE(next) << next.error().chain();
    EXPECT_FALSE(next->handed_over());
}

TEST_F(SingleInstanceTest, AMalformedHandOverLeavesTheListenerServing) {
    auto first = claim_single_instance(socket_, {}, recorder());
    ASSERT_TRUE(first && !first->handed_over());
    // Explicit lengths are needed because the second string begins with zero bytes: 4 bytes plus
    // the 5 of "[1,2]" make 9, while a plain literal would give an empty string.
    for (std::string junk : {std::string("\xff\xff\xff\xff", 4), std::string("\0\0\0\x05[1,2]", 9)}) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socket_.c_str());
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
        char answer = 0;
        // The read blocks until the listener answers or closes; 0 means end of stream, whereas a
        // confirmation would return 1.
        EXPECT_EQ(::read(fd, &answer, 1), 0);  // closed without a confirmation
        ::close(fd);
    }
    auto second = claim_single_instance(socket_, {{"again"}, "/"}, recorder());
    ASSERT_TRUE(second) << second.error().chain();
    EXPECT_TRUE(second->handed_over());
    // Only the valid launch was recorded, so neither junk message reached the handler.
    ASSERT_EQ(received().size(), 1u);
}

TEST_F(SingleInstanceTest, ALaunchRefusedByAnEndingInstanceWaitsAndBecomesFirst) {
    std::atomic<int> refusals = 0;
    auto first = claim_single_instance(socket_, {}, [&](Launch) {
        ++refusals;
        return false;  // as when its event loop has already gone
    });
    ASSERT_TRUE(first && !first->handed_over());
    std::thread ending([&] {
        // Stopping only after a refusal proves that the second claim met the refusing instance;
        // stopping earlier could let it find no instance at all.
        ASSERT_TRUE(eventually([&] { return refusals > 0; }));
        first->primary->stop();
    });
    auto second = claim_single_instance(socket_, {{"zolmi://late"}, "/"}, recorder());
    ending.join();
    ASSERT_TRUE(second) << second.error().chain();
    EXPECT_FALSE(second->handed_over());
    // The late launch became first itself, so its own handler is not called for it.
    EXPECT_TRUE(received().empty());
}

TEST_F(SingleInstanceTest, SomethingElseAtTheSocketPathIsLeftAlone) {
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // claim.
    std::ofstream(socket_) << "not a socket";
    auto claim = claim_single_instance(socket_, {}, recorder());
    ASSERT_FALSE(claim);
    EXPECT_EQ(claim.error().to_string(), socket_.string() + " exists and is not a socket");
    EXPECT_TRUE(std::filesystem::is_regular_file(socket_));
}

TEST_F(SingleInstanceTest, ASecondProcessHandsOverItsArgumentsAndExits) {
    start_app();
    auto folder = dir_ / "launched from";
    std::filesystem::create_directories(folder);
    std::vector<std::string> args = {"zolmi://local/abc", "--flag", "with space"};

    auto child = run_child("DISABLED_SecondLaunch", args, folder);
    ASSERT_TRUE(child) << child.error().chain();
    EXPECT_EQ(child->status.code, 0) << child->standard_output << child->standard_error;
    // The callback runs on the loop's thread, so the child's exit alone does not show that it has
    // finished.
    ASSERT_TRUE(eventually([&] { return !received().empty(); }));
    auto got = received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].launch.args, args);
    // The child's working folder is compared in resolved form, in case the temporary folder is
    // reached through a link.
    EXPECT_EQ(got[0].launch.cwd, std::filesystem::canonical(folder).string());
    EXPECT_EQ(got[0].thread, loop_->main_id());

    // The socket goes with the application.
    loop_->stop();
    EXPECT_FALSE(std::filesystem::exists(socket_));
}

TEST_F(SingleInstanceTest, ASecondProcessWhoseLaunchCannotBeHandedOverEndsInsteadOfRunningBeside) {
    start_app();
    // Over the hand-over's 1 MiB limit: the running instance cannot take it.
    auto child = run_child("DISABLED_SecondLaunch", {}, dir_.path(), (1u << 20) + 16);
    ASSERT_TRUE(child) << child.error().chain();
    // Exit code 3 here would mean that the child had become a second running instance.
    EXPECT_EQ(child->status.code, 1) << child->standard_output << child->standard_error;
    EXPECT_TRUE(received().empty());
    EXPECT_TRUE(std::filesystem::exists(socket_));  // the first instance keeps serving

    // No handler is given because this claim is expected to hand over, not to receive launches.
    auto second = claim_single_instance(socket_, {{"zolmi://x"}, "/tmp"}, {});
    ASSERT_TRUE(second) << second.error().chain();
    EXPECT_TRUE(second->handed_over());
}

TEST_F(SingleInstanceTest, AStaleSocketOfACrashedInstanceIsReplaced) {
    auto crashed = run_child("DISABLED_FirstLaunchCrashes", {}, dir_.path());
    ASSERT_TRUE(crashed) << crashed.error().chain();
    // Checking the signal rules out a child that ended early with an exit code, such as 4 for a
    // failed build.
    ASSERT_EQ(crashed->status.signal, SIGKILL) << crashed->standard_output << crashed->standard_error;
    // Without a leftover socket the rest would only test an ordinary first start.
    ASSERT_EQ(std::filesystem::status(socket_).type(), std::filesystem::file_type::socket);  // left behind

    start_app();  // becomes the first instance in place of the crashed one
    auto second = claim_single_instance(socket_, {{"zolmi://x"}, "/tmp"}, {});
    ASSERT_TRUE(second) << second.error().chain();
    EXPECT_TRUE(second->handed_over());
    ASSERT_TRUE(eventually([&] { return !received().empty(); }));
    EXPECT_EQ(received()[0].launch.args, std::vector<std::string>{"zolmi://x"});
}

}  // namespace
}  // namespace zolmi::platform::framework
