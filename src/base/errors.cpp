#include "base/errors.h"

#include <cxxabi.h>

#include <filesystem>
#include <memory>
#include <typeinfo>

namespace orvane {

static std::string demangled_short_name(const std::type_info& ti) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(ti.name(), nullptr, nullptr, &status), std::free);
  std::string full = status == 0 && name ? name.get() : ti.name();
  auto pos = full.rfind("::");
  return pos == std::string::npos ? full : full.substr(pos + 2);
}

std::string describe_exception(const std::exception& e) {
  if (auto* oe = dynamic_cast<const OrvaneError*>(&e)) return oe->kind() + ": " + oe->what();
  return demangled_short_name(typeid(e)) + ": " + e.what();
}

std::string describe_current_exception() {
  try {
    throw;
  } catch (const std::exception& e) {
    return describe_exception(e);
  } catch (...) {
    return "UnknownError: unknown failure";
  }
}

}  // namespace orvane
