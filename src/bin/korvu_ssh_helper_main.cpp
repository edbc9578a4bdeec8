/*
 * Process entry point; the result of run_helper_program becomes the exit status.
 */
#include "helper/helper_main.hpp"

int main(int argc, char** argv) { return korvu::helper::run_helper_program(argc, argv); }
