/*
 * Keeps open devices in 64 fixed slots under one mutex that guards only the slots. Slot 0 stays
 * unused, so a handle of 0 is never valid.
 */
#include "tkm/handles.h"

#include <array>

#include "tkm/tkm.h"

namespace tkm {
namespace {

constexpr int kMaxHandles = 64;

std::mutex g_tableMutex;
std::array<std::shared_ptr<Device>, kMaxHandles + 1> g_handles;

}  // namespace

int AddHandle(std::shared_ptr<Device> device, int* handle) {
  std::lock_guard<std::mutex> lock(g_tableMutex);
  // The lowest free slot is taken, so the number of a closed handle is given out again.
  for (int h = 1; h <= kMaxHandles; ++h) {
    if (!g_handles[h]) {
      g_handles[h] = std::move(device);
      *handle = h;
      return TKM_OK;
    }
  }
  return TKM_ERR_TOO_MANY_HANDLES;
}

std::shared_ptr<Device> FindHandle(int handle) {
  // Out-of-range handles return null before the lock is taken.
  if (handle < 1 || handle > kMaxHandles) return nullptr;
  std::lock_guard<std::mutex> lock(g_tableMutex);
  return g_handles[handle];
}

std::shared_ptr<Device> RemoveHandle(int handle) {
  if (handle < 1 || handle > kMaxHandles) return nullptr;
  std::lock_guard<std::mutex> lock(g_tableMutex);
  std::shared_ptr<Device> device = std::move(g_handles[handle]);
  g_handles[handle].reset();
  return device;
}

}  // namespace tkm
