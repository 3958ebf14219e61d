#include <algorithm>
#include <cctype>

#include "platform/http/http.h"

namespace quorle::http {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string HeaderMap::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (EqualFold(n, name)) return v;
  }
  return "";
}

std::vector<std::string> HeaderMap::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_) {
    if (EqualFold(n, name)) out.push_back(v);
  }
  return out;
}

bool HeaderMap::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return EqualFold(f.first, name); });
}

void HeaderMap::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void HeaderMap::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void HeaderMap::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

}  // namespace quorle::http
