/*
 * Turns the command-line arguments into one of three actions and carries it out: print help, print
 * the version, or start the runtime. The commands table drives both the matching of the first
 * argument, by name or alias, and the listing in the general help. parse_command_line only decides
 * and fills `out`; run_cli does the writing and the starting.
 */
#include "main/cli.hpp"

#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "build_config.hpp"
#include "main/runtime.hpp"
#include "parts/constants.hpp"

namespace tamberg::main {
namespace {

struct Command {
    std::string_view name;
    std::string_view alias;
    std::string_view description;
};

constexpr Command commands[] = {
    {"start", "s", "Starts the agent"},
    {"version", "v", "Returns the current version"},
};

bool is_help_flag(std::string_view a) { return a == "-h" || a == "--help"; }

std::string app_help() {
    std::string out = fmt::format("Name:\n\t{}\n\nAuthor:\n\t{}\n\nDescription:\n\t{}\n\nFlags:\n\t-h, --help : Show help\n\nCommands:\n",
                                  parts::constants::application_name, build::author,
                                  parts::constants::application_description);
    for (const auto& c : commands) out += fmt::format("\t{} [{}] : {}\n", c.name, c.alias, c.description);
    return out;
}

std::string command_help(const Command& c) {
    return fmt::format("Name:\n\t{}\n\nAlias:\n\t{}\n\nDescription:\n\t{}\n\nFlags:\n\t-h, --help : Show help\n",
                       c.name, c.alias, c.description);
}

}  // namespace

CliAction parse_command_line(const std::vector<std::string>& args, std::string& out) {
    // Only the first argument after the program name can pick a command. A help flag anywhere
    // after it then asks for that command's help, so "v -h" prints the version command's help.
    if (args.size() > 1) {
        for (const auto& c : commands) {
            if (args[1] == c.name || args[1] == c.alias) {
                for (size_t i = 2; i < args.size(); ++i) {
                    if (is_help_flag(args[i])) {
                        out += command_help(c);
                        return CliAction::PrintedHelp;
                    }
                }
                return c.name == "version" ? CliAction::Version : CliAction::Start;
            }
        }
    }
    // No command matched, whether the first argument is an unknown word or a flag. A help flag
    // anywhere gives the general help, so "-h" and "foo --help" both land here; anything else
    // starts the agent.
    for (size_t i = 1; i < args.size(); ++i) {
        if (is_help_flag(args[i])) {
            out += app_help();
            return CliAction::PrintedHelp;
        }
    }
    return CliAction::Start;
}

int run_cli(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    std::string out;
    switch (parse_command_line(args, out)) {
        case CliAction::PrintedHelp:
            std::fwrite(out.data(), 1, out.size(), stdout);
            return 0;
        case CliAction::Version:
            std::fputs(fmt::format("{}\n", parts::constants::agent_version).c_str(), stdout);
            return 0;
        case CliAction::Start:
            return start_main_runtime();
    }
    // Reached only with a value outside the three enumerators.
    return 0;
}

}  // namespace tamberg::main
