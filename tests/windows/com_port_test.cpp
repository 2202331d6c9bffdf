// The COM port on Windows. The harness (scripts/windows.sh) maps COM1 to the
// bench multimeter's line; the ComPortMissing cases run with no COM1 at all.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "instruments/meter.h"
#include "instruments/serial_port.h"
#include "platform/console.h"
#include "wine_host.h"

namespace {

class CaptureSink : public ConsoleSink {
 public:
  CaptureSink() { SetConsoleSink(this); }
  ~CaptureSink() override { SetConsoleSink(nullptr); }
  void Write(const char* text, size_t length) override { text_.append(text, length); }
  std::string text_;
};

// The handle the class holds: its first data member, right after the vtable
// pointer (the class's layout is fixed that way, so that the port can be
// inspected through the Windows API without a back door in the class).
HANDLE PortHandle(const Serial& serial) {
  static_assert(sizeof(Serial) >= sizeof(void*) + sizeof(int), "vtable pointer and the handle");
  int value;
  std::memcpy(&value, reinterpret_cast<const char*>(&serial) + sizeof(void*), sizeof value);
  return LongToHandle(value);
}

TEST(ComPort, SettingsReadBackThroughTheWindowsApi) {
  CaptureSink console;
  Serial serial{PortSettings{}};
  ASSERT_TRUE(serial.IsOpen()) << console.text_;
  EXPECT_EQ(console.text_, "");
  HANDLE port = PortHandle(serial);

  COMMTIMEOUTS timeouts{};
  ASSERT_TRUE(GetCommTimeouts(port, &timeouts));
  EXPECT_EQ(timeouts.ReadIntervalTimeout, MAXDWORD);
  EXPECT_EQ(timeouts.ReadTotalTimeoutMultiplier, 0u);
  EXPECT_EQ(timeouts.ReadTotalTimeoutConstant, 0u);
  EXPECT_EQ(timeouts.WriteTotalTimeoutMultiplier, 0u);
  EXPECT_EQ(timeouts.WriteTotalTimeoutConstant, 0u);

  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  ASSERT_TRUE(GetCommState(port, &dcb));
  EXPECT_EQ(dcb.BaudRate, 9600u);
  EXPECT_EQ(dcb.ByteSize, 8);
  EXPECT_EQ(dcb.Parity, NOPARITY);
  EXPECT_EQ(dcb.StopBits, TWOSTOPBITS);
  EXPECT_EQ(dcb.fBinary, 1u);
  EXPECT_EQ(dcb.fParity, 0u);
  EXPECT_EQ(dcb.fOutX, 0u);
  EXPECT_EQ(dcb.fInX, 0u);
  EXPECT_EQ(dcb.fOutxDsrFlow, 0u);
  // RTS and DTR driven by the input handshake; CTS does not hold output back.
  // Wine keeps a port's line settings in termios, where the one flag CRTSCTS
  // stands for RTS/CTS flow control both ways and DTR has no handshake mode:
  // it reads that flag back as RTS and DTR "enabled" with CTS output flow.
  // Under Wine those three fields are checked against what Wine makes of the
  // request (scripts/windows.sh reads the termios flags themselves back); on
  // Windows against the request itself.
  struct Handshake {
    DWORD rtsControl, dtrControl, outxCtsFlow;
  };
  const Handshake windows{RTS_CONTROL_HANDSHAKE, DTR_CONTROL_HANDSHAKE, 0};
  const Handshake wine{RTS_CONTROL_ENABLE, DTR_CONTROL_ENABLE, 1};
  const Handshake& expected = RunningUnderWine() ? wine : windows;
  if (RunningUnderWine())
    std::printf("note: Wine cannot hold the DTR/RTS input handshake of a DCB (termios CRTSCTS only); "
                "fRtsControl, fDtrControl and fOutxCtsFlow checked against Wine's reading of it\n");
  EXPECT_EQ(dcb.fRtsControl, expected.rtsControl);
  EXPECT_EQ(dcb.fDtrControl, expected.dtrControl);
  EXPECT_EQ(dcb.fOutxCtsFlow, expected.outxCtsFlow);
}

TEST(ComPort, SecondOpenIsRefusedWhileTheFirstHoldsThePort) {
  if (RunningUnderWine())
    GTEST_SKIP() << "Wine does not enforce share mode 0 on a serial device: a second open succeeds";
  CaptureSink console;
  Serial first{PortSettings{}};
  ASSERT_TRUE(first.IsOpen()) << console.text_;
  Serial second{PortSettings{}};
  EXPECT_TRUE(second.IsOpenFailed());
  EXPECT_EQ(console.text_, "ERROR: Could not open COM1 (char *), " + std::to_string(ERROR_ACCESS_DENIED) + "\r\n");
}

TEST(ComPort, ReadWithNothingReceivedReturnsAtOnce) {
  CaptureSink console;
  Serial serial{PortSettings{}};
  ASSERT_TRUE(serial.IsOpen()) << console.text_;
  char buffer[64];
  ULONGLONG start = GetTickCount64();
  EXPECT_EQ(serial.ReadAvailable(buffer, sizeof buffer), 0);
  EXPECT_EQ(serial.QueuedInput(), 0);
  EXPECT_LT(GetTickCount64() - start, 1000u);
}

// The meter on the line (the bench's) answers the identification query,
// written and read through WriteFile, ClearCommError and ReadFile.
TEST(ComPort, MeterIdentifiesItselfThroughThePort) {
  CaptureSink console;
  Meter meter;
  ASSERT_EQ(meter.Connect(), 0) << console.text_;
  EXPECT_STREQ(meter.Identity(), "HEWLETT-PACKARD,34401A,0,11-5-2\r\n");
  meter.Disconnect();
}

// Run by the harness with no COM1 on the machine. Windows refuses the open
// (ERROR_FILE_NOT_FOUND). Wine opens a COM name that maps to no device all the
// same, with a handle that is no serial port: there the test checks the next
// refusal instead, the time-outs, after which the port is closed again.
TEST(ComPortMissing, OpenFailurePrintsTheSystemCode) {
  CaptureSink console;
  const bool wine = RunningUnderWine();
  if (wine) std::printf("note: Wine opens COM1 without a device behind it; checking the time-out refusal\n");
  {
    Serial serial{PortSettings{}};
    EXPECT_EQ(serial.IsOpenFailed(), !wine);
    EXPECT_FALSE(serial.IsOpen());
    char buffer[8];
    EXPECT_EQ(serial.ReadAvailable(buffer, sizeof buffer), -1);
    EXPECT_EQ(serial.QueuedInput(), 0);
  }  // destroying it closes nothing twice
  EXPECT_EQ(console.text_, wine ? "ERROR: Could not set com port time-outs"
                                : "ERROR: Could not open COM1 (char *), 2\r\n");
  if (!wine) {
    Meter meter;
    EXPECT_EQ(meter.Connect(), kMeterPortFailed);
  }
}

}  // namespace
