/*
 * Models the device's firmware side. Install may write a recovery info header into flash, built
 * from the configured version. It also hooks the restart register pair so that a write of both
 * registers holding the key restarts the device. OnRestart reads the main info header from flash
 * and, if the magic and product are accepted, copies its version word into the firmware version
 * register. OnRestart does nothing until Install has set device_.
 */
#include "bench/firmware_module.h"

#include <cstring>
#include <mutex>

#include "bench/big_endian.h"

namespace {

bool IsMainProduct(uint32_t product) {
  for (uint32_t main : kMainFirmwareProducts)
    if (product == main) return true;
  return false;
}

}  // namespace

void FirmwareModule::Install(BenchContext& context) {
  device_ = &context.device;
  VirtualDevice& device = context.device;
  if (context.config.Has("firmware.recovery_version")) {
    // The header an upgrade would have written: magic, product, version.
    uint8_t header[128];
    std::memset(header, 0, sizeof header);
    std::memcpy(header, "TKFX", 4);
    PutBigU32(header + 4, kRecoveryProduct);
    // The float's bit pattern goes into both version words, big-endian; for example, 1.5 becomes
    // 0x3FC00000 at bytes 8 and 12.
    float version = static_cast<float>(context.config.Number("firmware.recovery_version", 0));
    uint32_t bits;
    std::memcpy(&bits, &version, sizeof bits);
    PutBigU32(header + 8, bits);
    PutBigU32(header + 12, bits);
    std::lock_guard<std::recursive_mutex> lock(device.Mutex());
    device.Flash().Store(kFlashRecoveryInfo, header, sizeof header);
  }
  // Only a write of both registers carries the key.
  device.AddWriteHook(kRegRestart, kRegRestart + 1,
                      [this](int address, int count, const uint8_t*, Interface) {
                        // A write that starts at the second register, or covers only one register,
                        // is refused without a restart.
                        if (address != kRegRestart || count < 2) return kBenchErrRestartKey;
                        if (device_->GetU32(kRegRestart) != kRestartKey) return kBenchErrRestartKey;
                        device_->Restart();
                        return 0;
                      });
}

void FirmwareModule::OnRestart() {
  if (device_ == nullptr) return;
  std::lock_guard<std::recursive_mutex> lock(device_->Mutex());
  uint8_t header[28];
  device_->Flash().Read(kFlashMainInfo, header, sizeof header);
  if (std::memcmp(header, "TKFX", 4) != 0 || !IsMainProduct(BigU32(header + 4))) return;
  // The raw u32 at byte 8 is stored as is, so the float register reads the same bits the header
  // holds.
  device_->SetU32(kRegFirmwareVersion, BigU32(header + 8));
}

std::vector<std::string> FirmwareModule::OptionKeys() const { return {"firmware.recovery_version"}; }
