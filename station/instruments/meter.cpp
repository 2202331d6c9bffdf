#include "instruments/meter.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "platform/console.h"

namespace {

const char* const kRangeLines[4] = {
    ":CONF:VOLT:DC 1.00E+1,1.00E-5;:VOLT:DC:NPLC 100.00;:DET:BAND 3;:ZERO:AUTO OFF;:INP:IMP:AUTO OFF;\n",
    ":CONF:VOLT:DC 1.00E+0,1.00E-6;:VOLT:DC:NPLC 100.00;:DET:BAND 3;:ZERO:AUTO OFF;:INP:IMP:AUTO OFF;\n",
    ":CONF:VOLT:DC 1.00E-1,1.00E-7;:VOLT:DC:NPLC 100.00;:DET:BAND 3;:ZERO:AUTO OFF;:INP:IMP:AUTO OFF;\n",
    ":CONF:VOLT:DC 1.00E-1,1.00E-7;:VOLT:DC:NPLC 100.00;:DET:BAND 3;:ZERO:AUTO OFF;:INP:IMP:AUTO OFF;\n",
};

// One field of a reply: 15 characters forming a complete decimal number, as
// the instrument prints it (+7.99912345E+00). Text that stops early, or that
// strtod would read in another form (inf, nan, hexadecimal), is refused.
bool ParseField(const char* field, double* value) {
  char scratch[20];
  std::memcpy(scratch, field, kMeterFieldBytes - 1);
  scratch[kMeterFieldBytes - 1] = '\0';
  for (int i = 0; i < kMeterFieldBytes - 1; ++i) {
    char c = scratch[i];
    if (!((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'E' || c == 'e')) return false;
  }
  char* end = nullptr;
  *value = std::strtod(scratch, &end);
  return end == scratch + (kMeterFieldBytes - 1);
}

}  // namespace

void Meter::Send(const char* text) { port->Write(text, std::strlen(text)); }

void Meter::ReadText(char* buffer, int capacity) {
  int n = port->ReadAvailable(buffer, capacity - 1);
  if (n >= 0) buffer[n] = '\0';  // a failed read leaves the text as it was
}

int Meter::Connect() {
  if (port) return 0;
  PortSettings settings;  // 9600 8N2, RTS/CTS handshake
  port = std::make_unique<Serial>(settings);
  if (port->IsOpenFailed()) return kMeterPortFailed;
  for (int attempt = 1;; ++attempt) {
    Send("SYST:LOC\n");
    SleepMs(500);
    Send("SYST:REM\n");
    SleepMs(200);
    Send("*RST\n");
    SleepMs(400);
    Send("*CLS\n");
    SleepMs(500);
    Send("*IDN?\n");
    SleepMs(500);
    ReadText(identity, sizeof identity);
    Send("CAL:STR?\n");
    SleepMs(500);
    ReadText(calString, sizeof calString);
    if (attempt >= 3 || std::strlen(identity) >= 10) break;
  }
  samplesPerRead = 1;
  configured = false;
  return std::strlen(identity) < 10 ? kMeterNotFound : 0;
}

void Meter::ConfigureRange(int index) {
  if (!port || port->IsOpenFailed()) return;
  // Indexes outside 0..3 have no line; nothing is sent for them.
  if (index < 0 || index > 3) return;
  Send(kRangeLines[index]);
  configured = true;
}

void Meter::SetNumSamples(int count) {
  if (!port || port->IsOpenFailed()) return;
  if (!configured) {
    ConsolePrint("Must config before setting number of samples");
    ExitProgram(1);
  }
  if (count > kMeterMaxSamples) {
    ConsolePrint("From SetNumSamples: Meter class only built to handle %d samples at a time.\r\n",
                 kMeterMaxSamples);
    count = kMeterMaxSamples;
  }
  // A count below 1 would make a reading complete on an empty queue.
  if (count < 1) count = 1;
  samplesPerRead = count;
  char line[64];
  FormatText(line, sizeof line, "Trig:Count %d\n", count);
  Send(line);
}

void Meter::StartReading() {
  readStartTime = NowSeconds();
  lastStored = 0;
  lastTimedOut = false;
  awaitingReply = false;
  if (!port || port->IsOpenFailed()) return;
  // Stale bytes (the rest of an abandoned answer, line noise) are dropped
  // before "READ?" goes out rather than after it, so that an instrument that
  // answers at once never has its answer thrown away.
  for (int i = 0; i < 16 && port->ReadAvailable(rxBuffer, sizeof rxBuffer - 1) > 0; ++i) {
  }
  std::memset(rxBuffer, 0, sizeof rxBuffer);
  rxCount = 0;
  Send("READ?\n");
  awaitingReply = true;
}

void Meter::AbandonReading() {
  if (!awaitingReply) return;
  awaitingReply = false;
  // Ctrl-C is the instrument's device clear on its serial line: it ends the
  // measurement in progress and clears the output not yet sent.
  if (port && !port->IsOpenFailed()) port->Write("\x03", 1);
}

void Meter::ReadSamples(double* values, bool& done) {
  bool overTime = NowSeconds() - readStartTime > kMeterReadLimitSeconds;
  if (overTime) done = true;
  bool complete = port && port->QueuedInput() >= samplesPerRead * kMeterFieldBytes && !port->IsOpenFailed();
  if (!complete) {
    if (overTime) {
      lastTimedOut = true;
      AbandonReading();
    }
    return;
  }
  int request = (samplesPerRead - rxCount / kMeterFieldBytes) * kMeterFieldBytes + 2;
  int room = static_cast<int>(sizeof rxBuffer) - rxCount;
  if (request > room) request = room;
  int got = port->ReadAvailable(rxBuffer + rxCount, request - 1);
  if (got < 0) got = 0;
  rxBuffer[rxCount + got] = '\0';
  // Only a whole, well-formed answer is a measurement: one field per
  // trigger, each a complete number followed by "," (CR after the last).
  // Line noise, a cut answer or an answer with another count would
  // otherwise turn into wrong values (text without a number reads as 0).
  int available = (rxCount + got) / kMeterFieldBytes;
  bool valid = available == samplesPerRead && available <= kMeterMaxSamples;
  double parsed[kMeterMaxSamples];
  for (int i = 0; valid && i < available; ++i) {
    const char* field = rxBuffer + kMeterFieldBytes * i;
    char separator = field[kMeterFieldBytes - 1];
    valid = ParseField(field, &parsed[i]) && separator == (i + 1 < available ? ',' : '\r');
  }
  if (valid) {
    for (int i = 0; i < available; ++i) values[i] = parsed[i];
    lastStored = available;
    lastTimedOut = false;
    awaitingReply = false;
  } else {
    lastStored = 0;
    lastTimedOut = false;
    AbandonReading();
  }
  rxCount = got;
  done = true;
}

int Meter::TakeReading(double* values) {
  for (int i = 0; i < samplesPerRead; ++i) values[i] = std::nan("");
  StartReading();
  bool done = false;
  for (;;) {
    ReadSamples(values, done);
    if (done) break;
    // One tick between polls: the station does not spin a core, and a virtual
    // clock moves so that the time limit is reached.
    SleepMs(1);
  }
  return lastStored;
}

void Meter::Disconnect() {
  if (!port || port->IsOpenFailed()) return;
  AbandonReading();  // a reading still out must not answer the next owner of the port
  Send("SYST:LOC\n");
  port.reset();
}
