/*
 * Runs the updater against a local fake service that plays both the release endpoint and the
 * package download. The fixture starts an application with the updater plug-in, and the tests then
 * call the updater directly or send commands as the page in the main window would. Answers are
 * queued on a route before the call that uses them, and packages are signed with a key made for
 * the test. The tests follow an update from check through download to install, with the error kind
 * and text expected at each failure. The last test covers version ordering alone and needs no
 * application.
 */
#include "platform/framework/plugins/updater.hpp"

#include <cstdlib>
#include <future>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <thread>

#include <gtest/gtest.h>

#include "core/encoding.hpp"
#include "core/fs.hpp"
#include "platform/framework/app_fixture.hpp"
#include "platform/framework/bridge.hpp"
#include "support/checked.hpp"
#include "support/fake_service.hpp"
#include "support/minisign_signer.hpp"
#include "support/temp_dir.hpp"

namespace zolmi::platform::framework {
namespace {

using zolmi::test::FakeAnswer;
using zolmi::test::MinisignSigner;

constexpr const char* kRoute = "/api/releases/latest";
constexpr const char* kPackageRoute = "/downloads/zolmi-1.2.0.update";

// Copies the range byte for byte, so zero bytes inside the package do not cut the text short.
std::string as_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Holds what one test needs: a cache directory, a service, a signing key, a package and at most
// one running application. A test calls start, directly or through updater(), before it uses app_.
class UpdaterTest : public ::testing::Test {
protected:
    // The cache variable is set before any application is built, because staged packages are
    // expected below dir_. It belongs to the whole process, so the final 1 lets each new fixture
    // overwrite the directory of the one before.
    UpdaterTest() {
        ::setenv("XDG_CACHE_HOME", dir_.path().c_str(), 1);
        // Gives a repeatable pattern instead of zeros: byte 0 is 3, byte 1 is 10, byte 36 is 255,
        // and byte 37 wraps from 262 to 6.
        for (std::size_t i = 0; i < package_.size(); ++i) package_[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }

    // A running application whose updater asks the fake service. Its
    // capability table grants "main" the updater's commands as the product's
    // table does, and the framework's version query for the probe below.
    AppHandle start(nlohmann::json config) {
        Context context = test::test_context();
        context.updater = std::move(config);
        // All four names are granted although the front end is offered only the check. A call to
        // one of the others therefore fails because the command is not found, not because the
        // grant is missing.
        for (const char* command : {"check", "download", "download_and_install", "install"}) {
            context.capabilities[std::string("plugin:updater|") + command] = {Grant{true, {"main"}}};
        }
        context.capabilities["plugin:app|version"] = {Grant{true, {"main"}}};
        Builder builder;
        builder.plugin(std::make_shared<UpdaterPlugin>());
        auto app = builder.build(std::move(context));
        // The new application is already built when emplace destroys a loop that app_ still holds.
        // Tests that start a second application reset app_ first, so the two do not overlap.
        app_.emplace(CHECKED_VALUE(std::move(app)));
        return app_->handle();
    }
    // A call as the page in "main" makes it; the answer arrives on another
    // thread.
    std::future<InvokeResponse> invoke(std::string cmd) {
        // The callback runs after this function may have returned, so it shares ownership of the
        // promise. The shared pointer also keeps the lambda copyable, which a promise captured by
        // value would not. The callback must answer once only, since a second set_value throws.
        auto answer = std::make_shared<std::promise<InvokeResponse>>();
        auto answered = answer->get_future();
        InvokeRequest request;
        request.cmd = std::move(cmd);
        request.window_label = "main";
        app_->handle().invoke(std::move(request), [answer](InvokeResponse r) { answer->set_value(std::move(r)); });
        return answered;
    }
    // Takes the future by value because get uses it up; a caller that holds a named future has to
    // move it in.
    InvokeResponse answer_of(std::future<InvokeResponse> answered) {
        EXPECT_EQ(answered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        return answered.get();
    }
    // An empty list stands for the default endpoint, whose {{target}} and {{arch}} are filled in
    // by the updater when it asks. A test that wants a configuration with no endpoints must
    // therefore edit the JSON itself.
    nlohmann::json config(std::vector<std::string> endpoints = {}) const {
        if (endpoints.empty()) {
            endpoints = {service_.url(kRoute) + "?channel=stable&platform={{target}}-{{arch}}&format=zolmi-updater-v1"};
        }
        return {{"endpoints", endpoints}, {"pubkey", signer_.wrapped_public_key()}};
    }
    // Starts an application as a side effect, so app_ is set afterwards and a test can reach the
    // plug-in's state through it.
    Updater updater() {
        auto built = build_updater(start(config()));
        return CHECKED_VALUE(std::move(built));
    }
    // The signature is made over package_ at the time of the call. Tests that need a damaged
    // package change a copy, so the manifest keeps matching the original.
    nlohmann::json manifest(std::string version = "1.2.0") const {
        return {{"version", version},
                {"notes", "Faster uploads"},
                {"pub_date", "2025-03-01T09:05:07Z"},
                {"url", service_.url(kPackageRoute)},
                {"signature", signer_.wrapped_signature(package_)}};
    }
    // Makes the update record by hand, so download and install can be tested without a check
    // first. Only the signature varies; the version and the URL match those of manifest().
    Update offered(std::string signature) const {
        return {"1.2.0", "1.1.82", std::nullopt, std::nullopt, service_.url(kPackageRoute), std::move(signature)};
    }
    // Queues a single answer, so it is called again before each download.
    void serve_package(const std::vector<std::uint8_t>& bytes) {
        service_.enqueue("GET", kPackageRoute, FakeAnswer::text(200, as_text(bytes), "application/octet-stream"));
    }

    zolmi::test::TempDir dir_;
    zolmi::test::FakeService service_;
    MinisignSigner signer_;
    std::vector<std::uint8_t> package_ = std::vector<std::uint8_t>(64 * 1024);
    core::CancelToken cancel_;
    // Members are destroyed in reverse order, so the application, declared last, ends while the
    // service and the cache directory still exist.
    std::optional<test::LoopThread> app_;
};

TEST_F(UpdaterTest, CheckOffersANewerReleaseWithItsRecord) {
    service_.enqueue("GET", kRoute, FakeAnswer::json(200, manifest()));
    auto update = updater().check(cancel_);
    ASSERT_TRUE(update) << update.error().chain();
    ASSERT_TRUE(update->has_value());
    // The outer layer tells success from failure, and the inner one is empty when there is nothing
    // to offer; both were asserted above.
    const Update& u = **update;
    EXPECT_EQ(u.version, "1.2.0");
    EXPECT_EQ(u.current_version, "1.1.82");
    EXPECT_EQ(u.notes, "Faster uploads");
    EXPECT_EQ(u.date, "2025-03-01T09:05:07Z");
    EXPECT_EQ(u.download_url, service_.url(kPackageRoute));
    EXPECT_EQ(u.signature, signer_.wrapped_signature(package_));

    auto requests = service_.requests("GET", kRoute);
    ASSERT_EQ(requests.size(), 1u);
    // The placeholders of the configured endpoint have been replaced by windows and x86_64, while
    // the rest of the query is passed on as written.
    EXPECT_EQ(requests[0].query, "channel=stable&platform=windows-x86_64&format=zolmi-updater-v1");
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
}

TEST_F(UpdaterTest, CheckFindsNothingNewer) {
    struct Case {
        const char* name;
        FakeAnswer answer;
    };
    auto without_optionals = manifest("1.3.0");
    // One optional field is null and the other is left out, so both ways of giving no value are
    // covered.
    without_optionals["notes"] = nullptr;
    without_optionals.erase("pub_date");
    std::vector<Case> cases = {
        {"no content", FakeAnswer::text(204, "")},
        {"same version", FakeAnswer::json(200, manifest("1.1.82"))},
        {"older by number, not by text", FakeAnswer::json(200, manifest("1.1.9"))},
        {"pre-release of the running version", FakeAnswer::json(200, manifest("1.1.82-beta.2"))},
    };
    // The local variable hides the member function of the same name within its own initializer, so
    // the call needs this->.
    auto updater = this->updater();
    for (auto& c : cases) {
        service_.enqueue("GET", kRoute, c.answer);
        auto update = updater.check(cancel_);
        ASSERT_TRUE(update) << c.name << ": " << update.error().chain();
        EXPECT_FALSE(update->has_value()) << c.name;
    }
    service_.enqueue("GET", kRoute, FakeAnswer::json(200, without_optionals));
    auto update = updater.check(cancel_);
    ASSERT_TRUE(update && update->has_value());
    EXPECT_EQ((*update)->notes, std::nullopt);
    EXPECT_EQ((*update)->date, std::nullopt);
}

// Each case queues one faulty answer and expects a failure of a given kind. Faults in the manifest
// share one text whichever field is wrong, so the case name in the message is what identifies a
// failing row.
TEST_F(UpdaterTest, CheckFailsOnABadAnswerWithItsKind) {
    struct Case {
        const char* name;
        FakeAnswer answer;
        UpdaterErrorKind kind;
        std::string text;
    };
    // Takes the good manifest and spoils one key. A discarded value asks for the key to be
    // removed, because null is a JSON value in its own right and would leave the key in place.
    auto with = [&](const char* key, nlohmann::json value) {
        auto m = manifest();
        if (value.is_discarded()) {
            m.erase(key);
        } else {
            m[key] = std::move(value);
        }
        return FakeAnswer::json(200, m);
    };
    auto missing = nlohmann::json(nlohmann::json::value_t::discarded);
    std::vector<Case> cases = {
        {"not found", FakeAnswer::json(404, {{"error", "no"}}), UpdaterErrorKind::HttpStatus,
         "update endpoint answered 404 Not Found"},
        {"server error", FakeAnswer::text(503, "busy"), UpdaterErrorKind::HttpStatus,
         "update endpoint answered 503 Service Unavailable"},
        {"not JSON", FakeAnswer::text(200, "<html>", "text/html"), UpdaterErrorKind::Manifest,
         "invalid update manifest"},
        {"an array", FakeAnswer::json(200, nlohmann::json::array()), UpdaterErrorKind::Manifest,
         "invalid update manifest"},
        {"no version", with("version", missing), UpdaterErrorKind::Manifest, "invalid update manifest"},
        {"version not semantic", with("version", "v1.2"), UpdaterErrorKind::Manifest, "invalid update manifest"},
        {"no url", with("url", missing), UpdaterErrorKind::Manifest, "invalid update manifest"},
        {"file url", with("url", "file:///etc/passwd"), UpdaterErrorKind::Manifest, "invalid update manifest"},
        {"no signature", with("signature", missing), UpdaterErrorKind::Manifest, "invalid update manifest"},
        {"notes not text", with("notes", 5), UpdaterErrorKind::Manifest, "invalid update manifest"},
        {"bad date", with("pub_date", "yesterday"), UpdaterErrorKind::Manifest, "invalid update manifest"},
        {"dropped", FakeAnswer::dropped(), UpdaterErrorKind::Network, ""},
    };
    auto updater = this->updater();
    for (auto& c : cases) {
        service_.enqueue("GET", kRoute, c.answer);
        auto update = updater.check(cancel_);
        ASSERT_FALSE(update) << c.name;
        EXPECT_EQ(updater_error_kind(update.error()), c.kind) << c.name << ": " << update.error().chain();
        // The dropped connection has an empty expected text, so only its kind is compared.
        if (!c.text.empty()) {
            EXPECT_EQ(update.error().to_string(), c.text) << c.name;
        }
        // The debug form puts the text in quotes after the name of the kind, so a 404 answer
        // begins with HttpStatus(" here.
        std::string debug = updater_error_debug(update.error());
        EXPECT_TRUE(debug.starts_with(std::string(updater_error_kind_name(c.kind)) + "(\"")) << debug;
    }
}

// The first endpoint answers 500 and the second a valid manifest. The result must be the offer
// from the second, with no trace of the earlier failure in it.
TEST_F(UpdaterTest, CheckTriesTheNextEndpointAfterAFailure) {
    service_.enqueue("GET", "/first", FakeAnswer::text(500, "down"));
    service_.enqueue("GET", kRoute, FakeAnswer::json(200, manifest()));
    auto built = build_updater(start(config({service_.url("/first"), service_.url(kRoute)})));
    ASSERT_TRUE(built);
    auto update = built->check(cancel_);
    ASSERT_TRUE(update) << update.error().chain();
    EXPECT_TRUE(update->has_value());
}

TEST_F(UpdaterTest, CancellingACheckEndsItPromptly) {
    service_.enqueue("GET", kRoute, FakeAnswer::json(200, manifest()).after(std::chrono::seconds(30)));
    auto updater = this->updater();
    std::thread canceller([&] {
        // Waiting for the request to arrive makes sure the check is already under way when it is
        // cancelled, so the test covers interrupting a wait and not a token cancelled beforehand.
        service_.wait_for_requests("GET", kRoute, 1);
        cancel_.cancel();
    });
    auto update = updater.check(cancel_);
    // The join comes before the assertions, because a failed ASSERT returns from the test and
    // destroying a thread that is still joinable ends the process.
    canceller.join();
    ASSERT_FALSE(update);
    EXPECT_EQ(updater_error_kind(update.error()), UpdaterErrorKind::Cancelled);
}

// The signature is accepted both in its wrapped form, as the manifest carries it, and as plain
// signature text.
TEST_F(UpdaterTest, DownloadGivesThePackageWhenItsSignatureVerifies) {
    auto updater = this->updater();
    for (const std::string& signature : {signer_.wrapped_signature(package_), signer_.signature_text(package_)}) {
        serve_package(package_);
        auto bytes = updater.download(offered(signature), cancel_);
        ASSERT_TRUE(bytes) << bytes.error().chain();
        EXPECT_EQ(*bytes, package_);
    }
}

// Two cases fail when the package is verified and two earlier, when the signature is read. The
// texts differ, but the kind is Signature for both, so callers can treat them alike.
TEST_F(UpdaterTest, DownloadRefusesATamperedPackageAnotherKeyAndABadSignature) {
    auto updater = this->updater();
    MinisignSigner other;  // same key id, another secret key
    auto tampered = package_;
    // Flips one bit and keeps the length, so a comparison of sizes alone would not notice the
    // change.
    tampered[1000] ^= 0x01;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> served;
        std::string signature;
        std::string text;
    };
    std::vector<Case> cases = {
        {"tampered package", tampered, signer_.wrapped_signature(package_), "signature verification failed"},
        {"signed by another key", package_, other.wrapped_signature(package_), "signature verification failed"},
        {"not a signature", package_, "bm90IGEgc2lnbmF0dXJl", "read the update signature"},
        {"not Base64", package_, "%%%", "read the update signature"},
    };
    for (auto& c : cases) {
        serve_package(c.served);
        auto bytes = updater.download(offered(c.signature), cancel_);
        ASSERT_FALSE(bytes) << c.name;
        EXPECT_EQ(updater_error_kind(bytes.error()), UpdaterErrorKind::Signature) << c.name;
        EXPECT_EQ(bytes.error().to_string(), c.text) << c.name;
        EXPECT_TRUE(updater_error_debug(bytes.error()).starts_with("Signature(")) << c.name;
    }
}

// An answer with a failing status and a connection that breaks are told apart by kind: the first
// is HttpStatus and names the code, the second is Network.
TEST_F(UpdaterTest, DownloadFailsOnANon2xxAnswerAndATransportFailure) {
    auto updater = this->updater();
    service_.enqueue("GET", kPackageRoute, FakeAnswer::text(404, "gone"));
    auto bytes = updater.download(offered(signer_.wrapped_signature(package_)), cancel_);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().to_string(), "Download request failed with status: 404 Not Found");
    EXPECT_EQ(updater_error_debug(bytes.error()),
              "HttpStatus(\"Download request failed with status: 404 Not Found\")");

