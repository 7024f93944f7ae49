// A small JSON writer: values are rendered to text as they are built, objects
// keep their keys in the order given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ozarn::gauge {

std::string json_string(const std::string& s);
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
  std::string str() const;

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

std::string json_array(const std::vector<std::string>& rendered);

}  // namespace ozarn::gauge
