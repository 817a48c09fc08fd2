#include "core/http.hpp"

#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "support/checked.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dir.hpp"

namespace zolmi::core::http {
namespace {

using namespace std::chrono_literals;
using test::FakeAnswer;
using test::FakeService;

// Sets environment variables for one test and puts the old values back.
class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ScopedEnvironment(ScopedEnvironment&& other) noexcept : saved_(std::exchange(other.saved_, {})) {}
    ScopedEnvironment& operator=(ScopedEnvironment&&) = delete;
    ScopedEnvironment& set(const char* name, std::optional<std::string> value) {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        apply(name, value);
        return *this;
    }
    ~ScopedEnvironment() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first.c_str(), it->second);
    }

private:
    static void apply(const char* name, const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// No proxy variable from the machine running the tests may reach the client.
ScopedEnvironment without_proxies() {
    ScopedEnvironment environment;
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy",
                             "NO_PROXY", "no_proxy"}) {
        environment.set(name, std::nullopt);
    }
    return environment;
}

std::shared_ptr<const Bytes> bytes_of(std::string_view text) {
    return std::make_shared<const Bytes>(text.begin(), text.end());
}

class HttpClientTest : public ::testing::Test {
protected:
    Client make_client(ClientOptions options = {}) {
        auto client = Client::build(std::move(options));
        return CHECKED_VALUE(client);
    }

    ScopedEnvironment environment_ = without_proxies();
    FakeService service_;
    CancelToken cancel_;
};

TEST_F(HttpClientTest, JsonPostCarriesBearerUserAgentAndCompactSortedBody) {
    service_.enqueue("POST", "/api/videos/:id/complete",
                     FakeAnswer::json(201, {{"ok", true}}).header("X-Request-Id", "r-1").header("Set-Cookie", "a=1")
                         .header("Set-Cookie", "b=2"));
    auto client = make_client();

    auto response = client.send(Request::post(service_.url("/api/videos/v1/complete"))
                                    .bearer_auth("tok-123")
                                    .json({{"zeta", 1}, {"alpha", {{"b", 2.0}, {"a", nullptr}}}}),
                                cancel_);
    ASSERT_TRUE(response) << response.error().chain();
    EXPECT_EQ(response->status(), 201);
    EXPECT_EQ(response->status_text(), "201 Created");
    EXPECT_TRUE(response->is_success());
    EXPECT_EQ(response->header("x-request-id"), "r-1");
    EXPECT_EQ(response->header("CONTENT-TYPE"), "application/json");
    EXPECT_EQ(response->headers().get_all("set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
    EXPECT_EQ(response->text(http::kJsonAnswerMaxBytes), R"({"ok":true})");

    auto seen = service_.requests("POST", "/api/videos/:id/complete");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path_params.at("id"), "v1");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok-123");
    EXPECT_EQ(seen[0].header("User-Agent"), "Zolmi-Desktop/1.1.82 (windows)");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_FALSE(seen[0].header("Expect"));
    EXPECT_EQ(seen[0].body, R"({"alpha":{"a":null,"b":2.0},"zeta":1})");
}

TEST_F(HttpClientTest, MultipartSendsFieldsInOrderWithNamesAndTypes) {
    service_.set_default("POST", "/api/videos/raw-upload/chunk", FakeAnswer::json(200, {}));
    auto client = make_client();
    // Binary bytes with a zero and a CRLF, which must arrive unchanged.
    const std::string video("\x00\x01mp4\r\n--boundary?\xFF", 17);
    auto data = bytes_of(video);
    Multipart form;
    form.text("recordingId", "r1")
        .text("uploadToken", "u-tok")
        .text("partNumber", "12")
        .file("file", data, "r1-12.mp4", "video/mp4");
    EXPECT_EQ(form.parts().back().data.get(), data.get()) << "the file part shares the caller's buffer";
    const auto request = Request::post(service_.url("/api/videos/raw-upload/chunk")).multipart(form);

    // Sent twice, as a retry would: the same form goes out both times.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto response = client.send(request, cancel_);
        ASSERT_TRUE(response) << response.error().chain();
        EXPECT_EQ(response->status(), 200);
    }

    auto seen = service_.requests("POST", "/api/videos/raw-upload/chunk");
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& record : seen) {
        EXPECT_TRUE(record.header("Content-Type")->starts_with("multipart/form-data; boundary="));
        ASSERT_EQ(record.parts.size(), 4u);
        const std::vector<std::string> names = {record.parts[0].name, record.parts[1].name, record.parts[2].name,
                                                record.parts[3].name};
        EXPECT_EQ(names, (std::vector<std::string>{"recordingId", "uploadToken", "partNumber", "file"}));
        EXPECT_EQ(record.parts[0].bytes, "r1");
        EXPECT_EQ(record.parts[1].bytes, "u-tok");
        EXPECT_EQ(record.parts[2].bytes, "12");
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(record.parts[i].file_name, "");
            EXPECT_EQ(record.parts[i].content_type, "");
        }
        EXPECT_EQ(record.parts[3].file_name, "r1-12.mp4");
        EXPECT_EQ(record.parts[3].content_type, "video/mp4");
        EXPECT_EQ(record.parts[3].bytes, video);
    }
}