    service_.enqueue("GET", kPackageRoute, FakeAnswer::dropped());
    bytes = updater.download(offered(signer_.wrapped_signature(package_)), cancel_);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(updater_error_kind(bytes.error()), UpdaterErrorKind::Network);
}

TEST_F(UpdaterTest, DownloadIsBoundedInSizeAndTime) {
    auto updater = this->updater();
    // The updater has already been built when the limits change below, so these checks also show
    // that a download uses the limits in force when it starts.
    auto& state = app_->handle().state<UpdaterState>();
    const auto defaults = state.download_limits();
    EXPECT_EQ(defaults.max_bytes, 512u * 1024 * 1024);
    EXPECT_EQ(defaults.time_limit, std::chrono::minutes(30));

    state.set_download_limits({.max_bytes = 1000, .time_limit = defaults.time_limit});
    serve_package(package_);  // 64 KiB
    auto bytes = updater.download(offered(signer_.wrapped_signature(package_)), cancel_);
    ASSERT_FALSE(bytes);
    // The package has 65536 bytes against a limit of 1000. Going over the limit is reported as
    // Network, the same kind as a timeout.
    EXPECT_EQ(updater_error_kind(bytes.error()), UpdaterErrorKind::Network);
    EXPECT_EQ(bytes.error().to_string(), "response body is larger than 1000 bytes");

    // A body that does not come within the time limit (the fake service's
    // delay ends when it stops).
    state.set_download_limits({.max_bytes = defaults.max_bytes, .time_limit = std::chrono::milliseconds(300)});
    // Only the body is held back here, so the 300 ms must cover reading the body and not just the
    // wait for an answer.
    service_.enqueue("GET", kPackageRoute,
                     FakeAnswer::text(200, as_text(package_), "application/octet-stream").body_after(std::chrono::hours(1)));
    bytes = updater.download(offered(signer_.wrapped_signature(package_)), cancel_);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(updater_error_kind(bytes.error()), UpdaterErrorKind::Network);
}

// Install checks the signature again for itself, so bytes that did not come from download are
// refused too. Only an install that succeeds is added to the recorded list.
TEST_F(UpdaterTest, InstallWritesTheVerifiedPackageAndRecordsIt) {
    auto updater = this->updater();
    auto& state = app_->handle().state<UpdaterState>();
    auto update = offered(signer_.wrapped_signature(package_));

    auto tampered = package_;
    // Changes the last byte, which shows that the signature covers the package to its very end.
    tampered.back() ^= 0x80;
    auto refused = updater.install(update, tampered);
    ASSERT_FALSE(refused);
    EXPECT_EQ(updater_error_kind(refused.error()), UpdaterErrorKind::Signature);

    // Makes the following installs fail with this error until it is cleared. The text comes
    // through unchanged and the kind becomes Io.
    state.fail_installs(core::Error("Access is denied. (os error 5)"));
    auto failed = updater.install(update, package_);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "Access is denied. (os error 5)");
    EXPECT_EQ(updater_error_kind(failed.error()), UpdaterErrorKind::Io);
    EXPECT_TRUE(state.installs().empty());

