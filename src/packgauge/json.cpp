/*
 * Renders values straight to JSON text, with no tree in between. The json_ functions each return a
 * finished piece; JsonObject joins such pieces under their keys, and its str() can in turn be a
 * value in another object or array. utf8_step is the one judge of UTF-8, shared by valid_utf8 and
 * json_string, so a name gets a hexadecimal copy exactly when its readable form had to be altered.
 */
#include "packgauge/json.h"

#include <cmath>
#include <cstdio>

namespace ozarn::gauge {

namespace {

// The bytes at s[i] that make one character: n bytes of a valid UTF-8
// sequence (valid), or the longest start of one that breaks off there, at
// least one byte (not valid), which stands for one U+FFFD as decoders are
// advised to do.
struct Utf8Step {
  size_t n;
  bool valid;
};

// Needs i < s.size(). For e2 82 41, the lead byte asks for three bytes and 41 is no continuation,
// so the result is {2, false} and 41 is read next as a character of its own.
Utf8Step utf8_step(const std::string& s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return {1, true};
  size_t n;
  unsigned char lo = 0x80, hi = 0xbf;  // bounds of the second byte
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) lo = 0xa0;  // no overlong forms
    if (c == 0xed) hi = 0x9f;  // no surrogates
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;  // nothing past U+10FFFF
  } else {
    return {1, false};
  }
  for (size_t k = 1; k < n; ++k) {
    if (i + k >= s.size()) return {k, false};
    const unsigned char b = byte(i + k);
    // Only the second byte has bounds that depend on the lead byte; later ones need just 80..bf.
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xbf)) return {k, false};
  }
  return {n, true};
}

}  // namespace

bool valid_utf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const Utf8Step step = utf8_step(s, i);
    if (!step.valid) return false;
    i += step.n;
  }
  return true;
}

std::string hex_bytes(const std::string& s) {
  static const char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * s.size());
  for (unsigned char c : s) {
    out += DIGITS[c >> 4];
    out += DIGITS[c & 15];
  }
  return out;
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const Utf8Step step = utf8_step(s, i);
    if (!step.valid) {
      out += "\\ufffd";
      i += step.n;
      continue;
    }
    // Longer sequences are copied whole, so the switch below sees ASCII only.
    if (step.n > 1) {
      out.append(s, i, step.n);
      i += step.n;
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string json_number(uint64_t v) { return std::to_string(v); }

std::string json_number(double v) {
  if (!std::isfinite(v)) return json_null();
  char buf[40];
  // Six significant digits: 1234567.0 becomes 1.23457e+06, which is valid JSON.
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

std::string json_bool(bool v) { return v ? "true" : "false"; }

JsonObject& JsonObject::add_name(const std::string& key, const std::string& name) {
  add_string(key, name);
  if (!valid_utf8(name)) add_string(key + "_hex", hex_bytes(name));
  return *this;
}

JsonObject& JsonObject::add(const std::string& key, const std::string& rendered) {
  // The value must already be JSON, since str() escapes keys but not values. A repeated key is
  // kept twice.
  fields_.emplace_back(key, rendered);
  return *this;
}

std::string JsonObject::str() const {
  std::string out = "{";
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (i) out += ", ";
    out += json_string(fields_[i].first) + ": " + fields_[i].second;
  }
  return out + "}";
}

std::string json_array(const std::vector<std::string>& rendered) {
  std::string out = "[";
  // One element a line; an empty list gives plain "[]".
  for (size_t i = 0; i < rendered.size(); ++i) out += (i ? ",\n  " : "\n  ") + rendered[i];
  return out + (rendered.empty() ? "]" : "\n]");
}

}  // namespace ozarn::gauge
