#pragma once

#include <Qt>

// The Windows virtual-key code of a chord's key (hotkey::Chord::key), 0 for a key the chord parser
// never yields. Punctuation keys get the VK_OEM_* codes of the US layout: minus, equal, comma and period
// carry the same code on every layout; the others (slash, semicolon, brackets...) name the key at the
// US position, which on some layouts types another character.
unsigned virtual_key_of(Qt::Key key);
