// Shell-style expansion of the job description's texts (image names, registry credentials)
// from the task's environment.
//
// A text is read like the body of a shell here-document: $NAME, ${NAME} and the parameter
// forms below are replaced, quotes are ordinary characters, and a backslash escapes only "$",
// "`", "\" and a line break. Nothing is ever run and no file is read: a command substitution
// ($(...) or `...`) or an arithmetic one ($((...))) makes the text unexpandable.
//
// Parameter forms (word is itself expanded, only when it is used):
//   ${NAME:-word} ${NAME-word}   word when NAME is unset or empty (":") / unset
//   ${NAME:=word} ${NAME=word}   the same, and later references in the text see word
//   ${NAME:+word} ${NAME+word}   word when NAME is set and non-empty / set, else ""
//   ${NAME:?word} ${NAME?word}   an error (word is not reported) when NAME is unset/empty
//   ${#NAME}                     the length of the value in bytes
//   ${NAME#pat} ${NAME##pat}     the value without its shortest / longest matching prefix
//   ${NAME%pat} ${NAME%%pat}     the value without its shortest / longest matching suffix
//   ${NAME/pat/rep} ${NAME//pat/rep} ${NAME/#pat/rep} ${NAME/%pat/rep}
//                                first / every / prefix / suffix match replaced
//   ${NAME:offset} ${NAME:offset:length}   a substring (integers; negatives count from the end)
//   ${NAME^} ${NAME^^} ${NAME,} ${NAME,,}  the first / every letter upper- or lower-cased
// Patterns are globs with "*", "?", "[...]" ("!" or "^" negates) and "\" quoting.
// A "$" before anything that cannot start a name or a brace stays as written; so do the
// shell's special parameters ($1, $@, $$, ...): the runner has none.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "common/secret.h"

namespace quillbay::job::envvars {

// The value of a variable, or nothing when it is unset.
using Lookup = std::function<std::optional<std::string>(std::string_view name)>;

// The task's environment as delivered by the runner API. A name is looked up first in the
// secret map, then in the built-in map; absent maps hold nothing. The maps must outlive it.
struct Environment {
  const std::map<std::string, secret::String>* secret = nullptr;
  const std::map<std::string, std::string>* built_in = nullptr;

  std::optional<std::string> Get(std::string_view name) const;
  Lookup AsLookup() const;
};

// The expansion of text. Errors (their texts never quote the text or a value): "unexpected
// end of text in ${...}", "bad substitution", "command substitution is not supported",
// "arithmetic expansion is not supported", "bad substitution: nested too deeply" (over 32
// levels), "bad substring offset", "NAME: parameter null or not set", "expansion is too large"
// (over 1 MiB at any point), "pattern matching is too costly" (a bound on the steps of matching).
Result<std::string> ExpandText(std::string_view text, const Lookup& lookup);

// The expansion of text, or "" when it cannot be parsed or expanded.
std::string ExpandOrEmpty(std::string_view text, const Lookup& lookup);

// True when the glob pattern matches all of text (exposed for tests).
bool GlobMatch(std::string_view pattern, std::string_view text);

}  // namespace quillbay::job::envvars
