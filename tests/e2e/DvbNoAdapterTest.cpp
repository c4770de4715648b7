// The real server on the DVB tuner library on a machine with no DVB
// adapter: a bad setting is named on standard error, in the library's own
// line before the server's "No devices !", and the exit status is the one
// of no device.
#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "Harness.h"

using namespace e2e;

namespace {

struct NoAdapterCase {
    const char* name;
    const char* variable;
    const char* value;
    const char* errors;  // what the server writes on standard error
};

void PrintTo(const NoAdapterCase& c, std::ostream* out) { *out << c.name; }

class DvbNoAdapter : public ::testing::TestWithParam<NoAdapterCase> {};

TEST_P(DvbNoAdapter, NamesTheBadSettingBeforeNoDevices) {
    struct stat folder {};
    if (stat("/dev/dvb", &folder) == 0) GTEST_SKIP() << "this machine has a DVB adapter";
    const NoAdapterCase& c = GetParam();
    if (c.variable != nullptr) setenv(c.variable, c.value, 1);
    ServerOptions options;
    options.libraryPath = QUILLON_DVB_TUNER_DIR;
    options.logCalls = false;
    QuillonProcess server(options);
    if (c.variable != nullptr) unsetenv(c.variable);
    EXPECT_EQ(server.WaitExit(), TargetPlatform().ExitStatus(-2));
    EXPECT_EQ(server.Console(), Banner() + "No devices !\n");
    EXPECT_EQ(server.Errors(), c.errors);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DvbNoAdapter,
    ::testing::Values(
        NoAdapterCase{"NoSettingIsSilent", nullptr, nullptr, ""},
        NoAdapterCase{"Polarisation", "STREAMREADER_DVB_POLARISATION", "diagonal",
                      "StreamReader (DVB): STREAMREADER_DVB_POLARISATION: polarisation \"diagonal\" is not horizontal, "
                      "vertical, left or right\n"},
        NoAdapterCase{"MissingFile", "STREAMREADER_DVB_SETTINGS", "/nonexistent",
                      "StreamReader (DVB): STREAMREADER_DVB_SETTINGS: cannot read /nonexistent: No such file or directory\n"},
        NoAdapterCase{"MisspeltName", "STREAMREADER_DVB_POLARIZATION", "vertical",
                      "StreamReader (DVB): STREAMREADER_DVB_POLARIZATION: no such setting; the closest is "
                      "STREAMREADER_DVB_POLARISATION\n"}),
    [](const ::testing::TestParamInfo<NoAdapterCase>& info) { return info.param.name; });

}  // namespace
