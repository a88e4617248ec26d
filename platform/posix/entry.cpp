#include "app/run.h"

// The command line is ignored.
int main() { return run(); }
