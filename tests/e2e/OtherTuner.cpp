// A minimal tuner library of its own, written only against the public
// interface: one device, simple answers.
#include "tuner/StreamReader.h"

extern "C" {
SR_API int SR_CALL CheckForDVBEx(DeviceCallbackFn cb) {
    // The one device is announced through the callback before the call returns, under number 5,
    // which is also the only number StartDVBEx accepts.
    cb(5, "Other tuner backend");
    return 1;
}
SR_API int SR_CALL StartDVBEx(unsigned int device) { return device == 5; }
SR_API unsigned int SR_CALL GetCaps(void) { return 0; }
// The packet callback is ignored, so this library delivers no packets; the caller just gets the
// fixed handle 3, and DelFilter accepts any handle.
SR_API int SR_CALL SetFilter(int, PacketCallbackFn, int, int, int* handle) {
    *handle = 3;
    return 1;
}
SR_API int SR_CALL DelFilter(int) { return 1; }
SR_API int SR_CALL GetSignal(int* figure1, int* figure2) {
    *figure1 = 11;
    *figure2 = 22;
    return 1;
}
SR_API int SR_CALL SignalInfo2(void*) { return 0; }
SR_API int SR_CALL GetSignalExEx(int*, int*, int*, float*, int*) { return 0; }
SR_API int SR_CALL SetChannel2(int, int) { return 1; }
SR_API int SR_CALL IQScan2Range(int, unsigned short*, unsigned short*) { return 0; }
SR_API int SR_CALL IQScan2(int, IqSample*, int) { return 0; }
SR_API int SR_CALL RFScan2(unsigned int, int, double* level) {
    *level = -50.0;
    return 1;
}
}
