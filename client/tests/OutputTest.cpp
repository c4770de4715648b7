// Tables and JSON lines of the subcommands.
#include <gtest/gtest.h>

#include <limits>

#include "client/Output.h"

using namespace qc;

TEST(ReportTable, LabelsEveryFieldOfTheFullLine) {
    Report r;
    ASSERT_TRUE(ParseReport(
        "SignalInfo;N;475;6875;DVB-T2;256QAM;1/3;19/128;31.2500000000;0.0000012346;12.5;48.8;87;-3;12\r\n", r));
    EXPECT_EQ(ReportTable(r),
              "Report                   SignalInfo\n"
              "Lock                     N\n"
              "Figure 1 (/1000)         475\n"
              "Figure 2 (/1000)         6875\n"
              "Delivery system          DVB-T2\n"
              "Modulation               256QAM\n"
              "Code rate                1/3\n"
              "Guard interval           19/128\n"
              "Decimal figure 1         31.2500000000\n"
              "Decimal figure 2         0.0000012346\n"
              "Extended figure          12.5\n"
              "Level                    48.8\n"
              "Signal figure 1          87\n"
              "Signal figure 2          -3\n"
              "Transport errors         12\n");
    EXPECT_EQ(ReportJson(r, "T"),
              "{\"time\":\"T\",\"type\":\"SignalInfo\",\"lock\":false,\"figure1_thousands\":475,"
              "\"figure2_thousands\":6875,\"delivery_system\":\"DVB-T2\",\"modulation\":\"256QAM\","
              "\"code_rate\":\"1/3\",\"guard_interval\":\"19/128\",\"decimal_figure1\":31.2500000000,"
              "\"decimal_figure2\":0.0000012346,\"extended_figure\":12.5,\"level\":48.8,\"signal_figure1\":87,"
              "\"signal_figure2\":-3,\"transport_errors\":12}\n");
}

TEST(ReportJson, CarriesTheShortLineAndNoNumberJsonCannotHold) {
    Report r;
    ASSERT_TRUE(ParseReport("shortInfo;10.0;8000;3;4;0\n", r));
    EXPECT_EQ(ReportJson(r, "T"),
              "{\"time\":\"T\",\"type\":\"shortInfo\",\"frequency_mhz\":10.0,\"bandwidth_khz\":8000,"
              "\"signal_figure1\":3,\"signal_figure2\":4,\"transport_errors\":0}\n");
    ASSERT_TRUE(ParseReport("SignalInfo;Y;0;0;Unknown;Unknown;?/?;AUTO;inf;nan;0.0;0.0;0;0;0\r\n", r));
    std::string json = ReportJson(r, "T");
    EXPECT_NE(json.find("\"decimal_figure1\":null,\"decimal_figure2\":null"), std::string::npos) << json;
}

TEST(JsonString, EscapesQuotesBackslashesAndControls) {
    EXPECT_EQ(JsonString("Split(I)"), "\"Split(I)\"");
    EXPECT_EQ(JsonString("a\"b\\c\nd"), "\"a\\\"b\\\\c\\u000ad\"");
}

TEST(ScanOutput, PrintsPointsSamplesAndMer) {
    EXPECT_EQ(SweepPointText({474.0, 48.8}), "   474.0 MHz     48.80\n");
    EXPECT_EQ(SweepPointJson({474.0, 48.8}, "T"),
              "{\"time\":\"T\",\"type\":\"sweep_point\",\"frequency_mhz\":474.0,\"level\":48.80}\n");
    EXPECT_EQ(IqPointText({1234, -32768, 12}), " -32768      12\n");
    EXPECT_EQ(IqPointJson({1234, -32768, 12}, "T"),
              "{\"time\":\"T\",\"type\":\"iq_sample\",\"frequency\":1234,\"i\":-32768,\"q\":12}\n");
    EXPECT_EQ(MerText(23.04, 16), "MER estimate against 16 points: 23.0 dB\n");
    EXPECT_EQ(MerJson(std::numeric_limits<double>::infinity(), 4, "T"),
              "{\"time\":\"T\",\"type\":\"mer\",\"constellation_points\":4,\"mer_db\":null}\n");
}
