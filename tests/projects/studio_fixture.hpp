#pragma once

// The program with studio recordings on disk, driven through its bridge
// against the fake service, with a renderer of the test's own (shell
// scripts run by ZOLMI_NODE_BIN=/bin/sh) and a fake "npm" first in PATH.
//
// The renderer scripts do what files in their folder say: "export.code",
// "export.stdout", "export.stderr" (and the same for "cleanup"); each export
// copies the payload it was handed to "payload.<pid>"; with a "barrier"
// file, two exports wait for each other before reading their payloads; with
// a "hang" file, an export writes its process id to "pid" and never ends.

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_context/app_context.hpp"
#include "projects/studio_records.hpp"
#include "support/app_child.hpp"
#include "support/bridge_transcript.hpp"
#include "support/fake_service.hpp"
#include "support/fake_studio.hpp"
#include "support/temp_dir.hpp"

namespace zolmi::projects::studio_test {

inline constexpr const char* kStudioId = "4c1d2a3b-5e6f-4a7b-8c9d-0e1f2a3b4c5d";

class StudioFixture : public testing::Test {
protected:
    StudioFixture();

    std::filesystem::path data() const { return home_ / "data" / std::string(app_context::kIdentifier); }
    std::filesystem::path recordings() const { return data() / "recordings"; }
    std::filesystem::path renderer() const { return home_ / "renderer"; }
    std::filesystem::path video(const std::string& id = kStudioId) const { return recordings() / (id + ".mp4"); }

    // A studio recording with its editor files and record, as the recorder
    // leaves it.
    void make_recording(const std::optional<StudioRemoteInfo>& remote, const std::string& id = kStudioId);
    // A record file only (no editor files), for the listing.
    void write_record(const std::string& id, std::filesystem::file_time_type written_at);
    // A fresh session in "session.json".
    void sign_in();

    // The program, with `env` added (it replaces the fixture's own values).
    zolmi::test::AppChild& start(std::vector<std::pair<std::string, std::string>> env = {},
                                 std::string origin_suffix = "");
    nlohmann::json call(const std::string& command, nlohmann::json args = nlohmann::json::object());
    // The answer's "ok" value, failing the test on an error answer.
    nlohmann::json ok(const std::string& command, nlohmann::json args = nlohmann::json::object());
    // The answer's error text, failing the test on a success.
    std::string err(const std::string& command, nlohmann::json args = nlohmann::json::object());
    // Loads the recording as the studio editor's current record.
    void open_in_editor(const std::string& id = kStudioId);

    // Inode and modification time of each file.
    static std::map<std::string, std::pair<ino_t, std::int64_t>> identities(
        const std::vector<std::filesystem::path>& files);
    std::vector<std::filesystem::path> editor_files(const std::string& id = kStudioId) const;

    zolmi::test::TempDir home_;
    zolmi::test::FakeService service_;
    zolmi::test::FakeStudio studio_{service_};
    zolmi::test::BridgeTranscript bridge_;
    std::optional<zolmi::test::AppChild> app_;
};

}  // namespace zolmi::projects::studio_test