    // Clears the failure set above; without this the same update could not be installed next.
    state.fail_installs(std::nullopt);
    auto installed = updater.install(update, package_);
    ASSERT_TRUE(installed) << installed.error().chain();
    auto installs = state.installs();
    ASSERT_EQ(installs.size(), 1u);
    EXPECT_EQ(installs[0].version, "1.2.0");
    // The path starts at the cache directory set in the fixture's constructor, and the file name
    // carries the version of the update.
    EXPECT_EQ(installs[0].package_path, dir_ / "com.zolmi.desktopapp" / "updater-install" / "zolmi-1.2.0.package");
    EXPECT_EQ(installs[0].bytes, package_.size());
    auto written = core::read_file(installs[0].package_path);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, as_text(package_));
}

// The application is expected to start even with a broken configuration. The error appears only
// when an updater is built from it, and its kind is then Config.
TEST_F(UpdaterTest, BuildingFailsOnABrokenConfiguration) {
    auto good = config();
    auto without = [&](const char* key) {
        auto c = good;
        c.erase(key);
        return c;
    };
    auto with_key = [&](std::string key) {
        auto c = good;
        c["pubkey"] = key;
        return c;
    };
    std::vector<std::pair<const char*, nlohmann::json>> cases = {
        {"not configured", nullptr},
        {"no endpoints", without("endpoints")},
        {"empty endpoints", [&] {
             auto c = good;
             c["endpoints"] = nlohmann::json::array();
             return c;
         }()},
        {"no key", without("pubkey")},
        {"key not Base64", with_key("not base64!")},
        {"key text not minisign", with_key(core::base64_encode(std::string_view("untrusted comment: x\nAAAA\n")))},
    };
    for (auto& [name, c] : cases) {
        app_.reset();
        auto built = build_updater(start(c));
        ASSERT_FALSE(built) << name;
        EXPECT_EQ(updater_error_kind(built.error()), UpdaterErrorKind::Config) << name;
    }

    // Without the plug-in there is no updater state to build from, and this has an error text of
    // its own.
    app_.reset();
    Builder builder;  // no plug-in
    auto app = builder.build(test::test_context());
    ASSERT_TRUE(app);
    auto built = build_updater(app->handle());
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().to_string(), "the updater plug-in is not registered");
}

