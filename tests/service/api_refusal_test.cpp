/*
 * Pins down how a failed upload turns into the text a user sees. upload_error_message takes the
 * status, the response body and the name of the upload step, and builds an ApiRefusal from them.
 * api_refusal_error wraps such a refusal as an error that can gain context on its way up, and
 * upload_failure_text turns the error back into one line of text. The tests share no state, and
 * most compare whole strings, so a change of wording or punctuation shows up here.
 */
#include "service/api_refusal.hpp"

#include <gtest/gtest.h>

namespace zolmi::service {
namespace {

// The text is chosen in order: `error`, then `message`, then a sentence picked by status with the
// raw body quoted after it unless that body is blank. A blank `error` still hides `message`, so
// that row falls through to the status sentence.
TEST(UploadErrorMessageTest, ChoosesTheUserText) {
    struct Case {
        std::string name;
        std::uint16_t status;
        std::string body;
        std::string step;
        std::string message;
    };
    // 6 + 300 + 7 = 313 characters, past the 200 that are quoted, so the expected excerpt is the
    // opening tag, 194 x's and an ellipsis.
    const std::string page = "<html>" + std::string(300, 'x') + "</html>";
    // A body counts as read only as a whole: a numeric `code` or text after the object makes even
    // a good `error` unusable. A null field counts as absent, so `message` is used.
    for (const Case& c : std::vector<Case>{
             {"message trimmed, nothing else", 400, R"({"message":"  Plan limit reached \n"})", "initiate",
              "Plan limit reached"},
             {"error before message", 400, R"({"error":"E","message":"M"})", "initiate", "E"},
             {"blank error hides message", 403, R"({"error":"  ","message":"M"})", "initiate",
              "Upload initiate failed (403). (server said: {\"error\":\"  \",\"message\":\"M\"})"},
             {"long page from a gateway", 502, page, "chunk 3",
              "Zolmi's servers had a problem (502). Your recording is safe on this PC — try again in a moment. "
              "(server said: " +
                  page.substr(0, 200) + "…)"},
             {"empty body adds nothing", 404, "", "finalize", "Upload finalize failed (404)."},
             {"blank body adds nothing", 404, " \n ", "finalize", "Upload finalize failed (404)."},
             {"session expired", 401, "{}", "initiate",
              "Your Zolmi session has expired. Sign in again to keep recording. (server said: {})"},
             {"too large", 413, "", "chunk 1", "This recording is too large to upload."},
             {"too old", 426, "", "initiate",
              "This version of Zolmi can no longer upload. Update from the tray menu (\"Check for updates…\")."},
             {"rate limited", 429, "", "initiate", "Zolmi is rate-limiting uploads right now. Try again in a moment."},
             {"numeric code makes the body unread", 400, R"({"error":"E","code":5})", "complete",
              "Upload complete failed (400). (server said: {\"error\":\"E\",\"code\":5})"},
             {"text after the object", 400, R"({"error":"E"} x)", "complete",
              "Upload complete failed (400). (server said: {\"error\":\"E\"} x)"},
             {"null fields are absent", 500, R"({"error":null,"message":"M"})", "complete", "M"},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(upload_error_message(c.status, c.body, c.step).message, c.message);
    }
}

// Each "é" takes two bytes in UTF-8, so a limit of 200 bytes would already cut this text at 100
// characters.
TEST(UploadErrorMessageTest, ExcerptCountsCharactersNotBytes) {
    std::string exactly;
    for (int i = 0; i < 200; ++i) exactly += "é";
    EXPECT_EQ(upload_error_message(500, exactly, "x").message,
              "Zolmi's servers had a problem (500). Your recording is safe on this PC — try again in a moment. "
              "(server said: " + exactly + ")");
    // The 201st character is dropped whole and replaced by the ellipsis; exactly 200 characters
    // are quoted without one.
    EXPECT_EQ(upload_error_message(500, exactly + "€", "x").message,
              "Zolmi's servers had a problem (500). Your recording is safe on this PC — try again in a moment. "
              "(server said: " + exactly + "…)");
}

TEST(UploadErrorMessageTest, CopiesCodeLevelAndStatus) {
    // The unknown key `x` doesn't stop the body from being read.
    auto refusal = upload_error_message(402, R"({"error":"Upgrade","code":"plan_limit","level":"warn","x":1})", "initiate");
    EXPECT_EQ(refusal, (ApiRefusal{402, "Upgrade", "plan_limit", "warn"}));
    EXPECT_EQ(debug_text(refusal),
              "ApiRefusal { status: 402, message: \"Upgrade\", code: Some(\"plan_limit\"), level: Some(\"warn\") }");
    // The numeric `code` makes the whole body unread, so the valid `level` is lost with it.
    auto unread = upload_error_message(402, R"({"error":"Upgrade","code":7,"level":"warn"})", "initiate");
    EXPECT_EQ(unread.code, std::nullopt);
    EXPECT_EQ(unread.level, std::nullopt);
}

TEST(UploadFailureTextTest, RefusalMessageElseWholeChain) {
    // The refusal is found beneath two layers of context, and its message is shown without them.
    // An error with no refusal inside gives every layer, outermost first.
    auto refused = api_refusal_error({401, "Sign in again.", std::nullopt, std::nullopt})
                       .context("initiate request")
                       .context("start upload");
    EXPECT_EQ(upload_failure_text(refused), "Sign in again.");
    auto plain = core::Error("connection reset").context("chunk 2").context("upload");
    EXPECT_EQ(upload_failure_text(plain), "upload: chunk 2: connection reset");
}

}  // namespace
}  // namespace zolmi::service
