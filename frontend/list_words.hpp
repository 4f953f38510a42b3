// The word that picks a list, in a rule (--src-id, --dst-id, --id) or a
// control line: a number, or a name where the reader was given names.
#pragma once

#include "boundary/kernel.hpp"

#include <functional>
#include <optional>
#include <string_view>

// The list that a name picks: none when `word` is no name (a number, or
// nothing a name could be), so that it is read as a number; throws
// input_error for a name that picks no list.
using list_name_lookup = std::function<std::optional<u32>(std::string_view word)>;

// `word` as a list: by `names` first, when there are any, else as a
// number; `what` names the option or field in a bad number's message.
[[nodiscard]] u32 parse_list_word(std::string_view word, std::string_view what,
                                  const list_name_lookup &names);
