#include "driver/kubernetes/tabwriter.h"

#include <algorithm>

namespace quillbay::driver::kubernetes {
namespace {

int Width(std::string_view s) {
  // Code points: every byte that does not continue a UTF-8 sequence.
  return static_cast<int>(
      std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

}  // namespace

void TabWriter::Write(std::string_view text) {
  for (char c : text) {
    if (c == '\t') {
      current_.push_back({cell_, Width(cell_)});
      cell_.clear();
    } else if (c == '\n') {
      EndLine(true);
    } else {
      cell_ += c;
    }
  }
}

void TabWriter::EndLine(bool with_break) {
  current_.push_back({cell_, Width(cell_)});
  cell_.clear();
  const bool single = current_.size() == 1;
  lines_.push_back(std::move(current_));
  breaks_.push_back(with_break);
  current_.clear();
  // A line without tabs closes every column block.
  if (single) FlushLines();
}

std::string TabWriter::Flush() {
  if (!cell_.empty() || !current_.empty()) EndLine(false);
  FlushLines();
  std::string out;
  out.swap(out_);
  return out;
}

void TabWriter::FlushLines() {
  std::vector<int> widths;
  Format(0, lines_.size(), widths);
  lines_.clear();
  breaks_.clear();
}

// Finds the blocks of the column after those in widths, recursively, and writes the lines.
void TabWriter::Format(size_t line0, size_t line1, std::vector<int>& widths) {
  const size_t column = widths.size();
  for (size_t row = line0; row < line1; ++row) {
    if (column + 1 >= lines_[row].size()) continue;
    // A block of this column begins here: write the lines above it.
    WriteLines(line0, row, widths);
    line0 = row;
    int width = minwidth_;
    for (; row < line1; ++row) {
      if (column + 1 >= lines_[row].size()) break;
      width = std::max(width, lines_[row][column].width + padding_);
    }
    widths.push_back(width);
    Format(line0, row, widths);
    widths.pop_back();
    line0 = row;
    if (row == line1) break;
  }
  WriteLines(line0, line1, widths);
}

void TabWriter::WriteLines(size_t line0, size_t line1, const std::vector<int>& widths) {
  for (size_t i = line0; i < line1; ++i) {
    const Line& line = lines_[i];
    for (size_t j = 0; j < line.size(); ++j) {
      out_ += line[j].text;
      if (j < widths.size()) out_.append(static_cast<size_t>(widths[j] - line[j].width), ' ');
    }
    if (breaks_[i]) out_ += '\n';
  }
}

}  // namespace quillbay::driver::kubernetes
