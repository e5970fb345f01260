#pragma once

#include "server_options.h"

#include <atomic>
#include <iosfwd>
#include <string>
#include <vector>

// The models subcommands on the data folder the service uses:
//   list               the known models with their size and memory need, which are installed, and the
//                      one recommended for this machine;
//   pull NAME          downloads a model into models/, checked against its SHA-1; an interrupted download
//                      is resumed by the next pull. `cancel` becoming true (Ctrl+C) stops it and keeps
//                      what arrived.
// `source` is the folder the files are fetched from; empty: the published one. Prints to `out` (the
// result) and `err` (progress and failures); returns the exit status: 0 done, 1 failed, 2 wrong usage,
// 130 cancelled.
int run_models(const ServerOptions& options, const std::vector<std::string>& args, const std::string& source,
               const std::atomic<bool>& cancel, std::ostream& out, std::ostream& err);
