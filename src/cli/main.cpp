// The talvex executable: hands the argument vector to the command dispatch.
#include "cli/dispatch.h"

int main(int argc, char** argv) { return talvex::cli::run(argc, argv); }
