// The bench chart: ratio against compression speed, one labelled point per
// tool and level, the best-ratio-for-speed front joined by a line.
#pragma once

#include <string>
#include <vector>

namespace ozarn::gauge {

struct ChartPoint {
  std::string label;  // "xz -6"
  std::string tool;   // colours the point
  double speed = 0;   // MB/s, > 0
  double ratio = 0;   // original / compressed
};

// Indices of the points no other point beats in both speed and ratio,
// fastest first.
std::vector<size_t> pareto_front(const std::vector<ChartPoint>& points);
std::string render_chart(const std::vector<ChartPoint>& points, const std::string& title);

}  // namespace ozarn::gauge
