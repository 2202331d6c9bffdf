// The eight functions of the device library: argument checks, then the
// handle's connection or stream under the handle's lock.
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "tkm/connection.h"
#include "tkm/frame.h"
#include "tkm/handles.h"
#include "tkm/settings.h"
#include "tkm/stream.h"
#include "tkm/tkm.h"

using tkm::Device;

namespace {

// 65535 is refused, so every accepted address fits the 16-bit field in BuildPairReads.
bool ValidAddress(int address) { return address >= 0 && address <= 65534; }

}  // namespace

// *handle is zeroed as soon as the pointers are checked, so every later failure leaves 0. No table
// slot uses 0.
int TKM_OpenS(const char* deviceType, const char* connectionType, const char* identifier, int* handle) {
  if (deviceType == nullptr || connectionType == nullptr || handle == nullptr) return TKM_ERR_BAD_ARGUMENT;
  *handle = 0;
  if (strcmp(deviceType, "TKM_dtQ5") != 0) return TKM_ERR_BAD_ARGUMENT;
  // The device is held by shared_ptr, so a call that found it keeps it alive even if TKM_Close
  // takes it out of the table meanwhile.
  auto device = std::make_shared<Device>();
  tkm::Connection& connection = device->connection;
  if (strcmp(connectionType, "TKM_ctUSB") == 0) {
    // One device stands behind the USB endpoint: any identifier finds it.
    int code = tkm::SetPeerFromEndpoint(connection, tkm::UsbEndpointSetting());
    if (code != TKM_OK) return code;
  } else if (strcmp(connectionType, "TKM_ctTCP") == 0) {
    if (identifier == nullptr) return TKM_ERR_BAD_ARGUMENT;
    // Configuration values come with their line end: trim white space.
    int code = tkm::SetPeerFromIpv4(connection, tkm::TrimSpace(identifier), tkm::TcpPortSetting());
    if (code != TKM_OK) return code;
  } else {
    return TKM_ERR_BAD_ARGUMENT;
  }
  // The time-outs are read from the environment at each open and are fixed for this handle.
  connection.connectTimeoutMs = tkm::ConnectTimeoutMsSetting();
  connection.replyTimeoutMs = tkm::ReplyTimeoutMsSetting();
  connection.reconnectMs = tkm::ReconnectMsSetting();
  // Open makes one connection attempt now, so an unreachable device fails the open instead of the
  // first exchange.
  int code = tkm::Connect(connection);
  if (code != TKM_OK) return code;
  code = tkm::AddHandle(device, handle);
  // When the table is full the socket is closed, and the device is freed when the shared_ptr
  // leaves scope.
  if (code != TKM_OK) tkm::Disconnect(connection);
  return code;
}

int TKM_Close(int handle) {
  // The handle leaves the table first, so new calls get TKM_ERR_UNKNOWN_HANDLE. Taking the lock
  // then waits for a call in progress to finish before its socket is closed.
  std::shared_ptr<Device> device = tkm::RemoveHandle(handle);
  if (!device) return TKM_ERR_UNKNOWN_HANDLE;
  std::lock_guard<std::mutex> lock(device->mutex);
  device->stream.running = false;
  tkm::Disconnect(device->connection);
  return TKM_OK;
}

int TKM_MBFBComm(int handle, int unitId, unsigned char* frame, int* errorAddress) {
  (void)unitId;  // the frame carries its unit identifier and is sent as it stands
  if (errorAddress != nullptr) *errorAddress = 0;
  if (frame == nullptr) return TKM_ERR_BAD_ARGUMENT;
  auto device = tkm::FindHandle(handle);
  if (!device) return TKM_ERR_UNKNOWN_HANDLE;
  int requestSize = 0;
  int expected = 0;
  // The request is checked without the lock, since it touches only the caller's buffer. Exchange
  // overwrites that buffer with the reply only on success.
  int code = tkm::CheckRequest(frame, &requestSize, &expected);
  if (code != TKM_OK) return code;
  std::lock_guard<std::mutex> lock(device->mutex);
  return tkm::Exchange(device->connection, frame, requestSize, expected);
}

