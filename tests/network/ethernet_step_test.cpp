// "Ethernet test" against the virtual bench: the open tries, the settings
// rewrite, the stream check, the register check, and the switch of every
// later step to the Ethernet connection.
#include <cstdlib>
#include <functional>
#include <string>

#include "device/feedback.h"
#include "device/registers.h"
#include "network/network_fixture.h"
#include "sequencer/sequencer.h"
#include "steps/ethernet_test.h"
#include "steps/steps.h"
#include "tkm/tkm.h"

namespace {

// Placed in the step context's mode, this value makes the step check the connection with a
// register read instead of a stream: every test that sets it expects the console to end in "10 11
// " and no scans.
constexpr uint32_t kModeRegisterCheck = 0x800000;

// Analog inputs 0, 1, 2 and 15 as the stream reads them (registers 0, 2, 4
// and 30). The hook is installed after the bench's own, so its values win.
struct InputVolts {
  // The defaults sit inside the accepted ranges: the value tests pass ain0 at 3.75 but fail it at
  // 3.69 and 3.81, and pass ain1 at 0.6 and 0.65 but fail it at 0.599 and 0.651.
  float ain0 = 3.75f;
  float ain1 = 0.625f;
  // ain2 is not range-checked: a case with 99 here still passes.
  float ain2 = 1.0f;
  // A small negative value fails: -0.031 gives "Bad Value CH3".
  float ain15 = 0.0f;
  // Optional: a value for analog input 1 in one scan (counted over all
  // reads of register 0 over Ethernet, from 0).
  long badScan = -1;
  // Used only for the one read whose zero-based scan index equals badScan; every other read gets
  // ain1.
  float badAin1 = 0;
};

// Each test calls Start, builds a context with Context, runs StepEthernetTest and then closes any
// Ethernet handle the step left behind. Tests that loop over cases call TearDown and SetUp between
// cases, so each case gets a fresh bench.
class EthernetStepTest : public NetworkTest {
 protected:
  // Returns false only when the bench does not start. volts_ and scans_ are reset before the hook
  // is installed, so a repeated Start in a case loop counts scans from 0 again.
  bool Start(std::vector<std::string> options = {}, const InputVolts& volts = InputVolts()) {
    if (!StartBench(std::move(options))) return false;
    ClearConsole();
    volts_ = volts;
    scans_ = 0;
    // Covers registers 0 to 31. Each analog input takes two registers (reg & ~1 picks the pair).
    // The even register carries the high 16 bits of the float and the odd one carries the low 16
    // bits, each written big-endian. For example, 1.0f has the bits 0x3F800000, so register 4
    // gives the bytes 3F 80 and register 5 gives 00 00.
    Device().AddReadHook(0, 31, [this](int address, int count, uint8_t* out, Interface via) {
      for (int reg = address; reg < address + count; ++reg) {
        int index = reg - address;
        // Only Ethernet reads that include register 0 are counted, so USB traffic never moves the
        // scan index. The count rises before the values are chosen, so scans_ - 1 is the
        // zero-based index of this read.
        if (reg == 0 && via == Interface::kEthernet) ++scans_;
        float value;
        switch (reg & ~1) {
          case 0: value = volts_.ain0; break;
          case 2:
            // For example, badScan 707 swaps in badAin1 on the 708th Ethernet read of register 0.
            value = (scans_ - 1 == volts_.badScan) ? volts_.badAin1 : volts_.ain1;
            break;
          case 4: value = volts_.ain2; break;
          case 30: value = volts_.ain15; break;
          // Registers outside the four pairs are skipped, so the bench's own bytes stay in the
          // output.
          default: continue;
        }
        uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        uint16_t word = (reg & 1) ? static_cast<uint16_t>(bits) : static_cast<uint16_t>(bits >> 16);
        out[2 * index] = static_cast<uint8_t>(word >> 8);
        out[2 * index + 1] = static_cast<uint8_t>(word);
      }
      return 0;
    });
    LoadConfig();
    // Records writes to 48003 and to 49160 through 49164, and reads of 49100. The 49100 reads are
    // the address reads the step makes over USB before each open.
    RecordWrites(48003, 48003);
    RecordWrites(49160, 49164);
    RecordReads(49100);
    return true;
  }

