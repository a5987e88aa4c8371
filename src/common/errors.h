// Errors as values.
//
// An Error is either empty (success) or refers to an immutable error node. Nodes form a tree:
// Wrap adds a short text in front of a cause ("text: cause"), Join collects several errors
// whose texts are separated by a line feed. Matching walks the tree:
//   Is(err, sentinel)  true when err is, or wraps at any depth, that very value (or a node
//                      answers true from its own Is);
//   As<T>(err)         the first node of type T found through wrapping, or nullptr;
//   AsExact<T>(err)    the node itself when its type is T, without unwrapping.
// Kinds name classes of errors without a type of their own: a kind is a sentinel made once
// with Error::New, WithKind marks an error with it (keeping the error's text), and a kind is
// matched like any sentinel: Is(err, kind) through wrapping, HasKind(err, kind) on err itself.
// Errors are cheap to copy and safe to share between threads. No exception crosses a module
// boundary: library calls that throw are caught at the edge and turned into Errors.
#pragma once

#include <fmt/format.h>

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace quillbay {

class Error;

// The base of every error node. Subclasses define their own data and message.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  // The full text of this error, including the texts of its causes.
  virtual std::string Message() const = 0;
  // The direct causes: one for a wrapping error, several for a joined one.
  virtual std::vector<Error> Causes() const;
  // Lets a node declare itself equal to a sentinel it does not wrap (checked by Is).
  virtual bool Is(const Error& target) const;
};

class [[nodiscard]] Error {
 public:
  // The empty error: success.
  Error() = default;

  // A new error with a fixed text; each call makes a distinct value (usable as a sentinel).
  static Error New(std::string message);
  // A new error of a custom node type T, constructed from args.
  template <typename T, typename... Args>
  static Error Make(Args&&... args) {
    static_assert(std::is_base_of_v<ErrorNode, T>);
    return Error(std::make_shared<const T>(std::forward<Args>(args)...));
  }

  // True when this is an error (not success).
  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The error's text; empty for success.
  std::string Message() const { return node_ ? node_->Message() : std::string(); }
  const ErrorNode* node() const { return node_.get(); }

  // Identity: two Errors are equal when they refer to the same node (sentinel comparison).
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}
  std::shared_ptr<const ErrorNode> node_;
};

// "text: cause"; returns success when cause is success.
Error Wrap(const Error& cause, std::string_view text);

// Wrap with a formatted text: Wrapf(err, "could not run task {}", id).
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  if (!cause) return cause;
  return Wrap(cause, fmt::format(format, std::forward<Args>(args)...));
}

// A new error with a formatted text.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error::New(fmt::format(format, std::forward<Args>(args)...));
}

// Joins the non-empty errors: success when there are none, the one error when there is one,
// otherwise an error whose text is their texts separated by "\n" and whose causes are all of them.
Error Join(std::vector<Error> errors);

// True when err is target, wraps it at any depth, or a node answers true to target.
bool Is(const Error& err, const Error& target);

// err marked with the given kinds: same text, same causes, and Is/HasKind answer true for each
// kind. Success stays success.
Error WithKind(const Error& err, std::initializer_list<Error> kinds);
inline Error WithKind(const Error& err, const Error& kind) { return WithKind(err, {kind}); }
// True when err itself is kind or was marked with it by WithKind (no unwrapping).
bool HasKind(const Error& err, const Error& kind);
// The error that WithKind marked, when err is such a mark; otherwise err itself.
Error WithoutKind(const Error& err);

// Visits err and all of its causes depth first, stopping when visit returns true.
// Returns true when visit did.
template <typename Visit>
bool WalkErrors(const Error& err, Visit&& visit);

// The first node of type T in err's tree, or nullptr. The pointer lives as long as err.
template <typename T>
const T* As(const Error& err) {
  const T* found = nullptr;
  WalkErrors(err, [&](const Error& e) {
    found = dynamic_cast<const T*>(e.node());
    return found != nullptr;
  });
  return found;
}

// The node of err itself when its type is T (no unwrapping), or nullptr.
template <typename T>
const T* AsExact(const Error& err) {
  return dynamic_cast<const T*>(err.node());
}

template <typename Visit>
bool WalkErrors(const Error& err, Visit&& visit) {
  if (!err) return false;
  if (visit(err)) return true;
  for (const Error& cause : err.node()->Causes()) {
    if (WalkErrors(cause, visit)) return true;
  }
  return false;
}

// A value or an error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}     // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) {  // NOLINT: implicit by design
    if (!error_) error_ = Error::New("result built from an empty error");
  }

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }

  // The value; calling these on an error result is a programming error.
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

  T value_or(T fallback) const& { return value_ ? *value_ : std::move(fallback); }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace quillbay

template <>
struct fmt::formatter<quillbay::Error> : fmt::formatter<std::string_view> {
  auto format(const quillbay::Error& e, format_context& ctx) const {
    std::string text = e ? e.Message() : std::string("<nil>");
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};
