/*
 * Installs hooks on the virtual device that model its network interfaces from bench options:
 * address registers filled from parsed IPv4 options, an interface identifier chosen by the
 * interface a request came through, the WiFi version as float bits, and a WiFi association that a
 * register write starts and status reads advance. It also opens and closes the server's Ethernet
 * and WiFi listeners: Ethernet is refused while the configured number of USB reads of the Ethernet
 * address has not yet been exceeded, and WiFi is refused from the start of an association until a
 * status read reports it associated. Hooks run under the device's mutex, which serialises this
 * state.
 */
#include "bench/network_module.h"

#include <cstring>

#include "bench/modbus_server.h"
#include "platform/clock.h"
#include "platform/socket_compat.h"

namespace {

constexpr int kWifiFieldRegisters = 25;

uint32_t ParseAddress(const std::string& text, const char* fallback) {
  in_addr address{};
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) inet_pton(AF_INET, fallback, &address);
  return ntohl(address.s_addr);
}

// Puts the registers [address, address + count) of a value that starts at
// register first (words high word first, bytes high byte first) into out.
void CopyWords(const uint8_t* valueBytes, int valueRegisters, int first, int address, int count,
               uint8_t* out) {
  // Registers outside the value are left as they are in out; with first = kRegEthernetAddress, a
  // one-register read at first + 1 takes value bytes 2 and 3.
  for (int i = 0; i < count; ++i) {
    int word = address + i - first;
    if (word < 0 || word >= valueRegisters) continue;
    out[2 * i] = valueBytes[2 * word];
    out[2 * i + 1] = valueBytes[2 * word + 1];
  }
}

// Most significant byte first, matching the big-endian register pairs.
void U32Bytes(uint32_t value, uint8_t* bytes) {
  bytes[0] = static_cast<uint8_t>(value >> 24);
  bytes[1] = static_cast<uint8_t>(value >> 16);
  bytes[2] = static_cast<uint8_t>(value >> 8);
  bytes[3] = static_cast<uint8_t>(value);
}

}  // namespace

// Exactly the twelve keys Install reads.
std::vector<std::string> NetworkModule::OptionKeys() const {
  return {"net.ssid",         "net.pass",         "net.associate_ms", "net.pending_status",
          "net.wifi_never",   "net.wifi_version", "net.eth_address",  "net.dhcp_address",
          "net.eth_down_tries", "net.id_usb",     "net.id_ethernet",  "net.id_wifi"};
}

