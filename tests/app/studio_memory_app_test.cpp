// Studio lookups through the executable in the address space of a small
// machine: documents within their caps, read alone or side by side, are
// answered or refused with an error, and a read that ran out of memory is
// never answered as a missing document.

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_context/app_context.hpp"
#include "support/address_space.hpp"
#include "support/app_child.hpp"
#include "support/temp_dir.hpp"

namespace zolmi {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path recordings(const test::TempDir& home) {
    return home / "data" / std::string(app_context::kIdentifier) / "recordings";
}

// A record of `stem` beside a 64-byte video, `extra` members spliced in
// before its closing brace.
void write_record(const fs::path& folder, const std::string& stem, const std::string& extra) {
    std::ofstream(folder / (stem + ".mp4"), std::ios::binary) << std::string(64, '\0');
    std::ofstream out(folder / (stem + ".studio.json"), std::ios::binary);
    out << R"({"recording_id":")" << stem << R"(","public_id":"local-)" << stem << R"(","local_file_path":)"
        << json((folder / (stem + ".mp4")).string()).dump() << R"(,"bytes":64,"duration_ms":1000)" << extra << "}";
}

// `[0,0,...]` of `values` numbers.
std::string dense_array(std::size_t values) {
    std::string text(values * 2 + 1, ',');
    text.front() = '[';
    for (std::size_t k = 1; k < text.size(); k += 2) text[k] = '0';
    text.back() = ']';
    return text;
}

using test::address_space_of;

using test::limit_address_space;

class StudioLookupsUnderALimit : public testing::Test {
protected:
    void SetUp() override {
        app_ = test::launch_in_profile_with(home_, {}, {}, home_ / "log.txt");
        // Ready, and its folders made, before anything is put in them.
        ASSERT_EQ(call("ping")["ok"], "pong");
        fs::create_directories(recordings(home_));
    }

    int send(const std::string& cmd, json args = json::object()) {
        app_->send({{"id", ++last_id_}, {"window", "main"}, {"cmd", cmd}, {"args", std::move(args)}});
        return last_id_;
    }
    json call(const std::string& cmd, json args = json::object()) { return app_->answer(send(cmd, std::move(args))); }

    test::TempDir home_;
    std::unique_ptr<test::AppChild> app_;
    int last_id_ = 0;
};

// Eight records of 10 MB whose embedded cursor copies hold 5 M numbers each
// (no cursor file named), looked up all at once under a 2 GB limit: every
// lookup is answered with its record, and the program lives on.
TEST_F(StudioLookupsUnderALimit, ParallelLookupsOfLargeEmbeddedCopiesAreAnswered) {
    constexpr int kRecords = 8;
    const std::string copy = dense_array(4'999'000);
    for (int k = 0; k < kRecords; ++k) {
        write_record(recordings(home_), "take-" + std::to_string(k), R"(,"cursor_json":)" + copy);
    }
    ASSERT_GE(fs::file_size(recordings(home_) / "take-0.studio.json"), 9'990'000u);
    limit_address_space(app_->pid(), 2'000'000'000);

    std::vector<int> ids;
    for (int k = 0; k < kRecords; ++k) ids.push_back(send("get_studio_recording", {{"publicId", "local-take-" + std::to_string(k)}}));
    for (int k = 0; k < kRecords; ++k) {
        // Eight answers of 10 MB each take a while on a loaded machine.
        const auto text = app_->answer_text(ids[k], std::chrono::seconds(600));
        ASSERT_TRUE(text) << "lookup " << k << " unanswered";
        const std::string head = text->substr(0, 200);
        EXPECT_NE(text->find(R"("recording_id":"take-)" + std::to_string(k) + "\""), std::string::npos) << head;
        EXPECT_NE(text->find(R"("cursor_json":[0,0,0,)"), std::string::npos) << head;
        EXPECT_EQ(text->find(R"("err")"), std::string::npos) << head;
    }
    EXPECT_EQ(call("ping")["ok"], "pong");
}

// A compat document the program cannot read for want of memory: the lookup
// and the list fail with the error, neither answers the record with the
// document as null.
TEST_F(StudioLookupsUnderALimit, ACompanionThatCannotBeReadFailsTheLookup) {
    const fs::path folder = recordings(home_);
    {
        std::ofstream out(folder / "take.oblaro.json", std::ios::binary);
        out << R"({"pad":")" << std::string(std::size_t{200} << 20, 'x') << R"("})";
    }
    write_record(folder, "take", R"(,"oblaro_path":)" + json((folder / "take.oblaro.json").string()).dump());
    limit_address_space(app_->pid(), address_space_of(app_->pid()) + (std::uint64_t{100} << 20));
    const json found = call("get_studio_recording", {{"publicId", "local-take"}});
    ASSERT_TRUE(found.contains("err")) << found.dump().substr(0, 300);
    EXPECT_NE(found["err"].get<std::string>().find("out of memory"), std::string::npos) << found["err"];
    const json listed = call("list_native_studio_recordings");
    ASSERT_TRUE(listed.contains("err")) << listed.dump().substr(0, 300);
    EXPECT_NE(listed["err"].get<std::string>().find("out of memory"), std::string::npos) << listed["err"];

    // The program lives on and answers with room again.
    limit_address_space(app_->pid(), RLIM_INFINITY);
    EXPECT_EQ(call("ping")["ok"], "pong");
}

}  // namespace
}  // namespace zolmi
