/*
 * Implements shell-style parameter expansion in two stages. Parser turns a text into a Word, a
 * list of literal runs and parameter nodes whose operand words stay unexpanded. Evaluator then
 * walks that Word against a Lookup. Parsing the whole text first means a malformed text fails even
 * when the faulty part would never be evaluated. Evaluator keeps the values set by ${NAME:=word}
 * and a shared count of glob-matching steps, both living only for one ExpandText call.
 */
#include "job/envvars/expand.h"

#include <cctype>
#include <charconv>
#include <map>
#include <vector>

namespace quillbay::job::envvars {
namespace {

// Which parameter form a node holds; kPlain covers both $NAME and ${NAME}.
enum class Op {
  kPlain,
  kLength,
  kDefault,
  kAssign,
  kAlternate,
  kError,
  kRemovePrefix,
  kRemoveSuffix,
  kReplace,
  kSubstring,
  kUpper,
  kLower,
};

struct Node;
using Word = std::vector<Node>;

// A literal run of text, or one parameter expansion with its (unexpanded) words.
struct Node {
  bool literal = true;
  std::string text;  // the literal text, or the parameter's name
  Op op = Op::kPlain;
  bool colon = false;    // ":-" and friends: an empty value counts as unset
  bool longest = false;  // "##", "%%", "//", "^^", ",,"
  char anchor = 0;       // "/#" or "/%"
  Word arg;              // word, pattern or offset
  // Set when a second ":" or "/" was read. For a substring, the length must then parse as an
  // integer even if it is empty, so "${N:1:}" fails.
  bool has_arg2 = false;
  Word arg2;  // replacement or length
};

bool IsNameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Parses the whole text up front, so that a malformed text fails whatever the values are.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Error ParseAll(Word& out) {
    if (Error err = ParseWord("", /*in_braces=*/false, /*pattern=*/false, out)) return err;
    return Error();
  }

 private:
  static void AppendLiteral(Word& out, std::string_view text) {
    if (out.empty() || !out.back().literal) out.push_back(Node{});
    out.back().text.append(text);
  }

  // Reads up to (not including) one of stops, or the end of the text when stops is empty.
  // Inside braces "\}" escapes too; in patterns escapes are kept for the glob matcher.
  Error ParseWord(std::string_view stops, bool in_braces, bool pattern, Word& out) {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (in_braces && stops.find(c) != std::string_view::npos) return Error();
      if (c == '\\' && i_ + 1 < s_.size()) {
        const char next = s_[i_ + 1];
        const bool escapable = next == '$' || next == '`' || next == '\\' || next == '\n' ||
                               (in_braces && (next == '}' || next == '/'));
        // A backslash before any other character stays in the text and only it is consumed, so
        // "a\b" is kept as written and the next character is read normally.
        if (!escapable) {
          AppendLiteral(out, "\\");
          ++i_;
        } else if (pattern) {
          AppendLiteral(out, s_.substr(i_, 2));  // the glob matcher unquotes it
          i_ += 2;
        } else {
          if (next != '\n') AppendLiteral(out, std::string_view(&next, 1));
          i_ += 2;
        }
        continue;
      }
      if (c == '`') return Error::New("command substitution is not supported");
      if (c == '$') {
        if (Error err = ParseDollar(out)) return err;
        continue;
      }
      AppendLiteral(out, std::string_view(&c, 1));
      ++i_;
    }
    if (in_braces) return Error::New("unexpected end of text in ${...}");
    return Error();
  }

  Error ParseDollar(Word& out) {
    ++i_;  // "$"
    if (i_ >= s_.size()) {
      AppendLiteral(out, "$");
      return Error();
    }
    const char c = s_[i_];
    if (c == '(') {
      // "$((" is checked first so arithmetic gets its own message; any other "$(" is command
      // substitution.
      if (i_ + 1 < s_.size() && s_[i_ + 1] == '(') {
        return Error::New("arithmetic expansion is not supported");
      }
      return Error::New("command substitution is not supported");
    }
    if (c == '{') {
      ++i_;
      // Bounds the recursion on texts that come from the job's author.
      if (++depth_ > kMaxDepth) return Error::New("bad substitution: nested too deeply");
      Error err = ParseBraced(out);
      --depth_;
      return err;
    }
    if (IsNameStart(c)) {
      Node node;
      node.literal = false;
      node.text = ReadName();
      out.push_back(std::move(node));
      return Error();
    }
    AppendLiteral(out, "$");  // "$" before anything else is an ordinary character
    return Error();
  }

