// The bridge's line reader in-process, with a small cap: a line past it is
// refused as it arrives and the lines after it are still read.

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/framework/app.hpp"
#include "platform/framework/app_fixture.hpp"
#include "platform/framework/bridge.hpp"

namespace zolmi::platform::framework {
namespace {

TEST(BridgeLines, ALinePastTheCapIsRefusedWithItsIdAndTheNextLineIsStillAnswered) {
    constexpr std::size_t kCap = 4096;
    const std::string filler(3 * 65536, 'A');  // past the cap and past the kept prefix
    struct Case {
        std::string line;
        std::string refusal;
    };
    const std::string refused = "\"err\":\"invalid bridge line: longer than 4096 bytes\"}";
    const Case cases[] = {
        // The envelope names its id before the arguments: the refusal carries it.
        {R"({"id":777,"window":"main","cmd":"save_webcam_sidecar","args":{"dataBase64":")" + filler + "\"}}",
         "{\"id\":777," + refused},
        // The id comes after the cut: nobody can tell which call it was.
        {R"({"window":"main","cmd":"save_webcam_sidecar","args":{"dataBase64":")" + filler + "\"},\"id\":5}",
         "{\"id\":null," + refused},
        // The last line of the input, without its newline.
        {R"({"id":"tail","args":")" + filler, "{\"id\":\"tail\"," + refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refusal);
        auto app = Builder().build(test::test_context());
        ASSERT_TRUE(app);
        test::LoopThread loop(std::move(*app));
        const bool last = c.line.back() != '}';
        std::istringstream in(last ? R"({"id":1,"window":"main","cmd":"no_such_command","args":{}})" "\n" + c.line
                                   : c.line + "\n" R"({"id":1,"window":"main","cmd":"no_such_command","args":{}})" "\n");
        test::SharedOutput output;
        std::ostream out(&output);
        StdioBridge bridge(loop.handle(), in, out, kCap);
        bridge.start();
        bridge.open_input();
        // The input's end quits the program once every call has its answer.
        EXPECT_EQ(loop.join(), 0);
        const std::string unknown = R"({"id":1,"err":"Command no_such_command not found"})" "\n";
        const std::string refusal = c.refusal + "\n";
        EXPECT_EQ(output.text(), last ? unknown + refusal : refusal + unknown);
    }
}

}  // namespace
}  // namespace zolmi::platform::framework
