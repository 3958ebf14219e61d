// A small text template engine without escaping: plain text with actions
// between "{{" and "}}" ({{.Field}}, {{.}}, {{/* comment */}}, and the trim
// markers "{{- " and " -}}").
//
// The language:
//   {{.Name}}        the data's field Name, inserted as it is (no escaping);
//                    blanks around it are allowed: {{ .Name }}
//   {{.}}            the whole record, printed as "{v1 v2 ...}" (values in
//                    field-name order)
//   {{/* text */}}   a comment; it may span lines and contain "}}"
//   "{{- " / " -}}"  trim all white space (blank, tab, CR, LF) from the end of
//                    the text before the action / the start of the text after
// Anything else inside "{{" "}}" is a parse error.
//
// Error texts:
//   parse:     template: <name>:<line>: <what>    ("unclosed action",
//              "unclosed comment", "comment ends before closing delimiter",
//              "missing value for command", "unexpected \"if .X\" in action")
//   execution: template: <name>:<line>:<col>: executing "<name>" at <.Foo>:
//              can't evaluate field Foo
// Lines count from 1; the column is the byte offset of the field within its
// line, counting from 0.
//
// A Template is an immutable value: copy it freely, execute it from several
// threads at once.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/io/io.h"

namespace quorle::tmpl {

class Template {
 public:
  // Parses `text` as the template `name`; syntax errors name the line.
  static errors::Result<Template> Parse(std::string name, std::string_view text);
  // Writes the output to `out` as it is produced; a missing field fails when
  // execution reaches it, after the text before it has been written. A write
  // error of `out` ends execution and is returned unchanged.
  errors::Error Execute(io::Writer& out, const std::map<std::string, std::string>& data) const;

  const std::string& Name() const { return name_; }

 private:
  // One piece of the parsed template, in output order.
  struct Node {
    enum class Kind { Text, Field, Dot };
    Kind kind;
    std::string text;  // the literal text, or the field's name
    int line = 0;      // where a Field or Dot stands (for error texts)
    int col = 0;
  };

  class Parser;

  std::string name_;
  std::vector<Node> nodes_;
};

}  // namespace quorle::tmpl
