// Builds whose runtime owns operator new (the sanitizers'): allocations
// cannot be made to fail, and the case that needs it is skipped.
#include "contract_support.h"

const bool allocation_failures_injected = false;
AllocationsFail::AllocationsFail() = default;
AllocationsFail::~AllocationsFail() = default;