// The page gets null when nothing is offered, an object for an offer, and a rejection with the
// bare error text on failure. The object calls the notes body and leaves out the download URL and
// the signature.
TEST_F(UpdaterTest, FrontEndCheckAnswersNullTheUpdateOrTheErrorText) {
    struct Case {
        const char* name;
        std::optional<FakeAnswer> answer;  // none: the endpoint is not asked
        InvokeResponse::Kind kind;
        std::string wire;  // the answer's value as written on the bridge
    };
    auto without_optionals = manifest("1.3.0");
    without_optionals["notes"] = nullptr;
    without_optionals.erase("pub_date");
    std::vector<Case> cases = {
        {"nothing offered", FakeAnswer::text(204, ""), InvokeResponse::Kind::Json, "null"},
        {"same version", FakeAnswer::json(200, manifest("1.1.82")), InvokeResponse::Kind::Json, "null"},
        {"offered", FakeAnswer::json(200, manifest()), InvokeResponse::Kind::Json,
         R"({"version":"1.2.0","currentVersion":"1.1.82","date":"2025-03-01T09:05:07Z","body":"Faster uploads"})"},
        {"offered without date or notes", FakeAnswer::json(200, without_optionals), InvokeResponse::Kind::Json,
         R"({"version":"1.3.0","currentVersion":"1.1.82","date":null,"body":null})"},
        {"endpoint failing", FakeAnswer::text(503, "busy"), InvokeResponse::Kind::Rejected,
         R"("update endpoint answered 503 Service Unavailable")"},
        {"not a manifest", FakeAnswer::text(200, "<html>", "text/html"), InvokeResponse::Kind::Rejected,
         R"("invalid update manifest")"},
    };
    start(config());
    for (auto& c : cases) {
        service_.enqueue("GET", kRoute, *c.answer);
        auto answer = answer_of(invoke("plugin:updater|check"));
        EXPECT_EQ(answer.kind, c.kind) << c.name << ": " << answer.value.dump();
        // Comparing the dumped text rather than the parsed value also fixes the order of the keys
        // and shows that missing fields are written as null.
        EXPECT_EQ(answer.value.dump(), c.wire) << c.name;
    }
    // One request for each case means that no check was repeated or answered without asking the
    // endpoint.
    EXPECT_EQ(service_.requests("GET", kRoute).size(), cases.size());

    // The offered update as the front end reads it off the bridge. The call
    // comes on the bridge's input, whose end quits the program only once every
    // call has been answered: the bridge and its output stay until the pool
    // thread that answers is done with them.
    service_.enqueue("GET", kRoute, FakeAnswer::json(200, manifest()));
    // The id 7 comes back in the answer, which lets the reader match the answer to its call.
    std::istringstream input(R"({"id":7,"window":"main","cmd":"plugin:updater|check","args":{}})" "\n");
    test::SharedOutput output;
    std::ostream out(&output);
    StdioBridge bridge(app_->handle(), input, out);
    bridge.start();
    app_->handle().set_event_observer(nullptr);
    bridge.open_input();
    // Once join returns, the call has been answered, so the output can be read without polling.
    EXPECT_EQ(app_->join(), 0);
    EXPECT_EQ(output.text(),
              R"({"id":7,"ok":{"version":"1.2.0","currentVersion":"1.1.82","date":"2025-03-01T09:05:07Z",)"
              R"("body":"Faster uploads"}})"
              "\n");
}

