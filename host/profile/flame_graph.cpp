#include "host/profile/flame_graph.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace drz {

namespace {

constexpr int kWidth = 1200;
constexpr int kSide = 10;  // margin left and right
constexpr int kTop = 56;   // the title and the detail line above the graph
constexpr int kBottom = 10;
constexpr int kFrameHeight = 17;  // a box and the gap above it
constexpr int kFontSize = 12;
constexpr double kCharWidth = 7.3;  // of the monospace font at kFontSize, for fitting labels
constexpr double kNarrowest = 0.3;  // pixels: a narrower box is not drawn
constexpr size_t kMostDepth = 200;  // frames drawn, from the bottom

struct Node {
  std::string name;
  uint64_t samples = 0;
  std::map<std::string, Node> children;
};

// A box's numbers to a tenth, written without the C library's locale.
std::string tenths(double value) {
  const long long scaled = std::llround(value * 10);
  const long long whole = scaled / 10;
  const long long tenth = scaled % 10 < 0 ? -(scaled % 10) : scaled % 10;
  return std::to_string(whole) + "." + std::to_string(tenth);
}

// Text for XML character data and attribute values: the five special characters escaped, bytes
// that are not UTF-8 and control characters made '?'.
std::string escaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t length = c < 0x80           ? 1
                    : (c >> 5) == 0x6  ? 2
                    : (c >> 4) == 0xe  ? 3
                    : (c >> 3) == 0x1e ? 4
                                       : 0;
    bool valid = length > 0 && i + length <= text.size() && (length == 1 || c >= 0xc2);
    for (size_t k = 1; valid && k < length; ++k) {
      valid = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
    }
    if (!valid) {
      out += '?';
      ++i;
      continue;
    }
    if (length > 1) {
      out.append(text, i, length);
    } else if (c < 0x20 || c == 0x7f) {
      out += '?';
    } else if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '"') {
      out += "&quot;";
    } else if (c == '\'') {
      out += "&apos;";
    } else {
      out += static_cast<char>(c);
    }
    i += length;
  }
  return out;
}

// The first characters of the name that fit the width, with ".." where it is cut; empty when
// not even three fit. Counts UTF-8 sequences as one character each.
std::string fitted(const std::string& name, double width) {
  const auto fits = static_cast<size_t>(std::max(0.0, (width - 6) / kCharWidth));
  if (fits < 3) return std::string();
  size_t chars = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    if ((static_cast<unsigned char>(name[i]) & 0xc0) != 0x80) ++chars;
  }
  if (chars <= fits) return name;
  std::string cut;
  size_t kept = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    const bool starts = (static_cast<unsigned char>(name[i]) & 0xc0) != 0x80;
    if (starts && kept == fits - 2) break;
    if (starts) ++kept;
    cut += name[i];
  }
  return cut + "..";
}

// Warm colours, the same for a function wherever it is; the tools' own frames stand apart.
std::string colour(const std::string& name) {
  if (name.rfind("[C code]", 0) == 0) return "rgb(190,190,170)";
  if (name.rfind("[garbage collector]", 0) == 0) return "rgb(170,150,220)";
  uint32_t hash = 2166136261u;  // FNV-1a of the function's name, the part before its place
  for (char c : name.substr(0, name.find(" ("))) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  }
  const uint32_t red = 205 + hash % 51;
  const uint32_t green = (hash >> 8) % 231;
  const uint32_t blue = (hash >> 16) % 56;
  return "rgb(" + std::to_string(red) + "," + std::to_string(green) + "," + std::to_string(blue) +
         ")";
}

size_t depth_of(const Node& node) {
  size_t deepest = 0;
  for (const auto& [name, child] : node.children) deepest = std::max(deepest, depth_of(child));
  return node.children.empty() ? 1 : deepest + 1;
}

struct Canvas {
  std::string svg;
  uint64_t total = 0;       // samples
  double milliseconds = 0;  // of CPU time that they stand for
  double scale = 0;         // pixels per sample
  int height = 0;
};

