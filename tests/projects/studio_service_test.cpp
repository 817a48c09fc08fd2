// The share status and the studio share through the executable, against the
// fake service.

#include <fstream>
#include <cstring>
#include <functional>
#include <random>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "studio_fixture.hpp"

namespace zolmi::projects::studio_test {
namespace {

namespace fs = std::filesystem;
using zolmi::test::FakeAnswer;
using zolmi::test::read_text;

using StudioShareStatus = StudioFixture;

// Drives one command through a table of service answers. Each round queues one answer and then
// makes one call, so row and call stay paired; a call that sent no request would leave its answer
// queued and shift the rows after it.
TEST_F(StudioShareStatus, ReducesTheServiceAnswer) {
    make_recording(StudioRemoteInfo{std::nullopt, "rem-1", "https://share.test/video/rem-1"});
    start();
    open_in_editor();
    const nlohmann::json args = {{"publicId", std::string("local-") + kStudioId}};

    struct Case {
        FakeAnswer answer;
        // A string here means the call must fail with an error that starts with it; an object
        // means the call must succeed with exactly that answer.
        nlohmann::json expected;  // the answer, or the error text as a string
    };
    // The status text passes through with its spelling, so "READY" and "ready " come back
    // unchanged and with ready false. Fields of the wrong type, such as 5 and 7, become null
    // instead of failing the call, and a JSON array is treated as an answer with no fields. A bad
    // HTTP status or a dropped connection becomes an error.
    const std::vector<Case> cases = {
        {FakeAnswer::json(200, {{"processing_status", "ready"}, {"video_url", "https://cdn.test/v.mp4"}}),
         {{"shareUrl", "https://share.test/video/rem-1"},
          {"videoUrl", "https://cdn.test/v.mp4"},
          {"processingStatus", "ready"},
          {"processingError", nullptr},
          {"ready", true}}},
        {FakeAnswer::json(200, {{"processing_status", "READY"}, {"processing_error", "slow"}}),
         {{"shareUrl", "https://share.test/video/rem-1"},
          {"videoUrl", nullptr},
          {"processingStatus", "READY"},
          {"processingError", "slow"},
          {"ready", false}}},
        {FakeAnswer::json(200, {{"processing_status", "ready "}}),
         {{"shareUrl", "https://share.test/video/rem-1"},
          {"videoUrl", nullptr},
          {"processingStatus", "ready "},
          {"processingError", nullptr},
          {"ready", false}}},
        {FakeAnswer::json(200, {{"processing_status", 5}, {"video_url", 7}}),
         {{"shareUrl", "https://share.test/video/rem-1"},
          {"videoUrl", nullptr},
          {"processingStatus", nullptr},
          {"processingError", nullptr},
          {"ready", false}}},
        {FakeAnswer::json(200, {1, 2}),
         {{"shareUrl", "https://share.test/video/rem-1"},
          {"videoUrl", nullptr},
          {"processingStatus", nullptr},
          {"processingError", nullptr},
          {"ready", false}}},
        {FakeAnswer::text(404, ""), "share status failed (404 Not Found): "},
        {FakeAnswer::text(500, "down for a bit"), "share status failed (500 Internal Server Error): down for a bit"},
        {FakeAnswer::dropped(), "share status request: "},
    };
    for (const Case& c : cases) {
        service_.enqueue("GET", zolmi::test::kStudioVideoRoute, c.answer);
        const auto answer = call("get_native_studio_share_status", args);
        if (c.expected.is_string()) {
            // Compared as a prefix because a dropped connection adds transport details after
            // "share status request: ". When the call succeeds by mistake, value gives an empty
            // string, which fails the check.
            const std::string text = answer.value("err", "");
            EXPECT_TRUE(text.starts_with(c.expected.get<std::string>())) << text;
        } else {
            // nlohmann::json sorts object keys by default, so this comparison cannot see the order
            // in which the keys were written; the raw text check after the loop covers that.
            EXPECT_EQ(answer.value("ok", nlohmann::json()), c.expected) << answer.dump();
        }
    }
    // On the wire the keys keep their order.
    service_.enqueue("GET", zolmi::test::kStudioVideoRoute,
                     FakeAnswer::json(200, {{"video_url", "v"}, {"processing_status", "ready"}}));
    // Sends without parsing the reply, so that the answer can be fetched as text by its id. The
    // service fields are queued in the opposite order to the one expected back.
    const int wire = bridge_.send(*app_, {{"window", "main"}, {"cmd", "get_native_studio_share_status"}, {"args", args}});
    const auto text = app_->answer_text(wire);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find(R"("ok":{"shareUrl":"https://share.test/video/rem-1","videoUrl":"v",)"
                         R"("processingStatus":"ready","processingError":null,"ready":true})"),
              std::string::npos)
        << *text;
    // A 200 answer that is not JSON is an error, unlike the array row above, which parses but
    // holds no known fields.
    service_.enqueue("GET", zolmi::test::kStudioVideoRoute, FakeAnswer::text(200, "<html>"));
    EXPECT_TRUE(err("get_native_studio_share_status", args).starts_with("share status response parse: "));

