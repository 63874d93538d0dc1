/*
 * Only TESTKIT_SANDBOX set to exactly "1" means running inside the sandbox.
 */
#include "testkit/Sandbox.h"

#include <cstdlib>
#include <cstring>

namespace testkit {

bool inSandbox()
{
    const char* flag = std::getenv("TESTKIT_SANDBOX");
    return flag != nullptr && std::strcmp(flag, "1") == 0;
}

} // namespace testkit
