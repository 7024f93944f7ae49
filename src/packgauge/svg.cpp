/*
 * Builds the chart as one SVG string and keeps no state between calls. render_chart first derives
 * the axis ranges from the points, then maps speeds and ratios to coordinates through the lambdas
 * X and Y. Later SVG elements paint over earlier ones, so the grid is written first, then the
 * dashed front from pareto_front, then circles and labels. Labels are placed greedily in point
 * order, each avoiding what is already placed.
 */
#include "packgauge/svg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace ozarn::gauge {

namespace {

constexpr double WIDTH = 900, HEIGHT = 600;
// The margins leave a plot area of 780 by 480 units.
constexpr double LEFT = 80, RIGHT = 40, TOP = 50, BOTTOM = 70;
// ozarn's points take the first colour, every other tool one of the rest.
constexpr const char* COLOURS[] = {"#d62728", "#1f77b4", "#2ca02c", "#ff7f0e", "#9467bd",
                                   "#8c564b", "#e377c2", "#17becf", "#7f7f7f", "#bcbd22"};

// Works on single characters, so the "&" of an entity it has just written is not escaped again.
std::string escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '&') out += "&amp;";
    else if (c == '"') out += "&quot;";
    else out += c;
  }
  return out;
}

// Formats up to four doubles; surplus arguments are ignored by snprintf. The result is cut at 159
// characters, so titles and labels of unknown length are joined on outside it.
std::string fmt(const char* f, double a, double b = 0, double c = 0, double d = 0) {
  char buf[160];
  std::snprintf(buf, sizeof buf, f, a, b, c, d);
  return buf;
}

// A "nice" step of about range / 6.
double nice_step(double range) {
  // range must be above zero for the logarithm. For range 2, raw is 0.333 and p is 0.1; 0.1, 0.2
  // and 0.25 are too small, so the step is 0.5.
  double raw = range / 6, p = std::pow(10, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 2.5, 5.0, 10.0})
    if (raw <= m * p) return m * p;
  return 10 * p;
}

}  // namespace

std::vector<size_t> pareto_front(const std::vector<ChartPoint>& points) {
  std::vector<size_t> order(points.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Fastest first, and at equal speed the better ratio first, so one sweep is enough: a point
  // belongs to the front when its ratio exceeds all those before it. Speeds and ratios (100, 2),
  // (50, 3), (40, 2.5), (10, 4) keep the first, second and fourth. Exact duplicates are kept once.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (points[a].speed != points[b].speed) return points[a].speed > points[b].speed;
    return points[a].ratio > points[b].ratio;
  });
  std::vector<size_t> front;
  double best = -1;
  for (size_t i : order)
    if (points[i].ratio > best) {
      front.push_back(i);
      best = points[i].ratio;
    }
  return front;
}

