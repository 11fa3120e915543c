/*
 * Works on path text, with Abs alone asking the system for the working directory. Clean gives the
 * normal form the rest builds on: Join, Dir and Abs return its output, and Rel cleans both
 * arguments so that it can compare them element by element. Base and Ext read the raw text
 * instead.
 */
#include "base/path.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace base {

// Reads path once and builds out as a stack of elements, where ".." pops the last one.
// "abc/def/../../.." shrinks out to "abc", then to nothing, and the third ".." is kept because
// there is nothing left to pop.
std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // out[:dotdot] cannot be backtracked over
  if (rooted) {
    out += '/';
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        // The cut takes the separator too, so "a/b" becomes "a". In a rooted path dotdot is 1,
        // which keeps the leading slash.
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      // The separator goes before an element, never after it, so out gets no trailing slash. A
      // rooted out of size 1 is already the slash.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  if (out.empty()) return std::string(".");
  return out;
}

namespace {

template <typename Range>
std::string JoinRange(const Range& elems) {
  // Leading empty elements must go: joining "" and "a" from the start would give the absolute
  // "/a". Later ones only double a slash, which Clean collapses.
  auto first = std::find_if(elems.begin(), elems.end(), [](const auto& e) { return !e.empty(); });
  if (first == elems.end()) return "";
  std::string joined;
  for (auto it = first; it != elems.end(); ++it) {
    if (it != first) joined += '/';
    joined += *it;
  }
  return Clean(joined);
}

}  // namespace

std::string Join(std::initializer_list<std::string_view> elems) { return JoinRange(elems); }
std::string Join(const std::vector<std::string>& elems) { return JoinRange(elems); }

Result<std::string> Rel(std::string_view basepath, std::string_view targpath) {
  std::string base = Clean(basepath);
  const std::string targ = Clean(targpath);
  if (targ == base) return std::string(".");
  // The current directory has no elements to climb out of; left as ".", it would cost a "..".
  if (base == ".") base.clear();
  auto cannot = [&] {
    return Fail(Error("Rel: can't make " + std::string(targpath) + " relative to " + std::string(basepath)));
  };
  const bool base_slashed = !base.empty() && base[0] == '/';
  const bool targ_slashed = !targ.empty() && targ[0] == '/';
  if (base_slashed != targ_slashed) return cannot();

  // Position base[b0:bi] and targ[t0:ti] at the first differing elements.
  const size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  while (true) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    // Whole elements are compared, so "ab/cd" and "ab/cde" part at the second element, not after
    // the shared letters.
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) {
      break;
    }
    if (bi == bl && ti == tl) break;  // unreachable: equal paths returned above
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // Going up from ".." would need the name of a directory the text does not give.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return cannot();
  if (b0 != bl) {
    // Elements of base are left: go up past them before going down.
    const auto seps = std::count(base.begin() + static_cast<std::ptrdiff_t>(b0), base.end(), '/');
    // One ".." per element left in base: from "a/b/c" to "a/c/d", "b/c" is left with one slash,
    // giving "../.." and then "/c/d".
    std::string out = "..";
    for (std::ptrdiff_t i = 0; i < seps; ++i) out += "/..";
    if (t0 != tl) {
      out += '/';
      out.append(targ, t0);
    }
    return out;
  }
  return targ.substr(t0);
}

bool IsAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }

std::string Dir(std::string_view p) {
  const size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the cut so that "/a" gives "/"; an empty string would clean to ".".
  return Clean(p.substr(0, slash + 1));
}

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  const size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  if (p.empty()) return "/";
  return std::string(p);
}

std::string Ext(std::string_view p) {
  for (size_t i = p.size(); i > 0 && p[i - 1] != '/'; --i) {
    if (p[i - 1] == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

Result<std::string> Abs(std::string_view p) {
  if (IsAbs(p)) return Clean(p);
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return Fail(Errorf("getwd: {}", std::strerror(errno)));
  return Join({buf, p});
}

}  // namespace base
