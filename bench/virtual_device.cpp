/*
 * Models the device's register space: 65536 16-bit registers kept as big-endian byte pairs, with
 * read and write hooks on address ranges that override or react to accesses, plus faults injected
 * from options. ServeFeedback parses a feedback payload into a series of read and write operations
 * under the recursive mutex, checks bounds and injected errors, then stores or copies registers
 * and runs the hooks that overlap. The flash hooks installed at construction turn the flash
 * windows into key-checked reads, page erases and programs of the flash model, with counters, a
 * write log and an optional write stall that the server collects with TakeWriteStall after
 * handling the request. Hooks run under the mutex and call the accessors again, which works
 * because the mutex is recursive.
 */
#include "bench/virtual_device.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

// "?" is returned only for a value outside the enumerators.
const char* InterfaceName(Interface via) {
  switch (via) {
    case Interface::kUsb:
      return "usb";
    case Interface::kEthernet:
      return "ethernet";
    case Interface::kWifi:
      return "wifi";
  }
  return "?";
}

namespace {
constexpr int kRegisterCount = 65536;
// The write log stops growing at this size; later flash writes are still performed and counted.
constexpr size_t kWriteLogCap = 200000;
constexpr int kModbusIllegalAddress = 2;
constexpr int kModbusIllegalValue = 3;

// Empty items, as in "a,,b", are skipped.
std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> items;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) items.push_back(item);
  }
  return items;
}
}  // namespace

// Two bytes per register, all starting at zero.
VirtualDevice::VirtualDevice(const BenchConfig& config) : registers_(2 * kRegisterCount, 0) {
  // fault.error=REG:CODE[:TIMES][,REG:CODE[:TIMES]...]
  for (const std::string& item : SplitList(config.Text("fault.error"))) {
    // Items not of the form REG:CODE are skipped; base 0 accepts hex; TIMES absent (-1) or 0 never
    // runs out, since CheckInjected removes only entries with a positive count; "100:5:2" makes
    // register 100 answer 5 twice.
    unsigned long reg = 0, code = 0;
    long times = -1;
    char* end = nullptr;
    reg = strtoul(item.c_str(), &end, 0);
    if (*end != ':') continue;
    code = strtoul(end + 1, &end, 0);
    if (*end == ':') times = strtol(end + 1, &end, 0);
    if (reg < kRegisterCount && code > 0 && code <= 0xFFFF) InjectError(static_cast<int>(reg), static_cast<int>(code), static_cast<int>(times));
  }
  // fault.flash_busy_at=N[,M...]: the N-th flash block read answers 2358.
  for (const std::string& item : SplitList(config.Text("fault.flash_busy_at"))) {
    // Non-positive or unparsable items are ignored; N counts block reads since construction.
    long n = strtol(item.c_str(), nullptr, 0);
    if (n > 0) busyAtRead_.push_back(static_cast<uint64_t>(n));
  }
  // fault.stall_write=ADDRESS:NTH:MS
  {
    // %li takes hex such as 0x10000; an nth or ms not above 0 leaves the stall off.
    const std::string stall = config.Text("fault.stall_write");
    long address = 0, nth = 0, ms = 0;
    if (sscanf(stall.c_str(), "%li:%ld:%ld", &address, &nth, &ms) == 3 && address >= 0)
      StallFlashWrite(static_cast<uint32_t>(address), static_cast<int>(nth), static_cast<int>(ms));
  }
  InstallFlashRegisters();
}

// Resets the counters, so nth counts writes from this call on.
void VirtualDevice::StallFlashWrite(uint32_t address, int nth, int ms) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  stallAddress_ = address;
  stallNth_ = nth > 0 && ms > 0 ? nth : 0;
  stallMs_ = ms;
  stallSeen_ = 0;
  stallPending_ = 0;
}

// Returns the pending stall once and clears it; *address is the configured address even when
// nothing is pending.
int VirtualDevice::TakeWriteStall(uint32_t* address) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  int ms = stallPending_;
  stallPending_ = 0;
  if (address != nullptr) *address = stallAddress_;
  return ms;
}

uint16_t VirtualDevice::GetU16(int address) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Masking maps any int into the register space: 65536 reads register 0.
  size_t i = 2 * static_cast<size_t>(address & 0xFFFF);
  return static_cast<uint16_t>((registers_[i] << 8) | registers_[i + 1]);
}

void VirtualDevice::SetU16(int address, uint16_t value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  size_t i = 2 * static_cast<size_t>(address & 0xFFFF);
  registers_[i] = static_cast<uint8_t>(value >> 8);
  registers_[i + 1] = static_cast<uint8_t>(value);
}

uint32_t VirtualDevice::GetU32(int address) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // High word at address, low word at address + 1; for address 65535 the low word wraps to
  // register 0.
  return (static_cast<uint32_t>(GetU16(address)) << 16) | GetU16(address + 1);
}

void VirtualDevice::SetU32(int address, uint32_t value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  SetU16(address, static_cast<uint16_t>(value >> 16));
  SetU16(address + 1, static_cast<uint16_t>(value));
}

