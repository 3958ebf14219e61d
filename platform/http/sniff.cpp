// Content-type detection with the WHATWG MIME-sniffing rules: the HTML and
// XML signatures (after leading white space), document, image, audio/video,
// font and archive signatures, then text versus binary.
#include <array>
#include <cctype>
#include <cstdint>

#include "platform/http/response.h"

namespace quorle::http {
namespace {

constexpr size_t kSniffLen = 512;

bool IsWhiteSpace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

bool IsTagTerminating(unsigned char c) { return c == ' ' || c == '>'; }

// A byte that never appears in text: controls other than TAB, LF, FF, CR and ESC.
bool IsBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

// An HTML signature: matched case-insensitively after leading white space
// and followed by a tag-terminating byte.
bool MatchHTML(std::string_view data, std::string_view sig) {
  if (data.size() < sig.size() + 1) return false;
  for (size_t i = 0; i < sig.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    unsigned char s = static_cast<unsigned char>(sig[i]);
    if (std::isalpha(s)) c = static_cast<unsigned char>(std::toupper(c));
    if (c != s) return false;
  }
  return IsTagTerminating(static_cast<unsigned char>(data[sig.size()]));
}

// A byte pattern with a mask: byte i matches when (data[i] & mask[i]) == pat[i].
struct Masked {
  std::string_view pat;
  std::string_view mask;
  std::string_view type;
};

bool MatchMasked(std::string_view data, const Masked& m) {
  if (data.size() < m.pat.size()) return false;
  for (size_t i = 0; i < m.pat.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(m.mask[i])) !=
        static_cast<unsigned char>(m.pat[i])) {
      return false;
    }
  }
  return true;
}

struct Exact {
  std::string_view sig;
  std::string_view type;
};

using namespace std::string_view_literals;

constexpr std::array kHTMLSignatures = {
    "<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv, "<SCRIPT"sv, "<IFRAME"sv, "<H1"sv,
    "<DIV"sv,           "<FONT"sv, "<TABLE"sv, "<A"sv,     "<STYLE"sv,  "<TITLE"sv,
    "<B"sv,             "<BODY"sv, "<BR"sv,    "<P"sv,     "<!--"sv,
};

// Signatures matched at the very start, in table order.
constexpr std::array kExactSignatures = {
    Exact{"%PDF-"sv, "application/pdf"sv},
    Exact{"%!PS-Adobe-"sv, "application/postscript"sv},
    Exact{"\xFE\xFF"sv, "text/plain; charset=utf-16be"sv},
    Exact{"\xFF\xFE"sv, "text/plain; charset=utf-16le"sv},
    Exact{"\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"sv},
    // Images.
    Exact{"\x00\x00\x01\x00"sv, "image/x-icon"sv},
    Exact{"\x00\x00\x02\x00"sv, "image/x-icon"sv},
    Exact{"BM"sv, "image/bmp"sv},
    Exact{"GIF87a"sv, "image/gif"sv},
    Exact{"GIF89a"sv, "image/gif"sv},
    Exact{"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"sv},
    Exact{"\xFF\xD8\xFF"sv, "image/jpeg"sv},
};

constexpr std::array kMaskedSignatures = {
    Masked{"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
           "image/webp"sv},
    // Audio and video.
    Masked{"FORM\x00\x00\x00\x00"
           "AIFF"sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"sv},
    Masked{"ID3"sv, "\xFF\xFF\xFF"sv, "audio/mpeg"sv},
    Masked{"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/ogg"sv},
    Masked{"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "audio/midi"sv},
    Masked{"RIFF\x00\x00\x00\x00"
           "AVI "sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"sv},
    Masked{"RIFF\x00\x00\x00\x00"
           "WAVE"sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"sv},
};

// Checked after the MP4 and WebM signatures.
constexpr std::array kLaterSignatures = {
    // Fonts.
    Masked{"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
           "application/vnd.ms-fontobject"sv},
    Masked{"\x00\x01\x00\x00"sv, "\xFF\xFF\xFF\xFF"sv, "font/ttf"sv},
    Masked{"OTTO"sv, "\xFF\xFF\xFF\xFF"sv, "font/otf"sv},
    Masked{"ttcf"sv, "\xFF\xFF\xFF\xFF"sv, "font/collection"sv},
    Masked{"wOFF"sv, "\xFF\xFF\xFF\xFF"sv, "font/woff"sv},
    Masked{"wOF2"sv, "\xFF\xFF\xFF\xFF"sv, "font/woff2"sv},
    // Archives.
    Masked{"\x1F\x8B\x08"sv, "\xFF\xFF\xFF"sv, "application/x-gzip"sv},
    Masked{"PK\x03\x04"sv, "\xFF\xFF\xFF\xFF"sv, "application/zip"sv},
    Masked{"Rar!\x1A\x07\x00"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "application/x-rar-compressed"sv},
    Masked{"Rar!\x1A\x07\x01\x00"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv,
           "application/x-rar-compressed"sv},
    Masked{"\x00\x61\x73\x6D"sv, "\xFF\xFF\xFF\xFF"sv, "application/wasm"sv},
};

uint32_t BigEndian32(std::string_view d) {
  return (uint32_t{static_cast<unsigned char>(d[0])} << 24) |
         (uint32_t{static_cast<unsigned char>(d[1])} << 16) |
         (uint32_t{static_cast<unsigned char>(d[2])} << 8) | uint32_t{static_cast<unsigned char>(d[3])};
}

// An ISO base media file whose "ftyp" box names an "mp4" brand.
bool MatchMP4(std::string_view data) {
  if (data.size() < 12) return false;
  uint32_t boxSize = BigEndian32(data);
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (uint32_t at = 8; at < boxSize; at += 4) {
    if (at == 12) continue;  // the minor version, not a brand
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);

  size_t firstNonWS = 0;
  while (firstNonWS < data.size() && IsWhiteSpace(static_cast<unsigned char>(data[firstNonWS]))) {
    ++firstNonWS;
  }
  std::string_view trimmed = data.substr(firstNonWS);
  for (std::string_view sig : kHTMLSignatures) {
    if (MatchHTML(trimmed, sig)) return "text/html; charset=utf-8";
  }
  if (trimmed.starts_with("<?xml")) return "text/xml; charset=utf-8";

  for (const Exact& e : kExactSignatures) {
    if (data.starts_with(e.sig)) return std::string(e.type);
  }
  for (const Masked& m : kMaskedSignatures) {
    if (MatchMasked(data, m)) return std::string(m.type);
  }
  if (MatchMP4(data)) return "video/mp4";
  if (data.starts_with("\x1A\x45\xDF\xA3"sv)) return "video/webm";
  for (const Masked& m : kLaterSignatures) {
    if (MatchMasked(data, m)) return std::string(m.type);
  }

  for (char c : data) {
    if (IsBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace quorle::http