  // Mode 0 makes the step run the stream check; kModeRegisterCheck switches it to the register
  // check.
  StepContext Context(uint32_t mode = 0) {
    StepContext context = UsbContext();
    context.mode = mode;
    return context;
  }

  // The console of a run whose opens all go to 127.0.0.2: tries 1..n.
  static std::string Tries(int n) {
    std::string text = "Eth Atempts:";
    for (int i = 1; i <= n; ++i) text += " " + std::to_string(i) + " IP 127.0.0.2";
    return text + "\r\nNew Set: 1 ";
  }

  // Each returned event is one open try, and its ms stamp lets the tests measure how far apart the
  // tries are.
  std::vector<RegisterEvent> UsbAddressReads() {
    std::vector<RegisterEvent> found;
    for (auto& event : Reads())
      if (event.address == 49100 && event.via == Interface::kUsb) found.push_back(event);
    return found;
  }

  // A run that fails leaves ethernetHandle at 0, so nothing is closed.
  void CloseEthernet(const StepContext& context) {
    if (context.ethernetHandle > 0) TKM_Close(context.ethernetHandle);
  }

  // Read by the read hook, which holds a reference to this fixture.
  InputVolts volts_;
  long scans_ = 0;  // under the device's mutex
};

TEST_F(EthernetStepTest, FirstOpenSucceedsAndTheStreamCheckPasses) {
  ASSERT_TRUE(Start());
  StepContext context = Context();
  uint64_t usbBefore = Exchanges(Interface::kUsb);
  EXPECT_EQ(StepEthernetTest(&context), 0);
  EXPECT_EQ(context.EL, kLevelPassed);
  EXPECT_STREQ(context.Msg, "5000 Stream Scans.");
  // One open try, then the stream steps S1 to S4.
  EXPECT_EQ(Console(), Tries(1) + "2 3 4 S1 S2 S3 S4 5 6 ");
  EXPECT_TRUE(Writes().empty());  // no settings written
  // The step uses USB only for the single address read; the stream itself goes over Ethernet.
  EXPECT_EQ(Exchanges(Interface::kUsb) - usbBefore, 1u);  // the address read
  EXPECT_GE(Exchanges(Interface::kEthernet), 5000u);
  // Exactly 5000 reads of register 0 over Ethernet, matching the 5000 scans in the message.
  EXPECT_EQ(scans_, 5000);

  // The Ethernet connection is now the device handle; USB stays open.
  ASSERT_GT(context.ethernetHandle, 0);
  // After a pass, the step's working handle is the Ethernet one, while usbHandle still holds the
  // bench's USB handle.
  EXPECT_EQ(context.handle, context.ethernetHandle);
  EXPECT_NE(context.handle, Handle());
  EXPECT_EQ(context.usbHandle, Handle());

  // The inputs were set up for the stream.
  for (int channel : {0, 1, 2, 15}) {
    // For each streamed channel the step leaves 9.9 at 40000 + 2 * channel and 199 at 41000 +
    // channel; it also leaves 10.0 at 4008.
    EXPECT_FLOAT_EQ(Device().GetFloat(40000 + 2 * channel), 9.9f) << channel;
    EXPECT_EQ(Device().GetU16(41000 + channel), 199) << channel;
  }
  EXPECT_FLOAT_EQ(Device().GetFloat(4008), 10.0f);
  CloseEthernet(context);
}

// Four refused opens followed by a good fifth one: no settings are rewritten.
TEST_F(EthernetStepTest, FourRefusedOpensWriteNoSettings) {
  ASSERT_TRUE(Start({"net.eth_down_tries=4"}));
  StepContext context = Context();
  EXPECT_EQ(StepEthernetTest(&context), 0);
  EXPECT_STREQ(context.Msg, "5000 Stream Scans.");
  EXPECT_EQ(Console(), Tries(5) + "2 3 4 S1 S2 S3 S4 5 6 ");
  EXPECT_TRUE(Writes().empty());
  auto reads = UsbAddressReads();
  ASSERT_EQ(reads.size(), 5u);
  // Consecutive tries are 1000 ms apart.
  for (size_t i = 1; i < reads.size(); ++i) EXPECT_EQ(reads[i].ms - reads[i - 1].ms, 1000) << i;
  CloseEthernet(context);
}

// The fifth refusal triggers the settings rewrite, which ends with 48003 set back to 1.
TEST_F(EthernetStepTest, FifthRefusedOpenRewritesTheSettings) {
  ASSERT_TRUE(Start({"net.eth_down_tries=5"}));
  StepContext context = Context(kModeRegisterCheck);
  EXPECT_EQ(StepEthernetTest(&context), 0);
  EXPECT_STREQ(context.Msg, "Ethernet connection good.");
  EXPECT_EQ(Console(), Tries(6) + "2 3 10 11 ");

  auto reads = UsbAddressReads();
  ASSERT_EQ(reads.size(), 6u);
  const int64_t fifth = reads[4].ms;
  std::vector<std::pair<int, uint16_t>> order;
  for (auto& event : Writes()) order.push_back({event.address, event.value});
  // 48003 is set to 0 first, then 49160 to 49164 are written in order, and 48003 is set to 1 last.
  std::vector<std::pair<int, uint16_t>> expected = {{48003, 0}, {49160, 0}, {49161, 2}, {49162, 1},
                                                     {49163, 2}, {49164, 0}, {48003, 1}};
  EXPECT_EQ(order, expected);
  auto writes = Writes();
  ASSERT_EQ(writes.size(), expected.size());
  // Every write except the last one lands at the same ms as the fifth address read.
  for (size_t i = 0; i + 1 < writes.size(); ++i) EXPECT_EQ(writes[i].ms, fifth) << i;
  EXPECT_EQ(writes.back().ms, fifth + 1000);
  // 2000 ms after the restart and the usual 1000 ms before the next try.
  EXPECT_EQ(reads[5].ms - fifth, 4000);
  EXPECT_EQ(reads[4].ms - reads[3].ms, 1000);
  CloseEthernet(context);
}

// The configured "Ethernet_DHCP" text decides the flag written to 49160: "1" and "1.005" give 1,
// while "0", "0.99", "2" and a missing key give 0.
TEST_F(EthernetStepTest, DhcpFlagFromTheConfiguration) {
  struct Case {
    const char* value;  // "" removes the key
    uint16_t flag;
  };
  for (Case c : {Case{"1", 1}, Case{"1.005", 1}, Case{"0", 0}, Case{"0.99", 0}, Case{"2", 0}, Case{"", 0}}) {
    SCOPED_TRACE(c.value);
    ASSERT_TRUE(Start({"net.eth_down_tries=5"}));
    // Runs after Start, so this entry replaces the one Start loaded.
    LoadConfig({{"Ethernet_DHCP", c.value}});
    StepContext context = Context(kModeRegisterCheck);
    StepEthernetTest(&context);
    EXPECT_EQ(context.EL, kLevelPassed);
    ASSERT_EQ(WritesOf(49160).size(), 1u);
    EXPECT_EQ(WritesOf(49160)[0].value, c.flag);
    CloseEthernet(context);
    TearDown();
    SetUp();
  }
}

// 25 down tries outlast the step's 20 tries, so every open is refused.
TEST_F(EthernetStepTest, TwentyRefusedOpensFail) {
  ASSERT_TRUE(Start({"net.eth_down_tries=25"}));
  StepContext context = Context();
  EXPECT_EQ(StepEthernetTest(&context), 1);
  EXPECT_EQ(context.EL, kLevelFatal);
  EXPECT_STREQ(context.Msg, "Comm Error: (1227)");
  EXPECT_EQ(Console(), Tries(20));
  // Each rewrite writes 48003 twice (0, then 1), and rewrites happen at tries 5, 10, 15 and 20: 4
  // × 2 = 8.
  EXPECT_EQ(WritesOf(48003).size(), 8u);  // at tries 5, 10, 15 and 20
  // 1000 ms per try, plus 3000 ms per rewrite (1000 to the final write and 2000 after it): 20000 +
  // 12000.
  EXPECT_EQ(Clock().SleptMs(), 20 * 1000 + 4 * 3000);
  // On failure the working handle stays the USB one.
  EXPECT_EQ(context.handle, Handle());
  EXPECT_EQ(context.ethernetHandle, 0);
}

struct ValueCase {
  const char* name;
  InputVolts volts;
  ResultLevel level;
  const char* msg;
};

TEST_F(EthernetStepTest, StreamedValuesAreChecked) {
  // The returned inputs keep badScan at -1, so no single scan differs.
  auto volts = [](float ain0, float ain1, float ain2, float ain15) {
    InputVolts v;
    v.ain0 = ain0;
    v.ain1 = ain1;
    v.ain2 = ain2;
    v.ain15 = ain15;
    return v;
  };
  // 0.7 is above the highest passing ain1 value (0.65), so the one chosen scan fails if it is
  // checked.
  auto badAt = [](long scan) {
    InputVolts v;
    v.badScan = scan;
    v.badAin1 = 0.7f;
    return v;
  };
  // The failure messages call ain1 CH0, ain0 CH1 and ain15 CH3. The badAt numbers are read × 100 +
  // scan. For example, 707 is scan 7 of read 7 and is checked, 708 is scan 8 of read 7 and is not,
  // and 4949 is scan 49 of the last of the 50 reads.
  const ValueCase cases[] = {
      {"ain1 0.651", volts(3.75f, 0.651f, 1, 0), kLevelFatal, "Bad Value CH0: 0.651000"},
      {"ain1 0.599", volts(3.75f, 0.599f, 1, 0), kLevelFatal, "Bad Value CH0: 0.599000"},
      {"ain1 0.6", volts(3.75f, 0.6f, 1, 0), kLevelPassed, "5000 Stream Scans."},
      {"ain1 0.65", volts(3.75f, 0.65f, 1, 0), kLevelPassed, "5000 Stream Scans."},
      {"ain0 3.81", volts(3.81f, 0.62f, 1, 0), kLevelFatal, "Bad Value CH1: 3.810000"},
      {"ain0 3.69", volts(3.69f, 0.62f, 1, 0), kLevelFatal, "Bad Value CH1: 3.690000"},
      {"ain15 -0.031", volts(3.75f, 0.62f, 1, -0.031f), kLevelFatal, "Bad Value CH3: -0.031000"},
      {"ain2 unchecked", volts(3.75f, 0.62f, 99, 0.03f), kLevelPassed, "5000 Stream Scans."},
      // Read k checks scan k of its block only.
      {"bad in read 7 scan 7", badAt(7 * 100 + 7), kLevelFatal, "Bad Value CH0: 0.700000"},
      {"bad in read 7 scan 8", badAt(7 * 100 + 8), kLevelPassed, "5000 Stream Scans."},
      {"bad in read 49 scan 49", badAt(49 * 100 + 49), kLevelFatal, "Bad Value CH0: 0.700000"},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Start({}, c.volts));
    StepContext context = Context();
    EXPECT_EQ(StepEthernetTest(&context), 0);
    EXPECT_EQ(context.EL, c.level);
    EXPECT_STREQ(context.Msg, c.msg);
    if (c.level == kLevelPassed) {
      EXPECT_EQ(context.handle, context.ethernetHandle);
      // A pass runs through S4 and ends with "5 6 ".
      EXPECT_TRUE(Console().ends_with("S4 5 6 "));
    } else {
      // The handle stays USB; the failed check ends before "S2".
      EXPECT_EQ(context.handle, Handle());
      EXPECT_EQ(context.ethernetHandle, 0);
      EXPECT_TRUE(Console().ends_with("4 S1 5 "));
    }
    CloseEthernet(context);
    TearDown();
    SetUp();
  }
}