TEST_F(HttpClientTest, FilePartIsReadFromItsOpenFileAtEachSend) {
    service_.set_default("PUT", "/camera", FakeAnswer::json(200, {}));
    auto client = make_client();
    test::TempDir dir;
    const std::string video("\x00\x01webm\r\n--x\xFF", 12);
    std::ofstream(dir / "camera.webm", std::ios::binary) << video;
    auto open = [](const std::filesystem::path& path) {
        return std::make_shared<const UniqueFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    };
    Multipart form;
    form.text("before", "1").file("file", FileSource{open(dir / "camera.webm"), video.size(), "camera file"},
                                  "camera.webm", "video/webm");
    form.text("after", "2");
    const auto request = Request::put(service_.url("/camera")).multipart(form);
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto response = client.send(request, cancel_);
        ASSERT_TRUE(response) << response.error().chain();
    }
    for (const auto& record : service_.requests("PUT", "/camera")) {
        ASSERT_EQ(record.parts.size(), 3u);
        EXPECT_EQ(record.parts[1].bytes, video);
        EXPECT_EQ(record.parts[1].file_name, "camera.webm");
        EXPECT_EQ(record.parts[2].bytes, "2");
    }
    EXPECT_EQ(service_.requests("PUT", "/camera").size(), 2u);

    // A descriptor that cannot be read fails the request with its reason.
    service_.clear_requests();
    Multipart unreadable;
    unreadable.file("file", FileSource{open(dir.path()), 10, "camera file"}, "camera.webm", "video/webm");
    auto response = client.send(Request::put(service_.url("/camera")).multipart(unreadable), cancel_);
    ASSERT_FALSE(response);
    EXPECT_EQ(http_error_kind(response.error()), HttpErrorKind::BodySource);
    EXPECT_EQ(response.error().to_string(), "read camera file: Is a directory");
}

TEST_F(HttpClientTest, RawBodyGoesWithItsLengthAndNoInventedContentType) {
    service_.enqueue("PUT", "/upload", FakeAnswer::text(200, ""));
    service_.enqueue("PUT", "/upload", FakeAnswer::text(200, ""));
    auto client = make_client({.user_agent = std::nullopt, .timeout = 600s});
    const std::string audio(100000, 'a');

    ASSERT_TRUE(client.send(Request::put(service_.url("/upload")).body(bytes_of(audio)), cancel_));
    ASSERT_TRUE(client.send(Request::put(service_.url("/upload?sig=x"))
                                .header("Content-Type", "audio/mp4")
                                .body(bytes_of(audio)),
                            cancel_));

    auto seen = service_.requests("PUT", "/upload");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].header("Content-Length"), "100000");
    EXPECT_FALSE(seen[0].header("Content-Type"));
    EXPECT_FALSE(seen[0].header("User-Agent"));
    EXPECT_FALSE(seen[0].header("Authorization"));
    EXPECT_EQ(seen[0].body, audio);
    EXPECT_EQ(seen[1].header("Content-Type"), "audio/mp4");
    EXPECT_EQ(seen[1].query, "sig=x");
}

