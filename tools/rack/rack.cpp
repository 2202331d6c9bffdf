/*
 * Runs one station process per fixture and shows them all live. For each run a reader thread
 * pushes output chunks, and finally one exit event, into events_ under lock_ and wakes the main
 * thread; an input thread pushes commands the same way. Only the main thread, inside Pump, drains
 * both queues, writes the console logs, feeds each fixture's ConsoleState and decides how a run
 * ended. On a terminal the block of lines is redrawn in place; elsewhere one line is printed per
 * change. Stop signals are counted by rack_terminal: the first stops every station and a later one
 * kills them.
 */
#include "utf8_path.h"
#include "rack.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>

#include "rack_terminal.h"

namespace fs = std::filesystem;

namespace {

// Fixture i gets the i-th character as its key: 1 to 9 first, then the letters.
constexpr const char* kKeys = "123456789abcdefghijklmnopqrstuvwxyz";
constexpr size_t kReadBytes = 4096;
// Commands from a file or pipe: a line longer than this is cut.
constexpr size_t kMaxCommand = 256;

// Only differences of this clock are used, for elapsed times and the redraw limit.
double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The log's name: the run's start, UTC to the millisecond.
std::string LogName() {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  long millis = long(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm utc{};
#ifdef _WIN32
  gmtime_s(&utc, &seconds);
#else
  gmtime_r(&seconds, &utc);
#endif
  char text[64];
  snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02d%03ldZ.log", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
           utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
  return text;
}

}  // namespace

Rack::Rack(RackFile file, std::string station, bool timing) : station_(std::move(station)), timing_(timing) {
  for (size_t i = 0; i < file.fixtures.size(); ++i) {
    auto fixture = std::make_unique<Fixture>();
    fixture->config = std::move(file.fixtures[i]);
    fixture->key = kKeys[i];
    // The widest name in columns, so every live line puts its state in the same column.
    nameWidth_ = std::max(nameWidth_, TextColumns(fixture->config.name));
    fixtures_.push_back(std::move(fixture));
  }
  // Decided once: it chooses between in-place redraws and one printed line per change for the
  // whole run.
  terminal_ = rack_terminal::OutputIsTerminal();
  rack_terminal::PrepareOutput();
}

Rack::~Rack() {
  // Every reader ends with its station; the stations were waited for.
  for (auto& fixture : fixtures_) {
    if (fixture->reader.joinable()) fixture->reader.join();
    // A log left open, e.g. by a run whose exit was never handled, is closed here.
    if (fixture->log != nullptr) fclose(fixture->log);
  }
}

// All state from the previous run is reset before anything can fail, so a failed start shows its
// own reason and not the old one.
void Rack::Start(size_t index) {
  Fixture& f = *fixtures_[index];
  if (f.state == FixtureState::kRunning) return;  // never a second run on a fixture
  // Once a stop signal has come, no new run is started.
  if (rack_terminal::StopCount() > 0) return;
  if (f.reader.joinable()) f.reader.join();
  if (f.log != nullptr) fclose(f.log);
  f.log = nullptr;
  f.console = ConsoleState();
  f.failure.clear();
  f.last.clear();
  f.stopRequested = false;
  f.ran = true;
  // Set even when the start fails below, so the elapsed time and summary still appear for that
  // fixture.
  f.started = Now();
  f.ended = -1;
  f.cpuSeconds = -1;
  std::error_code ec;
  // The working folder holds the station's files: it is never made here.
  if (!fs::is_directory(PathFromUtf8(f.config.folder), ec)) {
    f.state = FixtureState::kFailed;
    f.ended = Now();
    f.failure = f.last = "no working folder " + f.config.folder;
    return;
  }
  // One log per run, in the fixture's folder under "console". A log that cannot be opened is
  // reported, and the station still runs.
  fs::path logFolder = PathFromUtf8(f.config.folder) / "console";
  fs::create_directories(logFolder, ec);
  fs::path logPath = logFolder / LogName();
  f.log = fopen(logPath.string().c_str(), "wb");
  if (f.log == nullptr) Message(f.config.name + ": cannot write the console log " + Utf8FromPath(logPath));
  f.process = std::make_unique<StationProcess>();
  std::string error;
  if (!f.process->Start(station_, f.config.folder, f.config.settings, &error)) {
    f.state = FixtureState::kFailed;
    f.ended = Now();
    f.failure = f.last = error;
    f.process.reset();
    return;
  }
  f.state = FixtureState::kRunning;
  // The reader uses a raw pointer: f.process is reset only after the exit event, which is the
  // thread's last act and is followed by a join.
  StationProcess* process = f.process.get();
  f.reader = std::thread([this, index, process] {
    std::string buffer(kReadBytes, '\0');
    for (;;) {
      long got = process->Read(buffer.data(), buffer.size());
      // A read of 0 or less ends the output; the thread then waits for the exit and posts it,
      // stamped with the moment it happened.
      if (got <= 0) break;
      std::lock_guard<std::mutex> guard(lock_);
      events_.push_back(Event{index, false, buffer.substr(0, size_t(got)), {}});
      wake_.notify_one();
    }
    StationExit exit = process->Wait();
    double at = Now();
    std::lock_guard<std::mutex> guard(lock_);
    events_.push_back(Event{index, true, {}, exit, at});
    wake_.notify_one();
  });
}

void Rack::StartAll() {
  for (size_t i = 0; i < fixtures_.size(); ++i)
    if (fixtures_[i]->state != FixtureState::kRunning) Start(i);
}

// stopRequested lets Handle report the exit as stopped rather than failed.
void Rack::StopAll() {
  for (auto& f : fixtures_)
    if (f->state == FixtureState::kRunning) {
      f->stopRequested = true;
      f->process->Stop();
    }
}

void Rack::KillAll() {
  for (auto& f : fixtures_)
    if (f->state == FixtureState::kRunning) {
      f->stopRequested = true;
      f->process->Kill();
    }
}

bool Rack::AnyRunning() const {
  for (const auto& f : fixtures_)
    if (f->state == FixtureState::kRunning) return true;
  return false;
}

// An empty command (Enter) or "all" starts every idle fixture; otherwise a key or a full name
// picks one. For a fixture that is running, only the message results, because Start returns at
// once.
void Rack::Command(const std::string& command) {
  if (command.empty() || command == "all") {
    StartAll();
    return;
  }
  for (size_t i = 0; i < fixtures_.size(); ++i)
    if (command == std::string(1, fixtures_[i]->key) || command == fixtures_[i]->config.name) {
      if (fixtures_[i]->state == FixtureState::kRunning) Message(fixtures_[i]->config.name + " is running");
      Start(i);
      return;
    }
  Message("no fixture '" + command + "'");
}

void Rack::Handle(Event& event) {
  Fixture& f = *fixtures_[event.fixture];
  if (!event.exited) {
    if (f.log != nullptr) {
      size_t written = fwrite(event.bytes.data(), 1, event.bytes.size(), f.log);
      // After a short write or a failed flush the log is closed, so the message comes only once.
      if (written != event.bytes.size() || fflush(f.log) != 0) {
        // A full disk: said once; the run itself goes on.
        Message(f.config.name + ": the console log could not be written whole");
        fclose(f.log);
        f.log = nullptr;
      }
    }
    // Fed a line at a time: off a terminal every change gets its line, also
    // when several reports of the station arrive in one read.
    std::string_view bytes(event.bytes);
    while (!bytes.empty()) {
      size_t end = bytes.find('\n');
      // The '\n' is included in the piece, so Feed ends the line within this piece.
      size_t take = end == std::string_view::npos ? bytes.size() : end + 1;
      unsigned before = f.console.Version();
      f.console.Feed(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (!terminal_ && f.console.Version() != before) Show(false);
    }
    return;
  }
  // The exit event is the reader's last push, so this join returns promptly.
  if (f.reader.joinable()) f.reader.join();
  if (f.log != nullptr) fclose(f.log);
  f.log = nullptr;
  f.ended = event.at;
  f.cpuSeconds = event.exit.cpuSeconds;
  const StationExit& exit = event.exit;
  std::string where = f.console.CurrentRow().empty() ? "" : " during " + f.console.CurrentRow();
  // A run counts as stopped only when a stop was asked for and the exit looks like one. It passes
  // only on a clean exit with "** Passed **" as the overall result. Anything else fails: an
  // abnormal exit gives its own description; otherwise the first failing row is used, or e.g.
  // "overall ** Failed **" when no row failed.
  if (f.stopRequested && (exit.Stopped() || exit.signaled)) {
    f.state = FixtureState::kStopped;
    f.last = "stopped (" + exit.Describe() + ")" + where;
  } else if (!exit.signaled && exit.code == 0 && f.console.Overall() == "** Passed **") {
    f.state = FixtureState::kPassed;
  } else {
    f.state = FixtureState::kFailed;
    if (exit.signaled || exit.code != 0)
      f.failure = f.last = "station ended by " + exit.Describe() + where;
    else
      f.failure = f.console.FirstFailure().empty() ? "overall " + f.console.Overall() : f.console.FirstFailure();
  }
  f.process.reset();
}

// The queues are swapped out under the lock and handled outside it, so the readers never wait on
// the display. Events are handled before commands, so a start that follows an exit sees the
// fixture as ended.
void Rack::Pump(int ms) {
  std::deque<Event> events;
  std::deque<std::string> commands;
  {
    std::unique_lock<std::mutex> guard(lock_);
    wake_.wait_for(guard, std::chrono::milliseconds(ms), [this] { return !events_.empty() || !commands_.empty(); });
    events.swap(events_);
    commands.swap(commands_);
    inputEnded_ = inputEof_;
  }
  for (Event& event : events) {
    Handle(event);
    // Not on a terminal every change gets its line, also within one batch.
    if (!terminal_) Show(false);
  }
  int stops = rack_terminal::StopCount();
  // The first new stop asks the stations to stop; any later one kills those still running.
  if (stops > stopsSeen_) {
    if (stopsSeen_ == 0) {
      StopAll();
      if (AnyRunning()) Message("stopping: waiting for the stations to end (again to kill them)");
    } else {
      KillAll();
      Message("killing the stations");
    }
    stopsSeen_ = stops;
  }
  for (const std::string& command : commands) Command(command);
  Show(!events.empty() || !commands.empty());
}

// Elapsed time is measured up to the end of the run if it has ended, otherwise up to now; a
// fixture never started stays at -1. f.last, set when a run fails or is stopped, hides the
// console's last result.
FixtureView Rack::View(const Fixture& f, double now) const {
  FixtureView view;
  view.key = f.key;
  view.name = f.config.name;
  view.nameWidth = nameWidth_;
  view.state = f.state;
  view.row = f.console.CurrentRow();
  view.position = f.console.CurrentPosition();
  view.rows = f.console.RowCount();
  if (f.started >= 0) view.elapsedSeconds = long((f.ended >= 0 ? f.ended : now) - f.started);
  view.serial = f.console.Serial();
  view.last = f.last.empty() ? f.console.LastResult() : f.last;
  view.failure = f.failure;
  return view;
}

// On a terminal the text waits for the next redraw, in the bottom line.
void Rack::Message(const std::string& text) {
  message_ = text;
  if (!terminal_) printf("rack: %s\n", text.c_str());
  fflush(stdout);
}

void Rack::Show(bool force) {
  double now = Now();
  if (!terminal_) {
    // One line per change of a fixture (state, row, serial, last result).
    for (auto& f : fixtures_) {
      // A fixture is printed again only when its console version or its state has changed since it
      // was last printed.
      if (f->console.Version() == f->shown && f->state == f->shownState) continue;
      f->shown = f->console.Version();
      f->shownState = f->state;
      printf("%s\n", LiveLine(View(*f, now), 0).c_str());
    }
    fflush(stdout);
    return;
  }
  // Unforced redraws come at most once a second.
  if (!force && now - lastDraw_ < 1.0) return;
  lastDraw_ = now;
  // One column short of the width, so that no line wraps and breaks the redraw.
  size_t width = size_t(std::max(rack_terminal::Width(), 2));
  std::string screen;
  // Moves up over the previous block: the header, one line per fixture and the message line.
  if (drawn_) screen += "\x1b[" + std::to_string(fixtures_.size() + 2) + "A";
  auto line = [&](const std::string& text) { screen += "\r\x1b[2K" + CutToColumns(text, width - 1) + "\n"; };
  if (once_)
    line("tktest-rack: every fixture once; Ctrl-C stops them");
  else
    line(std::string("tktest-rack: key ") + fixtures_.front()->key +
         (fixtures_.size() > 1 ? std::string("-") + fixtures_.back()->key : "") +
         " starts a fixture, Enter all; Ctrl-C stops");
  for (auto& f : fixtures_) line(LiveLine(View(*f, now), width - 1));
  line(message_);
  drawn_ = true;
  fwrite(screen.data(), 1, screen.size(), stdout);
  fflush(stdout);
}

// The summary lists only fixtures that were started, and returns 1 when any of them did not pass.
int Rack::Finish(bool summary) {
  Show(true);
  bool failed = false;
  if (summary) {
    double now = Now();
    for (auto& f : fixtures_) {
      if (!f->ran) continue;
      std::string line = SummaryLine(View(*f, now));
      if (timing_ && f->ended >= 0) {
        char times[96];
        snprintf(times, sizeof times, " (wall %.3f s, station CPU %.3f s)", f->ended - f->started,
                 std::max(f->cpuSeconds, 0.0));
        line += times;
      }
      printf("%s\n", line.c_str());
      failed = failed || f->state != FixtureState::kPassed;
    }
  }
  fflush(stdout);
  rack_terminal::Restore();
  if (rack_terminal::StopCount() > 0) rack_terminal::EndAsStopped(rack_terminal::StopSignal());
  return failed ? 1 : 0;
}

// In key mode every byte is a command, and Enter is the empty one (all fixtures). Otherwise input
// is split into lines, a trailing '\r' is dropped and each line is cut to kMaxCommand. Bytes after
// the last '\n' are dropped at the end of input.
void Rack::StartInput(bool keys) {
  std::thread([this, keys] {
    std::string line;
    char buffer[256];
    for (;;) {
      long got = rack_terminal::ReadInput(buffer, sizeof buffer);
      if (got <= 0) break;
      std::lock_guard<std::mutex> guard(lock_);
      for (long i = 0; i < got; ++i) {
        char c = buffer[i];
        if (keys) {
          commands_.push_back(c == '\r' || c == '\n' ? std::string() : std::string(1, c));
        } else if (c == '\n') {
          if (!line.empty() && line.back() == '\r') line.pop_back();
          commands_.push_back(line);
          line.clear();
        } else if (line.size() < kMaxCommand) {
          line.push_back(c);
        }
      }
      wake_.notify_one();
    }
    std::lock_guard<std::mutex> guard(lock_);
    // Pump copies this into inputEnded_, which lets RunInteractive finish once the requested runs
    // have ended.
    inputEof_ = true;
    wake_.notify_one();
  }).detach();
}

int Rack::RunOnce() {
  once_ = true;
  rack_terminal::InstallStopHandlers();
  Show(true);
  StartAll();
  // Drawn again after the start, so fixtures that failed to start are shown at once.
  Show(true);
  while (AnyRunning()) Pump(250);
  return Finish(true);
}

int Rack::RunInteractive() {
  rack_terminal::InstallStopHandlers();
  bool keys = rack_terminal::InputIsTerminal();
  if (keys) rack_terminal::EnterKeyMode();
  StartInput(keys);
  Show(true);
  for (;;) {
    Pump(250);
    // The loop ends only when nothing is running, after a stop signal or after the end of piped
    // input.
    if (rack_terminal::StopCount() > 0 && !AnyRunning()) break;
    // Input from a file or pipe has ended: finish the runs it asked for.
    if (inputEnded_ && !AnyRunning()) break;
  }
  return Finish(true);
}
