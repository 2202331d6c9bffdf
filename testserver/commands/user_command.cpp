// tktest-server user add NAME: adds (or replaces) a dashboard user in the
// users file, the password read from the terminal without echo, or as the
// first line of the standard input when that is not a terminal.
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "testserver/commands/command.h"
#include "testserver/dashboard/dashboard_access.h"

namespace {

bool ReadLine(std::string* line) {
  line->clear();
  if (!std::getline(std::cin, *line)) return false;
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return true;
}

// The password from the terminal (asked twice, not echoed) or from stdin.
bool ReadPassword(std::string* password, std::string* error) {
  if (!isatty(STDIN_FILENO)) {
    if (!ReadLine(password)) return *error = "no password on the standard input", false;
    return true;
  }
  termios saved{};
  tcgetattr(STDIN_FILENO, &saved);
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  std::string again;
  fprintf(stderr, "Password: ");
  bool ok = ReadLine(password);
  fprintf(stderr, "\nAgain: ");
  ok = ok && ReadLine(&again);
  fprintf(stderr, "\n");
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  if (!ok) return *error = "no password given", false;
  if (again != *password) return *error = "the two passwords differ", false;
  return true;
}

}  // namespace

void AddUserCommand(CLI::App& app, int* exitCode) {
  auto name = std::make_shared<std::string>();
  auto file = std::make_shared<std::string>("tktest-users");
  CLI::App* user = app.add_subcommand("user", "the dashboard's users");
  user->require_subcommand(1);
  CLI::App* add = user->add_subcommand("add", "add a user, or give one a new password (read from the terminal or stdin)");
  add->add_option("NAME", *name, "the user's name: letters, digits, '.', '_', '-'")->required();
  add->add_option("--users", *file, "the users file (default tktest-users; serve --users reads it)");
  add->callback([name, file, exitCode] {
    std::string password, error;
    if (!ReadPassword(&password, &error) || !DashboardUsers::Add(*file, *name, password, &error)) {
      fprintf(stderr, "tktest-server: user add: %s\n", error.c_str());
      *exitCode = 1;
      return;
    }
    printf("user %s written to %s\n", name->c_str(), file->c_str());
    *exitCode = 0;
  });
}
