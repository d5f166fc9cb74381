/*
 * Hands the command line to program_main; if that returns, the status is 0.
 */
#include "control/program.h"

int main(int argc, char** argv) { nubis::program_main(argc, argv); }
