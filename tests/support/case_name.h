// Names for the cases of parameterised tests: CTest lists every case by its name, so a name must
// say what the case is and be a valid GoogleTest name (letters, digits and underscores only).
#ifndef FUSEKIT_TEST_CASE_NAME_H
#define FUSEKIT_TEST_CASE_NAME_H

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace case_name {

// `text` with every run of characters other than letters and digits made one underscore, and
// none at either end: "ASCII, four characters" becomes "ASCII_four_characters".
inline std::string FromText(const std::string& text) {
  std::string name;
  bool gap = false;
  for (const char character : text) {
    if (std::isalnum(static_cast<unsigned char>(character))) {
      if (gap && !name.empty()) name += '_';
      name += character;
      gap = false;
    } else {
      gap = true;
    }
  }
  return name;
}

// The name generator for parameters that carry their description in a member `name`.
struct FromNameMember {
  template <typename Case>
  std::string operator()(const testing::TestParamInfo<Case>& info) const {
    return FromText(info.param.name);
  }
};

}  // namespace case_name

#endif
