/*
 * Hands the command line to RunQuillon and exits with its result, so on POSIX systems -1 reaches
 * the shell as 255.
 */
#include "app/Startup.h"

int main(int argc, char** argv) { return RunQuillon(argc, argv); }