float VirtualDevice::GetFloat(int address) {
  uint32_t bits = GetU32(address);
  float value;
  memcpy(&value, &bits, sizeof value);
  return value;
}

void VirtualDevice::SetFloat(int address, float value) {
  uint32_t bits;
  memcpy(&bits, &value, sizeof bits);
  SetU32(address, bits);
}

// Ranges are inclusive; hooks run in the order added, and the first non-zero code stops the rest.
void VirtualDevice::AddReadHook(int first, int last, ReadHook fn) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  readHooks_.push_back({first, last, std::move(fn), nullptr});
}

void VirtualDevice::AddWriteHook(int first, int last, WriteHook fn) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  writeHooks_.push_back({first, last, nullptr, std::move(fn)});
}

// Several entries can cover one access; CheckInjected answers with the earliest added.
void VirtualDevice::InjectError(int address, int code, int times) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  errors_.push_back({address, code, times});
}

// Pending flash-busy reads are cleared as well; the write stall is not.
void VirtualDevice::ClearErrors() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  errors_.clear();
  busyAtRead_.clear();
}

void VirtualDevice::InjectFlashBusy(int n) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // n counts from the current block read, so n = 1 makes the next block read busy.
  if (n > 0) busyAtRead_.push_back(blockReadNumber_ + static_cast<uint64_t>(n));
}

void VirtualDevice::SetRestartHandler(std::function<void()> handler) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  restartHandler_ = std::move(handler);
}

// The handler is copied under the lock and called without it, so it may call back into the device.
void VirtualDevice::Restart() {
  restarts_++;
  std::function<void()> handler;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    handler = restartHandler_;
  }
  if (handler) handler();
}

uint64_t VirtualDevice::TotalExchanges() const {
  uint64_t total = 0;
  for (auto& count : exchanges_) total += count.load();
  return total;
}

std::vector<FlashWriteRecord> VirtualDevice::FlashWriteLog() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return writeLog_;
}

// blockReadNumber_ and the restart count stay, so flash-busy numbers keep counting from
// construction.
void VirtualDevice::ResetCounters() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (auto& count : exchanges_) count = 0;
  flashBlockReads_ = 0;
  flashErases_ = 0;
  flashWrites_ = 0;
  writeLog_.clear();
}

// Caller holds the mutex. The entry is erased just before returning, so the iterator is not used
// afterwards.
int VirtualDevice::CheckInjected(int address, int count) {
  for (auto it = errors_.begin(); it != errors_.end(); ++it) {
    if (it->address >= address && it->address < address + count) {
      int code = it->code;
      if (it->times > 0 && --it->times == 0) errors_.erase(it);
      return code;
    }
  }
  return 0;
}

int VirtualDevice::ReadRegisters(int address, int count, uint8_t* out, Interface via) {
  // Stored bytes are copied first and hooks then overwrite their slice; the caller keeps address +
  // count within 65536.
  memcpy(out, registers_.data() + 2 * address, 2 * static_cast<size_t>(count));
  for (Hook& hook : readHooks_) {
    int first = std::max(address, hook.first);
    // Overlap of request and hook: a read of 10..19 with a hook on 15..16 calls it with 15, count
    // 2, at out + 10.
    int last = std::min(address + count - 1, hook.last);
    if (first > last) continue;
    int code = hook.read(first, last - first + 1, out + 2 * (first - address), via);
    if (code != 0) return code;
  }
  return 0;
}

int VirtualDevice::WriteRegisters(int address, int count, const uint8_t* in, Interface via) {
  // Stored before the hooks run, so hooks read new values through the accessors; a hook's error
  // leaves the bytes stored.
  memcpy(registers_.data() + 2 * address, in, 2 * static_cast<size_t>(count));
  for (Hook& hook : writeHooks_) {
    int first = std::max(address, hook.first);
    int last = std::min(address + count - 1, hook.last);
    if (first > last) continue;
    int code = hook.write(first, last - first + 1, in + 2 * (first - address), via);
    if (code != 0) return code;
  }
  return 0;
}

