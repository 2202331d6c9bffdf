// The analog module's register hooks; see analog_module.h.
#include "bench/analog_module.h"

#include <cstring>
#include <mutex>

#include "bench/analog_options.h"
#include "bench/big_endian.h"

namespace {

// Copies the float's bit pattern unchanged, so the value can travel as a 32-bit register pair.
uint32_t FloatBits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// Serves registers [address, address + count) of 32-bit values that start
// at base (value i at base + 2i), each computed once per request part.
template <typename Compute>
void ServePairs(int base, int address, int count, uint8_t* out, Compute compute) {
  // Tracks the last pair computed, so a request covering both halves of one value triggers only
  // one conversion. For example, base 0, address 3, count 3 computes pair 1 (its low half) and
  // then pair 2 (both halves).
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
    // Big-endian: half 0 carries the high two bytes.
    out[2 * i] = bytes[2 * half];
    out[2 * i + 1] = bytes[2 * half + 1];
  }
}

}  // namespace

AnalogModule::~AnalogModule() { Stop(); }

void AnalogModule::Stop() {
  // The context pointer is cleared only if it still refers to this module, so a later module is
  // not unhooked.
  if (context_ != nullptr && context_->analog == this) context_->analog = nullptr;
}

std::vector<std::string> AnalogModule::OptionKeys() const { return AnalogOptionKeys(); }

void AnalogModule::LoadCalibrationFromFlash() {
  uint8_t block[4 * kCalibrationConstantCount];
  device_->Flash().Read(kFlashCalibration, block, sizeof block);
  // A first byte of 0xFF marks a blank block. In that case the default applies: true constants
  // with analog.calibrated, nominal constants otherwise.
  if (block[0] == 0xFF) {
    model_->UseDefaultCalibration();
    return;
  }
  float constants[kCalibrationConstantCount];
  for (int k = 0; k < kCalibrationConstantCount; ++k) {
    // Each constant is stored as big-endian float bits.
    uint32_t bits = BigU32(block + 4 * k);
    std::memcpy(&constants[k], &bits, sizeof bits);
  }
  model_->SetCalibration(constants);
}

// Writes the model's state back into the registers after install and after a restart, so reads
// match the model. Each range code becomes its representative value, which RangeCodeForValue maps
// back to the same code.
void AnalogModule::Publish() {
  for (int n = 0; n < kAnalogChannels; ++n) {
    static const float kRangeValues[4] = {9.9f, 0.9f, 0.09f, 0.009f};
    const AnalogInputSettings& s = model_->Settings(n);
    device_->SetFloat(AinRange(n), kRangeValues[s.rangeCode]);
    device_->SetU16(AinNegativeChannel(n), uint16_t(s.negative));
    device_->SetU16(AinResolution(n), uint16_t(s.resolution));
    device_->SetFloat(AinSettling(n), float(s.settling));
  }
  device_->SetFloat(kRegJigTestOutput, model_->TestOutputLevel());
}

void AnalogModule::Install(BenchContext& context) {
  context_ = &context;
  device_ = &context.device;
  model_ = std::make_unique<AnalogModel>(ReadAnalogOptions(context.config), ReadJigAnalog(context.config));
  VirtualDevice& device = *device_;
  {
    // The flash read and the register writes must happen under the device lock.
    std::lock_guard<std::recursive_mutex> lock(device.Mutex());
    LoadCalibrationFromFlash();
    Publish();
  }
  // The pointer is set before the hooks are added; Stop clears it only if it still points here.
  context.analog = this;
  InstallSettingHooks();
  InstallConversionHooks();
  InstallOutputHooks();

  // The multimeter sees the test path (called from the meter's thread).
  context.meterInputVolts = [this] {
    std::lock_guard<std::recursive_mutex> lock(device_->Mutex());
    SyncTestPath();
    return model_->TestPathVolts();
  };
}

void AnalogModule::SyncTestPath() { model_->SetDirectPath((device_->GetU16(DioState(0)) >> 5) & 1); }