// The values come from the bench's own analog inputs, so the DAC levels written below decide the
// outcome.
TEST_F(EthernetStepTest, StreamReadsTheDacsOnTheBenchInputs) {
  // No overriding hook: the bench's own analog inputs, wired on the jig to
  // the DACs (AIN0, AIN1) and to ground (AIN15). "DAC Test" leaves the DACs
  // at 0xC000 and 0x2000.
  struct Case {
    uint32_t dac0;
    uint32_t dac1;
    ResultLevel level;
    const char* msgStart;
  };
  for (const Case& c : {Case{0xC000, 0x2000, kLevelPassed, "5000 Stream Scans."},
                        Case{0xC000, 0, kLevelFatal, "Bad Value CH0: "},
                        Case{0x8000, 0x2000, kLevelFatal, "Bad Value CH1: 2.4"}}) {
    SCOPED_TRACE(c.msgStart);
    ASSERT_TRUE(StartBench());
    LoadConfig();
    // Written over USB before the step, standing in for what "DAC Test" leaves.
    ASSERT_EQ(WriteU32Register(Handle(), 51000, c.dac0), 0);
    ASSERT_EQ(WriteU32Register(Handle(), 51002, c.dac1), 0);
    StepContext context = Context();
    EXPECT_EQ(StepEthernetTest(&context), 0);
    EXPECT_EQ(context.EL, c.level);
    // rfind with position 0 succeeds only when the message starts with msgStart.
    EXPECT_EQ(std::string(context.Msg).rfind(c.msgStart, 0), 0u) << context.Msg;
    // The step switches to the Ethernet handle only on a pass.
    EXPECT_EQ(context.handle == context.ethernetHandle, c.level == kLevelPassed);
    CloseEthernet(context);
    TearDown();
    SetUp();
  }
}

