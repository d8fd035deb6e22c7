/*
 * Runs run_diagnosis through run_process and exits with what that returns.
 */
#include "diagnose/diagnose.h"
#include "main/cli.h"

int main(int argc, char** argv) { return collect::run_process(argc, argv, collect::run_diagnosis); }
