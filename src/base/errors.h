#pragma once
#include <stdexcept>
#include <string>

namespace orvane {

// Root of the program's named failure kinds; `kind()` is the short type name that job
// records and start-up summaries show ("FileInUse: ...").
class OrvaneError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  virtual std::string kind() const { return "OrvaneError"; }
};

#define ORVANE_ERROR_KIND(Name, Base)                   \
  class Name : public Base {                            \
   public:                                              \
    using Base::Base;                                   \
    std::string kind() const override { return #Name; } \
  }

// Kinds the HTTP application answers with one status each (404, 400, 409); subsystems derive
// their own named kinds from them and never speak HTTP themselves.
ORVANE_ERROR_KIND(NotFound, OrvaneError);
ORVANE_ERROR_KIND(InvalidRequest, OrvaneError);
ORVANE_ERROR_KIND(Conflict, OrvaneError);

// "{kind}: {text}" for any exception, as job records and the start-up summary write it.
std::string describe_exception(const std::exception& e);
std::string describe_current_exception();

}  // namespace orvane
