/*
 * Renders values straight to JSON text. Objects and arrays take their members already rendered and
 * insert them as they are, so plain text has to pass through json_string() or add_string() first.
 */
#include "packgauge/json.h"

#include <cmath>
#include <cstdio>

namespace ozarn::gauge {

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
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
  // JSON has no infinity or NaN.
  if (!std::isfinite(v)) return json_null();
  char buf[40];
  // Six significant digits: 1234567.0 becomes 1.23457e+06, so exact counts need the uint64_t
  // overload.
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

std::string json_bool(bool v) { return v ? "true" : "false"; }

JsonObject& JsonObject::add(const std::string& key, const std::string& rendered) {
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
  for (size_t i = 0; i < rendered.size(); ++i) out += (i ? ",\n  " : "\n  ") + rendered[i];
  return out + (rendered.empty() ? "]" : "\n]");
}

}  // namespace ozarn::gauge
