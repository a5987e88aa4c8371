/*
 * Implements the error nodes behind Error: a plain text leaf, a wrapper that puts text in front of
 * one cause, a join of several errors, and a kind mark. The kind mark keeps its cause's text while
 * answering Is for its kinds. Is walks Causes depth first, so each wrapping node reports its
 * children there to stay reachable.
 */
#include "common/errors.h"

namespace quillbay {

std::vector<Error> ErrorNode::Causes() const { return {}; }
// These defaults make a node a leaf that matches only by identity.
bool ErrorNode::Is(const Error&) const { return false; }

namespace {

class TextError final : public ErrorNode {
 public:
  explicit TextError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};

class WrapError final : public ErrorNode {
 public:
  WrapError(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Message() const override { return text_ + ": " + cause_.Message(); }
  std::vector<Error> Causes() const override { return {cause_}; }

 private:
  std::string text_;
  Error cause_;
};

class JoinError final : public ErrorNode {
 public:
  explicit JoinError(std::vector<Error> errors) : errors_(std::move(errors)) {}
  std::string Message() const override {
    std::string out;
    for (size_t i = 0; i < errors_.size(); ++i) {
      if (i > 0) out += '\n';
      out += errors_[i].Message();
    }
    return out;
  }
  std::vector<Error> Causes() const override { return errors_; }

 private:
  std::vector<Error> errors_;
};

class KindError final : public ErrorNode {
 public:
  KindError(Error cause, std::vector<Error> kinds)
      : cause_(std::move(cause)), kinds_(std::move(kinds)) {}
  // Text and causes pass through unchanged, so marking an error changes only what Is and HasKind
  // answer.
  std::string Message() const override { return cause_.Message(); }
  std::vector<Error> Causes() const override { return {cause_}; }
  bool Is(const Error& target) const override {
    for (const Error& k : kinds_) {
      if (k == target) return true;
    }
    return false;
  }
  const Error& cause() const { return cause_; }

 private:
  Error cause_;
  std::vector<Error> kinds_;
};

}  // namespace

Error WithKind(const Error& err, std::initializer_list<Error> kinds) {
  if (!err) return err;
  return Error::Make<KindError>(err, std::vector<Error>(kinds));
}

bool HasKind(const Error& err, const Error& kind) {
  // Looks only at err's own node, so after Wrap the mark is still found by Is but not here. An
  // empty kind never matches.
  return err && kind && (err == kind || err.node()->Is(kind));
}

Error WithoutKind(const Error& err) {
  const auto* mark = AsExact<KindError>(err);
  // Removes one mark only; an error marked twice keeps the inner mark.
  return mark ? mark->cause() : err;
}

Error Error::New(std::string message) { return Make<TextError>(std::move(message)); }

Error Wrap(const Error& cause, std::string_view text) {
  if (!cause) return cause;
  return Error::Make<WrapError>(std::string(text), cause);
}

Error Join(std::vector<Error> errors) {
  std::vector<Error> present;
  for (Error& e : errors) {
    if (e) present.push_back(std::move(e));
  }
  if (present.empty()) return Error();
  if (present.size() == 1) return present.front();
  return Error::Make<JoinError>(std::move(present));
}

bool Is(const Error& err, const Error& target) {
  // An empty target matches only an empty err.
  if (!target) return !err;
  return WalkErrors(err, [&](const Error& e) { return e == target || e.node()->Is(target); });
}

}  // namespace quillbay
