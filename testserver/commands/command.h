// The commands of tktest-server. Each file adds its subcommands with their
// own options to the program's CLI11 app; a subcommand's callback runs it
// and leaves the program's exit code in *exitCode (0 done, 1 failed,
// 2 wrong use).
#pragma once
#include <CLI/CLI.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "testserver/store/store.h"
#include "testserver/vocabulary/hex_text.h"
#include "testserver/vocabulary/records.h"

// The whole program: parses the command line and runs the subcommand; its
// exit code.
int TkTestServerMain(int argc, char** argv);

void AddServeCommand(CLI::App& app, int* exitCode);
void AddDeviceCommands(CLI::App& app, int* exitCode);  // devices, show
void AddRunCommands(CLI::App& app, int* exitCode);     // runs, run
void AddExportCommand(CLI::App& app, int* exitCode);
void AddYieldCommand(CLI::App& app, int* exitCode);
void AddUploadCommands(CLI::App& app, int* exitCode);  // upload, import

constexpr const char* kDefaultDb = "tktest-server.db";

// The store of a query command: it must exist already (a query never
// creates one). Null after a message on stderr.
std::unique_ptr<Store> OpenExistingStore(const std::string& db);
// Why the store's last call failed, as one line safe to show.
std::string StoreCause(Store& store);
// After a query failed: "tktest-server: cannot read WHAT of DB: CAUSE" on
// stderr. Returns 1, the exit code.
int ReadFailed(Store& store, const std::string& what, const std::string& db);
// A device identifier in decimal or 0x hexadecimal; 0 is a device too.
bool ParseDeviceId(const std::string& text, uint64_t* id);
// A station number as the login line carries it: eight hex digits (or
// fewer, or 0x-prefixed).
bool ParseStationId(const std::string& text, uint32_t* id);
// An optional ISO 8601 date option; false after a message on stderr.
bool ParseDateOption(const std::string& name, const std::string& text, std::optional<TimeUs>* time);

// The options that select runs (runs, export, yield): --since, --until,
// --station, --device, as given ("" when not).
struct RunFilterOptions {
  std::string since, until, station, device;
};
// Fills the filter's window, station and device; false after a message on
// stderr (wrong use).
bool ParseRunFilter(const RunFilterOptions& options, RunFilter* filter);
