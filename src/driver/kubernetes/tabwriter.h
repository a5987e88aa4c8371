// Column alignment as kubectl prints its descriptions and tables: text is cut into cells at
// tabs; the cells of one column within a block of adjacent lines are padded to the widest of
// them plus `padding` spaces. A line without any tab ends every block. The cell after a line's
// last tab is never padded.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillbay::driver::kubernetes {

class TabWriter {
 public:
  // minwidth: the least width of a column (padding included); padding: spaces after the
  // widest cell. Tab stops do not matter as padding is done with spaces.
  explicit TabWriter(int minwidth = 0, int padding = 2) : minwidth_(minwidth), padding_(padding) {}

  // Adds text; complete lines are aligned once a line without tabs, or Flush, ends their block.
  void Write(std::string_view text);
  // Aligns what is buffered (a last line without a line break included) and gives all output so
  // far, leaving the writer empty.
  std::string Flush();

 private:
  struct Cell {
    std::string text;
    int width = 0;  // in UTF-8 code points
  };
  using Line = std::vector<Cell>;

  void EndLine(bool with_break);
  void Format(size_t line0, size_t line1, std::vector<int>& widths);
  void WriteLines(size_t line0, size_t line1, const std::vector<int>& widths);
  void FlushLines();

  int minwidth_;
  int padding_;
  std::string cell_;          // the cell being written
  std::vector<Line> lines_;   // complete lines waiting for their block to end
  std::vector<bool> breaks_;  // whether lines_[i] ended with a line break
  Line current_;              // cells of the line being written
  std::string out_;
};

}  // namespace quillbay::driver::kubernetes
