/*
 * Hands the arguments to ozarn::run and returns its exit status.
 */
#include "cli/cli.h"

int main(int argc, char** argv) { return ozarn::run(argc, argv); }
