// vostrel: one session of the host's web terminal service in this terminal.
#include "terminal-client/src/program.hpp"

int main(int argc, char** argv) { return brenvik::main(argc, argv); }
