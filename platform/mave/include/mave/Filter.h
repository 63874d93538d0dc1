#pragma once

#include "mave/ClassName.h"

#include <set>

namespace mave {

// The class filter of a service deployment. Each set tunes one direction of the model
// messages; no set ever keeps a committed change from the deployment's own views.
//   unpublished: classes whose changes the deployment does not send to its peers;
//   interest:    classes the component works on, announced to peers that say hello;
//   ignored:     classes whose changes from peers the deployment does not apply.
struct Filter {
    std::set<ClassName> unpublished;
    std::set<ClassName> interest;
    std::set<ClassName> ignored;
};

} // namespace mave
