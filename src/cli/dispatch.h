// Command dispatch: picks the sub-command from the first argument, prints the usage text and the
// version, and turns a sub-command's error into "error: <message>" and exit status 1.
#pragma once

namespace talvex::cli {

// Runs the program with its argument vector and returns the process exit status.
int run(int argc, char** argv);

}  // namespace talvex::cli