std::string share_text(const Canvas& canvas, uint64_t samples) {
  const double share =
      canvas.total > 0 ? static_cast<double>(samples) / static_cast<double>(canvas.total) : 0;
  return std::to_string(samples) + (samples == 1 ? " sample, " : " samples, ") +
         tenths(100 * share) + "%, about " + tenths(share * canvas.milliseconds) + " ms";
}

void draw(Canvas& canvas, const Node& node, double x, size_t depth) {
  const double width = static_cast<double>(node.samples) * canvas.scale;
  if (width < kNarrowest || depth >= kMostDepth) return;
  const int y = canvas.height - kBottom - static_cast<int>(depth + 1) * kFrameHeight;
  const std::string name = escaped(node.name);
  std::string& svg = canvas.svg;
  svg += "<g><title>" + name + ": " + share_text(canvas, node.samples) + "</title>";
  svg += "<rect x=\"" + tenths(x) + "\" y=\"" + std::to_string(y) + "\" width=\"" + tenths(width) +
         "\" height=\"" + std::to_string(kFrameHeight - 1) + "\" fill=\"" + colour(node.name) +
         "\" rx=\"2\"/>";
  const std::string label = fitted(node.name, width);
  if (!label.empty()) {
    svg += "<text x=\"" + tenths(x + 3) + "\" y=\"" + std::to_string(y + kFrameHeight - 5) + "\">" +
           escaped(label) + "</text>";
  }
  svg += "</g>\n";
  double child_x = x;
  for (const auto& [child_name, child] : node.children) {
    draw(canvas, child, child_x, depth + 1);
    child_x += static_cast<double>(child.samples) * canvas.scale;
  }
}

}  // namespace

std::string flame_graph_svg(const std::map<std::string, uint64_t>& stacks, int64_t nanoseconds,
                            const std::string& title, const std::string& detail) {
  Node root;
  root.name = "all";
  for (const auto& [stack, samples] : stacks) {
    root.samples += samples;
    Node* node = &root;
    for (size_t start = 0; start <= stack.size();) {
      size_t end = stack.find(';', start);
      if (end == std::string::npos) end = stack.size();
      const std::string frame = stack.substr(start, end - start);
      Node& child = node->children[frame];
      child.name = frame;
      child.samples += samples;
      node = &child;
      start = end + 1;
    }
  }
  Canvas canvas;
  canvas.total = root.samples;
  canvas.milliseconds = static_cast<double>(nanoseconds) / 1e6;
  const size_t depth = std::min(depth_of(root), kMostDepth);
  canvas.height = kTop + static_cast<int>(depth) * kFrameHeight + kBottom;
  canvas.scale = root.samples > 0
                     ? static_cast<double>(kWidth - 2 * kSide) / static_cast<double>(root.samples)
                     : 0;
  const std::string w = std::to_string(kWidth);
  const std::string h = std::to_string(canvas.height);
  std::string& svg = canvas.svg;
  svg += "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n";
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" + w + "\" height=\"" +
         h + "\" viewBox=\"0 0 " + w + " " + h + "\" font-family=\"monospace\" font-size=\"" +
         std::to_string(kFontSize) + "\">\n";
  svg += "<rect x=\"0\" y=\"0\" width=\"" + w + "\" height=\"" + h +
         "\" fill=\"rgb(250,250,245)\"/>\n";
  svg += "<text x=\"" + std::to_string(kWidth / 2) +
         "\" y=\"22\" text-anchor=\"middle\" font-size=\"16\">" + escaped(title) + "</text>\n";
  svg += "<text x=\"" + std::to_string(kWidth / 2) + "\" y=\"42\" text-anchor=\"middle\" " +
         "fill=\"rgb(90,90,90)\">" + escaped(detail) + "</text>\n";
  if (root.samples > 0) {
    draw(canvas, root, kSide, 0);
  } else {
    svg += "<text x=\"" + std::to_string(kWidth / 2) + "\" y=\"" + std::to_string(kTop + 12) +
           "\" text-anchor=\"middle\">no samples</text>\n";
  }
  svg += "</svg>\n";
  return svg;
}

}  // namespace drz
