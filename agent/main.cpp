/*
 * Hands the command line to cadmeterMain and returns its result as exit status.
 */
#include "Cadmeter.h"

int main(int argc, char **argv) { return cadmeterMain(argc, argv); }
