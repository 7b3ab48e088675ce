// The command line: start (s, also the default) and version (v), with help texts.
#pragma once

#include <string>
#include <vector>

namespace tamberg::main {

enum class CliAction { Start, Version, PrintedHelp };

// Decides what the arguments (program name first) ask for; help texts are appended to `out`.
CliAction parse_command_line(const std::vector<std::string>& args, std::string& out);

// The executable's entry: runs the chosen command; the start command never returns.
int run_cli(int argc, char** argv);

}  // namespace tamberg::main
