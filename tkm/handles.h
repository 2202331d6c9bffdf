// The table of open handles. A handle is a small positive integer naming one
// device connection; calls on one handle run one at a time.
#pragma once
#include <memory>
#include <mutex>

#include "tkm/connection.h"
#include "tkm/stream.h"

namespace tkm {

struct Device {
  std::mutex mutex;  // held for the whole of a call on the handle
  Connection connection;
  Stream stream;
};

// Enters the device into the table: 0 and *handle, or TKM_ERR_TOO_MANY_HANDLES.
int AddHandle(std::shared_ptr<Device> device, int* handle);
// The device of an open handle, or null.
std::shared_ptr<Device> FindHandle(int handle);
// Takes the handle out of the table and returns its device, or null.
std::shared_ptr<Device> RemoveHandle(int handle);

}  // namespace tkm