TEST_F(EthernetStepTest, StreamStartedAtALowerRateCountsAsStarted) {
  // The library lowers the rate to what the link holds and answers 203.
  ASSERT_TRUE(Start());
  // Caps the library's scan rate at 500, so a request for 1000 is lowered.
  setenv("TKM_MAX_SCAN_RATE", "500", 1);
  int handle = 0;
  ASSERT_EQ(TKM_OpenS("TKM_dtQ5", "TKM_ctTCP", "127.0.0.2", &handle), 0);
  const int addresses[] = {0, 2, 4, 30};
  double rate = 1000.0;
  // The library answers TKM_STREAM_RATE_LOWERED and writes the rate it actually used back into
  // rate.
  EXPECT_EQ(TKM_eStreamStart(handle, 100, 4, addresses, &rate), TKM_STREAM_RATE_LOWERED);
  EXPECT_EQ(rate, 500.0);
  TKM_eStreamStop(handle);

  char buffer[500] = {};
  // StreamCheck still passes on a stream that was started at the lowered rate.
  EXPECT_EQ(StreamCheck(handle, buffer), 0);
  EXPECT_STREQ(buffer, "5000 Stream Scans.");
  TKM_Close(handle);

  StepContext context = Context();
  EXPECT_EQ(StepEthernetTest(&context), 0);
  // Cleared only after the step, so the step's own stream also starts at the lowered rate.
  unsetenv("TKM_MAX_SCAN_RATE");
  EXPECT_EQ(context.EL, kLevelPassed);
  EXPECT_STREQ(context.Msg, "5000 Stream Scans.");
  EXPECT_EQ(context.handle, context.ethernetHandle);
  CloseEthernet(context);
}