  std::string ReadName() {
    const size_t start = i_;
    while (i_ < s_.size() && IsNameChar(s_[i_])) ++i_;
    return std::string(s_.substr(start, i_ - start));
  }

  Error End() { return Error::New("unexpected end of text in ${...}"); }
  Error Bad() { return Error::New("bad substitution"); }

  // After "${": the name, an operator with its words, and the closing "}".
  Error ParseBraced(Word& out) {
    Node node;
    node.literal = false;
    // "${#NAME}" is only taken as a length when a name follows "#"; "${#}" then fails the name
    // check below.
    if (i_ < s_.size() && s_[i_] == '#' && i_ + 1 < s_.size() && IsNameStart(s_[i_ + 1])) {
      ++i_;
      node.op = Op::kLength;
      node.text = ReadName();
      if (i_ >= s_.size()) return End();
      if (s_[i_] != '}') return Bad();
      ++i_;
      out.push_back(std::move(node));
      return Error();
    }
    // At the end of the text the name is empty, and the next check reports an unexpected end
    // rather than a bad substitution.
    if (i_ < s_.size() && !IsNameStart(s_[i_])) return Bad();
    node.text = ReadName();
    if (i_ >= s_.size()) return End();
    char c = s_[i_++];
    if (c == ':') {
      if (i_ >= s_.size()) return End();
      const char next = s_[i_];
      // A colon followed by one of these four makes the test treat an empty value as unset; any
      // other colon starts a substring.
      if (next == '-' || next == '=' || next == '+' || next == '?') {
        node.colon = true;
        c = s_[i_++];
      } else {
        node.op = Op::kSubstring;
        if (Error err = ParseWord(":}", true, false, node.arg)) return err;
        // ParseWord with in_braces returns without error only at one of its stops, so s_[i_] is in
        // range here.
        if (s_[i_] == ':') {
          ++i_;
          node.has_arg2 = true;
          if (Error err = ParseWord("}", true, false, node.arg2)) return err;
        }
        return Close(std::move(node), out);
      }
    }
    switch (c) {
      case '}':
        if (node.colon) return Bad();
        out.push_back(std::move(node));
        return Error();
      case '-':
      case '=':
      case '+':
      case '?':
        node.op = c == '-'   ? Op::kDefault
                  : c == '=' ? Op::kAssign
                  : c == '+' ? Op::kAlternate
                             : Op::kError;
        if (Error err = ParseWord("}", true, false, node.arg)) return err;
        return Close(std::move(node), out);
      case '#':
      case '%':
        node.op = c == '#' ? Op::kRemovePrefix : Op::kRemoveSuffix;
        node.longest = Take(c);
        if (Error err = ParseWord("}", true, true, node.arg)) return err;
        return Close(std::move(node), out);
      case '/':
        node.op = Op::kReplace;
        node.longest = Take('/');
        // An anchor is only read after a single "/": in "${N//#x/y}" the "#" is part of the
        // pattern.
        if (!node.longest && i_ < s_.size() && (s_[i_] == '#' || s_[i_] == '%')) {
          node.anchor = s_[i_++];
        }
        if (Error err = ParseWord("/}", true, true, node.arg)) return err;
        if (s_[i_] == '/') {
          ++i_;
          node.has_arg2 = true;
          if (Error err = ParseWord("}", true, false, node.arg2)) return err;
        }
        return Close(std::move(node), out);
      case '^':
      case ',':
        node.op = c == '^' ? Op::kUpper : Op::kLower;
        node.longest = Take(c);
        // Case changing takes no word, so "}" must follow the operator directly; Close reports
        // anything else as a bad substitution.
        if (i_ >= s_.size()) return End();
        return Close(std::move(node), out);
      default:
        return Bad();
    }
  }

  bool Take(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }

  Error Close(Node node, Word& out) {
    if (i_ >= s_.size()) return End();
    if (s_[i_] != '}') return Bad();
    ++i_;
    out.push_back(std::move(node));
    return Error();
  }

  static constexpr int kMaxDepth = 32;

  std::string_view s_;
  size_t i_ = 0;
  int depth_ = 0;
};

