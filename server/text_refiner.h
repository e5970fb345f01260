#pragma once

#include <string>

// The service's own rule-based correction: surrounding white space trimmed, runs of white space
// collapsed to one space, no space before , . ! ? ; :, each sentence started with a capital letter,
// and a full stop added when the text does not end in sentence punctuation. Empty text stays empty.
std::string refine_text(const std::string& text);