// With kModeRegisterCheck the step verifies the connection with registers instead of the stream.
TEST_F(EthernetStepTest, RegisterCheckInsteadOfTheStream) {
  struct Case {
    std::vector<std::string> options;
    ResultLevel level;
    const char* msg;
  };
  for (const Case& c : {Case{{}, kLevelPassed, "Ethernet connection good."},
                        Case{{"net.id_ethernet=12"}, kLevelFatal, "Could not verify connection."}}) {
    SCOPED_TRACE(c.msg);
    ASSERT_TRUE(Start(c.options));
    StepContext context = Context(kModeRegisterCheck);
    int64_t start = Clock().SleptMs();
    EXPECT_EQ(StepEthernetTest(&context), 0);
    EXPECT_EQ(context.EL, c.level);
    EXPECT_STREQ(context.Msg, c.msg);
    EXPECT_EQ(Console(), Tries(1) + "2 3 10 11 ");
    // Only the 10000 ms wait before the check; no time is spent streaming.
    EXPECT_EQ(Clock().SleptMs() - start, 10000);  // the wait before, no stream
    EXPECT_EQ(scans_, 0);
    // 49100 over the new connection, then 49600 with 60028 in one request.
    EXPECT_EQ(Exchanges(Interface::kEthernet), 2u);
    if (c.level == kLevelPassed) {
      EXPECT_EQ(context.handle, context.ethernetHandle);
    } else {
      EXPECT_EQ(context.handle, Handle());
      EXPECT_EQ(context.ethernetHandle, 0);
    }
    CloseEthernet(context);
    TearDown();
    SetUp();
  }
}