// Each operation is 4 bytes: kind (1 writes, anything else reads), address high byte first, count
// up to 255; a write is followed by 2 * count data bytes. Read data is appended to reply in order,
// and operations before a failing one keep their effects.
int VirtualDevice::ServeFeedback(const uint8_t* ops, int size, Interface via, uint8_t* reply, int capacity,
                                 int* replySize) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  int offset = 0;
  int out = 0;
  while (offset < size) {
    // A trailing partial operation makes the request invalid.
    if (offset + 4 > size) return -kModbusIllegalValue;
    bool write = ops[offset] == 1;
    int address = (ops[offset + 1] << 8) | ops[offset + 2];
    int count = ops[offset + 3];
    offset += 4;
    if (address + count > kRegisterCount) return -kModbusIllegalAddress;
    if (write && offset + 2 * count > size) return -kModbusIllegalValue;
    // The reads would overrun the reply buffer.
    if (!write && out + 2 * count > capacity) return -kModbusIllegalValue;
    if (count > 0) {
      // Checked before anything is stored, so the faulted operation itself changes nothing.
      int code = CheckInjected(address, count);
      if (code != 0) return code;
    }
    // The flash write window takes at most 32 data bytes: a write that runs
    // past it would lose its tail, so it is refused before anything is stored.
    const int windowLast = kRegFlashWrite + kFlashWriteWindowRegisters - 1;
    // Refuses a write that starts at or before the window's last register and ends past it.
    if (write && address <= windowLast && address + count - 1 > windowLast) return kFlashErrRequest;
    if (write) {
      if (count > 0) {
        int code = WriteRegisters(address, count, ops + offset, via);
        if (code != 0) return code;
      }
      offset += 2 * count;
    } else {
      if (count > 0) {
        int code = ReadRegisters(address, count, reply + out, via);
        if (code != 0) return code;
      }
      out += 2 * count;
    }
  }
  *replySize = out;
  return 0;
}

void VirtualDevice::InstallFlashRegisters() {
  // Every access checks the key register against the region of the flash
  // address it touches.
  auto keyCheck = [this](uint32_t first, uint32_t length) -> int {
    // The whole range must lie inside the region that holds first; a zero length checks only the
    // start.
    const FlashRegion* region = FindFlashRegion(first);
    if (region == nullptr) return kFlashErrAddress;
    // 64-bit sum, so a range near 2^32 cannot wrap around.
    if (length > 0 && static_cast<uint64_t>(first) + length - 1 > region->last) return kFlashErrAddress;
    if (GetU32(kRegFlashKey) != region->key) return kFlashErrWrongKey;
    return 0;
  };
  // Read window: 32 bytes from the read pointer.
  AddReadHook(kRegFlashReadWindow, kRegFlashReadWindow + 15,
              [this, keyCheck](int address, int count, uint8_t* out, Interface) -> int {
                uint32_t pointer = GetU32(kRegFlashReadPointer);
                // Each window register stands for two bytes from the pointer: register 3 with
                // count 2 reads pointer + 6, 4 bytes.
                uint32_t start = pointer + 2 * static_cast<uint32_t>(address - kRegFlashReadWindow);
                uint32_t length = 2 * static_cast<uint32_t>(count);
                // Only a read starting at the window's first register is a block read; it takes a
                // number even when the busy answer or a key error follows.
                if (address == kRegFlashReadWindow) {
                  uint64_t number = ++blockReadNumber_;
                  for (auto it = busyAtRead_.begin(); it != busyAtRead_.end(); ++it) {
                    if (*it == number) {
                      busyAtRead_.erase(it);
                      return kFlashErrBusy;
                    }
                  }
                }
                int code = keyCheck(start, length);
                if (code != 0) return code;
                // Counted only once the key check passes.
                if (address == kRegFlashReadWindow) flashBlockReads_++;
                flash_.Read(start, out, length);
                return 0;
              });
  // Erase: writing a page address (both registers) erases that page.
  AddWriteHook(kRegFlashErase, kRegFlashErase + 1,
               [this, keyCheck](int address, int count, const uint8_t*, Interface) -> int {
                 // Needs both registers in one write; a refused partial write has still been
                 // stored.
                 if (address != kRegFlashErase || count != 2) return kFlashErrRequest;
                 // Aligned down to its page: with a page size of 0x1000, 0x12345 erases 0x12000.
                 uint32_t page = GetU32(kRegFlashErase) & ~(kFlashPageSize - 1);
                 int code = keyCheck(page, kFlashPageSize);
                 if (code != 0) return code;
                 flash_.ErasePage(page);
                 flashErases_++;
                 return 0;
               });
  // Write: 4 address bytes (most significant first), then up to 32 data
  // bytes; the bytes can only clear bits.
  AddWriteHook(kRegFlashWrite, kRegFlashWrite + kFlashWriteWindowRegisters - 1,
               [this, keyCheck](int address, int count, const uint8_t* in, Interface) -> int {
                 // The first two registers hold the address, so count 2 programs nothing and
                 // checks only the start; count 18 programs 32 bytes.
                 if (address != kRegFlashWrite || count < 2) return kFlashErrRequest;
                 uint32_t target = (static_cast<uint32_t>(in[0]) << 24) | (static_cast<uint32_t>(in[1]) << 16) |
                                   (static_cast<uint32_t>(in[2]) << 8) | in[3];
                 uint32_t length = 2 * static_cast<uint32_t>(count - 2);
                 int code = keyCheck(target, length);
                 if (code != 0) return code;
                 flash_.Program(target, in + 4, length);
                 flashWrites_++;
                 // Counts writes to exactly stallAddress_; only the nth one sets the stall, later
                 // ones do not.
                 if (stallNth_ > 0 && target == stallAddress_ && ++stallSeen_ == stallNth_) stallPending_ = stallMs_;
                 if (writeLog_.size() < kWriteLogCap) writeLog_.push_back({target, length});
                 return 0;
               });
}