std::string render_chart(const std::vector<ChartPoint>& points, const std::string& title) {
  double smin = 1e300, smax = 0, rmax = 0, rmin = 1e300;
  for (const auto& p : points) {
    smin = std::min(smin, p.speed);
    smax = std::max(smax, p.speed);
    rmin = std::min(rmin, p.ratio);
    rmax = std::max(rmax, p.ratio);
  }
  // Without points the 1e300 starting values would remain and spoil the scales.
  if (points.empty()) smin = 1, smax = 10, rmin = 0, rmax = 1;
  // Speed on a log scale over whole decades, ratio linear from a round value.
  double lo = std::floor(std::log10(std::max(smin, 1e-3))), hi = std::ceil(std::log10(std::max(smax, 1e-3)));
  // If all speeds are 100, lo and hi are both 2; widening to 3 keeps X from dividing by zero.
  if (hi <= lo) hi = lo + 1;
  // The lower bound of 0.1 covers points with equal ratios, where the range would be zero.
  double step = nice_step(std::max(rmax - rmin, 0.1));
  // Ratios from 2.1 to 4.1 give step 0.5, y0 = 1.5 and y1 = 4.75. y0 is a multiple of the step, so
  // grid lines fall on round values.
  double y0 = std::max(0.0, std::floor(rmin / step) * step - step), y1 = std::ceil(rmax / step) * step + step / 2;
  double pw = WIDTH - LEFT - RIGHT, ph = HEIGHT - TOP - BOTTOM;
  auto X = [&](double s) { return LEFT + (std::log10(std::max(s, 1e-3)) - lo) / (hi - lo) * pw; };
  // SVG's y grows downwards, so y0 maps to the bottom edge at 530 and y1 to the top at 50.
  auto Y = [&](double r) { return TOP + ph - (r - y0) / (y1 - y0) * ph; };

  std::string svg = fmt("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
                        "font-family=\"sans-serif\" font-size=\"12\">\n",
                        WIDTH, HEIGHT, WIDTH, HEIGHT);
  svg += fmt("<rect width=\"%.0f\" height=\"%.0f\" fill=\"white\"/>\n", WIDTH, HEIGHT);
  svg += "<text x=\"" + fmt("%.0f", WIDTH / 2) + "\" y=\"28\" text-anchor=\"middle\" font-size=\"16\">" + escape(title) +
         "</text>\n";
  // Grid and ticks.
  for (double e = lo; e <= hi + 1e-9; e += 1) {
    for (int k = 1; k < 10; ++k) {
      double s = std::pow(10, e) * k;
      // The last decade contributes just its first line, the right edge of the plot.
      if (std::log10(s) > hi + 1e-9) break;
      double x = X(s);
      svg += fmt("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#eee\"/>\n", x, TOP, x, TOP + ph);
      if (k == 1) {
        svg += fmt("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#ccc\"/>\n", x, TOP, x, TOP + ph);
        svg += fmt("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">", x, TOP + ph + 18) +
               fmt(s < 1 ? "%.3g" : "%.0f", s) + "</text>\n";
      }
    }
  }
  for (double r = y0; r <= y1 + 1e-9; r += step) {
    double y = Y(r);
    svg += fmt("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#ddd\"/>\n", LEFT, y, LEFT + pw, y);
    svg += fmt("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%.2f</text>\n", LEFT - 6, y + 4, r);
  }
  svg += fmt("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" stroke=\"black\"/>\n", LEFT, TOP,
             pw, ph);
  svg += fmt("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">compression speed (MB/s of input, log scale)</text>\n",
             LEFT + pw / 2, HEIGHT - 22);
  svg += fmt("<text transform=\"translate(%.1f %.1f) rotate(-90)\" text-anchor=\"middle\">ratio (original bytes / "
             "compressed bytes)</text>\n",
             22, TOP + ph / 2);
  // The front, then the points with their labels.
  auto front = pareto_front(points);
  if (front.size() > 1) {
    svg += "<polyline fill=\"none\" stroke=\"#555\" stroke-width=\"1.5\" stroke-dasharray=\"5 3\" points=\"";
    for (size_t i : front) svg += fmt("%.1f,%.1f ", X(points[i].speed), Y(points[i].ratio));
    svg += "\"/>\n";
  }
  // Labels go beside their point where they overlap no earlier label.
  struct Box {
    double x0, y0, x1, y1;
  };
  std::vector<Box> placed;
  // All points reserve an 8 by 8 square before any label is placed, so a label also avoids points
  // drawn later.
  for (const auto& p : points) placed.push_back({X(p.speed) - 4, Y(p.ratio) - 4, X(p.speed) + 4, Y(p.ratio) + 4});
  auto overlaps = [&](const Box& b) {
    for (const auto& o : placed)
      if (b.x0 < o.x1 && o.x0 < b.x1 && b.y0 < o.y1 && o.y0 < b.y1) return true;
    return false;
  };
  std::vector<std::string> tools;
  for (const auto& p : points) {
    bool ours = p.tool == "ozarn";
    size_t c = 0;
    if (!ours) {
      auto it = std::find(tools.begin(), tools.end(), p.tool);
      // A new tool is not found, so its index is the current list size, the place it takes on the
      // next line. The 1 skips ozarn's colour.
      c = 1 + static_cast<size_t>(it - tools.begin());
      if (it == tools.end()) tools.push_back(p.tool);
    }
    const char* colour = COLOURS[c % (sizeof COLOURS / sizeof COLOURS[0])];
    // The label width is estimated at 7 units per byte: "xz -6" counts as 35.
    double x = X(p.speed), y = Y(p.ratio), w = 7.0 * static_cast<double>(p.label.size());
    svg += fmt("<circle cx=\"%.1f\" cy=\"%.1f\" r=\"%.0f\" fill=\"", x, y, ours ? 5.5 : 4.0) + colour + "\"/>\n";
    // Offsets from the point to the left end of the text's baseline, in order of preference:
    // right, left, further up or down on the right, then centred.
    const double offsets[][2] = {{6, -5}, {6, 14}, {-6 - w, -5}, {-6 - w, 14}, {6, -18}, {6, 27}, {-w / 2, -12}, {-w / 2, 24}};
    Box box{};
    double lx = x + 6, ly = y - 5;
    for (const auto& o : offsets) {
      box = {x + o[0], y + o[1] - 11, x + o[0] + w, y + o[1] + 2};
      lx = x + o[0];
      ly = y + o[1];
      // If all eight places overlap, the last one stays in box, lx and ly, so the label is still
      // drawn.
      if (!overlaps(box)) break;
    }
    placed.push_back(box);
    svg += fmt("<text x=\"%.1f\" y=\"%.1f\" fill=\"", lx, ly) + colour + (ours ? "\" font-weight=\"bold\">" : "\">") +
           escape(p.label) + "</text>\n";
  }
  svg += fmt("<text x=\"%.1f\" y=\"%.1f\" fill=\"#555\">dashed: best ratio for its speed</text>\n", LEFT + 8,
             TOP + 16);
  return svg + "</svg>\n";
}

}  // namespace ozarn::gauge
