// The program's command line: one subcommand of the ones below.
#include <CLI/CLI.hpp>

#include "testserver/commands/command.h"

int TkTestServerMain(int argc, char** argv) {
  CLI::App app{"tktest-server: our test server for the stations, and queries on its store"};
  // Exactly one subcommand must be given; none, or more than one, is a ParseError and exits with
  // 2.
  app.require_subcommand(1);
  // Each Add function hands this variable's address to its callbacks, and the chosen one writes it
  // during app.parse.
  int exitCode = 0;
  AddServeCommand(app, &exitCode);
  AddDeviceCommands(app, &exitCode);
  AddRunCommands(app, &exitCode);
  AddExportCommand(app, &exitCode);
  AddYieldCommand(app, &exitCode);
  AddUserCommand(app, &exitCode);
  AddUploadCommands(app, &exitCode);
  AddCopyCommand(app, &exitCode);
  AddBackupCommands(app, &exitCode);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    // Help is printed by app.exit, and the code it returns is passed on as it is.
    return app.exit(help);
  } catch (const CLI::ParseError& error) {
    app.exit(error);
    return 2;  // wrong use
  }
  return exitCode;
}
