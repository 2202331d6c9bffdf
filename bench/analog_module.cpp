// The analog module's register hooks; see analog_module.h.
#include "bench/analog_module.h"

#include <cstring>
#include <map>
#include <mutex>

#include "bench/analog_options.h"
#include "bench/big_endian.h"

namespace {

constexpr uint32_t kCalBlockAddress = 0x3C4000;

std::mutex registryMutex;
std::map<const VirtualDevice*, AnalogModule*>& Registry() {
  static std::map<const VirtualDevice*, AnalogModule*> registry;
  return registry;
}

uint32_t FloatBits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// Serves registers [address, address + count) of 32-bit values that start
// at base (value i at base + 2i), each computed once per request part.
template <typename Compute>
void ServePairs(int base, int address, int count, uint8_t* out, Compute compute) {
  int lastPair = -1;
  uint8_t bytes[4] = {};
  for (int i = 0; i < count; ++i) {
    int reg = address + i;
    int pair = (reg - base) / 2;
    if (pair != lastPair) {
      PutBigU32(bytes, compute(pair));
      lastPair = pair;
    }
    int half = (reg - base) % 2;
    out[2 * i] = bytes[2 * half];
    out[2 * i + 1] = bytes[2 * half + 1];
  }
}

}  // namespace

AnalogModule* FindAnalogModule(const VirtualDevice* device) {
  std::lock_guard<std::mutex> lock(registryMutex);
  auto it = Registry().find(device);
  return it == Registry().end() ? nullptr : it->second;
}

AnalogModule::~AnalogModule() { Stop(); }

void AnalogModule::Stop() {
  std::lock_guard<std::mutex> lock(registryMutex);
  auto it = Registry().find(device_);
  if (it != Registry().end() && it->second == this) Registry().erase(it);
}

std::vector<std::string> AnalogModule::OptionKeys() const { return AnalogOptionKeys(); }

void AnalogModule::LoadCalibrationFromFlash() {
  uint8_t block[4 * kCalibrationConstantCount];
  device_->Flash().Read(kCalBlockAddress, block, sizeof block);
  if (block[0] == 0xFF) {
    model_->UseDefaultCalibration();
    return;
  }
  float constants[kCalibrationConstantCount];
  for (int k = 0; k < kCalibrationConstantCount; ++k) {
    uint32_t bits = BigU32(block + 4 * k);
    std::memcpy(&constants[k], &bits, sizeof bits);
  }
  model_->SetCalibration(constants);
}

void AnalogModule::Publish() {
  for (int n = 0; n < kAnalogChannels; ++n) {
    static const float kRangeValues[4] = {9.9f, 0.9f, 0.09f, 0.009f};
    const AnalogInputSettings& s = model_->Settings(n);
    device_->SetFloat(40000 + 2 * n, kRangeValues[s.rangeCode]);
    device_->SetU16(41000 + n, uint16_t(s.negative));
    device_->SetU16(41500 + n, uint16_t(s.resolution));
    device_->SetFloat(42000 + 2 * n, float(s.settling));
  }
  device_->SetFloat(30014, model_->TestOutputLevel());
}

