/*
 * Holds the one run state, shared by reference.
 */
#include "app/run_state.h"

namespace velmor {

namespace {
TRunState State;
}  // namespace

TRunState& RunState() { return State; }

// Assigns in place, so references from RunState() stay valid.
void ResetRunState() { State = TRunState{}; }

}  // namespace velmor
