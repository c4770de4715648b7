// The DVB tuner library's pieces that need no device: the code table, the
// figures from the frontend's statistics and the packet framing of the
// stream (the settings have DvbSettingsTest.cpp).
#include <gtest/gtest.h>
#include <linux/dvb/frontend.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "dvbtuner/CodeMap.h"
#include "dvbtuner/Figures.h"
#include "dvbtuner/PacketReader.h"

using namespace dvb;

namespace {

// Rows of constants and hand-made byte buffers take the place of a tuner, so the tests call the
// library's functions directly with no device open. Two parameterised suites check the code table
// and the statistics figures, one test per row; plain tests cover the kind of delivery, the
// satellite units and the packet framing. The framing tests share one list that their callback
// fills, so each empties it first. A code row names its property because the kernel's enums
// overlap: 0 is SYS_UNDEFINED, QPSK, FEC_NONE and GUARD_INTERVAL_1_32 alike.
struct CodeCase {
    Property property;
    uint32_t frontendValue;
    int32_t code;  // the record's code: the server prints its text
    // Shown only by PrintTo when a row is listed or fails; no test compares it with the library's
    // text.
    const char* text;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of CodeCase; without it a failing row would be printed as raw bytes.
void PrintTo(const CodeCase& c, std::ostream* out) { *out << c.text << " (" << c.frontendValue << ")"; }

// The rows run as "Rows/DvbCodeMap", which is why plain tests may use the suite name DvbCodeMap as
// well.
class DvbCodeMap : public ::testing::TestWithParam<CodeCase> {};

TEST_P(DvbCodeMap, GivesTheRecordsCode) {
    const CodeCase& c = GetParam();
    EXPECT_EQ(RecordCode(c.property, c.frontendValue), c.code);
}

// Several frontend values may share one code: cable annexes A and C both give 8. A value that the
// record has no code for must give 0 rather than a near match, so a guard interval of 19/256 is
// not reported as 19/128, code 6.
INSTANTIATE_TEST_SUITE_P(
    Rows, DvbCodeMap,
    ::testing::Values(
        CodeCase{Property::DeliverySystem, SYS_DVBT, 6, "DVB-T"},
        CodeCase{Property::DeliverySystem, SYS_DVBT2, 7, "DVB-T2"},
        CodeCase{Property::DeliverySystem, SYS_DVBC_ANNEX_A, 8, "DVB-C"},
        CodeCase{Property::DeliverySystem, SYS_DVBC_ANNEX_C, 8, "DVB-C"},
        CodeCase{Property::DeliverySystem, SYS_DVBS, 1, "DVB-S"},
        CodeCase{Property::DeliverySystem, SYS_DVBS2, 2, "DVB-S2"},
        CodeCase{Property::DeliverySystem, SYS_DSS, 3, "DSS"},
        CodeCase{Property::DeliverySystem, SYS_TURBO, 4, "DVB-Turbo"},
        CodeCase{Property::DeliverySystem, SYS_ATSC, 10, "ATSC"},
        CodeCase{Property::DeliverySystem, SYS_ISDBT, 11, "ISDB-T"},
        CodeCase{Property::DeliverySystem, SYS_ISDBS, 12, "ISDB-S"},
        CodeCase{Property::DeliverySystem, SYS_UNDEFINED, 0, "Unknown"},
        CodeCase{Property::DeliverySystem, SYS_DVBC_ANNEX_B, 0, "Unknown (US cable)"},
        CodeCase{Property::DeliverySystem, SYS_DTMB, 0, "Unknown (DTMB)"},
        CodeCase{Property::Modulation, QPSK, 1, "QPSK"},
        CodeCase{Property::Modulation, PSK_8, 2, "8PSK"},
        CodeCase{Property::Modulation, APSK_16, 3, "16APSK"},
        CodeCase{Property::Modulation, APSK_32, 4, "32APSK"},
        CodeCase{Property::Modulation, VSB_8, 16, "8VSB"},
        CodeCase{Property::Modulation, VSB_16, 17, "16VSB"},
        CodeCase{Property::Modulation, QAM_16, 18, "16QAM"},
        CodeCase{Property::Modulation, QAM_32, 19, "32QAM"},
        CodeCase{Property::Modulation, QAM_64, 20, "64QAM"},
        CodeCase{Property::Modulation, QAM_128, 21, "128QAM"},
        CodeCase{Property::Modulation, QAM_256, 22, "256QAM"},
        CodeCase{Property::Modulation, QAM_AUTO, 0, "Unknown (not yet found)"},
        CodeCase{Property::Modulation, DQPSK, 0, "Unknown (DQPSK)"},
        CodeCase{Property::CodeRate, FEC_1_2, 1, "1/2"},
        CodeCase{Property::CodeRate, FEC_2_3, 2, "2/3"},
        CodeCase{Property::CodeRate, FEC_3_4, 3, "3/4"},
        CodeCase{Property::CodeRate, FEC_4_5, 4, "4/5"},
        CodeCase{Property::CodeRate, FEC_5_6, 5, "5/6"},
        CodeCase{Property::CodeRate, FEC_6_7, 6, "6/7"},
        CodeCase{Property::CodeRate, FEC_7_8, 7, "7/8"},
        CodeCase{Property::CodeRate, FEC_8_9, 8, "8/9"},
        CodeCase{Property::CodeRate, FEC_9_10, 9, "9/10"},
        CodeCase{Property::CodeRate, FEC_2_5, 12, "2/5"},
        CodeCase{Property::CodeRate, FEC_3_5, 13, "3/5"},
        CodeCase{Property::CodeRate, FEC_NONE, 0, "?/?"},
        CodeCase{Property::CodeRate, FEC_AUTO, 0, "?/? (not yet found)"},
        CodeCase{Property::GuardInterval, GUARD_INTERVAL_1_32, 1, "1/32"},
        CodeCase{Property::GuardInterval, GUARD_INTERVAL_1_16, 2, "1/16"},
        CodeCase{Property::GuardInterval, GUARD_INTERVAL_1_8, 3, "1/8"},
        CodeCase{Property::GuardInterval, GUARD_INTERVAL_1_4, 4, "1/4"},
        CodeCase{Property::GuardInterval, GUARD_INTERVAL_1_128, 5, "1/128"},
        CodeCase{Property::GuardInterval, GUARD_INTERVAL_19_128, 6, "19/128"},
        CodeCase{Property::GuardInterval, GUARD_INTERVAL_19_256, 0, "AUTO (19/256)"},
        CodeCase{Property::GuardInterval, GUARD_INTERVAL_AUTO, 0, "AUTO"},
        CodeCase{Property::GuardInterval, GUARD_INTERVAL_PN420, 0, "AUTO (PN420)"}));

TEST(DvbCodeMap, TellsHowEachSystemIsTuned) {
    EXPECT_EQ(DeliveryOf(SYS_DVBT2), Delivery::Terrestrial);
    EXPECT_EQ(DeliveryOf(SYS_DVBC_ANNEX_A), Delivery::Cable);
    EXPECT_EQ(DeliveryOf(SYS_DVBS2), Delivery::Satellite);
    EXPECT_EQ(DeliveryOf(SYS_DTMB), Delivery::Other);
    EXPECT_STREQ(DeliverySystemLabel(SYS_DVBT2), "DVB-T2");
    // A system without a label gives a null pointer, not an empty text, so a caller has to test it
    // before printing.
    EXPECT_EQ(DeliverySystemLabel(SYS_DTMB), nullptr);
}

// The number alone decides the unit: up to 99999 it is taken as MHz and multiplied by 1000, from
// 100000 on it is kHz already. The two middle rows hold that border in place.
TEST(DvbCodeMap, SatelliteFrequenciesInMhzOrKhz) {
    EXPECT_EQ(TransponderKhz(11362), 11362000u);
    EXPECT_EQ(TransponderKhz(99999), 99999000u);
    EXPECT_EQ(TransponderKhz(100000), 100000u);
    EXPECT_EQ(TransponderKhz(999999), 999999u);
}

// The kernel's value is a union, and the scale says which member counts: relative figures are
// unsigned up to 65535, decibel figures are signed thousandths of a dB. The parameter is 64 bits
// wide because one row passes -2500000000, which an int cannot hold.
dtv_stats Stat(fecap_scale_params scale, long long value) {
    dtv_stats stat{};
    stat.scale = scale;
    if (scale == FE_SCALE_RELATIVE) stat.uvalue = static_cast<uint64_t>(value);
    else stat.svalue = value;
    return stat;
}

struct FigureCase {
    // Becomes the last part of the test's name, so it must be unique among the rows and made of
    // letters, digits or underscores.
    const char* name;
    dtv_stats strength, cnr;
    int levelDbm, strengthPercent, qualityPercent;
    double cnrDb;  // -1000: none
};

void PrintTo(const FigureCase& c, std::ostream* out) { *out << c.name; }

class DvbFigures : public ::testing::TestWithParam<FigureCase> {};

TEST_P(DvbFigures, FollowTheScaleAndRefuseNonsense) {
    const FigureCase& c = GetParam();
    EXPECT_EQ(ReportedLevelDbm(c.strength), c.levelDbm);
    EXPECT_EQ(StrengthPercent(c.strength), c.strengthPercent);
    EXPECT_EQ(QualityPercent(c.cnr), c.qualityPercent);
    std::optional<double> cnr = CnrDb(c.cnr);
    // The marker is a literal copied unchanged, so comparing it with == is exact. In the other
    // branch a missing figure turns into -1000 and fails the comparison instead of being read from
    // an empty optional.
    if (c.cnrDb == -1000) EXPECT_FALSE(cnr.has_value());
    else EXPECT_DOUBLE_EQ(cnr.value_or(-1000), c.cnrDb);
}

// The rows agree with a strength of 0 % at -100 dBm and 100 % from -20 dBm up: -34.472 dBm lies
// 65.528 dB above the bottom, and 65.528 / 80 gives 82 %. Quality agrees with 100 % from 30 dB up,
// so 15 dB gives 50 %. A level outside the plausible range becomes LevelFloorDbm and 0 %. A
// relative figure still gives a percentage, but no dBm or dB value.
INSTANTIATE_TEST_SUITE_P(
    Cases, DvbFigures,
    ::testing::Values(
        // The virtual driver's figures, locked and not.
        FigureCase{"Locked", Stat(FE_SCALE_DECIBEL, -34472), Stat(FE_SCALE_DECIBEL, 33600), -34, 82, 100, 33.6},
        FigureCase{"DriverNonsenseWhenUnlocked", Stat(FE_SCALE_DECIBEL, -2500000000LL),
                   Stat(FE_SCALE_NOT_AVAILABLE, 0), LevelFloorDbm, 0, 0, -1000},
        FigureCase{"NothingAvailable", Stat(FE_SCALE_NOT_AVAILABLE, 0), Stat(FE_SCALE_NOT_AVAILABLE, 0), LevelFloorDbm,
                   0, 0, -1000},
        FigureCase{"RelativeOnly", Stat(FE_SCALE_RELATIVE, 65535), Stat(FE_SCALE_RELATIVE, 32768), LevelFloorDbm, 100,
                   50, -1000},
        FigureCase{"HalfDecibelRoundsAway", Stat(FE_SCALE_DECIBEL, -60500), Stat(FE_SCALE_DECIBEL, 15000), -61, 49, 50,
                   15.0},
        FigureCase{"EdgesOfThePlausible", Stat(FE_SCALE_DECIBEL, -100000), Stat(FE_SCALE_DECIBEL, 60000), -100, 0, 100,
                   60.0},
        FigureCase{"JustOutside", Stat(FE_SCALE_DECIBEL, -100001), Stat(FE_SCALE_DECIBEL, 60001), LevelFloorDbm, 0, 0,
                   -1000},
        FigureCase{"StrongestAndNegativeCnr", Stat(FE_SCALE_DECIBEL, -10000), Stat(FE_SCALE_DECIBEL, -3000), -10, 100, 0,
                   -3.0},
        // A driver that rewrites its figure in steps can be read at 0 dBm,
        // beyond anything a tuner measures.
        FigureCase{"BeyondWhatATunerMeasures", Stat(FE_SCALE_DECIBEL, 0), Stat(FE_SCALE_DECIBEL, 30000), LevelFloorDbm, 0,
                   100, 30.0},
        FigureCase{"CounterIsNoStrength", Stat(FE_SCALE_COUNTER, 1234), Stat(FE_SCALE_COUNTER, 99), LevelFloorDbm, 0, 0,
                   -1000}),
    [](const ::testing::TestParamInfo<FigureCase>& info) { return info.param.name; });

// Packets the framing hands on, as (first byte after the sync, count).
std::vector<unsigned char> Delivered;

// The callback gets no context argument, so the markers have to go to a variable at namespace
// scope.
void SR_CALLBACK Collect(const unsigned char* packet, int) { Delivered.push_back(packet[1]); }

// The 0xff filling holds no sync byte, so a search for the next packet cannot stop inside this
// one.
std::vector<unsigned char> Packet(unsigned char marker) {
    std::vector<unsigned char> packet(PacketSize, 0xff);
    packet[0] = SyncByte;
    packet[1] = marker;
    return packet;
}

std::vector<unsigned char> Joined(const std::vector<std::vector<unsigned char>>& parts) {
    std::vector<unsigned char> bytes;
    for (const auto& part : parts) bytes.insert(bytes.end(), part.begin(), part.end());
    return bytes;
}

// The buffer is changed in place: of two packets of 188 bytes and 100 bytes of a third, the first
// 376 bytes are taken out and 100 stay. The caller appends the missing 88 behind them, and only
// then may marker 3 arrive.
TEST(DvbPacketFraming, WholePacketsGoOnAndTheRestWaits) {
    Delivered.clear();
    std::vector<unsigned char> pending = Joined({Packet(1), Packet(2)});
    std::vector<unsigned char> third = Packet(3);
    pending.insert(pending.end(), third.begin(), third.begin() + 100);
    DeliverPackets(pending, Collect);
    EXPECT_EQ(Delivered, (std::vector<unsigned char>{1, 2}));
    EXPECT_EQ(pending.size(), 100u);
    pending.insert(pending.end(), third.begin() + 100, third.end());
    DeliverPackets(pending, Collect);
    EXPECT_EQ(Delivered, (std::vector<unsigned char>{1, 2, 3}));
    EXPECT_TRUE(pending.empty());
}

// Stray bytes stand before the first packet and between the two, so the sync has to be found again
// after a good packet too, without losing the one that follows.
TEST(DvbPacketFraming, ResynchronisesOnTheNextSyncByte) {
    Delivered.clear();
    std::vector<unsigned char> pending = Joined({{0x00, 0x12, 0x34}, Packet(7), {0x99}, Packet(8)});
    DeliverPackets(pending, Collect);
    EXPECT_EQ(Delivered, (std::vector<unsigned char>{7, 8}));
    EXPECT_TRUE(pending.empty());
    // Bytes that cannot begin a packet must not wait for more input, or the buffer would grow for
    // as long as noise arrives.
    pending = {0x01, 0x02, 0x03};
    DeliverPackets(pending, Collect);
    EXPECT_TRUE(pending.empty()) << "bytes with no sync byte are dropped";
}

}  // namespace
