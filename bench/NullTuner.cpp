// A tuner library that does nothing but answer: one device with the
// extended capability, fixed figures of a typical signal, no packets. Under
// it the instructions that callgrind counts per request are the program's
// own (and the C library's), not a simulation's.
#include "tuner/SignalInfoRecord.h"
#include "tuner/StreamReader.h"

namespace {

constexpr unsigned int ExtendedCapability = 0x4000;

}  // namespace

extern "C" {
SR_API int SR_CALL CheckForDVBEx(DeviceCallbackFn cb) {
    cb(0, "Null tuner");
    return 1;
}
SR_API int SR_CALL StartDVBEx(unsigned int) { return 1; }
SR_API unsigned int SR_CALL GetCaps(void) { return ExtendedCapability; }
SR_API int SR_CALL SetFilter(int, PacketCallbackFn, int, int, int* handle) {
    *handle = 1;
    return 1;
}
SR_API int SR_CALL DelFilter(int) { return 1; }
SR_API int SR_CALL GetSignal(int* figure1, int* figure2) {
    *figure1 = 80;
    *figure2 = 70;
    return 1;
}
// "SignalInfo;Y;0;6875;DVB-C;256QAM;3/4;1/4;28.5000000000;0.0000120000;...".
SR_API int SR_CALL SignalInfo2(void* record) {
    unsigned char* bytes = static_cast<unsigned char*>(record);
    PutLittleEndian32(bytes, IndicatorOffset, 1);
    PutLittleEndian32(bytes, TruncatedThousandsOffset, 6875000);
    PutLittleEndian32(bytes, DeliverySystemOffset, 8);
    PutLittleEndian32(bytes, ModulationOffset, 22);
    PutLittleEndian32(bytes, CodeRateOffset, 3);
    PutLittleEndian32(bytes, GuardIntervalOffset, 4);
    PutLittleEndianDouble(bytes, DecimalFigure1Offset, 28.5);
    PutLittleEndianDouble(bytes, DecimalFigure2Offset, 0.000012);
    return 1;
}
SR_API int SR_CALL GetSignalExEx(int*, int*, int* level, float* extended, int*) {
    *level = -45;
    *extended = 28.5f;
    return 1;
}
SR_API int SR_CALL SetChannel2(int, int) { return 1; }
SR_API int SR_CALL IQScan2Range(int, unsigned short* low, unsigned short* high) {
    *low = 0;
    *high = 10000;
    return 1;
}
SR_API int SR_CALL IQScan2(int, IqSample* samples, int count) {
    for (int i = 0; i < count; ++i) samples[i] = IqSample{1234, -5678};
    return 1;
}
SR_API int SR_CALL RFScan2(unsigned int, int, double* level) {
    *level = -90.0;
    return 1;
}
}