TEST_F(HttpClientTest, CancelReturnsBeforeTheServerDelayEnds) {
    // The answer would come after 5 s as a success: only a cancel that ends
    // the request in flight makes the call fail. How fast it ends is measured
    // by the edges benchmark.
    service_.enqueue("GET", "/api/slow", FakeAnswer::json(200, {}).after(5s));
    auto client = make_client();
    std::thread canceller([&] {
        ASSERT_TRUE(service_.wait_for_requests(1));
        cancel_.cancel();
    });
    auto response = client.send(Request::get(service_.url("/api/slow")), cancel_);
    canceller.join();
    ASSERT_FALSE(response);
    EXPECT_EQ(http_error_kind(response.error()), HttpErrorKind::Cancelled);
}

TEST_F(HttpClientTest, CancelAlsoEndsABodyRead) {
    service_.enqueue("GET", "/slow-body", FakeAnswer::text(200, "late").body_after(5s));
    auto client = make_client();
    auto response = client.send(Request::get(service_.url("/slow-body")), cancel_);
    ASSERT_TRUE(response) << response.error().chain();
    EXPECT_EQ(response->status(), 200);

    const auto started = std::chrono::steady_clock::now();
    std::thread canceller([&] { cancel_.cancel(); });
    auto body = response->text(http::kJsonAnswerMaxBytes);
    canceller.join();
    ASSERT_FALSE(body);
    EXPECT_EQ(http_error_kind(body.error()), HttpErrorKind::Cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

TEST_F(HttpClientTest, ConnectionLostDuringTheBodyIsABodyError) {
    service_.enqueue("GET", "/cut", FakeAnswer::text(200, "never sent").body_after(30s));
    auto client = make_client();
    auto response = client.send(Request::get(service_.url("/cut")), cancel_);
    ASSERT_TRUE(response) << response.error().chain();
    // Stopping the service closes the connection before the body is written.
    std::thread stopper([&] { service_.stop(); });
    auto body = response->bytes(http::kJsonAnswerMaxBytes);
    stopper.join();
    ASSERT_FALSE(body);
    EXPECT_EQ(http_error_kind(body.error()), HttpErrorKind::Body) << body.error().chain();
    EXPECT_EQ(body.error().links().front(), "error decoding response body");
}

TEST_F(HttpClientTest, HeadersWithLineBreaksOrNulAreRefusedBeforeSending) {
    service_.enqueue("GET", "/api/x", FakeAnswer::text(200, "ok"));
    auto client = make_client();
    const std::string nul_token("tok\0x", 5);
    for (const Request& request :
         {Request::get(service_.url("/api/x")).bearer_auth("tok\r\nX-Injected: 1"),
          Request::get(service_.url("/api/x")).bearer_auth("tok\nGET /api/secret"),
          Request::get(service_.url("/api/x")).bearer_auth(nul_token),
          Request::get(service_.url("/api/x")).header("X-Evil\r\nHost", "a"),
          Request::get(service_.url("/api/x")).header("", "a"),
          Request::get(service_.url("/api/x")).multipart(Multipart().text("part\r\nX: y", "v")),
          Request::get(service_.url("/api/x\r\nX-Injected: 1"))}) {
        auto response = client.send(request, cancel_);
        ASSERT_FALSE(response);
        EXPECT_EQ(http_error_kind(response.error()), HttpErrorKind::Other) << response.error().chain();
    }
    EXPECT_TRUE(service_.requests("GET", "/api/x").empty());
}

TEST_F(HttpClientTest, BodyReadsStopAtTheirCap) {
    const std::string huge(3 * 1024 * 1024, 'e');
    service_.enqueue("GET", "/big", FakeAnswer::text(503, huge));
    service_.enqueue("GET", "/big", FakeAnswer::text(503, huge));
    service_.enqueue("GET", "/big", FakeAnswer::text(503, "short"));
    auto client = make_client();

    auto capped = client.send(Request::get(service_.url("/big")), cancel_)->text(kJsonAnswerMaxBytes);
    ASSERT_FALSE(capped);
    EXPECT_EQ(http_error_kind(capped.error()), HttpErrorKind::BodyTooLarge);

    auto prefix = client.send(Request::get(service_.url("/big")), cancel_)->text_prefix(kErrorBodyMaxBytes);
    ASSERT_TRUE(prefix) << prefix.error().chain();
    EXPECT_EQ(prefix->size(), kErrorBodyMaxBytes);

    EXPECT_EQ(client.send(Request::get(service_.url("/big")), cancel_)->text_prefix(kErrorBodyMaxBytes), "short");
}

TEST(BodyExcerpt, CutsOnACharacterBoundaryAndNeverBreaksALine) {
    EXPECT_EQ(body_excerpt("short"), "short");
    EXPECT_EQ(body_excerpt("a\r\nb\0c", 10), "a  b");
    EXPECT_EQ(body_excerpt(std::string_view("a\r\nb\0c", 6), 10), "a  b c");
    EXPECT_EQ(body_excerpt("abcdef", 3), "abc\u2026");
    EXPECT_EQ(body_excerpt("a\u00e9b", 2), "a\u2026");  // never half a character
    EXPECT_EQ(body_excerpt(std::string(100'000'000 / 1000, 'x')).size(), kLogExcerptMaxBytes + 3);
}

TEST_F(HttpClientTest, AlreadyCancelledTokenSendsNothing) {
    auto client = make_client();
    cancel_.cancel();
    auto response = client.send(Request::get(service_.url("/anything")), cancel_);
    ASSERT_FALSE(response);
    EXPECT_EQ(http_error_kind(response.error()), HttpErrorKind::Cancelled);
    EXPECT_TRUE(service_.requests().empty());
}

TEST_F(HttpClientTest, BodyCapIsCheckedBeforeEachAppend) {
    const std::string small(1000, 'x');
    const std::string large(1 << 20, 'y');
    service_.set_default("GET", "/small", FakeAnswer::text(200, small));
    service_.set_default("GET", "/large", FakeAnswer::text(200, large));
    auto client = make_client();

    auto exact = client.send(Request::get(service_.url("/small")), cancel_);
    ASSERT_TRUE(exact);
    auto exact_body = exact->bytes(1000);
    ASSERT_TRUE(exact_body) << exact_body.error().chain();
    EXPECT_EQ(exact_body->size(), 1000u);

    auto over = client.send(Request::get(service_.url("/small")), cancel_);
    ASSERT_TRUE(over);
    auto over_body = over->text(999);
    ASSERT_FALSE(over_body);
    EXPECT_EQ(http_error_kind(over_body.error()), HttpErrorKind::BodyTooLarge);
    EXPECT_EQ(over_body.error().to_string(), "response body is larger than 999 bytes");

    auto big = client.send(Request::get(service_.url("/large")), cancel_);
    ASSERT_TRUE(big);
    auto big_body = big->bytes(64 * 1024);
    ASSERT_FALSE(big_body);
    EXPECT_EQ(http_error_kind(big_body.error()), HttpErrorKind::BodyTooLarge);

    auto whole = client.send(Request::get(service_.url("/large")), cancel_);
    ASSERT_TRUE(whole);
    auto whole_body = whole->text(http::kJsonAnswerMaxBytes);
    ASSERT_TRUE(whole_body);
    EXPECT_EQ(*whole_body, large);
    auto again = whole->text(http::kJsonAnswerMaxBytes);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), "response body already read");
}

