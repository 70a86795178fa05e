#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orvane::indexer {

// One compiled PCRE2 pattern over UTF-8 text. File names may carry bytes that are not valid
// UTF-8; they simply never match a non-ASCII part of a pattern instead of failing the match.
// `\d` and `\s` stay ASCII. Meant to be built once (a function-local static) and shared by all
// threads: matching keeps its scratch space per thread.
class PcreRegex {
 public:
  static constexpr int MAX_GROUPS = 9;

  // ANCHORED: the match must start at the subject's first character (no search).
  enum Flags : uint32_t { NONE = 0, CASELESS = 1, ANCHORED = 2 };

  // Throws std::logic_error when the pattern does not compile (a programming error).
  explicit PcreRegex(std::string_view pattern, uint32_t flags = NONE);
  ~PcreRegex();
  PcreRegex(const PcreRegex&) = delete;
  PcreRegex& operator=(const PcreRegex&) = delete;

  struct Match {
    bool found = false;
    // Group 0 is the whole match; an unset group is empty.
    std::string_view group[MAX_GROUPS + 1];
  };

  // The leftmost match in `subject` (only at its start for an ANCHORED pattern). Never throws;
  // a matching error counts as no match.
  Match find(std::string_view subject) const noexcept;

 private:
  void* code_ = nullptr;
};

}  // namespace orvane::indexer
