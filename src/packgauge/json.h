// A small JSON writer: values are rendered to text as they are built, objects
// keep their keys in the order given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ozarn::gauge {

// A JSON string of s.  Valid UTF-8 passes as it is (control characters
// escaped); what is not a valid UTF-8 sequence becomes
// U+FFFD (one for each longest broken-off start of a sequence), so that
// the document is valid JSON for any bytes.
std::string json_string(const std::string& s);
// Whether s is valid UTF-8 (shortest forms, no surrogates, up to U+10FFFF).
bool valid_utf8(const std::string& s);
// The bytes of s as lower-case hexadecimal, two digits a byte.
std::string hex_bytes(const std::string& s);
std::string json_number(uint64_t v);
std::string json_number(double v);  // null when not finite
std::string json_bool(bool v);
inline const char* json_null() { return "null"; }
template <class T>
std::string json_optional(const std::optional<T>& v) {
  return v ? json_number(*v) : std::string(json_null());
}

class JsonObject {
 public:
  JsonObject& add(const std::string& key, const std::string& rendered);
  JsonObject& add_string(const std::string& key, const std::string& value) { return add(key, json_string(value)); }
  // A name (a path) of any bytes: key as a readable string, and beside it,
  // only when those bytes are not valid UTF-8, key + "_hex" with the exact
  // bytes in hexadecimal.
  JsonObject& add_name(const std::string& key, const std::string& name);
  std::string str() const;

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

std::string json_array(const std::vector<std::string>& rendered);

}  // namespace ozarn::gauge