int TKM_eReadAddress(int handle, int address, int typeCode, double* value) {
  // Only type code 1 (one 32-bit value) is accepted.
  if (value == nullptr || typeCode != 1 || !ValidAddress(address)) return TKM_ERR_BAD_ARGUMENT;
  auto device = tkm::FindHandle(handle);
  if (!device) return TKM_ERR_UNKNOWN_HANDLE;
  uint8_t frame[TKM_FRAME_CAPACITY];
  // One read op of 2 registers asks for 4 reply data bytes, which is the 4 passed to Exchange.
  int size = tkm::BuildPairReads(frame, &address, 1);
  std::lock_guard<std::mutex> lock(device->mutex);
  int code = tkm::Exchange(device->connection, frame, size, 4);
  if (code != TKM_OK) return code;
  *value = static_cast<double>(tkm::GetU32(frame + tkm::kFrameHeaderSize));
  return TKM_OK;
}

int TKM_eStreamStart(int handle, int scansPerRead, int numAddresses, const int* addresses, double* scanRate) {
  // *scanRate must be finite and positive. NaN fails isfinite before the comparison is reached.
  if (scansPerRead < 1 || numAddresses < 1 || numAddresses > tkm::kMaxStreamAddresses || addresses == nullptr ||
      scanRate == nullptr || !std::isfinite(*scanRate) || *scanRate <= 0)
    return TKM_ERR_BAD_ARGUMENT;
  for (int i = 0; i < numAddresses; ++i)
    if (!ValidAddress(addresses[i])) return TKM_ERR_BAD_ARGUMENT;
  auto device = tkm::FindHandle(handle);
  if (!device) return TKM_ERR_UNKNOWN_HANDLE;
  std::lock_guard<std::mutex> lock(device->mutex);
  return tkm::StartStream(device->stream, scansPerRead, numAddresses, addresses, scanRate);
}

// data has no size check here; ReadStream fills it from the stream state set by TKM_eStreamStart.
int TKM_eStreamRead(int handle, double* data, int* deviceBacklog, int* libraryBacklog) {
  if (data == nullptr) return TKM_ERR_BAD_ARGUMENT;
  auto device = tkm::FindHandle(handle);
  if (!device) return TKM_ERR_UNKNOWN_HANDLE;
  std::lock_guard<std::mutex> lock(device->mutex);
  // When the handle is not streaming, the backlog outputs are left untouched.
  if (!device->stream.running) return TKM_ERR_NOT_STREAMING;
  // Both backlogs are always reported as 0.
  if (deviceBacklog != nullptr) *deviceBacklog = 0;
  if (libraryBacklog != nullptr) *libraryBacklog = 0;
  return tkm::ReadStream(device->stream, device->connection, data);
}

int TKM_eStreamStop(int handle) {
  auto device = tkm::FindHandle(handle);
  if (!device) return TKM_ERR_UNKNOWN_HANDLE;
  std::lock_guard<std::mutex> lock(device->mutex);
  // Stopping leaves the connection open for later reads of single addresses.
  device->stream.running = false;  // stopping a handle that does not stream is harmless
  return TKM_OK;
}

// TKM_LIBRARY_VERSION is the only name this function knows; every other name returns
// TKM_ERR_UNKNOWN_CONFIG.
int TKM_ReadLibraryConfigS(const char* name, double* value) {
  if (name == nullptr || value == nullptr) return TKM_ERR_BAD_ARGUMENT;
  if (strcmp(name, "TKM_LIBRARY_VERSION") == 0) {
    *value = TKM_LIBRARY_VERSION_NUMBER;
    return TKM_OK;
  }
  return TKM_ERR_UNKNOWN_CONFIG;
}
