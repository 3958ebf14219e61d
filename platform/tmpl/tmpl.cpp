/*
 * Parses template text into a flat list of text, field and dot nodes, then writes those nodes to a
 * writer in order. Parse hands the name and the text to a short-lived Parser, whose Run loop
 * alternates between a stretch of text and the action or comment after it until no "{{" is left.
 * The nodes own copies of their text, so the input may go away after parsing. Execute looks a
 * field up only on reaching its node and reports a missing one with the line and column stored
 * there.
 */
#include "platform/tmpl/tmpl.h"

#include <utility>

namespace quorle::tmpl {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Returns a view into the same buffer, which action() relies on to compute an offset by pointer
// difference. All-blank input gives an empty view.
std::string_view trimLeftSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trimRightSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// ASCII letters, digits and underscores only, with no digit in front: "a1" passes, while "1a",
// "A.B" and the empty string fail.
bool isIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

// `s` in double quotes with quotes, backslashes and unprintable bytes
// escaped, cut after `limit` bytes with "..." so an error text stays short.
std::string quote(std::string_view s, size_t limit = std::string_view::npos) {
  static const char kHex[] = "0123456789abcdef";
  bool cut = s.size() > limit;
  // The limit counts raw bytes before escaping, so the result can still be longer than `limit`.
  if (cut) s = s.substr(0, limit);
  std::string out = "\"";
  for (char ch : s) {
    // Plain char may be signed; as unsigned, a byte such as 0xe9 gives the kHex indexes 14 and 9
    // instead of a negative one.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
  if (cut) out += "...";
  out += '"';
  return out;
}

// Writes all of `p`; a writer that takes less without saying why fails too.
errors::Error writeAll(io::Writer& out, std::string_view p) {
  return io::Complete(out.Write(p), p.size());
}

}  // namespace

// Turns template text into nodes in one pass from left to right, keeping
// track of the line so errors can say where they are.
class Template::Parser {
 public:
  Parser(const std::string& name, std::string_view text) : name_(name), text_(text) {}

  errors::Error Run(std::vector<Node>& nodes) {
    size_t pos = 0;
    bool trimNextText = false;  // the previous action ended in " -}}"
    while (true) {
      size_t open = text_.find("{{", pos);
      // The left marker needs white space after its dash. In "{{-}}" there is none, so the dash
      // stays in the body and is rejected there.
      bool trimLeft = open != std::string_view::npos && open + 3 < text_.size() &&
                      text_[open + 2] == '-' && isSpace(text_[open + 3]);

      std::string_view piece = text_.substr(pos, open == std::string_view::npos ? open : open - pos);
      // trimNextText still describes the previous action here; the comment() or action() call
      // below overwrites it for the next round.
      if (trimNextText) piece = trimLeftSpace(piece);
      if (trimLeft) piece = trimRightSpace(piece);
      addText(nodes, piece);
      if (open == std::string_view::npos) return {};

      // From here until action() moves further, errors name the line of the "{{".
      advanceTo(open);
      size_t inner = open + 2 + (trimLeft ? 2 : 0);
      errors::Error err = text_.substr(inner).starts_with("/*")
                              ? comment(inner, pos, trimNextText)
                              : action(inner, nodes, pos, trimNextText);
      if (err) return err;
    }
  }

 private:
  // The comment opening at `inner` ("/*..."); sets `next` after its "}}".
  errors::Error comment(size_t inner, size_t& next, bool& trimNextText) {
    size_t end = text_.find("*/", inner + 2);
    if (end == std::string_view::npos) return parseError("unclosed comment");
    size_t after = end + 2;
    if (hasRightTrim(after)) {
      trimNextText = true;
      next = after + 4;
    } else if (text_.substr(after).starts_with("}}")) {
      trimNextText = false;
      next = after + 2;
    } else {
      return parseError("comment ends before closing delimiter");
    }
    return {};
  }