// Accepts a decimal integer with optional surrounding spaces and an optional leading "+". " -2 "
// gives -2 and "+3" gives 3, while "", "1x" or an out-of-range number fail.
Result<int64_t> ParseInt(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  int64_t v = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (!text.empty() && text.front() == '+') ++first;
  auto [ptr, ec] = std::from_chars(first, last, v);
  if (text.empty() || ec != std::errc() || ptr != last) {
    return Error::New("bad substring offset");
  }
  return v;
}

bool GlobMatchCounting(std::string_view pattern, std::string_view text, size_t& steps);

// Expansions are bounded so that a short text cannot take unbounded memory or time: values that
// refer to themselves through ${NAME:=...} and pattern replacement grow geometrically, and
// pattern operations try every part of a value.
constexpr size_t kMaxExpansionBytes = 1 << 20;
constexpr size_t kMaxMatchSteps = 50'000'000;

class Evaluator {
 public:
  explicit Evaluator(const Lookup& lookup) : lookup_(lookup) {}

  Result<std::string> Eval(const Word& word) {
    std::string out;
    for (const Node& node : word) {
      if (node.literal) {
        out += node.text;
      } else {
        Result<std::string> part = EvalParam(node);
        if (!part.ok()) return part.error();
        out += *part;
      }
      if (out.size() > kMaxExpansionBytes) return TooLarge();
    }
    return out;
  }

 private:
  std::optional<std::string> Get(const std::string& name) {
    // Values assigned earlier in this text shadow the environment, so "${A:=x}$A" gives "xx" when
    // A was unset.
    if (auto it = assigned_.find(name); it != assigned_.end()) return it->second;
    if (!lookup_) return std::nullopt;
    return lookup_(name);
  }

  Result<std::string> EvalParam(const Node& node) {
    const std::optional<std::string> value = Get(node.text);
    const std::string v = value.value_or("");
    const bool set = value.has_value();
    const bool null = !set || v.empty();
    // Example: for a variable set to "", ${V-w} gives "" but ${V:-w} gives "w"; for an unset one
    // both give "w".
    const bool missing = node.colon ? null : !set;
    switch (node.op) {
      case Op::kPlain:
        return v;
      case Op::kLength:
        return std::to_string(v.size());
      case Op::kDefault:
        return missing ? Eval(node.arg) : v;
      case Op::kAssign: {
        if (!missing) return v;
        Result<std::string> word = Eval(node.arg);
        // Only a successful expansion is stored; an error leaves the variable as it was and is
        // returned.
        if (word.ok()) assigned_[node.text] = *word;
        return word;
      }
      case Op::kAlternate:
        return missing ? std::string() : Eval(node.arg);
      case Op::kError:
        // The word is the user's message; it may name a secret, so it is not reported.
        if (missing) return Errorf("{}: parameter null or not set", node.text);
        return v;
      case Op::kRemovePrefix:
      case Op::kRemoveSuffix: {
        Result<std::string> pattern = Eval(node.arg);
        if (!pattern.ok()) return pattern.error();
        return RemoveAffix(v, *pattern, node.op == Op::kRemovePrefix, node.longest);
      }
      case Op::kReplace:
        return Replace(node, v);
      case Op::kSubstring:
        return Substring(node, v);
      case Op::kUpper:
      case Op::kLower: {
        std::string out = v;
        // Without doubling, only the first byte is changed: ${V^} on "abc" gives "Abc", and ${V^^}
        // gives "ABC".
        const size_t n = node.longest ? out.size() : std::min<size_t>(out.size(), 1);
        for (size_t i = 0; i < n; ++i) {
          const auto ch = static_cast<unsigned char>(out[i]);
          out[i] = static_cast<char>(node.op == Op::kUpper ? std::toupper(ch) : std::tolower(ch));
        }
        return out;
      }
    }
    return Error::New("bad substitution");
  }

  static Error TooLarge() { return Error::New("expansion is too large"); }
  static Error TooCostly() { return Error::New("pattern matching is too costly"); }

  // GlobMatch, counting its steps against the evaluation's budget; false once it is spent.
  bool Match(std::string_view pattern, std::string_view text) {
    // Once the budget is spent, Match reports no match without matching; callers then check
    // OverBudget to turn that into an error instead of a wrong result.
    if (match_steps_ > kMaxMatchSteps) return false;
    size_t steps = 0;
    const bool matched = GlobMatchCounting(pattern, text, steps);
    // Adding one even when the loop did not run makes every call cost something, including calls
    // on empty text.
    match_steps_ += steps + 1;
    return matched;
  }
  bool OverBudget() const { return match_steps_ > kMaxMatchSteps; }

