// Command-line option parsing: single- or double-dash options with text
// values, "name=value" or "name value", help on -h/-help, stop at "--" or at
// the first word that is not an option.
//
// A FlagSet only parses and formats; it never writes to a stream and never
// ends the process. The caller prints and exits:
//
//   flags::FlagSet fs(argv[0]);
//   fs.String(&listenAddress, "web.listen-address", ":9100", "Address to listen on ...");
//   auto res = fs.Parse({argv + 1, argv + argc});
//   if (res.outcome == flags::FlagSet::Outcome::Help) { std::cerr << fs.Usage(); exit(0); }
//   if (res.outcome == flags::FlagSet::Outcome::Error) {
//     std::cerr << res.message << "\n" << fs.Usage(); exit(2);
//   }
//
// Not thread-safe; used once at start-up.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/errors/errors.h"

namespace quorle::flags {

class FlagSet {
 public:
  // `name` is the program name shown in "Usage of %s:".
  explicit FlagSet(std::string name);

  // Declares a text option stored in *target (set to `value` now). `target`
  // must outlive the FlagSet. Declaring a name again replaces the earlier
  // declaration.
  void String(std::string* target, std::string name, std::string value, std::string usage);

  enum class Outcome { Ok, Help, Error };
  struct ParseResult {
    Outcome outcome = Outcome::Ok;
    std::string message;  // for Error: "flag provided but not defined: -x"
  };
  // Parses `args` (without the program name). Parsing stops at "--" (which
  // is consumed), or at the first word shorter than two characters or not
  // beginning with "-"; that word and everything after it are left in Args().
  // The values stored before an error stay stored.
  // Errors: "bad flag syntax: %s", "flag provided but not defined: -%s",
  // "flag needs an argument: -%s". Help: an undeclared "h" or "help".
  ParseResult Parse(const std::vector<std::string>& args);

  // The words left over after parsing stopped.
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of <name>:\n" then two lines per option, sorted by name:
  // "  -<name> string\n" and "    \t<usage> (default \"<value>\")\n".
  std::string Usage() const;

 private:
  struct Flag {
    std::string* target;
    std::string defaultValue;
    std::string usage;
  };

  std::string name_;
  // Ordered by name in ascending byte order, as the usage text lists them.
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace quorle::flags
