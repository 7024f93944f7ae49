// An archive restored from its record as the readers' input: the restored
// blocks over the unchanged archive, read in place.
#pragma once

#include <algorithm>
#include <cstdint>

#include "format/archive_input.h"
#include "recovery/record.h"

namespace ozarn {

class RestoredInput final : public ArchiveInput {
 public:
  explicit RestoredInput(const RestoredImage& image) : image_(image) {}
  uint64_t size() const override { return image_.size(); }
  uint64_t read_at(uint64_t at, void* out, uint64_t n) const override {
    if (at >= image_.size()) return 0;
    n = std::min(n, image_.size() - at);
    return image_.read(at, static_cast<uint8_t*>(out), n) ? n : 0;
  }

 private:
  const RestoredImage& image_;
};

}  // namespace ozarn