  Result<std::string> RemoveAffix(const std::string& v, const std::string& pattern, bool prefix,
                                  bool longest) {
    const size_t n = v.size();
    // Tries all n + 1 lengths, including zero. Example: for "a.b.c" with prefix pattern "*.",
    // shortest removes "a." giving "b.c", and longest removes "a.b." giving "c". No match returns
    // the value unchanged.
    for (size_t step = 0; step <= n; ++step) {
      // Lengths of the removed part, shortest first unless longest is asked for.
      const size_t len = longest ? n - step : step;
      const std::string_view part =
          prefix ? std::string_view(v).substr(0, len) : std::string_view(v).substr(n - len);
      if (Match(pattern, part)) return prefix ? v.substr(len) : v.substr(0, n - len);
      if (OverBudget()) return TooCostly();
    }
    return v;
  }

  Result<std::string> Replace(const Node& node, const std::string& v) {
    Result<std::string> pattern = Eval(node.arg);
    if (!pattern.ok()) return pattern.error();
    std::string rep;
    if (node.has_arg2) {
      Result<std::string> r = Eval(node.arg2);
      if (!r.ok()) return r.error();
      rep = std::move(*r);
    }
    // An empty pattern leaves the value as is, though the replacement was already evaluated, so
    // its errors still surface.
    if (pattern->empty()) return v;
    const std::string_view sv(v);
    const size_t n = v.size();
    if (node.anchor == '#') {
      for (size_t len = n + 1; len-- > 0;) {
        if (Match(*pattern, sv.substr(0, len))) return rep + v.substr(len);
        if (OverBudget()) return TooCostly();
      }
      return v;
    }
    if (node.anchor == '%') {
      for (size_t start = 0; start <= n; ++start) {
        if (Match(*pattern, sv.substr(start))) return v.substr(0, start) + rep;
        if (OverBudget()) return TooCostly();
      }
      return v;
    }
    // Unanchored: scans left to right, replacing the longest non-empty match at each position, and
    // a single "/" stops after the first replacement. Example: "aaa" with pattern "a" and
    // replacement "b" gives "baa", or "bbb" with "//".
    std::string out;
    size_t i = 0;
    while (i < n) {
      size_t match_end = 0;
      for (size_t end = n; end > i; --end) {  // the longest non-empty match at i
        if (Match(*pattern, sv.substr(i, end - i))) {
          match_end = end;
          break;
        }
        if (OverBudget()) return TooCostly();
      }
      if (match_end == 0) {
        out += v[i++];
        continue;
      }
      out += rep;
      // Checked here because replacements can grow the value beyond its input, which Eval only
      // checks once this node is done.
      if (out.size() > kMaxExpansionBytes) return TooLarge();
      i = match_end;
      if (!node.longest) {
        out += v.substr(i);
        return out;
      }
    }
    return out;
  }

  Result<std::string> Substring(const Node& node, const std::string& v) {
    Result<std::string> offset_text = Eval(node.arg);
    if (!offset_text.ok()) return offset_text.error();
    Result<int64_t> offset = ParseInt(*offset_text);
    if (!offset.ok()) return offset.error();
    const auto n = static_cast<int64_t>(v.size());
    // A negative offset counts from the end, and a start outside 0..n yields "" rather than an
    // error. Example: "hello" with "-3" starts at 2, giving "llo".
    int64_t start = *offset < 0 ? n + *offset : *offset;
    if (start < 0 || start > n) return std::string();
    int64_t end = n;
    if (node.has_arg2) {
      Result<std::string> length_text = Eval(node.arg2);
      if (!length_text.ok()) return length_text.error();
      Result<int64_t> length = ParseInt(*length_text);
      if (!length.ok()) return length.error();
      // The length is capped at n - start before adding, so a huge length cannot overflow start +
      // length. Example: "hello" with offset 1 and length 3 ends at 4 ("ell"); length -1 also ends
      // at 4.
      end = *length < 0 ? n + *length : (*length > n - start ? n : start + *length);
      if (end < start) return Error::New("bad substring offset");
    }
    return v.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
  }

