// A small text template engine without escaping: plain text with actions
// between "{{" and "}}" ({{.Field}}, {{.}}, {{/* comment */}}, and the trim
// markers "{{- " and " -}}").
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/io/io.h"

namespace quorle::tmpl {

class Template {
 public:
  // Parses `text` as the template `name`; syntax errors name the line.
  static errors::Result<Template> Parse(std::string name, std::string_view text);
  // Writes the output to `out` as it is produced; a missing field fails when
  // execution reaches it, after the text before it has been written.
  errors::Error Execute(io::Writer& out, const std::map<std::string, std::string>& data) const;

  // (members are declared by the implementation)
};

}  // namespace quorle::tmpl
