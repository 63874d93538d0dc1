#pragma once

namespace oam {

class Context;

// A unit of an application: set up once, in registration order, on the loop's thread,
// and torn down when the loop ends.
class Component {
public:
    virtual ~Component() = default;
    virtual void setUp(Context const& context) = 0;
    virtual void tearDown() = 0;
};

} // namespace oam
