// The front-end bridge through a real child process of the executable.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

extern char** environ;

namespace {

class Child {
public:
    explicit Child(std::vector<std::string> args) {
        int in[2], out[2];
        EXPECT_EQ(::pipe(in), 0);
        EXPECT_EQ(::pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<char*> argv;
        args.insert(args.begin(), ZOLMI_APP_PATH);
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(::posix_spawn(&pid_, ZOLMI_APP_PATH, &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ~Child() {
        close_stdin();
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (stdout_ >= 0) ::close(stdout_);
    }

    void send(const nlohmann::json& message) {
        std::string line = message.dump() + "\n";
        ASSERT_EQ(::write(stdin_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    void close_stdin() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
    }
    // The next output line, or null after the time limit or at the end of output.
    nlohmann::json next(std::chrono::seconds limit = std::chrono::seconds(20)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            auto newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return nlohmann::json::parse(line);
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return nullptr;
            pollfd fd{stdout_, POLLIN, 0};
            if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return nullptr;
            char chunk[4096];
            ssize_t n = ::read(stdout_, chunk, sizeof chunk);
            if (n <= 0) return nullptr;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // The answer to request `id`, skipping event lines.
    nlohmann::json answer(int id) {
        while (true) {
            auto line = next();
            if (line.is_null()) return nullptr;
            if (line.contains("id") && line["id"] == id) return line;
            events_.push_back(line);
        }
    }
    int wait_exit() {
        int status = 0;
        // The output end was reached first, so the process is ending.
        ::waitpid(pid_, &status, 0);
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const std::vector<nlohmann::json>& events() const { return events_; }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    bool exited_ = false;
    std::string buffer_;
    std::vector<nlohmann::json> events_;
};

TEST(Bridge, ScriptedSessionThroughTheExecutable) {
    zolmi::test::TempDir dir;
    std::ofstream(dir / "desktop.json") << R"({
      "monitors": [{"device_name": "\\\\.\\DISPLAY1", "width": 1920, "height": 1080, "primary": true},
                   {"device_name": "\\\\.\\DISPLAY2", "x": 1920, "width": 2560, "height": 1440, "scale": 1.5}],
      "windows": [{"title": "Quarterly report - Word", "app_name": "WINWORD.EXE", "process_id": 77,
                   "x": 10, "y": 10, "width": 800, "height": 600}]
    })";
    Child child({"--bridge=stdio", "--desktop=" + (dir / "desktop.json").string()});

    child.send({{"id", 1}, {"window", "main"}, {"cmd", "no_such_command"}, {"args", nlohmann::json::object()}});
    EXPECT_EQ(child.answer(1), (nlohmann::json{{"id", 1}, {"err", "Command no_such_command not found"}}));

    child.send({{"id", 2}, {"sim", "windows"}});
    auto windows = child.answer(2);
    ASSERT_TRUE(windows.contains("ok")) << windows.dump();
    EXPECT_EQ(windows["ok"]["app"], nlohmann::json::array());
    ASSERT_EQ(windows["ok"]["desktop"].size(), 1u);
    EXPECT_EQ(windows["ok"]["desktop"][0]["title"], "Quarterly report - Word");

    child.send({{"id", 3}, {"sim", "tray"}});
    EXPECT_EQ(child.answer(3)["ok"], nlohmann::json::array());
    child.send({{"id", 4}, {"sim", "monitors"}});
    EXPECT_EQ(child.answer(4)["ok"].size(), 2u);

    // Plug-in commands go through the capability table (empty here); pages of
    // another origin are refused outright.
    child.send({{"id", 5}, {"window", "main"}, {"cmd", "plugin:store|get"}, {"args", {{"rid", 1}}}});
    EXPECT_EQ(child.answer(5)["err"], "Command plugin:store|get not allowed by ACL");
    child.send({{"id", 6}, {"window", "main"}, {"cmd", "ping"}, {"origin", "https://evil.example"}});
    EXPECT_EQ(child.answer(6)["err"], "Command ping not allowed by ACL");
    child.send({{"id", 7},
                {"window", "screenshot-editor"},
                {"cmd", "finish_screenshot"},
                {"headers", {{"X-Zolmi-Screenshot-Id", "3"}}},
                {"body_base64", "iVBORw0KGgo="}});
    EXPECT_EQ(child.answer(7)["err"], "Command finish_screenshot not found");

    child.send({{"id", 8}, {"sim", "set_clipboard"}, {"args", {{"text", "from another program"}}}});
    EXPECT_TRUE(child.answer(8).contains("ok"));
    child.send({{"id", 9}, {"sim", "read_clipboard"}});
    EXPECT_EQ(child.answer(9)["ok"], "from another program");

    child.send({{"id", 10}, {"sim", "deep_link"}, {"args", {{"args", {"zolmi://auth?code=abc"}}}}});
    EXPECT_EQ(child.answer(10)["ok"], nlohmann::json::array({"zolmi://auth?code=abc"}));
    ASSERT_FALSE(child.events().empty());
    EXPECT_EQ(child.events().back(), (nlohmann::json{{"event", "deep-link://new-url"},
                                                     {"target", nullptr},
                                                     {"payload", {"zolmi://auth?code=abc"}}}));
    child.send({{"id", 11}, {"sim", "no_such_verb"}});
    EXPECT_EQ(child.answer(11)["err"], "unknown sim verb: no_such_verb");

    // Closing standard input quits like the tray's quit.
    child.close_stdin();
    auto last = child.next();
    EXPECT_EQ(last, (nlohmann::json{{"exit", 0}, {"restart", false}}));
    EXPECT_EQ(child.wait_exit(), 0);
}

TEST(Bridge, QuitVerbAndBadScenario) {
    {
        Child child({"--bridge=stdio"});
        child.send({{"id", 1}, {"sim", "quit"}});
        EXPECT_EQ(child.answer(1)["ok"], nullptr);
        EXPECT_EQ(child.next(), (nlohmann::json{{"exit", 0}, {"restart", false}}));
        EXPECT_EQ(child.wait_exit(), 0);
    }
    {
        Child child({"--bridge=stdio", "--desktop=/nonexistent/desktop.json"});
        EXPECT_TRUE(child.next().is_null());
        EXPECT_EQ(child.wait_exit(), 2);
    }
}

}  // namespace
