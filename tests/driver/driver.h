// tarvo_driver: a test-only command-line window on the core, so that the
// Python tests can compare units (tokenizer, vectorizer, decoder, trees, ...)
// with scikit-learn, XGBoost and msgpack without adding names to the module.
//
// Each subcommand lives in its own cmd_*.cpp and registers itself with
// TARVO_DRIVER_COMMAND(name, function). A command gets its arguments (after
// the subcommand name), reads stdin / files as it documents, writes its
// result to stdout and returns the process exit code.
#pragma once

#include <string>
#include <vector>

namespace tarvo::driver {

using CommandFn = int (*)(const std::vector<std::string>& args);

bool register_command(const char* name, CommandFn fn, const char* usage);

std::string read_all_stdin();
std::string read_file(const std::string& path);  // exits with status 2 on failure

}  // namespace tarvo::driver

#define TARVO_DRIVER_COMMAND(name, fn, usage) \
  static const bool tarvo_driver_registered_##fn = ::tarvo::driver::register_command(name, fn, usage)