void AnalogModule::Install(BenchContext& context) {
  context_ = &context;
  device_ = &context.device;
  model_ = std::make_unique<AnalogModel>(ReadAnalogOptions(context.config), ReadJigAnalog(context.config));
  VirtualDevice& device = *device_;
  {
    std::lock_guard<std::recursive_mutex> lock(device.Mutex());
    LoadCalibrationFromFlash();
    Publish();
  }
  {
    std::lock_guard<std::mutex> lock(registryMutex);
    Registry()[device_] = this;
  }
  // Line 5 level as the digital-line module keeps it in register 2500.
  auto syncPath = [this] { model_->SetDirectPath((device_->GetU16(2500) >> 5) & 1); };

  // Settings.
  device.AddWriteHook(40000, 40000 + 2 * kAnalogChannels - 1, [this](int address, int count, const uint8_t*, Interface) {
    for (int reg = address & ~1; reg < address + count; reg += 2)
      model_->SetRangeValue((reg - 40000) / 2, device_->GetFloat(reg));
    return 0;
  });
  device.AddWriteHook(41000, 41000 + kAnalogChannels - 1, [this](int address, int count, const uint8_t*, Interface) {
    for (int reg = address; reg < address + count; ++reg) model_->SetNegative(reg - 41000, device_->GetU16(reg));
    return 0;
  });
  device.AddWriteHook(41500, 41500 + kAnalogChannels - 1, [this](int address, int count, const uint8_t*, Interface) {
    for (int reg = address; reg < address + count; ++reg) model_->SetResolution(reg - 41500, device_->GetU16(reg));
    return 0;
  });
  device.AddWriteHook(42000, 42000 + 2 * kAnalogChannels - 1, [this](int address, int count, const uint8_t*, Interface) {
    for (int reg = address & ~1; reg < address + count; reg += 2)
      model_->SetSettling((reg - 42000) / 2, int(device_->GetFloat(reg)));
    return 0;
  });

  // Conversions.
  device.AddReadHook(0, 2 * kAnalogChannels - 1, [this, syncPath](int address, int count, uint8_t* out, Interface) {
    syncPath();
    ServePairs(0, address, count, out, [this](int n) { return FloatBits(model_->ConvertVolts(n)); });
    return 0;
  });
  device.AddReadHook(50000, 50000 + 2 * kAnalogChannels - 1, [this, syncPath](int address, int count, uint8_t* out, Interface) {
    syncPath();
    ServePairs(50000, address, count, out, [this](int n) { return model_->ConvertRaw(n); });
    return 0;
  });

  // Test output, DACs, temperature, diagnostic word.
  device.AddWriteHook(30014, 30015, [this](int, int, const uint8_t*, Interface) {
    model_->SetTestOutputLevel(device_->GetFloat(30014));
    return 0;
  });
  device.AddWriteHook(51000, 51003, [this](int address, int count, const uint8_t*, Interface) {
    for (int reg = address & ~1; reg < address + count; reg += 2) model_->SetDacCode((reg - 51000) / 2, device_->GetU32(reg));
    return 0;
  });
  device.AddReadHook(51000, 51003, [this](int address, int count, uint8_t* out, Interface) {
    ServePairs(51000, address, count, out, [this](int d) { return model_->DacCode(d); });
    return 0;
  });
  device.AddWriteHook(1000, 1003, [this](int address, int count, const uint8_t*, Interface) {
    for (int reg = address & ~1; reg < address + count; reg += 2) model_->SetDacVolts((reg - 1000) / 2, device_->GetFloat(reg));
    return 0;
  });
  device.AddReadHook(1000, 1003, [this](int address, int count, uint8_t* out, Interface) {
    ServePairs(1000, address, count, out, [this](int d) { return FloatBits(model_->DacVolts(d)); });
    return 0;
  });
  device.AddReadHook(60052, 60053, [this](int address, int count, uint8_t* out, Interface) {
    ServePairs(60052, address, count, out, [this](int) { return FloatBits(model_->InternalTemperature()); });
    return 0;
  });
  device.AddReadHook(60090, 60090, [this](int, int, uint8_t* out, Interface) {
    out[0] = uint8_t(model_->Diagnostic() >> 8);
    out[1] = uint8_t(model_->Diagnostic());
    return 0;
  });

  // The multimeter sees the test path (called from the meter's thread).
  context.meterInputVolts = [this, syncPath] {
    std::lock_guard<std::recursive_mutex> lock(device_->Mutex());
    syncPath();
    return model_->TestPathVolts();
  };
}

void AnalogModule::OnRestart() {
  model_->Reset();
  LoadCalibrationFromFlash();
  Publish();
}
