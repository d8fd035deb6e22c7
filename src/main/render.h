#pragma once

#include <string>
#include <string_view>

#include "common/failure.h"

namespace collect {

/// `message` in double quotes, with backslash escapes for \ " NUL tab CR
/// LF, and \u{hex} for every other character that does not print and for
/// every Grapheme_Extend character. Bytes that are not UTF-8 show as U+FFFD.
std::string quote_message(std::string_view message);

/// The text shown after "Error: ": Os { code: …, kind: …, message: "…" },
/// Error { kind: …, message: "…" } or Kind(…).
std::string render_failure(const IoFailure& failure);

}  // namespace collect
