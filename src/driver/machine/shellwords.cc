/*
 * Tokenises text with a small hand-written shell subset. Splitter walks the text once with a
 * cursor, builds the current word and pushes it at each unquoted blank and at the end. Single
 * quotes, double quotes, backslashes and $ references each have a branch. Backquotes, $( and shell
 * operators stop the split with an error. Variable values come only from the caller's lookup.
 */
#include "driver/machine/shellwords.h"

#include <cctype>

namespace quillbay::driver::machine {

namespace {

bool IsNameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

class Splitter {
 public:
  Splitter(std::string_view text, const Lookup& lookup) : s_(text), lookup_(lookup) {}

  // Example with X set to "a b": the text pre$X "c" gives the words prea, b and c.
  Result<std::vector<std::string>> Run() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (IsBlank(c)) {
        EndWord();
        ++i_;
      } else if (c == '\'') {
        size_t end = s_.find('\'', i_ + 1);
        if (end == std::string_view::npos) return Error::New("unterminated single quote");
        Append(s_.substr(i_ + 1, end - i_ - 1));
        i_ = end + 1;
      } else if (c == '"') {
        if (Error err = DoubleQuoted()) return err;
      } else if (c == '\\') {
        if (i_ + 1 >= s_.size()) return Error::New("trailing backslash");
        // Outside quotes, a backslash makes any next character literal, including a blank or a
        // quote.
        Append(s_.substr(i_ + 1, 1));
        i_ += 2;
      } else if (c == '$') {
        auto value = Variable();
        if (!value.ok()) return value.error();
        // Unquoted: split at blanks.
        for (char v : *value) {
          if (IsBlank(v)) {
            EndWord();
          } else {
            Append(std::string_view(&v, 1));
          }
        }
      } else if (c == '`') {
        return Error::New("command substitution is not allowed");
      } else if (c == '|' || c == '&' || c == ';' || c == '<' || c == '>' || c == '(' || c == ')') {
        return Errorf("unexpected shell operator {}", c);
      } else {
        Append(s_.substr(i_, 1));
        ++i_;
      }
    }
    EndWord();
    return words_;
  }

 private:
  void Append(std::string_view part) {
    word_ += part;
    in_word_ = true;
  }
  void EndWord() {
    // in_word_ decides here rather than a non-empty word_, so a quoted empty string still becomes
    // a word.
    if (in_word_) words_.push_back(std::move(word_));
    word_.clear();
    in_word_ = false;
  }

  Error DoubleQuoted() {
    in_word_ = true;  // "" is an empty word
    ++i_;
    while (i_ < s_.size() && s_[i_] != '"') {
      char c = s_[i_];
      // Inside double quotes, a backslash escapes only these four characters; before any other
      // character both are kept, so "a\b" stays a\b.
      if (c == '\\' && i_ + 1 < s_.size() &&
          (s_[i_ + 1] == '"' || s_[i_ + 1] == '\\' || s_[i_ + 1] == '$' || s_[i_ + 1] == '`')) {
        word_ += s_[i_ + 1];
        i_ += 2;
      } else if (c == '$') {
        auto value = Variable();
        if (!value.ok()) return value.error();
        word_ += *value;
      } else if (c == '`') {
        return Error::New("command substitution is not allowed");
      } else {
        word_ += c;
        ++i_;
      }
    }
    if (i_ >= s_.size()) return Error::New("unterminated double quote");
    ++i_;
    return Error();
  }

  // At a '$': the value of $NAME or ${NAME}; a lone "$" is literal.
  Result<std::string> Variable() {
    ++i_;
    if (i_ < s_.size() && s_[i_] == '(') return Error::New("command substitution is not allowed");
    if (i_ < s_.size() && s_[i_] == '{') {
      size_t end = s_.find('}', i_);
      if (end == std::string_view::npos) return Error::New("unterminated ${");
      std::string name(s_.substr(i_ + 1, end - i_ - 1));
      // The doubled braces print literal braces, giving messages such as bad substitution ${1x}.
      if (name.empty() || !IsNameStart(name[0])) return Errorf("bad substitution ${{{}}}", name);
      for (char c : name) {
        if (!IsNameChar(c)) return Errorf("bad substitution ${{{}}}", name);
      }
      i_ = end + 1;
      return lookup_(name).value_or("");
    }
    // i_ is already past the '$', so returning "$" keeps it as literal text: "5$" gives 5$, and in
    // "$-" the '-' is then appended normally.
    if (i_ >= s_.size() || !IsNameStart(s_[i_])) return std::string("$");
    size_t start = i_;
    while (i_ < s_.size() && IsNameChar(s_[i_])) ++i_;
    return lookup_(std::string(s_.substr(start, i_ - start))).value_or("");
  }

  std::string_view s_;
  // This is held by reference, so the splitter must not outlive its lookup; SplitWords's temporary
  // does not.
  const Lookup& lookup_;
  size_t i_ = 0;
  std::string word_;
  bool in_word_ = false;
  std::vector<std::string> words_;
};

}  // namespace

Result<std::vector<std::string>> SplitWords(std::string_view text, const Lookup& lookup) {
  return Splitter(text, lookup).Run();
}

}  // namespace quillbay::driver::machine
