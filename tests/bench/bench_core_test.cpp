// The bench core: its options, its interfaces and the tktest-bench program.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "device/feedback.h"
#include "device/flash.h"
#include "device/registers.h"
#include "support/bench_fixture.h"
#include "tkm/tkm.h"

namespace {

// Tests for the bench core, the simulated device and server that the station's tests run against.
// Most tests use the BenchTest fixture. BaseOptions gives the fixture's default options,
// StartBench adds the test's own options and starts the bench, and Handle() and Device() then
// reach the simulated device through the library or directly. The tests cover typed option
// getters, faults and analog values injected through options, the per-interface listeners with
// their exchange counts, Modbus range errors, the flash write size limit, and restart timing on
// the virtual clock. The last two tests run the tktest-bench program as a child process and read
// what it prints.
TEST(BenchConfigTest, OptionsAndTypedGetters) {
  // The options mix the forms the parser takes: "--key=value", a "--set" followed by a bare
  // key=value, and bare key=value. "bad-option" has no '=' and is the one error that Errors()
  // later holds.
  BenchConfig config({"--device.restart_ms=250", "--set", "fault.error=2005:2301", "jig.code=0x1F", "flag.on=yes",
                      "bad-option"});
  EXPECT_EQ(config.Number("device.restart_ms", 0), 250);
  EXPECT_EQ(config.Text("fault.error"), "2005:2301");
  // "0x1F" is read as hex, giving 31.
  EXPECT_EQ(config.Number("jig.code"), 31);
  // "2005:2301" is not a whole number, so the fallback -1 comes back rather than a partial 2005.
  EXPECT_EQ(config.Number("fault.error", -1), -1);  // not a number
  // "yes" counts as a true flag.
  EXPECT_TRUE(config.Flag("flag.on"));
  EXPECT_FALSE(config.Has("absent"));
  EXPECT_EQ(config.Text("absent", "x"), "x");
  ASSERT_EQ(config.Errors().size(), 1u);
}

class BenchCoreTest : public BenchTest {
 protected:
  // Every test of this fixture starts from device.bare=1, and StartBench's arguments are added to
  // it.
  std::vector<std::string> BaseOptions() override { return {"device.bare=1"}; }
};

TEST_F(BenchCoreTest, InjectedRegisterErrorsFromTheOptions) {
  // The entries are separated by commas. "2005:2301" has no third field and fails every write to
  // register 2005 with code 2301. "60000:77:1" fails only the first write to 60000 with code 77.
  // Register 2004 has no entry and is untouched.
  ASSERT_TRUE(StartBench({"fault.error=2005:2301,60000:77:1"}));
  EXPECT_EQ(WriteDio5(Handle(), 1), 2301);
  EXPECT_EQ(WriteDio5(Handle(), 1), 2301);
  EXPECT_EQ(WriteU16Register(Handle(), 60000, 1), 77);
  EXPECT_EQ(WriteU16Register(Handle(), 60000, 1), 0);  // only once
  EXPECT_EQ(WriteU16Register(Handle(), 2004, 1), 0);
}

TEST_F(BenchCoreTest, FlashBusyFromTheOptions) {
  // The second flash block read answers busy.
  ASSERT_TRUE(StartBench({"fault.flash_busy_at=2"}));
  uint8_t out[64];
  // The read still returns 0, so the busy answer is retried and never surfaces as an error. It
  // only adds a block read to the count checked next.
  EXPECT_EQ(FlashRead(Handle(), kKeyCalibration, kFlashCalibration, 64, out), 0);
  EXPECT_EQ(Device().FlashBlockReads(), 3u);  // one, the busy one, then two again
}

TEST_F(BenchCoreTest, EthernetAndWifiListenersCountTheirOwnExchanges) {
  ASSERT_TRUE(StartBench());
  int eth = 0, wifi = 0;
  ASSERT_EQ(TKM_OpenS("TKM_dtQ5", "TKM_ctTCP", "127.0.0.2", &eth), 0);
  ASSERT_EQ(TKM_OpenS("TKM_dtQ5", "TKM_ctTCP", "127.0.0.3\n", &wifi), 0);
  // The hook answers registers 49100..49101 as big-endian 16-bit words. Only 49101's low byte is
  // non-zero, holding 10 plus the interface the request came through. The reads of 49100 then give
  // 11 over Ethernet, 12 over WiFi and 10 over USB, which shows each listener passes its own
  // Interface value.
  Device().AddReadHook(49100, 49101, [](int address, int count, uint8_t* out, Interface via) {
    for (int i = 0; i < count; ++i) {
      out[2 * i] = 0;
      out[2 * i + 1] = static_cast<uint8_t>(address + i == 49101 ? 10 + static_cast<int>(via) : 0);
    }
    return 0;
  });
  double value = 0;
  ASSERT_EQ(TKM_eReadAddress(eth, 49100, 1, &value), 0);
  EXPECT_EQ(value, 11);
  ASSERT_EQ(TKM_eReadAddress(wifi, 49100, 1, &value), 0);
  EXPECT_EQ(value, 12);
  ASSERT_EQ(TKM_eReadAddress(wifi, 49100, 1, &value), 0);
  ASSERT_EQ(TKM_eReadAddress(Handle(), 49100, 1, &value), 0);
  EXPECT_EQ(value, 10);
  // Only the reads are counted: WiFi served two and the other listeners one each. Opening the two
  // TCP handles added nothing.
  EXPECT_EQ(Exchanges(Interface::kUsb), 1u);
  EXPECT_EQ(Exchanges(Interface::kEthernet), 1u);
  EXPECT_EQ(Exchanges(Interface::kWifi), 2u);
  // A closed interface refuses at once and comes back when reopened.
  TheBench().Server().SetListening(Interface::kWifi, false);
  int other = 0;
  // With WiFi not listening, the open fails with TKM_NO_DEVICE rather than waiting for a timeout.
  EXPECT_EQ(TKM_OpenS("TKM_dtQ5", "TKM_ctTCP", "127.0.0.3", &other), TKM_NO_DEVICE);
  TheBench().Server().SetListening(Interface::kWifi, true);
  ASSERT_EQ(TKM_OpenS("TKM_dtQ5", "TKM_ctTCP", "127.0.0.3", &other), 0);
  TKM_Close(other);
  TKM_Close(eth);
  TKM_Close(wifi);
}

TEST_F(BenchCoreTest, RequestsPastTheRegisterSpaceGetAStandardException) {
  ASSERT_TRUE(StartBench());
  unsigned char frame[TKM_FRAME_CAPACITY] = {0, 0, 0, 0, 0, 6, 0, 0x4C, 0xFF, 0xFF, 0x00, 0x04};
  int errorAddress = 0;
  // Registers 65535.. would run past the end of the register space.
  frame[10] = 0xFF;
  frame[11] = 2;
  // The bench answers with Modbus exception 2, and the library reports it as
  // TKM_ERR_MODBUS_EXCEPTION plus the exception code.
  EXPECT_EQ(TKM_MBFBComm(Handle(), 0, frame, &errorAddress), TKM_ERR_MODBUS_EXCEPTION + 2);
}

TEST_F(BenchCoreTest, FlashWritesOfMoreThan32BytesAreRefused) {
  ASSERT_TRUE(StartBench());
  // Four bytes of flash address come first, then up to 34 data bytes. They stay zero, so a
  // successful write stores zeros.
  uint8_t bytes[4 + 34];
  memset(bytes, 0, sizeof bytes);
  bytes[1] = 0x3C;  // flash address 0x3C7000, the calibration log
  bytes[2] = 0x70;
  // A register carries two bytes: 18 registers are 36 bytes, 4 of address and 32 of data, and 19
  // registers give 34 data bytes.
  for (int registers : {18, 19}) {  // 32 and 34 data bytes
    SCOPED_TRACE(registers);
    FeedbackOp ops[2];
    // Each transaction pairs the calibration-log key write with the bytes write, so only the size
    // differs between the two passes.
    MakeWriteOp(&ops[0], 61800, 2, kTypeU32, kKeyCalibrationLog);
    MakeWriteBytesOp(&ops[1], 61830, registers, bytes);
    EXPECT_EQ(FeedbackTransaction(Handle(), 2, ops), registers == 18 ? 0 : kFlashErrRequest);
  }
  // Only the 32-byte write landed: 32 zeros followed by bytes still at 0xFF. The single flash
  // write counted next confirms that the refused 34-byte request wrote nothing.
  EXPECT_EQ(FlashBytes(0x3C7000, 34), [] {
    std::vector<uint8_t> expected(34, 0xFF);
    std::fill(expected.begin(), expected.begin() + 32, 0);
    return expected;
  }());
  EXPECT_EQ(Device().FlashWrites(), 1u);
}

TEST_F(BenchCoreTest, RestartCallsComeBackAfterTheRestartTime) {
  // The restart lasts 500 ms of virtual time.
  ASSERT_TRUE(StartBench({"device.restart_ms=500"}));
  TheBench().Restart();
  // One millisecond short of the restart time, the bench is still restarting and the Ethernet
  // listener stays closed.
  Clock().SleepMs(499);
  EXPECT_TRUE(TheBench().Restarting());
  EXPECT_FALSE(TheBench().Server().Listening(Interface::kEthernet));
  Clock().SleepMs(1);
  Clock().SleepMs(0);  // the settle hook sees the time is up
  EXPECT_FALSE(TheBench().Restarting());
  EXPECT_TRUE(TheBench().Server().Listening(Interface::kEthernet));
}

// The program: ready line, and a clean stop on SIGTERM.
// Indexed analog options: one key table serves the parser and the list of
// accepted keys, so every index the model takes is accepted and reaches it.
class AnalogOptionKeys : public BenchTest {};

// Indexed keys: force_dac_volts.<dac>.<code> forces the volts read while that DAC holds that code,
// and force_volts.<input> forces an input's volts. analog.nonsense is the only key expected to be
// reported as unknown.
TEST_F(AnalogOptionKeys, ForcedDacVoltsForAnyCode) {
  ASSERT_TRUE(StartBench({"analog.force_dac_volts.1.1310=2.5", "analog.force_dac_volts.0.58982=-1.25",
                          "analog.force_volts.5=0.125", "analog.nonsense=1"}));
  EXPECT_EQ(TheBench().UnknownOptionKeys(), std::vector<std::string>{"analog.nonsense"});
  struct Case {
    int dac;
    uint32_t code;
    float volts;
  };
  for (const Case& c : {Case{1, 1310, 2.5f}, Case{0, 58982, -1.25f}}) {
    ASSERT_EQ(ConfigureAnalogInput(Handle(), c.dac, 0, 8, 199, 0), 0);
    // DAC0's code register is 51000 and DAC1's is 51002.
    ASSERT_EQ(WriteU32Register(Handle(), c.dac == 0 ? 51000 : 51002, c.code), 0);
    float volts = 0;
    // Each input's volts are a float across two registers, so input n is read at register 2*n.
    ASSERT_EQ(ReadFloatRegister(Handle(), 2 * c.dac, &volts), 0);
    EXPECT_FLOAT_EQ(volts, c.volts) << "DAC" << c.dac << " at " << c.code;
  }
  // Another code of the same DAC is not forced.
  ASSERT_EQ(WriteU32Register(Handle(), 51002, 1311), 0);
  float volts = 0;
  ASSERT_EQ(ReadFloatRegister(Handle(), 2, &volts), 0);
  EXPECT_NE(volts, 2.5f);
  // Input 5 is read at register 10 (2*5) and gets the 0.125 V that force_volts.5 sets.
  ASSERT_EQ(ConfigureAnalogInput(Handle(), 5, 1, 8, 199, 0), 0);
  ASSERT_EQ(ReadFloatRegister(Handle(), 10, &volts), 0);
  EXPECT_FLOAT_EQ(volts, 0.125f);
}

// Port 0 is passed for both listeners, and the test learns the real endpoints only from the ready
// line.
TEST(BenchProgramTest, PrintsWhereItListensAndStopsOnSigterm) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child's stdout goes into the pipe. _exit(127) runs only if execl fails, so the parent
    // then finds no ready line.
    dup2(out[1], 1);
    close(out[0]);
    execl(TKTEST_BIN_DIR "/bench/tktest-bench", "tktest-bench", "--device.usb_port=0", "--device.tcp_port=0",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent closes its copy of the write end, so fgets sees end of file if the child exits
  // without printing.
  close(out[1]);
  FILE* in = fdopen(out[0], "r");
  char line[512] = {};
  ASSERT_NE(fgets(line, sizeof line, in), nullptr);
  std::string ready = line;
  // rfind with position 0 checks that the line starts with the prefix.
  EXPECT_EQ(ready.rfind("tktest-bench ready usb=127.0.0.1:", 0), 0u) << ready;
  EXPECT_NE(ready.find(" ethernet=127.0.0.2:"), std::string::npos) << ready;
  EXPECT_NE(ready.find(" wifi=127.0.0.3:"), std::string::npos) << ready;
  // It serves where it says.
  size_t at = ready.find("usb=") + 4;
  std::string endpoint = ready.substr(at, ready.find(' ', at) - at);
  // The USB open that follows uses this variable to reach the child, and the write proves the
  // child serves there.
  setenv("TKM_USB_ENDPOINT", endpoint.c_str(), 1);
  int handle = 0;
  ASSERT_EQ(TKM_OpenS("TKM_dtQ5", "TKM_ctUSB", "TKM_idANY", &handle), 0);
  EXPECT_EQ(WriteU16Register(handle, 100, 5), 0);
  TKM_Close(handle);
  // SIGTERM must end the program with exit status 0, which the status checks confirm.
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  fclose(in);
}

// stderr is merged into the pipe with 2>&1, so the unknown-option report is captured. Exit status
// 2 marks the unknown key. Both indexed analog keys, including a DAC code, must pass without being
// reported.
TEST(BenchProgramTest, UnknownOptionsAreReported) {
  // The indexed analog keys are known for every index, the DAC codes of
  // the calibration among them.
  std::string command = std::string(TKTEST_BIN_DIR) + "/bench/tktest-bench --device.usb_port=0 --device.tcp_port=0 "
                        "--analog.force_dac_volts.1.1310=2.5 --analog.noise.3.12=4 --fault.nonsense=1 2>&1";
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[512] = {};
  std::string output;
  while (fgets(line, sizeof line, p) != nullptr) output += line;
  int status = pclose(p);
  EXPECT_NE(output.find("unknown option fault.nonsense"), std::string::npos) << output;
  EXPECT_EQ(output.find("unknown option analog"), std::string::npos) << output;
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

}  // namespace
