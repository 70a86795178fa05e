#pragma once
// A network of this process's own: tests that must use a fixed port (the agent's 8765) run in a
// network namespace where only loopback exists, so another agent on the machine cannot take the
// port from them, nor they from it.
#include <optional>
#include <string>

namespace orvane::testing {

// Moves the calling thread (and every process it starts from then on) into a new network
// namespace with its loopback interface up. Answers why not when the system refuses; once
// entered, later calls answer at once.
std::optional<std::string> enter_private_network();

}  // namespace orvane::testing