    const auto requests = service_.requests("GET", zolmi::test::kStudioVideoRoute);
    // Stops the test here if nothing was recorded, since indexing an empty vector below would be
    // undefined behaviour.
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].target, "/api/videos/rem-1");
    // This test never signs in, and the status is still answered: the lookup works without a
    // token.
    EXPECT_FALSE(requests[0].header("Authorization"));
    EXPECT_EQ(requests[0].header("User-Agent"), "Zolmi-Desktop/1.1.82 (windows)");
    EXPECT_EQ(err("get_native_studio_share_status", {{"publicId", "local-other"}}), "Studio recording not found");
}

// Covers where the remote id comes from when the stored details are partial: the stored id, or
// else the last segment of the share link. The id must then fill a single path segment in both the
// link and the request.
TEST_F(StudioShareStatus, RemoteIdFromTheShareLinkAndOneSegmentOnTheService) {
    make_recording(StudioRemoteInfo{std::nullopt, std::nullopt, "https://share.test/video/abc"}, "from-link");
    make_recording(StudioRemoteInfo{std::nullopt, std::nullopt, "https://share.test/video/"}, "unfinished");
    make_recording(StudioRemoteInfo{std::nullopt, "..", std::nullopt}, "dots");
    make_recording(StudioRemoteInfo{std::nullopt, "a b?c", std::nullopt}, "spaced");
    start({}, "//");  // an origin written with trailing slashes

    open_in_editor("from-link");
    // The id "abc" is taken from the end of the link, and the stored link itself is returned
    // unchanged.
    EXPECT_EQ(ok("get_native_studio_share_status", {{"publicId", "local-from-link"}})["shareUrl"],
              "https://share.test/video/abc");
    open_in_editor("unfinished");
    // The link ends in a slash, so its last segment is empty and there is no id to ask about. The
    // call fails before any request goes out.
    EXPECT_EQ(err("get_native_studio_share_status", {{"publicId", "local-unfinished"}}),
              "Upload is still finishing. Try again when the share link is ready.");
    open_in_editor("dots");
    // Without a stored link, one is built from the origin and the id. The dots are escaped so that
    // they are not written as a parent-directory step, and the two slashes given to start do not
    // show up in the link.
    EXPECT_EQ(ok("get_native_studio_share_status", {{"publicId", "local-dots"}})["shareUrl"],
              service_.origin() + "/video/%2E%2E");
    open_in_editor("spaced");
    // A bare "?" would end the path and begin a query, cutting the id down to "a b"; escaping
    // gives a%20b%3Fc and keeps it whole.
    EXPECT_EQ(ok("get_native_studio_share_status", {{"publicId", "local-spaced"}})["shareUrl"],
              service_.origin() + "/video/a%20b%3Fc");

    std::vector<std::string> targets;
    for (const auto& request : service_.requests("GET", zolmi::test::kStudioVideoRoute)) {
        targets.push_back(request.target);
    }
    // Three targets for four recordings: the missing one is "unfinished", which proves that its
    // refusal was made locally.
    EXPECT_EQ(targets, (std::vector<std::string>{"/api/videos/abc", "/api/videos/%2E%2E", "/api/videos/a%20b%3Fc"}));
}