TEST_F(UpdaterTest, FrontEndCheckRefusesWhenTheUpdaterCannotAskAnyEndpoint) {
    // Nothing listens on the endpoint: the connection is refused.
    auto closed = std::make_unique<zolmi::test::FakeService>();
    // The URL is copied out while the service still exists; the reset that follows frees its port.
    const std::string unreachable = closed->url(kRoute);
    closed.reset();
    start(config({unreachable}));
    auto refused = answer_of(invoke("plugin:updater|check"));
    EXPECT_EQ(refused.kind, InvokeResponse::Kind::Rejected);
    EXPECT_EQ(refused.value, "error sending request for url (" + unreachable + ")");

    // The first application has to end before another is started with a null configuration.
    app_.reset();
    start(nullptr);  // not configured
    auto unconfigured = answer_of(invoke("plugin:updater|check"));
    EXPECT_EQ(unconfigured.kind, InvokeResponse::Kind::Rejected);
    EXPECT_EQ(unconfigured.value, "the updater is not configured");
}

TEST_F(UpdaterTest, FrontEndCheckWaitsOffTheMainThreadAndEndsWhenTheAppExits) {
    // The endpoint keeps the check waiting far longer than this test waits.
    service_.enqueue("GET", kRoute, FakeAnswer::json(200, manifest()).after(std::chrono::hours(1)));
    start(config());
    auto check = invoke("plugin:updater|check");
    // Without this wait the check might not have reached the endpoint yet, and the next call would
    // not prove that the main thread stays free while a check is waiting.
    service_.wait_for_requests("GET", kRoute, 1);
    // The main thread still answers other calls meanwhile.
    auto version = answer_of(invoke("plugin:app|version"));
    EXPECT_EQ(version.value, "1.1.82");
    // A wait of zero seconds only looks at the state: timeout means the check is still pending.
    EXPECT_EQ(check.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    // The future does not depend on app_, so it can still be read after the application is gone.
    // It must hold a proper rejection, not a broken promise.
    app_.reset();  // the application exits
    auto ended = answer_of(std::move(check));
    EXPECT_EQ(ended.kind, InvokeResponse::Kind::Rejected);
    EXPECT_EQ(ended.value, "request cancelled");
}

// The error has to be the one for an unknown command, which shows that the grant let the call
// through to the lookup. The endpoint must not have been asked either.
TEST_F(UpdaterTest, OnlyTheCheckIsOfferedToTheFrontEnd) {
    // Downloading, staging and installing are the back end's work; the
    // granted names are known to the table but have no command.
    start(config());
    for (const char* command : {"download", "download_and_install", "install"}) {
        std::string name = std::string("plugin:updater|") + command;
        auto answer = answer_of(invoke(name));
        EXPECT_EQ(answer.kind, InvokeResponse::Kind::Rejected) << name;
        EXPECT_EQ(answer.value, "Command " + name + " not found");
    }
    EXPECT_TRUE(service_.requests("GET", kRoute).empty());
}

// Numbers compare by value, so 1.10.0 is newer than 1.9.9 and beta.10 newer than beta.9. A release
// ranks above its pre-releases, a word above a number in the same place, and a longer pre-release
// above its own beginning. Build metadata after the plus sign does not count.
TEST(SemverTest, NewerFollowsSemanticVersionPrecedence) {
    struct Case {
        const char* a;
        const char* b;
        bool newer;
    };
    for (auto c : std::vector<Case>{
             {"1.2.0", "1.1.82", true},
             {"1.1.82", "1.1.82", false},
             {"1.1.9", "1.1.82", false},
             {"1.10.0", "1.9.9", true},
             {"2.0.0", "1.99.99", true},
             {"1.2.0", "1.2.0-beta.1", true},
             {"1.2.0-beta.2", "1.2.0-beta.1", true},
             {"1.2.0-beta.10", "1.2.0-beta.9", true},
             {"1.2.0-beta", "1.2.0-1", true},
             {"1.2.0-beta.1", "1.2.0-beta", true},
             {"1.2.0+build.5", "1.2.0", false},
         }) {
        auto newer = semver_newer(c.a, c.b);
        ASSERT_TRUE(newer) << c.a << " " << c.b;
        EXPECT_EQ(*newer, c.newer) << c.a << " vs " << c.b;
    }
    // Parsing is strict: a missing part, a leading v, a leading zero as in 1.02.0 or -01, and an
    // empty pre-release part each give an error instead of an answer of false.
    for (const char* bad : {"", "1.2", "v1.2.0", "1.02.0", "1.2.0-", "1.2.0-beta..1", "1.2.x", "1.2.0-01"}) {
        EXPECT_FALSE(semver_newer(bad, "1.0.0")) << bad;
    }
}

}  // namespace
}  // namespace zolmi::platform::framework
