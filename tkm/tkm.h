// TKM: our device library. The station reaches the device under test only
// through these eight functions. Transport is Modbus TCP.
//
// Source files: api.cpp (these functions), handles.cpp (the handle table),
// connection.cpp (the socket, time-outs, reconnection and the checked
// exchange; the only file that calls the socket interface), frame.cpp (the
// frame building and checks), stream.cpp (stream pacing), settings.cpp (the
// environment settings below).
#pragma once
#include <cstdint>

// Library version, answered by TKM_ReadLibraryConfigS("TKM_LIBRARY_VERSION").
#define TKM_LIBRARY_VERSION_NUMBER 1.0100

// Settings: all optional environment variables; an unset, empty or
// out-of-range value gives the default. The endpoint and time-outs are read
// when a handle is opened, the scan-rate limit when a stream starts.
//   TKM_USB_ENDPOINT        HOST:PORT (dotted address or host name) that a
//                           USB open connects to (default 127.0.0.1:5020)
//   TKM_TCP_PORT            port of a TCP open's address, 1 to 65535
//                           (default 502)
//   TKM_CONNECT_TIMEOUT_MS  one connection attempt, 0 to 3600000 ms
//                           (default 3000)
//   TKM_REPLY_TIMEOUT_MS    sending a request and receiving its whole reply,
//                           0 to 3600000 ms (default 3000)
//   TKM_RECONNECT_MS        how long (program clock) a call on a handle whose
//                           connection broke tries to reconnect, 0 to
//                           3600000 ms (default 10000)
//   TKM_MAX_SCAN_RATE       highest stream scan rate in scans per second that
//                           the link holds; a faster request is lowered to it
//                           and answered with 203. 0 means no limit; up to
//                           3600000 (default 2000)
// A call never waits longer than the time-outs.
//
// A device found gone: when a call's reconnection gave up after
// TKM_RECONNECT_MS, later calls on that handle return TKM_NO_DEVICE at once
// for a hold of TKM_GONE_HOLD_MS (program clock); the first call after the
// hold makes one connection attempt, which either finds the device back
// (the handle works as before) or starts the hold again. A caller that goes
// on calling a vanished device thus pays the reconnect time once, not on
// every call. A restart the caller waits for (a reset, a firmware upgrade)
// is found as before: the first call after it reconnects within
// TKM_RECONNECT_MS.
#define TKM_GONE_HOLD_MS 300

// Size of the frame buffer that TKM_MBFBComm reads the request from and
// writes the reply into.
#define TKM_FRAME_CAPACITY 1536

// Result codes. 0 is success; device error replies return the device's own
// 16-bit code (for example 2358, flash busy).
enum TKM_Code {
  TKM_OK = 0,
  TKM_STREAM_RATE_LOWERED = 203,   // stream started at a lower scan rate
  TKM_NO_DEVICE = 1227,            // nothing answers at that endpoint or address
  TKM_ERR_BAD_ARGUMENT = 1300,     // null pointer, unknown type text, bad count
  TKM_ERR_UNKNOWN_HANDLE = 1301,   // handle not open
  TKM_ERR_TOO_MANY_HANDLES = 1302, // handle table full
  TKM_ERR_BAD_ADDRESS = 1303,      // address text is not a dotted IPv4 address
  TKM_ERR_CONNECTION_LOST = 1304,  // connection broke and could not be re-made
  TKM_ERR_TIMEOUT = 1305,          // no (complete) reply within the reply time-out
  TKM_ERR_BAD_TRANSACTION = 1306,  // reply carries another transaction identifier
  TKM_ERR_BAD_PROTOCOL = 1307,     // reply's protocol identifier is not 0
  TKM_ERR_BAD_FUNCTION = 1308,     // reply's function code is not the request's
  TKM_ERR_BAD_LENGTH = 1309,       // reply length does not match what was asked
  TKM_ERR_FRAME_TOO_LARGE = 1310,  // request or reply would not fit the frame
  TKM_ERR_SEND_FAILED = 1311,      // the request could not be sent
  TKM_ERR_NOT_STREAMING = 1312,    // stream read without a running stream
  TKM_ERR_UNKNOWN_CONFIG = 1313,   // unknown library configuration name
  TKM_ERR_EMPTY_ERROR_REPLY = 1314,// error reply (0xCC) whose device code is 0
  TKM_ERR_CONNECT_FAILED = 1315,   // the connection could not be set up (no socket)
  TKM_ERR_MODBUS_EXCEPTION = 1400, // 1400 + n: standard Modbus exception n
};

int TKM_OpenS(const char* deviceType, const char* connectionType, const char* identifier,
              int* handle);
int TKM_Close(int handle);
// typeCode 1: the register pair at address as an unsigned 32-bit value.
int TKM_eReadAddress(int handle, int address, int typeCode, double* value);
// frame: TKM_FRAME_CAPACITY bytes holding a function-76 request; the reply
// is written over it. errorAddress receives 0 (not used by the station).
int TKM_MBFBComm(int handle, int unitId, unsigned char* frame, int* errorAddress);
int TKM_eStreamStart(int handle, int scansPerRead, int numAddresses, const int* addresses,
                     double* scanRate);
// data: scansPerRead x numAddresses doubles, interleaved scan by scan.
int TKM_eStreamRead(int handle, double* data, int* deviceBacklog, int* libraryBacklog);
int TKM_eStreamStop(int handle);
int TKM_ReadLibraryConfigS(const char* name, double* value);
