// Command-line option parsing: single- or double-dash options with text
// values, "name=value" or "name value", help on -h/-help, stop at "--" or at
// the first word that is not an option.
#pragma once

#include <string>
#include <vector>

#include "platform/errors/errors.h"

namespace quorle::flags {

class FlagSet {
 public:
  // `name` is the program name shown in "Usage of %s:".
  explicit FlagSet(std::string name);

  // Declares a text option stored in *target (set to `value` now).
  void String(std::string* target, std::string name, std::string value, std::string usage);

  enum class Outcome { Ok, Help, Error };
  struct ParseResult {
    Outcome outcome = Outcome::Ok;
    std::string message;  // for Error: "flag provided but not defined: -x"
  };
  // Parses `args` (without the program name).
  ParseResult Parse(const std::vector<std::string>& args);

  // "Usage of <name>:\n" then two lines per option, sorted by name.
  std::string Usage() const;

  // (members are declared by the implementation)
};

}  // namespace quorle::flags
