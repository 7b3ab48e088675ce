#include "main/cli.hpp"

int main(int argc, char** argv) { return tamberg::main::run_cli(argc, argv); }
