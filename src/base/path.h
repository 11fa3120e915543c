// Lexical slash-separated path handling with Go's path/filepath semantics
// on Linux. Nothing here touches the file system.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// filepath.Clean: "" -> ".", "a/../.." -> "..", "/../a" -> "/a",
// "a//b/./c/" -> "a/b/c".
std::string Clean(std::string_view p);

// filepath.Join: empty elements are skipped, the rest joined by "/" and
// cleaned; all empty -> "".
std::string Join(std::initializer_list<std::string_view> elems);
std::string Join(const std::vector<std::string>& elems);

// filepath.Rel: a path that joined to `base` gives `target`, lexically.
// Fails as Go does with "Rel: can't make <target> relative to <base>".
Result<std::string> Rel(std::string_view base, std::string_view target);

bool IsAbs(std::string_view p);
// filepath.Abs: an absolute path is cleaned; a relative one is joined to
// the working directory. Fails only when the working directory is unknown.
Result<std::string> Abs(std::string_view p);
// filepath.Dir: everything before the last "/", cleaned ("." if none).
std::string Dir(std::string_view p);
// filepath.Base: last element, trailing slashes removed; "" -> ".",
// "/" -> "/".
std::string Base(std::string_view p);
// filepath.Ext: the suffix from the last "." of the last element, or "".
std::string Ext(std::string_view p);

}  // namespace base