using StudioShare = StudioFixture;

// The full share with all inputs present. The background has to go before the project, because the
// project sent to the service carries the path returned for the uploaded image.
TEST_F(StudioShare, SendsTheFiveStepsInOrderAndKeepsTheLocalBackground) {
    make_recording(StudioRemoteInfo{"vid-1", "rem-1", std::nullopt});
    // The camera file is found by the recording id in its name. The temporary stream is destroyed
    // at the end of the statement, so the bytes are on disk before the share reads them.
    std::ofstream(recordings() / (std::string(kStudioId) + ".camera.mp4")) << "camera-bytes";
    const auto background = home_ / "bg.png";
    // These eight bytes are the PNG signature. What follows is not picture data, so the upload
    // must depend on the leading bytes and not on decoding the image.
    std::ofstream(background) << std::string("\x89PNG\r\n\x1a\n", 8) << "rest";
    sign_in();
    start({}, "/");
    open_in_editor();

    // The spaces around the path are deliberate: the upload has to trim them to find the file,
    // while the saved project must keep them as given.
    const nlohmann::json project = {{"style", {{"background", {{"kind", "image"}, {"path", " " + background.string() + " "}}}}},
                                    {"title", "T"}};
    const auto answer = ok("share_native_studio_project", {{"publicId", std::string("local-") + kStudioId},
                                                           {"project", project},
                                                           {"cursorJson", {{"events", {1, 2}}}}});
    // No share link is stored, so it is built from the origin and "rem-1"; the trailing slash
    // passed to start must not be doubled.
    EXPECT_EQ(answer, (nlohmann::json{{"shareUrl", service_.origin() + "/video/rem-1"}, {"queued", true}, {"ready", false}}));
    EXPECT_EQ(studio_.share_steps(), (std::vector<std::string>{"POST cursor", "PUT camera", "PUT background",
                                                              "PUT project", "POST rebake"}));
    for (const auto& request : service_.requests()) {
        // Requests to other paths are left out, since the token and slash rules are checked for
        // the video routes.
        if (!request.path.starts_with("/api/videos/")) continue;
        EXPECT_EQ(request.header("Authorization"), "Bearer tok-1") << request.path;
        EXPECT_EQ(request.path.find("//"), std::string::npos) << request.path;
    }
    const auto cursor = service_.requests("POST", zolmi::test::kStudioCursorRoute).at(0);
    // Compared as text, so the key order counts too: dump writes the keys sorted as cursor,
    // recordingId, videoId. A stored video id is sent as videoId; the next test shows the name
    // used when it is empty.
    EXPECT_EQ(cursor.body, nlohmann::json({{"cursor", {{"events", {1, 2}}}}, {"recordingId", kStudioId}, {"videoId", "vid-1"}})
                               .dump());
    const auto camera = service_.requests("PUT", zolmi::test::kStudioCameraRoute).at(0);
    ASSERT_TRUE(camera.part("file"));
    EXPECT_EQ(camera.part("file")->file_name, std::string(kStudioId) + ".camera.mp4");
    EXPECT_EQ(camera.part("file")->content_type, "video/mp4");
    EXPECT_EQ(camera.part("file")->bytes, "camera-bytes");
    const auto image = service_.requests("PUT", zolmi::test::kStudioBackgroundRoute).at(0);
    ASSERT_TRUE(image.part("file"));
    EXPECT_EQ(image.part("file")->content_type, "image/png");
    EXPECT_EQ(image.part("file")->file_name, "bg.png");
    const auto sent = service_.requests("PUT", zolmi::test::kStudioProjectRoute).at(0).json();
    // The local path is replaced in the copy that is sent, while the title beside it is left
    // alone.
    EXPECT_EQ(sent["project"]["style"]["background"]["path"], "backgrounds/remote.png");
    EXPECT_EQ(sent["project"]["title"], "T");
    // The project saved on this computer keeps its own background.
    const auto saved = nlohmann::json::parse(read_text(recordings() / (std::string(kStudioId) + ".project.json")));
    EXPECT_EQ(saved, project);
}

