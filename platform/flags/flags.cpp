/*
 * Fills strings owned by the caller from command-line words. String records each option's target
 * and default, Parse looks names up in that table and writes through the stored pointers, and
 * Usage prints the same table. Options must be declared before Parse runs, or it does not know
 * their names.
 */
#include "platform/flags/flags.h"

#include <utility>

namespace quorle::flags {

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

void FlagSet::String(std::string* target, std::string name, std::string value, std::string usage) {
  *target = value;
  flags_[std::move(name)] = Flag{target, std::move(value), std::move(usage)};
}

FlagSet::ParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  ParseResult result;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-", or a word that is not an option, ends parsing and is kept.
    if (arg.size() < 2 || arg[0] != '-') break;
    // The word counts as consumed before it is examined, so "--", a faulty option or a help
    // request does not appear in Args().
    ++i;
    if (arg == "--") break;

    std::string body = arg.substr(arg[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      result.outcome = Outcome::Error;
      result.message = "bad flag syntax: " + arg;
      break;
    }

    std::string name = body;
    std::string value;
    bool hasValue = false;
    if (size_t eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }

    // Declared names come first: an option declared as "h" takes a value and no longer asks for
    // help.
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        result.outcome = Outcome::Help;
      } else {
        result.outcome = Outcome::Error;
        result.message = "flag provided but not defined: -" + name;
      }
      break;
    }

    // Without "=", the next word is the value, whatever it looks like.
    if (!hasValue) {
      if (i == args.size()) {
        result.outcome = Outcome::Error;
        result.message = "flag needs an argument: -" + name;
        break;
      }
      value = args[i++];
    }
    *it->second.target = std::move(value);
  }
  // For "-allow.host=a", "--", "-allow.host=b" the loop stops with i at 2, so just the last word
  // is kept.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return result;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    out += "  -" + name + " string\n";
    out += "    \t" + flag.usage + " (default \"" + flag.defaultValue + "\")\n";
  }
  return out;
}

}  // namespace quorle::flags