// Each case is read as a fault option: address, error code and an optional third field.
TEST_F(EthernetStepTest, CommunicationErrors) {
  struct Case {
    std::vector<std::string> options;
    const char* msg;
    const char* consoleEnd;
  };
  // Case 1 fails the first address read. Case 2 fails the settings write after five refusals. Case
  // 3 fails the stream on register 30 and gives a message without parentheses.
  for (const Case& c : {Case{{"fault.error=49100:2301:1"}, "Comm Error: (2301)", "Eth Atempts: 1"},
                        Case{{"net.eth_down_tries=5", "fault.error=49160:2302"}, "Comm Error: (2302)",
                             "5 IP 127.0.0.2"},
                        Case{{"fault.error=30:2303"}, "Comm Error: 2303 ", "4 S1 5 "}}) {
    SCOPED_TRACE(c.msg);
    ASSERT_TRUE(Start(c.options));
    StepContext context = Context();
    StepEthernetTest(&context);
    EXPECT_EQ(context.EL, kLevelFatal);
    EXPECT_STREQ(context.Msg, c.msg);
    EXPECT_TRUE(Console().ends_with(c.consoleEnd)) << Console();
    // None of these errors switches the working handle to Ethernet.
    EXPECT_EQ(context.handle, Handle());
    TearDown();
    SetUp();
  }
}

// A later step of the run: one register read over the step's handle.
Bench* g_bench = nullptr;
// One entry per ProbeStep call: the USB and Ethernet exchanges that call caused.
std::vector<std::pair<uint64_t, uint64_t>> g_probeTraffic;  // (USB, Ethernet) exchanges

// Reads 60008 over whatever handle the context holds at that moment, so the recorded traffic shows
// which interface the step used. It always returns 0 and reports failure only through EL.
int32_t ProbeStep(StepContext* context) {
  uint64_t usb = g_bench->Exchanges(Interface::kUsb);
  uint64_t ethernet = g_bench->Exchanges(Interface::kEthernet);
  context->EL = kLevelPassed;
  float version = 0;
  int code = ReadFloatRegister(context->handle, 60008, &version);
  // Puts the read's return code in the message.
  FormatText(context->Msg, kMsgSize, "code %i", code);
  if (code != 0) context->EL = kLevelFatal;
  g_probeTraffic.push_back(
      {g_bench->Exchanges(Interface::kUsb) - usb, g_bench->Exchanges(Interface::kEthernet) - ethernet});
  return 0;
}

TEST_F(EthernetStepTest, LaterStepsOfTheRunGoOverEthernet) {
  ASSERT_TRUE(Start());
  g_bench = &TheBench();
  g_probeTraffic.clear();
  Sequencer sequencer;
  sequencer.context = Context();
  // One probe before the Ethernet test and two after it.
  const char* names[] = {"Probe", "Ethernet test", "Probe", "Probe"};
  StepFunction functions[] = {ProbeStep, StepEthernetTest, ProbeStep, ProbeStep};
  for (int i = 0; i < 4; ++i) {
    sequencer.steps[i].name = names[i];
    sequencer.steps[i].function = functions[i];
  }
  sequencer.context.stepCount = 4;
  // kNoFinalStep: the run has no final step.
  sequencer.context.finalStepIndex = kNoFinalStep;
  sequencer.Run();
  EXPECT_EQ(sequencer.steps[1].level, kLevelPassed);
  EXPECT_STREQ(sequencer.steps[1].details, "5000 Stream Scans.");
  using Traffic = std::pair<uint64_t, uint64_t>;
  // The first probe goes over USB; the two later probes go over Ethernet. This shows that the
  // handle switch carries over in the sequencer's shared context.
  EXPECT_EQ(g_probeTraffic, (std::vector<Traffic>{{1, 0}, {0, 1}, {0, 1}}));
  EXPECT_STREQ(sequencer.overall, "** Passed **");
  // The step stored the Ethernet handle in the sequencer's context, so it is closed from there.
  CloseEthernet(sequencer.context);
  g_bench = nullptr;
}

}  // namespace
