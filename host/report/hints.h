// Hints under a report of an error, for mistakes that the module's own error text does not name:
// a method called with '.', a worker's loadstring taken for the standard one, a precompiled
// chunk given as a train's source.
#pragma once

#include <cstddef>
#include <string>

namespace drz {

// The hint lines for an error text, each begun with `indent` and ended with a line break; empty
// when none applies. `in_train`: the error is a train's, whose loadstring returns one value.
std::string error_hints(const char* text, size_t length, const char* indent, bool in_train);

}  // namespace drz
