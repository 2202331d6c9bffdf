// The rack: one station program per fixture, run when asked, shown live.
//
// Reader threads (one per running station) read each console as the
// station writes it and hand it to the main thread, which keeps the logs,
// the fixtures' states and the display; a key thread reads the operator's
// commands. Stop requests (Ctrl-C, SIGTERM) stop every running station
// through its own stop handling and wait for it.
#pragma once
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console_state.h"
#include "fixture_line.h"
#include "rack_file.h"
#include "station_process.h"

class Rack {
 public:
  // timing: each summary line also gives the run's wall and processor time.
  Rack(RackFile file, std::string station, bool timing = false);
  ~Rack();
  // Starts every fixture once, waits, prints the summary. Exit code: 0 all
  // passed, 1 any failed; a stop request ends the program as the signal does.
  int RunOnce();
  // Runs fixtures as the operator asks: its key (1-9, a-z) one fixture,
  // Enter every idle one. With input from a file or pipe each line is a
  // key, a fixture's name, "all" or empty (all); at its end the rack waits
  // for the running stations and ends as RunOnce does.
  int RunInteractive();

 private:
  struct Fixture {
    RackFixture config;
    char key = ' ';
    FixtureState state = FixtureState::kIdle;
    std::unique_ptr<StationProcess> process;
    std::thread reader;
    ConsoleState console;
    FILE* log = nullptr;
    double started = -1, ended = -1;
    bool stopRequested = false;
    std::string failure, last;
    unsigned shown = ~0u;           // console version last printed (not a terminal)
    FixtureState shownState = FixtureState::kIdle;
    bool ran = false;
    double cpuSeconds = -1;
  };
  struct Event {
    size_t fixture;
    bool exited = false;
    std::string bytes;
    StationExit exit;
    double at = 0;  // when the station ended
  };

  void Start(size_t index);
  void StartAll();
  void StopAll();
  void KillAll();
  void Command(const std::string& command);
  bool AnyRunning() const;
  // Waits up to `ms` for events and handles them; also the stop requests.
  void Pump(int ms);
  void Handle(Event& event);
  void Show(bool force);
  void Message(const std::string& text);
  int Finish(bool summary);
  FixtureView View(const Fixture& fixture, double now) const;
  void StartInput(bool keys);

  std::vector<std::unique_ptr<Fixture>> fixtures_;
  std::string station_;
  size_t nameWidth_ = 0;
  bool terminal_ = false;
  bool once_ = false;
  bool timing_ = false;
  bool drawn_ = false;
  std::string message_;
  double lastDraw_ = 0;
  int stopsSeen_ = 0;
  bool inputEnded_ = false;

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<Event> events_;
  std::deque<std::string> commands_;
  bool inputEof_ = false;
};
