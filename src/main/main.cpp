#include <signal.h>

#include "main/cli.hpp"

int main(int argc, char** argv) {
    // A closed standard error (a log reader that went away) must fail the write, not end the
    // agent; sockets then report EPIPE as the error it is. Child processes get the default back.
    ::signal(SIGPIPE, SIG_IGN);
    return tamberg::main::run_cli(argc, argv);
}