// Every hook captures this, so the module must outlive the device's use of its hooks.
void NetworkModule::Install(BenchContext& context) {
  context_ = &context;
  const BenchConfig& config = context.config;
  ssid_ = config.Text("net.ssid", "TKBench");
  pass_ = config.Text("net.pass", "q5-bench-pass");
  associateMs_ = static_cast<int64_t>(config.Number("net.associate_ms", 3000));
  pendingStatus_ = static_cast<uint32_t>(config.Number("net.pending_status", 2901));
  wifiNever_ = config.Flag("net.wifi_never", false);
  wifiVersion_ = static_cast<float>(config.Number("net.wifi_version", 3.13));
  ethernetAddress_ = ParseAddress(config.Text("net.eth_address", "127.0.0.2"), "127.0.0.2");
  dhcpAddress_ = ParseAddress(config.Text("net.dhcp_address", "127.0.0.3"), "127.0.0.3");
  ethernetDownTries_ = static_cast<int>(config.Number("net.eth_down_tries", 0));
  ids_[static_cast<int>(Interface::kUsb)] = static_cast<uint32_t>(config.Number("net.id_usb", 10));
  ids_[static_cast<int>(Interface::kEthernet)] = static_cast<uint32_t>(config.Number("net.id_ethernet", kInterfaceEthernet));
  ids_[static_cast<int>(Interface::kWifi)] = static_cast<uint32_t>(config.Number("net.id_wifi", kInterfaceWifi));

  VirtualDevice& device = context.device;

  // The Ethernet address is read over USB before every connection try; a
  // link that is down for the first N tries refuses the opens of those
  // tries. (The listener's state is set here rather than at start-up: the
  // server opens every listener when it starts.)
  device.AddReadHook(kRegEthernetAddress, kRegEthernetAddress + 1,
                     [this](int address, int count, uint8_t* out, Interface via) {
                       // Only USB reads count, and only with the fault on; with N = 2 reads 1 and
                       // 2 close Ethernet and read 3 reopens it.
                       if (via == Interface::kUsb && ethernetDownTries_ > 0) {
                         ++ethernetAddressReads_;
                         SetEthernetListening(ethernetAddressReads_ > ethernetDownTries_);
                       }
                       uint8_t bytes[4];
                       U32Bytes(ethernetAddress_, bytes);
                       // Fills only the part of the two-register value that the read overlaps.
                       CopyWords(bytes, 2, kRegEthernetAddress, address, count, out);
                       return 0;
                     });

  device.AddReadHook(kRegWifiAddressObtained, kRegWifiAddressObtained + 1,
                     [this](int address, int count, uint8_t* out, Interface) {
                       uint8_t bytes[4];
                       U32Bytes(dhcpAddress_, bytes);
                       CopyWords(bytes, 2, kRegWifiAddressObtained, address, count, out);
                       return 0;
                     });

  // The device stores written bytes before running write hooks, so StartAssociation sees the newly
  // written value.
  device.AddWriteHook(kRegWifiApply, kRegWifiApply + 1, [this](int, int, const uint8_t*, Interface) {
    StartAssociation();
    return 0;
  });

  device.AddReadHook(kRegWifiStatus, kRegWifiStatus + 1,
                     [this](int address, int count, uint8_t* out, Interface) {
                       uint8_t bytes[4];
                       // AssociationStatus can reopen the WiFi listener, so this read has that
                       // side effect.
                       U32Bytes(AssociationStatus(), bytes);
                       CopyWords(bytes, 2, kRegWifiStatus, address, count, out);
                       return 0;
                     });

  device.AddReadHook(kRegRequestInterface, kRegRequestInterface + 1,
                     [this](int address, int count, uint8_t* out, Interface via) {
                       uint8_t bytes[4];
                       // The identifier follows the interface that carried the request, so a
                       // client can tell which one it reached.
                       U32Bytes(ids_[static_cast<int>(via)], bytes);
                       CopyWords(bytes, 2, kRegRequestInterface, address, count, out);
                       return 0;
                     });

  device.AddReadHook(kRegWifiVersion, kRegWifiVersion + 1,
                     [this](int address, int count, uint8_t* out, Interface) {
                       // memcpy moves the float's bit pattern into a u32 without type punning; the
                       // register pair then holds it high word first.
                       uint32_t bits;
                       std::memcpy(&bits, &wifiVersion_, sizeof bits);
                       uint8_t bytes[4];
                       U32Bytes(bits, bytes);
                       CopyWords(bytes, 2, kRegWifiVersion, address, count, out);
                       return 0;
                     });
}

// The text of a 50-byte name or password field as the module takes it: up
// to the first zero byte, without the line end that a configuration value
// brings along.
std::string NetworkModule::FieldText(int address) {
  // 25 registers give 50 bytes, high byte of each register first.
  std::string text;
  for (int i = 0; i < kWifiFieldRegisters; ++i) {
    uint16_t word = context_->device.GetU16(address + i);
    text.push_back(static_cast<char>(word >> 8));
    text.push_back(static_cast<char>(word & 0xFF));
  }
  // A field with no zero byte keeps all 50 bytes.
  size_t end = text.find('\0');
  if (end != std::string::npos) text.resize(end);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

void NetworkModule::StartAssociation() {
  VirtualDevice& device = context_->device;
  // Writing zero cancels: status reads 0 and WiFi stays closed.
  if (device.GetU32(kRegWifiApply) == 0) {
    associationStartMs_ = -1;
    SetWifiListening(false);
    return;
  }
  associationStartMs_ = NowMs();
  // Credentials are compared once, at the write; later edits to the fields count only after
  // another apply.
  credentialsMatch_ = FieldText(kRegWifiSsid) == ssid_ && FieldText(kRegWifiPassword) == pass_;
  // Not reachable over WiFi until associated again.
  SetWifiListening(false);
}

uint32_t NetworkModule::AssociationStatus() {
  // 0 before any association or after an apply of zero.
  if (associationStartMs_ < 0) return 0;
  // With associate_ms 3000 and an apply at 1000 ms on the program clock, reads before 4000 ms
  // return the pending status; with wifi_never every read does.
  if (wifiNever_ || NowMs() - associationStartMs_ < associateMs_) return pendingStatus_;
  if (!credentialsMatch_) return kWifiStatusNoMatch;
  // The listener reopens at the first status read after the delay, not when the delay ends.
  SetWifiListening(true);
  return kWifiStatusAssociated;
}

// The cache starts true because the server opens every listener at Start, so only real changes
// reach it.
void NetworkModule::SetWifiListening(bool listening) {
  if (wifiListening_ == listening) return;
  wifiListening_ = listening;
  context_->server.SetListening(Interface::kWifi, listening);
}

void NetworkModule::SetEthernetListening(bool listening) {
  if (ethernetListening_ == listening) return;
  ethernetListening_ = listening;
  context_->server.SetListening(Interface::kEthernet, listening);
}
