#include "bench/analog_options.h"

#include <cstdio>
#include <cstring>

#include "bench/jig_module.h"

namespace {

// Up to two decimal indices "A" or "A.B" that make up the whole text;
// returns how many there were (0 when the text is anything else).
int ParseIndices(const char* text, int* a, int* b) {
  int used = 0;
  if (std::sscanf(text, "%d%n", a, &used) == 1 && text[used] == '\0') return 1;
  if (std::sscanf(text, "%d.%d%n", a, b, &used) == 2 && text[used] == '\0') return 2;
  return 0;
}

// One analog.* option: its key, where a key ending in ".*" takes indices
// after its prefix, and how a value given for it lands in the options (the
// text after the prefix for an indexed key).
struct AnalogOptionEntry {
  const char* key;
  void (*apply)(AnalogOptions& o, const BenchConfig& config, const std::string& key, const char* indices);
};

const AnalogOptionEntry kAnalogOptions[] = {
    {"analog.seed", [](AnalogOptions& o, const BenchConfig& c, const std::string& k, const char*) {
       o.seed = uint32_t(c.Number(k, 1));
     }},
    {"analog.spread", [](AnalogOptions& o, const BenchConfig& c, const std::string& k, const char*) {
       o.spread = c.Number(k, o.spread);
     }},
    {"analog.center_spread", [](AnalogOptions& o, const BenchConfig& c, const std::string& k, const char*) {
       o.centerSpread = c.Number(k, o.centerSpread);
     }},
    {"analog.internal_temp_k", [](AnalogOptions& o, const BenchConfig& c, const std::string& k, const char*) {
       o.internalKelvin = c.Number(k, o.internalKelvin);
     }},
    {"analog.vm_plus", [](AnalogOptions& o, const BenchConfig& c, const std::string& k, const char*) {
       o.vmPlus = c.Number(k, o.vmPlus);
     }},
    {"analog.vm_minus", [](AnalogOptions& o, const BenchConfig& c, const std::string& k, const char*) {
       o.vmMinus = c.Number(k, o.vmMinus);
     }},
    {"analog.diagnostic", [](AnalogOptions& o, const BenchConfig& c, const std::string& k, const char*) {
       o.diagnostic = uint16_t(c.Number(k, 0));
     }},
    {"analog.noise_scale", [](AnalogOptions& o, const BenchConfig& c, const std::string& k, const char*) {
       o.noiseScale = c.Number(k, 1.0);
     }},
    {"analog.noise_burst", [](AnalogOptions& o, const BenchConfig& c, const std::string& k, const char*) {
       o.noiseBurstReads = int(c.Number(k, 0));
     }},
    {"analog.no_balance", [](AnalogOptions& o, const BenchConfig& c, const std::string& k, const char*) {
       o.outputStuck = c.Flag(k, false);
     }},
    {"analog.dac0_shift_v", [](AnalogOptions& o, const BenchConfig& c, const std::string& k, const char*) {
       o.dacShift[0] = c.Number(k, 0);
     }},
    {"analog.dac1_shift_v", [](AnalogOptions& o, const BenchConfig& c, const std::string& k, const char*) {
       o.dacShift[1] = c.Number(k, 0);
     }},
    {"analog.calibrated", [](AnalogOptions& o, const BenchConfig& c, const std::string& k, const char*) {
       o.calibrated = c.Flag(k, false);
     }},
    {"analog.force_tin_k", [](AnalogOptions& o, const BenchConfig& c, const std::string& k, const char*) {
       o.forceTin = true;
       o.forcedTin = float(c.Number(k));
     }},
    // analog.noise.R.I: range code R (0 to 3), resolution index I (0 to 12).
    {"analog.noise.*", [](AnalogOptions& o, const BenchConfig& c, const std::string& k, const char* indices) {
       int r = -1, i = -1;
       if (ParseIndices(indices, &r, &i) == 2 && r >= 0 && r < 4 && i >= 0 && i <= 12)
         o.noiseOverride[r * 100 + i] = c.Number(k);
     }},
    // analog.force_volts.N[.R]: input N (0 to 15), on range code R (0 to 3)
    // or on every range; the same for analog.force_raw.
    {"analog.force_volts.*", [](AnalogOptions& o, const BenchConfig& c, const std::string& k, const char* indices) {
       int n = -1, r = 9;
       int count = ParseIndices(indices, &n, &r);
       if (count > 0 && n >= 0 && n < kAnalogChannels && (count == 1 || (r >= 0 && r < 4)))
         o.forcedVolts[n * 10 + r] = c.Number(k);
     }},
    {"analog.force_raw.*", [](AnalogOptions& o, const BenchConfig& c, const std::string& k, const char* indices) {
       int n = -1, r = 9;
       int count = ParseIndices(indices, &n, &r);
       if (count > 0 && n >= 0 && n < kAnalogChannels && (count == 1 || (r >= 0 && r < 4)))
         o.forcedRaw[n * 10 + r] = uint32_t(c.Number(k));
     }},
    // analog.force_dac_volts.D.CODE: DAC D (0 or 1) holding CODE (0 to 65535).
    {"analog.force_dac_volts.*",
     [](AnalogOptions& o, const BenchConfig& c, const std::string& k, const char* indices) {
       int dac = -1, code = -1;
       if (ParseIndices(indices, &dac, &code) == 2 && (dac == 0 || dac == 1) && code >= 0 && code <= 0xFFFF)
         o.forcedDacVolts[dac * 0x10000 + code] = c.Number(k);
     }},
};

// The text after the entry's prefix when the key is the entry's (exact, or
// under an indexed entry's prefix); null otherwise.
const char* MatchEntry(const AnalogOptionEntry& entry, const std::string& key) {
  size_t length = std::strlen(entry.key);
  if (length >= 2 && std::strcmp(entry.key + length - 2, ".*") == 0) {
    size_t prefix = length - 1;  // up to and with the dot
    return key.size() > prefix && key.compare(0, prefix, entry.key, prefix) == 0 ? key.c_str() + prefix : nullptr;
  }
  return key == entry.key ? key.c_str() + key.size() : nullptr;
}

}  // namespace

AnalogOptions ReadAnalogOptions(const BenchConfig& config) {
  AnalogOptions options;
  for (const std::string& key : config.Keys()) {
    for (const AnalogOptionEntry& entry : kAnalogOptions) {
      const char* indices = MatchEntry(entry, key);
      if (indices != nullptr) entry.apply(options, config, key, indices);
    }
  }
  return options;
}

std::vector<std::string> AnalogOptionKeys() {
  std::vector<std::string> keys;
  for (const AnalogOptionEntry& entry : kAnalogOptions) keys.push_back(entry.key);
  return keys;
}

JigAnalog ReadJigAnalog(const BenchConfig& config) {
  JigOptions jig = ReadJigOptions(config);
  JigAnalog a;
  a.fitted = jig.fitted;
  for (int i = 0; i < 6; ++i) a.values[i] = jig.values[i];
  a.supplyVolts = config.Number("jig.supply_v", a.supplyVolts);
  a.supplyCurrent = config.Number("jig.supply_current_a", a.supplyCurrent);
  a.externalKelvin = config.Number("jig.external_temp_k", a.externalKelvin);
  return a;
}