  // The action whose body starts at `inner`; sets `next` after its "}}".
  errors::Error action(size_t inner, std::vector<Node>& nodes, size_t& next, bool& trimNextText) {
    size_t close = text_.find("}}", inner);
    if (close == std::string_view::npos) return parseError("unclosed action");
    size_t bodyEnd = close;
    // The bound stops both markers from sharing one blank. In "{{- -}}" inner is 4 and close is 5,
    // so the second dash becomes the body and is an error.
    trimNextText = close >= inner + 2 && hasRightTrim(close - 2);
    if (trimNextText) bodyEnd = close - 1;
    next = close + 2;

    std::string_view body = text_.substr(inner, bodyEnd - inner);
    std::string_view content = trimRightSpace(trimLeftSpace(body));
    if (content.empty()) return parseError("missing value for command");

    // Both views point into text_, so the pointer difference is the number of blanks skipped
    // before the content.
    size_t at = inner + static_cast<size_t>(content.data() - body.data());
    // The content may stand on a later line than its "{{", and errors from here on name that line.
    advanceTo(at);
    Node node;
    node.line = line_;
    // For "a\n  {{  .metricsPath }}" the dot is at offset 8 and its line starts at 2, giving
    // column 6.
    node.col = static_cast<int>(at - lineStart_);
    if (content == ".") {
      node.kind = Node::Kind::Dot;
    } else if (content[0] == '.' && isIdentifier(content.substr(1))) {
      node.kind = Node::Kind::Field;
      node.text = std::string(content.substr(1));
    } else {
      return parseError("unexpected " + quote(content, 40) + " in action");
    }
    nodes.push_back(std::move(node));
    return {};
  }

  // True when " -}}" (any white space character, then "-}}") stands at `p`.
  bool hasRightTrim(size_t p) const {
    // The length check comes first because text_[p] and substr need `p` in range.
    return p + 4 <= text_.size() && isSpace(text_[p]) && text_.substr(p + 1, 3) == "-}}";
  }

  static void addText(std::vector<Node>& nodes, std::string_view piece) {
    if (piece.empty()) return;
    if (!nodes.empty() && nodes.back().kind == Node::Kind::Text) {
      nodes.back().text += piece;
      return;
    }
    nodes.push_back(Node{Node::Kind::Text, std::string(piece)});
  }

  // Moves the line counter forward to `pos` (never backwards).
  void advanceTo(size_t pos) {
    // Scans the whole input, not the trimmed pieces, so newlines removed by trimming or inside
    // comments still count. Resuming at scanned_ visits each byte at most once.
    for (; scanned_ < pos; ++scanned_) {
      if (text_[scanned_] == '\n') {
        ++line_;
        lineStart_ = scanned_ + 1;
      }
    }
  }

  errors::Error parseError(const std::string& what) const {
    return errors::Error::New("template: " + name_ + ":" + std::to_string(line_) + ": " + what);
  }

  // A reference to the caller's string, so the name must outlive the parser.
  const std::string& name_;
  std::string_view text_;
  size_t scanned_ = 0;    // line_ and lineStart_ describe text_ up to here
  int line_ = 1;
  size_t lineStart_ = 0;  // offset of the first byte of line_
};

// The name moves into the template before the parser takes a reference to it. On an error the
// partly filled template is dropped.
errors::Result<Template> Template::Parse(std::string name, std::string_view text) {
  Template t;
  t.name_ = std::move(name);
  if (errors::Error err = Parser(t.name_, text).Run(t.nodes_)) return err;
  return t;
}

errors::Error Template::Execute(io::Writer& out, const std::map<std::string, std::string>& data) const {
  for (const Node& node : nodes_) {
    errors::Error err;
    switch (node.kind) {
      case Node::Kind::Text:
        err = writeAll(out, node.text);
        break;
      case Node::Kind::Field: {
        auto it = data.find(node.text);
        if (it == data.end()) {
          return errors::Error::New("template: " + name_ + ":" + std::to_string(node.line) + ":" +
                                    std::to_string(node.col) + ": executing " + quote(name_) +
                                    " at <." + node.text + ">: can't evaluate field " + node.text);
        }
        // An empty value still leads to a Write call, with zero bytes.
        err = writeAll(out, it->second);
        break;
      }
      case Node::Kind::Dot: {
        std::string record = "{";
        bool first = true;
        for (const auto& [field, value] : data) {
          // A flag rather than a look at the values, so an empty value keeps its separator: "",
          // "2", "3" print as "{ 2 3}". Empty data prints "{}".
          if (!first) record += ' ';
          record += value;
          first = false;
        }
        record += '}';
        err = writeAll(out, record);
        break;
      }
    }
    if (err) return err;
  }
  return {};
}

}  // namespace quorle::tmpl