// Walks through the share's optional steps and its failures, reusing one recording. Requests are
// cleared between some groups because the step checks look at everything recorded since the last
// clearing.
TEST_F(StudioShare, SkipsAbsentInputsAndStopsAtTheFirstRefusal) {
    make_recording(StudioRemoteInfo{"", "rem-1", "https://share.test/video/rem-1"});
    const std::string public_id = std::string("local-") + kStudioId;
    start();
    open_in_editor();
    // The sign-in check comes after the local save, so a refused share still leaves the project
    // file behind, as the next check shows.
    EXPECT_EQ(err("share_native_studio_project", {{"publicId", public_id}, {"project", {{"a", 1}}}}), "Not signed in");
    EXPECT_TRUE(fs::exists(recordings() / (std::string(kStudioId) + ".project.json")));  // saved first
    EXPECT_EQ(err("share_native_studio_project", {{"publicId", "local-other"}, {"project", {{"a", 1}}}}),
              "Studio recording not found");
    EXPECT_TRUE(studio_.share_steps().empty());

    sign_in();
    // Started and opened again after signing in, so that the calls below run with the token.
    start();
    open_in_editor();
    // No cursor (null counts as none), no camera file, a background of another kind.
    const nlohmann::json plain = {{"style", {{"background", {{"kind", "color"}, {"path", "/nowhere.png"}}}}}};
    // The path of a "color" background is ignored: /nowhere.png raises no missing-file error and
    // the project is sent untouched. With no cursor and no camera file, two of the five steps
    // remain.
    EXPECT_EQ(ok("share_native_studio_project", {{"publicId", public_id}, {"project", plain}, {"cursorJson", nullptr}}),
              (nlohmann::json{{"shareUrl", "https://share.test/video/rem-1"}, {"queued", true}, {"ready", false}}));
    EXPECT_EQ(studio_.share_steps(), (std::vector<std::string>{"PUT project", "POST rebake"}));
    EXPECT_EQ(service_.requests("PUT", zolmi::test::kStudioProjectRoute).at(0).json()["project"], plain);

    // An empty video id sends the remote id; a refused camera upload ends the share there.
    std::ofstream(recordings() / (std::string(kStudioId) + ".camera.webm")) << "webm";
    service_.clear_requests();
    // Refusing the second step shows that the share is sequential: the cursor has already arrived,
    // but the project and the rebake are not sent.
    service_.enqueue("PUT", zolmi::test::kStudioCameraRoute, FakeAnswer::text(500, "camera down"));
    EXPECT_EQ(err("share_native_studio_project", {{"publicId", public_id}, {"project", plain}, {"cursorJson", {1}}}),
              "camera sidecar upload failed (500 Internal Server Error): camera down");
    EXPECT_EQ(studio_.share_steps(), (std::vector<std::string>{"POST cursor", "PUT camera"}));
    // The empty video id counts as absent, so the remote id goes out under a different key,
    // videoPublicId.
    EXPECT_EQ(service_.requests("POST", zolmi::test::kStudioCursorRoute).at(0).json()["videoPublicId"], "rem-1");
    EXPECT_EQ(service_.requests("PUT", zolmi::test::kStudioCameraRoute).at(0).part("file")->content_type,
              "video/webm");
    // Without this removal each later share would upload the camera file again and its step would
    // appear in the checks below.
    fs::remove(recordings() / (std::string(kStudioId) + ".camera.webm"));

    // Backgrounds: missing, not an image of its named kind, a refused answer.
    const auto image_project = [&](const fs::path& path) {
        return nlohmann::json{{"style", {{"background", {{"kind", "image"}, {"path", path.string()}}}}}};
    };
    service_.clear_requests();
    EXPECT_EQ(err("share_native_studio_project", {{"publicId", public_id}, {"project", image_project(home_ / "none.png")}}),
              "Background image is missing: " + (home_ / "none.png").string());
    // The name says PNG but the bytes begin like a GIF, so a matching extension is not enough. The
    // next case has a matching name and content, yet GIF is not an accepted kind.
    std::ofstream(home_ / "fake.png") << "GIF89a....";
    EXPECT_EQ(err("share_native_studio_project", {{"publicId", public_id}, {"project", image_project(home_ / "fake.png")}}),
              "Background image must be PNG, JPEG, or WebP");
    std::ofstream(home_ / "pic.gif") << "GIF89a....";
    EXPECT_EQ(err("share_native_studio_project", {{"publicId", public_id}, {"project", image_project(home_ / "pic.gif")}}),
              "Background image must be PNG, JPEG, or WebP");
    // All three refusals came before any request was sent.
    EXPECT_TRUE(studio_.share_steps().empty());
    // The hex escape ends at "j" because that is not a hex digit; a letter from a to f there would
    // be read as part of the last byte.
    std::ofstream(home_ / "real.jpg") << "\xFF\xD8\xFF\xE0jfif";
    // The upload succeeds, but without a path there is nothing to put in the project, so the share
    // fails instead of sending the local path.
    service_.enqueue("PUT", zolmi::test::kStudioBackgroundRoute, FakeAnswer::json(200, {{"url", "x"}}));
    EXPECT_EQ(err("share_native_studio_project", {{"publicId", public_id}, {"project", image_project(home_ / "real.jpg")}}),
              "background image response missing path");
    EXPECT_EQ(service_.requests("PUT", zolmi::test::kStudioBackgroundRoute).at(0).part("file")->content_type,
              "image/jpeg");

    service_.enqueue("PUT", zolmi::test::kStudioProjectRoute, FakeAnswer::text(401, "who are you"));
    EXPECT_EQ(err("share_native_studio_project", {{"publicId", public_id}, {"project", plain}}),
              "save remote project failed (401 Unauthorized): who are you");
    // A 200 status does not complete the last step by itself: the body must parse as JSON, and an
    // empty one does not.
    service_.enqueue("POST", zolmi::test::kStudioRebakeRoute, FakeAnswer::text(200, ""));
    EXPECT_TRUE(err("share_native_studio_project", {{"publicId", public_id}, {"project", plain}})
                    .starts_with("rebake response parse: "));
    // "yes" is not a boolean, so queued falls back to false, while the real boolean in ready is
    // passed on.
    service_.enqueue("POST", zolmi::test::kStudioRebakeRoute, FakeAnswer::json(200, {{"queued", "yes"}, {"ready", true}}));
    EXPECT_EQ(ok("share_native_studio_project", {{"publicId", public_id}, {"project", plain}}),
              (nlohmann::json{{"shareUrl", "https://share.test/video/rem-1"}, {"queued", false}, {"ready", true}}));
}

