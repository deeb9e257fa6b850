// `zelsv serve`: its options and usage, the start (the pages' folder, the
// data folder from ZELSV_DATA, the descriptor limit, a check that the pages'
// components can be made), the page host and HTTP server it runs, and the
// stop on a signal.
#pragma once

#include <string>
#include <vector>

// The "pages" folder beside the program.
std::string DefaultPagesDir();

// `zelsv serve [--listen HOST:PORT] [--pages DIR] | --help`: serves until
// SIGINT, SIGTERM or SIGHUP. ZELSV_DATA (the shipped pages' data folder,
// default "data" under the current folder), read once at the start, is made
// absolute and handed to the page host. Returns the exit code.
int ServeCommand(const std::vector<std::string>& args);
