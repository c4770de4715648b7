// The Windows build of the gateway, run under Wine by tests/wine/suite:
// quillon-web.exe against quillon.exe on the simulated StreamReader.dll,
// both under Wine in this test's network namespace, fetched from the Linux
// side. The suite names the programs (QUILLON_WEB_WINE_BINARY, and
// QUILLON_E2E_LAUNCHER and QUILLON_E2E_BINARY for the server).
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "WebHarness.h"

#ifndef QUILLON_WEB_PAGE_DIR
#error "QUILLON_WEB_PAGE_DIR must name the page's source folder"
#endif

namespace webtest {
namespace {

std::string PageFile(const std::string& name) {
    std::ifstream file(std::string(QUILLON_WEB_PAGE_DIR) + "/" + name, std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

TEST(WindowsGateway, ServesThePageAndTheMetricsOfARealServer) {
    const char* gatewayExe = std::getenv("QUILLON_WEB_WINE_BINARY");
    if (gatewayExe == nullptr || *gatewayExe == '\0')
        GTEST_SKIP() << "SKIPPING: QUILLON_WEB_WINE_BINARY names no quillon-web.exe (tests/wine/suite sets it)";

    e2e::QuillonProcess server(e2e::WithScenario("exex.level = -50\ngetsignal = 70 80\n"));
    ASSERT_TRUE(server.WaitForConsole("Device number: ", Millis(20000))) << server.Console();

    e2e::ToolProcess gateway({"wine", gatewayExe, "--server", "roof=127.0.0.1", "--interval", "200"});
    ASSERT_TRUE(gateway.WaitForOutput("quillon-web: serving http://127.0.0.1:8080/ for 1 server (read-only)",
                                      Millis(20000)))
        << gateway.Finish(Millis(0)).err;

    ASSERT_TRUE(WaitUntil([] { return Metric("quillon_up{tuner=\"roof\"}") == 1; }, Millis(20000)))
        << Get("/metrics").body;
    HttpReply metrics = Get("/metrics");
    EXPECT_EQ(200, metrics.status);
    EXPECT_EQ(0u, metrics.contentType.find("text/plain; version=0.0.4")) << metrics.contentType;
    EXPECT_DOUBLE_EQ(58.8, MetricValue(metrics.body, "quillon_level_dbuv{tuner=\"roof\"}")) << metrics.body;
    EXPECT_EQ(1, MetricValue(metrics.body, "quillon_connection_state{tuner=\"roof\",state=\"connected\"}"))
        << metrics.body;

    // The page and its script, byte for byte as in the source folder.
    const struct {
        const char* path;
        const char* file;
    } assets[] = {{"/", "index.html"}, {"/app.js", "app.js"}};
    for (const auto& asset : assets) {
        HttpReply reply = Get(asset.path);
        EXPECT_EQ(200, reply.status) << asset.path;
        EXPECT_TRUE(reply.body == PageFile(asset.file))
            << asset.path << " is not " << asset.file << ": " << reply.body.size() << " bytes served";
    }
    EXPECT_EQ(0u, Get("/").contentType.find("text/html")) << Get("/").contentType;
    EXPECT_EQ(404, Get("/no-such-file").status);
}

}  // namespace
}  // namespace webtest