  const Lookup& lookup_;
  std::map<std::string, std::string> assigned_;  // by ${NAME=word} and ${NAME:=word}
  size_t match_steps_ = 0;                       // spent by Match
};

// Matches c against the bracket expression at pattern[p] ("["). Returns false when the
// expression is not closed (then "[" is an ordinary character); otherwise sets next past "]".
bool MatchClass(std::string_view pattern, size_t p, char c, size_t& next, bool& matched) {
  // Example: "[!0-9]" against "x": the range 0-9 does not hold it, negation flips that, so it
  // matches and next points past "]".
  size_t i = p + 1;
  bool negate = false;
  if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) {
    negate = true;
    ++i;
  }
  bool found = false;
  bool first = true;
  // The first member may be "]" itself, as in "[]a]", so the closing bracket is only looked for
  // after it.
  while (i < pattern.size() && (first || pattern[i] != ']')) {
    first = false;
    char lo = pattern[i];
    if (lo == '\\' && i + 1 < pattern.size()) lo = pattern[++i];
    ++i;
    char hi = lo;
    // A "-" forms a range only between two members; just before "]" it is an ordinary member.
    if (i + 1 < pattern.size() && pattern[i] == '-' && pattern[i + 1] != ']') {
      hi = pattern[i + 1];
      if (hi == '\\' && i + 2 < pattern.size()) hi = pattern[++i + 1];
      i += 2;
    }
    if (lo <= c && c <= hi) found = true;
  }
  if (i >= pattern.size()) return false;
  next = i + 1;
  matched = found != negate;
  return true;
}

bool GlobMatchCounting(std::string_view pattern, std::string_view text, size_t& steps) {
  size_t p = 0;
  size_t t = 0;
  // star and mark remember the last "*" and the text position it was tried from. On a mismatch the
  // star absorbs one more character and matching resumes after it.
  size_t star = std::string_view::npos;
  size_t mark = 0;
  while (t < text.size()) {
    // Each pass counts as one step toward the evaluation's budget; with backtracking the total can
    // reach pattern length times text length.
    ++steps;
    if (p < pattern.size()) {
      const char pc = pattern[p];
      if (pc == '*') {
        star = p++;
        mark = t;
        continue;
      }
      if (pc == '?') {
        ++p;
        ++t;
        continue;
      }
      bool advanced = false;
      if (pc == '[') {
        size_t next = 0;
        bool matched = false;
        if (MatchClass(pattern, p, text[t], next, matched)) {
          if (matched) {
            p = next;
            ++t;
            advanced = true;
          }
        } else if (text[t] == '[') {
          ++p;
          ++t;
          advanced = true;
        }
      } else if (pc == '\\' && p + 1 < pattern.size()) {
        if (pattern[p + 1] == text[t]) {
          p += 2;
          ++t;
          advanced = true;
        }
      } else if (pc == text[t]) {
        ++p;
        ++t;
        advanced = true;
      }
      if (advanced) continue;
    }
    if (star == std::string_view::npos) return false;
    p = star + 1;
    t = ++mark;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

bool GlobMatch(std::string_view pattern, std::string_view text) {
  size_t steps = 0;
  return GlobMatchCounting(pattern, text, steps);
}

std::optional<std::string> Environment::Get(std::string_view name) const {
  const std::string key(name);
  // The secret map is searched first, so a name present in both maps resolves to the secret value.
  if (secret != nullptr) {
    if (auto it = secret->find(key); it != secret->end()) return it->second.Value();
  }
  if (built_in != nullptr) {
    if (auto it = built_in->find(key); it != built_in->end()) return it->second;
  }
  return std::nullopt;
}

Lookup Environment::AsLookup() const {
  // The lambda holds a copy of the Environment, that is, of the two map pointers, not of the maps.
  return [env = *this](std::string_view name) { return env.Get(name); };
}

Result<std::string> ExpandText(std::string_view text, const Lookup& lookup) {
  Word word;
  // Each call builds a fresh Evaluator, so assignments and the matching budget do not carry over
  // between texts.
  if (Error err = Parser(text).ParseAll(word)) return err;
  return Evaluator(lookup).Eval(word);
}

std::string ExpandOrEmpty(std::string_view text, const Lookup& lookup) {
  Result<std::string> out = ExpandText(text, lookup);
  return out.ok() ? std::move(out).value() : std::string();
}

}  // namespace quillbay::job::envvars
