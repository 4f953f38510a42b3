#include "frontend/list_words.hpp"

#include "frontend/words.hpp"

u32 parse_list_word(std::string_view word, std::string_view what, const list_name_lookup &names) {
  if (names)
    if (std::optional<u32> id = names(word))
      return *id;
  return parse_u32(word, what);
}
