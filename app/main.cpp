// The executable: everything lives in the libraries. The command dispatcher
// is handed to the start-up sequence from here because the command layer
// sits above the shell.

#include "commands/dispatcher.hpp"
#include "shell/run.hpp"

int main(int argc, char** argv) { zolmi::run(argc, argv, zolmi::commands::invoke_handler); }
