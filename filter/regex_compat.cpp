#include "filter/regex_compat.h"

#include <regex.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace {

struct Compiled {
  regex_t rx;
  bool compiled = false;  // regcomp succeeded: rx holds something to free
  std::string text;
  ~Compiled() {
    if (compiled) regfree(&rx);
  }
};
using CompiledPtr = std::shared_ptr<Compiled>;

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// A walk compiles the few dozen patterns of a job over and over; a job with
// more distinct expressions than this simply starts the cache afresh.
constexpr std::size_t kCacheLimit = 4096;

// Each thread has its own current expression and cache: the estimate runs the
// filters beside the walk.
thread_local CompiledPtr current;
bool cache_on = true;
thread_local std::unordered_map<std::string, CompiledPtr, TextHash, std::equal_to<>> cache;
thread_local char error_text[256];

const char* Compile(const char* expr) {
  auto c = std::make_shared<Compiled>();
  int rc = regcomp(&c->rx, expr, REG_EXTENDED);
  if (rc != 0) {
    // The text lives in a static buffer and lasts only until the next failed compilation.
    regerror(rc, &c->rx, error_text, sizeof error_text);
    return error_text;
  }
  c->compiled = true;
  c->text = expr;
  if (cache_on) {
    if (cache.size() >= kCacheLimit) cache.clear();
    cache.emplace(c->text, c);
  }
  current = std::move(c);
  return nullptr;
}

}  // namespace

const char* re_comp(const char* expr) {
  if (expr == nullptr || *expr == '\0') return current ? nullptr : "No previous regular expression";
  if (current && current->text == expr) return nullptr;
  if (cache_on) {
    auto it = cache.find(std::string_view(expr));
    if (it != cache.end()) {
      current = it->second;
      return nullptr;
    }
  }
  // Dropped before compiling, so that after a failure re_exec returns -1 instead of matching the
  // earlier expression.
  current.reset();
  return Compile(expr);
}

int re_exec(const char* text) {
  if (!current) return -1;
  return regexec(&current->rx, text, 0, nullptr, 0) == 0 ? 1 : 0;
}

int re_cache(int enable) {
  int was = cache_on ? 1 : 0;
  cache_on = enable != 0;
  if (!cache_on) cache.clear();
  return was;
}

void re_release() {
  current.reset();
  cache.clear();
}
