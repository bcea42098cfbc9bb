/*
 * Runs one subcommand: registrations made during static initialisation fill a map keyed by name,
 * and main looks up argv[1] there, passes on the remaining arguments and returns the function's
 * result as the exit status.
 */
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>

#include "driver.h"

namespace tarvo::driver {

namespace {
struct Entry {
  CommandFn fn;
  const char* usage;
};
std::map<std::string, Entry>& registry() {
  // Built on the first call, so registrations from other files' static initialisers never meet an
  // unconstructed map.
  static std::map<std::string, Entry> commands;
  return commands;
}
}  // namespace

bool register_command(const char* name, CommandFn fn, const char* usage) {
  registry()[name] = Entry{fn, usage};
  return true;
}

std::string read_all_stdin() {
  std::ios::sync_with_stdio(false);
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "tarvo_driver: cannot read %s\n", path.c_str());
    std::exit(2);
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace tarvo::driver

int main(int argc, char** argv) {
  using namespace tarvo::driver;
  if (argc < 2 || !registry().count(argv[1])) {
    std::fprintf(stderr, "usage: tarvo_driver COMMAND [ARGS...]\ncommands:\n");
    for (const auto& [name, entry] : registry()) std::fprintf(stderr, "  %s %s\n", name.c_str(), entry.usage);
    return 2;
  }
  std::vector<std::string> args(argv + 2, argv + argc);
  // The count check above keeps operator[] from inserting an entry with a null function.
  return registry()[argv[1]].fn(args);
}
