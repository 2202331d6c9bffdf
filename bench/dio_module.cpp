// Digital lines of the virtual device and the jig's loop-backs.
#include "bench/dio_module.h"

#include <algorithm>

#include "bench/jig_module.h"

namespace {

constexpr int kFirstLine[kDioGroups] = {0, 8, 16, 20};
// Group C has four lines and group M three, so their masks keep only the low 4 and 3 bits.
constexpr uint16_t kMask[kDioGroups] = {0xFF, 0xFF, 0x0F, 0x07};

bool Contains(const std::vector<int>& list, int value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

int DioModel::GroupOf(int line) { return line < 8 ? 0 : line < 16 ? 1 : line < 20 ? 2 : 3; }
int DioModel::FirstLine(int group) { return kFirstLine[group]; }
uint16_t DioModel::GroupMask(int group) { return kMask[group]; }

DioModel::DioModel(const DioOptions& options) : options_(options) {
  for (int i = 0; i < kDioLines; ++i) net_[i] = i;
  auto join = [this](int a, int b) {
    // An out-of-range end from dio.short is ignored instead of indexing past net_.
    if (a < 0 || b < 0 || a >= kDioLines || b >= kDioLines) return;
    int from = net_[b];
    int to = net_[a];
    for (int& n : net_)
      if (n == from) n = to;
  };
  if (options_.jigFitted) {
    join(8, 9);
    join(10, 11);
    join(12, 13);
    join(16, 17);
    join(18, 19);
    join(20, 21);
    join(20, 22);
  }
  // Shorts are joined after the jig's links, so a short can merge two jig nets.
  for (auto [a, b] : options_.shorts) join(a, b);
}

bool DioModel::Leaks(int line) const { return Contains(options_.inhibitLeaks, line); }

void DioModel::WriteState(int group, uint16_t value) {
  if (group < 0 || group >= kDioGroups) return;
  uint16_t free = uint16_t(~inhibit_[group] & kMask[group]);
  for (int k = 0; k < 8; ++k)
    if ((kMask[group] >> k & 1) && Leaks(kFirstLine[group] + k)) free |= uint16_t(1u << k);
  latch_[group] = uint16_t((latch_[group] & ~free) | (value & free));
}

void DioModel::WriteDirection(int group, uint16_t value) {
  if (group < 0 || group >= kDioGroups) return;
  uint16_t free = uint16_t(~inhibit_[group] & kMask[group]);
  for (int k = 0; k < 8; ++k)
    if ((kMask[group] >> k & 1) && Leaks(kFirstLine[group] + k)) free |= uint16_t(1u << k);
  direction_[group] = uint16_t((direction_[group] & ~free) | (value & free));
}

void DioModel::WriteInhibit(int group, uint16_t value) {
  if (group >= 0 && group < kDioGroups) inhibit_[group] = uint16_t(value & 0xFF);  // all eight bits kept
}

void DioModel::WriteLine(int line, uint16_t value) {
  // A per-line write ignores the inhibit and always turns the line into an output.
  if (line < 0 || line >= kDioLines) return;
  int g = GroupOf(line);
  uint16_t bit = uint16_t(1u << (line - kFirstLine[g]));
  direction_[g] |= bit;
  if (value & 1)
    latch_[g] |= bit;
  else
    latch_[g] &= uint16_t(~bit);
}

bool DioModel::LineLevel(int line) const {
  if (line < 0 || line >= kDioLines) return false;
  int net = NetOf(line);
  bool low = false;
  // The whole net is scanned, so any member can pull the line low.
  for (int i = 0; i < kDioLines; ++i) {
    if (net_[i] != net) continue;
    // A stuck-high line anywhere in the net wins at once over every low.
    if (Contains(options_.stuckHigh, i)) return true;
    if (Contains(options_.stuckLow, i)) low = true;
    if (options_.jigFitted) {
      if (i == 15) low = true;                                        // E7 held low
      if (i < 5 && ((options_.jigLineCode >> i) & 1) == 0) low = true;  // jig code
    }
    int g = GroupOf(i);
    uint16_t bit = uint16_t(1u << (i - kFirstLine[g]));
    if ((direction_[g] & bit) && !(latch_[g] & bit)) low = true;
  }
  return !low;  // driven high or undriven (pull-up): high
}

uint16_t DioModel::StateWord(int group) const {
  uint16_t word = 0;
  for (int k = 0; k < 8; ++k)
    if ((kMask[group] >> k & 1) && LineLevel(kFirstLine[group] + k)) word |= uint16_t(1u << k);
  return word;
}

void DioModel::Reset() {
  // Nets and faults are kept; only the register state returns to inputs with zero latches and zero
  // inhibits.
  for (int g = 0; g < kDioGroups; ++g) latch_[g] = direction_[g] = inhibit_[g] = 0;
}

// ---- Bench module ----

namespace {

std::vector<int> ParseLines(const std::string& text) {
  std::vector<int> lines;
  // Each parsed number is truncated to int.
  for (double value : ParseNumberList(text)) lines.push_back(int(value));
  return lines;
}

}  // namespace

DioOptions ReadDioOptions(const BenchConfig& config) {
  DioOptions options;
  JigOptions jig = ReadJigOptions(config);
  options.jigFitted = jig.fitted;
  options.jigLineCode = jig.lineCode;
  std::string shorts = config.Text("dio.short", "");
  // Separators become spaces before parsing, so the ends come out in order and are paired two by
  // two.
  for (char& c : shorts)
    if (c == '-' || c == ':') c = ' ';
  std::vector<int> ends = ParseLines(shorts);
  // With an odd count, the last unpaired end is dropped.
  for (size_t i = 0; i + 1 < ends.size(); i += 2) options.shorts.emplace_back(ends[i], ends[i + 1]);
  options.stuckLow = ParseLines(config.Text("dio.stuck_low", ""));
  options.stuckHigh = ParseLines(config.Text("dio.stuck_high", ""));
  options.inhibitLeaks = ParseLines(config.Text("dio.inhibit_leak", ""));
  return options;
}

std::vector<std::string> DioModule::OptionKeys() const {
  return {"dio.short", "dio.stuck_low", "dio.stuck_high", "dio.inhibit_leak"};
}

void DioModule::Publish() {
  // Every line, state, direction and inhibit register is rewritten from the model, so a write to
  // one group also refreshes levels that the jig links to other groups.
  for (int n = 0; n < kDioLines; ++n) device_->SetU16(DioLine(n), dio_->LineLevel(n) ? 1 : 0);
  for (int g = 0; g < kDioGroups; ++g) {
    device_->SetU16(DioState(g), dio_->StateWord(g));
    device_->SetU16(DioDirection(g), dio_->DirectionWord(g));
    device_->SetU16(DioInhibit(g), dio_->InhibitWord(g));
  }
}

void DioModule::Install(BenchContext& context) {
  device_ = &context.device;
  dio_ = std::make_unique<DioModel>(ReadDioOptions(context.config));
  auto each = [this](int address, int count, const uint8_t* in, auto apply) {
    // Each incoming word is read big-endian and applied in turn, then the registers are published
    // once for the whole write.
    for (int i = 0; i < count; ++i) apply(address + i, uint16_t(in[2 * i] << 8 | in[2 * i + 1]));
    Publish();
    return 0;
  };
  device_->AddWriteHook(DioLine(0), DioLine(kDioLines - 1), [this, each](int address, int count, const uint8_t* in, Interface) {
    return each(address, count, in, [this](int reg, uint16_t v) { dio_->WriteLine(reg - DioLine(0), v); });
  });
  device_->AddWriteHook(DioState(0), DioState(kDioGroups - 1), [this, each](int address, int count, const uint8_t* in, Interface) {
    return each(address, count, in, [this](int reg, uint16_t v) { dio_->WriteState(reg - DioState(0), v); });
  });
  device_->AddWriteHook(DioDirection(0), DioDirection(kDioGroups - 1), [this, each](int address, int count, const uint8_t* in, Interface) {
    return each(address, count, in, [this](int reg, uint16_t v) { dio_->WriteDirection(reg - DioDirection(0), v); });
  });
  device_->AddWriteHook(DioInhibit(0), DioInhibit(kDioGroups - 1), [this, each](int address, int count, const uint8_t* in, Interface) {
    return each(address, count, in, [this](int reg, uint16_t v) { dio_->WriteInhibit(reg - DioInhibit(0), v); });
  });
  // The initial publish means reads before any write already see the pulled-up and jig-held
  // levels.
  Publish();
}

void DioModule::OnRestart() {
  // After a restart the model is reset first, and then the registers show the inputs-only state.
  dio_->Reset();
  Publish();
}
