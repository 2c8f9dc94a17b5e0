/*
 * Program entry: runs the start-up sequence with the window runner.
 */
#include "main/entry.hpp"
#include "main/window.hpp"

int main() { return pilsar::main::run(pilsar::main::window_runner()); }
