/*
 * Runs the shell with default options; run never returns here.
 */
#include "shell/lifecycle.h"

int main() { shell::run(); }