TEST_F(HttpClientTest, TextReplacesInvalidUtf8) {
    service_.enqueue("GET", "/text", FakeAnswer::text(400, "bad \xFF code \xC3\xA9"));
    auto client = make_client();
    auto response = client.send(Request::get(service_.url("/text")), cancel_);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status_text(), "400 Bad Request");
    EXPECT_EQ(response->text(http::kJsonAnswerMaxBytes), "bad \xEF\xBF\xBD code \xC3\xA9");
}

TEST_F(HttpClientTest, TransportFailuresAreClassified) {
    service_.enqueue("GET", "/slow", FakeAnswer::json(200, {}).after(5s));
    service_.enqueue("GET", "/dropped", FakeAnswer::dropped());
    auto client = make_client({.connect_timeout = 10s, .timeout = 180s});

    // The per-request limit replaces the client's 180 s.
    auto slow = client.send(Request::get(service_.url("/slow?token=secret")).timeout(200ms), cancel_);
    ASSERT_FALSE(slow);
    EXPECT_EQ(http_error_kind(slow.error()), HttpErrorKind::Timeout);
    EXPECT_EQ(slow.error().to_string(), "error sending request for url (" + service_.url("/slow") + ")");
    EXPECT_EQ(slow.error().chain().find("secret"), std::string::npos);

    auto dropped = client.send(Request::get(service_.url("/dropped")), cancel_);
    ASSERT_FALSE(dropped);
    EXPECT_EQ(http_error_kind(dropped.error()), HttpErrorKind::Send) << dropped.error().chain();

    FakeService gone;
    const std::string gone_url = gone.url("/x");
    gone.stop();
    auto refused = client.send(Request::get(gone_url), cancel_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(http_error_kind(refused.error()), HttpErrorKind::Connect) << refused.error().chain();

    for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "not a url"}) {
        auto other = client.send(Request::get(url), cancel_);
        ASSERT_FALSE(other) << url;
        EXPECT_EQ(http_error_kind(other.error()), HttpErrorKind::Other) << url << ": " << other.error().chain();
    }
}

