#include "platform/entry.h"

// The command line is ignored.
int main() { return run(); }