// More than a loopback connection's send and receive buffers can ever hold
// (their largest sizes on this machine, plus room), so a sender whose body
// the service holds is still reading its file.
std::size_t past_the_connection_buffers() {
    std::size_t total = 8 << 20;
    for (const char* limits : {"/proc/sys/net/ipv4/tcp_rmem", "/proc/sys/net/ipv4/tcp_wmem"}) {
        // If the file cannot be opened, the reads leave these values alone and 32 MiB is added for
        // that direction. Otherwise the third number, the maximum, is used: limits of 6291456 and
        // 4194304 give 8388608 + 6291456 + 4194304 = 18874368 bytes.
        std::size_t least = 0, initial = 0, most = 32 << 20;
        std::ifstream(limits) >> least >> initial >> most;
        total += most;
    }
    return total;
}

// Random bytes.
std::string camera_track(std::size_t size) {
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937_64 random(7);
    std::string bytes(size, '\0');
    // Fills whole eight-byte words; a shorter tail stays zero. For a size of 20, words go to
    // offsets 0 and 8, and bytes 16 to 19 remain zero.
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const std::uint64_t word = random();
        std::memcpy(bytes.data() + i, &word, 8);
    }
    return bytes;
}

void write_bytes(const fs::path& path, std::string_view bytes) {
    // Binary mode keeps newline bytes from being translated on platforms that do so, which would
    // alter the size. Truncation lets a changed file be restored to the exact track.
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// First shares an unchanged camera file, then changes it in the middle of the upload. With no
// cursor and no background in the arguments, the camera is the first step of each share.
TEST_F(StudioShare, StreamsTheCameraFileAndFailsWhenItChangesSizeWhileSent) {
    make_recording(StudioRemoteInfo{"vid-1", "rem-1", std::nullopt});
    const fs::path camera = recordings() / (std::string(kStudioId) + ".camera.webm");
    const std::string track = camera_track(past_the_connection_buffers());
    write_bytes(camera, track);
    sign_in();
    start();
    open_in_editor();
    const nlohmann::json args = {{"publicId", std::string("local-") + kStudioId}, {"project", {{"title", "T"}}}};

    ok("share_native_studio_project", args);
    const auto sent = service_.requests("PUT", zolmi::test::kStudioCameraRoute).at(0);
    ASSERT_TRUE(sent.part("file"));
    EXPECT_EQ(sent.part("file")->file_name, std::string(kStudioId) + ".camera.webm");
    // Digests are compared so that a mismatch prints two short strings rather than many megabytes
    // of binary data.
    EXPECT_EQ(core::sha256_hex(sent.part("file")->bytes), core::sha256_hex(track));
    EXPECT_TRUE(sent.header("Content-Length"));  // declared up front, not chunked
    EXPECT_FALSE(sent.header("Transfer-Encoding"));

    struct Case {
        const char* name;
        std::function<void()> change;
        // The size that the error must report after the change.
        std::string now;
    };
    // The lambdas hold references to the local path, so the table must not outlive this test.
    // Shrinking leaves 1 << 20 = 1048576 bytes; growing appends the four bytes of "more".
    const std::vector<Case> cases = {
        {"shrinks", [&] { fs::resize_file(camera, 1 << 20); }, "1048576"},
        {"grows", [&] { std::ofstream(camera, std::ios::binary | std::ios::app) << "more"; },
         std::to_string(track.size() + 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Restores the full track, because the previous case left the file at another size.
        write_bytes(camera, track);
        service_.clear_requests();
        // The hold must be in place before the share is sent, or the upload could finish before
        // the file is changed.
        service_.hold_bodies(zolmi::test::kStudioCameraRoute, 64 * 1024);
        // Sent without waiting for the answer: the share cannot finish while its body is held, so
        // waiting here would block before the release below.
        const int id = bridge_.send(*app_, {{"window", "main"}, {"cmd", "share_native_studio_project"}, {"args", args}});
        // Once part of the body has arrived, the file has been opened and its first size taken. A
        // change made earlier could simply be seen as the starting size.
        ASSERT_TRUE(service_.wait_for_held_body());
        c.change();
        service_.release_bodies();
        const auto answer = bridge_.answer(*app_, id);
        EXPECT_EQ(answer.value("err", nlohmann::json()),
                  fmt::format("read camera sidecar: the camera file changed size while it was sent ({} bytes when "
                              "opened, {} now)",
                              track.size(), c.now))
            << answer.dump();
        // The share stopped there.
        EXPECT_TRUE(service_.requests("PUT", zolmi::test::kStudioProjectRoute).empty());
    }
}

}  // namespace
}  // namespace zolmi::projects::studio_test