TEST_F(HttpClientTest, CredentialsNeverReachAnErrorTextEvenForUrlsTheParserRefuses) {
    auto client = make_client({.connect_timeout = 10s, .timeout = 180s});
    struct Case {
        std::string url;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"http://user:hunter2@exa mple.com/a?token=t", "http://exa mple.com/a"},
        {"https://user:hunter2@[::1/x#f", "https://[::1/x"},
        {"http://us@er:hunter2@ex%zz.com", "http://ex%zz.com"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(url_for_messages(c.url), c.shown);
        auto failed = client.send(Request::get(c.url), cancel_);
        ASSERT_FALSE(failed) << c.url;
        EXPECT_EQ(failed.error().chain().find("hunter2"), std::string::npos) << failed.error().chain();
    }
    EXPECT_EQ(url_for_messages("https://u:p@a.io:8443/x?q"), "https://a.io:8443/x");
}

TEST_F(HttpClientTest, RedirectsAreAnswersUnlessFollowingIsAsked) {
    service_.set_default("GET", "/old",
                         FakeAnswer::text(302, "").header("Location", service_.url("/new")));
    service_.set_default("GET", "/new", FakeAnswer::text(200, "new place"));

    auto plain = make_client();
    auto response = plain.send(Request::get(service_.url("/old")), cancel_);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status(), 302);
    EXPECT_EQ(response->status_text(), "302 Found");
    EXPECT_EQ(response->header("location"), service_.url("/new"));
    EXPECT_TRUE(service_.requests("GET", "/new").empty());

    auto following = make_client({.follow_redirects = true});
    auto followed = following.send(Request::get(service_.url("/old")), cancel_);
    ASSERT_TRUE(followed);
    EXPECT_EQ(followed->status(), 200);
    EXPECT_EQ(followed->url(), service_.url("/new"));
    EXPECT_EQ(followed->text(http::kJsonAnswerMaxBytes), "new place");
}

TEST_F(HttpClientTest, UpperCaseProxyVariablesAreHonoured) {
    FakeService proxy;
    proxy.set_fallback(FakeAnswer::text(200, "via proxy"));
    environment_.set("HTTP_PROXY", proxy.origin());
    auto client = make_client();
    ASSERT_EQ(client.proxies().http, proxy.origin());

    // A host that does not resolve: only a proxy can answer it.
    auto response = client.send(Request::get("http://zolmi.invalid/api/releases/latest?x=1"), cancel_);
    ASSERT_TRUE(response) << response.error().chain();
    EXPECT_EQ(response->text(http::kJsonAnswerMaxBytes), "via proxy");
    auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "http://zolmi.invalid/api/releases/latest?x=1");
    EXPECT_EQ(seen[0].header("Host"), "zolmi.invalid");
}

