// krt: the service tool's actions from a shell or a script.
#include <iostream>
#include <unistd.h>

#include "cli/Cli.h"

int main(int argc, char** argv) {
    return krt::cli::RunCli(argc, argv, std::cout, std::cerr, ::isatty(STDERR_FILENO) != 0);
}
