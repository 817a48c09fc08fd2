// The executable: everything lives in the library.

#include "shell/run.hpp"

int main(int argc, char** argv) { zolmi::run(argc, argv); }
