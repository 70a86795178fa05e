#define PCRE2_CODE_UNIT_WIDTH 8
#include "indexer/pcre_regex.h"

#include <pcre2.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace orvane::indexer {

namespace {

struct MatchDataFree {
  void operator()(pcre2_match_data* md) const { pcre2_match_data_free(md); }
};

// Scratch space for one thread, large enough for every pattern of this module.
pcre2_match_data* thread_match_data() {
  thread_local std::unique_ptr<pcre2_match_data, MatchDataFree> md(
      pcre2_match_data_create(PcreRegex::MAX_GROUPS + 1, nullptr));
  return md.get();
}

}  // namespace

PcreRegex::PcreRegex(std::string_view pattern, uint32_t flags) {
  uint32_t options = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
  if (flags & CASELESS) options |= PCRE2_CASELESS;
  if (flags & ANCHORED) options |= PCRE2_ANCHORED;
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   options, &error, &offset, nullptr);
  if (!code) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(error, buf, sizeof buf);
    throw std::logic_error("bad pattern " + std::string(pattern) + ": " +
                           reinterpret_cast<const char*>(buf));
  }
  uint32_t groups = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &groups);
  if (groups > MAX_GROUPS) {
    pcre2_code_free(code);
    throw std::logic_error("pattern has too many groups: " + std::string(pattern));
  }
  code_ = code;
  // pcre2_match uses the JIT code when there is some; without it the interpreter gives the
  // same answers, only slower.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
}

PcreRegex::~PcreRegex() {
  pcre2_code_free(static_cast<pcre2_code*>(code_));
}

PcreRegex::Match PcreRegex::find(std::string_view subject) const noexcept {
  Match result;
  pcre2_match_data* md = thread_match_data();
  if (!md) return result;
  auto* code = static_cast<pcre2_code*>(code_);
  // An empty view may have no buffer at all, which older PCRE2 releases reject.
  auto* text = reinterpret_cast<PCRE2_SPTR>(subject.data() ? subject.data() : "");
  int rc = pcre2_match(code, text, subject.size(), 0, 0, md, nullptr);
  if (rc <= 0) return result;
  result.found = true;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  for (int i = 0; i < rc && i <= MAX_GROUPS; ++i) {
    if (ov[2 * i] == PCRE2_UNSET) continue;
    result.group[i] = subject.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]);
  }
  return result;
}

}  // namespace orvane::indexer
