/*
 * Wraps PCRE2 compilation and matching. A match leaves its offsets, subject pointer and return
 * code in a MatchScratch, and group() and matchEnd() read them until the next match overwrites
 * them.
 */
#include "pattern.h"

#include <atomic>

namespace skerrow {

namespace {
// Shared by all patterns and read at each match, so a change affects later matches without
// recompiling. Relaxed order is enough because the flag guards no other data.
std::atomic<bool> g_jit{true};
}  // namespace

bool jitAvailable() {
  static const bool available = [] {
    std::uint32_t jit = 0;
    return pcre2_config(PCRE2_CONFIG_JIT, &jit) >= 0 && jit != 0;
  }();
  return available;
}

void setJitEnabled(bool enabled) { g_jit.store(enabled, std::memory_order_relaxed); }
bool jitEnabled() { return g_jit.load(std::memory_order_relaxed); }

Pattern::Pattern(const char* pattern, std::uint32_t compileOptions) : pattern_(pattern) {
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern_.c_str()), PCRE2_ZERO_TERMINATED,
                        compileOptions, &errorCode_, &errorOffset_, nullptr);
  // The patterns are fixed: a compile failure is a programming error caught by the tests.
  if(code_ && jitAvailable())
    pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
}

Pattern::~Pattern() { pcre2_code_free(code_); }

int Pattern::match(std::string_view view, MatchScratch& scratch, std::uint32_t matchOptions) const {
  if(!jitEnabled())
    matchOptions |= PCRE2_NO_JIT;
  // PCRE2 wants a non-null subject even for an empty one.
  static const char empty[1] = {0};
  // The substitute is also what gets stored as the subject, so group() never adds an offset to a
  // null pointer.
  const char* subject = view.data() ? view.data() : empty;
  scratch.subject_ = subject;
  scratch.result_ = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject), view.size(), 0,
                                matchOptions, scratch.data_, nullptr);
  return scratch.result_;
}

int Pattern::consume(std::string_view& view, MatchScratch& scratch) const {
  // Skipping the UTF check means a pattern compiled for UTF needs valid UTF-8 from the caller.
  int rc = match(view, scratch, PCRE2_ANCHORED | PCRE2_NO_UTF_CHECK);
  if(rc > 0)
    view.remove_prefix(scratch.matchEnd());
  return rc;
}

MatchScratch::MatchScratch(const Pattern& pattern)
    : data_(pcre2_match_data_create_from_pattern(pattern.code(), nullptr)) {}

MatchScratch::~MatchScratch() { pcre2_match_data_free(data_); }

std::string_view MatchScratch::group(int i) const {
  // A return code of 3 makes groups 0 to 2 available; failures and higher groups give an empty
  // view.
  if(result_ <= 0 || i >= result_)
    return {};
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data_);
  if(ov[2 * i] == PCRE2_UNSET)
    return {};
  return std::string_view(subject_ + ov[2 * i], ov[2 * i + 1] - ov[2 * i]);
}

// Meaningful only after a successful match, which is why consume() tests the return code first.
std::size_t MatchScratch::matchEnd() const { return pcre2_get_ovector_pointer(data_)[1]; }

}  // namespace skerrow
