#pragma once

namespace collect {

/// False for the general categories Cc, Cf, Cs, Co, Cn, Zl, Zp and Zs
/// (Unicode 16.0), except the space U+0020, which prints.
bool is_printable(char32_t cp);

/// The Grapheme_Extend property (Unicode 16.0), from U+0300 up.
bool is_grapheme_extend(char32_t cp);

}  // namespace collect
