#pragma once

#include <string>

// Creates a directory (and its parents) when missing; only a directory created here is made private
// (0700): an existing one keeps its mode, which may matter to others (/tmp's sticky bit). Throws
// UserError when it cannot be created.
void make_private_dir(const std::string& path);
