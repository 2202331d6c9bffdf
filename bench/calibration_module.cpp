// Calibration on the virtual bench; see calibration_module.h.
#include "bench/calibration_module.h"

#include <algorithm>
#include <cstring>

#include "bench/big_endian.h"
#include "bench/virtual_meter.h"

namespace {

constexpr int kAin8 = 8;
constexpr int kRegAin8Volts = AinVolts(kAin8);

}  // namespace

CalibrationModule::CalibrationModule() = default;
CalibrationModule::~CalibrationModule() { Stop(); }

std::vector<std::string> CalibrationModule::OptionKeys() const {
  return {"cal.meter_noise_volts", "cal.drift", "cal.glitch_range", "cal.glitch_reads", "cal.glitch_volts",
          "meter.mode", "meter.sample_ms", "meter.baud", "meter.noise_volts", "meter.first_off_volts", "meter.seed",
          "meter.port"};
}

void CalibrationModule::Install(BenchContext& context) {
  context_ = &context;
  const BenchConfig& config = context.config;
  // One device, one physics: the inputs, the jig and the meter all follow
  // the analog module's model.
  analog_ = context.analog;
  if (analog_ == nullptr) {
    ownAnalog_ = std::make_unique<AnalogModule>();
    ownAnalog_->Install(context);
    analog_ = ownAnalog_.get();
  }
  // Set by the analog module: the test path's voltage, under the device's
  // lock, with line 5 as the digital lines hold it.
  testPathVolts_ = context.meterInputVolts;

  meterNoiseVolts_ = config.Number("cal.meter_noise_volts", 2e-6);
  meterNoiseState_ ^= uint64_t(config.Number("analog.seed", 1)) * 0xD1B54A32D192ED03ull;
  drift_ = config.Number("cal.drift", 0);
  glitchRange_ = config.Has("cal.glitch_range") ? int(config.Number("cal.glitch_range", -1)) : -1;
  glitchReads_ = int(config.Number("cal.glitch_reads", 0));
  glitchVolts_ = config.Number("cal.glitch_volts", 0.01);

  VirtualDevice& device = context.device;
  // Runs after the analog module's hook, so out already holds AIN8's value.
  device.AddReadHook(kRegAin8Volts, kRegAin8Volts + 1, [this](int address, int count, uint8_t* out, Interface) {
    if (address != kRegAin8Volts || count != 2 || glitchReads_ <= 0) return 0;
    if (Model().Settings(kAin8).rangeCode != glitchRange_) return 0;
    --glitchReads_;
    const uint32_t bits = BigU32(out);
    float volts = 0;
    memcpy(&volts, &bits, sizeof volts);
    volts += float(glitchVolts_);
    uint32_t changed = 0;
    memcpy(&changed, &volts, sizeof changed);
    PutBigU32(out, changed);
    return 0;
  });
  // Watches flash writes for the calibration page (the drift option starts
  // with the first block written during the run).
  device.AddWriteHook(kRegFlashWrite, kRegFlashWrite + 1,
                      [this, &device](int address, int count, const uint8_t*, Interface) {
                        if (address != kRegFlashWrite || count < 2) return 0;
                        uint8_t bytes[4];
                        for (int i = 0; i < 2; ++i) {
                          const uint16_t word = device.GetU16(kRegFlashWrite + i);
                          bytes[2 * i] = uint8_t(word >> 8);
                          bytes[2 * i + 1] = uint8_t(word);
                        }
                        const uint32_t flashAddress = BigU32(bytes);
                        if (flashAddress >= kFlashCalibration && flashAddress < kFlashCalibration + kBenchCalBlockLength)
                          blockWrittenThisRun_ = true;
                        return 0;
                      });
  // The soft-reset request: the device restarts and takes its block anew.
  device.AddWriteHook(kRegSoftReset, kRegSoftReset + 1, [&device](int, int, const uint8_t*, Interface) {
    device.Restart();
    return 0;
  });

  std::vector<std::string> meterOptions;
  for (const std::string& key : config.Keys())
    if (key.rfind("meter.", 0) == 0) meterOptions.push_back(key + "=" + config.Text(key));
  meter_ = std::make_unique<VirtualMeter>(meterOptions, [this] { return MeterVolts(); });
  if (meter_->Start() == 0) {
    context.meterPath = meter_->SlavePath();
    context.meter = meter_.get();
    if (context.virtualClock != nullptr) meter_->UseVirtualClock(*context.virtualClock);
  }
  context.meterInputVolts = [this] { return MeterVolts(); };
  context.calibration = this;
}

void CalibrationModule::Stop() {
  if (context_ != nullptr) context_->meter = nullptr;
  if (meter_) meter_->Stop();
  meter_.reset();
  if (ownAnalog_) ownAnalog_->Stop();
  if (context_ != nullptr && context_->calibration == this) context_->calibration = nullptr;
}

void CalibrationModule::OnRestart() {
  // The analog module (installed before this one) has reloaded the block.
  if (ownAnalog_) ownAnalog_->OnRestart();
  ApplyDrift();
}

void CalibrationModule::ApplyDrift() {
  if (drift_ == 0 || !blockWrittenThisRun_) return;
  uint8_t first = 0xFF;
  context_->device.Flash().Read(kFlashCalibration, &first, 1);
  if (first == 0xFF) return;
  // A true slope that moved by the factor (1 + drift) since calibration
  // shows as reported volts off by 1 / (1 + drift): the same as converting
  // with slopes scaled by that factor against the unchanged truth.
  float constants[kCalibrationConstantCount];
  const float* loaded = Model().Calibration();
  std::copy(loaded, loaded + kCalibrationConstantCount, constants);
  for (int row = 0; row < 32; ++row) {
    if (row % 4 == 2) continue;  // zero counts stay
    constants[row] = float(double(constants[row]) / (1.0 + drift_));
  }
  Model().SetCalibration(constants);
}

std::vector<float> CalibrationModule::LoadedConstants() {
  std::lock_guard<std::recursive_mutex> lock(context_->device.Mutex());
  const float* c = Model().Calibration();
  return std::vector<float>(c, c + kCalibrationConstantCount);
}

double CalibrationModule::MeterVolts() {
  const double volts = testPathVolts_ ? testPathVolts_() : 0.0;
  std::lock_guard<std::mutex> lock(meterNoiseMutex_);
  // xorshift64*: the meter's own small noise, uniform in +-meterNoiseVolts_.
  meterNoiseState_ ^= meterNoiseState_ >> 12;
  meterNoiseState_ ^= meterNoiseState_ << 25;
  meterNoiseState_ ^= meterNoiseState_ >> 27;
  const uint64_t r = meterNoiseState_ * 0x2545F4914F6CDD1Dull;
  const double unit = double(r >> 11) / double(1ull << 53);  // 0..1
  return volts + meterNoiseVolts_ * (2.0 * unit - 1.0);
}
