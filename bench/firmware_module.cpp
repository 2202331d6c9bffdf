#include "bench/firmware_module.h"

#include <cstring>
#include <mutex>

#include "bench/big_endian.h"

namespace {

constexpr int kRegFirmwareVersion = 60004;

bool IsMainProduct(uint32_t product) {
  return product == 100004001 || product == 100007001 || product == 100007002;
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
    PutBigU32(header + 4, kBenchRecoveryProduct);
    float version = static_cast<float>(context.config.Number("firmware.recovery_version", 0));
    uint32_t bits;
    std::memcpy(&bits, &version, sizeof bits);
    PutBigU32(header + 8, bits);
    PutBigU32(header + 12, bits);
    std::lock_guard<std::recursive_mutex> lock(device.Mutex());
    device.Flash().Store(kBenchRecoveryInfoAddress, header, sizeof header);
  }
  // Only a write of both registers carries the key.
  device.AddWriteHook(kBenchRegRestart, kBenchRegRestart + 1,
                      [this](int address, int count, const uint8_t*, Interface) {
                        if (address != kBenchRegRestart || count < 2) return kBenchErrRestartKey;
                        if (device_->GetU32(kBenchRegRestart) != kBenchRestartKey) return kBenchErrRestartKey;
                        device_->Restart();
                        return 0;
                      });
}

void FirmwareModule::OnRestart() {
  if (device_ == nullptr) return;
  std::lock_guard<std::recursive_mutex> lock(device_->Mutex());
  uint8_t header[28];
  device_->Flash().Read(kBenchMainInfoAddress, header, sizeof header);
  if (std::memcmp(header, "TKFX", 4) != 0 || !IsMainProduct(BigU32(header + 4))) return;
  device_->SetU32(kRegFirmwareVersion, BigU32(header + 8));
}

std::vector<std::string> FirmwareModule::OptionKeys() const { return {"firmware.recovery_version"}; }
