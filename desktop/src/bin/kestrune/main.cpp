// kestrune: the AI subsystem, a subsystem program of the desktop. Standard
// output carries its protocol events, standard input the supervisor's
// control lines and routed messages, standard error its log.

#include "desktop/src/bin/kestrune/run.hpp"

int main(int argc, char** argv) { return quovanta::kestrune::main(argc, argv); }