TEST_F(HttpClientTest, NoProxyListBypassesTheProxy) {
    FakeService proxy;
    environment_.set("HTTP_PROXY", proxy.origin()).set("NO_PROXY", "localhost,127.0.0.1");
    service_.enqueue("GET", "/direct", FakeAnswer::text(200, "direct"));
    auto client = make_client();
    auto response = client.send(Request::get(service_.url("/direct")), cancel_);
    ASSERT_TRUE(response) << response.error().chain();
    EXPECT_EQ(response->text(http::kJsonAnswerMaxBytes), "direct");
    EXPECT_TRUE(proxy.requests().empty());
}

TEST(HttpProxySettings, ChoosesByRequestScheme) {
    ProxySettings settings{.http = "http://p1:1", .https = std::nullopt, .all = "socks5://p3:3", .no_proxy = {}};
    EXPECT_EQ(settings.proxy_for("http://a/"), "http://p1:1");
    EXPECT_EQ(settings.proxy_for("HTTPS://a/"), "socks5://p3:3");
    settings.https = "http://p2:2";
    EXPECT_EQ(settings.proxy_for("https://a/"), "http://p2:2");
    EXPECT_EQ(ProxySettings{}.proxy_for("https://a/"), std::nullopt);

    auto environment = without_proxies();
    environment.set("https_proxy", "http://lower:1").set("ALL_PROXY", "").set("no_proxy", ".corp");
    auto found = ProxySettings::from_environment();
    EXPECT_EQ(found.https, "http://lower:1");
    EXPECT_EQ(found.all, std::nullopt) << "an empty value counts as unset";
    EXPECT_EQ(found.no_proxy, ".corp");
    environment.set("HTTPS_PROXY", "http://upper:2");
    EXPECT_EQ(ProxySettings::from_environment().https, "http://upper:2");
}

TEST(HttpStatus, ReasonPhrases) {
    const std::vector<std::pair<int, std::string>> cases = {
        {200, "200 OK"},
        {201, "201 Created"},
        {204, "204 No Content"},
        {302, "302 Found"},
        {400, "400 Bad Request"},
        {401, "401 Unauthorized"},
        {404, "404 Not Found"},
        {408, "408 Request Timeout"},
        {409, "409 Conflict"},
        {413, "413 Payload Too Large"},
        {422, "422 Unprocessable Entity"},
        {426, "426 Upgrade Required"},
        {429, "429 Too Many Requests"},
        {500, "500 Internal Server Error"},
        {503, "503 Service Unavailable"},
        {299, "299 <unknown status code>"},
        {599, "599 <unknown status code>"},
        {600, "600 <unknown status code>"},
    };
    for (const auto& [status, text] : cases) EXPECT_EQ(status_text(status), text);
    EXPECT_EQ(reason_phrase(404), "Not Found");
    EXPECT_EQ(reason_phrase(499), std::nullopt);
}

TEST(HttpHeaders, LookupIgnoresCase) {
    Headers headers;
    headers.append("Content-Type", "a");
    headers.append("content-type", "b");
    headers.append("X-Other", "c");
    EXPECT_EQ(headers.get("CONTENT-TYPE"), "a");
    EXPECT_EQ(headers.get_all("Content-type"), (std::vector<std::string>{"a", "b"}));
    headers.set("CONTENT-TYPE", "z");
    EXPECT_EQ(headers.get_all("content-type"), (std::vector<std::string>{"z"}));
    headers.remove("x-other");
    EXPECT_FALSE(headers.contains("X-Other"));
    EXPECT_EQ(headers.entries().size(), 1u);
}

}  // namespace
}  // namespace zolmi::core::http
