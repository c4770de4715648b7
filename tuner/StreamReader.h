// The tuner library's C interface. Any library named StreamReader.dll
// (Windows) or libStreamReader.so (Linux) that exports these twelve
// operations can stand in for the simulated one that this project ships.
//
// Results: an operation that reports success does so with a nonzero value.
#ifndef QUILLON_TUNER_STREAMREADER_H
#define QUILLON_TUNER_STREAMREADER_H

#include <stdint.h>

#if defined(_WIN32)
// Operations take their arguments in the C convention (caller cleans up);
// the two callbacks that the program hands over use the Windows standard
// convention (callee cleans up). On 64-bit Windows both keywords are no-ops.
#define SR_CALL __cdecl
#define SR_CALLBACK __stdcall
#if defined(STREAMREADER_BUILDING_LIBRARY)
#define SR_API __declspec(dllexport)
#else
#define SR_API __declspec(dllimport)
#endif
#else
#define SR_CALL
#define SR_CALLBACK
#define SR_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

// One IQ sample: two signed 16-bit values, first then second, 4 bytes.
struct IqSample {
    int16_t First;
    int16_t Second;
};

typedef void(SR_CALLBACK* DeviceCallbackFn)(int index, const char* name);
typedef void(SR_CALLBACK* PacketCallbackFn)(const unsigned char* packet, int unused);

// Enumerates devices, calling cb once per device before it returns.
SR_API int SR_CALL CheckForDVBEx(DeviceCallbackFn cb);
// Starts the device with the number the operator typed.
SR_API int SR_CALL StartDVBEx(unsigned int device);
// Capability bits; 0x4000 means SignalInfo2 and GetSignalExEx work.
SR_API unsigned int SR_CALL GetCaps(void);
// Registers cb for transport packets of `pid`; writes the filter's handle.
SR_API int SR_CALL SetFilter(int pid, PacketCallbackFn cb, int a, int b, int* handle);
// Removes a filter; no callback for it runs after this returns.
SR_API int SR_CALL DelFilter(int handle);
SR_API int SR_CALL GetSignal(int* figure1, int* figure2);
// Fills a caller-zeroed record of 1120 bytes (tuner/SignalInfoRecord.h).
SR_API int SR_CALL SignalInfo2(void* record);
// Third output: signed level; fourth: extended figure; the rest unused.
SR_API int SR_CALL GetSignalExEx(int* out1, int* out2, int* level, float* extended, int* out5);
SR_API int SR_CALL SetChannel2(int frequencyKhz, int bandwidthKhz);
SR_API int SR_CALL IQScan2Range(int mode, unsigned short* low, unsigned short* high);
SR_API int SR_CALL IQScan2(int frequency, struct IqSample* samples, int count);
// Measures the level at one frequency; bandwidthMhz is the bare digit (8 = 8 MHz).
SR_API int SR_CALL RFScan2(unsigned int frequencyKhz, int bandwidthMhz, double* level);

// The program's own callbacks, handed to CheckForDVBEx and SetFilter.
void SR_CALLBACK DeviceCallback(int index, const char* name);
void SR_CALLBACK PacketCallback(const unsigned char* packet, int unused);

#ifdef __cplusplus
}
#endif

#endif