// Range, negative channel, resolution and settling of every input.
void AnalogModule::InstallSettingHooks() {
  VirtualDevice& device = *device_;
  device.AddWriteHook(AinRange(0), AinRange(kAnalogChannels) - 1, [this](int address, int count, const uint8_t*, Interface) {
    // Range values are two-register floats. The loop starts at the even register at or below the
    // first one written and re-reads the whole stored float, so writing either half updates the
    // channel.
    for (int reg = address & ~1; reg < address + count; reg += 2)
      model_->SetRangeValue((reg - AinRange(0)) / 2, device_->GetFloat(reg));
    return 0;
  });
  device.AddWriteHook(AinNegativeChannel(0), AinNegativeChannel(kAnalogChannels - 1), [this](int address, int count, const uint8_t*, Interface) {
    // Negative channel and resolution take one register per channel, so each written register maps
    // directly to its channel.
    for (int reg = address; reg < address + count; ++reg) model_->SetNegative(reg - AinNegativeChannel(0), device_->GetU16(reg));
    return 0;
  });
  device.AddWriteHook(AinResolution(0), AinResolution(kAnalogChannels - 1), [this](int address, int count, const uint8_t*, Interface) {
    for (int reg = address; reg < address + count; ++reg) model_->SetResolution(reg - AinResolution(0), device_->GetU16(reg));
    return 0;
  });
  device.AddWriteHook(AinSettling(0), AinSettling(kAnalogChannels) - 1, [this](int address, int count, const uint8_t*, Interface) {
    for (int reg = address & ~1; reg < address + count; reg += 2)
      model_->SetSettling((reg - AinSettling(0)) / 2, int(device_->GetFloat(reg)));
    return 0;
  });

}

// Volts and raw conversions of every input, with line 5 as the digital
// lines hold it.
void AnalogModule::InstallConversionHooks() {
  VirtualDevice& device = *device_;
  device.AddReadHook(AinVolts(0), AinVolts(kAnalogChannels) - 1, [this](int address, int count, uint8_t* out, Interface) {
    SyncTestPath();
    // Each read of a volts or raw pair performs a fresh conversion, advancing noise and conversion
    // counts.
    ServePairs(AinVolts(0), address, count, out, [this](int n) { return FloatBits(model_->ConvertVolts(n)); });
    return 0;
  });
  device.AddReadHook(AinRaw(0), AinRaw(kAnalogChannels) - 1, [this](int address, int count, uint8_t* out, Interface) {
    SyncTestPath();
    ServePairs(AinRaw(0), address, count, out, [this](int n) { return model_->ConvertRaw(n); });
    return 0;
  });

}

// Test output, DACs, temperature, diagnostic word.
void AnalogModule::InstallOutputHooks() {
  VirtualDevice& device = *device_;
  device.AddWriteHook(kRegJigTestOutput, kRegJigTestOutput + 1, [this](int, int, const uint8_t*, Interface) {
    // Either half of the test-output register pair re-reads the full stored float.
    model_->SetTestOutputLevel(device_->GetFloat(kRegJigTestOutput));
    return 0;
  });
  device.AddWriteHook(kRegDac0Code, kRegDac1Code + 1, [this](int address, int count, const uint8_t*, Interface) {
    for (int reg = address & ~1; reg < address + count; reg += 2) model_->SetDacCode((reg - kRegDac0Code) / 2, device_->GetU32(reg));
    return 0;
  });
  device.AddReadHook(kRegDac0Code, kRegDac1Code + 1, [this](int address, int count, uint8_t* out, Interface) {
    // Reads return the model's code, including any clamp to 0xFFFF applied on write.
    ServePairs(kRegDac0Code, address, count, out, [this](int d) { return model_->DacCode(d); });
    return 0;
  });
  device.AddWriteHook(kRegDac0Volts, kRegDac1Volts + 1, [this](int address, int count, const uint8_t*, Interface) {
    for (int reg = address & ~1; reg < address + count; reg += 2) model_->SetDacVolts((reg - kRegDac0Volts) / 2, device_->GetFloat(reg));
    return 0;
  });
  device.AddReadHook(kRegDac0Volts, kRegDac1Volts + 1, [this](int address, int count, uint8_t* out, Interface) {
    // Reads give the code converted back through the loaded calibration, which can differ from the
    // volts that were written.
    ServePairs(kRegDac0Volts, address, count, out, [this](int d) { return FloatBits(model_->DacVolts(d)); });
    return 0;
  });
  device.AddReadHook(kRegInternalTemperature, kRegInternalTemperature + 1, [this](int address, int count, uint8_t* out, Interface) {
    ServePairs(kRegInternalTemperature, address, count, out, [this](int) { return FloatBits(model_->InternalTemperature()); });
    return 0;
  });
  device.AddReadHook(kRegDiagnostic, kRegDiagnostic, [this](int, int, uint8_t* out, Interface) {
    // The single diagnostic register is served high byte first.
    out[0] = uint8_t(model_->Diagnostic() >> 8);
    out[1] = uint8_t(model_->Diagnostic());
    return 0;
  });
}

// Resets the model first, then reloads calibration in case flash changed, and finally republishes
// the defaults into the registers.
void AnalogModule::OnRestart() {
  model_->Reset();
  LoadCalibrationFromFlash();
  Publish();
}
